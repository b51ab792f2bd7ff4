#!/usr/bin/env bash
# Installs a built wheel into a fresh virtual environment (no system site
# packages, no index) and checks it there: see tools/wheel_smoke.py.
#   bash tools/check-wheel.sh [dist/vorna_sdk-*.whl]
set -euo pipefail
cd "$(dirname "$0")/.."
wheel=${1:-$(ls -t dist/vorna_sdk-*-manylinux*.whl | head -n 1)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 -m venv "$work/venv"
"$work/venv/bin/pip" install -q --disable-pip-version-check --no-index "$wheel"
# Run away from the source tree so that only the installed package is found.
(cd "$work" && "$work/venv/bin/python" "$OLDPWD/tools/wheel_smoke.py")

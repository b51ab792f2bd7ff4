#!/usr/bin/env bash
# Sets up a fresh machine, builds and installs vorna_sdk, then runs the demo
# against the mock headset.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
python3 examples/demo.py "$@"

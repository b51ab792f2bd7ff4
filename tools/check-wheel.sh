#!/usr/bin/env bash
# Installs a built wheel into a fresh virtual environment (no system site
# packages, no index) and checks it there: see tools/wheel_smoke.py. Where it
# may (root, unshare), it hides the system's copies of the libraries the wheel
# must carry, as on a machine without the build packages.
#   bash tools/check-wheel.sh [dist/vorna_sdk-*.whl]
set -euo pipefail
cd "$(dirname "$0")/.."
wheel=${1:-$(ls -t dist/vorna_sdk-*-manylinux*.whl | head -n 1)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 -m venv "$work/venv"
"$work/venv/bin/pip" install -q --disable-pip-version-check --no-index "$wheel"

# Run away from the source tree so that only the installed package is found.
cat > "$work/run.sh" <<'SH'
set -euo pipefail
if [ "${HIDE:-0}" = 1 ]; then
  # Private mount namespace: the system's files are untouched.
  for f in /usr/lib/*-linux-gnu/lib{protobuf,dbus-1,fmt,crypto,ssl,systemd}.so*; do
    if [ -f "$f" ] && [ ! -L "$f" ]; then mount --bind /dev/null "$f"; fi
  done
  echo "(the system's protobuf, libdbus, fmt, OpenSSL and libsystemd hidden)"
fi
cd "$1" && "$1/venv/bin/python" "$2"
SH
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  HIDE=1 unshare -m bash "$work/run.sh" "$work" "$PWD/tools/wheel_smoke.py"
else
  bash "$work/run.sh" "$work" "$PWD/tools/wheel_smoke.py"
fi

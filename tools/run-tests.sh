#!/usr/bin/env bash
# Sets up a fresh machine, builds and installs vorna_sdk (with the native unit
# tests in the same build), then runs the native tests and the Python suite.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
python3 -m pip install -q --disable-pip-version-check --no-build-isolation \
  -C cmake.define.VORNA_BUILD_TESTS=ON -C build.verbose=false .

build_dir=$(ls -d build/cp*-*/ | head -n 1)
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc 2>/dev/null || echo 2)"

# The wire interop tests drive the native frame tool of this build.
export VORNA_FRAME_TOOL="$PWD/${build_dir}tests/native/frame_tool"
python3 -m pytest -q tests "$@"

#!/usr/bin/env bash
# Sets up a fresh machine, builds and installs vorna_sdk, then runs the native
# unit tests and the Python test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
python3 -m pip install -q --disable-pip-version-check --no-build-isolation .

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNA_BUILD_MODULE=OFF -DVORNA_BUILD_TESTS=ON >/dev/null
cmake --build build/native -j"$jobs"
ctest --test-dir build/native --output-on-failure -j"$jobs"

python3 -m pytest -q tests "$@"

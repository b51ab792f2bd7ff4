#!/usr/bin/env bash
# Builds the native tests and the extension module with a sanitizer and runs
# both suites against that build:
#   bash tools/run-sanitized-tests.sh asan   # AddressSanitizer + UndefinedBehaviorSanitizer
#   bash tools/run-sanitized-tests.sh tsan   # ThreadSanitizer (native suite only: the
#                                            # interpreter itself is not instrumented)
# Extra arguments go to pytest (e.g. -k callbacks).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-asan}
shift || true

case "$kind" in
  asan) flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
        runtime=$(g++ -print-file-name=libasan.so)
        export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:alloc_dealloc_mismatch=0
        export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ;;
  # g++ 12 warns that ThreadSanitizer does not model asio's atomic_thread_fence: a warning, not an error
  tsan) flags="-fsanitize=thread -fno-omit-frame-pointer -Wno-error=tsan"
        runtime=$(g++ -print-file-name=libtsan.so)
        export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tools/tsan.supp" ;;
  *) echo "usage: $0 asan|tsan [pytest args]" >&2; exit 2 ;;
esac

bash tools/install-deps.sh
dir=build/$kind
# ThreadSanitizer's runtime needs a fixed address layout; tests are listed when run.
run=""
[ "$kind" = tsan ] && run="setarch $(uname -m) -R"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DVORNA_BUILD_TESTS=ON \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST \
  -DPython_EXECUTABLE="$(command -v python3)" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$dir" -j"$(nproc)"
$run ctest --test-dir "$dir" --output-on-failure
[ "$kind" = tsan ] && exit 0

# The interpreter is not instrumented: preload the sanitizer runtime, and the C++
# runtime with it, so that the sanitizer finds the real __cxa_throw when it starts
# (the interpreter does not link libstdc++; without it a C++ throw aborts).
cmake --install "$dir" --prefix "$dir/site" >/dev/null
# The wire interop tests drive this build's frame tool.
export VORNA_FRAME_TOOL="$PWD/$dir/tests/native/frame_tool"
LD_PRELOAD="$runtime $(g++ -print-file-name=libstdc++.so)" PYTHONPATH="$PWD/$dir/site" \
  python3 -m pytest -q -p no:cacheprovider tests "$@"

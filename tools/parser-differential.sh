#!/usr/bin/env bash
# Runs the stream parser's differential test for a while and prints its
# counts: random streams of good, damaged, cut and undecodable frames and junk,
# fed in random chunkings, against an independent whole-stream frame reader.
#   bash tools/parser-differential.sh [seconds]        # default 600
# VORNA_PARSER_DIFFERENTIAL_SEED sets the first stream's seed (default: random,
# printed); a failure names the seed of the stream that failed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
seed=${VORNA_PARSER_DIFFERENTIAL_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}

dir=build/differential
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$dir" -DVORNA_BUILD_TESTS=ON -DVORNA_BUILD_MODULE=OFF "${launcher[@]}" >/dev/null
cmake --build "$dir" -j2 --target test_wire >/dev/null

echo "duration: $seconds s"
echo "first seed: $seed"
VORNA_PARSER_DIFFERENTIAL_SECONDS=$seconds VORNA_PARSER_DIFFERENTIAL_SEED=$seed \
  "$dir/tests/native/test_wire" --gtest_filter='ParserDifferential.*' --gtest_brief=1

#!/usr/bin/env bash
# Checks the conventions that tools hold: C++ formatting (clang-format, the
# style in .clang-format) and Python lint (ruff, configured in pyproject.toml).
#   bash tools/lint.sh           # check, as CI does
#   bash tools/lint.sh --fix     # rewrite files in place
#   bash tools/lint.sh --tidy B  # also run clang-tidy (.clang-tidy) over build dir B's compile_commands.json
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0 tidy_dir=""
while (($#)); do
  case "$1" in
    --fix) fix=1 ;;
    --tidy) tidy_dir=${2:?--tidy needs a build directory}; shift ;;
    *) echo "usage: $0 [--fix] [--tidy BUILD_DIR]" >&2; exit 2 ;;
  esac
  shift
done

python3 -m pip install -q --disable-pip-version-check -r tools/requirements-lint.txt

mapfile -t cxx < <(git ls-files '*.cpp' '*.hpp')
if ((fix)); then
  clang-format -i "${cxx[@]}"
  ruff check --fix .
else
  clang-format --dry-run --Werror "${cxx[@]}"
  ruff check .
fi

if [ -n "$tidy_dir" ]; then
  python3 -m pip install -q --disable-pip-version-check clang-tidy==19.1.0
  mapfile -t units < <(git ls-files 'sdk/src/*.cpp')
  clang-tidy -p "$tidy_dir" --quiet "${units[@]}"
fi
echo "lint: clean"

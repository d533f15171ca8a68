#!/usr/bin/env bash
# Lays out every C++ file of the tree as .clang-format says.
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   changes nothing; lists the files that differ and exits 1 if any do
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--check" ]; then
  bad=0
  for f in "${files[@]}"; do
    if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then echo "format: $f differs"; bad=1; fi
  done
  [ "$bad" = 0 ] && echo "format: ${#files[@]} files laid out as .clang-format says"
  exit "$bad"
fi
clang-format -i "${files[@]}"

#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [release|sanitize|tsan|fuzz] [target...]   (default release, every target)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-release}"
jobs="${QZV_JOBS:-$(nproc)}"
case "$kind" in
  release)  dir="$here/build";          args=(-DQZV_BENCH="${QZV_BENCH:-ON}") ;;
  sanitize) dir="$here/build-sanitize"; args=(-DQZV_SANITIZE=ON -DQZV_BENCH=OFF) ;;
  tsan)     dir="$here/build-tsan";     args=(-DQZV_TSAN=ON -DQZV_BENCH=OFF) ;;
  fuzz)     dir="$here/build-fuzz";     args=(-DQZV_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DQZV_BENCH=OFF) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
# ccache, where installed, lets several work trees of the same sources share compiled objects.
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$here")}" CCACHE_NOHASHDIR=1
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# QZV_CMAKE_ARGS: further cache settings, e.g. -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON.
read -r -a extra <<< "${QZV_CMAKE_ARGS:-}"
args+=("${extra[@]}")
cmake -S "$here" -B "$dir" -G Ninja "${args[@]}" -DQZV_WERROR="${QZV_WERROR:-OFF}" >/dev/null
shift || true
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$dir" -j "$jobs" "${targets[@]}"

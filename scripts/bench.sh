#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs every one of them.
# Generators are looked for in ../shared/tools beside the repository unless
# QUELLMARK_SHARED_TOOLS names another folder.
# The Claude Code reader is measured next to ccusage, a usage report tool,
# installed with npm into a scratch folder outside the repository
# (QUELLMARK_BENCH_TOOLS, by default ~/.cache/quellmark-bench). Its version is
# pinned so figures of different days compare.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
CCUSAGE_VERSION=20.0.24
tools=${QUELLMARK_BENCH_TOOLS:-${XDG_CACHE_HOME:-$HOME/.cache}/quellmark-bench}
if [ ! -x "$tools/node_modules/.bin/ccusage" ]; then
  mkdir -p "$tools"
  npm install --prefix "$tools" --no-audit --no-fund --loglevel=error "ccusage@$CCUSAGE_VERSION" ||
    echo "ccusage could not be installed; the reader is measured without it"
fi
[ -x "$tools/node_modules/.bin/ccusage" ] && export QUELLMARK_CCUSAGE="$tools/node_modules/.bin/ccusage"
cmake -S . -B build/bench -DQUELLMARK_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench -j"$(nproc)"
for bench in build/bench/bench/*_bench; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench"
done

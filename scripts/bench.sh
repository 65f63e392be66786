#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs every one of them.
# Generators are looked for in ../shared/tools beside the repository unless
# QUELLMARK_SHARED_TOOLS names another folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
cmake -S . -B build/bench -DQUELLMARK_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench -j"$(nproc)"
for bench in build/bench/bench/*_bench; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench"
done

#!/usr/bin/env bash
# Builds quellmark and passes every test: once with warnings as errors, once
# more under AddressSanitizer and UndefinedBehaviorSanitizer; runs one agent
# sync under valgrind's memcheck; then runs each fuzz target for a few
# seconds (QUELLMARK_FUZZ_SECONDS). The first build is made as the Debian
# packages are, and its tests include installing them into a fresh Debian root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
source scripts/debian_build.sh

jobs=$(nproc)
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300
}

run_suite build/check "${DEBIAN_CMAKE_OPTIONS[@]}"
bash scripts/memcheck.sh build/check
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/sanitize -DQUELLMARK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
# The fuzz targets, built with clang, each run briefly from its seeds.
cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DQUELLMARK_FUZZ=ON -DQUELLMARK_TESTS=OFF \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DFUZZ_SECONDS="${QUELLMARK_FUZZ_SECONDS:-5}" >/dev/null
cmake --build build/fuzz -j"$jobs" --target fuzz
echo "All tests passed."

#!/usr/bin/env bash
# Builds the Debian packages quellmark, quellmark-agent and quellmark-server:
#   scripts/package.sh [BUILD_DIR]     (default build/package)
# The .deb files land in BUILD_DIR. Install them with
#   apt install ./BUILD_DIR/quellmark*_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh run
source scripts/debian_build.sh

build_dir=${1:-build/package}
cmake -S . -B "$build_dir" -DQUELLMARK_TESTS=OFF "${DEBIAN_CMAKE_OPTIONS[@]}" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
(cd "$build_dir" && cpack -G DEB)

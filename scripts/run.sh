#!/usr/bin/env bash
# Builds quellmark, brings up a local quellmark-server and starts the app:
# the status-bar program on a desktop session, the headless agent elsewhere.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh run
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUELLMARK_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)"
# The whole product on this machine: a local quellmark-server, and the app
# pointed at it unless it already holds an API key.
bash scripts/local-server.sh build/release
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec build/release/bin/quellmark
fi
echo "No desktop session (DISPLAY and WAYLAND_DISPLAY are unset): starting the headless quellmark-agent instead."
exec build/release/quellmark-agent "$@"

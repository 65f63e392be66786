#!/usr/bin/env bash
# Runs one `quellmark-agent --once` under valgrind's memcheck: a home with a
# few Claude Code logs, uploaded to a quellmark-server on loopback. Fails on
# any memcheck error or definite leak.
# Usage: scripts/memcheck.sh [BUILD_DIR]   (default build/check, built already)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/check}
agent=$build/quellmark-agent
server=$build/src/server/quellmark-server
command -v valgrind >/dev/null || { echo "valgrind is missing (scripts/deps.sh installs it)"; exit 1; }

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
key=$("$server" add-user memcheck --data "$work/server" 2>/dev/null)
"$server" serve --listen "127.0.0.1:$port" --data "$work/server" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

mkdir -p "$work/home/.claude/projects/p" "$work/home/.quellmark"
for session in 1 2 3; do
  for turn in 1 2 3 4; do
    printf '{"type":"assistant","uuid":"u%s-%s","sessionId":"s%s","requestId":"req_%s_%s","timestamp":"2025-03-0%sT10:0%s:00Z","message":{"id":"msg_%s_%s","model":"claude-sonnet-4-5","usage":{"input_tokens":%s00,"output_tokens":%s0,"cache_read_input_tokens":5000}}}\n' \
      "$session" "$turn" "$session" "$session" "$turn" "$session" "$turn" "$session" "$turn" "$turn" "$turn"
    printf '{"type":"user","message":{"role":"user","content":"next"}}\n'
  done >"$work/home/.claude/projects/p/s$session.jsonl"
done
printf '{"backend": "http://127.0.0.1:%s", "api_key": "%s"}' "$port" "$key" >"$work/home/.quellmark/config.json"

HOME=$work/home valgrind --quiet --error-exitcode=1 --leak-check=full \
  --errors-for-leak-kinds=definite --show-leak-kinds=definite "$agent" --once
echo "memcheck: no errors, no definite leaks"

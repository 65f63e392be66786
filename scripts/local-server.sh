#!/usr/bin/env bash
# Brings up quellmark-server for this machine and connects the app to it:
# the server listens on loopback with its SQLite store in ~/.quellmark-server
# (started in the background unless it already answers), a local account is
# made on first run (its key kept in the data directory, mode 0600), and
# ~/.quellmark/config.json gets the server's address and that key when it holds
# no key yet. Builds nothing.
#   scripts/local-server.sh BUILD_DIR
# Environment: QUELLMARK_SERVER_PORT (default 8787), QUELLMARK_SERVER_DATA.
set -euo pipefail

build_dir=${1:?"usage: local-server.sh BUILD_DIR"}
server="$build_dir/src/server/quellmark-server"
if [ ! -x "$server" ]; then
  echo "No quellmark-server in $build_dir: build it first." >&2
  exit 1
fi
port=${QUELLMARK_SERVER_PORT:-8787}
address="127.0.0.1:$port"
data=${QUELLMARK_SERVER_DATA:-$HOME/.quellmark-server}

# True when a quellmark-server answers on the port: it refuses a keyless
# request to the usage endpoint with 401.
answers() {
  local status
  status=$( (exec 3<>"/dev/tcp/127.0.0.1/$port" &&
    printf 'GET /api/usage.php HTTP/1.0\r\nHost: %s\r\n\r\n' "$address" >&3 &&
    head -n 1 <&3) 2>/dev/null) || return 1
  [[ $status == *" 401 "* ]]
}

"$server" connect-local --data "$data" --url "http://$address"
if answers; then
  echo "quellmark-server already answers on $address."
else
  nohup "$server" serve --listen "$address" --data "$data" >>"$data/server.log" 2>&1 </dev/null &
  echo $! >"$data/server.pid"
  for _ in $(seq 100); do
    answers && break
    sleep 0.1
  done
  if ! answers; then
    echo "quellmark-server did not start; see $data/server.log" >&2
    exit 1
  fi
  echo "quellmark-server started on $address (pid $(cat "$data/server.pid"), log $data/server.log)."
fi
echo "Dashboard: http://$address/dashboard.php (\"Open Dashboard\" in quellmark adds your key)"

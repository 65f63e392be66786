#!/usr/bin/env bash
# A throw-away PostgreSQL 15 cluster for the server's tests and benchmark:
# initdb in a new temporary directory owned by the postgres user, listening
# only on a Unix socket in that same directory (mode 0700, so only postgres
# and root can connect), with trust authentication.
#   pg-test-cluster.sh start STATE_FILE [DURABLE]
#       prints nothing; writes the cluster's directory into STATE_FILE.
#       Unless DURABLE is "durable", commits are not flushed to disk (tests).
#   pg-test-cluster.sh stop STATE_FILE
#       stops the cluster and removes its directory and STATE_FILE.
# PostgreSQL refuses to run as root, so as root the cluster runs as postgres.
set -euo pipefail

BIN=/usr/lib/postgresql/15/bin
command=${1:?"usage: pg-test-cluster.sh start|stop STATE_FILE"}
state=${2:?"usage: pg-test-cluster.sh start|stop STATE_FILE"}

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

stop_cluster() {
  [ -f "$state" ] || return 0
  local dir
  dir=$(cat "$state")
  if [ -d "$dir/data" ]; then
    as_owner "$BIN/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir" "$state"
}

case "$command" in
  start)
    stop_cluster
    dir=$(mktemp -d /tmp/quellmark-pg-XXXXXX)
    [ "$(id -u)" -ne 0 ] || chown postgres: "$dir"
    chmod 700 "$dir"
    as_owner "$BIN/initdb" -D "$dir/data" -U postgres -A trust --no-sync -E UTF8 \
      --locale=C >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    options="-c listen_addresses='' -c unix_socket_directories='$dir' -c max_connections=200"
    if [ "${3:-}" != durable ]; then
      options+=" -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
    fi
    as_owner "$BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -o "$options" -w -t 60 start \
      >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
    echo "$dir" >"$state"
    ;;
  stop)
    stop_cluster
    ;;
  *)
    echo "usage: pg-test-cluster.sh start|stop STATE_FILE" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# System calls per connection in the prefork manager's children, with and without max_worker_memory:
# examples/prefork_daemon of BUILD [build] in the foreground (2 children, no quota), N [2000] connections
# of one packet each, one at a time, `strace -c -f` attached to the children.
#
#   bash bench/recycling_syscalls.sh [BUILD]            the build's figures, memory watch off and on
#   WATCH=off bash bench/recycling_syscalls.sh build-base   an older build (no such key): off only
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
N=${N:-2000}
WORK=$(mktemp -d /tmp/zdrecsys.XXXXXX)
SERVER=
cleanup() { [ -z "$SERVER" ] || kill "$SERVER" 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT
run() {  # LABEL EXTRA_JSON
  cat >"$WORK/c.json" <<JSON
{"sock_path": "$WORK/s.sock", "pid_path": "$WORK/s.pid", "mode": "prefork", "daemonize": false,
 "min_worker": 2, "max_worker": 2, "min_free_worker": 2, "max_free_worker": 2 $2}
JSON
  "$BUILD/examples/prefork_daemon" "$WORK/c.json" 2>/dev/null &
  SERVER=$!
  for _ in $(seq 100); do [ -S "$WORK/s.sock" ] && break; sleep 0.05; done
  sleep 0.3
  local children
  children=$(pgrep -P "$SERVER" | tr '\n' ' ')
  local args=()
  for c in $children; do args+=(-p "$c"); done
  strace -c -f -o "$WORK/strace.txt" "${args[@]}" &
  local tracer=$!
  sleep 0.5
  python3 - "$WORK/s.sock" "$N" <<'PY'
import socket, struct, sys
path, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(struct.pack("!I", 4) + b"ping")
    head = s.recv(4, socket.MSG_WAITALL)
    s.recv(struct.unpack("!I", head)[0], socket.MSG_WAITALL)
    s.close()
PY
  sleep 0.2
  kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true
  kill "$SERVER"; wait "$SERVER" 2>/dev/null || true
  SERVER=
  echo "== $1: calls per connection in the children ($N connections)"
  awk -v n="$N" '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { name = $NF; calls = $4; if ($4 !~ /^[0-9]+$/) calls = $3; printf "  %-16s %8.3f\n", name, calls / n; total += calls } END { printf "  %-16s %8.3f\n", "total", total / n }' "$WORK/strace.txt"
}
run "$BUILD, no memory limit" ""
[ "${WATCH:-on}" = off ] || run "$BUILD, max_worker_memory 64M" ', "max_worker_memory": "64M"'

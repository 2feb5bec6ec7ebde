#!/usr/bin/env bash
# The cost of the status socket, two ways:
#   1. throughput: each server serves the echo load with no status socket and with one that a client
#      polls every 100 ms ("GET /metrics" and "GET /status" in turn), in interleaved rounds; connections/s
#      of both and their ratio (median of the per-round ratios). On a machine shared with other work
#      this ratio carries the machine's noise.
#   2. CPU: the serving loop's own CPU time (its thread's /proc schedstat, nanoseconds) while the idle
#      server is polled for IDLE_SECONDS, against the same time unpolled: the share of one core that
#      answering the poller takes, which bounds what it can take from serving. Independent of load noise.
#
#   bash bench/status_overhead.sh                       worker, prefork and spm, 5 rounds of 5 s, 16 clients
#   ROUNDS=3 SECONDS_PER_RUN=3 SERVERS="spm" bash bench/status_overhead.sh
#
# Settings (ROUNDS=0 runs the CPU part only): SERVERS ["worker prefork spm"] ROUNDS [5] SECONDS_PER_RUN [5] WARMUP [1] CLIENTS [16]
#   WORKERS [4] POLL_MS [100] IDLE_SECONDS [20] SERVER_CPUS [all] LOAD_CPUS [all]
# Every server and the poller are started and stopped by pid; files go to a fresh temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
SERVERS=${SERVERS:-"worker prefork spm"}
ROUNDS=${ROUNDS:-5} SECONDS_PER_RUN=${SECONDS_PER_RUN:-5} WARMUP=${WARMUP:-1} CLIENTS=${CLIENTS:-16}
WORKERS=${WORKERS:-4} POLL_MS=${POLL_MS:-100} IDLE_SECONDS=${IDLE_SECONDS:-20}
cpus() { [ -n "${1:-}" ] && echo "taskset -c $1" || true; }
SERVER_PIN=$(cpus "${SERVER_CPUS:-}") LOAD_PIN=$(cpus "${LOAD_CPUS:-}")

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZANTDAEMON_BUILD_BENCH=ON -DZANTDAEMON_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j8 --target daemon_echo load_gen >/dev/null
B=build-bench/bench
WORK=$(mktemp -d /tmp/zd-status-overhead.XXXXXX)
SERVER=0 POLLER=0
cleanup() {
  [ "$POLLER" = 0 ] || kill "$POLLER" 2>/dev/null || true
  [ "$SERVER" = 0 ] || kill "$SERVER" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The poller: one process, no fork per request (a forked curl per poll would load the machine itself).
poll() {  # socket
  exec python3 - "$1" "$POLL_MS" <<'PY'
import socket, sys, time
path, every = sys.argv[1], int(sys.argv[2]) / 1000.0
targets = ["/metrics", "/status"]
n = 0
while True:
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(2)
        s.connect(path)
        s.sendall(("GET %s HTTP/1.0\r\n\r\n" % targets[n % 2]).encode())
        while s.recv(65536):
            pass
        s.close()
    except OSError:
        pass
    n += 1
    time.sleep(every)
PY
}

start() {  # kind status(0|1)
  local sock=$WORK/echo.sock pid=$WORK/echo.pid extra=()
  rm -f "$sock" "$pid" "$WORK/status.sock"
  [ "$2" = 1 ] && extra=(--status-path "$WORK/status.sock")
  # In the foreground (no --daemonize): this script starts, signals and waits for the server by pid.
  $SERVER_PIN "$B/daemon_echo" --server "$1" --unix "$sock" --pid-file "$pid" --workers "$WORKERS" "${extra[@]}" &
  SERVER=$!
  "$B/load_gen" --probe --unix "$sock" --seconds 15 >/dev/null
  if [ "$2" = 1 ]; then
    poll "$WORK/status.sock" &
    POLLER=$!
  fi
}

stop() {
  [ "$POLLER" = 0 ] || { kill "$POLLER"; wait "$POLLER" 2>/dev/null || true; POLLER=0; }
  kill "$SERVER"
  for _ in $(seq 100); do kill -0 "$SERVER" 2>/dev/null || break; sleep 0.1; done
  wait "$SERVER" 2>/dev/null || true
  SERVER=0
}

run() {  # kind status -> cps
  start "$1" "$2"
  local line
  line=$($LOAD_PIN "$B/load_gen" --unix "$WORK/echo.sock" --clients "$CLIENTS" --seconds "$SECONDS_PER_RUN" \
    --warmup "$WARMUP" --label "$1-$2" | grep '^RESULT')
  stop
  sed -n 's/.* cps=\([^ ]*\).*/\1/p' <<<"$line"
}

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

if [ "$ROUNDS" -gt 0 ]; then  # ROUNDS=0: the CPU part only
  printf '%-8s %12s %12s %9s   (conn/s, median of %d rounds; ratio = median per-round with/without)\n' \
    server without "with+poll" ratio "$ROUNDS"
  for kind in $SERVERS; do
    : >"$WORK/off" && : >"$WORK/on" && : >"$WORK/ratio"
    for round in $(seq "$ROUNDS"); do
      # Alternating order: a drift of the machine during a round favours neither side.
      if [ $((round % 2)) = 1 ]; then off=$(run "$kind" 0); on=$(run "$kind" 1); else on=$(run "$kind" 1); off=$(run "$kind" 0); fi
      echo "$off" >>"$WORK/off"
      echo "$on" >>"$WORK/on"
      awk -v a="$on" -v b="$off" 'BEGIN {print a / b}' >>"$WORK/ratio"
    done
    printf '%-8s %12.0f %12.0f %9.4f\n' "$kind" "$(median <"$WORK/off")" "$(median <"$WORK/on")" "$(median <"$WORK/ratio")"
  done
fi

# The loop thread is the server's main thread in all three servers (they serve in the foreground).
loop_ns() { awk '{print $1}' "/proc/$SERVER/schedstat"; }

echo
printf '%-8s %16s %16s %12s   (loop thread CPU over %d s idle; poll every %d ms)\n' \
  server "unpolled us/s" "polled us/s" "core share" "$IDLE_SECONDS" "$POLL_MS"
for kind in $SERVERS; do
  start "$kind" 0
  a=$(loop_ns); sleep "$IDLE_SECONDS"; b=$(loop_ns)
  stop
  start "$kind" 1
  c=$(loop_ns); sleep "$IDLE_SECONDS"; d=$(loop_ns)
  stop
  awk -v k="$kind" -v off=$((b - a)) -v on=$((d - c)) -v t="$IDLE_SECONDS" \
    'BEGIN {printf "%-8s %16.1f %16.1f %11.4f%%\n", k, off / t / 1000, on / t / 1000, (on - off) / t / 1e9 * 100}'
done

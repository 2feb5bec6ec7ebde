#!/usr/bin/env bash
# System calls, wake-ups and CPU time per connection of each server model, beside the hand-written
# references: every server runs pinned to SERVER_CPUS and gets N connections (GET /hello.txt, one request
# each) from uds_load at concurrency C, twice:
#   1. untraced: the voluntary and involuntary context switches of every thread of the server's processes
#      (/proc/PID/task/TID/status) and their time on a cpu (/proc/PID/task/TID/schedstat), before and after;
#      a voluntary switch is a thread going to sleep, so it counts the wake-ups the server needs;
#   2. under `strace -c -f` attached to every process of the server: calls per connection by name.
# Figures include whatever the server does by itself meanwhile (a monitor's tick, the master's loop).
#
#   bash bench/syscalls.sh                       all servers, unix socket, N=2000, C=1
#   N=5000 C=16 TRANSPORT=tcp bash bench/syscalls.sh zd-threads raw-threads
#
# Servers: raw-accept raw-threads (../shared/bench, built here with gcc -O2), hand-prefork-floor and
# hand-handoff (bench/prefork_floor.cpp, bench/handoff_pool.cpp, in build-bench), zd-spm zd-threads zd-processes
# (build-bench/bench/hello_server; bench/compare.sh or this script builds them); zd-threads-par,
# zd-processes-par, zd-processes-mon (monitor_threads), zd-processes-monpar and hand-handoff-par, the parallel forms of bench/hello.servers, on request;
# so are the floors of the worker-pool daemon's designs, as bench/hello.servers runs them: hand-threads-floor
# and hand-threads-floor-par (bench/thread_floor.cpp), hand-handoff-floor and hand-handoff-floor-par
# (handoff_pool --timeouts --peer-watch).
# Settings: N [2000], C [1], TRANSPORT [unix], SERVER_CPUS [1-2], LOAD_CPUS [3-9], P1 [2],
# ZD_WORKER_TIMEOUT [30], PORT [19290], BUILD_DIR [build-bench], OUT [build-bench/results/syscalls-<date-time>].
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BUILD_DIR:-build-bench}
REFS=${ZD_REFS:-$ROOT/../shared/bench}
[ -f "$REFS/raw_prefork.c" ] || REFS=$ROOT/../../shared/bench
N=${N:-2000} C=${C:-1} TRANSPORT=${TRANSPORT:-unix}
SERVER_CPUS=${SERVER_CPUS:-1-2} LOAD_CPUS=${LOAD_CPUS:-3-9} P1=${P1:-2}
ZD_WORKER_TIMEOUT=${ZD_WORKER_TIMEOUT:-30} PORT=${PORT:-19290}
OUT=${OUT:-$ROOT/build-bench/results/syscalls-$(date +%Y%m%d-%H%M%S)}
SERVERS=("$@")
[ ${#SERVERS[@]} -gt 0 ] || SERVERS=(raw-accept raw-threads hand-prefork-floor hand-handoff zd-spm zd-threads zd-processes)
REQUEST=$'GET /hello.txt HTTP/1.0\r\nHost: localhost\r\n\r\n'
command -v strace >/dev/null || { echo "strace is needed (apt-get install strace)" >&2; exit 1; }

mkdir -p "$OUT"
WORK=$(mktemp -d /tmp/zdsyscalls.XXXXXX)
BIN=$WORK/bin
mkdir -p "$BIN"
for f in raw_prefork raw_threads uds_load; do gcc -O2 -Wall -pthread -o "$BIN/$f" "$REFS/$f.c"; done
if [ ! -f $BUILD/CMakeCache.txt ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZANTDAEMON_BUILD_BENCH=ON -DZANTDAEMON_BUILD_TESTS=OFF \
    -DZANTDAEMON_BUILD_EXAMPLES=OFF >/dev/null
fi
cmake --build "$BUILD" -j8 --target hello_server handoff_pool prefork_floor thread_floor >/dev/null
HELLO=$ROOT/$BUILD/bench/hello_server

pid=
stop_server() {
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}
trap 'stop_server; rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM

# The server's processes: the started one and its descendants.
server_pids() {
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | sed 's/ (.*) / /' | awk -v root="$1" '
    { parent[$1] = $3 }
    END { mark[root] = 1
          do { changed = 0; for (p in parent) if (!(p in mark) && (parent[p] in mark)) { mark[p] = 1; changed = 1 } } while (changed)
          for (p in mark) print p }'
}
# "voluntary involuntary cpu_ns" summed over every thread of the given processes.
task_counters() {
  local p t v=0 i=0 ns=0 a b s
  for p in "$@"; do
    for t in /proc/"$p"/task/*; do
      a=$(awk '/^voluntary_ctxt_switches/ { v = $2 } /^nonvoluntary_ctxt_switches/ { n = $2 } END { print v + 0, n + 0 }' "$t/status" 2>/dev/null) || continue
      read -r s _ <"$t/schedstat" 2>/dev/null || continue
      read -r a b <<<"$a"
      v=$((v + a)); i=$((i + b)); ns=$((ns + s))
    done
  done
  echo "$v $i $ns"
}
load() { taskset -c "$LOAD_CPUS" "$BIN/uds_load" -a "$addr" -c "$C" -t "$(( C < 7 ? C : 7 ))" -n "$1" -d 120 -w 0 -r "$REQUEST"; }

TSV=$OUT/syscalls.tsv
printf 'server\ttr\tc\tn\tok\tsyscalls_per_conn\tfutex_per_conn\tvoluntary_per_conn\tinvoluntary_per_conn\tcpu_us_per_conn\tby_name\n' >"$TSV"
for s in "${SERVERS[@]}"; do
  if [ "$TRANSPORT" = unix ]; then addr=unix:$WORK/$s.sock; else addr=tcp:127.0.0.1:$PORT; fi
  case $s in
    raw-accept) cmd=("$BIN/raw_prefork" -a "$addr" -p "$P1" -m accept) ;;
    raw-threads) cmd=("$BIN/raw_threads" -a "$addr" -t "$P1") ;;
    hand-handoff) cmd=("$ROOT/$BUILD/bench/handoff_pool" --listen "$addr" --workers "$P1") ;;
    hand-handoff-par) cmd=("$ROOT/$BUILD/bench/handoff_pool" --listen "$addr" --workers "$P1" --handoff-threads auto) ;;
    hand-prefork-floor)
      cmd=("$ROOT/$BUILD/bench/prefork_floor" --listen "$addr" --workers "$P1" --timeouts "$ZD_WORKER_TIMEOUT" --sigpending) ;;
    hand-threads-floor | hand-threads-floor-par)
      accepts=1; [ $s = hand-threads-floor-par ] && accepts=auto
      cmd=("$ROOT/$BUILD/bench/thread_floor" --listen "$addr" --workers "$P1" --timeouts "$ZD_WORKER_TIMEOUT"
        --accept-threads "$accepts") ;;
    hand-handoff-floor | hand-handoff-floor-par)
      threads=1; [ $s = hand-handoff-floor-par ] && threads=auto
      cmd=("$ROOT/$BUILD/bench/handoff_pool" --listen "$addr" --workers "$P1" --handoff-threads "$threads"
        --timeouts "$ZD_WORKER_TIMEOUT" --peer-watch) ;;
    zd-spm | zd-threads | zd-processes)
      cmd=("$HELLO" --model "${s#zd-}" --workers "$P1" --listen "$addr" --run-dir "$WORK" --worker-timeout "$ZD_WORKER_TIMEOUT") ;;
    zd-threads-par | zd-processes-par)
      model=${s#zd-}
      cmd=("$HELLO" --model "${model%-par}" --workers "$P1" --accept-loops auto --listen "$addr" --run-dir "$WORK"
        --worker-timeout "$ZD_WORKER_TIMEOUT") ;;
    zd-processes-mon | zd-processes-monpar)
      loops=1; [ $s = zd-processes-monpar ] && loops=auto
      cmd=("$HELLO" --model processes --workers "$P1" --monitor-threads auto --accept-loops "$loops" --listen "$addr"
        --run-dir "$WORK" --worker-timeout "$ZD_WORKER_TIMEOUT") ;;
    *) echo "unknown server $s" >&2; exit 1 ;;
  esac
  taskset -c "$SERVER_CPUS" "${cmd[@]}" >"$OUT/$s.log" 2>&1 &
  pid=$!
  for _ in $(seq 200); do "$BIN/uds_load" -a "$addr" -c 1 -n 1 -d 1 -w 0 -r "$REQUEST" >/dev/null 2>&1 && break; sleep 0.1; done
  load 500 >/dev/null  # warm-up: every worker has served
  sleep 0.5
  mapfile -t pids < <(server_pids "$pid")
  before=$(task_counters "${pids[@]}")
  out=$(load "$N")
  after=$(task_counters "${pids[@]}")
  ok=$(sed -n 's/.* ok=\([0-9]*\).*/\1/p' <<<"$out")
  # strace on every process of the server (threads follow with -f), the summary when it detaches.
  trace=$OUT/$s.strace
  popts=()
  for p in "${pids[@]}"; do popts+=(-p "$p"); done
  strace -c -f -o "$trace" "${popts[@]}" 2>/dev/null &
  spid=$!
  sleep 1  # attached
  tout=$(load "$N")
  tok=$(sed -n 's/.* ok=\([0-9]*\).*/\1/p' <<<"$tout")
  kill -INT "$spid"; wait "$spid" 2>/dev/null || true
  stop_server
  read -r v0 i0 t0 <<<"$before"; read -r v1 i1 t1 <<<"$after"
  awk -v s="$s" -v tr="$TRANSPORT" -v c="$C" -v n="$N" -v ok="${ok:-0}" -v tok="${tok:-0}" -v v=$((v1 - v0)) \
      -v i=$((i1 - i0)) -v t=$((t1 - t0)) '
    # strace -c rows: % time, seconds, usecs/call, calls, [errors,] syscall
    $NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" { calls[$NF] = $4; total += $4 }
    END { d = tok > 0 ? tok : 1; k = ok > 0 ? ok : 1; list = ""
          m = 0; for (x in calls) order[++m] = x
          for (a = 1; a <= m; a++) for (b = a + 1; b <= m; b++) if (calls[order[b]] > calls[order[a]]) { y = order[a]; order[a] = order[b]; order[b] = y }
          for (a = 1; a <= m; a++) { r = calls[order[a]] / d; if (r >= 0.05) list = list sprintf("%s%s %.2f", list == "" ? "" : ", ", order[a], r) }
          printf "%s\t%s\t%s\t%s\t%s\t%.2f\t%.2f\t%.2f\t%.2f\t%.1f\t%s\n", s, tr, c, n, tok, total / d, calls["futex"] / d,
                 v / k, i / k, t / 1000 / k, list }' "$trace" >>"$TSV"
  tail -1 "$TSV" | cut -f1-10 >&2
done

{
  echo "### Per connection ($TRANSPORT, c = $C, $N connections; server on cpus $SERVER_CPUS, $P1 workers)"
  echo
  echo "| server | system calls | futex | wake-ups (voluntary switches) | involuntary switches | cpu us | calls by name |"
  echo "|---|---:|---:|---:|---:|---:|---|"
  awk -F'\t' 'NR > 1 { printf "| %s | %s | %s | %s | %s | %s | %s |\n", $1, $6, $7, $8, $9, $10, $11 }' "$TSV"
} | tee "$OUT/syscalls.md"

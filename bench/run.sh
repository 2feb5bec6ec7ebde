#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench) and runs the checks beside the speed comparison: the
# memory of queued connections, the child start-up, the prefork master's CPU and the micro-benchmarks.
# The speed of the three models beside the reference servers is bench/compare.sh's (docs/performance.md).
#
#   bash bench/run.sh                 the default checks, full durations
#   BENCH_QUICK=1 bash bench/run.sh   quick try-out
#
# Checks (BENCH_CHECKS, default all but throughput):
#   throughput  (superseded by bench/compare.sh) the framed-echo servers with 16 workers at each C, unix
#               and TCP, interleaved per configuration in slices
#               (A, B, C, A, B, C ...): 4 slices of 5 s each = 20 s of load per server
#   memory      10,000 connections queued while all 16 workers are busy: VmRSS growth of the server
#   childstart  process-mode daemon starting 64 children, open-file limit 1,024 vs 1,048,576
#   mastercpu   the prefork manager's master CPU while its pool is steady (idle, then under load)
#   micro       Google Benchmark micro-benchmarks (bench/*_bench.cpp), when present
#
# Settings (environment):
#   BENCH_SECONDS     measured seconds per slice               (5; quick: 2)
#   BENCH_WARMUP      unmeasured seconds before each slice     (0.5; quick: 0.3)
#   BENCH_REPS        slices per server and configuration      (4; quick: 1)
#   BENCH_CLIENTS     concurrency levels                       ("1 16 64 256")
#   BENCH_TRANSPORTS  "unix tcp"
#   BENCH_SERVERS     "baseline_threads baseline_relay worker prefork baseline_prefork spm"; baseline_relay
#                     (baseline_threads with one more hand-off thread, as many hops as the daemon)
#   BENCH_WORKERS     workers of every server                  (16)
#   BENCH_HOLD        queued connections of the memory check   (10000)
#   BENCH_CHILD_REPS  repetitions of the child start-up check  (5; quick: 1)
#   BENCH_CPU_SECONDS each phase of the master CPU check        (20; quick: 2)
#   BENCH_PORT_BASE   first TCP port on 127.0.0.1              (24100)
#   BENCH_OUT         directory for raw results and summary    (build-bench/results/<date-time>)
#   BENCH_JOBS        compile jobs                             (6)
#   BENCH_APPEND=1    keep the results already in BENCH_OUT and add to them
#
# Loopback only. Every server is stopped by its pid (SIGTERM, SIGKILL after 15 s; any children it leaves
# are reported and killed), also when the script is interrupted.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$(pwd)

quick=${BENCH_QUICK:-0}
if [ "$quick" = 1 ]; then
  SECONDS_PER_RUN=${BENCH_SECONDS:-2}; WARMUP=${BENCH_WARMUP:-0.3}; REPS=${BENCH_REPS:-1}
  CHILD_REPS=${BENCH_CHILD_REPS:-1}; CPU_SECONDS=${BENCH_CPU_SECONDS:-2}
else
  SECONDS_PER_RUN=${BENCH_SECONDS:-5}; WARMUP=${BENCH_WARMUP:-0.5}; REPS=${BENCH_REPS:-4}
  CHILD_REPS=${BENCH_CHILD_REPS:-5}; CPU_SECONDS=${BENCH_CPU_SECONDS:-20}
fi
CLIENTS=${BENCH_CLIENTS:-"1 16 64 256"}
TRANSPORTS=${BENCH_TRANSPORTS:-"unix tcp"}
SERVERS=${BENCH_SERVERS:-"baseline_threads baseline_relay worker prefork baseline_prefork spm"}
WORKERS=${BENCH_WORKERS:-16}
HOLD=${BENCH_HOLD:-10000}
PORT_BASE=${BENCH_PORT_BASE:-24100}
CHECKS=${BENCH_CHECKS:-"memory childstart mastercpu micro"}
JOBS=${BENCH_JOBS:-6}
OUT=${BENCH_OUT:-$ROOT/build-bench/results/$(date +%Y%m%d-%H%M%S)}

# --- build ---
bash scripts/install-deps.sh libbenchmark-dev
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
[ -f build-bench/CMakeCache.txt ] && generator=()
cmake -S . -B build-bench "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DZANTDAEMON_BUILD_BENCH=ON \
  -DZANTDAEMON_BUILD_TESTS=OFF -DZANTDAEMON_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build-bench -j"$JOBS" >/dev/null
B=$ROOT/build-bench/bench

mkdir -p "$OUT"
RAW=$OUT/raw.txt
NOTES=$OUT/notes.txt
# BENCH_APPEND=1 adds to the results already in BENCH_OUT (e.g. one more check) instead of starting over.
if [ "${BENCH_APPEND:-0}" != 1 ]; then
  : >"$RAW"
  : >"$NOTES"
fi
touch "$RAW" "$NOTES"
WORK=$(mktemp -d /tmp/zdbench.XXXXXX)

has_check() { case " $CHECKS " in *" $1 "*) return 0 ;; esac; return 1; }
note() { echo "$*" | tee -a "$NOTES" >&2; }
log() { echo "[$(date +%H:%M:%S)] $*" >&2; }

# --- process handling: everything by pid ---

declare -A SERVER_PID=()  # name -> pid of every server currently running

# A process that exists and is not a zombie.
alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# Every descendant pid of $1 (children, their children, ...), from /proc (no procps needed).
descendants() {
  # "pid (comm) state ppid ...": drop the command name, which may hold spaces.
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | sed 's/ (.*) / /' | awk -v root="$1" '
    { parent[$1] = $3 }
    END {
      mark[root] = 1
      do { changed = 0; for (p in parent) if (!(p in mark) && (parent[p] in mark)) { mark[p] = 1; changed = 1 } } while (changed)
      for (p in mark) if (p != root) print p
    }'
}

wait_gone() {  # pid seconds
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    alive "$1" || return 0
    sleep 0.05
  done
  return 1
}

stop_pid() {  # name pid
  local name=$1 pid=$2 kids left=""
  kids=$(descendants "$pid")
  kill -TERM "$pid" 2>/dev/null || true
  if ! wait_gone "$pid" 15; then
    note "$name (pid $pid) did not end within 15 s of SIGTERM: killed"
    kill -KILL "$pid" 2>/dev/null || true
    wait_gone "$pid" 5 || true
  fi
  wait "$pid" 2>/dev/null || true
  for k in $kids; do
    if alive "$k"; then wait_gone "$k" 2 || left+=" $k"; fi
  done
  if [ -n "$left" ]; then
    note "$name (pid $pid) left children running after its stop:$left (killed)"
    # shellcheck disable=SC2086
    kill -KILL $left 2>/dev/null || true
  fi
}

stop_server() {
  local name=$1
  [ -n "${SERVER_PID[$name]:-}" ] || return 0
  stop_pid "$name" "${SERVER_PID[$name]}"
  unset "SERVER_PID[$name]"
}

cleanup() {
  for name in "${!SERVER_PID[@]}"; do stop_server "$name"; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- servers ---

server_index() {
  local i=0 s
  for s in baseline_threads worker prefork baseline_prefork spm memory_worker memory_baseline master_cpu baseline_relay; do
    [ "$s" = "$1" ] && { echo $i; return; }
    i=$((i + 1))
  done
  echo 99
}

endpoint_args() {  # name transport
  if [ "$2" = unix ]; then echo "--unix $WORK/$1.sock"; else echo "--tcp $((PORT_BASE + $(server_index "$1")))"; fi
}

built_in() {  # server kind
  case $1 in
    baseline_threads | baseline_relay | baseline_prefork) return 0 ;;
    *) "$B/daemon_echo" --check "$1" ;;
  esac
}

# start_server name kind transport [extra daemon_echo/baseline args]; sets SERVER_PID[name]. Returns 1
# when the server did not come up.
start_server() {
  local name=$1 kind=$2 transport=$3
  shift 3
  local ep pid pidfile=$WORK/$name.pid
  ep=$(endpoint_args "$name" "$transport")
  rm -f "$pidfile"
  case $kind in
    baseline_threads | baseline_prefork)
      # shellcheck disable=SC2086
      "$B/$kind" $ep --workers "$WORKERS" "$@" &
      pid=$!
      ;;
    baseline_relay)
      # shellcheck disable=SC2086
      "$B/baseline_threads" $ep --workers "$WORKERS" --relay "$@" &
      pid=$!
      ;;
    spm)
      # shellcheck disable=SC2086
      "$B/daemon_echo" --server spm $ep --pid-file "$pidfile" --workers "$WORKERS" "$@" &
      pid=$!
      ;;
    worker | prefork)
      # Detaches; returns once the pid file is written.
      # shellcheck disable=SC2086
      if ! "$B/daemon_echo" --server "$kind" $ep --pid-file "$pidfile" --workers "$WORKERS" --daemonize "$@"; then
        note "$name ($kind, $transport): the launcher failed"
        return 1
      fi
      pid=$(cat "$pidfile" 2>/dev/null || true)
      [ -n "$pid" ] || { note "$name ($kind, $transport): did not start (no pid file; see syslog)"; return 1; }
      ;;
  esac
  SERVER_PID[$name]=$pid
  # shellcheck disable=SC2086
  if ! "$B/load_gen" --probe $ep --seconds 15 >/dev/null 2>&1; then
    note "$name ($kind, $transport): did not answer within 15 s"
    stop_server "$name"
    return 1
  fi
}

load_run() {  # name transport clients rep label
  local ep line
  ep=$(endpoint_args "$1" "$2")
  # shellcheck disable=SC2086
  line=$("$B/load_gen" $ep --clients "$3" --seconds "$SECONDS_PER_RUN" --warmup "$WARMUP" --label "$5" |
    grep '^RESULT' || true)
  if [ -z "$line" ]; then
    note "load run $5 $2 C=$3 produced no result"
    return
  fi
  echo "$line rep=$4" >>"$RAW"
  log "$(sed 's/ err_.*//; s/RESULT //' <<<"$line")"
}

kv() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1" | head -1; }

proc_cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

# --- checks ---

available=()
for s in $SERVERS; do
  if built_in "$s" 2>/dev/null; then available+=("$s"); else note "$s: not built into this library yet (pending)"; fi
done

run_throughput() {
  local transport c rep s up
  for transport in $TRANSPORTS; do
    up=()
    for s in "${available[@]}"; do
      if start_server "$s" "$s" "$transport"; then up+=("$s"); fi
    done
    log "throughput over $transport: ${up[*]}"
    for c in $CLIENTS; do
      for ((rep = 1; rep <= REPS; rep++)); do
        for s in "${up[@]}"; do
          alive "${SERVER_PID[$s]}" || { note "$s ($transport) died before C=$c rep $rep"; continue; }
          load_run "$s" "$transport" "$c" "$rep" "$s"
        done
      done
    done
    for s in "${up[@]}"; do stop_server "$s"; done
  done
}

# The queued-connections memory check for one server kind (worker, or baseline_threads for comparison).
run_memory_one() {
  local kind=$1 name line
  name=memory_$([ "$kind" = worker ] && echo worker || echo baseline)
  built_in "$kind" 2>/dev/null || { note "memory check for $kind: pending (not built in)"; return; }
  start_server "$name" "$kind" unix || return 0
  # Warm the server up first so that first-use allocations do not count as growth.
  "$B/load_gen" --unix "$WORK/$name.sock" --clients 16 --seconds 1 --warmup 0 >/dev/null
  line=$("$B/load_gen" --hold "$HOLD" --busy "$WORKERS" --server-pid "${SERVER_PID[$name]}" \
    --unix "$WORK/$name.sock" --seconds 60 | tee -a "$OUT/memory.txt" | grep '^RESULT' || true)
  if [ -n "$line" ]; then
    echo "$line server=$kind" >>"$RAW"
    log "memory $kind: $(sed 's/RESULT //' <<<"$line")"
  else
    note "memory check for $kind produced no result"
  fi
  "$B/load_gen" --probe --unix "$WORK/$name.sock" --seconds 10 >/dev/null ||
    note "memory check: $kind did not serve after the queued connections were released"
  stop_server "$name"
}

run_memory() {
  # The servers inherit the raised descriptor limit (the load generator raises its own). Only the soft
  # limit: the hard one stays for the child start-up check.
  if ! ulimit -S -n $((HOLD + 4096)) 2>/dev/null; then
    note "memory check: cannot raise the open-file limit to $((HOLD + 4096))"
    return
  fi
  run_memory_one worker
  run_memory_one baseline_threads
}

# The highest open-file limit this shell may set, up to 1,048,576 (raising the hard limit needs
# CAP_SYS_RESOURCE, which containers often drop).
high_fd_limit() {
  if (ulimit -n 1048576) 2>/dev/null; then echo 1048576; return; fi
  local hard
  hard=$(ulimit -Hn)
  [ "$hard" = unlimited ] && hard=1048576
  echo "$hard"
}

run_childstart() {
  built_in prefork 2>/dev/null || { note "child start-up check: pending (process-mode workers not built in)"; return; }
  local rep nofile line pid high
  high=$(high_fd_limit)
  [ "$high" = 1048576 ] ||
    note "child start-up: the open-file limit cannot be raised above $high here; measured at 1,024 and $high, the cost at 1,048,576 extrapolated from the children's CPU time"
  for ((rep = 1; rep <= CHILD_REPS; rep++)); do
    for nofile in 1024 "$high"; do
      line=$("$B/child_start" --nofile "$nofile" --children 64 --pid-file "$WORK/childstart.pid" -- \
        "$B/daemon_echo" --server prefork --unix "$WORK/childstart.sock" --pid-file "$WORK/childstart.pid" \
        --workers 64 --daemonize | grep '^RESULT' || true)
      pid=$(cat "$WORK/childstart.pid" 2>/dev/null || true)
      [ -n "$pid" ] && stop_pid childstart "$pid"
      rm -f "$WORK/childstart.pid"
      if [ -z "$line" ] || [ "$(kv "$line" ready)" != 64 ]; then
        note "child start-up with nofile $nofile (rep $rep): not all 64 children became ready (${line:-no result})"
        [ -n "$line" ] || return 0  # the daemon did not start at all: the next runs would not either
        continue
      fi
      echo "$line rep=$rep" >>"$RAW"
      log "child start-up: $(sed 's/RESULT //' <<<"$line")"
    done
  done
}

run_mastercpu() {
  built_in spm 2>/dev/null || { note "master CPU check: pending (prefork manager not built in)"; return; }
  start_server master_cpu spm unix || return 0
  local pid=${SERVER_PID[master_cpu]} tck t0 t1 s0 s1 phase
  tck=$(getconf CLK_TCK)
  sleep 1
  for phase in idle load; do
    t0=$(proc_cpu_ticks "$pid")
    s0=$(date +%s.%N)
    if [ $phase = idle ]; then
      sleep "$CPU_SECONDS"
    else
      "$B/load_gen" --unix "$WORK/master_cpu.sock" --clients 64 --seconds "$CPU_SECONDS" --warmup 0 >/dev/null
    fi
    t1=$(proc_cpu_ticks "$pid")
    s1=$(date +%s.%N)
    echo "RESULT mode=mastercpu phase=$phase ticks=$((t1 - t0)) clk_tck=$tck seconds=$(awk -v a="$s0" -v b="$s1" \
      'BEGIN { printf "%.2f", b - a }') cpu_pct=$(awk -v t=$((t1 - t0)) -v h="$tck" -v a="$s0" -v b="$s1" \
      'BEGIN { printf "%.3f", 100 * t / h / (b - a) }')" >>"$RAW"
    log "master CPU ($phase): $(tail -1 "$RAW")"
  done
  stop_server master_cpu
}

run_micro() {
  local exe found=0
  for exe in "$B"/*_bench; do
    [ -x "$exe" ] || continue
    found=1
    log "micro-benchmark $(basename "$exe")"
    "$exe" --benchmark_min_time="$([ "$quick" = 1 ] && echo 0.1 || echo 1)" \
      --benchmark_repetitions="$([ "$quick" = 1 ] && echo 1 || echo 3)" \
      --benchmark_report_aggregates_only="$([ "$quick" = 1 ] && echo false || echo true)" \
      2>&1 | tee "$OUT/$(basename "$exe").txt" >&2 || note "$(basename "$exe") failed"
  done
  [ $found = 1 ] || note "micro-benchmarks: none built (bench/*_bench.cpp pending)"
}

log "results in $OUT ($([ "$quick" = 1 ] && echo quick || echo full) mode: ${SECONDS_PER_RUN}s x $REPS)"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
has_check throughput && run_throughput
has_check memory && run_memory
has_check childstart && run_childstart
has_check mastercpu && run_mastercpu
has_check micro && run_micro
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# --- report ---
{
  echo "## Run"
  echo
  echo "- machine: $(nproc) CPUs ($(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -1)), $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), kernel $(uname -r)"
  echo "- mode: $([ "$quick" = 1 ] && echo "quick (indicative only)" || echo full), $REPS interleaved slice(s) of ${SECONDS_PER_RUN} s (after ${WARMUP} s warm-up each) per server and configuration, $WORKERS workers, 64-byte payload"
  echo "- load average before/after: $load_before / $load_after"
  echo "- command: \`$(env | grep -E '^BENCH_' | sort | tr '\n' ' ')bash bench/run.sh\`"
  echo
  awk -f "$ROOT/bench/report.awk" -v quick="$quick" -v nproc="$(nproc)" -v servers="$SERVERS" -v clients="$CLIENTS" \
    -v transports="$TRANSPORTS" "$RAW"
  for txt in "$OUT"/*_bench.txt; do
    [ -f "$txt" ] || continue
    echo "### Micro-benchmark $(basename "$txt" .txt)"
    echo
    echo '```'
    grep -vE '^\*\*\*WARNING|^(Running|Run on|CPU Caches|  L[123]|Load Average)|^[0-9-]+T[0-9:]+' "$txt" || true
    echo '```'
    echo
  done
  if [ -s "$NOTES" ]; then
    echo
    echo "### Notes"
    echo
    sed 's/^/- /' "$NOTES"
  fi
} | tee "$OUT/summary.md"

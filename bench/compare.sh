#!/usr/bin/env bash
# The one command for the side-by-side figures: builds hello_server, handoff_pool, prefork_floor and
# thread_floor (Release, in build-bench), runs the reference harness (../shared/bench/run-anchors.sh, or
# ZD_ANCHORS) with the library's three models of bench/hello.servers and the hand-written yardsticks of
# their designs (handoff_pool, prefork_floor, thread_floor) in the same interleaved rounds as the references, then prints the harness's tables,
# the summary table of docs/performance.md (bench/table.awk), the targets' ratios (bench/ratios.awk) and
# the worst latency of each model (a request over 100 ms is a miss whatever the medians say).
#
#   bash bench/compare.sh                        the settings below (~20 minutes)
#   DURATION=2 ROUNDS=1 bash bench/compare.sh    a quick try-out
#   bash bench/compare.sh --only 'zd-threads|raw-threads'   any run-anchors.sh arguments replace --only
#   CORES="2 4 8" bash bench/compare.sh          one run per number of server cores, then the scaling
#                                                table (bench/scaling.awk) and its plot's data
#
# With CORES each run pins the servers to cores F..F+N-1 (F = FIRST_CORE, 1 by default; P1 = N) and the
# load to the cores after them up to LAST_CORE (the last one by default); the cores before F stay with
# the harness and whatever else runs on the machine. The load then has fewer cores as N grows (7 beside 8 on a
# 15-core machine): the load's busy share beside every figure says where it is the limit. Its servers
# are SCALING_ONLY, the worst-latency pass is left out, and the results go to
# OUT_DIR/cores-N/ and OUT_DIR/scaling.{tsv,md,dat}; `bash bench/plot.sh OUT_DIR` draws the plot.
#
# Settings (environment), defaults in brackets; the rest of run-anchors.sh's variables pass through:
#   SERVER_CPUS [1-2]  LOAD_CPUS [3-9]  P1 [2]  DURATION [5]  ROUNDS [3]  CONCS ["1 16 64 256"]
#   ONLY ['raw-accept-P1|raw-threads-P1|nginx-P1|apache-prefork-P1|zd-|hand-']   the servers measured
#   RUN [${TMPDIR:-/tmp}/zantdaemon-anchors]   the harness's scratch folder (its own, not the default one)
#   PORT_BASE [19100]  OUT_DIR [build-bench/results/compare-<date-time>]
#   ZD_WORKER_TIMEOUT [30]   worker_timeout of the library's servers
#   BUILD_DIR [build-bench]  the Release build of hello_server
#   TAIL_SECONDS [DURATION]  each run of the worst-latency pass (0: no pass)
#   CORES [unset]      numbers of server cores, one run each (see above)
#   FIRST_CORE [1]  LAST_CORE [nproc - 1]   the cores CORES runs use
#   SCALING_ONLY ['raw-accept-P1|raw-floor-P1|raw-threads-P1|nginx-P1|zd-spm-P1|zd-threads-|zd-processes-|hand-handoff-|hand-threads-floor-']
#                      (hand-handoff- takes the floors hand-handoff-floor-P1 and its -par- form too)
#
# Every server is started and stopped by the harness (by pid and session); the worst-latency pass starts
# and stops its own by pid.
set -euo pipefail

main() {

cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BUILD_DIR:-build-bench}
ANCHORS=${ZD_ANCHORS:-$ROOT/../shared/bench/run-anchors.sh}
[ -x "$ANCHORS" ] || ANCHORS=$ROOT/../../shared/bench/run-anchors.sh
export SERVER_CPUS=${SERVER_CPUS:-1-2} LOAD_CPUS=${LOAD_CPUS:-3-9} P1=${P1:-2}
export DURATION=${DURATION:-5} ROUNDS=${ROUNDS:-3} CONCS=${CONCS:-"1 16 64 256"}
export RUN=${RUN:-${TMPDIR:-/tmp}/zantdaemon-anchors} PORT_BASE=${PORT_BASE:-19100}
export OUT_DIR=${OUT_DIR:-$ROOT/build-bench/results/compare-$(date +%Y%m%d-%H%M%S)}
export ZD_WORKER_TIMEOUT=${ZD_WORKER_TIMEOUT:-30}
ONLY=${ONLY:-'raw-accept-P1|raw-threads-P1|nginx-P1|apache-prefork-P1|zd-|hand-'}
TAIL_SECONDS=${TAIL_SECONDS:-$DURATION}

# --- build ---
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
[ -f $BUILD/CMakeCache.txt ] && generator=()
cmake -S . -B "$BUILD" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DZANTDAEMON_BUILD_BENCH=ON \
  -DZANTDAEMON_BUILD_TESTS=OFF -DZANTDAEMON_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$BUILD" -j8 --target hello_server handoff_pool prefork_floor thread_floor >/dev/null
export ZD_BENCH_BIN=$ROOT/$BUILD/bench

# --- one run per number of server cores, then the scaling table ---
if [ -n "${CORES:-}" ]; then
  last=${LAST_CORE:-$(( $(nproc) - 1 ))}
  first=${FIRST_CORE:-1}
  base_out=$OUT_DIR
  mkdir -p "$base_out"
  : >"$base_out/scaling.tsv"
  for n in $CORES; do
    [ $((first + n + 1)) -le $last ] || { echo "CORES: $n server cores leave no load cores" >&2; exit 1; }
    export SERVER_CPUS=$first-$((first + n - 1)) LOAD_CPUS=$((first + n))-$last P1=$n OUT_DIR=$base_out/cores-$n
    echo "=== $n server cores: servers on $SERVER_CPUS, load on $LOAD_CPUS ($(date -u +%H:%M:%S) UTC)"
    bash "$ANCHORS" --only "${SCALING_ONLY:-raw-accept-P1|raw-floor-P1|raw-threads-P1|nginx-P1|zd-spm-P1|zd-threads-|zd-processes-|hand-handoff-|hand-threads-floor-}" \
      "$@" "$ROOT/bench/hello.servers" >"$base_out/cores-$n.log" 2>&1 || { tail -20 "$base_out/cores-$n.log"; exit 1; }
    awk -v n="$n" 'NR > 1 && !/^#/ { print n "\t" $0 }' "$OUT_DIR/results.tsv" >>"$base_out/scaling.tsv"
  done
  echo
  awk -F'\t' -f bench/scaling.awk "$base_out/scaling.tsv" | tee "$base_out/scaling.md"
  awk -F'\t' -v dat=64 -f bench/scaling.awk "$base_out/scaling.tsv" >"$base_out/scaling.dat"
  echo
  echo "results: $base_out (plot: bash bench/plot.sh $base_out)"
  exit 0
fi

# --- the interleaved run ---
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(--only "$ONLY")
bash "$ANCHORS" "${args[@]}" "$ROOT/bench/hello.servers"

echo
echo "### Median req/s per server"
echo
awk -F'\t' -f bench/table.awk "$OUT_DIR/results.tsv" | tee "$OUT_DIR/table.md"
echo
echo "### Targets: ratios (median of per-round ratios)"
echo
awk -F'\t' -f bench/ratios.awk "$OUT_DIR/results.tsv" | tee "$OUT_DIR/ratios.md"

# --- worst latency of each model: uds_load's max over one run per transport and concurrency ---
[ "$TAIL_SECONDS" != 0 ] || exit 0
LOAD=$RUN/bin/uds_load
REQUEST=$'GET /hello.txt HTTP/1.0\r\nHost: localhost\r\n\r\n'
TAIL=$OUT_DIR/worst.tsv
printf 'model\ttr\tconc\trps\tp99_us\tmax_us\terrors\n' >"$TAIL"
pid=
stop_tail_server() {
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}
trap stop_tail_server EXIT
port=$((PORT_BASE + 90))
for model in spm threads processes; do
  for tr in unix tcp; do
    if [ $tr = unix ]; then addr=unix:$RUN/sock/tail-$model.sock; rm -f "${addr#unix:}"; else addr=tcp:127.0.0.1:$port; fi
    taskset -c "$SERVER_CPUS" "$ZD_BENCH_BIN/hello_server" --model $model --workers "$P1" --listen "$addr" \
      --run-dir "$RUN" --worker-timeout "$ZD_WORKER_TIMEOUT" >"$RUN/logs/tail-$model-$tr.log" 2>&1 &
    pid=$!
    for _ in $(seq 200); do "$LOAD" -a "$addr" -c 1 -n 1 -d 1 -w 0 -r "$REQUEST" >/dev/null 2>&1 && break; sleep 0.1; done
    for c in $CONCS; do
      thr=$(( c < 7 ? c : 7 ))
      out=$(taskset -c "$LOAD_CPUS" "$LOAD" -a "$addr" -c "$c" -t "$thr" -d "$TAIL_SECONDS" -w 1 -r "$REQUEST" 2>&1 || true)
      awk -v m=$model -v tr=$tr -v c="$c" '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } }
        END { printf "%s\t%s\t%s\t%d\t%d\t%d\t%d\n", m, tr, c, v["rps"], v["p99_us"], v["max_us"],
              v["err_connect"] + v["err_io"] + v["err_bad"] }' <<<"$out" >>"$TAIL"
    done
    stop_tail_server
  done
done
echo
echo "### Worst latency (uds_load over both transports, one run of ${TAIL_SECONDS} s each; max over 100 ms is a miss)"
echo
awk -F'\t' 'NR == 1 { print "| model | transport | c | req/s | p99 us | max us | errors |"; print "|---|---|---:|---:|---:|---:|---:|"; next }
  { printf "| %s | %s | %s | %s | %s | %s%s | %s |\n", $1, $2, $3, $4, $5, $6, ($6 > 100000 ? " (over 100 ms)" : ""), $7 }' "$TAIL" |
  tee "$OUT_DIR/worst.md"
}

# The whole script is read before it runs: editing it meanwhile does not disturb a run.
main "$@"

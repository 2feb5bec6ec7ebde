#!/usr/bin/env bash
# The overload figures of docs/overload.md, each a run of bench/overload_run (its header explains the
# outcomes and the RESULT line's figures):
#   overload   4 workers, a 100 ms handler, CLIENTS [400] clients for LOAD_SECONDS [20] s: the worker-pool
#              daemon without settings, with max_queued 16 + queue_timeout 500 (and 64 + 500), and with a small kernel
#              backlog as well (listen_backlog 16, clients that connect without blocking); the prefork
#              manager without settings and with listen_backlog 16
#   burst      BURST [10000] connections at once against max_queued 64 (queue_timeout 500, a 5 ms handler)
#   guard      RLIMIT_NOFILE 256 and GUARD_CLIENTS [1000] clients for GUARD_SECONDS [10] s (10 ms handler),
#              without and with the guards (fd_soft_limit 60 %, fd_hard_limit 80 %)
#
#   bash bench/overload.sh [overload|burst|guard|all]
# Builds build-bench/bench/overload_run when missing (BUILD_DIR [build-bench]). Prints the RESULT lines
# and a table of the main figures.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build-bench}
WHAT=${1:-all}
CLIENTS=${CLIENTS:-400} LOAD_SECONDS=${LOAD_SECONDS:-20} BURST=${BURST:-10000}
GUARD_CLIENTS=${GUARD_CLIENTS:-1000} GUARD_SECONDS=${GUARD_SECONDS:-10}
if [ ! -x "$BUILD/bench/overload_run" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANTDAEMON_BUILD_BENCH=ON -DZANTDAEMON_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j 4 --target overload_run >/dev/null
fi
RUN=$BUILD/bench/overload_run
WORK=$(mktemp -d /tmp/zdoverload.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
RESULTS=$WORK/results

run() {  # LABEL ARGS...
  local label=$1
  shift
  echo "== $label: overload_run $*"
  "$RUN" --dir "$WORK" --label "$label" "$@" 2>"$WORK/$label.log" | tee -a "$RESULTS"
}

if [ "$WHAT" = overload ] || [ "$WHAT" = all ]; then
  base=(--workers 4 --handler-ms 100 --clients "$CLIENTS" --seconds "$LOAD_SECONDS")
  run pool-plain --server pool "${base[@]}"
  run pool-admission --server pool "${base[@]}" --max-queued 16 --queue-timeout 500
  run pool-admission-q64 --server pool "${base[@]}" --max-queued 64 --queue-timeout 500
  run pool-admission-backlog16 --server pool "${base[@]}" --max-queued 16 --queue-timeout 500 --listen-backlog 16 --nonblocking-connect
  run spm-plain --server spm "${base[@]}"
  run spm-backlog16 --server spm "${base[@]}" --listen-backlog 16 --nonblocking-connect
fi
if [ "$WHAT" = burst ] || [ "$WHAT" = all ]; then
  run pool-burst --server pool --workers 4 --handler-ms 5 --max-queued 64 --queue-timeout 500 --burst "$BURST"
fi
if [ "$WHAT" = guard ] || [ "$WHAT" = all ]; then
  g=(--server pool --workers 4 --handler-ms 10 --nofile 256 --clients "$GUARD_CLIENTS" --seconds "$GUARD_SECONDS")
  run guard-off "${g[@]}"
  run guard-on "${g[@]}" --fd-soft 60% --fd-hard 80%
fi

echo
awk '{ for (i = 2; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
       printf "%-26s served %6s busy %5s closed %5s refused %6s failed %4s | admitted p99 %8s ms | client p99 %8s ms | shed p99 %7s ms, hook -> end p99 %5s ms | rss %s..%s kB | accepted %6s = completed %6s + timeout %5s + resource %4s (%s) | accept errors %s | probe %s ms\n",
              v["label"], v["served"], v["busy"], v["closed"], v["refused"], v["failed"], v["admitted_p99_ms"], v["client_p99_ms"],
              v["shed_client_p99_ms"], v["shed_end_p99_ms"], v["rss_min_kb"], v["rss_max_kb"], v["accepted"], v["completed"], v["queue_timeout_sheds"],
              v["resource_limit_sheds"], v["balanced"], v["accept_errors"], v["probe_ms"] }' "$RESULTS"

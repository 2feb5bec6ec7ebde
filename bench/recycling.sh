#!/usr/bin/env bash
# The recycling figures of docs/reliability.md, for both models:
#   memory    a handler that leaks 1 MiB per task, max_worker_memory 64M, TASKS [10000] tasks from
#             CLIENTS [4] clients, 4 children: failed requests, the replacements by cause, and the largest
#             memory figure a child reported when it left (the "uses N bytes" lines)
#   lifetime  32 children, max_worker_lifetime 10 +- 3 s, steady load for LOAD_SECONDS [60] s: failed requests,
#             the fewest children serving at any look (every 20 ms), the departed children's lifetimes
#   churn     min_worker 4, max_worker and the free bounds left to their defaults, 50 light requests from
#             one client, 100 ms apart (the prefork master's idle passes, once a second, see them served):
#             the replacements (none expected: a healthy pool is not recycled)
#
#   bash bench/recycling.sh [memory|lifetime|churn|all] [spm|pool|both]
# Builds build-bench/bench/recycling_run when missing (BUILD_DIR [build-bench]).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build-bench}
WHAT=${1:-all}
MODELS=${2:-both}
TASKS=${TASKS:-10000} LOAD_SECONDS=${LOAD_SECONDS:-60} CLIENTS=${CLIENTS:-4}
if [ ! -x "$BUILD/bench/recycling_run" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANTDAEMON_BUILD_BENCH=ON -DZANTDAEMON_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j 6 --target recycling_run >/dev/null
fi
RUN=$BUILD/bench/recycling_run
WORK=$(mktemp -d /tmp/zdrecycling.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
[ "$MODELS" = both ] && MODELS="spm pool"

config() {  # MINWORKER EXTRA_JSON
  cat >"$WORK/config.json" <<JSON
{"sock_path": "$WORK/s.sock", "pid_path": "$WORK/s.pid", "status_path": "$WORK/status.sock",
 "mode": "prefork", "daemonize": false, "log_stderr": true, "log_ident": "zdrecycling",
 "min_worker": $1, "max_worker": $1, "min_free_worker": $1, "max_free_worker": $1, $2}
JSON
}

for model in $MODELS; do
  if [ "$WHAT" = memory ] || [ "$WHAT" = all ]; then
    config 4 '"max_worker_memory": "64M"'
    echo "== $model memory: 1 MiB leaked per task, max_worker_memory 64M, $TASKS tasks, $CLIENTS clients, 4 children"
    "$RUN" "$model" "$WORK/config.json" "$TASKS" 600 "$CLIENTS" leak 2>"$WORK/log" || echo "(failed requests)"
    # A child's last "uses N bytes" line is its figure at leaving: the one over the limit, the one a
    # prefork child logs when it left ahead of the limit, or after it served on past the limit until the
    # master replaced it.
    awk '/ uses [0-9]+ bytes(, over max_worker_memory |, near max_worker_memory | at leaving)/ { for (i = 1; i < NF; ++i) if ($i == "uses") fig[$(i - 1)] = $(i + 1); if (/ at leaving/) { past++; for (i = 1; i < NF; ++i) if ($i == "served" && $(i + 1) > most) most = $(i + 1) } }
         END { for (c in fig) { n++; b = fig[c]; if (b > max) max = b; if (min == "" || b < min) min = b }
               printf "children that logged their figure %d, at leaving %.2f..%.2f MiB (limit 64 MiB); %d served on past the limit, at most %d tasks\n", n, min / 1048576, max / 1048576, past, most }' "$WORK/log"
  fi
  if [ "$WHAT" = churn ] || [ "$WHAT" = all ]; then
    cat >"$WORK/config.json" <<JSON
{"sock_path": "$WORK/s.sock", "pid_path": "$WORK/s.pid", "status_path": "$WORK/status.sock",
 "mode": "prefork", "daemonize": false, "log_stderr": true, "log_ident": "zdrecycling", "min_worker": 4}
JSON
    echo "== $model churn: min_worker 4, default max_worker and free bounds, 50 light requests 100 ms apart, 1 client"
    "$RUN" "$model" "$WORK/config.json" 50 60 1 pid 100 2>"$WORK/log" || echo "(failed requests)"
  fi
  if [ "$WHAT" = lifetime ] || [ "$WHAT" = all ]; then
    config 32 '"max_worker_lifetime": 10, "max_worker_lifetime_jitter": 3'
    echo "== $model lifetime: 32 children, max_worker_lifetime 10 +- 3 s, steady load for $LOAD_SECONDS s, $CLIENTS clients"
    "$RUN" "$model" "$WORK/config.json" 0 "$LOAD_SECONDS" "$CLIENTS" pid 2>"$WORK/log" || echo "(failed requests)"
  fi
done

#!/usr/bin/env bash
# The hand-off figures of docs/operations.md ("Hand-off"), for both models and both transports:
#   row    CLIENTS [64] looping clients, HANDOFFS [20] hand-offs in a row, per model, mode and transport:
#          requests served and failed, the longest request, time per hand-off
#   long   LONG [200] hand-offs in a row (worker-pool threads and the prefork manager over a unix socket):
#          the serving process's descriptors and resident memory after the first and the last
#
#   bash bench/handoff.sh [row|long|all]
# Builds build-bench/bench/handoff_run when missing (BUILD_DIR [build-bench]). Exit status 1 when any run
# lost a request or a hand-off.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build-bench}
WHAT=${1:-all}
CLIENTS=${CLIENTS:-64} HANDOFFS=${HANDOFFS:-20} LONG=${LONG:-200}
if [ ! -x "$BUILD/bench/handoff_run" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANTDAEMON_BUILD_BENCH=ON -DZANTDAEMON_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j 4 --target handoff_run >/dev/null
fi
RUN=$(cd "$BUILD/bench" && pwd)/handoff_run
status=0
if [ "$WHAT" = row ] || [ "$WHAT" = all ]; then
  for setup in "worker-pool worker" "worker-pool prefork" "prefork prefork"; do
    for transport in unix tcp; do
      # shellcheck disable=SC2086
      "$RUN" drive $setup "$transport" "$CLIENTS" "$HANDOFFS" || status=1
    done
  done
fi
if [ "$WHAT" = long ] || [ "$WHAT" = all ]; then
  "$RUN" drive worker-pool worker unix "$CLIENTS" "$LONG" || status=1
  "$RUN" drive prefork prefork unix "$CLIENTS" "$LONG" || status=1
fi
exit $status

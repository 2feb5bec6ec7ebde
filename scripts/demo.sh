#!/usr/bin/env bash
# The main job: installs what is missing, builds, then starts the example daemon on its embedded default
# configuration (everything under a temporary directory), exercises it and stops it cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build >/dev/null
bin=build/examples
demo=$(mktemp -d /tmp/zantdaemon-demo.XXXXXX)
export ZANTDAEMON_DEMO_DIR=$demo
trap 'pid=$(cat "$demo"/*.pid 2>/dev/null || true); [ -z "$pid" ] || kill -9 $pid 2>/dev/null || true; rm -rf "$demo"' EXIT

step() { printf '\n== %s\n' "$*"; }

step "daemon life cycle (lifecycle_daemon, embedded configuration, files in $demo)"
"$bin/lifecycle_daemon"
pid=$(cat "$demo/lifecycle.pid")
echo "started: the launcher returned once the pid file held $pid"
echo "detached: session leader $(awk '{print $6}' /proc/$pid/stat), working directory $(readlink /proc/$pid/cwd)"
if "$bin/lifecycle_daemon" 2>/dev/null; then echo "unexpected: a second instance started"; exit 1; fi
echo "second start refused: the pid file names a live daemon"
kill -USR1 "$pid"; kill -USR1 "$pid"
echo "SIGUSR1 twice: debug output switched on and off again"
kill -TERM "$pid"
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$pid" 2>/dev/null; then echo "daemon did not stop"; exit 1; fi
[ ! -e "$demo/lifecycle.pid" ] && echo "SIGTERM: pid file removed"
[ -e "$demo/stopped-by-15" ] && echo "SIGTERM: kill callback ran with signal 15"
step "done"

#!/usr/bin/env bash
# The test command: installs what is missing, builds and runs the whole suite with CTest.
# ZANTDAEMON_SANITIZE=address,undefined (or thread) builds and runs a sanitized copy in build-<sanitizers>.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
sanitize=${ZANTDAEMON_SANITIZE:-}
build=build
[ -z "$sanitize" ] || build="build-${sanitize//,/-}"
bash scripts/build.sh "$build" -DZANTDAEMON_SANITIZE="$sanitize"
# Most tests wait on daemons and timers rather than burn CPU: run more of them than there are cores.
jobs=$(( $(nproc) * 3 ))
[ "$jobs" -ge 8 ] || jobs=8
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300

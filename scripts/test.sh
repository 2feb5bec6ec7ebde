#!/usr/bin/env bash
# The test command: installs what is missing, builds and runs the whole suite with CTest.
# ZANTDAEMON_SANITIZE=address,undefined (or thread) builds and runs a sanitized copy in build-<sanitizers>;
# ZANTDAEMON_CTEST_EXCLUDE leaves the tests whose names match it out.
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
# ZANTDAEMON_CTEST_EXCLUDE: a regular expression of test names to leave out (ctest -E).
exclude=()
[ -z "${ZANTDAEMON_CTEST_EXCLUDE:-}" ] || exclude=(-E "$ZANTDAEMON_CTEST_EXCLUDE")
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 "${exclude[@]}"

#!/usr/bin/env bash
# Keeps every function of src/ at 60 lines or fewer: runs clang-tidy's readability-function-size
# (LineThreshold 60) over every .cpp of src/ with BUILD_DIR's compile_commands.json (configure with
# -DCMAKE_EXPORT_COMPILE_COMMANDS=ON) and fails on any function over it. Skips, with a message, where
# clang-tidy is not installed. Usage: scripts/check-function-size.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/check-function-size.sh BUILD_DIR}
tidy=${CLANG_TIDY:-clang-tidy}
if ! command -v "$tidy" >/dev/null 2>&1; then
  echo "check-function-size: $tidy not found, skipped"
  exit 0
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "check-function-size: $build/compile_commands.json missing (configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)" >&2
  exit 2
fi
config='{Checks: "-*,readability-function-size", CheckOptions: [{key: readability-function-size.LineThreshold, value: 60}]}'
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
# One clang-tidy per file, several at once: the files are independent.
export tidy build config
find src -name '*.cpp' -print0 | sort -z |
  xargs -0 -P "$(nproc)" -n 1 sh -c '"$tidy" -p "$build" --quiet --config="$config" "$1" 2>/dev/null | grep "warning: function" || true' sh >"$out"
over=$(sort "$out")
if [ -n "$over" ]; then
  echo "check-function-size: functions over 60 lines in src/:"
  echo "$over"
  status=1
else
  echo "check-function-size: every function of src/ is 60 lines or fewer"
fi
exit "$status"

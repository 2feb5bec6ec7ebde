#!/usr/bin/env bash
# Fuzzes io::PacketRead and io::Packet::fromString for a bounded time and prints a one-line verdict.
# Usage: scripts/fuzz.sh [seconds]   (default 60; FUZZ_SECONDS works too). Builds with clang in build-fuzz.
# Exit status 0 when the run was clean; on a finding the reproducer is kept in build-fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${FUZZ_SECONDS:-60}}
bash scripts/install-deps.sh clang libclang-rt-14-dev
build=build-fuzz
mkdir -p "$build"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANTDAEMON_FUZZ=ON \
  -DZANTDAEMON_BUILD_TESTS=OFF -DZANTDAEMON_BUILD_EXAMPLES=OFF >"$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target fuzz_packet -j "$(nproc)" >"$build/build.log" 2>&1 \
  || { cat "$build/build.log"; exit 1; }

# Seeds: whole packets, an empty one, a cut payload, a huge header, and JSON texts.
corpus=$build/corpus
findings=$build/findings
mkdir -p "$corpus" "$findings"
printf '\0\0\0\003abc' >"$corpus/abc"
printf '\0\0\0\0' >"$corpus/empty"
printf '\0\0\0\005ab' >"$corpus/cut"
printf '\377\377\377\377xyz' >"$corpus/huge"
printf '\0\0\0\014{"worker":1}\0\0\0\002{}' >"$corpus/two"
printf '{"status":"idle","task_per_worker":3,"list":[1,2.5,null,true]}' >"$corpus/json"

log=$build/fuzz.log
status=0
"$build/tests/fuzz/fuzz_packet" "$corpus" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -rss_limit_mb=1024 -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1 || status=$?
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
if [ "$status" -eq 0 ]; then
  echo "fuzz_packet: clean, ${runs:-?} inputs in ${seconds} s"
else
  echo "fuzz_packet: FAILED (status $status) after ${runs:-?} inputs; see $log and $findings/"
  exit 1
fi

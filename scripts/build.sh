#!/usr/bin/env bash
# Configures and builds the project. Usage: scripts/build.sh BUILD_DIR [cmake options...]
set -euo pipefail
build=$1
shift
cmake -S "$(dirname "$0")/.." -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)"

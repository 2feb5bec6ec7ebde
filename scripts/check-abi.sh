#!/usr/bin/env bash
# The ABI check: the shared libraries of a build against the baselines kept in abi/, one per library.
# Any difference fails, added functions included; a deliberate change updates the baseline in the same
# commit. Only the installed headers' types count (the platform libraries: their own headers), and the
# baseline carries no path of the build machine, so that any checkout compares equal.
# Usage: scripts/check-abi.sh [--update] BUILD_DIR   (a plain build: the sanitizers change the ABI dump)
set -euo pipefail
update=0
if [ "${1:-}" = --update ]; then
  update=1
  shift
fi
[ $# -eq 1 ] || { echo "usage: $0 [--update] BUILD_DIR" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
bash "$root/scripts/install-deps.sh"

# library (relative to BUILD_DIR) and the directory whose top-level headers are its public interface
libraries=(
  "libzantdaemon.so.7 include"
  "platform/libzantjson.so.7 platform/json/include/json"
  "platform/libzantcore.so.7 platform/zantcore/include"
)
# Parameter names, source locations and the standard library's instantiations are no part of the ABI.
suppressions="$root/abi/std-instantiations.suppr"
work="$build/abi"
mkdir -p "$work"
failed=0
for entry in "${libraries[@]}"; do
  read -r library headers <<<"$entry"
  name=$(basename "$library")
  [ -f "$build/$library" ] || { echo "check-abi: $build/$library is missing: build first" >&2; exit 1; }
  header_args=()
  for h in "$root/$headers"/*.h; do header_args+=(--header-file "$h"); done
  # The translation units keep their source paths in the debug information: written relative to the tree.
  abidw --no-corpus-path --no-comp-dir-path --no-show-locs --drop-private-types --drop-undefined-syms \
    --no-parameter-names --type-id-style hash --suppressions "$suppressions" \
    "${header_args[@]}" "$build/$library" | sed "s|path='$root/|path='|" >"$work/$name.abi"
  baseline="$root/abi/$name.abi"
  if [ "$update" -eq 1 ]; then
    cp "$work/$name.abi" "$baseline"
    echo "check-abi: $name: baseline abi/$name.abi written"
    continue
  fi
  if [ ! -f "$baseline" ]; then
    echo "check-abi: $name: no baseline abi/$name.abi" >&2
    failed=1
    continue
  fi
  if abidiff --suppressions "$suppressions" "$baseline" "$work/$name.abi" >"$work/$name.diff" 2>&1; then
    echo "check-abi: $name: as the baseline"
  else
    echo "check-abi: $name: the ABI differs from abi/$name.abi:" >&2
    cat "$work/$name.diff" >&2
    failed=1
  fi
done
if [ "$failed" -ne 0 ]; then
  cat >&2 <<TEXT
check-abi: FAILED. If the change is deliberate, write the new baseline and commit it with the change:
  scripts/check-abi.sh --update $1
An incompatible change (a removed or changed function or type) needs a new SOVERSION as well.
TEXT
  exit 1
fi

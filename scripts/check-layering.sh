#!/usr/bin/env bash
# Checks the library's layering against the #include lines of include/, src/ and platform/
# (docs/architecture.md, "Parts"). Prints every broken rule and exits 1, or one line and exits 0.
#
#   bash scripts/check-layering.sh [SOURCE_DIR]
#
# Parts, by folder: a file of src/PART/ is of PART (a private header stands beside its source and is
# included as "PART/name.h"); an installed header include/NAME.h is of the part of src/*/NAME.cpp, or of
# the part installed_part gives it when no source shares its name:
#   pool     src/pool/: the worker-pool daemon
#   prefork  src/prefork/: the prefork manager
#   io       src/io/: framing, descriptor passing, JSON packets, the unix-socket client
#   core     src/core/: what both models and the I/O part build on
#   platform platform/ (Json::Value, libzantcore)
#   umbrella include/zantdaemon.h, the applications' one include: every installed header, used by no file here
# A source file or header directly in src/, in a folder of src/ that is no part, or in include/ below its
# top is reported, as is an installed header of no part.
#
# Rules (a quoted #include is resolved to include/, src/ or platform/):
#   1. pool and prefork never include each other's headers.
#   2. core and io include no header of pool or prefork; core includes no header of io.
#   3. include/*.h (the installed headers) never include a private header (src/) nor zantcore.h (linked
#      privately).
#   4. platform/ includes nothing but its own headers.
#   5. libevent (<event2/...>) is the worker-pool daemon's alone.
#   6. The umbrella includes installed headers only, and no file of the library includes it.
# Direct includes suffice: with rule 2, no file reaches the other model through the core either.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

parts="core io pool prefork"

installed_part() {  # part of an installed header that no source file shares its name with
  case "$1" in
    export | scope_guard) echo core ;;
  esac
}

part_of() {  # part of a file path: pool, prefork, io, core, platform, umbrella; nothing when it has none
  local path=$1 name folder source
  name=$(basename "$path")
  name=${name%.*}
  case "$path" in
    platform/*) echo platform ;;
    include/zantdaemon.h) echo umbrella ;;
    include/*/*) ;;
    include/*)
      for source in src/*/"$name.cpp"; do
        [ -f "$source" ] || continue
        folder=${source#src/}
        echo "${folder%%/*}"
        return
      done
      installed_part "$name"
      ;;
    src/*/*)
      folder=${path#src/}
      folder=${folder%%/*}
      case " $parts " in *" $folder "*) echo "$folder" ;; esac
      ;;
  esac
}

resolve() {  # the file a quoted include names, or nothing
  local target=$1
  for dir in include src platform/json/include platform/zantcore/include; do
    if [ -f "$dir/$target" ]; then
      echo "$dir/$target"
      return
    fi
  done
}

broken=0
checked=0
report() {
  echo "layering: $1" >&2
  broken=$((broken + 1))
}

while IFS= read -r file; do
  checked=$((checked + 1))
  from=$(part_of "$file")
  if [ -z "$from" ]; then
    case "$file" in
      include/*/*) report "$file: a private header lives beside its source in src/<part>/ (one of: $parts)" ;;
      include/*) report "$file: installed header of no part: no src/<part>/ source of its name (see installed_part)" ;;
      *) report "$file: in no part folder: move it to src/<part>/ (one of: $parts)" ;;
    esac
    continue
  fi
  while IFS= read -r line; do
    number=${line%%:*}
    text=${line#*:}
    if [[ $text =~ \#include[[:space:]]*\<(event2/[^>]*)\> ]]; then
      [ "$from" = pool ] || report "$file:$number: <${BASH_REMATCH[1]}> outside the worker-pool daemon (rule 5)"
      continue
    fi
    [[ $text =~ \#include[[:space:]]*\"([^\"]+)\" ]] || continue
    target=${BASH_REMATCH[1]}
    resolved=$(resolve "$target")
    if [ -z "$resolved" ]; then
      report "$file:$number: \"$target\" is no header of include/, src/ or platform/"
      continue
    fi
    to=$(part_of "$resolved")
    case "$from/$to" in
      pool/prefork | prefork/pool) report "$file:$number: $from includes $to header $resolved (rule 1)" ;;
      core/pool | core/prefork | io/pool | io/prefork | core/io)
        report "$file:$number: $from includes $to header $resolved (rule 2; a file of a model? move it to its folder)" ;;
      platform/platform) ;;
      */umbrella) report "$file:$number: includes the umbrella header (rule 6)" ;;
      platform/*) report "$file:$number: platform/ includes library header $resolved (rule 4)" ;;
    esac
    if [[ $file == include/*.h ]]; then
      case "$resolved" in
        src/* | */zantcore.h) report "$file:$number: installed header includes $resolved (rule 3)" ;;
      esac
    fi
  done < <(grep -n '#include' "$file" || true)
done < <(find include src platform -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) | sort)

if [ "$broken" -ne 0 ]; then
  echo "layering: $broken broken rule(s) in $checked files" >&2
  exit 1
fi
echo "layering: $checked files, every rule holds"

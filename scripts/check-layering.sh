#!/usr/bin/env bash
# Checks the library's layering against the #include lines of include/, src/ and platform/
# (docs/architecture.md, "Parts"). Prints every broken rule and exits 1, or one line and exits 0.
#
#   bash scripts/check-layering.sh [SOURCE_DIR]
#
# Parts, by file name (a header and its source file share a part):
#   pool     the worker-pool daemon: socket_daemon*, acceptor*, accept_loops*, dispatcher*, worker_pool*, pool_monitor*,
#            worker, thread, process, runnable, and its private helpers current_thread, restart_backoff,
#            close_fds
#   prefork  the prefork manager: socket_process_manager*, socket_processor*, score_board*, spm_*, pool_plan*
#   io       io_utils, packet, sock_connect, and its private helper fd_with_bytes
#   core     every other file of include/, include/internal/ and src/ (so a new file of a model that matches
#            none of the names above is reported as core including that model: add it to part_of below)
#   platform platform/ (Json::Value, libzantcore)
#   umbrella include/zantdaemon.h, the applications' one include: every installed header, used by no file here
#
# Rules (a quoted #include is resolved to include/, include/internal/ or platform/):
#   1. pool and prefork never include each other's headers.
#   2. core and io include no header of pool or prefork; core includes no header of io.
#   3. include/*.h (the installed headers) never include internal/ nor zantcore.h (linked privately).
#   4. platform/ includes nothing but its own headers.
#   5. libevent (<event2/...>) is the worker-pool daemon's alone.
#   6. The umbrella includes installed headers only, and no file of the library includes it.
# Direct includes suffice: with rule 2, no file reaches the other model through the core either.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

part_of() {  # part of a file path: pool, prefork, io, core, platform
  local name
  name=$(basename "$1")
  name=${name%.*}
  case "$1" in
    platform/*) echo platform; return ;;
    include/zantdaemon.h) echo umbrella; return ;;
  esac
  case "$name" in
    socket_daemon* | acceptor* | accept_loops* | dispatcher* | worker_pool* | pool_monitor* | worker | thread | process | \
      runnable | current_thread | restart_backoff | close_fds) echo pool ;;
    socket_process_manager* | socket_processor* | score_board* | spm_* | pool_plan*) echo prefork ;;
    io_utils | packet | sock_connect | fd_with_bytes) echo io ;;
    *) echo core ;;
  esac
}

resolve() {  # the file a quoted include names, or nothing
  local target=$1
  for dir in include platform/json/include platform/zantcore/include; do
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
      report "$file:$number: \"$target\" is no header of include/ or platform/"
      continue
    fi
    to=$(part_of "$resolved")
    case "$from/$to" in
      pool/prefork | prefork/pool) report "$file:$number: $from includes $to header $resolved (rule 1)" ;;
      core/pool | core/prefork | io/pool | io/prefork | core/io)
        report "$file:$number: $from includes $to header $resolved (rule 2; a file of a model? see part_of)" ;;
      platform/platform) ;;
      */umbrella) report "$file:$number: includes the umbrella header (rule 6)" ;;
      platform/*) report "$file:$number: platform/ includes library header $resolved (rule 4)" ;;
    esac
    if [[ $file == include/*.h && $file != include/internal/* ]]; then
      case "$resolved" in
        include/internal/* | */zantcore.h) report "$file:$number: installed header includes $resolved (rule 3)" ;;
      esac
    fi
  done < <(grep -n '#include' "$file" || true)
done < <(find include src platform -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) | sort)

if [ "$broken" -ne 0 ]; then
  echo "layering: $broken broken rule(s) in $checked files" >&2
  exit 1
fi
echo "layering: $checked files, every rule holds"

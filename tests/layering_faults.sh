#!/usr/bin/env bash
# scripts/check-layering.sh against planted faults: the library's files are copied into a temporary tree,
# one fault of each kind is planted there (each on a line or in a file of its own), and the check must
# fail naming every one. Usage: layering_faults.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zd-layering.XXXXXX")
trap 'rm -rf "$work"' EXIT

tree=$work/tree
mkdir -p "$tree"
cp -r "$source_dir/include" "$source_dir/src" "$source_dir/platform" "$source_dir/scripts" "$tree/"
names=() expected=()
# case_of NAME EXPECTED-MESSAGE PLANT-COMMAND (run in the tree)
case_of() {
  names+=("$1")
  expected+=("$2")
  (cd "$tree" && eval "$3")
}

case_of stray_source "src/stray.cpp: in no part folder" 'touch src/stray.cpp'
case_of stray_header "src/stray.h: in no part folder" 'touch src/stray.h'
case_of unknown_folder "src/misc/x.cpp: in no part folder" 'mkdir src/misc && touch src/misc/x.cpp'
case_of old_private_place "include/internal/old.h: a private header lives beside its source" \
  'mkdir include/internal && touch include/internal/old.h'
case_of installed_of_no_part "include/orphan.h: installed header of no part" 'touch include/orphan.h'
case_of models_apart "prefork includes pool header src/pool/acceptor.h (rule 1)" \
  'echo "#include \"pool/acceptor.h\"" >> src/prefork/spm_data.cpp'
case_of core_below_models "core includes prefork header src/prefork/spm_log.h (rule 2" \
  'echo "#include \"prefork/spm_log.h\"" >> src/core/log.cpp'
case_of core_below_io "core includes io header include/packet.h (rule 2" \
  'echo "#include \"packet.h\"" >> src/core/log.cpp'
case_of installed_public_only "installed header includes src/core/log.h (rule 3)" \
  'echo "#include \"core/log.h\"" >> include/packet.h'
case_of private_without_folder "\"log.h\" is no header" 'echo "#include \"log.h\"" >> src/io/packet.cpp'
case_of libevent_pool_only "outside the worker-pool daemon (rule 5)" \
  'echo "#include <event2/event.h>" >> src/core/handoff.cpp'

status=0
output=$(bash "$tree/scripts/check-layering.sh" "$tree" 2>&1) || status=$?
failed=0
[ "$status" -eq 1 ] || { echo "layering_faults: the check exited $status, not 1" >&2; failed=1; }
for i in "${!names[@]}"; do
  if ! grep -qF -- "${expected[$i]}" <<<"$output"; then
    echo "layering_faults: ${names[$i]}: not reported (expected \"${expected[$i]}\")" >&2
    failed=$((failed + 1))
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "$output" >&2
  exit 1
fi
echo "layering_faults: every planted fault reported"

#!/usr/bin/env bash
# Checks the Debian packages in DEB_DIR without installing them on this machine: their names and
# contents, and that apt could install them here (a simulation); then unpacks them into a temporary root
# and builds the consumer against it with pkg-config and with find_package(zantdaemon), runs it and the
# packaged tools, and renders the packaged manual pages with warnings on; the test kit's example
# (examples/testkit) is built against the unpacked kit both ways and run.
# Usage: check-deb.sh DEB_DIR CONSUMER_SOURCE WORK_DIR
set -euo pipefail
debs=$(cd "$1" && pwd) source=$(cd "$2" && pwd) work=$3
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
root=$work/root
fail() { echo "check-deb: $*" >&2; exit 1; }

runtime=$(ls "$debs"/libzantdaemon7_*.deb) dev=$(ls "$debs"/libzantdaemon-dev_*.deb)
tools=$(ls "$debs"/zantdaemon-tools_*.deb)
testkit=$(ls "$debs"/libzantdaemon-testkit-dev_*.deb)
[ "$(dpkg-deb -f "$runtime" Package)" = libzantdaemon7 ] || fail "runtime package misnamed"
dpkg-deb -f "$dev" Depends | grep -q '^libzantdaemon7 (= ' || fail "the -dev package does not depend on its runtime"
dpkg-deb -f "$tools" Depends | grep -q 'libzantdaemon7 (= ' || fail "the tools do not depend on the runtime"
dpkg-deb -f "$runtime" Depends | grep -q 'libevent-core' || fail "the runtime package does not depend on libevent"
dpkg-deb -f "$testkit" Depends | grep -q '^libzantdaemon-dev (= ' || fail "the test kit does not depend on the -dev package"
testkit_files=$(dpkg-deb -c "$testkit" | awk '{print $6}')
grep -q 'libzantdaemon-testkit\.a$' <<<"$testkit_files" || fail "the test kit package holds no library"
grep -q 'zantdaemon_testkit\.h$' <<<"$testkit_files" || fail "the test kit package holds no header"
# The runtime package holds the libraries of its SONAME and nothing else (no .so link, no program).
dpkg-deb -c "$runtime" | awk '{print $6}' | grep -v '/$' | grep -v '/libzant[a-z]*\.so\.7' && fail "runtime package holds more than its libraries"
dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./shlibs | grep -q '^libzantdaemon 7 libzantdaemon7' || fail "no shlibs entry"
if command -v apt-get >/dev/null; then
  # What `apt-get install ./*.deb` would do, without doing it: every dependency can be met here.
  apt-get install --simulate --no-install-recommends "$runtime" "$dev" "$tools" "$testkit" >"$work/apt-simulate.log" 2>&1 \
    || { cat "$work/apt-simulate.log"; fail "apt-get could not install the packages"; }
fi

for deb in "$runtime" "$dev" "$tools" "$testkit"; do dpkg-deb -x "$deb" "$root"; done
libdir=$(dirname "$(ls "$root"/usr/lib/*/libzantdaemon.so.7)")
readelf -d "$libdir/libzantdaemon.so.7" | grep -q 'SONAME.*libzantdaemon.so.7' || fail "SONAME"
test -f "$root/usr/include/zantdaemon/zantdaemon.h" || fail "no headers"
test ! -e "$root/usr/include/zantdaemon/internal" || fail "internal headers packaged"
export LD_LIBRARY_PATH=$libdir

printf '{"pid_path": "%s/d.pid", "sock_path": "%s/d.sock"}\n' "$work" "$work" >"$work/good.json"
"$root/usr/bin/zantdaemon-check" "$work/good.json" >/dev/null 2>"$work/check.log" || fail "zantdaemon-check refused a good file"
if "$root/usr/bin/zantdaemon-status" "$work/absent.sock" >/dev/null 2>&1; then fail "zantdaemon-status answered for nothing"; fi
for page in zantdaemon-check zantdaemon-status; do
  file=$root/usr/share/man/man1/$page.1.gz
  test -f "$file" || fail "no manual page $page(1)"
  if command -v groff >/dev/null; then
    warnings=$( (zcat "$file" | groff -man -ww -z) 2>&1 || true)
    [ -z "$warnings" ] || fail "$page(1): $warnings"
  fi
  if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null || true)
    [ -z "$warnings" ] || fail "$page(1): $warnings"
  fi
done

export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/consumer-pc" "$source/main.cpp" $(pkg-config --cflags --libs zantdaemon)
"$work/consumer-pc"
cmake -S "$source" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$root/usr" >"$work/configure.log"
cmake --build "$work/cmake-build" >"$work/build.log"
"$work/cmake-build/consumer"
# The test kit's example: the README's echo daemon and its test, built both ways against the packages.
example=$source/../../examples/testkit
mkdir -p "$work/testkit-pc"
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/testkit-pc/echo" "$example/echo.cpp" $(pkg-config --cflags --libs zantdaemon)
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/testkit-pc/echo_test" "$example/echo_test.cpp" $(pkg-config --cflags --libs zantdaemon-testkit)
"$work/testkit-pc/echo_test" "$work/testkit-pc/echo"
cmake -S "$example" -B "$work/testkit-cmake" -DCMAKE_PREFIX_PATH="$root/usr" >"$work/testkit-configure.log"
cmake --build "$work/testkit-cmake" >"$work/testkit-build.log"
ctest --test-dir "$work/testkit-cmake" --output-on-failure >"$work/testkit-ctest.log" || { cat "$work/testkit-ctest.log"; exit 1; }
echo "packages checked; consumer and the test kit's example built against them both ways and ran"

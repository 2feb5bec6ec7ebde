#!/usr/bin/env bash
# Installs the built tree into a temporary prefix and builds a consumer against it twice: with pkg-config
# alone and with find_package(zantdaemon). Both must build and run; so must the installed zantdaemon-check.
# The manual pages must be installed and render without warnings.
# The C++ snippets of README.md must compile against the installed headers without a warning.
# The test kit's example test (examples/testkit) must build against the installed kit both ways and pass,
# and so must the test docs/testing.md shows.
set -euo pipefail
build=$1 source=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
libdir=$(ls -d "$prefix"/lib*/ | head -1)
test -e "$libdir/libzantdaemon.so.7"
readelf -d "$libdir/libzantdaemon.so.7" | grep -q 'SONAME.*libzantdaemon.so.7'
test -f "$prefix/include/zantdaemon/zantdaemon.h"
test ! -e "$prefix/include/zantdaemon/internal"
# The tools' manual pages, under share/man/man1, render without a warning.
for page in zantdaemon-check zantdaemon-status; do
  file=$(ls "$prefix/share/man/man1/$page.1"*)
  if command -v groff >/dev/null; then
    warnings=$( (zcat -f "$file" | groff -man -ww -z) 2>&1 || true)
    [ -z "$warnings" ] || { echo "$page(1): $warnings"; exit 1; }
  fi
done
# libzantcore is linked privately and no installed header includes its header.
if find "$prefix" -name zantcore.h | grep -q .; then
  echo "zantcore.h is installed"; exit 1
fi
# The installed zantdaemon-check finds the installed library by itself (no LD_LIBRARY_PATH).
printf '{"pid_path": "%s/d.pid", "sock_path": "%s/d.sock"}\n' "$work" "$work" >"$work/good.json"
"$prefix/bin/zantdaemon-check" "$work/good.json" >/dev/null 2>"$work/check.log"
if "$prefix/bin/zantdaemon-check" "$work/absent.json" >/dev/null 2>&1; then
  echo "zantdaemon-check accepted a missing file"; exit 1
fi

export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/consumer-pc" "$source/main.cpp" $(pkg-config --cflags --libs zantdaemon)
LD_LIBRARY_PATH=$libdir "$work/consumer-pc"

# Each ```cpp block of the README: a whole program is compiled and linked as it stands, any other block
# is a fragment, compiled as the body of a function that has the configuration at hand.
readme=$source/../../README.md
mkdir -p "$work/readme"
awk -v dir="$work/readme" '
  /^```cpp$/ { n++; file = sprintf("%s/block%d.txt", dir, n); inside = 1; printf "" >file; next }
  /^```$/ && inside { inside = 0; close(file); next }
  inside { print >>file }
' "$readme"
blocks=("$work"/readme/block*.txt)
test -e "${blocks[0]}" || { echo "no C++ snippet found in $readme"; exit 1; }
for block in "${blocks[@]}"; do
  snippet=${block%.txt}.cpp
  if grep -q 'int main(' "$block"; then
    cp "$block" "$snippet"
  else
    {
      printf '#include <zantdaemon.h>\n#include <cstdio>\n#include <string>\n'
      printf 'using namespace zantdaemon;\nvoid Snippet(DaemonConfig const& config) {\n'
      cat "$block"
      printf '}\n'
    } >"$snippet"
  fi
  # shellcheck disable=SC2046
  g++ -std=c++17 -Wall -Wextra -Werror -o "${snippet%.cpp}.o" -c "$snippet" $(pkg-config --cflags zantdaemon) \
    || { echo "README snippet $(basename "$block") does not compile cleanly:"; cat "$snippet"; exit 1; }
  if grep -q 'int main(' "$block"; then
    # shellcheck disable=SC2046
    g++ -o "${snippet%.cpp}" "${snippet%.cpp}.o" $(pkg-config --libs zantdaemon)
  fi
done

cmake -S "$source" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log"
cmake --build "$work/cmake-build" >"$work/build.log"
LD_LIBRARY_PATH=$libdir "$work/cmake-build/consumer"

# The test kit's example (examples/testkit): the README's echo daemon and its test, built against the
# installed kit with pkg-config and with find_package(zantdaemon COMPONENTS testkit), and run.
example=$source/../../examples/testkit
test -f "$libdir/libzantdaemon-testkit.a"
test -f "$prefix/include/zantdaemon/zantdaemon_testkit.h"
mkdir -p "$work/testkit-pc"
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Werror -o "$work/testkit-pc/echo" "$example/echo.cpp" $(pkg-config --cflags --libs zantdaemon)
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Werror -o "$work/testkit-pc/echo_test" "$example/echo_test.cpp" \
  $(pkg-config --cflags --libs zantdaemon-testkit)
LD_LIBRARY_PATH=$libdir "$work/testkit-pc/echo_test" "$work/testkit-pc/echo"
# The test as docs/testing.md shows it (its first ```cpp block) builds and passes the same way.
awk '/^```cpp$/ && !done { inside = 1; next } /^```$/ && inside { inside = 0; done = 1 } inside { print }' \
  "$source/../../docs/testing.md" >"$work/testkit-pc/doc_test.cpp"
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Werror -o "$work/testkit-pc/doc_test" "$work/testkit-pc/doc_test.cpp" \
  $(pkg-config --cflags --libs zantdaemon-testkit)
LD_LIBRARY_PATH=$libdir "$work/testkit-pc/doc_test" "$work/testkit-pc/echo"
cmake -S "$example" -B "$work/testkit-cmake" -DCMAKE_PREFIX_PATH="$prefix" >"$work/testkit-configure.log"
cmake --build "$work/testkit-cmake" >"$work/testkit-build.log"
LD_LIBRARY_PATH=$libdir ctest --test-dir "$work/testkit-cmake" --output-on-failure >"$work/testkit-ctest.log" \
  || { cat "$work/testkit-ctest.log"; exit 1; }
echo "consumer built and ran both ways; the test kit's example too"

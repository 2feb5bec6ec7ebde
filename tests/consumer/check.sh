#!/usr/bin/env bash
# Installs the built tree into a temporary prefix and builds a consumer against it twice: with pkg-config
# alone and with find_package(zantdaemon). Both must build and run.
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

export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/consumer-pc" "$source/main.cpp" $(pkg-config --cflags --libs zantdaemon)
LD_LIBRARY_PATH=$libdir "$work/consumer-pc"

cmake -S "$source" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log"
cmake --build "$work/cmake-build" >"$work/build.log"
LD_LIBRARY_PATH=$libdir "$work/cmake-build/consumer"
echo "consumer built and ran both ways"

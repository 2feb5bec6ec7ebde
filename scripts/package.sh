#!/usr/bin/env bash
# Builds the Debian packages (libzantdaemon7, libzantdaemon-dev, zantdaemon-tools) in BUILD_DIR
# (default build-deb), configured for /usr as Debian installs, then checks them: each is unpacked into a
# temporary root (nothing is installed on this machine) and the consumer project is built against it.
# Usage: scripts/package.sh [BUILD_DIR]; the .deb files are left in BUILD_DIR. ZANTDAEMON_JOBS: build jobs
# (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}
# Besides the build's own: dpkg-shlibdeps (dpkg-dev) and file, with which cpack finds the packages'
# dependencies.
bash scripts/install-deps.sh dpkg-dev file
# Tests and examples are not packaged; the library's files are found on the system's paths, so no RPATH.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DZANTDAEMON_BUILD_TESTS=OFF -DZANTDAEMON_BUILD_EXAMPLES=OFF -DCMAKE_SKIP_INSTALL_RPATH=ON \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "${ZANTDAEMON_JOBS:-$(nproc)}"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }
ls "$build"/*.deb
bash tests/consumer/check-deb.sh "$build" tests/consumer "$build/deb-check"

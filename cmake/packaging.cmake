# Debian packages of the installed tree, built by `cpack -G DEB` in a build directory (scripts/package.sh
# configures one for /usr). One package per install component, named as Debian names a shared library's
# packages:
#   libzantdaemon7         the shared libraries (libzantdaemon.so.7 and the platform libraries it links,
#                          libzantjson.so.7 and libzantcore.so.7), with a shlibs file and the ldconfig trigger
#   libzantdaemon-dev      headers, the libzantdaemon.so links, pkg-config and CMake package files
#   zantdaemon-tools       zantdaemon-check and zantdaemon-status with their manual pages
#   libzantdaemon-testkit-dev  the test kit: libzantdaemon-testkit.a, its headers, zantdaemon-testkit.pc
#                          and the CMake component testkit (a package of its own: a server's build needs
#                          the -dev package, its tests this one)
# The tools have a package of their own so that the runtime package holds nothing but the libraries of its
# SONAME: a later libzantdaemon8 can then be installed beside libzantdaemon7 without a file of both.
set(ZANTDAEMON_DEB_RUNTIME libzantdaemon${PROJECT_VERSION_MAJOR})

set(CPACK_PACKAGE_NAME zantdaemon)
set(CPACK_PACKAGE_VENDOR "zantdaemon maintainers")
set(CPACK_PACKAGE_CONTACT "zantdaemon maintainers <maintainers@users.noreply.c-seed-9e0283d3.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The packages install where the build was configured to: scripts/package.sh configures /usr (a Debian
# package never installs under /usr/local), which also gives the multiarch library directory.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL runtime dev tools testkit)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # NAME_VERSION-REVISION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies on the system's libraries (libc6, libstdc++6, libevent-core-2.1-7, ...) from dpkg-shlibdeps;
# the libraries of this build are found in its own tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/platform)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ZANTDAEMON_DEB_RUNTIME})
# A shlibs file for each package that holds shared libraries (the runtime package alone), so that packages
# built against them depend on libzantdaemon7 at least of this version.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "socket server daemons library (runtime)\n\
The shared library from which socket server daemons are built: a worker-pool daemon with thread or \
child-process workers and a prefork process manager, configured in JSON, logging to syslog.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzantdaemon-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${ZANTDAEMON_DEB_RUNTIME} (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "socket server daemons library (development files)\n\
Headers, pkg-config file and CMake package of libzantdaemon: find_package(zantdaemon) or \
pkg-config --cflags --libs zantdaemon.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zantdaemon-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${ZANTDAEMON_DEB_RUNTIME} (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "socket server daemons library (tools)\n\
zantdaemon-check checks a daemon configuration without starting anything; zantdaemon-status prints \
a running server's status from its status socket.")

set(CPACK_DEBIAN_TESTKIT_PACKAGE_NAME libzantdaemon-testkit-dev)
set(CPACK_DEBIAN_TESTKIT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TESTKIT_PACKAGE_DEPENDS "libzantdaemon-dev (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
set(CPACK_COMPONENT_TESTKIT_DESCRIPTION
    "socket server daemons library (test kit)\n\
A static library for the tests of daemons built on libzantdaemon: a fake supervisor's notification \
socket, socket activation, a daemon harness that starts, waits for, stops and checks a daemon, clients \
with time-outs and fault fixtures. find_package(zantdaemon COMPONENTS testkit) or \
pkg-config --cflags --libs zantdaemon-testkit.")

include(CPack)

// The test kit of zantdaemon: everything a test of a daemon built on the library needs, for any test
// framework. Link libzantdaemon-testkit.a (pkg-config zantdaemon-testkit, or zantdaemon::testkit from
// find_package(zantdaemon COMPONENTS testkit)); docs/testing.md walks through a first test.
//
//   process.h     waits, temporary directories, forked processes and pid guards, /proc readers
//   sockets.h     addresses, listening sockets, socket activation (ActivationSockets)
//   supervisor.h  FakeSupervisor: the notification socket of a service supervisor
//   harness.h     DaemonHarness: start a daemon, wait until it serves, read its log, stop it, check clean-up
//   client.h      Client: framed packets (the library's framing) and plain lines or bytes, with time-outs
//   faults.h      hostile clients, and faults a handler takes on demand (FaultSwitch, InjectFault)
//
// zantdaemon_testkit_gtest.h adds GoogleTest helpers; nothing else here depends on GoogleTest.
//
// Thread safety: unless a header says otherwise, an object of the kit belongs to one thread (the test's).
// The kit forks: call it from the test's main thread, while no other thread of the test holds a lock the
// child would need.
#ifndef ZANTDAEMON_TESTKIT_H
#define ZANTDAEMON_TESTKIT_H

#include "zantdaemon_testkit/client.h"
#include "zantdaemon_testkit/faults.h"
#include "zantdaemon_testkit/harness.h"
#include "zantdaemon_testkit/process.h"
#include "zantdaemon_testkit/sockets.h"
#include "zantdaemon_testkit/supervisor.h"

#endif  // ZANTDAEMON_TESTKIT_H

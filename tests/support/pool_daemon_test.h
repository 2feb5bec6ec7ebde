// GoogleTest pieces shared by the tests of a PoolDaemon (pool_daemon.h): the names of the two modes in a
// parameterised test, the overload hook that answers "busy", the fixture of a daemon in either mode with
// its status socket, and the fixture of the child-process pool.
// Header only; the test's main thread uses them.
#ifndef ZD_TEST_POOL_DAEMON_TEST_H
#define ZD_TEST_POOL_DAEMON_TEST_H

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "overload.h"
#include "pool_daemon.h"
#include "socket_daemon.h"
#include "syslog_capture.h"

namespace zdtest {

// Names a test of TestWithParam<std::string> by its mode: "worker" runs as Threads, "prefork" as
// Processes (the names CI's logs know):
//   INSTANTIATE_TEST_SUITE_P(BothModes, Suite, ::testing::Values("worker", "prefork"), zdtest::ModeName());
struct ModeName {
  std::string operator()(::testing::TestParamInfo<std::string> const& info) const {
    return info.param == "worker" ? "Threads" : "Processes";
  }
};

// An overload hook (for PoolDaemon::AfterInit) that answers every shed connection "busy:<reason>"
// without blocking, so that a test reads why it was shed before the close.
inline void AnswerBusy(zantdaemon::SocketDaemon& daemon) {
  daemon.onOverload([](int fd, zantdaemon::OverloadReason reason) {
    std::string const reply = std::string("busy:") + zantdaemon::OverloadReasonName(reason);
    (void)send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  });
}

// A test of one worker-pool daemon in the parameter's mode ("worker" or "prefork") that serves its status
// socket at daemon_.StatusPath(), the log capture emptied first.
class PoolDaemonTest : public ::testing::TestWithParam<std::string> {
 protected:
  PoolDaemonTest() : daemon_(GetParam()) {
    SyslogCapture::Clear();
    daemon_.Config()["status_path"] = daemon_.StatusPath();
  }
  std::string StatusPath() const { return daemon_.StatusPath(); }

  PoolDaemon daemon_;
};

// A test of one worker-pool daemon with child-process workers, the log capture emptied first.
class ProcessPoolTest : public ::testing::Test {
 protected:
  ProcessPoolTest() : daemon_("prefork") { SyslogCapture::Clear(); }

  PoolDaemon daemon_;
};

}  // namespace zdtest

#endif  // ZD_TEST_POOL_DAEMON_TEST_H

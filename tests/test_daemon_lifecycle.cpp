// DaemonBase end to end: detach with pid file, refusal of a second start, stop signals, SIGUSR1, Stop().
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>

#include "daemon.h"
#include "fixtures.h"
#include "core/debug_switch.h"
#include "syslog_capture.h"

using namespace zantdaemon;
using zdtest::SyslogCapture;

namespace {

// A daemon whose main loop wakes on every signal and reports what it sees.
class TestDaemon : public DaemonBase {
 public:
  using DaemonBase::DaemonBase;

 protected:
  // The loop has no exit of its own. Its log lines are the only way the tests, which run in
  // another process, learn what the daemon has reached or seen.
  void MainLoop() override {
    // The signals are blocked but while the loop waits: one sent as soon as the line below is seen wakes
    // the wait instead of coming just before it.
    sigset_t waited, previous;
    sigemptyset(&waited);
    for (int signo : {SIGUSR1, SIGTERM, SIGINT}) sigaddset(&waited, signo);
    sigprocmask(SIG_BLOCK, &waited, &previous);
    syslog(LOG_INFO, "test main loop in %d", getpid());
    for (;;) {
      // Puts the earlier mask in place and waits as one atomic step, then blocks the three signals
      // again on return. A handler has therefore finished before the switch is read below.
      sigsuspend(&previous);
      // Give the environment a moment to follow the switch, then report both.
      bool on = debug::Enabled();
      // Gives up after two seconds. The line below is logged either way, so a variable that never
      // follows shows up as a mismatch in its text.
      zdtest::WaitUntil([&] { return (getenv("ENABLE_DEBUG") != nullptr) == on; }, std::chrono::seconds(2));
      syslog(LOG_INFO, "woke: switch %s, env %s", on ? "on" : "off", getenv("ENABLE_DEBUG") ? "set" : "unset");
      if (debug::Enabled()) syslog(LOG_INFO, "debug output on");
    }
  }
  void CleanResource() override { syslog(LOG_INFO, "clean resource"); }
};

void KillCallback(int signo) {
  syslog(LOG_INFO, "kill callback %d", signo);
}

// Members other than pid_path keep their defaults, so the configuration asks to daemonize. An
// empty path gives a configuration that is not good.
DaemonConfig ConfigFor(std::string const& pidPath) {
  Json::Value v;
  v["pid_path"] = pidPath;
  return DaemonConfig(v);
}

std::string Cwd(pid_t pid) {
  char buf[PATH_MAX] = {};
  // readlink adds no terminator, so the returned length decides how much of the buffer is used. A
  // process that is gone gives an empty string.
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

class DaemonLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    SyslogCapture::Clear();
    // The daemon is orphaned when its launcher exits. A subreaper adopts such descendants, which
    // lets the test process wait for the daemon's exit status later.
    zdtest::BecomeSubreaper();
    pidPath_ = dir_.File("daemon.pid");
  }

  // Starts a TestDaemon from a forked launcher; answers the detached daemon's pid (0 on failure).
  pid_t Start(void (*killCallback)(int)) {
    // A local copy lets the lambda capture the path by value instead of capturing the fixture.
    std::string pidPath = pidPath_;
    zdtest::ForkedProcess launcher([pidPath, killCallback] {
      TestDaemon daemon(ConfigFor(pidPath));
      daemon.onKillHandler(killCallback);
      daemon.Run();
      return 99;  // reached only when Run returned without detaching
    });
    auto status = launcher.Wait();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "launcher status " << status.value_or(-1);
    // The launcher exits only after the detached process wrote its pid file.
    pid_t pid = zdtest::ReadPidFile(pidPath_);
    EXPECT_GT(pid, 0) << "pid file present when the launcher exits";
    // The guard gets the pid before anything else can fail, so a test that ends early still has
    // the daemon under guard.
    guard_.Reset(pid);
    // The pid in the text ties the line to this daemon. The loop blocks its signals before logging
    // it, so a test may send one as soon as Start returns.
    EXPECT_TRUE(SyslogCapture::WaitFor("test main loop in " + std::to_string(pid)));
    return pid;
  }

  zdtest::TempDir dir_;
  std::string pidPath_;
  zdtest::PidGuard guard_;
};

TEST_F(DaemonLifecycle, DetachesAndRefusesASecondStart) {
  pid_t pid = Start(&KillCallback);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(getsid(pid), pid) << "the daemon leads a new session";
  EXPECT_EQ(Cwd(pid), "/");
  std::string pidPath = pidPath_;
  // Run must come back in this same process: 7 can only be the exit status if the callable reached
  // its return.
  zdtest::ForkedProcess second([pidPath] {
    TestDaemon daemon(ConfigFor(pidPath));
    daemon.Run();
    return 7;  // Run returned in the calling process: it did not detach
  });
  auto status = second.Wait();
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);
  auto refused = SyslogCapture::Matching("Daemon alive. No need to start", LOG_ERR);
  ASSERT_EQ(refused.size(), 1u) << SyslogCapture::Dump();
  // The refusal is logged under the second launcher's own pid, so the check happens before any
  // detaching.
  EXPECT_EQ(refused[0].pid, second.pid());
  EXPECT_EQ(zdtest::ReadPidFile(pidPath_), pid) << "the running instance keeps its pid file";
}

struct StopCase {
  int signo;
  bool withCallback;
};

class StopSignals : public DaemonLifecycle, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopSignals, RemovePidFileRunCallbackAndExitZero) {
  StopCase const& c = GetParam();
  pid_t pid = Start(c.withCallback ? &KillCallback : nullptr);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, c.signo), 0);
  auto status = zdtest::WaitForExit(pid);
  ASSERT_TRUE(status) << "daemon did not exit";
  // The daemon has been reaped and its pid may be given to another process, so the guard must let
  // go of it. An assertion failing earlier leaves the guard in charge.
  guard_.Release();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_NE(access(pidPath_.c_str(), F_OK), 0) << "pid file removed";
  auto callbacks = SyslogCapture::Matching("kill callback");
  if (c.withCallback) {
    ASSERT_EQ(callbacks.size(), 1u) << SyslogCapture::Dump();
    EXPECT_EQ(callbacks[0].text, "kill callback " + std::to_string(c.signo));
  } else {
    EXPECT_TRUE(callbacks.empty());
  }
  EXPECT_FALSE(SyslogCapture::Contains("clean resource")) << "a stop signal runs no clean-up";
}

// The third case has no callback and shows that the exit and the pid file's removal do not depend
// on one.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignals,
                         ::testing::Values(StopCase{SIGTERM, true}, StopCase{SIGINT, true}, StopCase{SIGTERM, false}));

TEST_F(DaemonLifecycle, Sigusr1TogglesDebugOutputAndTheEnvironment) {
  pid_t pid = Start(nullptr);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGUSR1), 0);
  // Waiting here also keeps the two signals apart: a second SIGUSR1 sent while the first is still
  // pending would merge with it, and the switch would flip only once.
  ASSERT_TRUE(SyslogCapture::WaitFor("woke: switch on, env set")) << SyslogCapture::Dump();
  EXPECT_EQ(SyslogCapture::Matching("debug output on").size(), 1u);
  ASSERT_EQ(kill(pid, SIGUSR1), 0);
  ASSERT_TRUE(SyslogCapture::WaitFor("woke: switch off, env unset")) << SyslogCapture::Dump();
  // The count is still 1, so the second wake found the switch off and added no line.
  EXPECT_EQ(SyslogCapture::Matching("debug output on").size(), 1u);
}

TEST_F(DaemonLifecycle, PidFileFailureMakesTheLauncherFail) {
  // The directory does not exist, so creating the file fails with ENOENT, whose text is looked for
  // in the log below.
  std::string pidPath = dir_.File("missing-dir/daemon.pid");
  zdtest::ForkedProcess launcher([pidPath] {
    TestDaemon daemon(ConfigFor(pidPath));
    daemon.Run();
    return 0;  // the detached process returns from Run after the failure
  });
  auto status = launcher.Wait();
  ASSERT_TRUE(status && WIFEXITED(*status));
  // The callable would return 0, so a non-zero status means that Run itself ended the launcher
  // with a failure.
  EXPECT_NE(WEXITSTATUS(*status), 0) << "a failed pid file is not reported as success";
  auto failed = SyslogCapture::Matching("Failed to create daemon file", LOG_ERR);
  ASSERT_EQ(failed.size(), 1u) << SyslogCapture::Dump();
  EXPECT_NE(failed[0].text.find("[err: No such file or directory]"), std::string::npos);
  EXPECT_NE(failed[0].pid, launcher.pid()) << "logged by the detached process";
  // The log line is the only source of the detached process's pid here, as no pid file exists to
  // read it from.
  zdtest::PidGuard detached(failed[0].pid);
  auto detachedStatus = zdtest::WaitForExit(failed[0].pid);
  ASSERT_TRUE(detachedStatus);
  detached.Release();
  EXPECT_FALSE(SyslogCapture::Contains("test main loop"));
}

TEST(DaemonBase, BadConfigurationReturnsAtOnceWithoutLogging) {
  SyslogCapture::Clear();
  TestDaemon daemon(ConfigFor(""));
  daemon.Run();
  // Checked before the direct RunAsDaemon call, because that call does log an error for the same
  // configuration.
  EXPECT_TRUE(SyslogCapture::Lines().empty()) << SyslogCapture::Dump();
  EXPECT_EQ(daemon.RunAsDaemon(), -1);
  EXPECT_TRUE(SyslogCapture::Contains("Daemon pid file is not valid", LOG_ERR));
}

TEST(DaemonBase, StopCleansUpThenRemovesThePidFile) {
  SyslogCapture::Clear();
  zdtest::TempDir dir;
  // The pid file is written by hand, since Run is never called: Stop works in the test process and
  // removes the file at the configured path.
  std::ofstream(dir.File("d.pid")) << "1\n";
  TestDaemon daemon(ConfigFor(dir.File("d.pid")));
  daemon.Stop();
  EXPECT_TRUE(SyslogCapture::Contains("clean resource"));
  EXPECT_NE(access(dir.File("d.pid").c_str(), F_OK), 0);
}

TEST(SignalRegistry, FirstRegistrationWinsAndUnknownSignalsDoNothing) {
  int calls = 0, other = 0;
  // The counter grows only when the handler is passed the signal it was registered for, so calls
  // also checks the argument.
  SignalHandler::Instance().Register(SIGUSR2, [&](int signo) { calls += signo == SIGUSR2; });
  SignalHandler::Instance().Register(SIGUSR2, [&](int) { ++other; });
  // OnSignal is called directly, with no signal raised, so the results can be checked as soon as
  // it returns.
  SignalHandler::OnSignal(SIGUSR2);
  SignalHandler::OnSignal(SIGWINCH);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(other, 0);
}

}  // namespace

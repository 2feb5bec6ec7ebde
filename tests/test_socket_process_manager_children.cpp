// Prefork manager and its children's ends: an overrunning task terminated, children that exit or crash
// logged and replaced, and forks that fail under a process limit backed off until one succeeds.
#include <fcntl.h>
#include <grp.h>

#include <stdexcept>
#include <thread>

#include "core/socket_setup.h"
#include "test_socket_process_manager_harness.h"

using namespace spmtest;

namespace {

class PreforkChildren : public ::testing::Test {
 protected:
  void SetUp() override { SyslogCapture::Clear(); }
  zdtest::TempDir dir_;
};

// Position of the first captured line whose message is exactly `message`; -1 when there is none.
int IndexOf(std::string const& message, int priority = -1) {
  auto lines = SyslogCapture::Lines();
  for (size_t i = 0; i < lines.size(); ++i)
    if ((priority < 0 || lines[i].priority == priority) && MessageOf(lines[i]) == message) return static_cast<int>(i);
  return -1;
}

TEST_F(PreforkChildren, OverrunningTaskIsTerminatedAndTheDaemonServesOn) {
  Json::Value v = BaseConfig(dir_);
  v["min_worker"] = 1;
  v["max_worker"] = 3;
  v["worker_timeout"] = 2;
  ManagerProcess manager(dir_, v);
  ASSERT_TRUE(manager.WaitForChildren(1)) << SyslogCapture::Dump();
  pid_t const sleeper = manager.Children().front();

  // The child is terminated about two seconds into its 20-second task: the connection ends unanswered.
  Client client(manager.sockPath(), 15);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Ask("sleep 20"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  std::string const timeout = "child " + std::to_string(sleeper) + " execution timeout, terminating";
  std::string const reaped = "child " + std::to_string(sleeper) + " exited with signal 15";
  ASSERT_TRUE(SyslogCapture::WaitFor(reaped, LOG_ERR, seconds(10))) << SyslogCapture::Dump();
  EXPECT_EQ(CountMessage(timeout, LOG_WARNING), 1);
  EXPECT_EQ(CountMessage(reaped, LOG_ERR), 1);
  EXPECT_LT(IndexOf(timeout, LOG_WARNING), IndexOf(reaped, LOG_ERR));
  EXPECT_FALSE(zdtest::IsRunning(sleeper));

  pid_t next = AskPid(manager.sockPath());
  EXPECT_GT(next, 0) << "the daemon serves the next connection";
  EXPECT_NE(next, sleeper);
  EXPECT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM)));
}

enum class Death { ExitCode3, Segfault, SegfaultWithCore };

class ChildDeath : public PreforkChildren, public ::testing::WithParamInterface<Death> {};

TEST_P(ChildDeath, IsLoggedAndTheChildReplaced) {
  Json::Value v = BaseConfig(dir_);
  v["min_worker"] = 2;
  v["max_worker"] = 4;
  ManagerOptions options;
  bool const withCore = GetParam() == Death::SegfaultWithCore;
  options.configure = [withCore](SocketProcessManager& manager) {
    if (withCore) {
      // The core lands in the manager's working directory, the test's TempDir.
      struct rlimit core;
      getrlimit(RLIMIT_CORE, &core);
      core.rlim_cur = core.rlim_max;
      setrlimit(RLIMIT_CORE, &core);
    }
    // The plain disposition of SIGSEGV also under a sanitizer, which catches it otherwise.
    manager.onWorkerStartHandler([] {
      FollowParent();
      signal(SIGSEGV, SIG_DFL);
    });
  };
  ManagerProcess manager(dir_, v, options);
  ASSERT_TRUE(manager.WaitForChildren(2)) << SyslogCapture::Dump();
  std::set<pid_t> const before = AsSet(manager.Children());

  pid_t victim = 0;
  std::string expected;
  if (GetParam() == Death::ExitCode3) {
    Client client(manager.sockPath());
    victim = static_cast<pid_t>(std::stol(client.Ask("pid")));
    EXPECT_EQ(client.Ask("exit 3"), "");
    expected = "child " + std::to_string(victim) + " exited with code 3";
  } else {
    victim = *before.begin();
    ASSERT_EQ(kill(victim, SIGSEGV), 0);
    expected = "child " + std::to_string(victim) + " exited with signal 11" +
               (GetParam() == Death::SegfaultWithCore ? " - core dumped" : "");
  }
  ASSERT_TRUE(SyslogCapture::WaitFor(expected, LOG_ERR)) << SyslogCapture::Dump();
  EXPECT_EQ(CountMessage(expected, LOG_ERR), 1) << SyslogCapture::Dump();

  // Replaced: two children again, the victim not among them; the pool's counters followed.
  ASSERT_TRUE(zdtest::WaitUntil([&] {
    auto now = AsSet(manager.Children());
    return now.size() == 2 && now.count(victim) == 0;
  })) << SyslogCapture::Dump();
  EXPECT_GT(AskPid(manager.sockPath()), 0);
  EXPECT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM)));
  EXPECT_EQ(SyslogCapture::Matching("pool stop: count 2 pids ").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Deaths, ChildDeath,
                         ::testing::Values(Death::ExitCode3, Death::Segfault, Death::SegfaultWithCore));

TEST_F(PreforkChildren, WorkerStartHandlerThatThrowsEndsOnlyThatChild) {
  Json::Value v = BaseConfig(dir_);
  std::string const marker = dir_.File("thrown");
  ManagerOptions options;
  options.configure = [marker](SocketProcessManager& manager) {
    manager.onWorkerStartHandler([marker] {
      FollowParent();
      // Exactly one child throws (the one that creates the marker; children start concurrently); its
      // replacement and the others start normally.
      int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        std::string const pid = std::to_string(getpid());
        bool written = write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
        close(fd);
        if (written) throw std::runtime_error("no start for you");
      }
    });
  };
  ManagerProcess manager(dir_, v, options);
  ASSERT_TRUE(SyslogCapture::WaitFor("Worker start handler threw: no start for you, terminating", LOG_ERR))
      << SyslogCapture::Dump();
  pid_t const thrower = zdtest::ReadPidFile(marker);
  EXPECT_TRUE(LoggedError("Worker start handler threw: no start for you, terminating", thrower));
  ASSERT_TRUE(SyslogCapture::WaitFor("child " + std::to_string(thrower) + " exited with code 1", LOG_ERR));
  ASSERT_TRUE(manager.WaitForChildren(2)) << SyslogCapture::Dump();
  EXPECT_GT(AskPid(manager.sockPath()), 0);
  EXPECT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM)));
  auto returned = SyslogCapture::Matching("test run returned");
  ASSERT_EQ(returned.size(), 1u) << "no child came back out of Run";
  EXPECT_EQ(returned[0].pid, manager.pid());
}

// Under a process limit every fork fails. The master backs off (a second, then longer) instead of trying
// again at once, and forks its children as soon as the limit allows.
//
// Root is exempt from RLIMIT_NPROC, so the manager's process becomes the unprivileged uid 65534 before it
// runs, with a soft limit of one process (itself); it serves a listening socket made while it was still
// root (the map form). The test then sends SIGHUP, and the manager's reload callback raises its own soft
// limit, as an application may do on reload.
TEST_F(PreforkChildren, ForkFailureBacksOffUntilAForkSucceeds) {
  uid_t const nobody = 65534;
  // The syslog capture file is opened for every line: the unprivileged master must be able to.
  std::string const capture = "/tmp/zd-syslog-" + std::to_string(getpid()) + ".log";
  ASSERT_EQ(chown(capture.c_str(), nobody, nobody), 0) << capture;

  Json::Value v = BaseConfig(dir_);
  v["min_worker"] = 2;
  v["max_worker"] = 3;
  // The unprivileged master claims its pid file too: in a directory of its own.
  std::string const pidDir = dir_.File("run");
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(mkdir(pidDir.c_str(), 0700), 0);
  ASSERT_EQ(chown(pidDir.c_str(), nobody, nobody), 0);
  v["pid_path"] = pidDir + "/spm.pid";
  std::string const sockPath = dir_.File("spm.sock");
  ManagerOptions options;
  options.configure = [](SocketProcessManager& manager) {
    manager.onReloadHandler([](SPMCtrlData&) {
      struct rlimit enough = {64, 64};
      if (setrlimit(RLIMIT_NPROC, &enough) == 0) syslog(LOG_INFO, "test process limit lifted");
    });
  };
  options.run = [sockPath, nobody](SocketProcessManager& manager) {
    int fd = io::CreateBoundSocket(DaemonConfig([&] {
      Json::Value s;
      s["sock_type"] = "domain";
      s["sock_path"] = sockPath;
      s["pid_path"] = "/unused";
      return s;
    }()));
    if (fd < 0 || listen(fd, 16) != 0) return;
    syslog(LOG_INFO, "test listen fd %d", fd);
    struct rlimit one = {1, 64};
    if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0 ||
        setrlimit(RLIMIT_NPROC, &one) != 0) {
      syslog(LOG_ERR, "test could not drop privileges");
      return;
    }
    FollowParent();  // the change of credentials cleared it
    manager.Run(SocketProcessManager::HandlerMap{{fd, &CommandHandler}});
  };
  ManagerProcess manager(dir_, v, options);

  std::string const failed = "fork() failed [err: Resource temporarily unavailable]";
  ASSERT_TRUE(SyslogCapture::WaitFor(failed, LOG_ERR)) << SyslogCapture::Dump();
  auto firstFailure = std::chrono::steady_clock::now();
  // Retries after 1 s and then 2 s more: by 2.5 s at most two more attempts, where an immediate retry
  // would have logged thousands.
  std::this_thread::sleep_for(milliseconds(2500));
  int failures = CountMessage(failed, LOG_ERR);
  EXPECT_GE(failures, 2) << "the fork is tried again";
  EXPECT_LE(failures, 3) << SyslogCapture::Dump();
  EXPECT_TRUE(manager.Children().empty());

  ASSERT_EQ(kill(manager.pid(), SIGHUP), 0);
  ASSERT_TRUE(SyslogCapture::WaitFor("test process limit lifted")) << SyslogCapture::Dump();
  ASSERT_TRUE(manager.WaitForChildren(2, seconds(10))) << SyslogCapture::Dump();
  // Counted from the lift itself: on a loaded machine one more retry may come between the count above and
  // the reload.
  auto const lines = SyslogCapture::Lines();
  auto const lifted = std::find_if(lines.begin(), lines.end(), [](zdtest::LogLine const& line) {
    return line.text.find("test process limit lifted") != std::string::npos;
  });
  auto const failedBeforeLift = std::count_if(lines.begin(), lifted, [&](zdtest::LogLine const& line) {
    return line.priority == LOG_ERR && MessageOf(line) == failed;
  });
  EXPECT_EQ(CountMessage(failed, LOG_ERR), failedBeforeLift) << "the first retry after the limit was lifted succeeded";
  EXPECT_LT(std::chrono::steady_clock::now() - firstFailure, seconds(10)) << "the back-off stays bounded";
  EXPECT_GT(AskPid(sockPath), 0);
  // A single descriptor is accepted on directly: its blocking mode is left alone.
  auto logged = SyslogCapture::Matching("test listen fd ");
  ASSERT_EQ(logged.size(), 1u);
  int const listenFd = std::stoi(logged[0].text.substr(std::string("test listen fd ").size()));
  EXPECT_EQ(FdStatusFlags(manager.pid(), listenFd) & O_NONBLOCK, 0);
  EXPECT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM)));
}

}  // namespace

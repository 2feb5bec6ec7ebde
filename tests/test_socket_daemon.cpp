// SocketDaemon end to end: a detached daemon serving framed packets over a unix socket in a TempDir or
// TCP on 127.0.0.1, its handlers and socket time-outs, Stop() from a handler, and what it does with
// whatever already lies at its socket path.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "fixtures.h"
#include "core/unique_fd.h"
#include "io_utils.h"
#include "notify_socket.h"
#include "socket_daemon.h"
#include "syslog_capture.h"

using namespace zantdaemon;
using zdtest::SyslogCapture;

namespace {

// One request packet, one reply packet; "" when the exchange failed.
std::string Exchange(int fd, std::string const& request) {
  std::string reply;
  bool ok = fd != -1 && io::PacketWrite(fd, request) && io::PacketRead(fd, reply);
  if (fd != -1) close(fd);
  return ok ? reply : "";
}

// The handlers' side: one request, one reply.
void Reply(int fd, std::function<std::string(std::string const&)> const& answer) {
  std::string request;
  if (io::PacketRead(fd, request)) io::PacketWrite(fd, answer(request));
}

using DaemonSetup = std::function<void(SocketDaemon&)>;

class SocketDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SyslogCapture::Clear();
    zdtest::BecomeSubreaper();
    config_["pid_path"] = PidPath();
    config_["mode"] = "worker";
    config_["sock_type"] = "domain";
    config_["sock_path"] = SockPath();
  }

  std::string PidPath() const { return dir_.File("daemon.pid"); }
  std::string SockPath() const { return dir_.File("daemon.sock"); }

  // Runs the daemon from a forked launcher; answers the launcher's exit status.
  std::optional<int> Start(DaemonSetup const& setup) {
    Json::Value config = config_;
    zdtest::ForkedProcess launcher([config, setup] {
      SocketDaemon daemon{DaemonConfig(config)};
      daemon.Init();
      setup(daemon);
      daemon.Run();
      syslog(LOG_INFO, "run returned in %d", getpid());
      return 0;
    });
    return launcher.Wait();
  }
  // A start that succeeds: answers the detached daemon's pid (guarded) or 0.
  pid_t Launch(DaemonSetup const& setup) {
    auto status = Start(setup);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << SyslogCapture::Dump();
    pid_t pid = zdtest::ReadPidFile(PidPath());
    EXPECT_GT(pid, 0);
    guard_.Reset(pid);
    return pid;
  }
  // A start that fails in the detached process before it serves: the launcher exits with 1, the pid
  // file is gone, and Run() returns in the detached process, which logged `message` once. Answers that
  // process's pid, or 0.
  pid_t LaunchFailing(DaemonSetup const& setup, std::string const& message) {
    auto status = Start(setup);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
        << "launcher status " << (status ? *status : -1) << SyslogCapture::Dump();
    EXPECT_TRUE(SyslogCapture::WaitFor("run returned in")) << SyslogCapture::Dump();
    auto failed = SyslogCapture::Matching(message, LOG_ERR);
    EXPECT_EQ(failed.size(), 1u) << SyslogCapture::Dump();
    if (failed.empty()) return 0;
    pid_t pid = failed[0].pid;
    guard_.Reset(pid);
    EXPECT_TRUE(SyslogCapture::Contains("run returned in " + std::to_string(pid))) << SyslogCapture::Dump();
    EXPECT_TRUE(WaitForRunToReturn(pid));
    EXPECT_NE(access(PidPath().c_str(), F_OK), 0) << "the pid file of the failed start is removed";
    return pid;
  }
  // Waits until the daemon accepts on its unix socket.
  bool WaitListening() {
    return zdtest::WaitUntil([&] {
      int fd = zdtest::ConnectUnix(SockPath());
      if (fd != -1) close(fd);
      return fd != -1;
    });
  }
  std::string Ask(std::string const& request) { return Exchange(zdtest::ConnectUnix(SockPath()), request); }
  // A connection whose "hold" task the holding handler (HoldingHandler) runs now; none after a failed
  // expectation.
  zantdaemon::UniqueFd HoldATask() {
    zantdaemon::UniqueFd held(zdtest::ConnectUnix(SockPath()));
    if (!held || !io::PacketWrite(held.get(), "hold") || !SyslogCapture::WaitFor("holding a task")) {
      ADD_FAILURE() << "no task held\n" << SyslogCapture::Dump();
      return zantdaemon::UniqueFd();
    }
    return held;
  }
  // The detached process's exit status once Run() returned there.
  std::optional<int> WaitForRunToReturn(pid_t pid) {
    auto status = zdtest::WaitForExit(pid);
    if (status) guard_.Release();
    return status;
  }

  zdtest::TempDir dir_;
  Json::Value config_;
  zdtest::PidGuard guard_;
};

TEST_F(SocketDaemonTest, RunsThePlainHandlerForEachConnectionOverAUnixSocket) {
  pid_t pid = Launch([](SocketDaemon& d) {
    d.onTaskHandler([](int fd) { Reply(fd, [](std::string const& r) { return "echo:" + r; }); });
  });
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitListening()) << SyslogCapture::Dump();
  for (std::string request : {"one", "two", "three"}) EXPECT_EQ(Ask(request), "echo:" + request);
  struct stat st;
  ASSERT_EQ(stat(SockPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_FALSE(SyslogCapture::Contains("drop task")) << SyslogCapture::Dump();
}

TEST_F(SocketDaemonTest, RunsTheExtendedHandlerOverTcpOnLoopback) {
  int port = zdtest::FreeTcpPort();
  config_["sock_type"] = "tcp";
  config_["sock_addr"] = "127.0.0.1";
  config_["sock_port"] = static_cast<unsigned long>(port);
  config_["worker_timeout"] = 30u;
  ASSERT_GT(Launch([](SocketDaemon& d) {
              d.onTaskHandlerEx([](WorkerData& data) {
                Reply(data.GetTaskFd(),
                      [&](std::string const& r) { return "ex:" + r + ":" + std::to_string(data.GetWorkerTimeout()); });
              });
            }),
            0);
  ASSERT_TRUE(zdtest::WaitUntil([&] {
    int fd = zdtest::ConnectTcp(port);
    if (fd != -1) close(fd);
    return fd != -1;
  })) << SyslogCapture::Dump();
  EXPECT_EQ(Exchange(zdtest::ConnectTcp(port), "hello"), "ex:hello:30");
  EXPECT_EQ(Exchange(zdtest::ConnectTcp(port), "again"), "ex:again:30");
}

struct Registration {
  char const* name;
  bool plainFirst;
  char const* expected;
};

class LastRegistration : public SocketDaemonTest, public ::testing::WithParamInterface<Registration> {};

TEST_P(LastRegistration, Wins) {
  bool plainFirst = GetParam().plainFirst;
  ASSERT_GT(Launch([plainFirst](SocketDaemon& d) {
              auto plain = [](int fd) { Reply(fd, [](std::string const&) { return "plain"; }); };
              auto ex = [](WorkerData& data) { Reply(data.GetTaskFd(), [](std::string const&) { return "ex"; }); };
              if (plainFirst) {
                d.onTaskHandler(plain);
                d.onTaskHandlerEx(ex);
              } else {
                d.onTaskHandlerEx(ex);
                d.onTaskHandler(plain);
              }
            }),
            0);
  ASSERT_TRUE(WaitListening());
  EXPECT_EQ(Ask("x"), GetParam().expected);
  EXPECT_EQ(Ask("y"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Order, LastRegistration,
                         ::testing::Values(Registration{"PlainThenExtended", true, "ex"},
                                           Registration{"ExtendedThenPlain", false, "plain"}),
                         [](auto const& info) { return std::string(info.param.name); });

// The handler finds the connection's time-outs whatever sets them: the worker's thread or the acceptor
// over a unix socket (a unix connection copies nothing from its listener), the listening socket over TCP.
struct TimeoutCase {
  char const* name;
  char const* mode;
  bool tcp;
  unsigned workerTimeout;
  long expected;
};

class SocketTimeouts : public SocketDaemonTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(SocketTimeouts, FollowWorkerTimeoutOr300Seconds) {
  TimeoutCase const& c = GetParam();
  config_["mode"] = c.mode;
  config_["worker_timeout"] = c.workerTimeout;
  int const port = c.tcp ? zdtest::FreeTcpPort() : 0;
  if (c.tcp) {
    config_["sock_type"] = "tcp";
    config_["sock_addr"] = "127.0.0.1";
    config_["sock_port"] = static_cast<unsigned long>(port);
  }
  auto connect = [&] { return c.tcp ? zdtest::ConnectTcp(port) : zdtest::ConnectUnix(SockPath()); };
  ASSERT_GT(Launch([](SocketDaemon& d) {
              d.onTaskHandler([](int fd) {
                Reply(fd, [fd](std::string const&) {
                  timeval rcv{}, snd{};
                  socklen_t len = sizeof rcv;
                  getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, &len);
                  len = sizeof snd;
                  getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, &len);
                  return std::to_string(rcv.tv_sec) + "." + std::to_string(rcv.tv_usec) + "," +
                         std::to_string(snd.tv_sec) + "." + std::to_string(snd.tv_usec);
                });
              });
            }),
            0);
  ASSERT_TRUE(zdtest::WaitUntil([&] {
    int fd = connect();
    if (fd != -1) close(fd);
    return fd != -1;
  })) << SyslogCapture::Dump();
  std::string const t = std::to_string(c.expected);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Exchange(connect(), "?"), t + ".0," + t + ".0") << "connection " << i;
}

INSTANTIATE_TEST_SUITE_P(Timeouts, SocketTimeouts,
                         ::testing::Values(TimeoutCase{"ThreadsUnixNone", "worker", false, 0, 300},
                                           TimeoutCase{"ThreadsUnix", "worker", false, 5, 5},
                                           TimeoutCase{"ThreadsTcpNone", "worker", true, 0, 300},
                                           TimeoutCase{"ThreadsTcp", "worker", true, 5, 5},
                                           TimeoutCase{"ProcessesUnix", "prefork", false, 5, 5},
                                           TimeoutCase{"ProcessesTcp", "prefork", true, 7, 7}),
                         [](auto const& info) { return std::string(info.param.name); });

// Stop() from a task handler (which cannot wait for its own pool) and from a thread of the application.
class StopFrom : public SocketDaemonTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StopFrom, RemovesSocketAndPidFileAndRunReturns) {
  bool fromOwnThread = GetParam();
  pid_t pid = Launch([fromOwnThread](SocketDaemon& d) {
    d.onTaskHandler([&d, fromOwnThread](int fd) {
      bool stop = false;
      Reply(fd, [&stop](std::string const& r) {
        stop = r == "stop";
        return "ok:" + r;
      });
      // Once the reply is out: a stop ends the tasks that still run, this one included.
      if (stop && !fromOwnThread) std::thread([&d] { d.Stop(); }).detach();
      if (stop && fromOwnThread) d.Stop();
    });
  });
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitListening());
  EXPECT_EQ(Ask("ping"), "ok:ping");
  EXPECT_EQ(Ask("stop"), "ok:stop");
  // No further connection comes: the loop must be woken by the stop itself.
  auto status = WaitForRunToReturn(pid);
  ASSERT_TRUE(status) << "Run() did not return" << SyslogCapture::Dump();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE(SyslogCapture::Contains("run returned in " + std::to_string(pid)));
  EXPECT_NE(access(SockPath().c_str(), F_OK), 0) << "socket file removed";
  EXPECT_NE(access(PidPath().c_str(), F_OK), 0) << "pid file removed";
  EXPECT_TRUE(SyslogCapture::Contains("stop worker pool", LOG_INFO));
  EXPECT_TRUE(SyslogCapture::Contains("stop dispatcher thread", LOG_INFO));
  EXPECT_FALSE(SyslogCapture::Contains("force cancel thread")) << SyslogCapture::Dump();
}

INSTANTIATE_TEST_SUITE_P(Callers, StopFrom, ::testing::Bool(),
                         [](auto const& info) { return info.param ? "TaskHandler" : "ApplicationThread"; });

// More connections than max_worker while both workers are busy: they wait in the queue and are all
// answered once the workers free; none is dropped or closed early.
TEST_F(SocketDaemonTest, BurstBeyondMaxWorkerIsServedInFull) {
  config_["min_worker"] = 2u;
  config_["max_worker"] = 2u;
  std::string release = dir_.File("release");
  ASSERT_GT(Launch([release](SocketDaemon& d) {
              d.onTaskHandler([release](int fd) {
                Reply(fd, [&](std::string const& r) {
                  zdtest::WaitUntil([&] { return access(release.c_str(), F_OK) == 0; }, std::chrono::seconds(20));
                  return "done:" + r;
                });
              });
            }),
            0);
  ASSERT_TRUE(WaitListening());
  std::vector<int> clients;
  for (int i = 0; i < 12; ++i) {
    int fd = zdtest::ConnectUnix(SockPath());
    ASSERT_NE(fd, -1);
    ASSERT_TRUE(io::PacketWrite(fd, std::to_string(i)));
    clients.push_back(fd);
  }
  std::ofstream(release) << "go";
  for (int i = 0; i < 12; ++i) {
    std::string reply;
    EXPECT_TRUE(io::PacketRead(clients[i], reply)) << "client " << i;
    EXPECT_EQ(reply, "done:" + std::to_string(i));
    close(clients[i]);
  }
  EXPECT_FALSE(SyslogCapture::Contains("drop task")) << SyslogCapture::Dump();
}

// What lies at sock_path before the start: only a stale socket is replaced.
struct Occupant {
  char const* name;
  std::function<void(std::string const&)> make;  // puts it at the path
  bool replaced;
};

class ExistingSocketPath : public SocketDaemonTest, public ::testing::WithParamInterface<Occupant> {};

TEST_P(ExistingSocketPath, OnlyAStaleSocketIsReplaced) {
  GetParam().make(SockPath());
  struct stat before;
  ASSERT_EQ(lstat(SockPath().c_str(), &before), 0);
  DaemonSetup setup = [](SocketDaemon& d) {
    d.onTaskHandler([](int fd) { Reply(fd, [](std::string const&) { return "daemon"; }); });
  };
  if (GetParam().replaced) {
    ASSERT_GT(Launch(setup), 0);
    ASSERT_TRUE(WaitListening()) << SyslogCapture::Dump();
    EXPECT_EQ(Ask("?"), "daemon");
    return;
  }
  ASSERT_GT(LaunchFailing(setup, "Failed to bind"), 0);
  struct stat after;
  ASSERT_EQ(lstat(SockPath().c_str(), &after), 0) << "left in place";
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_size, before.st_size);
}

INSTANTIATE_TEST_SUITE_P(
    Occupants, ExistingSocketPath,
    ::testing::Values(Occupant{"StaleSocket",
                               [](std::string const& path) {
                                 int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                                 sockaddr_un addr{};
                                 addr.sun_family = AF_UNIX;
                                 std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
                                 bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
                                 close(fd);  // the file stays, nobody listens
                               },
                               true},
                      Occupant{"RegularFile", [](std::string const& path) { std::ofstream(path) << "precious"; },
                               false},
                      Occupant{"Directory", [](std::string const& path) { mkdir(path.c_str(), 0700); }, false}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(SocketDaemonTest, LiveSocketOfAnotherServerKeepsItsClients) {
  int other = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, SockPath().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(other, 4), 0);
  ASSERT_GT(LaunchFailing([](SocketDaemon& d) { d.onTaskHandler([](int) {}); }, "Failed to bind"), 0);
  int client = zdtest::ConnectUnix(SockPath());
  EXPECT_NE(client, -1) << "the other server still receives its connections";
  int accepted = accept(other, nullptr, nullptr);
  EXPECT_NE(accepted, -1);
  close(accepted);
  close(client);
  close(other);
}

struct StartFailure {
  char const* name;
  std::function<void(Json::Value&, std::string const&)> configure;
  char const* message;
};

class FailedStart : public SocketDaemonTest, public ::testing::WithParamInterface<StartFailure> {};

// Every failure before the daemon serves makes the launcher fail and leaves no pid file behind.
TEST_P(FailedStart, MakesTheLauncherFailAndRemovesThePidFile) {
  GetParam().configure(config_, dir_.path());
  EXPECT_GT(LaunchFailing([](SocketDaemon& d) { d.onTaskHandler([](int) {}); }, GetParam().message), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedStart,
                         ::testing::Values(StartFailure{"TcpWithoutAddress",
                                                        [](Json::Value& c, std::string const&) {
                                                          c["sock_type"] = "tcp";
                                                          c["sock_addr"] = "";
                                                        },
                                                        "Failed to bind"},
                                           StartFailure{"DomainWithoutPath",
                                                        [](Json::Value& c, std::string const&) { c["sock_path"] = ""; },
                                                        "Domain socket path is empty"},
                                           StartFailure{"PathLongerThanTheAddressHolds",
                                                        [](Json::Value& c, std::string const& dir) {
                                                          c["sock_path"] = dir + "/" + std::string(108, 's');
                                                        },
                                                        "Domain socket path is too long"}),
                         [](auto const& info) { return std::string(info.param.name); });

// In the calling process: without a dispatcher nothing detaches.
TEST(SocketDaemonSetUp, UnsupportedModeLeavesTheDaemonWithoutDispatcher) {
  SyslogCapture::Clear();
  Json::Value v;
  v["pid_path"] = "/tmp/zd-never-written.pid";
  v["mode"] = "thread";
  SocketDaemon daemon{DaemonConfig(v)};
  EXPECT_TRUE(daemon.IsIdle()) << "before Init()";
  daemon.Init();
  auto failed = SyslogCapture::Matching("Failed to init dispatcher: Non-support worker mode [thread]", LOG_ERR);
  EXPECT_EQ(failed.size(), 1u) << SyslogCapture::Dump();
  EXPECT_TRUE(daemon.IsIdle());
  SyslogCapture::Clear();
  daemon.onTaskHandler([](int) {});
  daemon.Run();  // returns here, undetached
  daemon.Stop();
  EXPECT_EQ(SyslogCapture::Matching("Socket daemon is not initialized", LOG_ERR).size(), 3u) << SyslogCapture::Dump();
  EXPECT_NE(access("/tmp/zd-never-written.pid", F_OK), 0);
}

TEST(SocketDaemonSetUp, IsIdleAfterInitWhileNothingRuns) {
  Json::Value v;
  v["pid_path"] = "/tmp/zd-never-written.pid";
  v["mode"] = "worker";
  SocketDaemon daemon{DaemonConfig(v)};
  daemon.Init();
  daemon.onTaskHandler(static_cast<void (*)(int)>(nullptr));
  EXPECT_TRUE(daemon.IsIdle());
}

}  // namespace

// ---- stop signals, SIGHUP, the foreground and relative paths ----

namespace {

// The handler of the signal tests: "hold" waits until the release file exists, every reply names the
// process that ran the task.
DaemonSetup HoldingHandler(std::string const& release) {
  return [release](SocketDaemon& d) {
    d.onTaskHandler([release](int fd) {
      Reply(fd, [&](std::string const& r) {
        if (r == "hold") {
          syslog(LOG_INFO, "holding a task");
          zdtest::WaitUntil([&] { return access(release.c_str(), F_OK) == 0; });
        }
        return r + ":" + std::to_string(getpid());
      });
    });
  };
}

void OnKillLogs(int signo) {
  // Not in signal context any more: logging (which takes locks) is allowed.
  syslog(LOG_INFO, "kill callback %d in %d", signo, getpid());
}

}  // namespace

// A stop signal: the kill callback runs, the socket and pid files go, the detached process exits with 0.
class StopSignal : public SocketDaemonTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, RunsTheCallbackRemovesBothFilesAndExitsZero) {
  int const signo = GetParam();
  pid_t pid = Launch([](SocketDaemon& d) {
    d.onTaskHandler([](int fd) { Reply(fd, [](std::string const& r) { return r; }); });
    d.onKillHandler(&OnKillLogs);
  });
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitListening());
  ASSERT_EQ(kill(pid, signo), 0);
  auto status = WaitForRunToReturn(pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(SyslogCapture::Contains("kill callback " + std::to_string(signo) + " in " + std::to_string(pid)))
      << SyslogCapture::Dump();
  EXPECT_NE(access(SockPath().c_str(), F_OK), 0) << "socket file removed";
  EXPECT_NE(access(PidPath().c_str(), F_OK), 0) << "pid file removed";
  EXPECT_TRUE(SyslogCapture::Contains("stop worker pool", LOG_INFO));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](auto const& info) { return info.param == SIGTERM ? "Term" : "Int"; });

// stop_timeout: after SIGTERM nothing new is accepted, the running task still finishes and is answered.
TEST_F(SocketDaemonTest, GracefulStopLetsTheRunningTaskFinish) {
  config_["stop_timeout"] = 20u;
  std::string release = dir_.File("release");
  pid_t pid = Launch(HoldingHandler(release));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitListening());
  zantdaemon::UniqueFd held = HoldATask();
  ASSERT_TRUE(held);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(zdtest::WaitUntil([&] { return access(SockPath().c_str(), F_OK) != 0; })) << "stops accepting";
  EXPECT_EQ(zdtest::ConnectUnix(SockPath()), -1);
  EXPECT_TRUE(zdtest::IsRunning(pid)) << "waits for the task";
  std::ofstream(release) << "go";
  std::string reply;
  EXPECT_TRUE(io::PacketRead(held.get(), reply));
  EXPECT_EQ(reply, "hold:" + std::to_string(pid));
  held.reset();
  auto status = WaitForRunToReturn(pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_NE(access(PidPath().c_str(), F_OK), 0);
}

// stop_timeout reached: the task that still runs is ended (its child process killed), and the daemon
// exits.
TEST_F(SocketDaemonTest, GracefulStopEndsATaskThatOverrunsTheLimit) {
  config_["stop_timeout"] = 1u;
  config_["mode"] = "prefork";
  pid_t pid = Launch(HoldingHandler(dir_.File("never")));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitListening());
  zantdaemon::UniqueFd held = HoldATask();
  ASSERT_TRUE(held);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  auto status = WaitForRunToReturn(pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE(SyslogCapture::Contains("Stop time-out of 1 seconds reached", LOG_ERR)) << SyslogCapture::Dump();
  std::string reply;
  EXPECT_FALSE(io::PacketRead(held.get(), reply)) << "the connection ends unanswered";
}

// SIGHUP never kills the daemon. Thread mode logs it; process mode replaces every child, a busy one
// only once its task is done.
TEST_F(SocketDaemonTest, SighupInThreadModeIsLoggedAndTheDaemonServesOn) {
  pid_t pid = Launch(HoldingHandler(dir_.File("release")));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitListening());
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_TRUE(SyslogCapture::WaitFor("SIGHUP: nothing to reload in the thread pool", LOG_INFO));
  EXPECT_EQ(Ask("ping"), "ping:" + std::to_string(pid));
}

TEST_F(SocketDaemonTest, SighupInProcessModeReplacesEachChildAfterItsTask) {
  config_["mode"] = "prefork";
  config_["min_worker"] = 2u;
  config_["max_worker"] = 2u;
  std::string release = dir_.File("release");
  pid_t pid = Launch(HoldingHandler(release));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitListening());
  ASSERT_TRUE(zdtest::WaitUntil([&] { return zdtest::ChildrenOf(pid).size() == 2; }));
  zantdaemon::UniqueFd held = HoldATask();
  ASSERT_TRUE(held);
  std::vector<pid_t> before = zdtest::ChildrenOf(pid);
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_TRUE(SyslogCapture::WaitFor("SIGHUP: every worker process is replaced", LOG_INFO));
  // The free child is replaced at once; the busy one finishes its task first.
  std::ofstream(release) << "go";
  std::string reply;
  ASSERT_TRUE(io::PacketRead(held.get(), reply));
  held.reset();
  pid_t busy = static_cast<pid_t>(std::stol(reply.substr(reply.find(':') + 1)));
  EXPECT_NE(std::find(before.begin(), before.end(), busy), before.end()) << "an old child answered";
  ASSERT_TRUE(zdtest::WaitUntil([&] {
    std::vector<pid_t> now = zdtest::ChildrenOf(pid);
    if (now.size() != 2) return false;
    for (pid_t child : now)
      if (std::find(before.begin(), before.end(), child) != before.end()) return false;
    return true;
  })) << "every child replaced";
  EXPECT_TRUE(zdtest::IsRunning(pid));
  std::string answer = Ask("ping");
  EXPECT_EQ(answer.rfind("ping:", 0), 0u) << answer;
}

// "daemonize": false serves in the calling process, single-instance through the pid file; a stop signal
// makes Run() return there.
TEST_F(SocketDaemonTest, ForegroundServesInTheCallingProcessAndRunReturnsAfterAStop) {
  config_["daemonize"] = false;
  Json::Value config = config_;
  auto serve = [config] {
    SocketDaemon daemon{DaemonConfig(config)};
    daemon.Init();
    daemon.onTaskHandler([](int fd) { Reply(fd, [](std::string const& r) { return r + ":" + std::to_string(getpid()); }); });
    daemon.Run();
    syslog(LOG_INFO, "run returned in %d", getpid());
    return daemon.HasServed() ? 7 : 8;
  };
  zdtest::ForkedProcess first(serve);
  ASSERT_TRUE(WaitListening()) << SyslogCapture::Dump();
  EXPECT_EQ(zdtest::ReadPidFile(PidPath()), first.pid());
  EXPECT_EQ(Ask("who"), "who:" + std::to_string(first.pid()));

  zdtest::ForkedProcess second(serve);
  auto refused = second.Wait();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(WIFEXITED(*refused) && WEXITSTATUS(*refused) == 8) << "Run() returned at once, without serving";
  EXPECT_TRUE(SyslogCapture::Contains("Daemon alive. No need to start", LOG_ERR));

  ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
  auto status = first.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7) << *status;
  EXPECT_TRUE(SyslogCapture::Contains("run returned in " + std::to_string(first.pid())));
  EXPECT_NE(access(SockPath().c_str(), F_OK), 0) << "socket file removed";
  EXPECT_NE(access(PidPath().c_str(), F_OK), 0) << "pid file removed";
}

// Relative paths mean what they meant where the daemon was started, not under "/" after the detach.
TEST_F(SocketDaemonTest, RelativePathsResolveAgainstTheStartingDirectory) {
  config_["sock_path"] = "relative.sock";
  config_["pid_path"] = "relative.pid";
  Json::Value config = config_;
  std::string dir = dir_.path();
  zdtest::ForkedProcess launcher([config, dir] {
    if (chdir(dir.c_str()) != 0) return 2;
    SocketDaemon daemon{DaemonConfig(config)};
    daemon.Init();
    daemon.onTaskHandler([](int fd) { Reply(fd, [](std::string const& r) { return r; }); });
    daemon.Run();
    return 0;
  });
  auto status = launcher.Wait();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << SyslogCapture::Dump();
  pid_t pid = zdtest::ReadPidFile(dir_.File("relative.pid"));
  ASSERT_GT(pid, 0) << "pid file in the starting directory";
  guard_.Reset(pid);
  EXPECT_EQ(Exchange(zdtest::ConnectUnix(dir_.File("relative.sock")), "here"), "here");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(WaitForRunToReturn(pid));
  EXPECT_NE(access(dir_.File("relative.sock").c_str(), F_OK), 0);
  EXPECT_NE(access(dir_.File("relative.pid").c_str(), F_OK), 0);
}

// ---- a service supervisor's notification socket ----

// Detached: MAINPID with READY once it serves, the pool's counts, RELOADING/READY around SIGHUP, the
// watchdog at half WATCHDOG_USEC, STOPPING at the stop.
TEST_F(SocketDaemonTest, DetachedDaemonNotifiesTheSupervisorOfEveryStage) {
  zdtest::NotifySocket notify(dir_.File("notify"));
  setenv("WATCHDOG_USEC", "200000", 1);
  pid_t pid = Launch([](SocketDaemon& d) { d.onTaskHandler([](int fd) { Reply(fd, [](std::string const& r) { return r; }); }); });
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(notify.WaitFor("STATUS=")) << notify.Dump();
  std::string const ready = "MAINPID=" + std::to_string(pid) + "\nREADY=1";
  EXPECT_EQ(notify.Messages().front(), ready) << "nothing before the daemon serves" << notify.Dump();
  EXPECT_EQ(Ask("up"), "up") << "READY=1 came once it listens";
  ASSERT_TRUE(notify.WaitUntil([](auto const& all) { return std::count(all.begin(), all.end(), "WATCHDOG=1") >= 3; }))
      << notify.Dump();
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_TRUE(notify.WaitFor("READY=1")) << notify.Dump();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(WaitForRunToReturn(pid));
  zdtest::ExpectNotifications(notify, {ready, "STATUS=workers 1, busy 0, idle 1", "RELOADING=1\nMONOTONIC_USEC=", "READY=1",
                          "STOPPING=1"});
  std::string reloading = notify.MessagesBesidesWatchdog()[2];
  EXPECT_GT(std::stoull(reloading.substr(reloading.find('=', 12) + 1)), 0u) << reloading;
}

// In the foreground, on an abstract socket: READY without MAINPID; a watchdog meant for another process
// is left alone.
TEST_F(SocketDaemonTest, ForegroundDaemonNotifiesReadyAndStoppingOverAnAbstractSocket) {
  config_["daemonize"] = false;
  zdtest::NotifySocket notify("@zantdaemon-test-" + std::to_string(getpid()));
  setenv("WATCHDOG_USEC", "100000", 1);
  setenv("WATCHDOG_PID", "1", 1);
  Json::Value config = config_;
  zdtest::ForkedProcess daemon([config] {
    SocketDaemon d{DaemonConfig(config)};
    d.Init();
    d.onTaskHandler([](int fd) { Reply(fd, [](std::string const& r) { return r; }); });
    d.Run();
    return 0;
  });
  ASSERT_TRUE(notify.WaitFor("STATUS=")) << notify.Dump();
  ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
  ASSERT_TRUE(daemon.Wait());
  zdtest::ExpectNotifications(notify, {"READY=1", "STATUS=workers 1, busy 0, idle 1", "STOPPING=1"});
  EXPECT_EQ(notify.Count("WATCHDOG=1"), 0) << notify.Dump();
}

// ---- socket activation and what programs started by a handler inherit ----

// The socket a supervisor bound and passed is served (in the detached process too: it is taken before the
// detach); the daemon binds nothing of its own, leaves the passed socket's file alone, and nobody after it
// sees the activation variables.
TEST_F(SocketDaemonTest, ServesTheSocketPassedBySocketActivation) {
  std::string const passedPath = dir_.File("passed.sock");
  int passed = zdtest::ListenUnix(passedPath);
  ASSERT_NE(passed, -1);
  config_["sock_path"] = dir_.File("unused.sock");
  Json::Value config = config_;
  zdtest::ForkedProcess launcher([config, passed] {
    zdtest::PassSocketsAsActivation({passed}, "web");
    SocketDaemon daemon{DaemonConfig(config)};
    daemon.Init();
    daemon.onTaskHandler([](int fd) {
      Reply(fd, [](std::string const& r) { return r + (getenv("LISTEN_FDS") != nullptr ? ":seen" : ":unset"); });
    });
    daemon.Run();
    return 0;
  });
  close(passed);
  auto status = launcher.Wait();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << SyslogCapture::Dump();
  pid_t pid = zdtest::ReadPidFile(PidPath());
  ASSERT_GT(pid, 0);
  guard_.Reset(pid);
  EXPECT_EQ(Exchange(zdtest::ConnectUnix(passedPath), "hi"), "hi:unset");
  EXPECT_NE(access(dir_.File("unused.sock").c_str(), F_OK), 0) << "nothing bound at sock_path";
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(WaitForRunToReturn(pid));
  EXPECT_EQ(access(passedPath.c_str(), F_OK), 0) << "the supervisor's socket file stays";
}

TEST_F(SocketDaemonTest, PassedSocketOfAnotherKindFailsTheStart) {
  int tcp = zdtest::ListenTcpLoopback();
  ASSERT_NE(tcp, -1);
  Json::Value config = config_;
  zdtest::ForkedProcess launcher([config, tcp] {
    zdtest::PassSocketsAsActivation({tcp});
    SocketDaemon daemon{DaemonConfig(config)};
    daemon.Init();
    daemon.onTaskHandler([](int) {});
    daemon.Run();
    return 0;
  });
  close(tcp);
  auto status = launcher.Wait();
  ASSERT_TRUE(status && WIFEXITED(*status)) << SyslogCapture::Dump();
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_TRUE(SyslogCapture::Contains("Passed descriptors hold no listening socket of the configured kind", LOG_ERR))
      << SyslogCapture::Dump();
  EXPECT_NE(access(PidPath().c_str(), F_OK), 0);
}

// A program a task handler starts sees descriptors 0, 1 and 2 only: none of the daemon's (listening
// socket, wake-up and loop descriptors, pid file, the task's connection, the supervisor's socket).
class ExecutedProgram : public SocketDaemonTest, public ::testing::WithParamInterface<char const*> {};

TEST_P(ExecutedProgram, SeesOnlyTheStandardDescriptors) {
  config_["mode"] = GetParam();
  std::string const passedPath = dir_.File("passed.sock");
  int passed = zdtest::ListenUnix(passedPath);
  ASSERT_NE(passed, -1);
  std::string const listing = dir_.File("fds");
  Json::Value config = config_;
  zdtest::ForkedProcess launcher([config, passed, listing] {
    // A clean start, as a supervisor gives it: whatever the test process holds is none of the daemon's.
    for (int fd = 3; fd < 1024; ++fd) {
      int flags = fcntl(fd, F_GETFD);
      if (flags != -1) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    zdtest::PassSocketsAsActivation({passed});
    SocketDaemon daemon{DaemonConfig(config)};
    daemon.Init();
    daemon.onTaskHandler([listing](int fd) {
      pid_t child = fork();
      if (child == 0) {
        int out = open((listing + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0) _exit(126);
        if (out != STDOUT_FILENO && (dup2(out, STDOUT_FILENO) < 0 || close(out) != 0)) _exit(126);
        execl("/bin/ls", "ls", "-l", "/proc/self/fd", static_cast<char*>(nullptr));
        _exit(127);
        _exit(127);
      }
      int status = 0;
      waitpid(child, &status, 0);
      rename((listing + ".tmp").c_str(), listing.c_str());
      Reply(fd, [](std::string const& r) { return r; });
    });
    daemon.Run();
    return 0;
  });
  close(passed);
  ASSERT_TRUE(launcher.Wait());
  pid_t pid = zdtest::ReadPidFile(PidPath());
  ASSERT_GT(pid, 0) << SyslogCapture::Dump();
  guard_.Reset(pid);
  EXPECT_EQ(Exchange(zdtest::ConnectUnix(passedPath), "go"), "go");
  ASSERT_TRUE(zdtest::WaitUntil([&] { return access(listing.c_str(), F_OK) == 0; }));
  // The program's descriptors ("N -> target" lines) but the one ls reads /proc/self/fd with; 1 is the
  // listing. Anything more was inherited.
  std::ifstream in(listing);
  std::vector<int> fds;
  std::string all;
  for (std::string line; std::getline(in, line);) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    all += line.substr(line.rfind(' ', arrow - 1) + 1) + "; ";
    if (line.compare(arrow + 4, 6, "/proc/") == 0) continue;
    fds.push_back(std::stoi(line.substr(line.rfind(' ', arrow - 1) + 1)));
  }
  std::sort(fds.begin(), fds.end());
  // A process-mode worker closes even its standard streams: what is left must be among them.
  EXPECT_FALSE(fds.empty()) << all;
  for (int fd : fds) EXPECT_LE(fd, STDERR_FILENO) << all;
}

INSTANTIATE_TEST_SUITE_P(Modes, ExecutedProgram, ::testing::Values("worker", "prefork"));

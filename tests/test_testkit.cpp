// The test kit's own tests: its waits are bounded and say why they failed, its harness stops a daemon and
// leaves nothing behind, and each part (fake supervisor, socket activation, clients, faults) does what its
// header says against real daemons.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "io_utils.h"
#include "zantdaemon_testkit.h"
#include "zantdaemon_testkit_gtest.h"

namespace tk = zantdaemon::testkit;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

namespace {

// One notification datagram to the socket at path, with descriptors attached (as a daemon stores them).
bool Notify(std::string const& path, std::string const& text, std::vector<int> const& fds = {}) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  iovec data = {const_cast<char*>(text.data()), text.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  msghdr message{};
  message.msg_name = &address;
  message.msg_namelen = sizeof address;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (!fds.empty()) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  bool const sent = sendmsg(fd, &message, 0) == static_cast<ssize_t>(text.size());
  close(fd);
  return sent;
}

// The read end of a pipe that holds `text`.
int PipeHolding(std::string const& text) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  if (write(ends[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -1;
  close(ends[1]);
  return ends[0];
}

void Echo(int fd) {
  std::string packet;
  while (zantdaemon::io::PacketRead(fd, packet) && zantdaemon::io::PacketWrite(fd, packet)) {
  }
}

Json::Value PoolConfig(char const* mode) {
  Json::Value config;
  config["mode"] = mode;
  config["min_worker"] = 2u;
  config["max_worker"] = 4u;
  config["min_free_worker"] = 1u;
  config["max_free_worker"] = 2u;
  config["stop_timeout"] = 3u;
  return config;
}

std::set<std::string> OwnFds() {
  auto const fds = tk::OpenFds(getpid());
  return {fds.begin(), fds.end()};
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// Every kind of notification is read, with its sender; stored descriptors are kept under their names
// until removed; descriptors without FDSTORE=1 are closed; a wait for what never comes ends in time.
TEST(TestkitSupervisor, ReadsStatesAndKeepsStoredDescriptors) {
  tk::TempDir dir;
  tk::FakeSupervisor supervisor(dir.File("notify.sock"));
  ASSERT_FALSE(supervisor.SocketPath().empty());
  tk::ForkedProcess daemon([&] {
    std::string const path = supervisor.SocketPath();
    bool ok = Notify(path, "READY=1\nSTATUS=serving 2 workers") && Notify(path, "MAINPID=" + std::to_string(getpid())) &&
              Notify(path, "WATCHDOG=1") && Notify(path, "FDSTORE=1\nFDNAME=web", {PipeHolding("kept")}) &&
              Notify(path, "FDSTORE=1\nFDNAME=old", {PipeHolding("dropped")}) &&
              Notify(path, "FDSTOREREMOVE=1\nFDNAME=old") && Notify(path, "STATUS=not stored", {PipeHolding("x")}) &&
              Notify(path, "RELOADING=1") && Notify(path, "STOPPING=1");
    return ok ? 0 : 1;
  });
  auto const status = daemon.Wait();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  EXPECT_TRUE(supervisor.WaitReady(seconds(5))) << supervisor.Dump();
  EXPECT_TRUE(supervisor.WaitReloading(seconds(5))) << supervisor.Dump();
  EXPECT_TRUE(supervisor.WaitStopping(seconds(5))) << supervisor.Dump();
  EXPECT_TRUE(supervisor.WaitWatchdog(seconds(5))) << supervisor.Dump();
  EXPECT_EQ(supervisor.WaitForStatus(), "not stored");
  EXPECT_EQ(supervisor.WaitForMainPid(), daemon.pid());
  EXPECT_EQ(supervisor.Notifications().front().sender, daemon.pid());
  EXPECT_EQ(supervisor.LinesBesidesWatchdog().front(), "READY=1");

  ASSERT_EQ(supervisor.StoredFds().size(), 1u) << supervisor.Dump();
  int const web = supervisor.StoredFdNamed("web");
  ASSERT_GE(web, 0);
  char got[8] = {};
  EXPECT_EQ(read(web, got, sizeof got), 4);
  EXPECT_STREQ(got, "kept");
  EXPECT_EQ(supervisor.StoredFdNamed("old"), -1);

  auto const start = Clock::now();
  EXPECT_FALSE(supervisor.WaitFor("EXTEND_TIMEOUT_USEC=", milliseconds(300)));
  EXPECT_LT(SecondsSince(start), 3.0);
}

// The harness's whole path against a real daemon with child-process workers: ready (READY=1 to the fake
// supervisor, watchdog pings once asked for), serving, a crashed worker replaced, a clean stop. Afterwards nothing of it is left: no
// process, no descriptor of the test process, none of its directories.
TEST(TestkitHarness, StopLeavesNoProcessDescriptorOrFile) {
  std::set<std::string> const fdsBefore = OwnFds();
  std::string dir, socketPath;
  {
    tk::FakeSupervisor supervisor;
    supervisor.EnableWatchdog(std::chrono::milliseconds(400));  // WATCHDOG_PID names the daemon: it pings
    tk::DaemonHarness harness;
    harness.UseSupervisor(supervisor);
    // The library reports the crash below: the worker's end, and its restart.
    harness.ExpectErrorLine("worker[");
    harness.ExpectErrorLine("workers end right after their start");
    dir = harness.Dir();
    ZD_ASSERT_OK(harness.StartServer(PoolConfig("prefork"), &Echo));
    ZD_ASSERT_OK(harness.WaitReady());
    socketPath = harness.ServedAddress().unixPath;
    EXPECT_EQ(socketPath, harness.File("daemon.sock"));
    EXPECT_EQ(tk::AskOnce(harness.ServedAddress(), "ping"), "ping");
    EXPECT_TRUE(supervisor.WaitForStatus().has_value()) << supervisor.Dump();
    EXPECT_TRUE(supervisor.WaitWatchdog()) << supervisor.Dump();

    ZD_ASSERT_OK(harness.KillWorkerAndWaitReplaced(SIGSEGV));
    EXPECT_EQ(tk::AskOnce(harness.ServedAddress(), "again"), "again");
    ZD_EXPECT_OK(harness.Stop());
    EXPECT_TRUE(supervisor.WaitStopping(seconds(1))) << supervisor.Dump();
    EXPECT_FALSE(std::filesystem::exists(socketPath));
  }
  EXPECT_TRUE(tk::ChildrenOf(getpid()).empty());
  EXPECT_EQ(tk::CountZombieChildren(getpid()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir));
  std::set<std::string> const fdsAfter = OwnFds();
  for (std::string const& fd : fdsAfter) EXPECT_EQ(fdsBefore.count(fd), 1u) << "left open: " << fd;
}

// A daemon that never gets ready fails the wait within its bound, with its log in the message; one that
// ends first fails at once, naming how it ended.
TEST(TestkitHarness, WaitReadyFailsInBoundedTimeWithTheLog) {
  struct Case {
    char const* script;
    bool withSupervisor;
    char const* reason;
  };
  Case const cases[] = {
      {"echo 'demo[1]: info: still starting' >&2; exec sleep 30", false, "was not ready within 500 ms"},
      {"echo 'demo[1]: info: still starting' >&2; exec sleep 30", true, "no READY=1"},
      {"echo 'demo[1]: error: still starting, cannot bind' >&2; exit 3", true, "ended before it was ready: exit status 3"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.reason);
    tk::FakeSupervisor supervisor;
    tk::DaemonHarness harness;
    if (c.withSupervisor) harness.UseSupervisor(supervisor);
    harness.ServeAt(tk::Address::Unix(harness.File("never.sock")));
    ZD_ASSERT_OK(harness.StartProgram({"/bin/sh", "-c", c.script}));
    ASSERT_TRUE(harness.WaitForLog("still starting"));
    auto const start = Clock::now();
    tk::Check const ready = harness.WaitReady(milliseconds(500));
    EXPECT_LT(SecondsSince(start), 5.0);
    EXPECT_FALSE(ready);
    EXPECT_NE(ready.message.find(c.reason), std::string::npos) << ready.message;
    EXPECT_NE(ready.message.find("demo[1]:"), std::string::npos) << ready.message;
  }
}

// Stop reports what the daemon left or did wrong, and removes it either way: a process of its group, a
// file in its directory, an error line the test did not expect, an exit status other than 0.
TEST(TestkitHarness, StopReportsWhatTheDaemonLeft) {
  // The shell ends on SIGTERM with status 0 unless a case says otherwise; LEFT is the harness's Dir().
  std::string const serve = "trap 'exit 0' TERM; while :; do sleep 0.05; done";
  struct Case {
    std::string script;
    std::string expectedError;  // ExpectErrorLine
    std::string problem;        // in Stop's message; empty: Stop succeeds
  };
  Case const cases[] = {
      {serve, "", ""},
      {"(trap '' TERM; exec sleep 30) & " + serve, "", "processes of its group were left: "},
      {"touch \"$LEFT/leftover\"; " + serve, "", "files were left in "},
      {"echo 'demo[7]: error: disk on fire' >&2; " + serve, "", "error lines the test did not expect:\n  demo[7]"},
      {"echo 'demo[7]: error: disk on fire' >&2; " + serve, "disk on fire", ""},
      {"trap 'exit 4' TERM; while :; do sleep 0.05; done", "", "ended with exit status 4, not exit status 0"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.script);
    tk::DaemonHarness harness;
    harness.SetEnv("LEFT=" + harness.Dir());
    harness.WriteFile("config.json", "{}");  // there before the start: not the daemon's to remove
    if (!c.expectedError.empty()) harness.ExpectErrorLine(c.expectedError);
    ZD_ASSERT_OK(harness.StartProgram({"/bin/sh", "-c", c.script}));
    ASSERT_TRUE(tk::WaitUntil([&] { return tk::ChildrenOf(harness.Pid()).size() >= 1; }));
    if (c.script.find("touch") != std::string::npos) {
      ASSERT_TRUE(tk::WaitUntil([&] { return std::filesystem::exists(harness.File("leftover")); }));
    }
    tk::Check const stopped = harness.Stop();
    if (c.problem.empty()) {
      ZD_EXPECT_OK(stopped);
    } else {
      EXPECT_FALSE(stopped);
      EXPECT_NE(stopped.message.find(c.problem), std::string::npos) << stopped.message;
    }
    EXPECT_TRUE(tk::ProcessGroupMembers(harness.Pid()).empty());
    EXPECT_FALSE(std::filesystem::exists(harness.File("leftover")));
    EXPECT_TRUE(std::filesystem::exists(harness.File("config.json")));
  }
  EXPECT_TRUE(tk::ChildrenOf(getpid()).empty());
}

// The activation sockets arrive as a supervisor passes them (descriptors 3, 4 with LISTEN_PID, LISTEN_FDS,
// LISTEN_FDNAMES), and a real daemon serves the passed unix socket.
TEST(TestkitActivation, PassesSocketsTheWayASupervisorDoes) {
  tk::ActivationSockets sockets;
  tk::Address const web = sockets.AddUnix("web");
  tk::Address const tcp = sockets.AddTcp();
  ASSERT_TRUE(web.IsSet() && tcp.IsSet());
  EXPECT_EQ(sockets.Names(), "web:unknown");
  {
    tk::DaemonHarness harness;
    harness.UseActivation(sockets);
    ZD_ASSERT_OK(harness.StartFunction([&] {
      auto const listening = [](int fd) {
        int accepting = 0;
        socklen_t length = sizeof accepting;
        return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting == 1;
      };
      char const* pid = getenv("LISTEN_PID");
      char const* count = getenv("LISTEN_FDS");
      char const* names = getenv("LISTEN_FDNAMES");
      if (pid == nullptr || std::atoi(pid) != getpid()) return 10;
      if (count == nullptr || std::string(count) != "2") return 11;
      if (names == nullptr || std::string(names) != "web:unknown") return 12;
      return listening(3) && listening(4) && tk::BoundTcpPort(4) == tcp.tcpPort ? 0 : 13;
    }));
    auto const status = harness.WaitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(tk::DescribeWaitStatus(*status), "exit status 0");
  }
  // Twice, as a supervisor restarts a daemon on the socket it holds: the second wait counts only the
  // second start's READY=1.
  tk::ActivationSockets one;
  tk::Address const passed = one.AddUnix();
  tk::FakeSupervisor supervisor;
  tk::DaemonHarness harness;
  harness.UseActivation(one);
  harness.UseSupervisor(supervisor);
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    ZD_ASSERT_OK(harness.StartServer(PoolConfig("worker"), &Echo));
    ZD_ASSERT_OK(harness.WaitReady());
    EXPECT_EQ(supervisor.Count("READY=1"), start);
    EXPECT_EQ(harness.ServedAddress().unixPath, passed.unixPath);
    EXPECT_EQ(tk::AskOnce(passed, "passed"), "passed") << harness.Log();
    EXPECT_TRUE(harness.WaitForLog("Serving passed socket 3")) << harness.Log();
    ZD_EXPECT_OK(harness.Stop());
    EXPECT_TRUE(std::filesystem::exists(passed.unixPath));  // the supervisor's socket, left alone
  }
}

// The client's reads end at their time-out against a server that never answers, and it reads lines,
// bytes and the end of the stream.
TEST(TestkitClient, ReadsLinesAndPacketsWithinTheirTimeOuts) {
  tk::DaemonHarness harness;
  ZD_ASSERT_OK(harness.StartServer(PoolConfig("worker"), [](int fd) {
    char first = 0;
    if (read(fd, &first, 1) != 1) return;
    if (first == 'L') {
      char const lines[] = "hello\nworld\npartial";
      (void)!write(fd, lines, sizeof lines - 1);
      return;  // the library closes the connection
    }
    char rest[64];
    while (read(fd, rest, sizeof rest) > 0) {  // silent until the client goes
    }
  }));
  ZD_ASSERT_OK(harness.WaitReady());

  tk::Client lines = tk::Client::Connect(harness.ServedAddress());
  ASSERT_TRUE(lines.Connected());
  ASSERT_TRUE(lines.Send("L"));
  EXPECT_EQ(lines.ReadLine(), "hello");
  EXPECT_EQ(lines.ReadLine(), "world");
  EXPECT_EQ(lines.ReadUntilClosed(), "partial");
  EXPECT_EQ(lines.ReadLine(milliseconds(100)), std::nullopt);

  tk::Client silent = tk::Client::Connect(harness.ServedAddress());
  auto const start = Clock::now();
  EXPECT_EQ(silent.Ask("no answer", milliseconds(300)), std::nullopt);
  EXPECT_EQ(silent.ReadBytes(1, milliseconds(300)), std::nullopt);
  EXPECT_FALSE(silent.WaitClosedByPeer(milliseconds(300)));
  EXPECT_LT(SecondsSince(start), 5.0);
  silent.Close();

  auto const refused = Clock::now();
  EXPECT_FALSE(tk::Client::Connect(tk::Address::Unix(harness.File("none.sock")), milliseconds(200)).Connected());
  EXPECT_LT(SecondsSince(refused), 3.0);
  ZD_EXPECT_OK(harness.Stop());
}

// A unix path too long for the address is refused, never cut to fit: the cut path would name another
// socket (here one that listens), and the client would talk to the wrong server.
TEST(TestkitClient, UnixPathsTooLongForTheAddressAreRefused) {
  tk::TempDir dir;
  std::string const longPath = dir.path() + "/" + std::string(200, 's');
  std::string const cut = longPath.substr(0, sizeof(sockaddr_un::sun_path) - 1);
  int const decoy = tk::ListenUnix(cut);
  ASSERT_GE(decoy, 0) << cut;
  errno = 0;
  EXPECT_EQ(tk::ConnectUnix(longPath), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  errno = 0;
  EXPECT_EQ(tk::ListenUnix(longPath), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  close(decoy);
  unlink(cut.c_str());
}

// Each armed fault is taken by exactly one handler, in a forked worker, which it ends (a crash, a throw
// out of a child-process worker, a hang past worker_timeout) and the pool replaces; hostile clients
// (silent, closing before the reply, slow) leave the daemon serving.
TEST(TestkitFaults, HandlersTakeArmedFaultsAndTheDaemonServesOn) {
  tk::FaultSwitch faults;
  tk::DaemonHarness harness;
  harness.SetEnv(faults.EnvironmentEntry());
  // The library reports each worker a fault ends (the crash, the throw, the hang's time-out) and the
  // restarts.
  harness.ExpectErrorLine("worker[");
  harness.ExpectErrorLine("workers end right after their start");
  harness.ExpectErrorLine("Task handler threw: fault injected by the test");
  Json::Value config = PoolConfig("prefork");
  config["worker_timeout"] = 1u;
  ZD_ASSERT_OK(harness.StartServer(config, [](int fd) {
    tk::InjectFault();
    Echo(fd);
  }));
  ZD_ASSERT_OK(harness.WaitReady());
  tk::Address const address = harness.ServedAddress();

  std::set<pid_t> seen;  // the workers that took a fault before
  for (tk::Fault fault : {tk::Fault::kCrash, tk::Fault::kThrow, tk::Fault::kHang}) {
    SCOPED_TRACE(static_cast<int>(fault));
    faults.Arm(fault);
    EXPECT_EQ(faults.Pending(), 1);
    // What becomes of the faulty connection is the library's: it may hand it to another worker.
    (void)tk::AskOnce(address, "faulty", seconds(5));
    EXPECT_TRUE(faults.WaitTaken());
    std::vector<pid_t> takers = faults.Takers();
    ASSERT_EQ(takers.size(), seen.size() + 1);
    pid_t const taker = *std::find_if(takers.begin(), takers.end(), [&](pid_t pid) { return seen.count(pid) == 0; });
    seen.insert(taker);
    EXPECT_TRUE(tk::WaitUntil([&] {
      std::vector<pid_t> const now = harness.Workers();
      return std::find(now.begin(), now.end(), taker) == now.end() && !now.empty();
    })) << "worker " << taker << " took the fault and was not replaced\n" << harness.Log();
    // Served again, by a replaced worker.
    EXPECT_TRUE(tk::WaitUntil([&] { return tk::AskOnce(address, "after", seconds(2)) == std::string("after"); }))
        << harness.Log();
  }

  {
    tk::SilentClients silent(address, 3);
    EXPECT_EQ(silent.Count(), 3u);
    EXPECT_TRUE(tk::SendAndCloseBeforeReply(address, tk::FramedPacket("gone")));
    tk::Client slow = tk::Client::Connect(address);
    ASSERT_TRUE(tk::SendSlowly(slow.Fd(), tk::FramedPacket("slow"), milliseconds(20)));
    EXPECT_EQ(slow.ReadPacket(), "slow");
  }
  EXPECT_TRUE(tk::WaitUntil([&] { return tk::AskOnce(address, "still", seconds(2)) == std::string("still"); }))
      << harness.Log();
  ZD_EXPECT_OK(harness.Stop());
}

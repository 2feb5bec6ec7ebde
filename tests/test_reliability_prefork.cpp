// The prefork manager under faults, with real clients on its unix socket: clients that hang up before
// the reply, a master killed outright, children that die right after their start, a kill storm under
// load, handlers that crash, throw or hang under steady traffic, hung handlers that block or ignore
// SIGTERM, a child out of descriptors, a thousand silent clients.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "status_check.h"
#include "test_socket_process_manager_harness.h"
#include "zantcore.h"

using namespace spmtest;

namespace {

// Options of a manager serving `handler` with its traces off.
ManagerOptions Serving(void (*handler)(SPMWorkerData&)) {
  ManagerOptions options;
  options.debug = false;
  options.run = [handler](SocketProcessManager& manager) { manager.Run(handler); };
  return options;
}

class PreforkReliability : public ::testing::Test {
 protected:
  void SetUp() override { SyslogCapture::Clear(); }

  Json::Value FixedPool(int children) { return spmtest::FixedPool(dir_, children); }
  // Two children on 127.0.0.1:port whose kernel holds connections back until their first bytes.
  Json::Value TcpPoolWithFirstByteTimeout(int port, int seconds) {
    Json::Value v = FixedPool(2);
    v["sock_type"] = "tcp";
    v["sock_addr"] = "127.0.0.1";
    v["sock_port"] = port;
    v["first_byte_timeout"] = seconds;
    return v;
  }

  zdtest::TempDir dir_;
};

// For "hangup": waits until the client has hung up, then answers, so that the answer always goes to a
// peer that has gone (logged once per child: how the write failed). Any other request: the child's pid.
void AnswerAfterHangUp(SPMWorkerData& data) {
  static bool reported = false;
  std::string request;
  if (!io::PacketRead(data.GetTaskFd(), request)) return;
  if (request != "hangup") {
    io::PacketWrite(data.GetTaskFd(), std::to_string(getpid()));
    return;
  }
  char byte;
  while (recv(data.GetTaskFd(), &byte, 1, 0) > 0) {
  }
  errno = 0;
  bool const written = io::PacketWrite(data.GetTaskFd(), std::string(4096, 'x'));
  if (!reported) {
    reported = true;
    syslog(LOG_INFO, "test answer to a vanished client: %s", written ? "written" : strerror(errno));
  }
}

// Connects, sends one request and closes at once; false when the connection failed.
bool SendAndHangUp(std::string const& path) {
  int fd = zdtest::ConnectUnix(path);
  if (fd < 0) return false;
  bool const sent = io::PacketWrite(fd, "hangup");
  close(fd);
  return sent;
}

TEST_F(PreforkReliability, ClientsThatHangUpBeforeTheReplyCostNoChild) {
  ManagerOptions options = Serving(&AnswerAfterHangUp);
  ManagerProcess manager(dir_, FixedPool(2), options);
  ASSERT_TRUE(manager.WaitForChildren(2));
  std::set<pid_t> const before = AsSet(manager.Children());

  int const clients = zdtest::kUnderSanitizer ? 1000 : 10000;
  int sent = 0;
  for (int i = 0; i < clients; ++i) sent += SendAndHangUp(manager.sockPath()) ? 1 : 0;
  EXPECT_EQ(sent, clients);
  // The last answers are written once the children get to them.
  ASSERT_TRUE(SyslogCapture::WaitFor("test answer to a vanished client")) << SyslogCapture::Dump();
  ASSERT_TRUE(manager.WaitServing());

  EXPECT_EQ(AsSet(manager.Children()), before) << "the same children serve on\n" << SyslogCapture::Dump();
  EXPECT_FALSE(SyslogCapture::Contains("exited with signal")) << SyslogCapture::Dump();
  for (auto const& line : SyslogCapture::Matching("test answer to a vanished client"))
    EXPECT_NE(line.text.find("Broken pipe"), std::string::npos) << line.text;
}

// A detached manager started from a forked launcher: the launcher's exit status (0 once it serves).
std::optional<int> LaunchDetached(Json::Value const& config) {
  zdtest::ForkedProcess launcher([config] {
    SocketProcessManager manager;
    manager.Init(DaemonConfig(config));
    manager.Run(&CommandHandler);
    return 7;
  });
  return launcher.Wait(seconds(20));
}

// What /proc/<pid>/fd/<n> names for every descriptor of pid, by descriptor number.
std::map<int, std::string> DescriptorTargets(pid_t pid) {
  std::map<int, std::string> targets;
  std::string const dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return targets;
  while (struct dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    char target[512];
    ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n > 0) targets.emplace(std::atoi(entry->d_name), std::string(target, static_cast<size_t>(n)));
  }
  closedir(listing);
  return targets;
}

// The "sigmask:" line of a signalfd's /proc/<pid>/fdinfo/<n> (hexadecimal), or "" when there is none.
std::string SignalFdMask(pid_t pid, int fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("sigmask:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 8));
  }
  return "";
}

// Children of a master killed with SIGKILL end with it (no callback of the application asks for that
// here), hold none of its descriptors, and leave the pid file and the socket to the next start.
TEST_F(PreforkReliability, ChildrenEndWithAKilledMasterAndARestartServes) {
  zdtest::BecomeSubreaper();
  Json::Value v = FixedPool(3);
  v["daemonize"] = true;
  std::string const pidPath = dir_.File("spm.pid");

  auto launched = LaunchDetached(v);
  ASSERT_TRUE(launched && WIFEXITED(*launched) && WEXITSTATUS(*launched) == 0) << SyslogCapture::Dump();
  pid_t const master = zdtest::ReadPidFile(pidPath);
  ASSERT_GT(master, 0);
  zdtest::PidGuard masterGuard(master);
  ASSERT_TRUE(zdtest::WaitUntil([&] { return zdtest::ChildrenOf(master).size() == 3; }));
  std::vector<pid_t> const children = zdtest::ChildrenOf(master);
  std::vector<zdtest::PidGuard> childGuards(children.size());
  for (size_t i = 0; i < children.size(); ++i) childGuards[i].Reset(children[i]);

  // A child's own wait set and its signalfd (SIGUSR2 alone) are all it may hold of the kind: the master's
  // epoll set and signalfd (its stop, reload and child signals) would be a second of each.
  std::string const gracefulExitOnly = "0000000000000800";  // bit 11: SIGUSR2
  for (pid_t child : children) {
    int signalFds = 0;
    int epollSets = 0;
    for (auto const& [fd, target] : DescriptorTargets(child)) {
      if (target.find("signalfd") != std::string::npos) {
        ++signalFds;
        EXPECT_EQ(SignalFdMask(child, fd), gracefulExitOnly) << child << " holds the master's signalfd " << fd;
      }
      if (target.find("eventpoll") != std::string::npos) ++epollSets;
      EXPECT_EQ(target.find("spm.pid"), std::string::npos) << child << " holds " << target;
    }
    EXPECT_LE(signalFds, 1) << child;
    EXPECT_LE(epollSets, 1) << child;
  }

  ASSERT_EQ(kill(master, SIGKILL), 0);
  ASSERT_TRUE(zdtest::WaitForExit(master, seconds(5)));
  masterGuard.Release();
  EXPECT_TRUE(zdtest::WaitUntil(
      [&] { return std::none_of(children.begin(), children.end(), zdtest::IsRunning); }, seconds(1)))
      << "no child alive 1 s after the master's SIGKILL";
  for (size_t i = 0; i < children.size(); ++i) {
    if (zdtest::WaitForExit(children[i], seconds(5))) childGuards[i].Release();
  }
  EXPECT_EQ(ZantCProcAliveByPidFile(pidPath.c_str()), 0) << "no child keeps the pid file locked";

  launched = LaunchDetached(v);
  ASSERT_TRUE(launched && WIFEXITED(*launched) && WEXITSTATUS(*launched) == 0) << SyslogCapture::Dump();
  pid_t const second = zdtest::ReadPidFile(pidPath);
  ASSERT_GT(second, 0);
  ASSERT_NE(second, master);
  zdtest::PidGuard secondGuard(second);
  EXPECT_GT(AskPid(dir_.File("spm.sock")), 0) << "the restarted manager serves";
  ASSERT_EQ(kill(second, SIGTERM), 0);
  if (zdtest::WaitForExit(second, seconds(20))) secondGuard.Release();
}

// A worker-start callback that always fails: every child dies right after its start. The master waits
// 1 s, 2 s, 4 s... between attempts (one line per pause), forking one child at a time, at a small cost in
// CPU and log lines; once the callback is mended the next child lives and the pool fills. The pause then
// starts again from 1 s.
TEST_F(PreforkReliability, ChildrenThatFailAtTheirStartAreReforkedAfterAGrowingPause) {
  std::string const failing = dir_.File("failing");
  std::ofstream(failing) << "1";
  ManagerOptions options;
  options.debug = false;
  options.configure = [failing](SocketProcessManager& manager) {
    manager.onWorkerStartHandler([failing] {
      FollowParent();
      if (access(failing.c_str(), F_OK) == 0) _exit(3);
    });
  };
  auto const started = std::chrono::steady_clock::now();
  ManagerProcess manager(dir_, FixedPool(2), options);
  double const cpuAtStart = zdtest::CpuSeconds(manager.pid(), true);
  ASSERT_TRUE(SyslogCapture::WaitFor("next child in 4 s", LOG_WARNING, seconds(10))) << SyslogCapture::Dump();
  unlink(failing.c_str());
  ASSERT_TRUE(manager.WaitForChildren(2, seconds(10))) << SyslogCapture::Dump();
  double const elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  double const cpu = zdtest::CpuSeconds(manager.pid(), true) - cpuAtStart;
  size_t const lines = SyslogCapture::Lines().size();

  std::printf("crash loop: %.3f s CPU, %zu lines in %.2f s\n", cpu, lines, elapsed);
  EXPECT_LT(cpu, (zdtest::kUnderSanitizer ? 0.25 : 0.05) * elapsed)
      << "CPU seconds in " << elapsed << " s of crash loop";
  EXPECT_LT(static_cast<double>(lines) / elapsed, 2.0) << SyslogCapture::Dump();
  for (char const* pause : {"next child in 1 s", "next child in 2 s", "next child in 4 s"})
    EXPECT_EQ(SyslogCapture::Matching(pause, LOG_WARNING).size(), 1u) << pause << "\n" << SyslogCapture::Dump();
  // The two first children, then one probe after each of the three pauses but the last.
  EXPECT_EQ(SyslogCapture::Matching("exited with code 3", LOG_ERR).size(), 4u) << SyslogCapture::Dump();
  EXPECT_GT(AskPid(manager.sockPath()), 0);

  // A child that has lived fails: replaced at once. Its replacement fails at its start again: the pause
  // starts over from 1 s.
  std::ofstream(failing) << "1";
  Client client(manager.sockPath());
  EXPECT_EQ(client.Ask("exit 3"), "");
  ASSERT_TRUE(SyslogCapture::WaitUntil(
      [](auto const&) { return SyslogCapture::Matching("next child in 1 s", LOG_WARNING).size() == 2; }, seconds(10)))
      << SyslogCapture::Dump();
  EXPECT_FALSE(SyslogCapture::Contains("next child in 8 s"));
}

// ---- faults under load ----

// The handler of the fault tests, one command per connection:
//   "segv", "abort"  crash (with the plain disposition: a sanitizer would catch SIGSEGV otherwise)
//   "throw"          throws std::runtime_error("boom")
//   "hang"           never returns (until the master's time-out ends the child)
//   "hang-masked"    blocks every signal it can, then never returns
//   "hang-deaf"      ignores SIGTERM, then never returns
//   "leak"           answers the pid, closes the connection, then opens descriptors until none is left
//                    and keeps them
//   anything else    the child's pid
void HostileHandler(SPMWorkerData& data) {
  int const fd = data.GetTaskFd();
  std::string request;
  if (!io::PacketRead(fd, request)) return;
  if (request == "segv") {
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  } else if (request == "abort") {
    signal(SIGABRT, SIG_DFL);
    abort();
  } else if (request == "throw") {
    throw std::runtime_error("boom");
  } else if (request == "hang") {
    for (;;) pause();
  } else if (request == "hang-masked") {
    sigset_t every;
    sigfillset(&every);
    sigprocmask(SIG_BLOCK, &every, nullptr);
    for (;;) pause();
  } else if (request == "hang-deaf") {
    signal(SIGTERM, SIG_IGN);
    for (;;) pause();
  } else if (request == "leak") {
    io::PacketWrite(fd, std::to_string(getpid()));
    data.CloseFd();
    while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    return;
  }
  io::PacketWrite(fd, std::to_string(getpid()));
}

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Client threads asking for a pid over and over (each on a new connection with a 2 s time-out, `pauseMs`
// apart) until Stop: how many were answered, how many failed (the serving child was killed), how many
// took longer than their time-out allows, and the slowest.
class SteadyClients {
 public:
  SteadyClients(std::string const& path, int threads, int pauseMs) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, path, pauseMs] {
        while (!stop_.load()) {
          auto const start = Clock::now();
          bool const answered = [&] {
            Client client(path, kTimeoutSec);
            return !client.Ask("pid").empty();
          }();
          double const took = SecondsSince(start);
          {
            std::lock_guard<std::mutex> lock(mutex_);
            (answered ? served : failed) += 1;
            if (took > kTimeoutSec + 0.5) ++hung;
            slowest = std::max(slowest, took);
          }
          if (pauseMs > 0) std::this_thread::sleep_for(milliseconds(pauseMs));
        }
      });
    }
  }
  ~SteadyClients() { Stop(); }
  void Stop() {
    stop_.store(true);
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
  }

  static constexpr int kTimeoutSec = 2;
  int served = 0;
  int failed = 0;
  int hung = 0;
  double slowest = 0;

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// A random child SIGKILLed every 100 ms, 30 times, while two clients ask without pause: no client hangs,
// and afterwards the pool is whole again, with no zombie and the master's descriptors as before.
TEST_F(PreforkReliability, KillStormUnderLoadLeavesAWholePool) {
  ManagerOptions options = Serving(&HostileHandler);
  ManagerProcess manager(dir_, FixedPool(4), options);
  ASSERT_TRUE(manager.WaitForChildren(4));
  ASSERT_TRUE(manager.WaitServing());
  int const baselineFds = zdtest::CountOpenFds(manager.pid());

  std::mt19937 random(12345);
  int const kStormKills = 30;
  int kills = 0;
  {
    SteadyClients load(manager.sockPath(), 2, 0);
    auto const storm = Clock::now();
    // 30 kills a tenth of a second apart, bounded by their count: a loaded machine makes them take longer,
    // not fewer. The bound in time only ends a pool that no longer refills.
    while (kills < kStormKills && SecondsSince(storm) < 60.0) {
      std::vector<pid_t> children = manager.Children();
      if (!children.empty() && kill(children[random() % children.size()], SIGKILL) == 0) ++kills;
      std::this_thread::sleep_for(milliseconds(100));
    }
    load.Stop();
    std::printf("kill storm: %d kills, %d served, %d failed, %d hung, slowest %.3f s\n", kills, load.served,
                load.failed, load.hung, load.slowest);
    EXPECT_EQ(load.hung, 0);
    EXPECT_GT(load.served, 0);
  }
  auto const stormEnd = Clock::now();
  EXPECT_EQ(kills, kStormKills) << "the pool refilled between kills";
  ASSERT_TRUE(manager.WaitForChildren(4, seconds(5))) << SyslogCapture::Dump();
  double const refilled = SecondsSince(stormEnd);
  EXPECT_TRUE(zdtest::WaitUntil([&] { return zdtest::CountZombieChildren(manager.pid()) == 0; }, seconds(3)));
  EXPECT_TRUE(zdtest::WaitUntil([&] { return zdtest::CountOpenFds(manager.pid()) == baselineFds; }, seconds(3)))
      << zdtest::CountOpenFds(manager.pid()) << " descriptors, " << baselineFds << " before";
  std::printf("kill storm: pool whole %.3f s after the last kill\n", refilled);
  EXPECT_GT(AskPid(manager.sockPath()), 0);
  EXPECT_FALSE(SyslogCapture::Contains("failed within a second of its start")) << "kills are not a crash loop";
}

struct HandlerFault {
  char const* name;
  char const* request;
  std::vector<std::string> logged;  // after "child <pid> " or in the error form, in this order
  long workerTimeout;
};

void PrintTo(HandlerFault const& fault, std::ostream* os) {
  *os << fault.name;
}

class HandlerFaults : public PreforkReliability, public ::testing::WithParamInterface<HandlerFault> {};

// Under steady traffic (a request every 100 ms), one task crashes, throws or hangs: the event is logged
// (a hung task's time-out action within worker_timeout + 1.5 s), its client is not left hanging, every
// other client is served meanwhile, and the pool is whole again.
TEST_P(HandlerFaults, CostOnlyTheirTaskUnderSteadyTraffic) {
  HandlerFault const& fault = GetParam();
  Json::Value v = FixedPool(2);
  v["worker_timeout"] = static_cast<int>(fault.workerTimeout);
  ManagerOptions options = Serving(&HostileHandler);
  ManagerProcess manager(dir_, v, options);
  ASSERT_TRUE(manager.WaitForChildren(2));
  ASSERT_TRUE(manager.WaitServing());

  SteadyClients traffic(manager.sockPath(), 1, 100);
  std::this_thread::sleep_for(milliseconds(300));
  Client victim(manager.sockPath(), static_cast<int>(fault.workerTimeout) + 5);
  auto const struck = Clock::now();
  EXPECT_EQ(victim.Ask(fault.request), "") << "no answer to a failed task";
  double const ended = SecondsSince(struck);
  for (std::string const& message : fault.logged)
    EXPECT_TRUE(SyslogCapture::WaitFor(message, -1, seconds(5))) << message << "\n" << SyslogCapture::Dump();
  if (fault.workerTimeout != 0) {
    EXPECT_LT(ended, static_cast<double>(fault.workerTimeout) + 1.5);
  }
  std::this_thread::sleep_for(milliseconds(300));
  traffic.Stop();
  std::printf("%s: task ended after %.3f s; traffic %d served, %d failed, slowest %.3f s\n", fault.name, ended,
              traffic.served, traffic.failed, traffic.slowest);
  EXPECT_EQ(traffic.failed, 0) << SyslogCapture::Dump();
  EXPECT_LT(traffic.slowest, 1.0);
  EXPECT_TRUE(manager.WaitForChildren(2, seconds(5))) << SyslogCapture::Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HandlerFaults,
    ::testing::Values(HandlerFault{"Segfault", "segv", {"exited with signal 11"}, 0},
                      HandlerFault{"Abort", "abort", {"exited with signal 6"}, 0},
                      HandlerFault{"Throw", "throw", {"Task handler threw: boom, terminating", "exited with code 1"}, 0},
                      HandlerFault{"Hang", "hang", {"execution timeout, terminating", "exited with signal 15"}, 2}),
    [](auto const& info) { return std::string(info.param.name); });

// A hung task that blocks or ignores SIGTERM: its time-out's SIGTERM cannot end the child, so a second
// later the master kills it (SIGKILL), logged and counted once. In a one-child pool the client queued
// behind the hung task is then served by the replacement.
class UnstoppableTask : public PreforkReliability, public ::testing::WithParamInterface<char const*> {};

TEST_P(UnstoppableTask, IsKilledAfterTheGraceAndTheNextClientIsServed) {
  Json::Value v = FixedPool(1);
  v["worker_timeout"] = 1;
  std::string const statusPath = dir_.File("status.sock");
  v["status_path"] = statusPath;
  ManagerProcess manager(dir_, v, Serving(&HostileHandler));
  ASSERT_TRUE(manager.WaitServing()) << SyslogCapture::Dump();
  pid_t const stuck = manager.Children().front();

  Client victim(manager.sockPath(), 20);
  ASSERT_TRUE(victim.connected());
  auto const struck = Clock::now();
  ASSERT_TRUE(victim.Send(GetParam()));
  Client next(manager.sockPath(), 12);  // queued: the only child is hung
  std::string const reply = next.Ask("pid");
  double const served = SecondsSince(struck);
  std::printf("%s: the next client served %.3f s after the hung task began\n", GetParam(), served);
  ASSERT_FALSE(reply.empty()) << "the next client was never served\n" << SyslogCapture::Dump();
  EXPECT_NE(std::stol(reply), static_cast<long>(stuck));
  // worker_timeout 1, found within a maintenance second, SIGTERM, SIGKILL a second later, a fork.
  EXPECT_LT(served, 6.0);
  EXPECT_TRUE(victim.SeesEnd());

  std::string const child = "child " + std::to_string(stuck);
  ASSERT_TRUE(SyslogCapture::WaitFor(child + " exited with signal 9", LOG_ERR)) << SyslogCapture::Dump();
  EXPECT_EQ(CountMessage(child + " execution timeout, terminating", LOG_WARNING), 1) << SyslogCapture::Dump();
  EXPECT_EQ(SyslogCapture::Matching(child + " still in its task ", LOG_WARNING).size(), 1u);
  auto const s = zdtest::WaitForSnapshot(statusPath, [](ServerStatus const& st) {
    return st.counters[kWorkerRestarts] == 1 && st.pool.idle == 1;
  });
  ASSERT_TRUE(s) << SyslogCapture::Dump();
  EXPECT_EQ(s->counters[kTimeoutKills], 1u) << "one time-out, counted once";
  EXPECT_FALSE(zdtest::IsRunning(stuck));
  EXPECT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM)));
}

INSTANTIATE_TEST_SUITE_P(Handlers, UnstoppableTask, ::testing::Values("hang-masked", "hang-deaf"),
                         [](auto const& info) { return std::string(info.param).substr(5); });

// A handler fills its child's descriptor table and keeps it: that child cannot accept again. It leaves
// (logged once) and a fresh child takes over; clients are served throughout, at little CPU and few lines.
TEST_F(PreforkReliability, AChildOutOfDescriptorsIsReplaced) {
  ManagerOptions options = Serving(&HostileHandler);
  options.configure = [](SocketProcessManager& manager) {
    manager.onWorkerStartHandler([] {
      FollowParent();
      struct rlimit limit;
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = 64;
      setrlimit(RLIMIT_NOFILE, &limit);
    });
  };
  ManagerProcess manager(dir_, FixedPool(2), options);
  ASSERT_TRUE(manager.WaitForChildren(2));
  ASSERT_TRUE(manager.WaitServing());
  double const cpuBefore = zdtest::CpuSeconds(manager.pid(), true);
  size_t const linesBefore = SyslogCapture::Lines().size();
  auto const start = Clock::now();

  std::string const reply = Ask(manager.sockPath(), "leak");
  ASSERT_FALSE(reply.empty());
  pid_t const leaker = static_cast<pid_t>(std::stol(reply));
  for (int i = 0; i < 20; ++i) EXPECT_GT(AskPid(manager.sockPath()), 0) << "client " << i;
  ASSERT_TRUE(SyslogCapture::WaitFor("No descriptor left for a connection, leaving to be replaced", LOG_ERR))
      << SyslogCapture::Dump();
  EXPECT_TRUE(zdtest::WaitUntil([&] { return !zdtest::IsRunning(leaker); }, seconds(3)));
  EXPECT_TRUE(manager.WaitForChildren(2, seconds(5)));
  double const elapsed = SecondsSince(start);
  double const cpu = zdtest::CpuSeconds(manager.pid(), true) - cpuBefore;
  size_t const lines = SyslogCapture::Lines().size() - linesBefore;
  std::printf("out of descriptors: %.3f s CPU, %zu lines in %.2f s\n", cpu, lines, elapsed);
  EXPECT_EQ(SyslogCapture::Matching("No descriptor left for a connection").size(), 1u);
  EXPECT_LT(lines, 10u) << SyslogCapture::Dump();
  EXPECT_LT(cpu, 0.5);
}

// ---- silent clients ----

// Over the unix socket first_byte_timeout cannot apply: 1,000 silent clients hold the children (the
// handler waits for their request). Once they go, the same children serve again at once.
TEST_F(PreforkReliability, ThousandSilentClientsOnTheUnixSocketHoldTheChildrenUntilTheyGo) {
  ManagerProcess manager(dir_, FixedPool(2), Serving(&CommandHandler));
  ASSERT_TRUE(manager.WaitForChildren(2));
  ASSERT_TRUE(manager.WaitServing());
  std::set<pid_t> const before = AsSet(manager.Children());
  {
    zdtest::SilentClients silent([&] { return zdtest::ConnectUnix(manager.sockPath()); }, 1000);
    EXPECT_EQ(silent.Count(), 1000u);
    Client late(manager.sockPath(), 1);
    EXPECT_EQ(late.Ask("pid"), "") << "a client behind the silent ones waits";
  }
  auto const gone = Clock::now();
  EXPECT_GT(AskPid(manager.sockPath()), 0);
  std::printf("silent unix clients: served %.3f s after they closed\n", SecondsSince(gone));
  EXPECT_LT(SecondsSince(gone), 3.0);
  EXPECT_EQ(AsSet(manager.Children()), before);
}

// One request over TCP; "" when it failed within the 10 s time-out.
std::string AskTcp(int port, std::string const& request) {
  int fd = zdtest::ConnectTcp(port);
  if (fd < 0) return "";
  std::string reply;
  if (!io::PacketWrite(fd, request) || !io::PacketRead(fd, reply)) reply.clear();
  close(fd);
  return reply;
}

// Over TCP with first_byte_timeout the kernel keeps silent connections from the children: 1,000 of them
// open, other clients are served at once.
TEST_F(PreforkReliability, ThousandSilentClientsOverTcpWithFirstByteTimeoutOccupyNoChild) {
  int const port = zdtest::FreeTcpPort();
  ASSERT_GT(port, 0);
  ManagerProcess manager(dir_, TcpPoolWithFirstByteTimeout(port, 10), Serving(&CommandHandler));
  ASSERT_TRUE(manager.WaitForChildren(2));
  ASSERT_TRUE(zdtest::WaitUntil([&] { return !AskTcp(port, "pid").empty(); }));

  zdtest::SilentClients silent([&] { return zdtest::ConnectTcp(port); }, 1000);
  EXPECT_EQ(silent.Count(), 1000u);
  double slowest = 0;
  for (int i = 0; i < 50; ++i) {
    auto const start = Clock::now();
    EXPECT_NE(AskTcp(port, "pid"), "") << "client " << i;
    slowest = std::max(slowest, SecondsSince(start));
  }
  std::printf("silent TCP clients, first_byte_timeout: slowest of 50 clients %.3f s\n", slowest);
  EXPECT_LT(slowest, 0.5);
  silent.CloseAll();
  EXPECT_FALSE(AskTcp(port, "pid").empty());
}

// More silent TCP clients than children: once the kernel's deferral has passed it hands them over still
// silent, and a child closes each at once (it has been silent for first_byte_timeout already) instead of
// serving it. Other clients are answered before, while and after that happens.
TEST_F(PreforkReliability, SilentTcpClientsHandedOverAfterTheDeferralHoldNoChild) {
  int const port = zdtest::FreeTcpPort();
  ASSERT_GT(port, 0);
  ManagerProcess manager(dir_, TcpPoolWithFirstByteTimeout(port, 1), Serving(&CommandHandler));
  ASSERT_TRUE(manager.WaitForChildren(2));
  ASSERT_TRUE(zdtest::WaitUntil([&] { return !AskTcp(port, "pid").empty(); }));

  zdtest::SilentClients silent([&] { return zdtest::ConnectTcp(port); }, 200);
  EXPECT_EQ(silent.Count(), 200u);
  auto const start = Clock::now();
  int asked = 0;
  int unanswered = 0;
  double slowest = 0;
  // A client every 50 ms until the server has closed every silent connection, and a second after.
  bool closedAll = false;
  double closedAfter = 0;
  while (SecondsSince(start) < 20.0 && (!closedAll || SecondsSince(start) < closedAfter + 1.0)) {
    auto const asking = Clock::now();
    if (AskTcp(port, "pid").empty()) ++unanswered;
    ++asked;
    slowest = std::max(slowest, SecondsSince(asking));
    if (!closedAll && silent.AllClosedByThePeer()) {
      closedAll = true;
      closedAfter = SecondsSince(start);
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  std::printf("200 silent TCP clients, first_byte_timeout 1: all closed by the server after %.2f s; %d other "
              "clients, %d unanswered, slowest %.3f s\n",
              closedAfter, asked, unanswered, slowest);
  EXPECT_TRUE(closedAll) << "the silent connections are closed by the server";
  EXPECT_EQ(unanswered, 0);
  EXPECT_LT(slowest, 1.0);
  EXPECT_EQ(AsSet(manager.Children()).size(), 2u);
}

// A TCP socket passed by socket activation without a deferral: a child waits for a silent client's first
// byte no longer than first_byte_timeout, closes it, and serves the client behind it.
TEST_F(PreforkReliability, SilentClientsOfAPassedTcpSocketHoldAChildForFirstByteTimeoutAtMost) {
  int passed = zdtest::ListenTcpLoopback();
  ASSERT_NE(passed, -1);
  struct sockaddr_in address;
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(passed, reinterpret_cast<struct sockaddr*>(&address), &length), 0);
  int const port = ntohs(address.sin_port);
  Json::Value v = FixedPool(1);
  v["sock_type"] = "tcp";
  v["first_byte_timeout"] = 1;
  ManagerOptions options = Serving(&CommandHandler);
  options.run = [passed](SocketProcessManager& manager) {
    zdtest::PassSocketsAsActivation({passed});
    manager.Run(&CommandHandler);
  };
  ManagerProcess manager(dir_, v, options);
  close(passed);
  ASSERT_TRUE(manager.WaitForChildren(1));
  ASSERT_TRUE(zdtest::WaitUntil([&] { return !AskTcp(port, "pid").empty(); }));

  zdtest::SilentClients silent([&] { return zdtest::ConnectTcp(port); }, 2);
  ASSERT_EQ(silent.Count(), 2u);
  auto const start = Clock::now();
  EXPECT_NE(AskTcp(port, "pid"), "") << "served behind the two silent clients";
  double const took = SecondsSince(start);
  std::printf("passed TCP socket, 2 silent clients ahead, first_byte_timeout 1: served after %.2f s\n", took);
  EXPECT_LT(took, 2 * 1 + 2.0);
  EXPECT_TRUE(silent.AllClosedByThePeer());
}

// Every connection gets worker_timeout as both time-outs, over TCP (where a connection starts with its
// listening socket's, which the master and the children set in part) as over the unix socket (where it
// starts with none), on a child's first connection and on the ones after.
TEST_F(PreforkReliability, EveryConnectionGetsWorkerTimeoutOnBothTransports) {
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix");
    Json::Value v = FixedPool(1);
    v["worker_timeout"] = 7;
    int const port = tcp ? zdtest::FreeTcpPort() : 0;
    if (tcp) {
      ASSERT_GT(port, 0);
      v["sock_type"] = "tcp";
      v["sock_addr"] = "127.0.0.1";
      v["sock_port"] = port;
    }
    ManagerProcess manager(dir_, v, Serving(&CommandHandler));
    ASSERT_TRUE(manager.WaitForChildren(1));
    auto const ask = [&] { return tcp ? AskTcp(port, "timeouts") : Ask(manager.sockPath(), "timeouts"); };
    ASSERT_TRUE(zdtest::WaitUntil([&] { return !ask().empty(); }));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(), "rcv=7 snd=7") << "connection " << i;
    ASSERT_TRUE(manager.StopWith(SIGTERM).has_value());
  }
}

// ---- a graceful stop under load ----

// Client threads that each connect, ask for a pid and close, over and over without pause until Stop:
// answered; refused (the connect failed: the server no longer takes connections); lost (connected, but
// the request could not be written or got no answer: a reset, an end of stream, a time-out).
class LoopingClients {
 public:
  LoopingClients(std::function<int()> connect, int threads) {
    signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, connect] {
        while (!stop_.load()) {
          int const fd = connect();
          if (fd < 0) {
            ++refused;
            std::this_thread::sleep_for(milliseconds(1));
            continue;
          }
          std::string reply;
          bool const answered = io::PacketWrite(fd, "pid") && io::PacketRead(fd, reply) && !reply.empty();
          close(fd);
          ++(answered ? served : lost);
        }
      });
    }
  }
  ~LoopingClients() { Stop(); }
  void Stop() {
    stop_.store(true);
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
  }

  std::atomic<int> served{0};
  std::atomic<int> refused{0};
  std::atomic<int> lost{0};

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

struct StopCase {
  char const* name;
  bool tcp;
  bool firstByteTimeout;  // over TCP: the kernel defers each connection until its first bytes
  int signo;
};

class GracefulStop : public PreforkReliability, public ::testing::WithParamInterface<StopCase> {};

// 16 clients loop while the manager stops: every connection that the kernel took is answered; clients
// that come after the stop began are refused (the unix socket's file is gone at once).
TEST_P(GracefulStop, AnswersEveryConnectionItTookWhileClientsLoop) {
  StopCase const& c = GetParam();
  Json::Value v = FixedPool(4);
  int const port = c.tcp ? zdtest::FreeTcpPort() : 0;
  if (c.tcp) {
    ASSERT_GT(port, 0);
    v["sock_type"] = "tcp";
    v["sock_addr"] = "127.0.0.1";
    v["sock_port"] = port;
    if (c.firstByteTimeout) v["first_byte_timeout"] = 2;
  }
  ManagerProcess manager(dir_, v, Serving(&CommandHandler));
  ASSERT_TRUE(manager.WaitForChildren(4));
  std::string const path = manager.sockPath();
  auto const connect = [&]() -> int { return c.tcp ? zdtest::ConnectTcp(port) : zdtest::ConnectUnix(path); };
  LoopingClients clients(connect, 16);
  ASSERT_TRUE(zdtest::WaitUntil([&] { return clients.served.load() >= 500; })) << SyslogCapture::Dump();
  int const servedBefore = clients.served.load();
  ASSERT_EQ(kill(manager.pid(), c.signo), 0);
  EXPECT_TRUE(ReturnedFromRun(manager.WaitExit())) << SyslogCapture::Dump();
  if (!c.tcp) {
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket file is gone";
  }
  // Connects made meanwhile end now: refused (TCP: once their retried SYN finds the port closed).
  int const refusedAtExit = clients.refused.load();
  EXPECT_TRUE(zdtest::WaitUntil([&] { return clients.refused.load() > refusedAtExit + 16; }, seconds(15)));
  clients.Stop();
  std::printf("stop with 16 looping clients (%s): %d served before the signal, %d in all, %d refused, %d lost\n",
              c.name, servedBefore, clients.served.load(), clients.refused.load(), clients.lost.load());
  EXPECT_EQ(clients.lost.load(), 0) << SyslogCapture::Dump();
  EXPECT_FALSE(SyslogCapture::Contains("accept failed")) << SyslogCapture::Dump();
}

INSTANTIATE_TEST_SUITE_P(Cases, GracefulStop,
                         ::testing::Values(StopCase{"UnixSigterm", false, false, SIGTERM},
                                           StopCase{"UnixSigquit", false, false, SIGQUIT},
                                           StopCase{"TcpSigint", true, false, SIGINT},
                                           StopCase{"TcpFirstByteTimeoutSigterm", true, true, SIGTERM}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace

// Faults against the worker-pool daemon, in both of its modes (thread workers and child-process
// workers): handlers that throw, clients that hang up before the reply, descriptors running out,
// pool sizes that could never serve. Real daemons on a unix socket, real clients, every wait bounded.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "core/unique_fd.h"
#include "io_utils.h"
#include "pool_daemon.h"
#include "pool_daemon_test.h"
#include "socket_daemon.h"
#include "syslog_capture.h"

using namespace zantdaemon;
using std::chrono::milliseconds;
using std::chrono::seconds;
using zdtest::CpuSeconds;
using zdtest::SyslogCapture;

namespace {

// The handler of every test here, told by the request what to do:
//   "pid"    answers its process id         "throw"  throws std::runtime_error("boom")
//   "flood"  writes 4 MiB of replies (the client has hung up: every write fails, EPIPE)
//   "hold"   waits for the client's end of stream      "hang"   never returns
//   "segv", "abort"  crash (child-process workers only: in a thread they end the daemon)
void HostileHandler(int fd) {
  std::string request;
  if (!io::PacketRead(fd, request)) return;
  if (request == "pid") {
    io::PacketWrite(fd, std::to_string(getpid()));
  } else if (request == "throw") {
    throw std::runtime_error("boom");
  } else if (request == "flood") {
    std::string const chunk(64 * 1024, 'x');
    for (int i = 0; i < 64; ++i) io::PacketWrite(fd, chunk);
  } else if (request == "hold") {
    char c;
    while (read(fd, &c, 1) > 0) {
    }
  } else if (request == "hang") {
    for (;;) pause();  // neither the connection nor a stop request ends it
  } else if (request == "segv") {
    raise(SIGSEGV);
  } else if (request == "abort") {
    abort();
  }
}

// One reply packet within `millis`, or "".
std::string ReplyWithin(int fd, int millis) {
  struct pollfd readable = {fd, POLLIN, 0};
  if (poll(&readable, 1, millis) != 1) return "";
  std::string reply;
  return io::PacketRead(fd, reply) ? reply : "";
}

// True when the peer ended the stream without a reply (read gives 0) within the connection's time-out.
bool EndsWithoutReply(int fd) {
  char c;
  return read(fd, &c, 1) == 0;
}

// Resident memory of a process in KiB, from /proc/<pid>/status.
long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// An unprivileged user (a uid of its own per test) with RLIMIT_NPROC 20, of which `fillers` processes
// running as that user take their share; the rest is the daemon's, whose directory `daemonDir` is opened
// to that user and whose log lines the capture takes. Needs root.
class LimitedUser {
 public:
  static constexpr rlim_t kLimit = 20;

  // Why a daemon cannot run as such a user here; nullptr when it can.
  static char const* Unavailable() {
    if (zdtest::kUnderSanitizer) return "the sanitizer runtimes' own threads count against the limit";
    if (geteuid() != 0) return "needs root to run the daemon as an unprivileged user";
    return nullptr;
  }

  LimitedUser(uid_t user, int fillers, std::string const& daemonDir) : user_(Claim(user)) {
    if (!claim_ || chmod(daemonDir.c_str(), 0777) != 0) return;
    SyslogCapture::AllowEveryUser();
    // Processes of an earlier run as that user (ending children, zombies) would count against the limit.
    if (!zdtest::WaitUntil([&] { return ProcessesOfUser() == 0; })) return;
    for (int i = 0; i < fillers; ++i) {
      fillers_.push_back(std::make_unique<zdtest::ForkedProcess>([this] {
        Become();
        for (;;) pause();
        return 0;
      }));
    }
    ready_ = zdtest::WaitUntil([&] { return ProcessesOfUser() == fillers; });
  }
  bool Ready() const { return ready_; }
  // For the launcher: the limit, then the user.
  std::function<void()> Enter() const {
    return [this] {
      struct rlimit const limit = {kLimit, kLimit};
      if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(3);
      Become();
    };
  }
  void KillFillers() { fillers_.clear(); }

 private:
  // The process limit counts every process of a uid on the machine: a run of the suite in another
  // checkout at the same time must not share it. The first of a few uids whose name this process can
  // bind in the abstract unix namespace (held by it and by what it forks until the last of them ends;
  // no file is left behind).
  uid_t Claim(uid_t preferred) {
    for (uid_t user = preferred; user < preferred + 10 * 1000; user += 1000) {
      zantdaemon::UniqueFd name(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      int const length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "zd-limited-user-%u",
                                       static_cast<unsigned>(user));
      socklen_t const size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
      if (name && bind(name.get(), reinterpret_cast<sockaddr*>(&address), size) == 0) {
        claim_ = std::move(name);
        return user;
      }
    }
    return preferred;
  }
  void Become() const {
    if (setgroups(0, nullptr) != 0 || setgid(user_) != 0 || setuid(user_) != 0) _exit(3);
  }
  int ProcessesOfUser() const {
    int count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      struct stat st;
      std::string const name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") == std::string::npos && stat(it->path().c_str(), &st) == 0 &&
          st.st_uid == user_)
        ++count;
    }
    return count;
  }

  zantdaemon::UniqueFd claim_;  // before user_: Claim() sets it
  uid_t const user_;
  std::vector<std::unique_ptr<zdtest::ForkedProcess>> fillers_;
  bool ready_ = false;
};

class PoolReliability : public ::testing::TestWithParam<std::string> {
 protected:
  PoolReliability() : daemon_(GetParam()) { SyslogCapture::Clear(); }
  bool ProcessMode() const { return GetParam() == "prefork"; }

  zdtest::PoolDaemon daemon_;
};

TEST_P(PoolReliability, AThrowingHandlerCostsItsOwnTaskOnly) {
  daemon_.Config()["min_worker"] = 2;
  daemon_.Config()["max_worker"] = 2;
  pid_t pid = daemon_.Launch(&HostileHandler);
  ASSERT_GT(pid, 0);

  for (int i = 0; i < 5; ++i) {
    int fd = daemon_.Connect();
    ASSERT_NE(fd, -1);
    ASSERT_TRUE(io::PacketWrite(fd, "throw"));
    EXPECT_TRUE(EndsWithoutReply(fd)) << "the thrower's connection is closed";
    close(fd);
    EXPECT_NE(daemon_.Ask("pid"), "") << "the next client is served\n" << SyslogCapture::Dump();
  }
  EXPECT_TRUE(zdtest::IsRunning(pid));
  // Thread workers go on after the error; a child-process worker ends and is replaced.
  std::string const logged = ProcessMode() ? "Task handler threw: boom, terminating" : "Task handler threw: boom";
  EXPECT_EQ(SyslogCapture::Matching(logged, LOG_ERR).size(), 5u) << SyslogCapture::Dump();
  if (!ProcessMode()) {
    EXPECT_FALSE(SyslogCapture::Contains(", terminating")) << SyslogCapture::Dump();
  }
}

TEST_P(PoolReliability, ClientsThatHangUpBeforeTheReplyCostNoWorker) {
  daemon_.Config()["min_worker"] = 2;
  daemon_.Config()["max_worker"] = 2;
  pid_t pid = daemon_.Launch(&HostileHandler);
  ASSERT_GT(pid, 0);
  if (ProcessMode()) {
    ASSERT_TRUE(zdtest::WaitUntil([&] { return daemon_.Children().size() == 2; }));
  }
  std::vector<pid_t> const before = daemon_.Children();

  // Each client asks for a long reply and hangs up at once: the handler's writes meet a closed peer,
  // some of them before the connection has even reached a worker.
  for (int i = 0; i < 300; ++i) {
    int fd = daemon_.Connect();
    ASSERT_NE(fd, -1);
    io::PacketWrite(fd, "flood");
    close(fd);
  }
  EXPECT_NE(daemon_.Ask("pid"), "") << SyslogCapture::Dump();
  EXPECT_TRUE(zdtest::IsRunning(pid));
  if (ProcessMode()) {
    EXPECT_EQ(daemon_.Children(), before) << "no child died of a client's hang-up\n" << SyslogCapture::Dump();
  }
  EXPECT_FALSE(SyslogCapture::Contains("is crash")) << SyslogCapture::Dump();
  EXPECT_FALSE(SyslogCapture::Contains("exited with signal")) << SyslogCapture::Dump();
}

TEST_P(PoolReliability, OutOfDescriptorsTheDaemonPausesAcceptingAndRecovers) {
  if (zdtest::kUnderSanitizer) GTEST_SKIP() << "sanitizer runtimes need descriptors of their own";
  daemon_.Config()["min_worker"] = 2;
  daemon_.Config()["max_worker"] = 4;
  daemon_.Config()["worker_timeout"] = 30;
  pid_t pid = daemon_.Launch(&HostileHandler);
  ASSERT_GT(pid, 0);
  ASSERT_NE(daemon_.Ask("pid"), "");
  int const baseline = zdtest::CountOpenFds(pid);
  struct rlimit loose;
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &loose), 0);
  struct rlimit const tight = {static_cast<rlim_t>(baseline + 16), loose.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

  // 200 clients that hold their connection open: the daemon runs out of descriptors while accepting.
  std::vector<int> clients;
  for (int i = 0; i < 200; ++i) {
    int fd = daemon_.Connect();
    ASSERT_NE(fd, -1);
    io::PacketWrite(fd, "hold");
    clients.push_back(fd);
  }
  // Out of descriptors, the daemon's log lines cannot reach the capture file: they are counted.
  auto logged = [] { return SyslogCapture::Matching("Failed to Accept").size() + SyslogCapture::LostLines(); };
  ASSERT_TRUE(zdtest::WaitUntil([&] { return logged() > 0; })) << "the limit was not reached";
  std::this_thread::sleep_for(milliseconds(1500));  // the pauses have grown to their longest
  double const cpuBefore = CpuSeconds(pid);
  size_t const linesBefore = logged();
  std::this_thread::sleep_for(seconds(2));
  double const cpu = CpuSeconds(pid) - cpuBefore;
  size_t const lines = logged() - linesBefore;
  EXPECT_LT(cpu, 0.2) << "CPU seconds in 2 s while out of descriptors";
  RecordProperty("cpu_ms_in_2s", static_cast<int>(cpu * 1000));
  RecordProperty("log_lines_in_2s", static_cast<int>(lines));
  EXPECT_LT(lines, 10u) << "log lines in 2 s while out of descriptors (fewer than 5 a second)";

  // The clients go: descriptors come back and accepting resumes by itself.
  for (int fd : clients) close(fd);
  auto const released = std::chrono::steady_clock::now();
  EXPECT_TRUE(zdtest::WaitUntil([&] { return daemon_.Ask("pid") != ""; }, seconds(5))) << SyslogCapture::Dump();
  RecordProperty(
      "serving_again_ms",
      static_cast<int>(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - released).count()));
  EXPECT_TRUE(zdtest::WaitUntil([&] { return zdtest::CountOpenFds(pid) <= baseline; }, seconds(5)))
      << zdtest::CountOpenFds(pid) << " descriptors open, " << baseline << " before";
  EXPECT_EQ(prlimit(pid, RLIMIT_NOFILE, &loose, nullptr), 0);
}

TEST_P(PoolReliability, AHungHandlerUnderSteadyTrafficIsActedOnWithinItsTimeout) {
  daemon_.Config()["min_worker"] = 2;
  daemon_.Config()["max_worker"] = 2;
  daemon_.Config()["worker_timeout"] = 2;
  pid_t pid = daemon_.Launch(&HostileHandler);
  ASSERT_GT(pid, 0);

  // Steady traffic: one request every 100 ms from another client, throughout.
  std::atomic<bool> done{false};
  std::atomic<int> served{0}, failed{0};
  std::atomic<long> slowestMillis{0};
  std::thread traffic([&] {
    while (!done.load()) {
      auto const sent = std::chrono::steady_clock::now();
      if (daemon_.Ask("pid").empty()) {
        ++failed;
      } else {
        ++served;
      }
      long const took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - sent).count();
      if (took > slowestMillis.load()) slowestMillis.store(took);
      std::this_thread::sleep_for(milliseconds(100));
    }
  });

  int hung = daemon_.Connect();
  ASSERT_NE(hung, -1);
  auto const start = std::chrono::steady_clock::now();
  ASSERT_TRUE(io::PacketWrite(hung, "hang"));
  bool const acted = SyslogCapture::WaitFor("timeout [2], restart it", LOG_ERR, seconds(6));
  auto const after = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(acted) << SyslogCapture::Dump();
  // The time-out is 2 s; the action is due within 1.5 s after it (a little more on a loaded machine).
  EXPECT_LT(after.count(), 4000) << "time-out action " << after.count() << " ms after the task began";
  EXPECT_TRUE(EndsWithoutReply(hung)) << "the hung task's connection is closed";
  close(hung);
  // The pool is whole again: both workers serve.
  std::this_thread::sleep_for(milliseconds(500));
  done.store(true);
  traffic.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GE(served.load(), 15);
  EXPECT_LT(slowestMillis.load(), 1000) << "no other client waited for the hung one";
  EXPECT_NE(daemon_.Ask("pid"), "");
  RecordProperty("time_out_action_ms", static_cast<int>(after.count()));
  RecordProperty("slowest_other_client_ms", static_cast<int>(slowestMillis.load()));
}

TEST_P(PoolReliability, ReachingTheProcessLimitNeitherSpinsNorFloodsAndThePoolFillsOnceLifted) {
  if (char const* why = LimitedUser::Unavailable()) GTEST_SKIP() << why;
  // The user's processes beside the daemon take most of its limit of 20; killing them lifts it (raising
  // the limit of another user's process would need CAP_SYS_RESOURCE).
  LimitedUser user(ProcessMode() ? 64101 : 64102, 13, daemon_.Dir());
  ASSERT_TRUE(user.Ready()) << "processes of an earlier run, fillers that did not start, or a directory not opened";
  daemon_.Config()["min_worker"] = 6;
  daemon_.Config()["max_worker"] = 6;
  pid_t pid = daemon_.Launch(&HostileHandler, user.Enter());
  ASSERT_GT(pid, 0) << SyslogCapture::Dump();
  auto workers = [&] {
    return ProcessMode() ? static_cast<int>(daemon_.Children().size()) : zdtest::CountThreads(pid);
  };
  // Six workers beside the pool process's own three threads (loop, dispatcher, monitor).
  int const full = ProcessMode() ? 6 : 9;

  // It serves with what it has, and neither spins nor floods while the limit holds.
  EXPECT_NE(daemon_.Ask("pid"), "") << SyslogCapture::Dump();
  std::this_thread::sleep_for(milliseconds(500));
  double const cpuBefore = CpuSeconds(pid);
  size_t const linesBefore = SyslogCapture::Lines().size() + SyslogCapture::LostLines();
  std::this_thread::sleep_for(seconds(2));
  double const cpu = CpuSeconds(pid) - cpuBefore;
  size_t const lines = SyslogCapture::Lines().size() + SyslogCapture::LostLines() - linesBefore;
  RecordProperty("cpu_ms_in_2s", static_cast<int>(cpu * 1000));
  RecordProperty("log_lines_in_2s", static_cast<int>(lines));
  EXPECT_LT(cpu, 0.2) << "CPU seconds in 2 s at the process limit";
  EXPECT_LT(lines, 10u) << "log lines in 2 s at the process limit\n" << SyslogCapture::Dump();
  EXPECT_LT(workers(), full) << "the limit did hold the pool back";
  EXPECT_TRUE(SyslogCapture::Contains("Failed to start worker", LOG_ERR)) << SyslogCapture::Dump();

  RecordProperty("workers_at_the_limit", workers());
  // Lifted: the pool fills up by itself, once the back-off's pause is over.
  user.KillFillers();
  auto const lifted = std::chrono::steady_clock::now();
  EXPECT_TRUE(zdtest::WaitUntil([&] { return workers() >= full; }, seconds(40)))
      << workers() << " workers, " << full << " expected\n"
      << SyslogCapture::Dump();
  RecordProperty(
      "full_pool_ms",
      static_cast<int>(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - lifted).count()));
  EXPECT_NE(daemon_.Ask("pid"), "");
}

TEST_P(PoolReliability, AThousandSilentConnectionsWithAFirstByteTimeoutReachNoWorker) {
  daemon_.Config()["min_worker"] = 4;
  daemon_.Config()["max_worker"] = 4;
  daemon_.Config()["worker_timeout"] = 2;
  daemon_.Config()["first_byte_timeout"] = 2;
  pid_t pid = daemon_.Launch(&HostileHandler);
  ASSERT_GT(pid, 0);
  ASSERT_NE(daemon_.Ask("pid"), "");
  int const baseline = zdtest::CountOpenFds(pid);
  auto const start = std::chrono::steady_clock::now();
  zdtest::SilentClients silent([&] { return daemon_.Connect(); }, 1000);
  ASSERT_EQ(silent.Count(), 1000u);

  // Meanwhile clients that speak are served at once.
  std::vector<long> millis;
  while (std::chrono::steady_clock::now() - start < milliseconds(2500)) {
    auto const sent = std::chrono::steady_clock::now();
    ASSERT_NE(daemon_.Ask("pid"), "") << SyslogCapture::Dump();
    millis.push_back(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - sent).count());
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::sort(millis.begin(), millis.end());
  long const p99 = millis[millis.size() * 99 / 100];
  EXPECT_LT(p99, 500) << "99th percentile of the speaking clients, ms";
  // The silent ones are closed once the time-out has passed, without a worker.
  EXPECT_TRUE(zdtest::WaitUntil([&] { return silent.AllClosedByThePeer(); }, seconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, seconds(2)) << "not before the time-out";
  EXPECT_FALSE(SyslogCapture::Contains("timeout [2], restart it")) << "no worker was held by a silent client";
  EXPECT_TRUE(zdtest::WaitUntil([&] { return zdtest::CountOpenFds(pid) <= baseline; }));
  RecordProperty("p99_ms", static_cast<int>(p99));
  RecordProperty("served", static_cast<int>(millis.size()));
}

TEST_P(PoolReliability, AThousandSilentConnectionsWithoutTheSettingHoldThePoolUntilTheyGo) {
  daemon_.Config()["min_worker"] = 4;
  daemon_.Config()["max_worker"] = 4;
  daemon_.Config()["worker_timeout"] = 2;
  pid_t pid = daemon_.Launch(&HostileHandler);
  ASSERT_GT(pid, 0);
  ASSERT_NE(daemon_.Ask("pid"), "");
  int const baseline = zdtest::CountOpenFds(pid);
  zdtest::SilentClients silent([&] { return daemon_.Connect(); }, 1000);
  ASSERT_EQ(silent.Count(), 1000u);
  // Every worker waits on a silent client, and the speaking one queues behind the other 996.
  int speaking = daemon_.Connect();
  ASSERT_NE(speaking, -1);
  ASSERT_TRUE(io::PacketWrite(speaking, "pid"));
  EXPECT_EQ(ReplyWithin(speaking, 1000), "") << "served although every worker was held";
  // Once the silent clients go, their tasks end at once and the queue drains.
  silent.CloseAll();
  EXPECT_NE(ReplyWithin(speaking, 10000), "") << SyslogCapture::Dump();
  close(speaking);
  EXPECT_TRUE(zdtest::IsRunning(pid));
  EXPECT_TRUE(zdtest::WaitUntil([&] { return zdtest::CountOpenFds(pid) <= baseline; }))
      << zdtest::CountOpenFds(pid) << " descriptors, " << baseline << " before";
}

TEST_P(PoolReliability, APoolWhoseMonitorCannotStartFailsTheStartInsteadOfServingNothing) {
  if (char const* why = LimitedUser::Unavailable()) GTEST_SKIP() << why;
  // 16 of the 20 taken: room for the waiting launcher, the daemon, its environment thread and its
  // dispatcher; not for the pool's monitor.
  LimitedUser user(ProcessMode() ? 64103 : 64104, 16, daemon_.Dir());
  ASSERT_TRUE(user.Ready()) << "processes of an earlier run, fillers that did not start, or a directory not opened";
  auto status = daemon_.RunLauncher(&HostileHandler, user.Enter());
  ASSERT_TRUE(status && WIFEXITED(*status)) << SyslogCapture::Dump();
  EXPECT_NE(WEXITSTATUS(*status), 0) << "the launcher reports the failed start\n" << SyslogCapture::Dump();
  EXPECT_TRUE(SyslogCapture::Contains("Failed to start pool monitor", LOG_ERR)) << SyslogCapture::Dump();
  EXPECT_TRUE(SyslogCapture::Contains("Failed to start worker pool", LOG_ERR)) << SyslogCapture::Dump();
  EXPECT_EQ(zdtest::ReadPidFile(daemon_.PidPath()), 0) << "no pid file is left";
  EXPECT_EQ(daemon_.Connect(), -1) << "nothing accepts on the socket";
}

INSTANTIATE_TEST_SUITE_P(BothModes, PoolReliability, ::testing::Values("worker", "prefork"), zdtest::ModeName());

// Child-process workers: crashes and kills cost the child, never the daemon.
class ProcessWorkerFaults : public zdtest::ProcessPoolTest {};

class CrashingHandler : public ProcessWorkerFaults,
                        public ::testing::WithParamInterface<std::pair<char const*, int>> {};

TEST_P(CrashingHandler, CostsItsChildWhichIsLoggedAndReplaced) {
  daemon_.Config()["min_worker"] = 2;
  daemon_.Config()["max_worker"] = 2;
  pid_t pid = daemon_.Launch(&HostileHandler);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(zdtest::WaitUntil([&] { return daemon_.PoolIs(2); }));
  int fd = daemon_.Connect();
  ASSERT_NE(fd, -1);
  ASSERT_TRUE(io::PacketWrite(fd, GetParam().first));
  EXPECT_TRUE(EndsWithoutReply(fd));
  close(fd);
  EXPECT_NE(daemon_.Ask("pid"), "") << "the next client is served";
  // (A sanitizer turns the signal into an abort or an exit code of its own.)
  std::string const death =
      zdtest::kUnderSanitizer ? "exited with" : "exited with signal " + std::to_string(GetParam().second);
  EXPECT_TRUE(SyslogCapture::WaitFor(death, LOG_ERR)) << SyslogCapture::Dump();
  EXPECT_TRUE(zdtest::WaitUntil([&] { return daemon_.PoolIs(2); }, seconds(3))) << "the pool is whole again";
  EXPECT_TRUE(zdtest::IsRunning(pid));
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashingHandler,
                         ::testing::Values(std::make_pair("segv", SIGSEGV), std::make_pair("abort", SIGABRT)),
                         [](::testing::TestParamInfo<std::pair<char const*, int>> const& info) {
                           return std::string(info.param.first);
                         });

TEST_F(ProcessWorkerFaults, AKillStormUnderLoadLeavesAWholePoolAndNothingBehind) {
  daemon_.Config()["min_worker"] = 4;
  daemon_.Config()["max_worker"] = 4;
  daemon_.Config()["worker_timeout"] = 5;
  pid_t pid = daemon_.Launch(&HostileHandler);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(zdtest::WaitUntil([&] { return daemon_.PoolIs(4); }));
  int const baseline = zdtest::CountOpenFds(pid);
  long const rssBefore = RssKb(pid);

  std::atomic<bool> done{false};
  std::atomic<int> served{0}, reset{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&] {
      while (!done.load()) (daemon_.Ask("pid").empty() ? reset : served)++;
    });
  }
  // A random child SIGKILLed every 100 ms for 3 seconds.
  std::mt19937 random(7);
  int kills = 0;
  for (int i = 0; i < 30; ++i) {
    std::vector<pid_t> children = daemon_.Children();
    if (!children.empty() && kill(children[random() % children.size()], SIGKILL) == 0) ++kills;
    std::this_thread::sleep_for(milliseconds(100));
  }
  auto const stormEnd = std::chrono::steady_clock::now();
  bool const whole = zdtest::WaitUntil([&] { return daemon_.PoolIs(4); }, seconds(20));
  auto const recovery = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - stormEnd);
  done.store(true);
  for (auto& client : clients) client.join();

  EXPECT_TRUE(whole) << daemon_.Children().size() << " children, " << zdtest::CountZombieChildren(pid) << " zombies\n"
                     << SyslogCapture::Dump();
  // Every client got an answer or a closed connection; none hung past its time-out.
  EXPECT_GT(served.load(), 0);
  EXPECT_TRUE(zdtest::WaitUntil([&] { return zdtest::CountOpenFds(pid) <= baseline; }))
      << zdtest::CountOpenFds(pid) << " descriptors, " << baseline << " before";
  // Every death was logged.
  EXPECT_GE(SyslogCapture::Matching("exited with signal 9", LOG_ERR).size() +
                SyslogCapture::Matching("is crash", LOG_ERR).size(),
            static_cast<size_t>(kills));
  EXPECT_TRUE(zdtest::IsRunning(pid));
  RecordProperty("kills", kills);
  RecordProperty("served", served.load());
  RecordProperty("reset", reset.load());
  RecordProperty("recovery_ms", static_cast<int>(recovery.count()));
  RecordProperty("fds_before", baseline);
  RecordProperty("fds_after", zdtest::CountOpenFds(pid));
  RecordProperty("rss_kb_before", static_cast<int>(rssBefore));
  RecordProperty("rss_kb_after", static_cast<int>(RssKb(pid)));
}

TEST_F(ProcessWorkerFaults, AHandlerThatCrashesOnEveryConnectionIsReforkedAfterGrowingPauses) {
  daemon_.Config()["min_worker"] = 1;
  daemon_.Config()["max_worker"] = 1;
  pid_t pid = daemon_.Launch(&HostileHandler);
  ASSERT_GT(pid, 0);
  // Clients that each make the child crash, as fast as they are served, for 4 seconds.
  auto const end = std::chrono::steady_clock::now() + seconds(4);
  double const cpuBefore = CpuSeconds(pid);
  while (std::chrono::steady_clock::now() < end) {
    int fd = daemon_.Connect();
    if (fd == -1) continue;
    io::PacketWrite(fd, "segv");
    timeval shortWait = {0, 200 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
    EndsWithoutReply(fd);
    close(fd);
  }
  double const cpu = CpuSeconds(pid) - cpuBefore;
  size_t const deaths =
      SyslogCapture::Matching(zdtest::kUnderSanitizer ? "exited with" : "exited with signal 11", LOG_ERR).size();
  // Re-forked at once, the child would die hundreds of times; with pauses of 1, 2, 4 s a handful.
  EXPECT_GE(deaths, 2u) << SyslogCapture::Dump();
  EXPECT_LE(deaths, 6u) << SyslogCapture::Dump();
  EXPECT_TRUE(SyslogCapture::Contains("no worker is started for 2 s", LOG_ERR)) << SyslogCapture::Dump();
  EXPECT_LT(cpu, 0.4) << "CPU seconds of the pool process in 4 s";
  EXPECT_TRUE(zdtest::IsRunning(pid));
  RecordProperty("deaths", static_cast<int>(deaths));
  RecordProperty("cpu_ms_in_4s", static_cast<int>(cpu * 1000));
  RecordProperty("log_lines_in_4s", static_cast<int>(SyslogCapture::Lines().size()));
}

// Pool sizes that could never serve, or never be allocated, are refused at Init: Run() then returns at
// once, nothing is detached, and the error names the key and the value.
struct BadSize {
  char const* name;
  char const* mode;
  unsigned long minWorker;
  unsigned long maxWorker;
  char const* logged;
};

class PoolSizeRefused : public ::testing::TestWithParam<BadSize> {};

TEST_P(PoolSizeRefused, AtInitWithTheKeyAndValue) {
  BadSize const& bad = GetParam();
  SyslogCapture::Clear();
  zdtest::TempDir dir;
  Json::Value config;
  config["mode"] = bad.mode;
  config["pid_path"] = dir.File("daemon.pid");
  config["sock_path"] = dir.File("daemon.sock");
  config["min_worker"] = bad.minWorker;
  config["max_worker"] = bad.maxWorker;
  zdtest::ForkedProcess launcher([config] {
    SocketDaemon daemon{DaemonConfig(config)};
    daemon.Init();
    daemon.onTaskHandler(&HostileHandler);
    daemon.Run();  // returns at once: not initialized
    return 7;
  });
  auto status = launcher.Wait();
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7) << "Run() returned in the caller";
  EXPECT_TRUE(SyslogCapture::Contains(bad.logged, LOG_ERR)) << SyslogCapture::Dump();
  EXPECT_TRUE(SyslogCapture::Contains("Socket daemon is not initialized", LOG_ERR)) << SyslogCapture::Dump();
  EXPECT_EQ(zdtest::ReadPidFile(dir.File("daemon.pid")), 0) << "no daemon was started";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoolSizeRefused,
    ::testing::Values(BadSize{"NoWorkerThreads", "worker", 0, 0, "Invalid pool size: max_worker 0"},
                      BadSize{"NoWorkerProcesses", "prefork", 0, 0, "Invalid pool size: max_worker 0"},
                      BadSize{"HugeMinimum", "worker", 4294967295UL, 0, "Invalid pool size: max_worker 4294967295"},
                      BadSize{"HugeMaximum", "prefork", 1, 4294967295UL, "Invalid pool size: max_worker 4294967295"},
                      BadSize{"JustAboveTheBound", "worker", 1, 65537, "Invalid pool size: max_worker 65537"}),
    [](::testing::TestParamInfo<BadSize> const& info) { return std::string(info.param.name); });

TEST(PoolSizeAccepted, AtTheBoundAndWithAGrowingPool) {
  // max_worker 65,536 is allowed (it is a ceiling, not an allocation), and so is min_worker 0.
  for (unsigned long max : {65536UL, 3UL}) {
    SyslogCapture::Clear();
    Json::Value config;
    config["mode"] = "worker";
    config["pid_path"] = "/tmp/unused.pid";
    config["min_worker"] = 0;
    config["max_worker"] = max;
    SocketDaemon daemon{DaemonConfig(config)};
    daemon.Init();
    EXPECT_FALSE(SyslogCapture::Contains("Invalid pool size")) << SyslogCapture::Dump();
    EXPECT_TRUE(daemon.IsIdle());
  }
}

}  // namespace

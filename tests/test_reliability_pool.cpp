// Faults against the worker-pool daemon, in both of its modes (thread workers and child-process
// workers): handlers that throw, clients that hang up before the reply, descriptors running out,
// pool sizes that could never serve. Real daemons on a unix socket, real clients, every wait bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "io_utils.h"
#include "pool_daemon.h"
#include "socket_daemon.h"
#include "syslog_capture.h"

using namespace zantdaemon;
using zdtest::SyslogCapture;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The handler of every test here, told by the request what to do:
//   "pid"    answers its process id         "throw"  throws std::runtime_error("boom")
//   "flood"  writes 4 MiB of replies (the client has hung up: every write fails, EPIPE)
//   "hold"   waits for the client's end of stream, then answers "held"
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
  }
}

// True when the peer ended the stream without a reply (read gives 0) within the connection's time-out.
bool EndsWithoutReply(int fd) {
  char c;
  return read(fd, &c, 1) == 0;
}

// CPU seconds (user + system, all threads) a process has used, from /proc/<pid>/stat.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  std::getline(stat, content);
  auto close = content.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(content.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  unsigned long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool UnderSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

class PoolReliability : public ::testing::TestWithParam<std::string> {
 protected:
  PoolReliability() : daemon_(GetParam()) { SyslogCapture::Clear(); }
  bool ProcessMode() const { return GetParam() == "prefork"; }
  // Pids of the pool's children (process mode), sorted.
  std::vector<pid_t> Children() const {
    std::vector<pid_t> children = zdtest::ChildrenOf(daemon_.Pid());
    std::sort(children.begin(), children.end());
    return children;
  }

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
  std::vector<pid_t> const before = Children();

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
    EXPECT_EQ(Children(), before) << "no child died of a client's hang-up\n" << SyslogCapture::Dump();
  }
  EXPECT_FALSE(SyslogCapture::Contains("is crash")) << SyslogCapture::Dump();
  EXPECT_FALSE(SyslogCapture::Contains("exited with signal")) << SyslogCapture::Dump();
}

TEST_P(PoolReliability, OutOfDescriptorsTheDaemonPausesAcceptingAndRecovers) {
  if (UnderSanitizer()) GTEST_SKIP() << "sanitizer runtimes need descriptors of their own";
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
  EXPECT_LE(lines, 4u) << "log lines in 2 s while out of descriptors";

  // The clients go: descriptors come back and accepting resumes by itself.
  for (int fd : clients) close(fd);
  EXPECT_TRUE(zdtest::WaitUntil([&] { return daemon_.Ask("pid") != ""; }, seconds(5))) << SyslogCapture::Dump();
  EXPECT_TRUE(zdtest::WaitUntil([&] { return zdtest::CountOpenFds(pid) <= baseline; }, seconds(5)))
      << zdtest::CountOpenFds(pid) << " descriptors open, " << baseline << " before";
  EXPECT_EQ(prlimit(pid, RLIMIT_NOFILE, &loose, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(BothModes, PoolReliability, ::testing::Values("worker", "prefork"),
                         [](::testing::TestParamInfo<std::string> const& info) {
                           return info.param == "worker" ? std::string("Threads") : std::string("Processes");
                         });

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

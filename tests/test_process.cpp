// The child-process backend on its own: what a new child holds, the wire bytes of its status messages,
// how it ends, the stop sequence on its process group, reaping, and clean-up after failed starts.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "fixtures.h"
#include "pool/close_fds.h"
#include "io_utils.h"
#include "syslog_capture.h"
#include "worker_pool.h"  // the library's process.h (the test support has a header of that name too)
#include "zantcore.h"

using namespace zantdaemon;
using zdtest::FramedPacket;
using zdtest::SyslogCapture;

// ---- the fork, with a switch to make it fail ----

namespace {
std::atomic<bool> g_failFork{false};
}

// Interposes the platform's fork helper for the whole test executable (the library binds to it).
extern "C" pid_t ZantCProcForkEx(int flags) {
  if (g_failFork.load()) {
    errno = EAGAIN;
    return -1;
  }
  using Fork = pid_t (*)(int);
  static Fork const real = reinterpret_cast<Fork>(dlsym(RTLD_NEXT, "ZantCProcForkEx"));
  return real(flags);
}

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Descriptors open in this process (counted without opening one).
int OpenDescriptors() {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd) count += fcntl(fd, F_GETFD) != -1;
  return count;
}

std::string FdTarget(pid_t pid, int fd) {
  char buf[256] = {};
  std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The only descriptor number open in /proc/<pid>/fd; -1 unless exactly one is open.
int OnlyOpenFd(pid_t pid) {
  if (zdtest::CountOpenFds(pid) != 1) return -1;
  for (int fd = 0; fd < 4096; ++fd) {
    if (!FdTarget(pid, fd).empty()) return fd;
  }
  return -1;
}

// A child that has closed its inherited descriptors and sleeps: it is waiting in its loop's poll.
bool IsIdleInLoop(pid_t pid) {
  return zdtest::CountOpenFds(pid) == 1 && zdtest::ProcessState(pid) == 'S';
}

// Reads exactly n bytes (the descriptor has a receive time-out); fewer when the stream ends or times out.
std::string ReadBytes(int fd, size_t n) {
  std::string out;
  char buf[512];
  while (out.size() < n) {
    ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

void SetReceiveTimeout(int fd, seconds timeout) {
  struct timeval tv = {static_cast<time_t>(timeout.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A connected pair: client() stays with the test, server() is handed to the worker.
class Connection {
 public:
  Connection() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    SetReceiveTimeout(fds_[0], seconds(10));
  }
  ~Connection() {
    if (fds_[0] != -1) close(fds_[0]);
    if (fds_[1] != -1) close(fds_[1]);
  }
  Connection(Connection const&) = delete;
  Connection& operator=(Connection const&) = delete;
  int client() const { return fds_[0]; }
  // Gives the server end away (the worker owns it from here).
  int TakeServer() { return std::exchange(fds_[1], -1); }
  // The client hangs up.
  void CloseClient() {
    close(fds_[0]);
    fds_[0] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

long ReadNumber(int fd) {
  std::string text;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') text += c;
  return text.empty() ? -1 : std::stol(text);
}

void WriteNumber(int fd, long n) {
  std::string text = std::to_string(n) + "\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

class ChildProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SyslogCapture::Clear();
    signal(SIGPIPE, SIG_IGN);  // as in the daemon: a write to a child that has gone must not kill us
    g_failFork.store(false);
  }
  void TearDown() override { g_failFork.store(false); }

  void SetHandler(std::function<void(WorkerData&)> handler) {
    worker_.SetWorkerFuncWrapper(std::make_shared<WorkerFuncWrapper>(nullptr, std::move(handler)));
  }
  process::ChildProc& backend() { return worker_.GetBackend(); }

  worker::ProcessWorker worker_{0, nullptr};
};

TEST_F(ChildProcTest, NewChildLeadsItsOwnSessionAndHoldsOnlyItsChannelEnd) {
  ASSERT_TRUE(worker_.Start());
  pid_t pid = backend().GetPid();
  ASSERT_GT(pid, 0);
  EXPECT_NE(pid, getpid());
  EXPECT_EQ(backend().GetStatus(), process::ProcessWaiting);
  EXPECT_TRUE(zdtest::WaitUntil([&] { return OnlyOpenFd(pid) != -1; })) << zdtest::CountOpenFds(pid) << " open";
  int fd = OnlyOpenFd(pid);
  EXPECT_EQ(FdTarget(pid, fd).rfind("socket:", 0), 0u) << FdTarget(pid, fd);
  EXPECT_NE(fd, 0) << "standard input is closed too";
  EXPECT_EQ(getsid(pid), pid);
  EXPECT_EQ(getpgid(pid), pid);
  EXPECT_GE(worker_.GetMonitFd(), 0);

  ASSERT_TRUE(worker_.Start()) << "a running child is kept";
  EXPECT_EQ(backend().GetPid(), pid);

  EXPECT_TRUE(worker_.Stop());
  EXPECT_FALSE(zdtest::IsRunning(pid));
  EXPECT_EQ(backend().GetStatus(), process::ProcessStopped);
  EXPECT_EQ(backend().GetPid(), 0);
  EXPECT_EQ(worker_.GetMonitFd(), -1);
}

// The status messages of a task, byte for byte as the pool reads them: the handler's reports in the
// order sent, then the finish message.
TEST_F(ChildProcTest, TaskSendsItsStatusMessagesThenTheFinishMessage) {
  SetHandler([](WorkerData& data) {
    data.SetWorkerTimeout(600).SetTaskPerWorker(3).SetWorkerTimeout(-1).SetTaskPerWorker(ULONG_MAX);
  });
  ASSERT_TRUE(worker_.Start());
  Connection connection;
  worker_.Process(connection.TakeServer());

  static_assert(sizeof(process::kFinishMessage) - 1 == 26, "the finish message is 26 bytes");
  std::string const expected = FramedPacket("{\"worker_timeout\":600}") + FramedPacket("{\"task_per_worker\":3}") +
                               FramedPacket("{\"worker_timeout\":-1}") +
                               FramedPacket("{\"task_per_worker\":18446744073709551615}") +
                               FramedPacket("");  // the finish: an empty frame, read in one call
  EXPECT_EQ(ReadBytes(worker_.GetMonitFd(), expected.size()), expected);
  EXPECT_EQ(worker_.GetTaskCount(), 1u);
}

TEST_F(ChildProcTest, WorkerWithoutHandlerAnswersWithFinishAndClosesTheTask) {
  ASSERT_TRUE(worker_.Start());
  Connection connection;
  worker_.Process(connection.TakeServer());
  std::string text;
  ASSERT_TRUE(io::PacketRead(worker_.GetMonitFd(), text));
  EXPECT_EQ(text, "") << "the finish message: an empty frame, which stands for process::kFinishMessage";
  char c;
  EXPECT_EQ(read(connection.client(), &c, 1), 0) << "end of stream once the child closed: the pool kept no copy";
  EXPECT_TRUE(worker_.IsSocketAlive()) << "the client is still there; the finished task's watch went with it";
}

// The hand-over leaves the child the one owner of the connection; the pool process still sees its client
// go, and only the current task's client counts.
TEST_F(ChildProcTest, PoolKeepsNoCopyOfATaskConnectionYetSeesItsClientHangUp) {
  SetHandler([](WorkerData&) {
    for (;;) pause();
  });
  ASSERT_TRUE(worker_.Start());
  int const before = OpenDescriptors();
  Connection first;
  int const firstServer = first.TakeServer();
  worker_.Process(firstServer);
  EXPECT_EQ(OpenDescriptors(), before + 1) << "the client's end only: the pool process closed its copy at the hand-over";
  EXPECT_EQ(fcntl(firstServer, F_GETFD), -1);
  EXPECT_TRUE(worker_.IsSocketAlive());
  first.CloseClient();
  EXPECT_TRUE(zdtest::WaitUntil([&] { return !worker_.IsSocketAlive(); })) << "the hang-up was seen";
  EXPECT_FALSE(worker_.IsSocketAlive()) << "and it stays seen";

  // A new child and a new task: the gone client of the last one is not held against it.
  ASSERT_TRUE(worker_.ReStart());
  Connection second;
  worker_.Process(second.TakeServer());
  EXPECT_TRUE(worker_.IsSocketAlive());
  EXPECT_TRUE(worker_.Stop());
  char c;
  EXPECT_EQ(read(second.client(), &c, 1), 0) << "the stopped child's copy was the last one";
}

// How an idle child ends: the exit status is 0 in each case, and only the noisy ones log.
struct EndCase {
  char const* name;
  std::function<void(process::ChildProc&)> trigger;
  char const* message;  // logged by the child, or null for a quiet end
};

class IdleChildEnds : public ChildProcTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(IdleChildEnds, WithExitStatusZero) {
  setenv("ENABLE_DEBUG", "1", 1);
  ASSERT_TRUE(worker_.Start());
  pid_t pid = backend().GetPid();
  ASSERT_TRUE(zdtest::WaitUntil([&] { return IsIdleInLoop(pid); }));
  GetParam().trigger(backend());
  auto status = zdtest::WaitForExit(pid);
  ASSERT_TRUE(status) << "the child did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  auto fromChild = [&](std::string const& text) {
    for (auto const& line : SyslogCapture::Matching(text, LOG_ERR)) {
      if (line.pid == pid) return true;
    }
    return false;
  };
  if (GetParam().message != nullptr) {
    EXPECT_TRUE(fromChild(GetParam().message)) << SyslogCapture::Dump();
  } else {
    EXPECT_FALSE(fromChild("Failed")) << SyslogCapture::Dump();
  }
  worker_.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, IdleChildEnds,
    ::testing::Values(EndCase{"Sigterm", [](process::ChildProc& c) { kill(c.GetPid(), SIGTERM); }, nullptr},
                      EndCase{"Sigint", [](process::ChildProc& c) { kill(c.GetPid(), SIGINT); }, "Failed to select"},
                      // Five failed receives after the pool process's end has gone quiet for good.
                      EndCase{"ChannelShutDown", [](process::ChildProc& c) { shutdown(c.GetChannel(1), SHUT_RDWR); },
                              "Failed to recv fd from channel"}),
    [](auto const& info) { return std::string(info.param.name); });

// A handler that ignores SIGTERM and started a helper in its process group: Stop() kills both.
TEST_F(ChildProcTest, StopKillsTheWholeProcessGroupOfAChildThatIgnoresSigterm) {
  SetHandler([](WorkerData& data) {
    signal(SIGTERM, SIG_IGN);
    pid_t helper = fork();
    if (helper == 0) {
      for (;;) pause();
    }
    WriteNumber(data.GetTaskFd(), helper);
    for (;;) pause();
  });
  ASSERT_TRUE(worker_.Start());
  pid_t pid = backend().GetPid();
  Connection connection;
  worker_.Process(connection.TakeServer());
  pid_t helper = static_cast<pid_t>(ReadNumber(connection.client()));
  ASSERT_GT(helper, 0);
  ASSERT_EQ(getpgid(helper), pid);

  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(worker_.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(1)) << "SIGKILL follows about 1 ms later";
  EXPECT_FALSE(zdtest::IsRunning(pid));
  EXPECT_TRUE(zdtest::WaitUntil([&] { return !zdtest::IsRunning(helper); })) << "the helper went with it";
  char c;
  EXPECT_EQ(read(connection.client(), &c, 1), 0) << "the task's connection is closed";
}

TEST_F(ChildProcTest, EndedChildIsReapedByIsStop) {
  ASSERT_TRUE(worker_.Start());
  pid_t pid = backend().GetPid();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_TRUE(zdtest::WaitUntil([&] { return worker_.IsStop(); }));
  EXPECT_EQ(backend().GetStatus(), process::ProcessStopped);
  EXPECT_EQ(backend().GetPid(), 0);
  EXPECT_EQ(worker_.GetMonitFd(), -1);
  EXPECT_FALSE(std::ifstream("/proc/" + std::to_string(pid) + "/stat").good()) << "no zombie is left";
}

TEST_F(ChildProcTest, FailedForkLeavesNothingOpenAndAStartLaterSucceeds) {
  int before = OpenDescriptors();
  g_failFork.store(true);
  EXPECT_FALSE(worker_.Start());
  EXPECT_EQ(OpenDescriptors(), before) << "the socket pair was closed";
  EXPECT_EQ(backend().GetStatus(), process::ProcessInit);
  EXPECT_TRUE(worker_.IsStop()) << "the pool starts it again later";
  auto failed = SyslogCapture::Matching("fork child fail", LOG_ERR);
  ASSERT_EQ(failed.size(), 1u) << SyslogCapture::Dump();
  EXPECT_NE(failed[0].text.find(") fork child fail [err: Resource temporarily unavailable]"), std::string::npos)
      << failed[0].text;

  g_failFork.store(false);
  EXPECT_TRUE(worker_.Start());
  EXPECT_FALSE(worker_.IsStop());
}

TEST_F(ChildProcTest, DescriptorForABackendWithoutChildIsClosedAtOnce) {
  Connection connection;
  worker_.GetBackend().Exec(connection.TakeServer());
  EXPECT_TRUE(SyslogCapture::Contains("Failed [!channel_.SendFd(1, fd)]", LOG_ERR)) << SyslogCapture::Dump();
  char c;
  EXPECT_EQ(read(connection.client(), &c, 1), 0) << "the client is not left waiting";
}

// ---- closing a new child's descriptors, both ways ----

class CloseFdsWays : public ::testing::TestWithParam<bool> {};

TEST_P(CloseFdsWays, LeaveOnlyTheKeptDescriptor) {
  bool const useCloseRange = GetParam();
  zdtest::ForkedProcess child([useCloseRange] {
    int keep = -1;
    for (int i = 0; i < 8; ++i) keep = dup(2);  // some below, the kept one, some above
    for (int i = 0; i < 4; ++i) dup(2);
    if (useCloseRange) {
      if (!process::internal::CloseRangeExcept(keep)) return 2;
    } else {
      process::internal::CloseEachExcept(keep);
    }
    return fcntl(keep, F_GETFD) != -1 && OpenDescriptors() == 1 ? 0 : 1;
  });
  auto status = child.Wait();
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, CloseFdsWays, ::testing::Bool(),
                         [](auto const& info) { return info.param ? "CloseRange" : "OneCallPerNumber"; });

}  // namespace

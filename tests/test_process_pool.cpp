// A pool of child-process workers behind a dispatcher, in this process: tasks run in children, the
// children's status messages are applied, and the monitor frees, restarts and re-limits workers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "dispatcher.h"
#include "fixtures.h"
#include "core/lock.h"
#include "syslog_capture.h"
#include "worker_pool.h"

using namespace zantdaemon;
using std::chrono::seconds;
using zdtest::SyslogCapture;

namespace {

using zdtest::FramedPacket;

// In the child, the only descriptors open during a task are the task's and the channel's.
int ChannelInChild(WorkerData& data) {
  for (int fd = 0; fd < 1024; ++fd) {
    if (fd != data.GetTaskFd() && fcntl(fd, F_GETFD) != -1) return fd;
  }
  return -1;
}

void WriteAll(int fd, std::string const& bytes) {
  ssize_t n = write(fd, bytes.data(), bytes.size());
  (void)n;
}

// What the test handler does, chosen by the client's first byte. It always answers with its pid first.
enum Command : char {
  kReturn = 'r',         // return at once
  kWaitForByte = 'w',    // return once the client sends another byte
  kBlock = 'b',          // never return
  kSetTimeoutOne = 't',  // SetWorkerTimeout(1), then never return
  kSetQuotaOne = 'q',    // SetTaskPerWorker(1), then return
  kSendRawStatus = 'm',  // write the test's raw status bytes on the channel, then as kWaitForByte
};

// The raw status bytes for kSendRawStatus; set before the pool forks its children.
std::string g_rawStatus;

void TestHandler(WorkerData& data) {
  int fd = data.GetTaskFd();
  char command = 0;
  if (read(fd, &command, 1) != 1) return;
  WriteAll(fd, std::to_string(getpid()) + "\n");
  char byte;
  switch (command) {
    case kSetQuotaOne:
      data.SetTaskPerWorker(1);
      return;
    case kSetTimeoutOne:
      data.SetWorkerTimeout(1);
      for (;;) pause();
    case kBlock:
      for (;;) pause();
    case kSendRawStatus:
      WriteAll(ChannelInChild(data), g_rawStatus);
      [[fallthrough]];
    case kWaitForByte:
      if (read(fd, &byte, 1) != 1) return;
      return;
    default:
      return;
  }
}

// The client's end of one task connection; the other end belongs to the pool from Dispatch on.
class Client {
 public:
  explicit Client(thread::Dispatcher& dispatcher, char command) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fd_ = fds[0];
    struct timeval timeout = {10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    EXPECT_EQ(write(fd_, &command, 1), 1);
    dispatcher.Dispatch(fds[1]);
  }
  ~Client() {
    if (fd_ != -1) close(fd_);
  }
  // The client goes away.
  void HangUp() {
    close(fd_);
    fd_ = -1;
  }
  Client(Client const&) = delete;
  Client& operator=(Client const&) = delete;

  // The pid the handler answered with; -1 when none came.
  pid_t Pid() {
    std::string text;
    char c;
    while (read(fd_, &c, 1) == 1 && c != '\n') text += c;
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }
  void Send(char c) { EXPECT_EQ(write(fd_, &c, 1), 1); }
  // True when the stream ended (rather than timing out or carrying more bytes).
  bool ReadsEndOfStream() {
    char c;
    return read(fd_, &c, 1) == 0;
  }

 private:
  int fd_ = -1;
};

pid_t ParentOf(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
  if (f == nullptr) return -1;
  char buf[512] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  std::string content(buf, n);
  auto close = content.rfind(')');
  if (close == std::string::npos) return -1;
  return static_cast<pid_t>(std::atol(content.c_str() + close + 4));
}

class ProcessPool : public ::testing::Test {
 protected:
  void SetUp() override {
    SyslogCapture::Clear();
    signal(SIGPIPE, SIG_IGN);  // as in the daemon
  }
  void TearDown() override {
    if (dispatcher_) dispatcher_->Stop();
    dispatcher_.reset();
    EXPECT_TRUE(zdtest::ChildrenOf(getpid()).empty()) << "every child was stopped";
  }

  // Starts a dispatcher with a pool of child-process workers (one worker unless the settings say
  // otherwise) running TestHandler.
  void Start(Json::Value settings = Json::Value()) {
    settings["mode"] = "prefork";
    if (!settings.isMember("min_worker")) settings["min_worker"] = 1;
    if (!settings.isMember("max_worker")) settings["max_worker"] = settings["min_worker"].asInt();
    dispatcher_ = std::make_unique<thread::Dispatcher>(DaemonConfig(settings));
    dispatcher_->SetWorkerFuncWrapper(std::make_shared<WorkerFuncWrapper>(nullptr, &TestHandler));
    ASSERT_TRUE(dispatcher_->Start());
    ASSERT_TRUE(SyslogCapture::WaitFor("start pool monitor"));
  }

  worker::WorkerPoolBase& pool() { return *dispatcher_->GetPool(); }
  std::shared_ptr<worker::WorkerBase> WorkerAt(size_t id) {
    thread::MutexLock lock(pool().GetMutex());
    return id < pool().GetWorkers().size() ? pool().GetWorkers()[id] : nullptr;
  }

  std::unique_ptr<thread::Dispatcher> dispatcher_;
};

TEST_F(ProcessPool, HandlerRunsInAChildAndItsClientSeesEndOfStreamWhenItReturns) {
  Start();
  Client first(*dispatcher_, kReturn);
  pid_t child = first.Pid();
  ASSERT_GT(child, 0);
  EXPECT_NE(child, getpid());
  EXPECT_EQ(ParentOf(child), getpid());
  EXPECT_TRUE(first.ReadsEndOfStream()) << "the pool process released its copy of the connection";

  Client second(*dispatcher_, kReturn);
  EXPECT_EQ(second.Pid(), child) << "without a quota the child serves on";
  EXPECT_TRUE(second.ReadsEndOfStream());
}

// SetTaskPerWorker(1) from the handler: the child is replaced after this task.
class QuotaFromHandler : public ProcessPool, public ::testing::WithParamInterface<bool> {};

TEST_P(QuotaFromHandler, DecidesWhetherTheNextTaskGetsANewChild) {
  bool const setQuota = GetParam();
  Start();
  Client first(*dispatcher_, setQuota ? kSetQuotaOne : kReturn);
  pid_t firstChild = first.Pid();
  ASSERT_TRUE(first.ReadsEndOfStream());
  Client second(*dispatcher_, kReturn);
  pid_t secondChild = second.Pid();
  ASSERT_GT(secondChild, 0);
  if (setQuota) {
    EXPECT_NE(secondChild, firstChild);
    EXPECT_TRUE(zdtest::WaitUntil([&] { return !zdtest::IsRunning(firstChild); }));
  } else {
    EXPECT_EQ(secondChild, firstChild);
  }
}

INSTANTIATE_TEST_SUITE_P(Quota, QuotaFromHandler, ::testing::Bool(),
                         [](auto const& info) { return info.param ? "SetTaskPerWorkerOne" : "NoCall"; });

// A task that runs past its time-out, the pool's or one the handler set, loses its child; the pool
// serves on with a new one.
struct TimeoutCase {
  char const* name;
  int poolTimeout;
  Command command;
};

class OverrunningTask : public ProcessPool, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(OverrunningTask, GetsItsChildReplaced) {
  Json::Value settings;
  settings["worker_timeout"] = GetParam().poolTimeout;
  Start(settings);
  Client stuck(*dispatcher_, GetParam().command);
  pid_t child = stuck.Pid();
  ASSERT_GT(child, 0);
  EXPECT_TRUE(SyslogCapture::WaitFor("worker[0] timeout [1], restart it", LOG_ERR)) << SyslogCapture::Dump();
  EXPECT_TRUE(stuck.ReadsEndOfStream());
  EXPECT_TRUE(zdtest::WaitUntil([&] { return !zdtest::IsRunning(child); }));

  Client next(*dispatcher_, kReturn);
  pid_t replacement = next.Pid();
  EXPECT_GT(replacement, 0);
  EXPECT_NE(replacement, child);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, OverrunningTask,
                         ::testing::Values(TimeoutCase{"PoolTimeout", 1, kBlock},
                                           TimeoutCase{"HandlerSetWorkerTimeout", 0, kSetTimeoutOne}),
                         [](auto const& info) { return std::string(info.param.name); });

class ChildKilledMidTask : public ProcessPool, public ::testing::WithParamInterface<int> {};

TEST_P(ChildKilledMidTask, IsRestartedAndTheNextConnectionServed) {
  if (zdtest::kUnderThreadSanitizer && (GetParam() == SIGTERM || GetParam() == SIGINT)) {
    GTEST_SKIP() << "the thread sanitizer runs the child's handler after the task, not when the signal comes";
  }
  Start();
  Client victim(*dispatcher_, kWaitForByte);
  pid_t child = victim.Pid();
  ASSERT_GT(child, 0);
  ASSERT_EQ(kill(child, GetParam()), 0);
  // Logged by whoever finds the death first: the monitor's poll (the channel reports POLLIN with
  // POLLHUP, 0x11), or a look at the worker that reaps the child (how it ended: a sanitizer may turn the
  // signal into an exit code of its own).
  std::string const reaped = "worker[0] child " + std::to_string(child) + " exited with";
  EXPECT_TRUE(SyslogCapture::WaitUntil([&](std::vector<zdtest::LogLine> const&) {
    return SyslogCapture::Contains("worker[0] is crash 11, restart it", LOG_ERR) ||
           SyslogCapture::Contains(reaped, LOG_ERR);
  })) << SyslogCapture::Dump();
  EXPECT_TRUE(victim.ReadsEndOfStream());

  Client next(*dispatcher_, kReturn);
  pid_t replacement = next.Pid();
  EXPECT_GT(replacement, 0);
  EXPECT_NE(replacement, child);
  EXPECT_TRUE(next.ReadsEndOfStream());
}

// SIGTERM and SIGINT have their default actions during a task: they end the child as SIGKILL does.
INSTANTIATE_TEST_SUITE_P(Signals, ChildKilledMidTask, ::testing::Values(SIGKILL, SIGSEGV, SIGTERM, SIGINT),
                         [](auto const& info) { return std::string(sigabbrev_np(info.param)); });

// The pool process keeps no copy of a task's connection, yet sees its client go: a task still running
// 2 seconds after its client hung up costs its child, which is replaced.
TEST_F(ProcessPool, ChildWhoseClientHungUpMidTaskIsReplaced) {
  setenv("ENABLE_DEBUG", "1", 1);
  Start();
  Client gone(*dispatcher_, kBlock);
  pid_t child = gone.Pid();
  ASSERT_GT(child, 0);
  gone.HangUp();
  EXPECT_TRUE(SyslogCapture::WaitFor("worker[0] socket has been shutdown, restart it", LOG_ERR, seconds(10)))
      << SyslogCapture::Dump();
  unsetenv("ENABLE_DEBUG");
  EXPECT_TRUE(zdtest::WaitUntil([&] { return !zdtest::IsRunning(child); }));

  Client next(*dispatcher_, kReturn);
  pid_t replacement = next.Pid();
  EXPECT_GT(replacement, 0);
  EXPECT_NE(replacement, child);
}

// What the monitor makes of a message from a child in the middle of a task.
struct MessageCase {
  char const* name;
  std::string bytes;   // written raw on the channel
  char const* logged;  // the debug line it causes
  bool restarted;      // the child is replaced
  long timeoutDuringTask;
};

class StatusMessage : public ProcessPool, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(StatusMessage, IsAppliedIgnoredOrAnsweredWithARestart) {
  MessageCase const& c = GetParam();
  setenv("ENABLE_DEBUG", "1", 1);
  g_rawStatus = c.bytes;
  Start();
  Client client(*dispatcher_, kSendRawStatus);
  pid_t child = client.Pid();
  ASSERT_GT(child, 0);
  ASSERT_TRUE(SyslogCapture::WaitFor(c.logged, LOG_ERR)) << SyslogCapture::Dump();
  std::shared_ptr<worker::WorkerBase> worker = WorkerAt(0);
  ASSERT_TRUE(worker);
  if (c.restarted) {
    EXPECT_TRUE(zdtest::WaitUntil([&] { return !zdtest::IsRunning(child); }));
    EXPECT_TRUE(client.ReadsEndOfStream());
    Client next(*dispatcher_, kReturn);
    EXPECT_NE(next.Pid(), child) << "the pool serves on with a new child";
    return;
  }
  EXPECT_TRUE(zdtest::IsRunning(child));
  EXPECT_TRUE(worker->IsBusy());
  EXPECT_EQ(worker->GetWorkerTimeout(), c.timeoutDuringTask);
  client.Send('x');
  EXPECT_TRUE(zdtest::WaitUntil([&] { return !worker->IsBusy(); })) << "the finish message frees it";
  EXPECT_EQ(worker->GetWorkerTimeout(), 0) << "and puts the pool's time-out back";
}

INSTANTIATE_TEST_SUITE_P(
    Messages, StatusMessage,
    ::testing::Values(MessageCase{"TimeoutApplied", FramedPacket("{\"worker_timeout\":20}"),
                                  "worker id: 0 update worker timeout 20", false, 20},
                      MessageCase{"TimeoutAsText", FramedPacket("{\"worker_timeout\": \"20\"}"),
                                  "bad resp: {\"worker_timeout\":\"20\"}, [1, 0]", false, 0},
                      MessageCase{"TimeoutBeyondInt32", FramedPacket("{\"worker_timeout\":2147483648}"),
                                  "bad resp: {\"worker_timeout\":2147483648}, [1, 0]", false, 0},
                      MessageCase{"NotAnObject", FramedPacket("[1,2]"), "bad resp: [1,2], [1, 0]", false, 0},
                      MessageCase{"FinishWithAnotherText", FramedPacket("{\"finish\":\"thread_mode\"}"),
                                  "worker id: 0 finished, servered:1, limit_num:0", false, 0},
                      MessageCase{"NotJson", FramedPacket("bad resp"),
                                  "Failed to read from worker: [0], data: [bad resp], and restart it", true, 0},
                      // A header that announces more than ever comes: the read gives up instead of holding the pool.
                      MessageCase{"TruncatedPacket", FramedPacket("{\"finish\": \"process_mode\"}").substr(0, 9),
                                  "Failed to read from worker: [0], data: [{\"fin], and restart it", true, 0}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(ProcessPool, StopWhileTheMonitorPollsEndsPromptly) {
  Json::Value settings;
  settings["min_worker"] = 2;
  Start(settings);
  auto started = std::chrono::steady_clock::now();
  dispatcher_->Stop();
  // The monitor's poll is woken; without that it would end within the 3 seconds of one wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_TRUE(SyslogCapture::Contains("stop pool montor", LOG_INFO));
  EXPECT_TRUE(SyslogCapture::Contains("stop worker pool", LOG_INFO));
}

// With one worker and a quota of one task, the second connection waits for the restart: the restart
// itself wakes the dispatcher, not the monitor's next quiet cycle (3 seconds later).
TEST_F(ProcessPool, QuotaRestartWakesTheDispatcherWaitingForTheWorker) {
  Json::Value settings;
  settings["task_per_worker"] = 1;
  Start(settings);
  Client first(*dispatcher_, kWaitForByte);
  pid_t firstChild = first.Pid();
  ASSERT_GT(firstChild, 0);
  Client second(*dispatcher_, kReturn);  // queued: the only worker is busy
  auto released = std::chrono::steady_clock::now();
  first.Send('x');
  pid_t secondChild = second.Pid();
  EXPECT_LT(std::chrono::steady_clock::now() - released, seconds(2));
  EXPECT_GT(secondChild, 0);
  EXPECT_NE(secondChild, firstChild);
}

}  // namespace

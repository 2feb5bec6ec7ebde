// The prefork child's loop on real unix-domain listening sockets: quota, graceful exit while waiting and
// while working, socket and record time-outs, the handler's own close, several listening descriptors,
// handler failures, and refusal of calls from foreign processes. The test process plays the master: it
// hands out the record, counts the child idle and forks it, as the manager's fork step does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.h"
#include "socket_processor.h"
#include "syslog_capture.h"

using namespace zantdaemon;
using std::chrono::seconds;
using zdtest::SyslogCapture;

namespace {

// ---- client side ----

class Client {
 public:
  explicit Client(std::string const& path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(Client const&) = delete;
  Client& operator=(Client const&) = delete;

  bool connected() const { return connected_; }
  // True when the whole line went out. MSG_NOSIGNAL: a child that closes before reading (as a failing
  // one may) makes the send fail with EPIPE instead of ending the test program.
  bool Send(std::string const& line) {
    std::string data = line + "\n";
    return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // One reply line; "<eof>" when the server closed, "<timeout>" when nothing came.
  std::string ReadLine(std::chrono::milliseconds timeout = seconds(10)) {
    std::string line;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "<timeout>";
      char c;
      ssize_t n = read(fd_, &c, 1);
      if (n <= 0) return line.empty() ? "<eof>" : line;
      if (c == '\n') return line;
      line += c;
    }
  }
  std::string Ask(std::string const& command) {
    EXPECT_TRUE(Send(command));
    return ReadLine();
  }

 private:
  int fd_;
  bool connected_ = false;
};

// ---- server side: the task handler the children run ----

// The descriptor a "close" task opened right after closing its connection (child side only).
int reopenedFd = -1;
int closedTaskFd = -1;

bool ReadLineFrom(int fd, std::string* line) {
  char c;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') return true;
    *line += c;
  }
  return false;
}

void Reply(int fd, std::string const& text) {
  std::string data = text + "\n";
  if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) _exit(90);
}

long SocketTimeout(int fd, int option) {
  timeval tv{};
  socklen_t length = sizeof tv;
  return getsockopt(fd, SOL_SOCKET, option, &tv, &length) == 0 ? static_cast<long>(tv.tv_sec) : -1;
}

// The number of the system call pid is blocked in (/proc/<pid>/syscall), or -1.
long CurrentSystemCall(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return file >> number ? number : -1;
}

bool IsDevNull(int fd) {
  char target[PATH_MAX] = {};
  return readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1) > 0 &&
         std::string(target) == "/dev/null";
}

// Commands: "info" (what the task sees), "t60" (SetWorkerTimeout(60)), "quota1" (SetTaskPerWorker(1)),
// "close" (CloseFd, then open another file), "check" (is that file still open?), "hold" (reply, then
// wait for "go" and answer "done"), "throw", "usr2dfl" and "usr2ign" (give SIGUSR2 the default or the
// ignoring disposition). After its reply a task waits for the client to close.
SocketProcessor::TaskHandler MakeHandler(std::string const& tag) {
  return [tag](SPMWorkerData& data) {
    int fd = data.GetTaskFd();
    std::string command;
    if (!ReadLineFrom(fd, &command)) return;
    if (command == "info") {
      Reply(fd, tag + "tasks=" + std::to_string(data.GetTaskPerWorker()) + " timeout=" +
                    std::to_string(data.GetWorkerTimeout()) + " rcv=" + std::to_string(SocketTimeout(fd, SO_RCVTIMEO)) +
                    " snd=" + std::to_string(SocketTimeout(fd, SO_SNDTIMEO)));
    } else if (command == "t60") {
      data.SetWorkerTimeout(60);
      Reply(fd, "timeout=" + std::to_string(data.GetWorkerTimeout()));
    } else if (command == "quota1") {
      data.SetTaskPerWorker(1);
      Reply(fd, "ok");
    } else if (command == "close") {
      Reply(fd, "bye");
      closedTaskFd = fd;
      data.CloseFd();
      reopenedFd = open("/dev/null", O_RDONLY);
      return;
    } else if (command == "check") {
      Reply(fd,
            "same=" + std::to_string(reopenedFd == closedTaskFd) + " devnull=" + std::to_string(IsDevNull(reopenedFd)));
    } else if (command == "hold") {
      Reply(fd, "started");
      std::string go;
      if (ReadLineFrom(fd, &go) && go == "go") Reply(fd, "done");
      return;
    } else if (command == "throw") {
      throw std::runtime_error("boom");
    } else if (command == "usr2dfl" || command == "usr2ign") {
      signal(SIGUSR2, command == "usr2dfl" ? SIG_DFL : SIG_IGN);
      Reply(fd, "ok");
    }
    char drain;
    while (read(fd, &drain, 1) > 0) {
    }
  };
}

// ---- the master's side ----

DaemonConfig ConfigWith(long workerTimeout, unsigned long taskPerWorker) {
  Json::Value v;
  v["pid_path"] = "/nonexistent/spm.pid";
  v["mode"] = "prefork";
  v["worker_timeout"] = workerTimeout;
  v["task_per_worker"] = taskPerWorker;
  return DaemonConfig(v);
}

struct Child {
  std::unique_ptr<zdtest::ForkedProcess> process;
  ProcessScoreBoard* record = nullptr;
  pid_t pid() const { return process->pid(); }
};

class SocketProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SyslogCapture::Clear();
    SPMDebugger::debug = true;
    ASSERT_TRUE(board_.IsOk());
  }
  void TearDown() override {
    children_.clear();  // kills and reaps what is left
    for (int fd : listenFds_) close(fd);
    SPMDebugger::debug = false;
  }

  GlobalScoreBoard* global() { return board_.GetGlobalScoreBoard(); }

  // A listening unix-domain socket in the test's directory; non-blocking when several share an epoll set.
  int Listen(std::string const& name, bool nonBlocking = false) {
    std::string path = dir_.File(name);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_EQ(0, listen(fd, 64));
    if (nonBlocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    listenFds_.push_back(fd);
    paths_[fd] = path;
    return fd;
  }
  std::string PathOf(int fd) { return paths_[fd]; }

  int EpollOver(std::vector<int> const& fds) {
    int epfd = epoll_create1(0);
    EXPECT_GE(epfd, 0);
    for (int fd : fds) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      EXPECT_EQ(0, epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &event));
    }
    listenFds_.push_back(epfd);
    return epfd;
  }

  // The manager's fork step: take a record, mark it starting and count it idle, fork; the child records
  // its pid, gives up the mapping and runs the processor. `beforeRun` runs in the child first.
  Child& Start(DaemonConfig const& config, int taskEpollFd, SocketProcessor::HandlerMap const& handlers,
               std::function<void()> const& beforeRun = nullptr) {
    auto child = std::make_unique<Child>();
    child->record = board_.ProcScoreboardAcquire();
    EXPECT_NE(nullptr, child->record);
    child->record->SetStatus(PROCESS_STARTING);
    global()->AcquireToken(false, -1);
    global()->Update(0, 1, GlobalScoreBoard::ACTION_ADD);
    global()->ReleaseToken();
    ProcessScoreBoard* record = child->record;
    child->process = std::make_unique<zdtest::ForkedProcess>([&, record] {
      record->SetPid();
      board_.GiveUpOwnerShip();
      if (beforeRun) beforeRun();
      SocketProcessor processor(config, taskEpollFd, handlers, global(), record);
      processor.Run();
      return 77;  // signal set-up failed
    });
    board_.BindProcScoreboardWithPid(child->pid());
    children_.push_back(std::move(child));
    return *children_.back();
  }

  // Waits until the child is blocked waiting for a connection.
  bool WaitUntilAccepting(Child const& child) {
    return zdtest::WaitUntil(
        [&] { return child.record->GetStatus() == PROCESS_ACCEPTING && zdtest::ProcessState(child.pid()) == 'S'; });
  }

  static void ExpectExit(Child& child, int code) {
    auto status = child.process->Wait();
    ASSERT_TRUE(status.has_value()) << "child ended";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(code, WEXITSTATUS(*status));
  }

  std::string Trace(pid_t pid, std::string const& what) { return "child " + std::to_string(pid) + " " + what; }

  zdtest::TempDir dir_;
  ScoreBoard board_{4};
  std::vector<int> listenFds_;
  std::map<int, std::string> paths_;
  std::vector<std::unique_ptr<Child>> children_;
};

TEST_F(SocketProcessorTest, ServesItsQuotaThenExits) {
  int fd = Listen("quota.sock");
  Child& child = Start(ConfigWith(0, 3), -1, {{fd, MakeHandler("")}});
  for (int task = 3; task >= 1; --task) {
    Client client(PathOf(fd));
    ASSERT_TRUE(client.connected());
    EXPECT_EQ("tasks=" + std::to_string(task) + " timeout=0 rcv=0 snd=0", client.Ask("info"));
  }
  ExpectExit(child, 0);
  EXPECT_EQ(3u, child.record->GetRunCount());
  EXPECT_EQ(PROCESS_EXITING, child.record->GetStatus());
  // Idle at the start, busy from the third task on: the master's reaping counts it out.
  EXPECT_EQ(1, global()->GetActive());
  EXPECT_EQ(0, global()->GetIdle());
  for (char const* remain : {"3", "2", "1"})
    EXPECT_EQ(1u, SyslogCapture::Matching(Trace(child.pid(), "init data, remain life is ") + remain, LOG_INFO).size())
        << SyslogCapture::Dump();
  EXPECT_TRUE(SyslogCapture::Contains(Trace(child.pid(), "exit normally, final stat 5"), LOG_INFO));
  EXPECT_FALSE(SyslogCapture::Contains("failed"));
}

TEST_F(SocketProcessorTest, WithoutQuotaEveryTaskSeesTwoAndTheHandlerCanEndTheChild) {
  int fd = Listen("unlimited.sock");
  Child& child = Start(ConfigWith(0, 0), -1, {{fd, MakeHandler("")}});
  for (int task = 0; task < 2; ++task) {
    Client client(PathOf(fd));
    EXPECT_EQ("tasks=2 timeout=0 rcv=0 snd=0", client.Ask("info"));
  }
  {
    Client client(PathOf(fd));
    EXPECT_EQ("ok", client.Ask("quota1"));
  }
  ExpectExit(child, 0);
  EXPECT_EQ(3u, child.record->GetRunCount());
  EXPECT_EQ(3u, SyslogCapture::Matching(Trace(child.pid(), "init data, remain life is 0")).size());
}

TEST_F(SocketProcessorTest, GracefulExitWhileWaitingLeavesAtOnce) {
  int fd = Listen("idle.sock");
  Child& child = Start(ConfigWith(0, 0), -1, {{fd, MakeHandler("")}});
  ASSERT_TRUE(WaitUntilAccepting(child));
  ASSERT_EQ(0, kill(child.pid(), SIGUSR2));
  ExpectExit(child, 0);
  EXPECT_EQ(PROCESS_EXITING, child.record->GetStatus());
  EXPECT_EQ(0u, child.record->GetRunCount());
  EXPECT_EQ(1, global()->GetActive()) << "an exiting child counts as busy";
  EXPECT_EQ(0, global()->GetIdle());
  EXPECT_FALSE(SyslogCapture::Contains("accept failed"));
}

TEST_F(SocketProcessorTest, GracefulExitRequestedBeforeTheLoopEndsTheChildBeforeAccepting) {
  int fd = Listen("early.sock");
  // The master's blocked set is inherited: a SIGUSR2 sent right after fork waits until the child resets
  // its signals.
  Child& child = Start(ConfigWith(0, 0), -1, {{fd, MakeHandler("")}}, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    raise(SIGUSR2);
  });
  ExpectExit(child, 0);
  EXPECT_EQ(PROCESS_EXITING, child.record->GetStatus());
  EXPECT_FALSE(SyslogCapture::Contains(Trace(child.pid(), "start accept")));
}

TEST_F(SocketProcessorTest, GracefulExitDuringATaskLetsItFinishAndCountsIt) {
  int fd = Listen("busy.sock");
  Child& child = Start(ConfigWith(0, 0), -1, {{fd, MakeHandler("")}});
  Client client(PathOf(fd));
  ASSERT_EQ("started", client.Ask("hold"));
  EXPECT_EQ(PROCESS_RUNNING, child.record->GetStatus());
  ASSERT_EQ(0, kill(child.pid(), SIGUSR2));
  EXPECT_TRUE(zdtest::IsRunning(child.pid())) << "the signal waits for the task";
  EXPECT_EQ("done", client.Ask("go"));
  ExpectExit(child, 0);
  EXPECT_EQ(1u, child.record->GetRunCount());
  EXPECT_EQ(PROCESS_EXITING, child.record->GetStatus());
  EXPECT_EQ(1u, SyslogCapture::Matching(Trace(child.pid(), "start accept")).size()) << "no second accept";
  EXPECT_TRUE(SyslogCapture::Contains(Trace(child.pid(), "start finish task")));
}

// A task reads its socket under worker_timeout's receive time-out, which the kernel never restarts after a
// signal handler: the request must wait for the task's end, not cut its read short.
TEST_F(SocketProcessorTest, GracefulExitDuringATaskDoesNotInterruptItsTimedReads) {
  int fd = Listen("timed.sock");
  Child& child = Start(ConfigWith(5, 0), -1, {{fd, MakeHandler("")}});
  Client client(PathOf(fd));
  ASSERT_EQ("started", client.Ask("hold"));
  ASSERT_EQ(0, kill(child.pid(), SIGUSR2));
  ASSERT_TRUE(zdtest::WaitUntil([&] { return zdtest::ProcessState(child.pid()) == 'S'; }));
  EXPECT_EQ("done", client.Ask("go"));
  ExpectExit(child, 0);
  EXPECT_EQ(1u, child.record->GetRunCount());
}

// Whatever a task does to SIGUSR2's disposition, the child still leaves gracefully on the next request.
TEST_F(SocketProcessorTest, ATaskChangingTheGracefulExitDispositionDoesNotDisarmIt) {
  for (char const* command : {"usr2dfl", "usr2ign"}) {
    SyslogCapture::Clear();
    int fd = Listen(std::string(command) + ".sock");
    Child& child = Start(ConfigWith(0, 0), -1, {{fd, MakeHandler("")}});
    {
      Client client(PathOf(fd));
      EXPECT_EQ("ok", client.Ask(command)) << command;
    }
    ASSERT_TRUE(zdtest::WaitUntil([&] { return child.record->GetRunCount() == 1; })) << command;
    ASSERT_TRUE(WaitUntilAccepting(child)) << command;
    ASSERT_EQ(0, kill(child.pid(), SIGUSR2));
    ExpectExit(child, 0);
    EXPECT_EQ(PROCESS_EXITING, child.record->GetStatus()) << command;
    EXPECT_TRUE(SyslogCapture::Contains(Trace(child.pid(), "exit normally, final stat 5"), LOG_INFO)) << command;
  }
}

// A single listening descriptor keeps its blocking mode, and a child that has just finished a task (and
// accepts at once, in the kernel) still leaves at once on SIGUSR2.
TEST_F(SocketProcessorTest, SingleDescriptorStaysBlockingAndAChildBetweenTasksStillLeavesAtOnce) {
  int fd = Listen("blocking.sock");
  Child& child = Start(ConfigWith(0, 0), -1, {{fd, MakeHandler("")}});
  {
    Client client(PathOf(fd));
    EXPECT_EQ("tasks=2 timeout=0 rcv=0 snd=0", client.Ask("info"));
  }
  ASSERT_TRUE(WaitUntilAccepting(child));
  ASSERT_EQ(0, kill(child.pid(), SIGUSR2));
  auto const sent = std::chrono::steady_clock::now();
  ExpectExit(child, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, seconds(2));
  EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(1u, child.record->GetRunCount());
}

// An idle child sleeps in its wait set, which a stop and continue interrupts: it goes back to waiting
// silently, as a blocking accept would, and serves the next connection.
TEST_F(SocketProcessorTest, StoppedAndContinuedIdleChildWaitsOnSilently) {
  int fd = Listen("stopped.sock");
  Child& child = Start(ConfigWith(0, 0), -1, {{fd, MakeHandler("")}});
  ASSERT_TRUE(WaitUntilAccepting(child));
  // Past the accept, which is bounded, into the wait set.
  ASSERT_TRUE(zdtest::WaitUntil([&] { return CurrentSystemCall(child.pid()) == SYS_epoll_wait; }));
  ASSERT_EQ(0, kill(child.pid(), SIGSTOP));
  ASSERT_TRUE(zdtest::WaitUntil([&] { return zdtest::ProcessState(child.pid()) == 'T'; }));
  ASSERT_EQ(0, kill(child.pid(), SIGCONT));
  ASSERT_TRUE(WaitUntilAccepting(child));
  Client client(PathOf(fd));
  EXPECT_EQ("tasks=2 timeout=0 rcv=0 snd=0", client.Ask("info"));
  EXPECT_FALSE(SyslogCapture::Contains("failed")) << SyslogCapture::Dump();
}

// A TCP connection starts with its listening socket's time-outs (the kernel copies them into it), a unix
// one with none: whatever the listening socket has, every connection ends up with worker_timeout.
TEST_F(SocketProcessorTest, TcpConnectionsGetWorkerTimeoutWhateverTheListeningSocketHas) {
  for (long workerTimeout : {0L, 5L}) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    listenFds_.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    socklen_t length = sizeof address;
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length));
    ASSERT_EQ(0, listen(fd, 16));
    timeval receive{7, 0};
    timeval send{5, 0};  // already what the second pass configures
    ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive));
    ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send));

    Child& child = Start(ConfigWith(workerTimeout, 1), -1, {{fd, MakeHandler("")}});
    int client = zdtest::ConnectTcp(ntohs(address.sin_port));
    ASSERT_GE(client, 0);
    std::string const request = "info\n";
    ASSERT_EQ(static_cast<ssize_t>(request.size()), write(client, request.data(), request.size()));
    std::string reply;
    ReadLineFrom(client, &reply);
    close(client);
    std::string const w = std::to_string(workerTimeout);
    EXPECT_EQ("tasks=1 timeout=" + w + " rcv=" + w + " snd=" + w, reply);
    ExpectExit(child, 0);
  }
}

TEST_F(SocketProcessorTest, WorkerTimeoutReachesTheSocketAndTheRecordAndAHandlerChangeLastsOneTask) {
  int fd = Listen("timeout.sock");
  Child& child = Start(ConfigWith(5, 0), -1, {{fd, MakeHandler("")}});
  {
    Client client(PathOf(fd));
    EXPECT_EQ("tasks=2 timeout=5 rcv=5 snd=5", client.Ask("info"));
    EXPECT_EQ(5, child.record->GetTimeout());
  }
  {
    Client client(PathOf(fd));
    EXPECT_EQ("timeout=60", client.Ask("t60"));
    EXPECT_EQ(60, child.record->GetTimeout()) << "the master sees the handler's limit for this task";
  }
  {
    Client client(PathOf(fd));
    EXPECT_EQ("tasks=2 timeout=5 rcv=5 snd=5", client.Ask("info"));
    EXPECT_EQ(5, child.record->GetTimeout()) << "the next task starts with the configured limit";
  }
  ASSERT_TRUE(WaitUntilAccepting(child));
  EXPECT_EQ(5, child.record->GetTimeout());
}

TEST_F(SocketProcessorTest, ConnectionClosedByTheHandlerIsNotClosedAgain) {
  int fd = Listen("close.sock");
  Start(ConfigWith(0, 0), -1, {{fd, MakeHandler("")}});
  {
    Client client(PathOf(fd));
    EXPECT_EQ("bye", client.Ask("close"));
    EXPECT_EQ("<eof>", client.ReadLine());
  }
  Client client(PathOf(fd));
  EXPECT_EQ("same=1 devnull=1", client.Ask("check"))
      << "the file the handler opened in place of its connection must survive the task's end";
}

TEST_F(SocketProcessorTest, EachListeningDescriptorReachesItsOwnHandler) {
  int a = Listen("a.sock", true);
  int b = Listen("b.sock", true);
  int epfd = EpollOver({a, b});
  SocketProcessor::HandlerMap handlers{{a, MakeHandler("A:")}, {b, MakeHandler("B:")}};
  // Two children woken for each connection: the one that loses the race goes back to waiting silently.
  Start(ConfigWith(0, 0), epfd, handlers);
  Start(ConfigWith(0, 0), epfd, handlers);
  for (int round = 0; round < 4; ++round) {
    for (int fd : {a, b}) {
      Client client(PathOf(fd));
      EXPECT_EQ(std::string(fd == a ? "A:" : "B:") + "tasks=2 timeout=0 rcv=0 snd=0", client.Ask("info"));
    }
  }
  EXPECT_FALSE(SyslogCapture::Contains("accept failed")) << SyslogCapture::Dump();
  EXPECT_FALSE(SyslogCapture::Contains("epoll_wait failed"));
}

struct FailureCase {
  char const* name;
  bool emptyHandler;
  char const* message;
};

void PrintTo(FailureCase const& c, std::ostream* os) {
  *os << c.name;
}

class SocketProcessorFailure : public SocketProcessorTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SocketProcessorFailure, EndsTheConnectionAndTheChildWithAnError) {
  int fd = Listen("fail.sock");
  SocketProcessor::TaskHandler handler = GetParam().emptyHandler ? SocketProcessor::TaskHandler() : MakeHandler("");
  Child& child = Start(ConfigWith(0, 0), -1, {{fd, handler}});
  Client client(PathOf(fd));
  client.Send("throw");  // the child without a handler may close before the line arrives
  EXPECT_EQ("<eof>", client.ReadLine()) << "the connection is closed";
  ExpectExit(child, 1);
  EXPECT_EQ(PROCESS_EXITING, child.record->GetStatus());
  EXPECT_EQ(0u, child.record->GetRunCount());
  EXPECT_EQ(0, child.record->GetTokenOwner());
  EXPECT_EQ(0, global()->GetTokenOwner());
  auto lines = SyslogCapture::Matching(GetParam().message, LOG_ERR);
  ASSERT_EQ(1u, lines.size()) << SyslogCapture::Dump();
  EXPECT_EQ(child.pid(), lines[0].pid);
  EXPECT_NE(std::string::npos, lines[0].text.find("(" + std::to_string(child.pid()) + ", ")) << "error form";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SocketProcessorFailure,
    ::testing::Values(FailureCase{"ThrowingHandler", false, "Task handler threw: boom, terminating"},
                      FailureCase{"EmptyHandler", true, "No task handler for the accepted connection, terminating"}),
    [](::testing::TestParamInfo<FailureCase> const& info) { return std::string(info.param.name); });

TEST_F(SocketProcessorTest, ForeignProcessMayNotChangeTheRecord) {
  int fd = Listen("foreign.sock");
  ProcessScoreBoard* record = board_.ProcScoreboardAcquire();
  ASSERT_NE(nullptr, record);
  record->SetPid();  // the record belongs to this process; the forked one below is a stranger to it
  record->SetStatus(PROCESS_STARTING);
  zdtest::ForkedProcess stranger([&] {
    SocketProcessor processor(ConfigWith(0, 0), -1, {{fd, MakeHandler("")}}, global(), record);
    if (processor.SetTimeoutForWorker(30)) return 10;
    processor.SetStatus(PROCESS_RUNNING, false);
    return 11;
  });
  auto status = stranger.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(1, WEXITSTATUS(*status));
  EXPECT_TRUE(SyslogCapture::Contains("Illigle timeout change by illigle process", LOG_ERR));
  EXPECT_TRUE(SyslogCapture::Contains("Intolerable status change by illigle process, terminating", LOG_ERR));
  EXPECT_EQ(0, record->GetTimeout());
  EXPECT_EQ(PROCESS_STARTING, record->GetStatus());
}

// ---- SignalBlocker ----

bool IsBlocked(int signo) {
  sigset_t current;
  sigprocmask(SIG_BLOCK, nullptr, &current);
  return sigismember(&current, signo) == 1;
}

TEST(SignalBlockerTest, BlocksForItsScopeAndRestoresThePreviousMask) {
  ASSERT_FALSE(IsBlocked(SIGUSR1));
  ASSERT_FALSE(IsBlocked(SIGTERM));
  {
    SignalBlocker one(SIGUSR1);
    EXPECT_TRUE(one.IsActive());
    EXPECT_TRUE(IsBlocked(SIGUSR1));
    EXPECT_FALSE(IsBlocked(SIGTERM));
    {
      SignalBlocker all;
      EXPECT_TRUE(IsBlocked(SIGTERM));
      EXPECT_TRUE(IsBlocked(SIGHUP));
    }
    EXPECT_FALSE(IsBlocked(SIGTERM)) << "the inner blocker restores the outer mask";
    EXPECT_TRUE(IsBlocked(SIGUSR1));
  }
  EXPECT_FALSE(IsBlocked(SIGUSR1));
}

TEST(SignalBlockerTest, InvalidSignalLeavesTheMaskAlone) {
  SyslogCapture::Clear();
  sigset_t before;
  sigprocmask(SIG_BLOCK, nullptr, &before);
  {
    SignalBlocker invalid(100000);
    EXPECT_FALSE(invalid.IsActive());
  }
  EXPECT_TRUE(SyslogCapture::Contains("Failed to sigaddset", LOG_ERR));
  sigset_t after;
  sigprocmask(SIG_BLOCK, nullptr, &after);
  for (int signo = 1; signo < NSIG; ++signo) EXPECT_EQ(sigismember(&before, signo), sigismember(&after, signo));
}

}  // namespace

// Prefork master signals: the escalating stop, the reload, the debug toggle, a signal meant for children;
// the map form of Run; the detached start with its pid file, and one instance per pid file in the
// foreground.
#include <fcntl.h>

#include <thread>

#include "notify_socket.h"
#include "socket_activation.h"
#include "test_socket_process_manager_harness.h"

using namespace spmtest;

namespace {

// The tests count exact log lines, such as one "kill child" line per child, so SetUp() empties the
// capture first. The temporary directory holds the sockets and pid files of one test and outlives
// the managers the test starts in it.
class PreforkSignals : public ::testing::Test {
 protected:
  void SetUp() override { SyslogCapture::Clear(); }
  zdtest::TempDir dir_;
};

// The manager's only child, held in a task of `seconds` seconds by a client on a thread of its own,
// which is joined by Finish() or on destruction (once the reply came or the child ended: bounded by the
// client's 20-second time-out).
class BusyChild {
 public:
  // Needs a manager that has exactly one child at this moment. The connection is made on the
  // calling thread, and the asking thread starts only if it succeeded. Otherwise asker_ stays
  // unjoinable, and Running() reports that at once.
  BusyChild(ManagerProcess& manager, int seconds) : child_(OnlyChild(manager)), client_(manager.sockPath(), 20) {
    if (client_.connected()) asker_ = std::thread([this, seconds] { client_.Ask("sleep " + std::to_string(seconds)); });
  }
  // Covers a test that leaves early through an ASSERT: destroying a std::thread that is still
  // joinable would end the whole test program.
  ~BusyChild() { Finish(); }
  // The thread's lambda holds `this`, so the object must stay where it was built. Deleting the
  // copy operations also keeps the compiler from generating moves.
  BusyChild(BusyChild const&) = delete;
  BusyChild& operator=(BusyChild const&) = delete;

  // Zero if the manager did not have exactly one child. Running() is false in that case, so assert
  // it before using this value.
  pid_t pid() const { return child_; }
  // True once the child has logged the start of the task, within 10 s.
  bool Running() const {
    // The two cheap checks come first, so a failed setup does not wait out the log time-out. After
    // Finish() the result is false as well, because the thread is no longer joinable.
    return child_ > 0 && asker_.joinable() &&
           SyslogCapture::WaitFor("child " + std::to_string(child_) + " start running task");
  }
  // May be called again, as the destructor does: a joined thread is not joinable, so the second
  // call does nothing.
  void Finish() {
    if (asker_.joinable()) asker_.join();
  }

 private:
  // Zero stands for "none or several", since with two children nobody could tell which one will
  // take the task.
  static pid_t OnlyChild(ManagerProcess& manager) {
    std::vector<pid_t> const children = manager.Children();
    return children.size() == 1 ? children.front() : 0;
  }

  // Read once at construction and kept after the child has ended, because the log lines about its
  // end are looked up by this pid.
  pid_t const child_;
  Client client_;
  std::thread asker_;  // after client_: it ends before the connection closes
};

// For pid 412 and signal 15 this gives "kill child 412 with signal 15". FirstMessage() compares
// whole messages, so a line for signal 1 is not mistaken for one for signal 12.
std::string KillLine(pid_t pid, int signo) {
  return "kill child " + std::to_string(pid) + " with signal " + std::to_string(signo);
}

// Index of the first line whose message is `message`, or of the first containing `fragment`; -1 if none.
int FirstIndex(std::function<bool(zdtest::LogLine const&)> const& match) {
  // Works on a snapshot of the log. Indexes from separate calls can be compared only as long as
  // the capture is not cleared between them.
  auto lines = SyslogCapture::Lines();
  for (size_t i = 0; i < lines.size(); ++i)
    if (match(lines[i])) return static_cast<int>(i);
  // -1 is smaller than any real index, so an EXPECT_LT with a missing line on its left would pass.
  // Check separately that the line is there.
  return -1;
}

// Compares the message as MessageOf() returns it. Searches on the raw text, such as those for the
// callback lines, call FirstIndex() with a match of their own.
int FirstMessage(std::string const& message) {
  return FirstIndex([&](zdtest::LogLine const& l) { return MessageOf(l) == message; });
}

// The parameter is the number of the stop signal, and the same expectations hold for each of the
// listed signals.
class StopSignal : public PreforkSignals, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, IdleChildrenGetOneGracefulSignalAndRunReturns) {
  int const signo = GetParam();
  Json::Value v = BaseConfig(dir_);
  // The expected "Reamin worker 3" line below follows from this number, so change both together.
  v["min_worker"] = 3;
  ManagerProcess manager(dir_, v);
  ASSERT_TRUE(manager.WaitForChildren(3)) << SyslogCapture::Dump();
  ASSERT_TRUE(manager.WaitServing());
  // Taken while the pool is complete, because after the stop there is no child left to list and
  // the checks below go by these pids.
  std::set<pid_t> children = AsSet(manager.Children());
  EXPECT_EQ(zdtest::ReadPidFile(dir_.File("spm.pid")), manager.pid()) << "the foreground master claims it too";

  // Waiting for the master to end comes first: the counts and the file checks below are only
  // meaningful once nothing more is logged or removed.
  ASSERT_TRUE(ReturnedFromRun(manager.StopWith(signo))) << SyslogCapture::Dump();
  auto callbacks = SyslogCapture::Matching("test kill callback");
  ASSERT_EQ(callbacks.size(), 1u) << SyslogCapture::Dump();
  EXPECT_EQ(callbacks[0].text, "test kill callback " + std::to_string(signo));
  int callbackAt = FirstIndex([](zdtest::LogLine const& l) { return l.text.rfind("test kill callback", 0) == 0; });
  for (pid_t child : children) {
    EXPECT_EQ(CountMessage(KillLine(child, SIGUSR2)), 1) << child;
    EXPECT_LT(callbackAt, FirstMessage(KillLine(child, SIGUSR2))) << "the callback runs before any child is told";
    EXPECT_EQ(CountMessage(KillLine(child, SIGTERM)), 0);
  }
  // One pass: the count before it and after it.
  EXPECT_EQ(CountMessage("Reamin worker 3"), 1);
  // The text has to match the logged spelling letter by letter.
  EXPECT_EQ(CountMessage("Reamin worker 0"), 1);
  // Children that end because of the stop must not be reported as failures, so not a single error
  // line is accepted.
  EXPECT_TRUE(Messages(LOG_ERR).empty()) << SyslogCapture::Dump();
  for (pid_t child : children) EXPECT_FALSE(zdtest::IsRunning(child));
  // The temporary directory still exists here, so a missing file was removed by the manager and
  // not by the fixture's cleanup.
  EXPECT_NE(access(dir_.File("spm.pid").c_str(), F_OK), 0) << "the pid file this master wrote goes";
  EXPECT_NE(access(dir_.File("spm.sock").c_str(), F_OK), 0) << "the socket file this manager bound goes";
}

// sigabbrev_np() gives the name without its prefix, "TERM" for SIGTERM, which fits the letters,
// digits and underscores allowed in a test name.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT, SIGQUIT),
                         [](auto const& info) { return std::string(sigabbrev_np(info.param)); });

// The task outlasts the graceful part of the stop. SIGUSR2 goes out at about 0, 1 and 2 seconds,
// and SIGTERM follows at about 3, long before the 10-second task would end by itself.
TEST_F(PreforkSignals, BusyChildGetsThreeGracefulPassesThenSigterm) {
  Json::Value v = BaseConfig(dir_);
  // BusyChild has to find exactly one child when it is built.
  v["min_worker"] = 1;
  v["max_worker"] = 2;
  ManagerProcess manager(dir_, v);
  ASSERT_TRUE(manager.WaitForChildren(1)) << SyslogCapture::Dump();
  BusyChild task(manager, 10);
  ASSERT_TRUE(task.Running()) << SyslogCapture::Dump();
  pid_t const busy = task.pid();

  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(manager.pid(), SIGTERM), 0);
  // A second stop signal while the first is being handled changes nothing.
  ASSERT_TRUE(SyslogCapture::WaitFor(KillLine(busy, SIGUSR2)));
  // Sent only after the first SIGUSR2 was logged, so it arrives in the middle of the stop. The
  // single callback line and the three passes counted below show that it neither restarts nor
  // shortens the stop.
  ASSERT_EQ(kill(manager.pid(), SIGTERM), 0);
  auto status = manager.WaitExit(seconds(20));
  task.Finish();
  ASSERT_TRUE(ReturnedFromRun(status)) << SyslogCapture::Dump();
  EXPECT_GE(std::chrono::steady_clock::now() - start, seconds(3)) << "three graceful passes, a second apart";

  EXPECT_EQ(CountMessage(KillLine(busy, SIGUSR2)), 3);
  EXPECT_EQ(CountMessage(KillLine(busy, SIGTERM)), 1);
  EXPECT_EQ(CountMessage(KillLine(busy, SIGKILL)), 0);
  auto lines = SyslogCapture::Lines();
  // The last graceful line is needed here, which FirstMessage() cannot give, so the loop
  // overwrites the index at each match. For SIGUSR2 at 10, 14 and 18 and SIGTERM at 22 it compares
  // 18 with 22.
  int lastGraceful = -1, terminate = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (MessageOf(lines[i]) == KillLine(busy, SIGUSR2)) lastGraceful = static_cast<int>(i);
    if (MessageOf(lines[i]) == KillLine(busy, SIGTERM)) terminate = static_cast<int>(i);
  }
  EXPECT_LT(lastGraceful, terminate);
  // Ended by SIGTERM while stopping: expected, so only a trace line.
  std::string const ended = "child " + std::to_string(busy) + " exited with signal 15";
  // The level carries the meaning: the same text at LOG_ERR would present a child the master ended
  // itself as a crash.
  EXPECT_EQ(CountMessage(ended, LOG_INFO), 1) << SyslogCapture::Dump();
  EXPECT_EQ(CountMessage(ended, LOG_ERR), 0);
  EXPECT_EQ(SyslogCapture::Matching("test kill callback").size(), 1u);
}

// stop_timeout longer than the three graceful passes lengthens them: one SIGUSR2 a second until it has
// passed, then the line the worker-pool daemon logs, then SIGTERM.
TEST_F(PreforkSignals, StopTimeoutLengthensTheGracefulPartOfTheStop) {
  Json::Value v = BaseConfig(dir_);
  v["min_worker"] = 1;
  v["max_worker"] = 2;
  // Must be above 3 to have an effect that can be seen: passes at about 0, 1, 2, 3 and 4 seconds
  // make five SIGUSR2, and SIGTERM follows at about 5.
  v["stop_timeout"] = 5;
  ManagerProcess manager(dir_, v);
  ASSERT_TRUE(manager.WaitForChildren(1)) << SyslogCapture::Dump();
  // Longer than the 5-second stop time-out, so the child is still busy when SIGTERM is due, and
  // shorter than the client's own time-out.
  BusyChild task(manager, 15);
  ASSERT_TRUE(task.Running()) << SyslogCapture::Dump();
  pid_t const busy = task.pid();

  auto const start = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(manager.pid(), SIGTERM), 0);
  auto const status = manager.WaitExit(seconds(20));
  // Measured before Finish(), since time spent joining the client thread would count towards the
  // lower bound and could hide a stop that was too short.
  auto const took = std::chrono::steady_clock::now() - start;
  task.Finish();
  ASSERT_TRUE(ReturnedFromRun(status)) << SyslogCapture::Dump();
  EXPECT_GE(took, seconds(5)) << "five graceful passes, a second apart";
  EXPECT_EQ(CountMessage(KillLine(busy, SIGUSR2)), 5) << SyslogCapture::Dump();
  EXPECT_EQ(CountMessage(KillLine(busy, SIGTERM)), 1);
  int const reached = FirstMessage("Stop time-out of 5 seconds reached, ending the running tasks");
  // Has to be checked before the order, because a missing line gives -1 and would satisfy the next
  // comparison.
  EXPECT_GE(reached, 0) << SyslogCapture::Dump();
  EXPECT_LT(reached, FirstMessage(KillLine(busy, SIGTERM)));
}

// The log must show three stages in order: SIGUSR2 to the old children, then the callback, then
// the forks of the new ones.
TEST_F(PreforkSignals, ReloadReplacesEveryChildOnceAfterTheCallback) {
  Json::Value v = BaseConfig(dir_);
  v["min_worker"] = 4;
  v["max_worker"] = 8;
  ManagerOptions options;
  options.configure = [](SocketProcessManager& manager) {
    // Runs in the manager's process, which the test cannot look into, so it reports what it sees
    // through the log.
    manager.onReloadHandler([&manager](SPMCtrlData& data) {
      syslog(LOG_INFO, "test reload callback, code %d",
             static_cast<int>(data.GetData(SPMCtrlData::DATA_KEY_NONE).code));
      // Writes the pool as the master knows it at this moment. PoolLogged("reload") reads it back
      // below, so the two tags must agree.
      LogPool(manager, "reload");
    });
  };
  ManagerProcess manager(dir_, v, options);
  ASSERT_TRUE(manager.WaitForChildren(4)) << SyslogCapture::Dump();
  std::set<pid_t> const old = AsSet(manager.Children());

  ASSERT_EQ(kill(manager.pid(), SIGHUP), 0);
  // Both conditions are needed. With one child replaced the size is already 4 while three old pids
  // remain, and with no children at all none_of() would be true.
  ASSERT_TRUE(zdtest::WaitUntil([&] {
    auto now = AsSet(manager.Children());
    return now.size() == 4 && std::none_of(now.begin(), now.end(), [&](pid_t p) { return old.count(p) != 0; });
  })) << SyslogCapture::Dump();
  EXPECT_GT(AskPid(manager.sockPath()), 0);

  auto callbacks = SyslogCapture::Matching("test reload callback");
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0].text, "test reload callback, code 1");
  EXPECT_EQ(AsSet(PoolLogged("reload")), old) << "the callback runs before any child is reaped";
  int const callbackAt = FirstIndex([](zdtest::LogLine const& l) { return l.text.rfind("test reload", 0) == 0; });
  for (pid_t pid : old) {
    EXPECT_EQ(CountMessage(KillLine(pid, SIGUSR2)), 1) << pid;
    EXPECT_LT(FirstMessage(KillLine(pid, SIGUSR2)), callbackAt);
  }
  // Lists the children again instead of reusing the set from the wait, so the pids checked are
  // those alive now.
  for (pid_t pid : manager.Children())
    EXPECT_LT(callbackAt, FirstMessage("child " + std::to_string(pid) + " started")) << "forked after the callback";
  EXPECT_EQ(CountMessage("Process reloading"), 1);
  EXPECT_EQ(CountMessage("Process reloaded"), 1);
  EXPECT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM)));
}

// With the traces off, the master still tells in the info form (LOG_INFO, its pid and uid) when it
// starts serving, reloads and stops, as the worker-pool daemon tells of its pool; once each.
TEST_F(PreforkSignals, StartReloadAndStopAreLoggedInTheInfoForm) {
  ManagerProcess manager(dir_, BaseConfig(dir_), ManagerOptions{false, {}, {}});
  ASSERT_TRUE(manager.WaitServing()) << SyslogCapture::Dump();
  std::string const start = "start prefork master";
  std::string const reload = "SIGHUP: every child is replaced once its current task is done";
  std::string const stop = "stop prefork master";
  // Each stage is awaited in the log before the next signal is sent, so that the stop cannot
  // overtake the reload and the order checked below is fixed.
  ASSERT_TRUE(SyslogCapture::WaitFor(start, LOG_INFO)) << SyslogCapture::Dump();
  ASSERT_EQ(kill(manager.pid(), SIGHUP), 0);
  ASSERT_TRUE(SyslogCapture::WaitFor(reload, LOG_INFO)) << SyslogCapture::Dump();
  EXPECT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM)));
  // For pid 412 and user 1000 this is " (412, 1000) ". The test's own user id serves here, since
  // the manager runs under the same user.
  std::string const form = " (" + std::to_string(manager.pid()) + ", " + std::to_string(geteuid()) + ") ";
  // Starting at -1 makes the first comparison demand an index of at least 0, so a message that
  // FirstMessage() cannot find fails too.
  int at = -1;
  for (std::string const& message : {start, reload, stop}) {
    auto const lines = SyslogCapture::Matching(message, LOG_INFO);
    ASSERT_EQ(lines.size(), 1u) << message << "\n" << SyslogCapture::Dump();
    EXPECT_NE(lines[0].text.find(form + message), std::string::npos) << lines[0].text;
    int const index = FirstMessage(message);
    EXPECT_LT(at, index) << message << " in its order";
    at = index;
  }
  EXPECT_LT(FirstIndex([](zdtest::LogLine const& l) { return l.text.rfind("test kill callback", 0) == 0; }),
            FirstMessage(stop))
      << "the stop line once the children are gone";
}

// A running child keeps the setting it was forked with, so the effect of the toggle is read from
// the child that replaces it. The loop switches the traces on and then off again.
TEST_F(PreforkSignals, Sigusr1TogglesTracesAndEnableDebugForLaterChildren) {
  // With a single child that ends after one task, one request leads to exactly one new child, and
  // so to one start line for each step.
  Json::Value v = FixedPool(dir_, 1);
  v["task_per_worker"] = 1;  // every task is followed by a new child
  ManagerOptions options;
  options.debug = false;
  options.configure = [](SocketProcessManager& manager) {
    // Runs in each new child and logs both the environment variable and the debug flag, so a
    // toggle that changed only one of them would show. getenv() gives null for a missing variable,
    // logged as "unset".
    manager.onWorkerStartHandler([] {
      FollowParent();
      char const* env = getenv("ENABLE_DEBUG");
      syslog(LOG_INFO, "test worker start: env %s, debug %d", env ? env : "unset", SPMDebugger::debug ? 1 : 0);
    });
  };
  ManagerProcess manager(dir_, v, options);
  ASSERT_TRUE(SyslogCapture::WaitFor("test worker start: env unset, debug 0")) << SyslogCapture::Dump();
  EXPECT_FALSE(SyslogCapture::Contains("Expected to fork")) << "no trace while the switch is off";

  struct Step {
    char const* expected;
  };
  for (Step step : {Step{"test worker start: env 1, debug 1"}, Step{"test worker start: env unset, debug 0"}}) {
    // Cleared before the signal, so the start line and the fork trace found below can only stem
    // from this step.
    SyslogCapture::Clear();
    ASSERT_EQ(kill(manager.pid(), SIGUSR1), 0);
    // The child serving this task ends after it; its replacement is forked with the master's new switch.
    ASSERT_GT(AskPid(manager.sockPath()), 0);
    ASSERT_TRUE(SyslogCapture::WaitFor("test worker start")) << SyslogCapture::Dump();
    auto started = SyslogCapture::Matching("test worker start");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].text, step.expected);
    // Derived from the expected text: "debug 1" is found in the first step, so the fork trace must
    // be there, and is absent in the second, so it must not be.
    bool on = std::string(step.expected).find("debug 1") != std::string::npos;
    EXPECT_EQ(SyslogCapture::Contains("Expected to fork 1 child"), on) << SyslogCapture::Dump();
  }
  EXPECT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM)));
}

TEST_F(PreforkSignals, Sigusr2ToTheMasterIsReportedAndChangesNothing) {
  Json::Value v = BaseConfig(dir_);
  ManagerProcess manager(dir_, v);
  ASSERT_TRUE(manager.WaitForChildren(2)) << SyslogCapture::Dump();
  std::set<pid_t> const before = AsSet(manager.Children());
  ASSERT_EQ(kill(manager.pid(), SIGUSR2), 0);
  // 12 is the number of SIGUSR2 on common Linux platforms. Waiting for this line proves the signal
  // was handled, without which the unchanged pool below would say little.
  ASSERT_TRUE(SyslogCapture::WaitFor("Read unexpected signal, 12", LOG_ERR)) << SyslogCapture::Dump();
  EXPECT_TRUE(LoggedError("Read unexpected signal, 12", manager.pid())) << SyslogCapture::Dump();
  EXPECT_GT(AskPid(manager.sockPath()), 0);
  EXPECT_EQ(AsSet(manager.Children()), before);
  // Has to come before StopWith(), which makes the master log such lines for its children.
  EXPECT_EQ(SyslogCapture::Matching("kill child").size(), 0u);
  EXPECT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM)));
}

// ---- the map form ----

int ListenOn(std::string const& path) {
  // Close-on-exec does not affect fork(), so the manager's children still inherit the descriptor.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The structure was zeroed and the last byte is never written, so the path stays terminated; a
  // longer path is cut off.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // Catches a failed socket() as well: bind() on -1 fails, close(-1) only sets an error, and the
  // caller gets -1.
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The prefix shows which handler answered: "two" comes back as "B two", where CommandHandler would
// not add it. If the read fails, nothing is written.
void ReplyB(SPMWorkerData& data) {
  std::string text;
  if (io::PacketRead(data.GetTaskFd(), text)) io::PacketWrite(data.GetTaskFd(), "B " + text);
}

// `secondHandler` false puts an empty handler on the second descriptor, the case in which
// connections there are not answered.
struct MapCase {
  char const* name;
  bool secondHandler;
};

class MapForm : public PreforkSignals, public ::testing::WithParamInterface<MapCase> {};

TEST_P(MapForm, ServesEachDescriptorWithItsHandler) {
  bool const secondHandler = GetParam().secondHandler;
  Json::Value v = BaseConfig(dir_);
  v["sock_path"] = "";  // the manager makes no socket of its own
  std::string const a = dir_.File("a.sock"), b = dir_.File("b.sock");
  ManagerOptions options;
  // Replaces the way the manager is run. The sockets are opened inside the manager's process, so
  // their numbers mean something only there and reach the test through the log.
  options.run = [a, b, secondHandler](SocketProcessManager& manager) {
    int fdA = ListenOn(a), fdB = ListenOn(b);
    syslog(LOG_INFO, "test fds %d %d", fdA, fdB);
    // The explicit TaskHandler gives the two branches of the conditional a common type, and
    // nullptr then becomes an empty handler.
    manager.Run(SocketProcessManager::HandlerMap{
        {fdA, &CommandHandler}, {fdB, secondHandler ? SocketProcessManager::TaskHandler(&ReplyB) : nullptr}});
    // The descriptors stay the application's.
    syslog(LOG_INFO, "test fds open after run: %d", fcntl(fdA, F_GETFD) != -1 && fcntl(fdB, F_GETFD) != -1);
  };
  ManagerProcess manager(dir_, v, options);
  ASSERT_TRUE(manager.WaitForChildren(2)) << SyslogCapture::Dump();
  EXPECT_EQ(Ask(a, "echo one"), "one");
  int fdA = -1, fdB = -1;
  ASSERT_TRUE(SyslogCapture::WaitFor("test fds "));
  // substr(9) drops "test fds ", so "test fds 7 8" leaves "7 8". The line "test fds open after
  // run" matches as well, but it is logged only after Run() returned, so front() is the right one.
  std::istringstream(SyslogCapture::Matching("test fds ").front().text.substr(9)) >> fdA >> fdB;
  EXPECT_NE(FdStatusFlags(manager.pid(), fdA) & O_NONBLOCK, 0) << "several descriptors are polled: non-blocking";
  EXPECT_NE(FdStatusFlags(manager.pid(), fdB) & O_NONBLOCK, 0);

  if (secondHandler) {
    EXPECT_EQ(Ask(b, "two"), "B two");
    EXPECT_EQ(Ask(a, "echo three"), "three");
    EXPECT_FALSE(SyslogCapture::Contains("Invalid runner found"));
  } else {
    // Checked before any request is made, so the error belongs to the start and not to a
    // connection.
    EXPECT_EQ(CountMessage("Invalid runner found", LOG_ERR), 1) << SyslogCapture::Dump();
    // A connection on the descriptor without a handler ends unanswered; its child ends and is replaced.
    EXPECT_EQ(Ask(b, "two"), "");
    ASSERT_TRUE(SyslogCapture::WaitFor(" exited with code 1", LOG_ERR)) << SyslogCapture::Dump();
    // The line about the exit was awaited first, otherwise the count of 2 could still include the
    // child that is about to end.
    EXPECT_TRUE(manager.WaitForChildren(2));
    EXPECT_EQ(Ask(a, "echo three"), "three");
  }
  EXPECT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM)));
  // The 1 is the result of both fcntl() checks together: it would be 0 if Run() had closed either
  // descriptor.
  EXPECT_TRUE(SyslogCapture::Contains("test fds open after run: 1"));
}

INSTANTIATE_TEST_SUITE_P(Cases, MapForm,
                         ::testing::Values(MapCase{"TwoHandlers", true}, MapCase{"OneEmptyHandler", false}),
                         [](auto const& info) { return std::string(info.param.name); });

// ---- detached ----

class DetachedManager : public PreforkSignals {
 protected:
  // A detached master loses its parent when the launcher exits. As subreaper the test process
  // adopts it and can wait for it and read its exit status. The base SetUp() must be called by
  // hand because this one overrides it.
  void SetUp() override {
    PreforkSignals::SetUp();
    zdtest::BecomeSubreaper();
  }

  // Runs a detached manager from a forked launcher; the launcher's wait status.
  std::optional<int> Launch(Json::Value const& config) {
    // If Run() came back in the launcher, the exit status would be 7. A successful start is
    // expected to give 0, so the two cannot be confused.
    zdtest::ForkedProcess launcher([config] {
      SocketProcessManager manager;
      manager.Init(DaemonConfig(config));
      manager.onKillHandler([](int signo) { syslog(LOG_INFO, "test kill callback %d", signo); });
      manager.Run(&CommandHandler);
      syslog(LOG_INFO, "test run returned in %d", getpid());
      return 7;
    });
    // Kept in the fixture because the launcher object ends with this call, while the tests still
    // compare its pid with that of the detached process.
    launcherPid_ = launcher.pid();
    return launcher.Wait(seconds(20));
  }

  pid_t launcherPid_ = 0;
};

TEST_F(DetachedManager, CallerExitsOnceThePidFileIsWrittenAndTheStopRemovesIt) {
  Json::Value v = BaseConfig(dir_);
  v["daemonize"] = true;
  auto status = Launch(v);
  // The status is empty if the launcher did not end in time, so it is tested before it is
  // dereferenced.
  ASSERT_TRUE(status && WIFEXITED(*status)) << SyslogCapture::Dump();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << SyslogCapture::Dump();
  pid_t const master = zdtest::ReadPidFile(dir_.File("spm.pid"));
  ASSERT_GT(master, 0) << "the pid file exists when the caller has exited";
  // Held until the end of the master has been collected. From then on the system may give the pid
  // to another process, hence Release() directly after the wait.
  zdtest::PidGuard guard(master);
  EXPECT_NE(master, launcherPid_);
  // A process whose session id is its own pid leads a session, so the master no longer belongs to
  // that of the launcher.
  EXPECT_EQ(getsid(master), master);
  EXPECT_GT(AskPid(dir_.File("spm.sock")), 0) << "serving once the caller has exited";
  // One child serving does not mean the other is forked yet: a loaded machine may hold it back a while.
  std::vector<pid_t> children;
  // The condition stores the list it tests, so the message below can show the last count and the
  // final check can go through the same pids.
  EXPECT_TRUE(zdtest::WaitUntil([&] { return (children = zdtest::ChildrenOf(master)).size() == 2; }))
      << children.size() << " children";

  ASSERT_EQ(kill(master, SIGTERM), 0);
  auto ended = zdtest::WaitForExit(master, seconds(20));
  ASSERT_TRUE(ended) << SyslogCapture::Dump();
  guard.Release();
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
  EXPECT_NE(access(dir_.File("spm.pid").c_str(), F_OK), 0) << "the pid file this process wrote is removed";
  EXPECT_EQ(SyslogCapture::Matching("test kill callback 15").size(), 1u);
  EXPECT_FALSE(SyslogCapture::Contains("test run returned")) << "a detached master exits instead of returning";
  for (pid_t child : children) EXPECT_FALSE(zdtest::IsRunning(child));
}

// Relative paths mean what they meant where the manager was set up, not under "/" after the detach.
TEST_F(DetachedManager, RelativePathsResolveAgainstTheDirectoryAtInit) {
  Json::Value v = BaseConfig(dir_);
  v["daemonize"] = true;
  v["sock_path"] = "relative.sock";
  v["pid_path"] = "relative.pid";
  std::string const dir = dir_.path();
  // The directory is changed in the launcher only, so the test process keeps its own. The status 2
  // tells a failed chdir() from a Run() that returned, which gives 7.
  zdtest::ForkedProcess launcher([v, dir] {
    if (chdir(dir.c_str()) != 0) return 2;
    SocketProcessManager manager;
    manager.Init(DaemonConfig(v));
    manager.Run(&CommandHandler);
    return 7;
  });
  auto status = launcher.Wait(seconds(20));
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << SyslogCapture::Dump();
  // Looked up by its full path, because the relative name would be resolved against the test's own
  // directory.
  pid_t const master = zdtest::ReadPidFile(dir_.File("relative.pid"));
  ASSERT_GT(master, 0) << "pid file in the starting directory";
  zdtest::PidGuard guard(master);
  EXPECT_GT(AskPid(dir_.File("relative.sock")), 0);
  ASSERT_EQ(kill(master, SIGTERM), 0);
  ASSERT_TRUE(zdtest::WaitForExit(master, seconds(20)));
  guard.Release();
  EXPECT_NE(access(dir_.File("relative.pid").c_str(), F_OK), 0);
  EXPECT_NE(access(dir_.File("relative.sock").c_str(), F_OK), 0) << "the socket file it bound goes too";
}

// `change` may alter the configuration or prepare the directory before the start. `message` is the
// error expected in the log, system error text included.
struct DetachedFailure {
  char const* name;
  std::function<void(Json::Value&, zdtest::TempDir const&)> change;
  std::string message;
};

// GoogleTest finds this function by the type of its argument and prints the short name instead of
// the raw bytes of the structure.
void PrintTo(DetachedFailure const& f, std::ostream* os) {
  *os << f.name;
}

class DetachedFailures : public DetachedManager, public ::testing::WithParamInterface<DetachedFailure> {};

TEST_P(DetachedFailures, FailTheCaller) {
  Json::Value v = BaseConfig(dir_);
  v["daemonize"] = true;
  GetParam().change(v, dir_);
  auto status = Launch(v);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_NE(WEXITSTATUS(*status), 0) << "a failed start is not reported as success";
  ASSERT_TRUE(SyslogCapture::WaitFor(GetParam().message, LOG_ERR)) << SyslogCapture::Dump();
  // With no pid file to read, the sender of the error line is the way to learn which process was
  // detached.
  auto failed = SyslogCapture::Matching(GetParam().message, LOG_ERR);
  pid_t const detached = failed.front().pid;
  EXPECT_NE(detached, launcherPid_) << "logged by the detached process";
  zdtest::PidGuard guard(detached);
  // The caller's failure status is not enough: the detached process itself must end too, or it
  // would linger unnoticed.
  EXPECT_TRUE(zdtest::WaitForExit(detached, seconds(10)));
  guard.Release();
  EXPECT_NE(access(dir_.File("spm.pid").c_str(), F_OK), 0) << "no pid file is left behind";
}

// The first case names a directory that does not exist, so the pid file cannot be created. The
// second puts a directory where the socket belongs: bind() finds the name taken, and unlink()
// cannot remove a directory.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetachedFailures,
    ::testing::Values(
        DetachedFailure{"PidFileUnwritable",
                        [](Json::Value& v, zdtest::TempDir const& d) { v["pid_path"] = d.File("missing/spm.pid"); },
                        "Failed to create daemon file [err: No such file or directory]"},
        DetachedFailure{"SocketUnbindable",
                        [](Json::Value&, zdtest::TempDir const& d) { mkdir(d.File("spm.sock").c_str(), 0700); },
                        "Failed to bind [err: Address already in use]"}),
    [](auto const& info) { return std::string(info.param.name); });

// ---- one instance per pid file in the foreground ----

// A second foreground master on the same pid file refuses while the first serves, and leaves the first
// its pid file and socket; once the first has stopped, a start serves again.
TEST_F(PreforkSignals, ForegroundMasterRefusesWhileAnotherServesOnItsPidFile) {
  Json::Value v = BaseConfig(dir_);
  ManagerProcess first(dir_, v, ManagerOptions{false, {}, {}});
  ASSERT_TRUE(first.WaitServing()) << SyslogCapture::Dump();
  std::string const pidPath = dir_.File("spm.pid");
  ASSERT_EQ(zdtest::ReadPidFile(pidPath), first.pid());

  Json::Value other = v;
  other["sock_path"] = dir_.File("other.sock");  // not even the socket in the way
  ManagerProcess second(dir_, other, ManagerOptions{false, {}, {}});
  // A refusal is an ordinary return from Run(), not a crash or a hang.
  EXPECT_TRUE(ReturnedFromRun(second.WaitExit())) << SyslogCapture::Dump();
  EXPECT_TRUE(LoggedError("Daemon alive. No need to start", second.pid())) << SyslogCapture::Dump();
  EXPECT_TRUE(second.Children().empty());
  EXPECT_NE(access(dir_.File("other.sock").c_str(), F_OK), 0) << "refused before its socket was bound";
  EXPECT_EQ(zdtest::ReadPidFile(pidPath), first.pid()) << "the serving master keeps its pid file";
  EXPECT_GT(AskPid(first.sockPath()), 0);

  EXPECT_TRUE(ReturnedFromRun(first.StopWith(SIGTERM)));
  // Checked before the third master starts, since that one writes a file of the same name.
  EXPECT_NE(access(pidPath.c_str(), F_OK), 0);
  ManagerProcess third(dir_, v, ManagerOptions{false, {}, {}});
  EXPECT_TRUE(third.WaitServing()) << SyslogCapture::Dump();
  EXPECT_EQ(zdtest::ReadPidFile(pidPath), third.pid());
  EXPECT_TRUE(ReturnedFromRun(third.StopWith(SIGTERM)));
}

// ---- a service supervisor's notification socket ----

TEST_F(PreforkSignals, ForegroundManagerNotifiesReadyStatusReloadWatchdogAndStop) {
  // Has to exist before the manager is started, so that the first message, READY=1, is not lost.
  zdtest::NotifySocket notify(dir_.File("notify"));
  // The value is in microseconds, so 0.2 seconds. The manager is started afterwards and inherits
  // the variable. Three WATCHDOG=1 messages are awaited below to show that they repeat.
  setenv("WATCHDOG_USEC", "200000", 1);
  Json::Value v = BaseConfig(dir_);
  v["min_worker"] = 2;
  ManagerProcess manager(dir_, v);
  ASSERT_TRUE(notify.WaitFor("READY=1")) << notify.Dump();
  ASSERT_TRUE(manager.WaitServing());
  ASSERT_TRUE(notify.WaitFor("STATUS=workers 2, busy 0, idle 2")) << notify.Dump();
  ASSERT_TRUE(notify.WaitUntil([](auto const& all) { return std::count(all.begin(), all.end(), "WATCHDOG=1") >= 3; }))
      << notify.Dump();
  ASSERT_EQ(kill(manager.pid(), SIGHUP), 0);
  // The first READY=1 came from the start, so the second marks the end of the reload. Stopping
  // earlier could cut the sequence short.
  ASSERT_TRUE(notify.WaitUntil([](auto const& all) { return std::count(all.begin(), all.end(), "READY=1") == 2; }))
      << notify.Dump();
  ASSERT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM))) << SyslogCapture::Dump();
  // Watchdog messages come at times of their own and would disturb the checks on the first and
  // last message.
  std::vector<std::string> got = notify.MessagesBesidesWatchdog();
  // At least READY, STATUS, RELOADING, the second READY and STOPPING.
  ASSERT_GE(got.size(), 5u) << notify.Dump();
  EXPECT_EQ(got.front(), "READY=1") << "nothing before the children serve";
  EXPECT_EQ(got.back(), "STOPPING=1");
  // Only the beginning is compared because the time after it differs from run to run.
  auto reloading = std::find_if(got.begin(), got.end(), [](auto const& m) { return m.rfind("RELOADING=1\nMONOTONIC_USEC=", 0) == 0; });
  ASSERT_NE(reloading, got.end()) << notify.Dump();
  // Searches from the reload message onwards, since the READY=1 of the start would otherwise
  // satisfy it.
  EXPECT_NE(std::find(reloading, got.end(), "READY=1"), got.end()) << "READY=1 again after the reload";
  // Rate-limited: every status line differs from the one before it.
  for (size_t i = 1; i < got.size(); ++i) EXPECT_FALSE(got[i] == got[i - 1] && got[i].rfind("STATUS=", 0) == 0);
}

TEST_F(DetachedManager, DetachedMasterNamesItselfAsTheMainProcess) {
  zdtest::NotifySocket notify(dir_.File("notify"));
  Json::Value v = BaseConfig(dir_);
  v["daemonize"] = true;
  auto status = Launch(v);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << SyslogCapture::Dump();
  pid_t const master = zdtest::ReadPidFile(dir_.File("spm.pid"));
  ASSERT_GT(master, 0);
  zdtest::PidGuard guard(master);
  // The status is awaited before the stop, because the list expected below contains it.
  ASSERT_TRUE(notify.WaitFor("STATUS=")) << notify.Dump();
  ASSERT_EQ(kill(master, SIGTERM), 0);
  ASSERT_TRUE(zdtest::WaitForExit(master, seconds(20)));
  guard.Release();
  // The supervisor knows only the launcher it started, which has already exited. The master
  // therefore sends its own pid along with READY=1, in one message of two lines.
  zdtest::ExpectNotifications(notify, {"MAINPID=" + std::to_string(master) + "\nREADY=1", "STATUS=workers 2, busy 0, idle 2",
                          "STOPPING=1"});
}

// ---- socket activation ----

TEST_F(PreforkSignals, ServesTheSocketPassedBySocketActivation) {
  std::string const passedPath = dir_.File("passed.sock");
  int passed = zdtest::ListenUnix(passedPath);
  ASSERT_NE(passed, -1);
  Json::Value v = BaseConfig(dir_);
  v["sock_path"] = dir_.File("unused.sock");
  ManagerOptions options;
  options.run = [passed](SocketProcessManager& manager) {
    // Called inside the manager's process because LISTEN_PID must name the process that takes the
    // sockets over, and that pid exists only after the fork.
    zdtest::PassSocketsAsActivation({passed});
    manager.Run(&CommandHandler);
  };
  ManagerProcess manager(dir_, v, options);
  // The manager holds its own inherited copy. An open one here would keep the socket listening
  // even after the manager had ended.
  close(passed);
  ASSERT_TRUE(manager.WaitForChildren(2)) << SyslogCapture::Dump();
  EXPECT_TRUE(zdtest::WaitUntil([&] { return AskPid(passedPath) > 0; })) << SyslogCapture::Dump();
  EXPECT_NE(access(dir_.File("unused.sock").c_str(), F_OK), 0) << "nothing bound at sock_path";
  ASSERT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM))) << SyslogCapture::Dump();
  EXPECT_EQ(access(passedPath.c_str(), F_OK), 0) << "the supervisor's socket file stays";
}

// The map form with the public helper: each passed socket, picked by its LISTEN_FDNAMES name, gets its
// own handler.
TEST_F(PreforkSignals, MapFormServesPassedSocketsPickedByName) {
  std::string const alphaPath = dir_.File("alpha.sock");
  std::string const betaPath = dir_.File("beta.sock");
  int alpha = zdtest::ListenUnix(alphaPath);
  int beta = zdtest::ListenUnix(betaPath);
  ASSERT_NE(alpha, -1);
  ASSERT_NE(beta, -1);
  ManagerOptions options;
  options.run = [alpha, beta](SocketProcessManager& manager) {
    // Passed in the opposite order to the variables, so a mix-up of names and positions would give
    // the wrong prefix in the replies.
    zdtest::PassSocketsAsActivation({beta, alpha}, "beta:alpha");
    // Builds one handler per name. The name is captured by copy, because the handler is called
    // long after this function has returned.
    auto answer = [](std::string const& name) {
      return [name](SPMWorkerData& data) {
        std::string request;
        if (io::PacketRead(data.GetTaskFd(), request)) io::PacketWrite(data.GetTaskFd(), name + ":" + request);
      };
    };
    std::vector<int> const alphas = PassedSockets("alpha");
    std::vector<int> const betas = PassedSockets("beta");
    // Read after both lookups, so it also shows that beta was still found although alpha had been
    // looked up before.
    bool const unset = getenv("LISTEN_FDS") == nullptr && getenv("LISTEN_PID") == nullptr;
    // An assertion failing in this process would not reach the test. Returning without Run() does:
    // no children appear, and WaitForChildren(2) fails.
    if (alphas.size() != 1 || betas.size() != 1 || !unset) return;
    manager.Run(SocketProcessManager::HandlerMap{{alphas[0], answer("alpha")}, {betas[0], answer("beta")}});
  };
  ManagerProcess manager(dir_, BaseConfig(dir_), options);
  close(alpha);
  close(beta);
  ASSERT_TRUE(manager.WaitForChildren(2)) << SyslogCapture::Dump();
  EXPECT_EQ(Ask(alphaPath, "x"), "alpha:x");
  EXPECT_EQ(Ask(betaPath, "y"), "beta:y");
  ASSERT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM))) << SyslogCapture::Dump();
}

}  // namespace

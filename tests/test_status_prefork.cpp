// The prefork manager's status: the snapshot under load against what the clients did, the status socket
// answering while every child is hung, the counters of time-out kills and crashes with the diagnosed
// time-out line, zantdaemon-status, and the recycling jitter spreading the children's restarts.
#include <stdio.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <thread>

#include "core/status_endpoint.h"
#include "server_status.h"
#include "status_check.h"
#include "test_socket_process_manager_harness.h"

namespace spmtest {
namespace {

// Runs zantdaemon-status on the status socket at path; out gets what it printed (both streams). Answers
// its exit status, -1 when it could not be run.
int RunStatusProgram(std::string const& path, std::string& out) {
  FILE* pipe = popen((std::string(ZD_STATUS_PROGRAM) + " " + path + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  int const status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using zdtest::FetchMetrics;
using zdtest::FetchSnapshot;
using zdtest::WaitForSnapshot;

using zantdaemon::status::FetchStatus;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class PreforkStatusTest : public ::testing::Test {
 protected:
  // A fixed pool of `workers` children (no growth, no idle retirement) with a status socket.
  Json::Value Config(int workers) {
    Json::Value v = FixedPool(dir_, workers);
    v["status_path"] = statusPath_;
    return v;
  }
  bool AllIdle(ServerStatus const& s, size_t workers) { return s.workers.size() == workers && s.pool.idle == workers; }

  zdtest::TempDir dir_;
  std::string const statusPath_ = dir_.File("status.sock");
};

TEST_F(PreforkStatusTest, SnapshotUnderLoadMatchesWhatTheClientsDid) {
  ManagerProcess manager(dir_, Config(4), ManagerOptions{false, {}, {}});
  ASSERT_TRUE(WaitForSnapshot(statusPath_, [&](ServerStatus const& s) { return AllIdle(s, 4); }))
      << SyslogCapture::Dump();
  constexpr int kRequests = 30;
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(Ask(manager.sockPath(), "echo x"), "x");
  Client first(manager.sockPath());
  Client second(manager.sockPath());
  std::set<long> const holding = {std::stol("0" + first.Ask("hold")), std::stol("0" + second.Ask("hold"))};

  auto snapshot = WaitForSnapshot(statusPath_, [](ServerStatus const& s) { return s.pool.busy == 2; });
  ASSERT_TRUE(snapshot);
  ServerStatus const& s = *snapshot;
  EXPECT_EQ(s.model, "prefork");
  EXPECT_EQ(s.pid, manager.pid());
  EXPECT_EQ(s.bounds.maxWorker, 4u);
  EXPECT_EQ(s.pool.total, 4u);
  EXPECT_EQ(s.pool.idle, 2u);
  EXPECT_EQ(s.counters[kTasksCompleted], static_cast<uint64_t>(kRequests));
  EXPECT_EQ(s.counters[kConnectionsAccepted], static_cast<uint64_t>(kRequests + 2));
  EXPECT_EQ(s.counters[kWorkerRestarts], 0u);
  std::set<long> busy;
  for (WorkerStatus const& w : s.workers)
    if (w.state == WorkerState::kBusy) busy.insert(w.pid);
  EXPECT_TRUE(zdtest::WorkerStateProblems(s).empty()) << testing::PrintToString(zdtest::WorkerStateProblems(s));
  EXPECT_EQ(zdtest::TasksServedByWorkers(s), static_cast<uint64_t>(kRequests))
      << "tasks served add up to the requests completed";
  EXPECT_EQ(busy, holding) << "the busy children are the two holding a connection";

  std::string const metrics = FetchMetrics(statusPath_);
  EXPECT_TRUE(zdtest::MetricsProblems(metrics).empty()) << metrics;
  EXPECT_EQ(zdtest::MetricValue(metrics, "zantdaemon_tasks_completed_total{model=\"prefork\"}"), kRequests);
  EXPECT_EQ(zdtest::MetricValue(metrics, "zantdaemon_workers{model=\"prefork\",state=\"busy\"}"), 2);
}

TEST_F(PreforkStatusTest, AnswersWhileEveryChildIsHung) {
  ManagerProcess manager(dir_, Config(2), ManagerOptions{false, {}, {}});
  ASSERT_TRUE(WaitForSnapshot(statusPath_, [&](ServerStatus const& s) { return AllIdle(s, 2); }));
  Client first(manager.sockPath());
  Client second(manager.sockPath());
  ASSERT_FALSE(first.Ask("hold").empty());
  ASSERT_FALSE(second.Ask("hold").empty());
  Client waiting(manager.sockPath());  // queued: no child left to take it
  ASSERT_TRUE(waiting.connected());
  EXPECT_EQ(zdtest::SnapshotsInARowProblem(statusPath_, 20, 2, 0), "");
  EXPECT_FALSE(FetchMetrics(statusPath_).empty());
}

// The prefork children's queue is the kernel's: with the only child busy, each further client waits in
// the listening socket's accept queue, and the status shows exactly as many there; the status page too.
TEST_F(PreforkStatusTest, ListenQueueDepthIsTheClientsNoChildTook) {
  ManagerProcess manager(dir_, Config(1), ManagerOptions{false, {}, {}});
  ASSERT_TRUE(WaitForSnapshot(statusPath_, [&](ServerStatus const& s) { return AllIdle(s, 1); }));
  Client holder(manager.sockPath());
  ASSERT_FALSE(holder.Ask("hold").empty());
  constexpr int kWaiting = 3;
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<Client>(manager.sockPath()));
    ASSERT_TRUE(waiting.back()->connected());
  }
  auto s = WaitForSnapshot(statusPath_, [](ServerStatus const& st) {
    return st.listenQueues.size() == 1 && st.listenQueues[0].depth == kWaiting;
  });
  ASSERT_TRUE(s) << "three clients in the kernel's queue";
  EXPECT_EQ(s->listenQueues[0].address, manager.sockPath());
  EXPECT_EQ(s->listenQueues[0].source, "sock_diag");
  EXPECT_GT(s->listenQueues[0].limit, kWaiting);
  EXPECT_EQ(s->oldestQueuedAgeMs, 0) << "the prefork manager keeps no queue of its own";

  std::string const metrics = FetchMetrics(statusPath_);
  EXPECT_TRUE(zdtest::MetricsProblems(metrics).empty()) << metrics;
  EXPECT_EQ(zdtest::MetricValue(metrics, "zantdaemon_listen_queue_depth{model=\"prefork\",listener=\"" +
                                             manager.sockPath() + "\"}"),
            kWaiting)
      << metrics;

  std::string out;
  ASSERT_EQ(RunStatusProgram(statusPath_, out), 0) << out;
  EXPECT_NE(out.find("listen queue " + manager.sockPath() + " 3/"), std::string::npos) << out;
}

// The stop waits for a child busy with a task (graceful passes a second apart); the status socket answers
// meanwhile, and the stop ends once the task does.
TEST_F(PreforkStatusTest, AnswersWhileTheStopWaitsForABusyChild) {
  ManagerProcess manager(dir_, Config(1));
  ASSERT_TRUE(WaitForSnapshot(statusPath_, [&](ServerStatus const& s) { return AllIdle(s, 1); }));
  auto holding = std::make_unique<Client>(manager.sockPath());
  pid_t const busy = static_cast<pid_t>(std::stol("0" + holding->Ask("hold")));
  ASSERT_GT(busy, 0);
  ASSERT_EQ(kill(manager.pid(), SIGTERM), 0);
  ASSERT_TRUE(SyslogCapture::WaitFor("kill child " + std::to_string(busy) + " with signal 12")) << SyslogCapture::Dump();
  auto s = FetchSnapshot(statusPath_);
  ASSERT_TRUE(s) << "answered while stopping";
  EXPECT_EQ(s->pool.busy, 1u);
  EXPECT_TRUE(zdtest::IsRunning(manager.pid()));
  holding.reset();  // the task ends, and the child with it
  EXPECT_TRUE(ReturnedFromRun(manager.WaitExit())) << SyslogCapture::Dump();
  EXPECT_EQ(CountMessage("kill child " + std::to_string(busy) + " with signal 15"), 0) << SyslogCapture::Dump();
}

TEST_F(PreforkStatusTest, TimeOutKillsAreDiagnosedAndCounted) {
  Json::Value config = Config(1);
  config["worker_timeout"] = 1;
  ManagerProcess manager(dir_, config, ManagerOptions{false, {}, {}});
  ASSERT_TRUE(WaitForSnapshot(statusPath_, [&](ServerStatus const& s) { return AllIdle(s, 1); }));
  Client sleeper(manager.sockPath(), 30);
  ASSERT_TRUE(sleeper.connected());
  EXPECT_EQ(sleeper.Ask("sleep 60"), "") << "the child is killed in the middle of its task";
  auto s = WaitForSnapshot(statusPath_, [](ServerStatus const& st) { return st.counters[kTimeoutKills] == 1; });
  ASSERT_TRUE(s) << SyslogCapture::Dump();
  // The line before the kill names the child, its task's age and where it waits.
  auto lines = SyslogCapture::Matching("task running for", LOG_WARNING);
  ASSERT_EQ(lines.size(), 1u) << SyslogCapture::Dump();
  EXPECT_NE(lines[0].text.find(" task running for "), std::string::npos) << lines[0].text;
  EXPECT_NE(lines[0].text.find(" s (time-out 1 s): name "), std::string::npos) << lines[0].text;
  EXPECT_NE(lines[0].text.find("worker, blocked in "), std::string::npos) << lines[0].text;
  EXPECT_NE(lines[0].text.find("state S (sleeping)"), std::string::npos) << lines[0].text;
  EXPECT_TRUE(SyslogCapture::Contains("execution timeout, terminating", LOG_WARNING));
  s = WaitForSnapshot(statusPath_, [](ServerStatus const& st) { return st.counters[kWorkerRestarts] == 1; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->counters[kAbnormalWorkerEnds], 0u) << "a time-out kill is the master's, not the child's failure";

  ASSERT_TRUE(WaitForSnapshot(statusPath_, [&](ServerStatus const& st) { return AllIdle(st, 1); }));
  Client crasher(manager.sockPath());
  crasher.Ask("exit 3");
  s = WaitForSnapshot(statusPath_, [](ServerStatus const& st) { return st.counters[kAbnormalWorkerEnds] == 1; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->counters[kWorkerRestarts], 2u);
}

TEST_F(PreforkStatusTest, StatusProgramPrintsOneLinePerChild) {
  Json::Value config = Config(2);
  config["status_mode"] = "0660";
  ManagerProcess manager(dir_, config, ManagerOptions{false, {}, {}});
  ASSERT_TRUE(WaitForSnapshot(statusPath_, [&](ServerStatus const& s) { return AllIdle(s, 2); }));
  struct stat info;
  ASSERT_EQ(lstat(statusPath_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0660u) << "status_mode";
  Client holder(manager.sockPath());
  std::string const held = holder.Ask("hold");
  ASSERT_FALSE(held.empty());
  ASSERT_TRUE(WaitForSnapshot(statusPath_, [](ServerStatus const& s) { return s.pool.busy == 1; }));
  std::string out;
  ASSERT_EQ(RunStatusProgram(statusPath_, out), 0) << out;
  EXPECT_NE(out.find("prefork server, pid " + std::to_string(manager.pid())), std::string::npos) << out;
  EXPECT_NE(out.find("workers 2: 1 idle, 1 busy"), std::string::npos) << out;
  std::istringstream lines(out);
  std::string line;
  int workerLines = 0;
  bool heldBusy = false;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string id, pid, state;
    words >> id >> pid >> state;
    if (state != "busy" && state != "idle") continue;
    ++workerLines;
    if (pid == held && state == "busy") heldBusy = true;
  }
  EXPECT_EQ(workerLines, 2) << out;
  EXPECT_TRUE(heldBusy) << out;

  out.clear();
  EXPECT_EQ(RunStatusProgram(dir_.File("nothing.sock"), out), 1) << out;
  EXPECT_NE(out.find("cannot connect to"), std::string::npos) << out;
}

// A status socket asked for but impossible to open refuses the start: nothing is forked, Run returns.
TEST_F(PreforkStatusTest, StatusSocketThatCannotBeOpenedRefusesTheStart) {
  Json::Value config = Config(2);
  config["status_path"] = dir_.File("missing/status.sock");
  ManagerProcess manager(dir_, config);  // trace on: a fork would log "child %d started"
  EXPECT_TRUE(ReturnedFromRun(manager.WaitExit(seconds(10)))) << SyslogCapture::Dump();
  EXPECT_TRUE(SyslogCapture::Contains("Status socket " + dir_.File("missing/status.sock") + " not opened", LOG_ERR));
  EXPECT_TRUE(PidsLogged("child ", " started").empty()) << "no child was forked";
}

// The master's pool maintenance keeps its pace however often the status socket is asked: surplus idle
// children are still retired, one per idle second, while a client polls without pause.
TEST_F(PreforkStatusTest, ConstantPollingLeavesThePoolMaintenanceItsPace) {
  Json::Value config = Config(1);
  config["max_worker"] = 6;
  config["min_free_worker"] = 1;
  config["max_free_worker"] = 2;
  ManagerProcess manager(dir_, config, ManagerOptions{false, {}, {}});
  ASSERT_TRUE(WaitForSnapshot(statusPath_, [&](ServerStatus const& s) { return s.pool.idle >= 1; }));
  {
    std::vector<std::unique_ptr<Client>> holders;
    for (int i = 0; i < 3; ++i) {
      holders.push_back(std::make_unique<Client>(manager.sockPath()));
      ASSERT_FALSE(holders.back()->Ask("hold").empty()) << SyslogCapture::Dump();
    }
  }
  // Three children served and are idle now, beyond the one idle child allowed: two are retired. The
  // snapshots are fetched back to back all the while.
  auto s = WaitForSnapshot(
      statusPath_, [](ServerStatus const& st) { return st.counters[kWorkerRestarts] >= 2; }, seconds(15));
  ASSERT_TRUE(s);
  EXPECT_GE(s->counters[kWorkerRestarts], 2u) << SyslogCapture::Dump();
}

// One GET /status as a client that only reads the answer: true when it came.
bool AskStatusRaw(std::string const& path) {
  int const fd = zdtest::ConnectUnix(path);
  if (fd < 0) return false;
  static char const kRequest[] = "GET /status HTTP/1.0\r\n\r\n";
  bool answered = write(fd, kRequest, sizeof kRequest - 1) == static_cast<ssize_t>(sizeof kRequest - 1);
  char buffer[4096];
  ssize_t got = 0;
  size_t total = 0;
  while (answered && (got = read(fd, buffer, sizeof buffer)) > 0) total += static_cast<size_t>(got);
  close(fd);
  return answered && got == 0 && total > 0;
}

// Four clients ask the status socket without pause, so that the master's loop always has an event
// waiting: killed children are still reaped and replaced at once, and a task that overruns
// worker_timeout is still ended on time.
TEST_F(PreforkStatusTest, PollingWithoutPauseLeavesReapingAndTimeOutsTheirPace) {
  Json::Value config = Config(2);
  config["worker_timeout"] = 1;
  ManagerProcess manager(dir_, config, ManagerOptions{false, {}, {}});
  ASSERT_TRUE(WaitForSnapshot(statusPath_, [&](ServerStatus const& s) { return AllIdle(s, 2); }));
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 4; ++i) {
    pollers.emplace_back([&] {
      while (!stop.load())
        if (AskStatusRaw(statusPath_)) ++answered;
    });
  }
  auto const joinPollers = [&] {
    stop.store(true);
    for (auto& poller : pollers) poller.join();
  };
  bool const polling = zdtest::WaitUntil([&] { return answered.load() >= 40; });

  // Each round kills every child; the round ends once the dead are reaped and two new children live.
  double slowestRefill = 0;
  for (int round = 0; polling && round < 3; ++round) {
    std::vector<pid_t> const killed = manager.Children();
    if (killed.size() != 2) {
      ADD_FAILURE() << killed.size() << " children before round " << round;
      break;
    }
    for (pid_t pid : killed) kill(pid, SIGKILL);
    auto const start = Clock::now();
    bool const refilled = zdtest::WaitUntil(
        [&] {
          for (pid_t pid : killed)
            if (zdtest::ProcessState(pid) != '?') return false;  // alive, or a zombie not yet reaped
          return manager.Children().size() == 2;
        },
        seconds(10));
    slowestRefill = std::max(slowestRefill, SecondsSince(start));
    EXPECT_TRUE(refilled) << "round " << round;
  }
  // A task that sleeps far beyond worker_timeout 1 is ended by the next scan after its second is over.
  double timedOutAfter = 0;
  if (polling) {
    Client sleeper(manager.sockPath(), 20);
    auto const start = Clock::now();
    EXPECT_EQ(sleeper.Ask("sleep 15"), "") << "the child is killed in the middle of its task";
    timedOutAfter = SecondsSince(start);
  }
  joinPollers();
  ASSERT_TRUE(polling) << "the status socket answered " << answered.load() << " requests";
  std::printf("polled without pause (%d answers): slowest refill %.3f s, time-out kill after %.3f s\n",
              answered.load(), slowestRefill, timedOutAfter);
  EXPECT_LT(slowestRefill, 1.0);
  EXPECT_LT(timedOutAfter, 1 + 2.5);
}

// With a quota of 2 and a jitter of 6 each child serves 2 to 8 tasks before it is replaced, and children
// started one after another do not all end after the same number.
TEST_F(PreforkStatusTest, JitterSpreadsTheChildrensRestarts) {
  Json::Value config = Config(1);
  config["task_per_worker"] = 2;
  config["task_per_worker_jitter"] = 6;
  ManagerProcess manager(dir_, config, ManagerOptions{false, {}, {}});
  ASSERT_TRUE(WaitForSnapshot(statusPath_, [&](ServerStatus const& s) { return AllIdle(s, 1); }));
  std::vector<pid_t> served;
  for (int i = 0; i < 80; ++i) {
    pid_t pid = 0;
    ASSERT_TRUE(zdtest::WaitUntil([&] { return (pid = AskPid(manager.sockPath())) > 0; })) << "request " << i;
    served.push_back(pid);
  }
  std::vector<int> lifetimes;  // tasks per child, the last (unfinished) child left out
  int run = 1;
  for (size_t i = 1; i < served.size(); ++i) {
    if (served[i] == served[i - 1]) {
      ++run;
    } else {
      lifetimes.push_back(run);
      run = 1;
    }
  }
  ASSERT_GE(lifetimes.size(), 8u);
  std::set<int> const distinct(lifetimes.begin(), lifetimes.end());
  for (int tasks : lifetimes) {
    EXPECT_GE(tasks, 2);
    EXPECT_LE(tasks, 8);
  }
  EXPECT_GE(distinct.size(), 3u) << "lifetimes spread over 2..8";
}

}  // namespace
}  // namespace spmtest

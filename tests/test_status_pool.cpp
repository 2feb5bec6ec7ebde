// The worker-pool daemon's status, with thread workers and with process workers: the snapshot under load
// against what the clients did, the status socket answering while every worker is hung and connections
// queue, and the diagnosed and counted time-out kill.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "core/status_endpoint.h"
#include "io_utils.h"
#include "pool_daemon.h"
#include "pool_daemon_test.h"
#include "server_status.h"
#include "socket_daemon.h"
#include "status_check.h"
#include "syslog_capture.h"

using namespace zantdaemon;
using zantdaemon::status::FetchStatus;
using zdtest::SyslogCapture;

namespace {

using zdtest::FetchMetrics;
using zdtest::FetchSnapshot;
using zdtest::WaitForSnapshot;

using std::chrono::milliseconds;
using std::chrono::seconds;

// One request packet per connection: "hold" answers "held" and keeps the worker until the client
// closes; "sleep N" answers after N seconds; anything else is echoed.
void Handler(int fd) {
  std::string request;
  if (!io::PacketRead(fd, request)) return;
  if (request == "hold") {
    io::PacketWrite(fd, "held");
    char byte;
    while (recv(fd, &byte, 1, 0) > 0) {
    }
    return;
  }
  if (request.rfind("sleep ", 0) == 0) sleep(static_cast<unsigned>(std::stoul(request.substr(6))));
  io::PacketWrite(fd, request);
}

// A connection that has sent "hold" and holds its worker until it goes.
class Holder {
 public:
  explicit Holder(zdtest::PoolDaemon const& daemon) : fd_(daemon.Connect()) {
    std::string reply;
    held_ = fd_ >= 0 && io::PacketWrite(fd_, "hold") && io::PacketRead(fd_, reply) && reply == "held";
  }
  ~Holder() {
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// Nothing in flight: every connection accepted so far has been served to its end.
bool Settled(ServerStatus const& s) {
  return s.pool.busy == 0 && s.pool.queued == 0 && s.counters[kConnectionsAccepted] == s.counters[kTasksCompleted];
}

class PoolStatusTest : public ::testing::TestWithParam<std::string> {
 protected:
  PoolStatusTest() : daemon_(GetParam()) {}

  // A fixed pool of `workers` with a status socket.
  void Launch(int workers) {
    Json::Value& config = daemon_.Config();
    config["min_worker"] = workers;
    config["max_worker"] = workers;
    config["min_free_worker"] = 1;
    config["max_free_worker"] = workers;
    config["status_path"] = statusPath_;
    ASSERT_GT(daemon_.Launch(&Handler), 0);
    ASSERT_TRUE(WaitForSnapshot(statusPath_, [&](ServerStatus const& s) {
      return Settled(s) && s.pool.idle == static_cast<unsigned long>(workers);
    })) << SyslogCapture::Dump();
  }

  zdtest::TempDir dir_;
  std::string const statusPath_ = dir_.File("status.sock");
  zdtest::PoolDaemon daemon_;
};

TEST_P(PoolStatusTest, SnapshotUnderLoadMatchesWhatTheClientsDid) {
  Launch(3);
  ServerStatus const before = *FetchSnapshot(statusPath_);
  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(daemon_.Ask("echo"), "echo");
  Holder first(daemon_);
  Holder second(daemon_);
  ASSERT_TRUE(first.held() && second.held());

  auto snapshot = WaitForSnapshot(statusPath_, [&](ServerStatus const& s) {
    return s.pool.busy == 2 && s.counters[kTasksCompleted] == before.counters[kTasksCompleted] + kRequests;
  });
  ASSERT_TRUE(snapshot);
  ServerStatus const& s = *snapshot;
  EXPECT_EQ(s.model, "worker-pool");
  EXPECT_EQ(s.pid, daemon_.Pid());
  EXPECT_EQ(s.bounds.maxWorker, 3u);
  EXPECT_EQ(s.pool.total, 3u);
  EXPECT_EQ(s.pool.idle, 1u);
  EXPECT_EQ(s.counters[kConnectionsAccepted] - before.counters[kConnectionsAccepted],
            static_cast<uint64_t>(kRequests + 2));
  EXPECT_EQ(s.counters[kWorkerRestarts], 0u);
  for (WorkerStatus const& w : s.workers) {
    if (GetParam() == "prefork") {
      EXPECT_GT(w.pid, 0) << "a process worker shows its child";
    } else {
      EXPECT_EQ(w.pid, 0);
    }
  }
  EXPECT_TRUE(zdtest::WorkerStateProblems(s).empty()) << testing::PrintToString(zdtest::WorkerStateProblems(s));
  // Every task served, the two running included, is one a worker counted.
  EXPECT_EQ(zdtest::TasksServedByWorkers(s), s.counters[kTasksCompleted] + 2);

  int code = 0;
  std::string metrics, error;
  ASSERT_TRUE(FetchStatus(statusPath_, "/metrics", seconds(2), code, metrics, error)) << error;
  EXPECT_TRUE(zdtest::MetricsProblems(metrics).empty()) << metrics;
  EXPECT_EQ(zdtest::MetricValue(metrics, "zantdaemon_workers{model=\"worker-pool\",state=\"busy\"}"), 2);
}

TEST_P(PoolStatusTest, AnswersWhileEveryWorkerIsHung) {
  Launch(2);
  Holder first(daemon_);
  Holder second(daemon_);
  ASSERT_TRUE(first.held() && second.held());
  std::vector<int> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(daemon_.Connect());
  auto s = WaitForSnapshot(statusPath_, [](ServerStatus const& st) { return st.pool.queued == 3; });
  ASSERT_TRUE(s) << "three connections wait for a worker";
  EXPECT_EQ(zdtest::SnapshotsInARowProblem(statusPath_, 20, 2, 0), "");
  for (int fd : queued) close(fd);
}

// The queue's figures: how long the oldest queued connection has waited, and the listening socket's
// kernel queue (the daemon accepts whatever comes, so it is empty there) with its limit.
TEST_P(PoolStatusTest, ShowsTheOldestQueuedWaitAndTheListenQueue) {
  Launch(1);
  Holder holder(daemon_);
  ASSERT_TRUE(holder.held());
  std::vector<int> queued;
  for (int i = 0; i < 2; ++i) queued.push_back(daemon_.Connect());
  auto s = WaitForSnapshot(statusPath_,
                           [](ServerStatus const& st) { return st.pool.queued == 2 && st.oldestQueuedAgeMs >= 300; });
  ASSERT_TRUE(s) << "two connections wait, the oldest for a while";
  EXPECT_LT(s->oldestQueuedAgeMs, 60000);
  ASSERT_EQ(s->listenQueues.size(), 1u);
  ListenQueueStatus const& listen = s->listenQueues[0];
  EXPECT_EQ(listen.address, daemon_.SockPath());
  EXPECT_EQ(listen.source, "sock_diag");
  EXPECT_EQ(listen.depth, 0) << "every connection is taken into the daemon's own queue";
  EXPECT_GT(listen.limit, 0);

  std::string const metrics = FetchMetrics(statusPath_);
  EXPECT_TRUE(zdtest::MetricsProblems(metrics).empty()) << metrics;
  EXPECT_GE(zdtest::MetricValue(metrics, "zantdaemon_oldest_queued_age_seconds{model=\"worker-pool\"}").value_or(0),
            0.3)
      << metrics;
  std::string const listener = "{model=\"worker-pool\",listener=\"" + daemon_.SockPath() + "\"}";
  EXPECT_EQ(zdtest::MetricValue(metrics, "zantdaemon_listen_queue_limit" + listener), listen.limit) << metrics;
  for (int fd : queued) close(fd);
}

TEST_P(PoolStatusTest, TimeOutKillsAreDiagnosedAndCounted) {
  daemon_.Config()["worker_timeout"] = 1;
  Launch(2);
  int sleeper = daemon_.Connect();
  ASSERT_GE(sleeper, 0);
  ASSERT_TRUE(io::PacketWrite(sleeper, "sleep 30"));
  // Past its time-out; the monitor looks at time-outs when a worker finishes a task.
  ASSERT_TRUE(WaitForSnapshot(statusPath_, [](ServerStatus const& s) {
    for (WorkerStatus const& w : s.workers)
      if (w.currentTaskAge >= 2) return true;
    return false;
  }));
  ASSERT_EQ(daemon_.Ask("echo"), "echo");
  auto s = WaitForSnapshot(statusPath_, [](ServerStatus const& st) { return st.counters[kTimeoutKills] == 1; });
  close(sleeper);
  ASSERT_TRUE(s) << SyslogCapture::Dump();
  EXPECT_GE(s->counters[kWorkerRestarts], 1u);
  auto lines = SyslogCapture::Matching("task running for", LOG_WARNING);
  ASSERT_EQ(lines.size(), 1u) << SyslogCapture::Dump();
  EXPECT_NE(lines[0].text.find(" s (time-out 1 s): name "), std::string::npos) << lines[0].text;
  if (GetParam() == "worker") {
    EXPECT_NE(lines[0].text.find("name zd-worker-"), std::string::npos) << "a thread is named after its worker";
  }
  EXPECT_NE(lines[0].text.find("state S (sleeping)"), std::string::npos) << lines[0].text;
  EXPECT_TRUE(SyslogCapture::Contains("timeout [1], restart it", LOG_ERR));
}

// A status socket asked for but impossible to open refuses the start: Run returns without serving.
TEST_P(PoolStatusTest, StatusSocketThatCannotBeOpenedRefusesTheStart) {
  Json::Value config = daemon_.Config();
  config["daemonize"] = false;
  config["status_path"] = dir_.File("missing/status.sock");
  zdtest::ForkedProcess run([config] {
    SocketDaemon daemon{DaemonConfig(config)};
    daemon.Init();
    daemon.onTaskHandler(&Handler);
    daemon.Run();
    return daemon.HasServed() ? 1 : 0;
  });
  auto status = run.Wait();
  ASSERT_TRUE(status && WIFEXITED(*status)) << SyslogCapture::Dump();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "Run returned without serving";
  EXPECT_TRUE(SyslogCapture::Contains("Status socket " + dir_.File("missing/status.sock") + " not opened", LOG_ERR));
}

INSTANTIATE_TEST_SUITE_P(BothModes, PoolStatusTest, ::testing::Values("worker", "prefork"), zdtest::ModeName());

}  // namespace

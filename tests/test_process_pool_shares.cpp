// The child-process workers' monitor in shares (monitor_threads N > 1): the setting as read and checked,
// and daemons whose every share serves, hands its own finishing workers the queue, restarts its own stuck
// child, and that renew and stop with all their monitors. Real daemons on a unix socket, real clients,
// every wait bounded.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_config.h"
#include "fixtures.h"
#include "core/config_check.h"
#include "core/status_counters.h"
#include "core/unique_fd.h"
#include "io_utils.h"
#include "json/value.h"
#include "pool_daemon.h"
#include "server_status.h"
#include "status_check.h"
#include "syslog_capture.h"

using namespace zantdaemon;
using std::chrono::milliseconds;
using std::chrono::seconds;
using zdtest::SyslogCapture;

namespace {

// "pid": answers the child's pid. "hold": answers it once the file `release` exists (at most 20 s).
// "hang": never answers.
void Handler(int fd, std::string const& release) {
  std::string request;
  if (!io::PacketRead(fd, request)) return;
  if (request == "hang") {
    for (;;) pause();
  }
  if (request == "hold") {
    auto const deadline = std::chrono::steady_clock::now() + seconds(20);
    while (access(release.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(5));
  }
  io::PacketWrite(fd, std::to_string(getpid()));
}

// The client's connection with its request sent.
UniqueFd Send(zdtest::PoolDaemon const& daemon, std::string const& request) {
  UniqueFd fd(daemon.Connect());
  if (fd) io::PacketWrite(fd.get(), request);
  return fd;
}

// The reply on fd within `limit`; "" when none came.
std::string ReplyOf(int fd, milliseconds limit) {
  struct pollfd readable = {fd, POLLIN, 0};
  std::string reply;
  if (poll(&readable, 1, static_cast<int>(limit.count())) != 1 || !io::PacketRead(fd, reply)) return "";
  return reply;
}

std::size_t CountLines(std::string const& fragment) {
  return SyslogCapture::Matching(fragment).size();
}

class ProcessPoolShares : public ::testing::Test {
 protected:
  ProcessPoolShares() : daemon_("prefork") {
    SyslogCapture::Clear();
    daemon_.Config()["status_path"] = StatusPath();
  }
  // A pool fixed at `workers` children watched by `shares` monitors.
  pid_t Launch(unsigned workers, unsigned shares) {
    daemon_.Config()["min_worker"] = workers;
    daemon_.Config()["max_worker"] = workers;
    daemon_.Config()["min_free_worker"] = 1u;
    daemon_.Config()["max_free_worker"] = workers;
    daemon_.Config()["monitor_threads"] = shares;
    std::string const release = Release();
    pid_t const pid = daemon_.Launch([release](int fd) { Handler(fd, release); });
    if (pid > 0) {
      EXPECT_TRUE(zdtest::WaitUntil([&] { return zdtest::ChildrenOf(pid).size() == workers; }));
    }
    return pid;
  }
  std::string StatusPath() const { return daemon_.Dir() + "/status.sock"; }
  std::string Release() const { return daemon_.Dir() + "/release"; }

  zdtest::PoolDaemon daemon_;
};

}  // namespace

TEST(MonitorThreadsSetting, DefaultsToOneAndIsCheckedForTheModelItServes) {
  auto configWith = [](char const* mode, Json::Value monitors) {
    Json::Value v;
    v["pid_path"] = "/tmp/x.pid";
    v["mode"] = mode;
    if (!monitors.isNull()) v["monitor_threads"] = monitors;
    return DaemonConfig(v);
  };
  EXPECT_EQ(configWith("prefork", Json::Value()).GetMonitorThreads(), 1u);
  EXPECT_EQ(configWith("prefork", 4u).GetMonitorThreads(), 4u);
  struct Case {
    char const* mode;
    unsigned monitors;
    config::ServerModel model;
    char const* error;    // "" when none
    char const* warning;  // "" when none
  } const cases[] = {
      {"prefork", 64, config::ServerModel::kWorkerPool, "", ""},
      {"prefork", 65, config::ServerModel::kWorkerPool, "monitor_threads 65 is above 64", ""},
      {"worker", 2, config::ServerModel::kWorkerPool, "", "monitor_threads 2 has no effect but with"},
      {"prefork", 2, config::ServerModel::kPrefork, "", "monitor_threads 2 has no effect but with"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.monitors));
    config::ConfigReport const report = config::CheckConfig(configWith(c.mode, c.monitors), c.model);
    auto has = [](std::vector<std::string> const& texts, std::string const& fragment) {
      return std::any_of(texts.begin(), texts.end(),
                         [&](std::string const& t) { return t.find(fragment) != std::string::npos; });
    };
    EXPECT_EQ(has(report.errors, "monitor_threads"), *c.error != '\0');
    if (*c.error != '\0') {
      EXPECT_TRUE(has(report.errors, c.error));
    }
    EXPECT_EQ(has(report.warnings, "monitor_threads"), *c.warning != '\0');
    if (*c.warning != '\0') {
      EXPECT_TRUE(has(report.warnings, c.warning));
    }
  }
}

// 18 clients on 6 workers in 3 shares: 6 are served at once, 12 wait in the queue; each share's monitor
// reads its own workers' finish messages and hands them the queued connections. Every child serves, every
// client is answered, and the counters add up.
TEST_F(ProcessPoolShares, EveryShareServesAndHandsItsOwnFinishingWorkersTheQueue) {
  pid_t const pid = Launch(6, 3);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(CountLines("start pool monitor"), 3u) << SyslogCapture::Dump();
  std::vector<pid_t> const children = zdtest::ChildrenOf(pid);
  auto const before = zdtest::WaitForSnapshot(StatusPath(), [](ServerStatus const& s) { return s.pool.busy == 0; });
  ASSERT_TRUE(before);
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 18; ++i) {
    clients.push_back(Send(daemon_, "hold"));
    ASSERT_TRUE(clients.back());
  }
  ASSERT_TRUE(zdtest::WaitForSnapshot(StatusPath(), [](ServerStatus const& s) {
    return s.pool.busy == 6 && s.pool.queued == 12;
  })) << "six served and twelve queued";
  { std::ofstream(Release()) << "go"; }
  std::set<std::string> servers;
  for (UniqueFd& client : clients) {
    std::string const reply = ReplyOf(client.get(), seconds(20));
    ASSERT_FALSE(reply.empty()) << "a client was left without its reply";
    servers.insert(reply);
  }
  std::set<std::string> expected;
  for (pid_t child : children) expected.insert(std::to_string(child));
  EXPECT_EQ(servers, expected) << "every child, of every share, served";
  uint64_t const done = before->counters[kTasksCompleted] + 18;
  auto const settled = zdtest::WaitForSnapshot(StatusPath(), [done](ServerStatus const& s) {
    return s.pool.busy == 0 && s.pool.queued == 0 && s.counters[kTasksCompleted] == done;
  });
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->counters[kTasksCompleted], done);
  EXPECT_EQ(settled->counters[kConnectionsAccepted], before->counters[kConnectionsAccepted] + 18);
  EXPECT_EQ(settled->counters[kWorkerRestarts], before->counters[kWorkerRestarts]);
  EXPECT_EQ(zdtest::ChildrenOf(pid), children) << "no child was replaced";
}

// Each share judges its own workers' time-outs: a child stuck in the second share is restarted as one in
// the first, and the pool serves on.
TEST_F(ProcessPoolShares, AStuckChildOfALaterShareIsRestartedOnItsTimeOut) {
  daemon_.Config()["worker_timeout"] = 1u;
  pid_t const pid = Launch(2, 2);
  ASSERT_GT(pid, 0);
  std::vector<pid_t> const before = zdtest::ChildrenOf(pid);
  UniqueFd first = Send(daemon_, "hang");  // worker 0, share 0
  ASSERT_TRUE(zdtest::WaitForSnapshot(StatusPath(), [](ServerStatus const& s) { return s.pool.busy == 1; }));
  UniqueFd second = Send(daemon_, "hang");  // worker 1, share 1
  ASSERT_TRUE(SyslogCapture::WaitFor("worker[1] timeout [1], restart it", LOG_ERR, seconds(15)))
      << SyslogCapture::Dump();
  ASSERT_TRUE(SyslogCapture::WaitFor("worker[0] timeout [1], restart it", LOG_ERR, seconds(15)))
      << SyslogCapture::Dump();
  ASSERT_TRUE(zdtest::WaitUntil([&] {
    std::vector<pid_t> now = zdtest::ChildrenOf(pid);
    return now.size() == 2 && std::none_of(now.begin(), now.end(), [&](pid_t c) {
             return std::find(before.begin(), before.end(), c) != before.end();
           });
  })) << "both stuck children replaced";
  EXPECT_FALSE(daemon_.Ask("pid").empty());
  auto const s = zdtest::WaitForSnapshot(StatusPath(), [](ServerStatus const& st) { return st.pool.busy == 0; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->counters[kTimeoutKills], 2u);
}

// SIGHUP renews the children of every share; SIGTERM stops every monitor and every child.
TEST_F(ProcessPoolShares, SighupRenewsEveryShareAndAStopEndsEveryMonitorAndChild) {
  pid_t const pid = Launch(4, 2);
  ASSERT_GT(pid, 0);
  std::vector<pid_t> const before = zdtest::ChildrenOf(pid);
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_TRUE(zdtest::WaitUntil([&] {
    std::vector<pid_t> now = zdtest::ChildrenOf(pid);
    return now.size() == 4 && std::none_of(now.begin(), now.end(), [&](pid_t c) {
             return std::find(before.begin(), before.end(), c) != before.end();
           });
  })) << "every child of both shares renewed";
  // The renewed children are watched: each serves and is freed again.
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(Send(daemon_, "pid"));
  for (UniqueFd& client : clients) EXPECT_FALSE(ReplyOf(client.get(), seconds(10)).empty());
  std::vector<pid_t> const renewed = zdtest::ChildrenOf(pid);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(zdtest::WaitForExit(pid, seconds(20))) << SyslogCapture::Dump();
  ASSERT_TRUE(zdtest::WaitUntil([&] {
    return std::none_of(renewed.begin(), renewed.end(), [](pid_t c) { return zdtest::IsRunning(c); });
  })) << "no child outlives the daemon";
  EXPECT_TRUE(SyslogCapture::WaitUntil(
      [](std::vector<zdtest::LogLine> const&) { return CountLines("stop pool montor") == 2; }))
      << SyslogCapture::Dump();
}

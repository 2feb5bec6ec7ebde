// The worker-pool daemon's accept side: the parallel form (accept_loops: several loops on one listening
// socket) and the direct hand-over of a connection to an idle worker on the accepting thread. Real
// daemons on unix sockets, real clients, every wait bounded. The fault suite runs in the parallel form as
// well (CTest's `parallel/` tests, tests/support/pool_daemon.h).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_config.h"
#include "fixtures.h"
#include "core/config_check.h"
#include "io_utils.h"
#include "json/value.h"
#include "pool_daemon.h"
#include "pool_daemon_test.h"
#include "syslog_capture.h"

using namespace zantdaemon;
using zdtest::SyslogCapture;

namespace {

void Echo(int fd) {
  std::string request;
  if (io::PacketRead(fd, request)) io::PacketWrite(fd, request);
}

std::string ReadLine(std::string const& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::vector<pid_t> ThreadIds(pid_t pid) {
  std::vector<pid_t> tids;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return tids;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
  }
  closedir(dir);
  return tids;
}

// The names of the process's threads (/proc/PID/task/TID/comm).
std::multiset<std::string> ThreadNames(pid_t pid) {
  std::multiset<std::string> names;
  for (pid_t tid : ThreadIds(pid)) names.insert(ReadLine("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm"));
  return names;
}

// The voluntary context switches (sleeps) of every thread of the process but its workers.
long NonWorkerSleeps(pid_t pid) {
  long sum = 0;
  for (pid_t tid : ThreadIds(pid)) {
    std::string const dir = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    if (ReadLine(dir + "/comm").rfind("zd-worker-", 0) == 0) continue;
    std::ifstream status(dir + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sum += std::stol(line.substr(24));
    }
  }
  return sum;
}

Json::Value ConfigWith(char const* key, unsigned value) {
  Json::Value v;
  v["pid_path"] = "/tmp/unused.pid";
  v[key] = value;
  return v;
}

}  // namespace

TEST(AcceptLoopsConfig, DefaultsToOneIsBoundedAndMeansNothingToThePreforkManager) {
  Json::Value v;
  v["pid_path"] = "/tmp/unused.pid";
  EXPECT_EQ(DaemonConfig(v).GetAcceptLoops(), 1u);
  EXPECT_EQ(DaemonConfig(ConfigWith("accept_loops", 8)).GetAcceptLoops(), 8u);

  config::ConfigReport const ok = config::CheckConfig(DaemonConfig(ConfigWith("accept_loops", 64)), config::ServerModel::kWorkerPool);
  EXPECT_TRUE(ok.errors.empty() && ok.warnings.empty());
  config::ConfigReport const tooMany =
      config::CheckConfig(DaemonConfig(ConfigWith("accept_loops", 65)), config::ServerModel::kWorkerPool);
  ASSERT_EQ(tooMany.errors.size(), 1u);
  EXPECT_NE(tooMany.errors[0].find("accept_loops 65 is above 64"), std::string::npos);
  config::ConfigReport const prefork = config::CheckConfig(DaemonConfig(ConfigWith("accept_loops", 4)), config::ServerModel::kPrefork);
  ASSERT_EQ(prefork.warnings.size(), 1u);
  EXPECT_NE(prefork.warnings[0].find("accept_loops 4 has no effect with the prefork manager"), std::string::npos);
}

class ParallelForm : public ::testing::TestWithParam<std::string> {};

// Four loops: three threads of their own beside the daemon's loop; clients from many threads at once are
// all served and counted once; SIGTERM stops every loop and the daemon.
TEST_P(ParallelForm, ServesEveryClientFromEveryLoopAndStops) {
  SyslogCapture::Clear();
  zdtest::PoolDaemon daemon(GetParam());
  daemon.Config()["accept_loops"] = 4;
  daemon.Config()["min_worker"] = 3;
  daemon.Config()["max_worker"] = 3;
  pid_t const pid = daemon.Launch(Echo);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(SyslogCapture::WaitFor("accepting in 4 loops")) << SyslogCapture::Dump();
  // The other loops start once the pool serves, and each thread names itself.
  std::multiset<std::string> names;
  EXPECT_TRUE(zdtest::WaitUntil([&] {
    names = ThreadNames(pid);
    return names.count("zd-accept-1") + names.count("zd-accept-2") + names.count("zd-accept-3") == 3;
  }));
  for (char const* name : {"zd-accept-1", "zd-accept-2", "zd-accept-3"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }

  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string const request = "client " + std::to_string(t) + "/" + std::to_string(i);
        if (daemon.Ask(request) == request) ++answered;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(answered.load(), kThreads * kEach) << SyslogCapture::Dump();

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(zdtest::WaitForExit(pid).has_value()) << "every loop stops, and the daemon with them";
  EXPECT_EQ(daemon.Connect(), -1) << "nothing accepts after the stop";
}

INSTANTIATE_TEST_SUITE_P(BothModes, ParallelForm, ::testing::Values("worker", "prefork"), zdtest::ModeName());

// One client at a time: every connection finds the dispatcher asleep and a worker idle, and the accepting
// thread hands it over itself. The threads other than the workers then sleep about once per connection
// (the accept loop's wait), not twice (the loop's and the dispatcher's).
TEST(DirectHandOver, AtOneClientTheDispatcherThreadSleepsThrough) {
  zdtest::PoolDaemon daemon("worker");
  daemon.Config()["min_worker"] = 2;
  daemon.Config()["max_worker"] = 2;
  pid_t const pid = daemon.Launch(Echo);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(daemon.Ask("warm"), "warm");
  constexpr int kConnections = 400;
  long const before = NonWorkerSleeps(pid);
  for (int i = 0; i < kConnections; ++i) ASSERT_EQ(daemon.Ask("one"), "one") << i;
  long const sleeps = NonWorkerSleeps(pid) - before;
  RecordProperty("non_worker_sleeps", static_cast<int>(sleeps));
  EXPECT_LT(sleeps, kConnections * 3 / 2) << sleeps << " sleeps of the accepting and dispatching threads for "
                                           << kConnections << " connections";
}

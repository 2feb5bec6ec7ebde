// Child-process workers started or restarted by a thread that is not their monitor (the pool's start by
// the loop thread, a SIGHUP renewal, the dispatcher growing the pool): their monitor watches the new
// child's channel at once, so its first finish message is read as soon as it is sent and the worker is
// free again. The monitors' poll waits up to 20 s here (SetMonitorPollWaitForTesting in the launcher,
// so in the daemon only): a finish message left for the end of a wait keeps the worker busy far past
// every bound below. Real daemons on a unix socket, real clients, every wait bounded.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "pool/monitor_poll_wait.h"
#include "fixtures.h"
#include "io_utils.h"
#include "pool_daemon.h"
#include "server_status.h"
#include "status_check.h"
#include "syslog_capture.h"

using namespace zantdaemon;
using std::chrono::milliseconds;
using std::chrono::seconds;
using zdtest::SyslogCapture;

namespace {

// Far longer than any bound of the test: what waits for it shows as a failure, not as a slow pass.
constexpr int kLongWaitMillis = 20000;
// How soon a worker whose task ended must be free again: well under the long tick, generous for TSan
// on a loaded machine.
constexpr milliseconds kPromptly(6000);

// "pid": answers the child's pid. "hold": answers it once the file `release` exists (at most 20 s).
void Handler(int fd, std::string const& release) {
  std::string request;
  if (!io::PacketRead(fd, request)) return;
  if (request == "hold") {
    auto const deadline = std::chrono::steady_clock::now() + seconds(20);
    while (access(release.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(5));
  }
  io::PacketWrite(fd, std::to_string(getpid()));
}

// How the workers got their new children in a case.
enum class Start {
  kPoolStart,  // the pool's start, by the loop thread, after the monitors
  kRenewal,    // SIGHUP: the loop thread restarts every free worker
  kGrowth,     // the dispatcher starts a worker when none is free
};

struct Case {
  char const* name;
  Start start;
  unsigned shares;  // monitor_threads
};

class MonitorWake : public ::testing::TestWithParam<Case> {
 protected:
  MonitorWake() : daemon_("prefork") { SyslogCapture::Clear(); }

  pid_t Launch(unsigned minWorkers, unsigned maxWorkers) {
    Json::Value& config = daemon_.Config();
    config["min_worker"] = minWorkers;
    config["max_worker"] = maxWorkers;
    config["min_free_worker"] = 1u;
    config["max_free_worker"] = 1u;
    config["monitor_threads"] = GetParam().shares;
    config["status_path"] = daemon_.StatusPath();
    std::string const release = Release();
    pid_t const pid = daemon_.Launch([release](int fd) { Handler(fd, release); },
                                     [] { thread::SetMonitorPollWaitForTesting(kLongWaitMillis); });
    if (pid > 0) {
      EXPECT_TRUE(zdtest::WaitUntil([&] { return daemon_.PoolIs(minWorkers); })) << SyslogCapture::Dump();
    }
    return pid;
  }

  // Waits (kPromptly at most) until exactly `busy` workers are busy and nothing is queued.
  bool BusyBecomes(unsigned long busy) {
    auto const s = zdtest::WaitForSnapshot(
        daemon_.StatusPath(), [busy](ServerStatus const& st) { return st.pool.busy == busy && st.pool.queued == 0; },
        kPromptly);
    return s && s->pool.busy == busy && s->pool.queued == 0;
  }

  std::string Release() const { return daemon_.Dir() + "/release"; }

  zdtest::PoolDaemon daemon_;
};

// The pool's first children (min_worker 3), and after a SIGHUP their renewed ones, or a fifth child the
// dispatcher starts while four clients hold the others: two clients after each other get their replies
// and each time the worker is free again at once (its finish read); the second is served by the child
// of the first, the pool did not grow for it.
TEST_P(MonitorWake, AWorkerStartedByAnotherThreadIsFreedAtItsFirstFinish) {
  Case const c = GetParam();
  unsigned const workers = c.start == Start::kGrowth ? 4 : 3;  // grown: worker 4, of the second share of three
  pid_t const pid = Launch(workers, c.start == Start::kGrowth ? 6 : 3);
  ASSERT_GT(pid, 0);
  // The launch's probe connection went to a worker: its end is read as promptly.
  ASSERT_TRUE(BusyBecomes(0)) << "the first children's finish read at once";
  std::vector<UniqueFd> holders;
  if (c.start == Start::kRenewal) {
    std::vector<pid_t> const before = daemon_.Children();
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    ASSERT_TRUE(zdtest::WaitUntil([&] {
      std::vector<pid_t> const now = daemon_.Children();
      return daemon_.PoolIs(workers) && std::none_of(now.begin(), now.end(), [&](pid_t child) {
               return std::find(before.begin(), before.end(), child) != before.end();
             });
    })) << "every child renewed";
  } else if (c.start == Start::kGrowth) {
    for (unsigned i = 0; i < workers; ++i) {
      holders.emplace_back(daemon_.Connect());
      ASSERT_TRUE(holders.back() && io::PacketWrite(holders.back().get(), "hold"));
      ASSERT_TRUE(BusyBecomes(i + 1));
    }
  }
  unsigned long const held = holders.size();
  std::string const first = daemon_.Ask("pid");
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(BusyBecomes(held)) << "the new child's first finish read at once";
  std::string const second = daemon_.Ask("pid");
  EXPECT_EQ(second, first) << "served by the same child, freed in time";
  EXPECT_TRUE(BusyBecomes(held));

  { std::ofstream(Release()) << "go"; }
  for (UniqueFd& holder : holders) {
    struct pollfd readable = {holder.get(), POLLIN, 0};
    std::string reply;
    EXPECT_TRUE(poll(&readable, 1, 20000) == 1 && io::PacketRead(holder.get(), reply) && !reply.empty());
  }
}

Case const kCases[] = {
    {"PoolStartOneMonitor", Start::kPoolStart, 1}, {"PoolStartThreeShares", Start::kPoolStart, 3},
    {"RenewalOneMonitor", Start::kRenewal, 1},     {"RenewalThreeShares", Start::kRenewal, 3},
    {"GrowthOneMonitor", Start::kGrowth, 1},       {"GrowthThreeShares", Start::kGrowth, 3},
};

INSTANTIATE_TEST_SUITE_P(Starts, MonitorWake, ::testing::ValuesIn(kCases),
                         [](::testing::TestParamInfo<Case> const& info) { return std::string(info.param.name); });

}  // namespace

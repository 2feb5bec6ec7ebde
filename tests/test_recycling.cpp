// Worker recycling beyond the task quota: the size syntax, the lifetime draw and the memory reading
// schedule; the prefork manager replacing leaking children (max_worker_memory, its hard limit) and
// children at the end of their jittered lifetime without the serving pool dropping below min_worker;
// the process pool doing the same at the end of a task; every replacement counted by cause.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/config_check.h"
#include "core/recycling.h"
#include "pool_daemon.h"
#include "server_status.h"
#include "status_check.h"
#include "test_socket_process_manager_harness.h"

namespace spmtest {
namespace {

using zantdaemon::recycling::MemoryCheckSchedule;
using zdtest::FetchSnapshot;

// The snapshot once it satisfies predicate; nothing when none did within the wait.
std::optional<ServerStatus> WaitForSnapshot(std::string const& path,
                                            std::function<bool(ServerStatus const&)> const& predicate,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto last = zdtest::WaitForSnapshot(path, predicate, timeout);
  if (last && !predicate(*last)) last.reset();
  return last;
}

constexpr uint64_t kMiB = uint64_t{1} << 20;

// ---- the pieces ----

TEST(RecyclingSettings, SizesReadInBytesOrWithAUnit) {
  struct Case {
    char const* text;
    bool good;
    uint64_t bytes;
  };
  Case const cases[] = {
      {"0", true, 0},           {"4096", true, 4096},        {"64M", true, 64 * kMiB}, {"64 MiB", true, 64 * kMiB},
      {"64mb", true, 64 * kMiB}, {"512k", true, 512 * 1024}, {"2G", true, 2048 * kMiB}, {"1 GiB", true, 1024 * kMiB},
      {"", false, 0},           {"M", false, 0},             {"64X", false, 0},        {"-1M", false, 0},
      {"1.5G", false, 0},       {"99999999999G", false, 0},
  };
  for (Case const& c : cases) {
    uint64_t bytes = 12345;
    EXPECT_EQ(recycling::ParseSize(c.text, bytes), c.good) << c.text;
    if (c.good) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

TEST(RecyclingSettings, ConfigurationReadsCheckAndRefuses) {
  Json::Value v;
  v["pid_path"] = "/tmp/x.pid";
  v["max_worker_memory"] = "64M";
  v["max_worker_memory_hard"] = 100 * 1024 * 1024;
  v["max_worker_lifetime"] = 10;
  v["max_worker_lifetime_jitter"] = 3;
  DaemonConfig good(v);
  ASSERT_TRUE(good.IsGood()) << good.GetError();
  EXPECT_EQ(good.GetMaxWorkerMemory(), 64 * kMiB);
  EXPECT_EQ(good.GetMaxWorkerMemoryHard(), 100 * kMiB);
  EXPECT_EQ(good.GetMaxWorkerLifetime(), 10u);
  EXPECT_EQ(good.GetMaxWorkerLifetimeJitter(), 3u);
  EXPECT_TRUE(config::CheckConfig(good, config::ServerModel::kPrefork).errors.empty());
  EXPECT_TRUE(good.GetUnknownKeys().empty());

  v["max_worker_memory"] = "64 megs";
  DaemonConfig badText(v);
  EXPECT_FALSE(badText.IsGood());
  EXPECT_NE(badText.GetError().find("\"max_worker_memory\" must be a size"), std::string::npos) << badText.GetError();

  v["max_worker_memory"] = "128M";  // the hard limit below the soft one
  auto const report = config::CheckConfig(DaemonConfig(v), config::ServerModel::kWorkerPool);
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_NE(report.errors[0].find("max_worker_memory_hard"), std::string::npos) << report.errors[0];

  v["max_worker_memory"] = 0;
  v["max_worker_memory_hard"] = 0;
  v["max_worker_lifetime"] = 0;  // a jitter without a lifetime
  auto const warned = config::CheckConfig(DaemonConfig(v), config::ServerModel::kPrefork);
  EXPECT_TRUE(warned.errors.empty());
  ASSERT_EQ(warned.warnings.size(), 1u);
  EXPECT_NE(warned.warnings[0].find("max_worker_lifetime_jitter"), std::string::npos);
}

TEST(RecyclingSettings, LifetimesSpreadOverTheJitterWindow) {
  EXPECT_EQ(recycling::LifetimeWithJitter(0, 3, 7), 0u);
  EXPECT_EQ(recycling::LifetimeWithJitter(10, 0, 7), 10u);
  std::vector<int> seen(14, 0);
  for (uint64_t r = 0; r < 700; ++r) {
    unsigned long const lifetime = recycling::LifetimeWithJitter(10, 3, r * 2654435761u);
    ASSERT_GE(lifetime, 7u);
    ASSERT_LE(lifetime, 13u);
    ++seen[lifetime];
  }
  for (int s = 7; s <= 13; ++s) EXPECT_GT(seen[s], 50) << s;
  EXPECT_GE(recycling::LifetimeWithJitter(2, 5, 0), 1u);  // never 0 s
}

// A worker that leaks 1 MiB per task against 64 MiB: read often enough near the limit that the reading
// which finds it over is at most one task's growth above; a steady one is read every 256 tasks.
TEST(RecyclingSettings, MemoryReadingsLeaveAtMostOneTasksGrowthAboveTheLimit) {
  auto const now = MemoryCheckSchedule::Clock::now();
  MemoryCheckSchedule leaking(64 * kMiB);
  uint64_t const base = 8 * kMiB;
  int readings = 0;
  uint64_t found = 0;
  for (uint64_t task = 1; task < 1000 && found == 0; ++task) {
    uint64_t const bytes = base + task * kMiB;
    if (!leaking.Due(task, now)) continue;
    ++readings;
    leaking.Note(task, bytes, now);
    if (bytes > 64 * kMiB) found = bytes;
  }
  EXPECT_GT(found, 64 * kMiB);
  EXPECT_LE(found, 64 * kMiB + kMiB);
  EXPECT_LT(readings, 40) << "not after every task";

  MemoryCheckSchedule steady(64 * kMiB);
  steady.Note(1, base, now);
  steady.Note(2, base, now);
  EXPECT_EQ(steady.NextTasks(), 2 + MemoryCheckSchedule::kMostTasksBetween);
  EXPECT_FALSE(steady.Due(100, now));
  EXPECT_TRUE(steady.Due(100, now + std::chrono::milliseconds(1001))) << "at most a second apart";
}

// ---- the prefork manager ----

std::vector<char*>& Leaked() {
  static std::vector<char*> blocks;
  return blocks;
}

// "leak N": N MiB allocated, written and kept, then the pid; "grow N": the pid, the same, then a wait
// until the client goes.
// Any other command as the harness's handler.
void LeakingHandler(SPMWorkerData& data) {
  std::string command;
  if (!io::PacketRead(data.GetTaskFd(), command)) return;
  bool const grow = command.rfind("grow ", 0) == 0;
  if (grow || command.rfind("leak ", 0) == 0) {
    unsigned long const mib = std::stoul(command.substr(5));
    if (grow) io::PacketWrite(data.GetTaskFd(), std::to_string(getpid()));  // before: it may be cut meanwhile
    for (unsigned long i = 0; i < mib; ++i) {
      char* block = static_cast<char*>(malloc(kMiB));
      memset(block, 1, kMiB);
      Leaked().push_back(block);
    }
    if (!grow) io::PacketWrite(data.GetTaskFd(), std::to_string(getpid()));
    if (grow) {
      std::string ignored;
      while (io::PacketRead(data.GetTaskFd(), ignored)) {
      }
    }
    return;
  }
  if (command == "pid") io::PacketWrite(data.GetTaskFd(), std::to_string(getpid()));
}

// What a fresh child of this build holds and what one "leak 1" adds (sanitizer builds add shadow memory
// to both), from a pool of one child: the limits below are set above it.
struct ChildMemory {
  uint64_t base = 0;
  uint64_t perTask = 0;
};

ChildMemory const& MeasuredChildMemory();

class PreforkRecycling : public ::testing::Test {
 protected:
  static std::string Size(uint64_t bytes) { return std::to_string(bytes / kMiB) + "M"; }
  // The limit `extra` MiB above a fresh child, whole MiB.
  static uint64_t LimitAbove(uint64_t extraMiB) {
    return (MeasuredChildMemory().base / kMiB + 1 + extraMiB) * kMiB;
  }
  // At most one task's growth above the limit, with a margin for the allocator's own pages. Under a
  // sanitizer the allocator's bookkeeping grows in steps of its own, so one task's measured growth is no
  // bound there: 2 MiB more.
  static uint64_t MostAbove(uint64_t limit) {
    return limit + MeasuredChildMemory().perTask + kMiB / 4 + (zdtest::kUnderSanitizer ? 2 * kMiB : 0);
  }
  Json::Value Config(int workers) {
    Json::Value v = FixedPool(dir_, workers);
    v["status_path"] = statusPath_;
    return v;
  }
  static ManagerOptions Leaking() {
    ManagerOptions options;
    options.debug = getenv("ZD_TEST_DEBUG") != nullptr;
    options.run = [](SocketProcessManager& manager) { manager.Run(&LeakingHandler); };
    return options;
  }
  // Children that serve and stay: neither starting nor leaving.
  static unsigned long Serving(ServerStatus const& s) { return s.pool.idle + s.pool.busy; }

  zdtest::TempDir dir_;
  std::string const statusPath_ = dir_.File("status.sock");
};

ChildMemory const& MeasuredChildMemory() {
  static ChildMemory const measured = [] {
    zdtest::TempDir dir;
    ManagerOptions options;
    options.debug = false;
    options.run = [](SocketProcessManager& manager) { manager.Run(&LeakingHandler); };
    ChildMemory m;
    ManagerProcess manager(dir, FixedPool(dir, 1), options);
    if (!manager.WaitForChildren(1) || !manager.WaitServing()) return m;
    std::string const pid = Ask(manager.sockPath(), "pid");
    if (pid.empty()) return m;
    m.base = recycling::AnonymousResidentBytes(std::stoi(pid));
    Ask(manager.sockPath(), "leak 4");
    uint64_t const after = recycling::AnonymousResidentBytes(std::stoi(pid));
    m.perTask = after > m.base ? (after - m.base) / 4 : kMiB;
    manager.StopWith(SIGTERM);
    return m;
  }();
  return measured;
}

// The figure each child logs when it leaves for max_worker_memory `limit` (over it; or, with `ahead`,
// a prefork child that left a few tasks before it, once its replacement accepted).
std::vector<uint64_t> LoggedMemoryFigures(uint64_t limit, bool ahead = false) {
  std::vector<uint64_t> figures;
  std::string const text = ahead ? "near max_worker_memory " + std::to_string(limit) + ": replaced ahead"
                                 : "over max_worker_memory " + std::to_string(limit) + ":";
  for (zdtest::LogLine const& logged : SyslogCapture::Matching(text)) {
    std::string const& line = logged.text;
    auto const at = line.find(" uses ");
    if (at != std::string::npos) figures.push_back(std::stoull(line.substr(at + 6)));
  }
  return figures;
}

TEST_F(PreforkRecycling, LeakingChildrenAreReplacedNearTheirLimitWithoutAFailedRequest) {
  uint64_t const limit = LimitAbove(16);
  Json::Value v = Config(2);
  v["max_worker_memory"] = Size(limit);
  ManagerProcess manager(dir_, v, Leaking());
  ASSERT_TRUE(manager.WaitForChildren(2)) << SyslogCapture::Dump();
  ASSERT_TRUE(manager.WaitServing());
  int failed = 0;
  for (int i = 0; i < 300; ++i) {
    if (Ask(manager.sockPath(), "leak 1").empty()) ++failed;
  }
  EXPECT_EQ(failed, 0) << SyslogCapture::Dump();
  auto const s = WaitForSnapshot(statusPath_, [](ServerStatus const& st) { return st.counters[kReplacedMemory] >= 6; });
  ASSERT_TRUE(s) << SyslogCapture::Dump();
  EXPECT_EQ(s->counters[kReplacedQuota] + s->counters[kReplacedLifetime] + s->counters[kReplacedCrash], 0u);
  EXPECT_EQ(s->counters[kAbnormalWorkerEnds], 0u);
  std::vector<uint64_t> const figures = LoggedMemoryFigures(limit);
  std::vector<uint64_t> const ahead = LoggedMemoryFigures(limit, true);
  ASSERT_GE(figures.size() + ahead.size(), 6u);
  for (uint64_t bytes : figures) {
    EXPECT_GT(bytes, limit);
    EXPECT_LE(bytes, MostAbove(limit)) << "more than one task's growth over the limit";
  }
  // A child asks for its replacement within 16 tasks' growth of its limit and goes once it accepts.
  for (uint64_t bytes : ahead) {
    EXPECT_LE(bytes, limit);
    EXPECT_GE(bytes + 17 * MeasuredChildMemory().perTask, limit) << "left far below its limit";
  }
  EXPECT_TRUE(Messages(LOG_ERR).empty()) << SyslogCapture::Dump();
  EXPECT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM)));
}

// Four children that leak alike under four clients reach max_worker_memory within a few tasks of each
// other. Each asks for its replacement a few tasks ahead of its limit and stops accepting only once the
// master replaces it, one child (min_worker / 8, at least 1) at a time: at every look of the scoreboard
// at least min_worker - 1 children accept (before: 1 or 2 of 4), and the pool never holds more than
// min_worker + 4 processes (one replacement ahead, at most three children let go and still ending).
TEST_F(PreforkRecycling, ChildrenLeakingAlikeLeaveOneAtATimeWhileTheOthersAccept) {
  uint64_t const limit = LimitAbove(32);
  Json::Value v = Config(4);
  v["max_worker_memory"] = Size(limit);
  ManagerProcess manager(dir_, v, Leaking());
  ASSERT_TRUE(manager.WaitForChildren(4)) << SyslogCapture::Dump();
  ASSERT_TRUE(manager.WaitServing());
  ASSERT_TRUE(WaitForSnapshot(statusPath_, [](ServerStatus const& st) { return st.pool.idle == 4; }));
  std::atomic<int> left{600}, failed{0};
  std::vector<std::thread> clients;
  // Under a sanitizer a child's fork and its end take several times as long: two clients.
  int const clientCount = zdtest::kUnderSanitizer ? 2 : 4;
  for (int c = 0; c < clientCount; ++c) {
    clients.emplace_back([&] {
      while (left.fetch_sub(1) > 0)
        if (Ask(manager.sockPath(), "leak 1").empty()) ++failed;
    });
  }
  unsigned long fewest = 4, most = 4;
  std::string fewestTable;
  bool const settled = zdtest::WaitUntil(
      [&] {
        auto const s = FetchSnapshot(statusPath_);
        if (!s) return false;
        if (Serving(*s) < fewest) fewestTable = FormatStatusTable(*s);
        fewest = std::min(fewest, Serving(*s));
        most = std::max<unsigned long>(most, s->workers.size());
        // Every child that asked has been replaced, and four serve.
        return left.load() <= 0 && s->counters[kReplacedMemory] >= 8 &&
               s->counters[kWorkerRestarts] == s->counters[kReplacedMemory] && s->workers.size() == 4 &&
               Serving(*s) == 4;
      },
      std::chrono::seconds(30));
  for (std::thread& client : clients) client.join();
  EXPECT_TRUE(settled) << SyslogCapture::Dump();
  EXPECT_EQ(failed.load(), 0);
  // The bound holds while the replacements keep pace with the leak; under a sanitizer a fork and a
  // child's end are too slow and too uneven for a bound on the pace, so only the rest is checked there.
  RecordProperty("fewest_accepting", static_cast<int>(fewest));
  if (!zdtest::kUnderSanitizer) {
    EXPECT_GE(fewest, 3u) << "fewer than min_worker - 1 children accepted:\n" << fewestTable;
  }
  EXPECT_LE(most, 8u) << "more replacements forked at once than the one allowed";
  for (uint64_t bytes : LoggedMemoryFigures(limit)) EXPECT_LE(bytes, MostAbove(limit));
  auto const s = FetchSnapshot(statusPath_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->counters[kReplacedQuota] + s->counters[kReplacedLifetime] + s->counters[kReplacedCrash], 0u);
  EXPECT_EQ(s->counters[kAbnormalWorkerEnds], 0u);
  EXPECT_TRUE(Messages(LOG_ERR).empty()) << SyslogCapture::Dump();
  EXPECT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM)));
}

TEST_F(PreforkRecycling, AChildOverTheHardLimitIsCutAtOnceAndCounted) {
  Json::Value v = Config(2);
  uint64_t const hard = LimitAbove(32);
  v["max_worker_memory_hard"] = Size(hard);
  ManagerProcess manager(dir_, v, Leaking());
  ASSERT_TRUE(manager.WaitForChildren(2)) << SyslogCapture::Dump();
  ASSERT_TRUE(manager.WaitServing());
  Client client(manager.sockPath());
  std::string const pid = client.Ask("grow 48");
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(SyslogCapture::WaitFor("child " + pid + " uses ", LOG_WARNING)) << SyslogCapture::Dump();
  EXPECT_EQ(SyslogCapture::Matching("over max_worker_memory_hard " + std::to_string(hard) +
                                     ": replaced at once, its task cut")
                .size(),
            1u)
      << SyslogCapture::Dump();
  EXPECT_TRUE(client.SeesEnd()) << "the task was cut";
  auto const s = WaitForSnapshot(statusPath_, [](ServerStatus const& st) {
    return st.counters[kReplacedMemory] == 1 && st.workers.size() == 2 && st.pool.idle == 2;
  });
  EXPECT_TRUE(s) << SyslogCapture::Dump();
  EXPECT_FALSE(Ask(manager.sockPath(), "pid").empty());
  EXPECT_TRUE(Messages(LOG_ERR).empty()) << "an expected end, not an error: " << SyslogCapture::Dump();
  EXPECT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM)));
}

// Four children living 2 s +- 1 s under a steady client: each replaced by lifetime, the replacement
// serving before the old child goes, so at least min_worker children serve at every look.
TEST_F(PreforkRecycling, LifetimesEndWithoutThePoolDroppingBelowMinWorker) {
  Json::Value v = Config(4);
  v["max_worker_lifetime"] = 2;
  v["max_worker_lifetime_jitter"] = 1;
  ManagerProcess manager(dir_, v, Leaking());
  ASSERT_TRUE(manager.WaitForChildren(4)) << SyslogCapture::Dump();
  ASSERT_TRUE(manager.WaitServing());
  ASSERT_TRUE(WaitForSnapshot(statusPath_, [](ServerStatus const& st) { return st.pool.idle == 4; }));
  std::atomic<bool> done{false};
  std::atomic<int> failed{0}, served{0};
  std::thread load([&] {
    while (!done.load()) {
      if (Ask(manager.sockPath(), "pid").empty()) {
        ++failed;
      } else {
        ++served;
      }
    }
  });
  unsigned long fewest = 4;
  std::string fewestTable;
  bool replaced = zdtest::WaitUntil(
      [&] {
        auto const s = FetchSnapshot(statusPath_);
        if (!s) return false;
        if (Serving(*s) < fewest) fewestTable = FormatStatusTable(*s);
        fewest = std::min(fewest, Serving(*s));
        return s->counters[kReplacedLifetime] >= 8;
      },
      std::chrono::seconds(30));
  done = true;
  load.join();
  EXPECT_TRUE(replaced) << SyslogCapture::Dump();
  EXPECT_GE(fewest, 4u) << "the serving pool dropped below min_worker:\n" << fewestTable;
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(served.load(), 0);
  auto const s = FetchSnapshot(statusPath_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->counters[kReplacedCrash] + s->counters[kReplacedMemory] + s->counters[kAbnormalWorkerEnds], 0u);
  EXPECT_TRUE(Messages(LOG_ERR).empty()) << SyslogCapture::Dump();
  EXPECT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM)));
}

// The quota goes through the same executor: counted by its cause, the replacement first.
TEST_F(PreforkRecycling, QuotaAndReloadAreCountedByCause) {
  Json::Value v = Config(2);
  v["task_per_worker"] = 5;
  ManagerProcess manager(dir_, v, Leaking());
  ASSERT_TRUE(manager.WaitForChildren(2)) << SyslogCapture::Dump();
  ASSERT_TRUE(manager.WaitServing());
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(Ask(manager.sockPath(), "pid").empty()) << SyslogCapture::Dump();
  auto const quota = WaitForSnapshot(statusPath_, [](ServerStatus const& st) { return st.counters[kReplacedQuota] >= 6; });
  ASSERT_TRUE(quota) << (FetchSnapshot(statusPath_) ? FormatStatusTable(*FetchSnapshot(statusPath_)) : "") << SyslogCapture::Dump();
  ASSERT_EQ(kill(manager.pid(), SIGHUP), 0);
  // Every replacement has one cause: once the reload has played out, the causes add up to the restarts.
  // (A child already leaving for its quota when the reload comes is counted under its quota.)
  auto const causes = [](ServerStatus const& st) {
    return st.counters[kReplacedQuota] + st.counters[kReplacedMemory] + st.counters[kReplacedLifetime] +
           st.counters[kReplacedCrash] + st.counters[kReplacedTimeout] + st.counters[kReplacedReload];
  };
  auto const s = WaitForSnapshot(statusPath_, [&](ServerStatus const& st) {
    return st.counters[kReplacedReload] >= 1 && st.pool.idle == 2 && st.workers.size() == 2 &&
           st.counters[kWorkerRestarts] == causes(st);
  });
  ASSERT_TRUE(s) << (FetchSnapshot(statusPath_) ? FormatStatusTable(*FetchSnapshot(statusPath_)) : "");
  std::string const metrics = zdtest::FetchMetrics(statusPath_);
  EXPECT_NE(metrics.find("zantdaemon_replaced_quota_total{model=\"prefork\"}"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("zantdaemon_replaced_memory_total{model=\"prefork\"} 0"), std::string::npos) << metrics;
  EXPECT_TRUE(Messages(LOG_ERR).empty()) << SyslogCapture::Dump();
  EXPECT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM)));
}

// ---- the worker-pool daemon's child-process workers ----

void PoolLeakingHandler(int fd) {
  std::string request;
  if (!io::PacketRead(fd, request)) return;
  if (request == "leak") {
    char* block = static_cast<char*>(malloc(kMiB));
    memset(block, 1, kMiB);
    Leaked().push_back(block);
  }
  io::PacketWrite(fd, std::to_string(getpid()));
}

// Lifetime first, with no memory limit: the children's own figures then set the limit of the second
// daemon (a child of the worker-pool daemon inherits more of its parent's heap than a prefork child).
TEST_F(PreforkRecycling, ProcessPoolReplacesAgedAndLeakingChildrenAtTheEndOfATask) {
  uint64_t base = 0;
  {
    zdtest::PoolDaemon daemon("prefork");
    std::string const statusPath = daemon.StatusPath();
    daemon.Config()["min_worker"] = 2;
    daemon.Config()["max_worker"] = 2;
    daemon.Config()["max_worker_lifetime"] = 2;
    daemon.Config()["status_path"] = statusPath;
    ASSERT_GT(daemon.Launch(&PoolLeakingHandler), 0);
    // A child older than 2 s goes at the end of its next task.
    EXPECT_TRUE(zdtest::WaitUntil(
        [&] {
          std::string const pid = daemon.Ask("pid");
          if (!pid.empty()) base = std::max(base, recycling::AnonymousResidentBytes(std::stoi(pid)));
          auto const now = FetchSnapshot(statusPath);
          return now && now->counters[kReplacedLifetime] >= 2;
        },
        std::chrono::seconds(20)))
        << SyslogCapture::Dump();
    auto const s = FetchSnapshot(statusPath);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->counters[kReplacedCrash] + s->counters[kAbnormalWorkerEnds] + s->counters[kReplacedMemory], 0u);
  }
  ASSERT_GT(base, 0u);
  uint64_t const limit = (base / kMiB + 17) * kMiB;
  zdtest::PoolDaemon daemon("prefork");
  std::string const statusPath = daemon.StatusPath();
  daemon.Config()["min_worker"] = 2;
  daemon.Config()["max_worker"] = 2;
  daemon.Config()["max_worker_memory"] = Size(limit);
  daemon.Config()["status_path"] = statusPath;
  ASSERT_GT(daemon.Launch(&PoolLeakingHandler), 0);
  int failed = 0;
  for (int i = 0; i < 150; ++i)
    if (daemon.Ask("leak").empty()) ++failed;
  EXPECT_EQ(failed, 0);
  auto const s = WaitForSnapshot(statusPath, [](ServerStatus const& st) { return st.counters[kReplacedMemory] >= 3; });
  ASSERT_TRUE(s) << SyslogCapture::Dump();
  EXPECT_EQ(s->counters[kReplacedCrash] + s->counters[kAbnormalWorkerEnds] + s->counters[kReplacedLifetime], 0u);
  for (uint64_t bytes : LoggedMemoryFigures(limit)) {
    EXPECT_GT(bytes, limit);
    EXPECT_LE(bytes, MostAbove(limit) + kMiB);
  }
}

// What the worker-pool daemon's child-process workers are replaced for, one cause per case, each counted
// once: "pid" answers the pid; "leak N" keeps N MiB more, then answers; "grow N" answers, keeps N MiB
// more and waits for the client to go; "exit" ends the child with status 3; "sleep N" answers after N s;
// "hold" answers nothing and sleeps 30 s (its client goes meanwhile).
void PoolCauseHandler(int fd) {
  std::string request;
  if (!io::PacketRead(fd, request)) return;
  auto const keep = [](unsigned long mib) {
    for (unsigned long i = 0; i < mib; ++i) {
      char* block = static_cast<char*>(malloc(kMiB));
      memset(block, 1, kMiB);
      Leaked().push_back(block);
    }
  };
  if (request == "exit") _exit(3);
  if (request == "hold") {
    sleep(30);
    return;
  }
  if (request.rfind("sleep ", 0) == 0) sleep(static_cast<unsigned>(std::stoul(request.substr(6))));
  if (request.rfind("grow ", 0) == 0) {
    io::PacketWrite(fd, std::to_string(getpid()));
    keep(std::stoul(request.substr(5)));
    std::string ignored;
    while (io::PacketRead(fd, ignored)) {
    }
    return;
  }
  if (request.rfind("leak ", 0) == 0) keep(std::stoul(request.substr(5)));
  io::PacketWrite(fd, std::to_string(getpid()));
}

// A fresh child of the worker-pool daemon (it inherits the test process's heap, sanitizer shadow
// included): the memory cases set their limits above it.
uint64_t FreshPoolChildBytes() {
  static uint64_t const measured = [] {
    zdtest::PoolDaemon daemon("prefork");
    daemon.Config()["min_worker"] = 1;
    daemon.Config()["max_worker"] = 1;
    if (daemon.Launch(&PoolCauseHandler) <= 0) return uint64_t{0};
    std::string const pid = daemon.Ask("pid");
    return pid.empty() ? uint64_t{0} : recycling::AnonymousResidentBytes(std::stoi(pid));
  }();
  return measured;
}

TEST(ProcessPoolCauses, EveryReplacementIsCountedOnceUnderItsCause) {
  uint64_t const fresh = FreshPoolChildBytes();
  ASSERT_GT(fresh, 0u);
  std::string const limit = std::to_string(fresh / kMiB + 32) + "M";  // "leak 64" and "grow 64" pass it
  struct Case {
    char const* name;
    StatusCounter cause;
    std::function<void(Json::Value&)> configure;
    // Makes the worker be replaced: requests, a signal to the daemon.
    std::function<void(zdtest::PoolDaemon&)> act;
  };
  auto const ask = [](char const* request) {
    return [request](zdtest::PoolDaemon& daemon) { EXPECT_FALSE(daemon.Ask(request).empty()) << request; };
  };
  std::vector<Case> const cases = {
      {"quota", kReplacedQuota, [](Json::Value& c) { c["task_per_worker"] = 2; },
       [](zdtest::PoolDaemon& daemon) {
         for (int i = 0; i < 3; ++i) EXPECT_FALSE(daemon.Ask("pid").empty());
       }},
      {"max_worker_memory", kReplacedMemory, [&](Json::Value& c) { c["max_worker_memory"] = limit; }, ask("leak 64")},
      {"max_worker_memory_hard", kReplacedMemory, [&](Json::Value& c) { c["max_worker_memory_hard"] = limit; },
       [](zdtest::PoolDaemon& daemon) {
         int const fd = daemon.Connect();
         ASSERT_GE(fd, 0);
         ASSERT_TRUE(io::PacketWrite(fd, "grow 64"));
         std::string reply;
         EXPECT_TRUE(io::PacketRead(fd, reply));
         EXPECT_FALSE(io::PacketRead(fd, reply)) << "the task is cut: the connection ends";
         close(fd);
       }},
      {"max_worker_lifetime", kReplacedLifetime, [](Json::Value& c) { c["max_worker_lifetime"] = 1; },
       [](zdtest::PoolDaemon& daemon) {
         EXPECT_FALSE(daemon.Ask("pid").empty());
         usleep(1200 * 1000);  // past the lifetime: the next task's end replaces the child
         EXPECT_FALSE(daemon.Ask("pid").empty());
       }},
      {"crash", kReplacedCrash, [](Json::Value&) {}, [](zdtest::PoolDaemon& daemon) { daemon.Ask("exit"); }},
      {"worker_timeout", kReplacedTimeout, [](Json::Value& c) { c["worker_timeout"] = 1; },
       [](zdtest::PoolDaemon& daemon) { daemon.Ask("sleep 5"); }},
      {"reload", kReplacedReload, [](Json::Value&) {},
       [](zdtest::PoolDaemon& daemon) { EXPECT_EQ(kill(daemon.Pid(), SIGHUP), 0); }},
      {"client gone", kReplacedClientGone, [](Json::Value&) {},
       [](zdtest::PoolDaemon& daemon) {
         int const fd = daemon.Connect();
         ASSERT_GE(fd, 0);
         ASSERT_TRUE(io::PacketWrite(fd, "hold"));
         usleep(200 * 1000);  // taken by the worker
         close(fd);
       }},
  };
  constexpr StatusCounter kCauses[] = {kReplacedQuota,   kReplacedMemory, kReplacedLifetime,  kReplacedCrash,
                                       kReplacedTimeout, kReplacedReload, kReplacedClientGone};
  auto const causes = [&](ServerStatus const& st) {
    uint64_t sum = 0;
    for (StatusCounter cause : kCauses) sum += st.counters[cause];
    return sum;
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    zdtest::PoolDaemon daemon("prefork");
    std::string const statusPath = daemon.StatusPath();
    daemon.Config()["min_worker"] = 1;
    daemon.Config()["max_worker"] = 1;
    daemon.Config()["status_path"] = statusPath;
    c.configure(daemon.Config());
    ASSERT_GT(daemon.Launch(&PoolCauseHandler), 0);
    c.act(daemon);
    // Played out: the worker replaced and serving again, every restart under one cause.
    auto const s = WaitForSnapshot(
        statusPath,
        [&](ServerStatus const& st) {
          return st.counters[c.cause] >= 1 && st.counters[kWorkerRestarts] == causes(st) && st.pool.idle == 1;
        },
        std::chrono::seconds(15));
    EXPECT_TRUE(s) << (FetchSnapshot(statusPath) ? FormatStatusTable(*FetchSnapshot(statusPath)) : "");
    if (!s) continue;
    for (StatusCounter other : kCauses) {
      if (other != c.cause) {
        EXPECT_EQ(s->counters[other], 0u) << StatusCounterName(other);
      }
    }
    std::string const metrics = zdtest::FetchMetrics(statusPath);
    std::string const name = std::string("zantdaemon_") + StatusCounterName(c.cause) + "_total";
    EXPECT_NE(metrics.find(name), std::string::npos) << metrics;
    EXPECT_FALSE(daemon.Ask("pid").empty()) << "serving again";
  }
}

}  // namespace
}  // namespace spmtest

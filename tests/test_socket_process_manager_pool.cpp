// Prefork manager pool: the first children, growth by the sizing rule up to max_worker, retirement of
// surplus idle children, recycling after task_per_worker tasks, and a long run without leaks.
#include "status_check.h"
#include "test_socket_process_manager_harness.h"

using namespace spmtest;

namespace {

// The capture is cleared before each test, so the counts below concern one manager. A test's
// ManagerProcess is a local of its body and is gone before holders_ and dir_ are destroyed.
class PreforkPool : public ::testing::Test {
 protected:
  void SetUp() override { SyslogCapture::Clear(); }

  // A client holding a child busy: "hold" answered by the child's pid, the child kept until Close.
  pid_t Hold(std::string const& sockPath) {
    // The client goes into holders_ before it asks, because its connection must outlive this call:
    // the child sits in its read loop until that descriptor closes.
    holders_.emplace_back(new Client(sockPath));
    std::string reply = holders_.back()->Ask("hold");
    // 0 means no reply came within the client's time-out, so callers that need a held child test
    // for a pid above 0.
    return reply.empty() ? 0 : static_cast<pid_t>(std::stol(reply));
  }
  // Destroying the clients closes their descriptors, the held children read end of stream, and
  // CommandHandler returns in each.
  void ReleaseAll() { holders_.clear(); }

  zdtest::TempDir dir_;
  std::vector<std::unique_ptr<Client>> holders_;
};

// The largest "worker process total %u" that the master traced.
unsigned MaxTracedTotal() {
  // Stays 0 when no such line was captured.
  unsigned most = 0;
  for (auto const& line : SyslogCapture::Matching("worker process total "))
    most = std::max(most, static_cast<unsigned>(std::stoul(Trim(MessageOf(line), "worker process total "))));
  return most;
}

TEST_F(PreforkPool, StartUpForksMinWorkerChildren) {
  Json::Value v = BaseConfig(dir_);
  v["min_worker"] = 3;
  v["max_worker"] = 6;
  ManagerProcess manager(dir_, v);
  ASSERT_TRUE(manager.WaitForChildren(3)) << SyslogCapture::Dump();
  ASSERT_TRUE(manager.WaitServing());
  // Taken while the pool is running, since the same set is compared below with the start-up log
  // and with the scoreboard after the stop.
  std::set<pid_t> children = AsSet(manager.Children());
  EXPECT_EQ(children.size(), 3u);
  EXPECT_EQ(AsSet(PidsLogged("child ", " started")), children);
  EXPECT_EQ(CountMessage("Expected to fork 3 child"), 1) << "the initial fork";

  EXPECT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM)));
  // The "pool stop" line is written by the stop callback, so it can be read only after StopWith.
  // LogPool takes the count and the pids from separate places in the manager, hence one check for
  // each.
  EXPECT_EQ(AsSet(PoolLogged("stop")), children) << "the scoreboard's pid map holds exactly the live children";
  EXPECT_EQ(SyslogCapture::Matching("pool stop: count 3 pids ").size(), 1u) << "childCount is 3";
}

TEST_F(PreforkPool, GrowsByTheRuleAndNeverPastMaxWorker) {
  Json::Value v = SizedPool(dir_, 2, 10, 1, 3);
  ManagerProcess manager(dir_, v);
  ASSERT_TRUE(manager.WaitForChildren(2)) << SyslogCapture::Dump();

  // Both children busy: idle drops to 0 and the next maintenance forks max_free_worker - 0 = 3.
  std::set<pid_t> busy = {Hold(manager.sockPath()), Hold(manager.sockPath())};
  ASSERT_EQ(busy.size(), 2u) << "two distinct children hold a connection";
  // 2 busy children plus the 3 new idle ones make 5.
  ASSERT_TRUE(manager.WaitForChildren(5)) << SyslogCapture::Dump();
  EXPECT_TRUE(SyslogCapture::Contains("Expected to fork 3 child"));

  // Every further connection occupies an idle child; the pool follows until it reaches max_worker.
  size_t most = 0;
  // Starts at 2 pids and adds one per turn, so eight more connections are held. A connection that
  // finds no idle child waits in the queue until maintenance has forked one.
  while (busy.size() < 10) {
    pid_t pid = Hold(manager.sockPath());
    ASSERT_GT(pid, 0) << SyslogCapture::Dump();
    // The insertion fails when the pid is already in the set, which would mean that a child in its
    // hold loop had accepted again.
    ASSERT_TRUE(busy.insert(pid).second) << "a busy child took a second connection";
    most = std::max(most, manager.Children().size());
  }
  std::string const maximum = "The maximum number of processes has been reached. Consider increase 'max_worker'";
  ASSERT_TRUE(SyslogCapture::WaitFor(maximum, LOG_WARNING)) << SyslogCapture::Dump();
  // The warning repeats on every pass while all ten stay busy.
  ASSERT_TRUE(SyslogCapture::WaitUntil([&](auto const&) { return CountMessage(maximum, LOG_WARNING) >= 2; }));
  // Sampled after a second warning, so the full pool has been through a further pass in which it
  // could have overshot.
  most = std::max(most, manager.Children().size());
  EXPECT_EQ(most, 10u);
  EXPECT_EQ(AsSet(manager.Children()), busy);
  // Sampling the live children could miss a short excess; the totals traced by the master cover
  // the time between samples.
  EXPECT_LE(MaxTracedTotal(), 10u) << "childCount never went past max_worker";

  ReleaseAll();
  EXPECT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM)));
}

TEST_F(PreforkPool, RetiresOneSurplusIdleChildPerIdlePass) {
  Json::Value v = SizedPool(dir_, 1, 6, 1, 2);
  ManagerProcess manager(dir_, v);
  ASSERT_TRUE(manager.WaitForChildren(1)) << SyslogCapture::Dump();
  // 1 child; busy -> +2 (3); second busy; third busy -> +2 (5); fourth busy: one never-used child idles.
  std::set<pid_t> served;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = Hold(manager.sockPath());
    ASSERT_GT(pid, 0) << SyslogCapture::Dump();
    served.insert(pid);
  }
  // The third hold leaves no idle child and brings the pool to 5; the fourth takes one of the two
  // new ones.
  ASSERT_TRUE(manager.WaitForChildren(5)) << SyslogCapture::Dump();
  std::set<pid_t> all = AsSet(manager.Children());
  std::set<pid_t> unused;
  // set_difference needs both ranges sorted, which std::set guarantees. With 5 children and 4 that
  // served, one pid is left.
  std::set_difference(all.begin(), all.end(), served.begin(), served.end(), std::inserter(unused, unused.end()));
  ASSERT_EQ(unused.size(), 1u);

  ReleaseAll();
  // Five idle, one allowed: the four that served are retired, one per idle pass (a second apart).
  std::vector<std::chrono::steady_clock::time_point> seen;
  ASSERT_TRUE(zdtest::WaitUntil(
      [&] {
        // Each poll stamps the retirements logged since the last one. Two retired in the same pass
        // would get nearly equal times and fail the spacing check below.
        size_t now = PidsLogged("Recycle idle process ").size();
        while (seen.size() < now) seen.push_back(std::chrono::steady_clock::now());
        return now >= 4 && manager.Children().size() == 1;
      },
      seconds(15)))
      << SyslogCapture::Dump();
  EXPECT_EQ(AsSet(PidsLogged("Recycle idle process ")), served);
  // The passes are a second apart; 800 ms leaves room for the delay between a log line and the
  // poll that sees it.
  for (size_t i = 1; i < seen.size(); ++i)
    EXPECT_GE(seen[i] - seen[i - 1], milliseconds(800)) << "retirement " << i << " came in the same pass";
  EXPECT_EQ(AsSet(manager.Children()), unused) << "a child that never served stays (600 s rule)";
  EXPECT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM)));
}

// At min_worker no idle child is surplus: retiring one would only fork its replacement at once (its state
// lost, a restart counted). Light traffic spread over many idle passes keeps the same four children.
TEST_F(PreforkPool, LightTrafficAtMinWorkerReplacesNoChild) {
  Json::Value v;  // the free bounds and max_worker left to their defaults
  v["sock_type"] = "domain";
  v["sock_path"] = dir_.File("spm.sock");
  v["pid_path"] = dir_.File("spm.pid");
  v["status_path"] = dir_.File("status.sock");
  v["mode"] = "prefork";
  v["min_worker"] = 4;
  v["daemonize"] = false;
  constexpr int kRounds = 5;
  constexpr int kPerRound = 10;
  ManagerProcess manager(dir_, v);
  ASSERT_TRUE(manager.WaitForChildren(4)) << SyslogCapture::Dump();
  ASSERT_TRUE(manager.WaitServing());
  std::set<pid_t> const before = AsSet(manager.Children());
  std::string const statusPath = v["status_path"].asString();
  auto const start = zdtest::FetchSnapshot(statusPath);
  ASSERT_TRUE(start);
  uint64_t const served = start->counters[kTasksCompleted] + kRounds * kPerRound;

  // Five rounds of ten requests, each round after another idle pass of the master: on every pass a child
  // that served would be retired.
  std::string const pass = "Expected to fork 0 child";
  for (int round = 0; round < kRounds; ++round) {
    size_t const passes = SyslogCapture::Matching(pass).size();
    ASSERT_TRUE(SyslogCapture::WaitUntil([&](auto const&) { return SyslogCapture::Matching(pass).size() > passes; }))
        << SyslogCapture::Dump();
    for (int i = 0; i < kPerRound; ++i) ASSERT_EQ(Ask(manager.sockPath(), "echo x"), "x") << SyslogCapture::Dump();
  }
  // Two more passes to act on the last round.
  size_t const passes = SyslogCapture::Matching(pass).size();
  ASSERT_TRUE(SyslogCapture::WaitUntil([&](auto const&) { return SyslogCapture::Matching(pass).size() >= passes + 2; }));

  auto const s = zdtest::FetchSnapshot(statusPath);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->counters[kTasksCompleted], served);
  EXPECT_EQ(s->counters[kWorkerRestarts], 0u) << SyslogCapture::Dump();
  EXPECT_EQ(PidsLogged("Recycle idle process ").size(), 0u);
  EXPECT_EQ(AsSet(manager.Children()), before) << "the same children serve throughout";
  EXPECT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM)));
}

TEST_F(PreforkPool, TaskQuotaRecyclesChildrenAsNewPids) {
  // With a single child there is no choice of server, so the order of the pids shows exactly when
  // one child replaced another.
  Json::Value v = FixedPool(dir_, 1);
  v["task_per_worker"] = 2;
  ManagerProcess manager(dir_, v);
  ASSERT_TRUE(manager.WaitForChildren(1)) << SyslogCapture::Dump();
  std::vector<pid_t> pids;
  for (int i = 0; i < 6; ++i) pids.push_back(AskPid(manager.sockPath()));
  // Pairs are (0,1), (2,3) and (4,5); across them, 2 is compared with 1 and 4 with 3.
  for (size_t i = 0; i < pids.size(); i += 2) {
    EXPECT_GT(pids[i], 0);
    EXPECT_EQ(pids[i], pids[i + 1]) << "one child serves two tasks";
    if (i > 0) {
      EXPECT_NE(pids[i], pids[i - 1]) << "then a new child takes over";
    }
  }
  EXPECT_EQ(AsSet(pids).size(), 3u);
  EXPECT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM)));
}

TEST_F(PreforkPool, ThousandTasksWithRecyclingLeaveNoZombiesAndNoDescriptors) {
  Json::Value v = BaseConfig(dir_);
  v["min_worker"] = 2;
  v["max_worker"] = 4;
  v["task_per_worker"] = 3;
  ManagerOptions quiet;
  quiet.debug = false;
  ManagerProcess manager(dir_, v, quiet);
  ASSERT_TRUE(manager.WaitForChildren(2)) << SyslogCapture::Dump();
  ASSERT_TRUE(manager.WaitServing());
  // Counted once the pool has served a request; the master must come back to this same number
  // after the recycling.
  int const descriptors = zdtest::CountOpenFds(manager.pid());
  ASSERT_GT(descriptors, 0);

  std::set<pid_t> servers;
  for (int i = 0; i < 1000; ++i) {
    // The task number in the text ties each reply to its own request.
    std::string reply = Ask(manager.sockPath(), "echo task " + std::to_string(i));
    ASSERT_EQ(reply, "task " + std::to_string(i)) << SyslogCapture::Dump();
  }
  for (int i = 0; i < 20; ++i) servers.insert(AskPid(manager.sockPath()));
  // A child serves at most 3 tasks, so 20 requests need at least 7 children, whatever part of
  // their quota the first ones had used.
  EXPECT_GT(servers.size(), 5u) << "children were recycled";

  // Recycling may still be under way after the last reply, so the conditions are polled until they
  // hold together.
  EXPECT_TRUE(zdtest::WaitUntil([&] {
    size_t live = manager.Children().size();
    return zdtest::CountZombieChildren(manager.pid()) == 0 && live >= 2 && live <= 4 &&
           zdtest::CountOpenFds(manager.pid()) == descriptors;
  })) << "zombies "
      << zdtest::CountZombieChildren(manager.pid()) << ", descriptors " << zdtest::CountOpenFds(manager.pid())
      << " (were " << descriptors << ")";
  EXPECT_TRUE(Messages(LOG_ERR).empty()) << SyslogCapture::Dump();
  EXPECT_TRUE(ReturnedFromRun(manager.StopWith(SIGTERM)));
}

}  // namespace

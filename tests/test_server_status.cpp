// The status snapshot's three forms (JSON, metrics text, status table), the counters shared across a
// fork, and the recycling jitter of task quotas.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "fixtures.h"
#include "core/status_counters.h"
#include "core/task_quota.h"
#include "status_check.h"
#include "server_status.h"
#include "worker_pool.h"

using namespace zantdaemon;

namespace {

// A prefork server of three children: one busy for 7 s, one idle, one starting.
ServerStatus KnownStatus() {
  ServerStatus status;
  status.model = "prefork";
  status.pid = 4242;
  status.startTime = 1766000000;
  status.now = 1766003725;  // up 1h02m05s
  // The values go in by position. Tests below read the second back as max_worker (8) and the last
  // two as tasks per worker, "100 + 0..10", so reordering the struct's fields shifts what these
  // numbers mean.
  status.bounds = {1, 8, 1, 2, 30, 100, 10};
  // The busy worker's two time figures agree: its last state change, 1766003718, is 7 s before
  // now, 1766003725, which is its task age. An age of -1 means no current task.
  status.workers = {
      {4243, 4243, WorkerState::kBusy, 12, 7, 1766003718},
      {4244, 4244, WorkerState::kIdle, 3, -1, 1766003700},
      {4245, 4245, WorkerState::kStarting, 0, -1, 1766003725},
  };
  // This has to come after the workers are filled in, because the pool tallies are derived from
  // that list.
  CountWorkers(status);
  // Distinct values make a swapped counter name show up. The tests rely on the formula:
  // worker_restarts is expected as 50 (index 4) and first_byte_timeouts as 80 (index 7). The large
  // value below must be set after this loop, or it would be overwritten.
  for (size_t i = 0; i < kStatusCounterCount; ++i) status.counters[i] = 10 * (i + 1);
  status.counters[kConnectionsAccepted] = 5000000000ULL;  // beyond 32 bits
  return status;
}

// Used for the round trip through JSON text. It compares field by field so that a failure names
// the field that differs; a field added to the snapshot is covered only once it is listed here.
void ExpectSameStatus(ServerStatus const& a, ServerStatus const& b) {
  EXPECT_EQ(a.model, b.model);
  EXPECT_EQ(a.pid, b.pid);
  EXPECT_EQ(a.startTime, b.startTime);
  EXPECT_EQ(a.now, b.now);
  EXPECT_EQ(a.bounds.maxWorker, b.bounds.maxWorker);
  EXPECT_EQ(a.bounds.workerTimeout, b.bounds.workerTimeout);
  EXPECT_EQ(a.bounds.taskPerWorkerJitter, b.bounds.taskPerWorkerJitter);
  EXPECT_EQ(a.pool.total, b.pool.total);
  EXPECT_EQ(a.pool.busy, b.pool.busy);
  EXPECT_EQ(a.pool.starting, b.pool.starting);
  EXPECT_EQ(a.counters, b.counters);
  // ASSERT leaves this helper at once when the sizes differ, since the loop indexes both vectors
  // by the size of the first. It does not end the calling test.
  ASSERT_EQ(a.workers.size(), b.workers.size());
  for (size_t i = 0; i < a.workers.size(); ++i) {
    EXPECT_EQ(a.workers[i].pid, b.workers[i].pid);
    EXPECT_EQ(a.workers[i].state, b.workers[i].state);
    EXPECT_EQ(a.workers[i].tasks, b.workers[i].tasks);
    EXPECT_EQ(a.workers[i].currentTaskAge, b.workers[i].currentTaskAge);
    EXPECT_EQ(a.workers[i].lastStateChange, b.workers[i].lastStateChange);
  }
}

}  // namespace

// KnownStatus has already counted its three workers, so this second count also shows that the
// tallies start afresh: the total is 5, not 3 + 5. The stopped worker has no tally checked here
// but belongs to the total: 1 busy + 1 idle + 1 starting + 1 exiting + 1 stopped.
TEST(ServerStatusForms, CountWorkersTalliesEachState) {
  ServerStatus status = KnownStatus();
  status.workers.push_back({9, 0, WorkerState::kStopped, 0, -1, 0});
  status.workers.push_back({10, 0, WorkerState::kExiting, 0, -1, 0});
  status.pool.queued = 4;
  CountWorkers(status);
  EXPECT_EQ(status.pool.total, 5u);
  EXPECT_EQ(status.pool.busy, 1u);
  EXPECT_EQ(status.pool.idle, 1u);
  EXPECT_EQ(status.pool.starting, 1u);
  EXPECT_EQ(status.pool.exiting, 1u);
  EXPECT_EQ(status.pool.queued, 4u);  // not a worker count: kept
}

TEST(ServerStatusForms, JsonNamesEveryFigureAndReadsBack) {
  ServerStatus const status = KnownStatus();
  Json::Value json = StatusToJson(status);
  EXPECT_EQ(json["model"].asString(), "prefork");
  EXPECT_EQ(json["config"]["task_per_worker_jitter"].asInt(), 10);
  EXPECT_EQ(json["pool"]["busy"].asInt(), 1);
  EXPECT_EQ(json["counters"]["connections_accepted"].asUInt64(), 5000000000ULL);
  EXPECT_EQ(json["counters"]["first_byte_timeouts"].asInt(), 80);
  Json::Value const& workers = json["workers"];
  ASSERT_EQ(workers.size(), 3u);
  EXPECT_EQ(workers[0].get("state", "").asString(), "busy");
  EXPECT_EQ(workers[0].get("task_age", Json::Value()).asInt(), 7);
  // The default is 0 rather than null, so a missing key cannot pass for the explicit null that
  // stands for an age of -1.
  EXPECT_TRUE(workers[1].get("task_age", 0).isNull()) << "an idle worker has no task age";

  // What the server serves is what zantdaemon-status reads: through the text and back.
  Json::Value parsed;
  // Going through text, not just the Json::Value tree, also tests that the 64-bit counter and the
  // null ages survive being written and parsed.
  ASSERT_TRUE(parsed.fromString(json.toString()));
  ServerStatus back;
  ASSERT_TRUE(StatusFromJson(parsed, back));
  ExpectSameStatus(status, back);
}

TEST(ServerStatusForms, JsonReaderRefusesWhatIsNoSnapshot) {
  Json::Value const good = StatusToJson(KnownStatus());
  struct Case {
    char const* what;
    std::function<void(Json::Value&)> spoil;
  } const cases[] = {
      {"not an object", [](Json::Value& v) { v = Json::Value("text"); }},
      {"no counters", [](Json::Value& v) { v = Json::Value(Json::objectValue), v["model"] = "x"; }},
      {"pid a string", [](Json::Value& v) { v["pid"] = "4242"; }},
      {"unknown state",
       [](Json::Value& v) {
         // The array is replaced by one holding a copy of a valid worker with nothing but its
         // state changed, so the refusal can be traced to the state name.
         Json::Value workers(Json::arrayValue);
         Json::Value w = v["workers"][0];
         w["state"] = "dancing";
         workers.append(w);
         v["workers"] = workers;
       }},
      {"negative counter", [](Json::Value& v) { v["counters"]["worker_restarts"] = -1; }},
  };
  for (auto const& c : cases) {
    // Each case spoils its own copy; otherwise the damage of one case would carry over and hide a
    // later one that is wrongly accepted.
    Json::Value spoilt = good;
    c.spoil(spoilt);
    ServerStatus status;
    EXPECT_FALSE(StatusFromJson(spoilt, status)) << c.what;
  }
}

TEST(ServerStatusForms, MetricsTextFollowsTheExpositionFormat) {
  ServerStatus status = KnownStatus();
  std::string const text = StatusToMetricsText(status);
  std::vector<std::string> problems = zdtest::MetricsProblems(text);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems) << "\n" << text;

  EXPECT_EQ(zdtest::MetricValue(text, "zantdaemon_workers{model=\"prefork\",state=\"busy\"}"), 1);
  EXPECT_EQ(zdtest::MetricValue(text, "zantdaemon_workers{model=\"prefork\",state=\"stopped\"}"), 0);
  EXPECT_EQ(zdtest::MetricValue(text, "zantdaemon_oldest_task_age_seconds{model=\"prefork\"}"), 7);
  EXPECT_EQ(zdtest::MetricValue(text, "zantdaemon_config{model=\"prefork\",setting=\"max_worker\"}"), 8);
  // The value is compared as floating point. That is exact here, since 5000000000 is far below
  // 2^53.
  EXPECT_EQ(zdtest::MetricValue(text, "zantdaemon_connections_accepted_total{model=\"prefork\"}"), 5e9);
  EXPECT_EQ(zdtest::MetricValue(text, "zantdaemon_worker_restarts_total{model=\"prefork\"}"), 50);
  EXPECT_NE(text.find("# TYPE zantdaemon_timeout_kills_total counter\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE zantdaemon_workers gauge\n"), std::string::npos);

  // A model name with the characters the format escapes still gives a valid text.
  status.model = "a \"quoted\"\\model\nname";
  // The model name ends up inside a label of the samples. Left unescaped, its quote would end the
  // label value early and its newline would cut the sample in two.
  problems = zdtest::MetricsProblems(StatusToMetricsText(status));
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

// The queue figures in the three forms: the oldest queued connection's wait, each listening socket's
// kernel queue with an unknown figure left out of the metrics; a document without them (an earlier
// server) still reads.
TEST(ServerStatusForms, QueueFiguresInEveryForm) {
  ServerStatus status = KnownStatus();
  status.oldestQueuedAgeMs = 1500;
  // The fields are address, depth, limit and source. The second socket's limit of -1 means
  // unknown, and the test follows it through the forms: null in JSON, -1 again when read back, no
  // limit sample in the metrics, and a bare "2" in the table where the first socket shows
  // "3/1024".
  status.listenQueues = {{"/run/echo.sock", 3, 1024, "sock_diag"}, {"127.0.0.1:8080", 2, -1, "proc"}};

  Json::Value json = StatusToJson(status);
  EXPECT_EQ(json["queue"]["oldest_queued_ms"].asInt(), 1500);
  ASSERT_EQ(json["queue"]["listen"].size(), 2u);
  EXPECT_TRUE(json["queue"]["listen"][1].get("limit", 0).isNull());
  Json::Value parsed;
  ASSERT_TRUE(parsed.fromString(json.toString()));
  ServerStatus back;
  ASSERT_TRUE(StatusFromJson(parsed, back));
  EXPECT_EQ(back.oldestQueuedAgeMs, 1500);
  ASSERT_EQ(back.listenQueues.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back.listenQueues[i].address, status.listenQueues[i].address);
    EXPECT_EQ(back.listenQueues[i].depth, status.listenQueues[i].depth);
    EXPECT_EQ(back.listenQueues[i].limit, status.listenQueues[i].limit);
    EXPECT_EQ(back.listenQueues[i].source, status.listenQueues[i].source);
  }
  // A document without the queue section is built by copying every other member of the valid one,
  // so the missing section is the sole difference.
  Json::Value older(Json::objectValue);
  for (std::string const& name : parsed.getMemberNames())
    if (name != "queue") older[name.c_str()] = parsed[name.c_str()];
  ServerStatus fromOlder;
  EXPECT_TRUE(StatusFromJson(older, fromOlder));
  EXPECT_TRUE(fromOlder.listenQueues.empty());
  Json::Value spoilt = parsed;
  spoilt["queue"]["listen"] = "none";
  // A missing queue section is accepted, but one that is present must have the right shape: a
  // string in place of the listen array is refused.
  EXPECT_FALSE(StatusFromJson(spoilt, fromOlder));

  std::string const text = StatusToMetricsText(status);
  std::vector<std::string> const problems = zdtest::MetricsProblems(text);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems) << "\n" << text;
  // Milliseconds in the snapshot and in JSON become seconds in the metrics: 1500 ms is 1.5.
  EXPECT_EQ(zdtest::MetricValue(text, "zantdaemon_oldest_queued_age_seconds{model=\"prefork\"}"), 1.5);
  EXPECT_EQ(zdtest::MetricValue(text, "zantdaemon_listen_queue_depth{model=\"prefork\",listener=\"/run/echo.sock\"}"),
            3);
  EXPECT_EQ(zdtest::MetricValue(text, "zantdaemon_listen_queue_limit{model=\"prefork\",listener=\"/run/echo.sock\"}"),
            1024);
  EXPECT_EQ(zdtest::MetricValue(text, "zantdaemon_listen_queue_depth{model=\"prefork\",listener=\"127.0.0.1:8080\"}"),
            2);
  // Absence is checked on the text itself. The search string stops at the closing brace, so it
  // would find a sample with whatever value, including -1.
  EXPECT_EQ(text.find("zantdaemon_listen_queue_limit{model=\"prefork\",listener=\"127.0.0.1:8080\"}"),
            std::string::npos)
      << "an unknown limit is no sample";

  std::string const table = FormatStatusTable(status);
  EXPECT_NE(table.find("oldest queued 1500 ms; listen queue /run/echo.sock 3/1024; listen queue 127.0.0.1:8080 2\n"),
            std::string::npos)
      << table;
}

// The checker itself must catch what a scraper would refuse, or the test above proves nothing.
TEST(ServerStatusForms, MetricsCheckerRefusesBrokenTexts) {
  // A valid declaration of one counter. Cases that start with it add their flaw after it, while
  // those about the declarations themselves write their own.
  std::string const help = "# HELP x_total X.\n# TYPE x_total counter\n";
  struct Case {
    char const* what;
    std::string text;
  } const cases[] = {
      {"no final newline", help + "x_total 1"},
      {"no TYPE", "# HELP x_total X.\nx_total 1\n"},
      {"TYPE after sample", "# HELP y Y.\ny 1\n# TYPE y gauge\n"},
      {"second HELP", help + "# HELP x_total again\nx_total 1\n"},
      {"counter without _total", "# HELP x X.\n# TYPE x counter\nx 1\n"},
      {"negative counter", help + "x_total -1\n"},
      {"bad value", help + "x_total one\n"},
      {"unquoted label", help + "x_total{a=b} 1\n"},
      {"bad escape", help + "x_total{a=\"\\t\"} 1\n"},
      {"series twice", help + "x_total{a=\"1\"} 1\nx_total{a=\"1\"} 2\n"},
      {"split family", help + "x_total 1\n# HELP y Y.\n# TYPE y gauge\ny 1\nx_total{a=\"2\"} 1\n"},
      {"bad name", "# HELP 1x X.\n# TYPE 1x gauge\n1x 1\n"},
      {"empty line", help + "\nx_total 1\n"},
  };
  // The check is merely that some problem was reported, not which one. A case should therefore
  // hold no flaw besides the one it is named for, or it could pass for the wrong reason.
  for (auto const& c : cases) EXPECT_FALSE(zdtest::MetricsProblems(c.text).empty()) << c.what;
  // The counterpart to the refusals: two labels, an escaped quote and a trailing timestamp are all
  // legal, so a checker that refused everything would fail here.
  EXPECT_TRUE(zdtest::MetricsProblems(help + "x_total{a=\"1\",b=\"q\\\"\"} 1 1766000000\n").empty());
}

// The searched strings include the column padding, so changing a column's width or order means
// changing them too. The uptime comes from 3725 s = 1 h + 2 min + 5 s, matched up to the minutes.
TEST(ServerStatusForms, TableShowsOneLinePerWorker) {
  std::string const table = FormatStatusTable(KnownStatus());
  EXPECT_NE(table.find("prefork server, pid 4242, up 1h02m"), std::string::npos) << table;
  EXPECT_NE(table.find("workers 3: 1 idle, 1 busy, 1 starting, 0 exiting; 0 queued"), std::string::npos) << table;
  EXPECT_NE(table.find("tasks per worker 100 + 0..10"), std::string::npos) << table;
  EXPECT_NE(table.find("accepted 5000000000"), std::string::npos) << table;
  EXPECT_NE(table.find("PID"), std::string::npos);
  // pid, state, tasks, current task age, on one line each.
  EXPECT_NE(table.find("4243 busy              12        7s"), std::string::npos) << table;
  EXPECT_NE(table.find("4244 idle               3         -"), std::string::npos) << table;
  EXPECT_NE(table.find("4245 starting           0         -"), std::string::npos) << table;
}

TEST(StatusCounters, ChildIncrementsAreSeenByTheParent) {
  // The counters must exist before the fork, so that parent and child work on the same shared
  // memory instead of separate copies.
  SharedStatusCounters shared;
  shared.Get().Add(kWorkerRestarts);
  zdtest::ForkedProcess child([&shared] {
    for (int i = 0; i < 1000; ++i) shared.Get().Add(kConnectionsAccepted);
    shared.Get().Add(kTasksCompleted, 7);
    return 0;
  });
  // The parent adds while the child may still be adding to the same counter. An increment that was
  // not atomic could lose updates, and the sum would fall short of 1000 + 1000.
  for (int i = 0; i < 1000; ++i) shared.Get().Add(kConnectionsAccepted);
  // Waiting first ensures the child's last additions are in before the counters are loaded. The 0
  // is the value the child's function returns.
  ASSERT_EQ(child.Wait(), 0);
  ServerCounters const counters = shared.Get().Load();
  EXPECT_EQ(counters[kConnectionsAccepted], 2000u) << "no update lost across processes";
  EXPECT_EQ(counters[kTasksCompleted], 7u);
  EXPECT_EQ(counters[kWorkerRestarts], 1u);
}

TEST(StatusCounters, EachChildSlotCountsApartAndTheSumIsLoaded) {
  // Three child slots, numbered 0 to 2, besides the master's own counters. Index 3 is thus the
  // first beyond the range and yields the master's set instead of failing.
  SharedStatusCounters shared(3);
  StatusCounters& first = shared.ForChild(0);
  StatusCounters& third = shared.ForChild(2);
  EXPECT_EQ(&shared.ForChild(3), &shared.Get()) << "a slot beyond those mapped counts as the master's";
  // Two addresses with the same quotient lie in the same 64-byte line: 128 and 191 both give 2,
  // while 192 gives 3. Slots written by different processes are kept on separate lines so that
  // they do not slow each other down.
  auto const line = [](void const* p) { return reinterpret_cast<uintptr_t>(p) / 64; };
  EXPECT_NE(line(&first), line(&third));
  EXPECT_NE(line(&first), line(&shared.Get()));
  zdtest::ForkedProcess a([&first] {
    for (int i = 0; i < 1000; ++i) first.Add(kConnectionsAccepted);
    return 0;
  });
  zdtest::ForkedProcess b([&third] {
    for (int i = 0; i < 1000; ++i) third.Add(kConnectionsAccepted);
    third.Add(kTasksCompleted, 3);
    return 0;
  });
  shared.Get().Add(kConnectionsAccepted);
  // Slot 7 was never mapped, so this restart lands in the master's counters and still appears in
  // the loaded sum.
  shared.ForChild(7).Add(kWorkerRestarts);
  ASSERT_EQ(a.Wait(), 0);
  ASSERT_EQ(b.Wait(), 0);
  // Loading from the shared object adds up the master's counters and the slots: 1000 from the
  // first child, 1000 from the third slot's child and 1 from the master make 2001.
  ServerCounters const counters = shared.Load();
  EXPECT_EQ(counters[kConnectionsAccepted], 2001u);
  EXPECT_EQ(counters[kTasksCompleted], 3u);
  EXPECT_EQ(counters[kWorkerRestarts], 1u);
}

TEST(TaskQuotaJitter, AddsZeroToJitterAndKeepsNoLimit) {
  struct Case {
    unsigned long quota, jitter;
    // The random number is passed in, which makes the result predictable. The expected values
    // follow quota + random % (jitter + 1), with a quota of 0 left alone: 10 % 11 adds 10, and 11
    // % 11 adds 0. In the last row jitter + 1 is 4294967296, which 32-bit arithmetic would turn
    // into a division by zero.
    uint64_t random;
    unsigned long expected;
  } const cases[] = {
      {100, 0, 12345, 100},                                                              // no jitter
      {0, 10, 12345, 0},                                                                 // no limit stays no limit
      {100, 10, 0, 100},                                                                 // the lowest draw
      {100, 10, 10, 110},                                                                // the highest draw
      {100, 10, 11, 100},                                                                // wraps within 0..jitter
      {4294967295UL, 4294967295UL, ~0ULL, 4294967295UL + 4294967295UL % 4294967296ULL},  // no overflow
  };
  for (auto const& c : cases)
    EXPECT_EQ(TaskQuotaWithJitter(c.quota, c.jitter, c.random), c.expected) << c.quota << "+" << c.jitter;
}

TEST(TaskQuotaJitter, DrawsSpreadOverTheWholeRange) {
  std::set<unsigned long> seen;
  // With even draws over 11 values, the chance that a given one is missed 400 times is
  // (10/11)^400, roughly 3 in 10^17, so the count below does not fail by bad luck.
  for (int i = 0; i < 400; ++i) {
    unsigned long const quota = DrawTaskQuota(100, 10);
    ASSERT_GE(quota, 100u);
    ASSERT_LE(quota, 110u);
    seen.insert(quota);
  }
  EXPECT_EQ(seen.size(), 11u) << "every value of 100..110 drawn in 400 tries";
  EXPECT_EQ(DrawTaskQuota(100, 0), 100u);
  EXPECT_EQ(DrawTaskQuota(0, 10), 0u);
}

// Each worker of the worker-pool daemon draws its own quota, and every task starts with it again.
TEST(TaskQuotaJitter, PoolWorkersDrawTheirOwnQuota) {
  Json::Value settings(Json::objectValue);
  settings["pid_path"] = "/tmp/unused.pid";
  settings["mode"] = "worker";
  settings["task_per_worker"] = 100;
  settings["task_per_worker_jitter"] = 50;
  DaemonConfig const config(settings);
  ASSERT_TRUE(config.IsGood());
  std::shared_ptr<worker::WorkerPoolBase> pool = worker::CreateWorkerPool(config);
  std::set<unsigned long> quotas;
  for (int id = 0; id < 40; ++id) {
    // The worker holds a raw pointer to the pool, which is declared outside the loop and so
    // outlives it. No task is run; the quota can be read right after construction.
    worker::ThreadWorker worker(id, pool.get());
    ASSERT_GE(worker.GetTaskQuota(), 100u);
    ASSERT_LE(worker.GetTaskQuota(), 150u);
    // Before the first task, the worker's remaining allowance equals the quota it drew.
    EXPECT_EQ(worker.GetTaskPerWorker(), worker.GetTaskQuota());
    quotas.insert(worker.GetTaskQuota());
  }
  // Forty draws from the 51 values 100..150 give about 28 different ones on average, so a
  // threshold of 10 leaves wide room for chance yet still catches a quota drawn once for the whole
  // pool.
  EXPECT_GT(quotas.size(), 10u) << "40 workers started together do not share one quota";
}

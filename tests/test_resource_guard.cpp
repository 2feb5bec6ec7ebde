// The resource guard's levels and their hysteresis, the per-cent levels against RLIMIT_NOFILE, and the
// queue-wait histogram: its buckets, its JSON round trip and its metrics series.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "daemon_config.h"
#include "core/queue_wait.h"
#include "core/resource_guard.h"
#include "json/value.h"
#include "server_status.h"
#include "status_check.h"
#include "syslog_capture.h"

using namespace zantdaemon;
using zdtest::SyslogCapture;

namespace {

// A per-cent level is a share of the limit passed as the second argument, rounded down: 60% of 256
// is 153.6, so 153. A plain number is taken as a count and isn't capped by that limit, so 900
// stays 900 although the limit is 256. The M suffix is binary, 1024 * 1024 = 1048576, and a level
// that isn't configured comes out as 0.
TEST(ResourceGuard, LevelsArePerCentsOfTheDescriptorLimitOrCounts) {
  Json::Value v;
  v["pid_path"] = "/tmp/x.pid";
  v["fd_soft_limit"] = "60%";
  v["fd_hard_limit"] = 900;
  v["memory_hard_limit"] = "1M";
  DaemonConfig const config(v);
  ASSERT_TRUE(config.IsGood()) << config.GetError();
  ResourceGuard::Levels const levels = ResourceGuard::LevelsOf(config, 256);
  EXPECT_EQ(levels.fdSoft, 153u);
  EXPECT_EQ(levels.fdHard, 900u);
  EXPECT_EQ(levels.memorySoft, 0u);
  EXPECT_EQ(levels.memoryHard, 1048576u);
  EXPECT_EQ(ResourceGuard::LevelsOf(config, UINT64_MAX).fdSoft, 0u) << "no limit to take a share of: off";
  // With no level configured there is nothing to guard, which Any() reports for all four levels at
  // once.
  EXPECT_FALSE(ResourceGuard::LevelsOf(DaemonConfig(Json::Value(Json::objectValue)), 256).Any());
}

// One step of a guard's life: the figures read, the level expected after them.
struct Step {
  uint64_t descriptors;
  uint64_t memory;
  // Depends on the steps before it as well as on this step's figures, so the rows can't be
  // reordered.
  GuardLevel level;
};

// One guard takes all the steps in turn, since hysteresis shows only in the history: 150
// descriptors would be soft from normal, but stay hard after 200.
TEST(ResourceGuard, TheHardLevelHoldsUntilEveryFigureIsBelowItsSoftLevel) {
  ResourceGuard::Levels levels;
  levels.fdSoft = 100;
  levels.fdHard = 200;
  levels.memoryHard = 1000;  // no soft level: resumes below 900
  ResourceGuard guard(levels, nullptr);
  // Levels are reached at equality (100 is soft, 200 is hard), and soft has no hysteresis: 99
  // right after 100 is normal again. In the last two rows both figures must clear: 99 descriptors
  // with 950 bytes is held by memory, then 120 with 100 bytes by descriptors, and only 99 with 100
  // bytes resumes.
  Step const steps[] = {
      {50, 0, GuardLevel::kNormal},     {100, 0, GuardLevel::kSoft},   {99, 0, GuardLevel::kNormal},
      {200, 0, GuardLevel::kHard},      {150, 0, GuardLevel::kHard},   {99, 0, GuardLevel::kNormal},
      {10, 1000, GuardLevel::kHard},    {10, 950, GuardLevel::kHard},  {10, 899, GuardLevel::kNormal},
      {150, 1000, GuardLevel::kHard},   {99, 950, GuardLevel::kHard},  {120, 100, GuardLevel::kHard},
      {99, 100, GuardLevel::kNormal},
  };
  for (Step const& step : steps) {
    EXPECT_EQ(guard.Evaluate(step.descriptors, step.memory), step.level)
        << step.descriptors << " descriptors, " << step.memory << " bytes";
  }
}

// The kernel hands out the lowest free number, so descriptor n means that at least n + 1 are open:
// 9 reaches the soft level of 10 and 19 the hard level of 20. Only Evaluate, which is given a real
// count, can lower the level.
TEST(ResourceGuard, AnAcceptedDescriptorRaisesTheLevelOnlyAndEachChangeIsLoggedOnce) {
  SyslogCapture::Clear();
  ResourceGuard::Levels levels;
  levels.fdSoft = 10;
  levels.fdHard = 20;
  ResourceGuard guard(levels, nullptr);
  EXPECT_EQ(guard.NoteDescriptor(5), GuardLevel::kNormal);
  EXPECT_EQ(guard.NoteDescriptor(9), GuardLevel::kSoft) << "descriptor 9: at least 10 are open";
  EXPECT_EQ(guard.NoteDescriptor(3), GuardLevel::kSoft) << "a lower number proves nothing: never lowered";
  EXPECT_EQ(guard.NoteDescriptor(19), GuardLevel::kHard);
  EXPECT_EQ(guard.NoteDescriptor(25), GuardLevel::kHard);
  // Falls from hard straight to normal, with one message for the whole way down.
  EXPECT_EQ(guard.Evaluate(5, 0), GuardLevel::kNormal);
  EXPECT_EQ(SyslogCapture::Matching("resource guard: soft level reached (descriptors 10 of soft 10 / hard 20): "
                                    "first-byte and queue time-outs halved")
                .size(),
            1u)
      << SyslogCapture::Dump();
  EXPECT_EQ(SyslogCapture::Matching("resource guard: hard level reached (descriptors 20 of soft 10 / hard 20): "
                                    "accepting stopped")
                .size(),
            1u);
  EXPECT_EQ(SyslogCapture::Matching("resource guard: back below the soft level (descriptors 5 of soft 10 / hard 20): "
                                    "accepting again, time-outs restored")
                .size(),
            1u);
  // The bare prefix matches every message of the guard, so this also shows that the calls with 3
  // and 25, which left the level as it was, logged nothing.
  EXPECT_EQ(SyslogCapture::Matching("resource guard:").size(), 3u);
}

TEST(ResourceGuard, CountsThisProcesssOpenDescriptors) {
  uint64_t const before = ResourceGuard::OpenDescriptors(0);
  int const extra = dup(0);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(ResourceGuard::OpenDescriptors(0), before + 1);
  close(extra);
  // Standard input, output and error are open at the least; the dup above relies on the first of
  // them.
  EXPECT_GE(before, 3u);
}

// Waits are recorded in nanoseconds. A bucket includes its upper bound, so 0 and exactly 1 ms
// share the first one, and the last, index 12, takes whatever is above 5 s.
TEST(QueueWait, WaitsFallIntoTheirBucketsAndSurviveTheStatusForms) {
  QueueWaitRecorder recorder;
  recorder.Record(0);
  recorder.Record(1000000);    // 1 ms: the first bucket's bound
  recorder.Record(1000001);    // just above: the second
  recorder.Record(600000000);  // 600 ms: the 1 s bucket
  recorder.Record(7000000000);  // above 5 s
  QueueWaitHistogram const wait = recorder.Load();
  EXPECT_EQ(wait.counts[0], 2u);
  EXPECT_EQ(wait.counts[1], 1u);
  EXPECT_EQ(wait.counts[9], 1u);
  EXPECT_EQ(wait.counts[12], 1u);
  EXPECT_EQ(wait.Count(), 5u);

  ServerStatus status;
  status.model = "worker-pool";
  status.queueWait = wait;
  status.counters[kQueueTimeoutSheds] = 7;
  status.counters[kResourceLimitSheds] = 3;
  ServerStatus back;
  ASSERT_TRUE(StatusFromJson(StatusToJson(status), back));
  EXPECT_TRUE(back.queueWait.measured);
  EXPECT_EQ(back.queueWait.counts, wait.counts);
  EXPECT_EQ(back.queueWait.sumMicros, wait.sumMicros);
  EXPECT_EQ(back.counters[kResourceLimitSheds], 3u);

  std::string const metrics = StatusToMetricsText(status);
  EXPECT_TRUE(zdtest::MetricsProblems(metrics).empty()) << metrics;
  // Buckets in the metrics text are cumulative, unlike counts: le="5" gives 2 + 1 + 1 = 4, and the
  // 7 s wait shows only in +Inf, which must equal the series' count of 5.
  EXPECT_EQ(zdtest::MetricValue(metrics, "zantdaemon_queue_wait_seconds_bucket{model=\"worker-pool\",le=\"0.001\"}"), 2);
  EXPECT_EQ(zdtest::MetricValue(metrics, "zantdaemon_queue_wait_seconds_bucket{model=\"worker-pool\",le=\"5\"}"), 4);
  EXPECT_EQ(zdtest::MetricValue(metrics, "zantdaemon_queue_wait_seconds_bucket{model=\"worker-pool\",le=\"+Inf\"}"), 5);
  EXPECT_EQ(zdtest::MetricValue(metrics, "zantdaemon_queue_wait_seconds_count{model=\"worker-pool\"}"), 5);
  EXPECT_EQ(zdtest::MetricValue(metrics, "zantdaemon_connections_shed_total{model=\"worker-pool\",reason=\"queue_timeout\"}"), 7);
  EXPECT_EQ(zdtest::MetricValue(metrics, "zantdaemon_connections_shed_total{model=\"worker-pool\",reason=\"resource_limit\"}"), 3);
  EXPECT_NE(FormatStatusTable(status).find("queue wait: 5 handed over"), std::string::npos);

  // A histogram never loaded from a recorder stays unmeasured, and is then left out of both forms
  // instead of being shown as zeros.
  ServerStatus unmeasured;
  unmeasured.model = "prefork";
  Json::Value const json = StatusToJson(unmeasured);
  EXPECT_FALSE(json.get("queue", Json::Value()).isMember("wait")) << "the prefork manager's document has no wait";
  EXPECT_EQ(StatusToMetricsText(unmeasured).find("zantdaemon_queue_wait_seconds"), std::string::npos);
}

}  // namespace

// The prefork pool's sizing rule: how many children a maintenance pass forks, and which idle children
// it retires, as tables of the master's inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "prefork/pool_plan.h"

namespace {

using zantdaemon::prefork::ChildRecord;
using zantdaemon::prefork::CrashLoop;
using zantdaemon::prefork::ForkPlan;
using zantdaemon::prefork::IdleChildrenToRetire;
using zantdaemon::prefork::kUnusedIdleChildLifetime;
using zantdaemon::prefork::PlanForks;
using zantdaemon::prefork::PoolBounds;
using zantdaemon::prefork::PoolCounts;

// min_worker 2, max_worker 10, min_free_worker 1, max_free_worker 3.
constexpr PoolBounds kBounds{2, 10, 1, 3};

// One maintenance pass: counts, backingOff and crashLoop go in, and the remaining fields are the
// plan expected back. Every row uses kBounds, so only the counts and the two gates vary.
struct ForkCase {
  char const* name;
  PoolCounts counts;
  // Takes precedence over crashLoop: with a probe that has lived, the pass still forks nothing and
  // leaves the pause in place.
  bool backingOff;
  CrashLoop crashLoop;
  // The number before the gates apply. With fewer than 1 idle it is max_free_worker, so {2, 0, 2}
  // wants 3. With enough idle it only fills up to min_worker, so {1, 1, 0} wants 1. The room below
  // max_worker caps it: {9, 0, 9} gets 10 - 9 = 1, and {11, 0, 11} gives -1.
  int wanted;
  // What is left after the gates, and not below 0 even when wanted is -1. A wanted 3 becomes 0
  // under back-off and 1 when a probe is due.
  int fork;
  // Needs the pool at exactly max_worker with all of them active: 10 children with 9 active do not
  // count as full, nor do 11 active ones.
  bool poolFull;
  bool holdForProbe;
  // Set when a probe has lived and forks are both wanted and not held by back-off; the same pass
  // then forks the full number, 3 in that row.
  bool endCrashLoopPause;
};

class ForkPlanRule : public ::testing::TestWithParam<ForkCase> {};

TEST_P(ForkPlanRule, ForksUpToMaxFreeWhenTooFewAreIdleWithinTheBoundsAndItsGates) {
  ForkCase const& c = GetParam();
  ForkPlan const plan = PlanForks(kBounds, c.counts, c.backingOff, c.crashLoop);
  EXPECT_EQ(plan.wanted, c.wanted);
  EXPECT_EQ(plan.fork, c.fork);
  EXPECT_EQ(plan.poolFull, c.poolFull);
  EXPECT_EQ(plan.holdForProbe, c.holdForProbe);
  EXPECT_EQ(plan.endCrashLoopPause, c.endCrashLoopPause);
}

// counts: children, idle, active.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForkPlanRule,
    ::testing::Values(
        // The bounds alone.
        ForkCase{"NothingYetForksMaxFree", {0, 0, 0}, false, CrashLoop::kNone, 3, 3, false, false, false},
        ForkCase{"EnoughIdleBelowMinWorker", {1, 1, 0}, false, CrashLoop::kNone, 1, 1, false, false, false},
        ForkCase{"BothBusyThreeMore", {2, 0, 2}, false, CrashLoop::kNone, 3, 3, false, false, false},
        ForkCase{"OneIdleIsEnough", {2, 1, 1}, false, CrashLoop::kNone, 0, 0, false, false, false},
        ForkCase{"SurplusIdleForksNothing", {5, 4, 1}, false, CrashLoop::kNone, 0, 0, false, false, false},
        ForkCase{"CappedAtMaxWorker", {9, 0, 9}, false, CrashLoop::kNone, 1, 1, false, false, false},
        ForkCase{"AtMaxWorkerSomeIdle", {10, 0, 9}, false, CrashLoop::kNone, 0, 0, false, false, false},
        ForkCase{"AtMaxWorkerAllBusyIsFull", {10, 0, 10}, false, CrashLoop::kNone, 0, 0, true, false, false},
        ForkCase{"AboveMaxWorkerForksNothing", {11, 0, 11}, false, CrashLoop::kNone, -1, 0, false, false, false},
        // The fork back-off holds every fork, and the crash loop's gate is not consulted under it.
        ForkCase{"BackingOffForksNothing", {2, 0, 2}, true, CrashLoop::kNone, 3, 0, false, false, false},
        ForkCase{"BackingOffKeepsTheProbeWaiting", {0, 0, 0}, true, CrashLoop::kProbeLived, 3, 0, false, false, false},
        // The crash-loop pause: one probe, then nothing while it is on trial, then the pool fills.
        ForkCase{"PauseForksOneProbe", {0, 0, 0}, false, CrashLoop::kProbeToFork, 3, 1, false, false, false},
        ForkCase{"ProbeOnTrialHoldsForks", {1, 1, 0}, false, CrashLoop::kProbeOnTrial, 1, 0, false, true, false},
        ForkCase{"ProbeLivedEndsThePause", {1, 0, 1}, false, CrashLoop::kProbeLived, 3, 3, false, false, true},
        // Nothing wanted: the pause stays as it is.
        ForkCase{"NothingWantedLeavesTheProbe", {2, 1, 1}, false, CrashLoop::kProbeLived, 0, 0, false, false, false}),
    [](auto const& info) { return std::string(info.param.name); });

// The records need not cover all the children counted: the first row counts 4 and lists 2.
struct RetireCase {
  char const* name;
  PoolCounts counts;
  std::vector<ChildRecord> records;
  // Order matters in the comparison: served children in record order, then at most one unused.
  // With 11 and 13 stale and unused and 12 served, the result is 12, 13, so the last stale one is
  // chosen, not the first.
  std::vector<pid_t> expected;
};

// The time is passed in as an argument, so ages are exact and no test has to wait.
constexpr time_t kNow = 100000;
// One second past the lifetime, the youngest age at which an unused child may go.
constexpr time_t kStale = kNow - kUnusedIdleChildLifetime - 1;
// Exactly the lifetime old, which still counts as fresh: the comparison is strict.
constexpr time_t kFresh = kNow - kUnusedIdleChildLifetime;

class RetireRule : public ::testing::TestWithParam<RetireCase> {};

// Retiring starts above min_free_worker, not max_free_worker: {5, 3, 2} has 3 idle, which is no
// more than the maximum, and still loses two. At min_worker a stale unused child stays, but a
// served one goes.
TEST_P(RetireRule, RetiresServedIdleChildrenFirstThenOneLongUnusedAboveMinWorker) {
  RetireCase const& c = GetParam();
  EXPECT_EQ(IdleChildrenToRetire(kBounds, c.counts, c.records, kNow), c.expected);
}

// records: pid, idle, tasks served, in the state since.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetireRule,
    ::testing::Values(
        RetireCase{"NotMoreIdleThanMinFree", {4, 1, 3}, {{11, true, 5, kStale}, {12, false, 1, kStale}}, {}},
        RetireCase{"ServedIdleInRecordOrder",
                   {5, 3, 2},
                   {{11, false, 5, kStale}, {12, true, 2, kNow}, {13, true, 0, kNow}, {14, true, 1, kNow}},
                   {12, 14}},
        RetireCase{"UnusedOnlyOnceStale", {4, 2, 2}, {{11, true, 0, kFresh}, {12, true, 0, kFresh}}, {}},
        RetireCase{"LastStaleUnusedAfterTheServed",
                   {5, 3, 2},
                   {{11, true, 0, kStale}, {12, true, 3, kNow}, {13, true, 0, kStale}, {14, false, 0, kStale}},
                   {12, 13}},
        RetireCase{"StaleUnusedKeptAtMinWorker", {2, 2, 0}, {{11, true, 0, kStale}, {12, true, 0, kStale}}, {}},
        // At min_worker a retired child would be forked again at once: every idle child stays.
        RetireCase{"ServedKeptAtMinWorker", {2, 2, 0}, {{11, true, 1, kStale}, {12, true, 3, kNow}}, {}},
        RetireCase{"OneAboveMinWorkerRetiresTheServed",
                   {3, 3, 0},
                   {{11, true, 2, kNow}, {12, true, 0, kStale}, {13, true, 1, kNow}},
                   {11, 13, 12}}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace

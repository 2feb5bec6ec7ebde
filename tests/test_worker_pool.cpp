// The worker pool driven through its own interface: creation by mode, the pick of the lowest free id,
// the sizing rules, clean-up of trailing stopped workers, idleness and the release of its monitor.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "exception.h"
#include "syslog_capture.h"
#include "worker_pool.h"

using namespace zantdaemon;
using zdtest::SyslogCapture;

namespace {

struct Sizes {
  unsigned long min, max, minFree, maxFree;
};

DaemonConfig ConfigWith(Sizes s, std::string const& mode = "worker") {
  Json::Value v;
  v["pid_path"] = "/tmp/unused.pid";
  v["mode"] = mode;
  v["min_worker"] = s.min;
  v["max_worker"] = s.max;
  v["min_free_worker"] = s.minFree;
  v["max_free_worker"] = s.maxFree;
  return DaemonConfig(v);
}

// A running pool of thread workers without a monitor, so that only the test resizes it.
class PoolTest : public ::testing::Test {
 protected:
  void StartPool(Sizes s) {
    pool_ = worker::CreateWorkerPool(ConfigWith(s));
    ASSERT_TRUE(pool_->Start(std::make_shared<WorkerFuncWrapper>(nullptr, nullptr)));
  }
  void TearDown() override {
    if (pool_) pool_->Stop();
  }
  // One letter per worker, in id order: F free, B busy (reserved), S stopped.
  std::string State() {
    std::string state;
    for (auto const& w : pool_->GetWorkers()) state += w->IsStop() ? 'S' : w->IsBusy() ? 'B' : 'F';
    return state;
  }
  // The id of the worker GetFreeWorker reserves; -1 when it answers false.
  long Reserve() {
    std::shared_ptr<worker::WorkerBase> w;
    return pool_->GetFreeWorker(w) ? w->GetId() : -1;
  }

  std::shared_ptr<worker::WorkerPoolBase> pool_;
};

// min_worker 2, max_worker 10, min_free_worker 2, max_free_worker 6, step by step.
TEST_F(PoolTest, GrowsAndShrinksByTheSizingRules) {
  StartPool({2, 10, 2, 6});
  EXPECT_EQ(State(), "FF");
  EXPECT_EQ(pool_->GetCurWorkerNum(), 2u);

  ASSERT_EQ(Reserve(), 0);
  ASSERT_EQ(Reserve(), 1);
  pool_->UpdatePool();  // free 0: min(6/2 + 1, 10 - 2) = 4 new workers
  EXPECT_EQ(State(), "BBFFFF");
  EXPECT_EQ(pool_->GetCurWorkerNum(), 6u);

  pool_->UpdatePool();  // free 4: min(2/2 + 1, 4, 6 - 2) = 2 stopped, highest free ids first
  EXPECT_EQ(State(), "BBFFSS");
  EXPECT_EQ(pool_->GetCurWorkerNum(), 4u);

  pool_->UpdatePool();  // free 2 = min_free: nothing changes
  EXPECT_EQ(State(), "BBFFSS");

  ASSERT_EQ(Reserve(), 2);
  pool_->UpdatePool();  // free 1: min(5/2 + 1, 10 - 4) = 3 started, stopped ids 4 and 5 first, then id 6
  EXPECT_EQ(State(), "BBBFFFF");
  EXPECT_EQ(pool_->GetCurWorkerNum(), 7u);

  ASSERT_EQ(Reserve(), 3);
  pool_->UpdatePool();  // free 3: exactly one stopped (1/2 + 1)
  EXPECT_EQ(State(), "BBBBFFS");
  pool_->CleanPool();
  EXPECT_EQ(State(), "BBBBFF");
}

TEST_F(PoolTest, NeverGrowsBeyondMaxWorkerNorShrinksBelowMinWorker) {
  StartPool({2, 2, 2, 6});
  ASSERT_EQ(Reserve(), 0);
  ASSERT_EQ(Reserve(), 1);
  pool_->UpdatePool();
  EXPECT_EQ(State(), "BB");
  EXPECT_EQ(Reserve(), -1) << "at max_worker with none free";
  pool_->Stop();

  StartPool({2, 10, 0, 0});
  pool_->UpdatePool();  // two free, min_free 0, but already at min_worker
  EXPECT_EQ(State(), "FF");
}

TEST_F(PoolTest, HandsOutTheLowestFreeId) {
  StartPool({3, 3, 1, 1});
  std::shared_ptr<worker::WorkerBase> w;
  ASSERT_TRUE(pool_->GetFreeWorker(w));
  EXPECT_EQ(w->GetId(), 0);
  ASSERT_EQ(Reserve(), 1);
  w->MarkBusy(false);  // worker 0 free again
  EXPECT_EQ(Reserve(), 0);
  EXPECT_EQ(Reserve(), 2);
  EXPECT_EQ(Reserve(), -1);
}

TEST_F(PoolTest, WithoutMinWorkersTheFirstRequestCreatesOne) {
  StartPool({0, 3, 1, 1});
  EXPECT_EQ(State(), "");
  EXPECT_EQ(Reserve(), 0);
  EXPECT_EQ(State(), "B");
  pool_->Stop();

  pool_ = worker::CreateWorkerPool(ConfigWith({0, 0, 1, 1}));  // max_worker 0: never any worker
  ASSERT_TRUE(pool_->Start(nullptr));
  EXPECT_EQ(Reserve(), -1);
}

TEST_F(PoolTest, AnswersNoWorkerBeforeStartAndAfterStop) {
  pool_ = worker::CreateWorkerPool(ConfigWith({1, 1, 1, 1}));
  EXPECT_EQ(Reserve(), -1);
  EXPECT_TRUE(pool_->IsIdle());
  ASSERT_TRUE(pool_->Start(nullptr));
  ASSERT_TRUE(pool_->Stop());
  EXPECT_EQ(Reserve(), -1);
  pool_->UpdatePool();
  EXPECT_EQ(State(), "S");
  EXPECT_TRUE(pool_->IsIdle());
}

TEST_F(PoolTest, IsIdleUnlessAWorkerIsBusy) {
  StartPool({2, 2, 1, 1});
  EXPECT_TRUE(pool_->IsIdle());
  ASSERT_EQ(Reserve(), 0);
  EXPECT_FALSE(pool_->IsIdle());
  pool_->GetWorkers()[0]->Stop();
  EXPECT_TRUE(pool_->IsIdle()) << "a stopped worker runs no task";
}

struct CleanCase {
  char const* name;
  unsigned long workers;
  std::vector<int> stop;  // ids stopped before CleanPool
  char const* expected;
};

class PoolCleaning : public PoolTest, public ::testing::WithParamInterface<CleanCase> {};

TEST_P(PoolCleaning, DropsOnlyTrailingStoppedWorkers) {
  StartPool({GetParam().workers, GetParam().workers, 0, 0});
  for (int id : GetParam().stop) pool_->GetWorkers()[id]->Stop();
  pool_->CleanPool();
  EXPECT_EQ(State(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PoolCleaning,
                         ::testing::Values(CleanCase{"RunningStoppedStopped", 3, {1, 2}, "F"},
                                           CleanCase{"StoppedRunning", 2, {0}, "SF"},
                                           CleanCase{"AllStopped", 2, {0, 1}, ""}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(CreateWorkerPool, WorkerModeMakesAThreadPool) {
  auto pool = worker::CreateWorkerPool(ConfigWith({1, 1, 1, 1}, "worker"));
  EXPECT_NE(dynamic_cast<worker::ThreadWorkerPool*>(pool.get()), nullptr);
}

class UnsupportedMode : public ::testing::TestWithParam<std::string> {};

TEST_P(UnsupportedMode, ThrowsInvalidArgumentAfterTheCheckMessage) {
  SyslogCapture::Clear();
  try {
    worker::CreateWorkerPool(ConfigWith({1, 1, 1, 1}, GetParam()));
    FAIL() << "no exception";
  } catch (InvalidArgumentException const& e) {
    EXPECT_EQ(e.GetMessage(), "Non-support worker mode [" + GetParam() + "]");
  }
  EXPECT_EQ(SyslogCapture::Matching("Failed [(it == pool_map.end())]", LOG_ERR).size(), 1u) << SyslogCapture::Dump();
}

INSTANTIATE_TEST_SUITE_P(Modes, UnsupportedMode, ::testing::Values("thread", "Worker", ""));

TEST(PoolMonitorOwnership, ReleasingTheMonitorFreesThePool) {
  auto pool = worker::CreateWorkerPool(ConfigWith({1, 1, 1, 1}));
  pool->InitPoolMonitor(nullptr);
  ASSERT_TRUE(pool->GetMonitor());
  ASSERT_TRUE(pool->Start(nullptr));
  ASSERT_TRUE(pool->Stop());
  std::weak_ptr<worker::WorkerPoolBase> watch = pool;
  pool->ReleaseMonitor();
  pool.reset();
  EXPECT_TRUE(watch.expired()) << "the monitor still holds the pool";
}

}  // namespace

// Thread workers: states, the hand-over of one descriptor, handlers and WorkerData, drops, stop of a
// running task, and readiness at the moments the pool relies on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "fixtures.h"
#include "syslog_capture.h"
#include "worker.h"
#include "worker_pool.h"

using namespace zantdaemon;
using zantdaemon::worker::ThreadWorker;
using zdtest::SyslogCapture;

namespace {

// A connected pair: `server` goes to the worker, `client` stays with the test.
using Connection = zdtest::PairedConnection;

// The time-out is cast to unsigned long, so a negative argument would wrap to a huge value;
// callers here pass 0 or more. Both arguments come back through WorkerData in the limits test,
// which expects 7 and 9.
DaemonConfig PoolConfig(unsigned long taskPerWorker, long workerTimeout) {
  Json::Value v;
  v["pid_path"] = "/tmp/unused.pid";
  v["mode"] = "worker";
  v["task_per_worker"] = taskPerWorker;
  v["worker_timeout"] = static_cast<unsigned long>(workerTimeout);
  return DaemonConfig(v);
}

// The worker is driven directly, without a pool handing it out. Handlers often capture a test's
// locals by reference, while worker_ is a member that outlives the test body, so a test has to see
// its handler finish before it returns.
class ThreadWorkerTest : public ::testing::Test {
 protected:
  // Captured log lines and ENABLE_DEBUG belong to the whole process. Resetting them here keeps a
  // test that returned early on a failed ASSERT from changing the next one's result.
  void SetUp() override {
    SyslogCapture::Clear();
    unsetenv("ENABLE_DEBUG");
  }
  void Handle(std::function<void(int)> plain) {
    worker_.SetWorkerFuncWrapper(std::make_shared<WorkerFuncWrapper>(std::move(plain), nullptr));
  }
  void HandleEx(std::function<void(WorkerData&)> ex) {
    worker_.SetWorkerFuncWrapper(std::make_shared<WorkerFuncWrapper>(nullptr, std::move(ex)));
  }
  // Useful only on a started worker: one that is stopped also counts as busy, so the wait could
  // not succeed.
  bool WaitFree() {
    return zdtest::WaitUntil([&] { return !worker_.IsBusy(); });
  }

  // Only the source of the limits a worker copies; never started.
  std::shared_ptr<worker::WorkerPoolBase> pool_ = worker::CreateWorkerPool(PoolConfig(7, 9));
  // Holds a raw pointer into pool_, so it is declared after it: members are destroyed in reverse
  // order, and the worker goes first.
  ThreadWorker worker_{0, pool_.get()};
};

TEST_F(ThreadWorkerTest, IsStoppedAndBusyUntilStartedAndReadyWhenStartReturns) {
  EXPECT_TRUE(worker_.IsStop());
  EXPECT_TRUE(worker_.IsBusy());
  EXPECT_TRUE(worker_.GetBackend().IsSocketAlive()) << "no task: nothing to be dead";
  // Repeated because a Start that returned before its thread was ready would show up only in some
  // rounds. For the same reason the checks follow Start directly, with no polling.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(worker_.Start());
    // The pool may hand the worker out at once: it must not still count as busy.
    ASSERT_FALSE(worker_.IsBusy()) << "round " << i;
    ASSERT_FALSE(worker_.IsStop());
    ASSERT_TRUE(worker_.Stop());
    ASSERT_TRUE(worker_.IsStop());
  }
}

TEST_F(ThreadWorkerTest, ProcessRunsTheHandlerOnceThenClosesTheDescriptorAndFreesTheWorker) {
  std::atomic<int> calls{0}, seenFd{-1};
  Handle([&](int fd) {
    calls.fetch_add(1);
    seenFd.store(fd);
    ASSERT_EQ(write(fd, "ok", 2), 2);
  });
  ASSERT_TRUE(worker_.Start());
  for (unsigned long task = 1; task <= 3; ++task) {
    Connection c;
    worker_.MarkBusy(true);  // as the pool's pick does
    worker_.Process(c.server);
    // ReadAll returns at end of file, so it also waits for the worker's close. The worker may
    // become free slightly later, hence the separate WaitFree before the count is read.
    EXPECT_EQ(c.ReadAll(), "ok") << "the handler answered, then the worker closed the connection";
    ASSERT_TRUE(WaitFree());
    // A thread shares the process's descriptor table, so the handler sees the very number the test
    // passed.
    EXPECT_EQ(seenFd.load(), c.server);
    EXPECT_EQ(worker_.GetTaskCount(), task);
  }
  EXPECT_EQ(calls.load(), 3);
  EXPECT_TRUE(worker_.ReStart());
  EXPECT_EQ(worker_.GetTaskCount(), 0u);
  EXPECT_TRUE(SyslogCapture::Lines().empty()) << SyslogCapture::Dump();
}

TEST_F(ThreadWorkerTest, HandlerChangesOfTheLimitsLastOneTask) {
  std::atomic<bool> changed{false};
  HandleEx([&](WorkerData& data) {
    EXPECT_EQ(data.GetTaskPerWorker(), 7u);
    EXPECT_EQ(data.GetWorkerTimeout(), 9);
    // exchange returns the old value, so only the first task changes the limits. The second finds
    // 7 and 9 again, or the two checks above fail inside the handler.
    if (!changed.exchange(true)) data.SetTaskPerWorker(5).SetWorkerTimeout(-1);
  });
  ASSERT_TRUE(worker_.Start());
  Connection first;
  worker_.Process(first.server);
  EXPECT_EQ(first.ReadAll(), "") << "nothing is written to the task connection";
  ASSERT_TRUE(WaitFree());
  EXPECT_EQ(worker_.GetTaskPerWorker(), 5u) << "a thread worker's change is visible to the pool at once";
  EXPECT_EQ(worker_.GetWorkerTimeout(), -1);
  Connection second;
  worker_.Process(second.server);  // the handler checks that the pool's values are back
  second.ReadAll();
  ASSERT_TRUE(WaitFree());
  EXPECT_EQ(worker_.GetTaskPerWorker(), 7u);
}

TEST_F(ThreadWorkerTest, DropsWhatItCannotTakeAndClosesIt) {
  Handle([](int) {});
  worker_.Process(-1);  // not started, and no descriptor
  ASSERT_EQ(SyslogCapture::Matching("drop task [-1]", LOG_ERR).size(), 1u) << SyslogCapture::Dump();

  Connection notStarted;
  worker_.Process(notStarted.server);
  EXPECT_FALSE(zdtest::IsOpenFd(notStarted.server));
  EXPECT_TRUE(SyslogCapture::Contains("drop task [" + std::to_string(notStarted.server) + "]", LOG_ERR));

  std::atomic<bool> release{false};
  // Keeps the worker occupied until release is set, so that the second descriptor arrives during a
  // running task.
  Handle([&](int) { zdtest::WaitUntil([&] { return release.load(); }); });
  ASSERT_TRUE(worker_.Start());
  Connection running, extra;
  worker_.Process(running.server);
  // Process may return before the thread has taken the task. Waiting for the backend itself makes
  // sure that the first descriptor is the running one and the second the one dropped.
  ASSERT_TRUE(zdtest::WaitUntil([&] { return worker_.GetBackend().IsBusy(); }));
  worker_.Process(extra.server);  // the backend is busy with the first
  EXPECT_FALSE(zdtest::IsOpenFd(extra.server));
  EXPECT_TRUE(SyslogCapture::Contains("drop task [" + std::to_string(extra.server) + "]", LOG_ERR));
  // Has to come before ReadAll, which waits for a close that happens only after the handler has
  // returned.
  release.store(true);
  EXPECT_EQ(running.ReadAll(), "");
  EXPECT_EQ(worker_.GetTaskCount(), 1u) << "a dropped descriptor is no task";
}

TEST_F(ThreadWorkerTest, WithoutHandlersEachDescriptorIsClosedAndTheWorkerStaysUsable) {
  ASSERT_TRUE(worker_.Start());
  // The second round shows that the first task without a handler left the worker able to take
  // another.
  for (int i = 0; i < 2; ++i) {
    Connection c;
    worker_.Process(c.server);
    EXPECT_EQ(c.ReadAll(), "");
    ASSERT_TRUE(WaitFree());
  }
}

TEST_F(ThreadWorkerTest, WritesOneDebugLineJustBeforeEachTask) {
  setenv("ENABLE_DEBUG", "", 1);
  Handle([](int fd) { syslog(LOG_INFO, "handler ran on %d", fd); });
  ASSERT_TRUE(worker_.Start());
  Connection c;
  worker_.Process(c.server);
  c.ReadAll();
  ASSERT_TRUE(WaitFree());
  unsetenv("ENABLE_DEBUG");
  auto lines = SyslogCapture::Lines();
  std::string debug = "worker[0] do task [" + std::to_string(c.server) + "] is done";
  ASSERT_EQ(SyslogCapture::Matching(debug, LOG_ERR).size(), 1u) << SyslogCapture::Dump();
  // Exactly two lines, so the order can be checked by index: the worker's own line first, then the
  // handler's.
  ASSERT_EQ(lines.size(), 2u) << SyslogCapture::Dump();
  EXPECT_NE(lines[0].text.find(debug), std::string::npos);
  EXPECT_NE(lines[1].text.find("handler ran on"), std::string::npos);
}

TEST_F(ThreadWorkerTest, StopEndsTheRunningTaskByShuttingItsConnectionDown) {
  // Starts at -2, a value read cannot return, so a handler that never got past its read is told
  // apart from end of file (0) and an error (-1).
  std::atomic<int> readResult{-2};
  Handle([&](int fd) {
    char byte;
    readResult.store(static_cast<int>(read(fd, &byte, 1)));  // blocks: the client sends nothing
  });
  ASSERT_TRUE(worker_.Start());
  Connection c;
  worker_.Process(c.server);
  ASSERT_TRUE(zdtest::WaitUntil([&] { return worker_.GetBackend().IsBusy(); }));
  EXPECT_TRUE(worker_.IsSocketAlive());
  EXPECT_TRUE(worker_.Stop());
  // Checked right after Stop with no wait, so Stop may return only once the handler has finished.
  EXPECT_EQ(readResult.load(), 0) << "the handler's read ended at the shut-down connection";
  EXPECT_FALSE(zdtest::IsOpenFd(c.server));
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_FALSE(SyslogCapture::Contains("force cancel thread")) << SyslogCapture::Dump();
}

TEST_F(ThreadWorkerTest, ConnectionCountsAsDeadOnceTheClientHasGone) {
  std::atomic<bool> release{false};
  Handle([&](int) { zdtest::WaitUntil([&] { return release.load(); }); });
  ASSERT_TRUE(worker_.Start());
  // Held by pointer so that the client's end can go away in the middle of the task, while the
  // handler is still waiting for release.
  auto c = std::make_unique<Connection>();
  worker_.Process(c->server);
  ASSERT_TRUE(zdtest::WaitUntil([&] { return worker_.GetBackend().IsBusy(); }));
  EXPECT_TRUE(worker_.IsSocketAlive());
  c.reset();
  EXPECT_FALSE(worker_.IsSocketAlive());
  release.store(true);
  ASSERT_TRUE(WaitFree());
  // With the task over there is no connection left to be dead, so the answer is true again, as
  // before the first start.
  EXPECT_TRUE(worker_.IsSocketAlive());
}

// A pool that records, at the moment a worker reports a finished task, whether the pool could hand that
// worker out again right then.
class ProbePool : public worker::ThreadWorkerPool {
 public:
  using worker::ThreadWorkerPool::WorkerPool;
  // Called when a worker reports a finished task. It replaces the pool's own reaction with
  // counting; the counters are atomic because the test thread polls them meanwhile.
  void NotifyPool() override {
    notifications.fetch_add(1);
    if (watched->IsBusy()) busyAtNotify.fetch_add(1);
  }
  // Must be set before the first task, since NotifyPool dereferences it unchecked.
  worker::WorkerBase* watched = nullptr;
  std::atomic<int> notifications{0};
  std::atomic<int> busyAtNotify{0};
};

TEST(ThreadWorkerReadiness, WorkerIsFreeWhenItWakesThePool) {
  auto pool = std::make_shared<ProbePool>(PoolConfig(0, 0));
  ThreadWorker worker(0, pool.get());
  pool->watched = &worker;
  worker.SetWorkerFuncWrapper(std::make_shared<WorkerFuncWrapper>([](int) {}, nullptr));
  ASSERT_TRUE(worker.Start());
  for (int i = 0; i < 200; ++i) {
    Connection c;
    // Reserves the worker as the pool's pick would, so a flag not cleared before the notification
    // is counted in busyAtNotify.
    worker.MarkBusy(true);
    worker.Process(c.server);
    // Each task must bring exactly one notification: after the first round the count is 1, after
    // the last 200.
    ASSERT_TRUE(zdtest::WaitUntil([&] { return pool->notifications.load() == i + 1; }));
  }
  EXPECT_EQ(pool->busyAtNotify.load(), 0) << "a notification must never find the worker still busy";
  EXPECT_TRUE(worker.Stop());
}

struct WrapperCase {
  char const* name;
  // Receives an empty wrapper and both handlers, and installs them in the order or way under test.
  std::function<void(WorkerFuncWrapper&, std::function<void(int)>, std::function<void(WorkerData&)>)> build;
  char const* expected;  // which handler ran: "plain", "ex" or ""
};

class WrapperSelection : public ::testing::TestWithParam<WrapperCase> {};

TEST_P(WrapperSelection, RunsTheHandlerItHolds) {
  // Handlers append rather than assign, so running both would leave "plain42ex42" and fail,
  // instead of the later one hiding the earlier.
  std::string ran;
  auto plain = [&](int fd) { ran += "plain" + std::to_string(fd); };
  auto ex = [&](WorkerData& d) { ran += "ex" + std::to_string(d.GetTaskFd()); };
  WorkerFuncWrapper wrapper(nullptr, nullptr);
  GetParam().build(wrapper, plain, ex);
  // Never started and without a pool: DoTask is called on the test's own thread, and the worker
  // only serves to build the WorkerData. Descriptor 42 is just a number to the handlers, which
  // never read or write it.
  ThreadWorker worker(3, nullptr);
  WorkerData data(42, -1, &worker);
  wrapper.DoTask(data);
  std::string expected = GetParam().expected;
  EXPECT_EQ(ran, expected.empty() ? "" : expected + "42");
}

// Of two setter calls the later one wins, whereas the constructor given both handlers prefers the
// WorkerData one. With neither, DoTask must simply return.
INSTANTIATE_TEST_SUITE_P(
    Wrappers, WrapperSelection,
    ::testing::Values(
        WrapperCase{"PlainAfterEx", [](auto& w, auto p, auto e) { w.SetWorkerFuncEx(e).SetWorkerFunc(p); }, "plain"},
        WrapperCase{"ExAfterPlain", [](auto& w, auto p, auto e) { w.SetWorkerFunc(p).SetWorkerFuncEx(e); }, "ex"},
        WrapperCase{"BothGivenToTheConstructor", [](auto& w, auto p, auto e) { w = WorkerFuncWrapper(p, e); }, "ex"},
        WrapperCase{"Neither", [](auto&, auto, auto) {}, ""}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace

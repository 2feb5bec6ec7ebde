// The thread pool's monitor at work behind a dispatcher: restarts of a worker whose task overran its
// time-out or whose client vanished, and the quiet cycle that shrinks the pool. These wait for the
// monitor's fixed 3-second cycle.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "dispatcher.h"
#include "dispatcher_test.h"
#include "fixtures.h"
#include "core/lock.h"
#include "pool_monitor.h"
#include "syslog_capture.h"
#include "worker_pool.h"

using namespace zantdaemon;
using zdtest::SyslogCapture;

namespace {

using Client = zdtest::PairedConnection;

using zdtest::ThreadWorkerConfig;

class PoolMonitorTest : public zdtest::DispatcherFixture {
 protected:
  size_t PoolSize() {
    auto const& pool = dispatcher_->GetPool();
    thread::MutexLock lock(pool->GetMutex());
    return pool->GetWorkers().size();
  }
};

TEST_F(PoolMonitorTest, RestartsAWorkerWhoseTaskOverranItsTimeout) {
  Json::Value v;
  v["min_worker"] = 1u;
  v["worker_timeout"] = 1u;
  std::atomic<int> tasks{0};
  std::atomic<int> firstRead{-2};
  Start(ThreadWorkerConfig(v), [&](int fd) {
    if (tasks.fetch_add(1) == 0) {
      char byte;
      firstRead.store(static_cast<int>(read(fd, &byte, 1)));  // the client never sends
      return;
    }
    ASSERT_EQ(write(fd, "!", 1), 1);
  });
  Client stuck, next;
  dispatcher_->Dispatch(stuck.server);
  dispatcher_->Dispatch(next.server);
  ASSERT_TRUE(SyslogCapture::WaitFor("worker[0] timeout [1], restart it", LOG_ERR)) << SyslogCapture::Dump();
  EXPECT_EQ(stuck.ReadAll(), "");
  ASSERT_TRUE(zdtest::WaitUntil([&] { return firstRead.load() != -2; }));
  EXPECT_EQ(firstRead.load(), 0) << "the stop shut the overrunning task's connection down";
  EXPECT_EQ(next.ReadAll(), "!") << "the restarted worker serves the next connection";
  EXPECT_TRUE(SyslogCapture::Contains("start pool monitor", LOG_INFO));
  EXPECT_FALSE(SyslogCapture::Contains("force cancel thread")) << SyslogCapture::Dump();
}

TEST_F(PoolMonitorTest, RestartsAWorkerWhoseClientVanished) {
  setenv("ENABLE_DEBUG", "1", 1);
  Json::Value v;
  v["min_worker"] = 1u;
  std::atomic<int> tasks{0};
  Start(ThreadWorkerConfig(v), [&](int fd) {
    if (tasks.fetch_add(1) == 0) {
      // Busy with something else than its connection, until the test lets it go.
      zdtest::WaitUntil([&] { return release_.load(); }, std::chrono::seconds(20));
      return;
    }
    ASSERT_EQ(write(fd, "!", 1), 1);
  });
  Client gone, next;
  dispatcher_->Dispatch(gone.server);
  ASSERT_TRUE(zdtest::WaitUntil([&] { return tasks.load() == 1; }));
  gone.CloseClient();
  ASSERT_TRUE(SyslogCapture::WaitFor("worker[0] socket has been shutdown, restart it", LOG_ERR))
      << SyslogCapture::Dump();
  release_.store(true);
  dispatcher_->Dispatch(next.server);
  EXPECT_EQ(next.ReadAll(), "!");
  EXPECT_EQ(tasks.load(), 2);
}

TEST_F(PoolMonitorTest, QuietCycleRetiresSurplusWorkersAndDropsThemFromTheEnd) {
  Json::Value v;
  v["min_worker"] = 1u;
  v["max_worker"] = 3u;
  v["min_free_worker"] = 1u;
  v["max_free_worker"] = 1u;
  std::atomic<int> running{0};
  Start(ThreadWorkerConfig(v), [&](int) {
    running.fetch_add(1);
    zdtest::WaitUntil([&] { return release_.load(); }, std::chrono::seconds(20));
  });
  Client a, b, c;
  for (Client* client : {&a, &b, &c}) dispatcher_->Dispatch(client->server);
  ASSERT_TRUE(zdtest::WaitUntil([&] { return running.load() == 3; })) << "the pool grew to max_worker";
  EXPECT_EQ(PoolSize(), 3u);
  release_.store(true);
  // Three free, one wanted: the quiet cycle stops workers 2 and 1, and the clean-up drops them.
  ASSERT_TRUE(zdtest::WaitUntil([&] { return PoolSize() == 1; }, std::chrono::seconds(15)));
  EXPECT_TRUE(dispatcher_->IsIdle());
  dispatcher_->Stop();
  EXPECT_TRUE(SyslogCapture::Contains("stop pool montor", LOG_INFO));
}

}  // namespace

// thread::Dispatcher with a real pool of thread workers: order of hand-out, a burst while every worker is
// busy, idleness, and what a stop does with descriptors it still holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatcher.h"
#include "dispatcher_test.h"
#include "fixtures.h"
#include "syslog_capture.h"
#include "worker_pool.h"

using namespace zantdaemon;
using zdtest::SyslogCapture;

namespace {

// The client end of a connection whose server end goes to the dispatcher.
using Client = zdtest::PairedConnection;

DaemonConfig Sized(unsigned long min, unsigned long max) {
  Json::Value v;
  v["min_worker"] = min;
  v["max_worker"] = max;
  return zdtest::ThreadWorkerConfig(v);
}

class DispatcherTest : public zdtest::DispatcherFixture {
 protected:
  // The handler's record of the order in which it took its tasks (the first byte each client sent).
  void Record(int fd) {
    char byte = 0;
    if (read(fd, &byte, 1) != 1) return;
    std::lock_guard<std::mutex> lock(mutex_);
    order_ += byte;
  }
  std::string Order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }

  std::mutex mutex_;
  std::string order_;
};

TEST_F(DispatcherTest, DescriptorsQueuedBeforeStartAreHandedOutInArrivalOrder) {
  Create(Sized(1, 1), [&](int fd) {
    Record(fd);
    ASSERT_EQ(write(fd, "!", 1), 1);
  });
  std::vector<std::unique_ptr<Client>> clients;
  for (char c = 'a'; c <= 'f'; ++c) {
    clients.push_back(std::make_unique<Client>());
    ASSERT_TRUE(clients.back()->Send(c));
    dispatcher_->Dispatch(clients.back()->server);
  }
  dispatcher_->Dispatch(-1);  // queues nothing
  EXPECT_TRUE(dispatcher_->IsNeedNotify()) << "descriptors are queued";
  EXPECT_TRUE(dispatcher_->IsIdle()) << "queued descriptors are no work in progress";
  ASSERT_TRUE(dispatcher_->Start());
  for (auto& client : clients) EXPECT_EQ(client->ReadAll(), "!");
  EXPECT_EQ(Order(), "abcdef");
  ASSERT_TRUE(zdtest::WaitUntil([&] { return dispatcher_->IsIdle(); }));
  EXPECT_TRUE(SyslogCapture::Contains("start dispatcher thread", LOG_INFO));
  EXPECT_FALSE(SyslogCapture::Contains("drop task")) << SyslogCapture::Dump();
}

// More connections than max_worker arrive while every worker is busy: they wait, in order, with nothing
// closed, and are all served once the workers free.
TEST_F(DispatcherTest, BurstWhileEveryWorkerIsBusyIsServedInArrivalOrder) {
  setenv("ENABLE_DEBUG", "1", 1);
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  Create(Sized(2, 2), [&](int fd) {
    running.fetch_add(1);
    Record(fd);
    zdtest::WaitUntil([&] { return release.load(); }, std::chrono::seconds(20));
    ASSERT_EQ(write(fd, "!", 1), 1);
  });
  ASSERT_TRUE(dispatcher_->Start());
  std::vector<std::unique_ptr<Client>> clients;
  auto connect = [&](char c) {
    clients.push_back(std::make_unique<Client>());
    ASSERT_TRUE(clients.back()->Send(c));
    dispatcher_->Dispatch(clients.back()->server);
  };
  connect('0');
  connect('1');
  ASSERT_TRUE(zdtest::WaitUntil([&] { return running.load() == 2; }));
  EXPECT_FALSE(dispatcher_->IsIdle());
  std::string burst = "abcdefghijkl";
  for (char c : burst) connect(c);
  ASSERT_TRUE(zdtest::WaitUntil([&] { return dispatcher_->GetStatus() == thread::ThreadWaiting; }));
  EXPECT_TRUE(dispatcher_->IsNeedNotify());
  for (size_t i = 2; i < clients.size(); ++i)
    EXPECT_TRUE(zdtest::IsOpenFd(clients[i]->server)) << "client " << burst[i - 2];

  release.store(true);
  for (auto& client : clients) EXPECT_EQ(client->ReadAll(), "!");
  // The dispatcher handed the descriptors out strictly in arrival order.
  std::vector<std::string> handedOut;
  for (auto const& line : SyslogCapture::Matching("dispatch task[")) handedOut.push_back(line.text);
  ASSERT_EQ(handedOut.size(), clients.size()) << SyslogCapture::Dump();
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_NE(handedOut[i].find("dispatch task[" + std::to_string(clients[i]->server) + "] to worker "),
              std::string::npos)
        << handedOut[i];
  }
  std::string order = Order();
  EXPECT_EQ(order.size(), clients.size());
  EXPECT_FALSE(SyslogCapture::Contains("drop task")) << SyslogCapture::Dump();
}

TEST_F(DispatcherTest, StopEndsTheRunningTasksAndClosesWhatIsStillQueued) {
  std::atomic<int> running{0};
  Create(Sized(1, 1), [&](int fd) {
    running.fetch_add(1);
    char byte;
    ssize_t ignored = read(fd, &byte, 1);  // until the stop shuts the connection down
    (void)ignored;
  });
  ASSERT_TRUE(dispatcher_->Start());
  Client busy, waiting1, waiting2;
  dispatcher_->Dispatch(busy.server);
  ASSERT_TRUE(zdtest::WaitUntil([&] { return running.load() == 1; }));
  dispatcher_->Dispatch(waiting1.server);  // held by the dispatcher, waiting for a worker
  dispatcher_->Dispatch(waiting2.server);  // still in the queue
  ASSERT_TRUE(zdtest::WaitUntil([&] { return dispatcher_->GetStatus() == thread::ThreadWaiting; }));
  EXPECT_TRUE(dispatcher_->Stop());
  EXPECT_EQ(dispatcher_->GetStatus(), thread::ThreadStopped);
  for (Client* c : {&busy, &waiting1, &waiting2}) EXPECT_EQ(c->ReadAll(), "") << "closed, not left hanging";
  EXPECT_EQ(running.load(), 1);
  EXPECT_TRUE(SyslogCapture::Contains("stop worker pool", LOG_INFO));
  EXPECT_TRUE(SyslogCapture::Contains("stop dispatcher thread", LOG_INFO));
  EXPECT_FALSE(SyslogCapture::Contains("force cancel thread")) << SyslogCapture::Dump();
}

}  // namespace

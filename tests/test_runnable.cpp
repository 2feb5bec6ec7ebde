// thread::Runnable: start and stop protocol, lost-wake-up safety, cancellation of threads that do not stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "fixtures.h"
#include "runnable.h"
#include "syslog_capture.h"

using namespace zantdaemon::thread;
using zdtest::SyslogCapture;

// A cancelled thread unwinds without AddressSanitizer's stack unpoisoning, and the sanitizer's own
// teardown of that thread then trips over its alternate signal stack. This executable cancels threads on
// purpose, so it does without that stack. (Read only by AddressSanitizer builds.)
extern "C" __attribute__((visibility("default"), used)) char const* __asan_default_options() {
  return "use_sigaltstack=0";
}

namespace {

// A thread that follows the protocol: waits on cond_ until a stop is requested. Counts its runs.
class Waiter : public Runnable {
 public:
  ~Waiter() override { Stop(); }
  void Run() override {
    started.fetch_add(1);
    pthread_mutex_lock(&cond_mutex_);
    while (status_.load() != ThreadStopped) {
      // Widen the window between the test and the wait that a stop request must not fall into.
      if (yieldBeforeWait) sched_yield();
      SetStatusUnlessStopped(ThreadWaiting);
      pthread_cond_wait(&cond_, &cond_mutex_);
    }
    pthread_mutex_unlock(&cond_mutex_);
    ended.fetch_add(1);
  }
  bool Running() { return started.load() != ended.load(); }

  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  bool yieldBeforeWait = false;
};

// Ends on its own as soon as it runs.
class OneShot : public Runnable {
 public:
  ~OneShot() override { Stop(); }
  void Run() override { runs.fetch_add(1); }
  std::atomic<int> runs{0};
};

// Ignores stop requests; blocks in poll (a cancellation point) until cancelled or released.
class Stubborn : public Runnable {
 public:
  Stubborn() {
    if (pipe(release_) != 0) release_[0] = release_[1] = -1;
  }
  ~Stubborn() override {
    Release();
    Stop();
    close(release_[0]);
    close(release_[1]);
  }
  void Run() override {
    if (!cancellable) pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    struct pollfd p = {release_[0], POLLIN, 0};
    while (poll(&p, 1, -1) != 1) {
    }
  }
  void Release() {
    char byte = 1;
    ssize_t ignored = write(release_[1], &byte, 1);
    (void)ignored;
  }
  bool cancellable = true;

 private:
  int release_[2];
};

// Stops itself from its own thread.
class SelfStopper : public Runnable {
 public:
  ~SelfStopper() override { Stop(); }
  void Run() override { selfStopResult.store(Stop() ? 1 : 0); }
  std::atomic<int> selfStopResult{-1};
};

class RunnableTest : public ::testing::Test {
 protected:
  void SetUp() override { SyslogCapture::Clear(); }
};

TEST_F(RunnableTest, StopWithoutStartReturnsAtOnceAndLogsNothing) {
  Waiter w;
  EXPECT_TRUE(w.Stop());
  EXPECT_EQ(w.GetStatus(), ThreadInit);
  EXPECT_TRUE(SyslogCapture::Lines().empty()) << SyslogCapture::Dump();
}

TEST_F(RunnableTest, StartTwiceMakesOneThreadAndStartAfterStopMakesANewOne) {
  Waiter w;
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(zdtest::WaitUntil([&] { return w.GetStatus() == ThreadWaiting; }));
  EXPECT_EQ(w.started.load(), 1);
  EXPECT_TRUE(w.Stop());
  EXPECT_EQ(w.GetStatus(), ThreadStopped);
  EXPECT_EQ(w.ended.load(), 1);
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(zdtest::WaitUntil([&] { return w.GetStatus() == ThreadWaiting; }));
  EXPECT_EQ(w.started.load(), 2);
  EXPECT_TRUE(w.ReStart());
  EXPECT_TRUE(zdtest::WaitUntil([&] { return w.started.load() == 3; }));
  EXPECT_TRUE(w.Stop());
  EXPECT_FALSE(SyslogCapture::Contains("force cancel thread")) << SyslogCapture::Dump();
}

TEST_F(RunnableTest, ThreadThatEndsOnItsOwnIsStoppedAndCanBeStartedAgain) {
  OneShot r;
  ASSERT_TRUE(r.Start());
  ASSERT_TRUE(zdtest::WaitUntil([&] { return r.GetStatus() == ThreadStopped; }));
  ASSERT_TRUE(r.Start());
  ASSERT_TRUE(zdtest::WaitUntil([&] { return r.runs.load() == 2 && r.GetStatus() == ThreadStopped; }));
  EXPECT_TRUE(r.Stop());
}

// Stops that land at any moment — before the thread took up its loop, between its test of the status
// and its wait, inside the wait — all end the thread without the forced path.
TEST_F(RunnableTest, StopRequestIsNeverLost) {
  Waiter w;
  w.yieldBeforeWait = true;
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(w.Start());
    if (i % 3 == 1) sched_yield();
    if (i % 3 == 2) zdtest::WaitUntil([&] { return w.GetStatus() == ThreadWaiting; });
    ASSERT_TRUE(w.Stop()) << "round " << i;
    ASSERT_FALSE(w.Running()) << "round " << i << ": the thread goes on after Stop()";
    ASSERT_EQ(w.GetStatus(), ThreadStopped);
  }
  EXPECT_EQ(w.started.load(), 300);
  EXPECT_FALSE(SyslogCapture::Contains("force cancel thread")) << SyslogCapture::Dump();
}

TEST_F(RunnableTest, StopFromTheThreadItselfRequestsTheStopWithoutJoining) {
  SelfStopper r;
  ASSERT_TRUE(r.Start());
  ASSERT_TRUE(zdtest::WaitUntil([&] { return r.selfStopResult.load() != -1; }));
  EXPECT_EQ(r.selfStopResult.load(), 1);
  EXPECT_TRUE(r.Stop());
  EXPECT_EQ(r.GetStatus(), ThreadStopped);
  EXPECT_FALSE(SyslogCapture::Contains("force cancel thread"));
}

// Waits 10 seconds for the thread, by design.
TEST_F(RunnableTest, ThreadIgnoringTheStopIsCancelledAndLeftStopped) {
  Stubborn r;
  ASSERT_TRUE(r.Start());
  EXPECT_TRUE(r.Stop());
  EXPECT_EQ(SyslogCapture::Matching("force cancel thread", LOG_ERR).size(), 1u) << SyslogCapture::Dump();
  EXPECT_FALSE(SyslogCapture::Contains("failed to cancel thread!"));
  EXPECT_EQ(r.GetStatus(), ThreadStopped);
  // A later Start() makes a new thread; released, it ends by itself.
  ASSERT_TRUE(r.Start());
  r.Release();
  ASSERT_TRUE(zdtest::WaitUntil([&] { return r.GetStatus() == ThreadStopped; }));
  EXPECT_TRUE(r.Stop());
}

// Waits 12 seconds for the thread, by design.
TEST_F(RunnableTest, ThreadThatCannotBeCancelledMakesStopFail) {
  Stubborn r;
  r.cancellable = false;
  ASSERT_TRUE(r.Start());
  EXPECT_FALSE(r.Stop());
  EXPECT_TRUE(SyslogCapture::Contains("force cancel thread", LOG_ERR));
  EXPECT_EQ(SyslogCapture::Matching("failed to cancel thread!", LOG_ERR).size(), 1u) << SyslogCapture::Dump();
  EXPECT_EQ(r.GetStatus(), ThreadRunning);
  EXPECT_TRUE(r.Start()) << "the surviving thread counts as running";
  r.Release();
  EXPECT_TRUE(r.Stop());
  EXPECT_EQ(r.GetStatus(), ThreadStopped);
}

}  // namespace

// Faults that only thread workers of the worker-pool daemon meet, since their handlers run in the
// daemon's own process: a handler that never returns (asleep, spinning, holding or waiting for a lock),
// met at its worker_timeout or at the daemon's stop; a handler that closes its connection early, while
// the daemon accepts other connections that may take the freed descriptor number. Real daemons on a
// unix socket, real clients, every wait bounded.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "core/unique_fd.h"
#include "io_utils.h"
#include "pool_daemon.h"
#include "pool_daemon_test.h"
#include "socket_daemon.h"
#include "syslog_capture.h"
#include "worker.h"

using namespace zantdaemon;
using std::chrono::milliseconds;
using std::chrono::seconds;
using zdtest::SyslogCapture;

// A cancelled thread unwinds without AddressSanitizer's stack unpoisoning, and the sanitizer's own
// teardown of that thread then trips over its alternate signal stack. The daemons here, forked from this
// executable, cancel threads on purpose, so it does without that stack (as test_runnable does). Read only
// by AddressSanitizer builds.
extern "C" __attribute__((visibility("default"), used)) char const* __asan_default_options() {
  return "use_sigaltstack=0";
}

namespace {

// How the handler of a "stuck" request never returns.
enum class Stuck {
  kSleeping,         // in sleep(30): a cancellation point
  kSpinning,         // a busy loop with no cancellation point (sched_yield is none)
  kHoldingAMutex,    // asleep while it holds the daemon's shared lock (the cancel's unwind frees it)
  kBlockedOnAMutex,  // waits for a lock that another thread never releases (not a cancellation point)
};

struct StuckCase {
  char const* name;
  Stuck how;
  bool cancellable;  // the forced cancel ends the thread
  bool atStop;       // met at the stop (no worker_timeout) instead of at the time-out
};

std::string const& ToName(StuckCase const& c) {
  static thread_local std::string name;
  name = std::string(c.name) + (c.atStop ? "AtTheStop" : "AtItsTimeout");
  return name;
}

// In the daemon: a lock the handlers share, as an application's cache or connection pool.
std::mutex g_shared;
std::mutex g_neverReleased;

void StayStuck(Stuck how) {
  switch (how) {
    case Stuck::kSleeping:
      sleep(30);
      break;
    case Stuck::kSpinning:
      for (;;) sched_yield();  // no cancellation point; yielding spares the machine's other tests
    case Stuck::kHoldingAMutex: {
      std::lock_guard<std::mutex> hold(g_shared);
      sleep(30);
      break;
    }
    case Stuck::kBlockedOnAMutex: {
      // Another thread takes the lock and keeps it for the rest of the process.
      std::thread([] {
        g_neverReleased.lock();
        for (;;) pause();
      }).detach();
      while (g_neverReleased.try_lock()) {
        g_neverReleased.unlock();
        std::this_thread::sleep_for(milliseconds(1));
      }
      g_neverReleased.lock();
      break;
    }
  }
}

// "pid": answers the daemon's pid; "shared": the same under the shared lock; "stuck": never returns.
void Handler(Stuck how, int fd) {
  std::string request;
  if (!io::PacketRead(fd, request)) return;
  if (request == "pid") {
    io::PacketWrite(fd, std::to_string(getpid()));
  } else if (request == "shared") {
    std::lock_guard<std::mutex> hold(g_shared);
    io::PacketWrite(fd, std::to_string(getpid()));
  } else if (request == "stuck") {
    StayStuck(how);
  }
}

bool Exists(std::string const& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Another client's requests, one every 50 ms, from start to Finish(), each with its own connection.
class SteadyClient {
 public:
  explicit SteadyClient(zdtest::PoolDaemon const& daemon) : daemon_(daemon), thread_([this] { Loop(); }) {}
  ~SteadyClient() { Finish(); }
  void Finish() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int Served() const { return served_.load(); }
  int Failed() const { return failed_.load(); }

 private:
  void Loop() {
    while (!done_.load()) {
      (daemon_.Ask("pid").empty() ? failed_ : served_)++;
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  zdtest::PoolDaemon const& daemon_;
  std::atomic<bool> done_{false};
  std::atomic<int> served_{0}, failed_{0};
  std::thread thread_;
};

class HungThreadHandler : public ::testing::TestWithParam<StuckCase> {
 protected:
  HungThreadHandler() : daemon_("worker") { SyslogCapture::Clear(); }
  zdtest::PoolDaemon daemon_;
};

// The stop of a daemon with a stuck thread ends within stop_timeout + 8 s (README, "When things go
// wrong"); a little more is allowed for a loaded machine.
constexpr seconds kStopBound(14);

TEST_P(HungThreadHandler, CostsItsOwnConnectionAndTheDaemonStopsWithinItsBound) {
  StuckCase const row = GetParam();
  daemon_.Config()["min_worker"] = 2;
  daemon_.Config()["max_worker"] = 4;
  daemon_.Config()["worker_timeout"] = row.atStop ? 0 : 2;
  daemon_.Config()["stop_timeout"] = 1;
  Stuck const how = row.how;
  pid_t pid = daemon_.Launch([how](int fd) { Handler(how, fd); });
  ASSERT_GT(pid, 0);
  SteadyClient others(daemon_);

  UniqueFd stuck(daemon_.Connect());
  ASSERT_TRUE(stuck);
  ASSERT_TRUE(io::PacketWrite(stuck.get(), "stuck"));
  if (!row.atStop) {
    ASSERT_TRUE(SyslogCapture::WaitFor("timeout [2], restart it", LOG_ERR, seconds(8))) << SyslogCapture::Dump();
    auto const retired = std::chrono::steady_clock::now();
    // The forced cancel comes 10 s after the retirement; the daemon outlives it and serves on.
    EXPECT_TRUE(SyslogCapture::WaitFor("force cancel thread", LOG_ERR, seconds(14))) << SyslogCapture::Dump();
    if (!row.cancellable) {
      EXPECT_TRUE(SyslogCapture::WaitFor("did not end after its cancellation", LOG_ERR, seconds(6)))
          << SyslogCapture::Dump();
    }
    while (std::chrono::steady_clock::now() - retired < seconds(15) && zdtest::IsRunning(pid)) {
      std::this_thread::sleep_for(milliseconds(100));
    }
    ASSERT_TRUE(zdtest::IsRunning(pid)) << SyslogCapture::Dump();
    EXPECT_NE(daemon_.Ask("pid"), "");
    EXPECT_EQ(SyslogCapture::Contains("did not end after its cancellation"), !row.cancellable) << SyslogCapture::Dump();
    // The cancel's unwind released what the handler held. (The thread sanitizer misses an unlock made
    // by an unwind that began inside its interceptor of sleep(), and would report the next lock as a
    // double lock, in the daemon, where no test reads it.)
    if (row.how == Stuck::kHoldingAMutex && !zdtest::kUnderThreadSanitizer) {
      EXPECT_NE(daemon_.Ask("shared"), "") << SyslogCapture::Dump();
    }
  } else {
    std::this_thread::sleep_for(milliseconds(300));  // the handler has taken up its task
  }
  others.Finish();
  EXPECT_EQ(others.Failed(), 0) << SyslogCapture::Dump();
  EXPECT_GE(others.Served(), row.atStop ? 1 : 100);

  auto const stopping = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  std::optional<int> status = zdtest::WaitForExit(pid, seconds(40));
  auto const took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - stopping);
  ASSERT_TRUE(status.has_value()) << SyslogCapture::Dump();
  EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status << "\n" << SyslogCapture::Dump();
  EXPECT_LT(took, kStopBound) << took.count() << " ms\n" << SyslogCapture::Dump();
  EXPECT_FALSE(Exists(daemon_.PidPath()));
  EXPECT_FALSE(Exists(daemon_.SockPath()));
  EXPECT_FALSE(SyslogCapture::Contains("non-standard exception")) << SyslogCapture::Dump();
  EXPECT_TRUE(SyslogCapture::Contains("stop worker pool")) << "the pool's stop ran to its end\n"
                                                           << SyslogCapture::Dump();
  if (!row.cancellable) {
    EXPECT_TRUE(SyslogCapture::Contains("left behind", LOG_ERR)) << SyslogCapture::Dump();
  }
  RecordProperty("stop_ms", static_cast<int>(took.count()));
}

INSTANTIATE_TEST_SUITE_P(Handlers, HungThreadHandler,
                         ::testing::Values(StuckCase{"Sleeping", Stuck::kSleeping, true, false},
                                           StuckCase{"Spinning", Stuck::kSpinning, false, false},
                                           StuckCase{"HoldingAMutex", Stuck::kHoldingAMutex, true, false},
                                           StuckCase{"BlockedOnAMutex", Stuck::kBlockedOnAMutex, false, false},
                                           StuckCase{"Sleeping", Stuck::kSleeping, true, true},
                                           StuckCase{"Spinning", Stuck::kSpinning, false, true}),
                         [](::testing::TestParamInfo<StuckCase> const& info) { return ToName(info.param); });

// "early": the reply, then the connection closed by the handler before it returns; "pid": the reply.
void ClosingEarlyHandler(WorkerData& data) {
  std::string request;
  if (!io::PacketRead(data.GetTaskFd(), request)) return;
  io::PacketWrite(data.GetTaskFd(), std::to_string(getpid()));
  if (request == "early") data.CloseFd();
}

// Thread workers, where the fault was, and child-process workers, which offer the same call.
class ConnectionClosedEarly : public ::testing::TestWithParam<std::string> {};

TEST_P(ConnectionClosedEarly, ByItsHandlerCostsNoOtherClient) {
  zdtest::PoolDaemon daemon(GetParam());
  daemon.Config()["min_worker"] = 4;
  daemon.Config()["max_worker"] = 4;
  // An extended handler, registered after Init in place of the plain one.
  daemon.AfterInit([](SocketDaemon& server) { server.onTaskHandlerEx(&ClosingEarlyHandler); });
  pid_t const pid = daemon.Launch(nullptr);
  ASSERT_GT(pid, 0) << SyslogCapture::Dump();
  ASSERT_TRUE(zdtest::WaitUntil([&] { return daemon.Ask("pid") != ""; })) << SyslogCapture::Dump();

  // Two clients whose handler closes early, four others, all without pause for 3 s: a descriptor number
  // the library closed a second time would often name another client's connection by then.
  std::atomic<bool> done{false};
  std::atomic<int> served{0}, failed{0}, early{0}, earlyFailed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 6; ++i) {
    bool const closing = i < 2;
    clients.emplace_back([&, closing] {
      while (!done.load()) {
        bool const ok = !daemon.Ask(closing ? "early" : "pid").empty();
        if (closing) {
          (ok ? early : earlyFailed)++;
        } else {
          (ok ? served : failed)++;
        }
      }
    });
  }
  std::this_thread::sleep_for(seconds(3));
  done.store(true);
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(failed.load(), 0) << "of " << served.load() + failed.load() << " other clients' requests\n"
                              << SyslogCapture::Dump();
  EXPECT_EQ(earlyFailed.load(), 0);
  EXPECT_GT(served.load(), 100);
  EXPECT_GT(early.load(), 100);
  EXPECT_TRUE(zdtest::IsRunning(pid));
  RecordProperty("other_requests", served.load() + failed.load());
  RecordProperty("other_requests_failed", failed.load());
}

INSTANTIATE_TEST_SUITE_P(BothModes, ConnectionClosedEarly, ::testing::Values("worker", "prefork"), zdtest::ModeName());

}  // namespace

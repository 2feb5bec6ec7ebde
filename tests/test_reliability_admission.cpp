// Admission in the worker-pool daemon, both modes: a burst larger than max_queued waits in the kernel's
// backlog instead of the daemon's queue; a connection that waited longer than queue_timeout is shed (the
// overload hook's "busy", or a plain close) within a bound, never reaching a worker; the counters add
// up (accepted = completed + shed). Real daemons on a unix socket, real clients, every wait bounded.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "core/unique_fd.h"
#include "io_utils.h"
#include "overload.h"
#include "pool_daemon.h"
#include "pool_daemon_test.h"
#include "server_status.h"
#include "socket_daemon.h"
#include "status_check.h"
#include "syslog_capture.h"
#include "worker.h"

using namespace zantdaemon;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using zdtest::SyslogCapture;

namespace {

using zdtest::ReadUntilEnd;
using zdtest::SlowHandler;

UniqueFd ConnectAndAsk(zdtest::PoolDaemon const& daemon) {
  UniqueFd fd(daemon.Connect());
  if (fd) io::PacketWrite(fd.get(), "work");
  return fd;
}

uint64_t Counter(ServerStatus const& s, StatusCounter c) {
  return s.counters[c];
}

// Every accepted connection is accounted for: served (the handler returned) or shed.
bool CountersAddUp(ServerStatus const& s) {
  return Counter(s, kConnectionsAccepted) ==
         Counter(s, kTasksCompleted) + Counter(s, kQueueTimeoutSheds) + Counter(s, kFirstByteTimeouts);
}

class Admission : public zdtest::PoolDaemonTest {
 protected:
  ServerStatus Settled() {
    auto s = zdtest::WaitForSnapshot(StatusPath(), [](ServerStatus const& st) {
      return CountersAddUp(st) && st.pool.queued == 0 && st.pool.busy == 0;
    });
    EXPECT_TRUE(s.has_value());
    return s.value_or(ServerStatus{});
  }
};

TEST_P(Admission, ABurstBeyondMaxQueuedWaitsInTheKernelBacklogAndIsServedLater) {
  constexpr unsigned kMaxQueued = 4;
  constexpr int kClients = 24;
  daemon_.Config()["min_worker"] = 2;
  daemon_.Config()["max_worker"] = 2;
  daemon_.Config()["max_queued"] = kMaxQueued;
  ASSERT_GT(daemon_.Launch([](int fd) { SlowHandler(fd, 100); }), 0);
  ServerStatus const before = Settled();

  std::atomic<bool> done{false};
  unsigned long maxQueued = 0;
  bool sawBacklog = false;  // the queue full while clients were still left in the kernel's backlog
  std::thread watcher([&] {
    while (!done.load()) {
      auto s = zdtest::FetchSnapshot(StatusPath());
      if (!s) continue;
      maxQueued = std::max(maxQueued, s->pool.queued);
      uint64_t const accepted = Counter(*s, kConnectionsAccepted) - Counter(before, kConnectionsAccepted);
      if (s->pool.queued == kMaxQueued && accepted < static_cast<uint64_t>(kClients)) sawBacklog = true;
    }
  });
  std::vector<UniqueFd> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(ConnectAndAsk(daemon_));
  int served = 0;
  for (UniqueFd& fd : clients) {
    std::string reply;
    if (fd && io::PacketRead(fd.get(), reply) && reply == "done") ++served;
  }
  done.store(true);
  watcher.join();

  RecordProperty("queue_length_max", static_cast<int>(maxQueued));
  EXPECT_EQ(served, kClients) << "every client of the burst is served, later\n" << SyslogCapture::Dump();
  EXPECT_LE(maxQueued, kMaxQueued) << "the daemon's queue never grows beyond max_queued";
  EXPECT_TRUE(sawBacklog) << "the queue was full while the rest of the burst waited in the kernel's backlog";
  ServerStatus const after = Settled();
  EXPECT_EQ(Counter(after, kConnectionsAccepted) - Counter(before, kConnectionsAccepted),
            static_cast<uint64_t>(kClients));
  EXPECT_EQ(Counter(after, kQueueTimeoutSheds), 0u);
  EXPECT_TRUE(CountersAddUp(after));
}

// One worker held by a long task; the clients behind it wait past queue_timeout. They are shed within a
// bound of their time-out, long before the worker is free, and none reaches the worker.
TEST_P(Admission, ConnectionsQueuedPastQueueTimeoutAreShedOnTimeAndNeverServed) {
  constexpr int kQueuedClients = 5;
  constexpr int kQueueTimeoutMs = 300;
  constexpr int kHoldMs = 3000;
  daemon_.Config()["min_worker"] = 1;
  daemon_.Config()["max_worker"] = 1;
  daemon_.Config()["queue_timeout"] = kQueueTimeoutMs;
  daemon_.AfterInit(zdtest::AnswerBusy);
  ASSERT_GT(daemon_.Launch([](int fd) { SlowHandler(fd, kHoldMs); }), 0);
  ServerStatus const before = Settled();

  UniqueFd holder = ConnectAndAsk(daemon_);
  ASSERT_TRUE(zdtest::WaitForSnapshot(StatusPath(), [](ServerStatus const& s) { return s.pool.busy == 1; }));
  steady_clock::time_point const start = steady_clock::now();
  std::vector<UniqueFd> queued;
  for (int i = 0; i < kQueuedClients; ++i) queued.push_back(ConnectAndAsk(daemon_));
  for (UniqueFd& fd : queued) {
    std::optional<std::string> const got = ReadUntilEnd(fd.get(), milliseconds(kHoldMs * 3));
    ASSERT_TRUE(got.has_value()) << "a shed client is never left hanging";
    EXPECT_EQ(*got, "busy:queue_timeout") << "the hook answers before the close";
  }
  auto const shedAfter = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
  RecordProperty("shed_after_ms", static_cast<int>(shedAfter));
  // Shed at the time-out, not when the worker came free (kHoldMs): generous for a loaded machine.
  EXPECT_GE(shedAfter, kQueueTimeoutMs);
  EXPECT_LT(shedAfter, kQueueTimeoutMs + 1500) << "shed on time, while the worker was still busy";
  std::string reply;
  EXPECT_TRUE(io::PacketRead(holder.get(), reply) && reply == "done");

  ServerStatus const after = Settled();
  EXPECT_EQ(Counter(after, kQueueTimeoutSheds), static_cast<uint64_t>(kQueuedClients));
  EXPECT_EQ(Counter(after, kTasksCompleted) - Counter(before, kTasksCompleted), 1u)
      << "only the holder reached the worker";
  EXPECT_TRUE(CountersAddUp(after));
}

// Without a hook a shed connection is closed unanswered; a client that waited under the time-out is
// served, and its handler sees how long it waited and its deadline.
TEST_P(Admission, WithoutAHookShedConnectionsAreClosedAndTheHandlerSeesItsWait) {
  zdtest::PoolDaemon& daemon = daemon_;
  daemon.Config()["min_worker"] = 1;
  daemon.Config()["max_worker"] = 1;
  daemon.Config()["queue_timeout"] = 2000;
  daemon.Config()["worker_timeout"] = 30;
  daemon.AfterInit([](SocketDaemon& d) {
    d.onTaskHandlerEx([](WorkerData& task) {
      std::string request;
      if (!io::PacketRead(task.GetTaskFd(), request)) return;
      if (request == "hold") std::this_thread::sleep_for(milliseconds(2600));
      auto const waited =
          std::chrono::duration_cast<milliseconds>(steady_clock::now() - task.GetAcceptedTime()).count();
      auto const deadline = std::chrono::duration_cast<milliseconds>(task.GetDeadline() - task.GetAcceptedTime());
      io::PacketWrite(task.GetTaskFd(), std::to_string(waited) + " " + std::to_string(deadline.count()));
    });
  });
  ASSERT_GT(daemon.Launch(nullptr), 0);

  // The holder's task takes 2.6 s: the first client behind it (2 s time-out) is shed, the one that came
  // 1 s later is served after waiting ~1.6 s.
  UniqueFd holder(daemon.Connect());
  ASSERT_TRUE(holder && io::PacketWrite(holder.get(), "hold"));
  std::this_thread::sleep_for(milliseconds(200));
  UniqueFd shed = ConnectAndAsk(daemon);
  std::this_thread::sleep_for(milliseconds(1000));
  UniqueFd late = ConnectAndAsk(daemon);

  std::optional<std::string> const shedGot = ReadUntilEnd(shed.get(), milliseconds(10000));
  ASSERT_TRUE(shedGot.has_value());
  EXPECT_EQ(*shedGot, "") << "closed unanswered without a hook";
  std::string reply;
  ASSERT_TRUE(io::PacketRead(late.get(), reply)) << SyslogCapture::Dump();
  long waited = -1;
  long deadline = -1;
  ASSERT_EQ(std::sscanf(reply.c_str(), "%ld %ld", &waited, &deadline), 2) << reply;
  EXPECT_GE(waited, 1000) << "the handler sees the time its client spent in the queue";
  EXPECT_LT(waited, 2000);
  EXPECT_EQ(deadline, 30000) << "accepted time plus worker_timeout";
}

INSTANTIATE_TEST_SUITE_P(BothModes, Admission, ::testing::Values("worker", "prefork"), zdtest::ModeName());

}  // namespace

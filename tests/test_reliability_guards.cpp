// The resource guards in the worker-pool daemon, both modes: under a descriptor limit far below the
// clients that connect at once, the daemon stops accepting at its hard level instead of running into
// EMFILE, answers every client (served, or shed with the hook's "busy"), accounts for each in its counters
// and serves normally afterwards; at the soft level the queue time-out is halved. Real daemons on a unix
// socket, real clients, every wait bounded.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <errno.h>

#include <chrono>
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

using namespace zantdaemon;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using zdtest::SyslogCapture;

namespace {

using zdtest::AnswerBusy;
using zdtest::ReadUntilEnd;
using zdtest::SlowHandler;

bool CountersAddUp(ServerStatus const& s) {
  return s.counters[kConnectionsAccepted] ==
         s.counters[kTasksCompleted] + s.counters[kQueueTimeoutSheds] + s.counters[kResourceLimitSheds];
}

class Guards : public zdtest::PoolDaemonTest {};

// RLIMIT_NOFILE 256 and 400 clients connected at once: the guard's hard level (80 %, 204 descriptors)
// stops accepting before the table is full; the rest of the burst waits in the kernel's backlog.
TEST_P(Guards, UnderADescriptorLimitTheDaemonStopsAcceptingBeforeEmfileAndRecovers) {
  constexpr int kClients = 400;
  constexpr rlim_t kNofile = 256;
  daemon_.Config()["min_worker"] = 4;
  daemon_.Config()["max_worker"] = 4;
  daemon_.Config()["fd_soft_limit"] = "60%";
  daemon_.Config()["fd_hard_limit"] = "80%";
  daemon_.AfterInit(AnswerBusy);
  ASSERT_GT(daemon_.Launch([](int fd) { SlowHandler(fd, 10); },
                           [] {
                             struct rlimit const limit = {kNofile, kNofile};
                             setrlimit(RLIMIT_NOFILE, &limit);
                           }),
            0);
  // The launch's own probe connection is served before the burst.
  auto const before = zdtest::WaitForSnapshot(StatusPath(), [](ServerStatus const& s) { return CountersAddUp(s); });
  ASSERT_TRUE(before.has_value());

  std::vector<UniqueFd> clients;
  for (int i = 0; i < kClients; ++i) {
    UniqueFd fd(daemon_.Connect());
    ASSERT_TRUE(fd) << "client " << i << " could not connect";
    // A connection shed at once may be closed before this write (EPIPE): its answer is read all the same.
    (void)io::PacketWrite(fd.get(), "work");
    clients.push_back(std::move(fd));
  }
  int served = 0;
  int shed = 0;
  for (UniqueFd& fd : clients) {
    std::optional<std::string> const got = ReadUntilEnd(fd.get(), milliseconds(30000));
    ASSERT_TRUE(got.has_value()) << "no client is left hanging\n" << SyslogCapture::Dump();
    if (*got == "busy:resource_limit") {
      ++shed;
    } else if (got->find("done") != std::string::npos) {
      ++served;
    } else {
      ADD_FAILURE() << "unexpected answer \"" << *got << '"';
    }
  }
  RecordProperty("served", served);
  RecordProperty("shed", shed);
  EXPECT_EQ(served + shed, kClients);
  EXPECT_GT(served, kClients / 2) << "the guard sheds only the connection that reached the hard level";
  EXPECT_TRUE(SyslogCapture::Contains("resource guard: hard level reached (descriptors"));
  EXPECT_TRUE(SyslogCapture::WaitFor("resource guard: back below the soft level (descriptors"));
  EXPECT_FALSE(SyslogCapture::Contains("Too many open files")) << SyslogCapture::Dump();
  EXPECT_FALSE(SyslogCapture::Contains("Failed to Accept"));

  auto const settled = zdtest::WaitForSnapshot(
      StatusPath(), [](ServerStatus const& s) { return CountersAddUp(s) && s.pool.queued == 0 && s.pool.busy == 0; });
  ASSERT_TRUE(settled.has_value());
  EXPECT_TRUE(CountersAddUp(*settled));
  EXPECT_EQ(settled->counters[kResourceLimitSheds], static_cast<uint64_t>(shed));
  uint64_t const completed = settled->counters[kTasksCompleted] - before->counters[kTasksCompleted];
  EXPECT_EQ(completed, static_cast<uint64_t>(served));
  EXPECT_EQ(settled->counters[kAcceptErrors], 0u);
  ASSERT_TRUE(settled->queueWait.measured);
  EXPECT_EQ(settled->queueWait.Count(), settled->counters[kTasksCompleted]) << "one queue wait per hand-over";
  std::string const metrics = zdtest::FetchMetrics(StatusPath());
  EXPECT_NE(metrics.find("zantdaemon_connections_shed_total{model=\"worker-pool\",reason=\"resource_limit\"} " +
                         std::to_string(shed)),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("zantdaemon_queue_wait_seconds_count{model=\"worker-pool\"} " +
                         std::to_string(settled->counters[kTasksCompleted])),
            std::string::npos);

  clients.clear();
  EXPECT_EQ(daemon_.Ask("again"), "done") << "serves normally after the burst";
}

// A soft level always reached (3 descriptors: the standard ones) halves queue_timeout: a client queued
// behind a long task is shed after about 1 s instead of the 2 s configured.
TEST_P(Guards, AtTheSoftLevelTheQueueTimeoutIsHalved) {
  constexpr int kQueueTimeoutMs = 2000;
  daemon_.Config()["min_worker"] = 1;
  daemon_.Config()["max_worker"] = 1;
  daemon_.Config()["queue_timeout"] = kQueueTimeoutMs;
  daemon_.Config()["fd_soft_limit"] = 3;
  daemon_.AfterInit(AnswerBusy);
  ASSERT_GT(daemon_.Launch([](int fd) { SlowHandler(fd, 4000); }), 0);
  ASSERT_TRUE(SyslogCapture::WaitFor("resource guard: soft level reached (descriptors"));

  UniqueFd holder(daemon_.Connect());
  ASSERT_TRUE(holder && io::PacketWrite(holder.get(), "hold"));
  ASSERT_TRUE(zdtest::WaitForSnapshot(StatusPath(), [](ServerStatus const& s) { return s.pool.busy == 1; }));
  steady_clock::time_point const start = steady_clock::now();
  UniqueFd queued(daemon_.Connect());
  ASSERT_TRUE(queued && io::PacketWrite(queued.get(), "work"));
  std::optional<std::string> const got = ReadUntilEnd(queued.get(), milliseconds(10000));
  auto const shedAfter = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "busy:queue_timeout");
  RecordProperty("shed_after_ms", static_cast<int>(shedAfter));
  EXPECT_GE(shedAfter, kQueueTimeoutMs / 2);
  EXPECT_LT(shedAfter, kQueueTimeoutMs - 300) << "shed at half the configured time-out";
}

INSTANTIATE_TEST_SUITE_P(BothModes, Guards, ::testing::Values("worker", "prefork"), zdtest::ModeName());

}  // namespace

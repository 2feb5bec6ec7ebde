// Faults against the worker-pool daemon's child-process workers that only a pool of processes has:
// children SIGKILLed under load, the daemon itself stopped and continued. Real daemons on a unix socket,
// real clients, every wait bounded.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "io_utils.h"
#include "pool_daemon.h"
#include "pool_daemon_test.h"
#include "syslog_capture.h"

using namespace zantdaemon;
using std::chrono::milliseconds;
using std::chrono::seconds;
using zdtest::SyslogCapture;

namespace {

// Answers the request "pid" with its process id.
void PidHandler(int fd) {
  std::string request;
  if (io::PacketRead(fd, request) && request == "pid") io::PacketWrite(fd, std::to_string(getpid()));
}

// How one request of a client ended.
enum class Outcome { kServed, kClosed, kHung };

// One request over a new connection, waiting up to `timeout` for the reply or the end of the connection.
Outcome AskOnce(zdtest::PoolDaemon const& daemon, milliseconds timeout) {
  int const fd = daemon.Connect();
  if (fd == -1) return Outcome::kClosed;
  Outcome outcome = Outcome::kClosed;
  if (io::PacketWrite(fd, "pid")) {
    struct pollfd readable = {fd, POLLIN, 0};
    int const ready = poll(&readable, 1, static_cast<int>(timeout.count()));
    std::string reply;
    if (ready == 0) {
      outcome = Outcome::kHung;
    } else if (ready == 1 && io::PacketRead(fd, reply) && !reply.empty()) {
      outcome = Outcome::kServed;
    }
  }
  close(fd);
  return outcome;
}

class ProcessPoolFaults : public zdtest::ProcessPoolTest {};

// Every connection whose child died, in its task or before it took the descriptor from its channel, is
// closed at once: no client waits for a reply that can never come.
TEST_F(ProcessPoolFaults, AKillStormLeavesNoClientWithoutAReplyOrAClose) {
  constexpr int kChildren = 8;
  constexpr int kClients = 8;
  // A reply comes within milliseconds, a close at once: a client that waits this long was forgotten.
  constexpr milliseconds kClientTimeout(3000);
  int const kills = zdtest::kUnderSanitizer ? 50 : 100;  // one every 100 ms
  daemon_.Config()["min_worker"] = kChildren;
  daemon_.Config()["max_worker"] = kChildren;
  pid_t const pid = daemon_.Launch(&PidHandler);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(zdtest::WaitUntil([&] { return daemon_.PoolIs(kChildren); }));

  std::atomic<bool> done{false};
  std::atomic<int> served{0}, closed{0}, hung{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      while (!done.load()) {
        switch (AskOnce(daemon_, kClientTimeout)) {
          case Outcome::kServed: ++served; break;
          case Outcome::kClosed: ++closed; break;
          case Outcome::kHung: ++hung; break;
        }
      }
    });
  }
  std::mt19937 random(11);
  int landed = 0;
  for (int i = 0; i < kills; ++i) {
    std::vector<pid_t> children = daemon_.Children();
    if (!children.empty() && kill(children[random() % children.size()], SIGKILL) == 0) ++landed;
    std::this_thread::sleep_for(milliseconds(100));
  }
  // The clients' last requests, each bounded by the client's time-out.
  done.store(true);
  for (auto& client : clients) client.join();

  RecordProperty("kills", landed);
  RecordProperty("served", served.load());
  RecordProperty("closed", closed.load());
  RecordProperty("hung", hung.load());
  std::printf("kills %d, served %d, closed %d, hung %d\n", landed, served.load(), closed.load(), hung.load());
  EXPECT_EQ(hung.load(), 0) << served.load() << " served, " << closed.load() << " closed";
  EXPECT_GT(served.load(), 0);
  EXPECT_TRUE(zdtest::WaitUntil([&] { return daemon_.PoolIs(kChildren); }));
  EXPECT_TRUE(zdtest::IsRunning(pid));
}

// Tasks that end while the daemon is stopped (SIGSTOP) leave their finish messages unread until it
// continues: the time-out scan must read them first, not take the tasks for hung ones.
TEST_F(ProcessPoolFaults, TasksThatEndWhileTheDaemonIsStoppedAreNotTakenForTimedOut) {
  constexpr int kChildren = 4;
  daemon_.Config()["min_worker"] = kChildren;
  daemon_.Config()["max_worker"] = kChildren;
  daemon_.Config()["worker_timeout"] = 1;
  pid_t const pid = daemon_.Launch(&PidHandler);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(zdtest::WaitUntil([&] { return daemon_.PoolIs(kChildren); }));
  std::vector<pid_t> before = daemon_.Children();

  // Clients asking without pause, two per child, keep every child busy and the monitor reading finish
  // messages and handing out queued connections, so that it is stopped between two reads as often as
  // in its wait.
  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 2 * kChildren; ++c) {
    clients.emplace_back([&] {
      while (!done.load()) {
        if (AskOnce(daemon_, seconds(10)) == Outcome::kServed) ++served;
      }
    });
  }
  for (int round = 0; round < 5; ++round) {
    int const servedBefore = served.load();
    ASSERT_TRUE(zdtest::WaitUntil([&] { return served.load() > servedBefore + 100; }));
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(zdtest::WaitUntil([&] { return zdtest::ProcessState(pid) == 'T'; }));
    std::this_thread::sleep_for(milliseconds(2500));  // past the time-out by the seconds of time()
    ASSERT_EQ(kill(pid, SIGCONT), 0);
  }
  int const servedBefore = served.load();
  EXPECT_TRUE(zdtest::WaitUntil([&] { return served.load() > servedBefore + 100; }));
  std::this_thread::sleep_for(milliseconds(600));  // two more ticks of the monitor's time-out scan
  done.store(true);
  for (auto& client : clients) client.join();

  EXPECT_FALSE(SyslogCapture::Contains("restart it")) << SyslogCapture::Dump();
  std::vector<pid_t> after = daemon_.Children();
  EXPECT_EQ(after, before) << "no child was replaced";
}

}  // namespace

// Child-process workers forked while other threads of the pool process log, many times over. This
// executable has no syslog capture: the library's lines go to the C library's syslog(), whose lock is
// the one a forked child could inherit taken (the C library does not reset it across fork). Every wait
// is bounded: a child that hangs shows as a start or a reply that does not come in time.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "io_utils.h"
#include "process.h"
#include "worker.h"

using namespace zantdaemon;
using std::chrono::milliseconds;

namespace {

// Threads that log without pause until destroyed: through the library, or straight to syslog() as an
// application's own threads might.
class Loggers {
 public:
  Loggers(int count, bool throughLibrary) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, i, throughLibrary] {
        while (!done_.load()) {
          if (throughLibrary) {
            log::Syslog(LOG_DEBUG, "logger %d", i);
          } else {
            syslog(LOG_DEBUG, "application thread %d", i);
          }
        }
      });
    }
  }
  ~Loggers() {
    done_.store(true);
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::vector<std::thread> threads_;
};

// The reply to one task, or "" when none came within the time-out.
std::string ReplyWithin(int fd, int millis) {
  struct pollfd readable = {fd, POLLIN, 0};
  if (poll(&readable, 1, millis) != 1) return "";
  std::string reply;
  return io::PacketRead(fd, reply) ? reply : "";
}

class ForkWhileLogging : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    // The task logs in the child, as handlers do: the line a stuck child would never get past.
    worker_.SetWorkerFuncWrapper(std::make_shared<WorkerFuncWrapper>(
        [](int fd) {
          log::Syslog(LOG_INFO, "task in child %d", static_cast<int>(getpid()));
          io::PacketWrite(fd, "served");
        },
        nullptr));
  }

  worker::ProcessWorker worker_{0, nullptr};
};

TEST_F(ForkWhileLogging, ChildrenForkedWhileTheLibrarysThreadsLogNeverHang) {
  Loggers loggers(3, true);
  int stuck = 0;
  for (int i = 0; i < 200; ++i) {
    auto const started = std::chrono::steady_clock::now();
    ASSERT_TRUE(worker_.Start()) << "start " << i << ": the child did not report ready";
    // The fork waits its turn at the log lock, behind busy loggers; never for long.
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(5000));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    worker_.Process(pair[1]);  // the worker owns it from here
    if (ReplyWithin(pair[0], 2000) != "served") ++stuck;
    close(pair[0]);
    worker_.Stop();
  }
  EXPECT_EQ(stuck, 0) << "children that never served their task";
}

TEST_F(ForkWhileLogging, AChildThatFindsSyslogsLockTakenIsStoppedWithinTheReadyTimeout) {
  // Application threads calling syslog() themselves are outside the library's lock: a child forked
  // while one is inside may stop at its start-up probe. Its start then fails within the ready time-out
  // (2 s), the child is gone, and a later start succeeds.
  {
    Loggers loggers(3, false);
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
      auto const started = std::chrono::steady_clock::now();
      bool const ready = worker_.Start();
      // The ready time-out, and room for a loaded 2-core machine to schedule the kill and the reaping.
      EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(4000)) << "Start() waited too long";
      pid_t const child = worker_.GetBackend().GetPid();
      if (ready) {
        EXPECT_GT(child, 0);
      } else {
        EXPECT_EQ(child, 0) << "a child that did not report ready is stopped";
      }
      worker_.Stop();
    }
  }
  ASSERT_TRUE(worker_.Start());
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  worker_.Process(pair[1]);
  EXPECT_EQ(ReplyWithin(pair[0], 2000), "served");
  close(pair[0]);
  worker_.Stop();
}

// The finding itself, for the record (run with --gtest_also_run_disabled_tests): plain fork() while
// threads log with syslog(), and a child that logs once. On this C library most such children hang.
TEST(CLibraryAcrossFork, DISABLED_ChildrenOfAPlainForkHangOnSyslogsLock) {
  Loggers loggers(3, false);
  int hung = 0;
  constexpr int kForks = 100;
  for (int i = 0; i < kForks; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      syslog(LOG_DEBUG, "child");
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    bool ended = false;
    for (int wait = 0; wait < 500 && !ended; ++wait) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) usleep(1000);
    }
    if (!ended) {
      ++hung;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  std::printf("%d of %d children hung on their first syslog() line\n", hung, kForks);
  RecordProperty("hung", hung);
}

}  // namespace

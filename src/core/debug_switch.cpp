// The debug-output switch: an atomic read by every debug-form site, and the environment kept in line.
#include "core/debug_switch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "core/errno_keeper.h"
#include "core/signals.h"
#include "core/unique_fd.h"

namespace zantdaemon {
namespace debug {

namespace {

constexpr int kFollowEnvironment = -1;

// The toggle flipped by SIGUSR1; only ever touched from the signal handler (or a direct call).
volatile sig_atomic_t debugToggle = 0;

// -1: follow ENABLE_DEBUG; 0: off; 1: on.
std::atomic<int> g_state{kFollowEnvironment};
static_assert(std::atomic<int>::is_always_lock_free, "the switch is written from signal handlers");

void ApplyToEnvironment() {
  int state = g_state.load();
  if (state == 1) {
    setenv("ENABLE_DEBUG", "1", 1);
  } else if (state == 0) {
    unsetenv("ENABLE_DEBUG");
  }
}

// A helper thread that applies toggles to the environment outside signal context. A signal handler
// wakes it with one byte on a pipe. Only the process that started it uses it: a forked child inherits
// the descriptors but not the thread, so it keeps its switch in memory only.
class EnvironmentSync {
 public:
  void Start() {
    std::call_once(once_, [this] {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) return;
      readFd_.reset(fds[0]);
      UniqueFd writeEnd(fds[1]);
      // The helper takes none of the process's signals: a SIGUSR1 or SIGTERM sent to the daemon goes to
      // the application's threads, whose main loop may wait for it (pause, sigsuspend).
      int started;
      {
        signals::ScopedSignalMask blockAll(SIG_SETMASK, signals::AllSignals());
        started = pthread_create(&thread_, nullptr, &EnvironmentSync::Loop, this);
      }
      if (started != 0) {
        readFd_.reset();
        return;
      }
      writeFd_ = std::move(writeEnd);
      wakeFd_.store(writeFd_.get());
      owner_.store(getpid());
    });
  }

  // Async-signal-safe. False when no helper serves this process.
  bool Wake() {
    int fd = wakeFd_.load();
    if (fd < 0 || owner_.load() != getpid()) return false;
    ErrnoKeeper keep;
    char byte = 0;
    return write(fd, &byte, 1) == 1;
  }

  ~EnvironmentSync() {
    if (owner_.load() != getpid()) return;
    stop_.store(true);
    Wake();
    pthread_join(thread_, nullptr);
    wakeFd_.store(-1);  // the pipe closes with its owners, right after
  }

 private:
  static void* Loop(void* self) {
    auto* sync = static_cast<EnvironmentSync*>(self);
    char byte;
    for (;;) {
      ssize_t n = read(sync->readFd_.get(), &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || sync->stop_.load()) return nullptr;
      ApplyToEnvironment();
    }
  }

  std::once_flag once_;
  pthread_t thread_{};
  UniqueFd readFd_;
  UniqueFd writeFd_;
  // writeFd_'s number once the helper runs, for Wake() in signal context; -1 before and after.
  std::atomic<int> wakeFd_{-1};
  std::atomic<pid_t> owner_{0};
  std::atomic<bool> stop_{false};
};

EnvironmentSync g_sync;

}  // namespace

bool Enabled() {
  int state = g_state.load(std::memory_order_relaxed);
  if (state == kFollowEnvironment) return getenv("ENABLE_DEBUG") != nullptr;
  return state == 1;
}

void ToggleFromSignal() {
  debugToggle = !debugToggle;
  g_state.store(debugToggle ? 1 : 0);
  // setenv is not async-signal-safe: without a helper serving this process (a forked child, or before
  // StartEnvironmentSync) the switch lives in memory only.
  g_sync.Wake();
}

void StartEnvironmentSync() {
  g_sync.Start();
}

void Set(bool on) {
  g_state.store(on ? 1 : 0);
  ApplyToEnvironment();
}

}  // namespace debug
}  // namespace zantdaemon

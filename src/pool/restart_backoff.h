// RestartBackoff: the pause before starting workers again after they died right after their start (a
// crash loop) or could not be started at all (out of processes, threads or descriptors). Such an event
// begins a pause (1 s), or doubles the one it follows (up to 30 s); each pause is logged once by the
// caller. A worker that lived longer than a second, or a minute without trouble, ends the back-off.
// While a pause lasts the pool starts no worker; the monitor restores the pool once it is over. Without
// it a failing start would be retried for every connection that finds no free worker.
//
// Thread-safety: every member from any thread; its own lock (row 6 of the lock order, docs/architecture.md).
#ifndef ZANTDAEMON_INTERNAL_RESTART_BACKOFF_H
#define ZANTDAEMON_INTERNAL_RESTART_BACKOFF_H

#include <chrono>
#include <mutex>

#include "core/growing_pause.h"

namespace zantdaemon {
namespace worker {

class RestartBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration kYoung = std::chrono::seconds(1);

  // A worker started at `started` has ended now. True when this began a pause (the caller's message
  // names its length, Pause()).
  bool WorkerEnded(Clock::time_point started) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Clock::now() - started >= kYoung) {
      pause_.Reset();
      return false;
    }
    return BeginPause();
  }
  // A worker could not be started. True when this began a pause.
  bool StartFailed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return BeginPause();
  }
  // The current pause in whole seconds.
  long PauseSeconds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(pause_.Current()).count());
  }
  bool Paused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Clock::now() < until_;
  }

 private:
  static constexpr Clock::duration kForgiven = std::chrono::seconds(60);

  bool BeginPause() {
    Clock::time_point const now = Clock::now();
    if (now < until_) return false;                                   // one pause at a time: events during it add none
    if (now - until_ >= kForgiven) pause_.Reset();  // trouble long past starts afresh
    until_ = now + pause_.Grow();
    return true;
  }

  mutable std::mutex mutex_;
  GrowingPause pause_{std::chrono::seconds(1), std::chrono::seconds(30)};  // 1 s, doubling to 30 s
  Clock::time_point until_{};
};

}  // namespace worker
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_RESTART_BACKOFF_H

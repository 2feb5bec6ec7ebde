// thread::Runnable: the library's thread class — one POSIX thread with a status word, a lock for that
// word, and a second lock with a condition variable on which the thread sleeps while it has no work.
// Subclasses supply Run(), the body of the thread: the thread worker's backend (thread::Thread), the
// dispatcher and the pool monitors.
//
// Protocol shared by every subclass: the thread marks itself ThreadWaiting and sleeps on cond_ while it
// holds cond_mutex_; other threads hand it work under (or ordered against) cond_mutex_ and wake it with
// Notify(); Stop() requests the stop, wakes the thread and joins it for up to 10 seconds, then cancels it
// and joins it for up to 2 more.
//
// Status transitions (one writer each):
//   ThreadInit     -> (thread takes up its loop)      ThreadWaiting / ThreadRunning   the thread itself
//   ThreadWaiting <-> ThreadRunning                                                     the thread itself
//   any            -> ThreadStopped   Stop() (request), Runner (Run() returned), Stop() (thread reaped)
//   ThreadStopped  -> ThreadRunning   Stop() when the thread survived cancellation
//   ThreadInit/ThreadStopped -> ThreadInit   Start()
// The thread's own transitions never overwrite ThreadStopped (SetStatusUnlessStopped), so a stop request
// is never lost, whenever it lands.
//
// Thread-safety: Start(), Stop() and ReStart() are called by the owner, one at a time; Notify(),
// GetStatus() and SetStatus() from any thread. Lock order: cond_mutex_ before mutex_. Not copyable.
#ifndef ZANTDAEMON_RUNNABLE_H
#define ZANTDAEMON_RUNNABLE_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "export.h"

namespace zantdaemon {
namespace thread {

enum ThreadStatus : std::int32_t {
  ThreadInit = 0,     // constructed, or being started: the thread has not yet taken up its loop
  ThreadRunning = 1,  // working (a task, or one pass of the loop)
  ThreadWaiting = 2,  // idle: asleep on cond_, or on its way there and ready for work
  ThreadStopped = 3,  // a stop was requested, or the thread has ended
};

class ZANTDAEMON_API Runnable {
 public:
  // Initialises mutex_, cond_mutex_ and cond_. Throws ExceptionTempl<Exception, SystemError> ("Failed to
  // init pthread mutex" / "Failed to init pthread condition variable") after a check-form message.
  Runnable();
  Runnable(Runnable const&) = delete;
  Runnable& operator=(Runnable const&) = delete;
  // Neither stops nor joins: the owner (or the most derived class) stops the thread first. A thread
  // that could not be stopped is detached so that its resources are not joined on a destroyed object.
  virtual ~Runnable();

  // Creates the thread unless one already runs (then true). A thread that ended on its own, or whose
  // stop was requested from its own thread, is joined first. False, after "Failed to create pthread, %m"
  // (error form), when pthread_create fails; the status stays ThreadInit.
  virtual bool Start();
  // True when no thread of this object runs any more: at once when none was started (nothing logged, no
  // join), otherwise after the thread was joined, at the latest after cancellation ("force cancel
  // thread"). False after about 12 seconds when even the cancelled thread did not end ("failed to
  // cancel thread!"); the status is then ThreadRunning. Called from the object's own thread it only
  // requests the stop and returns true; the thread ends at its next test of the status.
  virtual bool Stop();
  virtual void Run() = 0;

  // Stop(), then Start() only when the stop succeeded.
  bool ReStart();
  // For an owner that must not wait (a thread stuck in a task): requests the stop and returns at once.
  // The thread is then joined by TryJoin(), cancelled by Cancel() when it ignores the request, or waited
  // for by Stop().
  void RequestStopNoWait();
  // Joins the thread if it has ended; never blocks. True when no thread of this object remains.
  bool TryJoin();
  // Cancels the thread ("force cancel thread", error form); TryJoin() reaps it once it has gone.
  void Cancel();
  // Signals cond_ without taking a lock: wakes the thread if it is waiting.
  void Notify();
  void SetStatus(ThreadStatus status);
  ThreadStatus GetStatus();

  // The start routine: Run(), then SetStatus(ThreadStopped).
  static void* Runner(void* self);
  // Cancellation clean-up of every wait on cond_: unlocks the given mutex (if not null).
  static void CondCleaner(void* mutex);

 protected:
  // The thread's own status changes: sets `status` unless a stop was requested. False when stopped.
  bool SetStatusUnlessStopped(ThreadStatus status);
  // True while a thread created by Start() has not been joined.
  bool HasThread() const { return joinable_.load(); }
  // True when called on this object's own thread.
  bool IsOwnThread() const;

  std::atomic<ThreadStatus> status_;
  pthread_mutex_t mutex_;
  pthread_mutex_t cond_mutex_;
  pthread_cond_t cond_;
  pthread_t thread_;

 private:
  // Sets ThreadStopped and wakes the thread, ordered against its test-then-wait under cond_mutex_.
  void RequestStop();
  // Joins a thread that ended, or was asked to end, before a new one is created.
  void JoinEndedThread();
  // The thread has been joined: forget it and leave the status ThreadStopped (also after cancellation).
  bool ThreadReaped();

  std::atomic<bool> joinable_{false};
};

}  // namespace thread
}  // namespace zantdaemon

#endif  // ZANTDAEMON_RUNNABLE_H

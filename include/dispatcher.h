// thread::Dispatcher: between the socket daemon's accept loops and the worker pool. The accept loops hand it
// every accepted descriptor with Dispatch(); when nothing is queued, its thread sleeps for a connection and a
// worker is idle, Dispatch hands the descriptor to that worker itself (the direct path, see Dispatch).
// Otherwise the descriptor is queued and its thread takes them one by one, first in first out, reserves a
// free worker of the pool for each and hands the descriptor over (Process). With no worker free it keeps the
// oldest descriptor queued and sleeps until a worker that finishes its task, the pool's monitor, a stop, or
// (while the pool may still grow) a new connection wakes it; later descriptors queue up, nothing is dropped
// or reordered. The queue's length is bounded by the accept loops, not here: with max_queued they stop
// accepting while QueueLength() is at the bound (pool/acceptor.h).
//
// Queue time-out (queue_timeout, milliseconds; 0: off): every descriptor carries the monotonic time at
// which it was queued (one clock_gettime, a vDSO call and no system call, taken before the lock). One
// that has waited longer than the time-out when it is about to be handed to a worker (by this thread or
// by TakeQueuedFor) is shed instead: the overload hook (overload.h) is called with it and
// OverloadReason::kQueueTimeout outside the queue's lock, then it is closed and counted
// (queue_timeout_sheds). While no worker is free the thread's sleep ends when the oldest descriptor
// expires, so that a pool whose every worker hangs still sheds on time. Off, the path gains one test
// of a constant. The resource guards' soft level halves the time-out for as long as it lasts
// (ShortenQueueTimeout); a guard's hard level sheds the connection that reached it through the same path
// (ShedConnection, OverloadReason::kResourceLimit, counted as resource_limit_sheds).
//
// Queue wait: with a status endpoint every hand-over adds its connection's wait since Dispatch to a
// histogram (one more vDSO clock read and two relaxed atomic additions); without one nothing is measured.
//
// Wake-ups: the thread sleeps on a word of its own (a futex), for a descriptor or for a worker, and only
// a waker that serves that sleep wakes it: a new descriptor when it sleeps for one (or for a worker while
// the pool may still grow), a worker that has freed itself, the monitor, a stop. No waker takes a lock
// for it, so a worker never waits on the dispatcher, and of the wakers of one sleep only the first makes
// the system call (it marks the thread awake). Cost per task: the queue's lock once (the
// descriptor and the worker are taken together), at most one wake-up of this thread. A worker whose
// task has just ended takes the next queued descriptor without this thread (TakeQueuedFor): a thread
// worker on its own thread, a child-process worker through the pool's monitor, which reads the child's
// finish message; in process mode the monitor's thread is so on the path of every task, and this
// thread hands out only what finds a free worker.
//
// The dispatcher owns the pool: it creates it (with its monitor) from the configuration, starts it when
// its thread starts and stops it as the thread's last act. It holds the task handlers and gives them to
// the pool when it starts. A queued descriptor belongs to the dispatcher's queue from Dispatch() until it
// is taken for a worker (GetTask, TakeQueuedFor), and then to the taker until Worker::Process hands it to
// the worker (one on the direct path goes from Dispatch to the worker); those still queued or held when
// the dispatcher stops are closed.
//
// Thread-safety: Dispatch from the accepting threads (one per accept loop, at once), Run on the dispatcher's own thread, IsNeedNotify from
// the pool monitor, WakeForWorker from the monitor and from workers that finish, TakeQueuedFor and
// Requeue from thread workers and the process pool's monitor, IsIdle from any thread, Start/Stop from the
// owner. cond_mutex_ guards the queue; its place in the lock order (row 2, before the pool's lock):
// docs/architecture.md, "Lock order". Not copyable.
#ifndef ZANTDAEMON_DISPATCHER_H
#define ZANTDAEMON_DISPATCHER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "daemon_config.h"
#include "export.h"
#include "overload.h"
#include "runnable.h"
#include "server_status.h"
#include "worker.h"

namespace zantdaemon {
namespace worker {
class WorkerPoolBase;
}
struct QueueWaitRecorder;

namespace thread {

class ZANTDAEMON_API Dispatcher : public Runnable {
 public:
  // Creates the pool for the configured mode and its monitor; starts nothing. Throws what Runnable
  // throws, and ExceptionTempl<Exception, InvalidArgument> for an unsupported mode.
  explicit Dispatcher(DaemonConfig const& config);
  explicit Dispatcher(DaemonConfig&& config);
  // Stops the thread if it still runs, breaks the pool<->monitor cycle and closes descriptors that
  // are still queued.
  ~Dispatcher() override;

  // Queues fd (-1 queues nothing) and wakes the thread if it waits. Never fails, never closes. When
  // nothing is queued, the thread sleeps for a connection and a worker is idle, Dispatch hands fd to
  // that worker itself, on the caller's thread, instead (the direct path: the worker's wake-up alone, not
  // the thread's and the worker's; the worker owns fd then).
  void Dispatch(int fd);
  // The oldest queued descriptor, removed; the caller owns it. -1 when none. The caller holds cond_mutex_.
  int GetTask();
  // The pool's answer: no worker is running a task. Queued descriptors are not considered.
  bool IsIdle();
  // Descriptors are queued, or the thread waits. Takes no lock; a stale answer costs one wake-up.
  bool IsNeedNotify();
  // A worker that just finished a task, still busy: the oldest queued descriptor, taken for it ("dispatch
  // task[%d] to worker %zd" as for a hand-over; the caller owns it), so that it serves it at once — a
  // thread worker on its own thread, a child-process worker handed it by the pool's monitor — instead of
  // going idle and being handed it. -1 when nothing is queued or the dispatcher stops. Takes cond_mutex_.
  int TakeQueuedFor(worker::WorkerBase& worker);
  // A descriptor from TakeQueuedFor that its worker could not serve (or one a child-process worker could
  // not pass to its child): back to the head of the queue, which owns it again, and the thread woken as
  // for a new connection.
  void Requeue(int fd);
  // A descriptor is queued or on its way to a worker: the graceful stop waits for these too. No lock.
  bool HasPendingTasks() const;
  // Accepted connections waiting for a worker: queued, or taken from the queue and not yet handed over.
  // No lock; a momentary value.
  std::size_t QueueLength() const { return queued_.load() + (holding_.load() ? 1 : 0); }
  // How long the oldest queued descriptor has waited since Dispatch (or Requeue) queued it; 0 when none
  // is queued. Takes cond_mutex_ briefly when one is: for a status request, not per connection.
  std::chrono::milliseconds OldestQueuedAge();
  // A worker may have become free (a worker that finished, after it freed itself; the pool monitor).
  // Wakes the thread when it is waiting for a worker, and takes no lock otherwise; ordered against its
  // search, so the wake-up is never lost.
  void WakeForWorker();
  void Run() override;
  // The stop request, a wake-up of the thread's sleep, then Runnable::Stop().
  bool Stop() override;

  // The application's overload hook (overload.h); null or empty: shed connections are closed unanswered.
  // Any thread, before or while serving.
  void SetOverloadHandler(std::shared_ptr<OverloadHandler> const& hook);
  // The resource guards' soft level (core/resource_guard.h): queue_timeout halved while shortened,
  // the configured one again when not. Any thread; a relaxed store the hand-overs read.
  void ShortenQueueTimeout(bool shortened);
  // Sheds fd (owned by the call) at once for `reason`, as the queue time-out does: the hook, the close,
  // the count. Any thread, no lock held.
  void ShedConnection(int fd, OverloadReason reason);
  // The queue wait of every hand-over so far (accepted -> handed to a worker); unmeasured (measured
  // false) without a status endpoint (status_path), where no hand-over reads the clock for it. Any thread.
  QueueWaitHistogram QueueWait() const;
  // Set by the socket daemon before Start(); read once by the thread when it starts the pool.
  void SetWorkerFuncWrapper(std::shared_ptr<WorkerFuncWrapper> const& wrapper);
  // True once the thread found that the pool cannot start (its monitor could not be started; logged
  // "Failed to start worker pool"): the thread has ended then, closing what was queued, and the owner
  // must not serve. Any thread.
  bool PoolFailed() const { return pool_failed_.load(); }
  std::shared_ptr<WorkerFuncWrapper> GetWorkerFuncWrapper() const;
  std::shared_ptr<worker::WorkerPoolBase> const& GetPool() const { return pool_; }

 private:
  enum Sleep : int { kAwake, kForTask, kForWorker };

  void Construct(DaemonConfig const& config);
  // The next hand-off, under one hold of cond_mutex_: the oldest descriptor and a worker reserved for it
  // (in `worker`), waiting for both as needed. -1 when stopped.
  int NextHandOff(std::shared_ptr<worker::WorkerBase>& worker, std::int64_t& acceptedNs);
  // Wake() if the thread still sleeps for `sleep`, marking it awake: of many wakers only one calls.
  void WakeFrom(Sleep sleep);
  // Ends the thread's sleep (or the next one, if it is about to sleep).
  void Wake();
  // The thread's sleep; returns at once when a Wake() came since wake_seq_ read `seq`, and after
  // timeoutNs nanoseconds at the latest (-1: no limit).
  void SleepUnlessWoken(std::uint32_t seq, std::int64_t timeoutNs = -1);
  // Calls the overload hook with each of `fds` (owned by the call) for `reason`, then closes and counts
  // them. Called with no lock held.
  void Shed(std::vector<int> const& fds, OverloadReason reason);

  // The queued descriptors, each owned by the queue (dispatcher.cpp); under cond_mutex_.
  struct TaskQueue;
  // Closes every queued descriptor. The caller holds cond_mutex_.
  void CloseQueued();

  std::unique_ptr<TaskQueue> const tasks_;
  std::atomic<std::int64_t> queueTimeoutNs_{0};       // queue_timeout now, in nanoseconds; 0: off
  std::int64_t configuredQueueTimeoutNs_ = 0;         // queue_timeout as configured
  std::unique_ptr<QueueWaitRecorder> queueWait_;      // with a status endpoint only
  std::shared_ptr<OverloadHandler> overload_;         // accessed with std::atomic_load/atomic_store
  std::shared_ptr<worker::WorkerPoolBase> pool_;
  std::shared_ptr<WorkerFuncWrapper> func_wrapper_;  // accessed with std::atomic_load/atomic_store
  std::atomic<bool> pool_failed_{false};
  std::atomic<std::size_t> queued_{0};          // the queue's length, for IsNeedNotify
  std::atomic<bool> holding_{false};            // a descriptor taken from the queue, not yet handed over
  std::atomic<std::uint32_t> wake_seq_{0};      // the futex word; every Wake() changes it
  std::atomic<Sleep> sleep_{kAwake};            // what the thread sleeps for (set by it, ended by WakeFrom)
  std::atomic<bool> retry_on_dispatch_{false};  // asleep for a worker, the pool may still grow
};

}  // namespace thread
}  // namespace zantdaemon

#endif  // ZANTDAEMON_DISPATCHER_H

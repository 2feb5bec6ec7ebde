// Pool monitors: one thread per worker pool that keeps the pool healthy while the dispatcher hands out
// tasks. It resizes the pool after every 3 quiet seconds (UpdatePool), restarts busy workers whose
// client connection is gone or whose task ran past its time-out, drops stopped workers from the end of
// the pool (CleanPool) and wakes the dispatcher when a worker may have become free.
//
// thread::PoolMonitor is the common base; thread::ThreadPoolMonitor watches a pool of thread workers,
// which wake it after every task (Wake). A process pool's monitor, which also reads the children's
// status messages, derives from the same base.
//
// Timing: a wait lasts 3 seconds; the timeout scan also runs on the busy path (after a wake-up), but
// at most once per 30 seconds. A task has timed out when now - start_time_ > worker_timeout_ (0: never).
//
// Thread-safety: the monitor's thread takes the pool's lock for each scan and never holds it across its
// wait, nor together with its own wait lock or the dispatcher's. Wake() from any thread. Not copyable.
#ifndef ZANTDAEMON_POOL_MONITOR_H
#define ZANTDAEMON_POOL_MONITOR_H

#include <memory>

#include "export.h"
#include "runnable.h"

namespace zantdaemon {
namespace worker {
class WorkerPoolBase;
}

namespace thread {

class Dispatcher;

class ZANTDAEMON_API PoolMonitor : public Runnable {
 public:
  // dispatcher: woken when work may be handed out; not owned, outlives the monitor's thread (may be
  // null: nobody to wake). pool: the monitored pool, shared. Throws what Runnable throws.
  PoolMonitor(Dispatcher* dispatcher, std::shared_ptr<worker::WorkerPoolBase> pool);
  ~PoolMonitor() override;

  // Under the pool's lock: restarts every busy, running worker whose connection is gone (debug form
  // "worker[%zd] socket has been shutdown, restart it") or whose task has timed out ("worker[%zd]
  // timeout [%ld], restart it", error form). True when it restarted at least one.
  bool UpdateTimeoutWorker();
  // A worker finished a task. The wake-up is kept until the monitor's next wait, so none is lost while
  // the monitor is busy.
  void Wake();

 protected:
  // Under cond_mutex_: takes a pending wake-up.
  bool TakeWake();
  // Wakes the dispatcher to look for a free worker again.
  void WakeDispatcher();
  // The time-out scan of the busy path: at most once per 30 seconds.
  void ScanTimeoutsIfDue(time_t& lastCheck);

  Dispatcher* dispatcher_;
  std::shared_ptr<worker::WorkerPoolBase> pool_;

 private:
  bool wake_pending_ = false;  // under cond_mutex_
};

class ZANTDAEMON_API ThreadPoolMonitor : public PoolMonitor {
 public:
  using PoolMonitor::PoolMonitor;
  // Stops the thread if it still runs.
  ~ThreadPoolMonitor() override;

  // Waits 3 seconds at a time. A quiet wait runs the full cycle: UpdatePool, the timeout scan (waking the
  // dispatcher when it restarted a worker or the dispatcher needs it), CleanPool. A wake-up takes the
  // busy path: the timeout scan when due, and a wake-up of the dispatcher. Logs "start pool monitor" and
  // "stop pool montor" (info form).
  void Run() override;
};

}  // namespace thread
}  // namespace zantdaemon

#endif  // ZANTDAEMON_POOL_MONITOR_H

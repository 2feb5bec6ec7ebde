// Pool monitors: one thread per worker pool (in process mode, one per share: Shares below) that keeps
// the pool healthy while the dispatcher hands out tasks. It restarts busy workers whose client
// connection is gone or whose task ran past its time-out, brings the pool back to min_worker after a
// worker died or failed to start, resizes it (UpdatePool), drops stopped workers from the end of the pool
// (CleanPool) and wakes the dispatcher when a worker may have become free.
//
// thread::PoolMonitor is the common base; thread::ThreadPoolMonitor watches a pool of thread workers (a
// worker that finishes wakes the dispatcher itself: the monitor's thread stays out of the path of a task
// and its waits last one tick); thread::ProcessPoolMonitor watches a pool of
// child-process workers and also reads and acts on the status messages the children send over their
// channels (process.h): it updates a worker's time-out or quota, hands a worker whose task ended the
// next queued connection (or frees it), and restarts a worker that has served its quota, was marked for
// renewal (SIGHUP), is due for recycling (max_worker_lifetime, max_worker_memory, max_worker_memory_hard),
// whose channel broke or whose child crashed. In process mode the monitor's thread is so on the path of
// every task; the dispatcher's thread hands out only what finds a free worker.
//
// Shares (monitor_threads N > 1, process mode only): N process pool monitors, monitor k watching the
// workers whose id i has i % N == k, their channels and their finish messages: it hands its own
// finishing workers the next queued connection, judges their time-outs and their memory, and restarts
// them. Monitor 0, the lead, also keeps the whole pool's size (RestoreMinimum, UpdatePool, CleanPool,
// ReapRetired) and wakes the others after a tick or cycle that may have started workers of theirs.
// With N = 1 the one monitor is its own lead and owns every worker: the single form.
//
// Timing, on the monitor's own clock (steady), whatever wakes it: a wait lasts at most one tick
// (250 ms); at every tick the time-out scan, the reaping of retired threads and the restoring of
// min_worker; every 3 seconds the sizing cycle (UpdatePool, CleanPool). A task has timed out when
// now - start_time_ > worker_timeout_ (seconds; 0: never), so its time-out action comes within
// worker_timeout_ + 1.25 s of its start, however busy the pool is.
//
// Thread-safety: the monitor's thread takes the pool's lock for each scan and never holds it across its
// wait, nor together with its own wait lock or the dispatcher's; monitors of one pool never wait for
// each other (Wake writes an eventfd). Not copyable.
#ifndef ZANTDAEMON_POOL_MONITOR_H
#define ZANTDAEMON_POOL_MONITOR_H

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "export.h"
#include "runnable.h"

namespace Json {
class Value;
}

namespace zantdaemon {
namespace process {
class ChildProc;
}
namespace recycling {
class WorkerRecycler;
}
namespace worker {
class WorkerBase;
class WorkerPoolBase;
template <typename B>
class Worker;
template <typename W>
class WorkerPool;
using ProcessWorker = Worker<process::ChildProc>;
using ProcessWorkerPool = WorkerPool<ProcessWorker>;
}  // namespace worker

namespace thread {

class Dispatcher;

class ZANTDAEMON_API PoolMonitor : public Runnable {
 public:
  // dispatcher: woken when work may be handed out; not owned, outlives the monitor's thread (may be
  // null: nobody to wake). pool: the monitored pool, shared. share of shares: the workers it owns
  // (Shares above; 0 of 1: all of them). Throws what Runnable throws.
  PoolMonitor(Dispatcher* dispatcher, std::shared_ptr<worker::WorkerPoolBase> pool, unsigned long share = 0,
              unsigned long shares = 1);
  ~PoolMonitor() override;

  // Ends the monitor's wait at once, if it has a way to (the process pool's does); any thread.
  virtual void Wake() {}

  // Under the pool's lock: replaces (WorkerPoolBase::ReplaceWorker) every busy, running worker of its
  // share whose
  // connection has been gone while its task ran on for 2 seconds (by time(): at least 1 s; debug form
  // "worker[%zd] socket has been shutdown, restart it") or whose task has
  // timed out ("worker[%zd] timeout [%ld], restart it", error form). A worker whose channel holds an
  // unread message (a finish that came while the daemon was stopped) is left to that message: the clock
  // judges only what the channel does not answer. True when it replaced at least one.
  bool UpdateTimeoutWorker();

 protected:
  // Wakes the dispatcher to look for a free worker again.
  void WakeDispatcher();
  // When the last tick's and the last cycle's checks ran.
  struct Clock {
    std::chrono::steady_clock::time_point lastTick;
    std::chrono::steady_clock::time_point lastCycle;
  };
  // The checks that are due by `clock` (see Timing above). True when the dispatcher should look for a
  // free worker again.
  bool RunDueChecks(Clock& clock);
  // The lead keeps the pool's size; every monitor judges the workers of its share.
  bool Leads() const { return share_ == 0; }

  Dispatcher* dispatcher_;
  std::shared_ptr<worker::WorkerPoolBase> pool_;
  unsigned long const share_;
  unsigned long const shares_;
};

class ZANTDAEMON_API ThreadPoolMonitor : public PoolMonitor {
 public:
  using PoolMonitor::PoolMonitor;
  // Stops the thread if it still runs.
  ~ThreadPoolMonitor() override;

  // Waits one tick at a time (or until a stop), runs the due checks after every wait and wakes the
  // dispatcher when they changed the pool. Logs "start pool monitor" and "stop pool montor" (info form).
  void Run() override;
};

// The monitor of a pool of child-process workers. Stays ThreadRunning while it runs. Its poll also
// watches a wake-up descriptor of its own, so that a stop request ends the wait at once (without it,
// when the descriptor could not be made, within one tick).
class ZANTDAEMON_API ProcessPoolMonitor : public PoolMonitor {
 public:
  // As PoolMonitor, for a pool of child-process workers; also creates the wake-up descriptor (an eventfd).
  ProcessPoolMonitor(Dispatcher* dispatcher, std::shared_ptr<worker::ProcessWorkerPool> pool,
                     unsigned long share = 0, unsigned long shares = 1);
  // Stops the thread if it still runs; closes the wake-up descriptor.
  ~ProcessPoolMonitor() override;

  // Runnable::Stop(), with the monitor's poll woken first.
  bool Stop() override;
  // Ends the current poll, so that the next one watches the channels as they are now.
  void Wake() override;

  // Polls the channels of the running workers of its share, one tick at a time. Ready channels go to
  // UpdateWorkerStatus (then CleanPool when that changed something); the due checks run after every
  // poll; the dispatcher is woken when either changed something. Logs "start pool monitor", "stop pool
  // montor" (info form), "Failed to calloc" (error form; the thread ends) and "Failed to select" (error
  // form; not for a poll that a signal interrupted).
  void Run() override;

  // Handles the ready entries of a poll over the channels of its share's workers, entry i belonging to
  // the worker with id share + i * shares (the single form: id i) and polled while it belonged to
  // `children[i]`, under the pool's lock except while the
  // channels are read and while ended tasks are followed up (a channel that is no longer the polled
  // child's is never read; what was read from a child that another thread has replaced meanwhile is
  // dropped). At most one message per entry:
  //   POLLERR/POLLHUP with POLLIN   "worker[%zd] is crash %x, restart it" (error form); the child is
  //                                 reaped (how it ended is logged) and restarted, unless children die
  //                                 right after their start (then after the back-off's pause)
  //   unreadable or not JSON        "Failed to read from worker: [%d], data: [%s], and restart it"
  //                                 (debug form), restart
  //   "worker_timeout" integer      the worker's time-out for this task ("update worker timeout")
  //   "task_per_worker" integer     the worker's quota for this task ("update task per worker")
  //   "finish" string               end of task (a child sends it as an empty frame, process.h): when
  //                                 the quota is used up or a renewal was asked for the child is
  //                                 restarted ("restart worker[%d]"), as it is when the recycler finds
  //                                 it past its lifetime or over max_worker_memory
  //                                 (recycling::WorkerRecycler::AfterTask); otherwise the limits go
  //                                 back to the pool's and, for "process_mode", the worker, still
  //                                 reserved, is handed the oldest queued connection
  //                                 (Dispatcher::TakeQueuedFor) or else freed
  //   anything else                 "bad resp: %s, [%zd, %d]" (debug form), ignored
  // After a restart the pool is cleaned up (CleanPool). Values count only as signed 32-bit JSON integers.
  // True when a worker was restarted or freed: the dispatcher may find a free worker.
  bool UpdateWorkerStatus(pollfd* fds, pid_t* children, unsigned long count);

 private:
  struct WakeFd;
  struct ReadyEntry;

  // Fills the first entries with the channels of its share's workers whose child runs (others: -1) and
  // `children` with those children; the number of entries to poll.
  unsigned long FillPollSet(pollfd* fds, pid_t* children, unsigned long capacity);
  // Acts on one message of a ready entry; true when its worker was restarted. A worker whose task ended
  // goes to `ended`, for the caller to follow up without the pool's lock.
  bool ApplyStatusMessage(ReadyEntry& entry, std::vector<std::shared_ptr<worker::ProcessWorker>>& ended);
  bool EndTask(ReadyEntry& entry, std::string const& finish,
               std::vector<std::shared_ptr<worker::ProcessWorker>>& ended);
  // Consumes pending wake-ups.
  void DrainWake();
  // The worker id of poll entry i.
  unsigned long IdOf(unsigned long i) const { return share_ + i * shares_; }
  // max_worker_memory_hard: replaces (its task cut) each busy worker of its share whose child is over it; at most
  // once per tick. True when it replaced one.
  bool ReplaceOverHardLimit();

  worker::ProcessWorkerPool& processes_;  // pool_, as the pool of child-process workers it is
  std::unique_ptr<WakeFd> const wake_;
  // max_worker_lifetime, max_worker_memory: per worker slot of its share, the monitor's thread only.
  std::unique_ptr<recycling::WorkerRecycler> const recycler_;
  std::chrono::steady_clock::time_point nextHardSample_{};
};

}  // namespace thread
}  // namespace zantdaemon

#endif  // ZANTDAEMON_POOL_MONITOR_H

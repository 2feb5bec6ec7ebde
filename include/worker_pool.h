// The worker pool of the worker-pool daemon: owns the workers and decides how many of them run.
//
// The dispatcher creates one pool for the configured mode (CreateWorkerPool), gives it its monitor
// (InitPoolMonitor), starts it when its thread starts and stops it when that thread ends; for each
// accepted connection it asks GetFreeWorker for the free worker with the lowest id. The monitor thread
// calls UpdatePool and CleanPool to grow and shrink the pool between min_worker and max_worker, aiming
// at min_free_worker idle workers, and to drop stopped workers from the end. A worker's id is always its
// index in the worker vector: stopped workers stay and are started again before new ones are created.
//
// Sizing (UpdatePool), with free = number of free workers:
//   cur < min:       start workers until min_worker run (RestoreMinimum: a worker that died, or one
//                    that could not start, is started again at the next cycle);
//   free < min_free: start min((max_free - free) / 2 + 1, max - cur) workers, the lowest stopped ids
//                    first, then new ones at the end;
//   free > min_free: stop min((free - min_free) / 2 + 1, free, cur - min) workers, highest free ids first.
// Only workers that did start count as running; the first failure ends a batch (the next would fail
// for the same reason). After a failed start, or while workers die right after their start (a crash
// loop), no worker is started until the back-off's pause has passed (1 s doubling to 30 s, logged
// once per pause; pool/restart_backoff.h).
//
// Replacing a worker whose task hung (ReplaceWorker): a child-process worker is restarted (its child is
// killed); a thread cannot be killed, so its worker is retired — connection shut down, stop requested,
// no wait — and a fresh worker takes its index at once. The monitor joins retired threads once they
// end (ReapRetired), cancels those that ignored the stop for 10 seconds, and logs once those that even
// the cancellation did not end (a handler in no cancellation point): they stay behind, holding no slot.
//
// Stop() of the thread pool asks every thread (running and retired) to end at once, waits up to 5 s
// for all of them, cancels those still running and waits up to 2 s more; a thread that still runs then
// is left behind (logged with its worker's id and thread id) and kept with its worker, unfreed, for the
// rest of the process. The pool's stop thus ends within 7 s, however many handlers hang.
//
// Monitors: one; in process mode with monitor_threads N > 1, N (each owning a share of the workers,
// pool_monitor.h), started and stopped together, the first of them the lead (GetMonitor).
//
// Ownership: the pool owns its workers and its monitors; each monitor holds the pool. The owner breaks
// that cycle with ReleaseMonitor() before it drops the pool (the dispatcher does so when destroyed).
//
// Thread-safety: mutex_ guards workers_, cur_worker_, is_stop_ and the thread pool's retired_; it is
// usable from construction to destruction (IsIdle may be asked before Start and after Stop). Its place
// in the lock order (row 3): docs/architecture.md, "Lock order". Not copyable.
#ifndef ZANTDAEMON_WORKER_POOL_H
#define ZANTDAEMON_WORKER_POOL_H

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "daemon_config.h"
#include "export.h"
#include "process.h"
#include "server_status.h"
#include "worker.h"

namespace zantdaemon {
struct StatusCounters;
namespace thread {
class Dispatcher;
class PoolMonitor;
}  // namespace thread

namespace worker {

class RestartBackoff;

class ZANTDAEMON_API WorkerPoolBase : public std::enable_shared_from_this<WorkerPoolBase> {
 public:
  // Copies the six sizing settings; no worker, no monitor, stopped. Initialises mutex_; a failure is
  // reported by Start().
  explicit WorkerPoolBase(DaemonConfig const& config);
  WorkerPoolBase(WorkerPoolBase const&) = delete;
  WorkerPoolBase& operator=(WorkerPoolBase const&) = delete;
  virtual ~WorkerPoolBase();

  // Dispatcher thread, once its loop begins: takes the handlers, starts the monitor's thread first (so
  // that it never loses its thread to the workers), then creates and starts min_worker workers ("Failed
  // to start worker[%zd]" for each that fails; it stays as a stopped worker) and logs "start worker pool"
  // (info form). False, after "Failed to init mutex" (error form), when the pool's mutex could not be
  // initialised, and after "Failed to start pool monitor, stopping the worker pool" when the monitor's
  // thread could not be started.
  virtual bool Start(std::shared_ptr<WorkerFuncWrapper> const& wrapper) = 0;
  // Dispatcher thread, when it ends: stops the monitor's thread, then every worker ("Failed to stop
  // worker [%zd]" for each that does not stop), marks the pool stopped, logs "stop worker pool". True.
  // The thread pool's stop is bounded (above).
  virtual bool Stop() = 0;
  // Dispatcher thread: reserves the free worker with the lowest id (marks it busy) and stores it in
  // `worker`. With none free and fewer than max_worker running, grows the pool once (UpdatePool) and
  // searches once more. False, `worker` unchanged, when none is available or the pool is not running.
  virtual bool GetFreeWorker(std::shared_ptr<WorkerBase>& worker) = 0;
  // Any thread, under the dispatcher's queue lock (the accept loops' direct hand-over): reserves the free
  // worker with the lowest id, as GetFreeWorker, but never grows the pool (the dispatcher thread does).
  // False, `worker` unchanged, when none is free or the pool is not running.
  virtual bool GetIdleWorker(std::shared_ptr<WorkerBase>& worker) {
    (void)worker;
    return false;
  }
  // Creates the monitor that keeps `dispatcher` (which outlives the monitor's thread and the workers) to
  // wake it, and keeps it for NotifyPool. Once.
  virtual void InitPoolMonitor(thread::Dispatcher* dispatcher) = 0;
  // Grows or shrinks the pool by the sizing rules above; nothing while the pool is stopped.
  virtual void UpdatePool();
  // A worker finished a task and is free: wakes the dispatcher if it waits for a worker, on the calling
  // thread (the monitor's thread is not involved). No lock of the pool is taken; none at all when the
  // dispatcher is not waiting.
  virtual void NotifyPool();
  // Seconds of SO_RCVTIMEO / SO_SNDTIMEO that a thread worker gives each connection before its handler
  // runs (set by the socket daemon, whose acceptor leaves them to thread workers); 0, the default: none.
  // Set before Start(); read by the workers.
  void SetConnectionTimeout(long seconds) { connection_timeout_.store(seconds); }
  long GetConnectionTimeout() const { return connection_timeout_.load(); }
  // For a worker that just finished a task: the dispatcher's next queued descriptor (Dispatcher::
  // TakeQueuedFor), or -1.
  int TakeQueuedTask(WorkerBase& worker);
  // Back to the head of the dispatcher's queue (Dispatcher::Requeue); closed when there is none.
  void ReturnQueuedTask(int fd);
  // Drops stopped workers from the end of the vector.
  virtual void CleanPool();
  // Starts stopped or new workers until min_worker run, unless a back-off pause lasts; nothing while
  // the pool is stopped. The monitor calls it at every tick. True when it started a worker.
  virtual bool RestoreMinimum();
  // Under GetMutex(), by the monitor: replaces worker `id`, whose task hung or lost its client. Here:
  // ReStart(); the thread pool retires the worker instead (above).
  virtual void ReplaceWorker(unsigned long id);
  // Monitor, each tick, without the pool's lock: reaps retired workers (thread pool; nothing here).
  virtual void ReapRetired();
  // A worker's child ended on its own; `started` is when that child was started. Any thread, any lock.
  void WorkerEnded(std::chrono::steady_clock::time_point started);
  // A worker could not be started: begins (or lengthens) the back-off's pause, logged once per pause.
  void WorkerStartFailed();
  // True while a back-off pause holds up the start of workers.
  bool StartsPaused() const;
  // The workers, for the monitors; only while holding GetMutex().
  virtual std::vector<std::shared_ptr<WorkerBase>>& GetWorkers();

  // True when no worker is running a task (no worker that is neither stopped nor free).
  bool IsIdle() const;
  // One entry per worker slot, in id order, read under the pool's lock from the workers' flags and
  // counters (no system call, no I/O). Any thread; never waits for the pool's lock: while another thread
  // holds it (a monitor restarting a worker may hold it for seconds) the list last read is answered,
  // its task ages brought up to now.
  std::vector<WorkerStatus> WorkerStatuses() const;
  // The daemon's status counters (core/status_counters.h): the pool, its monitor, its workers and
  // the daemon's acceptor add to them from any thread; they live as long as the pool.
  StatusCounters& GetStatusCounters() const { return *counters_; }
  // Every running worker gets a fresh backend: a free one at once (ReStart), a busy one once its current
  // task has ended (RequestRenewal; the process pool monitor restarts it at the task's finish message).
  // The process mode's answer to a SIGHUP of the daemon. Any thread but the pool's own.
  void RenewWorkers();
  // Workers not stopped, and those of them running a task. Any thread.
  void CountWorkers(unsigned long& running, unsigned long& busy) const;
  // Stops the monitors' threads and releases the monitors, and with them their references to this
  // pool; forgets the dispatcher. Called by the owner before it drops the pool.
  void ReleaseMonitor();
  // Ends every monitor's current wait (ProcessPoolMonitor::Wake). Any thread.
  void WakeMonitors();
  // Every monitor, the lead first; empty before InitPoolMonitor and after ReleaseMonitor. Any thread.
  std::vector<std::shared_ptr<thread::PoolMonitor>> GetMonitors() const;

  // The pool's lock, for the monitors' scans of GetWorkers(). Null when it could not be initialised.
  pthread_mutex_t* GetMutex() const;
  unsigned long GetTaskPerWorker() const { return task_per_worker_; }
  unsigned long GetTaskPerWorkerJitter() const { return task_per_worker_jitter_; }
  long GetWorkerTimeout() const { return worker_timeout_; }
  unsigned long GetMaxWorkerNum() const { return max_worker_; }
  unsigned long GetMinWorkerNum() const { return min_worker_; }
  unsigned long GetMaxFreeWorkerNum() const { return max_free_worker_; }
  unsigned long GetMinFreeWorkerNum() const { return min_free_worker_; }
  // Recycling (process mode only; 0: off): max_worker_memory, max_worker_memory_hard in bytes,
  // max_worker_lifetime and its jitter in seconds.
  uint64_t GetMaxWorkerMemory() const { return max_worker_memory_; }
  uint64_t GetMaxWorkerMemoryHard() const { return max_worker_memory_hard_; }
  unsigned long GetMaxWorkerLifetime() const { return max_worker_lifetime_; }
  unsigned long GetMaxWorkerLifetimeJitter() const { return max_worker_lifetime_jitter_; }
  // Workers counted as running (recounted by UpdatePool).
  unsigned long GetCurWorkerNum() const;
  std::shared_ptr<thread::PoolMonitor> GetMonitor() const;

 protected:
  // The monitor, and the dispatcher that NotifyPool wakes; `shares`: the monitors of the other shares.
  void SetMonitor(std::shared_ptr<thread::PoolMonitor> monitor, thread::Dispatcher* dispatcher,
                  std::vector<std::shared_ptr<thread::PoolMonitor>> shares = {});
  // Starts every monitor (retrying each a few times); when one cannot start, stops those started. False then.
  bool StartMonitors();
  // Stops every monitor.
  void StopMonitors();
  // WorkerStatuses' reading; the caller holds mutex_.
  void ReadWorkerStatuses(std::vector<WorkerStatus>& statuses, time_t now) const;

  unsigned long const task_per_worker_;
  unsigned long const task_per_worker_jitter_;
  long const worker_timeout_;
  unsigned long const max_worker_;
  unsigned long const min_worker_;
  unsigned long const max_free_worker_;
  unsigned long const min_free_worker_;
  uint64_t const max_worker_memory_;
  uint64_t const max_worker_memory_hard_;
  unsigned long const max_worker_lifetime_;
  unsigned long const max_worker_lifetime_jitter_;
  unsigned long cur_worker_;
  std::vector<std::shared_ptr<WorkerBase>> workers_;
  mutable pthread_mutex_t mutex_;
  bool const mutex_ready_;
  std::shared_ptr<thread::PoolMonitor> monitor_;  // accessed with std::atomic_load/atomic_store
  // monitor_threads as configured (process mode; 0 and 1: the one monitor).
  unsigned long const monitor_threads_;
  mutable std::mutex sharesMutex_;  // guards shares_ only; held with no other lock
  std::vector<std::shared_ptr<thread::PoolMonitor>> shares_;  // the monitors after the lead
  std::atomic<thread::Dispatcher*> dispatcher_{nullptr};
  std::atomic<long> connection_timeout_{0};
  bool is_stop_;
  std::unique_ptr<RestartBackoff> const backoff_;
  std::unique_ptr<StatusCounters> const counters_;
  mutable std::mutex lastStatusesMutex_;  // guards lastStatuses_ only, never held with mutex_ waited for
  mutable std::vector<WorkerStatus> lastStatuses_;
};

// The pool logic over one worker type W: worker::Worker<thread::Thread> (with a thread::ThreadPoolMonitor)
// or, in process mode, a worker with a child-process backend (with a process pool monitor). The members
// are defined in the library for the worker types it ships (explicit instantiation).
template <typename W>
class ZANTDAEMON_API WorkerPool : public WorkerPoolBase {
 public:
  // Use through std::make_shared (CreateWorkerPool does): the monitor needs shared_from_this().
  explicit WorkerPool(DaemonConfig const& config);
  ~WorkerPool() override;

  bool Start(std::shared_ptr<WorkerFuncWrapper> const& wrapper) override;
  bool Stop() override;
  bool GetFreeWorker(std::shared_ptr<WorkerBase>& worker) override;
  bool GetIdleWorker(std::shared_ptr<WorkerBase>& worker) override;
  void InitPoolMonitor(thread::Dispatcher* dispatcher) override;
  void UpdatePool() override;
  void CleanPool() override;
  bool RestoreMinimum() override;
  void ReplaceWorker(unsigned long id) override;
  void ReapRetired() override;

  // Appends a new, not started worker with this id and the pool's handlers. Caller holds mutex_.
  void PushWorker(unsigned long id);
  // Worker `id` as the W it is (every worker of this pool is made a W here), null past the end. Caller
  // holds mutex_.
  std::shared_ptr<W> WorkerAt(unsigned long id) const;

 private:
  // A worker whose thread was asked to stop but may still run its task.
  struct Retired {
    std::shared_ptr<W> worker;
    std::chrono::steady_clock::time_point since;
    bool cancelled;
    bool reported;  // logged as not ended after its cancellation
  };

  // The first free worker, reserved; null when none.
  std::shared_ptr<WorkerBase> ReserveLowestFree();
  // Caller holds mutex_. Counts the workers (cur_worker_ = running ones), lists the stopped and free ids.
  void Recount(std::vector<unsigned long>& stopped, std::vector<unsigned long>& freeIds);
  // Caller holds mutex_. Starts up to `count` workers, the stopped ids first, then new ones at the end,
  // never past max_worker; stops at the first failure (logged) or while starts are paused.
  void StartWorkers(std::vector<unsigned long> const& stopped, unsigned long count);
  void StartWorkersIfTooFewFree(std::vector<unsigned long> const& stopped, unsigned long free);
  void StopWorkersIfTooManyFree(std::vector<unsigned long> const& freeIds);

  std::shared_ptr<WorkerFuncWrapper> func_wrapper_;
  std::vector<Retired> retired_;  // under mutex_
};

// A pool of thread workers is watched by a thread::ThreadPoolMonitor.
template <>
void WorkerPool<Worker<thread::Thread>>::InitPoolMonitor(thread::Dispatcher* dispatcher);
// A thread worker whose task hangs is retired and replaced, not waited for (above).
template <>
void WorkerPool<Worker<thread::Thread>>::ReplaceWorker(unsigned long id);
template <>
void WorkerPool<Worker<thread::Thread>>::ReapRetired();
// Stops every thread at once, within a bound, and leaves behind those that cannot be ended (above).
template <>
bool WorkerPool<Worker<thread::Thread>>::Stop();
extern template class WorkerPool<Worker<thread::Thread>>;

using ThreadWorker = Worker<thread::Thread>;
using ThreadWorkerPool = WorkerPool<ThreadWorker>;

// A pool of child-process workers is watched by a thread::ProcessPoolMonitor.
template <>
void WorkerPool<ProcessWorker>::InitPoolMonitor(thread::Dispatcher* dispatcher);
extern template class WorkerPool<ProcessWorker>;

using ProcessWorkerPool = WorkerPool<ProcessWorker>;

// The pool for config.GetMode(): "worker" gives a pool of thread workers, "prefork" a pool of
// child-process workers. Any other mode logs the check
// form "(it == pool_map.end())" and throws ExceptionTempl<Exception, InvalidArgument> with
// "Non-support worker mode [<mode>]". The pool is owned by a shared pointer from the start.
ZANTDAEMON_API std::shared_ptr<WorkerPoolBase> CreateWorkerPool(DaemonConfig const& config);

}  // namespace worker
}  // namespace zantdaemon

#endif  // ZANTDAEMON_WORKER_POOL_H

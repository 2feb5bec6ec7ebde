// Workers of the worker-pool daemon and the task handler's view of a task.
//
// worker::WorkerBase holds what every worker has: its id (its index in the pool), busy and stop flags,
// task count and start time, its current task quota and time-out, the task handlers and its pool.
// worker::Worker<B> adds the backend that runs the handler: thread::Thread (a thread) or, in the pool's
// process mode, a child-process backend. The pool creates, starts, picks and stops workers; the
// dispatcher hands a picked worker one descriptor with Process() (from its thread, or on the accepting
// thread for the direct path, dispatcher.h); the pool monitors restart workers.
//
// WorkerFuncWrapper holds the application's task handler: a plain one that receives the connection
// descriptor, or an extended one that receives a WorkerData. WorkerData describes one task: the
// descriptor, the worker's current quota and time-out, and setters with which the handler changes them
// for its own task; a child-process worker also reports the change to its pool as a status message.
//
// Worker states (is_stop_, is_busy_): constructed (true, true) -> free (false, false) after a Start()
// that succeeded -> reserved (false, true) by the pool's pick -> running a task (false, true) after
// Process() -> free again at the end of the task. A failed Start() gives (true, false), a Stop() that
// succeeded sets is_stop_, one that failed clears it. IsBusy()/IsStop() also ask the backend.
//
// Thread-safety: the flags, counters and limits are atomics: written by the thread that hands over a
// descriptor (Process: the dispatcher's, or an accepting thread's on the direct path), the worker's own
// thread (MarkBusy(false); BeginTask for a queued descriptor it took), the process pool monitor (BeginTask
// for one it took) and the pool and its monitor (under the pool's lock), read
// by anyone. Start() is serialised by the worker's own mutex. Not copyable.
#ifndef ZANTDAEMON_WORKER_H
#define ZANTDAEMON_WORKER_H

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "export.h"
#include "thread.h"

namespace zantdaemon {

namespace worker {
class WorkerBase;
class WorkerPoolBase;
}  // namespace worker

// One task as the extended handler sees it. Lives on the stack of the thread (or child) running the task;
// a handler must not keep it after returning. Copies copy the three fields.
class ZANTDAEMON_API WorkerData {
 public:
  // monit_fd: the worker's end of its status channel, -1 for a thread worker. worker: never null.
  WorkerData(int task_fd, int monit_fd, worker::WorkerBase* worker);
  virtual ~WorkerData();
  WorkerData(WorkerData const&) = default;
  WorkerData& operator=(WorkerData const&) = default;

  // The connection's descriptor; -1 once CloseFd() closed it. The library closes it after the handler
  // returns: the handler must not close it itself (with close(2)). In a thread worker the number, once
  // closed, may at once be given to another client's connection, which the library's close would then
  // end; a plain handler that must end its connection early calls shutdown(2) on it instead.
  int GetTaskFd() const { return task_fd_; }
  // Closes the connection now, while the handler goes on; the library then closes nothing. A second
  // call, or a call on a copy after the first, changes nothing. No system call beyond the close, and
  // none at all on the path of a handler that does not call it.
  void CloseFd();
  // The worker's current quota and time-out (seconds), read at the time of the call.
  unsigned long GetTaskPerWorker() const;
  long GetWorkerTimeout() const;
  // Change the worker's quota / time-out for this task. With a status channel (monit_fd > 0) the change
  // is also sent to the pool as {"task_per_worker":N} / {"worker_timeout":N} (the result is ignored),
  // followed by a 100-microsecond pause.
  WorkerData& SetTaskPerWorker(unsigned long n);
  WorkerData& SetWorkerTimeout(long timeout);
  // When the connection was queued for a worker (accepted; with first_byte_timeout, when its first byte
  // came), on the monotonic clock (system-wide, so a child-process worker's is comparable too): the
  // handler can see how long its client has waited already and give up. No system call.
  std::chrono::steady_clock::time_point GetAcceptedTime() const;
  // The moment by which the handler should be done: the accepted time plus the worker's time-out (the
  // library acts on the task no earlier than that, since it counts the time-out from the task's start).
  // time_point::max() without a time-out (worker_timeout 0).
  std::chrono::steady_clock::time_point GetDeadline() const;

 private:
  int task_fd_;
  int monit_fd_;
  worker::WorkerBase* worker_;
};

// The task handlers. Shared by the dispatcher, the pool and every worker; never changed after it was
// handed out (registering a handler makes a new wrapper).
class ZANTDAEMON_API WorkerFuncWrapper {
 public:
  // Either may be empty; with both set the extended one wins.
  WorkerFuncWrapper(std::function<void(int)> func, std::function<void(WorkerData&)> funcEx);
  virtual ~WorkerFuncWrapper();

  // Sets one kind and empties the other.
  WorkerFuncWrapper& SetWorkerFunc(std::function<void(int)> func);
  WorkerFuncWrapper& SetWorkerFuncEx(std::function<void(WorkerData&)> func);
  // Calls the extended handler with data, else the plain one with data.GetTaskFd(), else nothing.
  // Exceptions from a handler are not caught.
  void DoTask(WorkerData& data) const;
  // DoTask for the workers: what the handler throws is caught and logged in the error form, "Task
  // handler threw: %s" followed by `consequence` (e.g. ", terminating" in a worker that then ends).
  // False when the handler threw. Throws nothing, with one exception that is no error: the unwind of a
  // thread cancelled in its handler (abi::__forced_unwind) passes through to the thread's end, which
  // is why this is not noexcept (a noexcept frame would turn the cancellation into an abort).
  bool DoTaskCaught(WorkerData& data, char const* consequence) const;

 private:
  std::function<void(int)> worker_func_;
  std::function<void(WorkerData&)> worker_func_ex_;
};

namespace worker {

class ZANTDAEMON_API WorkerBase {
 public:
  // id: the index in the pool's vector. pool: the owning pool (may be null outside a pool; the limits
  // are then 0). Copies the pool's quota and time-out. Throws ExceptionTempl<Exception, SystemError>
  // ("Failed to init pthread mutex") after a check-form message.
  WorkerBase(int id, WorkerPoolBase* pool);
  WorkerBase(WorkerBase const&) = delete;
  WorkerBase& operator=(WorkerBase const&) = delete;
  virtual ~WorkerBase();

  // Stop(); Start() only when the stop succeeded.
  virtual bool ReStart();
  // MarkBusy(true) (the pool's pick) also restarts the task clock (GetStartTime).
  virtual void MarkBusy(bool busy);
  virtual bool IsSocketAlive();
  virtual bool IsBusy();
  virtual bool IsStop();
  // Neither busy nor stopped: may be reserved for a task. The pool asks it in every pick, of every worker
  // it passes; here !IsBusy() && !IsStop().
  virtual bool IsFree();
  // Set by the pool before the worker starts; read by the backend for every task.
  virtual void SetWorkerFuncWrapper(std::shared_ptr<WorkerFuncWrapper> const& wrapper);
  virtual std::shared_ptr<WorkerFuncWrapper> GetWorkerFuncWrapper();
  // The pool's end of the worker's status channel; -1 when there is none.
  virtual int GetMonitFd();
  // The kernel's id of the thread or child process that runs this worker's tasks, for /proc; 0 while
  // none runs. The child's pid for a process worker, 0 for a thread worker (GetChildPid).
  virtual pid_t GetRunnerId();
  virtual pid_t GetChildPid();
  // Tells the pool that this worker finished a task.
  virtual void NotifyPool();
  // The pool's connection time-out (WorkerPoolBase::GetConnectionTimeout); 0 without a pool.
  long GetConnectionTimeout() const;
  // A worker that just finished a task, still busy: the next queued descriptor of the pool's dispatcher,
  // taken for this worker (it then calls BeginTask and serves it: a thread worker on its own thread, a
  // child-process worker through the pool monitor, which calls this), or -1 when none is queued or the
  // worker has no dispatcher.
  int TakeQueuedTask();
  // Gives a descriptor from TakeQueuedTask (or one its backend could not hand over) back to the head of
  // the dispatcher's queue: the worker will not serve it. Closed when there is no pool or dispatcher.
  void ReturnQueuedTask(int fd);
  // The bookkeeping of a task that starts on this worker: counted, busy, limits reset to the pool's,
  // start time now. Process() does it for a handed-over descriptor.
  void BeginTask();
  // A task of this worker's thread ended (the pool's status counter of completed tasks).
  void CountTaskCompleted();
  // When the descriptor handed to this worker was queued (steady_clock nanoseconds): set by the
  // dispatcher before Process() and by TakeQueuedFor; a child-process worker sends it to its child with
  // the descriptor, whose copy of the worker keeps it. Read by WorkerData on the worker's thread.
  void SetTaskAcceptedNs(std::int64_t ns) { task_accepted_ns_.store(ns, std::memory_order_relaxed); }
  std::int64_t GetTaskAcceptedNs() const { return task_accepted_ns_.load(std::memory_order_relaxed); }
  virtual bool Start() = 0;
  virtual bool Stop() = 0;
  // Takes ownership of fd: hands it to the backend, or drops it ("drop task [%d]", error form) and
  // closes it when the worker is stopped, its backend busy, or fd is -1. Called by the dispatcher on a
  // worker that the pool has just reserved for it (on its thread, or in Dispatch on the accepting
  // thread). Takes no lock.
  virtual void Process(int fd) = 0;
  // WorkerData::CloseFd(): closes fd if it is still the current task's descriptor and forgets it, so
  // that the backend does not close the number again. Here (no backend): closes fd.
  virtual void CloseTaskFd(int fd);

  long GetId() const { return id_; }
  // The flags as the worker last set them, without asking the backend (no system call, no lock): what
  // the status snapshot shows.
  bool IsMarkedBusy() const { return is_busy_.load(); }
  bool IsMarkedStop() const { return is_stop_.load(); }
  unsigned long GetTaskCount() const { return task_count_.load(); }
  // When the worker last started or took a task (seconds since the epoch).
  time_t GetStartTime() const { return start_time_.load(); }
  // The worker's own copies of the limits. The setters change only this worker's copy (no message).
  unsigned long GetTaskPerWorker() const { return task_per_worker_.load(); }
  void SetTaskPerWorker(unsigned long n) { task_per_worker_.store(n); }
  // The quota drawn for this worker when it was created or last started: the pool's task_per_worker
  // plus a random 0..task_per_worker_jitter. Each task starts with it.
  unsigned long GetTaskQuota() const { return task_quota_.load(); }
  long GetWorkerTimeout() const { return worker_timeout_.load(); }
  void SetWorkerTimeout(long timeout) { worker_timeout_.store(timeout); }
  WorkerPoolBase* GetPool() const { return pool_; }
  // The worker is to be replaced by a fresh one once its current task has ended, as when its quota is
  // used up (WorkerPoolBase::RenewWorkers). Cleared by Start().
  void RequestRenewal() { renewal_.store(true); }
  bool IsRenewalRequested() const { return renewal_.load(); }

 protected:
  // Copies the worker's drawn quota and the pool's time-out into the worker's fields.
  void ResetLimitsFromPool();
  // Draws the worker's quota anew (task_quota.h).
  void RedrawTaskQuota();

  long const id_;
  std::atomic<unsigned long> task_count_;
  std::atomic<time_t> start_time_;
  std::atomic<bool> is_stop_;
  std::atomic<bool> is_busy_;
  std::shared_ptr<WorkerFuncWrapper> func_wrapper_;  // accessed with std::atomic_load/atomic_store
  pthread_mutex_t mutex_;
  WorkerPoolBase* const pool_;
  std::atomic<unsigned long> task_per_worker_;
  std::atomic<long> worker_timeout_;
  std::atomic<unsigned long> task_quota_;
  std::atomic<bool> renewal_{false};
  std::atomic<std::int64_t> task_accepted_ns_{0};
};

// A worker with its backend B embedded: thread::Thread here, a child-process backend in process mode.
// B is constructed from the worker (B(WorkerBase*)) and offers Start, Stop, Exec, IsBusy, IsStop and
// IsSocketAlive. The members are defined in the library for the backends it ships (explicit
// instantiation).
template <typename B>
class ZANTDAEMON_API Worker : public WorkerBase {
 public:
  Worker(int id, WorkerPoolBase* pool);
  // Destroys the backend; the pool stops the worker first.
  ~Worker() override;

  // The connection of the current task is still open.
  bool IsSocketAlive() override;
  // is_busy_, or else the backend's answer.
  bool IsBusy() override;
  // is_stop_, or else the backend's answer.
  bool IsStop() override;
  bool IsFree() override;
  int GetMonitFd() override;
  void NotifyPool() override;
  pid_t GetRunnerId() override;
  pid_t GetChildPid() override;
  // Under the worker's mutex: starts the backend, resets the task count, start time and limits, and
  // leaves the worker free (stopped as well when the backend did not start). Returns the backend's result.
  bool Start() override;
  // is_stop_ = the backend's Stop(); returns it.
  bool Stop() override;
  void Process(int fd) override;
  void CloseTaskFd(int fd) override;

  B& GetBackend() { return backend_; }

 private:
  B backend_;
};

// The thread backend has no status channel; after each task its thread tells the pool (NotifyPool).
template <>
int Worker<thread::Thread>::GetMonitFd();
template <>
void Worker<thread::Thread>::NotifyPool();
template <>
pid_t Worker<thread::Thread>::GetChildPid();
extern template class Worker<thread::Thread>;

}  // namespace worker
}  // namespace zantdaemon

#endif  // ZANTDAEMON_WORKER_H

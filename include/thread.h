// thread::Thread: the backend of a thread worker (worker::Worker<thread::Thread>). One thread that takes
// one accepted connection descriptor at a time from its worker, runs the application's task handler on
// it, closes it and tells its worker that it is free again. What the handler throws is caught and logged
// ("Task handler threw: %s", error form); the connection is closed and the thread takes the next task.
// A cancellation (of a retired or stopping thread whose handler never returned) unwinds the handler's
// stack and ends the thread; its descriptor is closed by Reap() or Stop().
// (A signal such as SIGSEGV or an abort() in a handler ends the whole process: threads share it.)
//
// Hand-over: Exec(fd) stores the descriptor, takes and releases cond_mutex_ (ordering the store against
// the thread's test-then-wait) and signals. From Exec on the descriptor belongs to this backend: the
// thread closes it exactly once, after the handler returned; Stop() only shuts the connection down, so
// that a handler blocked on it returns, and closes it itself only when the thread is gone (cancelled).
//
// After a task the thread takes the dispatcher's next queued descriptor itself, if there is one, and
// serves it without going idle (the dispatcher logs and counts it as a hand-over to this worker).
//
// Ready means ThreadWaiting: Start() returns only once the new thread is ready, and once nothing is
// queued the thread marks itself ready before it frees its worker and wakes the dispatcher (if it waits
// for one). A worker that the pool sees free can therefore always take the next descriptor at once.
//
// Thread-safety: Exec from the thread that hands the worker its descriptor (the dispatcher's, or an
// accepting thread's on the direct path), Start/Stop from the pool or its monitor, IsBusy,
// IsStop and IsSocketAlive from any thread. Not copyable.
#ifndef ZANTDAEMON_THREAD_H
#define ZANTDAEMON_THREAD_H

#include <pthread.h>

#include <atomic>

#include "export.h"
#include "runnable.h"

namespace zantdaemon {
namespace worker {
class WorkerBase;
}

namespace thread {

class ZANTDAEMON_API Thread : public Runnable {
 public:
  // `worker` embeds this backend and outlives it. Throws ExceptionTempl<Exception, SystemError> like
  // Runnable. No thread is started.
  explicit Thread(worker::WorkerBase* worker);
  // Stops a thread that is still running.
  ~Thread() override;

  // Hands one task descriptor to the thread; called only while IsBusy() is false.
  void Exec(int fd);
  // Runnable::Start(), then waits until the new thread is ready for a task (or has ended).
  bool Start() override;
  // Shuts the current task's connection down, then Runnable::Stop(). When the thread is gone, a
  // descriptor it did not close (it was cancelled) is closed here.
  bool Stop() override;
  // The task loop.
  void Run() override;

  // Replacing a worker whose task hangs, without waiting for it: shuts the connection down (a handler
  // blocked on it returns) and requests the stop. Reap() then joins the thread once it has ended.
  void Retire();
  // After Retire(): true once the thread has been joined (a descriptor a cancelled thread left is
  // closed then); never blocks.
  bool Reap();
  // Closes the task descriptor, if any.
  void CloseFd();
  // The handler closes its connection early (WorkerData::CloseFd): closes fd if it is the current task's
  // descriptor, which the thread then does not close again. From the worker's own thread.
  void CloseTaskFd(int fd);
  // True unless the thread is ready (ThreadWaiting): not started, working or stopped count as busy.
  bool IsBusy();
  bool IsStop();
  // False once the current task's client has closed its end; true when there is no task.
  bool IsSocketAlive();
  // The kernel's id of the running thread (named "zd-worker-<id>"), for /proc; 0 while none runs.
  pid_t GetRunnerId() const { return tid_.load(); }

 private:
  // Waits for a descriptor under cond_mutex_. -1 when a stop was requested.
  int WaitForTask();
  // Serves fd, then each descriptor still queued at the dispatcher (TakeQueuedTask), then frees the
  // worker and wakes the dispatcher if it waits for one.
  void RunTask(int fd);
  // The application's handler on one descriptor.
  void RunHandler(int fd);
  // Wakes a Start() waiting for this thread to be ready (or gone).
  void AnnounceReady();
  // Shuts the current task's connection down: a handler blocked on it returns.
  void ShutDownTask();

  std::atomic<int> fd_;
  std::atomic<pid_t> tid_{0};
  worker::WorkerBase* worker_;
  // Guards closing fd_ against Stop()'s shutdown and IsSocketAlive's test, so that neither ever touches
  // a descriptor number that has been closed and possibly reused.
  pthread_mutex_t fd_mutex_;
  pthread_cond_t ready_;
};

}  // namespace thread
}  // namespace zantdaemon

#endif  // ZANTDAEMON_THREAD_H

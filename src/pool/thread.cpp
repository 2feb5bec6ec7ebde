// thread::Thread: the thread worker's backend — hand-over of one descriptor, the task loop, stop.
#include "thread.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "exception.h"
#include "core/errno_keeper.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/socket_setup.h"
#include "io_utils.h"
#include "worker.h"

namespace zantdaemon {
namespace thread {

Thread::Thread(worker::WorkerBase* worker) : fd_(-1), worker_(worker) {
  if (0 != pthread_mutex_init(&fd_mutex_, nullptr)) {
    ZD_LOG_CHECK("(0 != pthread_mutex_init(&fd_mutex_, nullptr))");
    throw SystemErrorException("Failed to init pthread mutex");
  }
  if (0 != pthread_cond_init(&ready_, nullptr)) {
    pthread_mutex_destroy(&fd_mutex_);
    ZD_LOG_CHECK("(0 != pthread_cond_init(&ready_, nullptr))");
    throw SystemErrorException("Failed to init pthread condition variable");
  }
}

Thread::~Thread() {
  if (HasThread()) Stop();
  CloseFd();
  pthread_cond_destroy(&ready_);
  pthread_mutex_destroy(&fd_mutex_);
}

void Thread::Exec(int fd) {
  fd_.store(fd);
  // Taking the thread's wait lock once orders the store against its test-then-wait. The lock is held only
  // for moments, so waiting for it is cheaper than polling it: a failed try and a millisecond's sleep
  // would hold up every later hand-over of the dispatcher.
  pthread_mutex_lock(&cond_mutex_);
  pthread_mutex_unlock(&cond_mutex_);
  Notify();
}

bool Thread::Start() {
  if (!Runnable::Start()) return false;
  // Ready before Start() returns: the pool may hand the worker out the moment it is free.
  MutexLock lock(&cond_mutex_);
  while (status_.load() == ThreadInit && HasThread()) pthread_cond_wait(&ready_, &cond_mutex_);
  return true;
}

void Thread::ShutDownTask() {
  MutexLock lock(&fd_mutex_);
  int fd = fd_.load();
  if (fd != -1) shutdown(fd, SHUT_RDWR);
}

bool Thread::Stop() {
  ShutDownTask();
  bool stopped = Runnable::Stop();
  if (stopped && !HasThread()) CloseFd();  // the thread is gone; a cancelled one left its descriptor
  return stopped;
}

void Thread::Retire() {
  ShutDownTask();
  RequestStopNoWait();
}

bool Thread::Reap() {
  if (!TryJoin()) return false;
  CloseFd();  // a cancelled thread left its descriptor
  return true;
}

void Thread::CloseFd() {
  MutexLock lock(&fd_mutex_);
  int fd = fd_.exchange(-1);
  if (fd != -1) close(fd);
}

void Thread::CloseTaskFd(int fd) {
  MutexLock lock(&fd_mutex_);
  if (fd == -1 || fd_.load() != fd) return;  // not this task's: closed already, or the task is over
  fd_.store(-1);
  close(fd);
}

bool Thread::IsBusy() {
  return status_.load() != ThreadWaiting;
}

bool Thread::IsStop() {
  return status_.load() == ThreadStopped;
}

bool Thread::IsSocketAlive() {
  MutexLock lock(&fd_mutex_);
  ErrnoKeeper keep;  // the probe leaves EAGAIN behind on a live connection
  return io::IsSocketFdAlive(fd_.load());
}

void Thread::AnnounceReady() {
  MutexLock lock(&cond_mutex_);
  pthread_cond_broadcast(&ready_);
}

int Thread::WaitForTask() {
  int fd = -1;
  // Locked by hand: if the thread is cancelled in its wait, the clean-up handler releases the lock.
  pthread_mutex_lock(&cond_mutex_);
  pthread_cleanup_push(&Runnable::CondCleaner, &cond_mutex_);
  while (status_.load() != ThreadStopped) {
    fd = fd_.load();
    if (fd != -1) {
      if (!SetStatusUnlessStopped(ThreadRunning)) fd = -1;
      break;
    }
    if (SetStatusUnlessStopped(ThreadWaiting)) pthread_cond_broadcast(&ready_);
    pthread_cond_wait(&cond_, &cond_mutex_);
  }
  pthread_cleanup_pop(1);
  if (status_.load() == ThreadStopped) fd = -1;
  return fd;
}

void Thread::RunTask(int fd) {
  // While connections are queued the thread takes the next one itself, still busy: no hand-over, no
  // wake-up of the dispatcher or of this thread.
  while (fd != -1) {
    // The time-outs the handler's blocking reads and writes run under, set here rather than on the
    // accepting thread; a connection that cannot have them is closed unserved, as there.
    long const timeout = worker_->GetConnectionTimeout();
    if (timeout == 0 || io::SetConnectionTimeouts(fd, timeout)) RunHandler(fd);
    CloseFd();
    worker_->CountTaskCompleted();
    fd = -1;
    if (status_.load() == ThreadStopped) break;
    int next = worker_->TakeQueuedTask();
    if (next == -1) break;
    {
      MutexLock lock(&fd_mutex_);
      // A stop (or retirement) that came meanwhile: the descriptor goes back to the queue's head, for
      // another worker, in its place.
      if (status_.load() == ThreadStopped) {
        worker_->ReturnQueuedTask(next);
        break;
      }
      worker_->BeginTask();
      fd_.store(next);
    }
    fd = next;
  }
  CloseFd();
  // Ready again before the worker is freed and the dispatcher woken: whoever picks the worker next finds
  // the backend ready, and Exec's hand-over order covers the way back into the wait.
  SetStatusUnlessStopped(ThreadWaiting);
  worker_->MarkBusy(false);
  worker_->NotifyPool();
}

void Thread::RunHandler(int fd) {
  std::shared_ptr<WorkerFuncWrapper> wrapper = worker_->GetWorkerFuncWrapper();
  if (!wrapper) return;
  ZD_LOG_DEBUG("worker[%zd] do task [%d] is done", static_cast<ssize_t>(worker_->GetId()), fd);
  WorkerData data(fd, -1, worker_);
  // A throwing handler costs its own task only: its connection is closed after it, the thread goes on.
  // A cancellation takes effect in the handler only (Run), never in the library's own steps around it,
  // whose locks (the log's, fd_mutex_) it might leave held. User-space flag changes, no system call.
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  wrapper->DoTaskCaught(data, "");
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
}

void Thread::Run() {
  // Named after its worker: a time-out report, ps and a debugger tell the workers apart.
  std::string const name = "zd-worker-" + std::to_string(worker_->GetId());
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  tid_.store(static_cast<pid_t>(gettid()));
  // Cancellable only while a handler runs (RunHandler): a cancel that comes at another moment waits for
  // the next handler's first cancellation point, or is never acted on by a thread that ends first.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  for (;;) {
    if (GetStatus() == ThreadStopped) break;
    int fd = WaitForTask();
    if (fd == -1) break;
    RunTask(fd);
  }
  CloseFd();
  tid_.store(0);
  AnnounceReady();  // a Start() waiting for readiness sees the thread end instead
}

}  // namespace thread
}  // namespace zantdaemon

// thread::Dispatcher: the queue of accepted descriptors and the thread that hands them to free workers.
#include "dispatcher.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <deque>

#include "internal/lock.h"
#include "internal/log.h"
#include "internal/unique_fd.h"
#include "worker_pool.h"

namespace zantdaemon {
namespace thread {

struct Dispatcher::TaskQueue {
  // The oldest descriptor, which the caller owns from here; -1 when none.
  int TakeFront() {
    if (fds.empty()) return -1;
    int fd = fds.front().release();
    fds.pop_front();
    queuedAt.pop_front();
    return fd;
  }
  void PushBack(int fd) {
    fds.emplace_back(fd);
    queuedAt.push_back(std::chrono::steady_clock::now());  // vDSO: no system call
  }
  void PushFront(int fd) {
    fds.emplace_front(fd);
    queuedAt.push_front(std::chrono::steady_clock::now());
  }
  void Clear() {
    fds.clear();
    queuedAt.clear();
  }

  std::deque<UniqueFd> fds;
  // When each of fds was queued, in step with it: the status document's age of the oldest.
  std::deque<std::chrono::steady_clock::time_point> queuedAt;
};

Dispatcher::Dispatcher(DaemonConfig const& config) : tasks_(new TaskQueue) {
  Construct(config);
}

Dispatcher::Dispatcher(DaemonConfig&& config) : tasks_(new TaskQueue) {
  Construct(config);
}

void Dispatcher::Construct(DaemonConfig const& config) {
  pool_ = worker::CreateWorkerPool(config);
  pool_->InitPoolMonitor(this);
}

Dispatcher::~Dispatcher() {
  if (HasThread()) Stop();
  if (pool_) pool_->ReleaseMonitor();
  MutexLock lock(&cond_mutex_);
  CloseQueued();
}

void Dispatcher::Dispatch(int fd) {
  if (fd != -1) {
    MutexLock lock(&cond_mutex_);
    tasks_->PushBack(fd);
    queued_.store(tasks_->fds.size());
  }
  // A thread asleep for a worker has no use for another descriptor, unless the pool may grow for it.
  Sleep const sleep = sleep_.load();
  if (sleep == kForTask || (sleep == kForWorker && retry_on_dispatch_.load())) WakeFrom(sleep);
}

void Dispatcher::WakeFrom(Sleep sleep) {
  // Only the waker that ends this sleep makes the system call: a burst of accepted connections wakes the
  // thread once, and the thread looks at the queue and the pool again before it sleeps next.
  if (sleep_.compare_exchange_strong(sleep, kAwake)) Wake();
}

void Dispatcher::Wake() {
  wake_seq_.fetch_add(1);
  syscall(SYS_futex, &wake_seq_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void Dispatcher::SleepUnlessWoken(std::uint32_t seq) {
  // Returns at once when a Wake() came since seq was read; EINTR and spurious returns only cost a pass.
  syscall(SYS_futex, &wake_seq_, FUTEX_WAIT_PRIVATE, seq, nullptr, nullptr, 0);
  sleep_.store(kAwake);
}

bool Dispatcher::Stop() {
  if (HasThread()) {
    // The request, then the wake-up: the thread sleeps on its own word, not on cond_.
    SetStatus(ThreadStopped);
    Wake();
  }
  return Runnable::Stop();
}

int Dispatcher::GetTask() {
  int fd = tasks_->TakeFront();
  if (fd == -1) return -1;
  holding_.store(true);
  queued_.store(tasks_->fds.size());
  return fd;
}

void Dispatcher::CloseQueued() {
  tasks_->Clear();
  queued_.store(0);
}

bool Dispatcher::IsIdle() {
  return pool_->IsIdle();
}

bool Dispatcher::IsNeedNotify() {
  return queued_.load() != 0 || status_.load() == ThreadWaiting;
}

int Dispatcher::TakeQueuedFor(worker::WorkerBase& worker) {
  if (queued_.load() == 0) return -1;  // the common case of a pool that keeps up: no lock
  MutexLock lock(&cond_mutex_);
  if (status_.load() == ThreadStopped) return -1;
  int fd = tasks_->TakeFront();
  if (fd == -1) return -1;
  queued_.store(tasks_->fds.size());
  ZD_LOG_DEBUG("dispatch task[%d] to worker %zd", fd, static_cast<ssize_t>(worker.GetId()));
  return fd;
}

void Dispatcher::Requeue(int fd) {
  {
    MutexLock lock(&cond_mutex_);
    tasks_->PushFront(fd);
    queued_.store(tasks_->fds.size());
  }
  Dispatch(-1);  // the wake-up of a new connection
}

std::chrono::milliseconds Dispatcher::OldestQueuedAge() {
  if (queued_.load() == 0) return std::chrono::milliseconds(0);
  MutexLock lock(&cond_mutex_);
  if (tasks_->queuedAt.empty()) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               tasks_->queuedAt.front());
}

bool Dispatcher::HasPendingTasks() const {
  return queued_.load() != 0 || holding_.load();
}

void Dispatcher::WakeForWorker() {
  // The thread declares its sleep before it searches for a free worker, and a worker is freed before
  // this test: either the search finds the worker or this finds the declaration.
  WakeFrom(kForWorker);
}

void Dispatcher::SetWorkerFuncWrapper(std::shared_ptr<WorkerFuncWrapper> const& wrapper) {
  std::atomic_store(&func_wrapper_, wrapper);
}

std::shared_ptr<WorkerFuncWrapper> Dispatcher::GetWorkerFuncWrapper() const {
  return std::atomic_load(&func_wrapper_);
}

int Dispatcher::NextHandOff(std::shared_ptr<worker::WorkerBase>& worker) {
  for (;;) {
    // Read before the tests: a wake-up after any of them makes the sleep below return at once.
    std::uint32_t const seq = wake_seq_.load();
    int fd = -1;
    {
      MutexLock lock(&cond_mutex_);
      if (status_.load() == ThreadStopped) return -1;
      if (tasks_->fds.empty()) {
        sleep_.store(kForTask);  // ordered against Dispatch's push by the lock
      } else {
        sleep_.store(kForWorker);  // before the search: a worker freed during it wakes the thread
        if (pool_->GetFreeWorker(worker)) {
          sleep_.store(kAwake);
          fd = GetTask();
          // Logged under the lock: workers that take queued descriptors themselves log theirs too.
          ZD_LOG_DEBUG("dispatch task[%d] to worker %zd", fd, static_cast<ssize_t>(worker->GetId()));
        } else {
          retry_on_dispatch_.store(pool_->GetCurWorkerNum() < pool_->GetMaxWorkerNum());
        }
      }
      SetStatusUnlessStopped(fd != -1 ? ThreadRunning : ThreadWaiting);
    }
    if (fd == -1) {
      SleepUnlessWoken(seq);
      continue;
    }
    if (status_.load() != ThreadStopped) return fd;
    // A reserved worker goes back to the pool unused; the descriptor was never handed over.
    worker->MarkBusy(false);
    UniqueFd unused(fd);
    holding_.store(false);
    return -1;
  }
}

void Dispatcher::Run() {
  ZD_LOG_INFO("start dispatcher thread");
  if (!pool_->Start(GetWorkerFuncWrapper())) {
    // A pool that cannot run must not look as if it did: nothing would ever answer the clients.
    ZD_LOG_ERROR("Failed to start worker pool");
    {
      MutexLock lock(&cond_mutex_);
      CloseQueued();
    }
    pool_failed_.store(true);
    return;
  }
  SetStatusUnlessStopped(ThreadRunning);
  while (status_.load() != ThreadStopped) {
    std::shared_ptr<worker::WorkerBase> worker;
    int fd = NextHandOff(worker);
    if (fd == -1) break;
    worker->Process(fd);
    holding_.store(false);
  }
  pool_->Stop();
  {
    MutexLock lock(&cond_mutex_);
    CloseQueued();
  }
  ZD_LOG_INFO("stop dispatcher thread");
}

}  // namespace thread
}  // namespace zantdaemon

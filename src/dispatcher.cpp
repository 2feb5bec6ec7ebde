// thread::Dispatcher: the queue of accepted descriptors and the thread that hands them to free workers.
#include "dispatcher.h"

#include <unistd.h>

#include "internal/lock.h"
#include "internal/log.h"
#include "worker_pool.h"

namespace zantdaemon {
namespace thread {

Dispatcher::Dispatcher(DaemonConfig const& config) {
  Construct(config);
}

Dispatcher::Dispatcher(DaemonConfig&& config) {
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
  MutexLock lock(&cond_mutex_);
  if (fd != -1) {
    tasks_.push_back(fd);
    queued_.store(tasks_.size());
  }
  if (status_.load() == ThreadWaiting) Notify();
}

int Dispatcher::GetTask() {
  if (tasks_.empty()) return -1;
  int fd = tasks_.front();
  tasks_.pop_front();
  holding_.store(true);
  queued_.store(tasks_.size());
  return fd;
}

void Dispatcher::CloseQueued() {
  for (int fd : tasks_) close(fd);
  tasks_.clear();
  queued_.store(0);
}

bool Dispatcher::IsIdle() {
  return pool_->IsIdle();
}

bool Dispatcher::IsNeedNotify() {
  return queued_.load() != 0 || status_.load() == ThreadWaiting;
}

bool Dispatcher::HasPendingTasks() const {
  return queued_.load() != 0 || holding_.load();
}

void Dispatcher::WakeForWorker() {
  MutexLock lock(&cond_mutex_);
  if (waiting_for_worker_) Notify();
}

void Dispatcher::SetWorkerFuncWrapper(std::shared_ptr<WorkerFuncWrapper> const& wrapper) {
  std::atomic_store(&func_wrapper_, wrapper);
}

std::shared_ptr<WorkerFuncWrapper> Dispatcher::GetWorkerFuncWrapper() const {
  return std::atomic_load(&func_wrapper_);
}

int Dispatcher::TakeTask() {
  int fd = -1;
  pthread_mutex_lock(&cond_mutex_);
  pthread_cleanup_push(&Runnable::CondCleaner, &cond_mutex_);
  while (status_.load() != ThreadStopped) {
    fd = GetTask();
    if (fd != -1) {
      SetStatusUnlessStopped(ThreadRunning);
      break;
    }
    SetStatusUnlessStopped(ThreadWaiting);
    pthread_cond_wait(&cond_, &cond_mutex_);
  }
  pthread_cleanup_pop(1);
  if (fd != -1 && status_.load() == ThreadStopped) {
    close(fd);  // taken out but never handed over
    fd = -1;
  }
  return fd;
}

std::shared_ptr<worker::WorkerBase> Dispatcher::ReserveWorker() {
  std::shared_ptr<worker::WorkerBase> worker;
  pthread_mutex_lock(&cond_mutex_);
  pthread_cleanup_push(&Runnable::CondCleaner, &cond_mutex_);
  while (status_.load() != ThreadStopped) {
    if (pool_->GetFreeWorker(worker)) {
      SetStatusUnlessStopped(ThreadRunning);
      break;
    }
    SetStatusUnlessStopped(ThreadWaiting);
    waiting_for_worker_ = true;
    pthread_cond_wait(&cond_, &cond_mutex_);
    waiting_for_worker_ = false;
  }
  pthread_cleanup_pop(1);
  return worker;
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
    int fd = TakeTask();
    if (fd == -1) {
      holding_.store(false);
      break;
    }
    std::shared_ptr<worker::WorkerBase> worker = ReserveWorker();
    if (status_.load() == ThreadStopped) {
      // A reserved worker goes back to the pool unused; the descriptor was never handed over.
      if (worker) worker->MarkBusy(false);
      close(fd);
      holding_.store(false);
      break;
    }
    ZD_LOG_DEBUG("dispatch task[%d] to worker %zd", fd, static_cast<ssize_t>(worker->GetId()));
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

// Pool monitors: the timeout scan shared by every monitor, and the thread pool's monitor loop.
#include "pool_monitor.h"

#include <errno.h>
#include <sys/time.h>
#include <time.h>

#include "dispatcher.h"
#include "internal/lock.h"
#include "internal/log.h"
#include "worker_pool.h"

namespace zantdaemon {
namespace thread {

namespace {

constexpr int kWaitSeconds = 3;
constexpr time_t kTimeoutScanSeconds = 30;

// A busy worker's task has run longer than its time-out (0: none).
bool HasTimedOut(worker::WorkerBase& worker, time_t now) {
  long timeout = worker.GetWorkerTimeout();
  if (timeout == 0) return false;
  long runTime = static_cast<long>(now - worker.GetStartTime());
  ZD_LOG_DEBUG("run time: %ld, worker timeout: %ld", runTime, timeout);
  return runTime > timeout;
}

}  // namespace

PoolMonitor::PoolMonitor(Dispatcher* dispatcher, std::shared_ptr<worker::WorkerPoolBase> pool)
    : dispatcher_(dispatcher), pool_(std::move(pool)) {}

PoolMonitor::~PoolMonitor() = default;

bool PoolMonitor::UpdateTimeoutWorker() {
  MutexLock lock(pool_->GetMutex());
  bool restarted = false;
  for (auto const& worker : pool_->GetWorkers()) {
    if (worker->IsStop() || !worker->IsBusy()) continue;
    if (!worker->IsSocketAlive()) {
      ZD_LOG_DEBUG("worker[%zd] socket has been shutdown, restart it", static_cast<ssize_t>(worker->GetId()));
    } else if (HasTimedOut(*worker, time(nullptr))) {
      ZD_LOG_ERROR("worker[%zd] timeout [%ld], restart it", static_cast<ssize_t>(worker->GetId()),
                   worker->GetWorkerTimeout());
    } else {
      continue;
    }
    worker->ReStart();
    restarted = true;
  }
  return restarted;
}

void PoolMonitor::Wake() {
  {
    MutexLock lock(&cond_mutex_);
    wake_pending_ = true;
  }
  Notify();
}

bool PoolMonitor::TakeWake() {
  bool pending = wake_pending_;
  wake_pending_ = false;
  return pending;
}

void PoolMonitor::WakeDispatcher() {
  if (dispatcher_ != nullptr) dispatcher_->WakeForWorker();
}

void PoolMonitor::ScanTimeoutsIfDue(time_t& lastCheck) {
  time_t now = time(nullptr);
  if (now - lastCheck <= kTimeoutScanSeconds) return;
  UpdateTimeoutWorker();
  lastCheck = now;
}

ThreadPoolMonitor::~ThreadPoolMonitor() {
  if (HasThread()) Stop();
}

void ThreadPoolMonitor::Run() {
  ZD_LOG_INFO("start pool monitor");
  time_t lastCheck = time(nullptr);
  SetStatusUnlessStopped(ThreadRunning);
  while (status_.load() != ThreadStopped) {
    bool quiet = false;
    pthread_mutex_lock(&cond_mutex_);
    pthread_cleanup_push(&Runnable::CondCleaner, &cond_mutex_);
    // A wake-up that came while the monitor was busy is served at once instead of being lost.
    if (status_.load() != ThreadStopped && !TakeWake()) {
      SetStatusUnlessStopped(ThreadWaiting);
      struct timeval now;
      gettimeofday(&now, nullptr);
      struct timespec deadline = {now.tv_sec + kWaitSeconds, now.tv_usec * 1000};
      quiet = pthread_cond_timedwait(&cond_, &cond_mutex_, &deadline) == ETIMEDOUT;
      TakeWake();
    }
    SetStatusUnlessStopped(ThreadRunning);
    pthread_cleanup_pop(1);

    if (quiet) {
      pool_->UpdatePool();
      if (UpdateTimeoutWorker() || (dispatcher_ != nullptr && dispatcher_->IsNeedNotify())) WakeDispatcher();
      pool_->CleanPool();
      continue;
    }
    // Busy path: a worker finished (or a stop came); let the dispatcher look for a free worker again.
    ScanTimeoutsIfDue(lastCheck);
    if (status_.load() == ThreadStopped) break;
    WakeDispatcher();
  }
  ZD_LOG_INFO("stop pool montor");
}

}  // namespace thread
}  // namespace zantdaemon

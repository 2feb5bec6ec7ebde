// thread::Dispatcher: the queue of accepted descriptors and the thread that hands them to free workers.
#include "dispatcher.h"

#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <exception>
#include <vector>

#include "core/lock.h"
#include "core/queue_wait.h"
#include "core/log.h"
#include "core/status_counters.h"
#include "core/unique_fd.h"
#include "worker_pool.h"

namespace zantdaemon {
namespace thread {

namespace {

// Nanoseconds of the monotonic clock (steady_clock is CLOCK_MONOTONIC: a vDSO call, no system call).
std::int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the client of a shed connection sent and nobody read, discarded without waiting (at most 64 KiB):
// a close with unread input resets the connection, and a reset can cost the client the hook's reply.
void DiscardUnread(int fd) {
  char buffer[4096];
  for (int i = 0; i < 16 && recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0; ++i) {
  }
}

}  // namespace

struct Dispatcher::TaskQueue {
  struct Queued {
    UniqueFd fd;
    std::int64_t acceptedNs;  // when it was queued (MonotonicNanos)
  };

  // The oldest descriptor, which the caller owns from here, and when it was queued; -1 when none.
  int TakeFront(std::int64_t* acceptedNs = nullptr) {
    if (fds.empty()) return -1;
    int fd = fds.front().fd.release();
    if (acceptedNs != nullptr) *acceptedNs = fds.front().acceptedNs;
    fds.pop_front();
    return fd;
  }

  // Moves the descriptors at the head that have waited longer than limitNs to `expired` (the caller
  // owns them). Returns the nanoseconds until the new head expires, -1 when the queue is empty.
  std::int64_t TakeExpired(std::int64_t limitNs, std::vector<int>& expired) {
    if (fds.empty()) return -1;
    std::int64_t const now = MonotonicNanos();
    while (!fds.empty() && now - fds.front().acceptedNs > limitNs) expired.push_back(TakeFront());
    if (fds.empty()) return -1;
    return fds.front().acceptedNs + limitNs - now + 1;
  }

  // The oldest descriptor's time in the queue (the status document's figure); 0 when none.
  std::int64_t OldestWaitNs() const { return fds.empty() ? 0 : MonotonicNanos() - fds.front().acceptedNs; }

  std::deque<Queued> fds;
};

Dispatcher::Dispatcher(DaemonConfig const& config) : tasks_(new TaskQueue) {
  Construct(config);
}

Dispatcher::Dispatcher(DaemonConfig&& config) : tasks_(new TaskQueue) {
  Construct(config);
}

void Dispatcher::Construct(DaemonConfig const& config) {
  configuredQueueTimeoutNs_ = static_cast<std::int64_t>(config.GetQueueTimeout()) * 1000000;
  queueTimeoutNs_.store(configuredQueueTimeoutNs_);
  if (!config.GetStatusPath().empty()) queueWait_.reset(new QueueWaitRecorder);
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
    std::int64_t const now = MonotonicNanos();  // before the lock: the clock read holds no one up
    std::shared_ptr<worker::WorkerBase> idle;
    {
      MutexLock lock(&cond_mutex_);
      // The direct path: nothing queued, this thread asleep for a connection, a worker idle. The caller
      // hands the connection to that worker itself, and the hand-over costs one wake-up (the worker's)
      // instead of two. Under load a connection finds a queue or no idle worker and takes the queue.
      if (tasks_->fds.empty() && sleep_.load() == kForTask && status_.load() != ThreadStopped &&
          pool_->GetIdleWorker(idle)) {
        ZD_LOG_DEBUG("dispatch task[%d] to worker %zd", fd, static_cast<ssize_t>(idle->GetId()));
      } else {
        tasks_->fds.push_back(TaskQueue::Queued{UniqueFd(fd), now});
        queued_.store(tasks_->fds.size());
      }
    }
    if (idle) {
      if (queueWait_) queueWait_->Record(0);  // it waited for no one
      idle->SetTaskAcceptedNs(now);
      idle->Process(fd);
      return;
    }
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

void Dispatcher::SleepUnlessWoken(std::uint32_t seq, std::int64_t timeoutNs) {
  // Returns at once when a Wake() came since seq was read; EINTR and spurious returns only cost a pass.
  struct timespec limit = {static_cast<time_t>(timeoutNs / 1000000000), static_cast<long>(timeoutNs % 1000000000)};
  syscall(SYS_futex, &wake_seq_, FUTEX_WAIT_PRIVATE, seq, timeoutNs >= 0 ? &limit : nullptr, nullptr, 0);
  sleep_.store(kAwake);
}

void Dispatcher::Shed(std::vector<int> const& fds, OverloadReason reason) {
  if (fds.empty()) return;
  std::shared_ptr<OverloadHandler> const hook = std::atomic_load(&overload_);
  for (int fd : fds) {
    UniqueFd connection(fd);  // closed after the hook, on every path
    ZD_LOG_DEBUG("connection [%d] shed: %s", fd, OverloadReasonName(reason));
    if (hook && *hook) {
      try {
        (*hook)(fd, reason);
      } catch (std::exception const& e) {
        ZD_LOG_ERROR("Overload handler threw: %s", e.what());
      } catch (...) {
        ZD_LOG_ERROR("Overload handler threw: %s", "an exception of unknown type");
      }
    }
    DiscardUnread(fd);
    if (reason == OverloadReason::kQueueTimeout) pool_->GetStatusCounters().Add(kQueueTimeoutSheds);
    if (reason == OverloadReason::kResourceLimit) pool_->GetStatusCounters().Add(kResourceLimitSheds);
  }
}

void Dispatcher::ShortenQueueTimeout(bool shortened) {
  queueTimeoutNs_.store(shortened ? configuredQueueTimeoutNs_ / 2 : configuredQueueTimeoutNs_, std::memory_order_relaxed);
}

void Dispatcher::ShedConnection(int fd, OverloadReason reason) {
  Shed(std::vector<int>{fd}, reason);
}

QueueWaitHistogram Dispatcher::QueueWait() const {
  return queueWait_ ? queueWait_->Load() : QueueWaitHistogram();
}

void Dispatcher::SetOverloadHandler(std::shared_ptr<OverloadHandler> const& hook) {
  std::atomic_store(&overload_, hook);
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
  tasks_->fds.clear();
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
  std::vector<int> expired;
  int fd = -1;
  std::int64_t acceptedNs = 0;
  {
    MutexLock lock(&cond_mutex_);
    if (status_.load() == ThreadStopped) return -1;
    std::int64_t const limitNs = queueTimeoutNs_.load(std::memory_order_relaxed);
    if (limitNs != 0) tasks_->TakeExpired(limitNs, expired);
    fd = tasks_->TakeFront(&acceptedNs);
    queued_.store(tasks_->fds.size());
    if (fd != -1) {
      worker.SetTaskAcceptedNs(acceptedNs);
      ZD_LOG_DEBUG("dispatch task[%d] to worker %zd", fd, static_cast<ssize_t>(worker.GetId()));
    }
  }
  if (fd != -1 && queueWait_) queueWait_->Record(MonotonicNanos() - acceptedNs);
  Shed(expired, OverloadReason::kQueueTimeout);  // on this worker's (or the monitor's) thread, unlocked
  return fd;
}

void Dispatcher::Requeue(int fd) {
  {
    MutexLock lock(&cond_mutex_);
    // Its first queueing time is gone: it counts as queued now (a rare path, a worker that could not serve).
    tasks_->fds.push_front(TaskQueue::Queued{UniqueFd(fd), MonotonicNanos()});
    queued_.store(tasks_->fds.size());
  }
  Dispatch(-1);  // the wake-up of a new connection
}

std::chrono::milliseconds Dispatcher::OldestQueuedAge() {
  if (queued_.load() == 0) return std::chrono::milliseconds(0);
  MutexLock lock(&cond_mutex_);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(tasks_->OldestWaitNs()));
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

int Dispatcher::NextHandOff(std::shared_ptr<worker::WorkerBase>& worker, std::int64_t& acceptedNs) {
  std::vector<int> expired;
  for (;;) {
    // Read before the tests: a wake-up after any of them makes the sleep below return at once.
    std::uint32_t const seq = wake_seq_.load();
    int fd = -1;
    std::int64_t sleepNs = -1;  // until woken
    expired.clear();
    {
      MutexLock lock(&cond_mutex_);
      if (status_.load() == ThreadStopped) return -1;
      std::int64_t const limitNs = queueTimeoutNs_.load(std::memory_order_relaxed);
      if (limitNs != 0) {
        // With no worker free the sleep ends when the new head expires.
        sleepNs = tasks_->TakeExpired(limitNs, expired);
        queued_.store(tasks_->fds.size());
      }
      if (tasks_->fds.empty()) {
        sleep_.store(kForTask);  // ordered against Dispatch's push by the lock
      } else {
        sleep_.store(kForWorker);  // before the search: a worker freed during it wakes the thread
        if (pool_->GetFreeWorker(worker)) {
          sleep_.store(kAwake);
          fd = tasks_->TakeFront(&acceptedNs);
          holding_.store(true);
          queued_.store(tasks_->fds.size());
          // Logged under the lock: workers that take queued descriptors themselves log theirs too.
          ZD_LOG_DEBUG("dispatch task[%d] to worker %zd", fd, static_cast<ssize_t>(worker->GetId()));
        } else {
          retry_on_dispatch_.store(pool_->GetCurWorkerNum() < pool_->GetMaxWorkerNum());
        }
      }
      SetStatusUnlessStopped(fd != -1 ? ThreadRunning : ThreadWaiting);
    }
    Shed(expired, OverloadReason::kQueueTimeout);
    if (fd == -1) {
      if (!expired.empty()) continue;  // the queue changed while the hook ran: look again
      SleepUnlessWoken(seq, sleepNs);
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
    std::int64_t acceptedNs = 0;
    int fd = NextHandOff(worker, acceptedNs);
    if (fd == -1) break;
    if (queueWait_) queueWait_->Record(MonotonicNanos() - acceptedNs);
    worker->SetTaskAcceptedNs(acceptedNs);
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

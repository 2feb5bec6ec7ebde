// The worker pool: creation by mode, start and stop, the pick of a free worker, sizing and clean-up.
#include "worker_pool.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "dispatcher.h"
#include "exception.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/status_counters.h"
#include "pool/restart_backoff.h"
#include "core/unique_fd.h"
#include "pool_monitor.h"

namespace zantdaemon {
namespace worker {

namespace {

bool InitMutex(pthread_mutex_t* mutex) {
  return pthread_mutex_init(mutex, nullptr) == 0;
}

// A thread that cannot be created now (the process limit, for a moment) may be creatable a little later.
constexpr int kMonitorStartAttempts = 5;
constexpr useconds_t kMonitorStartPauseMicros = 200 * 1000;
// A retired thread that has not ended this long after its stop request is cancelled.
constexpr std::chrono::seconds kRetiredGrace(10);
// A cancelled thread that has not ended this long after: its handler is in no cancellation point.
constexpr std::chrono::seconds kCancelGrace(2);
// The pool's stop asks every thread at once, waits this long for them, cancels those still running
// and waits kCancelGrace more: at most 7 s in all however many hang, well within the 10 s the
// dispatcher's stop waits for the thread that runs the pool's stop.
constexpr std::chrono::seconds kStopGrace(5);
constexpr std::chrono::milliseconds kStopPoll(5);

// The ids a StartWorkers call started: of those stopped before it and those it pushed past `sizeBefore`,
// the ones running now. Caller holds the pool's lock.
void CollectStarted(std::vector<std::shared_ptr<WorkerBase>> const& workers, std::vector<unsigned long> const& stopped,
                    unsigned long sizeBefore, std::vector<unsigned long>& started) {
  for (unsigned long id : stopped) {
    if (id < workers.size() && !workers[id]->IsStop()) started.push_back(id);
  }
  for (unsigned long id = sizeBefore; id < workers.size(); ++id) {
    if (!workers[id]->IsStop()) started.push_back(id);
  }
}

// Ends the current wait of the monitor of every share that owns one of the `started` workers (worker id
// modulo the number of monitors, GetMonitors() in share order), once each: its next poll watches the new
// children's channels at once, instead of after its tick, and their first finish message is read as
// soon as it comes. Only after a start (a fork), never on a connection's path. Called after the pool's
// lock is released, as the woken monitor takes it at once to fill its poll set; the dispatcher's growth
// calls it still holding its own wait lock (GetFreeWorker), which comes before the pool's anyway. Safe
// under either: the eventfd write never blocks, and sharesMutex_ (GetMonitors) is held with no other
// lock taken under it. The lead, whose checks start workers too, may so wake itself: one more pass of
// its loop.
void WakeOwners(WorkerPoolBase& pool, std::vector<unsigned long> const& started) {
  if (started.empty()) return;
  std::vector<std::shared_ptr<thread::PoolMonitor>> const monitors = pool.GetMonitors();
  if (monitors.empty()) return;
  std::vector<bool> woken(monitors.size(), false);
  for (unsigned long id : started) {
    unsigned long const share = id % monitors.size();
    if (woken[share]) continue;
    woken[share] = true;
    monitors[share]->Wake();
  }
}

bool StartWithRetries(thread::PoolMonitor& monitor) {
  for (int attempt = 1;; ++attempt) {
    if (monitor.Start()) return true;
    if (attempt == kMonitorStartAttempts) return false;
    usleep(kMonitorStartPauseMicros);
  }
}

}  // namespace

// ---- WorkerPoolBase ----

WorkerPoolBase::WorkerPoolBase(DaemonConfig const& config)
    : task_per_worker_(config.GetTaskPerWorker()),
      task_per_worker_jitter_(config.GetTaskPerWorkerJitter()),
      worker_timeout_(config.GetWorkerTimeout()),
      max_worker_(config.GetMaxWorkerNum()),
      min_worker_(config.GetMinWorkerNum()),
      max_free_worker_(config.GetMaxFreeWorkerNum()),
      min_free_worker_(config.GetMinFreeWorkerNum()),
      max_worker_memory_(config.GetMaxWorkerMemory()),
      max_worker_memory_hard_(config.GetMaxWorkerMemoryHard()),
      max_worker_lifetime_(config.GetMaxWorkerLifetime()),
      max_worker_lifetime_jitter_(config.GetMaxWorkerLifetimeJitter()),
      cur_worker_(0),
      mutex_ready_(InitMutex(&mutex_)),
      monitor_threads_(config.GetMonitorThreads()),
      is_stop_(true),
      backoff_(std::make_unique<RestartBackoff>()),
      counters_(new StatusCounters()) {}

WorkerPoolBase::~WorkerPoolBase() {
  if (mutex_ready_) pthread_mutex_destroy(&mutex_);
}

pthread_mutex_t* WorkerPoolBase::GetMutex() const {
  return mutex_ready_ ? &mutex_ : nullptr;
}

void WorkerPoolBase::UpdatePool() {}

void WorkerPoolBase::NotifyPool() {
  thread::Dispatcher* dispatcher = dispatcher_.load();
  if (dispatcher != nullptr) dispatcher->WakeForWorker();
}

void WorkerPoolBase::CleanPool() {}

bool WorkerPoolBase::RestoreMinimum() {
  return false;
}

void WorkerPoolBase::ReplaceWorker(unsigned long id) {
  if (id < workers_.size()) workers_[id]->ReStart();
}

void WorkerPoolBase::ReapRetired() {}

void WorkerPoolBase::WorkerEnded(std::chrono::steady_clock::time_point started) {
  if (backoff_->WorkerEnded(started)) {
    errno = 0;
    ZD_LOG_ERROR("workers end right after their start: no worker is started for %ld s", backoff_->PauseSeconds());
  }
}

void WorkerPoolBase::WorkerStartFailed() {
  if (backoff_->StartFailed()) {
    errno = 0;
    ZD_LOG_ERROR("workers cannot be started: no worker is started for %ld s", backoff_->PauseSeconds());
  }
}

bool WorkerPoolBase::StartsPaused() const {
  return backoff_->Paused();
}

std::vector<std::shared_ptr<WorkerBase>>& WorkerPoolBase::GetWorkers() {
  return workers_;
}

bool WorkerPoolBase::IsIdle() const {
  thread::MutexLock lock(GetMutex());
  for (auto const& worker : workers_) {
    if (!worker->IsStop() && worker->IsBusy()) return false;
  }
  return true;
}

void WorkerPoolBase::RenewWorkers() {
  std::vector<unsigned long> restarted;  // by this thread: their monitors are woken for the new children
  {
    thread::MutexLock lock(GetMutex());
    if (is_stop_) return;
    for (unsigned long id = 0; id < workers_.size(); ++id) {
      WorkerBase& worker = *workers_[id];
      if (worker.IsStop()) continue;
      if (worker.IsBusy()) {
        worker.RequestRenewal();  // its monitor restarts it at the task's end
      } else {
        GetStatusCounters().Add(kReplacedReload);
        if (worker.ReStart()) restarted.push_back(id);
      }
    }
  }
  WakeOwners(*this, restarted);
}

void WorkerPoolBase::CountWorkers(unsigned long& running, unsigned long& busy) const {
  running = 0;
  busy = 0;
  thread::MutexLock lock(GetMutex());
  for (auto const& worker : workers_) {
    if (worker->IsStop()) continue;
    ++running;
    if (worker->IsBusy()) ++busy;
  }
}

std::vector<WorkerStatus> WorkerPoolBase::WorkerStatuses() const {
  std::vector<WorkerStatus> statuses;
  time_t const now = time(nullptr);
  if (GetMutex() == nullptr || pthread_mutex_trylock(GetMutex()) != 0) {
    std::lock_guard<std::mutex> cache(lastStatusesMutex_);
    statuses = lastStatuses_;
    for (WorkerStatus& status : statuses)
      if (status.currentTaskAge >= 0) status.currentTaskAge = std::max<int64_t>(0, now - status.lastStateChange);
    return statuses;
  }
  {
    // Taken above; released at the end of this scope on every path.
    std::unique_ptr<pthread_mutex_t, int (*)(pthread_mutex_t*)> locked(GetMutex(), &pthread_mutex_unlock);
    ReadWorkerStatuses(statuses, now);
  }
  std::lock_guard<std::mutex> cache(lastStatusesMutex_);
  lastStatuses_ = statuses;
  return statuses;
}

void WorkerPoolBase::ReadWorkerStatuses(std::vector<WorkerStatus>& statuses, time_t now) const {
  statuses.reserve(workers_.size());
  for (auto const& worker : workers_) {
    WorkerStatus status;
    status.id = worker->GetId();
    status.pid = worker->GetChildPid();
    status.tasks = worker->GetTaskCount();
    // When the worker started or took its task: its last change of state that the pool records.
    status.lastStateChange = static_cast<int64_t>(worker->GetStartTime());
    if (worker->IsMarkedStop()) {
      status.state = WorkerState::kStopped;
    } else if (worker->IsMarkedBusy()) {
      status.state = WorkerState::kBusy;
      status.currentTaskAge = std::max<int64_t>(0, static_cast<int64_t>(now) - status.lastStateChange);
    } else {
      status.state = WorkerState::kIdle;
    }
    statuses.push_back(status);
  }
}

unsigned long WorkerPoolBase::GetCurWorkerNum() const {
  thread::MutexLock lock(GetMutex());
  return cur_worker_;
}

std::shared_ptr<thread::PoolMonitor> WorkerPoolBase::GetMonitor() const {
  return std::atomic_load(&monitor_);
}

int WorkerPoolBase::TakeQueuedTask(WorkerBase& worker) {
  thread::Dispatcher* dispatcher = dispatcher_.load();
  return dispatcher != nullptr ? dispatcher->TakeQueuedFor(worker) : -1;
}

void WorkerPoolBase::ReturnQueuedTask(int fd) {
  thread::Dispatcher* dispatcher = dispatcher_.load();
  if (dispatcher != nullptr) {
    dispatcher->Requeue(fd);
  } else {
    UniqueFd dropped(fd);
  }
}

void WorkerPoolBase::SetMonitor(std::shared_ptr<thread::PoolMonitor> monitor, thread::Dispatcher* dispatcher,
                                std::vector<std::shared_ptr<thread::PoolMonitor>> shares) {
  {
    std::lock_guard<std::mutex> hold(sharesMutex_);
    shares_ = std::move(shares);
  }
  std::atomic_store(&monitor_, std::move(monitor));
  dispatcher_.store(dispatcher);
}

std::vector<std::shared_ptr<thread::PoolMonitor>> WorkerPoolBase::GetMonitors() const {
  std::vector<std::shared_ptr<thread::PoolMonitor>> monitors;
  std::shared_ptr<thread::PoolMonitor> lead = GetMonitor();
  if (!lead) return monitors;
  monitors.push_back(std::move(lead));
  std::lock_guard<std::mutex> hold(sharesMutex_);
  monitors.insert(monitors.end(), shares_.begin(), shares_.end());
  return monitors;
}

bool WorkerPoolBase::StartMonitors() {
  std::vector<std::shared_ptr<thread::PoolMonitor>> const monitors = GetMonitors();
  for (std::size_t k = 0; k < monitors.size(); ++k) {
    if (StartWithRetries(*monitors[k])) continue;
    for (std::size_t started = 0; started < k; ++started) monitors[started]->Stop();
    return false;
  }
  return true;
}

void WorkerPoolBase::StopMonitors() {
  for (auto const& monitor : GetMonitors()) monitor->Stop();
}

void WorkerPoolBase::WakeMonitors() {
  for (auto const& monitor : GetMonitors()) monitor->Wake();
}

void WorkerPoolBase::ReleaseMonitor() {
  dispatcher_.store(nullptr);
  std::vector<std::shared_ptr<thread::PoolMonitor>> const monitors = GetMonitors();
  std::atomic_store(&monitor_, std::shared_ptr<thread::PoolMonitor>());
  {
    std::lock_guard<std::mutex> hold(sharesMutex_);
    shares_.clear();
  }
  for (auto const& monitor : monitors) monitor->Stop();
  // Dropping the monitors drops their references to this pool.
}

// ---- WorkerPool<W> ----

template <typename W>
WorkerPool<W>::WorkerPool(DaemonConfig const& config) : WorkerPoolBase(config) {}

template <typename W>
WorkerPool<W>::~WorkerPool() = default;

template <typename W>
void WorkerPool<W>::PushWorker(unsigned long id) {
  auto worker = std::make_shared<W>(static_cast<int>(id), static_cast<WorkerPoolBase*>(this));
  worker->SetWorkerFuncWrapper(func_wrapper_);
  workers_.push_back(std::move(worker));
}

template <typename W>
std::shared_ptr<W> WorkerPool<W>::WorkerAt(unsigned long id) const {
  // The one place that knows the type: PushWorker and ReplaceWorker make only W's.
  return id < workers_.size() ? std::static_pointer_cast<W>(workers_[id]) : nullptr;
}

template <typename W>
bool WorkerPool<W>::Start(std::shared_ptr<WorkerFuncWrapper> const& wrapper) {
  if (!mutex_ready_) {
    ZD_LOG_ERROR("Failed to init mutex");
    return false;
  }
  {
    thread::MutexLock lock(&mutex_);
    func_wrapper_ = wrapper;
    workers_.clear();
    workers_.reserve(min_worker_);
    cur_worker_ = 0;
    is_stop_ = false;
  }
  // The monitor first: it must not lose its thread to the workers when processes or threads run short.
  // Without it the pool would take tasks and never free a worker again (process mode) nor replace one:
  // a pool whose monitor cannot start does not pretend to run.
  if (!StartMonitors()) {
    ZD_LOG_ERROR("Failed to start pool monitor, stopping the worker pool");
    thread::MutexLock lock(&mutex_);
    is_stop_ = true;
    return false;
  }
  std::vector<unsigned long> started;  // after the monitors: they are woken to watch these
  {
    thread::MutexLock lock(&mutex_);
    // From the end: the monitor may have restored some already.
    for (unsigned long i = workers_.size(); i < min_worker_; ++i) {
      PushWorker(i);
      if (workers_[i]->Start()) {
        ++cur_worker_;
        started.push_back(i);
      } else {
        ZD_LOG_ERROR("Failed to start worker[%zd]", static_cast<ssize_t>(i));  // retried by the monitor
      }
    }
  }
  WakeOwners(*this, started);
  ZD_LOG_INFO("start worker pool");
  return true;
}

template <typename W>
bool WorkerPool<W>::Stop() {
  StopMonitors();
  std::vector<std::shared_ptr<WorkerBase>> workers;
  std::vector<Retired> retired;
  {
    thread::MutexLock lock(GetMutex());
    workers = workers_;
    retired.swap(retired_);
  }
  // Without the pool's lock: stopping a worker may take seconds, and IsIdle() stays answerable.
  for (auto const& worker : workers) {
    if (!worker->Stop()) ZD_LOG_ERROR("Failed to stop worker [%zd]", static_cast<ssize_t>(worker->GetId()));
  }
  for (Retired const& gone : retired) gone.worker->Stop();
  {
    thread::MutexLock lock(GetMutex());
    is_stop_ = true;
  }
  ZD_LOG_INFO("stop worker pool");
  return true;
}

template <typename W>
std::shared_ptr<WorkerBase> WorkerPool<W>::ReserveLowestFree() {
  for (auto const& worker : workers_) {
    if (worker->IsFree()) {
      worker->MarkBusy(true);
      return worker;
    }
  }
  return nullptr;
}

template <typename W>
bool WorkerPool<W>::GetIdleWorker(std::shared_ptr<WorkerBase>& worker) {
  thread::MutexLock lock(GetMutex());
  if (is_stop_) return false;
  std::shared_ptr<WorkerBase> free = ReserveLowestFree();
  if (!free) return false;
  worker = std::move(free);
  return true;
}

template <typename W>
bool WorkerPool<W>::GetFreeWorker(std::shared_ptr<WorkerBase>& worker) {
  // One growth at most: a second search after one UpdatePool finds the worker it started, if any; when
  // it started none (min_free_worker 0, workers failing to start) the dispatcher waits and asks again.
  for (int search = 0; search < 2; ++search) {
    {
      thread::MutexLock lock(GetMutex());
      if (is_stop_) return false;
      if (std::shared_ptr<WorkerBase> free = ReserveLowestFree()) {
        worker = std::move(free);
        return true;
      }
      if (cur_worker_ >= max_worker_) return false;
    }
    if (search == 0) UpdatePool();
  }
  return false;
}

template <typename W>
void WorkerPool<W>::Recount(std::vector<unsigned long>& stopped, std::vector<unsigned long>& freeIds) {
  unsigned long busy = 0;
  for (unsigned long id = 0; id < workers_.size(); ++id) {
    WorkerBase& worker = *workers_[id];
    if (worker.IsStop()) {
      stopped.push_back(id);
    } else if (worker.IsBusy()) {
      ++busy;
    } else {
      freeIds.push_back(id);
    }
  }
  cur_worker_ = freeIds.size() + busy;
}

template <typename W>
void WorkerPool<W>::StartWorkers(std::vector<unsigned long> const& stopped, unsigned long count) {
  for (unsigned long k = 0; k < count && cur_worker_ < max_worker_; ++k) {
    if (StartsPaused()) return;
    if (k >= stopped.size()) PushWorker(workers_.size());
    unsigned long const id = k < stopped.size() ? stopped[k] : workers_.size() - 1;  // lowest stopped first
    if (!workers_[id]->Start()) {
      ZD_LOG_ERROR("Failed to start worker[%zd]", static_cast<ssize_t>(id));
      WorkerStartFailed();  // tried again once the pause is over
      return;
    }
    ++cur_worker_;
  }
}

template <typename W>
void WorkerPool<W>::StartWorkersIfTooFewFree(std::vector<unsigned long> const& stopped, unsigned long free) {
  if (cur_worker_ >= max_worker_) return;
  StartWorkers(stopped, (max_free_worker_ - free) / 2 + 1);
}

template <typename W>
void WorkerPool<W>::StopWorkersIfTooManyFree(std::vector<unsigned long> const& freeIds) {
  if (cur_worker_ <= min_worker_) return;
  unsigned long const free = freeIds.size();
  unsigned long const batch = (free - min_free_worker_) / 2;
  unsigned long k = 0;
  do {
    workers_[freeIds[free - 1 - k]]->Stop();  // the highest free ids first
    ++k;
    --cur_worker_;
  } while (k <= batch && k < free && cur_worker_ > min_worker_);
}

template <typename W>
bool WorkerPool<W>::RestoreMinimum() {
  std::vector<unsigned long> started;
  bool restored = false;
  {
    thread::MutexLock lock(GetMutex());
    if (is_stop_) return false;
    std::vector<unsigned long> stopped, freeIds;
    Recount(stopped, freeIds);
    if (cur_worker_ >= min_worker_) return false;
    unsigned long const before = cur_worker_;
    unsigned long const sizeBefore = workers_.size();
    StartWorkers(stopped, min_worker_ - cur_worker_);
    restored = cur_worker_ > before;
    CollectStarted(workers_, stopped, sizeBefore, started);
  }
  WakeOwners(*this, started);
  return restored;
}

template <typename W>
void WorkerPool<W>::UpdatePool() {
  // The dispatcher grows the pool here (GetFreeWorker), the lead monitor sizes it every cycle.
  std::vector<unsigned long> started;
  {
    thread::MutexLock lock(GetMutex());
    if (is_stop_) return;
    std::vector<unsigned long> stopped, freeIds;
    Recount(stopped, freeIds);
    ZD_LOG_DEBUG("Update Pool: free: %zu, busy: %zu, stop: %zu, cur_worker: %zu", freeIds.size(),
                 static_cast<size_t>(cur_worker_ - freeIds.size()), stopped.size(), static_cast<size_t>(cur_worker_));
    ZD_LOG_DEBUG("min: %zu, min_free: %zu, max: %zu, max_free: %zu", static_cast<size_t>(min_worker_),
                 static_cast<size_t>(min_free_worker_), static_cast<size_t>(max_worker_),
                 static_cast<size_t>(max_free_worker_));
    if (cur_worker_ < min_worker_) {
      // A worker that died or never started: back to min_worker first, then the free-worker rule.
      unsigned long const sizeBefore = workers_.size();
      StartWorkers(stopped, min_worker_ - cur_worker_);
      CollectStarted(workers_, stopped, sizeBefore, started);
      stopped.clear();
      freeIds.clear();
      Recount(stopped, freeIds);
    }
    unsigned long const free = freeIds.size();
    if (free < min_free_worker_) {
      unsigned long const sizeBefore = workers_.size();
      StartWorkersIfTooFewFree(stopped, free);
      CollectStarted(workers_, stopped, sizeBefore, started);
    } else if (free > min_free_worker_) {
      StopWorkersIfTooManyFree(freeIds);
    }
  }
  WakeOwners(*this, started);
}

template <typename W>
void WorkerPool<W>::ReplaceWorker(unsigned long id) {
  WorkerPoolBase::ReplaceWorker(id);
}

template <typename W>
void WorkerPool<W>::ReapRetired() {}

template <typename W>
void WorkerPool<W>::CleanPool() {
  thread::MutexLock lock(GetMutex());
  while (!workers_.empty() && workers_.back()->IsStop()) workers_.pop_back();
}

// The monitor that suits the worker type.
template <>
void WorkerPool<Worker<thread::Thread>>::InitPoolMonitor(thread::Dispatcher* dispatcher) {
  SetMonitor(std::make_shared<thread::ThreadPoolMonitor>(dispatcher, shared_from_this()), dispatcher);
}

template <>
void WorkerPool<ThreadWorker>::ReplaceWorker(unsigned long id) {
  if (id >= workers_.size()) return;
  // The stuck thread is left to end by itself (its connection is shut down, its stop requested); the
  // index gets a fresh worker at once, so the pool serves on without waiting for the old one.
  std::shared_ptr<ThreadWorker> old = WorkerAt(id);
  old->GetBackend().Retire();
  GetStatusCounters().Add(kWorkerRestarts);  // what ReStart() counts for every other worker
  retired_.push_back({old, std::chrono::steady_clock::now(), false, false});
  auto fresh = std::make_shared<ThreadWorker>(static_cast<int>(id), static_cast<WorkerPoolBase*>(this));
  fresh->SetWorkerFuncWrapper(func_wrapper_);
  workers_[id] = fresh;
  if (!fresh->Start()) {
    ZD_LOG_ERROR("Failed to start worker[%zd]", static_cast<ssize_t>(id));
    WorkerStartFailed();  // the monitor restores the pool once the pause is over
  }
}

template <>
void WorkerPool<ThreadWorker>::ReapRetired() {
  std::vector<Retired> retired;
  {
    thread::MutexLock lock(GetMutex());
    if (retired_.empty()) return;
    retired.swap(retired_);
  }
  auto const now = std::chrono::steady_clock::now();
  std::vector<Retired> left;
  for (Retired& gone : retired) {
    thread::Thread& backend = gone.worker->GetBackend();
    if (backend.Reap()) continue;
    if (!gone.cancelled && now - gone.since >= kRetiredGrace) {
      backend.Cancel();
      gone.cancelled = true;
    } else if (gone.cancelled && !gone.reported && now - gone.since >= kRetiredGrace + kCancelGrace) {
      // It holds no slot of the pool and no connection a client waits on; it costs its thread and
      // whatever its handler holds, for as long as it runs.
      errno = 0;
      ZD_LOG_ERROR(
          "worker[%zd] thread %d did not end after its cancellation: it stays behind, the pool serves without it",
          static_cast<ssize_t>(gone.worker->GetId()), static_cast<int>(gone.worker->GetRunnerId()));
      gone.reported = true;
    }
    left.push_back(std::move(gone));
  }
  thread::MutexLock lock(GetMutex());
  retired_.insert(retired_.end(), std::make_move_iterator(left.begin()), std::make_move_iterator(left.end()));
}

namespace {

// Reaps the threads that end before the deadline; answers the workers whose thread still runs.
std::vector<std::shared_ptr<ThreadWorker>> ReapUntil(std::vector<std::shared_ptr<ThreadWorker>> workers,
                                                     std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    workers.erase(std::remove_if(workers.begin(), workers.end(),
                                 [](std::shared_ptr<ThreadWorker> const& w) { return w->GetBackend().Reap(); }),
                  workers.end());
    if (workers.empty() || std::chrono::steady_clock::now() >= deadline) return workers;
    std::this_thread::sleep_for(kStopPoll);
  }
}

// A worker whose thread even its cancellation did not end (a handler that never returns and never
// reaches a cancellation point): kept, with its pool, for the rest of the process, since the thread
// still runs on both and may yet return to them. Never freed, so never joined or waited for again.
void LeaveBehind(std::shared_ptr<ThreadWorker> worker, std::shared_ptr<WorkerPoolBase> pool) {
  static std::mutex* const lock = new std::mutex;
  static auto* const kept = new std::vector<std::shared_ptr<void>>;
  std::lock_guard<std::mutex> hold(*lock);
  kept->push_back(std::move(worker));
  kept->push_back(std::move(pool));
}

}  // namespace

template <>
bool WorkerPool<ThreadWorker>::Stop() {
  StopMonitors();
  std::vector<std::shared_ptr<ThreadWorker>> workers;
  {
    thread::MutexLock lock(GetMutex());
    for (unsigned long id = 0; id < workers_.size(); ++id) workers.push_back(WorkerAt(id));
    for (Retired const& gone : retired_) workers.push_back(gone.worker);
    retired_.clear();
  }
  // Without the pool's lock (IsIdle() stays answerable), and every thread at once: connections shut
  // down (a handler blocked on one returns), stops requested; then one wait for all of them.
  for (auto const& worker : workers) worker->GetBackend().Retire();
  std::vector<std::shared_ptr<ThreadWorker>> left = ReapUntil(workers, std::chrono::steady_clock::now() + kStopGrace);
  for (auto const& worker : left) worker->GetBackend().Cancel();
  left = ReapUntil(std::move(left), std::chrono::steady_clock::now() + kCancelGrace);
  for (auto const& worker : workers) {
    if (std::find(left.begin(), left.end(), worker) == left.end()) {
      worker->Stop();  // its thread is gone: marks the worker stopped
      continue;
    }
    errno = 0;
    ZD_LOG_ERROR("Failed to stop worker [%zd]", static_cast<ssize_t>(worker->GetId()));
    ZD_LOG_ERROR("worker[%zd] thread %d did not end after its cancellation: left behind, the pool stops without it",
                 static_cast<ssize_t>(worker->GetId()), static_cast<int>(worker->GetRunnerId()));
    LeaveBehind(worker, shared_from_this());
  }
  {
    thread::MutexLock lock(GetMutex());
    is_stop_ = true;
  }
  ZD_LOG_INFO("stop worker pool");
  return true;
}

template class WorkerPool<Worker<thread::Thread>>;

template <>
void WorkerPool<ProcessWorker>::InitPoolMonitor(thread::Dispatcher* dispatcher) {
  // This pool, shared with its owners and typed as what it is, for the monitor to reach the backends.
  std::shared_ptr<ProcessWorkerPool> self(shared_from_this(), this);
  // monitor_threads: one monitor per share, never more shares than workers can be.
  unsigned long const shares = std::max(1UL, std::min(monitor_threads_, max_worker_));
  std::vector<std::shared_ptr<thread::PoolMonitor>> others;
  for (unsigned long k = 1; k < shares; ++k)
    others.push_back(std::make_shared<thread::ProcessPoolMonitor>(dispatcher, self, k, shares));
  SetMonitor(std::make_shared<thread::ProcessPoolMonitor>(dispatcher, std::move(self), 0, shares), dispatcher,
             std::move(others));
}

template class WorkerPool<ProcessWorker>;

// ---- CreateWorkerPool ----

std::shared_ptr<WorkerPoolBase> CreateWorkerPool(DaemonConfig const& config) {
  using Factory = std::function<std::shared_ptr<WorkerPoolBase>(DaemonConfig const&)>;
  std::map<std::string, Factory> const pool_map = {
      {"prefork", [](DaemonConfig const& c) { return std::make_shared<ProcessWorkerPool>(c); }},
      {"worker", [](DaemonConfig const& c) { return std::make_shared<ThreadWorkerPool>(c); }},
  };
  std::string const mode = config.GetMode();
  auto it = pool_map.find(mode);
  if (it == pool_map.end()) {
    ZD_LOG_CHECK("(it == pool_map.end())");
    throw InvalidArgumentException("Non-support worker mode [" + mode + "]");
  }
  return it->second(config);
}

}  // namespace worker
}  // namespace zantdaemon

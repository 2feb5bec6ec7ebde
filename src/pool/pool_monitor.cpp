// Pool monitors: the checks shared by every monitor (time-outs, gone clients, sizing), the thread pool's
// monitor loop, and the process pool's monitor, which also reads the children's status messages and hands
// a worker whose task ended the next queued connection.
#include "pool_monitor.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <string>

#include "dispatcher.h"
#include "core/errno_keeper.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/recycling.h"
#include "core/status_counters.h"
#include "core/task_probe.h"
#include "core/unique_fd.h"
#include "io_utils.h"
#include "json/value.h"
#include "pool/monitor_poll_wait.h"
#include "process.h"
#include "worker_pool.h"

namespace zantdaemon {
namespace thread {

namespace {

constexpr long kTickMillis = 250;
constexpr std::chrono::milliseconds kTick(kTickMillis);
constexpr std::chrono::seconds kCycle(3);
constexpr std::chrono::seconds kLateBy(1);
// Seconds (by time(), so at least one more) a task may go on after its client hung up.
constexpr time_t kGoneClientGraceSeconds = 2;
// How long a child whose channel broke may take to become a zombie before it is killed instead.
constexpr std::chrono::milliseconds kEndedChildGrace(50);

// A busy worker's task has run longer than its time-out (0: none).
bool HasTimedOut(worker::WorkerBase& worker, time_t now) {
  long timeout = worker.GetWorkerTimeout();
  if (timeout == 0) return false;
  long runTime = static_cast<long>(now - worker.GetStartTime());
  ZD_LOG_DEBUG("run time: %ld, worker timeout: %ld", runTime, timeout);
  return runTime > timeout;
}

// A status message (or the end of the channel) waits on the worker's channel; never for a thread worker.
bool HasUnreadStatus(worker::WorkerBase& worker) {
  int const fd = worker.GetMonitFd();
  if (fd < 0) return false;
  ErrnoKeeper keepErrno;
  struct pollfd channel = {fd, POLLIN, 0};
  return poll(&channel, 1, 0) == 1 && (channel.revents & POLLIN) != 0;
}

}  // namespace

namespace {
std::atomic<int> pollWaitForTesting{0};
}  // namespace

void SetMonitorPollWaitForTesting(int millis) {
  pollWaitForTesting.store(millis > 0 && millis <= 60000 ? millis : 0, std::memory_order_relaxed);
}

int MonitorPollWaitMillis() {
  int const millis = pollWaitForTesting.load(std::memory_order_relaxed);
  return millis != 0 ? millis : static_cast<int>(kTickMillis);
}

PoolMonitor::PoolMonitor(Dispatcher* dispatcher, std::shared_ptr<worker::WorkerPoolBase> pool, unsigned long share,
                         unsigned long shares)
    : dispatcher_(dispatcher),
      pool_(std::move(pool)),
      share_(shares > 1 ? share % shares : 0),
      shares_(shares > 1 ? shares : 1) {}

PoolMonitor::~PoolMonitor() = default;

bool PoolMonitor::UpdateTimeoutWorker() {
  MutexLock lock(pool_->GetMutex());
  bool restarted = false;
  std::vector<std::shared_ptr<worker::WorkerBase>>& workers = pool_->GetWorkers();
  for (unsigned long id = share_; id < workers.size(); id += shares_) {
    std::shared_ptr<worker::WorkerBase> const worker = workers[id];  // ReplaceWorker may swap the entry
    if (worker->IsStop() || !worker->IsBusy()) continue;
    time_t const now = time(nullptr);
    // A task whose client hung up usually ends by itself at once (its reads see the end, its writes
    // fail): only one still running a while later is stuck on the dead connection and replaced. A
    // vanished client so costs its own task, not a worker.
    bool const clientGone = now - worker->GetStartTime() >= kGoneClientGraceSeconds && !worker->IsSocketAlive();
    if (!clientGone && !HasTimedOut(*worker, now)) continue;
    // Its task may have ended while no message could be read (the daemon was stopped, or this thread
    // held up): the monitor's next read of the channel judges it, not the clock.
    if (HasUnreadStatus(*worker)) continue;
    if (clientGone) {
      ZD_LOG_DEBUG("worker[%zd] socket has been shutdown, restart it", static_cast<ssize_t>(worker->GetId()));
      pool_->GetStatusCounters().Add(kReplacedClientGone);
    } else {
      // Where the task is blocked, before its thread or process is ended: a slow peer and a deadlock
      // look different.
      ZD_LOG_PLAIN(LOG_WARNING, "worker[%ld] task running for %ld s (time-out %ld s): %s", worker->GetId(),
                   static_cast<long>(now - worker->GetStartTime()), worker->GetWorkerTimeout(),
                   DescribeBlocking(worker->GetRunnerId()).c_str());
      ZD_LOG_ERROR("worker[%zd] timeout [%ld], restart it", static_cast<ssize_t>(worker->GetId()),
                   worker->GetWorkerTimeout());
      pool_->GetStatusCounters().Add(kTimeoutKills);
      pool_->GetStatusCounters().Add(kReplacedTimeout);
    }
    pool_->ReplaceWorker(id);
    restarted = true;
  }
  return restarted;
}

void PoolMonitor::WakeDispatcher() {
  if (dispatcher_ != nullptr) dispatcher_->WakeForWorker();
}

bool PoolMonitor::RunDueChecks(Clock& clock) {
  auto const now = std::chrono::steady_clock::now();
  bool changed = false;
  if (now - clock.lastTick >= kTick) {
    // A tick a second or more late: the daemon was stopped (SIGSTOP) or starved, and a task handed out
    // just before looks as old as the pause. Its worker may only now get its connection; the next tick,
    // on time, judges it.
    bool const late = clock.lastTick.time_since_epoch().count() != 0 && now - clock.lastTick >= kTick + kLateBy;
    clock.lastTick = now;
    if (!late && UpdateTimeoutWorker()) changed = true;
    if (!Leads()) return changed;
    pool_->ReapRetired();
    if (pool_->RestoreMinimum()) changed = true;
  }
  if (!Leads()) return changed;
  if (now - clock.lastCycle >= kCycle) {
    clock.lastCycle = now;
    pool_->UpdatePool();
    pool_->CleanPool();
    // As after every quiet wait before: a waiting dispatcher looks again, at most once per cycle.
    if (dispatcher_ != nullptr && dispatcher_->IsNeedNotify()) changed = true;
  }
  return changed;
}

ThreadPoolMonitor::~ThreadPoolMonitor() {
  if (HasThread()) Stop();
}

void ThreadPoolMonitor::Run() {
  ZD_LOG_INFO("start pool monitor");
  auto const started = std::chrono::steady_clock::now();
  Clock clock{started, started};
  SetStatusUnlessStopped(ThreadRunning);
  while (status_.load() != ThreadStopped) {
    pthread_mutex_lock(&cond_mutex_);
    pthread_cleanup_push(&Runnable::CondCleaner, &cond_mutex_);
    if (status_.load() != ThreadStopped) {
      SetStatusUnlessStopped(ThreadWaiting);
      struct timeval now;
      gettimeofday(&now, nullptr);
      long const nanos = now.tv_usec * 1000L + kTickMillis * 1000000L;
      struct timespec deadline = {now.tv_sec + nanos / 1000000000L, nanos % 1000000000L};
      pthread_cond_timedwait(&cond_, &cond_mutex_, &deadline);
    }
    SetStatusUnlessStopped(ThreadRunning);
    pthread_cleanup_pop(1);
    if (status_.load() == ThreadStopped) break;

    // A check found something: let the dispatcher look again. (A worker that finishes wakes the
    // dispatcher itself.)
    bool const changed = RunDueChecks(clock);
    if (status_.load() == ThreadStopped) break;
    if (changed) WakeDispatcher();
  }
  ZD_LOG_INFO("stop pool montor");
}

// ---- ProcessPoolMonitor ----

namespace {

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

// The member `key` is a JSON integer in the signed 32-bit range.
bool IntMember(Json::Value& message, char const* key, int& value) {
  if (!message.isMember(key) || !message[key].isInt()) return false;
  value = message[key].asInt();
  return true;
}

bool StringMember(Json::Value& message, char const* key, std::string& value) {
  if (!message.isMember(key) || !message[key].isString()) return false;
  value = message[key].asString();
  return true;
}

// The channel a worker's poll entry watches: that of a running child, else -1 (the entry takes no part
// in the wait). Asks without reaping: a child that has ended shows on its channel, and is restarted
// with the crash message.
int ChannelToWatch(worker::ProcessWorker& worker) {
  process::ChildProc& backend = worker.GetBackend();
  return backend.GetStatus() == process::ProcessWaiting ? backend.GetChannel(1) : -1;
}

// A worker whose channel broke: its child has ended, or is ending. It is reaped (how it ended is logged
// and counted for the crash-loop back-off), then started again unless the back-off holds starts up; the
// pool's next check starts it then.
void RestartEnded(worker::ProcessWorker& worker, worker::WorkerPoolBase& pool) {
  worker.GetBackend().ReapEnded(kEndedChildGrace);
  if (pool.StartsPaused()) {
    pool.GetStatusCounters().Add(kWorkerRestarts);  // as ReStart counts it: the replacement follows the pause
    worker.Stop();
  } else {
    worker.ReStart();
  }
}

// A worker whose task ended, still reserved: the oldest queued connection goes to it at once, as a thread
// worker takes it itself, so that neither the dispatcher nor a wake-up of it is needed. With none queued
// the worker is free again; true then.
bool ContinueOrFree(worker::ProcessWorker& worker) {
  int const next = worker.TakeQueuedTask();
  if (next == -1) {
    worker.MarkBusy(false);
    return true;
  }
  if (worker.GetBackend().IsBusy()) {  // no child any more: the connection is another worker's
    worker.ReturnQueuedTask(next);
    worker.MarkBusy(false);
    return true;
  }
  worker.BeginTask();
  worker.GetBackend().Exec(next);
  return false;
}

// Without the descriptor the monitor still stops, within one wait: its failure is no error of the caller.
int MakeWakeFd() {
  ErrnoKeeper keepErrno;
  return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

}  // namespace

// The monitor's own wake-up descriptor.
struct ProcessPoolMonitor::WakeFd {
  UniqueFd fd{MakeWakeFd()};
};

ProcessPoolMonitor::ProcessPoolMonitor(Dispatcher* dispatcher, std::shared_ptr<worker::ProcessWorkerPool> pool,
                                       unsigned long share, unsigned long shares)
    : PoolMonitor(dispatcher, pool, share, shares),
      processes_(*pool),
      wake_(new WakeFd),
      recycler_(new recycling::WorkerRecycler(recycling::Policy{pool->GetMaxWorkerMemory(), pool->GetMaxWorkerMemoryHard(),
                                                                pool->GetMaxWorkerLifetime(),
                                                                pool->GetMaxWorkerLifetimeJitter()})) {}

ProcessPoolMonitor::~ProcessPoolMonitor() {
  if (HasThread()) Stop();
}

bool ProcessPoolMonitor::Stop() {
  // The request first, then the wake-up: the woken thread must find it.
  if (HasThread()) SetStatus(ThreadStopped);
  Wake();
  return Runnable::Stop();
}

void ProcessPoolMonitor::Wake() {
  if (!wake_->fd) return;
  ErrnoKeeper keepErrno;
  uint64_t one = 1;
  ssize_t ignored = write(wake_->fd.get(), &one, sizeof one);
  (void)ignored;
}

void ProcessPoolMonitor::DrainWake() {
  if (!wake_->fd) return;
  ErrnoKeeper keepErrno;
  uint64_t count;
  ssize_t ignored = read(wake_->fd.get(), &count, sizeof count);
  (void)ignored;
}

unsigned long ProcessPoolMonitor::FillPollSet(pollfd* fds, pid_t* children, unsigned long capacity) {
  for (unsigned long i = 0; i < capacity; ++i) {
    fds[i] = {-1, 0, 0};
    children[i] = 0;
  }
  MutexLock lock(pool_->GetMutex());
  unsigned long const size = pool_->GetWorkers().size();
  unsigned long count = 0;
  for (unsigned long i = 0; i < capacity && IdOf(i) < size; ++i) {
    count = i + 1;
    std::shared_ptr<worker::ProcessWorker> const worker = processes_.WorkerAt(IdOf(i));
    if (!worker) continue;
    fds[i].fd = ChannelToWatch(*worker);
    fds[i].events = POLLIN;
    if (fds[i].fd != -1) children[i] = worker->GetBackend().GetPid();
    if (fds[i].fd != -1) recycler_->Seen(IdOf(i), children[i]);
  }
  return count;
}

void ProcessPoolMonitor::Run() {
  // The entries of its share: ids share_, share_ + shares_, ... below max_worker.
  unsigned long const max = pool_->GetMaxWorkerNum();
  unsigned long const capacity = max > share_ ? (max - share_ + shares_ - 1) / shares_ : 0;
  ZD_LOG_INFO("start pool monitor");
  SetStatusUnlessStopped(ThreadRunning);
  // One entry per possible worker, and the wake-up descriptor after the workers' entries; beside them
  // the child each entry's channel belonged to when it was polled.
  std::unique_ptr<pollfd, FreeDeleter> fds(static_cast<pollfd*>(calloc(capacity + 1, sizeof(pollfd))));
  std::unique_ptr<pid_t, FreeDeleter> children(static_cast<pid_t*>(calloc(capacity + 1, sizeof(pid_t))));
  if (!fds || !children) {
    ZD_LOG_ERROR("Failed to calloc");
    return;
  }
  DrainWake();  // a stop request of an earlier run
  int const waitMillis = MonitorPollWaitMillis();
  auto const started = std::chrono::steady_clock::now();
  Clock clock{started, started};
  while (status_.load() != ThreadStopped) {
    unsigned long const count = FillPollSet(fds.get(), children.get(), capacity);
    pollfd& wake = fds.get()[count];
    wake = {wake_->fd.get(), POLLIN, 0};
    int const ready = poll(fds.get(), count + 1, waitMillis);
    if (status_.load() == ThreadStopped) break;
    if (ready > 0 && (wake.revents & POLLIN) != 0) DrainWake();
    if (ready < 0) {
      if (errno != EINTR) ZD_LOG_ERROR("Failed to select");
      errno = 0;
    }
    bool changed = ready > 0 && UpdateWorkerStatus(fds.get(), children.get(), count);
    auto const lastCycle = clock.lastCycle;
    bool const checksChanged = RunDueChecks(clock);
    if (checksChanged) changed = true;
    // The lead may have started workers of the other shares (the pool wakes their monitors for those), or
    // stopped some: every monitor refills its poll set at once.
    if (shares_ > 1 && Leads() && (checksChanged || clock.lastCycle != lastCycle)) pool_->WakeMonitors();
    if (ReplaceOverHardLimit()) changed = true;
    if (status_.load() == ThreadStopped) break;
    if (changed) WakeDispatcher();
  }
  ZD_LOG_INFO("stop pool montor");
}

// One ready entry of a poll: its worker, and what was read from the worker's channel.
struct ProcessPoolMonitor::ReadyEntry {
  ReadyEntry(unsigned long i, std::shared_ptr<worker::ProcessWorker> w, pid_t polled, short events)
      : id(i), worker(std::move(w)), child(polled), revents(events) {}

  // Reads what the entry's channel holds; a message that is no JSON counts as unreadable.
  void Read() {
    read = worker->GetBackend().ReadStatusMessage(child, revents, text);
    if (read != process::StatusRead::kMessage) return;
    if (text == process::kFinishMessage) {
      message["finish"] = "process_mode";  // the common case, without the parser
    } else if (!message.fromString(text)) {
      read = process::StatusRead::kUnreadable;
    }
  }

  // Another thread replaced the child (it reaped the old one and the pool started the worker again)
  // since its channel was read: what was read belongs to a child that is gone.
  bool ChildReplaced() const {
    pid_t const now = worker->GetBackend().GetPid();
    return now != 0 && now != child;
  }

  unsigned long id;
  std::shared_ptr<worker::ProcessWorker> worker;
  pid_t child;  // the child whose channel was polled
  short revents;
  process::StatusRead read = process::StatusRead::kNothing;
  std::string text;
  Json::Value message;
};

bool ProcessPoolMonitor::UpdateWorkerStatus(pollfd* fds, pid_t* children, unsigned long count) {
  // The pool's lock is held while the entries are matched with their workers and while the messages
  // are acted on, not while the channels are read: the dispatcher needs it for every task.
  std::vector<ReadyEntry> ready;
  {
    MutexLock lock(pool_->GetMutex());
    unsigned long const size = pool_->GetWorkers().size();
    for (unsigned long i = 0; i < count && IdOf(i) < size; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      std::shared_ptr<worker::ProcessWorker> worker = processes_.WorkerAt(IdOf(i));
      if (!worker) continue;
      ready.emplace_back(IdOf(i), std::move(worker), children[i], fds[i].revents);
    }
  }
  for (ReadyEntry& entry : ready) entry.Read();

  std::vector<std::shared_ptr<worker::ProcessWorker>> ended;  // tasks that ended, their workers still reserved
  bool changed = false;
  bool restarted = false;
  {
    MutexLock lock(pool_->GetMutex());
    for (ReadyEntry& entry : ready) {
      worker::ProcessWorker& worker = *entry.worker;
      if (entry.ChildReplaced()) continue;
      switch (entry.read) {
        case process::StatusRead::kNothing:
          break;
        case process::StatusRead::kBroken:
          ZD_LOG_ERROR("worker[%zd] is crash %x, restart it", static_cast<ssize_t>(entry.id),
                       static_cast<unsigned>(entry.revents));
          pool_->GetStatusCounters().Add(kAbnormalWorkerEnds);
          pool_->GetStatusCounters().Add(kReplacedCrash);
          RestartEnded(worker, *pool_);
          restarted = true;
          break;
        case process::StatusRead::kUnreadable:
          ZD_LOG_DEBUG("Failed to read from worker: [%d], data: [%s], and restart it", static_cast<int>(entry.id),
                       entry.text.c_str());
          pool_->GetStatusCounters().Add(kReplacedCrash);  // a child that talks nonsense has failed
          worker.ReStart();
          restarted = true;
          break;
        case process::StatusRead::kMessage:
          if (ApplyStatusMessage(entry, ended)) restarted = true;
          break;
      }
    }
  }
  if (restarted) {
    changed = true;
    pool_->CleanPool();
  }
  // Outside the pool's lock: the dispatcher's lock, which a hand-over takes, comes before it.
  for (auto const& worker : ended) {
    if (ContinueOrFree(*worker)) changed = true;
  }
  return changed;
}

bool ProcessPoolMonitor::ApplyStatusMessage(ReadyEntry& entry,
                                            std::vector<std::shared_ptr<worker::ProcessWorker>>& ended) {
  worker::ProcessWorker& worker = *entry.worker;
  Json::Value& message = entry.message;
  int const i = static_cast<int>(entry.id);
  int value = 0;
  std::string finish;
  if (IntMember(message, "worker_timeout", value)) {
    ZD_LOG_DEBUG("worker id: %d update worker timeout %d", i, value);
    worker.SetWorkerTimeout(value);
    return false;
  }
  if (IntMember(message, "task_per_worker", value)) {
    ZD_LOG_DEBUG("worker id: %d update task per worker %d", i, value);
    worker.SetTaskPerWorker(static_cast<unsigned long>(static_cast<long>(value)));
    return false;
  }
  if (StringMember(message, "finish", finish)) return EndTask(entry, finish, ended);
  ZD_LOG_DEBUG("bad resp: %s, [%zd, %d]", message.toString().c_str(), pool_->GetWorkers().size(), i);
  return false;
}

bool ProcessPoolMonitor::EndTask(ReadyEntry& entry, std::string const& finish,
                                 std::vector<std::shared_ptr<worker::ProcessWorker>>& ended) {
  worker::ProcessWorker& worker = *entry.worker;
  pool_->GetStatusCounters().Add(kTasksCompleted);
  unsigned long const served = worker.GetTaskCount();
  unsigned long const limit = worker.GetTaskPerWorker();
  ZD_LOG_DEBUG("worker id: %d finished, servered:%zd, limit_num:%zd", static_cast<int>(entry.id),
               static_cast<ssize_t>(served), static_cast<ssize_t>(limit));
  if ((limit != 0 && served >= limit) || worker.IsRenewalRequested()) {
    // The quota is used up, or a renewal was asked for: a fresh child with a task count of 0. The
    // restarted worker is free, so the dispatcher is woken for it like for any other end of a task.
    ZD_LOG_DEBUG("restart worker[%d]", static_cast<int>(entry.id));
    pool_->GetStatusCounters().Add(worker.IsRenewalRequested() ? kReplacedReload : kReplacedQuota);
    worker.ReStart();
    return true;
  }
  StatusCounter cause = kReplacedLifetime;
  uint64_t bytes = 0;
  if (recycler_->AfterTask(entry.id, worker.GetBackend().GetPid(), cause, bytes)) {
    if (cause == kReplacedMemory) {
      ZD_LOG_PLAIN(LOG_NOTICE, "worker[%ld] child %d uses %llu bytes, over max_worker_memory %llu: replaced",
                   worker.GetId(), static_cast<int>(worker.GetBackend().GetPid()),
                   static_cast<unsigned long long>(bytes),
                   static_cast<unsigned long long>(pool_->GetMaxWorkerMemory()));
    } else {
      ZD_LOG_DEBUG("worker[%d] reached max_worker_lifetime, restart it", static_cast<int>(entry.id));
    }
    pool_->GetStatusCounters().Add(cause);
    worker.ReStart();
    return true;
  }
  worker.SetWorkerTimeout(pool_->GetWorkerTimeout());
  worker.SetTaskPerWorker(worker.GetTaskQuota());
  // The child has closed the connection (the pool process's copy went at the hand-over): the worker
  // serves the next queued one or becomes free, once the pool's lock is released.
  if (finish == "process_mode") ended.push_back(entry.worker);
  return false;
}

bool ProcessPoolMonitor::ReplaceOverHardLimit() {
  uint64_t const hard = pool_->GetMaxWorkerMemoryHard();
  if (hard == 0) return false;
  auto const now = std::chrono::steady_clock::now();
  if (now < nextHardSample_) return false;
  nextHardSample_ = now + std::chrono::milliseconds(kTickMillis);
  MutexLock lock(pool_->GetMutex());
  bool replaced = false;
  std::vector<std::shared_ptr<worker::WorkerBase>>& workers = pool_->GetWorkers();
  for (unsigned long id = share_; id < workers.size(); id += shares_) {
    std::shared_ptr<worker::WorkerBase> const worker = workers[id];
    if (worker->IsStop() || !worker->IsBusy()) continue;
    pid_t const pid = worker->GetChildPid();
    uint64_t const bytes = pid > 0 ? recycling::AnonymousResidentBytes(pid) : 0;
    if (bytes <= hard) continue;
    ZD_LOG_PLAIN(LOG_WARNING, "worker[%ld] child %d uses %llu bytes, over max_worker_memory_hard %llu: replaced at once, its task cut",
                 worker->GetId(), static_cast<int>(pid), static_cast<unsigned long long>(bytes),
                 static_cast<unsigned long long>(hard));
    pool_->GetStatusCounters().Add(kReplacedMemory);
    pool_->ReplaceWorker(id);
    replaced = true;
  }
  return replaced;
}

}  // namespace thread
}  // namespace zantdaemon

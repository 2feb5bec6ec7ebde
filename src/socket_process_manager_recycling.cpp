// The prefork master's recycling executor: children leaving for max_worker_lifetime, max_worker_memory
// (decided by the child), max_worker_memory_hard and the task quota (decided by the child), each
// replaced before it goes.
#include <errno.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "internal/recycling.h"
#include "internal/socket_process_manager_private.h"
#include "internal/spm_log.h"

namespace zantdaemon {

namespace {

// Children marked for their lifetime at a time: one per eight of min_worker, at least one.
uint32_t MostLeavingAtOnce(unsigned long minWorker) {
  return static_cast<uint32_t>(std::max<unsigned long>(1, minWorker / 8));
}

constexpr std::chrono::milliseconds kMemorySamplePause{250};
constexpr int kReleasePollMs = 5;  // while a replacement starts: how soon to look again

bool HasStarted(PROCESS_STATUS status) {
  return status != PROCESS_EMPTY && status != PROCESS_STARTING;
}

}  // namespace

unsigned long SocketProcessManagerPrivate::RecyclingSpare() const {
  return MostLeavingAtOnce(config_.GetMinWorkerNum());
}

void SocketProcessManagerPrivate::NoteChildStart(pid_t pid) {
  unsigned long const lifetime = recycling::DrawLifetime(recycling::PolicyOf(config_));
  if (lifetime != 0) lifetimeEnds_[pid] = Clock::now() + std::chrono::seconds(lifetime);
}

void SocketProcessManagerPrivate::ForgetRecycled(pid_t pid) {
  leaving_.erase(pid);
  lifetimeEnds_.erase(pid);
}

void SocketProcessManagerPrivate::RunRecycling() {
  CutOverHardLimit();
  MarkForRecycling();
  MakeChildProcess(false);  // the replacements: a leaving child no longer counts in the pool
  ReleaseRecycled();
}

void SocketProcessManagerPrivate::CutOverHardLimit() {
  uint64_t const hard = config_.GetMaxWorkerMemoryHard();
  if (hard == 0 || Clock::now() < nextMemorySample_) return;
  nextMemorySample_ = Clock::now() + kMemorySamplePause;
  for (auto const& entry : scoreBoard_->GetPidProcScoreBoardMap()) {
    pid_t const pid = entry.first;
    uint64_t const bytes = recycling::AnonymousResidentBytes(pid);
    if (bytes <= hard) continue;
    bool const inTask = entry.second->GetStatus() == PROCESS_RUNNING;
    ZD_LOG_PLAIN(LOG_WARNING, "child %d uses %llu bytes, over max_worker_memory_hard %llu: replaced at once%s", pid,
                 static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(hard),
                 inTask ? ", its task cut" : "");
    errno = 0;
    if (kill(pid, SIGKILL) == 0) {
      counters_->Get().Add(kReplacedMemory);
      leaving_[pid].released = true;
    }
    errno = 0;
  }
}

void SocketProcessManagerPrivate::MarkForRecycling() {
  auto const now = Clock::now();
  uint32_t const most = MostLeavingAtOnce(config_.GetMinWorkerNum());
  for (auto const& entry : scoreBoard_->GetPidProcScoreBoardMap()) {
    pid_t const pid = entry.first;
    if (leaving_.count(pid) != 0) continue;
    // The quota and max_worker_memory: the child has counted its cause and waits for its replacement.
    if (entry.second->GetStatus() == PROCESS_EXITING) {
      leaving_[pid];
      continue;
    }
    auto ends = lifetimeEnds_.find(pid);
    if (ends == lifetimeEnds_.end() || now < ends->second || LeavingCount() >= most) continue;
    ZD_LOG_TRACE("child %d reached max_worker_lifetime, replacing it", pid);
    counters_->Get().Add(kReplacedLifetime);
    leaving_[pid];
  }
}

void SocketProcessManagerPrivate::ReleaseRecycled() {
  if (leaving_.empty()) return;
  uint32_t staying = 0;   // children that serve and stay, past their start
  uint32_t starting = 0;  // replacements on their way
  for (auto const& entry : scoreBoard_->GetPidProcScoreBoardMap()) {
    if (leaving_.count(entry.first) != 0) continue;
    if (HasStarted(entry.second->GetStatus())) {
      ++staying;
    } else {
      ++starting;
    }
  }
  uint32_t const minWorker = static_cast<uint32_t>(config_.GetMinWorkerNum());
  // While a fork is held back (failed forks, a crash loop), or no room is left for one, no replacement
  // comes: let them go regardless, as the quota always did, rather than keep a leaking child.
  bool const noReplacementComing = starting == 0 && (ForkIsBackingOff() || childCount_ >= ChildCapacity());
  for (auto& entry : leaving_) {
    if (entry.second.released) continue;
    if (staying < minWorker && !noReplacementComing) break;
    ZD_LOG_TRACE("child %d replaced, letting it go", entry.first);
    errno = 0;
    if (kill(entry.first, SIGUSR2) != 0 && errno != ESRCH) {
      ZD_LOG_PLAIN(LOG_WARNING, "Failed to kill %d, %s", entry.first, strerror(errno));
    }
    errno = 0;
    entry.second.released = true;
  }
}

int SocketProcessManagerPrivate::RecyclingWaitMs() const {
  int wait = 1000;
  for (auto const& entry : leaving_)
    if (!entry.second.released) return kReleasePollMs;
  if (config_.GetMaxWorkerMemoryHard() != 0) wait = static_cast<int>(kMemorySamplePause.count());
  auto const now = Clock::now();
  for (auto const& entry : lifetimeEnds_) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(entry.second - now).count();
    wait = static_cast<int>(std::min<long long>(wait, std::max<long long>(kReleasePollMs, left)));
  }
  return wait;
}

}  // namespace zantdaemon

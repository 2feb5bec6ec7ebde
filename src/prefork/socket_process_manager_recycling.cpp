// The prefork master's recycling executor: children leaving for max_worker_lifetime, max_worker_memory
// (decided by the child) and the task quota (decided by the child), each replaced before it goes, and
// children over max_worker_memory_hard, killed at once and replaced after.
#include <errno.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "core/recycling.h"
#include "prefork/socket_process_manager_private.h"
#include "prefork/spm_log.h"
#include "prefork/spm_recycle_request.h"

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
  // The replacements, and three times as many children let go that are still ending: a child that
  // leaves with a large heap takes the kernel 10-30 ms to tear down (64 MiB, measured), and the next
  // replacements need not wait for it.
  return 4 * MostLeavingAtOnce(config_.GetMinWorkerNum());
}

uint32_t SocketProcessManagerPrivate::UnreleasedCount() const {
  uint32_t unreleased = 0;
  for (auto const& entry : leaving_)
    if (!entry.second.released) ++unreleased;
  return unreleased;
}

void SocketProcessManagerPrivate::NoteChildStart(pid_t pid) {
  unsigned long const lifetime = recycling::DrawLifetime(recycling::PolicyOf(config_));
  if (lifetime != 0) lifetimeEnds_[pid] = Clock::now() + std::chrono::seconds(lifetime);
}

void SocketProcessManagerPrivate::ForgetRecycled(pid_t pid) {
  leaving_.erase(pid);
  requestsSeen_.erase(pid);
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
  auto& children = scoreBoard_->GetPidProcScoreBoardMap();
  // First the children that no longer accept (their limit came before their request was taken): they are
  // replaced whatever the bound, since they serve no more.
  for (auto const& entry : children) {
    if (entry.second->GetStatus() == PROCESS_EXITING && leaving_.count(entry.first) == 0) leaving_[entry.first];
  }
  // Then the requests of children that serve on, and the lifetimes, within the bound, the longest waiting
  // first: an asked child over its limit still accepts until its request is taken
  // (prefork/spm_recycle_request.h).
  struct Candidate {
    Clock::time_point since;
    pid_t pid;
    ProcessScoreBoard* record;
  };
  std::vector<Candidate> candidates;
  for (auto const& entry : children) {
    pid_t const pid = entry.first;
    if (leaving_.count(pid) != 0) continue;
    recycle_request::State const asked = recycle_request::Read(entry.second);
    if (asked == recycle_request::kAskedMemory) {
      candidates.push_back({requestsSeen_.emplace(pid, now).first->second, pid, entry.second});
      continue;
    }
    auto ends = lifetimeEnds_.find(pid);
    if (ends != lifetimeEnds_.end() && now >= ends->second) candidates.push_back({ends->second, pid, entry.second});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](Candidate const& a, Candidate const& b) { return a.since < b.since; });
  for (Candidate const& candidate : candidates) {
    if (UnreleasedCount() >= most) break;
    recycle_request::State took = recycle_request::kNone;
    if (!recycle_request::Take(candidate.record, took)) continue;  // the child took it: it leaves on its own
    StatusCounter const cause = recycle_request::CauseOf(took, kReplacedLifetime);
    if (cause == kReplacedLifetime) {
      ZD_LOG_TRACE("child %d reached max_worker_lifetime, replacing it", candidate.pid);
    } else {
      ZD_LOG_TRACE("child %d asked to be replaced, replacing it", candidate.pid);
    }
    counters_->Get().Add(cause);
    leaving_[candidate.pid];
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
    // A child that asked ahead of max_worker_memory goes now, a few tasks under its limit: waiting for
    // it to reach the limit would hold up the next child's replacement.
    ZD_LOG_TRACE("child %d replaced, letting it go", entry.first);
    errno = 0;
    if (kill(entry.first, SIGUSR2) != 0 && errno != ESRCH) {
      ZD_LOG_PLAIN(LOG_WARNING, "Failed to kill %d, %s", entry.first, strerror(errno));
    }
    errno = 0;
    entry.second.released = true;
  }
}

uint32_t SocketProcessManagerPrivate::TakeForReload() {
  uint32_t taken = 0;
  for (auto const& entry : scoreBoard_->GetPidProcScoreBoardMap()) {
    if (leaving_.count(entry.first) != 0) continue;  // counted under its own cause already
    recycle_request::State asked = recycle_request::kNone;
    if (recycle_request::Take(entry.second, asked)) ++taken;  // else the child took it, and counts it
  }
  return taken;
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

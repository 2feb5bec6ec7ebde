// The prefork master's children: the maintenance passes that fork, reap, retire and end overrunning
// tasks, the crash-loop pause, a new child's way out of the master, and the pool as Snapshot shows it.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/listen_queue.h"
#include "core/listener_fork_guard.h"
#include "core/privileges.h"
#include "core/process_identity.h"
#include "prefork/socket_process_manager_private.h"
#include "prefork/spm_log.h"
#include "core/task_probe.h"
#include "core/wait_status.h"
#include "scope_guard.h"
#include "socket_processor.h"
#include "zantcore.h"

namespace zantdaemon {

namespace {

// The idle mode checks the pool once a second.
constexpr int kIdleTickMs = 1000;
// A child that fails younger than this is part of a crash loop: its replacement waits for the growing
// crash-loop pause (SocketProcessManagerPrivate::youngDeathPause_).
constexpr std::chrono::milliseconds kYoungChildAge{1000};
// A child still in its overrunning task this long after its SIGTERM (it blocks or ignores the signal) is
// killed with SIGKILL: as long as a stop pass gives a child for each signal.
constexpr std::chrono::milliseconds kTimeoutKillGrace{1000};

// How one reaped child ended, at the priority that tells whether it was expected.
void LogChildEnd(int pid, int status, ProcessScoreBoard const* record, bool stopping, bool cut) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code != 0) {
      ZD_LOG_PLAIN(LOG_ERR, "child %d exited with code %d", pid, code);
      ZD_LOG_PLAIN(LOG_ERR, "child %d ended: %s", pid, DescribeWaitStatus(status).c_str());
    } else if (record != nullptr) {
      ZD_LOG_TRACE("child %d exited normally, status %u", pid, static_cast<unsigned>(record->GetStatus()));
    } else {
      ZD_LOG_TRACE("child %d exited normally", pid);
    }
  } else if (WIFSIGNALED(status)) {
    int signo = WTERMSIG(status);
    char const* core = WCOREDUMP(status) ? " - core dumped" : "";
    bool expected = signo == SIGUSR2 || (signo == SIGTERM && stopping) || (signo == SIGKILL && cut);
    if (expected) {
      ZD_LOG_TRACE("child %d exited with signal %d%s", pid, signo, core);
    } else {
      ZD_LOG_PLAIN(LOG_ERR, "child %d exited with signal %d%s", pid, signo, core);
      ZD_LOG_PLAIN(LOG_ERR, "child %d ended: %s", pid, DescribeWaitStatus(status).c_str());  // the signal in words
    }
  }
}

// True when a child ended by a failure of its own: an exit status other than 0, an exit without the
// child's own leaving step (a callback that called exit), or a signal that it did not get from the master
// or an operator's kill (SIGUSR2, SIGTERM and SIGKILL come from outside and say nothing about a start).
bool FailedOnItsOwn(int status, ProcessScoreBoard const* record) {
  if (WIFEXITED(status)) return WEXITSTATUS(status) != 0 || record == nullptr || record->GetStatus() != PROCESS_EXITING;
  if (!WIFSIGNALED(status)) return false;
  return WTERMSIG(status) != SIGUSR2 && !EndedFromOutside(status);  // SIGUSR2: the master's own request
}

// In a new child, first: the kernel kills it when the master dies, so that no child serves on (and holds
// the socket) once its master was killed outright. The master may have died before the request was made.
void EndWithMaster(pid_t master) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    ZD_LOG_ERROR("Failed to ask for the master's death signal");
  }
  if (getppid() != master) _exit(1);
}

// In a new child: whatever the application's start-up callback throws must not carry the child back into
// the application's code after its call of Run, a second copy of the master.
void RunWorkerStartHandler(std::function<void()> const& handler) {
  try {
    handler();
  } catch (std::exception const& e) {
    errno = 0;
    ZD_LOG_ERROR("Worker start handler threw: %s, terminating", e.what());
    _exit(1);
  } catch (...) {
    errno = 0;
    ZD_LOG_ERROR("Worker start handler threw a non-standard exception, terminating");
    _exit(1);
  }
}

// The global count a child leaves (it was idle) or a running one (it was busy): one ACTION_ADD under
// the pool's token.
void AddToGlobal(GlobalScoreBoard* global, int active, int idle) {
  global->AcquireToken(false, -1);
  global->Update(active, idle, GlobalScoreBoard::ACTION_ADD);
  global->ReleaseToken();
}

WorkerState SnapshotState(PROCESS_STATUS status) {
  switch (status) {
    case PROCESS_STARTING:
    case PROCESS_EMPTY:  // taken for a child that has not written its record yet
      return WorkerState::kStarting;
    case PROCESS_ACCEPTING:
      return WorkerState::kIdle;
    case PROCESS_RUNNING:
    case PROCESS_FINISHED:
      return WorkerState::kBusy;
    case PROCESS_EXITING:
      return WorkerState::kExiting;
  }
  return WorkerState::kBusy;
}

}  // namespace

// ---- the sizing rule's inputs ----

prefork::PoolCounts SocketProcessManagerPrivate::Counts() const {
  GlobalScoreBoard const* global = scoreBoard_->GetGlobalScoreBoard();
  prefork::PoolCounts counts;
  counts.children = childCount_ - std::min(childCount_, LeavingCount());  // a leaving child is replaced
  counts.idle = static_cast<uint32_t>(global->GetIdle());
  counts.active = static_cast<uint32_t>(global->GetActive());
  return counts;
}

// The rule's count, traced unless the pool is at max_worker.
int SocketProcessManagerPrivate::ChildrenWanted(prefork::PoolBounds const& bounds,
                                                prefork::PoolCounts const& counts) const {
  if (counts.children != bounds.maxWorker) {
    ZD_LOG_TRACE("worker process total %u, idle %u, active %u", counts.children, counts.idle, counts.active);
  }
  return prefork::ChildrenWanted(bounds, counts);
}

int SocketProcessManagerPrivate::ChildrenWanted() const {
  return ChildrenWanted(prefork::PoolBoundsOf(config_), Counts());
}

bool SocketProcessManagerPrivate::ForkIsBackingOff() const {
  return Clock::now() < forkRetryAt_;
}

// Where the crash-loop pause stands; a probe that has gone (reaped while the master stopped) is
// forgotten, and another follows.
prefork::CrashLoop SocketProcessManagerPrivate::CrashLoopState() {
  if (!youngDeathPause_.Active()) return prefork::CrashLoop::kNone;
  if (probePid_ == 0) return prefork::CrashLoop::kProbeToFork;
  auto started = childStarts_.find(probePid_);
  if (started == childStarts_.end()) {
    probePid_ = 0;
    return prefork::CrashLoop::kProbeToFork;
  }
  if (Clock::now() - started->second < kYoungChildAge) return prefork::CrashLoop::kProbeOnTrial;
  return prefork::CrashLoop::kProbeLived;
}

// How long the loop may sleep before its next maintenance: at once while children are needed, unless
// forking is backing off after a failure; a second when the pool is in shape.
// A SIGKILL due after a time-out's grace shortens the wait to its moment.
int SocketProcessManagerPrivate::MaintenanceWaitMs(bool busy) const {
  long long const killMs = MsUntilTimeoutKill();
  long long const tickMs = killMs >= 0 ? std::min<long long>(killMs, kIdleTickMs) : kIdleTickMs;
  if (!busy) return static_cast<int>(tickMs);
  if (!ForkIsBackingOff()) return 0;
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(forkRetryAt_ - Clock::now());
  // While forks are held back the other maintenance (time-outs) still runs once a second.
  return static_cast<int>(std::min<long long>(std::max<long long>(1, remaining.count()), tickMs));
}

long long SocketProcessManagerPrivate::MsUntilTimeoutKill() const {
  long long soonest = -1;
  auto const now = Clock::now();
  for (auto const& entry : timeoutEnds_) {
    if (entry.second.killed) continue;
    auto const left =
        std::chrono::duration_cast<std::chrono::milliseconds>(entry.second.terminatedAt + kTimeoutKillGrace - now);
    long long const ms = std::max<long long>(0, left.count());
    if (soonest < 0 || ms < soonest) soonest = ms;
  }
  return soonest;
}

// ---- forking ----

void SocketProcessManagerPrivate::MakeChildProcess(bool initial) {
  int const n = initial ? InitialForks() : PlannedForks();
  if (n <= 0) return;
  GlobalScoreBoard* global = scoreBoard_->GetGlobalScoreBoard();
  for (int i = 0; i < n; ++i) {
    if (!ForkChild(global)) return;
  }
}

int SocketProcessManagerPrivate::InitialForks() const {
  int const n = static_cast<int>(config_.GetMinWorkerNum());
  ZD_LOG_TRACE("Expected to fork %d child", n);
  return n;
}

int SocketProcessManagerPrivate::PlannedForks() {
  prefork::PoolBounds const bounds = prefork::PoolBoundsOf(config_);
  prefork::PoolCounts const counts = Counts();
  // The gates are read only when the bounds ask for a child.
  int const wanted = ChildrenWanted(bounds, counts);
  bool const backingOff = wanted > 0 && ForkIsBackingOff();
  prefork::CrashLoop const crashLoop = wanted > 0 && !backingOff ? CrashLoopState() : prefork::CrashLoop::kNone;
  prefork::ForkPlan const plan = prefork::PlanForks(bounds, counts, backingOff, crashLoop);
  ZD_LOG_TRACE("Expected to fork %d child", plan.wanted);
  if (plan.poolFull) {
    ZD_LOG_PLAIN(LOG_WARNING, "The maximum number of processes has been reached. Consider increase 'max_worker'");
  }
  // After a failed fork (a process limit, memory) or a crash loop the next attempt waits for the pause.
  if (plan.holdForProbe) {
    forkRetryAt_ = std::max(forkRetryAt_, childStarts_.at(probePid_) + kYoungChildAge);
  }
  if (plan.endCrashLoopPause) EndCrashLoopPause();
  // Leaving children still hold their processes and records until they go.
  unsigned long const room = ChildCapacity() > childCount_ ? ChildCapacity() - childCount_ : 0;
  return std::min(plan.fork, static_cast<int>(room));
}

bool SocketProcessManagerPrivate::ForkChild(GlobalScoreBoard* global) {
  ProcessScoreBoard* record = scoreBoard_->ProcScoreboardAcquire();
  if (record == nullptr) {
    ZD_LOG_PLAIN(LOG_ERR, "No proc shm resource remain");
    return false;
  }
  record->SetStatus(PROCESS_STARTING);  // no child owns the record yet: no token needed
  StatusCounters& childCounters = counters_->ForChild(scoreBoard_->SlotOf(record));
  AddToGlobal(global, 0, 1);

  errno = 0;
  pid_t pid = fork();
  if (pid < 0) {
    ZD_LOG_ERROR("fork() failed");
    counters_->Get().Add(kWorkerStartFailures);
    scoreBoard_->ProcScoreboardReleaseWithNoPidBidding();
    AddToGlobal(global, 0, -1);
    forkRetryAt_ = Clock::now() + forkBackoff_.Grow();
    return false;
  }
  if (pid == 0) BecomeChild(record, childCounters);
  NoteForked(pid);
  return true;
}

void SocketProcessManagerPrivate::NoteForked(pid_t pid) {
  forkBackoff_.Reset();
  auto const now = Clock::now();
  childStarts_[pid] = now;
  NoteChildStart(pid);
  if (youngDeathPause_.Active()) {
    // The probe of a crash loop: the pool is filled only once it has lived.
    probePid_ = pid;
    forkRetryAt_ = now + kYoungChildAge;
  }
  ++childCount_;
  scoreBoard_->BindProcScoreboardWithPid(pid);
  ZD_LOG_TRACE("child %d started", pid);
}

// In the new child: tie its life to the master's, give up what belongs to the master, then serve until
// the child ends. The master's state stays allocated (the frames of Run hold it) but is never used again.
void SocketProcessManagerPrivate::BecomeChild(ProcessScoreBoard* record, StatusCounters& counters) {
  fflush(nullptr);
  identity::NameProcess("worker");
  EndWithMaster(masterPid_);
  // Held by a child, these would outlive a killed master: its pid file would stay locked ("alive") and
  // a program that the application starts would inherit them.
  ownsPidFile_ = false;
  ZantCProcPidFileForget();
  epollFd_.reset();
  signalFd_.reset();
  if (statusEndpoint_) statusEndpoint_->Abandon();
  counters_->GiveUpOwnership();
  // A helper process that the callbacks or a task handler fork (no exec) must not keep the listening
  // sockets after a stop.
  std::vector<int> listening;
  for (auto const& entry : handlers_) listening.push_back(entry.first);
  ListenerForkGuard const notInForks(listening);
  if (onWorkerStart_) RunWorkerStartHandler(onWorkerStart_);
  if (scoreBoard_ && scoreBoard_->IsOk()) scoreBoard_->GiveUpOwnerShip();
  {
    SocketProcessor processor(config_, taskEpollFd_.get(), handlers_, scoreBoard_->GetGlobalScoreBoard(), record);
    processor.SetStatusCounters(&counters);
    processor.SetMasterPid(masterPid_);
    if (guardLevel_) processor.SetGuardLevel(guardLevel_->Get());
    record->SetPid();
    if (leaveHandle_) leaveHandle_();
    processor.Run();
  }
  _exit(0);
}

// ---- the maintenance passes ----

void SocketProcessManagerPrivate::BusyServerMaintenance() {
  long const timeout = config_.GetWorkerTimeout();
  if ((timeout != 0 && difftime(time(nullptr), lastTimeoutScan_) > static_cast<double>(timeout)) ||
      MsUntilTimeoutKill() == 0) {
    KillRunningTimeoutProcess();
  }
  ChildProcessBury();
  RunRecycling();
}

void SocketProcessManagerPrivate::IdleServerMaintenance() {
  KillRunningTimeoutProcess();
  scoreBoard_->SyncProcStatusCacheRecord(-1);
  RunRecycling();
  RecycleOneIdleProcess();
}

// Retires at most one surplus idle child (the rule's order, counted after this pass's forks).
void SocketProcessManagerPrivate::RecycleOneIdleProcess() {
  // While a child is being replaced its replacement makes one idle child more than the bounds: not a
  // surplus to retire.
  if (!leaving_.empty()) return;
  prefork::PoolCounts const counts = Counts();
  prefork::PoolBounds const bounds = prefork::PoolBoundsOf(config_);
  if (counts.idle <= bounds.minFree) return;
  std::vector<prefork::ChildRecord> records;
  for (auto const& entry : scoreBoard_->GetPidProcScoreBoardMap()) {
    ProcessScoreBoard* record = entry.second;
    if (!record->AcquireToken(true, -1)) continue;  // the child is updating its record
    records.push_back({entry.first, record->IsIdle(), record->GetRunCount(), record->GetLastStatusChangeTime()});
    record->ReleaseToken();
  }
  for (pid_t pid : prefork::IdleChildrenToRetire(bounds, counts, records, time(nullptr))) {
    ZD_LOG_TRACE("Recycle idle process %d", pid);
    errno = 0;
    bool const signalled = kill(pid, SIGUSR2) == 0;
    if (!signalled) ZD_LOG_PLAIN(LOG_WARNING, "Failed to kill idle process %d, %s", pid, strerror(errno));
    errno = 0;
    if (signalled) return;
  }
}

// Sends SIGTERM to each child whose task overran its time-out (logged and counted once per task), and
// SIGKILL to one still in that task kTimeoutKillGrace after its SIGTERM (logged once). A child that has
// left the task since is forgotten here.
void SocketProcessManagerPrivate::KillRunningTimeoutProcess() {
  time_t const now = time(nullptr);
  TimeoutScan scan{now, Clock::now(), {}};
  for (auto const& entry : scoreBoard_->GetPidProcScoreBoardMap()) {
    int const pid = entry.first;
    ProcessScoreBoard* record = entry.second;
    if (!record->AcquireToken(true, -1)) {
      auto const ending = timeoutEnds_.find(pid);
      if (ending != timeoutEnds_.end()) scan.stillOverrunning.insert(*ending);  // looked at next time
      continue;
    }
    // The signal goes out while the token is held; the messages follow once it is released.
    ScopeGuardList turn(false);
    turn.Always([record] { record->ReleaseToken(); });
    long const timeout = record->GetTimeout();
    if (timeout != 0 && record->GetStatus() == PROCESS_RUNNING &&
        difftime(now, record->GetLastStatusChangeTime()) >= static_cast<double>(timeout)) {
      EndOverrunningTask(pid, *record, scan, turn);
    }
  }
  timeoutEnds_.swap(scan.stillOverrunning);
  lastTimeoutScan_ = now;
}

// A child whose task overran: its SIGTERM the first time this task is seen over, its SIGKILL once the
// grace after that has passed.
void SocketProcessManagerPrivate::EndOverrunningTask(pid_t pid, ProcessScoreBoard const& record, TimeoutScan& scan,
                                                     ScopeGuardList& turn) {
  time_t const taskSince = record.GetLastStatusChangeTime();
  auto const ending = timeoutEnds_.find(pid);
  if (ending != timeoutEnds_.end() && ending->second.taskSince == taskSince) {
    TimeoutEnd end = ending->second;
    if (!end.killed && scan.clockNow - end.terminatedAt >= kTimeoutKillGrace) KillAfterGrace(pid, end, scan, turn);
    scan.stillOverrunning[pid] = end;
    return;
  }
  TerminateForTimeout(pid, record, scan, turn);
  scan.stillOverrunning[pid] = TimeoutEnd{taskSince, scan.clockNow, false};
}

void SocketProcessManagerPrivate::KillAfterGrace(pid_t pid, TimeoutEnd& end, TimeoutScan const& scan,
                                                 ScopeGuardList& turn) {
  end.killed = true;
  long long const waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(scan.clockNow - end.terminatedAt).count();
  errno = 0;
  if (kill(pid, SIGKILL) == 0) {
    turn.Always([pid, waited] {
      ZD_LOG_PLAIN(LOG_WARNING, "child %d still in its task %lld ms after SIGTERM, killing it", pid, waited);
    });
  } else {
    std::string reason = strerror(errno);
    turn.Always([pid, reason] { ZD_LOG_PLAIN(LOG_WARNING, "Failed to kill %d, %s", pid, reason.c_str()); });
  }
  errno = 0;
}

void SocketProcessManagerPrivate::TerminateForTimeout(pid_t pid, ProcessScoreBoard const& record,
                                                      TimeoutScan const& scan, ScopeGuardList& turn) {
  long const timeout = record.GetTimeout();
  // Where the task is blocked, sampled before the signal: a slow peer and a deadlock look different.
  long const age = static_cast<long>(difftime(scan.now, record.GetLastStatusChangeTime()));
  std::string const where = DescribeBlocking(pid);
  turn.Always([pid, age, timeout, where] {
    ZD_LOG_PLAIN(LOG_WARNING, "child %d task running for %ld s (time-out %ld s): %s", pid, age, timeout,
                 where.c_str());
  });
  turn.Always([pid] { ZD_LOG_PLAIN(LOG_WARNING, "child %d execution timeout, terminating", pid); });
  counters_->Get().Add(kTimeoutKills);
  counters_->Get().Add(kReplacedTimeout);
  errno = 0;
  if (kill(pid, SIGTERM) != 0) {
    std::string reason = strerror(errno);
    errno = 0;
    turn.Always([pid, reason] { ZD_LOG_PLAIN(LOG_WARNING, "Failed to kill %d, %s", pid, reason.c_str()); });
  }
}

// ---- reaping ----

// Reaps every ended child: logs how it ended, counts it, frees its record. While stopping the global
// counts are left as they are and no end counts as a restart.
void SocketProcessManagerPrivate::ChildProcessBury() {
  bool const stopping = stop_.started;
  GlobalScoreBoard* global = scoreBoard_->GetGlobalScoreBoard();
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) break;
    if (handoff_->NoteReaped(pid, status)) continue;  // the successor: no child of the pool
    ProcessScoreBoard* record = scoreBoard_->GetProcScoreboard(pid);
    LogChildEnd(pid, status, record, stopping, leaving_.count(pid) != 0);  // cut: over the hard limit
    timeoutEnds_.erase(pid);
    if (FailedOnItsOwn(status, record)) {
      counters_->Get().Add(kAbnormalWorkerEnds);
      if (!stopping) counters_->Get().Add(kReplacedCrash);
    }
    ForgetRecycled(pid);
    if (!stopping) counters_->Get().Add(kWorkerRestarts);
    NoteChildEnd(pid, status, record);
    if (record == nullptr) {
      ZD_LOG_PLAIN(LOG_WARNING, "child process %d is not in shm record", pid);
      continue;
    }
    // A child killed while it held the pool's token can no longer be recognised as its holder.
    if (global->GetTokenOwner() == pid) global->ReleaseToken();
    if (childCount_ != 0) --childCount_;
    if (!stopping) {
      if (record->IsIdle()) {
        AddToGlobal(global, 0, -1);
      } else {
        AddToGlobal(global, -1, 0);
      }
    }
    scoreBoard_->ProcScoreboardRelease(pid);
  }
  errno = 0;
}

// ---- the crash-loop pause ----

// Feeds the crash-loop pause: a child that failed young starts or extends it; a probe that lived ends it.
void SocketProcessManagerPrivate::NoteChildEnd(int pid, int status, ProcessScoreBoard const* record) {
  auto started = childStarts_.find(pid);
  if (started == childStarts_.end()) return;
  auto const since = started->second;
  childStarts_.erase(started);
  if (stop_.started) return;
  bool const young = Clock::now() - since < kYoungChildAge;
  if (young && FailedOnItsOwn(status, record)) {
    NoteYoungDeath(pid, since);
  } else if (pid == probePid_) {
    if (young) {
      probePid_ = 0;  // ended from outside before it could prove anything: another probe follows
    } else {
      EndCrashLoopPause();
    }
  }
}

void SocketProcessManagerPrivate::NoteYoungDeath(int pid, Clock::time_point started) {
  // A child forked before the current pause began was counted in it already.
  if (youngDeathPause_.Active() && started < youngDeathPauseSince_) return;
  youngDeathPause_.Grow();
  auto const now = Clock::now();
  youngDeathPauseSince_ = now;
  probePid_ = 0;
  forkRetryAt_ = std::max(forkRetryAt_, now + youngDeathPause_.Current());
  ZD_LOG_PLAIN(LOG_WARNING, "child %d failed within a second of its start, next child in %lld s", pid,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(youngDeathPause_.Current()).count()));
}

void SocketProcessManagerPrivate::EndCrashLoopPause() {
  ZD_LOG_TRACE("child %d lived on, children start normally again", probePid_);
  youngDeathPause_.Reset();
  probePid_ = 0;
}

// ---- status ----

ServerStatus SocketProcessManagerPrivate::ProcessSnapshot() {
  ServerStatus snapshot;
  snapshot.model = "prefork";
  snapshot.pid = getpid();
  snapshot.now = time(nullptr);
  snapshot.process = privileges::CurrentCredentials();
  return snapshot;
}

ServerStatus SocketProcessManagerPrivate::Snapshot() const {
  ServerStatus snapshot = ProcessSnapshot();
  snapshot.startTime = startTime_;
  snapshot.bounds = BoundsOf(config_);
  snapshot.handoff = handoff_->Status();
  if (scoreBoard_ && scoreBoard_->IsOk()) {
    // Single fields without the tokens: a momentary value each, as the scoreboard allows; a child that is
    // updating its record may show its old state next to its new time.
    for (auto const& entry : scoreBoard_->GetPidProcScoreBoardMap()) {
      ProcessScoreBoard const* record = entry.second;
      PROCESS_STATUS const status = record->GetStatus();
      WorkerStatus worker;
      worker.id = entry.first;
      worker.pid = entry.first;
      worker.state = SnapshotState(status);
      worker.tasks = record->GetRunCount();
      worker.lastStateChange = static_cast<int64_t>(record->GetLastStatusChangeTime());
      if (status == PROCESS_RUNNING)
        worker.currentTaskAge = std::max<int64_t>(0, snapshot.now - worker.lastStateChange);
      snapshot.workers.push_back(worker);
    }
    std::sort(snapshot.workers.begin(), snapshot.workers.end(),
              [](WorkerStatus const& a, WorkerStatus const& b) { return a.pid < b.pid; });
  }
  CountWorkers(snapshot);
  if (counters_) snapshot.counters = counters_->Load();
  AddListenQueues(snapshot);
  return snapshot;
}

void SocketProcessManagerPrivate::AddListenQueues(ServerStatus& snapshot) const {
  // The children's only queue is the kernel's: one sock_diag query per listening descriptor.
  for (auto const& entry : handlers_) {
    io::ListenQueue queue;
    io::ReadListenQueue(entry.first, queue);
    snapshot.listenQueues.push_back(ListenQueueStatus{queue.address, queue.depth, queue.limit, queue.source});
  }
  std::sort(snapshot.listenQueues.begin(), snapshot.listenQueues.end(),
            [](ListenQueueStatus const& a, ListenQueueStatus const& b) { return a.address < b.address; });
}

}  // namespace zantdaemon

// SocketProcessManagerPrivate: the prefork master behind a SocketProcessManager handle, its state and
// every step of its run. The handle (socket_process_manager.cpp) checks that it was initialised and
// forwards; the set-up and tear-down live in socket_process_manager.cpp, the one loop that reacts to
// signals, the status socket, the maintenance clock and the stop sequence in
// socket_process_manager_loop.cpp, forking, reaping, retiring and the time-out kills in
// socket_process_manager_children.cpp, the recycling executor in socket_process_manager_recycling.cpp,
// the resource guard in socket_process_manager_guard.cpp; the sizing rule itself is prefork/pool_plan.h.
//
// Used by the master's single thread only. A forked child leaves it in BecomeChild, before it serves: it
// gives up what belongs to the master and never returns into the master's code.
#ifndef ZANTDAEMON_INTERNAL_SOCKET_PROCESS_MANAGER_PRIVATE_H
#define ZANTDAEMON_INTERNAL_SOCKET_PROCESS_MANAGER_PRIVATE_H

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "daemon_config.h"
#include "core/detach.h"
#include "core/growing_pause.h"
#include "core/handoff.h"
#include "prefork/pool_plan.h"
#include "core/resource_guard.h"
#include "core/service_notify.h"
#include "core/status_counters.h"
#include "core/status_endpoint.h"
#include "core/unique_fd.h"
#include "score_board.h"
#include "server_status.h"
#include "socket_process_manager.h"
#include "spm_data.h"

namespace zantdaemon {

class PreforkRun;
class ScopeGuardList;

class SocketProcessManagerPrivate {
 public:
  using Clock = std::chrono::steady_clock;
  using TaskHandler = SocketProcessManager::TaskHandler;
  using HandlerMap = SocketProcessManager::HandlerMap;

  // The configuration as Init left it (paths made absolute, log settings applied, checked);
  // configRefusal is the first error that check found, empty when none.
  explicit SocketProcessManagerPrivate(DaemonConfig config, std::string configRefusal);
  SocketProcessManagerPrivate(SocketProcessManagerPrivate const&) = delete;
  SocketProcessManagerPrivate& operator=(SocketProcessManagerPrivate const&) = delete;

  void SetWorkerStartHandler(std::function<void()> handler) { onWorkerStart_ = std::move(handler); }
  void SetKillHandler(std::function<void(int)> handler) { onKill_ = std::move(handler); }
  void SetReloadHandler(std::function<void(SPMCtrlData&)> handler) { onReload_ = std::move(handler); }

  // The two Run forms of SocketProcessManager. leaveHandle runs in every new child: the application's
  // handle goes empty there, so that a task handler cannot start a second master through it.
  void Run(TaskHandler const& handler, std::function<void()> leaveHandle);
  void Run(HandlerMap const& handlers, std::function<void()> leaveHandle);

  bool HasServed() const { return served_; }
  // Init found nothing to refuse in the configuration (CheckConfig would pass).
  bool ConfigAccepted() const { return config_.IsGood() && config_.GetMode() == "prefork" && configRefusal_.empty(); }
  ServerStatus Snapshot() const;
  // Snapshot's kernel accept queue of each listening descriptor served.
  void AddListenQueues(ServerStatus& snapshot) const;
  // What Snapshot shows of any prefork process: the model, the pid and the time, no pool.
  static ServerStatus ProcessSnapshot();

 private:
  friend class SocketProcessManagerTestPeer;
  friend class PreforkRun;  // one run of the master (socket_process_manager.cpp): Serve's set-up and loop

  // Start-up and clean-up (socket_process_manager.cpp).
  bool CheckConfig() const;
  bool ClaimInstance(bool detach);
  bool BeginRun();
  void RemovePidFileAtEnd(ScopeGuardList& guards);
  void FinishRun();
  // The common body of both Run forms: one PreforkRun (the children's epoll set, the scoreboard, the
  // epoll set, the signals, the status socket, the drop of privileges; the first children and the main
  // loop), whose members release what it set up in the reverse order.
  void Serve();
  bool InitTaskEpoll();
  bool OpenStatusEndpoint();
  // The drop to user and group (core/privileges.h), after the status socket, before the first child.
  bool DropPrivileges() const;

  // The master's loop (socket_process_manager_loop.cpp).
  void MainLoop();
  int LoopWaitMs(Clock::time_point maintenanceAt) const;
  bool ReadSignal(int& signo);
  void DispatchSignal(int signo);
  void ToggleDebug();
  void NotifyPoolStatus();
  void ReloadHandler();
  void BeginStop(int signo);
  bool StopListening();
  int GracefulStopPasses() const;
  void StartStopPass();
  void EndStopPass();
  void SignalEveryChild(int signo);
  // drain_delay (socket_process_manager_loop.cpp): the loop serves on as before (children accept, the
  // maintenance runs) for the delay while GET /ready answers 503 ("draining"), then calls `then` (for a
  // graceful stop: BeginStop). EndDrain cuts it short (a second stop signal) and calls it at once.
  void StartDrain(std::function<void()> then);
  void EndDrain();
  // Hand-off to a successor (core/handoff.h), on the loop's turn: a request taken starts it, a
  // successor that is ready gets the master's place (HandOver), one that fails is rolled back.
  void ServeHandoff();
  void HandOver(pid_t successor);
  // The old side's children finish their tasks and leave (the stop sequence's graceful passes, without
  // closing the listening socket, which the successor serves now). A drain that keeps accepting for a
  // while first would hook in here.
  void DrainBeforeHandoffExit();

  // Pool maintenance (socket_process_manager_children.cpp).
  prefork::PoolCounts Counts() const;
  int ChildrenWanted() const;
  int ChildrenWanted(prefork::PoolBounds const& bounds, prefork::PoolCounts const& counts) const;
  int MaintenanceWaitMs(bool busy) const;
  bool ForkIsBackingOff() const;
  prefork::CrashLoop CrashLoopState();
  void MakeChildProcess(bool initial);
  // MakeChildProcess's steps: how many to fork at the start (min_worker) or by the plan (bounded by the
  // room left in the scoreboard); one fork (false when it failed: no record, or fork() itself); the
  // master's notes of a new child.
  int InitialForks() const;
  int PlannedForks();
  bool ForkChild(GlobalScoreBoard* global);
  void NoteForked(pid_t pid);
  [[noreturn]] void BecomeChild(ProcessScoreBoard* record, StatusCounters& counters);
  void BusyServerMaintenance();
  void IdleServerMaintenance();
  void RecycleOneIdleProcess();
  void KillRunningTimeoutProcess();
  // Milliseconds until a child terminated for its time-out is due for its SIGKILL; -1 when none is.
  long long MsUntilTimeoutKill() const;
  void ChildProcessBury();
  void NoteChildEnd(int pid, int status, ProcessScoreBoard const* record);
  void NoteYoungDeath(int pid, Clock::time_point started);
  void EndCrashLoopPause();

  // Recycling (socket_process_manager_recycling.cpp): one executor for every cause. A child leaving for a
  // cause no longer counts in the pool (Counts), so the maintenance pass forks its replacement; it is
  // let go (SIGUSR2) only once the children that stay, counting only those past their start, are at least
  // min_worker, or at once when no replacement can come. Causes decided here: max_worker_lifetime (at
  // most MostLeavingAtOnce children, socket_process_manager_recycling.cpp, marked at a time),
  // max_worker_memory_hard (killed at once, from a sample every 250 ms). Causes the child decides itself
  // (the quota, max_worker_memory) show as PROCESS_EXITING in its record, or ahead of max_worker_memory
  // as a request in its record's recycle byte, which MarkForRecycling takes.
  void NoteChildStart(pid_t pid);
  void RunRecycling();
  void MarkForRecycling();
  void ReleaseRecycled();
  void CutOverHardLimit();
  void ForgetRecycled(pid_t pid);
  int RecyclingWaitMs() const;
  // A reload replaces every child: takes each one's request (prefork/spm_recycle_request.h) so that no
  // child is counted under a second cause; answers how many are replaced for the reload.
  uint32_t TakeForReload();
  uint32_t LeavingCount() const { return static_cast<uint32_t>(leaving_.size()); }
  // Children leaving that have not been let go yet (SIGUSR2): at most the bound of children marked at a
  // time, besides those that stopped accepting on their own.
  uint32_t UnreleasedCount() const;
  // max_worker, and room for the replacements of the children leaving at once and for as many let go
  // and still ending (RecyclingSpare() above max_worker): the scoreboard's records, the processes at most.
  unsigned long RecyclingSpare() const;
  unsigned long ChildCapacity() const { return config_.GetMaxWorkerNum() + RecyclingSpare(); }

  // The stop sequence, a state of the main loop: a stop signal starts it; the socket this master made
  // stops taking connections (its file goes), and each pass signals every child (SIGUSR2 for
  // GracefulStopPasses() passes, then SIGTERM, then SIGKILL) and ends a second later, or as soon as the
  // last child is reaped; the loop ends once no child is left.
  struct StopSequence {
    bool started = false;
    bool done = false;
    int passes = 0;
    int signal = SIGUSR2;
    Clock::time_point passEnds{};
  };

  DaemonConfig config_;
  // The first error Init found in the configuration (logged there); Run refuses to start with it.
  std::string configRefusal_;
  std::function<void()> onWorkerStart_;
  std::function<void(int)> onKill_;
  std::function<void(SPMCtrlData&)> onReload_;
  std::function<void()> leaveHandle_;
  HandlerMap handlers_;  // listening descriptor to task handler
  // The listening socket this master made (-1 when it serves passed or the application's descriptors),
  // and whether its socket file is still this master's to remove.
  int ownListenFd_ = -1;
  bool ownsSockFile_ = false;
  // Set only once this process has written the pid file; never set in a child.
  bool ownsPidFile_ = false;
  UniqueFd epollFd_;      // the master's epoll set: the signal descriptor and the status socket
  UniqueFd taskEpollFd_;  // the children's epoll set over several listening descriptors
  UniqueFd signalFd_;
  pid_t signalSender_ = 0;  // who sent the signal ReadSignal read last
  pid_t masterPid_ = 0;      // the master's pid, taken before its first fork: a child checks it is alive
  uint32_t childCount_ = 0;  // children forked and not yet reaped
  time_t lastTimeoutScan_;   // when the task time-outs were last scanned
  StopSequence stop_;
  // A drain under way (StartDrain): what follows it, and when.
  struct Drain {
    bool active = false;
    Clock::time_point ends{};
    std::function<void()> then;
  };
  Drain drain_;
  std::unique_ptr<ScoreBoard> scoreBoard_;
  // The status figures: counters shared with the children (the master and each child slot its own), the
  // status socket served by the master's loop (null when status_path is empty), and when the run started.
  std::unique_ptr<SharedStatusCounters> counters_;
  std::unique_ptr<status::StatusEndpoint> statusEndpoint_;
  time_t startTime_ = 0;
  // While detached and not yet reported: tells the waiting caller how the start-up went.
  std::unique_ptr<Detacher> detacher_;
  // The supervisor's notifications (NOTIFY_SOCKET); the master's only. It holds no descriptor.
  ServiceNotifier notifier_;
  bool served_ = false;  // the last Run got to serving

  // No fork is tried before forkRetryAt_ (the epoch while nothing holds forks back).
  Clock::time_point forkRetryAt_{};
  // Fork back-off: after a failed fork 1 s, doubling with every further failure up to 8 s; it ends with
  // the first fork that succeeds.
  GrowingPause forkBackoff_{std::chrono::seconds(1), std::chrono::seconds(8)};
  // Crash-loop pause: children that fail within a second of their start (see SocketProcessManager) hold
  // forks back for youngDeathPause_ (1 s, doubling with every further such failure up to 30 s); after a
  // pause a single child (the probe) is forked, and once it has lived a second the pause ends and the pool
  // is filled again. Not active while children live.
  GrowingPause youngDeathPause_{std::chrono::seconds(1), std::chrono::seconds(30)};
  Clock::time_point youngDeathPauseSince_{};  // when the current pause began

  // The resource guards (socket_process_manager_guard.cpp): the memory levels against the children's
  // summed anonymous resident memory, measured by the loop every ResourceGuard::kMeasureMillis; the
  // level shared with the children, which stop accepting at the hard level and halve first_byte_timeout
  // at the soft one. Null without memory levels.
  void SetUpResourceGuard();
  void ResourceGuardPass();
  std::unique_ptr<ResourceGuard> guard_;
  std::unique_ptr<SharedGuardLevel> guardLevel_;
  Clock::time_point nextGuardPass_{};
  pid_t probePid_ = 0;                        // the child on trial after a pause; 0 when none is
  std::unordered_map<pid_t, Clock::time_point> childStarts_;  // when each live child was forked
  // Children sent SIGTERM for overrunning a task, until reaped or out of that task: the task (its record's
  // state-change time), when the SIGTERM went, and whether the SIGKILL that follows a child still in the
  // task after the grace (a handler that blocks or ignores SIGTERM) went too. Each goes once per task.
  struct TimeoutEnd {
    time_t taskSince;
    Clock::time_point terminatedAt;
    bool killed;
  };
  std::unordered_map<pid_t, TimeoutEnd> timeoutEnds_;
  // One pass of KillRunningTimeoutProcess: its clocks, and the children found still overrunning (the
  // next timeoutEnds_). Its steps signal under the record's token and leave their messages to `turn`,
  // which logs them once the token is released.
  struct TimeoutScan {
    time_t now;
    Clock::time_point clockNow;
    std::unordered_map<pid_t, TimeoutEnd> stillOverrunning;
  };
  void EndOverrunningTask(pid_t pid, ProcessScoreBoard const& record, TimeoutScan& scan, ScopeGuardList& turn);
  void KillAfterGrace(pid_t pid, TimeoutEnd& end, TimeoutScan const& scan, ScopeGuardList& turn);
  void TerminateForTimeout(pid_t pid, ProcessScoreBoard const& record, TimeoutScan const& scan, ScopeGuardList& turn);
  struct Leaving {
    bool released = false;  // SIGUSR2 sent
  };
  std::unordered_map<pid_t, Leaving> leaving_;                  // children leaving to be replaced
  std::unordered_map<pid_t, Clock::time_point> lifetimeEnds_;  // max_worker_lifetime: when each must go
  std::unordered_map<pid_t, Clock::time_point> requestsSeen_;  // when each child's request was first seen
  Clock::time_point nextMemorySample_{};                        // max_worker_memory_hard
  // Hand-off to a successor; made by the constructor (the successor is resolved before a detach).
  std::unique_ptr<handoff::HandoffDriver> handoff_;
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_SOCKET_PROCESS_MANAGER_PRIVATE_H

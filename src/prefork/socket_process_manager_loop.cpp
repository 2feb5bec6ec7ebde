// The prefork master's one loop: it waits on its epoll set (the signal descriptor and the status socket)
// for at most the time to its next deadline (the next maintenance pass, the end of a drain, the resource
// guard's next pass, the supervisor's watchdog and status, a hand-off's next look, the end of a stop
// pass) and reacts: signals, status requests, maintenance, drain, hand-off, the stop sequence.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "core/debug_switch.h"
#include "prefork/socket_process_manager_private.h"
#include "core/socket_setup.h"
#include "prefork/spm_log.h"

namespace zantdaemon {

namespace {

// A stop pass waits this long for the children it signalled before the next pass.
constexpr std::chrono::seconds kStopPassLength(1);
// Passes of the stop sequence that send SIGUSR2 before it escalates to SIGTERM, then SIGKILL.
constexpr int kGracefulStopPasses = 3;
// Over a socket that defers connections until their first bytes: how long the children serve on after
// it stopped taking connections, before the first pass.
constexpr std::chrono::milliseconds kDeferredHandshakeGrace(200);

// Sends signo to a child; a child that has gone already is skipped silently.
void SignalChild(int pid, int signo) {
  ZD_LOG_TRACE("kill child %d with signal %d", pid, signo);
  errno = 0;
  if (kill(pid, signo) != 0 && errno != ESRCH)
    ZD_LOG_PLAIN(LOG_ERR, "Failed to kill %d with signal %d, [%m]", pid, signo);
  errno = 0;
}

int MsUntil(std::chrono::steady_clock::time_point when) {
  auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

}  // namespace

// While serving: until the next maintenance pass, or earlier for the supervisor. While stopping: until
// the end of the stop pass; the supervisor heard STOPPING=1 last and hears nothing more.
int SocketProcessManagerPrivate::LoopWaitMs(Clock::time_point maintenanceAt) const {
  if (stop_.started) return MsUntil(stop_.passEnds);
  int waitMs = MsUntil(maintenanceAt);
  if (drain_.active) waitMs = std::min(waitMs, MsUntil(drain_.ends));
  if (guard_) waitMs = std::min(waitMs, MsUntil(nextGuardPass_));
  int const notifyMs = notifier_.MsUntilDue();
  if (notifyMs >= 0) waitMs = std::min(waitMs, notifyMs);
  int const handoffMs = handoff_->PollIntervalMs();
  if (handoffMs >= 0) waitMs = std::min(waitMs, handoffMs);
  return waitMs;
}

void SocketProcessManagerPrivate::MainLoop() {
  bool busy = true;
  // The next maintenance pass; the supervisor's watchdog and status may wake the loop earlier.
  Clock::time_point maintenanceAt = Clock::now();
  auto scheduleMaintenance = [&maintenanceAt](int waitMs) {
    maintenanceAt = Clock::now() + std::chrono::milliseconds(waitMs);
  };
  while (!stop_.done) {
    // Checked before every wait, so that no stream of events holds a stop pass open.
    if (stop_.started && Clock::now() >= stop_.passEnds) {
      EndStopPass();
      continue;
    }
    if (drain_.active && Clock::now() >= drain_.ends) {
      EndDrain();
      continue;
    }
    struct epoll_event event;
    memset(&event, 0, sizeof event);
    int const waitMs = LoopWaitMs(maintenanceAt);
    errno = 0;
    int const n = epoll_wait(epollFd_.get(), &event, 1, waitMs);
    if (!stop_.started) notifier_.Tick();
    if (statusEndpoint_) statusEndpoint_->OnTimer();
    if (n < 0) {
      ZD_LOG_ERROR("epoll_wait failed");
      if (!stop_.started) scheduleMaintenance(MaintenanceWaitMs(busy));
      continue;
    }
    if (n > 0 && statusEndpoint_ && event.data.fd == statusEndpoint_->Fd()) {
      statusEndpoint_->OnReadable();
    } else if (n > 0) {
      if (event.data.fd != signalFd_.get()) {
        ZD_LOG_ERROR("known fd job, skip handle");
      } else {
        int signo = 0;
        if (ReadSignal(signo)) DispatchSignal(signo);
      }
      // A signal (an ended child, a reload) is followed by the maintenance at once, even while forks are
      // held back: reaping and time-outs never wait for a fork pause.
      busy = true;
      scheduleMaintenance(0);
    }
    if (guard_ && !stop_.started && Clock::now() >= nextGuardPass_) ResourceGuardPass();
    if (!stop_.started) ServeHandoff();
    // The maintenance runs once its time has come, whatever woke the loop: a steady stream of status
    // requests or signals must not hold back reaping, forking and the time-outs.
    if (stop_.started || Clock::now() < maintenanceAt) continue;
    if (busy) {
      BusyServerMaintenance();
    } else {
      IdleServerMaintenance();
    }
    busy = ChildrenWanted() != 0 && childCount_ < ChildCapacity();
    NotifyPoolStatus();
    scheduleMaintenance(std::min(MaintenanceWaitMs(busy), RecyclingWaitMs()));
  }
}

// One signal from the signal descriptor; false when none was pending (another read took it) or the
// read failed (logged).
bool SocketProcessManagerPrivate::ReadSignal(int& signo) {
  struct signalfd_siginfo info;
  errno = 0;
  ssize_t const got = read(signalFd_.get(), &info, sizeof info);
  bool const ok = got == static_cast<ssize_t>(sizeof info);
  if (ok) {
    signo = static_cast<int>(info.ssi_signo);
    signalSender_ = static_cast<pid_t>(info.ssi_pid);
  } else if (!(got < 0 && errno == EAGAIN)) {
    ZD_LOG_ERROR("read signal info fail");
  }
  errno = 0;
  return ok;
}

// While serving every signal has its action; once a stop has begun only an ended child matters (it may
// end the stop pass early), and the rest are dropped, a second stop signal included.
void SocketProcessManagerPrivate::DispatchSignal(int signo) {
  if (stop_.started) {
    if (signo == SIGCHLD) {
      ChildProcessBury();
      if (childCount_ == 0) EndStopPass();
    }
    return;
  }
  switch (signo) {
    case SIGHUP:
      ReloadHandler();
      break;
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
      if (drain_.active) {
        ZD_LOG_INFO("A second stop signal ends the drain");
        EndDrain();
      } else if (config_.GetDrainDelayMs() != 0) {
        StartDrain([this, signo] { BeginStop(signo); });
      } else {
        BeginStop(signo);
      }
      break;
    case SIGUSR1:
      ToggleDebug();
      break;
    case SIGCHLD:
      // The busy maintenance that follows reaps the child.
      break;
    case SIGUSR2:
      // From a child leaving to be replaced (its quota, max_worker_memory): the maintenance that
      // follows forks the replacement and lets the child go once it serves. From anyone else: reported,
      // unless handoff_signal makes it the hand-off's trigger. (A replacement's first accept sends one
      // too: the child it replaces may go.)
      if (childStarts_.count(signalSender_) != 0) break;
      if (handoff_->BySignal()) {
        handoff_->Request("SIGUSR2");
        break;
      }
      errno = 0;
      ZD_LOG_ERROR("Read unexpected signal, %u", static_cast<unsigned>(signo));
      break;
    default:
      errno = 0;
      ZD_LOG_ERROR("Read unexpected signal, %u", static_cast<unsigned>(signo));
      break;
  }
}

void SocketProcessManagerPrivate::ToggleDebug() {
  SPMDebugger::debug = !SPMDebugger::debug;
  // ENABLE_DEBUG follows, for the children forked from now on.
  debug::Set(SPMDebugger::debug);
}

// The supervisor's status line (NOTIFY_SOCKET) from the pool's counts.
void SocketProcessManagerPrivate::NotifyPoolStatus() {
  if (!notifier_.Enabled()) return;
  GlobalScoreBoard const* global = scoreBoard_->GetGlobalScoreBoard();
  notifier_.SetStatus("workers " + std::to_string(childCount_) + ", busy " + std::to_string(global->GetActive()) +
                      ", idle " + std::to_string(global->GetIdle()));
}

void SocketProcessManagerPrivate::SignalEveryChild(int signo) {
  for (auto const& entry : scoreBoard_->GetPidProcScoreBoardMap()) SignalChild(entry.first, signo);
}

void SocketProcessManagerPrivate::ReloadHandler() {
  ZD_LOG_TRACE("Process reloading");
  ZD_LOG_INFO("SIGHUP: every child is replaced once its current task is done");
  notifier_.Reloading();
  SignalEveryChild(SIGUSR2);
  counters_->Get().Add(kReplacedReload, TakeForReload());
  SPMCtrlData control;
  if (onReload_) onReload_(control);
  ZD_LOG_TRACE("Process reloaded");
  notifier_.Ready(false);
}

// ---- drain_delay, then the stop sequence ----

void SocketProcessManagerPrivate::StartDrain(std::function<void()> then) {
  unsigned long const delayMs = config_.GetDrainDelayMs();
  drain_.active = true;
  drain_.ends = Clock::now() + std::chrono::milliseconds(delayMs);
  drain_.then = std::move(then);
  if (statusEndpoint_) statusEndpoint_->SetReadiness(status::StatusEndpoint::Readiness::kDraining);
  errno = 0;
  ZD_LOG_INFO("Draining for %lu ms before the stop: still accepting, GET /ready answers 503", delayMs);
}

void SocketProcessManagerPrivate::EndDrain() {
  std::function<void()> then = std::move(drain_.then);
  drain_ = Drain();
  if (then) then();
}
// ---- hand-off to a successor ----

void SocketProcessManagerPrivate::ServeHandoff() {
  if (char const* source = handoff_->TakeRequest()) {
    ZD_LOG_INFO("Hand-off asked for by %s", source);
    notifier_.Reloading();
    std::vector<handoff::Listener> listeners;
    for (auto const& entry : handlers_) listeners.push_back({entry.first, "listen"});
    if (statusEndpoint_) listeners.push_back({statusEndpoint_->ListenFd(), "status"});
    if (!handoff_->Start(listeners)) notifier_.Ready(false);
  }
  switch (handoff_->Poll()) {
    case handoff::HandoffDriver::Step::kReady:
      HandOver(handoff_->ReadyPid());
      break;
    case handoff::HandoffDriver::Step::kRolledBack:
      notifier_.Ready(false);
      break;
    case handoff::HandoffDriver::Step::kNone:
      break;
  }
}

// The successor serves on the same sockets: this master names it to the supervisor and in the pid file,
// leaves it the socket files and the status socket, and ends once its children finished their tasks.
// The listening sockets are neither shut nor filtered (they are the successor's now): only closed.
void SocketProcessManagerPrivate::HandOver(pid_t successor) {
  notifier_.HandedOver(successor);
  if (handoff::SwitchPidFile(config_.GetPidPath(), successor)) {
    handoff::NotePidFileHandedOver();
    ownsPidFile_ = false;
  }
  ownsSockFile_ = false;
  if (statusEndpoint_) {
    statusEndpoint_->Abandon();
    statusEndpoint_.reset();
  }
  ZD_LOG_INFO("Hand-off: stopped accepting; pid file and supervisor name successor %d", static_cast<int>(successor));
  handoff_->Completed();
  DrainBeforeHandoffExit();
  ZD_LOG_INFO("Hand-off complete: successor %d serves; this master ends once its children are done",
              static_cast<int>(successor));
}

void SocketProcessManagerPrivate::DrainBeforeHandoffExit() {
  stop_.started = true;
  if (childCount_ == 0) {
    stop_.done = true;
    return;
  }
  StartStopPass();
}

// ---- the stop sequence ----

void SocketProcessManagerPrivate::BeginStop(int signo) {
  handoff_->Cancel("the master stops");
  stop_.started = true;
  if (statusEndpoint_) statusEndpoint_->SetReadiness(status::StatusEndpoint::Readiness::kStopping);
  notifier_.Stopping();
  if (onKill_) onKill_(signo);
  bool const handshakesPending = StopListening();
  if (childCount_ == 0) {
    stop_.done = true;
    return;
  }
  if (handshakesPending) {
    // The children serve on for a moment, so that the connections whose first bytes are on their way
    // are queued and served before the first request to leave.
    stop_.passEnds = Clock::now() + kDeferredHandshakeGrace;
    return;
  }
  StartStopPass();
}

// Before the children are asked to leave: the socket this master made takes no new connection (its
// file goes at once, so that a restart can bind), while the ones queued stay for the children, which
// take what is queued before they leave (SocketProcessor). The last child's close then resets nothing.
// Passed sockets and the application's descriptors are left as they are: their owner keeps them open.
// True when the socket defers its connections until their first bytes (TCP_DEFER_ACCEPT): handshakes
// completed by clients that are about to send are not queued yet.
bool SocketProcessManagerPrivate::StopListening() {
  if (ownsSockFile_) unlink(config_.GetSockPath().c_str());
  ownsSockFile_ = false;
  if (ownListenFd_ == -1 || !io::StopTakingConnections(ownListenFd_)) return false;
  return config_.GetSockType() != "domain" && config_.GetFirstByteTimeout() != 0;
}

// The graceful part of a stop lasts kGracefulStopPasses seconds, or stop_timeout seconds when that is
// longer: one SIGUSR2 pass a second.
int SocketProcessManagerPrivate::GracefulStopPasses() const {
  unsigned long const stopTimeout = config_.GetStopTimeout();
  return stopTimeout > static_cast<unsigned long>(kGracefulStopPasses)
             ? static_cast<int>(std::min<unsigned long>(stopTimeout, INT_MAX))
             : kGracefulStopPasses;
}

void SocketProcessManagerPrivate::StartStopPass() {
  ZD_LOG_TRACE("Reamin worker %d", static_cast<int>(childCount_));
  if (stop_.passes < GracefulStopPasses()) {
    ++stop_.passes;
  } else {
    if (stop_.signal == SIGUSR2 && config_.GetStopTimeout() != 0) {
      errno = 0;
      ZD_LOG_ERROR("Stop time-out of %lu seconds reached, ending the running tasks", config_.GetStopTimeout());
    }
    stop_.signal = stop_.signal == SIGUSR2 ? SIGTERM : SIGKILL;
  }
  SignalEveryChild(stop_.signal);
  stop_.passEnds = Clock::now() + kStopPassLength;
}

void SocketProcessManagerPrivate::EndStopPass() {
  ChildProcessBury();
  ZD_LOG_TRACE("Reamin worker %d", static_cast<int>(childCount_));
  if (childCount_ == 0) {
    stop_.done = true;
  } else {
    StartStopPass();
  }
}

}  // namespace zantdaemon

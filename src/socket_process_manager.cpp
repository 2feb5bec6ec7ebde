// The prefork master: start-up, main loop, pool maintenance and signal handling.
#include "socket_process_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "internal/config_check.h"
#include "internal/config_paths.h"
#include "internal/debug_switch.h"
#include "internal/process_identity.h"
#include "internal/signals.h"
#include "internal/socket_process_manager_private.h"
#include "internal/socket_setup.h"
#include "internal/spm_log.h"
#include "internal/task_probe.h"
#include "scope_guard.h"
#include "socket_processor.h"
#include "zantcore.h"

namespace zantdaemon {

namespace {

constexpr int kListenBacklog = 1024;
// The idle mode checks the pool once a second.
constexpr int kIdleTickMs = 1000;
// A child that fails younger than this is part of a crash loop: its replacement waits for the growing
// crash-loop pause (SocketProcessManagerPrivate::youngDeathPause).
constexpr std::chrono::milliseconds kYoungChildAge{1000};
// An idle child that never served a task is retired only after this long in its state.
constexpr double kUnusedIdleChildLifetimeSec = 600;
// Passes of the stop handler that send SIGUSR2 before it escalates to SIGTERM, then SIGKILL.
constexpr int kGracefulStopPasses = 3;

void NoOpSignalHandler(int) {}

sigset_t MasterSignals() {
  return signals::SignalSet({SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD, SIGHUP});
}

// Signals still pending when the master stops were meant for the loop that just ended; delivered after
// the unblock they would end the process (a second SIGTERM, say) before Run can return.
void DiscardPendingSignals(sigset_t const& set) {
  struct timespec const noWait = {0, 0};
  while (sigtimedwait(&set, nullptr, &noWait) > 0) {
  }
  errno = 0;
}

bool MakeNonBlocking(int fd) {
  errno = 0;
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) {
    ZD_LOG_ERROR("failed to fcntl");
    return false;
  }
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
    ZD_LOG_ERROR("failed to set nonblock");
    return false;
  }
  return true;
}

bool AddForInput(int epollFd, int fd) {
  struct epoll_event event;
  memset(&event, 0, sizeof event);
  event.events = EPOLLIN;
  event.data.fd = fd;
  return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

void CloseAndForget(int& fd) {
  if (fd != -1) {
    close(fd);
    fd = -1;
  }
}

void SleepOneSecond() {
  struct timespec remaining = {1, 0};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
  errno = 0;
}

// Over TCP, first_byte_timeout lets the kernel keep a new connection from the children until its first
// bytes arrive (TCP_DEFER_ACCEPT), so that silent clients occupy no child. The kernel hands one over that
// is still silent once the limit has passed (rounded up to its retransmission steps). A unix socket has
// no such option: there the setting does not apply.
void DeferAcceptUntilFirstByte(int fd, DaemonConfig const& config) {
  unsigned long const limit = config.GetFirstByteTimeout();
  if (limit == 0 || config.GetSockType() == "domain") return;
  int const seconds = limit > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(limit);
  errno = 0;
  if (setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) != 0) {
    ZD_LOG_ERROR("Failed to defer accepting until the first byte");
  }
}

// The listening socket that the configuration describes, or -1 (logged).
int CreateSocket(DaemonConfig const& config) {
  int fd = io::CreateBoundSocket(config);
  if (fd < 0) return -1;
  ScopeGuardList guards(true);
  guards.OnFailure([fd] { close(fd); });
  DeferAcceptUntilFirstByte(fd, config);
  if (listen(fd, kListenBacklog) != 0) {
    ZD_LOG_ERROR("Failed to listen");
    return -1;
  }
  guards.SetFailed(false);
  return fd;
}

// Sends signo to a child; a child that has gone already is skipped silently.
void SignalChild(int pid, int signo) {
  ZD_LOG_TRACE("kill child %d with signal %d", pid, signo);
  errno = 0;
  if (kill(pid, signo) != 0 && errno != ESRCH)
    ZD_LOG_PLAIN(LOG_ERR, "Failed to kill %d with signal %d, [%m]", pid, signo);
  errno = 0;
}

// How one reaped child ended, at the priority that tells whether it was expected.
void LogChildEnd(int pid, int status, ProcessScoreBoard const* record, bool stopping) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code != 0) {
      ZD_LOG_PLAIN(LOG_ERR, "child %d exited with code %d", pid, code);
    } else if (record != nullptr) {
      ZD_LOG_TRACE("child %d exited normally, status %u", pid, static_cast<unsigned>(record->GetStatus()));
    } else {
      ZD_LOG_TRACE("child %d exited normally", pid);
    }
  } else if (WIFSIGNALED(status)) {
    int signo = WTERMSIG(status);
    char const* core = WCOREDUMP(status) ? " - core dumped" : "";
    bool expected = signo == SIGUSR2 || (signo == SIGTERM && stopping);
    if (expected) {
      ZD_LOG_TRACE("child %d exited with signal %d%s", pid, signo, core);
    } else {
      ZD_LOG_PLAIN(LOG_ERR, "child %d exited with signal %d%s", pid, signo, core);
    }
  }
}

// True when a child ended by a failure of its own: an exit status other than 0, an exit without the
// child's own leaving step (a callback that called exit), or a signal that it did not get from the master
// or an operator's kill (SIGUSR2, SIGTERM and SIGKILL come from outside and say nothing about a start).
bool FailedOnItsOwn(int status, ProcessScoreBoard const* record) {
  if (WIFEXITED(status)) return WEXITSTATUS(status) != 0 || record == nullptr || record->GetStatus() != PROCESS_EXITING;
  if (!WIFSIGNALED(status)) return false;
  int const signo = WTERMSIG(status);
  return signo != SIGUSR2 && signo != SIGTERM && signo != SIGKILL;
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

}  // namespace

// ---- construction and callbacks ----

SocketProcessManager::SocketProcessManager() = default;
SocketProcessManager::~SocketProcessManager() = default;

void SocketProcessManager::Init(DaemonConfig const& config) {
  Init(DaemonConfig(config));
}

void SocketProcessManager::Init(DaemonConfig&& config) {
  // Relative paths mean what they meant here, not under "/" after a detach.
  d_ = std::make_shared<SocketProcessManagerPrivate>(config::WithAbsolutePaths(config));
  identity::ApplyLogSettings(d_->config);
  config::ConfigReport const report = config::ReportConfigAtInit(d_->config, config::ServerModel::kPrefork);
  if (report.Refused()) d_->configRefusal = report.errors.front();
  if (getenv("ENABLE_DEBUG") != nullptr) SPMDebugger::debug = true;
}

bool SocketProcessManager::IsInitialised() const {
  if (d_) return true;
  ZD_LOG_PLAIN(LOG_ERR, "SPM is not initialised");
  return false;
}

void SocketProcessManager::onWorkerStartHandler(std::function<void()> const& handler) {
  if (IsInitialised()) d_->onWorkerStart = handler;
}

void SocketProcessManager::onKillHandler(std::function<void(int)> const& handler) {
  if (IsInitialised()) d_->onKill = handler;
}

void SocketProcessManager::onReloadHandler(std::function<void(SPMCtrlData&)> const& handler) {
  if (IsInitialised()) d_->onReload = handler;
}

// ---- start-up ----

namespace {

// The first clean-up of both Run forms: the pid file goes, but only when this process wrote it.
void RemovePidFileAtEnd(ScopeGuardList& guards, std::shared_ptr<SocketProcessManagerPrivate> const& d) {
  guards.Always([d] {
    if (d->ownsPidFile) unlink(d->config.GetPidPath().c_str());
  });
}

}  // namespace

bool SocketProcessManager::CheckConfig() const {
  DaemonConfig const& config = d_->config;
  bool good = true;
  if (!config.IsGood()) {
    ZD_LOG_PLAIN(LOG_ERR, "SPM config is broken");
    good = false;
  } else if (config.GetMode() != "prefork") {
    ZD_LOG_PLAIN(LOG_ERR, "SPM only support prefork mode");
    good = false;
  }
  if (!d_->configRefusal.empty()) {
    ZD_LOG_PLAIN(LOG_ERR, "SPM config is refused: %s", d_->configRefusal.c_str());
    good = false;
  }
  if (!good) {
    errno = 0;
    ZD_LOG_ERROR("Invalid config");
  }
  return good;
}

bool SocketProcessManager::Detach() {
  switch (ClaimPidFile(d_->config.GetPidPath(), &d_->detacher)) {
    case PidFileClaim::kClaimed:
      d_->ownsPidFile = true;
      return true;
    case PidFileClaim::kDetachFailed:
      ZD_LOG_ERROR("Failed to daemonize, %m");
      return false;
    case PidFileClaim::kPidFileFailed:
      exit(0);
    case PidFileClaim::kInvalidPath:
    case PidFileClaim::kAlive:
      break;
  }
  return false;
}

// The start shared by both Run forms once their own checks passed: the trace lines and, when configured,
// the detach with its pid file.
bool SocketProcessManager::BeginRun() {
  ZD_LOG_TRACE("SPM run start");
  ZD_LOG_TRACE("SPM daemon start");
  if (d_->config.GetIsDaemonize() && !Detach()) {
    errno = 0;
    ZD_LOG_ERROR("Failed to run as daemon");
    return false;
  }
  identity::NameProcess("master");
  return true;
}

// After the clean-ups of a Run form: a detached master that has not reported a successful start-up
// reports failure now, and ends instead of returning.
void SocketProcessManager::FinishRun() {
  if (d_->detacher) {
    d_->detacher->Report(false);
    d_->detacher.reset();
  }
  if (d_->config.GetIsDaemonize()) exit(0);
}

void SocketProcessManager::Run(TaskHandler const& handler) {
  if (!IsInitialised()) return;
  if (!handler) {
    ZD_LOG_PLAIN(LOG_ERR, "No runner given");
    return;
  }
  if (!CheckConfig()) return;
  // A socket passed by socket activation is taken before a detach: LISTEN_PID names this process.
  int passedFd = -1;
  bool const passed = io::TakePassedListeningSocket(d_->config.GetSockType(), passedFd);
  if (passed && passedFd == -1) return;
  // Refused before anything exists, the pid file included.
  if (!passed && !io::CheckDomainSocketPath(d_->config)) return;
  if (!BeginRun()) return;
  {
    std::shared_ptr<SocketProcessManagerPrivate> d = d_;
    ScopeGuardList guards(false);
    RemovePidFileAtEnd(guards, d);
    ZD_LOG_TRACE("SPM listen start");
    int fd = passed ? passedFd : CreateSocket(d->config);
    if (fd >= 0) {
      // Only a socket file this master bound is removed at the end; the children never get here.
      bool const ownsSockFile = !passed && d->config.GetSockType() == "domain";
      d->handlers[fd] = handler;
      guards.Always([d, fd, ownsSockFile] {
        close(fd);
        if (ownsSockFile) unlink(d->config.GetSockPath().c_str());
        d->handlers.clear();
      });
      Run();
    }
  }
  FinishRun();
}

void SocketProcessManager::Run(HandlerMap const& handlers) {
  if (!IsInitialised()) return;
  if (handlers.empty()) {
    ZD_LOG_PLAIN(LOG_ERR, "No fd runner pair found");
    return;
  }
  if (!CheckConfig()) return;
  if (!BeginRun()) return;
  {
    std::shared_ptr<SocketProcessManagerPrivate> d = d_;
    ScopeGuardList guards(false);
    RemovePidFileAtEnd(guards, d);
    auto empty = std::find_if(handlers.begin(), handlers.end(), [](auto const& entry) { return !entry.second; });
    if (empty != handlers.end()) ZD_LOG_PLAIN(LOG_ERR, "Invalid runner found");
    // The descriptors stay the application's: only the map is dropped at the end.
    d->handlers = handlers;
    guards.Always([d] { d->handlers.clear(); });
    Run();
  }
  FinishRun();
}

bool SocketProcessManager::HasServed() const {
  return d_ && d_->served;
}

void SocketProcessManager::Run() {
  SocketProcessManagerPrivate& d = *d_;
  ScopeGuardList guards(false);
  d.stopping = false;
  d.served = false;

  if (d.handlers.size() > 1) {
    ZD_LOG_TRACE("Init task epoll");
    if (!InitTaskEpoll()) {
      ZD_LOG_ERROR("Failed to create taskEpollfd");
      return;
    }
    guards.Always([&d] { CloseAndForget(d.taskEpollFd); });
  }

  ZD_LOG_TRACE("SPM shm init");
  d.scoreBoard.reset(new ScoreBoard(static_cast<unsigned int>(d.config.GetMaxWorkerNum())));
  guards.Always([&d] { d.scoreBoard.reset(); });
  if (!d.scoreBoard->IsOk()) {
    errno = 0;
    ZD_LOG_ERROR("Failed to init score board");
    return;
  }
  // Counted from this run's start; kept after it for a last Snapshot().
  d.counters.reset(new SharedStatusCounters());
  d.startTime = time(nullptr);

  ZD_LOG_TRACE("SPM reg event");
  errno = 0;
  d.epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (d.epollFd == -1) {
    ZD_LOG_ERROR("Failed to create epoll");
    return;
  }
  guards.Always([&d] { CloseAndForget(d.epollFd); });

  ZD_LOG_TRACE("SPM signal handling");
  // SIGCHLD gets a handler, not the ignore disposition: ended children must stay for waitpid.
  signals::SetDisposition(SIGPIPE, SIG_IGN);
  signals::SetDisposition(SIGCHLD, &NoOpSignalHandler);
  guards.Always([] {
    signals::SetDisposition(SIGPIPE, SIG_DFL);
    signals::SetDisposition(SIGCHLD, SIG_DFL);
  });

  sigset_t const masterSignals = MasterSignals();
  if (!signals::BlockSignals(masterSignals)) {
    ZD_LOG_ERROR("Failed to block signal");
    return;
  }
  guards.Always([masterSignals] {
    DiscardPendingSignals(masterSignals);
    if (!signals::UnblockSignals(masterSignals)) ZD_LOG_ERROR("Failed to block signal");
  });

  d.signalFd = signalfd(-1, &masterSignals, SFD_CLOEXEC);
  if (d.signalFd == -1) {
    ZD_LOG_ERROR("Failed to create signalfd");
    return;
  }
  guards.Always([&d] { CloseAndForget(d.signalFd); });
  if (!MakeNonBlocking(d.signalFd)) {
    ZD_LOG_ERROR("Failed to set signalfd non block");
    return;
  }
  if (!AddForInput(d.epollFd, d.signalFd)) {
    ZD_LOG_ERROR("Failed to create epoll_ctl");
    return;
  }
  guards.Always([&d] { d.statusEndpoint.reset(); });
  if (!OpenStatusEndpoint()) return;

  // The start-up is complete: a caller waiting for the detached master may exit now (before the first
  // fork, so that no child inherits the report channel).
  if (d.detacher) {
    d.detacher->Report(true);
    d.detacher.reset();
  }

  ZD_LOG_TRACE("SPM start to fork child");
  d.masterPid = getpid();
  MakeChildProcess(true);
  d.served = true;
  d.notifier.ReadEnvironment();
  d.notifier.Ready(d.config.GetIsDaemonize());
  NotifyPoolStatus();
  ZD_LOG_TRACE("SPM main loop start");
  MainLoop();
}

// The status socket, when configured, in the master's epoll set.
bool SocketProcessManager::OpenStatusEndpoint() {
  SocketProcessManagerPrivate& d = *d_;
  if (!status::OpenConfiguredEndpoint(
          d.config, [this] { return Snapshot(); }, d.statusEndpoint))
    return false;
  if (d.statusEndpoint && !AddForInput(d.epollFd, d.statusEndpoint->Fd())) {
    ZD_LOG_ERROR("Failed to create epoll_ctl");
    return false;
  }
  return true;
}

bool SocketProcessManager::InitTaskEpoll() {
  SocketProcessManagerPrivate& d = *d_;
  ScopeGuardList guards(true);
  errno = 0;
  d.taskEpollFd = epoll_create1(EPOLL_CLOEXEC);
  if (d.taskEpollFd == -1) {
    ZD_LOG_ERROR("Failed to create epoll");
    return false;
  }
  guards.OnFailure([&d] { CloseAndForget(d.taskEpollFd); });
  for (auto const& entry : d.handlers) {
    if (!MakeNonBlocking(entry.first)) {
      ZD_LOG_ERROR("Failed to set listen fd non block");
      return false;
    }
    if (!AddForInput(d.taskEpollFd, entry.first)) {
      ZD_LOG_ERROR("Failed to create epoll_ctl");
      return false;
    }
  }
  guards.SetFailed(false);
  return true;
}

// ---- main loop ----

// How long the loop may sleep before its next maintenance: at once while children are needed, unless
// forking is backing off after a failure; a second when the pool is in shape.
int SocketProcessManager::MainLoopWaitMs(bool busy) {
  if (!busy) return kIdleTickMs;
  if (!ForkIsBackingOff()) return 0;
  auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(d_->forkRetryAt - std::chrono::steady_clock::now());
  // While forks are held back the other maintenance (time-outs) still runs once a second.
  return static_cast<int>(std::min<long long>(std::max<long long>(1, remaining.count()), kIdleTickMs));
}

void SocketProcessManager::NotifyPoolStatus() {
  SocketProcessManagerPrivate& d = *d_;
  if (!d.notifier.Enabled()) return;
  GlobalScoreBoard const* global = d.scoreBoard->GetGlobalScoreBoard();
  d.notifier.SetStatus("workers " + std::to_string(d.childCount) + ", busy " + std::to_string(global->GetActive()) +
                       ", idle " + std::to_string(global->GetIdle()));
}

void SocketProcessManager::MainLoop() {
  using Clock = std::chrono::steady_clock;
  SocketProcessManagerPrivate& d = *d_;
  if (d.stopping) return;
  bool busy = true;
  // The next maintenance pass; the supervisor's watchdog and status may wake the loop earlier.
  Clock::time_point maintenanceAt = Clock::now();
  auto scheduleMaintenance = [&maintenanceAt](int waitMs) {
    maintenanceAt = Clock::now() + std::chrono::milliseconds(waitMs);
  };
  for (;;) {
    struct epoll_event event;
    memset(&event, 0, sizeof event);
    auto untilMaintenance = std::chrono::duration_cast<std::chrono::milliseconds>(maintenanceAt - Clock::now());
    int waitMs = static_cast<int>(std::max<long long>(0, untilMaintenance.count()));
    int const notifyMs = d.notifier.MsUntilDue();
    if (notifyMs >= 0) waitMs = std::min(waitMs, notifyMs);
    errno = 0;
    int n = epoll_wait(d.epollFd, &event, 1, waitMs);
    d.notifier.Tick();
    if (d.statusEndpoint) d.statusEndpoint->OnTimer();
    if (n == 0) {
      if (Clock::now() < maintenanceAt) continue;  // woken for the supervisor only
      if (busy) {
        BusyServerMaintenance();
      } else {
        IdleServerMaintenance();
      }
      int need = ExpectChildNumNeedToFork();
      if (d.stopping) return;
      NotifyPoolStatus();
      busy = need != 0;
      scheduleMaintenance(MainLoopWaitMs(busy));
      continue;
    }
    if (n < 0) {
      ZD_LOG_ERROR("epoll_wait failed");
      if (d.stopping) return;
      scheduleMaintenance(MainLoopWaitMs(busy));
      continue;
    }
    if (event.data.fd == d.signalFd) {
      struct signalfd_siginfo info;
      errno = 0;
      ssize_t got = read(d.signalFd, &info, sizeof info);
      if (got == static_cast<ssize_t>(sizeof info)) {
        DispatchSignal(static_cast<int>(info.ssi_signo));
      } else if (!(got < 0 && errno == EAGAIN)) {
        ZD_LOG_ERROR("read signal info fail");
      }
      errno = 0;
    } else if (d.statusEndpoint && event.data.fd == d.statusEndpoint->Fd()) {
      // Served between two maintenance passes, which keep their pace however often clients ask.
      d.statusEndpoint->OnReadable();
      continue;
    } else {
      ZD_LOG_ERROR("known fd job, skip handle");
    }
    if (d.stopping) return;
    // A signal (an ended child, a reload) is followed by the maintenance at once, even while forks are
    // held back: reaping and time-outs never wait for a fork pause.
    busy = true;
    scheduleMaintenance(0);
  }
}

void SocketProcessManager::DispatchSignal(int signo) {
  switch (signo) {
    case SIGHUP:
      ReloadHandler();
      break;
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
      KillHandler(signo);
      break;
    case SIGUSR1:
      ToggleDebug();
      break;
    case SIGCHLD:
      // The busy maintenance that follows reaps the child.
      break;
    default:
      errno = 0;
      ZD_LOG_ERROR("Read unexpected signal, %u", static_cast<unsigned>(signo));
      break;
  }
}

void SocketProcessManager::ToggleDebug() {
  SPMDebugger::debug = !SPMDebugger::debug;
  // ENABLE_DEBUG follows, for the children forked from now on.
  debug::Set(SPMDebugger::debug);
}

// ---- pool maintenance ----

int SocketProcessManager::ExpectChildNumNeedToFork() {
  SocketProcessManagerPrivate& d = *d_;
  uint32_t const maxWorker = static_cast<uint32_t>(d.config.GetMaxWorkerNum());
  uint32_t const minWorker = static_cast<uint32_t>(d.config.GetMinWorkerNum());
  uint32_t const minFree = static_cast<uint32_t>(d.config.GetMinFreeWorkerNum());
  uint32_t const maxFree = static_cast<uint32_t>(d.config.GetMaxFreeWorkerNum());
  if (d.childCount == maxWorker) return 0;
  GlobalScoreBoard const* global = d.scoreBoard->GetGlobalScoreBoard();
  uint32_t const idle = static_cast<uint32_t>(global->GetIdle());
  ZD_LOG_TRACE("worker process total %u, idle %u, active %u", d.childCount, idle,
               static_cast<unsigned>(global->GetActive()));
  uint32_t const need = idle < minFree ? maxFree - idle : 0;
  if (d.childCount + need > maxWorker) return static_cast<int>(maxWorker - d.childCount);
  if (d.childCount + need < minWorker) return static_cast<int>(minWorker - d.childCount);
  return static_cast<int>(need);
}

bool SocketProcessManager::ForkIsBackingOff() const {
  return std::chrono::steady_clock::now() < d_->forkRetryAt;
}

int SocketProcessManager::LimitForksInCrashLoop(int wanted) {
  SocketProcessManagerPrivate& d = *d_;
  if (!d.youngDeathPause.Active()) return wanted;
  if (d.probePid == 0) return std::min(wanted, 1);
  auto started = d.childStarts.find(d.probePid);
  if (started == d.childStarts.end()) {
    d.probePid = 0;
    return std::min(wanted, 1);
  }
  if (std::chrono::steady_clock::now() - started->second < kYoungChildAge) {
    d.forkRetryAt = std::max(d.forkRetryAt, started->second + kYoungChildAge);
    return 0;
  }
  EndCrashLoopPause();
  return wanted;
}

void SocketProcessManager::EndCrashLoopPause() {
  SocketProcessManagerPrivate& d = *d_;
  ZD_LOG_TRACE("child %d lived on, children start normally again", d.probePid);
  d.youngDeathPause.Reset();
  d.probePid = 0;
}

void SocketProcessManager::NoteYoungDeath(int pid, std::chrono::steady_clock::time_point started) {
  SocketProcessManagerPrivate& d = *d_;
  // A child forked before the current pause began was counted in it already.
  if (d.youngDeathPause.Active() && started < d.youngDeathPauseSince) return;
  d.youngDeathPause.Grow();
  auto const now = std::chrono::steady_clock::now();
  d.youngDeathPauseSince = now;
  d.probePid = 0;
  d.forkRetryAt = std::max(d.forkRetryAt, now + d.youngDeathPause.Current());
  ZD_LOG_PLAIN(LOG_WARNING, "child %d failed within a second of its start, next child in %lld s", pid,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(d.youngDeathPause.Current()).count()));
}

void SocketProcessManager::MakeChildProcess(bool initial) {
  SocketProcessManagerPrivate& d = *d_;
  int n = initial ? static_cast<int>(d.config.GetMinWorkerNum()) : ExpectChildNumNeedToFork();
  ZD_LOG_TRACE("Expected to fork %d child", n);
  if (n == 0) {
    uint32_t const maxWorker = static_cast<uint32_t>(d.config.GetMaxWorkerNum());
    if (d.childCount == maxWorker &&
        static_cast<uint32_t>(d.scoreBoard->GetGlobalScoreBoard()->GetActive()) == maxWorker) {
      ZD_LOG_PLAIN(LOG_WARNING, "The maximum number of processes has been reached. Consider increase 'max_worker'");
    }
    return;
  }
  if (n < 0) return;
  // After a failed fork (a process limit, memory) or a crash loop the next attempt waits for the pause.
  if (!initial && ForkIsBackingOff()) return;
  if (!initial) n = LimitForksInCrashLoop(n);

  GlobalScoreBoard* global = d.scoreBoard->GetGlobalScoreBoard();
  for (int i = 0; i < n; ++i) {
    ProcessScoreBoard* record = d.scoreBoard->ProcScoreboardAcquire();
    if (record == nullptr) {
      ZD_LOG_PLAIN(LOG_ERR, "No proc shm resource remain");
      return;
    }
    record->SetStatus(PROCESS_STARTING);  // no child owns the record yet: no token needed
    global->AcquireToken(false, -1);
    global->Update(0, 1, GlobalScoreBoard::ACTION_ADD);
    global->ReleaseToken();

    errno = 0;
    pid_t pid = fork();
    if (pid < 0) {
      ZD_LOG_ERROR("fork() failed");
      d.counters->Get().Add(kWorkerStartFailures);
      d.scoreBoard->ProcScoreboardReleaseWithNoPidBidding();
      global->AcquireToken(false, -1);
      global->Update(0, -1, GlobalScoreBoard::ACTION_ADD);
      global->ReleaseToken();
      d.forkRetryAt = std::chrono::steady_clock::now() + d.forkBackoff.Grow();
      return;
    }
    if (pid == 0) BecomeChild(record);
    d.forkBackoff.Reset();
    auto const now = std::chrono::steady_clock::now();
    d.childStarts[pid] = now;
    if (d.youngDeathPause.Active()) {
      // The probe of a crash loop: the pool is filled only once it has lived.
      d.probePid = pid;
      d.forkRetryAt = now + kYoungChildAge;
    }
    ++d.childCount;
    d.scoreBoard->BindProcScoreboardWithPid(pid);
    ZD_LOG_TRACE("child %d started", pid);
  }
}

// In the new child: tie its life to the master's, give up what belongs to the master, then serve until
// the child ends.
void SocketProcessManager::BecomeChild(ProcessScoreBoard* record) {
  fflush(nullptr);
  identity::NameProcess("worker");
  std::shared_ptr<SocketProcessManagerPrivate> d = d_;
  EndWithMaster(d->masterPid);
  // Held by a child, these would outlive a killed master: its pid file would stay locked ("alive") and
  // a program that the application starts would inherit them.
  d->ownsPidFile = false;
  ZantCProcPidFileForget();
  CloseAndForget(d->epollFd);
  CloseAndForget(d->signalFd);
  if (d->statusEndpoint) d->statusEndpoint->Abandon();
  d->counters->GiveUpOwnership();
  if (d->onWorkerStart) RunWorkerStartHandler(d->onWorkerStart);
  if (d->scoreBoard && d->scoreBoard->IsOk()) d->scoreBoard->GiveUpOwnerShip();
  {
    SocketProcessor processor(d->config, d->taskEpollFd, d->handlers, d->scoreBoard->GetGlobalScoreBoard(), record);
    processor.SetStatusCounters(&d->counters->Get());
    record->SetPid();
    // The master's state goes; the scoreboard object goes with it without unmapping the region.
    d_.reset();
    d.reset();
    processor.Run();
  }
  _exit(0);
}

void SocketProcessManager::BusyServerMaintenance() {
  SocketProcessManagerPrivate& d = *d_;
  long const timeout = d.config.GetWorkerTimeout();
  if (timeout != 0 && difftime(time(nullptr), d.lastTimeoutScan) > static_cast<double>(timeout)) {
    KillRunningTimeoutProcess();
  }
  ChildProcessBury();
  MakeChildProcess(false);
}

void SocketProcessManager::IdleServerMaintenance() {
  SocketProcessManagerPrivate& d = *d_;
  KillRunningTimeoutProcess();
  d.scoreBoard->SyncProcStatusCacheRecord(-1);
  MakeChildProcess(false);
  if (static_cast<uint32_t>(d.scoreBoard->GetGlobalScoreBoard()->GetIdle()) <=
      static_cast<uint32_t>(d.config.GetMinFreeWorkerNum())) {
    return;
  }
  RecycleOneIdleProcess();
}

// Retires at most one surplus idle child: the first one that has served a task, else the last one that
// has idled unused for too long while the pool is above its minimum.
void SocketProcessManager::RecycleOneIdleProcess() {
  SocketProcessManagerPrivate& d = *d_;
  time_t const now = time(nullptr);
  int candidate = 0;
  for (auto const& entry : d.scoreBoard->GetPidProcScoreBoardMap()) {
    ProcessScoreBoard* record = entry.second;
    if (!record->AcquireToken(true, -1)) continue;  // the child is updating its record
    bool const idle = record->IsIdle();
    uint64_t const runCount = record->GetRunCount();
    time_t const since = record->GetLastStatusChangeTime();
    record->ReleaseToken();
    if (!idle) continue;
    if (runCount > 0) {
      ZD_LOG_TRACE("Recycle idle process %d", entry.first);
      errno = 0;
      if (kill(entry.first, SIGUSR2) == 0) return;
      ZD_LOG_PLAIN(LOG_WARNING, "Failed to kill idle process %d, %s", entry.first, strerror(errno));
      errno = 0;
    } else if (difftime(now, since) > kUnusedIdleChildLifetimeSec) {
      candidate = entry.first;
    }
  }
  if (candidate != 0 && d.childCount > static_cast<uint32_t>(d.config.GetMinWorkerNum())) {
    ZD_LOG_TRACE("Recycle idle process %d", candidate);
    errno = 0;
    if (kill(candidate, SIGUSR2) != 0) {
      ZD_LOG_PLAIN(LOG_WARNING, "Failed to kill idle process %d, %s", candidate, strerror(errno));
    }
    errno = 0;
  }
}

void SocketProcessManager::KillRunningTimeoutProcess() {
  SocketProcessManagerPrivate& d = *d_;
  time_t const now = time(nullptr);
  for (auto const& entry : d.scoreBoard->GetPidProcScoreBoardMap()) {
    int const pid = entry.first;
    ProcessScoreBoard* record = entry.second;
    if (!record->AcquireToken(true, -1)) continue;
    // The signal goes out while the token is held; the messages follow once it is released.
    ScopeGuardList turn(false);
    turn.Always([record] { record->ReleaseToken(); });
    long const timeout = record->GetTimeout();
    if (timeout != 0 && record->GetStatus() == PROCESS_RUNNING &&
        difftime(now, record->GetLastStatusChangeTime()) >= static_cast<double>(timeout)) {
      // Where the task is blocked, sampled before the signal: a slow peer and a deadlock look different.
      long const age = static_cast<long>(difftime(now, record->GetLastStatusChangeTime()));
      std::string const where = DescribeBlocking(pid);
      turn.Always([pid, age, timeout, where] {
        ZD_LOG_PLAIN(LOG_WARNING, "child %d task running for %ld s (time-out %ld s): %s", pid, age, timeout,
                     where.c_str());
      });
      turn.Always([pid] { ZD_LOG_PLAIN(LOG_WARNING, "child %d execution timeout, terminating", pid); });
      d.counters->Get().Add(kTimeoutKills);
      errno = 0;
      if (kill(pid, SIGTERM) != 0) {
        std::string reason = strerror(errno);
        errno = 0;
        turn.Always([pid, reason] { ZD_LOG_PLAIN(LOG_WARNING, "Failed to kill %d, %s", pid, reason.c_str()); });
      }
    }
  }
  d.lastTimeoutScan = now;
}

void SocketProcessManager::ChildProcessBury() {
  SocketProcessManagerPrivate& d = *d_;
  GlobalScoreBoard* global = d.scoreBoard->GetGlobalScoreBoard();
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) break;
    ProcessScoreBoard* record = d.scoreBoard->GetProcScoreboard(pid);
    LogChildEnd(pid, status, record, d.stopping);
    if (FailedOnItsOwn(status, record)) d.counters->Get().Add(kAbnormalWorkerEnds);
    if (!d.stopping) d.counters->Get().Add(kWorkerRestarts);
    NoteChildEnd(pid, status, record);
    if (record == nullptr) {
      ZD_LOG_PLAIN(LOG_WARNING, "child process %d is not in shm record", pid);
      continue;
    }
    // A child killed while it held the pool's token can no longer be recognised as its holder.
    if (global->GetTokenOwner() == pid) global->ReleaseToken();
    if (d.childCount != 0) --d.childCount;
    if (!d.stopping) {
      global->AcquireToken(false, -1);
      if (record->IsIdle()) {
        global->Update(0, -1, GlobalScoreBoard::ACTION_ADD);
      } else {
        global->Update(-1, 0, GlobalScoreBoard::ACTION_ADD);
      }
      global->ReleaseToken();
    }
    d.scoreBoard->ProcScoreboardRelease(pid);
  }
  errno = 0;
}

// Feeds the crash-loop pause: a child that failed young starts or extends it; a probe that lived ends it.
void SocketProcessManager::NoteChildEnd(int pid, int status, ProcessScoreBoard const* record) {
  SocketProcessManagerPrivate& d = *d_;
  auto started = d.childStarts.find(pid);
  if (started == d.childStarts.end()) return;
  auto const since = started->second;
  d.childStarts.erase(started);
  if (d.stopping) return;
  bool const young = std::chrono::steady_clock::now() - since < kYoungChildAge;
  if (young && FailedOnItsOwn(status, record)) {
    NoteYoungDeath(pid, since);
  } else if (pid == d.probePid) {
    if (young) {
      d.probePid = 0;  // ended from outside before it could prove anything: another probe follows
    } else {
      EndCrashLoopPause();
    }
  }
}

// ---- status ----

namespace {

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

ServerStatus SocketProcessManager::Snapshot() const {
  ServerStatus snapshot;
  snapshot.model = "prefork";
  snapshot.pid = getpid();
  snapshot.now = time(nullptr);
  if (!d_) return snapshot;
  SocketProcessManagerPrivate const& d = *d_;
  snapshot.startTime = d.startTime;
  snapshot.bounds = BoundsOf(d.config);
  if (d.scoreBoard && d.scoreBoard->IsOk()) {
    // Single fields without the tokens: a momentary value each, as the scoreboard allows; a child that is
    // updating its record may show its old state next to its new time.
    for (auto const& entry : d.scoreBoard->GetPidProcScoreBoardMap()) {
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
  if (d.counters) snapshot.counters = d.counters->Get().Load();
  return snapshot;
}

// ---- signal handling ----

void SocketProcessManager::SignalEveryChild(int signo) {
  for (auto const& entry : d_->scoreBoard->GetPidProcScoreBoardMap()) SignalChild(entry.first, signo);
}

void SocketProcessManager::KillHandler(int signo) {
  SocketProcessManagerPrivate& d = *d_;
  d.stopping = true;
  d.notifier.Stopping();
  if (d.onKill) d.onKill(signo);
  int passes = 0;
  int childSignal = SIGUSR2;
  while (d.childCount != 0) {
    ZD_LOG_TRACE("Reamin worker %d", static_cast<int>(d.childCount));
    if (passes < kGracefulStopPasses) {
      ++passes;
    } else {
      childSignal = childSignal == SIGUSR2 ? SIGTERM : SIGKILL;
    }
    SignalEveryChild(childSignal);
    SleepOneSecond();
    ChildProcessBury();
    ZD_LOG_TRACE("Reamin worker %d", static_cast<int>(d.childCount));
  }
}

void SocketProcessManager::ReloadHandler() {
  ZD_LOG_TRACE("Process reloading");
  d_->notifier.Reloading();
  SignalEveryChild(SIGUSR2);
  SPMCtrlData control;
  if (d_->onReload) d_->onReload(control);
  ZD_LOG_TRACE("Process reloaded");
  d_->notifier.Ready(false);
}

}  // namespace zantdaemon

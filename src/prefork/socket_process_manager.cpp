// The prefork manager's handle and the master's start-up and clean-up: configuration check, detach,
// the listening socket, the scoreboard, the epoll set and signal descriptor, the first children.
#include "socket_process_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/config_check.h"
#include "core/config_paths.h"
#include "core/detach.h"
#include "core/fd_setup.h"
#include "core/privileges.h"
#include "core/listen_backlog.h"
#include "core/process_identity.h"
#include "core/signals.h"
#include "prefork/socket_process_manager_private.h"
#include "core/socket_setup.h"
#include "prefork/spm_log.h"
#include "scope_guard.h"
#include "zantcore.h"

namespace zantdaemon {

namespace {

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
  int const failed = io::SetNonBlocking(fd);
  if (failed == F_GETFL) {
    ZD_LOG_ERROR("failed to fcntl");
    return false;
  }
  if (failed == F_SETFL) {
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

// Over TCP, first_byte_timeout lets the kernel keep a new connection from the children until its first
// bytes arrive (TCP_DEFER_ACCEPT), so that silent clients occupy no child. The kernel hands one over that
// is still silent once the limit has passed (rounded up to its retransmission steps); a child then sees
// it silent and closes it at once, unserved (SocketProcessor). The socket is
// made non-blocking: the children then need no accept bound on it (its receive time-out), so every
// connection starts with the time-outs lent below and the look for its first byte costs the call that
// setting the receive time-out would. A unix socket has no such option: there the setting does not
// apply.
void DeferAcceptUntilFirstByte(int fd, DaemonConfig const& config) {
  unsigned long const limit = config.GetFirstByteTimeout();
  if (limit == 0 || config.GetSockType() == "domain") return;
  int const seconds = limit > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(limit);
  errno = 0;
  if (setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) != 0) {
    ZD_LOG_ERROR("Failed to defer accepting until the first byte");
  }
  (void)MakeNonBlocking(fd);
}

// Over TCP every connection starts with worker_timeout as its time-outs when the socket this master
// made has them before listen() (io::LendConnectionTimeouts); a child, which sets only what differs, then
// sets one per connection instead of two: the receive time-out, which the children's bounded accept
// replaces on the listening socket. Nothing to lend with worker_timeout 0 (no time-out, what a new
// socket has) or over a unix socket (LendConnectionTimeouts refuses it); should the lending fail, every
// connection gets both set.
void LendWorkerTimeout(int fd, DaemonConfig const& config) {
  if (config.GetWorkerTimeout() != 0) (void)io::LendConnectionTimeouts(fd, config.GetWorkerTimeout());
}

// The listening socket that the configuration describes; empty after an error (logged).
UniqueFd CreateSocket(DaemonConfig const& config) {
  UniqueFd fd(io::CreateBoundSocket(config));
  if (!fd) return fd;
  DeferAcceptUntilFirstByte(fd.get(), config);
  LendWorkerTimeout(fd.get(), config);
  if (listen(fd.get(), io::ListenBacklog(config)) != 0) {
    ZD_LOG_ERROR("Failed to listen");
    fd.reset();
  }
  return fd;
}

// A successor's listening socket: the one its predecessor passed for the configured address, listening
// already (listen again only sets the backlog), with the options its predecessor gave it.
UniqueFd AdoptInheritedSocket(DaemonConfig const& config) {
  UniqueFd fd = handoff::TakeInherited(handoff::DescribeConfigured(config));
  if (!fd) return fd;
  DeferAcceptUntilFirstByte(fd.get(), config);
  if (listen(fd.get(), io::ListenBacklog(config)) != 0) {
    ZD_LOG_ERROR("Failed to listen");
    fd.reset();
  }
  return fd;
}

}  // namespace

// ---- the handle ----

SocketProcessManager::SocketProcessManager() = default;
SocketProcessManager::~SocketProcessManager() = default;

void SocketProcessManager::Init(DaemonConfig const& config) {
  Init(DaemonConfig(config));
}

void SocketProcessManager::Init(DaemonConfig&& config) {
  // Relative paths mean what they meant here, not under "/" after a detach.
  DaemonConfig absolute = config::WithAbsolutePaths(config);
  identity::ApplyLogSettings(absolute);
  config::ConfigReport const report = config::ReportConfigAtInit(absolute, config::ServerModel::kPrefork);
  // A successor says how its check went before it touches anything; its predecessor serves on otherwise.
  std::string const successorRefusal = handoff::CheckAsSuccessor(
      absolute, !absolute.IsGood()             ? absolute.GetError()
                : absolute.GetMode() != "prefork" ? std::string("mode is not \"prefork\"")
                : report.Refused()              ? report.errors.front()
                                                : std::string());
  d_ = std::make_shared<SocketProcessManagerPrivate>(
      std::move(absolute), report.Refused() ? report.errors.front() : handoff::IsSuccessor() ? successorRefusal : std::string());
  if (getenv("ENABLE_DEBUG") != nullptr) SPMDebugger::debug = true;
}

bool SocketProcessManager::IsInitialised() const {
  if (d_) return true;
  ZD_LOG_PLAIN(LOG_ERR, "SPM is not initialised");
  return false;
}

void SocketProcessManager::onWorkerStartHandler(std::function<void()> const& handler) {
  if (IsInitialised()) d_->SetWorkerStartHandler(handler);
}

void SocketProcessManager::onKillHandler(std::function<void(int)> const& handler) {
  if (IsInitialised()) d_->SetKillHandler(handler);
}

void SocketProcessManager::onReloadHandler(std::function<void(SPMCtrlData&)> const& handler) {
  if (IsInitialised()) d_->SetReloadHandler(handler);
}

// The state is held for the whole run, whatever a callback does to this handle (a new Init, say).
void SocketProcessManager::Run(TaskHandler const& handler) {
  if (!IsInitialised()) return;
  std::shared_ptr<SocketProcessManagerPrivate> const d = d_;
  d->Run(handler, [this] { d_.reset(); });
}

void SocketProcessManager::Run(HandlerMap const& handlers) {
  if (!IsInitialised()) return;
  std::shared_ptr<SocketProcessManagerPrivate> const d = d_;
  d->Run(handlers, [this] { d_.reset(); });
}

bool SocketProcessManager::HasServed() const {
  return d_ && d_->HasServed();
}

bool SocketProcessManager::IsInitialized() const {
  return d_ && d_->ConfigAccepted();
}

ServerStatus SocketProcessManager::Snapshot() const {
  return d_ ? d_->Snapshot() : SocketProcessManagerPrivate::ProcessSnapshot();
}

// ---- start-up ----

SocketProcessManagerPrivate::SocketProcessManagerPrivate(DaemonConfig config, std::string configRefusal)
    : config_(std::move(config)), configRefusal_(std::move(configRefusal)), lastTimeoutScan_(time(nullptr)) {
  handoff_ = std::make_unique<handoff::HandoffDriver>(config_, "prefork");
}

bool SocketProcessManagerPrivate::CheckConfig() const {
  bool good = true;
  if (!config_.IsGood()) {
    ZD_LOG_PLAIN(LOG_ERR, "SPM config is broken");
    good = false;
  } else if (config_.GetMode() != "prefork") {
    ZD_LOG_PLAIN(LOG_ERR, "SPM only support prefork mode");
    good = false;
  }
  if (!configRefusal_.empty()) {
    ZD_LOG_PLAIN(LOG_ERR, "SPM config is refused: %s", configRefusal_.c_str());
    good = false;
  }
  if (!good) {
    errno = 0;
    ZD_LOG_ERROR("Invalid config");
  }
  return good;
}

// One instance per pid file, detached or not, as the worker-pool daemon (DaemonBase::ClaimInstance): the
// claim refuses a pid file that names a live process, detaches when asked, then writes the pid file. Its
// refusals are logged by the claim.
bool SocketProcessManagerPrivate::ClaimInstance(bool detach) {
  // A successor starts as its predecessor's child, which holds the pid file and switches it to the
  // successor once it serves: neither a detach nor a pid file of its own.
  if (handoff::IsSuccessor()) return true;
  switch (ClaimPidFile(config_.GetPidPath(), detach ? &detacher_ : nullptr)) {
    case PidFileClaim::kClaimed:
      ownsPidFile_ = true;
      return true;
    case PidFileClaim::kDetachFailed:
      ZD_LOG_ERROR("Failed to daemonize, %m");
      return false;
    case PidFileClaim::kPidFileFailed:
      if (detach) exit(0);  // the detached process: its caller has exited with the failure already
      return false;
    case PidFileClaim::kInvalidPath:
    case PidFileClaim::kAlive:
      break;
  }
  return false;
}

// The start shared by both Run forms once their own checks passed: the trace lines and the claim of the
// pid file, after the detach when configured.
bool SocketProcessManagerPrivate::BeginRun() {
  ZD_LOG_TRACE("SPM run start");
  ZD_LOG_TRACE("SPM daemon start");
  // The limits and no_new_privs before the detach and every fork: each process after inherits them, and
  // a refusal leaves nothing behind.
  if (!privileges::ApplyStartLimits(config_)) return false;
  bool const detach = config_.GetIsDaemonize();
  if (!ClaimInstance(detach)) {
    if (detach) {
      errno = 0;
      ZD_LOG_ERROR("Failed to run as daemon");
    }
    return false;
  }
  identity::NameProcess("master");
  return true;
}

// After the clean-ups of a Run form: a detached master that has not reported a successful start-up
// reports failure now, and ends instead of returning.
void SocketProcessManagerPrivate::FinishRun() {
  if (detacher_) {
    detacher_->Report(false);
    detacher_.reset();
  }
  if (config_.GetIsDaemonize()) exit(0);
}

// The first clean-up of both Run forms, on every path (a callback's exception included): the pid file
// goes, but only when this process wrote it; then its lock, which a process in the foreground would
// otherwise hold on after Run returned.
void SocketProcessManagerPrivate::RemovePidFileAtEnd(ScopeGuardList& guards) {
  guards.Always([this] {
    if (!ownsPidFile_) return;
    unlink(config_.GetPidPath().c_str());
    ZantCProcPidFileForget();
    ownsPidFile_ = false;
  });
}

void SocketProcessManagerPrivate::Run(TaskHandler const& handler, std::function<void()> leaveHandle) {
  if (!handler) {
    ZD_LOG_PLAIN(LOG_ERR, "No runner given");
    return;
  }
  if (!CheckConfig()) return;
  // A successor takes what its predecessor passed before anything else is made.
  handoff::ReceiveInherited();
  // A socket passed by socket activation is taken before a detach: LISTEN_PID names this process.
  // A socket of the supervisor's descriptor store (fd_store) first, then socket activation's.
  int passedFd = io::TakeStoredListeningSocket(config_);
  bool const adopted = passedFd != -1;
  bool const passed = adopted || io::TakePassedListeningSocket(config_, passedFd);
  if (passed && passedFd == -1) return;
  // Refused before anything exists, the pid file included.
  if (!passed && !io::CheckDomainSocketPath(config_)) return;
  if (!BeginRun()) return;
  leaveHandle_ = std::move(leaveHandle);
  {
    ScopeGuardList guards(false);
    RemovePidFileAtEnd(guards);
    ZD_LOG_TRACE("SPM listen start");
    UniqueFd listening = passed ? UniqueFd(passedFd) : AdoptInheritedSocket(config_);
    if (!listening && !passed) listening = CreateSocket(config_);
    if (listening) {
      // fd_store: a socket in the supervisor's store outlives this master and keeps taking connections
      // through the stop, queued for the next start (no StopTakingConnections, its file stays).
      bool const stored = adopted || (!passed && io::StoreListeningSocket(config_, listening.get()));
      // Only a socket file this master bound is removed, at the end or when a stop begins; the children
      // never get here.
      ownsSockFile_ = !passed && !stored && config_.GetSockType() == "domain";
      ownListenFd_ = passed || stored ? -1 : listening.get();
      handlers_[listening.get()] = handler;
      guards.Always([this] {
        if (ownsSockFile_) unlink(config_.GetSockPath().c_str());
        ownsSockFile_ = false;
        ownListenFd_ = -1;
        handlers_.clear();
      });
      Serve();
    }
  }
  FinishRun();
}

void SocketProcessManagerPrivate::Run(HandlerMap const& handlers, std::function<void()> leaveHandle) {
  if (handlers.empty()) {
    ZD_LOG_PLAIN(LOG_ERR, "No fd runner pair found");
    return;
  }
  if (!CheckConfig()) return;
  if (!BeginRun()) return;
  leaveHandle_ = std::move(leaveHandle);
  {
    ScopeGuardList guards(false);
    RemovePidFileAtEnd(guards);
    auto empty = std::find_if(handlers.begin(), handlers.end(), [](auto const& entry) { return !entry.second; });
    if (empty != handlers.end()) ZD_LOG_PLAIN(LOG_ERR, "Invalid runner found");
    // The descriptors stay the application's: only the map is dropped at the end.
    handlers_ = handlers;
    guards.Always([this] { handlers_.clear(); });
    Serve();
  }
  FinishRun();
}

// ---- a run of the master ----

namespace {

// A slot of the master's state that a run fills (a descriptor, the scoreboard, the status socket) and
// empties again when the run ends. The loop and the maintenance reach the state through the slot's
// owner; the run only decides when it is released.
template <typename Slot>
class RunSlot {
 public:
  explicit RunSlot(Slot& slot) : slot_(slot) {}
  RunSlot(RunSlot const&) = delete;
  RunSlot& operator=(RunSlot const&) = delete;
  ~RunSlot() { slot_.reset(); }

  Slot& operator*() const { return slot_; }

 private:
  Slot& slot_;
};

// SIGPIPE ignored and SIGCHLD handled while the master serves; both back to their defaults at its end.
// SIGCHLD gets a handler, not the ignore disposition: ended children must stay for waitpid.
class MasterDispositions {
 public:
  MasterDispositions() {
    signals::SetDisposition(SIGPIPE, SIG_IGN);
    signals::SetDisposition(SIGCHLD, &NoOpSignalHandler);
  }
  MasterDispositions(MasterDispositions const&) = delete;
  MasterDispositions& operator=(MasterDispositions const&) = delete;
  ~MasterDispositions() {
    signals::SetDisposition(SIGPIPE, SIG_DFL);
    signals::SetDisposition(SIGCHLD, SIG_DFL);
  }
};

// The master's seven signals blocked (read through the signal descriptor) while it serves; at its end the
// ones still pending are discarded and the seven unblocked, whatever the mask held before (the contract
// of socket_process_manager.h: the master's thread takes them while it serves).
class BlockedMasterSignals {
 public:
  BlockedMasterSignals() : blocked_(signals::BlockSignals(MasterSignals())) {}
  BlockedMasterSignals(BlockedMasterSignals const&) = delete;
  BlockedMasterSignals& operator=(BlockedMasterSignals const&) = delete;
  ~BlockedMasterSignals() {
    if (!blocked_) return;
    sigset_t const masterSignals = MasterSignals();
    DiscardPendingSignals(masterSignals);
    if (!signals::UnblockSignals(masterSignals)) ZD_LOG_ERROR("Failed to block signal");
  }

  bool Blocked() const { return blocked_; }

 private:
  bool const blocked_;
};

}  // namespace

// One run of the master, the common body of both Run forms: it sets up, in this order, the children's
// epoll set (several listening descriptors), the scoreboard and the status counters, the master's epoll
// set, the signal dispositions, the blocked signals and their descriptor, the status socket, then drops
// privileges; Serve forks the first children and runs the loop. Each step is a member, made in that
// order, so that the destructors release in the reverse order on every path. The master's single thread
// only.
class PreforkRun {
 public:
  explicit PreforkRun(SocketProcessManagerPrivate& d)
      : d_(d),
        taskEpoll_(d.taskEpollFd_),
        scoreBoard_(d.scoreBoard_),
        epoll_(d.epollFd_),
        signalFd_(d.signalFd_),
        statusEndpoint_(d.statusEndpoint_) {}
  PreforkRun(PreforkRun const&) = delete;
  PreforkRun& operator=(PreforkRun const&) = delete;

  // Every step in order; false at the first that failed (logged).
  bool SetUp() {
    return OpenTaskEpoll() && OpenScoreBoard() && OpenEpoll() && HoldSignals() && OpenSignalFd() &&
           OpenStatusSocket() && d_.DropPrivileges();
  }
  void Serve();

 private:
  bool OpenTaskEpoll();
  bool OpenScoreBoard();
  bool OpenEpoll();
  bool HoldSignals();
  bool OpenSignalFd();
  bool OpenStatusSocket();

  SocketProcessManagerPrivate& d_;
  RunSlot<UniqueFd> taskEpoll_;
  RunSlot<std::unique_ptr<ScoreBoard>> scoreBoard_;
  RunSlot<UniqueFd> epoll_;
  std::optional<MasterDispositions> dispositions_;
  std::optional<BlockedMasterSignals> blocked_;
  RunSlot<UniqueFd> signalFd_;
  RunSlot<std::unique_ptr<status::StatusEndpoint>> statusEndpoint_;
};

bool PreforkRun::OpenTaskEpoll() {
  if (d_.handlers_.size() <= 1) return true;
  ZD_LOG_TRACE("Init task epoll");
  if (d_.InitTaskEpoll()) return true;
  ZD_LOG_ERROR("Failed to create taskEpollfd");
  return false;
}

bool PreforkRun::OpenScoreBoard() {
  ZD_LOG_TRACE("SPM shm init");
  // Beside max_worker, a record for each replacement that may start before the child it replaces leaves.
  (*scoreBoard_).reset(new ScoreBoard(static_cast<unsigned int>(d_.ChildCapacity())));
  if (!(*scoreBoard_)->IsOk()) {
    errno = 0;
    ZD_LOG_ERROR("Failed to init score board");
    return false;
  }
  // Counted from this run's start; kept after it for a last Snapshot(). One slot per scoreboard record.
  d_.counters_.reset(new SharedStatusCounters(d_.ChildCapacity()));
  d_.SetUpResourceGuard();
  d_.startTime_ = time(nullptr);
  return true;
}

bool PreforkRun::OpenEpoll() {
  ZD_LOG_TRACE("SPM reg event");
  errno = 0;
  *epoll_ = io::NewEpoll();
  if (*epoll_) return true;
  ZD_LOG_ERROR("Failed to create epoll");
  return false;
}

bool PreforkRun::HoldSignals() {
  ZD_LOG_TRACE("SPM signal handling");
  dispositions_.emplace();
  blocked_.emplace();
  if (blocked_->Blocked()) return true;
  ZD_LOG_ERROR("Failed to block signal");
  return false;
}

bool PreforkRun::OpenSignalFd() {
  sigset_t const masterSignals = MasterSignals();
  (*signalFd_).reset(signalfd(-1, &masterSignals, SFD_CLOEXEC));
  if (!*signalFd_) {
    ZD_LOG_ERROR("Failed to create signalfd");
    return false;
  }
  if (!MakeNonBlocking((*signalFd_).get())) {
    ZD_LOG_ERROR("Failed to set signalfd non block");
    return false;
  }
  if (!AddForInput((*epoll_).get(), (*signalFd_).get())) {
    ZD_LOG_ERROR("Failed to create epoll_ctl");
    return false;
  }
  return true;
}

bool PreforkRun::OpenStatusSocket() {
  if (!d_.OpenStatusEndpoint()) return false;
  handoff::CloseUnadopted();
  if (*statusEndpoint_ && d_.handoff_->Enabled())
    (*statusEndpoint_)->SetHandoffTrigger([this] { return d_.handoff_->Request("the status socket"); });
  // The socket, the status socket and the pid file exist; no child does yet: next, the drop to user and
  // group.
  return true;
}

void PreforkRun::Serve() {
  // The start-up is complete: a caller waiting for the detached master may exit now (before the first
  // fork, so that no child inherits the report channel).
  if (d_.detacher_) {
    d_.detacher_->Report(true);
    d_.detacher_.reset();
  }

  ZD_LOG_TRACE("SPM start to fork child");
  d_.masterPid_ = getpid();
  d_.MakeChildProcess(true);
  d_.served_ = true;
  if (*statusEndpoint_) (*statusEndpoint_)->SetReadiness(status::StatusEndpoint::Readiness::kServing);
  ZD_LOG_INFO("start prefork master");
  d_.notifier_.ReadEnvironment();
  // A successor's predecessor tells the supervisor once it let go (MAINPID= and READY=1).
  if (handoff::IsSuccessor()) {
    handoff::ReportReady();
    d_.ownsPidFile_ = true;  // its predecessor switches the pid file to this process now
  } else {
    d_.notifier_.Ready(d_.config_.GetIsDaemonize());
  }
  d_.NotifyPoolStatus();
  ZD_LOG_TRACE("SPM main loop start");
  d_.MainLoop();
  ZD_LOG_INFO("stop prefork master");
}

void SocketProcessManagerPrivate::Serve() {
  stop_ = StopSequence();
  drain_ = Drain();
  served_ = false;
  PreforkRun run(*this);
  if (run.SetUp()) run.Serve();
}

// The status socket, when configured, in the master's epoll set.
bool SocketProcessManagerPrivate::OpenStatusEndpoint() {
  if (!status::OpenConfiguredEndpoint(
          config_, [this] { return Snapshot(); }, statusEndpoint_))
    return false;
  if (statusEndpoint_ && !AddForInput(epollFd_.get(), statusEndpoint_->Fd())) {
    ZD_LOG_ERROR("Failed to create epoll_ctl");
    return false;
  }
  return true;
}

// Hands over the files the master removes at its end (the pid file it wrote, the socket file it bound,
// the status socket), then drops to user and group.
bool SocketProcessManagerPrivate::DropPrivileges() const {
  std::vector<privileges::OwnedFile> files;
  if (ownsPidFile_) files.push_back({"pid_path", config_.GetPidPath()});
  if (ownsSockFile_) files.push_back({"sock_path", config_.GetSockPath(), true});
  if (statusEndpoint_) files.push_back({"status_path", config_.GetStatusPath()});
  return privileges::DropPrivileges(config_, files);
}

bool SocketProcessManagerPrivate::InitTaskEpoll() {
  ScopeGuardList guards(true);
  errno = 0;
  taskEpollFd_ = io::NewEpoll();
  if (!taskEpollFd_) {
    ZD_LOG_ERROR("Failed to create epoll");
    return false;
  }
  guards.OnFailure([this] { taskEpollFd_.reset(); });
  for (auto const& entry : handlers_) {
    if (!MakeNonBlocking(entry.first)) {
      ZD_LOG_ERROR("Failed to set listen fd non block");
      return false;
    }
    if (!AddForInput(taskEpollFd_.get(), entry.first)) {
      ZD_LOG_ERROR("Failed to create epoll_ctl");
      return false;
    }
  }
  guards.SetFailed(false);
  return true;
}

}  // namespace zantdaemon

// SocketDaemon: the listening socket, the event loop (its accept loops: accept_loops.cpp), the hand-over
// to the dispatcher, the status socket, the hand-off to a successor, and the stop.
#include "socket_daemon.h"

#include <errno.h>
#include <event2/event.h>
#include <event2/util.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatcher.h"
#include "exception.h"
#include "pool/accept_loops.h"
#include "pool/acceptor.h"
#include "core/config_check.h"
#include "pool/current_thread.h"
#include "core/debug_switch.h"
#include "core/errno_keeper.h"
#include "core/handoff.h"
#include "core/listen_queue.h"
#include "core/listen_backlog.h"
#include "core/listener_fork_guard.h"
#include "core/log.h"
#include "core/pool_limits.h"
#include "core/privileges.h"
#include "core/process_identity.h"
#include "core/recycling.h"
#include "core/resource_guard.h"
#include "core/service_notify.h"
#include "core/signals.h"
#include "core/socket_setup.h"
#include "core/status_counters.h"
#include "core/status_endpoint.h"
#include "core/unique_fd.h"
#include "worker_pool.h"

namespace zantdaemon {

// The state behind a SocketDaemon handle, used directly by SocketDaemon's members and this file's loop
// callbacks. The atomics are what a Stop() from another thread or a signal handler reads or writes; the
// dispatcher is set by Init and then only read; the rest belongs to the thread that runs Init and Run.
class SocketDaemonPrivate {
 public:
  SocketDaemonPrivate() = default;
  SocketDaemonPrivate(SocketDaemonPrivate const&) = delete;
  SocketDaemonPrivate& operator=(SocketDaemonPrivate const&) = delete;

  // The eventfd that wakes the loop; false after "Failed to create eventfd". On the thread that runs the
  // loop.
  bool EnsureWakeFd() {
    if (wakeEventFd_) return true;
    wakeEventFd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wakeEventFd_) {
      ZD_LOG_ERROR("Failed to create eventfd");
      return false;
    }
    wakeFd_.store(wakeEventFd_.get());
    return true;
  }

  // A signal's whole work: note it and wake the loop. Async-signal-safe (lock-free atomics, write(2)).
  void NoteSignal(int signo) {
    if (signo == SIGUSR2) {
      handoff_->RequestFromSignal();  // enabled by handoff_signal: the handler is installed only then
    } else if (signo == SIGHUP) {
      reloadRequested_.store(true);
    } else {
      stopSignal_.store(signo);
    }
    WakeLoop();
  }

  // Wakes the accept loop, which then breaks. Async-signal-safe.
  void WakeLoop() {
    int fd = wakeFd_.load();
    if (fd == -1) return;
    ErrnoKeeper keep;
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
  }

  // The dispatcher thread is started by the loop's thread and stopped by whichever thread calls Stop():
  // one at a time.
  bool StartDispatcher() {
    std::lock_guard<std::mutex> lock(dispatcherMutex_);
    return dispatcher_->Start();
  }
  void StopDispatcher() {
    std::lock_guard<std::mutex> lock(dispatcherMutex_);
    dispatcher_->Stop();
  }

  std::shared_ptr<thread::Dispatcher> dispatcher_;
  std::mutex dispatcherMutex_;
  // An eventfd registered in the accept loop; lives as long as this object, so that a Stop() from any
  // thread can always write to it. wakeFd_ is its number as other threads and signal handlers read it.
  UniqueFd wakeEventFd_;
  std::atomic<int> wakeFd_{-1};
  std::atomic<bool> stopRequested_{false};
  // From the dispatcher's start until it was stopped after the loop.
  std::atomic<bool> loopRunning_{false};
  // This daemon bound a unix-domain socket at the configured sock_path.
  std::atomic<bool> ownsSockFile_{false};
  // Noted by the signal handlers, taken by the loop: the stop signal's number, a SIGHUP.
  std::atomic<int> stopSignal_{0};
  std::atomic<bool> reloadRequested_{false};
  // When the loop started serving (seconds since the epoch), for the status snapshot.
  std::atomic<int64_t> startTime_{0};
  // The socket the loop listens on while it runs (-1 otherwise), for the snapshot's kernel queue.
  std::atomic<int> listenFd_{-1};
  // A listening socket a supervisor passed (socket activation), taken by MainLoop instead of binding.
  UniqueFd passedFd_;
  // The supervisor's notifications; used by the loop's thread only.
  ServiceNotifier notifier_;
  // Why Init() left the daemon without dispatcher: the first configuration error.
  std::string refusal_;
  // The last Run() got to serving.
  std::atomic<bool> served_{false};
  // Set by Run(): what an error libevent cannot go on from leaves behind before the process exits (the
  // files this daemon made; the launcher's report).
  std::function<void()> endAfterEventLoopFailure_;
  // Hand-off to a successor (core/handoff.h): made by Init, driven by the loop's thread.
  std::unique_ptr<handoff::HandoffDriver> handoff_;
};

namespace {

constexpr char kNotInitialized[] = "Socket daemon is not initialized";
// The signals the loop reacts to; SIGUSR1 stays the debug toggle of the base.
constexpr int kLoopSignals[] = {SIGTERM, SIGINT, SIGHUP};
// How often the loop refreshes the supervisor's status line (and, at most this far apart, its watchdog).
constexpr long kNotifyTickMs = 1000;
// The graceful stop's look at the pool.
constexpr long kDrainPollMs = 10;

// The daemon whose loop serves now: the signal handlers only note the signal there and wake the loop.
std::atomic<SocketDaemonPrivate*> g_serving{nullptr};

void NoteLoopSignal(int signo) {
  SocketDaemonPrivate* serving = g_serving.load();
  if (serving != nullptr) serving->NoteSignal(signo);
}

// A process forked from the daemon (a process-mode worker, or a child a task handler forks) is no loop:
// the stop signals get their default actions back there.
void ForgetLoopInChild() {
  SocketDaemonPrivate* serving = g_serving.load();
  if (serving == nullptr) return;
  if (serving->handoff_->BySignal()) signals::SetDisposition(SIGUSR2, SIG_DFL, signals::kRestart);
  g_serving.store(nullptr);
  for (int signo : kLoopSignals) signals::SetDisposition(signo, SIG_DFL, signals::kRestart);
}

// libevent's own lines go to the daemon's log instead of standard error (the null device once detached).
// They carry the system's error text themselves.
void OnEventLog(int severity, char const* message) {
  ErrnoKeeper keep;
  errno = 0;
  switch (severity) {
    case EVENT_LOG_ERR:
      ZD_LOG_ERROR("libevent: %s", message);
      break;
    case EVENT_LOG_WARN:
      ZD_LOG_PLAIN(LOG_WARNING, "libevent: %s", message);
      break;
    case EVENT_LOG_MSG:
      ZD_LOG_PLAIN(LOG_INFO, "libevent: %s", message);
      break;
    default:
      ZD_LOG_PLAIN(LOG_DEBUG, "libevent: %s", message);
      break;
  }
}

// An error libevent cannot go on from (out of descriptors in event_base_new, say): libevent ends the
// process when this returns. Before that the daemon says so and removes what it made, as a failed start
// would.
void OnEventFatal(int error) {
  errno = 0;
  ZD_LOG_ERROR("libevent cannot go on (error %d): the daemon ends", error);
  SocketDaemonPrivate* serving = g_serving.load();
  if (serving != nullptr && serving->endAfterEventLoopFailure_) serving->endAfterEventLoopFailure_();
}

// Once per process, before the first loop: libevent's callbacks are process-wide.
void InstallEventCallbacks() {
  static std::once_flag once;
  std::call_once(once, [] {
    event_set_log_callback(&OnEventLog);
    event_set_fatal_callback(&OnEventFatal);
  });
}

void InstallLoopSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(nullptr, nullptr, &ForgetLoopInChild);
    SignalHandler& registry = SignalHandler::Instance();
    for (int signo : kLoopSignals) registry.Register(signo, &NoteLoopSignal);
    registry.Register(SIGUSR1, [](int) { debug::ToggleFromSignal(); });
    registry.Register(SIGUSR2, &NoteLoopSignal);  // installed only with handoff_signal (Run)
  });
  debug::StartEnvironmentSync();
  // signal(2)'s semantics, as DaemonBase installs them: the handlers stay and interrupted calls restart.
  for (int signo : kLoopSignals) signals::SetDisposition(signo, &SignalHandler::OnSignal, signals::kRestart);
  signals::SetDisposition(SIGUSR1, &SignalHandler::OnSignal, signals::kRestart);
  signals::SetDisposition(SIGPIPE, SIG_IGN, signals::kRestart);
}

void SleepMs(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
  errno = 0;
}

// The pool has started (its first workers run) once the dispatcher thread left its initial state.
void WaitForPoolStart(thread::Dispatcher& dispatcher) {
  while (dispatcher.GetStatus() == thread::ThreadInit) SleepMs(1);
}

// A graceful stop: with nothing accepted any more, waits up to `seconds` until no connection waits and no
// task runs.
void DrainTasks(thread::Dispatcher& dispatcher, unsigned long seconds) {
  if (seconds == 0) return;
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (dispatcher.HasPendingTasks() || !dispatcher.IsIdle()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = 0;
      ZD_LOG_ERROR("Stop time-out of %lu seconds reached, ending the running tasks", seconds);
      return;
    }
    SleepMs(kDrainPollMs);
  }
}

std::string PoolStatus(thread::Dispatcher& dispatcher) {
  unsigned long running = 0;
  unsigned long busy = 0;
  dispatcher.GetPool()->CountWorkers(running, busy);
  return "workers " + std::to_string(running) + ", busy " + std::to_string(busy) + ", idle " +
         std::to_string(running - busy);
}

void OnNotifyTick(evutil_socket_t /*fd*/, short /*events*/, void* arg) {
  auto* priv = static_cast<SocketDaemonPrivate*>(arg);
  priv->notifier_.SetStatus(PoolStatus(*priv->dispatcher_));
  priv->notifier_.Tick();
}

// The connections' send and receive time-outs: lent by a TCP listening socket this daemon made itself
// (every connection accepted from it starts with them); otherwise set by the acceptor for child-process
// workers, while thread workers set them on their own threads (thread.cpp), off the accepting thread that
// every connection passes. Answers the acceptor's share (0: none).
long ShareConnectionTimeouts(DaemonConfig const& config, worker::WorkerPoolBase& pool, bool lent) {
  long const timeout = lent ? 0 : io::ConnectionTimeoutFor(config.GetWorkerTimeout());
  if (config.GetMode() == "prefork") return timeout;
  pool.SetConnectionTimeout(timeout);
  return 0;
}

// SIGHUP: a process pool replaces its children, each once its task is done; a thread pool keeps its
// threads, which run the code of this very process.
void Reload(SocketDaemonPrivate& priv, DaemonConfig const& config) {
  priv.notifier_.Reloading();
  if (config.GetMode() == "prefork") {
    ZD_LOG_INFO("SIGHUP: every worker process is replaced once its current task is done");
    priv.dispatcher_->GetPool()->RenewWorkers();
  } else {
    ZD_LOG_INFO("SIGHUP: nothing to reload in the thread pool");
  }
  priv.notifier_.Ready(false);
}

// The specified message, then what Init() found. No system call failed here: an errno left over from
// earlier work would only mislead.
void LogNotInitialized(SocketDaemonPrivate const* priv) {
  errno = 0;
  ZD_LOG_ERROR("%s", kNotInitialized);
  if (priv == nullptr) {
    ZD_LOG_PLAIN(LOG_ERR, "Init() was not called, or refused the configuration");
  } else {
    ZD_LOG_PLAIN(LOG_ERR, "Init() refused the configuration: %s", priv->refusal_.c_str());
  }
}

// The status socket's turns in the loop: its requests, and its time-outs twice a second.
constexpr long kStatusTickMs = 500;

void OnStatusReadable(evutil_socket_t /*fd*/, short /*events*/, void* endpoint) {
  static_cast<status::StatusEndpoint*>(endpoint)->OnReadable();
}

void OnStatusTick(evutil_socket_t /*fd*/, short /*events*/, void* endpoint) {
  static_cast<status::StatusEndpoint*>(endpoint)->OnTimer();
}

void OnWake(evutil_socket_t wakeFd, short /*events*/, void* base) {
  uint64_t count;
  ssize_t ignored = read(wakeFd, &count, sizeof count);
  (void)ignored;
  event_base_loopbreak(static_cast<struct event_base*>(base));
}

// The event loop's pieces, released in reverse order on every path.
struct EventDeleter {
  void operator()(struct event* ev) const { event_free(ev); }
};
struct EventBaseDeleter {
  void operator()(struct event_base* base) const { event_base_free(base); }
};
using UniqueEvent = std::unique_ptr<struct event, EventDeleter>;

// The end of a drain: noted, and the loop broken.
struct DrainEnd {
  struct event_base* base;
  bool reached;
};

void OnDrainEnd(evutil_socket_t /*fd*/, short /*events*/, void* arg) {
  auto* end = static_cast<DrainEnd*>(arg);
  end->reached = true;
  event_base_loopbreak(end->base);
}

// drain_delay, the first part of a graceful stop: for delayMs the loop goes on accepting and serving
// while the status socket's GET /ready answers 503 ("draining"), so that a load balancer stops sending
// before the listener closes; then it returns and the stop goes on as without it. A second stop signal
// or a Stop() ends the drain at once; a SIGHUP meanwhile is dropped. On the loop's thread, after
// event_base_dispatch returned; the stop signal that began the stop stays noted.
void DrainBeforeStop(SocketDaemonPrivate& priv, struct event_base* base, status::StatusEndpoint* endpoint,
                     unsigned long delayMs) {
  if (delayMs == 0) return;
  int const firstSignal = priv.stopSignal_.exchange(0);
  if (endpoint != nullptr) endpoint->SetReadiness(status::StatusEndpoint::Readiness::kDraining);
  errno = 0;
  ZD_LOG_INFO("Draining for %lu ms before the stop: still accepting, GET /ready answers 503", delayMs);
  DrainEnd drainEnd{base, false};
  UniqueEvent end(event_new(base, -1, 0, &OnDrainEnd, &drainEnd));
  struct timeval const delay = {static_cast<time_t>(delayMs / 1000), static_cast<suseconds_t>((delayMs % 1000) * 1000)};
  if (!end || event_add(end.get(), &delay) != 0) {
    ZD_LOG_ERROR("Failed to add event");
  } else {
    while (!drainEnd.reached && priv.stopSignal_.load() == 0 && !priv.stopRequested_.load()) {
      if (event_base_dispatch(base) != 0) break;
      priv.reloadRequested_.store(false);
    }
  }
  if (priv.stopSignal_.load() != 0) ZD_LOG_INFO("A second stop signal ends the drain");
  priv.stopSignal_.store(firstSignal);
}

// The status socket, when configured, served by this loop (never by a worker): it answers while every
// worker is busy or hung. False (logged) when it was configured and could not be set up.
bool StartStatusEndpoint(DaemonConfig const& config, struct event_base* base,
                         status::StatusEndpoint::SnapshotSource source,
                         std::unique_ptr<status::StatusEndpoint>& endpoint, UniqueEvent& readable, UniqueEvent& tick) {
  if (!status::OpenConfiguredEndpoint(config, std::move(source), endpoint)) return false;
  if (!endpoint) return true;
  readable.reset(event_new(base, endpoint->Fd(), EV_READ | EV_PERSIST, &OnStatusReadable, endpoint.get()));
  tick.reset(event_new(base, -1, EV_PERSIST, &OnStatusTick, endpoint.get()));
  struct timeval const interval = {0, kStatusTickMs * 1000};
  if (!readable || !tick || event_add(readable.get(), nullptr) != 0 || event_add(tick.get(), &interval) != 0) {
    ZD_LOG_ERROR("Failed to add event");
    return false;
  }
  return true;
}
using UniqueEventBase = std::unique_ptr<struct event_base, EventBaseDeleter>;

// The drop to user and group, handing over the files the stop removes: the pid file, the socket file this
// daemon bound, the status socket.
bool DropPrivileges(DaemonConfig const& config, SocketDaemonPrivate const& priv, bool hasStatusSocket) {
  std::vector<privileges::OwnedFile> files = {{"pid_path", config.GetPidPath()}};
  if (priv.ownsSockFile_.load()) files.push_back({"sock_path", config.GetSockPath(), true});
  if (hasStatusSocket) files.push_back({"status_path", config.GetStatusPath()});
  return privileges::DropPrivileges(config, files);
}

// A successor's listening socket: the one its predecessor passed for the configured address. A unix
// socket's file is then this daemon's to remove at its stop, as if it had bound it.
UniqueFd AdoptInheritedSocket(DaemonConfig const& config, SocketDaemonPrivate& priv) {
  UniqueFd adopted = handoff::TakeInherited(handoff::DescribeConfigured(config));
  if (adopted && config.GetSockType() == "domain") priv.ownsSockFile_.store(true);
  return adopted;
}

constexpr long kHandoffPollMs = 50;

// The loop's turn for hand-offs, after each wake-up: a request taken starts the successor (RELOADING=1
// first), and while one runs its progress is looked at every kHandoffPollMs (handoffTick breaks the
// loop). The successor's pid once it is ready; -1 otherwise (a roll-back answers READY=1 again).
pid_t ServeHandoff(SocketDaemonPrivate& priv, int listenFd, status::StatusEndpoint* statusEndpoint,
                   struct event* handoffTick) {
  handoff::HandoffDriver& driver = *priv.handoff_;
  if (char const* source = driver.TakeRequest()) {
    ZD_LOG_INFO("Hand-off asked for by %s", source);
    priv.notifier_.Reloading();
    std::vector<handoff::Listener> listeners = {{listenFd, "listen"}};
    if (statusEndpoint != nullptr) listeners.push_back({statusEndpoint->ListenFd(), "status"});
    struct timeval const interval = {0, kHandoffPollMs * 1000};
    if (!driver.Start(listeners) || handoffTick == nullptr || event_add(handoffTick, &interval) != 0) {
      priv.notifier_.Ready(false);
      return -1;
    }
  }
  if (!driver.Running()) return -1;
  switch (driver.Poll()) {
    case handoff::HandoffDriver::Step::kReady:
      event_del(handoffTick);
      return driver.ReadyPid();
    case handoff::HandoffDriver::Step::kRolledBack:
      event_del(handoffTick);
      priv.notifier_.Ready(false);
      return -1;
    case handoff::HandoffDriver::Step::kNone:
      break;
  }
  return -1;
}

// The old side of a hand-off lets its workers finish: the tasks running and the connections queued get
// up to stop_timeout seconds. A drain that keeps accepting for a while first would hook in here.
void DrainBeforeHandoffExit(thread::Dispatcher& dispatcher, DaemonConfig const& config) {
  DrainTasks(dispatcher, config.GetStopTimeout());
}

}  // namespace

SocketDaemon::SocketDaemon(DaemonConfig const& config) : DaemonBase(config) {}

SocketDaemon::SocketDaemon(DaemonConfig&& config) : DaemonBase(std::move(config)) {}

SocketDaemon::~SocketDaemon() = default;

bool SocketDaemon::HasDispatcher() const {
  return priv_ && priv_->dispatcher_;
}

void SocketDaemon::Init() {
  identity::ApplyLogSettings(config_);
  // Logs every warning and error; a refused configuration leaves the daemon without dispatcher.
  config::ConfigReport const report = config::ReportConfigAtInit(config_, config::ServerModel::kWorkerPool);
  // A successor says how its check went before it touches anything; its predecessor serves on otherwise.
  std::string const successorRefusal = handoff::CheckAsSuccessor(
      config_, !config_.IsGood() ? config_.GetError() : report.Refused() ? report.errors.front() : "");
  if (!config_.IsGood()) return;
  priv_ = std::make_shared<SocketDaemonPrivate>();
  priv_->handoff_ = std::make_unique<handoff::HandoffDriver>(config_, "worker-pool");
  // A pool of a refused size is never built; an unsupported mode is refused by the pool factory with its
  // own message.
  if (worker::PoolSizeError(config_).empty()) {
    try {
      priv_->dispatcher_ = std::make_shared<thread::Dispatcher>(config_);
    } catch (InvalidArgumentException const& e) {
      ZD_LOG_ERROR("Failed to init dispatcher: %s", e.GetMessage().c_str());
    }
  }
  if (report.Refused() || !successorRefusal.empty()) {
    priv_->dispatcher_.reset();
    priv_->refusal_ = report.Refused() ? report.errors.front() : successorRefusal;
  }
}

void SocketDaemon::onTaskHandler(std::function<void(int)> handler) {
  if (!HasDispatcher()) {
    LogNotInitialized(priv_.get());
    return;
  }
  priv_->dispatcher_->SetWorkerFuncWrapper(std::make_shared<WorkerFuncWrapper>(std::move(handler), nullptr));
}

void SocketDaemon::onTaskHandler(void (*handler)(int)) {
  onTaskHandler(handler != nullptr ? std::function<void(int)>(handler) : std::function<void(int)>());
}

void SocketDaemon::onTaskHandlerEx(std::function<void(WorkerData&)> handler) {
  if (!HasDispatcher()) {
    LogNotInitialized(priv_.get());
    return;
  }
  priv_->dispatcher_->SetWorkerFuncWrapper(std::make_shared<WorkerFuncWrapper>(nullptr, std::move(handler)));
}

void SocketDaemon::onOverload(OverloadHandler hook) {
  if (!HasDispatcher()) {
    LogNotInitialized(priv_.get());
    return;
  }
  priv_->dispatcher_->SetOverloadHandler(std::make_shared<OverloadHandler>(std::move(hook)));
}

void SocketDaemon::onTaskHandlerEx(void (*handler)(WorkerData&)) {
  onTaskHandlerEx(handler != nullptr ? std::function<void(WorkerData&)>(handler) : std::function<void(WorkerData&)>());
}

void SocketDaemon::Run() {
  if (!config_.IsGood()) return;
  if (!HasDispatcher()) {
    LogNotInitialized(priv_.get());
    return;
  }
  SocketDaemonPrivate& priv = *priv_;
  // A successor takes what its predecessor passed before anything else is made.
  handoff::ReceiveInherited();
  // Before a detach: LISTEN_PID names the process the supervisor started.
  // A socket of the supervisor's descriptor store (fd_store) first, then socket activation's.
  int passedFd = io::TakeStoredListeningSocket(config_);
  bool const passed = passedFd != -1 || io::TakePassedListeningSocket(config_, passedFd);
  bool const detach = config_.GetIsDaemonize();
  // The limits and no_new_privs before the detach and the library's first thread: every process and
  // thread after inherits them, and a refusal leaves nothing behind.
  if (!privileges::ApplyStartLimits(config_)) return;
  if (ClaimInstance(detach) != 0) return;
  if ((passed && passedFd == -1) || !priv.EnsureWakeFd()) {
    ReportStart(false);
    return;
  }
  priv.passedFd_.reset(passedFd);
  priv.served_.store(false);
  priv.notifier_.ReadEnvironment();
  priv.stopSignal_.store(0);
  priv.reloadRequested_.store(false);
  priv.endAfterEventLoopFailure_ = [this, &priv] {
    if (priv.ownsSockFile_.exchange(false)) unlink(config_.GetSockPath().c_str());
    ReportStart(false);
    RemoveOwnPidFile();
  };
  g_serving.store(&priv);
  InstallEventCallbacks();
  InstallLoopSignalHandlers();
  if (priv.handoff_->BySignal()) signals::SetDisposition(SIGUSR2, &SignalHandler::OnSignal, signals::kRestart);

  MainLoop();

  g_serving.store(nullptr);
  // A start that failed before the daemon served (logged by MainLoop), with the socket file it bound.
  if (priv.ownsSockFile_.exchange(false)) unlink(config_.GetSockPath().c_str());
  ReportStart(false);
  priv.passedFd_.reset();
  int const stopSignal = priv.stopSignal_.exchange(0);
  // A stop signal ends a detached daemon, as it always did; in the foreground Run returns.
  if (stopSignal != 0 && detach) exit(0);
  if (!detach) {
    for (int signo : kLoopSignals) signals::SetDisposition(signo, SIG_DFL, signals::kRestart);
  }
  if (priv.handoff_->BySignal()) signals::SetDisposition(SIGUSR2, SIG_DFL, signals::kRestart);
}

bool SocketDaemon::RequestHandoff() {
  if (!HasDispatcher()) return false;
  if (!priv_->handoff_->Request("RequestHandoff()")) return false;
  priv_->WakeLoop();
  return true;
}

void SocketDaemon::Stop() {
  if (!HasDispatcher()) {
    LogNotInitialized(priv_.get());
    return;
  }
  DaemonBase::Stop();
  // Woken only now, once the pid file is gone too: Run() may return (and the process end) the moment the
  // loop sees the wake-up.
  priv_->WakeLoop();
}

bool SocketDaemon::IsInitialized() const {
  return HasDispatcher();
}

bool SocketDaemon::HasServed() const {
  return priv_ && priv_->served_.load();
}

bool SocketDaemon::IsIdle() {
  return !HasDispatcher() || priv_->dispatcher_->IsIdle();
}

int SocketDaemon::CreateSocket(std::string const& sockType) {
  int fd = io::CreateBoundSocket(config_, sockType);
  // Only a socket file this daemon bound is removed again when it stops.
  if (fd != -1 && sockType == "domain" && priv_) priv_->ownsSockFile_.store(true);
  return fd;
}

namespace {

std::unique_ptr<ResourceGuard> MakeResourceGuard(DaemonConfig const& config, thread::Dispatcher& dispatcher,
                                                 Acceptor::Settings& accepting) {
  ResourceGuard::Levels const levels = ResourceGuard::LevelsOf(config, ResourceGuard::NofileLimit());
  if (!levels.Any()) return nullptr;
  auto guard = std::make_unique<ResourceGuard>(levels, [] { return recycling::AnonymousResidentBytes(0); });
  accepting.guard = guard.get();
  accepting.shed = [&dispatcher](int fd, OverloadReason reason) { dispatcher.ShedConnection(fd, reason); };
  accepting.shortenWaits = [&dispatcher](bool shortened) { dispatcher.ShortenQueueTimeout(shortened); };
  return guard;
}

}  // namespace

// One run of the worker-pool daemon's loop, on the loop's thread: what SocketDaemon::MainLoop sets up, as
// members in the order it sets them up, so that the destructors release them in the reverse order on
// every path. Two parts: the accepting side (the listening socket, the event loop and everything in it,
// the status socket), released as a whole once nothing is accepted any more; and the pool (the
// dispatcher thread), started last and stopped last, after the stop drained the tasks. The same shape
// as the prefork master's PreforkRun: SetUp runs the named steps in order, Serve serves until the stop.
class WorkerPoolRun {
 public:
  WorkerPoolRun(SocketDaemon& daemon, SocketDaemonPrivate& priv)
      : daemon_(daemon), priv_(priv), config_(daemon.config_), pool_(priv) {}
  WorkerPoolRun(WorkerPoolRun const&) = delete;
  WorkerPoolRun& operator=(WorkerPoolRun const&) = delete;

  // Every step in order; false at the first that failed (logged).
  bool SetUp() {
    accepting_.emplace();
    return OpenListeningSocket() && Listen() && MakeEventBase() && StartAccepting() && StartNotifyTick() &&
           OpenStatusSocket() && DropToUserAndGroup() && StartPool();
  }
  void Serve();

 private:
  // The accepting side, in set-up order.
  struct Accepting {
    UniqueFd listenFd;
    // A helper process a task handler forks (no exec) must not keep the port or socket after a stop.
    std::optional<ListenerForkGuard> notInForks;  // released before the number is free for reuse
    UniqueEventBase base;
    std::unique_ptr<ResourceGuard> guard;
    std::unique_ptr<AcceptLoops> acceptor;
    UniqueEvent wakeEvent;
    UniqueEvent notifyTick;
    std::unique_ptr<status::StatusEndpoint> statusEndpoint;
    UniqueEvent statusEvent;
    UniqueEvent statusTick;
    UniqueEvent handoffTick;
  };

  // The dispatcher thread, once started: stopped when the run ends (which also completes a Stop()
  // requested from a task handler, which could not wait for its own pool).
  class Pool {
   public:
    explicit Pool(SocketDaemonPrivate& priv) : priv_(priv) {}
    Pool(Pool const&) = delete;
    Pool& operator=(Pool const&) = delete;
    ~Pool() {
      if (!started_) return;
      priv_.StopDispatcher();
      priv_.loopRunning_.store(false);
    }
    bool Start() {
      priv_.loopRunning_.store(true);
      started_ = priv_.StartDispatcher();
      if (!started_) priv_.loopRunning_.store(false);
      return started_;
    }

   private:
    SocketDaemonPrivate& priv_;
    bool started_ = false;
  };

  bool OpenListeningSocket();
  bool Listen();
  bool MakeEventBase();
  bool StartAccepting();
  bool StartNotifyTick();
  bool OpenStatusSocket();
  bool DropToUserAndGroup();
  bool StartPool();
  void Announce();
  pid_t ServeUntilStop();
  void HandOver(pid_t successor);
  void EndAccepting();
  void Stop(pid_t successor);
  void RemoveOwnSocketFile() {
    if (priv_.ownsSockFile_.exchange(false)) unlink(config_.GetSockPath().c_str());
  }

  SocketDaemon& daemon_;
  SocketDaemonPrivate& priv_;
  DaemonConfig const& config_;
  // Bound here or taken from a predecessor (hand-off), not passed by the supervisor: fd_store may store
  // it (the supervisor keeps a descriptor it was given twice once).
  bool ownSocket_ = false;
  // Only this daemon's own TCP socket, before listen(), lends them (a passed one listens already).
  bool lent_ = false;
  Pool pool_;
  std::optional<Accepting> accepting_;
};

bool WorkerPoolRun::OpenListeningSocket() {
  ownSocket_ = !priv_.passedFd_;
  UniqueFd& fd = accepting_->listenFd;
  fd = priv_.passedFd_ ? std::move(priv_.passedFd_) : AdoptInheritedSocket(config_, priv_);
  if (!fd) fd.reset(daemon_.CreateSocket(config_.GetSockType()));
  if (!fd) return false;
  accepting_->notInForks.emplace(std::vector<int>{fd.get()});
  return true;
}

bool WorkerPoolRun::Listen() {
  int const fd = accepting_->listenFd.get();
  lent_ = io::LendConnectionTimeouts(fd, io::ConnectionTimeoutFor(config_.GetWorkerTimeout()));
  if (listen(fd, io::ListenBacklog(config_)) != 0) {
    ZD_LOG_ERROR("Failed to listen");
    return false;
  }
  // fd_store: a socket in the supervisor's store outlives this process; its file stays at the stop, for
  // the next start, which adopts it with the connections queued meanwhile.
  if (ownSocket_ && io::StoreListeningSocket(config_, fd)) priv_.ownsSockFile_.store(false);
  if (evutil_make_socket_nonblocking(fd) != 0) {
    ZD_LOG_ERROR("Failed to make socket nonblocking");
    return false;
  }
  return true;
}

bool WorkerPoolRun::MakeEventBase() {
  if (!priv_.EnsureWakeFd()) return false;
  accepting_->base.reset(event_base_new());
  if (accepting_->base) return true;
  ZD_LOG_ERROR("Failed to call event_base_new");
  return false;
}

bool WorkerPoolRun::StartAccepting() {
  Accepting& a = *accepting_;
  std::shared_ptr<thread::Dispatcher> dispatcher = priv_.dispatcher_;
  Acceptor::Settings accepting{ShareConnectionTimeouts(config_, *dispatcher->GetPool(), lent_), config_.GetFirstByteTimeout(),
                               &dispatcher->GetPool()->GetStatusCounters(), config_.GetMaxQueued(),
                               [dispatcher] { return dispatcher->QueueLength(); }, nullptr, nullptr, nullptr};
  // The resource guards, against the descriptor limit in force now (rlimit_nofile is applied) and the
  // pool process's own memory (in process mode the children's is max_worker_memory's to watch). With
  // several accept loops every loop's acceptor measures and applies the one guard.
  a.guard = MakeResourceGuard(config_, *dispatcher, accepting);
  // Every accept loop (accept_loops; one by default) hands over to the one dispatcher.
  a.acceptor = std::make_unique<AcceptLoops>(a.base.get(), a.listenFd.get(), config_.GetAcceptLoops(), accepting,
                                             [dispatcher](int accepted) { dispatcher->Dispatch(accepted); });
  a.wakeEvent.reset(event_new(a.base.get(), priv_.wakeFd_.load(), EV_READ | EV_PERSIST, &OnWake, a.base.get()));
  if (!a.acceptor->Start() || !a.wakeEvent || event_add(a.wakeEvent.get(), nullptr) != 0) {
    ZD_LOG_ERROR("Failed to add event");
    return false;
  }
  return true;
}

bool WorkerPoolRun::StartNotifyTick() {
  if (!priv_.notifier_.Enabled()) return true;
  long const watchdog = priv_.notifier_.WatchdogIntervalMs();
  long const tickMs = watchdog != 0 ? std::min(watchdog, kNotifyTickMs) : kNotifyTickMs;
  struct timeval const interval = {tickMs / 1000, (tickMs % 1000) * 1000};
  UniqueEvent& tick = accepting_->notifyTick;
  tick.reset(event_new(accepting_->base.get(), -1, EV_PERSIST, &OnNotifyTick, &priv_));
  if (tick && event_add(tick.get(), &interval) == 0) return true;
  ZD_LOG_ERROR("Failed to add event");
  return false;
}

bool WorkerPoolRun::OpenStatusSocket() {
  Accepting& a = *accepting_;
  if (!StartStatusEndpoint(
          config_, a.base.get(), [this] { return daemon_.Snapshot(); }, a.statusEndpoint, a.statusEvent, a.statusTick))
    return false;
  handoff::CloseUnadopted();
  a.handoffTick.reset(event_new(a.base.get(), -1, EV_PERSIST, &OnWake, a.base.get()));
  if (a.statusEndpoint && priv_.handoff_->Enabled()) {
    SocketDaemonPrivate& priv = priv_;
    a.statusEndpoint->SetHandoffTrigger([&priv] {
      if (!priv.handoff_->Request("the status socket")) return false;
      priv.WakeLoop();
      return true;
    });
  }
  return true;
}

// The socket, the status socket and the pid file exist; no worker does yet: the drop to user and group.
bool WorkerPoolRun::DropToUserAndGroup() {
  if (DropPrivileges(config_, priv_, accepting_->statusEndpoint != nullptr)) return true;
  RemoveOwnSocketFile();
  return false;
}

bool WorkerPoolRun::StartPool() {
  priv_.startTime_.store(time(nullptr));
  if (!pool_.Start()) return false;
  WaitForPoolStart(*priv_.dispatcher_);
  if (!priv_.dispatcher_->PoolFailed()) return true;
  // No daemon that accepts and answers nothing: the start fails (logged by the pool).
  RemoveOwnSocketFile();
  daemon_.ReportStart(false);
  return false;
}

void WorkerPoolRun::Serve() {
  Announce();
  pid_t const successor = ServeUntilStop();
  EndAccepting();
  Stop(successor);
}

// Listening, the pool started: the launcher may exit with success, the supervisor may send clients.
void WorkerPoolRun::Announce() {
  Accepting& a = *accepting_;
  daemon_.base_ = a.base.get();
  daemon_.ReportStart(true);
  priv_.served_.store(true);
  if (a.statusEndpoint) a.statusEndpoint->SetReadiness(status::StatusEndpoint::Readiness::kServing);
  priv_.listenFd_.store(a.listenFd.get());  // reset before the accepting side closes it
  // A successor's predecessor tells the supervisor once it let go (MAINPID= and READY=1).
  if (handoff::IsSuccessor()) {
    handoff::ReportReady();
  } else {
    priv_.notifier_.Ready(daemon_.IsDetached());
  }
  if (priv_.notifier_.Enabled()) OnNotifyTick(-1, 0, &priv_);
  a.acceptor->Run();  // the other accept loops, if configured; the first is the loop below
}

// The loop until a stop or a hand-off; the successor's pid after a hand-off, -1 otherwise.
pid_t WorkerPoolRun::ServeUntilStop() {
  Accepting& a = *accepting_;
  // A Stop() that came before the wake-up event existed is seen here; one that comes later wakes the loop.
  pid_t successor = -1;
  while (!priv_.stopRequested_.load() && priv_.stopSignal_.load() == 0 && successor < 0) {
    if (event_base_dispatch(a.base.get()) != 0) break;
    if (priv_.reloadRequested_.exchange(false)) Reload(priv_, config_);
    successor = ServeHandoff(priv_, a.listenFd.get(), a.statusEndpoint.get(), a.handoffTick.get());
  }
  if (successor > 0) {
    HandOver(successor);
    return successor;
  }
  priv_.handoff_->Cancel("the daemon stops");
  if (priv_.stopSignal_.load() != 0 && !priv_.stopRequested_.load())
    DrainBeforeStop(priv_, a.base.get(), a.statusEndpoint.get(), config_.GetDrainDelayMs());
  priv_.notifier_.Stopping();
  if (a.statusEndpoint) a.statusEndpoint->SetReadiness(status::StatusEndpoint::Readiness::kStopping);
  return -1;
}

// The successor serves on the same sockets: this side stops accepting, names the successor to the
// supervisor and in the pid file, and leaves the socket files and the status socket to it.
void WorkerPoolRun::HandOver(pid_t successor) {
  accepting_->acceptor.reset();
  priv_.notifier_.HandedOver(successor);
  if (handoff::SwitchPidFile(config_.GetPidPath(), successor)) handoff::NotePidFileHandedOver();
  priv_.ownsSockFile_.store(false);
  if (accepting_->statusEndpoint) accepting_->statusEndpoint->Abandon();
  ZD_LOG_INFO("Hand-off: stopped accepting; pid file and supervisor name successor %d", static_cast<int>(successor));
}

// Nothing is accepted any more: the accepting side goes, in the reverse order of its set-up.
void WorkerPoolRun::EndAccepting() {
  daemon_.base_ = nullptr;
  priv_.listenFd_.store(-1);
  accepting_.reset();
}

void WorkerPoolRun::Stop(pid_t successor) {
  int const stopSignal = priv_.stopSignal_.load();
  if (stopSignal != 0) {
    // Nothing is accepted any more; the socket file goes at once, so that a restart can bind.
    RemoveOwnSocketFile();
    // Outside signal context: the callback may log, take locks and call Stop().
    if (daemon_.killHandler_ != nullptr) daemon_.killHandler_(stopSignal);
    DrainTasks(*priv_.dispatcher_, config_.GetStopTimeout());
    daemon_.DaemonBase::Stop();
  } else if (successor > 0) {
    DrainBeforeHandoffExit(*priv_.dispatcher_, config_);
    priv_.handoff_->Completed();
    ZD_LOG_INFO("Hand-off complete: successor %d serves; this daemon ends", static_cast<int>(successor));
    daemon_.DaemonBase::Stop();
  }
}

void SocketDaemon::MainLoop() {
  if (!HasDispatcher()) return;
  WorkerPoolRun run(*this, *priv_);
  if (run.SetUp()) run.Serve();
}

namespace {

// The oldest queued connection's wait and the listening socket's kernel queue (one sock_diag query).
void AddQueueFigures(thread::Dispatcher& dispatcher, int listenFd, ServerStatus& snapshot) {
  snapshot.oldestQueuedAgeMs = dispatcher.OldestQueuedAge().count();
  snapshot.queueWait = dispatcher.QueueWait();
  if (listenFd < 0) return;
  io::ListenQueue queue;
  io::ReadListenQueue(listenFd, queue);
  snapshot.listenQueues.push_back(ListenQueueStatus{queue.address, queue.depth, queue.limit, queue.source});
}

}  // namespace

ServerStatus SocketDaemon::Snapshot() {
  ServerStatus snapshot;
  snapshot.model = "worker-pool";
  snapshot.pid = getpid();
  snapshot.now = time(nullptr);
  snapshot.bounds = BoundsOf(config_);
  if (HasDispatcher()) {
    snapshot.startTime = priv_->startTime_.load();
    std::shared_ptr<worker::WorkerPoolBase> const& pool = priv_->dispatcher_->GetPool();
    if (pool) {
      snapshot.workers = pool->WorkerStatuses();
      snapshot.counters = pool->GetStatusCounters().Load();
    }
    snapshot.pool.queued = priv_->dispatcher_->QueueLength();
    snapshot.handoff = priv_->handoff_->Status();
    AddQueueFigures(*priv_->dispatcher_, priv_->listenFd_.load(), snapshot);
  }
  CountWorkers(snapshot);
  snapshot.process = privileges::CurrentCredentials();
  return snapshot;
}

void SocketDaemon::CleanResource() {
  if (!HasDispatcher()) return;
  SocketDaemonPrivate& priv = *priv_;
  // On one of the daemon's own threads (a task handler) the pool cannot be stopped and waited for from
  // within; the loop's thread does it as soon as the loop has ended.
  bool stopOnLoopThread = thread::CurrentRunnable() != nullptr && priv.loopRunning_.load();
  if (!stopOnLoopThread) priv.StopDispatcher();
  if (priv.ownsSockFile_.exchange(false)) unlink(config_.GetSockPath().c_str());
  // Stop() wakes the loop once it has removed the pid file as well.
  priv.stopRequested_.store(true);
}

}  // namespace zantdaemon

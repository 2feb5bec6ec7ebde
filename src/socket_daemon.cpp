// SocketDaemon: the listening socket, the accept loop, the hand-over to the dispatcher, and the stop.
#include "socket_daemon.h"

#include <errno.h>
#include <event2/event.h>
#include <event2/util.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "dispatcher.h"
#include "exception.h"
#include "internal/acceptor.h"
#include "internal/config_check.h"
#include "internal/current_thread.h"
#include "internal/log.h"
#include "internal/pool_limits.h"
#include "internal/process_identity.h"
#include "internal/socket_setup.h"
#include "internal/unique_fd.h"

namespace zantdaemon {

class SocketDaemonPrivate {
 public:
  SocketDaemonPrivate() = default;
  SocketDaemonPrivate(SocketDaemonPrivate const&) = delete;
  SocketDaemonPrivate& operator=(SocketDaemonPrivate const&) = delete;
  ~SocketDaemonPrivate() {
    int fd = wakeFd.exchange(-1);
    if (fd != -1) close(fd);
  }

  // Wakes the accept loop, which then breaks. Async-signal-safe.
  void WakeLoop() {
    int fd = wakeFd.load();
    if (fd == -1) return;
    int saved = errno;
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
    errno = saved;
  }

  // The dispatcher thread is started by the loop's thread and stopped by whichever thread calls Stop():
  // one at a time.
  void StartDispatcher() {
    std::lock_guard<std::mutex> lock(dispatcherMutex);
    dispatcher->Start();
  }
  void StopDispatcher() {
    std::lock_guard<std::mutex> lock(dispatcherMutex);
    dispatcher->Stop();
  }

  long sockTimeout = 300;
  std::shared_ptr<thread::Dispatcher> dispatcher;
  std::mutex dispatcherMutex;
  // An eventfd registered in the accept loop; lives as long as this object, so that a Stop() from any
  // thread can always write to it.
  std::atomic<int> wakeFd{-1};
  std::atomic<bool> stopRequested{false};
  // From the dispatcher's start until it was stopped after the loop.
  std::atomic<bool> loopRunning{false};
  // This daemon bound a unix-domain socket at the configured sock_path.
  std::atomic<bool> ownsSockFile{false};
  // Why Init() left the daemon without dispatcher: the first configuration error.
  std::string refusal;
};

namespace {

constexpr int kListenBacklog = 1024;
constexpr char kNotInitialized[] = "Socket daemon is not initialized";

// The specified message, then what Init() found. No system call failed here: an errno left over from
// earlier work would only mislead.
void LogNotInitialized(SocketDaemonPrivate const* priv) {
  errno = 0;
  ZD_LOG_ERROR("%s", kNotInitialized);
  if (priv == nullptr) {
    ZD_LOG_PLAIN(LOG_ERR, "Init() was not called, or refused the configuration");
  } else {
    ZD_LOG_PLAIN(LOG_ERR, "Init() refused the configuration: %s", priv->refusal.c_str());
  }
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
using UniqueEventBase = std::unique_ptr<struct event_base, EventBaseDeleter>;

}  // namespace

SocketDaemon::SocketDaemon(DaemonConfig const& config) : DaemonBase(config) {}

SocketDaemon::SocketDaemon(DaemonConfig&& config) : DaemonBase(std::move(config)) {}

SocketDaemon::~SocketDaemon() = default;

bool SocketDaemon::HasDispatcher() const {
  return priv_ && priv_->dispatcher;
}

void SocketDaemon::Init() {
  identity::ApplyLogSettings(config_);
  // Logs every warning and error; a refused configuration leaves the daemon without dispatcher.
  config::ConfigReport const report = config::ReportConfigAtInit(config_, config::ServerModel::kWorkerPool);
  if (!config_.IsGood()) return;
  priv_ = std::make_shared<SocketDaemonPrivate>();
  // A pool of a refused size is never built; an unsupported mode is refused by the pool factory with its
  // own message.
  if (worker::PoolSizeError(config_).empty()) {
    try {
      priv_->dispatcher = std::make_shared<thread::Dispatcher>(config_);
    } catch (InvalidArgumentException const& e) {
      ZD_LOG_ERROR("Failed to init dispatcher: %s", e.GetMessage().c_str());
    }
  }
  if (report.Refused()) {
    priv_->dispatcher.reset();
    priv_->refusal = report.errors.front();
  }
}

void SocketDaemon::onTaskHandler(std::function<void(int)> handler) {
  if (!HasDispatcher()) {
    LogNotInitialized(priv_.get());
    return;
  }
  priv_->dispatcher->SetWorkerFuncWrapper(std::make_shared<WorkerFuncWrapper>(std::move(handler), nullptr));
}

void SocketDaemon::onTaskHandler(void (*handler)(int)) {
  onTaskHandler(handler != nullptr ? std::function<void(int)>(handler) : std::function<void(int)>());
}

void SocketDaemon::onTaskHandlerEx(std::function<void(WorkerData&)> handler) {
  if (!HasDispatcher()) {
    LogNotInitialized(priv_.get());
    return;
  }
  priv_->dispatcher->SetWorkerFuncWrapper(std::make_shared<WorkerFuncWrapper>(nullptr, std::move(handler)));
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
  DaemonBase::Run();
}

void SocketDaemon::Stop() {
  if (!HasDispatcher()) {
    LogNotInitialized(priv_.get());
    return;
  }
  DaemonBase::Stop();
}

bool SocketDaemon::IsIdle() {
  return !HasDispatcher() || priv_->dispatcher->IsIdle();
}

int SocketDaemon::CreateSocket(std::string const& sockType) {
  int fd = io::CreateBoundSocket(config_, sockType);
  // Only a socket file this daemon bound is removed again when it stops.
  if (fd != -1 && sockType == "domain" && priv_) priv_->ownsSockFile.store(true);
  return fd;
}

void SocketDaemon::MainLoop() {
  if (!HasDispatcher()) return;
  SocketDaemonPrivate& priv = *priv_;
  long timeout = config_.GetWorkerTimeout();
  if (timeout != 0) priv.sockTimeout = timeout;

  UniqueFd fd(CreateSocket(config_.GetSockType()));
  if (!fd) return;
  if (listen(fd.get(), kListenBacklog) != 0) {
    ZD_LOG_ERROR("Failed to listen");
    return;
  }
  if (evutil_make_socket_nonblocking(fd.get()) != 0) {
    ZD_LOG_ERROR("Failed to make socket nonblocking");
    return;
  }
  if (priv.wakeFd.load() == -1) {
    int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd == -1) {
      ZD_LOG_ERROR("Failed to create eventfd");
      return;
    }
    priv.wakeFd.store(wakeFd);
  }
  UniqueEventBase base(event_base_new());
  if (!base) {
    ZD_LOG_ERROR("Failed to call event_base_new");
    return;
  }
  std::shared_ptr<thread::Dispatcher> dispatcher = priv.dispatcher;
  auto acceptor = std::make_unique<Acceptor>(base.get(), fd.get(),
                                             Acceptor::Settings{priv.sockTimeout, config_.GetFirstByteTimeout()},
                                             [dispatcher](int accepted) { dispatcher->Dispatch(accepted); });
  UniqueEvent wakeEvent(event_new(base.get(), priv.wakeFd.load(), EV_READ | EV_PERSIST, &OnWake, base.get()));
  if (!acceptor->Start() || !wakeEvent || event_add(wakeEvent.get(), nullptr) != 0) {
    ZD_LOG_ERROR("Failed to add event");
    return;
  }
  base_ = base.get();

  priv.loopRunning.store(true);
  priv.StartDispatcher();
  // A Stop() that came before the wake-up event existed is seen here; one that comes later wakes the loop.
  if (!priv.stopRequested.load()) event_base_dispatch(base_);

  base_ = nullptr;
  wakeEvent.reset();
  acceptor.reset();
  base.reset();
  fd.reset();
  // Completes a Stop() requested from a task handler, which could not wait for its own pool.
  priv.StopDispatcher();
  priv.loopRunning.store(false);
}

void SocketDaemon::CleanResource() {
  if (!HasDispatcher()) return;
  SocketDaemonPrivate& priv = *priv_;
  // On one of the daemon's own threads (a task handler) the pool cannot be stopped and waited for from
  // within; the loop's thread does it as soon as the loop has ended.
  bool stopOnLoopThread = thread::CurrentRunnable() != nullptr && priv.loopRunning.load();
  if (!stopOnLoopThread) priv.StopDispatcher();
  if (priv.ownsSockFile.exchange(false)) unlink(config_.GetSockPath().c_str());
  priv.stopRequested.store(true);
  priv.WakeLoop();
}

}  // namespace zantdaemon

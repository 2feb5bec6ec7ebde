// Acceptor: accept with back-off when descriptors run out, the pause while max_queued is reached, the
// resource guard's levels, and the wait for a connection's first byte.
#include "pool/acceptor.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <utility>

#include "core/log.h"
#include "core/socket_setup.h"
#include "core/status_counters.h"
#include "core/unique_fd.h"

namespace zantdaemon {

namespace {

constexpr int kAcceptsPerWake = 32;
// How often a full queue is looked at while accepting waits for it to fall to half.
constexpr long kQueueCheckMicros = 5000;

// Failures that another attempt right now would only repeat: the process or the system is out of
// descriptors or memory, and accepting stops for a while.
bool IsExhaustion(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

Acceptor::Acceptor(struct event_base* base, int listenFd, Settings settings, std::function<void(int)> handOver)
    : base_(base),
      listenFd_(listenFd),
      settings_(settings),
      handOver_(std::move(handOver)) {}

Acceptor::~Acceptor() {
  // The events first: none may fire on a descriptor that the map's clean-up has closed (each waiting entry
  // frees its own event before it closes its connection).
  listenEvent_.reset();
  resumeEvent_.reset();
  queueCheckEvent_.reset();
  guardEvent_.reset();
  if (settings_.shared != nullptr) settings_.shared->waiting.fetch_sub(waiting_.size());
  waiting_.clear();
}

bool Acceptor::Start() {
  int const watched = settings_.readinessFd != -1 ? settings_.readinessFd : listenFd_;
  listenEvent_.reset(event_new(base_, watched, EV_READ | EV_PERSIST, &Acceptor::OnAccept, this));
  resumeEvent_.reset(evtimer_new(base_, &Acceptor::OnResume, this));
  if (settings_.maxQueued != 0) {
    queueCheckEvent_.reset(event_new(base_, -1, EV_PERSIST, &Acceptor::OnQueueCheck, this));
    if (!queueCheckEvent_ || !settings_.queueLength) return false;
  }
  if (settings_.guard != nullptr) {
    guardEvent_.reset(event_new(base_, -1, EV_PERSIST, &Acceptor::OnGuardCheck, this));
    struct timeval const every = {0, ResourceGuard::kMeasureMillis * 1000};
    if (!guardEvent_ || !settings_.shed || !settings_.shortenWaits || event_add(guardEvent_.get(), &every) != 0)
      return false;
  }
  return listenEvent_ && resumeEvent_ && event_add(listenEvent_.get(), nullptr) == 0;
}

void Acceptor::OnAccept(evutil_socket_t /*fd*/, short /*events*/, void* self) {
  // Every connection that is waiting, up to a bound that leaves the loop's other events their turn:
  // under load one readiness (one epoll_wait) serves many connections.
  auto* acceptor = static_cast<Acceptor*>(self);
  if (acceptor->settings_.maxQueued != 0 && acceptor->settings_.shared != nullptr) {
    // Several loops: each test of the queue and the accept it allows at once, or two loops could both
    // find room for one.
    for (int i = 0; i < kAcceptsPerWake && !acceptor->guardPaused_; ++i) {
      std::lock_guard<std::mutex> lock(acceptor->settings_.shared->admission);
      if (acceptor->QueueFull() || !acceptor->AcceptOne()) break;
    }
    return;
  }
  for (int i = 0; i < kAcceptsPerWake && !acceptor->guardPaused_ && !acceptor->QueueFull() && acceptor->AcceptOne();
       ++i) {
  }
}

std::size_t Acceptor::WaitingCount() const {
  return settings_.shared != nullptr ? settings_.shared->waiting.load() : waiting_.size();
}

void Acceptor::Forget(std::map<int, Waiting>::iterator it) {
  waiting_.erase(it);
  if (settings_.shared != nullptr) settings_.shared->waiting.fetch_sub(1);
}

bool Acceptor::QueueFull() {
  if (settings_.maxQueued == 0) return false;
  if (queuePaused_) return true;
  if (settings_.queueLength() + WaitingCount() < settings_.maxQueued) return false;
  struct timeval check = {0, kQueueCheckMicros};
  if (event_add(queueCheckEvent_.get(), &check) != 0) {
    ZD_LOG_ERROR("Failed to add event");
    return false;  // no look later: keep accepting rather than stop for good
  }
  event_del(listenEvent_.get());
  queuePaused_ = true;
  ZD_LOG_DEBUG("queue full (%lu connections wait for a worker): accepting paused", settings_.maxQueued);
  return true;
}

void Acceptor::OnQueueCheck(evutil_socket_t /*fd*/, short /*events*/, void* self) {
  auto* acceptor = static_cast<Acceptor*>(self);
  if (acceptor->settings_.queueLength() + acceptor->WaitingCount() > acceptor->settings_.maxQueued / 2) return;
  event_del(acceptor->queueCheckEvent_.get());
  acceptor->queuePaused_ = false;
  ZD_LOG_DEBUG("queue down to half of %lu: accepting again", acceptor->settings_.maxQueued);
  // An exhaustion pause still running re-adds the listening event when it ends; the guard's, when it does.
  if (evtimer_pending(acceptor->resumeEvent_.get(), nullptr) != 0 || acceptor->guardPaused_) return;
  if (event_add(acceptor->listenEvent_.get(), nullptr) != 0) {
    ZD_LOG_ERROR("Failed to add event");
    acceptor->Pause();
  }
}

void Acceptor::OnGuardCheck(evutil_socket_t /*fd*/, short /*events*/, void* self) {
  auto* acceptor = static_cast<Acceptor*>(self);
  ResourceGuard& guard = *acceptor->settings_.guard;
  acceptor->ApplyGuardLevel(acceptor->settings_.measuresGuard ? guard.Measure() : guard.Level());
}

void Acceptor::ApplyGuardLevel(GuardLevel level) {
  bool const shorten = level != GuardLevel::kNormal;
  if (shorten != waitsShortened_) {
    waitsShortened_ = shorten;
    settings_.shortenWaits(shorten);
  }
  if (level == GuardLevel::kHard && !guardPaused_) {
    guardPaused_ = true;
    event_del(listenEvent_.get());
  } else if (level != GuardLevel::kHard && guardPaused_) {
    guardPaused_ = false;
    ResumeUnlessPaused();
  }
}

void Acceptor::ResumeUnlessPaused() {
  if (queuePaused_ || evtimer_pending(resumeEvent_.get(), nullptr) != 0) return;
  if (event_add(listenEvent_.get(), nullptr) != 0) {
    ZD_LOG_ERROR("Failed to add event");
    Pause();
  }
}

void Acceptor::OnResume(evutil_socket_t /*fd*/, short /*events*/, void* self) {
  auto* acceptor = static_cast<Acceptor*>(self);
  if (acceptor->queuePaused_ || acceptor->guardPaused_) return;  // their end re-adds the listening event
  if (event_add(acceptor->listenEvent_.get(), nullptr) != 0) {
    ZD_LOG_ERROR("Failed to add event");
    acceptor->Pause();  // tried again after the next pause
  }
}

bool Acceptor::AcceptOne() {
  // Close-on-exec: a program some task handler starts must not inherit other clients' connections. The
  // peer's address is not asked for: nothing here uses it.
  UniqueFd fd(accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
  if (fd) {
    Count(kConnectionsAccepted);
    if (paused_) ZD_LOG_INFO("accepting again");
    paused_ = false;
    pause_.Reset();
    if (settings_.guard != nullptr) {
      GuardLevel const level = settings_.guard->NoteDescriptor(fd.get());
      ApplyGuardLevel(level);
      if (level == GuardLevel::kHard) {
        settings_.shed(fd.release(), OverloadReason::kResourceLimit);
        return false;
      }
    }
    Accepted(std::move(fd));
    return true;
  }
  int const err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
    errno = 0;  // nothing (more) to take
    return false;
  }
  ZD_LOG_ERROR("Failed to Accept");
  Count(kAcceptErrors);
  if (IsExhaustion(err)) Pause();
  return false;
}

void Acceptor::Count(StatusCounter counter) {
  if (settings_.counters != nullptr) settings_.counters->Add(counter);
}

void Acceptor::Pause() {
  event_del(listenEvent_.get());
  long const millis = static_cast<long>(pause_.Next().count());
  struct timeval pause = {millis / 1000, (millis % 1000) * 1000};
  if (evtimer_add(resumeEvent_.get(), &pause) != 0) {
    ZD_LOG_ERROR("Failed to add event");
    event_add(listenEvent_.get(), nullptr);  // no timer: keep accepting rather than stop for good
    return;
  }
  paused_ = true;
  pause_.Grow();
}

void Acceptor::Accepted(UniqueFd fd) {
  // Closed on every path that does not hand it on.
  if (settings_.sockTimeout != 0 && !io::SetConnectionTimeouts(fd.get(), settings_.sockTimeout)) return;
  if (settings_.firstByteTimeout == 0) {
    handOver_(fd.release());  // the receiver owns it from here
    return;
  }
  UniqueEvent wait(event_new(base_, fd.get(), EV_READ, &Acceptor::OnFirstByte, this));
  struct timeval limit = {static_cast<time_t>(settings_.firstByteTimeout), 0};
  if (waitsShortened_) limit = {static_cast<time_t>(settings_.firstByteTimeout / 2), static_cast<suseconds_t>(settings_.firstByteTimeout % 2 * 500000)};
  if (!wait || event_add(wait.get(), &limit) != 0) {
    handOver_(fd.release());  // without the wait the connection is served as without the setting
    return;
  }
  int const key = fd.get();
  waiting_.emplace(key, Waiting{std::move(fd), std::move(wait)});
  if (settings_.shared != nullptr) settings_.shared->waiting.fetch_add(1);
}

void Acceptor::OnFirstByte(evutil_socket_t fd, short events, void* self) {
  static_cast<Acceptor*>(self)->FirstByteOrTimeout(fd, events);
}

void Acceptor::FirstByteOrTimeout(int fd, short events) {
  auto it = waiting_.find(fd);
  if (it == waiting_.end()) return;
  UniqueFd connection(std::move(it->second.fd));
  Forget(it);  // frees the event, which is no longer pending
  if ((events & EV_READ) != 0) {
    handOver_(connection.release());
    return;
  }
  connection.reset();
  ++silentClosed_;
  Count(kFirstByteTimeouts);
  ZD_LOG_DEBUG("connection [%d] sent nothing within %lu s, closed (%lu so far)", fd, settings_.firstByteTimeout,
               silentClosed_);
}

}  // namespace zantdaemon

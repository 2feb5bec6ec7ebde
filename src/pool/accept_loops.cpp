// AcceptLoops: the first accept loop on the daemon's event base, the others on threads of their own.
#include "pool/accept_loops.h"

#include <pthread.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/errno_keeper.h"
#include "core/fd_setup.h"
#include "core/log.h"
#include "core/unique_fd.h"

namespace zantdaemon {

namespace {

struct EventFree {
  void operator()(struct event* ev) const { event_free(ev); }
};
struct EventBaseFree {
  void operator()(struct event_base* base) const { event_base_free(base); }
};

// An epoll descriptor holding the listening socket with EPOLLEXCLUSIVE: readable while connections
// wait, and of all loops asleep on such descriptors one is woken per connection. -1 (logged) on failure.
int ExclusiveReadiness(int listenFd) {
  UniqueFd epoll = io::NewEpoll();
  if (!epoll) {
    ZD_LOG_ERROR("Failed to create epoll descriptor");
    return -1;
  }
  struct epoll_event interest = {};
  interest.events = EPOLLIN | EPOLLEXCLUSIVE;
  interest.data.fd = listenFd;
  if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, listenFd, &interest) != 0) {
    ZD_LOG_ERROR("Failed to add the listening socket to an epoll descriptor");
    return -1;
  }
  return epoll.release();
}

}  // namespace

struct AcceptLoops::Loop {
  // Members go in reverse: the acceptor and the wake-up event before the base they live in, the base
  // before the readiness descriptor it watches.
  UniqueFd readiness;  // parallel form: the EPOLLEXCLUSIVE epoll descriptor; -1 in the single form
  std::unique_ptr<struct event_base, EventBaseFree> ownBase;  // the other loops' own base; null for the first
  UniqueFd wakeFd;                                            // the other loops: an eventfd for posted work
  std::unique_ptr<struct event, EventFree> wakeEvent;
  std::unique_ptr<Acceptor> acceptor;
  std::thread thread;

  std::mutex mutex;  // guards posted and stop
  std::vector<std::function<void(Acceptor&)>> posted;
  bool stop = false;

  // The other loops' wake-up: posted work first, then the stop.
  static void OnWake(evutil_socket_t fd, short /*events*/, void* self) {
    auto* loop = static_cast<Loop*>(self);
    uint64_t count;
    ssize_t ignored = read(fd, &count, sizeof count);
    (void)ignored;
    std::vector<std::function<void(Acceptor&)>> work;
    bool stop;
    {
      std::lock_guard<std::mutex> lock(loop->mutex);
      work.swap(loop->posted);
      stop = loop->stop;
    }
    for (auto const& fn : work) fn(*loop->acceptor);
    if (stop) event_base_loopbreak(loop->ownBase.get());
  }

  void Wake() {
    ErrnoKeeper keep;
    uint64_t one = 1;
    ssize_t ignored = write(wakeFd.get(), &one, sizeof one);
    (void)ignored;
  }

  void Post(std::function<void(Acceptor&)> fn, bool andStop) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (fn) posted.push_back(std::move(fn));
      stop = stop || andStop;
    }
    Wake();
  }
};

AcceptLoops::AcceptLoops(struct event_base* base, int listenFd, unsigned long count, Acceptor::Settings settings,
                         std::function<void(int)> handOver)
    : base_(base), listenFd_(listenFd), settings_(std::move(settings)), handOver_(std::move(handOver)) {
  for (unsigned long i = 0; i < (count == 0 ? 1 : count); ++i) loops_.push_back(std::make_unique<Loop>());
}

AcceptLoops::~AcceptLoops() {
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->Post(nullptr, true);
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  // Each loop's pieces go in its members' order; the first loop's acceptor before the caller's base.
  loops_.clear();
}

bool AcceptLoops::Make(Loop& loop, std::size_t index) {
  Acceptor::Settings settings = settings_;
  if (loops_.size() > 1) {
    loop.readiness.reset(ExclusiveReadiness(listenFd_));
    if (!loop.readiness) return false;
    settings.readinessFd = loop.readiness.get();
    settings.shared = &shared_;
    settings.measuresGuard = index == 0;
  }
  struct event_base* base = base_;
  if (index != 0) {
    loop.ownBase.reset(event_base_new());
    loop.wakeFd.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!loop.ownBase || !loop.wakeFd) {
      ZD_LOG_ERROR("Failed to call event_base_new");
      return false;
    }
    base = loop.ownBase.get();
    loop.wakeEvent.reset(event_new(base, loop.wakeFd.get(), EV_READ | EV_PERSIST, &Loop::OnWake, &loop));
    if (!loop.wakeEvent || event_add(loop.wakeEvent.get(), nullptr) != 0) return false;
  }
  loop.acceptor = std::make_unique<Acceptor>(base, listenFd_, settings, handOver_);
  return loop.acceptor->Start();
}

bool AcceptLoops::Start() {
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    Loop& loop = *loops_[i];
    if (!Make(loop, i)) {
      ZD_LOG_ERROR("Failed to add event");
      return false;
    }
  }
  return true;
}

bool AcceptLoops::Run() {
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    Loop& loop = *loops_[i];
    if (!loop.acceptor || loop.thread.joinable()) continue;
    try {
      loop.thread = std::thread([&loop, i] {
        std::string const name = "zd-accept-" + std::to_string(i);
        pthread_setname_np(pthread_self(), name.c_str());
        event_base_dispatch(loop.ownBase.get());
      });
    } catch (std::system_error const&) {
      ZD_LOG_ERROR("Failed to start accept loop thread %zu", i);
      return false;
    }
  }
  if (loops_.size() > 1) ZD_LOG_INFO("accepting in %zu loops", loops_.size());
  return true;
}

void AcceptLoops::ForEach(std::function<void(Acceptor&)> const& fn) {
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    Loop& loop = *loops_[i];
    if (!loop.acceptor) continue;
    if (i == 0) {
      fn(*loop.acceptor);
    } else {
      loop.Post(fn, false);
    }
  }
}

}  // namespace zantdaemon

// thread_floor: the hand-written thread-worker server (accept threads handing each connection to one of
// N worker threads) making the system calls per connection that the worker-pool daemon's thread workers
// cannot do without, as the yardstick of what is left to the library once those are paid.
//
//   thread_floor --listen unix:PATH|tcp:HOST:PORT [--workers N] [--timeouts S] [--accept-threads K|auto]
//
// The listening socket is non-blocking. Each of the K accept threads (default 1; auto: one per two
// workers, at least two, as hello_server's --accept-loops auto) blocks in epoll_wait on an epoll set of
// its own holding the listening socket (with EPOLLEXCLUSIVE when K > 1: one thread woken per
// connection), then accepts up to 32 connections until EAGAIN and hands each over:
// to a worker that sleeps idle directly (the connection in the worker's slot, one futex wake), else to
// the FIFO under the one mutex. Each of the N workers (default 2) sets, with --timeouts S > 0, the
// connection's receive and send time-outs (S seconds: two setsockopt, what worker_timeout costs; on the
// worker, as the daemon's thread workers do), runs the hello task, closes the
// connection, takes the oldest queued one or sleeps on its slot (one futex wait). No status, no
// supervision. Runs until SIGTERM or SIGINT: the accept threads end, then the workers once their task
// is done (the harness's clients have gone by then), queued connections are closed, every thread joined
// and a unix socket file removed.
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "hello_task.h"

namespace {

// A worker's slot: a connection's descriptor, or one of these.
constexpr int kEmpty = -1;     // idle, not asleep yet
constexpr int kSleeping = -2;  // idle and waiting on the futex: whoever fills the slot wakes it
constexpr int kStop = -3;      // end the thread

constexpr int kAcceptsPerWake = 32;

struct Worker {
  alignas(64) std::atomic<int> slot{kEmpty};
  std::thread thread;
};
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the slot is a futex word");

int* FutexWord(std::atomic<int>& slot) { return reinterpret_cast<int*>(&slot); }

// Fills an idle worker's slot; one futex wake only when the worker has gone to sleep on it.
void Deliver(Worker& worker, int value) {
  if (worker.slot.exchange(value, std::memory_order_acq_rel) == kSleeping) {
    syscall(SYS_futex, FutexWord(worker.slot), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

// Waits until the idle worker's slot is filled; the descriptor, or kStop.
int AwaitSlot(Worker& worker) {
  for (;;) {
    int value = worker.slot.load(std::memory_order_acquire);
    if (value >= 0 || value == kStop) return value;
    if (value == kEmpty &&
        !worker.slot.compare_exchange_strong(value, kSleeping, std::memory_order_acq_rel)) {
      continue;  // filled meanwhile
    }
    syscall(SYS_futex, FutexWord(worker.slot), FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
  }
}

// The hand-over between the accept threads and the workers: the idle workers and the FIFO of
// connections no worker was free for, under one mutex. Any thread may call any member.
class HandOver {
 public:
  // An accept thread: the connection to an idle worker, else to the FIFO. Owns fd from here on.
  void Give(int fd) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (idle_.empty()) {
      queue_.push_back(fd);
      return;
    }
    Worker* worker = idle_.back();  // the one idle last: its stack and cache are warm
    idle_.pop_back();
    lock.unlock();
    Deliver(*worker, fd);
  }

  // A worker: its next connection (the oldest queued one, or one handed to it while it sleeps), or -1
  // when the server stops.
  int Next(Worker& self) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return -1;
      if (!queue_.empty()) {
        int fd = queue_.front();
        queue_.pop_front();
        return fd;
      }
      self.slot.store(kEmpty, std::memory_order_relaxed);
      idle_.push_back(&self);
    }
    int value = AwaitSlot(self);
    return value == kStop ? -1 : value;
  }

  // After the accept threads have ended: the idle workers end now, the busy ones after their task;
  // the connections still queued are closed.
  void Stop() {
    std::vector<Worker*> idle;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      idle.swap(idle_);
      for (int fd : queue_) close(fd);
      queue_.clear();
    }
    for (Worker* worker : idle) Deliver(*worker, kStop);
  }

 private:
  std::mutex mutex_;
  std::vector<Worker*> idle_;
  std::deque<int> queue_;
  bool stopping_ = false;
};

// The time-outs are set here, on the worker, as the daemon's thread workers set them: off the accept
// threads' serial path.
void WorkerLoop(HandOver& handOver, Worker& self, long timeouts) {
  for (int fd; (fd = handOver.Next(self)) >= 0;) {
    if (timeouts > 0) bench::SetSocketTimeouts(fd, timeouts);
    bench::ServeHello(fd);
    close(fd);
  }
}

// One accept thread, until stopFd (an eventfd in its epoll set, never read) becomes readable. False
// when its epoll set could not be made.
bool AcceptLoop(int listenFd, int stopFd, bool exclusive, HandOver& handOver) {
  int const epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return false;
  epoll_event listenInterest{};
  listenInterest.events = EPOLLIN | (exclusive ? EPOLLEXCLUSIVE : 0u);
  listenInterest.data.u64 = 0;
  epoll_event stopInterest{};
  stopInterest.events = EPOLLIN;
  stopInterest.data.u64 = 1;
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, listenFd, &listenInterest) != 0 ||
      epoll_ctl(epoll, EPOLL_CTL_ADD, stopFd, &stopInterest) != 0) {
    close(epoll);
    return false;
  }
  for (;;) {
    epoll_event ready[2];
    int n = epoll_wait(epoll, ready, 2, -1);
    bool stop = false;
    for (int e = 0; e < n; ++e) stop = stop || ready[e].data.u64 == 1;
    if (stop) break;
    if (n <= 0) continue;
    for (int i = 0; i < kAcceptsPerWake; ++i) {
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;  // EAGAIN: the queue is empty (or an error the next wake-up retries)
      handOver.Give(fd);
    }
  }
  close(epoll);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  bench::FloorOptions const options = bench::TakeFloorOptions(args);
  // "auto": one accept thread per two workers, at least two, as hello_server's --accept-loops auto.
  long const acceptThreads = args.CountOrAuto("--accept-threads", std::max(2L, options.workers / 2));
  args.RejectUnknown();
  if (acceptThreads < 1 || acceptThreads > 1024) bench::Args::Fail("--accept-threads must be auto or 1..1024");
  bench::Endpoint const ep = bench::ParseListen(options.listen);

  // Every thread inherits the blocked stop signals; only main's sigwait takes them.
  sigset_t const stopSignals = bench::BlockStopSignals();

  int const listenFd = bench::ListenOn(ep);
  if (listenFd < 0) return 1;
  int const stopFd = eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0 || fcntl(listenFd, F_SETFL, O_NONBLOCK) != 0) {
    std::perror("eventfd/fcntl");
    if (stopFd >= 0) close(stopFd);
    close(listenFd);
    if (ep.unix_domain) unlink(ep.path.c_str());
    return 1;
  }

  HandOver handOver;
  std::unique_ptr<Worker[]> pool(new Worker[static_cast<size_t>(options.workers)]);
  for (long i = 0; i < options.workers; ++i) {
    Worker& worker = pool[static_cast<size_t>(i)];
    worker.thread = std::thread([&handOver, &worker, &options] { WorkerLoop(handOver, worker, options.timeouts); });
  }
  std::atomic<bool> failed{false};
  std::vector<std::thread> acceptors;
  for (long i = 0; i < acceptThreads; ++i) {
    acceptors.emplace_back([&] {
      if (!AcceptLoop(listenFd, stopFd, acceptThreads > 1, handOver)) {
        failed = true;
        kill(getpid(), SIGTERM);  // main's sigwait ends the server
      }
    });
  }

  int signo = 0;
  sigwait(&stopSignals, &signo);
  std::uint64_t one = 1;
  if (write(stopFd, &one, sizeof one) != sizeof one) std::perror("eventfd write");
  for (std::thread& acceptor : acceptors) acceptor.join();
  handOver.Stop();
  for (long i = 0; i < options.workers; ++i) pool[static_cast<size_t>(i)].thread.join();
  close(stopFd);
  close(listenFd);
  if (ep.unix_domain) unlink(ep.path.c_str());
  if (failed) std::fprintf(stderr, "epoll set of an accept thread could not be made\n");
  return failed ? 1 : 0;
}

// baseline_threads: the thread-pool echo server written the obvious way, as the yardstick for the
// worker-pool daemon in "worker" mode.
//
//   baseline_threads (--unix PATH | --tcp PORT) [--workers T] [--sock-timeout S] [--relay]
//
// One thread accepts (blocking), gives each connection the same send/receive time-outs the daemon gives
// (S seconds, default 300), and pushes it onto an unbounded FIFO guarded by a mutex and a condition variable;
// T worker threads (default 16) pop a connection, run the shared echo handler and close it. Runs in the
// foreground until SIGTERM or SIGINT, then stops every thread, closes what is still queued and removes the
// socket file.
//
// --relay puts one more thread and queue between the accepting thread and the workers (accept -> relay ->
// workers), the same number of hand-offs the worker-pool daemon's dispatcher thread makes: it shows what
// one more thread wake-up per connection costs on the machine.
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "bench_common.h"

namespace {

// The hand-off between the accepting thread and the workers. Close() wakes every waiter; connections
// still queued then are closed by the destructor.
class ConnectionQueue {
 public:
  ConnectionQueue() = default;
  ConnectionQueue(ConnectionQueue const&) = delete;
  ConnectionQueue& operator=(ConnectionQueue const&) = delete;
  ~ConnectionQueue() {
    for (int fd : fds_) close(fd);
  }

  void Push(int fd) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fds_.push_back(fd);
    }
    cond_.notify_one();
  }
  // The oldest connection, or -1 once closed.
  int Pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [&] { return closed_ || !fds_.empty(); });
    if (closed_) return -1;
    int fd = fds_.front();
    fds_.pop_front();
    return fd;
  }
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    cond_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<int> fds_;
  bool closed_ = false;
};

void AcceptLoop(int listenFd, long sockTimeout, ConnectionQueue& queue, bool const& stopping) {
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      bench::SetSocketTimeouts(fd, sockTimeout);
      queue.Push(fd);
      continue;
    }
    if (__atomic_load_n(&stopping, __ATOMIC_ACQUIRE)) return;
    if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // EINTR, ECONNABORTED and friends: keep accepting.
  }
}

void RelayLoop(ConnectionQueue& from, ConnectionQueue& to) {
  for (int fd = from.Pop(); fd >= 0; fd = from.Pop()) to.Push(fd);
}

void WorkerLoop(ConnectionQueue& queue) {
  for (int fd = queue.Pop(); fd >= 0; fd = queue.Pop()) {
    bench::EchoOnce(fd);
    close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  long workers = args.Number("--workers", 16);
  long sockTimeout = args.Number("--sock-timeout", 300);
  bool relay = args.Flag("--relay");
  bench::Endpoint ep = args.TakeEndpoint();
  args.RejectUnknown();
  if (workers < 1 || workers > 4096) bench::Args::Fail("--workers must be 1..4096");

  // Stop signals are taken by sigwait on the main thread only; every thread inherits the mask.
  sigset_t const stopSet = bench::BlockStopSignals();

  int listenFd = bench::ListenOn(ep);
  if (listenFd < 0) return 1;

  bool stopping = false;
  ConnectionQueue queue, relayQueue;
  std::vector<std::thread> pool;
  for (long i = 0; i < workers; ++i) pool.emplace_back(WorkerLoop, std::ref(queue));
  std::thread relayThread;
  if (relay) relayThread = std::thread(RelayLoop, std::ref(relayQueue), std::ref(queue));
  std::thread acceptor(AcceptLoop, listenFd, sockTimeout, std::ref(relay ? relayQueue : queue), std::cref(stopping));

  int signo = 0;
  sigwait(&stopSet, &signo);

  __atomic_store_n(&stopping, true, __ATOMIC_RELEASE);
  shutdown(listenFd, SHUT_RDWR);  // wakes the blocked accept
  acceptor.join();
  relayQueue.Close();
  if (relayThread.joinable()) relayThread.join();
  queue.Close();
  for (auto& t : pool) t.join();
  close(listenFd);
  if (ep.unix_domain) unlink(ep.path.c_str());
  return 0;
}

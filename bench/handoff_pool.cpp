// handoff_pool: the child-process pool written the obvious way, as the yardstick for the worker-pool
// daemon in "prefork" mode: what passing each connection to a child and hearing back from it costs by
// itself, without the library.
//
//   handoff_pool --listen unix:PATH|tcp:HOST:PORT [--workers N] [--ahead K] [--handoff-threads H|auto]
//                [--timeouts S] [--peer-watch] [--poll-wait]
//
// One thread of the pool process does everything in one epoll loop: it accepts every waiting connection
// into a FIFO, hands the oldest to a free child over that child's socket pair (one descriptor message),
// closes its own copy, and reads each child's one-byte "done" message, which makes the child free again.
// Each of the N children (default 2) blocks in recvmsg for a descriptor, runs the hello task, closes the
// connection and writes its message. By default no time-outs, no peer watch, no supervision, no
// bookkeeping: the floor of the design, one hand-over and one status message per connection. Runs until SIGTERM or SIGINT, which end
// the children too (they are killed, then reaped).
//
// --handoff-threads H (default 1; auto: one per two children) shards the pool process: H threads, each with its own share of the
// children (round robin), each watching the one listening socket through an epoll set that holds it
// with EPOLLEXCLUSIVE (one thread woken per connection) while it has a free child, and accepting only as
// many connections as it has free children: the kernel's accept queue is the FIFO of them all. One hand-off thread is a choice
// of the design, not a law: with H of them the hand-off scales with the cores, as far as the kernel's
// accept queue and the children allow.
//
// --timeouts S > 0 and --peer-watch add the calls per connection the worker-pool daemon's child-process
// workers cannot do without, which makes the server their floor: the hand-off thread sets the
// connection's receive and send time-outs (S seconds: two setsockopt, what worker_timeout costs) before
// passing it, as the library's acceptor does; each child, before serving a received connection,
// registers it with EPOLLRDHUP|EPOLLONESHOT in an epoll set it made once (one epoll_ctl: how a pool
// learns that a client vanished; nothing reads the set here, the registration is the cost). Both in
// either form, one hand-off thread or H.
//
// --poll-wait: each child waits in poll for its channel to become readable and then calls recvmsg, as
// the library's children do, instead of blocking in recvmsg. One call more per connection, and yet it
// measured faster (2 server cores, 5 rounds of 2 s: 1.02-1.07x over unix sockets, 1.03-1.09x over TCP):
// the faster floor where that wait is compared.
//
// --ahead K lets up to K more descriptors wait in a busy child's channel, so that a child that finishes
// finds its next connection without waiting for the pool thread. Unfit for a real server (a connection
// queued behind a slow task waits for that task while other children may be free); it shows what such
// pipelining would gain at most.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "hello_task.h"

namespace {

volatile sig_atomic_t stopping = 0;

void OnStop(int) { stopping = 1; }

bool SendFd(int channel, int fd) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
  return sendmsg(channel, &msg, MSG_NOSIGNAL) == 1;
}

int RecvFd(int channel) {
  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(channel, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  if (cmsg == nullptr || cmsg->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
  return fd;
}

[[noreturn]] void ChildLoop(int channel, bool peerWatch, bool pollWait) {
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  int const watch = peerWatch ? epoll_create1(EPOLL_CLOEXEC) : -1;
  if (peerWatch && watch < 0) _exit(1);  // the pool process sees the channel close and stops
  for (;;) {
    if (pollWait) {
      struct pollfd readable = {channel, POLLIN, 0};
      if (poll(&readable, 1, -1) < 0) _exit(0);
    }
    int fd = RecvFd(channel);
    if (fd < 0) _exit(0);  // the pool process went away
    if (peerWatch) {
      // Closing the connection takes it out of the set again once the pool's copy is closed as well.
      epoll_event hangUp{};
      hangUp.events = EPOLLRDHUP | EPOLLONESHOT;
      hangUp.data.fd = fd;
      epoll_ctl(watch, EPOLL_CTL_ADD, fd, &hangUp);
    }
    bench::ServeHello(fd);
    close(fd);
    char done = 'd';
    if (write(channel, &done, 1) != 1) _exit(0);
  }
}

struct Child {
  pid_t pid = 0;
  int channel = -1;
  int outstanding = 0;  // descriptors sent and not yet reported done
};

// One hand-off thread: hands each connection to a free child of its shard and reads its children's
// done messages. Alone (exclusive false) it accepts every waiting connection into its FIFO, as the one
// thread of the design does. One of several, it watches the listening socket (EPOLLEXCLUSIVE) only while
// it has a free child and accepts no more than it has free children: the kernel's accept queue is then
// the one FIFO of all threads, and no connection waits behind a busy shard while another is idle. Ends
// when `stopping` is set (looked at every 100 ms: the signal may land on another thread).
// With timeouts > 0 each accepted connection gets its two time-outs before it is queued.
void HandOffLoop(int listenFd, std::vector<Child*> const& children, long ahead, bool exclusive, long timeouts) {
  int const epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) {
    stopping = 1;
    return;
  }
  bool watching = false;
  auto watch = [&](bool on) {
    if (on == watching) return;
    epoll_event interest{};
    interest.events = EPOLLIN | (exclusive ? EPOLLEXCLUSIVE : 0u);
    interest.data.u64 = 0;
    epoll_ctl(epoll, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listenFd, &interest);
    watching = on;
  };
  watch(true);
  for (size_t i = 0; i < children.size(); ++i) {
    epoll_event channel{};
    channel.events = EPOLLIN;
    channel.data.u64 = i + 1;
    epoll_ctl(epoll, EPOLL_CTL_ADD, children[i]->channel, &channel);
  }
  long const room = static_cast<long>(children.size()) * (ahead + 1);  // descriptors the shard takes at once
  long outstanding = 0;
  std::vector<epoll_event> ready(children.size() + 1);
  std::deque<int> queue;
  while (!stopping) {
    int n = epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), 100);
    for (int e = 0; e < n; ++e) {
      if (ready[e].data.u64 == 0) {
        // Alone: every waiting connection. One of several: as many as this shard has room for.
        while (!exclusive || static_cast<long>(queue.size()) + outstanding < room) {
          int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) break;
          if (timeouts > 0) bench::SetSocketTimeouts(fd, timeouts);
          queue.push_back(fd);
        }
        continue;
      }
      Child& child = *children[ready[e].data.u64 - 1];
      char done;
      if (read(child.channel, &done, 1) != 1) stopping = 1;  // a child died: the benchmark is void
      --child.outstanding;
      --outstanding;
    }
    for (int depth = 1; depth <= ahead + 1; ++depth) {
      for (Child* child : children) {
        if (queue.empty()) break;
        if (child->outstanding >= depth) continue;
        int fd = queue.front();
        queue.pop_front();
        if (SendFd(child->channel, fd)) {
          ++child->outstanding;
          ++outstanding;
        }
        close(fd);
      }
    }
    if (exclusive) watch(outstanding + static_cast<long>(queue.size()) < room);
  }
  for (int fd : queue) close(fd);
  close(epoll);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  bench::FloorOptions const options = bench::TakeFloorOptions(args);
  long const workers = options.workers;
  long const timeouts = options.timeouts;
  long const ahead = args.Number("--ahead", 0);
  // "auto": one hand-off thread per two children.
  long const threads = args.CountOrAuto("--handoff-threads", std::max(1L, workers / 2));
  bool const peerWatch = args.Flag("--peer-watch");
  bool const pollWait = args.Flag("--poll-wait");
  args.RejectUnknown();
  if (ahead < 0) bench::Args::Fail("--ahead must be 0 or more");
  if (threads < 1 || threads > workers) bench::Args::Fail("--handoff-threads must be auto or 1..--workers");
  bench::Endpoint const ep = bench::ParseListen(options.listen);

  signal(SIGPIPE, SIG_IGN);
  struct sigaction stop = {};
  stop.sa_handler = OnStop;  // no SA_RESTART: the poll returns
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);

  int const listenFd = bench::ListenOn(ep);
  if (listenFd < 0) return 1;
  if (fcntl(listenFd, F_SETFL, O_NONBLOCK) != 0) return 1;

  std::vector<Child> children(static_cast<size_t>(workers));
  for (Child& child : children) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      close(listenFd);
      close(pair[1]);
      for (Child const& other : children) {
        if (other.channel >= 0) close(other.channel);
      }
      ChildLoop(pair[0], peerWatch, pollWait);
    }
    close(pair[0]);
    child.pid = pid;
    child.channel = pair[1];
  }

  // The children in H shards, each served by one thread of its own.
  std::vector<std::vector<Child*>> shards(static_cast<size_t>(threads));
  for (size_t i = 0; i < children.size(); ++i) shards[i % shards.size()].push_back(&children[i]);
  std::vector<std::thread> others;
  for (size_t t = 1; t < shards.size(); ++t) {
    others.emplace_back([&, t] { HandOffLoop(listenFd, shards[t], ahead, threads > 1, timeouts); });
  }
  HandOffLoop(listenFd, shards[0], ahead, threads > 1, timeouts);
  for (std::thread& other : others) other.join();

  for (Child& child : children) {
    kill(child.pid, SIGTERM);
    close(child.channel);
  }
  for (Child& child : children) waitpid(child.pid, nullptr, 0);
  close(listenFd);
  if (ep.unix_domain) unlink(ep.path.c_str());
  return 0;
}

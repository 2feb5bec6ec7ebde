// handoff_pool: the child-process pool written the obvious way, as the yardstick for the worker-pool
// daemon in "prefork" mode: what passing each connection to a child and hearing back from it costs by
// itself, without the library.
//
//   handoff_pool --listen unix:PATH|tcp:HOST:PORT [--workers N] [--ahead K]
//
// One thread of the pool process does everything in one poll loop: it accepts every waiting connection
// into a FIFO, hands the oldest to a free child over that child's socket pair (one descriptor message),
// closes its own copy, and reads each child's one-byte "done" message, which makes the child free again.
// Each of the N children (default 2) blocks in recvmsg for a descriptor, runs the hello task, closes the
// connection and writes its message. No time-outs, no supervision, no bookkeeping: the floor of the
// design, one hand-over and one status message per connection. Runs until SIGTERM or SIGINT, which end
// the children too (they are killed, then reaped).
//
// --ahead K lets up to K more descriptors wait in a busy child's channel, so that a child that finishes
// finds its next connection without waiting for the pool thread. Unfit for a real server (a connection
// queued behind a slow task waits for that task while other children may be free); it shows what such
// pipelining would gain at most.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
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

[[noreturn]] void ChildLoop(int channel) {
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  for (;;) {
    int fd = RecvFd(channel);
    if (fd < 0) _exit(0);  // the pool process went away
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

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  std::string const listen = args.Take("--listen", "");
  long const workers = args.Number("--workers", 2);
  long const ahead = args.Number("--ahead", 0);
  args.RejectUnknown();
  if (workers < 1 || workers > 1024) bench::Args::Fail("--workers must be 1..1024");
  bench::Endpoint const ep = bench::ParseListen(listen);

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
      ChildLoop(pair[0]);
    }
    close(pair[0]);
    child.pid = pid;
    child.channel = pair[1];
  }

  std::vector<pollfd> fds(children.size() + 1);
  std::deque<int> queue;
  while (!stopping) {
    fds[0] = {listenFd, POLLIN, 0};
    for (size_t i = 0; i < children.size(); ++i) fds[i + 1] = {children[i].channel, POLLIN, 0};
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        queue.push_back(fd);
      }
    }
    for (size_t i = 0; i < children.size(); ++i) {
      if ((fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char done;
      if (read(children[i].channel, &done, 1) != 1) stopping = 1;  // a child died: the benchmark is void
      --children[i].outstanding;
    }
    for (int depth = 1; depth <= ahead + 1; ++depth) {
      for (Child& child : children) {
        if (queue.empty()) break;
        if (child.outstanding >= depth) continue;
        int fd = queue.front();
        queue.pop_front();
        if (SendFd(child.channel, fd)) ++child.outstanding;
        close(fd);
      }
    }
  }

  for (int fd : queue) close(fd);
  for (Child& child : children) {
    kill(child.pid, SIGTERM);
    close(child.channel);
  }
  for (Child& child : children) waitpid(child.pid, nullptr, 0);
  close(listenFd);
  if (ep.unix_domain) unlink(ep.path.c_str());
  return 0;
}

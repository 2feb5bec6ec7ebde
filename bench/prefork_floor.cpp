// prefork_floor: the hand-written prefork server (N children blocking in accept on one socket) making
// the system calls per connection that the prefork manager's children cannot do without, as the
// yardstick of what is left to the library once those are paid.
//
//   prefork_floor --listen unix:PATH|tcp:HOST:PORT [--workers N] [--timeouts S] [--sigpending]
//
// Each child: accept4, then with --timeouts S > 0 the connection's receive and send time-outs (S
// seconds: two setsockopt, what worker_timeout costs on a unix connection, which copies nothing from its
// listener), the hello task, close, and with --sigpending one sigpending after the task (how a child
// that holds its graceful-exit signal during the task learns of one). No status, no supervision. Runs
// until SIGTERM or SIGINT, which end the children too.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.h"
#include "hello_task.h"

namespace {

volatile sig_atomic_t stopping = 0;

void OnStop(int) { stopping = 1; }

[[noreturn]] void ChildLoop(int listenFd, long timeouts, bool pending) {
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (timeouts > 0) bench::SetSocketTimeouts(fd, timeouts);
    bench::ServeHello(fd);
    close(fd);
    if (pending) {
      sigset_t set;
      sigpending(&set);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  bench::FloorOptions const options = bench::TakeFloorOptions(args);
  bool const pending = args.Flag("--sigpending");
  args.RejectUnknown();
  long const workers = options.workers;
  long const timeouts = options.timeouts;
  bench::Endpoint const ep = bench::ParseListen(options.listen);

  signal(SIGPIPE, SIG_IGN);
  struct sigaction stop = {};
  stop.sa_handler = OnStop;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);

  int const listenFd = bench::ListenOn(ep);
  if (listenFd < 0) return 1;
  std::vector<pid_t> children;
  for (long i = 0; i < workers; ++i) {
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) ChildLoop(listenFd, timeouts, pending);
    children.push_back(pid);
  }
  while (!stopping) pause();
  for (pid_t pid : children) kill(pid, SIGTERM);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  close(listenFd);
  if (ep.unix_domain) unlink(ep.path.c_str());
  return 0;
}

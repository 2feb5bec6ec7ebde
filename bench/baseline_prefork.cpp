// baseline_prefork: the prefork echo server written the obvious way, as the yardstick for the prefork
// manager.
//
//   baseline_prefork (--unix PATH | --tcp PORT) [--workers N] [--sock-timeout S]
//
// The parent binds one listening socket and forks N children (default 16). Each child blocks in accept on
// the shared socket, gives the connection the send/receive time-outs (S seconds, default 0 = none, as the
// prefork manager does with worker_timeout 0), runs the shared echo handler and closes it, forever. No
// scoreboard, no pool maintenance. The parent sleeps in sigwait until SIGTERM or SIGINT, then sends SIGTERM
// to every child, reaps them (SIGKILL after 2 seconds) and removes the socket file. Children also end when
// the parent dies (PR_SET_PDEATHSIG).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <thread>

#include "bench_common.h"

namespace {

[[noreturn]] void ChildLoop(int listenFd, long sockTimeout) {
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (sockTimeout > 0) bench::SetSocketTimeouts(fd, sockTimeout);
    bench::EchoOnce(fd);
    close(fd);
  }
}

// Forks one child that never returns; the child's pid, or -1.
pid_t StartChild(int listenFd, long sockTimeout, sigset_t const& parentMask, pid_t parent) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(0);  // the parent died before the line above
  signal(SIGTERM, SIG_DFL);
  sigprocmask(SIG_SETMASK, &parentMask, nullptr);
  ChildLoop(listenFd, sockTimeout);
}

// SIGTERM to each child, then reaps them; whoever is left after 2 seconds gets SIGKILL.
void StopChildren(std::vector<pid_t>& children) {
  for (pid_t pid : children) kill(pid, SIGTERM);
  std::uint64_t deadline = bench::NowNs() + 2000000000ull;
  bool killed = false;
  while (!children.empty()) {
    for (size_t i = 0; i < children.size();) {
      pid_t r = waitpid(children[i], nullptr, WNOHANG);
      if (r == children[i] || (r < 0 && errno == ECHILD)) {
        children.erase(children.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
    if (!killed && bench::NowNs() > deadline) {
      for (pid_t pid : children) kill(pid, SIGKILL);
      killed = true;
    }
    if (!children.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  long workers = args.Number("--workers", 16);
  long sockTimeout = args.Number("--sock-timeout", 0);
  bench::Endpoint ep = args.TakeEndpoint();
  args.RejectUnknown();
  if (workers < 1 || workers > 4096) bench::Args::Fail("--workers must be 1..4096");

  sigset_t original;
  sigset_t const stopSet = bench::BlockStopSignals(&original);

  int listenFd = bench::ListenOn(ep);
  if (listenFd < 0) return 1;

  std::vector<pid_t> children;
  pid_t self = getpid();
  for (long i = 0; i < workers; ++i) {
    pid_t pid = StartChild(listenFd, sockTimeout, original, self);
    if (pid < 0) {
      std::perror("fork");
      break;
    }
    children.push_back(pid);
  }

  int signo = 0;
  if (static_cast<long>(children.size()) == workers) sigwait(&stopSet, &signo);
  StopChildren(children);
  close(listenFd);
  if (ep.unix_domain) unlink(ep.path.c_str());
  return 0;
}

// Detach with a report pipe: the caller waits for the detached process's verdict before it exits.
#include "internal/detach.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zantdaemon {

namespace {

void CloseKeepingErrno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// In the calling process: waits for the detached process's report and exits with its verdict.
[[noreturn]] void AwaitReportAndExit(int readFd) {
  unsigned char verdict = 1;
  ssize_t n;
  do {
    n = read(readFd, &verdict, 1);
  } while (n < 0 && errno == EINTR);
  // No byte at all: the detached process died before it could report.
  _exit(n == 1 && verdict == 0 ? 0 : 1);
}

bool RedirectStandardStreams() {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return false;
  bool ok = dup2(null, STDIN_FILENO) >= 0 && dup2(null, STDOUT_FILENO) >= 0 && dup2(null, STDERR_FILENO) >= 0;
  if (null > STDERR_FILENO) CloseKeepingErrno(null);
  return ok;
}

}  // namespace

bool Detacher::Detach() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    CloseKeepingErrno(fds[0]);
    CloseKeepingErrno(fds[1]);
    return false;
  }
  if (pid > 0) {
    close(fds[1]);
    AwaitReportAndExit(fds[0]);
  }
  close(fds[0]);
  reportFd_ = fds[1];
  // In the detached process: the same steps as daemon(0, 0). A failure here is reported to the caller,
  // which exits with a failure status, and to our caller by false.
  if (setsid() < 0 || chdir("/") != 0 || !RedirectStandardStreams()) {
    int saved = errno;
    Report(false);
    errno = saved;
    return false;
  }
  return true;
}

void Detacher::Report(bool ok) {
  if (reportFd_ < 0) return;
  unsigned char verdict = ok ? 0 : 1;
  int saved = errno;
  ssize_t n;
  do {
    n = write(reportFd_, &verdict, 1);
  } while (n < 0 && errno == EINTR);
  close(reportFd_);
  errno = saved;
  reportFd_ = -1;
}

Detacher::~Detacher() {
  Report(false);
}

}  // namespace zantdaemon

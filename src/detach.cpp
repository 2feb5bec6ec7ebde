// Detach with a report pipe: the caller waits for the detached process's verdict before it exits.
#include "internal/detach.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/errno_keeper.h"
#include "internal/log.h"
#include "internal/unique_fd.h"
#include "zantcore.h"

namespace zantdaemon {

namespace {

// In the calling process: waits for the detached process's report and exits with its verdict.
[[noreturn]] void AwaitReportAndExit(UniqueFd const& readEnd) {
  unsigned char verdict = 1;
  ssize_t n;
  do {
    n = read(readEnd.get(), &verdict, 1);
  } while (n < 0 && errno == EINTR);
  // No byte at all: the detached process died before it could report.
  _exit(n == 1 && verdict == 0 ? 0 : 1);
}

bool RedirectStandardStreams() {
  UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return false;
  bool ok = dup2(null.get(), STDIN_FILENO) >= 0 && dup2(null.get(), STDOUT_FILENO) >= 0 &&
            dup2(null.get(), STDERR_FILENO) >= 0;
  // Opened as one of the standard streams (they were closed): it stays, as that stream.
  if (null.get() <= STDERR_FILENO) null.release();
  return ok;
}

}  // namespace

bool Detacher::Detach() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid > 0) {
    writeEnd.reset();  // the detached process's end only: its exit is the caller's end of file
    AwaitReportAndExit(readEnd);
  }
  readEnd.reset();
  reportFd_ = std::move(writeEnd);
  // In the detached process: the same steps as daemon(0, 0). A failure here is reported to the caller,
  // which exits with a failure status, and to our caller by false.
  if (setsid() < 0 || chdir("/") != 0 || !RedirectStandardStreams()) {
    Report(false);  // keeps errno
    return false;
  }
  return true;
}

void Detacher::Report(bool ok) {
  if (!reportFd_) return;
  unsigned char verdict = ok ? 0 : 1;
  ErrnoKeeper keep;
  ssize_t n;
  do {
    n = write(reportFd_.get(), &verdict, 1);
  } while (n < 0 && errno == EINTR);
  reportFd_.reset();
}

Detacher::~Detacher() {
  Report(false);
}

PidFileClaim ClaimPidFile(std::string const& pidPath, std::unique_ptr<Detacher>* detacher) {
  errno = 0;  // the checks are no system calls: their lines carry no error text
  if (pidPath.empty()) {
    ZD_LOG_ERROR("Daemon pid file is not valid");
    return PidFileClaim::kInvalidPath;
  }
  if (ZantCProcAliveByPidFile(pidPath.c_str()) == 1) {
    errno = 0;
    ZD_LOG_ERROR("Daemon alive. No need to start");
    return PidFileClaim::kAlive;
  }
  if (detacher != nullptr) {
    detacher->reset(new Detacher());
    errno = 0;
    if (!(*detacher)->Detach()) {
      int const error = errno;
      detacher->reset();
      errno = error;
      return PidFileClaim::kDetachFailed;
    }
  }
  if (ZantCProcPidFileCreate(pidPath.c_str()) < 0) {
    int const error = errno;
    ZD_LOG_ERROR("Failed to create daemon file");
    errno = error;  // the line that names the path carries the system's error text too
    ZD_LOG_ERROR("Cannot create pid file \"%s\"", pidPath.c_str());
    if (detacher != nullptr) detacher->reset();  // reports the failure: the waiting caller exits with 1
    return PidFileClaim::kPidFileFailed;
  }
  return PidFileClaim::kClaimed;
}

}  // namespace zantdaemon

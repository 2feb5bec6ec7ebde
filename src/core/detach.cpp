// Detach with a report channel: the caller waits for the detached process's verdict before it exits, and
// prints the lines it logged meanwhile when the start failed; and ClaimPidFile, the start of both models.
#include "core/detach.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "core/errno_keeper.h"
#include "core/log.h"
#include "core/process_identity.h"
#include "core/unique_fd.h"
#include "zantcore.h"

namespace zantdaemon {

namespace {

// The report channel: a unix seqpacket pair, so that each message arrives whole and a write to a caller
// that has gone fails with EPIPE (MSG_NOSIGNAL) instead of killing the detached process with SIGPIPE.
// A message is one kind byte, then its text.
constexpr char kLogLine = 'L';  // a line the detached process logged, as its standard error would show it
constexpr char kVerdict = 'V';  // then '0' (started) or '1' (failed); the last message
constexpr size_t kMessageMax = 4096;
// What the caller keeps of the lines before a failed start: the reason is among the last lines.
constexpr size_t kKeptLinesMax = 64 * 1024;

// Writes the text to the caller's standard error, whole or as far as it goes.
void WriteToStandardError(std::string const& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t const n = write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// In the calling process: waits for the detached process's report and exits with its verdict. The lines
// the detached process logged meanwhile are printed on this process's standard error when the start
// failed (the detached process's own standard error is the null device by then).
[[noreturn]] void AwaitReportAndExit(UniqueFd const& readEnd) {
  std::string lines;
  bool started = false;
  char message[kMessageMax];
  for (;;) {
    ssize_t const n = recv(readEnd.get(), message, sizeof message, 0);
    if (n < 0 && errno == EINTR) continue;
    // Nothing more (n <= 0): the detached process died before it could report.
    if (n <= 0) break;
    if (message[0] == kVerdict) {
      started = n == 2 && message[1] == '0';
      break;
    }
    if (message[0] != kLogLine) continue;
    lines.append(message + 1, static_cast<size_t>(n - 1)).push_back('\n');
    if (lines.size() > kKeptLinesMax) lines.erase(0, lines.find('\n', lines.size() - kKeptLinesMax) + 1);
  }
  if (!started) WriteToStandardError(lines);
  _exit(started ? 0 : 1);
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
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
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
  // Until the report, the caller prints what this process logs should the start fail.
  log::CopyLines(&Detacher::SendLogLine, this);
  // In the detached process: the same steps as daemon(0, 0). A failure here is reported to the caller,
  // which exits with a failure status, and to our caller by false.
  if (setsid() < 0 || chdir("/") != 0 || !RedirectStandardStreams()) {
    Report(false);  // keeps errno
    return false;
  }
  return true;
}

// The line as the copy of the log to standard error ("log_stderr") shows it: "<ident>[<pid>]: <text>".
void Detacher::SendLogLine(char const* line, void* context) {
  Detacher const* self = static_cast<Detacher const*>(context);
  char message[kMessageMax];
  int const length = snprintf(message, sizeof message, "%c%s[%d]: %s", kLogLine, identity::LogIdent(),
                              static_cast<int>(getpid()), line);
  if (length <= 0) return;
  size_t const size = std::min(static_cast<size_t>(length), sizeof message - 1);
  // Never waits: a caller that does not read (stopped, gone) loses lines, not this process's time.
  ErrnoKeeper keep;
  send(self->reportFd_.get(), message, size, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void Detacher::Report(bool ok) {
  if (!reportFd_) return;
  ErrnoKeeper keep;
  log::CopyLines(nullptr, nullptr);  // no line after the verdict
  char const verdict[2] = {kVerdict, ok ? '0' : '1'};
  ssize_t n;
  do {
    n = send(reportFd_.get(), verdict, sizeof verdict, MSG_NOSIGNAL);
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

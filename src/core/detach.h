// Detaching into the background with the guarantee a supervisor needs: the calling process exits only
// once the detached process has reported — with status 0 when it has written its pid file, non-zero when
// it failed (after it logged why). Otherwise the effect is daemon(0, 0): a new session, working directory
// "/", standard streams on the null device, the caller gone.
//
// A failed start says why where it was started: until its report, every line the detached process logs
// (log::CopyLines) goes to the waiting caller as well, which prints them on its own standard error, as
// "<ident>[<pid>]: <text>", when the verdict is a failure (or the detached process died without one),
// whether or not "log_stderr" is set. A successful start prints nothing there.
//
// ClaimPidFile is the start both server models make: the checks of the pid path, the detach, the pid file.
//
// Not thread-safe: a start belongs to the one thread that runs the server; the detach forks it alone.
#ifndef ZANTDAEMON_INTERNAL_DETACH_H
#define ZANTDAEMON_INTERNAL_DETACH_H

#include <memory>
#include <string>

#include "core/unique_fd.h"

namespace zantdaemon {

class Detacher {
 public:
  Detacher() = default;
  Detacher(Detacher const&) = delete;
  Detacher& operator=(Detacher const&) = delete;
  // A detached process that never reported lets the caller exit with a failure status.
  ~Detacher();

  // Returns true in the detached process. Returns false, errno set, when detaching failed: either the
  // fork failed (the caller goes on undetached) or the detached process could not finish the set-up (it
  // gets false, the caller has exited with a failure status). The calling process does not return from
  // a successful fork.
  bool Detach();

  // In the detached process, once: the caller exits with 0 (ok) or 1. Later calls do nothing. Lines
  // logged after it stay in syslog only.
  void Report(bool ok);

 private:
  // The log's copy of each line (log::LineCopy), sent to the caller while the report is pending.
  static void SendLogLine(char const* line, void* context);

  UniqueFd reportFd_;  // the detached process's end of the caller's report channel, until Report
};

enum class PidFileClaim {
  kClaimed,        // the pid file holds this process's pid (the detached one's, after a detach)
  kInvalidPath,    // logged "Daemon pid file is not valid"
  kAlive,          // logged "Daemon alive. No need to start"
  kDetachFailed,   // not logged: the caller names the failure, errno still tells why
  kPidFileFailed,  // logged "Failed to create daemon file" and the path; reported to the waiting caller
};

// Claims the pid file at `pidPath` for a server's start: refuses an empty path and a pid file that names
// a live process, then, when `detacher` is not null, makes *detacher and detaches through it, then writes
// the pid file. The detacher is left only while the caller waits for its report (kClaimed after a
// detach): it is reset after a failed detach, and after a failed pid file once it has reported the
// failure. Runs in the process that goes on.
PidFileClaim ClaimPidFile(std::string const& pidPath, std::unique_ptr<Detacher>* detacher);

}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_DETACH_H

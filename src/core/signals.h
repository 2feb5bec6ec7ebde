// The library's signal plumbing, in one place: installing a disposition, a signal mask held for a scope,
// and SIGPIPE ignored for a scope. Both server models, the child processes and the client use these;
// whatever a caller logs on failure stays the caller's (errno tells why). The one exception is the
// prefork child's set-up (SocketProcessor's, after which SIGUSR2 stays held for the child's life) and the
// public SignalBlocker, whose every step logs its own failure message and which call sigprocmask
// themselves.
//
// Every call here is a plain system call on the calling thread's or the process's signal state: all of
// it is async-signal-safe (sigaction, pthread_sigmask, sigemptyset/sigfillset/sigaddset) and safe in a
// forked child before exec, and none of it allocates, locks or logs.
//
// Thread safety: a disposition is process-wide, so two threads changing the same signal's disposition
// race as they would with sigaction(2) itself; callers that share one (the client's SIGPIPE) keep their
// own lock. A mask is the calling thread's: ScopedSignalMask belongs to the thread that made it.
#ifndef ZANTDAEMON_INTERNAL_SIGNALS_H
#define ZANTDAEMON_INTERNAL_SIGNALS_H

#include <signal.h>

#include <initializer_list>

#include "core/errno_keeper.h"

namespace zantdaemon {
namespace signals {

using Handler = void (*)(int);

// The flags of signal(2) on glibc (BSD semantics): the handler stays installed and interrupted system
// calls restart. Without them (flags 0) a handled signal ends a blocking wait with EINTR.
constexpr int kRestart = SA_RESTART;

// Installs `handler` (a function, SIG_IGN or SIG_DFL) for `signo` with an empty handler mask and `flags`.
// True on success; false with errno set (an invalid signal, SIGKILL or SIGSTOP).
bool SetDisposition(int signo, Handler handler, int flags = 0);

// The set of the given signals; AllSignals is every signal (what can be blocked of it is blocked).
sigset_t SignalSet(std::initializer_list<int> signos);
sigset_t AllSignals();

// Adds `set` to / takes `set` out of the calling thread's mask, as a pair that is not a scope (a caller
// whose undo is "unblock these", whatever was blocked before). False with errno set on failure.
bool BlockSignals(sigset_t const& set);
bool UnblockSignals(sigset_t const& set);

// A signal mask held for a scope: on construction the calling thread's mask is changed (`how` is
// SIG_BLOCK, SIG_UNBLOCK or SIG_SETMASK, as for pthread_sigmask) and the previous mask saved; the end of
// the scope, on every path, or Restore() before it, sets the saved mask back (the scope's end leaves
// errno as it was). A change that failed (IsActive() false, errno set) restores nothing. Not copyable;
// belongs to the thread that made it. A forked child inherits the object's state with the mask; one that
// never returns (it _exits) may set its own mask and leave the object alone.
class ScopedSignalMask {
 public:
  ScopedSignalMask(int how, sigset_t const& set);
  ~ScopedSignalMask() {
    ErrnoKeeper keepErrno;
    Restore();
  }
  ScopedSignalMask(ScopedSignalMask const&) = delete;
  ScopedSignalMask& operator=(ScopedSignalMask const&) = delete;

  bool IsActive() const { return active_; }
  // Sets the saved mask back now; the scope's end then does nothing. False with errno set when that
  // failed; true when there was nothing to restore.
  bool Restore();

 private:
  sigset_t previous_;
  bool active_;
};

// SIGPIPE ignored for a scope: a write to a peer that has gone fails with EPIPE instead of ending the
// process. The construction installs SIG_IGN (no flags) and saves the disposition it replaces; the end of
// the scope (leaving errno as it was), or Restore() before it, reinstalls the saved one. A failed
// installation (IsActive() false, errno set) restores nothing. The disposition is process-wide:
// overlapping scopes in several threads must be kept apart by their caller (the last to end would
// reinstall what the first replaced). Not copyable.
class ScopedIgnoreSigpipe {
 public:
  ScopedIgnoreSigpipe();
  ~ScopedIgnoreSigpipe() {
    ErrnoKeeper keepErrno;
    Restore();
  }
  ScopedIgnoreSigpipe(ScopedIgnoreSigpipe const&) = delete;
  ScopedIgnoreSigpipe& operator=(ScopedIgnoreSigpipe const&) = delete;

  bool IsActive() const { return active_; }
  // Reinstalls the saved disposition now; false with errno set when that failed (the object then counts
  // as restored all the same: the scope's end does not try again). True when there was nothing to do.
  bool Restore();

 private:
  struct sigaction previous_;
  bool active_;
};

}  // namespace signals
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_SIGNALS_H

// The library's signal plumbing: dispositions, scoped masks and the scoped SIGPIPE ignore.
#include "core/signals.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>

namespace zantdaemon {
namespace signals {

namespace {

// The `struct` keyword is required here: the function sigaction() hides the type of the same name.
struct sigaction Action(Handler handler, int flags) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  return action;
}

// pthread_sigmask answers its error instead of setting errno; callers here report through errno.
bool ChangeMask(int how, sigset_t const* set, sigset_t* previous) {
  int const error = pthread_sigmask(how, set, previous);
  if (error == 0) return true;
  // errno is written on failure alone, so a successful change leaves the caller's value as it was.
  errno = error;
  return false;
}

}  // namespace

bool SetDisposition(int signo, Handler handler, int flags) {
  struct sigaction const action = Action(handler, flags);
  return sigaction(signo, &action, nullptr) == 0;
}

sigset_t SignalSet(std::initializer_list<int> signos) {
  sigset_t set;
  sigemptyset(&set);
  // A signal listed twice is simply set twice, and an empty list yields an empty set.
  for (int signo : signos) sigaddset(&set, signo);
  return set;
}

sigset_t AllSignals() {
  sigset_t set;
  sigfillset(&set);
  return set;
}

bool BlockSignals(sigset_t const& set) {
  return ChangeMask(SIG_BLOCK, &set, nullptr);
}

bool UnblockSignals(sigset_t const& set) {
  return ChangeMask(SIG_UNBLOCK, &set, nullptr);
}

ScopedSignalMask::ScopedSignalMask(int how, sigset_t const& set) : active_(false) {
  sigemptyset(&previous_);
  active_ = ChangeMask(how, &set, &previous_);
}

bool ScopedSignalMask::Restore() {
  if (!active_) return true;
  // Cleared before the call, so a failed restore is not tried again by the destructor.
  active_ = false;
  // SIG_SETMASK replaces the whole mask: if SIGTERM was blocked before and SIGINT is blocked
  // during the scope, only SIGTERM remains blocked.
  return ChangeMask(SIG_SETMASK, &previous_, nullptr);
}

ScopedIgnoreSigpipe::ScopedIgnoreSigpipe() : active_(false) {
  memset(&previous_, 0, sizeof previous_);
  struct sigaction const ignore = Action(SIG_IGN, 0);
  // Saving and replacing happen in one sigaction call, so no other disposition change can fall
  // between them.
  active_ = sigaction(SIGPIPE, &ignore, &previous_) == 0;
}

bool ScopedIgnoreSigpipe::Restore() {
  if (!active_) return true;
  active_ = false;
  return sigaction(SIGPIPE, &previous_, nullptr) == 0;
}

}  // namespace signals
}  // namespace zantdaemon

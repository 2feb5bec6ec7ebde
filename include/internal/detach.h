// Detaching into the background with the guarantee a supervisor needs: the calling process exits only
// once the detached process has reported — with status 0 when it has written its pid file, non-zero when
// it failed (after it logged why). Otherwise the effect is daemon(0, 0): a new session, working directory
// "/", standard streams on the null device, the caller gone.
#ifndef ZANTDAEMON_INTERNAL_DETACH_H
#define ZANTDAEMON_INTERNAL_DETACH_H

#include "internal/unique_fd.h"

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

  // In the detached process, once: the caller exits with 0 (ok) or 1. Later calls do nothing.
  void Report(bool ok);

 private:
  UniqueFd reportFd_;  // the write end of the caller's report pipe, until Report
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_DETACH_H

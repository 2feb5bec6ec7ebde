// ErrnoKeeper: errno as it was when the scope began, put back when it ends. For clean-ups, probes and
// restores whose own failures must not become the error text of the caller's next message.
//
// Async-signal-safe and safe after fork (it only reads and writes errno); belongs to one scope of one
// thread. Not copyable.
#ifndef ZANTDAEMON_INTERNAL_ERRNO_KEEPER_H
#define ZANTDAEMON_INTERNAL_ERRNO_KEEPER_H

#include <errno.h>

namespace zantdaemon {

class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(ErrnoKeeper const&) = delete;
  ErrnoKeeper& operator=(ErrnoKeeper const&) = delete;

 private:
  int saved_;
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_ERRNO_KEEPER_H

// The scoreboard token: a 32-bit lock word inside a shared record, taken and released with atomic
// operations only (no kernel lock object lives in the shared region).
//
// Values: 0 free, -1 held by the master, any other value the pid of the holding child. Taking is a
// sequentially consistent compare-and-swap from 0 to the caller's id; releasing is a plain store of 0 with
// release order: the holder's writes are seen by the next taker, and on x86 it is a plain move, so that
// the releasing process goes on while the line travels to another core where a full fence would wait for
// it. A waiting taker yields the processor between attempts. Only the master may take a token over, and
// only from a child of its own that has terminated and not been reaped: such a holder can never release
// it, while a live holder always will. A child never takes over; it waits until the holder or the master
// frees it.
//
// Used by both processes' single threads on the same mapping; the functions are safe to call from any
// number of processes at once.
#ifndef ZANTDAEMON_INTERNAL_SPM_ATOMIC_H
#define ZANTDAEMON_INTERNAL_SPM_ATOMIC_H

#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/wait.h>

#include "prefork/spm_log.h"

namespace zantdaemon {
namespace spm {

// The id the master takes tokens with.
constexpr int32_t kMasterTokenId = -1;

// The number of consecutive failed attempts seeing one holder before the master checks whether that
// holder is a terminated child (the check runs when the counter is already above this value).
constexpr int kTakeOverPatience = 9;

static_assert(__atomic_always_lock_free(sizeof(int32_t), 0), "the token must be a lock-free word");

// One compare-and-swap from 0 to id. On failure *owner receives the holder seen.
inline bool TokenTryTake(int32_t* token, int32_t id, int32_t* owner) {
  int32_t expected = 0;
  bool taken = __atomic_compare_exchange_n(token, &expected, id, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  *owner = expected;
  return taken;
}

inline void TokenRelease(int32_t* token) {
  __atomic_store_n(token, 0, __ATOMIC_RELEASE);
}

inline int32_t TokenOwner(int32_t const* token) {
  return __atomic_load_n(token, __ATOMIC_SEQ_CST);
}

// True when owner is a child of the calling process that has terminated and not been reaped. WNOWAIT
// leaves it for the normal reaping.
inline bool IsUnreapedDeadChild(int32_t owner) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  return waitid(P_PID, static_cast<id_t>(owner), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// The master's take-over of a token held by `owner`: succeeds only while the token still names it.
inline bool TokenTakeOver(int32_t* token, int32_t owner) {
  int32_t expected = owner;
  return __atomic_compare_exchange_n(token, &expected, kMasterTokenId, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Takes the token for id: one attempt with tryOnce, else waits as long as the holder lives.
inline bool TokenAcquire(int32_t* token, bool tryOnce, int32_t id) {
  int32_t owner = 0;
  if (tryOnce) return TokenTryTake(token, id, &owner);

  int32_t lastOwner = 0;
  int sameOwnerAttempts = 0;
  for (;;) {
    if (TokenTryTake(token, id, &owner)) return true;
    if (id == kMasterTokenId) {
      if (owner != lastOwner) {
        lastOwner = owner;
        sameOwnerAttempts = 0;
      } else if (sameOwnerAttempts <= kTakeOverPatience) {
        ++sameOwnerAttempts;
      } else {
        if (IsUnreapedDeadChild(owner) && TokenTakeOver(token, owner)) {
          ZD_LOG_TRACE("Child %d occupy lock, force chage lock owner to master", owner);
          return true;
        }
        sameOwnerAttempts = 0;
      }
    }
    sched_yield();
  }
}

}  // namespace spm
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_SPM_ATOMIC_H

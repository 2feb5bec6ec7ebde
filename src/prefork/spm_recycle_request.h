// A prefork child's request to be replaced, kept in its scoreboard record (ProcessScoreBoard::recycle),
// so that its replacement is forked, and accepting, before the child stops accepting.
//
// The child asks (kNone -> kAskedMemory) a few tasks before max_worker_memory, and serves on. The
// master takes the request (-> kTaken) while fewer than its bound of children are leaving at once,
// counts the cause, forks the replacement and lets the child go (SIGUSR2) once it serves; the master
// also takes a child it retires for its lifetime (kNone -> kTaken). A child that has reached its limit
// (or its quota) takes its own request when the master has not and counts the cause itself; a reload
// takes every child's: whoever takes it counts it, once. The master clears the field with the record
// (ProcessScoreBoard::Init).
// Lock-free single-byte atomics: safe from either process at any moment, and after fork.
#ifndef ZANTDAEMON_INTERNAL_SPM_RECYCLE_REQUEST_H
#define ZANTDAEMON_INTERNAL_SPM_RECYCLE_REQUEST_H

#include <stdint.h>

#include "score_board.h"
#include "server_status.h"

namespace zantdaemon {
namespace recycle_request {

enum State : uint8_t { kNone = 0, kAskedMemory = 1, kTaken = 2 };

inline State Read(ProcessScoreBoard const* record) {
  return static_cast<State>(__atomic_load_n(&record->recycle, __ATOMIC_ACQUIRE));
}

inline bool Change(ProcessScoreBoard* record, State from, State to) {
  uint8_t expected = from;
  return __atomic_compare_exchange_n(&record->recycle, &expected, static_cast<uint8_t>(to), false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}

// The child: asks once; false when it had asked already or the master has taken it.
inline bool Ask(ProcessScoreBoard* record, State cause) {
  return Change(record, kNone, cause);
}

// Either side: takes the request (or, with none, the child) for a replacement. True for the one caller
// that did, with the cause asked for (kNone when the child had not asked); false when it was taken.
inline bool Take(ProcessScoreBoard* record, State& asked) {
  for (;;) {
    State const now = Read(record);
    if (now == kTaken) return false;
    if (Change(record, now, kTaken)) {
      asked = now;
      return true;
    }
  }
}

inline StatusCounter CauseOf(State asked, StatusCounter otherwise) {
  return asked == kAskedMemory ? kReplacedMemory : otherwise;
}

}  // namespace recycle_request
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_SPM_RECYCLE_REQUEST_H

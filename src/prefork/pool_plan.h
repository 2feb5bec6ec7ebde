// The prefork pool's sizing rule as pure functions of what the master knows at one moment: how many
// children to fork now, and which idle children to retire, in the order to try them. The master
// (socket_process_manager_children.cpp) gathers the inputs from its bookkeeping and the scoreboard, asks
// here, and acts: forks, signals, logs.
//
// The rule: whenever fewer than min_free_worker children are idle, fork enough to make max_free_worker
// idle, within min_worker and max_worker children in all; while more than min_free_worker are idle and the
// pool is above min_worker, retire one idle child per idle pass: one that has served a task, else one that
// has idled unused for kUnusedIdleChildLifetime. A fork back-off holds every fork; a
// crash-loop pause lets one child (the probe) start alone and the pool fill only once it has lived.
//
// Values in, values out: no clock, no system call, no log. Any thread.
#ifndef ZANTDAEMON_INTERNAL_POOL_PLAN_H
#define ZANTDAEMON_INTERNAL_POOL_PLAN_H

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <vector>

#include "daemon_config.h"

namespace zantdaemon {
namespace prefork {

// An idle child that never served a task is retired only after this long in its state.
constexpr time_t kUnusedIdleChildLifetime = 600;

// min_worker, max_worker, min_free_worker, max_free_worker as the configuration has them.
struct PoolBounds {
  uint32_t minWorker;
  uint32_t maxWorker;
  uint32_t minFree;
  uint32_t maxFree;
};
PoolBounds PoolBoundsOf(DaemonConfig const& config);

// The pool now: children forked and not yet reaped (the master's count), and the scoreboard's idle
// (starting or accepting) and active (running a task) counts.
struct PoolCounts {
  uint32_t children;
  uint32_t idle;
  uint32_t active;
};

// Where the crash-loop pause stands: no pause; a pause has passed and its probe is still to be forked;
// the probe lives but is younger than a second; the probe has lived a second.
enum class CrashLoop { kNone, kProbeToFork, kProbeOnTrial, kProbeLived };

// What one maintenance pass does about forks.
struct ForkPlan {
  int wanted = 0;                  // what the bounds ask for; the main loop stays busy while it is not 0
  int fork = 0;                    // children to fork now
  bool poolFull = false;           // nothing wanted and all max_worker children busy: worth a warning
  bool holdForProbe = false;       // the probe is on trial: no fork before it has lived a second
  bool endCrashLoopPause = false;  // the probe has lived: the pause ends and the pool fills
};

// The children the bounds ask for: 0 at max_worker; max_free_worker less the idle ones when fewer than
// min_free_worker are idle, cut to max_worker and raised to min_worker children in all. Negative only
// when more than max_worker children live.
int ChildrenWanted(PoolBounds const& bounds, PoolCounts const& counts);

// The forks of a pass: what the bounds ask for, none while forks back off, and while a crash-loop pause
// lasts one probe at most, none while it is on trial, all once it has lived. The gates are consulted
// only when the bounds ask for a child.
ForkPlan PlanForks(PoolBounds const& bounds, PoolCounts const& counts, bool backingOff,
                                  CrashLoop crashLoop);

// One child's record as the retire pass read it (under the record's token).
struct ChildRecord {
  pid_t pid;
  bool idle;
  uint64_t tasks;  // tasks served
  time_t since;    // when it entered its state
};

// The idle children to retire in the order to try them (the pass stops at the first one signalled):
// none unless more than min_free_worker are idle and the pool has more than min_worker children (a child
// retired at min_worker would be replaced at once); then each idle child that has served a task, in the
// records' order, and last the last of those idle unused for longer than kUnusedIdleChildLifetime.
std::vector<pid_t> IdleChildrenToRetire(PoolBounds const& bounds, PoolCounts const& counts,
                                                       std::vector<ChildRecord> const& records, time_t now);

}  // namespace prefork
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_POOL_PLAN_H

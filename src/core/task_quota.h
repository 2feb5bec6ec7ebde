// A worker's task quota with recycling jitter: task_per_worker plus a random 0..task_per_worker_jitter,
// drawn once per worker when it starts, so that workers started together do not all reach their quota
// and restart at the same moment. A quota of 0 (no limit) stays 0 whatever the jitter.
//
// Both functions are thread-safe and may be called in a freshly forked child (each child draws its own).
#ifndef ZANTDAEMON_INTERNAL_TASK_QUOTA_H
#define ZANTDAEMON_INTERNAL_TASK_QUOTA_H

#include <stdint.h>


namespace zantdaemon {

// quota + (random mod (jitter + 1)); quota when quota or jitter is 0. Both settings are at most 2^32 - 1,
// so the sum cannot overflow.
inline unsigned long TaskQuotaWithJitter(unsigned long quota, unsigned long jitter, uint64_t random) {
  if (quota == 0 || jitter == 0) return quota;
  return quota + static_cast<unsigned long>(random % (static_cast<uint64_t>(jitter) + 1));
}

// TaskQuotaWithJitter with a random number from the kernel.
unsigned long DrawTaskQuota(unsigned long quota, unsigned long jitter);

}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_TASK_QUOTA_H

// The random draw of a worker's task quota.
#include "core/task_quota.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace zantdaemon {

unsigned long DrawTaskQuota(unsigned long quota, unsigned long jitter) {
  if (quota == 0 || jitter == 0) return quota;
  uint64_t random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    // No entropy yet (early boot): the clock and the pid still differ between workers.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    random = static_cast<uint64_t>(now.tv_nsec) * 6364136223846793005ULL + static_cast<uint64_t>(getpid()) +
             static_cast<uint64_t>(now.tv_sec);
  }
  return TaskQuotaWithJitter(quota, jitter, random);
}

}  // namespace zantdaemon

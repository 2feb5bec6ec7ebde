// The pool sizes both server models refuse at start-up (core/pool_limits.h).
#include "core/pool_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <string>

namespace zantdaemon {
namespace worker {

std::string PoolSizeError(DaemonConfig const& config) {
  unsigned long const min = config.GetMinWorkerNum();
  unsigned long const max = config.GetMaxWorkerNum();
  if (max == 0) return "max_worker 0, no worker could ever serve";
  if (max > kMaxPoolSize) {
    return "max_worker " + std::to_string(max) + ", above the limit of " + std::to_string(kMaxPoolSize);
  }
  // min_worker is at most max_worker (DaemonConfig raises max_worker to it).
  if (min > kMaxStartWorkers) {
    return "min_worker " + std::to_string(min) + ", above the limit of " + std::to_string(kMaxStartWorkers) +
           " workers started at once (more grow on demand up to max_worker)";
  }
  struct rlimit processes;
  if (geteuid() != 0 && getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY &&
      min > processes.rlim_cur) {
    return "min_worker " + std::to_string(min) + ", above the process limit (RLIMIT_NPROC) of " +
           std::to_string(static_cast<unsigned long>(processes.rlim_cur));
  }
  return "";
}

}  // namespace worker
}  // namespace zantdaemon

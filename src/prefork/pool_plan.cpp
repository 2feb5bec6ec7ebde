// The prefork pool's sizing rule (prefork/pool_plan.h).
#include "prefork/pool_plan.h"

#include <algorithm>

namespace zantdaemon {
namespace prefork {

PoolBounds PoolBoundsOf(DaemonConfig const& config) {
  PoolBounds bounds;
  bounds.minWorker = static_cast<uint32_t>(config.GetMinWorkerNum());
  bounds.maxWorker = static_cast<uint32_t>(config.GetMaxWorkerNum());
  bounds.minFree = static_cast<uint32_t>(config.GetMinFreeWorkerNum());
  bounds.maxFree = static_cast<uint32_t>(config.GetMaxFreeWorkerNum());
  return bounds;
}

int ChildrenWanted(PoolBounds const& bounds, PoolCounts const& counts) {
  if (counts.children == bounds.maxWorker) return 0;
  uint32_t const need = counts.idle < bounds.minFree ? bounds.maxFree - counts.idle : 0;
  if (counts.children + need > bounds.maxWorker) return static_cast<int>(bounds.maxWorker - counts.children);
  if (counts.children + need < bounds.minWorker) return static_cast<int>(bounds.minWorker - counts.children);
  return static_cast<int>(need);
}

ForkPlan PlanForks(PoolBounds const& bounds, PoolCounts const& counts, bool backingOff, CrashLoop crashLoop) {
  ForkPlan plan;
  plan.wanted = ChildrenWanted(bounds, counts);
  if (plan.wanted == 0) {
    plan.poolFull = counts.children == bounds.maxWorker && counts.active == bounds.maxWorker;
    return plan;
  }
  if (plan.wanted < 0 || backingOff) return plan;
  switch (crashLoop) {
    case CrashLoop::kNone:
      plan.fork = plan.wanted;
      break;
    case CrashLoop::kProbeToFork:
      plan.fork = std::min(plan.wanted, 1);
      break;
    case CrashLoop::kProbeOnTrial:
      plan.holdForProbe = true;
      break;
    case CrashLoop::kProbeLived:
      plan.endCrashLoopPause = true;
      plan.fork = plan.wanted;
      break;
  }
  return plan;
}

std::vector<pid_t> IdleChildrenToRetire(PoolBounds const& bounds, PoolCounts const& counts,
                                        std::vector<ChildRecord> const& records, time_t now) {
  std::vector<pid_t> order;
  // At min_worker a retired child would only be forked again at once: its state lost, a restart counted.
  if (counts.idle <= bounds.minFree || counts.children <= bounds.minWorker) return order;
  pid_t unused = 0;
  for (ChildRecord const& record : records) {
    if (!record.idle) continue;
    if (record.tasks > 0) {
      order.push_back(record.pid);
    } else if (now - record.since > kUnusedIdleChildLifetime) {
      unused = record.pid;
    }
  }
  if (unused != 0) order.push_back(unused);
  return order;
}

}  // namespace prefork
}  // namespace zantdaemon

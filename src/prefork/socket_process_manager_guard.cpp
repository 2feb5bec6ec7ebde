// The prefork master's resource guard: the children's memory summed against memory_soft_limit and
// memory_hard_limit, the level handed to the children through shared memory.
#include <algorithm>

#include "core/recycling.h"
#include "prefork/socket_process_manager_private.h"

namespace zantdaemon {

void SocketProcessManagerPrivate::SetUpResourceGuard() {
  ResourceGuard::Levels levels = ResourceGuard::LevelsOf(config_, ResourceGuard::NofileLimit());
  // Descriptors are each child's own, one connection at a time: the check warns that these levels do
  // nothing here.
  levels.fdSoft = 0;
  levels.fdHard = 0;
  if (!levels.Any()) return;
  guardLevel_.reset(new SharedGuardLevel);
  if (guardLevel_->Get() == nullptr) {
    guardLevel_.reset();
    return;
  }
  // The figure is read here only, from the loop: the scoreboard's children at that moment.
  guard_.reset(new ResourceGuard(levels, [this] {
    uint64_t total = 0;
    for (auto const& entry : scoreBoard_->GetPidProcScoreBoardMap()) total += recycling::AnonymousResidentBytes(entry.first);
    return total;
  }));
  nextGuardPass_ = Clock::now();
}

void SocketProcessManagerPrivate::ResourceGuardPass() {
  nextGuardPass_ = Clock::now() + std::chrono::milliseconds(ResourceGuard::kMeasureMillis);
  guardLevel_->Get()->store(guard_->Measure(), std::memory_order_relaxed);
}

}  // namespace zantdaemon

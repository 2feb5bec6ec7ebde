// The shared mapping of the prefork manager's status counters.
#include "core/status_counters.h"

#include <sys/mman.h>

#include <new>

#include "core/log.h"

namespace zantdaemon {

SharedStatusCounters::SharedStatusCounters(size_t childSlots)
    : childSlots_(childSlots), counters_(nullptr), mapped_(false) {
  void* region = ::mmap(nullptr, MappingLength(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) {
    ZD_LOG_ERROR("Unable to allocate status counters");
    // Process-local: a child's copy would count for itself alone, so every child uses the master's.
    childSlots_ = 0;
    counters_ = new StatusCounters[1]();
    return;
  }
  // A page-aligned region: every slot starts a cache line. The slots are made as they are handed out,
  // so that a large max_worker costs only the pages of the slots in use.
  counters_ = new (region) StatusCounters();
  mapped_ = true;
}

SharedStatusCounters::~SharedStatusCounters() {
  if (!owned_) return;
  if (!mapped_) {
    delete[] counters_;
    return;
  }
  for (size_t i = 0; i < slotsUsed_; ++i) counters_[i].~StatusCounters();
  ::munmap(counters_, MappingLength());
}

size_t SharedStatusCounters::MappingLength() const {
  return (childSlots_ + 1) * sizeof(StatusCounters);
}

StatusCounters& SharedStatusCounters::ForChild(size_t slot) {
  if (slot >= childSlots_) return counters_[0];
  while (slotsUsed_ < slot + 2) new (&counters_[slotsUsed_++]) StatusCounters();
  return counters_[slot + 1];
}

ServerCounters SharedStatusCounters::Load() const {
  ServerCounters total{};
  for (size_t i = 0; i < slotsUsed_; ++i) {
    ServerCounters const one = counters_[i].Load();
    for (size_t k = 0; k < kStatusCounterCount; ++k) total[k] += one[k];
  }
  return total;
}

}  // namespace zantdaemon

// The shared mapping of the prefork manager's status counters.
#include "internal/status_counters.h"

#include <sys/mman.h>

#include <new>

#include "internal/log.h"

namespace zantdaemon {

SharedStatusCounters::SharedStatusCounters() : counters_(nullptr), mapped_(false) {
  // MAP_SHARED lets processes forked after this update the same pages.
  void* region = ::mmap(nullptr, sizeof(StatusCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) {
    ZD_LOG_ERROR("Unable to allocate status counters");
    // Heap fallback: counting still works, but after a fork each process changes only its own
    // copy.
    counters_ = new StatusCounters();
    return;
  }
  counters_ = new (region) StatusCounters();
  mapped_ = true;
}

SharedStatusCounters::~SharedStatusCounters() {
  if (!owned_) return;
  if (!mapped_) {
    delete counters_;
    return;
  }
  // Placement new built this in mapped pages, so destroy it by hand and unmap; delete is only for
  // the heap fallback.
  counters_->~StatusCounters();
  ::munmap(counters_, sizeof(StatusCounters));
}

}  // namespace zantdaemon

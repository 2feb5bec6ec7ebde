// StatusCounters: the counters of a server's status (server_status.h), incremented where the events
// happen and read by the status snapshot.
//
// Thread- and process-safety: every counter is a lock-free 64-bit atomic, incremented with relaxed
// order (a counter orders nothing); any thread may add, any thread may read. Lock-free atomics are
// address-free, so a StatusCounters may also sit in memory shared between processes: the prefork manager
// keeps its one in a SharedStatusCounters mapping that its children inherit and write to, so that what a
// child counts (accepted connections, completed tasks) is seen by the master. Safe after fork and in a
// signal handler (Add is a single atomic instruction).
#ifndef ZANTDAEMON_INTERNAL_STATUS_COUNTERS_H
#define ZANTDAEMON_INTERNAL_STATUS_COUNTERS_H

#include <atomic>
#include <cstdint>

#include "server_status.h"

namespace zantdaemon {

// One cache line: the counters of one writer do not share a line with another writer's.
struct alignas(64) StatusCounters {
  static_assert(std::atomic<uint64_t>::is_always_lock_free, "counters are shared between processes");

  void Add(StatusCounter counter, uint64_t n = 1) { values[counter].fetch_add(n, std::memory_order_relaxed); }
  ServerCounters Load() const {
    ServerCounters out{};
    for (size_t i = 0; i < kStatusCounterCount; ++i) out[i] = values[i].load(std::memory_order_relaxed);
    return out;
  }

  std::atomic<uint64_t> values[kStatusCounterCount] = {};
};

// The prefork manager's counters in an anonymous shared mapping of their own: created by the master
// before its first fork, inherited by every child. One StatusCounters for the master and one for each
// child slot of the scoreboard: a child counts only into its slot's (ForChild), so children busy at once
// never write the same cache line (a line passed between cores on every task costs more than the rest of
// the count). A slot's successor adds to what the ended child left; Load sums the master's and every
// slot's. The object unmaps the region on destruction unless GiveUpOwnership() was called: a forked child
// does so on its copy, so that the counters stay mapped for as long as the child writes to them. Not
// copyable. When the mapping cannot be made ("Unable to allocate status counters", error form) the
// counters live in this process only, every child given the master's, so the server still runs and
// counts what the master sees.
class SharedStatusCounters {
 public:
  explicit SharedStatusCounters(size_t childSlots = 0);
  ~SharedStatusCounters();
  SharedStatusCounters(SharedStatusCounters const&) = delete;
  SharedStatusCounters& operator=(SharedStatusCounters const&) = delete;

  // The master's counters.
  StatusCounters& Get() { return counters_[0]; }
  // The counters of the child in scoreboard slot `slot`; the master's for a slot beyond those mapped.
  // Called by the master before it forks that child: Load sums the slots handed out so far only.
  StatusCounters& ForChild(size_t slot);
  // The master's and every handed-out slot's counters summed (each counter a momentary value, as
  // StatusCounters::Load).
  ServerCounters Load() const;
  // The counters outlive this object (a forked child's copy).
  void GiveUpOwnership() { owned_ = false; }

 private:
  size_t MappingLength() const;

  size_t childSlots_;
  size_t slotsUsed_ = 1;  // made so far: the master's and every slot up to the highest handed out
  StatusCounters* counters_;
  bool mapped_;
  bool owned_ = true;
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_STATUS_COUNTERS_H

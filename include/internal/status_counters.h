// StatusCounters: the counters of a server's status (server_status.h), incremented where the events
// happen and read by the status snapshot.
//
// Thread- and process-safety: every counter is a lock-free 64-bit atomic, incremented with relaxed
// order (a counter orders nothing); any thread may add, any thread may read. Lock-free atomics are
// address-free, so a StatusCounters may also sit in memory shared between processes: the prefork manager
// keeps its one in a SharedStatusCounters mapping that its children inherit and write to, so that what a
// child counts (accepted connections, completed tasks) is seen by the master. Safe after fork and in a
// signal handler (Add is a single atomic instruction). Exported for the test suite; not installed.
#ifndef ZANTDAEMON_INTERNAL_STATUS_COUNTERS_H
#define ZANTDAEMON_INTERNAL_STATUS_COUNTERS_H

#include <atomic>
#include <cstdint>

#include "export.h"
#include "server_status.h"

namespace zantdaemon {

struct StatusCounters {
  static_assert(std::atomic<uint64_t>::is_always_lock_free, "counters are shared between processes");

  void Add(StatusCounter counter, uint64_t n = 1) { values[counter].fetch_add(n, std::memory_order_relaxed); }
  ServerCounters Load() const {
    ServerCounters out{};
    for (size_t i = 0; i < kStatusCounterCount; ++i) out[i] = values[i].load(std::memory_order_relaxed);
    return out;
  }

  std::atomic<uint64_t> values[kStatusCounterCount] = {};
};

// One StatusCounters in an anonymous shared mapping of its own: created by the prefork master before its
// first fork, inherited by every child. The object unmaps it on destruction unless GiveUpOwnership() was
// called: a forked child does so on its copy, so that the counters stay mapped for as long as the child
// writes to them. Not copyable. When the mapping cannot be made ("Unable to allocate status counters",
// error form) the counters live in this process only, so the server still runs and counts what the
// master sees.
class ZANTDAEMON_API SharedStatusCounters {
 public:
  SharedStatusCounters();
  ~SharedStatusCounters();
  SharedStatusCounters(SharedStatusCounters const&) = delete;
  SharedStatusCounters& operator=(SharedStatusCounters const&) = delete;

  StatusCounters& Get() { return *counters_; }
  StatusCounters const& Get() const { return *counters_; }
  // The counters outlive this object (a forked child's copy).
  void GiveUpOwnership() { owned_ = false; }

 private:
  StatusCounters* counters_;
  bool mapped_;
  bool owned_ = true;
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_STATUS_COUNTERS_H

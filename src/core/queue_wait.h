// QueueWaitRecorder: the live counts behind ServerStatus::queueWait (server_status.h), kept by the
// worker-pool daemon's dispatcher. Record is a bucket search over 12 bounds and two relaxed atomic
// additions, no lock and no system call; any thread may record and read at once (the dispatcher's
// thread, thread workers and the process pool's monitor hand connections over).
#ifndef ZANTDAEMON_INTERNAL_QUEUE_WAIT_H
#define ZANTDAEMON_INTERNAL_QUEUE_WAIT_H

#include <atomic>
#include <cstdint>

#include "server_status.h"

namespace zantdaemon {

struct QueueWaitRecorder {
  void Record(std::int64_t waitNs) {
    if (waitNs < 0) waitNs = 0;
    std::size_t bucket = 0;
    while (bucket < QueueWaitHistogram::kBoundsMs.size() && waitNs > QueueWaitHistogram::kBoundsMs[bucket] * 1000000)
      ++bucket;
    counts[bucket].fetch_add(1, std::memory_order_relaxed);
    sumMicros.fetch_add(static_cast<std::uint64_t>(waitNs / 1000), std::memory_order_relaxed);
  }
  QueueWaitHistogram Load() const {
    QueueWaitHistogram histogram;
    histogram.measured = true;
    for (std::size_t i = 0; i < histogram.counts.size(); ++i) histogram.counts[i] = counts[i].load(std::memory_order_relaxed);
    histogram.sumMicros = sumMicros.load(std::memory_order_relaxed);
    return histogram;
  }

  std::atomic<std::uint64_t> counts[QueueWaitHistogram::kBoundsMs.size() + 1] = {};
  std::atomic<std::uint64_t> sumMicros{0};
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_QUEUE_WAIT_H

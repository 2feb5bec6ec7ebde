// Worker recycling beyond the task quota: the settings (max_worker_memory, max_worker_memory_hard,
// max_worker_lifetime, max_worker_lifetime_jitter), the size syntax, the memory figure and when a worker
// looks at it.
//
// The memory figure is a process's anonymous resident memory: the resident pages of /proc/PID/statm less
// its "shared" pages (file-backed and shared-memory pages: the program, its libraries, the scoreboard).
// What a handler leaks is anonymous memory, so the figure grows by what it leaks; what it does not count
// is what a peer's RSS over-counts after a fork (the mapped libraries that every child shares). Copy-on-
// write pages inherited from the master's heap are counted until the child or the master writes them:
// a fixed offset of at most the master's heap at the fork. The proportional figure of
// /proc/PID/smaps_rollup would divide those fairly, but reading it walks every page table of the process
// (its cost grows with the process's size), while statm costs the same small read whatever the size.
//
// When the figure is read (MemoryCheckSchedule): not after every task. After each reading the schedule
// estimates the growth per task since the previous reading and spaces the next one so that at most half
// the headroom left can be used up before it: a healthy worker is read at most every 256 tasks or 1 s,
// one that grows is read more often as it nears its limit, down to after every task, so that it leaves
// at most one task's growth above the limit.
//
// Thread-safety: the functions are thread-safe and async-signal-unsafe; a MemoryCheckSchedule belongs to
// one thread (the prefork child's loop, the process pool's monitor for one worker).
#ifndef ZANTDAEMON_INTERNAL_RECYCLING_H
#define ZANTDAEMON_INTERNAL_RECYCLING_H

#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <unordered_map>

#include "daemon_config.h"
#include "server_status.h"

namespace zantdaemon {
namespace recycling {

// A size: a whole number of bytes, or digits followed by a unit, with or without a space between:
// "k"/"K"/"KiB", "m"/"M"/"MiB", "g"/"G"/"GiB" (powers of 1024; "KB", "MB", "GB" are taken as the same).
// False for anything else, and for sizes of 2^63 bytes and more.
bool ParseSize(std::string const& text, uint64_t& bytes);

// The recycling settings as the configuration holds them (0: off).
struct Policy {
  uint64_t memorySoft = 0;  // bytes; over it a worker finishes its current task and is replaced
  uint64_t memoryHard = 0;  // bytes; over it a worker is replaced at once, its task cut
  unsigned long lifetime = 0;  // seconds
  unsigned long lifetimeJitter = 0;
  bool WatchesMemory() const { return memorySoft != 0 || memoryHard != 0; }
};
Policy PolicyOf(DaemonConfig const& config);

// lifetime - jitter + (random mod (2 jitter + 1)) seconds, at least 1; 0 when lifetime is 0.
inline unsigned long LifetimeWithJitter(unsigned long lifetime, unsigned long jitter, uint64_t random) {
  if (lifetime == 0) return 0;
  if (jitter == 0) return lifetime;
  uint64_t const low = lifetime > jitter ? lifetime - jitter : 1;
  uint64_t const high = static_cast<uint64_t>(lifetime) + jitter;
  return static_cast<unsigned long>(low + random % (high - low + 1));
}
// LifetimeWithJitter with a random number from the kernel, drawn per worker at its start.
unsigned long DrawLifetime(Policy const& policy);

// The anonymous resident bytes of `pid` (0: the calling process), or 0 when /proc cannot tell.
uint64_t AnonymousResidentBytes(pid_t pid);

class MemoryCheckSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint64_t kMostTasksBetween = 256;
  static constexpr std::chrono::milliseconds kLongestPause{1000};

  explicit MemoryCheckSchedule(uint64_t limit) : limit_(limit) {}
  // True when the figure should be read after the task that brought the count to `tasks`. Costs no
  // system call (the clock is read through the vDSO only when the task count does not decide).
  bool Due(uint64_t tasks, Clock::time_point now) const;
  bool Due(uint64_t tasks) const { return tasks >= nextTasks_ || Due(tasks, Clock::now()); }
  // Records a reading taken after `tasks` tasks and plans the next one.
  void Note(uint64_t tasks, uint64_t bytes, Clock::time_point now);
  uint64_t NextTasks() const { return nextTasks_; }
  // The figure's growth per task between the last two readings (0: not known, or it did not grow).
  uint64_t GrowthPerTask() const { return growth_; }

 private:
  uint64_t limit_;
  uint64_t nextTasks_ = 1;  // the first reading follows the first task
  Clock::time_point nextAt_{};
  uint64_t lastTasks_ = 0;
  uint64_t lastBytes_ = 0;
  uint64_t growth_ = 0;
  bool read_ = false;
};

// The process pool's side: what its monitor keeps per worker slot (the child, when it must go, when to
// read its memory figure). The monitor's thread only.
class WorkerRecycler {
 public:
  using Clock = std::chrono::steady_clock;
  explicit WorkerRecycler(Policy const& policy) : policy_(policy) {}
  bool Enabled() const { return policy_.lifetime != 0 || policy_.memorySoft != 0; }
  // Worker `id` runs child `pid`: a child not seen before starts its lifetime now.
  void Seen(unsigned long id, pid_t pid);
  // A task of worker `id`, run by `pid`, has ended: true, with the cause and the figure (memory), when
  // the child is to be replaced now (max_worker_lifetime over, max_worker_memory exceeded).
  bool AfterTask(unsigned long id, pid_t pid, StatusCounter& cause, uint64_t& bytes);

 private:
  struct Child {
    pid_t pid = 0;
    Clock::time_point lifetimeEnd = Clock::time_point::max();
    MemoryCheckSchedule schedule{0};
    uint64_t tasks = 0;
  };
  Policy policy_;
  std::unordered_map<unsigned long, Child> children_;
};

}  // namespace recycling
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_RECYCLING_H

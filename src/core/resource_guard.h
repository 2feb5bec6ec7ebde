// ResourceGuard: the resource guards of a server (fd_soft_limit, fd_hard_limit, memory_soft_limit,
// memory_hard_limit; all off by default). Two figures of the serving process are held against a soft and
// a hard level each:
//   - descriptors: the process's open descriptors against a count, or a per-cent of its RLIMIT_NOFILE
//     soft limit taken at the start (after rlimit_nofile is applied);
//   - memory: a byte figure the owner names (the worker-pool daemon: the pool process's anonymous
//     resident memory, the figure of max_worker_memory; the prefork manager: the sum of its children's).
// At the soft level the server shortens its waits (first_byte_timeout and queue_timeout halved); at the
// hard level it stops accepting, until every figure is back below its soft level (below 90 % of the hard
// level for a figure without a soft level). Each change of level is logged once, info form:
//   "resource guard: soft level reached (FIGURES): first-byte and queue time-outs halved"
//   "resource guard: hard level reached (FIGURES): accepting stopped"
//   "resource guard: back below the soft level (FIGURES): accepting again, time-outs restored"
//   "resource guard: back below the soft level (FIGURES): time-outs restored"
// where FIGURES reads "descriptors N of soft S / hard H, memory N bytes of soft S / hard H" (the
// watched figures only).
//
// Cost: NoteDescriptor, per accepted connection, is a comparison and takes no system call: the kernel
// hands out the lowest free descriptor number, so at least fd + 1 descriptors are open when accept
// returns fd; once the table has no holes below it, that is the exact count, and it reaches the hard
// level before the table is full. Measure, from the owner's timer (every 100 ms), counts /proc/self/fd
// and reads the memory figure: it is what lowers the level again, and what sees descriptors opened
// elsewhere in the process.
//
// Thread-safety: NoteDescriptor, Measure and Evaluate may be called from several threads at once (the
// worker-pool daemon's parallel accept loops share one guard): a change of level is made under the
// guard's own mutex, and NoteDescriptor below the lowest level takes none. Level() may be read by any
// thread.
#ifndef ZANTDAEMON_INTERNAL_RESOURCE_GUARD_H
#define ZANTDAEMON_INTERNAL_RESOURCE_GUARD_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "daemon_config.h"

namespace zantdaemon {

enum class GuardLevel : std::uint8_t { kNormal, kSoft, kHard };

class ResourceGuard {
 public:
  // The levels in descriptors and bytes; 0: that level is off.
  struct Levels {
    std::uint64_t fdSoft = 0;
    std::uint64_t fdHard = 0;
    std::uint64_t memorySoft = 0;
    std::uint64_t memoryHard = 0;
    bool WatchesDescriptors() const { return fdSoft != 0 || fdHard != 0; }
    bool WatchesMemory() const { return memorySoft != 0 || memoryHard != 0; }
    bool Any() const { return WatchesDescriptors() || WatchesMemory(); }
  };
  // How often the owners call Measure.
  static constexpr long kMeasureMillis = 100;

  // The configuration's levels, per-cents of descriptors taken of `nofile` (rounded down, at least 1).
  static Levels LevelsOf(DaemonConfig const& config, std::uint64_t nofile);
  // This process's RLIMIT_NOFILE soft limit (UINT64_MAX without one).
  static std::uint64_t NofileLimit();
  // The descriptors this process has open (entries of /proc/self/fd, its own reading's not counted);
  // `whenFull` when the table is too full to open the directory, 0 when /proc cannot tell otherwise.
  static std::uint64_t OpenDescriptors(std::uint64_t whenFull);

  // memoryFigure is read by Measure when a memory level is set (any callable; the owner's).
  ResourceGuard(Levels levels, std::function<std::uint64_t()> memoryFigure);

  Levels const& GetLevels() const { return levels_; }
  GuardLevel Level() const { return level_.load(std::memory_order_relaxed); }

  // A connection accepted as descriptor fd: the level raised if fd + 1 reaches one (never lowered).
  GuardLevel NoteDescriptor(int fd) {
    std::uint64_t const open = static_cast<std::uint64_t>(fd) + 1;
    if (!levels_.WatchesDescriptors() || open < lowestFdLevel_) return Level();
    return Raise(open);
  }
  // Reads both figures (those watched) and sets the level from them.
  GuardLevel Measure();
  // Sets the level from these figures, with the hysteresis of the hard level; logs a change.
  GuardLevel Evaluate(std::uint64_t descriptors, std::uint64_t memory);

 private:
  GuardLevel Raise(std::uint64_t descriptors);
  void MoveTo(GuardLevel next, std::uint64_t descriptors, std::uint64_t memory);
  std::string Figures(std::uint64_t descriptors, std::uint64_t memory) const;

  Levels const levels_;
  std::uint64_t const lowestFdLevel_;  // the lower of the two descriptor levels set
  std::function<std::uint64_t()> const memoryFigure_;
  std::mutex changes_;            // held while the level is judged and changed
  std::uint64_t lastMemory_ = 0;  // the latest memory reading, for the lines NoteDescriptor logs; changes_
  std::atomic<GuardLevel> level_{GuardLevel::kNormal};
};

// The prefork manager's guard level, shared with its children: one atomic in an anonymous shared
// mapping the master makes before its first fork and writes; each child reads it (a relaxed load)
// before it accepts. When the mapping cannot be made (logged) Get() is null and the guard is off.
// Lock-free atomics are address-free, so the same object works in every process. The master unmaps it on
// destruction; a child never destroys its copy (it ends with _exit). Not copyable.
class SharedGuardLevel {
 public:
  SharedGuardLevel();
  ~SharedGuardLevel();
  SharedGuardLevel(SharedGuardLevel const&) = delete;
  SharedGuardLevel& operator=(SharedGuardLevel const&) = delete;

  std::atomic<GuardLevel>* Get() const { return level_; }

 private:
  std::atomic<GuardLevel>* level_ = nullptr;
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_RESOURCE_GUARD_H

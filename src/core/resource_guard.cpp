// The resource guards' levels, readings and transitions.
#include "core/resource_guard.h"

#include <dirent.h>
#include <errno.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <new>

#include <utility>

#include "core/errno_keeper.h"
#include "core/log.h"

namespace zantdaemon {

namespace {

// An absolute count takes precedence over a per-cent; 0 as the result means the level is off.
std::uint64_t OfLimit(unsigned long count, unsigned long percent, std::uint64_t nofile) {
  if (count != 0) return count;
  if (percent == 0) return 0;
  if (nofile == UINT64_MAX) return 0;  // no limit to take a share of: off
  // Split into hundreds and remainder so that nofile * percent is never formed and cannot
  // overflow: 1024 at 80 % gives 10 * 80 + 24 * 80 / 100 = 800 + 19 = 819.
  std::uint64_t const level = nofile / 100 * percent + nofile % 100 * percent / 100;
  // A share that rounds down to 0 would read as "off", so the smallest level is 1.
  return level != 0 ? level : 1;
}

// 0 stands for a level that is not set, so a plain minimum would pick the wrong one. With neither
// set, the result is a value no descriptor count reaches.
std::uint64_t LowerSet(std::uint64_t a, std::uint64_t b) {
  if (a == 0) return b != 0 ? b : UINT64_MAX;
  if (b == 0) return a;
  return a < b ? a : b;
}

// One figure's level: hard at or over its hard level, soft at or over its soft one.
GuardLevel LevelOf(std::uint64_t figure, std::uint64_t soft, std::uint64_t hard) {
  // The hard level is tested first because a figure over it is normally over the soft one too.
  if (hard != 0 && figure >= hard) return GuardLevel::kHard;
  if (soft != 0 && figure >= soft) return GuardLevel::kSoft;
  return GuardLevel::kNormal;
}

// Where a figure at the hard level has come back to: below its soft level, or 90 % of the hard one.
bool BelowResume(std::uint64_t figure, std::uint64_t soft, std::uint64_t hard) {
  // A figure without a hard level cannot have stopped the accepting, so it does not hold up the
  // resumption either.
  if (hard == 0) return true;
  // Without a usable soft level, a hard level of 1000 gives 1000 - 100 = 900, and 899 is the
  // highest figure that resumes.
  std::uint64_t const resume = soft != 0 && soft < hard ? soft : hard - hard / 10;
  return figure < resume;
}

}  // namespace

constexpr long ResourceGuard::kMeasureMillis;

ResourceGuard::Levels ResourceGuard::LevelsOf(DaemonConfig const& config, std::uint64_t nofile) {
  Levels levels;
  levels.fdSoft = OfLimit(config.GetFdSoftLimit(), config.GetFdSoftLimitPercent(), nofile);
  levels.fdHard = OfLimit(config.GetFdHardLimit(), config.GetFdHardLimitPercent(), nofile);
  levels.memorySoft = config.GetMemorySoftLimit();
  levels.memoryHard = config.GetMemoryHardLimit();
  return levels;
}

// A failed call and an infinite limit give the same UINT64_MAX, for which OfLimit turns per-cent
// levels off; absolute counts still work.
std::uint64_t ResourceGuard::NofileLimit() {
  ErrnoKeeper keep;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t ResourceGuard::OpenDescriptors(std::uint64_t whenFull) {
  ErrnoKeeper keep;
  DIR* directory = opendir("/proc/self/fd");
  // Opening the directory needs a descriptor itself. EMFILE and ENFILE therefore are evidence of
  // the shortage being measured and must not be reported as 0, which would lower the level.
  if (directory == nullptr) return errno == EMFILE || errno == ENFILE ? whenFull : 0;
  std::uint64_t entries = 0;
  while (struct dirent* entry = readdir(directory)) {
    // Skips "." and "..", which are no descriptors.
    if (entry->d_name[0] != '.') ++entries;
  }
  closedir(directory);
  return entries != 0 ? entries - 1 : 0;  // the directory's own descriptor
}

ResourceGuard::ResourceGuard(Levels levels, std::function<std::uint64_t()> memoryFigure)
    : levels_(levels), lowestFdLevel_(LowerSet(levels.fdSoft, levels.fdHard)), memoryFigure_(std::move(memoryFigure)) {}

// A full table is reported as UINT64_MAX - 1, so that the highest descriptor level set is reached.
// The owner's callable runs before changes_ is taken, so a slow reading does not hold up Raise.
GuardLevel ResourceGuard::Measure() {
  std::uint64_t const descriptors = levels_.WatchesDescriptors() ? OpenDescriptors(UINT64_MAX - 1) : 0;
  std::uint64_t memory = 0;
  if (levels_.WatchesMemory() && memoryFigure_) {
    memory = memoryFigure_();
  } else {
    // The lock must end with this block: Evaluate takes the same mutex, which is not recursive.
    std::lock_guard<std::mutex> lock(changes_);
    memory = lastMemory_;
  }
  return Evaluate(descriptors, memory);
}

GuardLevel ResourceGuard::Evaluate(std::uint64_t descriptors, std::uint64_t memory) {
  std::lock_guard<std::mutex> lock(changes_);
  lastMemory_ = memory;
  GuardLevel const fd = LevelOf(descriptors, levels_.fdSoft, levels_.fdHard);
  GuardLevel const mem = LevelOf(memory, levels_.memorySoft, levels_.memoryHard);
  // GuardLevel's values ascend in severity, so the worse of the two figures decides.
  GuardLevel next = fd > mem ? fd : mem;
  // With descriptor levels 800 and 900, a count of 950 sets hard. At 850 LevelOf says soft, but
  // 850 is not below 800, so hard is kept; at 799 the guard returns to normal. Without this,
  // accepting would flap around 900.
  if (Level() == GuardLevel::kHard && next != GuardLevel::kHard) {
    // Accepting resumes only once every figure has come well down, not at the first one below the line.
    bool const resumed = BelowResume(descriptors, levels_.fdSoft, levels_.fdHard) &&
                         BelowResume(memory, levels_.memorySoft, levels_.memoryHard);
    // Resuming can still end at soft: a figure that has only a soft level may be over it while the
    // other one has come down.
    next = resumed ? next : GuardLevel::kHard;
  }
  MoveTo(next, descriptors, memory);
  return next;
}

// NoteDescriptor decided to call this without the mutex, so the level is read again under it. The
// count is only a lower bound, which can justify raising the level but not lowering it.
GuardLevel ResourceGuard::Raise(std::uint64_t descriptors) {
  std::lock_guard<std::mutex> lock(changes_);
  GuardLevel const current = Level();
  GuardLevel const seen = LevelOf(descriptors, levels_.fdSoft, levels_.fdHard);
  if (seen > current) MoveTo(seen, descriptors, lastMemory_);
  return seen > current ? seen : current;
}

// A level that is off prints as 0.
std::string ResourceGuard::Figures(std::uint64_t descriptors, std::uint64_t memory) const {
  auto one = [](char const* name, char const* unit, std::uint64_t figure, std::uint64_t soft, std::uint64_t hard) {
    return std::string(name) + " " + std::to_string(figure) + unit + " of soft " + std::to_string(soft) + " / hard " +
           std::to_string(hard);
  };
  std::string text;
  if (levels_.WatchesDescriptors()) text = one("descriptors", "", descriptors, levels_.fdSoft, levels_.fdHard);
  if (levels_.WatchesMemory()) {
    if (!text.empty()) text += ", ";
    text += one("memory", " bytes", memory, levels_.memorySoft, levels_.memoryHard);
  }
  return text;
}

// The caller holds changes_, so the exchange and its log line cannot interleave with another
// change. An unchanged level returns before any text is built, which keeps the periodic Measure
// cheap.
void ResourceGuard::MoveTo(GuardLevel next, std::uint64_t descriptors, std::uint64_t memory) {
  GuardLevel const previous = level_.exchange(next, std::memory_order_relaxed);
  if (previous == next) return;
  ErrnoKeeper keep;
  errno = 0;
  std::string const figures = Figures(descriptors, memory);
  if (next == GuardLevel::kSoft && previous == GuardLevel::kNormal) {
    ZD_LOG_INFO("resource guard: soft level reached (%s): first-byte and queue time-outs halved", figures.c_str());
  } else if (next == GuardLevel::kHard) {
    ZD_LOG_INFO("resource guard: hard level reached (%s): accepting stopped", figures.c_str());
  } else if (previous == GuardLevel::kHard) {
    // From hard to soft the time-outs stay halved, so the second half of the message is added only
    // for normal.
    ZD_LOG_INFO("resource guard: back below the soft level (%s): accepting again%s", figures.c_str(),
                next == GuardLevel::kNormal ? ", time-outs restored" : "");
  } else {
    ZD_LOG_INFO("resource guard: back below the soft level (%s): time-outs restored", figures.c_str());
  }
}

SharedGuardLevel::SharedGuardLevel() {
  // An atomic built on a lock would rely on a lock in each process's private memory, which would
  // exclude nobody in the other processes.
  static_assert(std::atomic<GuardLevel>::is_always_lock_free, "the level is shared between processes");
  void* region = ::mmap(nullptr, sizeof(std::atomic<GuardLevel>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) {
    ZD_LOG_ERROR("Unable to allocate the resource guard's level");
    // level_ stays null, which Get() passes on and the destructor checks.
    return;
  }
  // Placement new starts the atomic's lifetime in the raw mapping; the memory is given back by
  // munmap, never by delete.
  level_ = new (region) std::atomic<GuardLevel>(GuardLevel::kNormal);
}

SharedGuardLevel::~SharedGuardLevel() {
  if (level_ != nullptr) ::munmap(level_, sizeof(std::atomic<GuardLevel>));
}

}  // namespace zantdaemon

// Worker recycling: the size syntax, the lifetime draw, the memory figure and its reading schedule, and the
// process pool's per-worker bookkeeping (WorkerRecycler).
#include "core/recycling.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "core/errno_keeper.h"

namespace zantdaemon {
namespace recycling {

namespace {

// GRND_NONBLOCK makes getrandom fail rather than wait while the kernel's random pool is not ready
// yet. The fallback then mixes the clock's nanoseconds with the pid, so that children drawing in
// the same instant still get different numbers.
uint64_t RandomNumber() {
  uint64_t random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    random = static_cast<uint64_t>(now.tv_nsec) * 6364136223846793005ULL + static_cast<uint64_t>(getpid());
  }
  return random;
}

}  // namespace

bool ParseSize(std::string const& text, uint64_t& bytes) {
  size_t i = 0;
  uint64_t value = 0;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value >= kLimit) return false;
    ++i;
  }
  // Without a leading digit there is no number: this refuses an empty text, a sign and a leading
  // space.
  if (i == 0) return false;
  while (i < text.size() && text[i] == ' ') ++i;
  std::string unit = text.substr(i);
  // Units compare without regard to case. The cast to unsigned char is needed because tolower is
  // undefined for negative char values.
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  unsigned shift = 0;
  if (unit.empty() || unit == "b") {
    shift = 0;
  } else if (unit == "k" || unit == "kib" || unit == "kb") {
    shift = 10;
  } else if (unit == "m" || unit == "mib" || unit == "mb") {
    shift = 20;
  } else if (unit == "g" || unit == "gib" || unit == "gb") {
    shift = 30;
  } else {
    return false;
  }
  // Compared before the shift, so that no high bits are shifted out: for "g" the bound is 2^63 >>
  // 30 = 8589934592, which is refused, while 8589934591 passes. `bytes` is written only on
  // success.
  if (shift != 0 && value >= (kLimit >> shift)) return false;
  bytes = value << shift;
  return true;
}

Policy PolicyOf(DaemonConfig const& config) {
  Policy policy;
  policy.memorySoft = config.GetMaxWorkerMemory();
  policy.memoryHard = config.GetMaxWorkerMemoryHard();
  policy.lifetime = config.GetMaxWorkerLifetime();
  policy.lifetimeJitter = config.GetMaxWorkerLifetimeJitter();
  return policy;
}

// No random number is drawn when there is nothing to vary. With lifetime 100 and jitter 10 the
// result is 90 + random mod 21, so 90 to 110 seconds.
unsigned long DrawLifetime(Policy const& policy) {
  if (policy.lifetime == 0 || policy.lifetimeJitter == 0) return policy.lifetime;
  return LifetimeWithJitter(policy.lifetime, policy.lifetimeJitter, RandomNumber());
}

uint64_t AnonymousResidentBytes(pid_t pid) {
  ErrnoKeeper keep;
  char path[64];
  if (pid == 0) {
    snprintf(path, sizeof path, "/proc/self/statm");
  } else {
    snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
  }
  int const fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  // One byte is held back for the terminator that sscanf needs.
  ssize_t const got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  unsigned long long size = 0, resident = 0, shared = 0;
  // The fields are counted in pages; the first is parsed only to get past it to the other two.
  if (sscanf(text, "%llu %llu %llu", &size, &resident, &shared) != 3) return 0;
  long const page = sysconf(_SC_PAGESIZE);
  // The subtraction is unsigned and would wrap if shared exceeded resident, hence the floor of 0.
  // 5000 resident and 3200 shared pages leave 1800, with 4096-byte pages 7372800 bytes.
  uint64_t const pages = resident > shared ? resident - shared : 0;
  return pages * static_cast<uint64_t>(page > 0 ? page : 4096);
}

constexpr uint64_t MemoryCheckSchedule::kMostTasksBetween;
constexpr std::chrono::milliseconds MemoryCheckSchedule::kLongestPause;

// Either condition is enough: the task count catches busy workers, the time catches slow ones
// whose count would take long to get there.
bool MemoryCheckSchedule::Due(uint64_t tasks, Clock::time_point now) const {
  return tasks >= nextTasks_ || now >= nextAt_;
}

void MemoryCheckSchedule::Note(uint64_t tasks, uint64_t bytes, Clock::time_point now) {
  uint64_t between = kMostTasksBetween;
  growth_ = 0;
  // Growth can be estimated only if both tasks and bytes went up since the last reading; the first
  // condition also keeps the divisor from being 0. A figure that stayed or fell gets the full
  // spacing.
  if (read_ && tasks > lastTasks_ && bytes > lastBytes_) {
    // Rounded up, so growth is at least 1 and the division by 2 * growth below is defined: 1000
    // bytes over 3 tasks count as 334 per task.
    uint64_t const growth = (bytes - lastBytes_ + (tasks - lastTasks_) - 1) / (tasks - lastTasks_);
    growth_ = growth;
    uint64_t const headroom = bytes < limit_ ? limit_ - bytes : 0;
    // With a limit of 100 MiB, a figure of 90 MiB and 1 MiB growth per task, the next reading
    // comes after 10 / 2 = 5 tasks.
    between = std::min<uint64_t>(between, headroom / (2 * growth));
  } else if (!read_) {
    between = 1;  // a second reading soon gives the first estimate of the growth
  }
  // Headroom under twice the growth, or none at all, divides to 0; the floor of 1 puts the next
  // reading after the very next task.
  between = std::max<uint64_t>(1, between);
  read_ = true;
  lastTasks_ = tasks;
  lastBytes_ = bytes;
  nextTasks_ = tasks + between;
  nextAt_ = now + kLongestPause;
}

// State is kept per slot but belongs to one pid: the same pid returns early and keeps its running
// lifetime, another pid in the slot starts afresh with zero tasks, a new schedule and a newly
// drawn lifetime.
void WorkerRecycler::Seen(unsigned long id, pid_t pid) {
  if (!Enabled() || pid <= 0) return;
  Child& child = children_[id];
  if (child.pid == pid) return;
  child = Child();
  child.pid = pid;
  child.schedule = MemoryCheckSchedule(policy_.memorySoft);
  unsigned long const lifetime = DrawLifetime(policy_);
  // Without a lifetime the end stays at time_point::max(), which AfterTask's comparison does not
  // reach.
  if (lifetime != 0) child.lifetimeEnd = Clock::now() + std::chrono::seconds(lifetime);
}

// The lifetime is checked before the memory, so a child over both limits is reported as
// kReplacedLifetime and `bytes` is left untouched.
bool WorkerRecycler::AfterTask(unsigned long id, pid_t pid, StatusCounter& cause, uint64_t& bytes) {
  if (!Enabled()) return false;
  Seen(id, pid);
  Child& child = children_[id];
  ++child.tasks;
  auto const now = Clock::now();
  if (now >= child.lifetimeEnd) {
    cause = kReplacedLifetime;
    return true;
  }
  if (policy_.memorySoft == 0 || !child.schedule.Due(child.tasks, now)) return false;
  bytes = AnonymousResidentBytes(pid);
  child.schedule.Note(child.tasks, bytes, now);
  // A figure equal to the limit is still allowed. The 0 that AnonymousResidentBytes returns for an
  // unreadable figure also ends here, so such a child is kept.
  if (bytes <= policy_.memorySoft) return false;
  cause = kReplacedMemory;
  return true;
}

}  // namespace recycling
}  // namespace zantdaemon

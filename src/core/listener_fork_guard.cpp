// The fork handler that keeps listening sockets out of the children a plain fork() makes.
#include "core/listener_fork_guard.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "core/errno_keeper.h"
#include "core/log.h"

namespace zantdaemon {

namespace {

// The guarded descriptors, each as its number + 1: 0 is a free slot, as every slot starts. A child reads
// its copy once, right after the fork.
std::atomic<int> g_guarded[kListenerForkGuardSlots];

// Child side of every fork: the null device in place of each guarded descriptor (closed outright when
// no descriptor is left for it). The child guards nothing itself from then on.
void ReleaseListenersInChild() {
  ErrnoKeeper keep;
  int null = -1;
  for (std::atomic<int>& slot : g_guarded) {
    int const fd = slot.exchange(0) - 1;
    if (fd < 0) continue;
    if (null < 0) null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup3(null, fd, O_CLOEXEC) < 0) close(fd);
  }
  if (null >= 0) close(null);
}

void InstallForkHandlerOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, &ReleaseListenersInChild); });
}

}  // namespace

ListenerForkGuard::ListenerForkGuard(std::vector<int> const& fds) {
  InstallForkHandlerOnce();
  for (int fd : fds) {
    if (fd < 0) continue;
    bool placed = false;
    for (std::atomic<int>& slot : g_guarded) {
      int free = 0;
      if (slot.compare_exchange_strong(free, fd + 1)) {
        placed = true;
        break;
      }
    }
    if (!placed) {
      errno = 0;
      ZD_LOG_ERROR("Listening socket %d stays open in processes forked by task handlers: more than %d guarded", fd,
                   kListenerForkGuardSlots);
      continue;
    }
    guarded_.push_back(fd);
  }
}

ListenerForkGuard::~ListenerForkGuard() {
  for (int fd : guarded_) {
    for (std::atomic<int>& slot : g_guarded) {
      int expected = fd + 1;
      if (slot.compare_exchange_strong(expected, 0)) break;
    }
  }
}

}  // namespace zantdaemon

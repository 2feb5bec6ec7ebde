// The library's syslog lines (with their copy to standard error) and the fork that waits until no thread of the library
// is writing one.
#include "internal/log.h"

#include <pthread.h>
#include <sched.h>
#include <stdarg.h>

#include <atomic>

#include "internal/process_identity.h"
#include "zantcore.h"

namespace zantdaemon {
namespace log {

namespace {

pthread_mutex_t g_logLock = PTHREAD_MUTEX_INITIALIZER;
// Forks waiting for the lock: loggers let them go first, so that a busy log cannot hold up a fork (a
// mutex is not fair).
std::atomic<int> g_forksWaiting{0};

}  // namespace

void Syslog(int priority, char const* format, ...) {
  int const saved = errno;
  while (g_forksWaiting.load(std::memory_order_acquire) != 0) sched_yield();
  pthread_mutex_lock(&g_logLock);
  va_list args;
  va_start(args, format);
  errno = saved;  // "%m" names the caller's error
  identity::SyslogWithLevelCopy(priority, format, args);  // the copy under the lock too: whole lines
  va_end(args);
  pthread_mutex_unlock(&g_logLock);
  errno = saved;
}

pid_t ForkOutsideLogging() {
  g_forksWaiting.fetch_add(1, std::memory_order_acq_rel);
  pthread_mutex_lock(&g_logLock);
  pid_t const pid = ZantCProcForkEx(0);
  int const forkErrno = errno;
  if (pid == 0) {
    // The only thread of the child holds a copy of the lock that nobody will release: a fresh one.
    pthread_mutex_t const fresh = PTHREAD_MUTEX_INITIALIZER;
    g_logLock = fresh;
    g_forksWaiting.store(0, std::memory_order_relaxed);
  } else {
    pthread_mutex_unlock(&g_logLock);
    g_forksWaiting.fetch_sub(1, std::memory_order_acq_rel);
  }
  errno = forkErrno;
  return pid;
}

}  // namespace log
}  // namespace zantdaemon

// The library's syslog lines and the fork that waits until no thread of the library is writing one.
#include "internal/log.h"

#include <pthread.h>
#include <sched.h>
#include <stdarg.h>

#include <atomic>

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
  // vsyslog() may be a cancellation point: a thread cancelled in it (a task handler that logs) would
  // leave g_logLock held, and every later line of the process would wait for it.
  int cancelState = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
  pthread_mutex_lock(&g_logLock);
  va_list args;
  va_start(args, format);
  errno = saved;  // "%m" names the caller's error
  vsyslog(priority, format, args);
  va_end(args);
  pthread_mutex_unlock(&g_logLock);
  pthread_setcancelstate(cancelState, nullptr);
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

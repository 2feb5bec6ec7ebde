// The library's syslog lines (with their copy to standard error) and the fork that waits until no thread of the library
// is writing one.
#include "core/log.h"

#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>

#include <atomic>

#include "core/process_identity.h"
#include "zantcore.h"

namespace zantdaemon {
namespace log {

namespace {

pthread_mutex_t g_logLock = PTHREAD_MUTEX_INITIALIZER;
// Forks waiting for the lock: loggers let them go first, so that a busy log cannot hold up a fork (a
// mutex is not fair).
std::atomic<int> g_forksWaiting{0};

// CopyLines: set and read under g_logLock. The owner's pid keeps a forked child from copying.
LineCopy g_lineCopy = nullptr;
void* g_lineCopyContext = nullptr;
pid_t g_lineCopyOwner = 0;

// Longer lines are copied cut short (syslog itself takes them whole).
constexpr size_t kCopiedLineMax = 2048;

void CopyLine(int priority, char const* format, va_list args, int error) {
  if (g_lineCopy == nullptr || g_lineCopyOwner != getpid()) return;
  if ((setlogmask(0) & LOG_MASK(LOG_PRI(priority))) == 0) return;
  char line[kCopiedLineMax];
  errno = error;  // "%m" names the caller's error
  vsnprintf(line, sizeof line, format, args);
  g_lineCopy(line, g_lineCopyContext);
}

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
  va_list copyArgs;
  va_copy(copyArgs, args);
  CopyLine(priority, format, copyArgs, saved);
  va_end(copyArgs);
  errno = saved;  // "%m" names the caller's error
  identity::SyslogWithLevelCopy(priority, format, args);  // the copy under the lock too: whole lines
  va_end(args);
  pthread_mutex_unlock(&g_logLock);
  pthread_setcancelstate(cancelState, nullptr);
  errno = saved;
}

void CopyLines(LineCopy copy, void* context) {
  pid_t const self = getpid();
  pthread_mutex_lock(&g_logLock);
  g_lineCopy = copy;
  g_lineCopyContext = context;
  g_lineCopyOwner = self;
  pthread_mutex_unlock(&g_logLock);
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

// thread::Runnable: start, stop with a timed join and a forced cancel, and the wake-up protocol.
#include "runnable.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include "exception.h"
#include "pool/current_thread.h"
#include "core/lock.h"
#include "core/log.h"

namespace zantdaemon {
namespace thread {

namespace {

constexpr int kJoinSeconds = 10;
constexpr int kJoinAfterCancelSeconds = 2;

thread_local Runnable* t_current = nullptr;

// Joins `thread` until CLOCK_REALTIME now + seconds. True when it was joined.
bool JoinWithin(pthread_t thread, int seconds) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += seconds;
  return pthread_timedjoin_np(thread, nullptr, &deadline) == 0;
}

}  // namespace

Runnable* CurrentRunnable() {
  return t_current;
}

Runnable::Runnable() : status_(ThreadInit), thread_() {
  if (0 != pthread_mutex_init(&mutex_, nullptr)) {
    ZD_LOG_CHECK("(0 != pthread_mutex_init(&mutex_, nullptr))");
    throw SystemErrorException("Failed to init pthread mutex");
  }
  if (0 != pthread_mutex_init(&cond_mutex_, nullptr)) {
    pthread_mutex_destroy(&mutex_);
    ZD_LOG_CHECK("(0 != pthread_mutex_init(&cond_mutex_, nullptr))");
    throw SystemErrorException("Failed to init pthread mutex");
  }
  if (0 != pthread_cond_init(&cond_, nullptr)) {
    pthread_mutex_destroy(&cond_mutex_);
    pthread_mutex_destroy(&mutex_);
    ZD_LOG_CHECK("(0 != pthread_cond_init(&cond_, nullptr))");
    throw SystemErrorException("Failed to init pthread condition variable");
  }
}

Runnable::~Runnable() {
  if (joinable_.load()) {
    if (GetStatus() == ThreadStopped && !IsOwnThread()) {
      pthread_join(thread_, nullptr);  // it ended, or is ending after a stop request
    } else {
      pthread_detach(thread_);
    }
  }
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&cond_mutex_);
  pthread_mutex_destroy(&mutex_);
}

bool Runnable::IsOwnThread() const {
  return joinable_.load() && pthread_equal(pthread_self(), thread_);
}

void Runnable::JoinEndedThread() {
  if (!joinable_.load() || GetStatus() != ThreadStopped || IsOwnThread()) return;
  pthread_join(thread_, nullptr);
  joinable_.store(false);
}

bool Runnable::Start() {
  JoinEndedThread();
  MutexLock lock(&mutex_);
  // A thread exists: working, waiting, just created and not yet in its loop, asked to stop from its own
  // thread, or one that survived cancellation. No second thread is made.
  if (joinable_.load()) return true;
  status_.store(ThreadInit);
  int rc = pthread_create(&thread_, nullptr, &Runnable::Runner, this);
  if (rc != 0) {
    errno = rc;
    ZD_LOG_ERROR("Failed to create pthread, %m");
    return false;
  }
  joinable_.store(true);
  return true;
}

void Runnable::RequestStop() {
  SetStatus(ThreadStopped);
  // The thread tests the status and enters its wait under cond_mutex_: taking it once after the store
  // means it either sees ThreadStopped or is already waiting and receives the signal.
  { MutexLock lock(&cond_mutex_); }
  Notify();
}

bool Runnable::ThreadReaped() {
  joinable_.store(false);
  SetStatus(ThreadStopped);
  return true;
}

bool Runnable::Stop() {
  if (!joinable_.load()) return true;
  if (IsOwnThread()) {
    RequestStop();
    return true;
  }
  RequestStop();
  usleep(1000);
  if (JoinWithin(thread_, kJoinSeconds)) return ThreadReaped();
  ZD_LOG_ERROR("force cancel thread");
  pthread_cancel(thread_);
  if (JoinWithin(thread_, kJoinAfterCancelSeconds)) return ThreadReaped();
  ZD_LOG_ERROR("failed to cancel thread!");
  SetStatus(ThreadRunning);
  return false;
}

void Runnable::RequestStopNoWait() {
  if (joinable_.load()) RequestStop();
}

bool Runnable::TryJoin() {
  if (!joinable_.load()) return true;
  if (IsOwnThread() || pthread_tryjoin_np(thread_, nullptr) != 0) return false;
  return ThreadReaped();
}

void Runnable::Cancel() {
  if (!joinable_.load() || IsOwnThread()) return;
  ZD_LOG_ERROR("force cancel thread");
  pthread_cancel(thread_);
}

bool Runnable::ReStart() {
  if (!Stop()) return false;
  return Start();
}

void Runnable::Notify() {
  pthread_cond_signal(&cond_);
}

void Runnable::SetStatus(ThreadStatus status) {
  MutexLock lock(&mutex_);
  status_.store(status);
}

ThreadStatus Runnable::GetStatus() {
  MutexLock lock(&mutex_);
  return status_.load();
}

bool Runnable::SetStatusUnlessStopped(ThreadStatus status) {
  ThreadStatus current = status_.load();
  while (current != ThreadStopped) {
    if (status_.compare_exchange_weak(current, status)) return true;
  }
  return false;
}

void* Runnable::Runner(void* self) {
  auto* runnable = static_cast<Runnable*>(self);
  t_current = runnable;
  runnable->Run();
  runnable->SetStatus(ThreadStopped);
  return nullptr;
}

void Runnable::CondCleaner(void* mutex) {
  if (mutex != nullptr) pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex));
}

}  // namespace thread
}  // namespace zantdaemon

// The pid cache: taken once per process and again in every forked child, by a fork handler.
#include "core/own_pid.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace zantdaemon {

namespace {

std::atomic<pid_t> cachedPid{0};

void TakePidAgain() {
  cachedPid.store(::getpid(), std::memory_order_relaxed);
}

// Registers the fork handler and takes the first copy, once per process (a forked child inherits both).
struct PidCache {
  PidCache() {
    TakePidAgain();
    pthread_atfork(nullptr, nullptr, &TakePidAgain);
  }
};

}  // namespace

pid_t OwnPid() {
  static PidCache const cache;
  return cachedPid.load(std::memory_order_relaxed);
}

}  // namespace zantdaemon

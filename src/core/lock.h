// thread::MutexLock: holds a pthread mutex for the enclosing scope. A null pointer locks nothing.
// A failed lock or unlock is reported in the check form and otherwise ignored: the constructor never
// throws, and the destructor still unlocks.
#ifndef ZANTDAEMON_INTERNAL_LOCK_H
#define ZANTDAEMON_INTERNAL_LOCK_H

#include <pthread.h>

#include "core/log.h"

namespace zantdaemon {
namespace thread {

class MutexLock {
 public:
  explicit MutexLock(pthread_mutex_t* pMutex) : pMutex_(pMutex) {
    if (pMutex_ != nullptr && 0 != pthread_mutex_lock(pMutex_)) ZD_LOG_CHECK("(0 != pthread_mutex_lock(pMutex_))");
  }
  virtual ~MutexLock() {
    if (pMutex_ != nullptr && 0 != pthread_mutex_unlock(pMutex_)) ZD_LOG_CHECK("(0 != pthread_mutex_unlock(pMutex_))");
  }
  MutexLock(MutexLock const&) = delete;
  MutexLock& operator=(MutexLock const&) = delete;

 private:
  pthread_mutex_t* pMutex_;
};

}  // namespace thread
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_LOCK_H

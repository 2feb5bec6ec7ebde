// Which library thread the caller runs on. The socket daemon asks it to tell a Stop() from one of its own
// task handlers (which must not wait for the pool it runs in) from a Stop() from anywhere else.
#ifndef ZANTDAEMON_INTERNAL_CURRENT_THREAD_H
#define ZANTDAEMON_INTERNAL_CURRENT_THREAD_H

namespace zantdaemon {
namespace thread {

class Runnable;

// The Runnable whose thread is the calling thread; null on threads the library did not create.
Runnable* CurrentRunnable();

}  // namespace thread
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_CURRENT_THREAD_H

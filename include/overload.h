// Overload: the reasons a server sheds an accepted connection instead of serving it, and the hook with
// which an application answers such a connection before the library closes it.
//
// Contract of an OverloadHandler (SocketDaemon::onOverload):
//   - It is called once per shed connection, with the connection's descriptor and the reason, on one of
//     the library's serving threads: the dispatcher's thread, or (when a worker that has just finished a
//     task finds the head of the queue expired) a thread worker's thread or, in process mode, the pool
//     monitor's thread; for OverloadReason::kResourceLimit, the thread of the accept loop that took it
//     (accept_loops: one of several; the resource guards shed the connection they accepted at their
//     hard level). Several threads may call it at
//     once for different connections: it must be thread-safe.
//   - It must be cheap and bounded: it holds back the hand-over of the connections behind it. No
//     blocking read, no wait for the client. A short non-blocking write of a protocol-level "busy"
//     reply is what it is for (send(2) with MSG_DONTWAIT | MSG_NOSIGNAL; a reply the socket buffer
//     cannot take at once is dropped). It may set socket options or shutdown(2) the descriptor.
//   - It does not own the descriptor: it must not close it, nor keep it beyond its return. The library
//     closes it right after the hook returns (also when it throws: the exception is caught and logged),
//     first discarding without waiting what the client sent (the request nobody will read), so that
//     the close ends the connection in order instead of resetting it, which could cost the client the
//     reply.
//   - Without a hook the connection is closed unanswered.
#ifndef ZANTDAEMON_OVERLOAD_H
#define ZANTDAEMON_OVERLOAD_H

#include <cstdint>
#include <functional>

#include "export.h"

namespace zantdaemon {

enum class OverloadReason : std::uint8_t {
  // The queue of connections waiting for a worker was full. The worker-pool daemon does not shed for it:
  // it stops taking connections from the listening socket instead (max_queued), so that the burst waits
  // in the kernel's backlog; the reason is kept for servers that cannot pause.
  kQueueFull,
  // The connection waited longer than queue_timeout for a worker.
  kQueueTimeout,
  // A resource of the process (descriptors, memory) ran short: the worker-pool daemon's resource guards
  // found the connection just accepted at their hard level (its descriptor reached fd_hard_limit, or the
  // last reading put the process at memory_hard_limit).
  kResourceLimit,
};

// "queue_full", "queue_timeout", "resource_limit".
ZANTDAEMON_API char const* OverloadReasonName(OverloadReason reason);

using OverloadHandler = std::function<void(int fd, OverloadReason reason)>;

}  // namespace zantdaemon

#endif  // ZANTDAEMON_OVERLOAD_H

// AcceptLoops: the worker-pool daemon's accept loops, one call for all of them.
//
// The first loop is the daemon's own event loop (the caller's event base, on the thread that runs it).
// With accept_loops N > 1 (the parallel form) there are N - 1 more, each an event base on a thread of its
// own ("zd-accept-K") with an acceptor of its own on the same listening socket, so that accepting and
// queueing use more than one core. In the parallel form every loop, the first too, watches the listening
// socket through an epoll descriptor of its own that holds it with EPOLLEXCLUSIVE: one connection wakes
// one sleeping loop, not all of them. The single form (N = 1, the default) is one acceptor watching the
// listening socket itself, as before.
//
// Everything else stays on the first loop: signals, SIGHUP, the stop, the status socket, the supervisor's
// notifications. The other loops only accept and hand over, with the same settings (time-outs, first-byte
// wait, max_queued: the receiver's whole queue plus the connections every loop holds for their first
// byte, Acceptor::Shared).
//
// ForEach(fn) runs fn with every loop's acceptor on that loop's own thread: the first loop's at once (the
// caller is on its thread), the others' at their next turn, in order of the calls. One call reaches every
// loop: whatever stops or resumes accepting goes through it.
//
// Thread-safety: the receiver (handOver) is called from every loop's thread at once and must allow that
// (Dispatcher::Dispatch does). Construct, Start, ForEach and destroy on the first loop's thread.
// Ownership: the listening descriptor and the first event base are the caller's and outlive this object;
// the threads, their event bases, epoll and wake descriptors are its own. The destructor stops and joins
// the other loops, whose acceptors close the connections they still held; after it nothing accepts.
#ifndef ZANTDAEMON_INTERNAL_ACCEPT_LOOPS_H
#define ZANTDAEMON_INTERNAL_ACCEPT_LOOPS_H

#include <event2/event.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "pool/acceptor.h"

namespace zantdaemon {

class AcceptLoops {
 public:
  // count: the number of loops (0 is taken as 1). settings.readinessFd is set here.
  AcceptLoops(struct event_base* base, int listenFd, unsigned long count, Acceptor::Settings settings,
              std::function<void(int)> handOver);
  ~AcceptLoops();
  AcceptLoops(AcceptLoops const&) = delete;
  AcceptLoops& operator=(AcceptLoops const&) = delete;

  // Makes every loop; the first loop's acceptor watches its base from here (it accepts once that base
  // runs). False (logged) when a piece could not be made.
  bool Start();
  // Starts the other loops' threads, which accept from then on: once the receiver is ready. False (logged)
  // when a thread could not be started; the loops that run go on.
  bool Run();
  // Runs fn with each loop's acceptor on that loop's thread (see above).
  void ForEach(std::function<void(Acceptor&)> const& fn);
  std::size_t Count() const { return loops_.size(); }

 private:
  struct Loop;
  // Makes loop `index`'s readiness descriptor (parallel form only), its acceptor, and for the other
  // loops their event base and wake-up event.
  bool Make(Loop& loop, std::size_t index);

  struct event_base* const base_;
  int const listenFd_;
  Acceptor::Settings const settings_;
  std::function<void(int)> const handOver_;
  Acceptor::Shared shared_;  // the loops' common admission (parallel form)
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_ACCEPT_LOOPS_H

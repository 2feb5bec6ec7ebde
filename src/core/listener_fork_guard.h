// Listening sockets that a plain fork() must not hand on. A task handler that forks a helper process
// without exec (one that outlives its task) would otherwise keep the server's listening socket open in
// it: after a stop, the TCP port stays taken and a restart fails with "Failed to bind [err: Address
// already in use]". Close-on-exec (every listening socket has it) covers exec; this covers fork.
//
// While a ListenerForkGuard lives, a fork handler (pthread_atfork, child side) puts the null device in
// place of each of its descriptors in every child forked from this process: the socket is released
// there, and the number stays taken, so that whatever in the child still holds it closes nothing else.
// Who holds one: the worker-pool daemon's loop for its listening socket (none of the daemon's own
// forks needs it: a process-mode worker closes every descriptor but its channel anyway), and a prefork
// child for its listening sockets while it serves; never the prefork master, whose children accept on
// them.
//
// Construct and destroy on any thread; the guard is unregistered before the descriptors it names are
// closed (the owner keeps them open for its whole life). The child's handler touches lock-free
// atomics and makes async-signal-safe calls only. At most kListenerForkGuardSlots descriptors are
// guarded at a time; more are left as before (and logged).
#ifndef ZANTDAEMON_INTERNAL_LISTENER_FORK_GUARD_H
#define ZANTDAEMON_INTERNAL_LISTENER_FORK_GUARD_H

#include <vector>

namespace zantdaemon {

constexpr int kListenerForkGuardSlots = 64;

class ListenerForkGuard {
 public:
  explicit ListenerForkGuard(std::vector<int> const& fds);
  ~ListenerForkGuard();
  ListenerForkGuard(ListenerForkGuard const&) = delete;
  ListenerForkGuard& operator=(ListenerForkGuard const&) = delete;

 private:
  std::vector<int> guarded_;  // the descriptors this guard registered
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_LISTENER_FORK_GUARD_H

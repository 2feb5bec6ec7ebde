// Acceptor: the worker-pool daemon's accepting side of its event loop. It accepts connections on the
// listening socket (every waiting one per readiness, up to 32), gives each its send and receive
// time-outs (unless the receiver does) and hands it over (to the dispatcher).
//
// Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) it stops watching the listening socket
// for a pause that starts at 10 ms and doubles up to 1 s, logging "Failed to Accept" once per pause;
// the next successful accept ends the back-off. Without it a level-triggered listening event would fire
// again at once, for as long as the condition lasts, at full CPU and one log line per attempt.
//
// With a first-byte time-out (seconds, 0 = off) an accepted connection is handed over only once it is
// readable (data, or the client's end of stream); one still silent after the time-out is closed without
// reaching a worker (debug form, counted), so silent clients cannot hold the pool.
//
// With max_queued (0 = off) it stops watching the listening socket while the connections it took wait
// for a worker in that number (the receiver's queue, queueLength(), plus those waiting here for their
// first byte): the kernel's backlog (listen_backlog) holds the burst, nothing is accepted only to be
// dropped. Hysteresis: it looks again every 5 ms and resumes once the queue has fallen to half of
// max_queued (rounded down), so that a full queue does not flip accepting on and off per connection.
// Off, the path gains one test of a constant per accept.
//
// With a resource guard (core/resource_guard.h; null = off) every accepted descriptor's number is
// noted (no system call) and the guard measured every 100 ms: at its soft level the first-byte time-out
// is halved (half a second resolution) and the receiver told to halve its queue time-out
// (shortenWaits); at its hard level the acceptor stops watching the listening socket until the guard
// is back below its soft level, and the connection whose descriptor reached the hard level is shed
// (shed, OverloadReason::kResourceLimit) rather than queued. Accepting thus stops before the table is
// full: EMFILE stays the back-off's last resort above. Off, the path gains one test of a pointer.
// With several accept loops (accept_loops) every loop has an acceptor of its own on the same listening
// socket, each on its loop's thread; max_queued then counts the receiver's whole queue and the
// connections waiting for their first byte in every loop (Settings::shared).
//
// Ownership: the listening descriptor and the event base are the caller's and outlive the acceptor.
// Connections still waiting for their first byte belong to the acceptor and are closed with it; one
// handed over belongs to the receiver. Every member runs on the event loop's thread. Not copyable.
#ifndef ZANTDAEMON_INTERNAL_ACCEPTOR_H
#define ZANTDAEMON_INTERNAL_ACCEPTOR_H

#include <event2/event.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/growing_pause.h"
#include "core/resource_guard.h"
#include "core/unique_fd.h"
#include "overload.h"
#include "server_status.h"

namespace zantdaemon {

struct StatusCounters;

class Acceptor {
 public:
  // The parallel accept loops' common admission (Settings::shared).
  struct Shared {
    std::mutex admission;
    std::atomic<std::size_t> waiting{0};
  };
  struct Settings {
    // Seconds of SO_RCVTIMEO / SO_SNDTIMEO on every connection; 0: left to the receiver (thread workers
    // set them on their own threads, off this serial one).
    long sockTimeout;
    unsigned long firstByteTimeout;  // seconds; 0: hand over at once
    // Counts accepted connections, failed accepts and first-byte closures; null counts nothing. Not
    // owned; outlives the acceptor.
    StatusCounters* counters = nullptr;
    unsigned long maxQueued = 0;  // 0: accept without bound
    // The receiver's queue now, without a lock (Dispatcher::QueueLength); needed with maxQueued.
    std::function<std::size_t()> queueLength;
    // The resource guards; null: none. Not owned; outlives the acceptor. With it, shed and shortenWaits.
    ResourceGuard* guard = nullptr;
    // Sheds an accepted descriptor (the callee owns it) for the reason given.
    std::function<void(int, OverloadReason)> shed;
    // Tells the receiver that its waits are shortened (true) or restored (false).
    std::function<void(bool)> shortenWaits;
    // The descriptor whose readiness says that connections wait; -1: the listening socket itself. The
    // parallel accept loops (pool/accept_loops.h) give each loop an epoll descriptor of its own that
    // holds the listening socket with EPOLLEXCLUSIVE, so that one connection wakes one loop.
    int readinessFd = -1;
    // The parallel accept loops' common admission (null: this acceptor alone): with maxQueued, the test
    // of the queue and the accept it allows are made under its lock, and the connections waiting for
    // their first byte are counted over all loops, so that max_queued bounds the whole queue.
    struct Shared* shared = nullptr;
    // With a guard: this acceptor's timer measures it (true), or only reads the level another loop's
    // acceptor measured (the parallel form's loops 1..N-1), so that /proc is read once per period.
    bool measuresGuard = true;
  };

  Acceptor(struct event_base* base, int listenFd, Settings settings, std::function<void(int)> handOver);
  ~Acceptor();
  Acceptor(Acceptor const&) = delete;
  Acceptor& operator=(Acceptor const&) = delete;

  // Starts watching the listening socket. False when the events could not be made or added.
  bool Start();

 private:
  struct EventFree {
    void operator()(struct event* ev) const { event_free(ev); }
  };
  using UniqueEvent = std::unique_ptr<struct event, EventFree>;
  // A connection waiting for its first byte: the event goes first (members are destroyed in reverse), so
  // that it never watches a closed descriptor.
  struct Waiting {
    UniqueFd fd;
    UniqueEvent event;
  };

  static void OnAccept(evutil_socket_t fd, short events, void* self);
  static void OnResume(evutil_socket_t fd, short events, void* self);
  static void OnFirstByte(evutil_socket_t fd, short events, void* self);
  static void OnQueueCheck(evutil_socket_t fd, short events, void* self);
  static void OnGuardCheck(evutil_socket_t fd, short events, void* self);

  // One accept: true when it took a connection (handed over, waiting for its first byte, or closed after
  // failed set-up), false when none was waiting or accepting failed.
  bool AcceptOne();
  void Count(StatusCounter counter);
  // Stops watching the listening socket for the current pause, then doubles the next one.
  void Pause();
  // max_queued: true when the queue is full, accepting then stopped until it has fallen to half.
  bool QueueFull();
  // The connection's time-outs, then the hand-over or the wait for its first byte.
  void Accepted(UniqueFd fd);
  void FirstByteOrTimeout(int fd, short events);
  // The guard's level applied: waits shortened or restored, accepting stopped or resumed.
  void ApplyGuardLevel(GuardLevel level);
  // Watches the listening socket again unless another pause (the queue's, the back-off's) still runs.
  void ResumeUnlessPaused();
  // Connections waiting for their first byte: this loop's, or all loops' with a shared admission.
  std::size_t WaitingCount() const;
  void Forget(std::map<int, Waiting>::iterator it);

  struct event_base* const base_;
  int const listenFd_;
  Settings const settings_;
  std::function<void(int)> const handOver_;
  UniqueEvent listenEvent_;
  UniqueEvent resumeEvent_;
  UniqueEvent queueCheckEvent_;  // max_queued: the look at the queue while accepting waits for it
  bool queuePaused_ = false;
  UniqueEvent guardEvent_;  // the guard's measurement, every ResourceGuard::kMeasureMillis
  bool guardPaused_ = false;    // the guard is at its hard level: not accepting
  bool waitsShortened_ = false;  // the guard is at its soft level or above
  // 10 ms after the first exhaustion, doubling to 1 s; reset by the next accepted connection.
  GrowingPause pause_{std::chrono::milliseconds(10), std::chrono::seconds(1)};
  bool paused_ = false;
  unsigned long silentClosed_ = 0;  // connections closed for silence so far, for the debug line
  // Connections waiting for their first byte, by descriptor; each closed when its entry goes, unless it was
  // taken out to be handed over.
  std::map<int, Waiting> waiting_;
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_ACCEPTOR_H

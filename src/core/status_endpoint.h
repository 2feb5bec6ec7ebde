// StatusEndpoint: a server's status socket. A unix-domain socket at status_path on which a minimal
// HTTP/1.0 server answers
//   GET /status    200, the snapshot's JSON form (application/json)
//   GET /metrics   200, the snapshot's metrics text (kMetricsContentType)
//   GET /ready     200 with the body "serving" while the daemon serves; 503 with "starting" (from the
//                  endpoint's opening until the owner reports its start), "draining" (a graceful stop's
//                  drain_delay: the daemon still accepts and serves, but a load balancer should send no
//                  more) or "stopping"; the owner sets it (SetReadiness)
//   POST /handoff  the control verb of a daemon with hand-off enabled (SetHandoffTrigger)
// and anything else with 404 (another path), 400 (not a well-formed GET request, or one longer than
// Limits::maxRequestBytes) or, past Limits::maxConnections connections at once, 503. Every answer closes
// its connection; `curl --unix-socket PATH http://localhost/metrics` works.
//
// It is driven by its owner's event loop, never by a worker, so it answers while every worker is busy or
// hung: the owner watches the one descriptor Fd() for input (it is readable whenever a connection can be
// accepted, read or written) and calls OnReadable() then, and calls OnTimer() at least once a second.
// Nothing here blocks: every socket is non-blocking, each call does a bounded amount of work (a few
// events; the descriptor stays readable while more wait), and a connection that has not been answered
// and written within Limits::requestTimeout is closed by the next OnTimer().
//
// Out of descriptors or memory (accept: EMFILE, ENFILE, ENOBUFS, ENOMEM) it stops watching the listening
// socket for a pause, 10 ms doubling to 1 s, as the worker-pool daemon's acceptor does (one "Failed to
// accept on status socket" per pause): a scraper waiting in the backlog would otherwise keep Fd() readable
// and the owner's loop busy. The pause's end is a timer descriptor of the endpoint's own epoll set, made at
// Open, so that Fd() turns readable again by itself; the next accepted connection ends the pauses.
//
// The snapshot source runs in the owner's thread while a request is answered; it must not block (no
// lock held across I/O).
//
// Thread-safety: one thread (the owner's loop) uses the object. Not copyable. After fork: the child's
// copy never removes the socket file (only the process that bound it does); a child calls Abandon() to
// close its inherited descriptors.
#ifndef ZANTDAEMON_INTERNAL_STATUS_ENDPOINT_H
#define ZANTDAEMON_INTERNAL_STATUS_ENDPOINT_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "daemon_config.h"
#include "core/growing_pause.h"
#include "core/unique_fd.h"
#include "server_status.h"

namespace zantdaemon {
namespace status {

class StatusEndpoint {
 public:
  using SnapshotSource = std::function<ServerStatus()>;
  enum class Readiness { kStarting, kServing, kDraining, kStopping };

  struct Limits {
    size_t maxRequestBytes = 4096;
    std::chrono::milliseconds requestTimeout{2000};
    size_t maxConnections = 8;
  };

  explicit StatusEndpoint(SnapshotSource source);
  StatusEndpoint(SnapshotSource source, Limits limits);
  // Closes every connection and the socket; removes the socket file when this process opened it (bound
  // or, in a successor, took it over) and did not Abandon() it.
  ~StatusEndpoint();
  StatusEndpoint(StatusEndpoint const&) = delete;
  StatusEndpoint& operator=(StatusEndpoint const&) = delete;

  // Binds and listens at path with permission bits mode (io::CreateBoundDomainSocket: a stale socket file
  // there is replaced; anything else at the path stays and the open fails); a successor takes over its
  // predecessor's socket at path instead (handoff::TakeInherited). False after a logged error
  // ("Status socket path is empty or too long: %s"; the bind's messages, then "Status socket %s not
  // opened"; "Failed to listen on status socket %s", ...).
  bool Open(std::string const& path, mode_t mode);

  // The descriptor the owner's loop watches for input; -1 before a successful Open.
  int Fd() const { return epollFd_.get(); }
  // The listening socket itself (for a hand-off to a successor); -1 before a successful Open.
  int ListenFd() const { return listenFd_.get(); }
  // Serves what is ready: accepts, reads, answers and writes, a bounded number of events per call.
  void OnReadable();
  // Closes connections past their time-out.
  void OnTimer();
  // In a forked child: closes the inherited descriptors; the socket file stays.
  void Abandon();
  // What GET /ready answers from now on (kStarting until the first call). Any thread.
  void SetReadiness(Readiness readiness) { readiness_.store(readiness, std::memory_order_relaxed); }
  Readiness GetReadiness() const { return readiness_.load(std::memory_order_relaxed); }

  // The control verb "POST /handoff": answered 202 when trigger() took the request, 409 when it refused
  // it (one under way), 403 to a peer (SO_PEERCRED) that is neither root nor this process's effective
  // user, 404 while no trigger is set. The trigger runs on the owner's thread and must not block.
  using HandoffTrigger = std::function<bool()>;
  void SetHandoffTrigger(HandoffTrigger trigger);

 private:
  struct Connection {
    UniqueFd fd;
    std::string request;
    std::string response;
    size_t sent = 0;
    std::chrono::steady_clock::time_point deadline;
  };

  void AcceptSome();
  // Stops watching the listening socket and arms the resume timer for the next pause; false when that
  // could not be done (the accepts are then simply tried again).
  bool PauseAccepting();
  // The pause is over: the listening socket is watched again.
  void ResumeAccepting();
  void OnConnectionEvent(int fd, uint32_t events);
  void ReadRequest(Connection& connection);
  void Answer(Connection& connection, std::string response);
  // Writes what it can; false once the connection is finished with (written, failed).
  bool WriteResponse(Connection& connection);
  void Close(int fd);
  static bool IsHandoffRequest(std::string const& request);
  std::string RespondToHandoff(int fd);
  std::string Respond(std::string const& request);

  SnapshotSource const source_;
  HandoffTrigger handoffTrigger_;
  Limits const limits_;
  std::string path_;
  pid_t boundBy_ = 0;
  UniqueFd listenFd_;
  UniqueFd epollFd_;
  UniqueFd resumeTimerFd_;  // a timerfd in the epoll set, armed for the current pause
  GrowingPause acceptPause_{std::chrono::milliseconds(10), std::chrono::seconds(1)};
  bool acceptPaused_ = false;  // the listening socket is out of the epoll set until the timer fires
  std::map<int, Connection> connections_;
  std::atomic<Readiness> readiness_{Readiness::kStarting};
};

// The endpoint a configuration asks for: none (true, endpoint null) when status_path is empty; else one
// opened at status_path with the bits of status_mode (0600 when the text is no octal number), or false
// after Open's logged error.
bool OpenConfiguredEndpoint(DaemonConfig const& config, StatusEndpoint::SnapshotSource source,
                                           std::unique_ptr<StatusEndpoint>& endpoint);

// A client of the endpoint: connects to the socket at path, sends "GET target HTTP/1.0", reads the
// answer within timeout. True for a complete answer: its status code and body. False, with a reason in
// error, when nothing answers or the answer is incomplete.
bool FetchStatus(std::string const& path, std::string const& target, std::chrono::milliseconds timeout,
                                int& code, std::string& body, std::string& error);

}  // namespace status
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_STATUS_ENDPOINT_H

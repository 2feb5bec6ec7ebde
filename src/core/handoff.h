// Hand-off of the listening sockets to a successor program, shared by both server models: the running
// daemon (the "old side") starts a successor, passes it every listening socket it owns over a private
// unix socket pair, and lets go only once the successor says it serves; the successor (the "new side")
// adopts the sockets its own configuration describes instead of binding them.
//
// The pair is a SOCK_SEQPACKET socket pair, one message per line of this protocol:
//   old -> new   "socket NAME FAMILY TYPE ADDRESS" with the descriptor (SCM_RIGHTS), once per socket
//                ("listen" for the served socket, "status" for the status socket; FAMILY "unix" or
//                "inet", TYPE "stream", ADDRESS the socket's path or "A.B.C.D:PORT"), then "end COUNT"
//   new -> old   "checked" once its configuration passed the checks of Init, "refused REASON" when it
//                did not, "ready PID" once it serves (PID: its own, final process id)
// The successor finds its end in the environment variable ZANTDAEMON_HANDOFF_FD (removed once read); the
// old side's end, and every other descriptor of the old side, is close-on-exec there.
//
// Old side: a HandoffDriver per daemon, used by its loop's thread alone except RequestHandoff-style
// triggers (Request(): any thread; RequestFromSignal(): async-signal-safe) and Status() (any thread).
// New side: the free functions below, on the thread that runs Init and Run, before the daemon's first
// thread or worker exists (ReceiveInherited) and once it serves (ReportReady).
#ifndef ZANTDAEMON_INTERNAL_HANDOFF_H
#define ZANTDAEMON_INTERNAL_HANDOFF_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "daemon_config.h"
#include "core/unique_fd.h"
#include "server_status.h"

namespace zantdaemon {
namespace handoff {

// The environment variable that names the successor's end of the pair.
extern char const kLinkEnvironment[];

// A listening socket the old side owns and passes.
struct Listener {
  int fd = -1;
  std::string name;  // "listen", "status"
};

// "unix:/path", "inet:A.B.C.D:PORT" for a bound socket (getsockname); "" when it is neither.
std::string DescribeBound(int fd);
// The same form for what config would bind: its sock_path, or sock_addr (empty: 0.0.0.0) and sock_port.
std::string DescribeConfigured(DaemonConfig const& config);

// The successor program as resolved at the start: successor_path or /proc/self/exe, successor_args or
// /proc/self/cmdline, and the directory the process was started in.
struct Successor {
  std::string path;
  std::vector<std::string> args;
  std::string directory;
};
// Reads them now (call it before a detach changes the directory). An empty path after a logged error.
Successor ResolveSuccessor(DaemonConfig const& config);

// Writes pid to a temporary file beside path and renames it over path: a reader sees the old or the new
// pid file whole, never a missing or partial one. False after a logged error.
bool SwitchPidFile(std::string const& path, pid_t pid);

// What a process-wide stop must not remove once the pid file has been switched to the successor.
void NotePidFileHandedOver();
bool PidFileHandedOver();

// ---- the old side ----

class HandoffDriver {
 public:
  enum class Step { kNone, kReady, kRolledBack };

  // model: "worker-pool" or "prefork", for the log. Resolves the successor (ResolveSuccessor) when the
  // configuration enables hand-off.
  HandoffDriver(DaemonConfig const& config, char const* model);
  ~HandoffDriver();
  HandoffDriver(HandoffDriver const&) = delete;
  HandoffDriver& operator=(HandoffDriver const&) = delete;

  bool Enabled() const { return enabled_; }
  bool BySignal() const { return bySignal_; }

  // A trigger: notes the request for the loop (the caller wakes it). False, and logged, when hand-off is
  // not enabled or one is already asked for or running. Any thread; not in signal context.
  bool Request(char const* source);
  // The same from a signal handler: a lock-free store only; the loop logs a refusal.
  void RequestFromSignal() { signalled_.store(true); }
  // The loop takes a pending request: the trigger's name, or nullptr.
  char const* TakeRequest();

  // Starts the successor and passes it the listeners. False (logged, counted as rolled back) when it
  // could not be started. The loop then polls it (Poll) until it is ready or rolled back.
  bool Start(std::vector<Listener> const& listeners);
  bool Running() const { return pid_ > 0 && !ready_; }
  // Reads the successor's messages, looks whether it ended, and at its deadline gives up: kReady once
  // it serves (then ReadyPid()); kRolledBack after it failed (it is ended and reaped, the pair closed,
  // the reason logged and counted); kNone while it is on its way.
  Step Poll();
  // For a loop that reaps every child itself (waitpid(-1)): true when pid was the successor, whose end
  // the next Poll reports.
  bool NoteReaped(pid_t pid, int status);
  // The successor's final pid once ready.
  pid_t ReadyPid() const { return readyPid_; }
  // Milliseconds until Poll should look again (-1: nothing running).
  int PollIntervalMs() const { return Running() ? 50 : -1; }
  // The old side let go: counted as completed.
  void Completed();
  // The daemon stops while a successor is on its way: it is ended and the hand-off rolled back. Nothing
  // when none runs.
  void Cancel(char const* reason) {
    if (Running()) RollBack(reason, false);
  }

  HandoffStatus Status() const;

 private:
  // servesOn: the old daemon goes on serving (false: it is stopping itself).
  // Start's steps: a new attempt's state; each listener sent over link_, then "end N" (answers N).
  void BeginAttempt();
  size_t PassListeners(std::vector<Listener> const& listeners);
  void RollBack(std::string const& reason, bool servesOn = true);
  void ReadMessages();

  bool enabled_ = false;
  bool bySignal_ = false;
  std::chrono::seconds timeout_{30};
  std::string model_;
  Successor successor_;
  std::atomic<bool> requested_{false};
  std::atomic<bool> signalled_{false};
  // From a request taken until the hand-off rolled back (for good once it completed).
  std::atomic<bool> busy_{false};
  char const* source_ = nullptr;
  std::mutex sourceMutex_;

  UniqueFd link_;
  pid_t pid_ = -1;           // the successor while it is watched
  pid_t successorPid_ = -1;  // the successor, also once ready
  bool reaped_ = false;
  int exitStatus_ = 0;
  bool ready_ = false;
  pid_t readyPid_ = -1;
  std::string failure_;
  std::chrono::steady_clock::time_point startedAt_{};
  std::chrono::steady_clock::time_point linkClosedAt_{};

  mutable std::mutex statusMutex_;
  HandoffStatus status_;
};

// ---- the new side ----

// This process was started as a successor (ZANTDAEMON_HANDOFF_FD was set at its start).
bool IsSuccessor();
// Reads every socket the old side passed (bounded: 5 s); idempotent. Removes the environment variable
// and makes the link close-on-exec. Call before the first thread or child.
void ReceiveInherited();
// The passed socket bound at `address` (DescribeBound form), now the caller's; an empty one when none.
UniqueFd TakeInherited(std::string const& address);
// Closes every passed socket nobody took (one info line each).
void CloseUnadopted();
// Tells the old side that the configuration was checked ("checked") or refused ("refused REASON").
void ReportChecked(bool good, std::string const& reason);
// In a successor, from its Init: the checks zantdaemon-check applies — the model's own at Init (given as
// `refusal`, "" when they passed) and the start's paths (config::CheckStartPaths, each error logged as
// "Configuration error: ...") — told to the old side with ReportChecked. Answers the first reason to
// refuse ("" when none), which the model then treats as a refused configuration. Outside a successor
// it answers `refusal` and sends nothing.
std::string CheckAsSuccessor(DaemonConfig const& config, std::string const& refusal);
// Tells the old side "ready PID" and closes the link. Later calls do nothing.
void ReportReady();

}  // namespace handoff
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_HANDOFF_H

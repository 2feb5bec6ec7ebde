// SocketProcessManager: the prefork server. A master process forks children that each accept on the
// shared listening socket (or on several listening descriptors of the application's) and run the
// application's task handler themselves (SocketProcessor); the master never touches a connection. It
// keeps the number of idle children between the configured bounds through the shared scoreboard, reaps
// and replaces children that end, terminates a child whose task overruns its time-out (SIGTERM, then
// SIGKILL a second later to one still in that task: a handler that blocks or ignores SIGTERM; logged and
// counted once per task), replaces every child on SIGHUP and stops on SIGINT, SIGQUIT or SIGTERM.
//
// Calling order: Init(config); optionally onWorkerStartHandler, onKillHandler, onReloadHandler; then one
// Run form. Run returns once a stop signal has been handled and every child has been reaped, or at once
// when the set-up failed (logged). With daemonize configured the process detaches first: the calling
// process exits once the detached master has written its pid file and finished its set-up, with status 0,
// or non-zero when the detached master failed; the detached master exits with status 0 when its run ends
// instead of returning.
//
// Signals: while Run serves, the master blocks SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD and
// SIGHUP and reads them from a signal descriptor in its loop, so every callback runs synchronously in the
// master's loop, never in signal context. SIGUSR1 toggles the trace switch (SPMDebugger::debug) and
// ENABLE_DEBUG; SIGUSR2 from one of its children asks for a recycling pass (a child leaving to be
// replaced, a replacement's first accept), from anyone else it is the hand-off's trigger with
// "handoff_signal" and otherwise only reported. SIGPIPE is ignored in the master while it serves.
//
// Hand-off ("handoff": true; core/handoff.h): on POST /handoff at the status socket, or on a SIGUSR2
// from outside with "handoff_signal": true, the master starts a successor program, passes it the
// listening socket and the status socket, and once the successor serves names it to the supervisor
// (MAINPID=, READY=1) and in the pid file, lets its children finish their tasks (the stop passes, without
// making the socket take no new connection) and ends without removing the socket file or the pid file.
// A successor that fails or is not ready within handoff_timeout is ended; the master serves on.
//
// Stop: on SIGINT, SIGQUIT or SIGTERM the master reports STOPPING=1 (see Supervisors), runs the kill
// callback, makes the socket it bound take no new connection (io::StopTakingConnections; a domain
// socket's file is removed at once), then signals every child once a second until none is left: SIGUSR2
// (finish the task, serve what is queued, then end) three times, or stop_timeout times when that is more
// ("Stop time-out of %lu seconds reached, ending the running tasks" once it has passed), then SIGTERM
// once, then SIGKILL. Over TCP with first_byte_timeout the first SIGUSR2 waits 200 ms, for the
// handshakes whose first bytes are on their way. Passed sockets and the map form's descriptors keep
// taking connections (their owner holds them open). Meanwhile it forks no child, reaps as children end,
// drops every other signal (a second stop signal included) and still answers the status socket.
// When Run returns, the seven signals are unblocked (any still pending is discarded first: a second stop
// signal must not end the process before Run returns) and SIGPIPE and SIGCHLD have their default actions.
//
// Pool: min_worker children at start; whenever fewer than min_free_worker are idle, enough are forked to
// make max_free_worker idle, never more than max_worker in all; surplus idle children are retired one per
// idle second, never below min_worker. When a fork fails (a process limit, memory), the next attempt waits a second, then twice
// as long after every further failure, up to 8 seconds; the first fork that succeeds ends the back-off.
// Crash loops: a child that fails within a second of its start (an exit status other than 0, an exit
// from the worker-start callback, a crash; not SIGUSR2, SIGTERM or SIGKILL, which come from outside) is
// replaced only after a pause of 1 second, doubling with every further such failure up to 30 seconds and
// logged once per pause (LOG_WARNING "child %d failed within a second of its start, next child in %lld
// s"); after a pause one child is forked alone, and once it has lived a second the pause ends and the
// pool is filled again.
//
// first_byte_timeout over TCP: the socket the master binds defers each connection until its first bytes
// (TCP_DEFER_ACCEPT) and is non-blocking; a child closes one handed over still silent (SocketProcessor).
//
// Children: each child is tied to the master's life (the kernel kills it when the master dies, even by
// SIGKILL) and holds none of the master's own descriptors (the pid file's, the signal and epoll
// descriptors, the status socket's). A child serves with SIGPIPE ignored: a write to a client that has hung up fails with
// EPIPE and costs only that task.
//
// Files: relative paths are made absolute against the working directory at Init. One instance per pid
// file, detached or in the foreground, as with the worker-pool daemon: Run refuses to start while the pid
// file at pid_path names a live process ("Daemon alive. No need to start") or when it cannot be written
// ("Failed to create daemon file", then the path and the system's error text); the master writes it
// (after the detach when detaching), and it is removed at the end only by the process that wrote it; the
// socket file of a domain socket likewise, only by the master that bound it. A listening socket of the
// configured kind passed by socket activation (socket_activation.h) is served by Run(TaskHandler) instead
// of binding one.
//
// Supervisors: with NOTIFY_SOCKET set the master reports READY=1 once its first children are forked
// (with MAINPID= when it detached), STATUS= with the pool's counts as they change (at most once a second),
// RELOADING=1 (with MONOTONIC_USEC=) and READY=1 around a SIGHUP, STOPPING=1 when a stop begins (its last
// message), and until then WATCHDOG=1 every half WATCHDOG_USEC (when WATCHDOG_PID is unset or names it).
//
// Thread-safety: the master is single-threaded; one thread calls every operation. Other threads of the
// application must keep the seven signals blocked and must not fork while Run serves. Not copyable.
//
// Messages go to syslog in the library's forms; trace messages (LOG_INFO) only while SPMDebugger::debug.
// Always, in the info form: "start prefork master" once the first children are forked, "SIGHUP: every
// child is replaced once its current task is done", and "stop prefork master" once the last child is gone.
// Nothing is thrown; exceptions from the application's callbacks pass through.
#ifndef ZANTDAEMON_SOCKET_PROCESS_MANAGER_H
#define ZANTDAEMON_SOCKET_PROCESS_MANAGER_H

#include <functional>
#include <memory>
#include <unordered_map>

#include "daemon_config.h"
#include "export.h"
#include "server_status.h"
#include "spm_data.h"

namespace zantdaemon {

class SocketProcessManagerPrivate;

class ZANTDAEMON_API SocketProcessManager {
 public:
  using TaskHandler = std::function<void(SPMWorkerData&)>;
  using HandlerMap = std::unordered_map<int, TaskHandler>;

  // Not usable until Init; every other operation before it logs "SPM is not initialised" and does nothing.
  SocketProcessManager();
  virtual ~SocketProcessManager();
  SocketProcessManager(SocketProcessManager const&) = delete;
  SocketProcessManager& operator=(SocketProcessManager const&) = delete;

  // Starts from scratch with a copy of config: earlier callbacks and handlers are dropped. Applies
  // "log_ident", "log_stderr" and "log_facility" and checks the configuration: a "Configuration
  // warning: ..." per unknown key and per upper bound raised to its lower one, a "Configuration error:
  // ..." per refused value (every error of the shared check, core/config_check.h, such as one that is
  // not good, a mode other than "prefork", two of sock_path, status_path and pid_path naming one file,
  // the pool sizes); Run() then refuses to start ("SPM config is
  // refused: ..." and "Invalid config"). Sets SPMDebugger::debug when ENABLE_DEBUG is set (to any value);
  // never clears it. The master is named "<ident>: master" in ps once it runs, each child
  // "<ident>: worker".
  void Init(DaemonConfig const& config);
  void Init(DaemonConfig&& config);

  // Run in every new child right after fork, before the child resets its signals and starts accepting.
  // A child whose callback throws logs "Worker start handler threw: ..., terminating" and exits with 1.
  void onWorkerStartHandler(std::function<void()> const& handler);
  // Run in the master with the signal number (SIGINT, SIGQUIT or SIGTERM) once per stop, before any
  // child is signalled.
  void onKillHandler(std::function<void(int)> const& handler);
  // Run in the master on SIGHUP, after every child was asked to finish and before any replacement is
  // forked; the data lives only for the call.
  void onReloadHandler(std::function<void(SPMCtrlData&)> const& handler);

  // Serves the socket that the configuration describes with one handler. An empty handler logs
  // "No runner given"; a configuration that is not good or whose mode is not "prefork" logs its reason and
  // "Invalid config"; each refuses before anything is created.
  virtual void Run(TaskHandler const& handler);
  // Serves listening descriptors that the application created and still owns, each with its handler;
  // with more than one the descriptors are made non-blocking. An empty map logs "No fd runner pair found"
  // and refuses; an entry without a handler is reported ("Invalid runner found") and the run goes on: a
  // child that accepts a connection on it ends with a logged error and is replaced.
  virtual void Run(HandlerMap const& handlers);

  // The last Run got to serving (its first children forked): after Run returns in the foreground, tells a
  // stop after serving from a start that failed (logged).
  bool HasServed() const;
  // True once an Init accepted the configuration: Run will try to start. False before Init and after one
  // that refused it (the reasons are logged), when Run only logs its refusal; false in a child. Logs
  // nothing. An application exits non-zero on false.
  bool IsInitialized() const;

  // The pool as the master sees it now: one entry per child from the scoreboard (each field a momentary
  // value read without the records' tokens), the counters since the run started (children and master
  // add to them in shared memory). Master's thread only (a callback of the manager, or before and after
  // Run); it takes no lock and never blocks. With status_path configured the master's loop serves it on
  // that socket: "GET /status" (JSON), "GET /metrics" (metrics text), answered while every child is busy.
  ServerStatus Snapshot() const;

 private:
  friend class SocketProcessManagerTestPeer;

  bool IsInitialised() const;

  // The master's state and its every step (prefork/socket_process_manager_private.h); null before Init.
  std::shared_ptr<SocketProcessManagerPrivate> d_;
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_SOCKET_PROCESS_MANAGER_H

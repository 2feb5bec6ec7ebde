// SocketDaemon: the worker-pool server an application instantiates.
//
// It listens on the socket that the configuration describes (a unix-domain socket at sock_path with the
// permission bits of sock_mode, 0777 by default, or IPv4 TCP at sock_addr:sock_port), accepts connections in a libevent
// loop on the thread that called Run() (with accept_loops N > 1 also in N - 1 loops on threads of their
// own), gives each its receive and send time-outs (worker_timeout, or 300 seconds when that is 0) and
// hands it to the dispatcher (dispatcher.h), which passes it to a free worker of the pool: an idle worker
// straight from the accepting thread when nothing is queued, else from the dispatcher's thread. With
// first_byte_timeout (seconds, 0 = off) a connection is handed over only once it is readable, and one
// still silent after that time is closed without reaching a worker. Out of descriptors, accepting
// pauses (10 ms doubling to 1 s, "Failed to Accept" once per pause) and resumes by itself. Admission
// (all off by default): with max_queued at most that many accepted connections wait for a worker, the
// accept loop stopping while the queue is full and resuming once it has fallen to half (the kernel's
// backlog, listen_backlog, holds the burst meanwhile); with queue_timeout (milliseconds) a connection
// that waited longer for a worker is shed: the overload hook (onOverload, overload.h) may answer it,
// then it is closed, never handed to a worker, and counted (queue_timeout_sheds). The
// application's task handler runs in that worker with the descriptor (or a WorkerData); the worker
// closes the descriptor after the handler returns.
//
// Calling order: construct, Init(), one task-handler registration (the last one wins, a registration
// of one kind removes the other), optionally onKillHandler, then Run(). With "daemonize" (the default) Run
// detaches and the launcher waits: it exits with 0 once the daemon listens and its pool has started, with
// 1 when anything before failed (logged; the pid file the detached process wrote is removed again). With
// "daemonize": false Run serves in the calling process, still one instance per pid file. Stop() may come
// from any thread, a task handler included: it stops the dispatcher and its pool (from a task handler: as
// soon as the handler returns), removes the socket file this daemon bound, wakes the loop and removes the
// pid file; Run() then returns.
//
// Signals only note themselves and wake the loop; the loop's thread reacts. SIGTERM/SIGINT: the socket
// file goes (nothing more is accepted), the kill callback runs on the loop's thread (not in signal
// context), running tasks get up to stop_timeout seconds to finish (0: none), then the pool stops and the
// pid file goes; a detached daemon then exits with status 0, in the foreground Run() returns. SIGHUP: in
// process mode every child is replaced, each once its current task is done; in thread mode it is logged.
// SIGUSR1 toggles debug output. A process forked from the daemon gets the default actions back.
//
// Supervisors: with NOTIFY_SOCKET set the daemon reports READY=1 once it serves (with MAINPID= when it
// detached), STATUS= with the pool's counts, RELOADING=1/READY=1 around a SIGHUP, STOPPING=1 and the
// watchdog pings of WATCHDOG_USEC. A listening socket of the configured kind passed by socket activation
// (socket_activation.h) is served instead of binding one; its file is not removed.
//
// Thread-safety: Init and the task-handler registrations before Run(); IsIdle, Stop, RequestHandoff,
// HasServed and Snapshot from any thread; onOverload as it says. Not copyable.
#ifndef ZANTDAEMON_SOCKET_DAEMON_H
#define ZANTDAEMON_SOCKET_DAEMON_H

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "daemon.h"
#include "daemon_config.h"
#include "export.h"
#include "overload.h"
#include "server_status.h"
#include "worker.h"

struct event_base;

namespace zantdaemon {

class SocketDaemonPrivate;
class WorkerPoolRun;

class ZANTDAEMON_API SocketDaemon : public DaemonBase {
 public:
  explicit SocketDaemon(DaemonConfig const& config);
  explicit SocketDaemon(DaemonConfig&& config);
  // Releases the private state; does not stop the daemon.
  ~SocketDaemon() override;

  // Applies "log_ident", "log_stderr" and "log_facility", checks the configuration (a "Configuration
  // warning: ..." per unknown key and per upper bound raised to its lower one, a "Configuration error:
  // ..." per refused value), then builds the private state and the dispatcher (which creates the pool and
  // its monitor; nothing is started). A refused configuration leaves the daemon without dispatcher: every
  // error of the shared check (core/config_check.h, the same as zantdaemon-check's), such as one that
  // is not good, an unknown sock_type or mode, two of sock_path, pid_path and status_path naming one
  // file, or pool sizes that could never serve (core/pool_limits.h). An unsupported mode also
  // logs "Failed to init dispatcher: %s"; other exceptions propagate.
  void Init();
  // The task handler receives the connection's descriptor. A null pointer registers an empty handler.
  void onTaskHandler(std::function<void(int)> handler);
  void onTaskHandler(void (*handler)(int));
  // The task handler receives a WorkerData describing the task.
  void onTaskHandlerEx(std::function<void(WorkerData&)> handler);
  void onTaskHandlerEx(void (*handler)(WorkerData&));
  // Any other callable, such as a lambda (with or without captures). Function pointers and std::function
  // objects take the overloads above.
  template <typename F, typename = std::enable_if_t<std::is_constructible<std::function<void(int)>, F>::value>>
  void onTaskHandler(F&& handler) {
    onTaskHandler(std::function<void(int)>(std::forward<F>(handler)));
  }
  template <typename F, typename = std::enable_if_t<std::is_constructible<std::function<void(WorkerData&)>, F>::value>>
  void onTaskHandlerEx(F&& handler) {
    onTaskHandlerEx(std::function<void(WorkerData&)>(std::forward<F>(handler)));
  }

  // The overload hook: called for each connection the daemon sheds (OverloadReason::kQueueTimeout with
  // queue_timeout, kResourceLimit at a resource guard's hard level) before it closes it; the contract
  // (threads, no blocking, the descriptor stays the library's) is in overload.h. An empty one sheds
  // unanswered. After Init(), before or during Run().
  void onOverload(OverloadHandler hook);

  // Without a successful Init() these log "Socket daemon is not initialized", then a line saying what
  // Init() refused, and return.
  void Run() override;
  void Stop() override;

  // Hand-off to a successor program ("handoff": true): starts it, passes it the listening socket and the
  // status socket, and once it says it serves stops accepting, names it to the supervisor (MAINPID=,
  // READY=1) and in the pid file, lets the running tasks finish within stop_timeout and ends Run() without
  // removing the socket file or the pid file; a successor that fails, ends or is not ready within
  // handoff_timeout is ended and this daemon serves on. The triggers: this call, SIGUSR2 with
  // "handoff_signal": true, and "POST /handoff" on the status socket (its own user or root only). False
  // (logged) when hand-off is not enabled or one is already under way; the loop does the rest. Any thread.
  bool RequestHandoff();
  // True when no worker is running a task (always before Init() or without dispatcher).
  bool IsIdle();
  // The last Run() got to serving (listening, pool started): after Run() returns in the foreground, tells
  // a stop after serving (exit status 0) from a start that failed (logged). Any thread.
  bool HasServed() const;
  // The pool now: one entry per worker slot (read under the pool's lock from the workers' flags, no
  // system call), the queue of accepted connections waiting for a worker, and the counters since the
  // start. Any thread; never blocks serving. With status_path configured the first accept loop serves it
  // on that socket: "GET /status" (JSON), "GET /metrics" (metrics text), answered while every worker is
  // busy (and "GET /ready", core/status_endpoint.h).
  ServerStatus Snapshot();
  // True once an Init() accepted the configuration: Run() will try to start. False before Init() and
  // after one that refused it (the reasons are logged), when Run() only logs "Socket daemon is not
  // initialized". An application exits non-zero on false.
  bool IsInitialized() const;
  // Creates and binds the listening socket for sockType ("domain" or TCP); its descriptor, or -1 after
  // an error-form message ("Domain socket path is empty", "Domain socket path is too long", "Failed to
  // open socket", "Failed to set reuse addr", "Failed to bind").
  int CreateSocket(std::string const& sockType);

 protected:
  void CleanResource() override;
  // Socket, listen, the event loop and the dispatcher thread; returns when the loop was broken by Stop()
  // or when setting up failed (logged).
  void MainLoop() override;

 private:
  friend class WorkerPoolRun;  // one run of MainLoop (socket_daemon.cpp)

  bool HasDispatcher() const;

  event_base* base_ = nullptr;
  std::shared_ptr<SocketDaemonPrivate> priv_;
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_SOCKET_DAEMON_H

// DaemonBase: the start sequence of a daemon and its default signal reactions; SignalHandler: the
// process-wide registry from signal number to handler.
//
// A relative sock_path, pid_path or status_path is made absolute against the working directory at
// construction, before anything (the detach) changes it.
//
// Run() applies "log_ident", "log_stderr" and "log_facility" (the syslog identity and facility, the copy
// to standard error), checks that the configuration is good, detaches with a pid file (RunAsDaemon; a
// hand-off successor does neither, its predecessor holds the pid file), registers and installs the handlers for
// SIGTERM, SIGINT and SIGUSR1, ignores SIGPIPE and hands over to the subclass's MainLoop().
// SIGTERM/SIGINT remove the pid file, call the kill callback with the signal number and end the process
// with status 0 at once; SIGUSR1 toggles debug output (and ENABLE_DEBUG) for the whole process.
//
// The default handlers are bound to the object that first registered them: it must outlive every signal
// that can reach them. Not copyable.
#ifndef ZANTDAEMON_DAEMON_H
#define ZANTDAEMON_DAEMON_H

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "daemon_config.h"
#include "export.h"

namespace zantdaemon {

class Detacher;

class ZANTDAEMON_API DaemonBase {
 public:
  explicit DaemonBase(DaemonConfig const& config);
  explicit DaemonBase(DaemonConfig&& config);
  DaemonBase(DaemonBase const&) = delete;
  DaemonBase& operator=(DaemonBase const&) = delete;
  virtual ~DaemonBase();

  // Returns when the daemon was not started (bad configuration, another instance alive, a failed detach)
  // or when MainLoop() returns. After a successful detach it runs in the detached process: the calling
  // process has exited — with status 0 once the pid file was written, 1 when writing it failed.
  virtual void Run();
  // CleanResource(), then removes the pid file (not after a hand-off: it names the successor then). Not
  // async-signal-safe: CleanResource may take locks and wait for threads (SocketDaemon's stops its pool).
  // Call it from a thread, never from a signal handler. SocketDaemon's kill callback may call it: that
  // callback runs on the loop's thread.
  virtual void Stop();
  // The application's stop callback, called with the signal number when SIGTERM/SIGINT stops the daemon.
  // The default handlers call it in signal context, before the process exits: such a callback may make
  // async-signal-safe calls only, and must not call Stop(). SocketDaemon calls it on its loop's thread
  // instead (socket_daemon.h), where it may log, lock and call Stop(). Null clears it.
  virtual void onKillHandler(void (*handler)(int));
  // 0: detached, pid file written. 1: the pid file names a live instance ("Daemon alive. No need to start").
  // -1: failure (logged).
  virtual int RunAsDaemon();

  // The default reactions, run in signal context by the registry.
  void DefaultKillHandler(int signo);
  void DefaultUsr1Handler(int signo);

 protected:
  virtual void CleanResource() = 0;
  virtual void MainLoop() = 0;

  // The start of Run() for a subclass that tells the launcher itself once it serves. Checks that no other
  // instance is alive and writes the pid file, after detaching when `detach` (the launcher then waits for
  // ReportStart). 0: this process goes on; 1: "Daemon alive. No need to start"; -1: failure (logged, and
  // reported to the launcher).
  int ClaimInstance(bool detach);
  // Once, in the process ClaimInstance left: the waiting launcher (if any) exits with 0 (ok) or 1; a failed
  // start also removes the pid file this process wrote. Later calls do nothing.
  void ReportStart(bool ok);
  // ClaimInstance detached this process: it is now the service's main process.
  bool IsDetached() const { return detached_; }
  // Removes the pid file if this process wrote it.
  void RemoveOwnPidFile();

  DaemonConfig config_;
  void (*killHandler_)(int) = nullptr;

 private:
  // The pid path as the signal handlers use it: prepared before they are installed, so that they allocate
  // nothing.
  std::string pidPath_;
  // While detached and not yet reported: the launcher's wait.
  std::unique_ptr<Detacher> detacher_;
  bool ownsPidFile_ = false;
  bool detached_ = false;
  bool startReported_ = true;  // until ClaimInstance: there is nobody to tell
};

// The process-wide registry. Register() before the handlers are installed; OnSignal() is the C signal
// handler that dispatches to the registered entry.
class ZANTDAEMON_API SignalHandler {
 public:
  static SignalHandler& Instance();

  // Adds the entry only when signo has none: the first registration wins.
  void Register(int signo, std::function<void(int)> handler);
  static void OnSignal(int signo);

 private:
  SignalHandler() = default;
  std::map<int, std::function<void(int)>> handlers_;
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_DAEMON_H

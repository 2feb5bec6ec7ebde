// A detached worker-pool daemon (SocketDaemon) for end-to-end tests, on a unix socket in a TempDir.
// Launch() runs Init and Run in a forked launcher and answers the detached daemon's pid, which is
// guarded: the daemon is SIGKILLed and reaped when the object goes. The test process becomes a
// subreaper, so the daemon and its children can be waited for by pid, and ignores SIGPIPE (its clients
// write to connections whose worker may have gone).
#ifndef ZD_TEST_POOL_DAEMON_H
#define ZD_TEST_POOL_DAEMON_H

#include <stddef.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "json/value.h"
#include "socket_daemon.h"

namespace zdtest {

class PoolDaemon {
 public:
  // mode: "worker" (threads) or "prefork" (child processes). The configuration starts with the mode,
  // the socket and the pid file; tests add to Config() before Launch(). With ZD_TEST_ACCEPT_LOOPS=N in
  // the environment it also has "accept_loops": N (the parallel form), unless the test sets its own: the
  // suite's daemons then run in that form (CTest's `parallel/` tests); ZD_TEST_MONITOR_THREADS=N likewise
  // gives "monitor_threads": N (the `shares/` tests).
  explicit PoolDaemon(std::string const& mode);
  PoolDaemon(PoolDaemon const&) = delete;
  PoolDaemon& operator=(PoolDaemon const&) = delete;

  Json::Value& Config() { return config_; }
  // Runs in the launcher after Init and the handler's registration, before Run (to register an overload
  // hook or another kind of handler).
  void AfterInit(std::function<void(zantdaemon::SocketDaemon&)> setUp) { afterInit_ = std::move(setUp); }
  std::string SockPath() const { return dir_.File("daemon.sock"); }
  std::string PidPath() const { return dir_.File("daemon.pid"); }
  // Where a test that sets "status_path" puts the status socket (PoolDaemonTest does).
  std::string StatusPath() const { return dir_.File("status.sock"); }

  // Starts the daemon with the handler and waits until it accepts; its pid, or 0 (after a failed
  // expectation) when it did not come up. `inLauncher` runs first in the forked launcher (to lower a
  // limit, change the user...).
  pid_t Launch(std::function<void(int)> const& handler, std::function<void()> const& inLauncher = nullptr);
  // Runs only the launcher (Init, Run in a forked process) and answers its exit status (nothing when it
  // did not end within 10 s), for starts that are to fail.
  std::optional<int> RunLauncher(std::function<void(int)> const& handler,
                                 std::function<void()> const& inLauncher = nullptr);
  // The directory of the socket and the pid file.
  std::string const& Dir() const { return dir_.path(); }
  pid_t Pid() const { return pid_; }
  // Connects a client; -1 when nothing accepts.
  int Connect() const { return ConnectUnix(SockPath()); }
  // One request packet and its reply over a new connection; "" when the exchange failed.
  std::string Ask(std::string const& request) const;
  // The daemon's live child processes (its workers in "prefork" mode), in ascending order of pid.
  std::vector<pid_t> Children() const;
  // True when the daemon has exactly `size` children and no zombie among them: its pool is whole.
  bool PoolIs(size_t size) const;

 private:
  TempDir dir_;
  Json::Value config_;
  std::function<void(zantdaemon::SocketDaemon&)> afterInit_;
  PidGuard guard_;
  pid_t pid_ = 0;
};

}  // namespace zdtest

#endif  // ZD_TEST_POOL_DAEMON_H

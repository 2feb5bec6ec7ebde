// FakeSupervisor: the notification side of a service supervisor, for tests of daemons that report their
// state (READY=1, STATUS=..., RELOADING=1, STOPPING=1, WATCHDOG=1, MAINPID=...) and store descriptors
// with it (FDSTORE=1, FDNAME=..., FDSTOREREMOVE=1).
//
// It binds a datagram socket in a temporary directory of its own. A child started through DaemonHarness
// (or any child that calls ApplyInChild() before it runs the daemon) finds it in NOTIFY_SOCKET. Messages
// are read when the test asks (no thread): every call that looks drains the socket first.
//
// Ownership: descriptors received with FDSTORE=1 are the supervisor's until FDSTOREREMOVE=1 names them or
// the object goes; descriptors that came with any other message are closed on arrival, as a supervisor
// does. Belongs to one thread.
#ifndef ZANTDAEMON_TESTKIT_SUPERVISOR_H
#define ZANTDAEMON_TESTKIT_SUPERVISOR_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace zantdaemon {
namespace testkit {

// One datagram as it arrived.
struct Notification {
  pid_t sender = 0;                // the sending process (from its credentials; 0 when unknown)
  std::string text;                // the whole datagram
  std::vector<std::string> lines;  // its assignments, one a line ("READY=1")
};

// A descriptor the daemon stored (FDSTORE=1), under its FDNAME ("stored" when it named none).
struct StoredFd {
  std::string name;
  int fd;  // owned by the supervisor
};

class FakeSupervisor {
 public:
  // Binds the socket as "notify" in a temporary directory of its own.
  FakeSupervisor();
  // Binds the socket at `path` (a file there is replaced), or in the abstract namespace when path starts
  // with '@'.
  explicit FakeSupervisor(std::string const& path);
  // Closes the socket and every stored descriptor, removes the socket's file (and the directory).
  ~FakeSupervisor();
  FakeSupervisor(FakeSupervisor const&) = delete;
  FakeSupervisor& operator=(FakeSupervisor const&) = delete;

  // The path named in NOTIFY_SOCKET; empty when the socket could not be bound.
  std::string const& SocketPath() const { return path_; }
  // Asks the child for watchdog pings: WATCHDOG_USEC (and WATCHDOG_PID, the child) in its environment.
  void EnableWatchdog(std::chrono::microseconds period) { watchdog_ = period; }
  // In the forked child, before it execs or runs the daemon: sets NOTIFY_SOCKET and, with the watchdog
  // enabled, WATCHDOG_USEC and WATCHDOG_PID (this process).
  void ApplyInChild() const;

  // Every datagram received so far, in order of arrival.
  std::vector<Notification> const& Notifications();
  // Every assignment received so far, in order, without the watchdog pings ("WATCHDOG=1").
  std::vector<std::string> LinesBesidesWatchdog();
  // How many received assignments match `assignment` (see Matches).
  int Count(std::string const& assignment);
  // The value of the latest assignment of `name` ("STATUS", "MAINPID"); nothing when none came.
  std::optional<std::string> LastValue(std::string const& name);

  // Waits until an assignment matching `assignment` has arrived (counting those before the call).
  bool WaitFor(std::string const& assignment, milliseconds timeout = std::chrono::seconds(10));
  // Waits until `count` assignments match.
  bool WaitForCount(std::string const& assignment, int count, milliseconds timeout = std::chrono::seconds(10));
  bool WaitReady(milliseconds timeout = std::chrono::seconds(10)) { return WaitFor("READY=1", timeout); }
  bool WaitStopping(milliseconds timeout = std::chrono::seconds(10)) { return WaitFor("STOPPING=1", timeout); }
  bool WaitReloading(milliseconds timeout = std::chrono::seconds(10)) { return WaitFor("RELOADING=1", timeout); }
  bool WaitWatchdog(milliseconds timeout = std::chrono::seconds(10)) { return WaitFor("WATCHDOG=1", timeout); }
  // Waits for a STATUS= or MAINPID= and answers the latest value; nothing when none came in time.
  std::optional<std::string> WaitForStatus(milliseconds timeout = std::chrono::seconds(10));
  std::optional<pid_t> WaitForMainPid(milliseconds timeout = std::chrono::seconds(10));

  // The descriptors stored now, in order of arrival.
  std::vector<StoredFd> const& StoredFds();
  // The first stored descriptor named `name`; -1 when none is.
  int StoredFdNamed(std::string const& name);
  bool WaitForStoredFd(std::string const& name, milliseconds timeout = std::chrono::seconds(10));

  // Forgets the notifications received so far (the stored descriptors stay).
  void Clear();
  // Everything received, one datagram a line, and the stored descriptors, for failure messages.
  std::string Dump();

  // True when assignment `line` is `expected`, or starts with it when expected ends in '='.
  static bool Matches(std::string const& line, std::string const& expected);

 private:
  void Bind(std::string const& path);
  void Receive();
  void Store(Notification const& notification, std::vector<int> const& fds);

  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::chrono::microseconds watchdog_{0};
  std::vector<Notification> notifications_;
  std::vector<StoredFd> stored_;
};

}  // namespace testkit
}  // namespace zantdaemon

#endif  // ZANTDAEMON_TESTKIT_SUPERVISOR_H

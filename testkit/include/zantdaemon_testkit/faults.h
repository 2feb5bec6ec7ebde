// Faults for a daemon under test. Hostile clients to point at its socket (silent, closing before the
// reply, sending slowly), and faults its handler takes on demand: the test arms a FaultSwitch, the
// handler of a test build calls InjectFault() first, and the next handler to call it hangs, crashes or
// throws. The switch works across processes (forked workers, exec'd daemons): it is a directory named in
// the daemon's environment, in which each armed fault is a file that exactly one handler claims.
#ifndef ZANTDAEMON_TESTKIT_FAULTS_H
#define ZANTDAEMON_TESTKIT_FAULTS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "process.h"
#include "sockets.h"

namespace zantdaemon {
namespace testkit {

// Connections that are opened and never send: `count` of them made with connect (those it could make),
// closed when the object goes.
class SilentClients {
 public:
  SilentClients(std::function<int()> const& connect, int count);
  SilentClients(Address const& address, int count);
  ~SilentClients();
  SilentClients(SilentClients const&) = delete;
  SilentClients& operator=(SilentClients const&) = delete;
  size_t Count() const { return fds_.size(); }
  void CloseAll();
  // Every one of them sees its connection ended by the peer (the server closed it), now.
  bool AllClosedByThePeer() const;

 private:
  std::vector<int> fds_;
};

// Connects, sends `request` (as it stands: frame it with FramedPacket for the library's framing) and
// closes at once, before any reply. False when it could not connect or send.
bool SendAndCloseBeforeReply(Address const& address, std::string const& request);
// Sends `bytes` on fd one at a time, `interval` apart (a slow client). False when a write failed.
bool SendSlowly(int fd, std::string const& bytes, milliseconds interval);

// What an armed handler does.
enum class Fault {
  kHang,   // sleeps until the process ends (a worker_timeout, or the stop, ends it)
  kCrash,  // dies of SIGSEGV (the whole daemon with thread workers)
  kThrow,  // throws InjectedFault
};

// The exception of Fault::kThrow.
class InjectedFault : public std::runtime_error {
 public:
  InjectedFault() : std::runtime_error("fault injected by the test") {}
};

// The name of the environment variable that names the switch's directory.
constexpr char kFaultSwitchVariable[] = "ZANTDAEMON_TESTKIT_FAULTS";

class FaultSwitch {
 public:
  FaultSwitch() = default;
  FaultSwitch(FaultSwitch const&) = delete;
  FaultSwitch& operator=(FaultSwitch const&) = delete;

  // "ZANTDAEMON_TESTKIT_FAULTS=<dir>", for the daemon's environment (DaemonHarness::SetEnv).
  std::string EnvironmentEntry() const;
  // Sets the variable in this process (for in-process servers forked from the test after the call).
  void ApplyHere() const;
  // The next `times` handlers that call InjectFault() take `fault`, one each.
  void Arm(Fault fault, int times = 1);
  // How many armed faults no handler has taken yet.
  int Pending() const;
  // The processes that took a fault so far (a worker's pid: see that it ended and was replaced).
  std::vector<pid_t> Takers() const;
  // Waits until every armed fault was taken.
  bool WaitTaken(milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  TempDir dir_;
  int armed_ = 0;
};

// In a handler of a test build: takes one armed fault of the switch named in the environment and acts on
// it; returns at once, doing nothing, when the variable is unset or no fault is armed. May be called from
// any thread and any process.
void InjectFault();

}  // namespace testkit
}  // namespace zantdaemon

#endif  // ZANTDAEMON_TESTKIT_FAULTS_H

// A stand-in for a service supervisor's notification socket: a datagram socket of the test, named in
// NOTIFY_SOCKET for the processes the test starts from now on, that records every message in order. The
// socket, its reading and its descriptor store are the test kit's FakeSupervisor; this is the form the
// project's tests use (the process's own environment, whole datagrams as messages).
#ifndef ZD_TEST_NOTIFY_SOCKET_H
#define ZD_TEST_NOTIFY_SOCKET_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "zantdaemon_testkit/supervisor.h"

namespace zdtest {

class NotifySocket {
 public:
  // Binds a socket at `path`, or in the abstract namespace when path starts with '@', and sets
  // NOTIFY_SOCKET to it. The destructor unsets NOTIFY_SOCKET (and WATCHDOG_USEC, WATCHDOG_PID) and closes.
  explicit NotifySocket(std::string const& path);
  ~NotifySocket();
  NotifySocket(NotifySocket const&) = delete;
  NotifySocket& operator=(NotifySocket const&) = delete;

  // Every message received so far, in order of arrival.
  std::vector<std::string> const& Messages();
  // The messages without the watchdog pings.
  std::vector<std::string> MessagesBesidesWatchdog();
  int Count(std::string const& message);
  // Waits until predicate holds for the messages received.
  bool WaitUntil(std::function<bool(std::vector<std::string> const&)> const& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until a message equal to `message` (or starting with it when it ends in '=') has arrived.
  bool WaitFor(std::string const& message, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything received, one message a line, for failure messages.
  std::string Dump();

  // The descriptor store, kept as a supervisor keeps it while the messages are read: the descriptor of
  // each FDSTORE=1 message under its FDNAME= (received close-on-exec), in order of arrival;
  // FDSTOREREMOVE=1 closes and forgets those of its FDNAME=. The destructor closes what is left.
  using StoredFd = zantdaemon::testkit::StoredFd;
  std::vector<StoredFd> const& Stored();

 private:
  zantdaemon::testkit::FakeSupervisor supervisor_;
  std::vector<std::string> messages_;
};

// True when message is `expected`, or starts with it when expected ends in '='.
bool MessageMatches(std::string const& message, std::string const& expected);

// A test expectation: the messages other than the watchdog pings are exactly `expected`, in order (each
// entry matched with MessageMatches).
void ExpectNotifications(NotifySocket& notify, std::vector<std::string> const& expected);

}  // namespace zdtest

#endif  // ZD_TEST_NOTIFY_SOCKET_H

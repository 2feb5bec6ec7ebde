// Sockets in tests: addresses a daemon serves at, connected pairs, listening sockets, and socket
// activation as a service supervisor performs it. Only loopback: unix sockets in temporary directories
// and TCP on 127.0.0.1.
#ifndef ZANTDAEMON_TESTKIT_SOCKETS_H
#define ZANTDAEMON_TESTKIT_SOCKETS_H

#include <cstddef>
#include <string>
#include <vector>

#include "process.h"

namespace zantdaemon {
namespace testkit {

// Where a daemon serves: a unix socket's path, or a TCP port on 127.0.0.1.
struct Address {
  std::string unixPath;  // set for a unix socket
  int tcpPort = 0;       // set for TCP on 127.0.0.1

  static Address Unix(std::string const& path);
  static Address Tcp(int port);
  bool IsSet() const { return !unixPath.empty() || tcpPort > 0; }
  // "unix:/tmp/.../echo.sock" or "tcp:127.0.0.1:40123".
  std::string ToString() const;
  // A connected client socket with a 10-second receive time-out; -1 when nothing accepts. The caller
  // closes it.
  int Connect() const;
};

// A connected pair of unix stream sockets for code that takes a connection's descriptor: `server` is handed
// to the code under test, which owns it from then on; `client` stays with the test, reads on it time out
// after 15 s, and it is closed with the object.
struct PairedConnection {
  PairedConnection();
  ~PairedConnection();
  PairedConnection(PairedConnection const&) = delete;
  PairedConnection& operator=(PairedConnection const&) = delete;
  // One byte to the server end; false when it could not be written.
  bool Send(char byte) const;
  // Everything that arrives until the server end is closed (or a read times out).
  std::string ReadAll() const;
  // Closes the client end now: the server end sees the end of stream.
  void CloseClient();

  int server = -1;
  int client = -1;
};

// One packet as it travels: its length in four bytes, most significant first, then the payload.
std::string FramedPacket(std::string const& payload);

// A client socket connected to the unix socket at path, with a 10-second receive time-out; -1 when
// nothing accepts the connection, or when path does not fit a unix-socket address (errno ENAMETOOLONG;
// never cut to fit, which would name another socket). The caller closes it.
int ConnectUnix(std::string const& path);
// The same for TCP on 127.0.0.1:port.
int ConnectTcp(int port);
// A TCP port on 127.0.0.1 that was free a moment ago (bound and released); 0 when none could be bound.
int FreeTcpPort();

// A listening unix socket bound at path (close-on-exec); -1 on failure, a path too long for the address
// included (errno ENAMETOOLONG). The caller closes it.
int ListenUnix(std::string const& path);
// A listening TCP socket on 127.0.0.1, any free port; -1 on failure.
int ListenTcpLoopback();
// The port a TCP socket is bound to; 0 when it is none.
int BoundTcpPort(int fd);

// In a forked process, before it starts a daemon: hands `fds` over the way a supervisor's socket
// activation does — as descriptors 3, 4, ... with LISTEN_PID (this process), LISTEN_FDS and
// LISTEN_FDNAMES (`names`, colon-separated; none when empty) in the environment.
void PassSocketsAsActivation(std::vector<int> const& fds, std::string const& names = "");

// Listening sockets a supervisor holds for a daemon and passes to it (socket activation). The object owns
// the sockets and keeps them open across starts of the daemon, as a supervisor does; the unix sockets'
// files live in its own temporary directory. Destruction closes them and removes the directory.
class ActivationSockets {
 public:
  ActivationSockets() = default;
  ~ActivationSockets();
  ActivationSockets(ActivationSockets const&) = delete;
  ActivationSockets& operator=(ActivationSockets const&) = delete;

  // A listening unix socket at <dir>/<name or "socketN">.sock; its address (nothing set on failure).
  Address AddUnix(std::string const& name = "");
  // A listening TCP socket on 127.0.0.1, a free port chosen by the kernel; its address.
  Address AddTcp(std::string const& name = "");

  size_t Count() const { return sockets_.size(); }
  Address const& AddressOf(size_t index) const { return sockets_.at(index).address; }
  int Fd(size_t index) const { return sockets_.at(index).fd; }
  // LISTEN_FDNAMES as passed: the names joined by ':', "unknown" for a socket added without one; empty
  // when no socket has a name.
  std::string Names() const;
  // In the forked child, right before it execs or runs the daemon: the sockets become descriptors 3, 4,
  // ... (without close-on-exec) with LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES set for this process.
  void ApplyInChild() const;

 private:
  struct Socket {
    int fd;
    std::string name;
    Address address;
  };
  TempDir dir_;
  std::vector<Socket> sockets_;
};

}  // namespace testkit
}  // namespace zantdaemon

#endif  // ZANTDAEMON_TESTKIT_SOCKETS_H

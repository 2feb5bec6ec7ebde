// Addresses, connected pairs, listening sockets and socket activation.
#include "zantdaemon_testkit/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zantdaemon {
namespace testkit {

// Makes connected and listening stream sockets for tests, on unix paths and loopback TCP, and
// hands listeners to a child the way a supervisor does. An Address carries a unix path or a TCP
// port, and the path is looked at first both when connecting and when printing. ActivationSockets
// opens its listeners through ListenUnix and ListenTcpLoopback and keeps them in the order added.
// ApplyInChild then gives them to PassSocketsAsActivation, which rewrites the descriptors and
// environment of the calling process, so it belongs in the child after fork.
Address Address::Unix(std::string const& path) {
  Address address;
  address.unixPath = path;
  return address;
}

Address Address::Tcp(int port) {
  Address address;
  address.tcpPort = port;
  return address;
}

std::string Address::ToString() const {
  if (!unixPath.empty()) return "unix:" + unixPath;
  if (tcpPort > 0) return "tcp:127.0.0.1:" + std::to_string(tcpPort);
  return "(no address)";
}

int Address::Connect() const {
  if (!unixPath.empty()) return ConnectUnix(unixPath);
  if (tcpPort > 0) return ConnectTcp(tcpPort);
  // An Address with neither part, such as AddUnix and AddTcp return on failure, ends here without
  // a socket being made.
  return -1;
}

namespace {

// Connects a new stream socket of `family` to addr and gives it a 10-second receive time-out; -1 on failure.
int ConnectClient(int family, sockaddr const* addr, socklen_t length) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, addr, length) != 0) {
    close(fd);
    return -1;
  }
  // Set after connect, so it bounds the reads on this socket and not the connecting.
  timeval timeout = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// The address of the unix socket at path; false (errno ENAMETOOLONG) when path, with its terminating
// zero, does not fit.
bool FillUnixAddress(sockaddr_un& address, std::string const& path) {
  address.sun_family = AF_UNIX;
  // One byte is kept for the terminating zero: with Linux's 108-byte sun_path, a path of 107 bytes
  // fits and one of 108 is refused.
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

int ConnectUnix(std::string const& path) {
  sockaddr_un addr{};
  // A path cut to fit would name another socket: refused instead.
  if (!FillUnixAddress(addr, path)) return -1;
  return ConnectClient(AF_UNIX, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

int ConnectTcp(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The cast keeps the low 16 bits, so 65616 would connect to port 80; callers pass 1 to 65535.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ConnectClient(AF_INET, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

PairedConnection::PairedConnection() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  server = fds[0];
  client = fds[1];
  timeval timeout = {15, 0};  // a test never hangs on a reply
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// Closes the client end only; the server end stays open until the code that was given it closes
// it.
PairedConnection::~PairedConnection() {
  CloseClient();
}

bool PairedConnection::Send(char byte) const {
  return write(client, &byte, 1) == 1;
}

// Collects bytes until the peer closes or read fails, which includes the 15-second time-out. The
// result may therefore be partial, and an open copy of the server end in any process delays the
// end of the stream.
std::string PairedConnection::ReadAll() const {
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(client, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

void PairedConnection::CloseClient() {
  if (client != -1) close(client);
  // Makes a second call, such as the destructor's, harmless: the number may by then belong to
  // another descriptor.
  client = -1;
}

std::string FramedPacket(std::string const& payload) {
  uint32_t const n = static_cast<uint32_t>(payload.size());
  // The length goes first as four bytes, highest first: 300 payload bytes give 0, 0, 1, 44. The
  // braced list keeps zero bytes, which a C string would end at.
  std::string const length = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                              static_cast<char>(n)};
  return length + payload;
}

int ListenUnix(std::string const& path) {
  sockaddr_un address{};
  if (!FillUnixAddress(address, path)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Nothing removes an older file at path, so bind fails when one exists and the caller gets -1.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int ListenTcpLoopback() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the kernel picks a free one; BoundTcpPort tells which.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int BoundTcpPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // Zero stands for a failed query or a socket that is not IPv4; an IPv4 socket not yet bound
  // reports port 0 as well.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) return 0;
  return ntohs(address.sin_port);
}

void PassSocketsAsActivation(std::vector<int> const& fds, std::string const& names) {
  // Out of the way first, so that no descriptor is overwritten before it was moved.
  std::vector<int> moved;
  // With fds {4, 3}, copying 4 straight to 3 would destroy the second socket before its turn.
  // Copies numbered from 100 up keep both until the loop below puts them at 3 and 4.
  for (int fd : fds) moved.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 100));
  for (size_t i = 0; i < moved.size(); ++i) {
    dup2(moved[i], 3 + static_cast<int>(i));  // without close-on-exec, as a supervisor passes them
    close(moved[i]);
  }
  // The receiver compares this with its own pid. Since exec keeps the pid, the call has to come
  // after fork and before exec, in the process that will run the program.
  setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
  setenv("LISTEN_FDS", std::to_string(fds.size()).c_str(), 1);
  if (!names.empty()) setenv("LISTEN_FDNAMES", names.c_str(), 1);
}

int FreeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  // The port is released here and not reserved, so another process can take it before the caller
  // binds it.
  close(fd);
  return port;
}

ActivationSockets::~ActivationSockets() {
  for (Socket const& socket : sockets_) close(socket.fd);
}

Address ActivationSockets::AddUnix(std::string const& name) {
  // The number counts the sockets of both kinds: after one TCP socket, an unnamed unix one becomes
  // "socket1.sock". Using a name twice gives the same file, so the second bind fails and an empty
  // Address comes back.
  std::string const file = (name.empty() ? "socket" + std::to_string(sockets_.size()) : name) + ".sock";
  int const fd = ListenUnix(dir_.File(file));
  if (fd < 0) return {};
  sockets_.push_back({fd, name, Address::Unix(dir_.File(file))});
  return sockets_.back().address;
}

Address ActivationSockets::AddTcp(std::string const& name) {
  int const fd = ListenTcpLoopback();
  if (fd < 0) return {};
  sockets_.push_back({fd, name, Address::Tcp(BoundTcpPort(fd))});
  return sockets_.back().address;
}

std::string ActivationSockets::Names() const {
  bool named = false;
  for (Socket const& socket : sockets_) named = named || !socket.name.empty();
  if (!named) return "";
  std::string names;
  // Names keep the order of the descriptors, so unnamed sockets need a placeholder: "web" followed
  // by an unnamed one gives "web:unknown".
  for (Socket const& socket : sockets_) {
    if (!names.empty()) names += ':';
    names += socket.name.empty() ? "unknown" : socket.name;
  }
  return names;
}

void ActivationSockets::ApplyInChild() const {
  std::vector<int> fds;
  for (Socket const& socket : sockets_) fds.push_back(socket.fd);
  PassSocketsAsActivation(fds, Names());
  // PassSocketsAsActivation leaves the variable alone when there are no names, so a value
  // inherited from the parent would otherwise label these sockets.
  if (Names().empty()) unsetenv("LISTEN_FDNAMES");
}

}  // namespace testkit
}  // namespace zantdaemon

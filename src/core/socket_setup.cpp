// Listening sockets for both server models: bound ones, passed and stored ones (socket activation, the
// supervisor's store), the stop of taking connections, and the connections' time-outs.
#include "core/socket_setup.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "core/config_check.h"
#include "core/errno_keeper.h"
#include "core/log.h"
#include "core/privileges.h"
#include "core/service_notify.h"
#include "core/unique_fd.h"
#include "core/unix_address.h"
#include "socket_activation.h"

namespace zantdaemon {
namespace io {

namespace {

bool IsSocketFile(std::string const& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// A connect refused means nobody listens on the socket file any more. The probe does not block: a live
// server whose backlog is full answers EAGAIN and counts as alive.
bool NobodyListensOn(std::string const& path) {
  UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  UnixAddress address;
  if (!probe || !UnixPathAddress(path, address)) return false;
  return connect(probe.get(), address.get(), address.length) != 0 && errno == ECONNREFUSED;
}

// What is in the way at a path a bind refused, for the line after "Failed to bind".
char const* OccupantOf(std::string const& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return "";
  if (S_ISSOCK(info.st_mode)) return " (a server listens on this socket)";
  if (S_ISREG(info.st_mode)) return " (a regular file is there, not a socket)";
  if (S_ISDIR(info.st_mode)) return " (a directory is there)";
  if (S_ISLNK(info.st_mode)) return " (a symbolic link is there)";
  return " (a file that is no socket is there)";
}

// A unix socket in the words of the bind failures: `unix socket "<name>"`.
std::string UnixSocketWords(std::string const& name) {
  return "unix socket \"" + name + "\"";
}

// The specified message, then the line that names the address that failed; both carry the system's
// error text.
void LogBindFailure(std::string const& address, int error, char const* why) {
  errno = error;
  ZD_LOG_ERROR("Failed to bind");
  errno = error;
  ZD_LOG_ERROR("Cannot bind %s%s", address.c_str(), why);
}

// sock_mode as permission bits; a text Init would have refused falls back to the former fixed 0777.
mode_t SocketModeOf(DaemonConfig const& config) {
  unsigned bits = 0777;
  config::ParsePermissionBits(config.GetSockMode(), bits);
  return static_cast<mode_t>(bits);
}

bool SetReuseAddress(int fd) {
  int reuse = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == 0;
}

int CreateBoundTcpSocket(DaemonConfig const& config) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    ZD_LOG_ERROR("Failed to open socket");
    return -1;
  }
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(config.GetSockPort() & 0xffff));
  // Text that is no address is refused as an address that cannot be bound: read as the all-ones
  // address instead, it would bind (to the broadcast address) and serve nobody.
  bool const addressGood = inet_aton(config.GetSockAddr().c_str(), &address.sin_addr) != 0;
  if (!SetReuseAddress(fd.get())) {
    ZD_LOG_ERROR("Failed to set reuse addr");
    return -1;
  }
  int share = 1;
  if (config.GetReusePort() && setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &share, sizeof share) != 0) {
    ZD_LOG_ERROR("Failed to set reuse port");
    return -1;
  }
  std::string const where =
      "TCP address \"" + config.GetSockAddr() + "\" port " + std::to_string(ntohs(address.sin_port));
  if (!addressGood) {
    errno = EADDRNOTAVAIL;
    LogBindFailure(where, EADDRNOTAVAIL, " (sock_addr must be an IPv4 address such as \"127.0.0.1\")");
    return -1;
  }
  if (bind(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    LogBindFailure(where, errno, "");
    return -1;
  }
  return fd.release();
}

bool IsDomain(std::string const& sockType) {
  return sockType == "domain";
}

bool CheckDomainSocketPath(std::string const& sockType, std::string const& path) {
  if (!IsDomain(sockType)) return true;
  errno = 0;
  if (path.empty()) {
    ZD_LOG_ERROR("Domain socket path is empty");
    return false;
  }
  if (!DomainSocketPathFits(path)) {
    ZD_LOG_ERROR("Domain socket path is too long");
    return false;
  }
  return true;
}

// Where a socket is bound, in the words of the bind failures: `unix socket "<path>"`, `TCP address
// "<address>" port <port>`.
std::string BoundAddressOf(int fd) {
  ErrnoKeeper keep;
  struct sockaddr_storage address;
  memset(&address, 0, sizeof address);
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) return "a socket of unknown address";
  if (address.ss_family == AF_UNIX) {
    std::string const name = DescribeUnixAddress(reinterpret_cast<struct sockaddr_un const&>(address), length);
    if (name.empty() || name == "@") return "an unnamed unix socket";
    return (name[0] == '@' ? "abstract " : "") + UnixSocketWords(name);
  }
  if (address.ss_family == AF_INET) {
    auto const& inet = reinterpret_cast<struct sockaddr_in const&>(address);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &inet.sin_addr, text, sizeof text);
    return "TCP address \"" + std::string(text) + "\" port " + std::to_string(ntohs(inet.sin_port));
  }
  return "a socket of address family " + std::to_string(address.ss_family);
}

// sock_addr in dotted form ("127.1" is "127.0.0.1"); text that is no address as it is.
std::string DottedAddress(std::string const& address) {
  struct in_addr parsed;
  char text[INET_ADDRSTRLEN];
  if (inet_aton(address.c_str(), &parsed) != 0 && inet_ntop(AF_INET, &parsed, text, sizeof text) != nullptr)
    return text;
  return address;
}

// The address the configuration names in the same words, or "" when it names none (no sock_path, no
// sock_addr).
std::string ConfiguredAddressOf(DaemonConfig const& config) {
  if (IsDomain(config.GetSockType())) {
    return config.GetSockPath().empty() ? "" : UnixSocketWords(config.GetSockPath());
  }
  std::string const address = DottedAddress(config.GetSockAddr());
  if (address.empty()) return "";
  return "TCP address \"" + address + "\" port " + std::to_string(config.GetSockPort() & 0xffff);
}

// Says which passed socket the daemon serves, and warns when the configuration names another address:
// that one is not bound.
void ReportPassedSocket(DaemonConfig const& config, PassedSocket const& socket) {
  std::string const bound = BoundAddressOf(socket.fd);
  ZD_LOG_INFO("Serving passed socket %d (\"%s\"): %s", socket.fd, socket.name.c_str(), bound.c_str());
  std::string const configured = ConfiguredAddressOf(config);
  if (!configured.empty() && configured != bound) {
    ZD_LOG_PLAIN(LOG_WARNING, "The configured %s is not bound: passed socket %d is %s and is served instead",
                 configured.c_str(), socket.fd, bound.c_str());
  }
}

constexpr char kStoredUnixPrefix[] = "zd-unix-";
constexpr char kStoredTcpPrefix[] = "zd-tcp-";

// A stored socket that the start does not want: closed, dropped from the store, and its socket file
// (the path it is still bound at) removed, since this daemon made it and nobody serves it any more.
void DropStoredSocket(PassedSocket const& socket, std::string const& why, ServiceNotifier& notifier) {
  std::string const bound = BoundAddressOf(socket.fd);
  std::string path;
  struct sockaddr_un address;
  socklen_t length = sizeof address;
  memset(&address, 0, sizeof address);
  if (getsockname(socket.fd, reinterpret_cast<struct sockaddr*>(&address), &length) == 0 &&
      address.sun_family == AF_UNIX && address.sun_path[0] == '/')
    path = DescribeUnixAddress(address, length);
  close(socket.fd);
  notifier.RemoveStoredFd(socket.name);
  if (!path.empty() && IsSocketFile(path)) unlink(path.c_str());
  errno = 0;
  ZD_LOG_INFO("Stored socket %d (\"%s\"), %s, is not wanted (%s): closed and removed from the store", socket.fd,
              socket.name.c_str(), bound.c_str(), why.c_str());
}

}  // namespace

std::string StoreNameOf(DaemonConfig const& config) {
  std::string name;
  if (IsDomain(config.GetSockType())) {
    name = kStoredUnixPrefix + config.GetSockPath();
  } else {
    name = kStoredTcpPrefix + DottedAddress(config.GetSockAddr()) + "-" + std::to_string(config.GetSockPort() & 0xffff);
  }
  // The supervisor takes printable names without ':' (it separates LISTEN_FDNAMES).
  for (char& c : name) {
    unsigned char const byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == ':') c = '_';
  }
  return name;
}

bool IsStoreName(std::string const& name) {
  return name.rfind(kStoredUnixPrefix, 0) == 0 || name.rfind(kStoredTcpPrefix, 0) == 0;
}

int TakeStoredListeningSocket(DaemonConfig const& config) {
  if (!config.GetFdStore()) return -1;
  ServiceNotifier notifier;
  std::string const wanted = StoreNameOf(config);
  std::string const configured = ConfiguredAddressOf(config);
  int adopted = -1;
  for (PassedSocket const& socket : PassedSockets()) {
    if (!IsStoreName(socket.name)) continue;
    if (socket.name != wanted) {
      DropStoredSocket(socket, "the configured socket is " + configured, notifier);
    } else if (adopted != -1) {
      DropStoredSocket(socket, "a second one of that name", notifier);
    } else if (!IsListeningSocketOf(socket.fd, config.GetSockType()) || BoundAddressOf(socket.fd) != configured) {
      DropStoredSocket(socket, "it is no listening socket at the configured " + configured, notifier);
    } else {
      adopted = socket.fd;
      ZD_LOG_INFO("Adopted stored socket %d (\"%s\"): %s", socket.fd, socket.name.c_str(),
                  BoundAddressOf(socket.fd).c_str());
    }
  }
  errno = 0;
  return adopted;
}

bool StoreListeningSocket(DaemonConfig const& config, int fd) {
  if (!config.GetFdStore()) return false;
  ServiceNotifier notifier;
  std::string const name = StoreNameOf(config);
  errno = 0;
  if (!notifier.Enabled()) {
    ZD_LOG_INFO("fd_store: no supervisor (NOTIFY_SOCKET unset), the listening socket is not stored");
    return false;
  }
  if (!notifier.StoreFd(fd, name)) {
    ZD_LOG_PLAIN(LOG_WARNING, "fd_store: the listening socket could not be sent to the supervisor's store");
    return false;
  }
  ZD_LOG_INFO("Stored listening socket %d with the supervisor as \"%s\": %s", fd, name.c_str(),
              BoundAddressOf(fd).c_str());
  return true;
}

int CreateBoundDomainSocket(std::string const& path, mode_t mode) {
  RemoveStaleDomainSocket(path);
  errno = 0;
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    ZD_LOG_ERROR("Failed to open socket");
    return -1;
  }
  UnixAddress address;
  UnixPathAddress(path, address);  // the caller checked that it fits
  if (!SetReuseAddress(fd.get())) {
    ZD_LOG_ERROR("Failed to set reuse addr");
    return -1;
  }
  if (bind(fd.get(), address.get(), address.length) != 0) {
    int const error = errno;
    LogBindFailure(UnixSocketWords(path), error, error == EADDRINUSE ? OccupantOf(path) : "");
    return -1;
  }
  if (chmod(path.c_str(), mode) != 0) ZD_LOG_ERROR("Failed to chmod");
  return fd.release();
}

bool CheckDomainSocketPath(DaemonConfig const& config) {
  return CheckDomainSocketPath(config.GetSockType(), config.GetSockPath());
}

bool RemoveStaleDomainSocket(std::string const& path) {
  if (!DomainSocketPathFits(path) || !IsSocketFile(path) || !NobodyListensOn(path)) return false;
  return unlink(path.c_str()) == 0;
}

int CreateBoundSocket(DaemonConfig const& config) {
  return CreateBoundSocket(config, config.GetSockType());
}

int CreateBoundSocket(DaemonConfig const& config, std::string const& sockType) {
  if (!CheckDomainSocketPath(sockType, config.GetSockPath())) return -1;
  if (!IsDomain(sockType)) return CreateBoundTcpSocket(config);
  UniqueFd fd(CreateBoundDomainSocket(config.GetSockPath(), SocketModeOf(config)));
  // sock_owner and sock_group (or user and group) before anyone can connect: the listen comes later.
  if (fd && !privileges::ApplySocketOwner(config, config.GetSockPath())) {
    ErrnoKeeper keep;
    unlink(config.GetSockPath().c_str());
    return -1;
  }
  return fd.release();
}

bool IsListeningSocketOf(int fd, std::string const& sockType) {
  ErrnoKeeper keep;  // a probe: its failures are no error of the caller's
  int listening = 0;
  int type = 0;
  int domain = 0;
  socklen_t length = sizeof listening;
  bool ok = getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
  length = sizeof type;
  ok = ok && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
  length = sizeof domain;
  ok = ok && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
       domain == (IsDomain(sockType) ? AF_UNIX : AF_INET);
  return ok;
}

bool StopTakingConnections(int fd) {
  int domain = 0;
  socklen_t length = sizeof domain;
  errno = 0;
  bool stopped = getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0;
  if (stopped && domain == AF_UNIX) {
    stopped = shutdown(fd, SHUT_RD) == 0;
  } else if (stopped) {
    // A listening socket's filter sees each segment from its TCP header on: byte 13 holds the flags.
    // Segments with SYN are dropped, every other one passes (handshakes under way complete).
    struct sock_filter dropSyn[] = {
        {BPF_LD | BPF_B | BPF_ABS, 0, 0, 13},
        {BPF_JMP | BPF_JSET | BPF_K, 0, 1, 0x02},
        {BPF_RET | BPF_K, 0, 0, 0},
        {BPF_RET | BPF_K, 0, 0, 0xffffffff},
    };
    struct sock_fprog const program = {static_cast<unsigned short>(sizeof dropSyn / sizeof dropSyn[0]), dropSyn};
    stopped = setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
  }
  if (!stopped) ZD_LOG_ERROR("Failed to stop taking connections");
  errno = 0;
  return stopped;
}

bool TakePassedListeningSocket(DaemonConfig const& config, int& fd) {
  std::vector<PassedSocket> passed = PassedSockets();
  // With the store on, stored sockets are TakeStoredListeningSocket's: adopted by name, or dropped.
  if (config.GetFdStore()) {
    passed.erase(std::remove_if(passed.begin(), passed.end(),
                                [](PassedSocket const& socket) { return IsStoreName(socket.name); }),
                 passed.end());
  }
  if (passed.empty()) return false;
  fd = -1;
  for (PassedSocket const& socket : passed) {
    if (IsListeningSocketOf(socket.fd, config.GetSockType())) {
      fd = socket.fd;
      ReportPassedSocket(config, socket);
      return true;
    }
  }
  errno = 0;
  ZD_LOG_ERROR("Passed descriptors hold no listening socket of the configured kind");
  return true;
}

long ConnectionTimeoutFor(long workerTimeout) {
  return workerTimeout != 0 ? workerTimeout : 300;
}

bool SetConnectionTimeouts(int fd, long seconds) {
  struct timeval timeout = {static_cast<time_t>(seconds), 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    ZD_LOG_ERROR("Failed to set socket recv timeout");
    return false;
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    ZD_LOG_ERROR("Failed to set socket send timeout");
    return false;
  }
  return true;
}

bool LendConnectionTimeouts(int listenFd, long seconds) {
  ErrnoKeeper keepErrno;
  int domain = 0;
  int listening = 1;
  socklen_t length = sizeof domain;
  if (getsockopt(listenFd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_INET) return false;
  length = sizeof listening;
  if (getsockopt(listenFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening != 0) return false;
  struct timeval timeout = {static_cast<time_t>(seconds), 0};
  return setsockopt(listenFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0 &&
         setsockopt(listenFd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
}

}  // namespace io
}  // namespace zantdaemon

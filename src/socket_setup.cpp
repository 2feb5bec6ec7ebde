// Bound listening sockets for both server models.
#include "internal/socket_setup.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "internal/config_check.h"
#include "internal/errno_keeper.h"
#include "internal/log.h"
#include "internal/privileges.h"
#include "internal/unique_fd.h"
#include "socket_activation.h"

namespace zantdaemon {
namespace io {

namespace {

// Turns the configured socket type, address, path and mode into a bound stream socket that does
// not listen yet, or picks a listening one out of the passed descriptors. CreateBoundSocket checks
// a domain path first, then branches to the unix or the TCP creator; each logs its own failure and
// returns -1, and on success the caller owns the descriptor and still has to call listen. The unix
// branch clears a dead socket file out of the way before it binds. Separate helpers set receive
// and send time-outs on a connection, or on a TCP socket ahead of its listen.
struct sockaddr_un DomainAddress(std::string const& path) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);  // the caller checked that it fits
  return address;
}

// lstat does not follow links: a symbolic link to a socket is no socket file here, so the clean-up
// leaves it alone.
bool IsSocketFile(std::string const& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// A connect refused means nobody listens on the socket file any more. The probe does not block: a live
// server whose backlog is full answers EAGAIN and counts as alive.
bool NobodyListensOn(std::string const& path) {
  UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // Without a probe nothing is known, so the file counts as served and stays.
  if (!probe) return false;
  struct sockaddr_un address = DomainAddress(path);
  // Only ECONNREFUSED marks the file as dead; a connect that fails with EACCES, for example,
  // leaves it in place.
  return connect(probe.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 &&
         errno == ECONNREFUSED;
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

// The specified message, then the line that names the address that failed; both carry the system's
// error text.
void LogBindFailure(std::string const& address, int error, char const* why) {
  errno = error;
  ZD_LOG_ERROR("Failed to bind");
  // Set a second time because the first log call may have changed errno.
  errno = error;
  ZD_LOG_ERROR("Cannot bind %s%s", address.c_str(), why);
}

// sock_mode as permission bits; a text Init would have refused falls back to the former fixed 0777.
mode_t SocketModeOf(DaemonConfig const& config) {
  unsigned bits = 0777;
  config::ParsePermissionBits(config.GetSockMode(), bits);
  return static_cast<mode_t>(bits);
}

// For TCP this lets a restarted server bind its port while old connections are still in TIME_WAIT.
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
  // Only the low 16 bits are kept: 65616 becomes port 80. The log text below reads the port back
  // from the address, so it names the one that was really tried.
  address.sin_port = htons(static_cast<uint16_t>(config.GetSockPort() & 0xffff));
  // Text that is no address is refused as an address that cannot be bound: read as the all-ones
  // address instead, it would bind (to the broadcast address) and serve nobody.
  bool const addressGood = inet_aton(config.GetSockAddr().c_str(), &address.sin_addr) != 0;
  if (!SetReuseAddress(fd.get())) {
    ZD_LOG_ERROR("Failed to set reuse addr");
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
  // From here the caller owns the descriptor; on the earlier returns fd closes it.
  return fd.release();
}

// Every other text, even an unknown one, selects TCP.
bool IsDomain(std::string const& sockType) {
  return sockType == "domain";
}

bool CheckDomainSocketPath(std::string const& sockType, std::string const& path) {
  if (!IsDomain(sockType)) return true;
  // The checks below fail without a system call, so an older errno must not add its text to their
  // messages.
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

}  // namespace

// The path must already satisfy DomainSocketPathFits, because DomainAddress copies it unchecked.
int CreateBoundDomainSocket(std::string const& path, mode_t mode) {
  // Has to come before bind, which fails with EADDRINUSE on any existing file. The result is not
  // needed: if something is still in the way, bind reports it.
  RemoveStaleDomainSocket(path);
  errno = 0;
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    ZD_LOG_ERROR("Failed to open socket");
    return -1;
  }
  struct sockaddr_un address = DomainAddress(path);
  if (!SetReuseAddress(fd.get())) {
    ZD_LOG_ERROR("Failed to set reuse addr");
    return -1;
  }
  if (bind(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    // Saved at once, since OccupantOf calls lstat and may overwrite errno.
    int const error = errno;
    LogBindFailure("unix socket \"" + path + "\"", error, error == EADDRINUSE ? OccupantOf(path) : "");
    return -1;
  }
  // bind creates the file with permissions cut by the umask: under 022 a mode of 0777 would end as
  // 0755. A failed chmod is logged, but the socket is still returned.
  if (chmod(path.c_str(), mode) != 0) ZD_LOG_ERROR("Failed to chmod");
  return fd.release();
}

// Strictly less, to leave a byte for the terminator: with the 108 bytes of Linux, 107 characters
// fit and 108 do not.
bool DomainSocketPathFits(std::string const& path) {
  return path.size() < sizeof(sockaddr_un::sun_path);
}

bool CheckDomainSocketPath(DaemonConfig const& config) {
  return CheckDomainSocketPath(config.GetSockType(), config.GetSockPath());
}

bool RemoveStaleDomainSocket(std::string const& path) {
  // The order matters: the length check protects the address copy in the probe, and only a real
  // socket file is probed. True is returned only when a file was removed.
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
  // getsockopt overwrites length with the size it wrote, so it is set anew before each call.
  length = sizeof type;
  ok = ok && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
  length = sizeof domain;
  // An IPv6 listener is refused as well: any type but "domain" requires AF_INET.
  ok = ok && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
       domain == (IsDomain(sockType) ? AF_UNIX : AF_INET);
  return ok;
}

// False means nothing was passed and fd is untouched. True means descriptors were passed: fd is
// then the first suitable one, or -1 if none fits, which a caller must check before using it.
bool TakePassedListeningSocket(std::string const& sockType, int& fd) {
  std::vector<PassedSocket> const passed = PassedSockets();
  if (passed.empty()) return false;
  fd = -1;
  for (PassedSocket const& socket : passed) {
    if (IsListeningSocketOf(socket.fd, sockType)) {
      fd = socket.fd;
      return true;
    }
  }
  errno = 0;
  ZD_LOG_ERROR("Passed descriptors hold no listening socket of the configured kind");
  return true;
}

// 0 becomes 300 because a zero timeval would mean waiting without limit; 45 stays 45.
long ConnectionTimeoutFor(long workerTimeout) {
  return workerTimeout != 0 ? workerTimeout : 300;
}

// Stops at the first failure, so a false result can leave the receive time-out already set.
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
  // On Linux an accepted TCP connection inherits these time-outs from its listener, a unix one
  // does not; hence false for any other domain.
  if (getsockopt(listenFd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_INET) return false;
  length = sizeof listening;
  // Connections already queued on a listening socket would have missed the values, so this must
  // run before listen.
  if (getsockopt(listenFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening != 0) return false;
  struct timeval timeout = {static_cast<time_t>(seconds), 0};
  return setsockopt(listenFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0 &&
         setsockopt(listenFd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
}

}  // namespace io
}  // namespace zantdaemon

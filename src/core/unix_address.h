// Unix-domain socket addresses, built and described in one place: the server's and the status socket's
// bound path, the client's path, the supervisor's notification socket ("@name" in the abstract
// namespace), and the words that name a bound socket in logs and hand-off records.
//
// Pure functions of their arguments (DescribeUnixAddress reads nothing but the address given); any
// thread, and safe after fork.
#ifndef ZANTDAEMON_INTERNAL_UNIX_ADDRESS_H
#define ZANTDAEMON_INTERNAL_UNIX_ADDRESS_H

#include <sys/socket.h>
#include <sys/un.h>

#include <string>


namespace zantdaemon {
namespace io {

// A sockaddr_un with the length that connect(2), bind(2) and sendto(2) are given.
struct UnixAddress {
  struct sockaddr_un address;
  socklen_t length = 0;

  struct sockaddr const* get() const {
    return reinterpret_cast<struct sockaddr const*>(&address);
  }
};

// True when path, with its terminating zero, fits into a unix-domain address (at most 107 bytes).
bool DomainSocketPathFits(std::string const& path);

// The file-system address of path; false when path is empty or does not fit (DomainSocketPathFits).
// What to log is the caller's: each socket says it in its own words.
bool UnixPathAddress(std::string const& path, UnixAddress& out);

// "/path" as a file-system address, "@name" as the abstract name "name" (no terminating zero: the
// length ends it); false for anything else, for "/" or "@" alone and for a name that does not fit.
bool UnixNameAddress(std::string const& name, UnixAddress& out);

// The name of a bound unix address as getsockname(2) gave it (length included): the path, "@name" for
// an abstract one, "" for an unnamed socket.
std::string DescribeUnixAddress(struct sockaddr_un const& address, socklen_t length);

}  // namespace io
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_UNIX_ADDRESS_H

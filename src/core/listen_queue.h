// The kernel's accept queue of a listening stream socket: how many connections the kernel has completed
// and nobody has accepted yet (depth), and the limit it keeps them under (listen()'s backlog, capped by
// net.core.somaxconn). Both server models show it in their status document and metrics; for the prefork
// manager it is the only queue there is.
//
// Read with one netlink sock_diag query (NETLINK_SOCK_DIAG): unix_diag with UDIAG_SHOW_RQLEN for a unix
// socket, looked up by the socket's inode (rqueue: pending connections, wqueue: the limit); inet_diag for
// a TCP socket, a dump of the listening sockets on its port matched by inode (rqueue and wqueue as for
// unix). Where sock_diag cannot be used (no netlink socket, the diag module missing, the socket not found)
// a TCP socket's depth is read from /proc/net/tcp and tcp6 instead (which show no limit) and a unix
// socket's stays unknown. The first failure of sock_diag is logged once per process.
//
// A few system calls per socket: for a status request, never for a connection. Stateless and thread-safe;
// the caller keeps fd open during the call. Safe after fork (no state); not in a signal handler.
#ifndef ZANTDAEMON_INTERNAL_LISTEN_QUEUE_H
#define ZANTDAEMON_INTERNAL_LISTEN_QUEUE_H

#include <sys/types.h>

#include <stdint.h>

#include <string>
#include <vector>


namespace zantdaemon {
namespace io {

struct ListenQueue {
  std::string address;  // "127.0.0.1:8080", "[::1]:8080", the unix socket's path ("@name" if abstract)
  int64_t depth = -1;   // connections waiting to be accepted; -1 when unknown
  int64_t limit = -1;   // the kernel's limit for them; -1 when unknown
  std::string source;   // "sock_diag", "proc" or "" (unknown)
};

// The accept queue of the listening socket fd; address is filled whenever getsockname answers. True when
// depth is known.
bool ReadListenQueue(int fd, ListenQueue& queue);

// The two ways separately, for the tests. Each answers false and leaves depth and limit alone when it
// does not find the socket. The sock_diag query does not log.
bool ReadListenQueueBySockDiag(int fd, ListenQueue& queue);
// Reads the listening TCP socket with this inode from the given /proc/net/tcp-format files.
bool ReadListenQueueFromProc(ino_t inode, std::vector<std::string> const& files, ListenQueue& queue);

}  // namespace io
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_LISTEN_QUEUE_H

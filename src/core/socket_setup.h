// The bound stream socket that a server listens on, made from a DaemonConfig: a unix-domain socket at
// sock_path when sock_type is "domain", otherwise TCP over IPv4 at sock_addr:sock_port. Shared by both
// server models; each adds its own listen and descriptor mode.
//
// Domain sockets: a file already at sock_path is replaced only when it is a stale socket, one on which a
// connect is refused because nobody listens any more. A regular file, a directory, a link or the socket of
// a running server stays untouched, and the bind then fails. A path that does not fit into the address
// (more than 107 bytes) is refused before anything is created. The bound path gets the permission bits
// of sock_mode (default "0777") and the owner and group of sock_owner and sock_group (by default those of
// user and group when set; core/privileges.h), before the caller listens.
//
// TCP: sock_addr in numbers-and-dots notation, the low 16 bits of sock_port; with reuse_port the socket
// gets SO_REUSEPORT before the bind ("Failed to set reuse port" otherwise), so that several daemons
// listen on one port and the kernel spreads the connections over them. Text that is no address
// fails as an address that cannot be bound ("Failed to bind", EADDRNOTAVAIL).
//
// Stateless; any thread. Failures are logged in the error form (file, line, pid, euid and the system's
// error text) with the messages named below; "Failed to bind" is followed by a line naming the address,
// the system's error text and, for a unix socket path that is taken, what is in the way.
#ifndef ZANTDAEMON_INTERNAL_SOCKET_SETUP_H
#define ZANTDAEMON_INTERNAL_SOCKET_SETUP_H

#include <sys/types.h>

#include <string>

#include "daemon_config.h"
#include "core/unix_address.h"  // DomainSocketPathFits

namespace zantdaemon {
namespace io {

// Logs "Domain socket path is empty" or "Domain socket path is too long" and answers false when the
// configuration names a domain socket whose path cannot be bound; true for every TCP configuration.
bool CheckDomainSocketPath(DaemonConfig const& config);

// Removes the file at path when it is a socket that refuses connections; answers whether it did. Anything
// else at the path (nothing included) is left alone.
bool RemoveStaleDomainSocket(std::string const& path);

// A new blocking, close-on-exec stream socket bound to the configured address, or -1. Messages: those of
// CheckDomainSocketPath, "Failed to open socket", "Failed to set reuse addr", "Failed to bind", and
// "Failed to chmod" (logged, the socket is still returned), "Failed to chown" (logged, the socket file
// removed, -1). The caller owns the descriptor and listens on
// it; the socket file of a domain socket stays when the descriptor is closed.
int CreateBoundSocket(DaemonConfig const& config);
// The unix-domain socket of either: a blocking, close-on-exec socket bound at path (which must fit, see
// DomainSocketPathFits) with permission bits mode, a stale socket file replaced; -1 after the messages
// above. Also the status socket's (core/status_endpoint.h).
int CreateBoundDomainSocket(std::string const& path, mode_t mode);
// The same for an explicitly named socket type ("domain" or anything else for TCP) instead of sock_type.
int CreateBoundSocket(DaemonConfig const& config, std::string const& sockType);

// True when fd is a listening stream socket of sockType's kind: AF_UNIX for "domain", AF_INET otherwise.
bool IsListeningSocketOf(int fd, std::string const& sockType);

// Makes a listening socket take no new connection while the ones already queued can still be accepted,
// for a server that stops: its children drain the queue before they leave, and nothing queued is reset
// when the last descriptor closes. A unix socket is shut for reading: a new connect is refused at once
// (ECONNREFUSED), and an accept on the emptied queue fails with EINVAL. A TCP socket, whose shutdown
// would reset every queued connection, gets a filter that drops each SYN sent to it: no new handshake
// begins (the client retries its SYN, which is refused once the socket is closed), while the handshakes
// under way complete (with TCP_DEFER_ACCEPT: once their first bytes arrive) and are queued as before.
// False after a logged error ("Failed to stop taking connections").
bool StopTakingConnections(int fd);

// Socket activation (socket_activation.h): false when no descriptor was passed to this process, which then
// binds its own. True when some were: fd is then the first listening socket of sock_type's kind among
// them, or -1 after "Passed descriptors hold no listening socket of the configured kind" (error form). The
// descriptor stays the supervisor's socket: its file, if any, is not this process's to remove. The one
// taken is named in an info line (descriptor, LISTEN_FDNAMES name, address), followed by a warning when
// sock_path (or sock_addr and sock_port) names another address, which is then not bound.
// With fd_store, descriptors of a store name are left out here (TakeStoredListeningSocket's).
bool TakePassedListeningSocket(DaemonConfig const& config, int& fd);

// The supervisor's descriptor store (fd_store; core/service_notify.h). A listening socket is stored
// under a name made from the configured socket: "zd-unix-<sock_path>" (a character that is no printable
// ASCII, a space or ':' written '_') or "zd-tcp-<sock_addr>-<sock_port>" (the address in dotted form).
std::string StoreNameOf(DaemonConfig const& config);
// True for a name of that form: a socket this library stored.
bool IsStoreName(std::string const& name);
// With fd_store, at a start that received descriptors (socket_activation.h): the one passed under
// StoreNameOf(config) that listens, is of sock_type's kind and is bound at the configured address, or -1.
// Every other passed descriptor of a store name is closed, FDSTOREREMOVE=1 sent for its name and its
// socket file (when it has one) removed, each in an info line; the adopted one is named in an info line
// too. Without fd_store nothing happens (-1): stored sockets are then taken as any passed socket is.
int TakeStoredListeningSocket(DaemonConfig const& config);
// With fd_store and NOTIFY_SOCKET set: sends fd (a socket this process bound and listens on) to the
// supervisor's store under StoreNameOf(config) and answers true (an info line names it); the socket file
// then stays at the stop, for the next start. False otherwise (with fd_store on but no NOTIFY_SOCKET,
// after an info line saying so).
bool StoreListeningSocket(DaemonConfig const& config, int fd);

// The send and receive time-out of a connection whose task may run `workerTimeout` seconds (0: no
// limit, then 300 s).
long ConnectionTimeoutFor(long workerTimeout);
// Sets both on fd. False after "Failed to set socket recv timeout" or "Failed to set socket send timeout"
// (error form); the caller then closes the connection unserved. Any thread.
bool SetConnectionTimeouts(int fd, long seconds);
// Sets both on listenFd when it is a TCP socket not yet listening: a TCP connection starts with its
// listener's socket options, so every connection accepted from it has them without a call of its own.
// Anything else lends nothing: a unix-domain connection copies nothing from its listener, and a socket
// already listening (a passed one) may hold connections that were copied before. True when both were set;
// on false (nothing logged, errno kept) the caller sets them per connection. Any thread.
bool LendConnectionTimeouts(int listenFd, long seconds);

}  // namespace io
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_SOCKET_SETUP_H

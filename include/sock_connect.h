// Client connections to stream-socket servers, typically daemons built with this library whose task
// handlers read and write packets (io_utils.h, packet.h).
//
// SockConnection is the abstract client: one socket descriptor, whole packets sent and received with the
// length framing of io::PacketWrite/io::PacketRead. DomainSockConnection connects it to a server
// listening on a unix-domain socket, with a time-out that governs every later read(2) and write(2)
// (SO_RCVTIMEO and SO_SNDTIMEO; a call that times out ends the Send or Recv in progress with false), and
// writes with SIGPIPE ignored so that a server that went away cannot end the client.
//
// Calling order: construct, Connect, any sequence of Send and Recv (the protocol above the framing is the
// application's), Disconnect or destruction. A failed Connect leaves the object not connected, and Connect
// may simply be called again.
//
// Thread safety: one connection is used by one thread at a time. Different connections may send on
// different threads at once: DomainSockConnection::Send keeps the process-wide SIGPIPE protection correct
// for overlapping calls (see there). Not copyable: the object owns its descriptor.
#ifndef ZANTDAEMON_SOCK_CONNECT_H
#define ZANTDAEMON_SOCK_CONNECT_H

#include <string>

#include "export.h"

namespace zantdaemon {

class ZANTDAEMON_API SockConnection {
 public:
  SockConnection() = default;
  SockConnection(SockConnection const&) = delete;
  SockConnection& operator=(SockConnection const&) = delete;
  // Closes the socket, if any.
  virtual ~SockConnection();

  // Closes the socket, if any; the object is then not connected. Calling it again does nothing.
  virtual void Disconnect();
  // Opens the connection; true when connected (or already connected).
  virtual bool Connect() = 0;

  // One packet written with io::PacketWrite, without any signal handling: a write to a peer that has
  // closed raises SIGPIPE unless the application ignores it. False before Connect (no socket).
  bool Send(std::string const& data);
  // One whole packet read into data with io::PacketRead (io_utils.h says what data holds on failure).
  // False before Connect, on a time-out, an error or the server's end of stream.
  bool Recv(std::string& data);

 protected:
  int fd_ = -1;  // the connection's socket; -1 while not connected
};

class ZANTDAEMON_API DomainSockConnection : public SockConnection {
 public:
  // Stores the server's socket path; opens nothing until Connect.
  explicit DomainSockConnection(std::string path);
  ~DomainSockConnection() override;

  // Connect(600): a time-out of 600 seconds.
  bool Connect() override;
  // Connects to the path given at construction and sets SO_RCVTIMEO and SO_SNDTIMEO to timeout seconds
  // (0: none). True at once, without any check, when already connected. connect(2) itself has no
  // time-out. Every failure is logged in the error form and leaves no socket open:
  //   a path that cannot be a socket address (empty, holding a NUL byte, or longer than the 107 bytes
  //   that fit): "Socket path is empty or holds a NUL byte" / "Socket path is longer than 107 bytes: %zu";
  //   socket(2): "Faile to create socket"; connect(2): "Failed to connect server";
  //   the time-outs: "Failed to set socket recv timeout, %m" / "Failed to set socket send timeout, %m".
  bool Connect(long timeout);

  // One packet written like SockConnection::Send, with SIGPIPE ignored meanwhile: a server that has
  // closed makes the write fail (false) instead of ending the process, and the application's own SIGPIPE
  // disposition is back in place when the last overlapping Send of the process returns. The first of
  // overlapping senders saves the disposition and installs SIG_IGN (logging "%s:%d Failed to sigaction
  // %m" at LOG_ERR and writing anyway if it cannot); the last one restores it (logging "%s:%d Failed to
  // rollback sigaction %m" if it cannot). A disposition the application sets while a Send is running is
  // overwritten by that restore. Hides the base's Send: a call through a SockConnection reference or
  // pointer is not protected.
  bool Send(std::string const& data);

 private:
  std::string path_;
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_SOCK_CONNECT_H

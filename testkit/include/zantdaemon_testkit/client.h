// Client: one connection to a daemon, with a time-out on every call. Speaks the library's framing
// (io::PacketRead/io::PacketWrite: a four-byte big-endian length, then the payload) and plain lines or
// bytes. Writes never raise SIGPIPE (MSG_NOSIGNAL). Movable, not copyable; closes its socket on destruction.
#ifndef ZANTDAEMON_TESTKIT_CLIENT_H
#define ZANTDAEMON_TESTKIT_CLIENT_H

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "sockets.h"

namespace zantdaemon {
namespace testkit {

class Client {
 public:
  // Connects, retrying while nothing accepts yet, until `timeout`; not Connected() when it could not.
  static Client Connect(Address const& address, milliseconds timeout = std::chrono::seconds(5));
  // Takes a connected socket.
  explicit Client(int fd = -1) : fd_(fd) {}
  ~Client();
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(Client const&) = delete;
  Client& operator=(Client const&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Close();

  // All of `bytes`; false when the connection failed or did not take them in time.
  bool Send(std::string const& bytes, milliseconds timeout = std::chrono::seconds(5));
  bool SendLine(std::string const& line, milliseconds timeout = std::chrono::seconds(5)) {
    return Send(line + "\n", timeout);
  }
  bool SendPacket(std::string const& payload, milliseconds timeout = std::chrono::seconds(5));

  // Exactly `count` bytes; nothing when the connection ended or the time-out passed first.
  std::optional<std::string> ReadBytes(size_t count, milliseconds timeout = std::chrono::seconds(5));
  // One line without its '\n'; nothing when the connection ended or the time-out passed first.
  std::optional<std::string> ReadLine(milliseconds timeout = std::chrono::seconds(5));
  // One framed packet's payload (at most 64 MiB); nothing on the end of the connection or the time-out.
  std::optional<std::string> ReadPacket(milliseconds timeout = std::chrono::seconds(5));
  // Everything until the peer closes; what came when the time-out passed first.
  std::string ReadUntilClosed(milliseconds timeout = std::chrono::seconds(5));
  // A packet out, a packet back.
  std::optional<std::string> Ask(std::string const& payload, milliseconds timeout = std::chrono::seconds(5));

  // True once the peer closed (or reset) the connection, without data in between, within the time-out.
  bool WaitClosedByPeer(milliseconds timeout = std::chrono::seconds(5));

 private:
  // Reads what is there into buffered_, waiting until the deadline; false on the end, an error or the time-out.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffered_;
  bool ended_ = false;
};

// One request packet to a fresh connection and its reply; nothing when any step failed in time.
std::optional<std::string> AskOnce(Address const& address, std::string const& payload,
                                   milliseconds timeout = std::chrono::seconds(5));

}  // namespace testkit
}  // namespace zantdaemon

#endif  // ZANTDAEMON_TESTKIT_CLIENT_H

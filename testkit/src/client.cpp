// The client: every call bounded by its own deadline, with poll before each read and write.
#include "zantdaemon_testkit/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace zantdaemon {
namespace testkit {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, for poll; 0 once it passed.
int Remaining(Clock::time_point deadline) {
  // The cast truncates, so with 0.6 ms left this gives 0 and the next poll only looks, without
  // waiting.
  auto const left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Ceiling for ReadPacket: 64 << 20 is 67108864 bytes. Without it a garbled length prefix could
// make the client buffer up to 4 GiB.
constexpr uint32_t kMaxPacket = 64u << 20;

}  // namespace

// Retries every 10 ms, so a test may call it before the server listens. The first attempt comes
// before the clock is checked, so a zero timeout still tries once.
Client Client::Connect(Address const& address, milliseconds timeout) {
  auto const deadline = Clock::now() + timeout;
  for (;;) {
    int const fd = address.Connect();
    if (fd >= 0) return Client(fd);
    if (Clock::now() >= deadline) return Client();
    std::this_thread::sleep_for(milliseconds(10));
  }
}

Client::~Client() {
  Close();
}

// The source gives up its descriptor, so that only one of the two destructors closes it.
Client::Client(Client&& other) noexcept : fd_(other.fd_), buffered_(std::move(other.buffered_)), ended_(other.ended_) {
  other.fd_ = -1;
}

Client& Client::operator=(Client&& other) noexcept {
  // Without this check a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    buffered_ = std::move(other.buffered_);
    ended_ = other.ended_;
    other.fd_ = -1;
  }
  return *this;
}

// Can be repeated, since fd_ is -1 afterwards. Bytes received but not yet read are dropped too.
void Client::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  buffered_.clear();
  ended_ = false;
}

// True means the kernel took all the bytes, not that the peer read them. After false, a part of
// them may already be sent.
bool Client::Send(std::string const& bytes, milliseconds timeout) {
  if (fd_ < 0) return false;
  auto const deadline = Clock::now() + timeout;
  size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd writable = {fd_, POLLOUT, 0};
    int const ready = poll(&writable, 1, Remaining(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE. MSG_DONTWAIT
    // keeps a large rest from blocking past the deadline when only some buffer space is free.
    ssize_t const n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool Client::SendPacket(std::string const& payload, milliseconds timeout) {
  return Send(FramedPacket(payload), timeout);
}

// Does one successful receive per call; the readers loop until buffered_ holds what they need.
// False means timeout or end, and ended_ tells which.
bool Client::Fill(Clock::time_point deadline) {
  if (fd_ < 0 || ended_) return false;
  for (;;) {
    pollfd readable = {fd_, POLLIN, 0};
    int const ready = poll(&readable, 1, Remaining(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    ssize_t const n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Zero is the peer's orderly close, a negative value a hard error such as a reset; both count
    // as the end.
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buffered_.append(buffer, static_cast<size_t>(n));
    return true;
  }
}

// Consumes nothing on failure, so a later read still finds the partial input. Surplus bytes stay
// buffered for the next read.
std::optional<std::string> Client::ReadBytes(size_t count, milliseconds timeout) {
  auto const deadline = Clock::now() + timeout;
  while (buffered_.size() < count)
    if (!Fill(deadline)) return std::nullopt;
  std::string bytes = buffered_.substr(0, count);
  buffered_.erase(0, count);
  return bytes;
}

std::optional<std::string> Client::ReadLine(milliseconds timeout) {
  auto const deadline = Clock::now() + timeout;
  size_t end;
  while ((end = buffered_.find('\n')) == std::string::npos)
    if (!Fill(deadline)) return std::nullopt;
  // The newline is consumed but not returned: "ab\ncd" gives "ab" and leaves "cd".
  std::string line = buffered_.substr(0, end);
  buffered_.erase(0, end + 1);
  return line;
}

std::optional<std::string> Client::ReadPacket(milliseconds timeout) {
  auto const deadline = Clock::now() + timeout;
  while (buffered_.size() < 4)
    if (!Fill(deadline)) return std::nullopt;
  uint32_t length = 0;
  // The prefix is big-endian: bytes 0, 0, 1, 2 give 258.
  for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(buffered_[static_cast<size_t>(i)]);
  if (length > kMaxPacket) return std::nullopt;
  while (buffered_.size() < 4 + static_cast<size_t>(length))
    if (!Fill(deadline)) return std::nullopt;
  std::string payload = buffered_.substr(4, length);
  buffered_.erase(0, 4 + static_cast<size_t>(length));
  return payload;
}

// Returns whatever arrived, also on timeout, so the result alone does not tell a close from a
// timeout.
std::string Client::ReadUntilClosed(milliseconds timeout) {
  auto const deadline = Clock::now() + timeout;
  while (Fill(deadline)) {
  }
  std::string all;
  all.swap(buffered_);
  return all;
}

std::optional<std::string> Client::Ask(std::string const& payload, milliseconds timeout) {
  auto const deadline = Clock::now() + timeout;
  if (!SendPacket(payload, timeout)) return std::nullopt;
  // Sending and reading share one timeout: of 500 ms, 200 spent on sending leave 300 for the
  // reply.
  return ReadPacket(milliseconds(Remaining(deadline)));
}

// True only if the peer closed without sending anything more; bytes buffered before the call do
// not count against it.
bool Client::WaitClosedByPeer(milliseconds timeout) {
  auto const deadline = Clock::now() + timeout;
  size_t const before = buffered_.size();
  while (Fill(deadline)) {
  }
  return ended_ && buffered_.size() == before;
}

// Connecting and asking each get the full timeout, so the two together may take about twice as
// long.
std::optional<std::string> AskOnce(Address const& address, std::string const& payload, milliseconds timeout) {
  Client client = Client::Connect(address, timeout);
  if (!client.Connected()) return std::nullopt;
  return client.Ask(payload, timeout);
}

}  // namespace testkit
}  // namespace zantdaemon

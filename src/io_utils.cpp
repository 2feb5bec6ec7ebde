// Whole-buffer I/O, packet framing and descriptor passing.
#include "io_utils.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/log.h"

namespace zantdaemon {
namespace io {

namespace {

// Moves whole buffers across partial reads and writes, and frames packets on top of that as a
// 4-byte big-endian length followed by the payload. PacketWrite and PacketRead must agree on this
// framing; after either fails the stream may stand inside a packet. Descriptor passing is
// separate: SendFd attaches a descriptor to a one-byte message and RecvFd extracts it.
constexpr int kRetryBudget = 3;
constexpr useconds_t kRetryPause = 100;

// A length whose top bit is set counts as non-positive: nothing is attempted.
bool IsNonPositive(unsigned long len) { return static_cast<long>(len) <= 0; }

}  // namespace

// The retry budget covers the whole call and progress does not refill it. With len 10 and a first
// write of 4, the next asks for 6 bytes at buf + 4.
bool ReliableWrite(int fd, unsigned char* buf, unsigned long len) {
  if (len == 0) return true;
  if (IsNonPositive(len)) return false;
  int budget = kRetryBudget;
  unsigned long done = 0;
  for (;;) {
    ssize_t n = write(fd, buf + done, len - done);
    if (n > 0) {
      done += static_cast<unsigned long>(n);
      if (done == len) return true;
      continue;
    }
    // A return of 0 is judged by whatever errno holds at that moment.
    if ((errno == EINTR || errno == EPIPE) && budget > 0) {
      --budget;
      usleep(kRetryPause);
      continue;
    }
    return false;
  }
}

// On failure buf may already hold the first part of the data.
bool ReliableRead(int fd, unsigned char* buf, unsigned long len) {
  if (len == 0) return true;
  if (IsNonPositive(len)) return false;
  int budget = kRetryBudget;
  unsigned long done = 0;
  for (;;) {
    ssize_t n = read(fd, buf + done, len - done);
    if (n > 0) {
      done += static_cast<unsigned long>(n);
      if (done == len) return true;
      continue;
    }
    if (errno == EINTR && budget > 0) {
      --budget;
      usleep(kRetryPause);
      continue;
    }
    // End of stream returns 0 and fails without a log line.
    if (n < 0) ZD_LOG_PLAIN(LOG_ERR, "Failed to read, %m");
    return false;
  }
}

bool PacketWrite(int fd, std::string const& data) {
  std::uint32_t header = htonl(static_cast<std::uint32_t>(data.size()));
  if (!ReliableWrite(fd, reinterpret_cast<unsigned char*>(&header), sizeof header)) return false;
  // An empty payload sends only the header, since a zero length succeeds at once.
  return ReliableWrite(fd, reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())), data.size());
}

bool PacketRead(int fd, std::string& data) {
  std::uint32_t header = 0;
  if (!ReliableRead(fd, reinterpret_cast<unsigned char*>(&header), sizeof header)) return false;
  std::uint32_t size = ntohl(header);
  // Tested before the resize, so a header alone cannot force a huge allocation; data is then
  // unchanged.
  if (size > kMaxPacketSize) return false;
  data.resize(size);
  return ReliableRead(fd, reinterpret_cast<unsigned char*>(&data[0]), size);
}

bool SendFd(int sock, int fd) {
  // A stream socket needs at least one byte of real data to carry the control message.
  unsigned char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
  std::memset(control, 0, sizeof control);
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_LEN(sizeof(int));  // exactly the 20 bytes of one descriptor
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
  // The receiver gets its own duplicate; fd stays open here and still belongs to the caller.
  return sendmsg(sock, &msg, 0) == 1;
}

int RecvFd(int sock) {
  unsigned char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) unsigned char control[24];
  std::memset(control, 0, sizeof control);
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(sock, &msg, 0) < 1) return -1;
  // The kernel stores the received control length here, so a plain byte without a descriptor ends
  // as -1.
  if (msg.msg_controllen < sizeof(cmsghdr)) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(reinterpret_cast<cmsghdr*>(control)), sizeof fd);
  return fd;
}

bool IsSocketFdAlive(int fd) {
  if (fd == -1) return true;
  char byte;
  // Peeking leaves the byte for the next reader, and MSG_DONTWAIT makes a quiet open connection
  // return EAGAIN instead of blocking.
  ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;
  if (n == 0) return false;
  return errno == EAGAIN;
}

}  // namespace io
}  // namespace zantdaemon

// Whole-buffer I/O, packet framing and descriptor passing.
#include "io_utils.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "io/fd_with_bytes.h"
#include "core/log.h"
#include "core/unique_fd.h"

namespace zantdaemon {
namespace io {

namespace {

constexpr int kRetryBudget = 3;
constexpr useconds_t kRetryPause = 100;

// Payloads up to this size are allocated at once; larger ones grow as their bytes arrive.
constexpr unsigned long kDirectPayloadLimit = 1ul << 20;

// Packets with payloads up to this size are written with one write(2).
constexpr std::size_t kOneWritePayload = 252;

// One byte of data travels with the descriptor; its control message holds exactly one descriptor.
constexpr std::size_t kSendControlLength = CMSG_LEN(sizeof(int));
constexpr std::size_t kRecvControlSpace = 24;

// A length whose top bit is set counts as non-positive: nothing is attempted.
bool IsNonPositive(unsigned long len) {
  return static_cast<long>(len) <= 0;
}

// Fills buf[done, len), advancing done as bytes arrive and taking interrupted reads from budget.
// A read that returns 0 or -1 is judged by the errno of that moment, even after a 0 (which sets none).
bool ReadRemaining(int fd, unsigned char* buf, unsigned long len, unsigned long& done, int& budget) {
  while (done < len) {
    ssize_t n = read(fd, buf + done, len - done);
    if (n > 0) {
      done += static_cast<unsigned long>(n);
      continue;
    }
    if (errno == EINTR && budget > 0) {
      --budget;
      usleep(kRetryPause);
      continue;
    }
    if (n < 0) ZD_LOG_PLAIN(LOG_ERR, "Failed to read, %m");
    return false;
  }
  return true;
}

// The first buffer size for a payload of `size` bytes, and each next one: doubling, never beyond size.
unsigned long FirstPayloadBuffer(unsigned long size) {
  return std::min(size, kDirectPayloadLimit);
}
unsigned long NextPayloadBuffer(unsigned long current, unsigned long size) {
  return std::min(size, current * 2);
}

// Sizes data for the payload: the first time every byte becomes zero, so that a read that ends early
// leaves zeros, never a previous packet's bytes, after what arrived; later growth keeps what arrived.
// On allocation failure data is left as it was.
bool SizePayloadBuffer(std::string& data, unsigned long size, bool first) {
  try {
    if (first)
      data.assign(size, '\0');
    else
      data.resize(size);
    return true;
  } catch (std::bad_alloc const&) {
    ZD_LOG_ERROR("Failed to allocate %lu bytes for a packet", size);
    return false;
  }
}

unsigned char* Bytes(std::string& data) {
  return reinterpret_cast<unsigned char*>(&data[0]);
}

// The control message is a descriptor passing one: SOL_SOCKET/SCM_RIGHTS with room for one int.
bool CarriesDescriptors(cmsghdr const* cmsg) {
  return cmsg != nullptr && cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS &&
         cmsg->cmsg_len >= CMSG_LEN(sizeof(int));
}

// Closes descriptors 2..n of an SCM_RIGHTS message that fit into the receive buffer: nobody asked for them.
void CloseSurplusDescriptors(msghdr const& msg, cmsghdr const* cmsg) {
  std::size_t carried = std::min<std::size_t>(cmsg->cmsg_len, msg.msg_controllen);
  std::size_t count = (carried - CMSG_LEN(0)) / sizeof(int);
  unsigned char const* data = CMSG_DATA(cmsg);
  for (std::size_t i = 1; i < count; ++i) {
    int extra = -1;
    std::memcpy(&extra, data + i * sizeof(int), sizeof extra);
    UniqueFd unwanted(extra);  // closed at the end of this turn
  }
}

}  // namespace

bool ReliableWrite(int fd, unsigned char* buf, unsigned long len) {
  if (len == 0) return true;
  if (IsNonPositive(len)) return false;
  int budget = kRetryBudget;
  unsigned long done = 0;
  while (done < len) {
    ssize_t n = write(fd, buf + done, len - done);
    if (n > 0) {
      done += static_cast<unsigned long>(n);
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
  return true;
}

bool ReliableRead(int fd, unsigned char* buf, unsigned long len) {
  if (len == 0) return true;
  if (IsNonPositive(len)) return false;
  int budget = kRetryBudget;
  unsigned long done = 0;
  return ReadRemaining(fd, buf, len, done, budget);
}

bool PacketWrite(int fd, std::string const& data) {
  std::uint32_t header = htonl(static_cast<std::uint32_t>(data.size()));
  if (data.size() <= kOneWritePayload) {
    // One system call, and the reader wakes once for the whole packet (status messages, short replies).
    unsigned char packet[sizeof header + kOneWritePayload];
    std::memcpy(packet, &header, sizeof header);
    std::memcpy(packet + sizeof header, data.data(), data.size());
    return ReliableWrite(fd, packet, sizeof header + data.size());
  }
  if (!ReliableWrite(fd, reinterpret_cast<unsigned char*>(&header), sizeof header)) return false;
  return ReliableWrite(fd, reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())), data.size());
}

bool PacketRead(int fd, std::string& data) {
  std::uint32_t header = 0;
  if (!ReliableRead(fd, reinterpret_cast<unsigned char*>(&header), sizeof header)) return false;
  unsigned long const size = ntohl(header);
  unsigned long buffer = FirstPayloadBuffer(size);
  if (!SizePayloadBuffer(data, buffer, true)) return false;
  // One retry budget serves the whole payload, however many times its buffer grows.
  int budget = kRetryBudget;
  unsigned long done = 0;
  for (;;) {
    if (!ReadRemaining(fd, Bytes(data), buffer, done, budget)) return false;
    if (buffer == size) return true;
    buffer = NextPayloadBuffer(buffer, size);
    if (!SizePayloadBuffer(data, buffer, false)) return false;
  }
}

bool SendFd(int sock, int fd) {
  unsigned char byte = 0;
  return SendFdWithBytes(sock, fd, &byte, 1);
}

bool SendFdWithBytes(int sock, int fd, void const* bytes, std::size_t length) {
  iovec iov{const_cast<void*>(bytes), length};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
  std::memset(control, 0, sizeof control);
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = kSendControlLength;  // exactly the 20 bytes of one descriptor
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = kSendControlLength;
  std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
  return sendmsg(sock, &msg, 0) == static_cast<ssize_t>(length);
}

int RecvFd(int sock) {
  unsigned char byte = 0;
  return RecvFdWithBytes(sock, &byte, 1);
}

int RecvFdWithBytes(int sock, void* bytes, std::size_t length) {
  iovec iov{bytes, length};
  alignas(cmsghdr) unsigned char control[kRecvControlSpace];
  std::memset(control, 0, sizeof control);
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // Close-on-exec, like every descriptor the library opens: a program started later inherits only what it
  // is given on purpose.
  ssize_t const got = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  if (got < 1) return -1;
  if (msg.msg_controllen < sizeof(cmsghdr)) return -1;
  // Anything but a descriptor message (credentials, say, once SO_PASSCRED is on) carries no descriptor:
  // its payload must not be mistaken for one.
  cmsghdr const* cmsg = CMSG_FIRSTHDR(&msg);
  if (!CarriesDescriptors(cmsg)) return -1;
  CloseSurplusDescriptors(msg, cmsg);
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
  // The bytes of one message come in one piece with its descriptor (one send, one skb): fewer is no
  // message of this kind, and its descriptor is not kept.
  if (got < static_cast<ssize_t>(length)) {
    UniqueFd dropped(fd);
    return -1;
  }
  return fd;
}

bool IsSocketFdAlive(int fd) {
  if (fd == -1) return true;
  char byte;
  ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;
  if (n == 0) return false;
  return errno == EAGAIN;
}

}  // namespace io
}  // namespace zantdaemon

// Stream I/O on sockets: whole-buffer reads and writes with a small retry budget, length-framed packets,
// descriptor passing over unix-domain sockets, and a cheap liveness test of a connection.
//
// Packet framing: a 4-byte big-endian length N, then N payload bytes, nothing else. Descriptor message:
// one data byte 0 with one SCM_RIGHTS control message carrying the descriptor.
//
// The functions keep no state and may run on any thread; two threads must not read (or write) the same
// stream at once. They block as the descriptor's mode and its SO_RCVTIMEO/SO_SNDTIMEO make the underlying
// calls block, and never close a descriptor. Failures are reported by the result; only ReliableRead logs
// ("%s:%d Failed to read, %m", LOG_ERR) when a read fails with an error.
#ifndef ZANTDAEMON_IO_UTILS_H
#define ZANTDAEMON_IO_UTILS_H

#include <cstdint>
#include <string>

#include "export.h"

namespace zantdaemon {
namespace io {

// Payloads announced larger than this are refused by PacketRead before anything is allocated.
constexpr std::uint32_t kMaxPacketSize = 64u << 20;

// All len bytes written. EINTR and EPIPE are retried up to 3 times per call, 100 microseconds apart.
ZANTDAEMON_API bool ReliableWrite(int fd, unsigned char* buf, unsigned long len);
// All len bytes read. EINTR is retried up to 3 times per call; end of stream fails silently.
ZANTDAEMON_API bool ReliableRead(int fd, unsigned char* buf, unsigned long len);
// Header and payload written.
ZANTDAEMON_API bool PacketWrite(int fd, std::string const& data);
// A whole packet read into data. After a failure inside the payload, data has the announced size with
// the bytes that arrived and zeros after them; a header above kMaxPacketSize fails with data untouched.
ZANTDAEMON_API bool PacketRead(int fd, std::string& data);
// The descriptor message sent with one sendmsg call.
ZANTDAEMON_API bool SendFd(int sock, int fd);
// The received descriptor, or -1 (error, end of stream, or data without a control message).
ZANTDAEMON_API int RecvFd(int sock);
// False once the peer has closed and every byte it sent was read, or on a socket error; true for -1.
ZANTDAEMON_API bool IsSocketFdAlive(int fd);

}  // namespace io
}  // namespace zantdaemon

#endif  // ZANTDAEMON_IO_UTILS_H

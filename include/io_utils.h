// Stream I/O on sockets: whole-buffer reads and writes with a small retry budget, length-framed packets,
// descriptor passing over unix-domain sockets, and a cheap liveness test of a connection.
//
// Wire formats (peers rely on them byte for byte):
//   packet             a 4-byte big-endian length N, then N payload bytes; nothing else, no bound below
//                      the field's width (a payload is shorter than 4 GiB).
//   descriptor message one data byte 0 with one control message SOL_SOCKET/SCM_RIGHTS of length 20 that
//                      carries the descriptor.
//
// Thread safety: the functions keep no state and may run on any thread; two threads must not read (or
// write) the same stream at once, since a packet moves with several system calls. They block as the
// descriptor's mode and its SO_RCVTIMEO/SO_SNDTIMEO make the underlying calls block, set no time-out
// themselves and never close the descriptor they are given. A time-out (EAGAIN) is not retried.
//
// Failures are reported by the result. After a failed write the stream may hold a partial packet, after a
// failed read the stream position is inside a packet: callers treat any failure as the end of the
// connection. Only the reads log: "%s:%d Failed to read, %m" (LOG_ERR) when a read(2) fails with an error
// (an end of stream fails silently), and PacketRead logs (error form) when it cannot allocate.
#ifndef ZANTDAEMON_IO_UTILS_H
#define ZANTDAEMON_IO_UTILS_H

#include <string>

#include "export.h"

namespace zantdaemon {
namespace io {

// Writes all len bytes of buf. A len of 0 succeeds without writing; a len with its top bit set fails.
// A write(2) that returns 0 or -1 with errno EINTR or EPIPE is retried after 100 microseconds, at most 3
// times for the whole call; any other failure ends the call. Bytes may have been written on failure.
// With SIGPIPE not ignored, a write to a closed peer raises it; ignoring it is the caller's business.
ZANTDAEMON_API bool ReliableWrite(int fd, unsigned char* buf, unsigned long len);

// Reads exactly len bytes into buf. A len of 0 succeeds without reading; a len with its top bit set fails.
// A read(2) that returns 0 or -1 with errno EINTR is retried after 100 microseconds, at most 3 times for
// the whole call. On failure buf holds the bytes that arrived; a failed read(2) is logged, an end of
// stream is not.
ZANTDAEMON_API bool ReliableRead(int fd, unsigned char* buf, unsigned long len);

// Writes one packet: the header (the low 32 bits of data.size()), then the payload, each with
// ReliableWrite. The payload is not attempted when the header failed. A payload of up to 252 bytes goes
// out together with its header, in one ReliableWrite (one write(2) when nothing interrupts it).
ZANTDAEMON_API bool PacketWrite(int fd, std::string const& data);

// Reads one packet into data. The header is read with one ReliableRead call, the payload with one retry
// budget of its own. A header that fails leaves data untouched; an announced length of 0 gives an empty
// data and true.
//
// Memory follows the bytes that really arrive, so a hostile header cannot make the process allocate what
// the peer never sends: an announced length N up to 1 MiB sizes data to N at once and reads the payload
// in one go; a larger N sizes data to 1 MiB and doubles it (up to N) each time the buffer has been filled.
// On failure data keeps its current size (N in the first case) with the bytes that arrived and zeros
// after them, never bytes it held before the call. When the buffer cannot grow, the call logs
// "%s:%d (%d, %u) Failed to allocate %lu bytes for a packet" and fails, data holding what had arrived.
ZANTDAEMON_API bool PacketRead(int fd, std::string& data);

// Sends the descriptor message for fd over the unix-domain socket sock with one sendmsg(2) (flags 0).
// True exactly when the one data byte was sent. No retry, no message; fd stays open in the caller.
ZANTDAEMON_API bool SendFd(int sock, int fd);

// Receives one descriptor message with one recvmsg(2) (1 data byte, 24-byte control buffer). Answers the
// received descriptor, which the caller then owns, or -1: on error or end of stream, and when the data
// came without a descriptor (plain data: one byte is consumed). Descriptors beyond the first that a peer
// packed into the same message are closed. The received descriptor is close-on-exec. No retry, no message.
ZANTDAEMON_API int RecvFd(int sock);

// Peeks one byte without blocking or consuming. True for fd -1 (nothing to judge), when data is waiting
// (even after the peer closed) and when the socket is open and idle; false once the peer has closed and
// every byte it sent was read, and on any other error (reset, bad descriptor, not a socket).
ZANTDAEMON_API bool IsSocketFdAlive(int fd);

}  // namespace io
}  // namespace zantdaemon

#endif  // ZANTDAEMON_IO_UTILS_H

// Descriptor passing with a few bytes of data in the same message: io::SendFd and io::RecvFd carry one
// zero byte; these carry the caller's (the worker-pool daemon's child-process workers: the descriptor of a
// connection and the time it was queued, in one sendmsg, so that the hand-over costs no extra system call).
//
// Both ends must agree on `length`. Thread-safe as the system calls are; not for a signal handler.
#ifndef ZANTDAEMON_INTERNAL_FD_WITH_BYTES_H
#define ZANTDAEMON_INTERNAL_FD_WITH_BYTES_H

#include <cstddef>

namespace zantdaemon {
namespace io {

// One sendmsg of `length` bytes with fd as SCM_RIGHTS; true when all of it was sent.
bool SendFdWithBytes(int sock, int fd, void const* bytes, std::size_t length);
// The descriptor of one such message (the caller owns it), its bytes in `bytes`; -1 when the message
// carried no descriptor or fewer than `length` bytes (a descriptor that came with too few is closed).
int RecvFdWithBytes(int sock, void* bytes, std::size_t length);

}  // namespace io
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_FD_WITH_BYTES_H

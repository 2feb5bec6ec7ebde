// The two descriptor set-ups every event loop of the library makes: a close-on-exec epoll descriptor and
// a descriptor switched to non-blocking mode. Written once so that no loop forgets the close-on-exec or
// leaves a failed fcntl unnoticed.
//
// Nothing is logged: each caller says what failed in its own words (errno is the system's). Any thread;
// both are async-signal-safe system calls and may be used after fork.
#ifndef ZANTDAEMON_INTERNAL_FD_SETUP_H
#define ZANTDAEMON_INTERNAL_FD_SETUP_H

#include "core/unique_fd.h"

namespace zantdaemon {
namespace io {

// A new epoll descriptor, close-on-exec; empty (errno set) when epoll_create1 failed.
UniqueFd NewEpoll();

// Adds O_NONBLOCK to fd's status flags, keeping the others. 0 when it is set; otherwise the fcntl
// command that failed (F_GETFL or F_SETFL), errno set, and fd's flags unchanged.
int SetNonBlocking(int fd);

}  // namespace io
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_FD_SETUP_H

// Close-on-exec epoll descriptors and non-blocking mode.
#include "core/fd_setup.h"

#include <fcntl.h>
#include <sys/epoll.h>

namespace zantdaemon {
namespace io {

UniqueFd NewEpoll() {
  return UniqueFd(epoll_create1(EPOLL_CLOEXEC));
}

int SetNonBlocking(int fd) {
  int const flags = fcntl(fd, F_GETFL);
  if (flags == -1) return F_GETFL;
  if ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return F_SETFL;
  return 0;
}

}  // namespace io
}  // namespace zantdaemon

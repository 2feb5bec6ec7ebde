// Listening sockets handed over by a service supervisor (socket activation): the supervisor binds the
// sockets, starts the daemon with them open from descriptor 3 on and describes them in the environment:
// LISTEN_PID (the process they are meant for), LISTEN_FDS (how many) and, optionally, LISTEN_FDNAMES (a
// colon-separated name for each).
//
// Both server models take such a socket by themselves instead of binding their own (the first one of the
// configured kind). This helper is for the prefork manager's Run(HandlerMap) form, whose descriptors the
// application chooses: take them, pick by name, give each its handler.
//
// The first call takes the descriptors: only when LISTEN_PID names the calling process; it marks them
// close-on-exec and removes the three variables from the environment, so that children and programs
// started later neither see nor inherit them. Later calls (in this process or in a child forked after the
// first) answer the same descriptors. The descriptors stay open; the application owns them. A LISTEN_FDS
// that is no count, or more descriptors than the process may have open (RLIMIT_NOFILE, less 3), is
// refused: an error names it ("Passed sockets ignored: LISTEN_FDS ...") and none are taken.
//
// Thread-safety: any thread; the first call changes the environment, so it belongs before threads start.
#ifndef ZANTDAEMON_SOCKET_ACTIVATION_H
#define ZANTDAEMON_SOCKET_ACTIVATION_H

#include <string>
#include <vector>

#include "export.h"

namespace zantdaemon {

struct PassedSocket {
  int fd;
  std::string name;  // from LISTEN_FDNAMES; "unknown" when not named
};

// Every passed descriptor in order (3, 4, ...); empty when none were passed to this process.
ZANTDAEMON_API std::vector<PassedSocket> PassedSockets();
// The passed descriptors named `name`, in order.
ZANTDAEMON_API std::vector<int> PassedSockets(std::string const& name);

}  // namespace zantdaemon

#endif  // ZANTDAEMON_SOCKET_ACTIVATION_H

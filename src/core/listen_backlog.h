// The listening socket's backlog (listen_backlog, both server models), the status socket's, and the
// kernel's ceiling on them.
//
// listen(2) silently truncates a backlog above net.core.somaxconn: the configuration check warns of it
// (config_check.h), since with max_queued the backlog is where a burst waits. Pure but for the read of
// /proc; thread-safe, not for a signal handler.
#ifndef ZANTDAEMON_INTERNAL_LISTEN_BACKLOG_H
#define ZANTDAEMON_INTERNAL_LISTEN_BACKLOG_H

#include "daemon_config.h"

namespace zantdaemon {
namespace io {

// Every backlog the library passes to listen(2) is one of these.

// The servers' backlog when listen_backlog is 0: deep enough that a burst of connections waits for a
// worker or child instead of being refused, and still at most what the kernel grants by default
// (net.core.somaxconn is 4096 on current kernels).
constexpr int kDefaultListenBacklog = 1024;
// The status socket's backlog: its clients are a few probes of operators and supervisors, each answered
// at once with one small document, and the endpoint bounds its connections anyway (status_endpoint.h);
// a probe that finds the queue full is refused and asks again.
constexpr int kStatusListenBacklog = 16;

// listen_backlog, or kDefaultListenBacklog when it is 0; capped at INT_MAX (listen takes an int).
int ListenBacklog(DaemonConfig const& config);
// net.core.somaxconn as /proc/sys/net/core/somaxconn tells it; -1 when it cannot be read.
long KernelListenBacklogLimit();

}  // namespace io
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_LISTEN_BACKLOG_H

// The listening socket's backlog (listen_backlog, both server models) and the kernel's ceiling on it.
//
// listen(2) silently truncates a backlog above net.core.somaxconn: the configuration check warns of it
// (config_check.h), since with max_queued the backlog is where a burst waits. Pure but for the read of
// /proc; thread-safe, not for a signal handler.
#ifndef ZANTDAEMON_INTERNAL_LISTEN_BACKLOG_H
#define ZANTDAEMON_INTERNAL_LISTEN_BACKLOG_H

#include "daemon_config.h"

namespace zantdaemon {
namespace io {

// The backlog the servers pass to listen(2) when listen_backlog is 0.
constexpr int kDefaultListenBacklog = 1024;

// listen_backlog, or kDefaultListenBacklog when it is 0; capped at INT_MAX (listen takes an int).
int ListenBacklog(DaemonConfig const& config);
// net.core.somaxconn as /proc/sys/net/core/somaxconn tells it; -1 when it cannot be read.
long KernelListenBacklogLimit();

}  // namespace io
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_LISTEN_BACKLOG_H

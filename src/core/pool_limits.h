// The sizes a worker pool may be given. DaemonConfig reads min_worker and max_worker as they stand
// (raising max_worker to min_worker); the worker-pool daemon's Init and the prefork manager's Run refuse,
// with these checks (through the configuration check, core/config_check.h, which zantdaemon-check
// shares), a pool that could
// never serve a connection or could never be allocated, instead of starting a daemon that answers
// nothing or fails later on another thread.
#ifndef ZANTDAEMON_INTERNAL_POOL_LIMITS_H
#define ZANTDAEMON_INTERNAL_POOL_LIMITS_H

#include <string>

#include "daemon_config.h"

namespace zantdaemon {
namespace worker {

// More workers than this in one pool is a typing error, not a plan: each is a thread or a process.
constexpr unsigned long kMaxPoolSize = 65536;

// More workers than this at the start is refused: both models start min_worker workers at once (the
// worker-pool daemon serves only once all are up), and forks run at about 1,000 a second, so 4,096 take
// seconds and 65,536 over a minute. Above it the pool grows on demand, up to max_worker.
constexpr unsigned long kMaxStartWorkers = 4096;

// Empty when the pool sizes can serve. Otherwise the first size refused, naming the key and its value
// ("max_worker 0, no worker could ever serve"): max_worker 0 (no worker would ever run); min_worker or
// max_worker above kMaxPoolSize; min_worker above kMaxStartWorkers (the start would take too long);
// min_worker above the soft RLIMIT_NPROC of an unprivileged user (that many threads or processes cannot
// exist). Logs nothing.
std::string PoolSizeError(DaemonConfig const& config);

}  // namespace worker
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_POOL_LIMITS_H

// The state behind a SocketProcessManager handle. Used by the master's single thread only; a forked child
// drops its copy before it starts serving.
#ifndef ZANTDAEMON_INTERNAL_SOCKET_PROCESS_MANAGER_PRIVATE_H
#define ZANTDAEMON_INTERNAL_SOCKET_PROCESS_MANAGER_PRIVATE_H

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <unordered_map>

#include "daemon_config.h"
#include "internal/detach.h"
#include "internal/growing_pause.h"
#include "internal/service_notify.h"
#include "internal/status_counters.h"
#include "internal/status_endpoint.h"
#include "score_board.h"
#include "socket_process_manager.h"
#include "spm_data.h"

namespace zantdaemon {

class SocketProcessManagerPrivate {
 public:
  explicit SocketProcessManagerPrivate(DaemonConfig cfg) : config(std::move(cfg)), lastTimeoutScan(time(nullptr)) {}
  SocketProcessManagerPrivate(SocketProcessManagerPrivate const&) = delete;
  SocketProcessManagerPrivate& operator=(SocketProcessManagerPrivate const&) = delete;

  std::function<void()> onWorkerStart;
  std::function<void(int)> onKill;
  std::function<void(SPMCtrlData&)> onReload;
  SocketProcessManager::HandlerMap handlers;  // listening descriptor to task handler
  // Set only once this process has written the pid file; never set in a child.
  bool ownsPidFile = false;
  DaemonConfig config;
  // The first error Init() found in the configuration (logged there); Run() refuses to start with it.
  std::string configRefusal;
  int epollFd = -1;      // the master's epoll set: only the signal descriptor
  int taskEpollFd = -1;  // the children's epoll set over several listening descriptors
  int signalFd = -1;
  pid_t masterPid = 0;      // the master's pid, taken before its first fork: a child checks it is alive
  uint32_t childCount = 0;  // children forked and not yet reaped
  time_t lastTimeoutScan;   // when the task time-outs were last scanned
  bool stopping = false;    // a stop signal was handled; the main loop ends
  std::unique_ptr<ScoreBoard> scoreBoard;
  // The status figures: counters shared with the children (written by both), the status socket served
  // by the master's loop (null when status_path is empty), and when the run started.
  std::unique_ptr<SharedStatusCounters> counters;
  std::unique_ptr<status::StatusEndpoint> statusEndpoint;
  time_t startTime = 0;

  // While detached and not yet reported: tells the waiting caller how the start-up went.
  std::unique_ptr<Detacher> detacher;
  // The supervisor's notifications (NOTIFY_SOCKET); the master's only. It holds no descriptor.
  ServiceNotifier notifier;
  // The last Run got to serving.
  bool served = false;

  // No fork is tried before forkRetryAt (the epoch while nothing holds forks back).
  std::chrono::steady_clock::time_point forkRetryAt{};
  // Fork back-off: after a failed fork 1 s, doubling with every further failure up to 8 s; it ends with
  // the first fork that succeeds.
  GrowingPause forkBackoff{std::chrono::seconds(1), std::chrono::seconds(8)};

  // Crash-loop pause: children that fail within a second of their start (see SocketProcessManager) hold
  // forks back for youngDeathPause (1 s, doubling with every further such failure up to 30 s); after a
  // pause a single child (the probe) is forked, and once it has lived a second the pause ends and the pool
  // is filled again. Not active while children live.
  GrowingPause youngDeathPause{std::chrono::seconds(1), std::chrono::seconds(30)};
  std::chrono::steady_clock::time_point youngDeathPauseSince{};  // when the current pause began
  pid_t probePid = 0;                                            // the child on trial after a pause; 0 when none is
  // When each live child was forked.
  std::unordered_map<pid_t, std::chrono::steady_clock::time_point> childStarts;
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_SOCKET_PROCESS_MANAGER_PRIVATE_H

// ServerStatus: a point-in-time picture of a running server (either model) for operators: what it is,
// the bounds it was configured with, how its pool stands, each worker, and counters since its start.
//
// The servers fill it (SocketDaemon::Snapshot, SocketProcessManager::Snapshot) and serve it on their
// status endpoint ("status_path"); the three forms below are what the endpoint answers and what the
// zantdaemon-status program prints. A snapshot is plain data: copy it, keep it, hand it to any thread.
//
// Times are seconds since the epoch (the resolution of the prefork scoreboard); ages are seconds.
// The functions here are pure and thread-safe.
#ifndef ZANTDAEMON_SERVER_STATUS_H
#define ZANTDAEMON_SERVER_STATUS_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "daemon_config.h"
#include "export.h"
#include "json/value.h"

namespace zantdaemon {

// A worker's state as the snapshot reports it. The prefork scoreboard's states map as STARTING ->
// kStarting, ACCEPTING -> kIdle, RUNNING and FINISHED -> kBusy, EXITING -> kExiting; a worker-pool
// worker is kIdle, kBusy or kStopped (a stopped worker keeps its slot until the pool restarts it).
enum class WorkerState : uint8_t { kStarting, kIdle, kBusy, kExiting, kStopped };
constexpr size_t kWorkerStateCount = 5;

// "starting", "idle", "busy", "exiting", "stopped": the names in the JSON, the metrics and the table.
ZANTDAEMON_API char const* WorkerStateName(WorkerState state);
// The state called `name`; false for any other text.
ZANTDAEMON_API bool WorkerStateFromName(std::string const& name, WorkerState& state);

// The counters a server keeps since its start; the index into ServerCounters.
enum StatusCounter : uint8_t {
  kConnectionsAccepted,  // connections accepted from clients
  kTasksCompleted,       // task handlers that returned
  kTimeoutKills,         // workers ended because their task overran worker_timeout
  kAbnormalWorkerEnds,   // workers that crashed, died by a signal not sent to stop them, or exited non-zero
  kWorkerRestarts,       // workers that ended or restarted while the server kept serving (quota, time-out,
                         // crash, reload, a retired surplus worker)
  kWorkerStartFailures,  // fork or thread start failures
  kAcceptErrors,         // accept() calls that failed
  kFirstByteTimeouts,    // connections closed because no byte came within first_byte_timeout
  // Workers replaced, by cause (each also counts in kWorkerRestarts): the task quota, max_worker_memory
  // (or its hard limit), max_worker_lifetime, a crash or unexpected end, worker_timeout, a reload.
  kReplacedQuota,
  kReplacedMemory,
  kReplacedLifetime,
  kReplacedCrash,
  kReplacedTimeout,
  kReplacedReload,
  kQueueTimeoutSheds,    // connections shed unserved: they waited longer than queue_timeout for a worker
  kResourceLimitSheds,   // connections shed unserved: accepted as the resource guards reached their hard level
  // Workers replaced because their task stayed on a connection whose client had gone (worker-pool daemon;
  // also counts in kWorkerRestarts, beside the other causes above).
  kReplacedClientGone,
  kStatusCounterCount
};

// The counter's snake-case name ("connections_accepted", ...): its JSON member and, with "zantdaemon_"
// before and "_total" after it, its metric.
ZANTDAEMON_API char const* StatusCounterName(StatusCounter counter);

using ServerCounters = std::array<uint64_t, kStatusCounterCount>;

struct WorkerStatus {
  long id = 0;   // worker-pool: the worker's index in the pool; prefork: the child's pid
  long pid = 0;  // the child's pid; 0 for a thread worker
  WorkerState state = WorkerState::kIdle;
  uint64_t tasks = 0;           // tasks served since the worker (re)started
  int64_t currentTaskAge = -1;  // seconds the current task has been running; -1 without a task
  int64_t lastStateChange = 0;  // when the worker last changed state (took or finished a task, started)
};

// The configured bounds that the pool works within.
struct StatusBounds {
  unsigned long minWorker = 0;
  unsigned long maxWorker = 0;
  unsigned long minFreeWorker = 0;
  unsigned long maxFreeWorker = 0;
  long workerTimeout = 0;
  unsigned long taskPerWorker = 0;
  unsigned long taskPerWorkerJitter = 0;
};

// The pool at the moment of the snapshot. total counts every worker listed; queued is the number of
// accepted connections waiting for a worker (worker-pool daemon; always 0 for the prefork manager,
// whose queue is the kernel's listen backlog).
struct PoolCounts {
  unsigned long total = 0;
  unsigned long idle = 0;
  unsigned long busy = 0;
  unsigned long starting = 0;
  unsigned long exiting = 0;
  unsigned long queued = 0;
};

// A resource limit of the serving process; kUnlimited for RLIM_INFINITY.
struct ResourceLimit {
  static constexpr uint64_t kUnlimited = UINT64_MAX;
  std::string name;  // "nofile", "core", "nproc"
  uint64_t soft = kUnlimited;
  uint64_t hard = kUnlimited;
};

// Who the serving process runs as (after a drop to `user` and `group`, the new ids) and its limits.
struct ProcessCredentials {
  long uid = -1;  // effective ids; -1: not known (a snapshot read from an older server)
  long gid = -1;
  std::vector<long> groups;  // supplementary groups
  bool noNewPrivs = false;
  bool dumpable = false;
  std::vector<ResourceLimit> limits;
};

// A listening socket's kernel accept queue (core/listen_queue.h reads it): connections the kernel has
// completed that no one has accepted yet, and the limit it keeps them under. -1: not known (source "").
struct ListenQueueStatus {
  std::string address;  // "127.0.0.1:8080", "[::1]:8080" or the unix socket's path
  int64_t depth = -1;
  int64_t limit = -1;
  std::string source;  // "sock_diag", "proc" (/proc/net/tcp: depth only) or ""
};

// How long accepted connections waited for a worker: from the dispatcher's queueing (the accept, or the
// first byte with first_byte_timeout) to the hand-over to a worker. The worker-pool daemon measures it
// while it serves a status endpoint (status_path); the prefork manager cannot (its queue is the kernel's
// backlog, which keeps no time per connection) and leaves it unmeasured.
struct QueueWaitHistogram {
  // The buckets' upper bounds, milliseconds; counts[i] holds the waits above bound i - 1 up to bound i,
  // counts[kBoundsMs.size()] those above the last.
  static constexpr std::array<int64_t, 12> kBoundsMs = {{1, 2, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000}};
  bool measured = false;
  std::array<uint64_t, 13> counts{};
  uint64_t sumMicros = 0;  // the waits summed, microseconds
  uint64_t Count() const {
    uint64_t total = 0;
    for (uint64_t n : counts) total += n;
    return total;
  }
};

// Hand-offs of the listening sockets to a successor (core/handoff.h) since this process started.
struct HandoffStatus {
  bool enabled = false;
  bool running = false;  // one is under way now
  uint64_t started = 0;
  uint64_t completed = 0;
  uint64_t rolledBack = 0;
  uint64_t descriptorsPassed = 0;
  int64_t lastTimeToReadyMs = -1;  // -1: none was ready yet
  std::string lastRollBackReason;
};

struct ServerStatus {
  std::string model;  // "worker-pool" (SocketDaemon) or "prefork" (SocketProcessManager)
  long pid = 0;       // the serving process (the prefork master)
  int64_t startTime = 0;
  int64_t now = 0;  // when the snapshot was taken
  StatusBounds bounds;
  PoolCounts pool;
  std::vector<WorkerStatus> workers;
  ServerCounters counters{};
  ProcessCredentials process;
  // Milliseconds the oldest connection of pool.queued has waited since it was accepted (0: none queued).
  int64_t oldestQueuedAgeMs = 0;
  // The kernel's queue of each listening socket served (one for the worker-pool daemon; one per
  // listening descriptor for the prefork manager).
  std::vector<ListenQueueStatus> listenQueues;
  // The queue wait of the connections handed to workers so far (unmeasured: not in the forms).
  QueueWaitHistogram queueWait;
  HandoffStatus handoff;
};

// The bounds as config holds them.
ZANTDAEMON_API StatusBounds BoundsOf(DaemonConfig const& config);

// Recounts pool's total, idle, busy, starting and exiting from status.workers (queued is kept).
ZANTDAEMON_API void CountWorkers(ServerStatus& status);

// The JSON form:
//   {"model":..,"pid":..,"start_time":..,"time":..,
//    "config":{"min_worker":..,"max_worker":..,"min_free_worker":..,"max_free_worker":..,
//              "worker_timeout":..,"task_per_worker":..,"task_per_worker_jitter":..},
//    "pool":{"total":..,"idle":..,"busy":..,"starting":..,"exiting":..,"queued":..},
//    "workers":[{"id":..,"pid":..,"state":"busy","tasks":..,"task_age":..|null,"last_change":..},..],
//    "counters":{"connections_accepted":..,..},
//    "process":{"uid":..,"gid":..,"groups":[..],"no_new_privs":..,"dumpable":..,
//               "limits":{"nofile":{"soft":..,"hard":..},"core":..,"nproc":..}},
//    "queue":{"oldest_queued_ms":..,
//             "listen":[{"address":"127.0.0.1:8080","depth":..|null,"limit":..|null,"source":"sock_diag"},..],
//             "wait":{"bounds_ms":[1,..,5000],"counts":[..],"sum_us":..}},
//    "handoff":{"enabled":..,"running":..,"started":..,"completed":..,"rolled_back":..,
//               "descriptors_passed":..,"last_time_to_ready_ms":..|null,"last_roll_back_reason":".."}}
// ("wait" only when measured; "counts" has one member more than "bounds_ms": the waits above the last)
// (a limit without bound reads "unlimited"; "process" and "handoff" are optional when read back)
ZANTDAEMON_API Json::Value StatusToJson(ServerStatus const& status);
// Reads the JSON form back. False when a member is missing or of the wrong kind; status is then
// partly filled. "queue" may be missing (a server of an earlier version): its figures stay as they were.
ZANTDAEMON_API bool StatusFromJson(Json::Value const& json, ServerStatus& status);

// The Prometheus text exposition form (version 0.0.4): one "# HELP" and one "# TYPE" line per family,
// counters named with "_total", gauges for the pool, the bounds, the oldest running task, the oldest
// queued connection and the kernel's listen queues, the connections shed by reason
// (zantdaemon_connections_shed_total{reason="queue_timeout"|"resource_limit"}), when measured the histogram
// zantdaemon_queue_wait_seconds, and the hand-offs (zantdaemon_handoffs_total{result=...},
// zantdaemon_handoff_descriptors_passed_total, zantdaemon_handoff_last_time_to_ready_seconds); every sample
// labelled with model="...", the worker gauges also with state="...", the listen queue gauges with
// listener="ADDRESS" (only those known). Ends with a newline.
ZANTDAEMON_API std::string StatusToMetricsText(ServerStatus const& status);
// The media type to serve StatusToMetricsText with.
ZANTDAEMON_API extern char const kMetricsContentType[];

// The status page a person reads at a glance: a summary of the server, the pool and the counters, then
// one line per worker (id, pid, state, tasks, current task age, seconds since its last change).
ZANTDAEMON_API std::string FormatStatusTable(ServerStatus const& status);

}  // namespace zantdaemon

#endif  // ZANTDAEMON_SERVER_STATUS_H

// DaemonConfig: the validated, immutable configuration of a daemon, read once from a JSON file or value.
//
// Keys (all optional; unknown keys are ignored but named by GetUnknownKeys()): sock_type ("domain", the
// default, or "tcp" for IPv4; the daemons' Init refuses any other), sock_path, sock_addr, sock_port
// (2266), pid_path (required: IsGood() is false without it), mode ("prefork", the default, or "worker"),
// min_worker (1), max_worker (raised to min_worker), min_free_worker (1),
// max_free_worker (raised to min_free_worker), worker_timeout (0, seconds), task_per_worker (0),
// daemonize (true); beyond those: first_byte_timeout (0, seconds; 0 = off), stop_timeout (0, seconds),
// log_stderr (false), log_ident (""), sock_mode ("0777", octal text), status_path (""), status_mode
// ("0600", octal text), task_per_worker_jitter (0), log_facility (""); privileges and limits
// (core/privileges.h): user, group, sock_owner, sock_group (names or numeric ids, as text or numbers;
// "": unchanged), no_new_privs (false), rlimit_nofile, rlimit_core, rlimit_nproc (numbers or "unlimited";
// missing: inherited); admission: max_queued (0), queue_timeout (0, milliseconds), listen_backlog (0: the
// library's 1024); the resource guards fd_soft_limit, fd_hard_limit (0: off; a count, or a per-cent of
// RLIMIT_NOFILE as text: "80%"), memory_soft_limit, memory_hard_limit (0: off; sizes as
// max_worker_memory); accept_loops (1); the rest as their getters below say. Numbers must be integers in
// 0..4294967295, strings strings, the switches (daemonize, log_stderr, no_new_privs, fd_store, reuse_port,
// handoff, handoff_signal) booleans: a member of another kind stops the
// reading and makes the configuration not good (GetError() names the key and the kind it must have). The
// reading logs nothing but a file it cannot read or parse; the daemons' Init reports the rest
// (core/config_check.h).
//
// A configuration never changes after construction, except by assignment of another whole one. A
// moved-from object answers the values before reading and is not good. Thread-safe for concurrent reads.
#ifndef ZANTDAEMON_DAEMON_CONFIG_H
#define ZANTDAEMON_DAEMON_CONFIG_H

#include <stdint.h>

#include <string>
#include <vector>

#include "export.h"
#include "json/value.h"

namespace zantdaemon {

class DaemonConfigImpl;

class ZANTDAEMON_API DaemonConfig {
 public:
  // Reads the file at path; a file that cannot be read or parsed logs
  // "%s:%d (%d, %u) daemon config is not vaild", then a line naming the path and the system's error
  // text or the parse error's line and column, and leaves the configuration not good.
  explicit DaemonConfig(std::string const& path);
  explicit DaemonConfig(std::string&& path);
  explicit DaemonConfig(char const* path) : DaemonConfig(std::string(path)) {}
  // Reads an application-built value. Nothing is logged.
  explicit DaemonConfig(Json::Value const& value);
  explicit DaemonConfig(Json::Value&& value);

  DaemonConfig(DaemonConfig const& other);
  DaemonConfig(DaemonConfig&& other) noexcept;
  DaemonConfig& operator=(DaemonConfig const& other);
  DaemonConfig& operator=(DaemonConfig&& other) noexcept;
  virtual ~DaemonConfig();

  bool IsGood() const;
  std::string GetSockType() const;
  std::string GetSockPath() const;
  std::string GetSockAddr() const;
  long GetSockPort() const;
  std::string GetPidPath() const;
  std::string GetMode() const;
  unsigned long GetMinWorkerNum() const;
  unsigned long GetMaxWorkerNum() const;
  unsigned long GetMinFreeWorkerNum() const;
  unsigned long GetMaxFreeWorkerNum() const;
  long GetWorkerTimeout() const;
  unsigned long GetTaskPerWorker() const;
  bool GetIsDaemonize() const;
  // Seconds an accepted connection may stay silent before it reaches a worker; 0: no limit.
  unsigned long GetFirstByteTimeout() const;
  // Worker-pool daemon: accepted connections that may wait for a worker at once; 0: no bound.
  unsigned long GetMaxQueued() const;
  // Worker-pool daemon: milliseconds an accepted connection may wait for a worker; 0: no limit.
  unsigned long GetQueueTimeout() const;
  // The listening socket's backlog as configured; 0: the library's default (1024).
  unsigned long GetListenBacklog() const;
  // Worker-pool daemon: the number of accept loops (pool/accept_loops.h); 0 and 1: the one loop.
  unsigned long GetAcceptLoops() const;
  // Worker-pool daemon, process mode: the number of pool monitor threads, each watching its share of the
  // child-process workers (pool_monitor.h); 0 and 1: the one monitor.
  unsigned long GetMonitorThreads() const;
  // Seconds a stop waits for running tasks before it ends them; 0: at once.
  unsigned long GetStopTimeout() const;
  // Copy every log line to standard error while there is one.
  bool GetLogStderr() const;
  // The syslog identity; empty: the program's name.
  std::string GetLogIdent() const;
  // The unix socket's permission bits, as octal text ("0777").
  std::string GetSockMode() const;
  // The status endpoint's unix socket; empty: no endpoint.
  std::string GetStatusPath() const;
  // The status socket's permission bits, as octal text ("0600").
  std::string GetStatusMode() const;
  // Up to this many tasks more than task_per_worker, drawn per worker.
  unsigned long GetTaskPerWorkerJitter() const;
  // The syslog facility's name ("daemon", "local0", ...); empty: LOG_USER.
  std::string GetLogFacility() const;
  // A limit that is not configured (the process keeps the one it inherited), and "unlimited".
  static constexpr long long kLimitNotSet = -1;
  static constexpr long long kLimitUnlimited = -2;
  // The user and group the daemon serves as once its files exist (name or numeric id; "": unchanged).
  std::string GetUser() const;
  std::string GetGroup() const;
  // The owner and group of the unix socket file, set at bind (name or numeric id; "": those of user and
  // group when set, else the creator's).
  std::string GetSockOwner() const;
  std::string GetSockGroup() const;
  // Set PR_SET_NO_NEW_PRIVS at the start.
  bool GetNoNewPrivs() const;
  // RLIMIT_NOFILE, RLIMIT_CORE, RLIMIT_NPROC set at the start: kLimitNotSet, kLimitUnlimited or the value.
  long long GetRlimitNofile() const;
  long long GetRlimitCore() const;
  long long GetRlimitNproc() const;
  // Worker recycling (0: off): the memory limits in bytes (a number of bytes or a size text such as
  // "64M" in the file), the lifetime and its jitter in seconds.
  uint64_t GetMaxWorkerMemory() const;
  uint64_t GetMaxWorkerMemoryHard() const;
  unsigned long GetMaxWorkerLifetime() const;
  unsigned long GetMaxWorkerLifetimeJitter() const;
  // Restarts without a dropped connection (each off by default): fd_store, the listening socket kept in
  // the supervisor's descriptor store (NOTIFY_SOCKET) and adopted by name at the next start; drain_delay,
  // milliseconds a graceful stop keeps serving while the status socket's GET /ready answers 503 (a number
  // of seconds in the file, or text "500ms", "2s"); reuse_port, SO_REUSEPORT on a TCP listener.
  bool GetFdStore() const;
  unsigned long GetDrainDelayMs() const;
  bool GetReusePort() const;
  // Resource guards (core/resource_guard.h; 0: off). The descriptor levels are a count
  // (GetFdSoftLimit, GetFdHardLimit) or a per-cent of RLIMIT_NOFILE's soft limit at the start ("80%" in
  // the file: GetFdSoftLimitPercent, GetFdHardLimitPercent), never both; the memory levels are bytes (a
  // number of bytes or a size text such as "512M").
  unsigned long GetFdSoftLimit() const;
  unsigned long GetFdSoftLimitPercent() const;
  unsigned long GetFdHardLimit() const;
  unsigned long GetFdHardLimitPercent() const;
  uint64_t GetMemorySoftLimit() const;
  uint64_t GetMemoryHardLimit() const;
  // Hand-off of the listening sockets to a successor program (all off by default): handoff enables it
  // (the library call and the status socket's POST /handoff), handoff_signal adds SIGUSR2 as a trigger,
  // handoff_timeout (30 s) bounds the successor's way to "ready", successor_path ("": the executable this
  // process runs) and successor_args (missing: the arguments this process was started with; a list of
  // strings, the program name first) name the successor.
  bool GetHandoff() const;
  bool GetHandoffSignal() const;
  unsigned long GetHandoffTimeout() const;
  std::string GetSuccessorPath() const;
  std::vector<std::string> GetSuccessorArgs() const;
  bool HasSuccessorArgs() const;
  // Why the configuration is not good, in one line: the file's path with the parse error or the system's
  // error text, the member of the wrong kind, or the missing pid_path. Empty when good.
  std::string GetError() const;
  // The members of the object read that are no key of the configuration, in key order (typos such as
  // "min_workers" among them).
  std::vector<std::string> GetUnknownKeys() const;

 private:
  friend struct DaemonConfigPaths;   // makes the paths absolute (core/config_paths.h)
  friend struct DaemonConfigRaised;  // the bounds the reading raised (core/config_check.h)
  DaemonConfigImpl const& Impl() const;

  DaemonConfigImpl* impl_;
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_DAEMON_CONFIG_H

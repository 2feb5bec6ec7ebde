// The checks a daemon applies to its configuration before it starts, in one place for both server models
// and for the zantdaemon-check program.
//
// CheckConfig() answers what is wrong with a configuration for one server model: warnings (it still
// starts: unknown keys, typos among them, an upper bound below its lower one, which runs as the lower
// one, settings that have no effect for the model or the socket) and errors (it is refused: a
// configuration that is not good, an unknown mode, sock_type or log_facility value, a sock_port above
// 65535, permission bits that are no octal text, two of the files a start creates at one path, the pool
// rules (core/pool_limits.h), recycling and resource-guard levels that contradict each other,
// accept_loops above kMaxAcceptLoops, a user, group, sock_owner or sock_group that does not resolve).
// This list is the one place that says what is refused. Every text names the culprit: the key, its value, the
// kind or range it must have. The files a start creates are the unix socket (sock_type "domain"), the status
// socket and the pid file (both models write one, detached or in the foreground); "one path" is taken after
// resolving their directories (relative paths, ".", "..", symbolic links), lexically where a directory is
// missing.
//
// ReportConfigAtInit() is what each daemon's Init calls: it logs every warning at LOG_WARNING and every
// error at LOG_ERR (plain form, "Configuration warning: ..." / "Configuration error: ..."). A start
// refused here never reaches the socket or the pid file.
//
// CheckStartPaths() adds what only the start itself finds and reports (each daemon logs its own specified
// message there): a unix socket path (sock_path, status_path) that is empty or too long, a directory for
// the sockets or the pid file that does not exist. zantdaemon-check reports them; the daemons' Init does not.
//
// Adding a rule: put it in CheckConfig() (src/core/config_check.cpp) as an error when the daemons must refuse
// the configuration, as a warning when they start anyway. Both Inits and zantdaemon-check pick it up.
//
// Stateless (CheckConfig reads the working directory and resolves directories, nothing else); any
// thread.
#ifndef ZANTDAEMON_INTERNAL_CONFIG_CHECK_H
#define ZANTDAEMON_INTERNAL_CONFIG_CHECK_H

#include <string>
#include <vector>

#include "daemon_config.h"

namespace zantdaemon {
namespace config {

// accept_loops above this is refused.
constexpr unsigned long kMaxAcceptLoops = 64;
// monitor_threads above this is refused.
constexpr unsigned long kMaxMonitorThreads = 64;

// The server model that will read the configuration: each accepts other modes.
enum class ServerModel {
  kWorkerPool,  // SocketDaemon: mode "prefork" (child processes) or "worker" (threads)
  kPrefork,     // SocketProcessManager: mode "prefork" only
};

struct ConfigReport {
  std::vector<std::string> warnings;
  std::vector<std::string> errors;

  // The daemons refuse a configuration with any error.
  bool Refused() const { return !errors.empty(); }
};

// An upper bound the reading raised to its lower bound (max_worker below min_worker, max_free_worker
// below min_free_worker): the key and value given, and the key and value it was taken as.
struct RaisedBound {
  char const* key;
  unsigned long given;
  char const* lowerKey;
  unsigned long taken;
};

// The bounds DaemonConfig raised while reading, in reading order (defined in daemon_config.cpp).
std::vector<RaisedBound> RaisedBounds(DaemonConfig const& config);

// Every key the configuration reads, in reading order: the keys of the one table that drives the
// reading (defined in daemon_config.cpp).
std::vector<std::string> KnownKeys();
// Whether key is one the configuration reads (DaemonConfig::GetUnknownKeys() names the others).
bool IsKnownKey(std::string const& key);

// One setting as the reading left it, for zantdaemon-check's listing: the key, its value in the file's
// notation (text quoted, "(inherited)" for a limit not set, sizes in bytes, drain_delay in ms), and the
// key whose value it is raised to when smaller ("" for none).
struct SettingAsRead {
  std::string key;
  std::string value;
  std::string raisedTo;
};
// Every key's setting, in reading order (defined in daemon_config.cpp).
std::vector<SettingAsRead> SettingsAsRead(DaemonConfig const& config);

// The socket types a configuration may name: "domain" (a unix-domain socket at sock_path) and "tcp"
// (IPv4 at sock_addr:sock_port).
bool IsKnownSockType(std::string const& sockType);

// Permission bits as octal text: one to four octal digits, with or without a leading 0 ("0660", "660",
// "0777"). Answers false, leaving bits unchanged, for anything else.
bool ParsePermissionBits(std::string const& text, unsigned& bits);

ConfigReport CheckConfig(DaemonConfig const& config, ServerModel model);

// Logs CheckConfig()'s findings as described above and answers them; the daemon may start when the
// report is not Refused().
ConfigReport ReportConfigAtInit(DaemonConfig const& config, ServerModel model);

// Appends the findings only the start reports (see above) to report.errors.
void CheckStartPaths(DaemonConfig const& config, ConfigReport& report);

}  // namespace config
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_CONFIG_CHECK_H

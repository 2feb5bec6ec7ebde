// The configuration checks shared by both daemons' Init and zantdaemon-check.
#include "core/config_check.h"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/config_paths.h"
#include "core/listen_backlog.h"
#include "core/log.h"
#include "core/pool_limits.h"
#include "core/process_identity.h"
#include "core/privileges.h"
#include "core/resource_guard.h"
#include "core/socket_setup.h"

namespace zantdaemon {
namespace config {

namespace {

// Edits (insertions, deletions, substitutions) that turn a into b.
std::size_t EditDistance(std::string const& a, std::string const& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known key a typo most likely meant (at most two edits away), or nothing.
std::string NearestKnownKey(std::string const& key) {
  std::string nearest;
  std::size_t best = 3;
  for (std::string const& known : KnownKeys()) {
    std::size_t distance = EditDistance(key, known);
    if (distance < best) {
      best = distance;
      nearest = known;
    }
  }
  return nearest;
}

std::string Quoted(std::string const& text) {
  return "\"" + text + "\"";
}

void CheckUnknownKeys(DaemonConfig const& config, ConfigReport& report) {
  for (std::string const& key : config.GetUnknownKeys()) {
    std::string text = "unknown key " + Quoted(key) + " is ignored";
    std::string nearest = NearestKnownKey(key);
    if (!nearest.empty()) text += " (did you mean " + Quoted(nearest) + "?)";
    report.warnings.push_back(text);
  }
}

// The reading takes an upper bound below its lower one as the lower one; say so, and what runs.
void CheckRaisedBounds(DaemonConfig const& config, ConfigReport& report) {
  for (RaisedBound const& raised : RaisedBounds(config)) {
    report.warnings.push_back(std::string(raised.key) + " " + std::to_string(raised.given) + " is below " +
                              raised.lowerKey + " " + std::to_string(raised.taken) + ": " + raised.key +
                              " taken as " + std::to_string(raised.taken));
  }
}

// A TCP port has 16 bits: a larger number would be cut to another port at bind.
void CheckPort(DaemonConfig const& config, ConfigReport& report) {
  constexpr long kMaxPort = 65535;
  if (config.GetSockPort() > kMaxPort) {
    report.errors.push_back("sock_port " + std::to_string(config.GetSockPort()) +
                            " is no TCP port: it must be in 0..65535");
  }
}

// path absolute, without empty, "." and ".." components (taken lexically).
std::string Normalized(std::string const& path) {
  std::vector<std::string> parts;
  std::string const absolute = AbsolutePath(path);
  for (std::size_t begin = 0; begin <= absolute.size();) {
    std::size_t end = absolute.find('/', begin);
    if (end == std::string::npos) end = absolute.size();
    std::string const part = absolute.substr(begin, end - begin);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    begin = end + 1;
  }
  std::string normalized;
  for (std::string const& part : parts) normalized += "/" + part;
  return normalized.empty() ? "/" : normalized;
}

// The file path names: its directory resolved when it exists (symbolic links, ".."), else taken lexically.
std::string FileOf(std::string const& path) {
  std::string const normalized = Normalized(path);
  std::size_t const slash = normalized.rfind('/');
  std::string const directory = slash == 0 ? "/" : normalized.substr(0, slash);
  char resolved[PATH_MAX];
  if (realpath(directory.c_str(), resolved) == nullptr) return normalized;
  std::string file(resolved);
  if (file.back() != '/') file += '/';
  return file + normalized.substr(slash + 1);
}

// The files a start creates: the unix socket, the pid file (both models, detached or in the foreground)
// and the status socket. Two of them at one path make the start fail at the second.
void CheckPathsDiffer(DaemonConfig const& config, ConfigReport& report) {
  std::vector<std::pair<char const*, std::string>> files;
  if (config.GetSockType() == "domain" && !config.GetSockPath().empty()) {
    files.emplace_back("sock_path", config.GetSockPath());
  }
  if (!config.GetPidPath().empty()) {
    files.emplace_back("pid_path", config.GetPidPath());
  }
  if (!config.GetStatusPath().empty()) files.emplace_back("status_path", config.GetStatusPath());
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (std::size_t j = i + 1; j < files.size(); ++j) {
      std::string const file = FileOf(files[i].second);
      if (file != FileOf(files[j].second)) continue;
      bool const spelledAlike = files[i].second == file && files[j].second == file;
      report.errors.push_back(std::string(files[j].first) + " " + Quoted(files[j].second) +
                              " names the same file as " + files[i].first + " " + Quoted(files[i].second) +
                              (spelledAlike ? "" : " (" + Quoted(file) + ")") + ": each needs a path of its own");
    }
  }
}

void CheckMode(DaemonConfig const& config, ServerModel model, ConfigReport& report) {
  std::string const mode = config.GetMode();
  if (model == ServerModel::kPrefork) {
    if (mode != "prefork") {
      report.errors.push_back("mode " + Quoted(mode) +
                              " is not supported by the prefork manager: it takes \"prefork\"");
    }
  } else if (mode != "prefork" && mode != "worker") {
    report.errors.push_back("mode " + Quoted(mode) +
                            " is not supported by the worker-pool daemon: it takes \"prefork\" or \"worker\"");
  }
}

// Thread workers are never replaced after a number of tasks: a quota set for them would silently mean
// nothing (a handler that leaks grows the daemon for ever). The daemon starts; the warning says so.
void CheckThreadWorkerQuota(DaemonConfig const& config, ServerModel model, ConfigReport& report) {
  if (model != ServerModel::kWorkerPool || config.GetMode() != "worker" || config.GetTaskPerWorker() == 0) return;
  report.warnings.push_back("task_per_worker " + std::to_string(config.GetTaskPerWorker()) +
                            " has no effect with mode \"worker\": thread workers are never replaced after a "
                            "number of tasks (child-process workers, mode \"prefork\", are)");
}

// Admission: the worker-pool daemon's queue bounds mean nothing to the prefork manager, whose queue is
// the kernel's backlog; a backlog above net.core.somaxconn is cut to it by listen(2) without a word.
void CheckAdmission(DaemonConfig const& config, ServerModel model, ConfigReport& report) {
  if (model == ServerModel::kPrefork) {
    if (config.GetMaxQueued() != 0) {
      report.warnings.push_back("max_queued " + std::to_string(config.GetMaxQueued()) +
                                " has no effect with the prefork manager: its queue is the kernel's listen "
                                "backlog (listen_backlog)");
    }
    if (config.GetQueueTimeout() != 0) {
      report.warnings.push_back("queue_timeout " + std::to_string(config.GetQueueTimeout()) +
                                " has no effect with the prefork manager: its children take connections "
                                "from the kernel's listen backlog themselves");
    }
  }
  long const limit = io::KernelListenBacklogLimit();
  if (config.GetListenBacklog() != 0 && limit > 0 && config.GetListenBacklog() > static_cast<unsigned long>(limit)) {
    report.warnings.push_back("listen_backlog " + std::to_string(config.GetListenBacklog()) +
                              " is above net.core.somaxconn " + std::to_string(limit) +
                              ": the kernel takes " + std::to_string(limit) +
                              " (raise it with sysctl net.core.somaxconn)");
  }
}

// Port sharing is a TCP option: a unix socket's path belongs to one listener, so reuse_port means
// nothing there. The daemon starts; the warning says so.
void CheckPortSharing(DaemonConfig const& config, ConfigReport& report) {
  if (!config.GetReusePort() || config.GetSockType() != "domain") return;
  report.warnings.push_back("reuse_port has no effect with sock_type \"domain\": only TCP listeners share a port "
                            "(a unix socket's path names one listener)");
}

void CheckPermissionBits(char const* key, std::string const& text, ConfigReport& report) {
  unsigned bits = 0;
  if (!ParsePermissionBits(text, bits)) {
    report.errors.push_back(std::string(key) + " " + Quoted(text) +
                            " is no permission bits: it must be octal text such as \"0660\"");
  }
}

// A directory that does not exist makes the later create fail; its error text says so.
void CheckParentDirectory(char const* key, std::string const& path, ConfigReport& report) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;  // the working directory
  std::string const directory = slash == 0 ? "/" : path.substr(0, slash);
  struct stat info;
  if (stat(directory.c_str(), &info) != 0) {
    report.errors.push_back(std::string(key) + " " + Quoted(path) + ": directory " + Quoted(directory) + ": " +
                            std::strerror(errno));
  } else if (!S_ISDIR(info.st_mode)) {
    report.errors.push_back(std::string(key) + " " + Quoted(path) + ": " + Quoted(directory) + " is not a directory");
  }
}

// The recycling limits that contradict each other, or that a worker could never keep.
void CheckRecycling(DaemonConfig const& config, ConfigReport& report) {
  uint64_t const soft = config.GetMaxWorkerMemory();
  uint64_t const hard = config.GetMaxWorkerMemoryHard();
  if (soft != 0 && hard != 0 && hard <= soft) {
    report.errors.push_back("max_worker_memory_hard " + std::to_string(hard) + " is not above max_worker_memory " +
                            std::to_string(soft) + ": the hard limit must leave room to finish a task");
  }
  constexpr uint64_t kSmallest = uint64_t{1} << 20;
  if ((soft != 0 && soft < kSmallest) || (hard != 0 && hard < kSmallest)) {
    report.errors.push_back("max_worker_memory " + std::to_string(soft) + " / max_worker_memory_hard " +
                            std::to_string(hard) + ": below 1M no worker could start (sizes are bytes unless a unit follows: \"64M\")");
  }
  unsigned long const lifetime = config.GetMaxWorkerLifetime();
  unsigned long const jitter = config.GetMaxWorkerLifetimeJitter();
  if (lifetime == 0 && jitter != 0) {
    report.warnings.push_back("max_worker_lifetime_jitter " + std::to_string(jitter) +
                              " without max_worker_lifetime has no effect");
  } else if (lifetime != 0 && jitter >= lifetime) {
    report.warnings.push_back("max_worker_lifetime_jitter " + std::to_string(jitter) + " is not below max_worker_lifetime " +
                              std::to_string(lifetime) + ": lifetimes are drawn from 1 s up");
  }
}

// The resource guards: each soft level below its hard level, and a descriptor level the process can reach.
void CheckResourceGuards(DaemonConfig const& config, ServerModel model, ConfigReport& report) {
  bool const fdLevels = config.GetFdSoftLimit() != 0 || config.GetFdSoftLimitPercent() != 0 ||
                        config.GetFdHardLimit() != 0 || config.GetFdHardLimitPercent() != 0;
  if (model == ServerModel::kPrefork && fdLevels) {
    report.warnings.push_back("fd_soft_limit / fd_hard_limit have no effect with the prefork manager: each child "
                              "serves one connection at a time from its own descriptor table (the memory levels apply)");
  }
  long long const configured = config.GetRlimitNofile();
  std::uint64_t const nofile = configured >= 0 ? static_cast<std::uint64_t>(configured)
                               : configured == DaemonConfig::kLimitUnlimited ? UINT64_MAX
                                                                             : ResourceGuard::NofileLimit();
  ResourceGuard::Levels const levels = ResourceGuard::LevelsOf(config, nofile);
  if (levels.fdSoft != 0 && levels.fdHard != 0 && levels.fdSoft >= levels.fdHard) {
    report.errors.push_back("fd_soft_limit " + std::to_string(levels.fdSoft) + " is not below fd_hard_limit " +
                            std::to_string(levels.fdHard) + " (descriptors)");
  }
  if (levels.memorySoft != 0 && levels.memoryHard != 0 && levels.memorySoft >= levels.memoryHard) {
    report.errors.push_back("memory_soft_limit " + std::to_string(levels.memorySoft) + " is not below memory_hard_limit " +
                            std::to_string(levels.memoryHard) + " (bytes)");
  }
  for (auto const& level : {std::make_pair("fd_soft_limit", levels.fdSoft), std::make_pair("fd_hard_limit", levels.fdHard)}) {
    if (level.second != 0 && nofile != UINT64_MAX && level.second >= nofile) {
      report.warnings.push_back(std::string(level.first) + " " + std::to_string(level.second) +
                                " is not below RLIMIT_NOFILE " + std::to_string(nofile) +
                                ": descriptors run out before it is reached");
    }
  }
  bool const percent = config.GetFdSoftLimitPercent() != 0 || config.GetFdHardLimitPercent() != 0;
  if (percent && nofile == UINT64_MAX) {
    report.warnings.push_back("fd_soft_limit / fd_hard_limit as a per-cent have no effect without a RLIMIT_NOFILE "
                              "limit (rlimit_nofile \"unlimited\")");
  }
}

}  // namespace

bool IsKnownKey(std::string const& key) {
  static std::vector<std::string> const known = KnownKeys();
  return std::find(known.begin(), known.end(), key) != known.end();
}

bool IsKnownSockType(std::string const& sockType) {
  return sockType == "domain" || sockType == "tcp";
}

bool ParsePermissionBits(std::string const& text, unsigned& bits) {
  std::string digits = text.size() > 1 && text[0] == '0' ? text.substr(1) : text;
  if (digits.empty() || digits.size() > 4) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '7') return false;
    value = value * 8 + static_cast<unsigned>(c - '0');
  }
  bits = value;
  return true;
}

// The parallel accept loops belong to the worker-pool daemon; the prefork manager's children accept on
// the shared socket themselves.
void CheckAcceptLoops(DaemonConfig const& config, ServerModel model, ConfigReport& report) {
  unsigned long const loops = config.GetAcceptLoops();
  if (loops > kMaxAcceptLoops) {
    report.errors.push_back("accept_loops " + std::to_string(loops) + " is above " +
                            std::to_string(kMaxAcceptLoops));
  } else if (model == ServerModel::kPrefork && loops > 1) {
    report.warnings.push_back("accept_loops " + std::to_string(loops) +
                              " has no effect with the prefork manager: its children accept on the shared "
                              "socket themselves");
  }
}

// The monitor's shares belong to the worker-pool daemon's child-process workers: thread workers free
// themselves, and the prefork manager's children need no monitor to be handed work.
void CheckMonitorThreads(DaemonConfig const& config, ServerModel model, ConfigReport& report) {
  unsigned long const monitors = config.GetMonitorThreads();
  if (monitors > kMaxMonitorThreads) {
    report.errors.push_back("monitor_threads " + std::to_string(monitors) + " is above " +
                            std::to_string(kMaxMonitorThreads));
  } else if (monitors > 1 && (model == ServerModel::kPrefork || config.GetMode() != "prefork")) {
    report.warnings.push_back("monitor_threads " + std::to_string(monitors) +
                              " has no effect but with the worker-pool daemon's child-process workers "
                              "(\"mode\": \"prefork\")");
  }
}

ConfigReport CheckConfig(DaemonConfig const& config, ServerModel model) {
  ConfigReport report;
  CheckUnknownKeys(config, report);
  CheckRaisedBounds(config, report);
  if (!config.IsGood()) report.errors.push_back(config.GetError());
  CheckMode(config, model, report);
  CheckThreadWorkerQuota(config, model, report);
  CheckAdmission(config, model, report);
  CheckPortSharing(config, report);
  CheckAcceptLoops(config, model, report);
  CheckMonitorThreads(config, model, report);
  if (!IsKnownSockType(config.GetSockType())) {
    report.errors.push_back("sock_type " + Quoted(config.GetSockType()) + " is neither \"domain\" nor \"tcp\"");
  }
  CheckPort(config, report);
  CheckRecycling(config, report);
  CheckResourceGuards(config, model, report);
  CheckPermissionBits("sock_mode", config.GetSockMode(), report);
  CheckPermissionBits("status_mode", config.GetStatusMode(), report);
  if (config.IsGood()) CheckPathsDiffer(config, report);
  int facility = 0;
  std::string const facilityName = config.GetLogFacility();
  if (!facilityName.empty() && !identity::FacilityFromName(facilityName, facility)) {
    report.errors.push_back("log_facility " + Quoted(facilityName) + " is no syslog facility: it takes " +
                            identity::FacilityNames());
  }
  // Both models: the prefork manager would fork min_worker children at its start, however many.
  std::string const poolError = worker::PoolSizeError(config);
  if (!poolError.empty()) report.errors.push_back("Invalid pool size: " + poolError);
  // user, group, sock_owner, sock_group: a name that does not resolve would fail the drop at the start.
  if (config.IsGood()) {
    for (std::string const& error : privileges::ConfigErrors(config)) report.errors.push_back(error);
  }
  return report;
}

ConfigReport ReportConfigAtInit(DaemonConfig const& config, ServerModel model) {
  ConfigReport report = CheckConfig(config, model);
  for (std::string const& warning : report.warnings) {
    ZD_LOG_PLAIN(LOG_WARNING, "Configuration warning: %s", warning.c_str());
  }
  for (std::string const& error : report.errors) {
    ZD_LOG_PLAIN(LOG_ERR, "Configuration error: %s", error.c_str());
  }
  return report;
}

void CheckStartPaths(DaemonConfig const& config, ConfigReport& report) {
  if (config.GetSockType() == "domain") {
    std::string const path = config.GetSockPath();
    if (path.empty()) {
      report.errors.push_back("sock_path is empty: a \"domain\" socket needs a path");
    } else if (!io::DomainSocketPathFits(path)) {
      report.errors.push_back("sock_path " + Quoted(path) + " is longer than a unix socket address allows (107 bytes)");
    } else {
      CheckParentDirectory("sock_path", path, report);
    }
  }
  if (!config.GetPidPath().empty()) CheckParentDirectory("pid_path", config.GetPidPath(), report);
  std::string const statusPath = config.GetStatusPath();
  if (!statusPath.empty()) {
    if (!io::DomainSocketPathFits(statusPath)) {
      report.errors.push_back("status_path " + Quoted(statusPath) +
                              " is longer than a unix socket address allows (107 bytes)");
    } else {
      CheckParentDirectory("status_path", statusPath, report);
    }
  }
}

}  // namespace config
}  // namespace zantdaemon

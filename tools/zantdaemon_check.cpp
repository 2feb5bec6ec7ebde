// zantdaemon-check: reads a daemon configuration file exactly as the daemons do and says whether they
// would start with it.
//
//   zantdaemon-check [--server=worker-pool|prefork] CONFIG_FILE
//
// Standard output: every setting as read, defaults and raised bounds marked. Standard error: every
// warning and error, one per line ("warning: ...", "error: ..."), then a verdict. Without --server the
// configuration must suit every server model that accepts its mode ("worker" only the worker-pool
// daemon, "prefork" both).
//
// Exit status: 0 when the daemons would start with it (warnings allowed), 1 when they would refuse it,
// 2 for a wrong command line.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "daemon_config.h"
#include "internal/config_check.h"
#include "internal/privileges.h"
#include "json/value.h"

namespace {

using zantdaemon::DaemonConfig;
using zantdaemon::config::ConfigReport;
using zantdaemon::config::ServerModel;

constexpr int kAccepted = 0;
constexpr int kRefused = 1;
constexpr int kUsage = 2;

std::string Quoted(std::string const& text) {
  return "\"" + text + "\"";
}

struct Setting {
  char const* key;
  std::function<std::string(DaemonConfig const&)> value;
  // The key whose value this one is raised to when it is smaller; null for none.
  char const* raisedTo;
};

std::string Number(unsigned long n) {
  return std::to_string(n);
}

std::string Bool(bool b) {
  return b ? "true" : "false";
}

// A resource guard's descriptor level: a count, or the per-cent of RLIMIT_NOFILE as the file gives it.
std::string FdLevel(unsigned long count, unsigned long percent) {
  return percent != 0 ? Quoted(std::to_string(percent) + "%") : std::to_string(count);
}

std::string Limit(long long value) {
  if (value == DaemonConfig::kLimitNotSet) return "(inherited)";
  if (value == DaemonConfig::kLimitUnlimited) return Quoted("unlimited");
  return std::to_string(value);
}

// In reading order, as the getters answer them.
std::vector<Setting> const& Settings() {
  static std::vector<Setting> const settings = {
      {"sock_type", [](DaemonConfig const& c) { return Quoted(c.GetSockType()); }, nullptr},
      {"sock_path", [](DaemonConfig const& c) { return Quoted(c.GetSockPath()); }, nullptr},
      {"sock_addr", [](DaemonConfig const& c) { return Quoted(c.GetSockAddr()); }, nullptr},
      {"sock_port", [](DaemonConfig const& c) { return std::to_string(c.GetSockPort()); }, nullptr},
      {"pid_path", [](DaemonConfig const& c) { return Quoted(c.GetPidPath()); }, nullptr},
      {"mode", [](DaemonConfig const& c) { return Quoted(c.GetMode()); }, nullptr},
      {"min_worker", [](DaemonConfig const& c) { return Number(c.GetMinWorkerNum()); }, nullptr},
      {"max_worker", [](DaemonConfig const& c) { return Number(c.GetMaxWorkerNum()); }, "min_worker"},
      {"min_free_worker", [](DaemonConfig const& c) { return Number(c.GetMinFreeWorkerNum()); }, nullptr},
      {"max_free_worker", [](DaemonConfig const& c) { return Number(c.GetMaxFreeWorkerNum()); }, "min_free_worker"},
      {"worker_timeout", [](DaemonConfig const& c) { return std::to_string(c.GetWorkerTimeout()); }, nullptr},
      {"task_per_worker", [](DaemonConfig const& c) { return Number(c.GetTaskPerWorker()); }, nullptr},
      {"daemonize", [](DaemonConfig const& c) { return Bool(c.GetIsDaemonize()); }, nullptr},
      {"first_byte_timeout", [](DaemonConfig const& c) { return Number(c.GetFirstByteTimeout()); }, nullptr},
      {"stop_timeout", [](DaemonConfig const& c) { return Number(c.GetStopTimeout()); }, nullptr},
      {"log_stderr", [](DaemonConfig const& c) { return Bool(c.GetLogStderr()); }, nullptr},
      {"log_ident", [](DaemonConfig const& c) { return Quoted(c.GetLogIdent()); }, nullptr},
      {"sock_mode", [](DaemonConfig const& c) { return Quoted(c.GetSockMode()); }, nullptr},
      {"status_path", [](DaemonConfig const& c) { return Quoted(c.GetStatusPath()); }, nullptr},
      {"status_mode", [](DaemonConfig const& c) { return Quoted(c.GetStatusMode()); }, nullptr},
      {"task_per_worker_jitter", [](DaemonConfig const& c) { return Number(c.GetTaskPerWorkerJitter()); }, nullptr},
      {"log_facility",
       [](DaemonConfig const& c) { return Quoted(c.GetLogFacility().empty() ? "user" : c.GetLogFacility()); }, nullptr},
      {"user", [](DaemonConfig const& c) { return Quoted(c.GetUser()); }, nullptr},
      {"group", [](DaemonConfig const& c) { return Quoted(c.GetGroup()); }, nullptr},
      {"sock_owner", [](DaemonConfig const& c) { return Quoted(c.GetSockOwner()); }, nullptr},
      {"sock_group", [](DaemonConfig const& c) { return Quoted(c.GetSockGroup()); }, nullptr},
      {"no_new_privs", [](DaemonConfig const& c) { return Bool(c.GetNoNewPrivs()); }, nullptr},
      {"rlimit_nofile", [](DaemonConfig const& c) { return Limit(c.GetRlimitNofile()); }, nullptr},
      {"rlimit_core", [](DaemonConfig const& c) { return Limit(c.GetRlimitCore()); }, nullptr},
      {"rlimit_nproc", [](DaemonConfig const& c) { return Limit(c.GetRlimitNproc()); }, nullptr},
      {"max_worker_memory", [](DaemonConfig const& c) { return std::to_string(c.GetMaxWorkerMemory()) + " bytes"; }, nullptr},
      {"max_worker_memory_hard", [](DaemonConfig const& c) { return std::to_string(c.GetMaxWorkerMemoryHard()) + " bytes"; }, nullptr},
      {"max_worker_lifetime", [](DaemonConfig const& c) { return Number(c.GetMaxWorkerLifetime()); }, nullptr},
      {"max_worker_lifetime_jitter", [](DaemonConfig const& c) { return Number(c.GetMaxWorkerLifetimeJitter()); }, nullptr},
      {"max_queued", [](DaemonConfig const& c) { return Number(c.GetMaxQueued()); }, nullptr},
      {"queue_timeout", [](DaemonConfig const& c) { return Number(c.GetQueueTimeout()); }, nullptr},
      {"listen_backlog", [](DaemonConfig const& c) { return Number(c.GetListenBacklog()); }, nullptr},
      {"fd_store", [](DaemonConfig const& c) { return Bool(c.GetFdStore()); }, nullptr},
      {"drain_delay", [](DaemonConfig const& c) { return Number(c.GetDrainDelayMs()) + " ms"; }, nullptr},
      {"reuse_port", [](DaemonConfig const& c) { return Bool(c.GetReusePort()); }, nullptr},
      {"fd_soft_limit", [](DaemonConfig const& c) { return FdLevel(c.GetFdSoftLimit(), c.GetFdSoftLimitPercent()); }, nullptr},
      {"fd_hard_limit", [](DaemonConfig const& c) { return FdLevel(c.GetFdHardLimit(), c.GetFdHardLimitPercent()); }, nullptr},
      {"memory_soft_limit", [](DaemonConfig const& c) { return std::to_string(c.GetMemorySoftLimit()) + " bytes"; }, nullptr},
      {"memory_hard_limit", [](DaemonConfig const& c) { return std::to_string(c.GetMemoryHardLimit()) + " bytes"; }, nullptr},
      {"accept_loops", [](DaemonConfig const& c) { return Number(c.GetAcceptLoops()); }, nullptr},
      {"handoff", [](DaemonConfig const& c) { return Bool(c.GetHandoff()); }, nullptr},
      {"handoff_signal", [](DaemonConfig const& c) { return Bool(c.GetHandoffSignal()); }, nullptr},
      {"handoff_timeout", [](DaemonConfig const& c) { return Number(c.GetHandoffTimeout()); }, nullptr},
      {"successor_path", [](DaemonConfig const& c) { return Quoted(c.GetSuccessorPath()); }, nullptr},
      {"successor_args",
       [](DaemonConfig const& c) {
         std::string list;
         for (std::string const& arg : c.GetSuccessorArgs()) list += (list.empty() ? "" : " ") + Quoted(arg);
         return c.HasSuccessorArgs() ? "[" + list + "]" : std::string("(the start's own)");
       },
       nullptr},
      {"monitor_threads", [](DaemonConfig const& c) { return Number(c.GetMonitorThreads()); }, nullptr},
  };
  return settings;
}

// What the file said for a setting whose value differs from the one read, or why it has that value.
std::string Annotation(Setting const& setting, Json::Value const& file, std::string const& value) {
  if (!file.isMember(setting.key)) return "(default)";
  Json::Value const given = file.get(setting.key, Json::Value());
  if (setting.raisedTo != nullptr && given.isUInt() && std::to_string(given.asUInt()) != value) {
    return std::string("(raised from ") + std::to_string(given.asUInt()) + " to " + setting.raisedTo + ")";
  }
  return "";
}

// A member of the wrong kind stops the reading (its error starts with the quoted key): the settings
// after it keep the values before reading.
bool ReadingStoppedAt(DaemonConfig const& config, Setting const& setting) {
  return config.GetError().rfind(Quoted(setting.key) + " must be ", 0) == 0;
}

void PrintSettings(std::string const& path, DaemonConfig const& config) {
  Json::Value file;
  if (!file.fromFile(path) || !file.isObject()) return;  // the errors say why; nothing was read
  std::printf("%s, as read:\n", path.c_str());
  bool stopped = false;
  for (Setting const& setting : Settings()) {
    std::string const value = setting.value(config);
    if (ReadingStoppedAt(config, setting)) stopped = true;
    std::string const note = stopped ? "(not read)" : Annotation(setting, file, value);
    std::printf("  %-24s %s%s%s\n", setting.key, value.c_str(), note.empty() ? "" : "  ", note.c_str());
  }
}

// The models that must accept the configuration.
std::vector<ServerModel> ModelsFor(DaemonConfig const& config, std::string const& server) {
  if (server == "worker-pool") return {ServerModel::kWorkerPool};
  if (server == "prefork") return {ServerModel::kPrefork};
  if (config.GetMode() == "worker") return {ServerModel::kWorkerPool};
  return {ServerModel::kWorkerPool, ServerModel::kPrefork};
}

char const* NameOf(ServerModel model) {
  return model == ServerModel::kPrefork ? "the prefork manager" : "the worker-pool daemon";
}

void AddOnce(std::vector<std::string>& list, std::string const& text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

int Usage() {
  std::fprintf(stderr, "usage: zantdaemon-check [--server=worker-pool|prefork] CONFIG_FILE\n");
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    std::string const arg = argv[i];
    if (arg.rfind("--server=", 0) == 0) {
      server = arg.substr(std::strlen("--server="));
      if (server != "worker-pool" && server != "prefork") return Usage();
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return kAccepted;
    } else if (!path.empty() || (!arg.empty() && arg[0] == '-')) {
      return Usage();
    } else {
      path = arg;
    }
  }
  if (path.empty()) return Usage();

  DaemonConfig const config(path);
  PrintSettings(path, config);
  // What the start would do with the privileges and limits (names resolved here, as the start will).
  std::vector<std::string> const start = config.IsGood() ? zantdaemon::privileges::DescribeStart(config)
                                                         : std::vector<std::string>();
  if (!start.empty()) std::printf("the start would:\n");
  for (std::string const& line : start) std::printf("  %s\n", line.c_str());
  std::fflush(stdout);  // the settings before the findings, also when both streams go to one pipe

  ConfigReport all;
  std::vector<ServerModel> const models = ModelsFor(config, server);
  for (ServerModel model : models) {
    ConfigReport const report = zantdaemon::config::CheckConfig(config, model);
    for (std::string const& warning : report.warnings) AddOnce(all.warnings, warning);
    for (std::string const& error : report.errors) AddOnce(all.errors, error);
  }
  if (config.IsGood()) zantdaemon::config::CheckStartPaths(config, all);

  for (std::string const& warning : all.warnings) std::fprintf(stderr, "warning: %s\n", warning.c_str());
  for (std::string const& error : all.errors) std::fprintf(stderr, "error: %s\n", error.c_str());
  std::string servers = NameOf(models.front());
  if (models.size() > 1) servers += std::string(" and ") + NameOf(models.back());
  if (all.Refused()) {
    std::fprintf(stderr, "%s: refused by %s\n", path.c_str(), servers.c_str());
    return kRefused;
  }
  std::fprintf(stderr, "%s: accepted by %s%s\n", path.c_str(), servers.c_str(),
               all.warnings.empty() ? "" : " (with warnings)");
  return kAccepted;
}

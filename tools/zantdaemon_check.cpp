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
#include <string>
#include <vector>

#include "daemon_config.h"
#include "core/config_check.h"
#include "core/privileges.h"
#include "json/value.h"

namespace {

using zantdaemon::DaemonConfig;
using zantdaemon::config::ConfigReport;
using zantdaemon::config::ServerModel;
using zantdaemon::config::SettingAsRead;

constexpr int kAccepted = 0;
constexpr int kRefused = 1;
constexpr int kUsage = 2;

std::string Quoted(std::string const& text) {
  return "\"" + text + "\"";
}

// What the file said for a setting whose value differs from the one read, or why it has that value.
std::string Annotation(SettingAsRead const& setting, Json::Value const& file) {
  if (!file.isMember(setting.key.c_str())) return "(default)";
  Json::Value const given = file.get(setting.key.c_str(), Json::Value());
  if (!setting.raisedTo.empty() && given.isUInt() && std::to_string(given.asUInt()) != setting.value) {
    return std::string("(raised from ") + std::to_string(given.asUInt()) + " to " + setting.raisedTo + ")";
  }
  return "";
}

// A member of the wrong kind stops the reading (its error starts with the quoted key): the settings
// after it keep the values before reading.
bool ReadingStoppedAt(DaemonConfig const& config, SettingAsRead const& setting) {
  return config.GetError().rfind(Quoted(setting.key) + " must be ", 0) == 0;
}

void PrintSettings(std::string const& path, DaemonConfig const& config) {
  Json::Value file;
  if (!file.fromFile(path) || !file.isObject()) return;  // the errors say why; nothing was read
  std::printf("%s, as read:\n", path.c_str());
  bool stopped = false;
  // In reading order, as the reading left them.
  for (SettingAsRead const& setting : zantdaemon::config::SettingsAsRead(config)) {
    if (ReadingStoppedAt(config, setting)) stopped = true;
    std::string const note = stopped ? "(not read)" : Annotation(setting, file);
    std::printf("  %-24s %s%s%s\n", setting.key.c_str(), setting.value.c_str(), note.empty() ? "" : "  ", note.c_str());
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

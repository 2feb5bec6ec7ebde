// zantdaemon-status: prints a running server's status page, read from its status socket.
//
//   zantdaemon-status [--json|--metrics] STATUS_SOCKET_PATH
//
// Without an option: a summary of the server, its pool and its counters, then one line per worker (id,
// pid, state, tasks served, age of the current task, time since its last change). --json prints the
// JSON snapshot as served, --metrics the metrics text.
//
// Exit status: 0 when the server answered, 1 when it did not (the reason on standard error), 2 for a
// wrong command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/status_endpoint.h"
#include "json/value.h"
#include "server_status.h"

namespace {

constexpr int kAnswered = 0;
constexpr int kNoAnswer = 1;
constexpr int kUsage = 2;
constexpr std::chrono::seconds kTimeout{5};

int Usage() {
  fprintf(stderr, "usage: zantdaemon-status [--json|--metrics] STATUS_SOCKET_PATH\n");
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  std::string option;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--json") == 0 || strcmp(argv[i], "--metrics") == 0) {
      option = argv[i];
    } else if (argv[i][0] == '-' || !path.empty()) {
      return Usage();
    } else {
      path = argv[i];
    }
  }
  if (path.empty()) return Usage();

  int code = 0;
  std::string body;
  std::string error;
  std::string const target = option == "--metrics" ? "/metrics" : "/status";
  if (!zantdaemon::status::FetchStatus(path, target, kTimeout, code, body, error)) {
    fprintf(stderr, "zantdaemon-status: %s\n", error.c_str());
    return kNoAnswer;
  }
  if (code != 200) {
    fprintf(stderr, "zantdaemon-status: the server answered %d: %s", code, body.c_str());
    return kNoAnswer;
  }
  if (!option.empty()) {
    fputs(body.c_str(), stdout);
    return kAnswered;
  }
  Json::Value json;
  zantdaemon::ServerStatus status;
  if (!json.fromString(body) || !zantdaemon::StatusFromJson(json, status)) {
    fprintf(stderr, "zantdaemon-status: the server's answer is not a status snapshot\n");
    return kNoAnswer;
  }
  fputs(zantdaemon::FormatStatusTable(status).c_str(), stdout);
  return kAnswered;
}

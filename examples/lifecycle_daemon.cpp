// The smallest daemon: DaemonBase with a main loop that sleeps until a stop signal.
//
//   lifecycle_daemon [config.json]
//
// Without an argument it runs on an embedded default configuration whose pid file lies in
// $ZANTDAEMON_DEMO_DIR (default /tmp/zantdaemon-demo). On SIGTERM/SIGINT its kill callback leaves a
// "stopped-by-<signal>" file next to the pid file.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <zantdaemon.h>

namespace {

std::string g_demoDir;

class LifecycleDaemon : public zantdaemon::DaemonBase {
 public:
  using DaemonBase::DaemonBase;

 protected:
  void MainLoop() override {
    for (;;) pause();
  }
  void CleanResource() override {}
};

void OnKill(int signo) {
  // Signal context: only async-signal-safe calls.
  std::string marker = g_demoDir + "/stopped-by-" + std::to_string(signo);
  int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  char const* dir = getenv("ZANTDAEMON_DEMO_DIR");
  g_demoDir = dir ? dir : "/tmp/zantdaemon-demo";
  Json::Value embedded;
  embedded["pid_path"] = g_demoDir + "/lifecycle.pid";
  // The log lines written before the daemon detaches ("Daemon alive. No need to start") show here too.
  embedded["log_stderr"] = true;
  embedded["log_ident"] = "lifecycle";
  if (argc < 2) std::printf("embedded configuration: %s\n", embedded.toString().c_str());
  std::fflush(stdout);
  zantdaemon::DaemonConfig config =
      argc > 1 ? zantdaemon::DaemonConfig(std::string(argv[1])) : zantdaemon::DaemonConfig(embedded);
  if (!config.IsGood()) {
    std::fprintf(stderr, "configuration is not good: %s\n", config.GetError().c_str());
    return 2;
  }
  LifecycleDaemon daemon(config);
  daemon.onKillHandler(&OnKill);
  daemon.Run();
  // Reached only when the daemon did not start (for example another instance is alive).
  std::fprintf(stderr, "daemon did not start (see syslog)\n");
  return 1;
}

// A prefork echo server: SocketProcessManager with children that answer every framed packet (a 4-byte
// big-endian length, then the payload) with the same packet, until the client closes the connection.
//
//   prefork_daemon [config.json]
//
// Without an argument it runs on an embedded default configuration: a domain socket and a pid file in
// $ZANTDAEMON_DEMO_DIR (default /tmp/zantdaemon-demo), detached. examples/echo_prefork.json is the same
// detached set-up on fixed paths; examples/echo_prefork_foreground.json runs in the foreground, as a
// service supervisor (docs/systemd/zantdaemon-prefork.service) expects.
//
// SIGHUP replaces every child (each finishes its current connection first); SIGTERM, SIGINT or SIGQUIT
// stop the daemon and leave a "stopped-by-<signal>" file next to the pid file; SIGUSR1 toggles the trace
// messages in syslog.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <zantdaemon.h>

namespace {

void Echo(zantdaemon::SPMWorkerData& task) {
  std::string packet;
  while (zantdaemon::io::PacketRead(task.GetTaskFd(), packet)) {
    if (!zantdaemon::io::PacketWrite(task.GetTaskFd(), packet)) return;
  }
}

// In every new child: end together with the master, even when the master itself is killed outright.
void FollowTheMaster() {
  pid_t const master = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != master) _exit(0);  // the master went before the request was in place
}

std::string DirectoryOf(std::string const& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

Json::Value EmbeddedConfig(std::string const& dir) {
  Json::Value v;
  v["sock_type"] = "domain";
  v["sock_path"] = dir + "/prefork.sock";
  v["pid_path"] = dir + "/prefork.pid";
  v["mode"] = "prefork";
  v["min_worker"] = 2;
  v["max_worker"] = 8;
  v["min_free_worker"] = 1;
  v["max_free_worker"] = 2;
  v["worker_timeout"] = 30;
  v["task_per_worker"] = 1000;
  v["daemonize"] = true;
  // The log lines written before the master detaches (a refused start among them) show on the terminal.
  v["log_stderr"] = true;
  v["log_ident"] = "prefork";
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  char const* dir = getenv("ZANTDAEMON_DEMO_DIR");
  Json::Value const embedded = EmbeddedConfig(dir ? dir : "/tmp/zantdaemon-demo");
  if (argc < 2) std::printf("embedded configuration: %s\n", embedded.toString().c_str());
  std::fflush(stdout);
  zantdaemon::DaemonConfig config =
      argc > 1 ? zantdaemon::DaemonConfig(std::string(argv[1])) : zantdaemon::DaemonConfig(embedded);
  if (!config.IsGood()) {
    std::fprintf(stderr, "configuration is not good: %s\n", config.GetError().c_str());
    return 2;
  }
  std::string const markerDir = DirectoryOf(config.GetPidPath());

  zantdaemon::SocketProcessManager manager;
  manager.Init(config);
  manager.onWorkerStartHandler(&FollowTheMaster);
  manager.onReloadHandler([](zantdaemon::SPMCtrlData&) { syslog(LOG_INFO, "prefork_daemon: replacing every child"); });
  bool stopped = false;
  manager.onKillHandler([markerDir, &stopped](int signo) {
    // Called in the master's loop, not in signal context.
    stopped = true;
    std::ofstream(markerDir + "/stopped-by-" + std::to_string(signo)) << signo << "\n";
  });
  manager.Run(&Echo);
  // Reached in the foreground: after a stop, or when the start-up failed (see syslog), which a supervisor
  // must see as a failure.
  if (!stopped) std::fprintf(stderr, "prefork daemon did not start (see syslog)\n");
  return stopped ? 0 : 1;
}

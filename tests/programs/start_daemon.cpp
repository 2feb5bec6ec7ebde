// A daemon as an application starts it, for tests that watch its standard streams and exit status. It
// is linked without the test suite's syslog capture: its log lines go to the real syslog, and with
// "log_stderr" to its standard error.
//
//   start_daemon worker-pool|prefork CONFIG_FILE
//
// Runs the chosen server model on the configuration with a handler that closes each connection; after
// Init it logs a line of its own ("the application's own line") with syslog(). Exit
// status: 0 when Run() returned, 2 for a wrong command line; a detached daemon's launcher exits as the
// library decides.
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include <zantdaemon.h>

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "worker-pool") != 0 && std::strcmp(argv[1], "prefork") != 0)) {
    std::fprintf(stderr, "usage: start_daemon worker-pool|prefork CONFIG_FILE\n");
    return 2;
  }
  zantdaemon::DaemonConfig config(argv[2]);
  if (std::strcmp(argv[1], "worker-pool") == 0) {
    zantdaemon::SocketDaemon daemon(config);
    daemon.Init();
    syslog(LOG_INFO, "the application's own line");
    daemon.onTaskHandler([](int) {});
    daemon.Run();
  } else {
    zantdaemon::SocketProcessManager manager;
    manager.Init(config);
    syslog(LOG_INFO, "the application's own line");
    manager.Run([](zantdaemon::SPMWorkerData&) {});
  }
  return 0;
}

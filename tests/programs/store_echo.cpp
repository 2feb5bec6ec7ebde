// An echo daemon as a service supervisor starts it, for the restart tests: it is executed afresh at
// every start, so that it receives the supervisor's stored descriptors as a real service does (LISTEN_FDS
// and LISTEN_FDNAMES, descriptors 3...). Linked without the test suite's syslog capture: with
// "log_stderr" its lines go to its standard error.
//
//   store_echo worker-pool|prefork CONFIG_FILE
//
// Each connection: one packet read, the same packet written back. Exit status 0 when Run() returned, 1
// when the configuration was refused, 2 for a wrong command line.
#include <cstdio>
#include <cstring>
#include <string>

#include <zantdaemon.h>

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "worker-pool") != 0 && std::strcmp(argv[1], "prefork") != 0)) {
    std::fprintf(stderr, "usage: store_echo worker-pool|prefork CONFIG_FILE\n");
    return 2;
  }
  zantdaemon::DaemonConfig config(argv[2]);
  if (!config.IsGood()) return 1;
  if (std::strcmp(argv[1], "worker-pool") == 0) {
    zantdaemon::SocketDaemon daemon(config);
    daemon.Init();
    if (!daemon.IsInitialized()) return 1;
    daemon.onTaskHandler([](int fd) {
      std::string request;
      if (zantdaemon::io::PacketRead(fd, request)) zantdaemon::io::PacketWrite(fd, request);
    });
    daemon.Run();
  } else {
    zantdaemon::SocketProcessManager manager;
    manager.Init(config);
    manager.Run([](zantdaemon::SPMWorkerData& task) {
      std::string request;
      if (zantdaemon::io::PacketRead(task.GetTaskFd(), request)) zantdaemon::io::PacketWrite(task.GetTaskFd(), request);
    });
  }
  return 0;
}

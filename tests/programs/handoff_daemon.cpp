// A daemon for the hand-off tests, and its own successor: it serves framed packets (each answered with
// the same payload; "sleep:MS" first waits MS milliseconds) under the chosen server model, and hands
// off to the program and arguments it was started with (or those the configuration names).
//
//   handoff_daemon worker-pool|prefork CONFIG_FILE
//   handoff_daemon --exit-at-once      a successor that ends at once (status 3)
//   handoff_daemon --hang              a successor that never gets to serving
//
// With ZD_SYSLOG_CAPTURE set its log lines (and its successors') go to that capture file of the test.
// Exit status: 0 when Run() returned, 1 when Init refused the configuration, 2 for a wrong command line.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <zantdaemon.h>

#include "syslog_capture.h"

namespace {

void Serve(int fd) {
  std::string request;
  if (!zantdaemon::io::PacketRead(fd, request)) return;
  if (request.compare(0, 6, "sleep:") == 0) usleep(static_cast<useconds_t>(std::atoi(request.c_str() + 6)) * 1000);
  zantdaemon::io::PacketWrite(fd, request);
}

}  // namespace

int main(int argc, char** argv) {
  zdtest::SyslogCapture::Join(getenv("ZD_SYSLOG_CAPTURE"));
  if (argc == 2 && std::strcmp(argv[1], "--exit-at-once") == 0) return 3;
  if (argc == 2 && std::strcmp(argv[1], "--hang") == 0) {
    for (;;) pause();
  }
  if (argc != 3 || (std::strcmp(argv[1], "worker-pool") != 0 && std::strcmp(argv[1], "prefork") != 0)) {
    std::fprintf(stderr, "usage: handoff_daemon worker-pool|prefork CONFIG_FILE\n");
    return 2;
  }
  zantdaemon::DaemonConfig config(argv[2]);
  if (std::strcmp(argv[1], "worker-pool") == 0) {
    zantdaemon::SocketDaemon daemon(config);
    daemon.Init();
    if (!daemon.IsInitialized()) return 1;
    daemon.onTaskHandler(&Serve);
    daemon.Run();
    return daemon.HasServed() ? 0 : 1;
  }
  zantdaemon::SocketProcessManager manager;
  manager.Init(config);
  if (!manager.IsInitialized()) return 1;
  manager.Run([](zantdaemon::SPMWorkerData& task) { Serve(task.GetTaskFd()); });
  return manager.HasServed() ? 0 : 1;
}

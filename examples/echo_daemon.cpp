// A framed-packet echo server on the worker-pool daemon with thread workers ("mode": "worker") or with
// child-process workers ("mode": "prefork").
//
//   echo_daemon [--prefork | config.json]
//
// Each connection is served by one worker: every packet it receives (4-byte big-endian length, then the
// payload) is sent back unchanged, until the client closes or the connection times out. Without an
// argument the daemon runs on an embedded default configuration with thread workers: a unix socket and a
// pid file in $ZANTDAEMON_DEMO_DIR (default /tmp/zantdaemon-demo). examples/echo_worker.json is the same
// as a file, examples/echo_worker_tcp.json listens on TCP 127.0.0.1 instead. --prefork selects the
// embedded configuration with child processes (echo-prefork.sock and echo-prefork.pid, each child
// replaced after 2 connections); examples/echo_prefork_pool.json is the same as a file.
//
// Overload: with "max_queued" and "queue_timeout" (examples/echo_worker_overload.json) a connection that
// waited longer than the time-out for a worker gets one packet, "busy", from the overload hook, and is
// closed by the library without reaching a worker.
//
// SIGTERM/SIGINT: the library stops accepting, removes the socket and pid files, runs the kill callback
// on its loop's thread (not in signal context) and lets running tasks finish for up to "stop_timeout"
// seconds. SIGHUP: in process mode every child is replaced once its current task is done.
#include <arpa/inet.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <zantdaemon.h>

namespace {

void OnKill(int signo) {
  // On the daemon's loop thread, not in signal context: anything goes, logging included.
  syslog(LOG_INFO, "echo_daemon: stopping on signal %d", signo);
}

// One connection: echo packets until the client closes or a read times out.
void Echo(zantdaemon::WorkerData& task) {
  std::string packet;
  while (zantdaemon::io::PacketRead(task.GetTaskFd(), packet)) {
    if (!zantdaemon::io::PacketWrite(task.GetTaskFd(), packet)) break;
  }
}

// A shed connection: one "busy" packet, sent without waiting (a client whose buffer is full gets none);
// the library closes the connection afterwards.
void Busy(int fd, zantdaemon::OverloadReason /*reason*/) {
  char const payload[] = "busy";
  uint32_t const length = htonl(sizeof payload - 1);
  char packet[sizeof length + sizeof payload - 1];
  std::memcpy(packet, &length, sizeof length);
  std::memcpy(packet + sizeof length, payload, sizeof payload - 1);
  (void)send(fd, packet, sizeof packet, MSG_DONTWAIT | MSG_NOSIGNAL);
}

Json::Value EmbeddedConfiguration(bool prefork) {
  char const* dir = getenv("ZANTDAEMON_DEMO_DIR");
  std::string demoDir = dir ? dir : "/tmp/zantdaemon-demo";
  std::string name = prefork ? "/echo-prefork" : "/echo";
  Json::Value config;
  config["sock_type"] = "domain";
  config["sock_path"] = demoDir + name + ".sock";
  config["pid_path"] = demoDir + name + ".pid";
  config["mode"] = prefork ? "prefork" : "worker";
  if (prefork) config["task_per_worker"] = 2u;
  config["min_worker"] = 2u;
  config["max_worker"] = 8u;
  config["min_free_worker"] = 1u;
  config["max_free_worker"] = 2u;
  config["worker_timeout"] = 30u;
  // The log lines written before the daemon detaches (a refused start among them) show on the terminal.
  config["log_stderr"] = true;
  config["log_ident"] = prefork ? "echo-prefork" : "echo";
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  bool const embedded = argc < 2 || std::strcmp(argv[1], "--prefork") == 0;
  if (embedded) std::printf("embedded configuration: %s\n", EmbeddedConfiguration(argc > 1).toString().c_str());
  std::fflush(stdout);
  zantdaemon::DaemonConfig config = embedded ? zantdaemon::DaemonConfig(EmbeddedConfiguration(argc > 1))
                                             : zantdaemon::DaemonConfig(std::string(argv[1]));
  if (!config.IsGood()) {
    std::fprintf(stderr, "configuration is not good: %s\n", config.GetError().c_str());
    return 2;
  }
  zantdaemon::SocketDaemon daemon(config);
  daemon.Init();
  if (!daemon.IsInitialized()) return 2;  // the reasons are logged
  daemon.onTaskHandlerEx(&Echo);
  daemon.onOverload(&Busy);  // called only with "queue_timeout" set
  daemon.onKillHandler(&OnKill);
  daemon.Run();
  // In the foreground ("daemonize": false) Run returns after a stop: a supervisor sees status 0.
  if (daemon.HasServed()) return 0;
  // The daemon did not start (see syslog), or this is the detached process after a failed set-up.
  std::fprintf(stderr, "daemon did not start (see syslog)\n");
  return 1;
}

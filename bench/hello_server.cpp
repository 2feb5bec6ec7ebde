// hello_server: the library's three server models answering the reference servers' task, for the
// side-by-side run of bench/hello.servers (one connection = one task: read "GET /hello.txt HTTP/1.x" up
// to the blank line, write a fixed 102-byte reply, close).
//
//   hello_server --model spm|threads|processes --listen unix:PATH|tcp:HOST:PORT --run-dir DIR
//                [--workers N] [--worker-timeout S] [--accept-loops L|auto] [--monitor-threads M|auto]
//
//   spm        SocketProcessManager, N children accepting on the shared socket ("daemonize" false).
//   threads    SocketDaemon, "mode" "worker": N thread workers.
//   processes  SocketDaemon, "mode" "prefork": N child-process workers.
//
// The pool is fixed at N (min_worker = max_worker = N, the idle bounds 1..N, so nothing is retired or
// added while the load comes and goes); worker_timeout defaults to 30 seconds. The pid file and the
// working files go to --run-dir. --accept-loops L (threads and processes; default 1; auto: one per two
// workers, at least two) sets accept_loops, the parallel form of the worker-pool daemon's accept loop;
// --monitor-threads M (processes; default 1; auto: one per two workers, as handoff_pool's
// --handoff-threads auto: the single form up to 3 workers) sets monitor_threads, the child-process
// pool's monitor in shares.
//
// Every model runs in the foreground of this process ("daemonize" false), as the harness wants: SIGTERM
// stops the server and every process it started, and this process exits once they are gone.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_common.h"
#include "hello_task.h"
#include "daemon_config.h"
#include "json/value.h"
#include "socket_daemon.h"
#include "socket_process_manager.h"

namespace {

using zantdaemon::DaemonConfig;

struct Options {
  std::string model;
  std::string listen;
  std::string pidPath;  // in --run-dir, named after the model and this process
  long workers = 2;
  long acceptLoops = 1;
  long monitorThreads = 1;
  long workerTimeout = 30;
};

// "unix:PATH" or "tcp:HOST:PORT" into the configuration's socket keys.
void SetListenAddress(std::string const& listen, Json::Value& conf) {
  if (listen.rfind("unix:", 0) == 0 && listen.size() > 6 && listen[5] == '/') {
    conf["sock_type"] = "domain";
    conf["sock_path"] = listen.substr(5);
    return;
  }
  std::string::size_type colon = listen.rfind(':');
  if (listen.rfind("tcp:", 0) == 0 && colon > 4) {
    char* end = nullptr;
    long port = std::strtol(listen.c_str() + colon + 1, &end, 10);
    if (*end == '\0' && port > 0 && port < 65536) {
      conf["sock_type"] = "tcp";
      conf["sock_addr"] = listen.substr(4, colon - 4);
      conf["sock_port"] = static_cast<unsigned>(port);
      return;
    }
  }
  bench::Args::Fail("--listen must be unix:/ABSOLUTE/PATH or tcp:HOST:PORT, not " + listen);
}

Json::Value ConfigFor(Options const& o, char const* mode) {
  Json::Value conf;
  SetListenAddress(o.listen, conf);
  conf["pid_path"] = o.pidPath;
  conf["mode"] = mode;
  conf["min_worker"] = static_cast<unsigned>(o.workers);
  conf["max_worker"] = static_cast<unsigned>(o.workers);
  conf["min_free_worker"] = 1u;
  conf["max_free_worker"] = static_cast<unsigned>(o.workers);
  conf["worker_timeout"] = static_cast<unsigned>(o.workerTimeout);
  conf["daemonize"] = false;
  if (o.acceptLoops > 1) conf["accept_loops"] = static_cast<unsigned>(o.acceptLoops);
  if (o.monitorThreads > 1) conf["monitor_threads"] = static_cast<unsigned>(o.monitorThreads);
  return conf;
}

int RunProcessManager(Options const& o) {
  zantdaemon::SocketProcessManager manager;
  manager.Init(DaemonConfig(ConfigFor(o, "prefork")));
  manager.Run([](zantdaemon::SPMWorkerData& task) { bench::ServeHello(task.GetTaskFd()); });
  return 0;
}

int RunSocketDaemon(Options const& o, char const* mode) {
  zantdaemon::SocketDaemon daemon{DaemonConfig(ConfigFor(o, mode))};
  daemon.Init();
  daemon.onTaskHandler(bench::ServeHello);
  daemon.Run();  // until SIGTERM/SIGINT: the loop stops the pool and returns
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  Options o;
  o.model = args.Take("--model", "");
  o.listen = args.Take("--listen", "");
  std::string runDir = args.Take("--run-dir", "");
  o.workers = args.Number("--workers", 2);
  o.workerTimeout = args.Number("--worker-timeout", 30);
  // "auto": one accept loop per two workers, at least two; one monitor per two workers.
  o.acceptLoops = args.CountOrAuto("--accept-loops", std::max(2L, o.workers / 2));
  o.monitorThreads = args.CountOrAuto("--monitor-threads", std::max(1L, o.workers / 2));
  args.RejectUnknown();
  if (runDir.empty() || runDir[0] != '/') bench::Args::Fail("--run-dir must be an absolute path");
  o.pidPath = runDir + "/hello-" + o.model + "-" + std::to_string(getpid()) + ".pid";
  if (o.workers < 1) bench::Args::Fail("--workers must be at least 1");
  if (o.acceptLoops < 1) bench::Args::Fail("--accept-loops must be auto or at least 1");
  if (o.monitorThreads < 1) bench::Args::Fail("--monitor-threads must be auto or at least 1");
  if (o.workerTimeout < 0) bench::Args::Fail("--worker-timeout must not be negative");
  if (o.listen.empty()) bench::Args::Fail("--listen is required");
  signal(SIGPIPE, SIG_IGN);

  if (o.model == "spm") return RunProcessManager(o);
  if (o.model == "threads") return RunSocketDaemon(o, "worker");
  if (o.model == "processes") return RunSocketDaemon(o, "prefork");
  bench::Args::Fail("--model must be spm, threads or processes");
}

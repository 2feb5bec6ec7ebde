// daemon_echo: the library's servers running the shared echo handler, for the side-by-side benchmarks.
//
//   daemon_echo --server worker|prefork|spm (--unix PATH | --tcp PORT) --pid-file F [--workers N]
//               [--min-free N] [--max-free N] [--task-per-worker N] [--worker-timeout S] [--daemonize]
//               [--status-path PATH]
//   daemon_echo --check worker|prefork|spm      exit 0 when that server is built in, 2 when not (a mode the
//                                               pool factory refuses leaves its check-form line in syslog)
//
//   worker   SocketDaemon, "mode" "worker": thread workers. Detaches; the launcher returns once the pid file
//            is written. SIGTERM stops it (the kill callback calls Stop(), so the pool ends with it).
//   prefork  SocketDaemon, "mode" "prefork": child-process workers. Detaches like "worker".
//   spm      SocketProcessManager with "daemonize" false: runs in the foreground (pid = this process) until
//            SIGTERM; --daemonize makes it detach and write the pid file instead.
//
// --status-path: the status socket ("status_path"), for the cost of serving it (bench/status_overhead.sh).
// The pool is fixed at N workers (min_worker = max_worker = N, default 16); the idle bounds default to the
// configuration's defaults (1). Exit status 2: the server was not built into this library.
#include <cstdio>
#include <string>

#include "bench_common.h"
#include "daemon_config.h"
#include "json/value.h"

// ZD_BENCH_HAVE_*: set by bench/CMakeLists.txt for the servers this tree has.
#ifdef ZD_BENCH_HAVE_SOCKET_DAEMON
#include "socket_daemon.h"
#include "worker_pool.h"
#endif
#ifdef ZD_BENCH_HAVE_SPM
#include "socket_process_manager.h"
#endif

namespace {

using zantdaemon::DaemonConfig;

struct Options {
  std::string server;
  bench::Endpoint ep;
  std::string pidFile;
  long workers = 16;
  long minFree = 1;
  long maxFree = 1;
  long taskPerWorker = 0;
  long workerTimeout = 0;
  bool daemonize = false;
  std::string statusPath;
};

[[maybe_unused]] Json::Value ConfigFor(Options const& o, char const* mode) {
  Json::Value conf;
  if (o.ep.unix_domain) {
    conf["sock_type"] = "domain";
    conf["sock_path"] = o.ep.path;
  } else {
    conf["sock_type"] = "tcp";
    conf["sock_addr"] = "127.0.0.1";
    conf["sock_port"] = static_cast<unsigned>(o.ep.port);
  }
  conf["pid_path"] = o.pidFile;
  conf["mode"] = mode;
  conf["min_worker"] = static_cast<unsigned>(o.workers);
  conf["max_worker"] = static_cast<unsigned>(o.workers);
  conf["min_free_worker"] = static_cast<unsigned>(o.minFree);
  conf["max_free_worker"] = static_cast<unsigned>(o.maxFree);
  conf["worker_timeout"] = static_cast<unsigned>(o.workerTimeout);
  conf["task_per_worker"] = static_cast<unsigned>(o.taskPerWorker);
  conf["daemonize"] = o.daemonize;
  if (!o.statusPath.empty()) conf["status_path"] = o.statusPath;
  return conf;
}

#ifdef ZD_BENCH_HAVE_SOCKET_DAEMON
zantdaemon::SocketDaemon* g_daemon = nullptr;

// Runs in the SIGTERM/SIGINT handler: stop the pool (child-process workers would outlive us otherwise).
void StopOnKill(int) {
  if (g_daemon != nullptr) g_daemon->Stop();
}

int RunSocketDaemon(Options const& o, char const* mode) {
  zantdaemon::SocketDaemon daemon{DaemonConfig(ConfigFor(o, mode))};
  daemon.Init();
  daemon.onTaskHandler([](int fd) { bench::EchoOnce(fd); });
  g_daemon = &daemon;
  daemon.onKillHandler(StopOnKill);
  daemon.Run();
  g_daemon = nullptr;
  return 0;
}
#endif

#ifdef ZD_BENCH_HAVE_SPM
int RunProcessManager(Options const& o) {
  zantdaemon::SocketProcessManager manager;
  manager.Init(DaemonConfig(ConfigFor(o, "prefork")));
  manager.Run([](zantdaemon::SPMWorkerData& task) { bench::EchoOnce(task.GetTaskFd()); });
  return 0;
}
#endif

[[maybe_unused]] int NotBuilt(std::string const& server) {
  std::fprintf(stderr, "daemon_echo: server '%s' is not part of this library build\n", server.c_str());
  return 2;
}

}  // namespace

bool IsBuiltIn(std::string const& server) {
#ifdef ZD_BENCH_HAVE_SOCKET_DAEMON
  if (server == "worker" || server == "prefork") {
    // The pool factory knows which worker modes exist; building a pool starts nothing.
    Options probe;
    probe.pidFile = "/nonexistent/daemon_echo.pid";
    probe.ep.path = "/nonexistent/daemon_echo.sock";
    try {
      return zantdaemon::worker::CreateWorkerPool(DaemonConfig(ConfigFor(probe, server.c_str()))) != nullptr;
    } catch (std::exception const&) {
      return false;
    }
  }
#endif
#ifdef ZD_BENCH_HAVE_SPM
  if (server == "spm") return true;
#endif
  return false;
}

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  std::string check = args.Take("--check", "");
  if (!check.empty()) {
    args.RejectUnknown();
    return IsBuiltIn(check) ? 0 : 2;
  }
  Options o;
  o.server = args.Take("--server", "");
  o.pidFile = args.Take("--pid-file", "");
  o.workers = args.Number("--workers", 16);
  o.minFree = args.Number("--min-free", 1);
  o.maxFree = args.Number("--max-free", o.minFree);
  o.taskPerWorker = args.Number("--task-per-worker", 0);
  o.workerTimeout = args.Number("--worker-timeout", 0);
  o.daemonize = args.Flag("--daemonize");
  o.statusPath = args.Take("--status-path", "");
  o.ep = args.TakeEndpoint();
  args.RejectUnknown();
  if (o.pidFile.empty() || o.pidFile[0] != '/') bench::Args::Fail("--pid-file must be an absolute path");
  if (o.ep.unix_domain && o.ep.path[0] != '/') bench::Args::Fail("--unix must be an absolute path (daemons chdir /)");
  if (o.workers < 1) bench::Args::Fail("--workers must be at least 1");

  if (o.server == "worker" || o.server == "prefork") {
#ifdef ZD_BENCH_HAVE_SOCKET_DAEMON
    return RunSocketDaemon(o, o.server.c_str());
#else
    return NotBuilt(o.server);
#endif
  }
  if (o.server == "spm") {
#ifdef ZD_BENCH_HAVE_SPM
    return RunProcessManager(o);
#else
    return NotBuilt(o.server);
#endif
  }
  bench::Args::Fail("--server must be worker, prefork or spm");
}

// The recycling measurements: a server of either model whose handler leaks on request, steady load
// from client threads, and a watcher on the status socket.
//
//   recycling_run MODEL CONFIG.json TASKS SECONDS CLIENTS REQUEST
//     MODEL    spm (the prefork manager) or pool (the worker-pool daemon, "mode": "prefork")
//     CONFIG   the server's configuration ("daemonize": false, a status_path); log_stderr copies the
//              children's "uses N bytes" lines to this program's standard error
//     TASKS    requests to make in all (0: no limit), SECONDS how long at most, CLIENTS threads
//     REQUEST  "leak" (the handler keeps 1 MiB more) or "pid"
//     PAUSE_MS each client's pause between two requests (0, the default: none)
//
// Prints: requests made and failed, the fewest children serving (idle or busy) and the fewest listed at
// all at any look of the watcher (every 20 ms), the replacements by cause, and each departed child's lifetime (first to last
// look; for the children of the first look, from the server's start, to the second) as a histogram in
// seconds, rounded.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "daemon_config.h"
#include "core/status_endpoint.h"
#include "io_utils.h"
#include "json/value.h"
#include "server_status.h"
#include "socket_daemon.h"
#include "socket_process_manager.h"

using namespace zantdaemon;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<char*> g_leaked;

std::string Answer(std::string const& request) {
  if (request == "leak") {
    char* block = static_cast<char*>(malloc(1 << 20));
    memset(block, 1, 1 << 20);
    g_leaked.push_back(block);
  }
  return std::to_string(getpid());
}

[[noreturn]] void Serve(std::string const& model, DaemonConfig const& config) {
  if (model == "spm") {
    SocketProcessManager manager;
    manager.Init(config);
    manager.Run([](SPMWorkerData& task) {
      std::string request;
      if (io::PacketRead(task.GetTaskFd(), request)) io::PacketWrite(task.GetTaskFd(), Answer(request));
    });
  } else {
    SocketDaemon daemon{config};
    daemon.Init();
    daemon.onTaskHandler([](int fd) {
      std::string request;
      if (io::PacketRead(fd, request)) io::PacketWrite(fd, Answer(request));
    });
    daemon.Run();
  }
  _exit(0);
}

bool Ask(std::string const& path, std::string const& request) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  std::string reply;
  bool const ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  io::PacketWrite(fd, request) && io::PacketRead(fd, reply) && !reply.empty();
  close(fd);
  return ok;
}

bool Snapshot(std::string const& path, ServerStatus& status) {
  int code = 0;
  std::string body, error;
  Json::Value json;
  return status::FetchStatus(path, "/status", std::chrono::seconds(2), code, body, error) && code == 200 &&
         json.fromString(body) && StatusFromJson(json, status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    fprintf(stderr, "usage: %s spm|pool CONFIG.json TASKS SECONDS CLIENTS leak|pid [PAUSE_MS]\n", argv[0]);
    return 2;
  }
  std::string const model = argv[1];
  DaemonConfig const config(argv[2]);
  long const tasks = atol(argv[3]);
  long const seconds = atol(argv[4]);
  int const clients = atoi(argv[5]);
  std::string const request = argv[6];
  long const pauseMs = argc == 8 ? atol(argv[7]) : 0;  // each client's pause between its requests
  if (!config.IsGood()) {
    fprintf(stderr, "%s\n", config.GetError().c_str());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  pid_t const server = fork();
  if (server == 0) Serve(model, config);
  std::string const sock = config.GetSockPath();
  std::string const statusPath = config.GetStatusPath();
  ServerStatus status;
  auto const deadline = Clock::now() + std::chrono::seconds(10);
  while (!(Snapshot(statusPath, status) && status.pool.idle >= config.GetMinWorkerNum()) && Clock::now() < deadline)
    usleep(20000);

  std::atomic<long> made{0}, failed{0};
  std::atomic<bool> done{false};
  auto const start = Clock::now();
  auto const end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> load;
  for (int i = 0; i < clients; ++i) {
    load.emplace_back([&] {
      while (!done.load() && Clock::now() < end) {
        long const n = made.fetch_add(1);
        if (tasks != 0 && n >= tasks) {
          made.fetch_sub(1);
          break;
        }
        if (!Ask(sock, request)) ++failed;
        if (pauseMs != 0) usleep(static_cast<useconds_t>(pauseMs) * 1000);
      }
    });
  }
  unsigned long fewest = ~0ul, fewestAlive = ~0ul;
  std::map<long, std::pair<Clock::time_point, Clock::time_point>> seen;  // pid: first and last look
  // The children of the first look were forked at the server's start, before the watcher began: their
  // lifetime runs from the server's start time.
  Clock::time_point firstLook{};
  std::thread watch([&] {
    while (!done.load()) {
      ServerStatus s;
      if (Snapshot(statusPath, s)) {
        fewest = std::min(fewest, s.pool.idle + s.pool.busy);
        fewestAlive = std::min(fewestAlive, s.pool.total);
        auto const now = Clock::now();
        if (firstLook == Clock::time_point{}) {
          firstLook = now - std::chrono::seconds(std::max<int64_t>(0, s.now - s.startTime));
          for (WorkerStatus const& w : s.workers) seen[w.pid] = {firstLook, now};
        }
        for (WorkerStatus const& w : s.workers) {
          if (w.pid == 0) continue;
          auto it = seen.find(w.pid);
          if (it == seen.end()) {
            seen[w.pid] = {now, now};
          } else {
            it->second.second = now;
          }
        }
      }
      usleep(20000);
    }
  });
  for (std::thread& t : load) t.join();
  double const elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  usleep(300000);  // the last departures show
  done = true;
  watch.join();
  Snapshot(statusPath, status);
  std::map<pid_t, bool> live;
  for (WorkerStatus const& w : status.workers) live[w.pid] = true;
  std::map<long, int> histogram;
  int departed = 0;
  for (auto const& entry : seen) {
    if (live.count(entry.first) != 0) continue;
    ++departed;
    ++histogram[std::lround(std::chrono::duration<double>(entry.second.second - entry.second.first).count())];
  }
  printf("requests %ld in %.1f s, failed %ld, fewest serving %lu, fewest children %lu (min_worker %lu)\n", made.load(),
         elapsed, failed.load(), fewest, fewestAlive, config.GetMinWorkerNum());
  printf("replaced: quota %llu, memory %llu, lifetime %llu, crash %llu, time-out %llu, reload %llu; restarts %llu\n",
         (unsigned long long)status.counters[kReplacedQuota], (unsigned long long)status.counters[kReplacedMemory],
         (unsigned long long)status.counters[kReplacedLifetime], (unsigned long long)status.counters[kReplacedCrash],
         (unsigned long long)status.counters[kReplacedTimeout], (unsigned long long)status.counters[kReplacedReload],
         (unsigned long long)status.counters[kWorkerRestarts]);
  printf("departed children %d, lifetime histogram (s: count):", departed);
  for (auto const& bin : histogram) printf(" %ld:%d", bin.first, bin.second);
  printf("\n");
  kill(server, SIGTERM);
  int ignored = 0;
  waitpid(server, &ignored, 0);
  return failed.load() == 0 ? 0 : 1;
}

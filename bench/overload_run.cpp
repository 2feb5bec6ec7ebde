// overload_run: one overload measurement against either server model, with its own clients.
//
//   overload_run --server pool|spm --dir DIR [--workers 4] [--handler-ms 100] [--max-queued N]
//                [--queue-timeout MS] [--listen-backlog N] [--fd-soft X] [--fd-hard X] [--nofile N]
//                [--nonblocking-connect] [--label NAME]
//                (--clients C --seconds T | --burst N [--burst-threads 100])
//
//   The server runs in a child of this process on DIR/overload.sock with a status socket
//   (DIR/status.sock): "pool" is SocketDaemon with thread workers and an overload hook that answers
//   "busy:REASON T" (T: its CLOCK_MONOTONIC time); "spm" is SocketProcessManager. Its handler reads the request, sleeps --handler-ms and
//   answers "done ADMITTED_US": the time since the connection was accepted (the worker-pool daemon's
//   WorkerData::GetAcceptedTime; the prefork child's accept, which is when its wait ends). --nofile
//   sets the server's RLIMIT_NOFILE; --fd-soft/--fd-hard are the guard's levels as the configuration
//   takes them ("60%" or a count).
//
//   --clients: C client threads in a closed loop for T seconds (connect, request, read to the end of
//   stream, close), then every client's last request finished. --burst: N connections opened at once by
//   --burst-threads threads, each sends its request, then every answer read; then one probe request,
//   timed (the daemon serving normally after the burst).
//
//   Outcomes per request: served ("done"), busy (the hook's answer), closed (end of stream without an
//   answer), refused (a non-blocking connect found the backlog full: EAGAIN; the client tries again 10 ms
//   later), failed (connect or read
//   error, or no end within 20 s: a hanging client). Prints one line "RESULT key=value ...": the counts,
//   the admitted latency's p50/p99/max (accept -> answer, as the handler saw it), the client-side p99 of
//   served requests (connect -> answer, kernel backlog included), the shed clients' time from connect to
//   their end and from the hook's call (its answer carries the time) to the end of stream they saw, the server process's VmRSS (min and max of a reading per second), and the server's
//   counters after the run (accepted, completed, sheds by reason, accept errors) with "balanced=yes" when
//   accepted = completed + sheds + first-byte closes exactly.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "daemon_config.h"
#include "core/status_endpoint.h"
#include "json/value.h"
#include "overload.h"
#include "server_status.h"
#include "socket_daemon.h"
#include "socket_process_manager.h"
#include "worker.h"

namespace {

using Clock = std::chrono::steady_clock;
using zantdaemon::ServerStatus;

struct Options {
  std::string server = "pool";
  std::string dir;
  long workers = 4;
  long handlerMs = 100;
  long maxQueued = 0;
  long queueTimeout = 0;
  long listenBacklog = 0;
  std::string fdSoft;
  std::string fdHard;
  long nofile = 0;
  bool nonblockingConnect = false;
  long clients = 0;
  double seconds = 0;
  long burst = 0;
  long burstThreads = 100;
  std::string label = "run";
};

std::string Sock(Options const& o) { return o.dir + "/overload.sock"; }
std::string StatusSock(Options const& o) { return o.dir + "/status.sock"; }

Json::Value ConfigFor(Options const& o) {
  Json::Value conf;
  conf["sock_type"] = "domain";
  conf["sock_path"] = Sock(o);
  conf["pid_path"] = o.dir + "/overload.pid";
  conf["status_path"] = StatusSock(o);
  conf["mode"] = o.server == "pool" ? "worker" : "prefork";
  conf["min_worker"] = static_cast<unsigned>(o.workers);
  conf["max_worker"] = static_cast<unsigned>(o.workers);
  conf["daemonize"] = false;
  conf["worker_timeout"] = 30u;
  if (o.maxQueued != 0) conf["max_queued"] = static_cast<unsigned>(o.maxQueued);
  if (o.queueTimeout != 0) conf["queue_timeout"] = static_cast<unsigned>(o.queueTimeout);
  if (o.listenBacklog != 0) conf["listen_backlog"] = static_cast<unsigned>(o.listenBacklog);
  auto level = [](std::string const& text) {
    return !text.empty() && text.back() == '%' ? Json::Value(text) : Json::Value(static_cast<unsigned>(std::stoul(text)));
  };
  if (!o.fdSoft.empty()) conf["fd_soft_limit"] = level(o.fdSoft);
  if (!o.fdHard.empty()) conf["fd_hard_limit"] = level(o.fdHard);
  return conf;
}

// CLOCK_MONOTONIC, the same in the server's process and the clients'.
long long MonotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Reads the request (one read), sleeps, answers with the microseconds since the accept.
void Serve(int fd, long handlerMs, Clock::time_point accepted) {
  char request[64];
  if (recv(fd, request, sizeof request, 0) <= 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(handlerMs));
  long long const us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - accepted).count();
  std::string const reply = "done " + std::to_string(us);
  (void)send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

zantdaemon::SocketDaemon* g_daemon = nullptr;
void StopOnKill(int) {
  if (g_daemon != nullptr) g_daemon->Stop();
}

[[noreturn]] void RunServer(Options const& o) {
  if (o.nofile != 0) {
    struct rlimit const limit = {static_cast<rlim_t>(o.nofile), static_cast<rlim_t>(o.nofile)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::perror("setrlimit");
  }
  long const handlerMs = o.handlerMs;
  zantdaemon::DaemonConfig config(ConfigFor(o));
  if (o.server == "pool") {
    zantdaemon::SocketDaemon daemon{config};
    daemon.Init();
    daemon.onTaskHandlerEx([handlerMs](zantdaemon::WorkerData& task) {
      Serve(task.GetTaskFd(), handlerMs, task.GetAcceptedTime());
    });
    daemon.onOverload([](int fd, zantdaemon::OverloadReason reason) {
      std::string const reply = std::string("busy:") + zantdaemon::OverloadReasonName(reason) + " " +
                                std::to_string(MonotonicNs());
      (void)send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    });
    g_daemon = &daemon;
    daemon.onKillHandler(StopOnKill);
    daemon.Run();
  } else {
    zantdaemon::SocketProcessManager manager;
    manager.Init(config);
    manager.Run([handlerMs](zantdaemon::SPMWorkerData& task) { Serve(task.GetTaskFd(), handlerMs, Clock::now()); });
  }
  _exit(0);
}

std::optional<ServerStatus> Snapshot(Options const& o) {
  int code = 0;
  std::string body, error;
  if (!zantdaemon::status::FetchStatus(StatusSock(o), "/status", std::chrono::seconds(2), code, body, error) ||
      code != 200)
    return std::nullopt;
  Json::Value json;
  ServerStatus status;
  if (!json.fromString(body) || !zantdaemon::StatusFromJson(json, status)) return std::nullopt;
  return status;
}

long VmRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
  return 0;
}

enum Outcome { kServed, kBusy, kClosed, kRefused, kFailed, kOutcomes };
char const* const kOutcomeNames[kOutcomes] = {"served", "busy", "closed", "refused", "failed"};

struct Tally {
  long counts[kOutcomes] = {};
  std::vector<long> admittedUs;    // served: accept -> answer, as the handler measured it
  std::vector<long> clientUs;      // served: connect -> answer
  std::vector<long> shedClientUs;  // busy or closed: connect -> end
  std::vector<long> shedEndUs;     // busy: the hook's call -> the client sees the end of stream
  void Merge(Tally const& t) {
    for (int i = 0; i < kOutcomes; ++i) counts[i] += t.counts[i];
    admittedUs.insert(admittedUs.end(), t.admittedUs.begin(), t.admittedUs.end());
    clientUs.insert(clientUs.end(), t.clientUs.begin(), t.clientUs.end());
    shedClientUs.insert(shedClientUs.end(), t.shedClientUs.begin(), t.shedClientUs.end());
    shedEndUs.insert(shedEndUs.end(), t.shedEndUs.begin(), t.shedEndUs.end());
  }
};

long UsSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

// A connected socket with its request sent, or -1 (outcome set).
int ConnectAndAsk(Options const& o, Outcome& outcome) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (o.nonblockingConnect ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) {
    outcome = kFailed;
    return -1;
  }
  bench::SetSocketTimeoutsMs(fd, 20000);
  sockaddr_un addr;
  bench::FillUnixAddress(Sock(o), &addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    outcome = errno == EAGAIN ? kRefused : kFailed;
    close(fd);
    return -1;
  }
  if (send(fd, "work", 4, MSG_NOSIGNAL) != 4) {
    outcome = kFailed;
    close(fd);
    return -1;
  }
  return fd;
}

// Reads to the end of stream (20 s at most) and classifies.
Outcome Finish(int fd, Clock::time_point start, Tally& tally) {
  std::string got;
  Clock::time_point const end = start + std::chrono::seconds(20);
  for (;;) {
    long const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return kFailed;
    struct pollfd p = {fd, POLLIN, 0};
    int const ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return kFailed;
    if (ready <= 0) continue;
    char buffer[128];
    ssize_t const n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0 && errno != ECONNRESET) return kFailed;
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
      continue;
    }
    break;  // end of stream (or a reset after the answer)
  }
  if (got.compare(0, 5, "done ") == 0) {
    tally.admittedUs.push_back(std::stol(got.substr(5)));
    tally.clientUs.push_back(UsSince(start));
    return kServed;
  }
  tally.shedClientUs.push_back(UsSince(start));
  if (got.compare(0, 5, "busy:") != 0) return kClosed;
  std::size_t const space = got.find(' ');
  if (space != std::string::npos) tally.shedEndUs.push_back(static_cast<long>((MonotonicNs() - std::stoll(got.substr(space + 1))) / 1000));
  return kBusy;
}

void OneRequest(Options const& o, Tally& tally) {
  Clock::time_point const start = Clock::now();
  Outcome outcome = kFailed;
  int const fd = ConnectAndAsk(o, outcome);
  if (fd >= 0) {
    outcome = Finish(fd, start, tally);
    close(fd);
  }
  ++tally.counts[outcome];
  // A refused client tries again 10 ms later, as a client that understood the refusal would.
  if (outcome == kRefused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

long Percentile(std::vector<long> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  size_t const index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

bool WaitForServer(Options const& o) {
  for (int i = 0; i < 200; ++i) {
    if (Snapshot(o)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  Options o;
  o.server = args.Take("--server", "pool");
  o.dir = args.Take("--dir", "");
  o.workers = args.Number("--workers", 4);
  o.handlerMs = args.Number("--handler-ms", 100);
  o.maxQueued = args.Number("--max-queued", 0);
  o.queueTimeout = args.Number("--queue-timeout", 0);
  o.listenBacklog = args.Number("--listen-backlog", 0);
  o.fdSoft = args.Take("--fd-soft", "");
  o.fdHard = args.Take("--fd-hard", "");
  o.nofile = args.Number("--nofile", 0);
  o.nonblockingConnect = args.Flag("--nonblocking-connect");
  o.clients = args.Number("--clients", 0);
  o.seconds = args.Real("--seconds", 20);
  o.burst = args.Number("--burst", 0);
  o.burstThreads = args.Number("--burst-threads", 100);
  o.label = args.Take("--label", "run");
  args.RejectUnknown();
  if (o.dir.empty() || o.dir[0] != '/') bench::Args::Fail("--dir must be an absolute path");
  if (o.server != "pool" && o.server != "spm") bench::Args::Fail("--server must be pool or spm");
  if ((o.clients > 0) == (o.burst > 0)) bench::Args::Fail("one of --clients and --burst");
  signal(SIGPIPE, SIG_IGN);

  pid_t const server = fork();
  if (server < 0) bench::Args::Fail("fork failed");
  if (server == 0) RunServer(o);
  auto stopServer = [&] {
    kill(server, SIGTERM);
    for (int i = 0; i < 100 && waitpid(server, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
  };
  if (!WaitForServer(o)) {
    std::fprintf(stderr, "overload_run: the server did not come up\n");
    stopServer();
    return 1;
  }
  std::optional<ServerStatus> const before = Snapshot(o);

  std::atomic<bool> measuring{true};
  long rssMin = VmRssKb(server);
  long rssMax = rssMin;
  std::thread memory([&] {
    while (measuring.load()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      long const kb = VmRssKb(server);
      if (kb == 0) continue;
      rssMin = std::min(rssMin, kb);
      rssMax = std::max(rssMax, kb);
    }
  });

  Tally total;
  std::mutex merge;
  long probeMs = -1;
  Clock::time_point const started = Clock::now();
  if (o.clients > 0) {
    Clock::time_point const deadline = started + std::chrono::milliseconds(static_cast<long>(o.seconds * 1000));
    std::vector<std::thread> clients;
    for (long i = 0; i < o.clients; ++i) {
      clients.emplace_back([&] {
        Tally mine;
        while (Clock::now() < deadline) OneRequest(o, mine);
        std::lock_guard<std::mutex> lock(merge);
        total.Merge(mine);
      });
    }
    for (std::thread& t : clients) t.join();
  } else {
    std::vector<std::thread> openers;
    std::vector<std::vector<std::pair<int, Clock::time_point>>> opened(static_cast<size_t>(o.burstThreads));
    long const each = (o.burst + o.burstThreads - 1) / o.burstThreads;
    for (long t = 0; t < o.burstThreads; ++t) {
      openers.emplace_back([&, t] {
        Tally mine;
        for (long i = 0; i < each && t * each + i < o.burst; ++i) {
          Clock::time_point const start = Clock::now();
          Outcome outcome = kFailed;
          int const fd = ConnectAndAsk(o, outcome);
          if (fd < 0) {
            ++mine.counts[outcome];
          } else {
            opened[static_cast<size_t>(t)].emplace_back(fd, start);
          }
        }
        for (auto const& connection : opened[static_cast<size_t>(t)]) {
          ++mine.counts[Finish(connection.first, connection.second, mine)];
          close(connection.first);
        }
        std::lock_guard<std::mutex> lock(merge);
        total.Merge(mine);
      });
    }
    for (std::thread& t : openers) t.join();
    Tally probe;
    Clock::time_point const probeStart = Clock::now();
    OneRequest(o, probe);
    if (probe.counts[kServed] == 1) probeMs = UsSince(probeStart) / 1000;
  }
  double const elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  measuring.store(false);
  memory.join();

  // The server's figures once everything it took is done.
  std::optional<ServerStatus> after;
  for (int i = 0; i < 100; ++i) {
    after = Snapshot(o);
    if (after && after->pool.queued == 0 && after->pool.busy == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stopServer();

  auto counter = [&](zantdaemon::StatusCounter c) -> long long {
    if (!after || !before) return -1;
    return static_cast<long long>(after->counters[c] - before->counters[c]);
  };
  long long const accepted = counter(zantdaemon::kConnectionsAccepted);
  long long const completed = counter(zantdaemon::kTasksCompleted);
  long long const shedTimeout = counter(zantdaemon::kQueueTimeoutSheds);
  long long const shedResource = counter(zantdaemon::kResourceLimitSheds);
  long long const firstByte = counter(zantdaemon::kFirstByteTimeouts);
  bool const balanced = accepted >= 0 && accepted == completed + shedTimeout + shedResource + firstByte;

  std::printf("RESULT label=%s server=%s clients=%ld burst=%ld seconds=%.1f", o.label.c_str(), o.server.c_str(), o.clients,
              o.burst, elapsed);
  for (int i = 0; i < kOutcomes; ++i) std::printf(" %s=%ld", kOutcomeNames[i], total.counts[i]);
  std::printf(" admitted_p50_ms=%.1f admitted_p99_ms=%.1f admitted_max_ms=%.1f client_p99_ms=%.1f",
              Percentile(total.admittedUs, 0.5) / 1000.0, Percentile(total.admittedUs, 0.99) / 1000.0,
              Percentile(total.admittedUs, 1.0) / 1000.0, Percentile(total.clientUs, 0.99) / 1000.0);
  std::printf(" shed_client_p50_ms=%.1f shed_client_p99_ms=%.1f shed_end_p99_ms=%.2f shed_end_max_ms=%.2f",
              Percentile(total.shedClientUs, 0.5) / 1000.0, Percentile(total.shedClientUs, 0.99) / 1000.0,
              Percentile(total.shedEndUs, 0.99) / 1000.0, Percentile(total.shedEndUs, 1.0) / 1000.0);
  std::printf(" rss_min_kb=%ld rss_max_kb=%ld accepted=%lld completed=%lld queue_timeout_sheds=%lld "
              "resource_limit_sheds=%lld accept_errors=%lld balanced=%s probe_ms=%ld\n",
              rssMin, rssMax, accepted, completed, shedTimeout, shedResource, counter(zantdaemon::kAcceptErrors),
              balanced ? "yes" : "no", probeMs);
  return 0;
}

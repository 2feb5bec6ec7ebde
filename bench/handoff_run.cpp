// handoff_run: hand-offs in a row under a steady load, for bench/handoff.sh.
//
//   handoff_run drive MODEL MODE TRANSPORT CLIENTS HANDOFFS
//       MODEL worker-pool|prefork, MODE worker|prefork, TRANSPORT unix|tcp. Starts this program as the
//       daemon (in the foreground, hand-off enabled, the status socket as trigger), runs CLIENTS client
//       threads that loop on it (a new connection per request, a 64-byte echo), asks for HANDOFFS
//       hand-offs in a row (each once the last one completed and its predecessor ended), then stops.
//       Prints one line: requests served, failed (refused, reset, unanswered or wrong), the longest
//       request, the hand-offs completed, and the serving process's descriptors (first, last, fewest and
//       most, the clients' connections included) and resident memory after the first and the last one.
//   handoff_run serve MODEL CONFIG_FILE
//       The daemon, and its own successor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zantdaemon.h>

// Measures what clients notice while a daemon replaces itself under load. One binary plays both
// roles: Drive writes a configuration, spawns this program again in serve mode, and keeps client
// threads exchanging packets with it while the main thread posts hand-offs one at a time. The pid
// file links the steps: a changed pid names the successor, and the old pid must be gone before the
// next request. Client threads report through atomics only, and they are joined before the daemon
// is told to stop.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// If the read fails nothing is written back, so Exchange at the other end gets no matching answer
// and counts a failure.
void Serve(int fd) {
  std::string request;
  if (zantdaemon::io::PacketRead(fd, request)) zantdaemon::io::PacketWrite(fd, request);
}

// Any model other than "worker-pool" takes the process manager branch. In both branches a failed
// Init gives exit status 1 before Run is reached.
int RunServer(char const* model, char const* path) {
  zantdaemon::DaemonConfig config(path);
  if (std::strcmp(model, "worker-pool") == 0) {
    zantdaemon::SocketDaemon daemon(config);
    daemon.Init();
    if (!daemon.IsInitialized()) return 1;
    daemon.onTaskHandler(&Serve);
    daemon.Run();
    return 0;
  }
  zantdaemon::SocketProcessManager manager;
  manager.Init(config);
  if (!manager.IsInitialized()) return 1;
  manager.Run([](zantdaemon::SPMWorkerData& task) { Serve(task.GetTaskFd()); });
  return 0;
}

// Only one of path and port is used, chosen by tcp. The port is in host byte order; Connect
// converts it.
struct Target {
  bool tcp = false;
  std::string path;
  int port = 0;
};

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int Connect(Target const& target) {
  int fd = socket(target.tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (target.tcp) {
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(target.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
  } else {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", target.path.c_str());
    rc = connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  // These limits turn an unanswered request into an error, so a client thread gets back to its
  // stop check and Drive can join it.
  struct timeval limit = {20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// One connection per call. The && chain stops at the first failing step, and the final comparison
// also rejects a complete but different answer.
bool Exchange(Target const& target, std::string const& payload) {
  int fd = Connect(target);
  if (fd < 0) return false;
  std::string answer;
  bool ok = zantdaemon::io::PacketWrite(fd, payload) && zantdaemon::io::PacketRead(fd, answer) && answer == payload;
  close(fd);
  return ok;
}

// Returns the HTTP status code, or 0 when connecting, sending or receiving a long enough reply
// failed.
int PostHandoff(std::string const& statusPath) {
  Target target;
  target.path = statusPath;
  int fd = Connect(target);
  if (fd < 0) return 0;
  std::string const request = "POST /handoff HTTP/1.0\r\n\r\n";
  // MSG_NOSIGNAL makes a connection closed by the peer an error return instead of a SIGPIPE that
  // would end the driver.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    close(fd);
    return 0;
  }
  char buffer[64] = "";
  ssize_t got = recv(fd, buffer, sizeof buffer - 1, 0);
  close(fd);
  // In "HTTP/1.0 202 ..." the first nine characters are the version and a space, so the code
  // starts at offset 9 and atoi stops at the space after it. The buffer is zero-filled and read
  // one byte short, so it stays terminated.
  return got > 12 ? std::atoi(buffer + 9) : 0;
}

// A missing, empty or non-numeric file gives 0, which the callers treat as "no pid yet".
pid_t ReadPid(std::string const& path) {
  std::ifstream in(path);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

// An ended child stays a zombie, for which kill(pid, 0) still succeeds, so waitpid has to reap it
// first. For a process that is not our child waitpid fails and kill alone decides.
bool Alive(pid_t pid) {
  int status;
  if (waitpid(pid, &status, WNOHANG) == pid) return false;
  return kill(pid, 0) == 0;
}

// The predicate is tested before the deadline, so it runs at least once. A slow predicate can
// stretch the wait past the limit.
bool WaitUntil(std::function<bool()> const& predicate, std::chrono::seconds limit) {
  auto const deadline = Clock::now() + limit;
  while (!predicate()) {
    if (Clock::now() >= deadline) return false;
    usleep(2000);
  }
  return true;
}

int CountFds(pid_t pid) {
  int count = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (struct dirent* entry = readdir(d))
      if (entry->d_name[0] != '.') ++count;
    closedir(d);
  }
  return count;
}

// Offset 6 is just past "VmRSS:"; atol skips the blanks and stops at the unit. The result is -1 if
// the line can't be found, for example because the process is gone.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Binding to port 0 lets the kernel pick a port, getsockname reads it back, and closing the socket
// leaves it for the daemon to bind.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

int Drive(char const* self, std::string const& model, std::string const& mode, bool tcp, int clients, int handoffs) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);  // each successor, orphaned when its predecessor ends, is ours
  char dirTemplate[] = "/tmp/zdhandoff.XXXXXX";
  std::string const dir = mkdtemp(dirTemplate);
  Target target;
  target.tcp = tcp;
  target.path = dir + "/d.sock";
  target.port = tcp ? FreePort() : 0;
  std::string const pidPath = dir + "/d.pid";
  std::string const statusPath = dir + "/status.sock";
  std::string const configPath = dir + "/handoff.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the daemon is spawned to read it.
  std::ofstream(configPath) << "{\"pid_path\": \"" << pidPath << "\", \"status_path\": \"" << statusPath
                            << "\", \"daemonize\": false, \"mode\": \"" << mode
                            << "\", \"min_worker\": 8, \"max_worker\": 32, \"stop_timeout\": 10, \"handoff\": true, "
                            << "\"log_ident\": \"handoff_run\", "
                            << (tcp ? "\"sock_type\": \"tcp\", \"sock_addr\": \"127.0.0.1\", \"sock_port\": " +
                                          std::to_string(target.port)
                                    : "\"sock_path\": \"" + target.path + "\"")
                            << "}";
  std::vector<std::string> args = {self, "serve", model, configPath};
  std::vector<char*> argv;
  // These pointers refer into args, which must stay unchanged and alive until posix_spawn has
  // returned.
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) != 0) return 1;
  // Ready means both that the pid file names the spawned process and that an echo succeeds.
  if (!WaitUntil([&] { return ReadPid(pidPath) == pid && Exchange(target, "hello"); }, std::chrono::seconds(20))) {
    std::fprintf(stderr, "handoff_run: the daemon did not start\n");
    kill(pid, SIGKILL);
    return 1;
  }

  std::atomic<bool> stop{false};
  std::atomic<long> served{0}, failed{0};
  std::atomic<long long> longestUs{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    // The index is captured by value because the loop changes it; the rest is shared by reference
    // and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      // Neighbouring clients send different letters (client 0 'a', client 27 'b'), so an answer
      // swapped between them fails the comparison.
      std::string payload(64, static_cast<char>('a' + i % 26));
      while (!stop.load()) {
        auto const begin = Clock::now();
        bool const ok = Exchange(target, payload);
        long long const us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count();
        long long seen = longestUs.load();
        // A failed exchange reloads seen. With us = 900 and seen = 500, another thread storing
        // 1200 makes the exchange fail, seen becomes 1200 and the loop ends.
        while (us > seen && !longestUs.compare_exchange_weak(seen, us)) {
        }
        (ok ? served : failed)++;
      }
    });
  }
  int completed = 0;
  // The extremes start out of range so that the first sample replaces both; -1 marks a figure not
  // measured.
  int firstFds = -1, lastFds = -1, fewestFds = 1 << 30, mostFds = 0;
  long firstRss = -1, lastRss = -1;
  auto const began = Clock::now();
  for (int i = 0; i < handoffs; ++i) {
    long const before = served.load();
    // With 8 clients and 100 served, this waits for the 109th success. A time-out is ignored and
    // the hand-off is requested anyway.
    WaitUntil([&] { return served.load() > before + clients; }, std::chrono::seconds(10));
    // Only 202 (Accepted) continues; any other result ends the run with fewer hand-offs than
    // asked, which makes the exit status 1.
    if (PostHandoff(statusPath) != 202) break;
    pid_t successor = 0;
    if (!WaitUntil(
            [&] {
              successor = ReadPid(pidPath);
              return successor != 0 && successor != pid;
            },
            std::chrono::seconds(30)))
      break;
    // Besides waiting, this reaps the predecessor. Only then does pid move on to the successor.
    if (!WaitUntil([&] { return !Alive(pid); }, std::chrono::seconds(30))) break;
    pid = successor;
    ++completed;
    // The new process's figures once it served a while.
    long const now = served.load();
    WaitUntil([&] { return served.load() > now + clients; }, std::chrono::seconds(10));
    // The baseline is taken after the first hand-off, so first and last both describe processes
    // that took over from another.
    if (completed == 1) {
      firstFds = CountFds(pid);
      firstRss = RssKiB(pid);
    }
    lastFds = CountFds(pid);
    lastRss = RssKiB(pid);
    fewestFds = std::min(fewestFds, lastFds);
    mostFds = std::max(mostFds, lastFds);
  }
  double const seconds = std::chrono::duration<double>(Clock::now() - began).count();
  // Stopping and joining the clients before SIGTERM keeps connections refused during shutdown out
  // of the failed count.
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  kill(pid, SIGTERM);
  WaitUntil([&] { return !Alive(pid); }, std::chrono::seconds(30));
  std::printf("%s/%s/%s clients %d: hand-offs %d of %d in %.1f s, served %ld, failed %ld, longest request %.1f ms, "
              "descriptors %d -> %d (%d..%d, with the clients' connections), rss %ld -> %ld KiB\n",
              model.c_str(), mode.c_str(), tcp ? "tcp" : "unix", clients, completed, handoffs, seconds, served.load(),
              failed.load(), static_cast<double>(longestUs.load()) / 1000.0, firstFds, lastFds, fewestFds, mostFds, firstRss,
              lastRss);
  std::string const cleanup = "rm -rf '" + dir + "'";
  if (system(cleanup.c_str()) != 0) std::fprintf(stderr, "handoff_run: %s left behind\n", dir.c_str());
  // Success needs every requested hand-off completed and not a single failed request.
  return completed == handoffs && failed.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "serve") == 0) return RunServer(argv[2], argv[3]);
  if (argc == 7 && std::strcmp(argv[1], "drive") == 0) {
    // posix_spawn does no PATH search, so a relative program name is resolved to an absolute path
    // first. Any transport other than "tcp" means the unix socket.
    return Drive(argv[0][0] == '/' ? argv[0] : realpath(argv[0], nullptr), argv[2], argv[3],
                 std::strcmp(argv[4], "tcp") == 0, std::atoi(argv[5]), std::atoi(argv[6]));
  }
  std::fprintf(stderr, "usage: handoff_run drive MODEL MODE unix|tcp CLIENTS HANDOFFS | serve MODEL CONFIG\n");
  // Status 2 separates wrong usage from a failed run, which gives 1.
  return 2;
}

// Restarts by a service supervisor that keeps the listening socket in its descriptor store (fd_store): a
// fake supervisor (zdtest::NotifySocket keeps the FDSTORE=1 descriptors) stops the daemon with SIGTERM
// and executes it afresh with the stored descriptors as LISTEN_FDS, as a real one does. Under looping
// clients no request is refused, reset or left unanswered, and the clients that connect while no process
// serves are served by the next start. Beside it: descriptors the start does not want are dropped from
// the store (FDSTOREREMOVE=1); without fd_store the stop removes its socket file as before. drain_delay
// keeps a stopping daemon serving while GET /ready answers 503; reuse_port lets two daemons share a port.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "core/config_check.h"
#include "core/service_notify.h"
#include "core/socket_setup.h"
#include "core/status_endpoint.h"
#include "io_utils.h"
#include "json/value.h"
#include "notify_socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using zantdaemon::status::StatusEndpoint;

extern "C" char** environ;

// How a case runs the daemon: the worker-pool daemon with thread or child-process workers, or the
// prefork manager; over a unix socket or TCP.
struct ServerCase {
  char const* name;
  char const* program;  // store_echo's first argument
  char const* mode;
  bool tcp;
};

void PrintTo(ServerCase const& c, std::ostream* os) {
  *os << c.name;
}

ServerCase const kServers[] = {
    {"ThreadWorkersUnix", "worker-pool", "worker", false},  {"ThreadWorkersTcp", "worker-pool", "worker", true},
    {"ProcessWorkersUnix", "worker-pool", "prefork", false}, {"ProcessWorkersTcp", "worker-pool", "prefork", true},
    {"PreforkManagerUnix", "prefork", "prefork", false},     {"PreforkManagerTcp", "prefork", "prefork", true},
};

std::string CaseName(::testing::TestParamInfo<ServerCase> const& info) {
  return info.param.name;
}

unsigned long EnvCount(char const* name, unsigned long fallback) {
  char const* text = getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoul(text, nullptr, 10) : fallback;
}

// A client connection with long time-outs (a client queued across a restart waits for the next start);
// -1 with errno when the connect failed.
int ConnectTo(bool tcp, std::string const& path, int port) {
  int fd = socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct timeval timeout = {30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  int rc;
  if (tcp) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (rc != 0) {
    int const error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// The daemon as a supervisor runs it: store_echo executed with the stored descriptors at 3, 4, ...
class Supervisor {
 public:
  Supervisor(ServerCase const& c, Json::Value const& extra) : case_(c), notify_(dir_.File("notify.sock")) {
    signal(SIGPIPE, SIG_IGN);
    config_["mode"] = c.mode;
    config_["pid_path"] = dir_.File("daemon.pid");
    config_["daemonize"] = false;
    config_["log_stderr"] = true;
    config_["min_worker"] = 4;
    config_["max_worker"] = 8;
    config_["stop_timeout"] = 20;
    if (c.tcp) {
      port_ = zdtest::FreeTcpPort();
      config_["sock_type"] = "tcp";
      config_["sock_addr"] = "127.0.0.1";
      config_["sock_port"] = port_;
    } else {
      config_["sock_type"] = "domain";
      config_["sock_path"] = SockPath();
    }
    for (std::string const& key : extra.getMemberNames()) config_[key] = extra.get(key.c_str(), Json::Value());
  }
  ~Supervisor() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      zdtest::WaitForExit(pid_, std::chrono::seconds(10));
    }
  }

  Json::Value& Config() { return config_; }
  zdtest::NotifySocket& Notify() { return notify_; }
  std::string SockPath() const { return dir_.File("daemon.sock"); }
  std::string StatusPath() const { return dir_.File("status.sock"); }
  std::string File(std::string const& name) const { return dir_.File(name); }
  int Port() const { return port_; }
  bool Tcp() const { return case_.tcp; }
  pid_t Pid() const { return pid_; }

  // Executes the daemon with what the store holds and waits for its READY=1.
  bool Start() {
    std::ofstream(dir_.File("config.json")) << config_.toString();
    std::vector<zdtest::NotifySocket::StoredFd> const stored = notify_.Stored();
    int const ready = notify_.Count("READY=1");
    // Everything the child needs, made before the fork: after it only async-signal-safe calls.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string const entry = *e;
      if (entry.rfind("LISTEN_", 0) != 0 && entry.rfind("NOTIFY_SOCKET=", 0) != 0) env.push_back(entry);
    }
    env.push_back("NOTIFY_SOCKET=" + dir_.File("notify.sock"));  // this supervisor's, whichever was made last
    std::string names;
    for (auto const& s : stored) names += (names.empty() ? "" : ":") + s.name;
    if (!stored.empty()) {
      env.push_back("LISTEN_FDS=" + std::to_string(stored.size()));
      env.push_back("LISTEN_FDNAMES=" + names);
    }
    char listenPid[32] = "LISTEN_PID=";
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(&entry[0]);
    if (!stored.empty()) envp.push_back(listenPid);
    envp.push_back(nullptr);
    std::string program = ZD_STORE_ECHO;
    std::string model = case_.program;
    std::string file = dir_.File("config.json");
    char* argv[] = {&program[0], &model[0], &file[0], nullptr};
    int const log = open(dir_.File("daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::vector<int> fds;
    for (auto const& s : stored) fds.push_back(s.fd);
    pid_t const pid = fork();
    if (pid == 0) {
      // Out of the way first, so that no descriptor is overwritten before it was moved.
      std::vector<int>::size_type i = 0;
      int moved[64];
      for (i = 0; i < fds.size() && i < 64; ++i) moved[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 200);
      for (i = 0; i < fds.size() && i < 64; ++i) dup2(moved[i], 3 + static_cast<int>(i));
      if (log >= 0) dup2(log, 2);
      // LISTEN_PID names this very process.
      char digits[16];
      int n = 0;
      for (pid_t own = getpid(); own > 0; own /= 10) digits[n++] = static_cast<char>('0' + own % 10);
      int at = 11;
      while (n > 0) listenPid[at++] = digits[--n];
      listenPid[at] = '\0';
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    if (log >= 0) close(log);
    if (pid < 0) return false;
    pid_ = pid;
    auto isReady = [this, ready] { return notify_.Count("READY=1") > ready; };
    zdtest::WaitUntil([&] { return isReady() || !zdtest::IsRunning(pid_); }, std::chrono::seconds(60));
    if (isReady()) return true;
    if (zdtest::IsRunning(pid_)) kill(pid_, SIGKILL);
    zdtest::WaitForExit(pid_, std::chrono::seconds(10));  // a start that failed: reaped
    pid_ = 0;
    return false;
  }

  // SIGTERM, and the wait for the process's end; true when it exited with status 0.
  bool Stop() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGTERM);
    auto const status = zdtest::WaitForExit(pid_, std::chrono::seconds(60));
    pid_ = 0;
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }

  std::string Log() const {
    std::ifstream in(dir_.File("daemon.log"));
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  int LogCount(std::string const& text) const {
    std::string const all = Log();
    int count = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }
  std::string Dump() { return "\ndaemon log:\n" + Log() + notify_.Dump(); }

  // One request over a new connection; its reply, or "" when the exchange failed.
  std::string Ask(std::string const& request) const {
    int fd = ConnectTo(case_.tcp, SockPath(), port_);
    std::string reply;
    bool const ok = fd != -1 && zantdaemon::io::PacketWrite(fd, request) && zantdaemon::io::PacketRead(fd, reply);
    if (fd != -1) close(fd);
    return ok ? reply : "";
  }

 private:
  ServerCase const case_;
  zdtest::TempDir dir_;
  zdtest::NotifySocket notify_;
  Json::Value config_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// Clients that each send a request, read its echo and start again, until stopped; every failure is
// counted by kind.
class LoopingClients {
 public:
  struct Request {
    Clock::time_point begun;
    Clock::time_point ended;
  };

  LoopingClients(Supervisor const& supervisor, int count) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, &supervisor, i] { Loop(supervisor, i); });
  }
  ~LoopingClients() { Stop(); }
  void Stop() {
    stop_.store(true);
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

  std::atomic<long> served{0};
  std::atomic<long> refused{0};
  std::atomic<long> reset{0};
  std::atomic<long> unanswered{0};
  long Failed() const { return refused.load() + reset.load() + unanswered.load(); }
  std::string Counts() const {
    return "served " + std::to_string(served.load()) + ", refused " + std::to_string(refused.load()) + ", reset " +
           std::to_string(reset.load()) + ", unanswered " + std::to_string(unanswered.load());
  }
  // Every request that was answered, once the clients stopped.
  std::vector<Request> Answered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
  }

 private:
  void Loop(Supervisor const& supervisor, int id) {
    std::vector<Request> mine;
    for (long n = 0; !stop_.load(); ++n) {
      std::string const request = "client " + std::to_string(id) + " request " + std::to_string(n);
      Clock::time_point const begun = Clock::now();
      int fd = ConnectTo(supervisor.Tcp(), supervisor.SockPath(), supervisor.Port());
      if (fd == -1) {
        refused.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::string reply;
      if (!zantdaemon::io::PacketWrite(fd, request)) {
        reset.fetch_add(1);
      } else if (!zantdaemon::io::PacketRead(fd, reply)) {
        (errno == ECONNRESET || errno == EPIPE ? reset : unanswered).fetch_add(1);
      } else if (reply != request) {
        unanswered.fetch_add(1);
      } else {
        served.fetch_add(1);
        mine.push_back(Request{begun, Clock::now()});
      }
      close(fd);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    answered_.insert(answered_.end(), mine.begin(), mine.end());
  }

  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<Request> answered_;
};

struct Gap {
  Clock::time_point from;  // the old process has ended
  Clock::time_point to;    // the new one said READY=1
};

// ---- restarts with the store: nothing lost ----

class StoreRestarts : public ::testing::TestWithParam<ServerCase> {};

TEST_P(StoreRestarts, LoseNoRequestAndServeTheClientsQueuedInTheGap) {
  ServerCase const& c = GetParam();
  unsigned long const restarts = EnvCount("ZD_STORE_RESTARTS", 4);
  int const clientCount = static_cast<int>(EnvCount("ZD_STORE_CLIENTS", 16));
  Json::Value extra;
  extra["fd_store"] = true;
  Supervisor supervisor(c, extra);
  ASSERT_TRUE(supervisor.Start()) << supervisor.Dump();
  ASSERT_EQ(supervisor.Notify().Stored().size(), 1u) << supervisor.Dump();
  std::string const name = supervisor.Notify().Stored()[0].name;
  EXPECT_EQ(name, c.tcp ? "zd-tcp-127.0.0.1-" + std::to_string(supervisor.Port()) : "zd-unix-" + supervisor.SockPath());

  std::vector<Gap> gaps;
  {
    LoopingClients clients(supervisor, clientCount);
    ASSERT_TRUE(zdtest::WaitUntil([&] { return clients.served.load() >= clientCount; })) << clients.Counts();
    for (unsigned long i = 0; i < restarts; ++i) {
      long const before = clients.served.load();
      ASSERT_TRUE(zdtest::WaitUntil([&] { return clients.served.load() >= before + clientCount; }))
          << clients.Counts() << supervisor.Dump();
      ASSERT_TRUE(supervisor.Stop()) << supervisor.Dump();
      Gap gap{Clock::now(), {}};
      if (!c.tcp) {
        EXPECT_EQ(access(supervisor.SockPath().c_str(), F_OK), 0) << "the stored socket's file stays";
      }
      ASSERT_TRUE(supervisor.Start()) << supervisor.Dump();
      gap.to = Clock::now();
      gaps.push_back(gap);
    }
    long const before = clients.served.load();
    EXPECT_TRUE(zdtest::WaitUntil([&] { return clients.served.load() >= before + clientCount; })) << clients.Counts();
    clients.Stop();
    EXPECT_EQ(clients.Failed(), 0) << clients.Counts() << supervisor.Dump();

    // The requests carried over to the next start: begun before a process ended and answered only after
    // the next said READY=1 (they waited in the stored socket: nobody else could have answered them), or
    // begun in between.
    long carried = 0;
    double longestMs = 0;
    for (LoopingClients::Request const& r : clients.Answered()) {
      longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(r.ended - r.begun).count());
      for (Gap const& g : gaps) {
        if ((r.begun < g.from && r.ended > g.to) || (r.begun > g.from && r.begun < g.to)) ++carried;
      }
    }
    EXPECT_GT(carried, 0) << clients.Counts();
    std::printf("[ figures  ] %s: %lu restarts, %d clients: %s; %ld carried over to the next start, all "
                "answered; longest request %.1f ms\n",
                c.name, restarts, clientCount, clients.Counts().c_str(), carried, longestMs);
  }
  // Stored once, by the first start; every later start adopted it.
  EXPECT_EQ(supervisor.Notify().Count("FDSTORE=1\nFDNAME="), 1) << supervisor.Dump();
  EXPECT_EQ(supervisor.Notify().Count("FDSTOREREMOVE=1\nFDNAME="), 0) << supervisor.Dump();
  EXPECT_EQ(supervisor.LogCount("Adopted stored socket 3 (\"" + name + "\")"), static_cast<int>(restarts))
      << supervisor.Dump();
  EXPECT_TRUE(supervisor.Stop()) << supervisor.Dump();
}

INSTANTIATE_TEST_SUITE_P(Servers, StoreRestarts, ::testing::ValuesIn(kServers), CaseName);

// ---- without the store: today's restart ----

class NoStoreRestart : public ::testing::TestWithParam<ServerCase> {};

// The socket is bound afresh at each start and its file removed at each stop; nothing is stored. The
// clients that try during the gap are refused (counted, not bounded: how many depends on the machine).
TEST_P(NoStoreRestart, BindsAfreshAndRemovesItsSocketFile) {
  ServerCase const& c = GetParam();
  Supervisor supervisor(c, Json::Value(Json::objectValue));
  ASSERT_TRUE(supervisor.Start()) << supervisor.Dump();
  LoopingClients clients(supervisor, 8);
  ASSERT_TRUE(zdtest::WaitUntil([&] { return clients.served.load() >= 8; })) << clients.Counts();
  ASSERT_TRUE(supervisor.Stop()) << supervisor.Dump();
  if (!c.tcp) {
    EXPECT_NE(access(supervisor.SockPath().c_str(), F_OK), 0) << "the stop removes its socket file";
  }
  ASSERT_TRUE(supervisor.Start()) << supervisor.Dump();
  long const before = clients.served.load();
  EXPECT_TRUE(zdtest::WaitUntil([&] { return clients.served.load() >= before + 8; })) << clients.Counts();
  clients.Stop();
  std::printf("[ figures  ] %s without fd_store, 1 restart, 8 clients: %s\n", c.name, clients.Counts().c_str());
  EXPECT_EQ(supervisor.Notify().Count("FDSTORE=1\nFDNAME="), 0) << supervisor.Dump();
  EXPECT_TRUE(supervisor.Notify().Stored().empty());
  EXPECT_EQ(supervisor.LogCount("Adopted stored socket"), 0) << supervisor.Dump();
  EXPECT_TRUE(supervisor.Stop()) << supervisor.Dump();
  if (!c.tcp) {
    EXPECT_NE(access(supervisor.SockPath().c_str(), F_OK), 0);
  }
}

ServerCase const kNoStoreServers[] = {kServers[0], kServers[3], kServers[4]};
INSTANTIATE_TEST_SUITE_P(Servers, NoStoreRestart, ::testing::ValuesIn(kNoStoreServers), CaseName);

// ---- stored descriptors the start does not want ----

struct DropCase {
  char const* name;
  ServerCase server;
  bool sameNameOtherSocket;  // false: the configured address changed between the starts
};

void PrintTo(DropCase const& c, std::ostream* os) {
  *os << c.name;
}

class StoreRemoval : public ::testing::TestWithParam<DropCase> {};

// The old socket is closed and FDSTOREREMOVE=1 sent for its name; the start binds and stores the
// configured one, serves on it, and the old socket file is gone.
TEST_P(StoreRemoval, DropsTheUnwantedOneAndStoresItsOwn) {
  DropCase const& c = GetParam();
  Json::Value extra;
  extra["fd_store"] = true;
  Supervisor supervisor(c.server, extra);
  std::string const configuredName = zantdaemon::io::StoreNameOf(zantdaemon::DaemonConfig(supervisor.Config()));
  std::string oldName = configuredName;
  std::string oldPath;
  if (c.sameNameOtherSocket) {
    // A socket elsewhere, stored under the configured socket's name: its address does not match.
    oldPath = supervisor.File("elsewhere.sock");
    int const elsewhere = c.server.tcp ? zdtest::ListenTcpLoopback() : zdtest::ListenUnix(oldPath);
    ASSERT_NE(elsewhere, -1);
    ASSERT_TRUE(zantdaemon::ServiceNotifier().StoreFd(elsewhere, configuredName));
    close(elsewhere);
    ASSERT_EQ(supervisor.Notify().Stored().size(), 1u);
  } else {
    ASSERT_TRUE(supervisor.Start()) << supervisor.Dump();
    ASSERT_TRUE(supervisor.Stop()) << supervisor.Dump();
    oldPath = supervisor.SockPath();
    // Configured elsewhere for the next start.
    if (c.server.tcp) {
      supervisor.Config()["sock_port"] = zdtest::FreeTcpPort();
    } else {
      supervisor.Config()["sock_path"] = supervisor.File("moved.sock");
    }
  }
  std::string const newName = zantdaemon::io::StoreNameOf(zantdaemon::DaemonConfig(supervisor.Config()));
  ASSERT_TRUE(supervisor.Start()) << supervisor.Dump();
  EXPECT_TRUE(supervisor.Notify().WaitFor("FDSTOREREMOVE=1\nFDNAME=" + oldName)) << supervisor.Dump();
  std::vector<zdtest::NotifySocket::StoredFd> const stored = supervisor.Notify().Stored();
  ASSERT_EQ(stored.size(), 1u) << supervisor.Dump();
  EXPECT_EQ(stored[0].name, newName);
  EXPECT_EQ(supervisor.LogCount("is not wanted"), 1) << supervisor.Dump();
  EXPECT_EQ(supervisor.LogCount("Adopted stored socket"), 0) << supervisor.Dump();
  if (!c.server.tcp) {
    EXPECT_NE(access(oldPath.c_str(), F_OK), 0) << "the dropped socket's file is removed";
  }
  std::string const path = supervisor.Config().get("sock_path", "").asString();
  int const port = supervisor.Config().get("sock_port", 0).asInt();
  int fd = ConnectTo(c.server.tcp, path, port);
  ASSERT_NE(fd, -1);
  std::string reply;
  EXPECT_TRUE(zantdaemon::io::PacketWrite(fd, "moved") && zantdaemon::io::PacketRead(fd, reply));
  EXPECT_EQ(reply, "moved");
  close(fd);
  EXPECT_TRUE(supervisor.Stop()) << supervisor.Dump();
}

DropCase const kDrops[] = {
    {"ThreadWorkersUnixMoved", kServers[0], false},       {"ThreadWorkersTcpMoved", kServers[1], false},
    {"PreforkManagerUnixMoved", kServers[4], false},      {"PreforkManagerTcpMoved", kServers[5], false},
    {"ThreadWorkersUnixSameNameElsewhere", kServers[0], true}, {"PreforkManagerTcpSameNameElsewhere", kServers[5], true},
};

INSTANTIATE_TEST_SUITE_P(Cases, StoreRemoval, ::testing::ValuesIn(kDrops),
                         [](auto const& info) { return std::string(info.param.name); });

// A socket of a .socket unit (any name but a store name) is served as socket activation always served
// it, with fd_store on too: neither stored nor dropped, its file left alone.
TEST(StoreBesideActivation, AnActivatedSocketIsServedAndNotStored) {
  Json::Value extra;
  extra["fd_store"] = true;
  Supervisor supervisor(kServers[4], extra);
  int const activated = zdtest::ListenUnix(supervisor.SockPath());
  ASSERT_NE(activated, -1);
  // Handed over the way the unit's socket is: through the supervisor, under the unit's name.
  ASSERT_TRUE(zantdaemon::ServiceNotifier().StoreFd(activated, "web"));
  close(activated);
  ASSERT_TRUE(supervisor.Start()) << supervisor.Dump();
  EXPECT_EQ(supervisor.Ask("activated"), "activated") << supervisor.Dump();
  EXPECT_EQ(supervisor.LogCount("Serving passed socket 3 (\"web\")"), 1) << supervisor.Dump();
  EXPECT_EQ(supervisor.Notify().Count("FDSTORE=1\nFDNAME="), 1) << "only the test's own" << supervisor.Dump();
  EXPECT_EQ(supervisor.Notify().Count("FDSTOREREMOVE=1\nFDNAME="), 0) << supervisor.Dump();
  EXPECT_TRUE(supervisor.Stop()) << supervisor.Dump();
  EXPECT_EQ(access(supervisor.SockPath().c_str(), F_OK), 0) << "the unit's socket file is not the daemon's";
}

// ---- drain_delay and GET /ready ----

int ReadyCode(std::string const& path, std::string& body) {
  int code = 0;
  std::string error;
  if (!zantdaemon::status::FetchStatus(path, "/ready", std::chrono::seconds(5), code, body, error)) return -1;
  return code;
}

class Drain : public ::testing::TestWithParam<ServerCase> {};

// From the SIGTERM on, for drain_delay, GET /ready answers 503 "draining" while new clients are still
// served; then the stop goes on as without it.
TEST_P(Drain, ServesOnWhileReadySays503) {
  ServerCase const& c = GetParam();
  Json::Value extra;
  extra["drain_delay"] = "1500ms";
  Supervisor supervisor(c, extra);
  supervisor.Config()["status_path"] = supervisor.StatusPath();
  ASSERT_TRUE(supervisor.Start()) << supervisor.Dump();
  std::string body;
  EXPECT_EQ(ReadyCode(supervisor.StatusPath(), body), 200);
  EXPECT_EQ(body, "serving\n");
  Clock::time_point const stopAt = Clock::now();
  ASSERT_EQ(kill(supervisor.Pid(), SIGTERM), 0);
  EXPECT_TRUE(zdtest::WaitUntil([&] { return ReadyCode(supervisor.StatusPath(), body) == 503; }))
      << supervisor.Dump();
  EXPECT_EQ(body, "draining\n");
  EXPECT_EQ(supervisor.Ask("still served"), "still served") << supervisor.Dump();
  auto const status = zdtest::WaitForExit(supervisor.Pid(), std::chrono::seconds(60));
  ASSERT_TRUE(status && WIFEXITED(*status)) << supervisor.Dump();
  EXPECT_GE(Clock::now() - stopAt, std::chrono::milliseconds(1400)) << "the drain's delay passed first";
  EXPECT_EQ(supervisor.LogCount("Draining for 1500 ms before the stop"), 1) << supervisor.Dump();
}

// A second stop signal ends a long drain at once.
TEST_P(Drain, ASecondStopSignalEndsIt) {
  ServerCase const& c = GetParam();
  Json::Value extra;
  extra["drain_delay"] = 600;
  Supervisor supervisor(c, extra);
  ASSERT_TRUE(supervisor.Start()) << supervisor.Dump();
  ASSERT_EQ(kill(supervisor.Pid(), SIGTERM), 0);
  ASSERT_TRUE(zdtest::WaitUntil([&] { return supervisor.LogCount("Draining for 600000 ms") == 1; }))
      << supervisor.Dump();
  ASSERT_EQ(kill(supervisor.Pid(), SIGTERM), 0);
  auto const status = zdtest::WaitForExit(supervisor.Pid(), std::chrono::seconds(60));
  EXPECT_TRUE(status && WIFEXITED(*status)) << supervisor.Dump();
  EXPECT_EQ(supervisor.LogCount("A second stop signal ends the drain"), 1) << supervisor.Dump();
}

ServerCase const kDrainServers[] = {kServers[0], kServers[3], kServers[4]};
INSTANTIATE_TEST_SUITE_P(Servers, Drain, ::testing::ValuesIn(kDrainServers), CaseName);

// GET /ready answers each state the owner sets, 200 only while serving.
TEST(ReadyEndpoint, AnswersTheStateTheOwnerSet) {
  zdtest::TempDir dir;
  StatusEndpoint endpoint([] { return zantdaemon::ServerStatus(); });
  ASSERT_TRUE(endpoint.Open(dir.File("status.sock"), 0600));
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop.load()) {
      struct pollfd entry = {endpoint.Fd(), POLLIN, 0};
      if (poll(&entry, 1, 20) > 0) endpoint.OnReadable();
      endpoint.OnTimer();
    }
  });
  struct Expected {
    StatusEndpoint::Readiness readiness;
    int code;
    char const* body;
  };
  Expected const cases[] = {{StatusEndpoint::Readiness::kStarting, 503, "starting\n"},
                            {StatusEndpoint::Readiness::kServing, 200, "serving\n"},
                            {StatusEndpoint::Readiness::kDraining, 503, "draining\n"},
                            {StatusEndpoint::Readiness::kStopping, 503, "stopping\n"}};
  bool first = true;
  for (Expected const& e : cases) {
    if (!first) endpoint.SetReadiness(e.readiness);  // the first: what a new endpoint answers
    first = false;
    std::string body;
    EXPECT_EQ(ReadyCode(dir.File("status.sock"), body), e.code);
    EXPECT_EQ(body, e.body);
  }
  stop.store(true);
  loop.join();
}

// ---- reuse_port ----

// connections_accepted of a daemon's status document.
unsigned long Accepted(std::string const& statusPath) {
  int code = 0;
  std::string body;
  std::string error;
  Json::Value status;
  if (!zantdaemon::status::FetchStatus(statusPath, "/status", std::chrono::seconds(5), code, body, error) ||
      code != 200 || !status.fromString(body))
    return 0;
  return status["counters"]["connections_accepted"].asUInt();
}

class ReusePort : public ::testing::TestWithParam<ServerCase> {};

// Two daemons bind one TCP port and both serve on it; without reuse_port the second cannot bind.
TEST_P(ReusePort, TwoDaemonsShareOnePort) {
  ServerCase const& c = GetParam();
  Json::Value extra;
  extra["reuse_port"] = true;
  Supervisor first(c, extra);
  Supervisor second(c, extra);
  second.Config()["sock_port"] = first.Port();
  first.Config()["status_path"] = first.StatusPath();
  second.Config()["status_path"] = second.StatusPath();
  ASSERT_TRUE(first.Start()) << first.Dump();
  ASSERT_TRUE(second.Start()) << second.Dump();
  // The kernel spreads the connections over both listeners: asked often enough, each answers.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(first.Ask("shared " + std::to_string(i)), "shared " + std::to_string(i));
  EXPECT_GT(Accepted(first.StatusPath()), 0u);
  EXPECT_GT(Accepted(second.StatusPath()), 0u);
  EXPECT_TRUE(first.Stop()) << first.Dump();
  EXPECT_EQ(first.Ask("the second alone"), "the second alone") << second.Dump();
  EXPECT_TRUE(second.Stop()) << second.Dump();

  Supervisor alone(c, Json::Value(Json::objectValue));
  Supervisor refused(c, Json::Value(Json::objectValue));
  refused.Config()["sock_port"] = alone.Port();
  ASSERT_TRUE(alone.Start()) << alone.Dump();
  EXPECT_FALSE(refused.Start()) << "without reuse_port the port is taken";
  EXPECT_GE(refused.LogCount("Failed to bind"), 1) << refused.Dump();
  EXPECT_TRUE(alone.Stop());
}

ServerCase const kReuseServers[] = {kServers[1], kServers[5]};
INSTANTIATE_TEST_SUITE_P(Servers, ReusePort, ::testing::ValuesIn(kReuseServers), CaseName);

// ---- the keys ----

struct DelayCase {
  char const* json;  // drain_delay's value as written in the file
  bool good;
  unsigned long ms;
};

// drain_delay is seconds as a number, or text with "ms" or "s"; anything else makes the configuration
// not good, naming the key.
TEST(RestartKeys, DrainDelayIsSecondsOrTextWithItsUnit) {
  DelayCase const cases[] = {{"0", true, 0},          {"3", true, 3000},         {"\"500ms\"", true, 500},
                             {"\"2s\"", true, 2000},    {"\"2 s\"", false, 0},      {"\"1.5s\"", false, 0},
                             {"\"500\"", false, 0},     {"-1", false, 0},          {"true", false, 0},
                             {"4294968", false, 0}};
  for (DelayCase const& c : cases) {
    Json::Value v;
    ASSERT_TRUE(v.fromString(std::string("{\"pid_path\": \"/tmp/x.pid\", \"drain_delay\": ") + c.json + "}"));
    zantdaemon::DaemonConfig const config(v);
    EXPECT_EQ(config.IsGood(), c.good) << c.json;
    if (c.good) {
      EXPECT_EQ(config.GetDrainDelayMs(), c.ms) << c.json;
    } else {
      EXPECT_EQ(config.GetError().rfind("\"drain_delay\" must be ", 0), 0u) << config.GetError();
    }
  }
  Json::Value v;
  v["pid_path"] = "/tmp/x.pid";
  zantdaemon::DaemonConfig const defaults(v);
  EXPECT_FALSE(defaults.GetFdStore());
  EXPECT_FALSE(defaults.GetReusePort());
  EXPECT_EQ(defaults.GetDrainDelayMs(), 0u);
}

// reuse_port over a unix socket means nothing: a warning, and the daemons start. The keys are known.
TEST(RestartKeys, ReusePortForAUnixSocketIsWarnedOf) {
  for (char const* type : {"domain", "tcp"}) {
    Json::Value v;
    v["pid_path"] = "/tmp/x.pid";
    v["sock_type"] = type;
    v["sock_path"] = "/tmp/x.sock";
    v["reuse_port"] = true;
    v["fd_store"] = true;
    v["drain_delay"] = 1;
    zantdaemon::config::ConfigReport const report =
        zantdaemon::config::CheckConfig(zantdaemon::DaemonConfig(v), zantdaemon::config::ServerModel::kWorkerPool);
    EXPECT_TRUE(report.errors.empty());
    std::string const warning = "reuse_port has no effect with sock_type \"domain\"";
    bool const warned = std::any_of(report.warnings.begin(), report.warnings.end(),
                                    [&](std::string const& w) { return w.rfind(warning, 0) == 0; });
    EXPECT_EQ(warned, std::string(type) == "domain") << type;
    EXPECT_EQ(report.warnings.size(), warned ? 1u : 0u) << "no key is unknown";
  }
}

// zantdaemon-check lists each key as read.
TEST(RestartKeys, TheCheckListsThem) {
  zdtest::TempDir dir;
  std::ofstream(dir.File("c.json")) << "{\"pid_path\": \"" << dir.File("x.pid") << "\", \"sock_path\": \"" << dir.File("x.sock")
                                    << "\", \"fd_store\": true, \"drain_delay\": \"250ms\"}";
  zdtest::ProgramResult const result = zdtest::RunProgram({ZD_CHECK_PROGRAM, dir.File("c.json")});
  EXPECT_EQ(result.ExitCode(), 0) << result.out << result.err;
  for (char const* line : {"fd_store                 true", "drain_delay              250 ms",
                           "reuse_port               false  (default)"})
    EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
}

}  // namespace

// Hand-off of the listening sockets to a successor, for both server models and both transports: under a
// steady load of looping clients no request is refused, reset or unanswered across a run of hand-offs;
// a successor that ends at once, hangs, or refuses its configuration is rolled back with nothing left
// behind; a long task on the old side completes; a second request during a hand-off is refused; the
// supervisor hears RELOADING=1, then MAINPID= with READY=1.
//
// The daemon is tests/programs/handoff_daemon.cpp, in the foreground, and its own successor. This test
// process is a subreaper, so that each successor, orphaned when its predecessor ends, is its child.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "core/status_endpoint.h"
#include "io_utils.h"
#include "json/value.h"
#include "notify_socket.h"
#include "syslog_capture.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using zdtest::SyslogCapture;

struct Model {
  char const* model;  // "worker-pool" or "prefork"
  char const* mode;   // "worker" (threads) or "prefork" (processes)
  bool tcp;
};

std::string Name(Model const& setup) {
  return std::string(setup.model) + "/" + setup.mode + (setup.tcp ? "/tcp" : "/unix");
}

// The daemon under test: its configuration, its start and its successors.
class HandoffDaemon {
 public:
  HandoffDaemon(Model const& setup, std::string const& extra = "") : setup_(setup) {
    if (setup.tcp) port_ = zdtest::FreeTcpPort();
    std::ofstream(ConfigPath()) << ConfigText(extra);
  }
  ~HandoffDaemon() { StopAll(); }

  std::string ConfigPath() const { return dir_.File("handoff.json"); }
  std::string ConfigText(std::string const& extra) const {
    std::string text = "{\"pid_path\": \"" + dir_.File("d.pid") + "\", \"status_path\": \"" + dir_.File("status.sock") +
                       "\", \"daemonize\": false, \"mode\": \"" + setup_.mode +
                       "\", \"min_worker\": 4, \"max_worker\": 4, \"stop_timeout\": 10, \"handoff\": true, "
                       "\"handoff_timeout\": 20, \"log_ident\": \"handoff-test\"";
    text += setup_.tcp ? ", \"sock_type\": \"tcp\", \"sock_addr\": \"127.0.0.1\", \"sock_port\": " + std::to_string(port_)
                       : ", \"sock_path\": \"" + dir_.File("d.sock") + "\"";
    return text + extra + "}";
  }
  std::string const& Dir() const { return dir_.path(); }
  std::string StatusPath() const { return dir_.File("status.sock"); }

  // Starts it and waits until it answers; its pid, or 0.
  pid_t Start() {
    setenv("ZD_SYSLOG_CAPTURE", SyslogCapture::Path().c_str(), 1);
    std::vector<std::string> args = {ZD_HANDOFF_DAEMON, setup_.model, ConfigPath()};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
    started_.push_back(pid);
    if (!zdtest::WaitUntil([&] { return Exchange("hello") && zdtest::ReadPidFile(dir_.File("d.pid")) == pid; }, 20s))
      return 0;
    return pid;
  }

  // One request and its answer; false when it was refused, reset, or not answered in full.
  bool Exchange(std::string const& payload) const {
    int fd = setup_.tcp ? zdtest::ConnectTcp(port_) : zdtest::ConnectUnix(dir_.File("d.sock"));
    if (fd < 0) return false;
    struct timeval limit = {15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string answer;
    bool const ok =
        zantdaemon::io::PacketWrite(fd, payload) && zantdaemon::io::PacketRead(fd, answer) && answer == payload;
    close(fd);
    return ok;
  }

  // "POST /handoff" on the status socket: the answer's status code, or 0.
  int PostHandoff() const {
    int fd = zdtest::ConnectUnix(StatusPath());
    if (fd < 0) return 0;
    std::string const request = "POST /handoff HTTP/1.0\r\n\r\n";
    ssize_t ignored = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    (void)ignored;
    struct timeval limit = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[256] = "";
    ssize_t got = recv(fd, buffer, sizeof buffer - 1, 0);
    close(fd);
    if (got < 12) return 0;
    return std::atoi(buffer + 9);  // "HTTP/1.0 202 Accepted"
  }

  Json::Value Status() const {
    int code = 0;
    std::string body;
    std::string error;
    Json::Value json;
    if (zantdaemon::status::FetchStatus(StatusPath(), "/status", 5s, code, body, error) && code == 200)
      json.fromString(body);
    return json;
  }

  // Waits until the pid file names a process other than `old` and `old` has ended; the new pid, or 0.
  pid_t WaitForSuccessor(pid_t old) {
    pid_t successor = 0;
    bool const switched = zdtest::WaitUntil(
        [&] {
          successor = zdtest::ReadPidFile(dir_.File("d.pid"));
          return successor != 0 && successor != old;
        },
        30s);
    if (!switched) return 0;
    started_.push_back(successor);
    if (!zdtest::WaitForExit(old, 30s)) return 0;
    return successor;
  }

  // Ends every process it started or that succeeded it (SIGTERM, then SIGKILL).
  void StopAll() {
    for (pid_t pid : started_) {
      if (!zdtest::IsRunning(pid)) {
        zdtest::WaitForExit(pid, 1s);
        continue;
      }
      kill(pid, SIGTERM);
      if (!zdtest::WaitForExit(pid, 20s)) {
        kill(pid, SIGKILL);
        zdtest::WaitForExit(pid, 5s);
      }
    }
    started_.clear();
  }

 private:
  Model setup_;
  zdtest::TempDir dir_;
  int port_ = 0;
  std::vector<pid_t> started_;
};

// Clients looping on the daemon, each request a new connection, until stopped: every one counted.
class Load {
 public:
  Load(HandoffDaemon const& daemon, int clients) {
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this, &daemon, i] {
        std::string const payload = "client " + std::to_string(i);
        while (!stop_.load()) {
          if (daemon.Exchange(payload)) {
            ++served_;
          } else {
            ++failed_;
          }
        }
      });
    }
  }
  ~Load() { Stop(); }
  void Stop() {
    stop_.store(true);
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
  }
  long Served() const { return served_.load(); }
  long Failed() const { return failed_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> served_{0};
  std::atomic<long> failed_{0};
  std::vector<std::thread> threads_;
};

// What each descriptor of pid is, for failure messages.
std::string DescribeFds(pid_t pid) {
  std::string text;
  std::string const dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* entry = readdir(d)) {
      if (entry->d_name[0] == '.') continue;
      char target[256] = "";
      ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
      text += std::string(entry->d_name) + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + "\n";
    }
    closedir(d);
  }
  return text;
}

std::set<std::string> FilesIn(std::string const& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* entry = readdir(d)) names.insert(entry->d_name);
    closedir(d);
  }
  return names;
}

// The pid the "successor N started" line of the last hand-off names; 0 when none.
pid_t LastSuccessorStarted() {
  auto const lines = SyslogCapture::Matching("): successor ");
  if (lines.empty()) return 0;
  std::string const& text = lines.back().text;
  size_t const at = text.find("): successor ");
  return static_cast<pid_t>(std::atol(text.c_str() + at + 13));
}

class HandoffUnderLoad : public testing::TestWithParam<Model> {
 protected:
  void SetUp() override {
    zdtest::BecomeSubreaper();
    SyslogCapture::Clear();
  }
};

// Three hand-offs in a row under eight looping clients: every request answered, each successor adopted
// the sockets (no bind of its own), each predecessor ended by itself after it let go.
TEST_P(HandoffUnderLoad, HandoffsInARowLoseNoRequest) {
  HandoffDaemon daemon(GetParam());
  pid_t pid = daemon.Start();
  ASSERT_NE(pid, 0) << SyslogCapture::Dump();
  Load load(daemon, 8);
  constexpr int kHandoffs = 3;
  for (int i = 0; i < kHandoffs; ++i) {
    long const servedBefore = load.Served();
    ASSERT_TRUE(zdtest::WaitUntil([&] { return load.Served() > servedBefore + 20; })) << "no load before hand-off " << i;
    ASSERT_EQ(daemon.PostHandoff(), 202) << SyslogCapture::Dump();
    pid_t const successor = daemon.WaitForSuccessor(pid);
    ASSERT_NE(successor, 0) << "hand-off " << i << " did not complete\n" << SyslogCapture::Dump();
    pid = successor;
  }
  long const servedBefore = load.Served();
  ASSERT_TRUE(zdtest::WaitUntil([&] { return load.Served() > servedBefore + 20; }));
  load.Stop();
  EXPECT_EQ(load.Failed(), 0) << Name(GetParam()) << ": " << load.Served() << " served";
  EXPECT_EQ(SyslogCapture::Matching("Hand-off complete").size(), static_cast<size_t>(kHandoffs));
  EXPECT_EQ(SyslogCapture::Matching("adopting the passed listen socket").size(), static_cast<size_t>(kHandoffs));
  EXPECT_FALSE(SyslogCapture::Contains("Hand-off rolled back")) << SyslogCapture::Dump();
  // The last successor serves on the files it was handed: its stop removes them.
  daemon.StopAll();
  std::set<std::string> const left = FilesIn(daemon.Dir());
  EXPECT_EQ(left, (std::set<std::string>{".", "..", "handoff.json"}));
}

INSTANTIATE_TEST_SUITE_P(Models, HandoffUnderLoad,
                         testing::Values(Model{"worker-pool", "worker", false}, Model{"worker-pool", "worker", true},
                                         Model{"worker-pool", "prefork", false}, Model{"worker-pool", "prefork", true},
                                         Model{"prefork", "prefork", false}, Model{"prefork", "prefork", true}),
                         [](testing::TestParamInfo<Model> const& info) {
                           std::string name = Name(info.param);
                           for (char& c : name) {
                             if (c == '/' || c == '-') c = '_';
                           }
                           return name;
                         });

// A successor that fails in each way it can: the old daemon serves throughout, counts the roll-back with
// its reason, and nothing of the successor is left (no process, no descriptor, no file).
struct RollBackCase {
  char const* name;
  char const* extraConfig;
  char const* reason;
  // When set: the successor reads this configuration instead (DIR: the daemon's directory).
  char const* successorConfig = nullptr;
};

class HandoffRollBack : public testing::TestWithParam<std::tuple<Model, RollBackCase>> {
 protected:
  void SetUp() override {
    zdtest::BecomeSubreaper();
    SyslogCapture::Clear();
  }
};

TEST_P(HandoffRollBack, OldDaemonServesOnWithNothingLeftBehind) {
  Model const setup = std::get<0>(GetParam());
  RollBackCase const rollBack = std::get<1>(GetParam());
  HandoffDaemon daemon(setup, rollBack.extraConfig);
  if (rollBack.successorConfig != nullptr) {
    // The successor reads another configuration: one that its checks refuse.
    std::string text = rollBack.successorConfig;
    for (size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, daemon.Dir());
    std::string const other = daemon.Dir() + "/refused.json";
    std::ofstream(other) << text;
    std::ofstream(daemon.ConfigPath()) << daemon.ConfigText(", \"successor_args\": [\"" + std::string(ZD_HANDOFF_DAEMON) +
                                                            "\", \"" + setup.model + "\", \"" + other + "\"]");
  }
  pid_t const pid = daemon.Start();
  ASSERT_NE(pid, 0) << SyslogCapture::Dump();
  // Counted with the pool complete and no client connected; compared once the load has stopped again.
  size_t const poolChildren = std::string(setup.mode) == "worker" ? 0 : 4;
  ASSERT_TRUE(zdtest::WaitUntil([&] { return zdtest::ChildrenOf(pid).size() == poolChildren; }));
  std::set<std::string> const filesBefore = FilesIn(daemon.Dir());
  int const fdsBefore = zdtest::CountOpenFds(pid);
  std::string const fdsBeforeText = DescribeFds(pid);
  std::vector<pid_t> const childrenBefore = zdtest::ChildrenOf(pid);
  Load load(daemon, 4);
  ASSERT_TRUE(zdtest::WaitUntil([&] { return load.Served() > 20; }));

  ASSERT_EQ(daemon.PostHandoff(), 202);
  ASSERT_TRUE(SyslogCapture::WaitFor("Hand-off rolled back", LOG_WARNING, 30s)) << SyslogCapture::Dump();
  EXPECT_TRUE(SyslogCapture::Contains(rollBack.reason)) << SyslogCapture::Dump();
  EXPECT_FALSE(SyslogCapture::Contains("is not in shm record")) << "the successor is no child of the pool";
  pid_t const successor = LastSuccessorStarted();
  ASSERT_GT(successor, 0);
  EXPECT_FALSE(zdtest::IsRunning(successor));

  long const servedAfter = load.Served();
  ASSERT_TRUE(zdtest::WaitUntil([&] { return load.Served() > servedAfter + 20; }));
  load.Stop();
  EXPECT_EQ(load.Failed(), 0);
  EXPECT_TRUE(zdtest::IsRunning(pid));
  EXPECT_EQ(zdtest::ReadPidFile(daemon.Dir() + "/d.pid"), pid);
  EXPECT_EQ(FilesIn(daemon.Dir()), filesBefore);
  // At most as many as before: the count before may include a descriptor on its way out.
  EXPECT_TRUE(zdtest::WaitUntil([&] { return zdtest::CountOpenFds(pid) <= fdsBefore; }))
      << zdtest::CountOpenFds(pid) << " descriptors, " << fdsBefore << " before\n"
      << fdsBeforeText << "now:\n" << DescribeFds(pid);
  // The same children as before (none in thread mode): the successor was none of them, and no worker
  // was disturbed.
  EXPECT_EQ(zdtest::ChildrenOf(pid), childrenBefore);
  Json::Value const status = daemon.Status();
  ASSERT_TRUE(status.isMember("handoff")) << status.toString();
  Json::Value const handoff = status.get("handoff", Json::Value());
  EXPECT_EQ(handoff.get("started", Json::Value()).asUInt(), 1u);
  EXPECT_EQ(handoff.get("rolled_back", Json::Value()).asUInt(), 1u);
  EXPECT_EQ(handoff.get("completed", Json::Value()).asUInt(), 0u);
  EXPECT_NE(handoff.get("last_roll_back_reason", Json::Value()).asString().find(rollBack.reason), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandoffRollBack,
    testing::Combine(testing::Values(Model{"worker-pool", "worker", false}, Model{"worker-pool", "prefork", true},
                                     Model{"prefork", "prefork", false}),
                     testing::Values(RollBackCase{"exit_at_once",
                                                  ", \"successor_args\": [\"" ZD_HANDOFF_DAEMON "\", \"--exit-at-once\"]",
                                                  "ended before it was ready (exit status 3)"},
                                     RollBackCase{"hang", ", \"handoff_timeout\": 2, \"successor_args\": [\"" ZD_HANDOFF_DAEMON "\", \"--hang\"]",
                                                  "not ready within 2 s"},
                                     RollBackCase{"broken_config", "", "refused its configuration: mode",
                                                  R"({"pid_path": "DIR/x.pid", "mode": "no such mode"})"},
                                     RollBackCase{"missing_directory", "", "refused its configuration: status_path",
                                                  R"({"pid_path": "DIR/x.pid", "mode": "prefork", "sock_path": "DIR/d.sock",
                                                      "status_path": "DIR/gone/status.sock"})"})),
    [](testing::TestParamInfo<std::tuple<Model, RollBackCase>> const& info) {
      std::string name = Name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
      for (char& c : name) {
        if (c == '/' || c == '-') c = '_';
      }
      return name;
    });

class HandoffEdges : public testing::Test {
 protected:
  void SetUp() override {
    zdtest::BecomeSubreaper();
    SyslogCapture::Clear();
  }
};

// A 2-second task that started just before the request finishes on the old side and its client gets
// the answer; meanwhile the successor serves the others.
TEST_F(HandoffEdges, LongTaskOnTheOldSideCompletes) {
  for (Model const& setup : {Model{"worker-pool", "worker", false}, Model{"prefork", "prefork", false}}) {
    SCOPED_TRACE(Name(setup));
    HandoffDaemon daemon(setup);
    pid_t const pid = daemon.Start();
    ASSERT_NE(pid, 0) << SyslogCapture::Dump();
    std::atomic<bool> answered{false};
    std::thread longTask([&] { answered.store(daemon.Exchange("sleep:2000")); });
    ASSERT_TRUE(zdtest::WaitUntil([&] { return daemon.Status().get("pool", Json::Value()).get("busy", Json::Value()).asUInt() >= 1; }));
    ASSERT_EQ(daemon.PostHandoff(), 202);
    pid_t const successor = daemon.WaitForSuccessor(pid);
    longTask.join();
    EXPECT_NE(successor, 0) << SyslogCapture::Dump();
    EXPECT_TRUE(answered.load());
    EXPECT_TRUE(daemon.Exchange("after"));
  }
}

// While a hand-off runs (its successor hangs) a second request is refused, by every trigger, and logged.
TEST_F(HandoffEdges, SecondRequestDuringAHandoffIsRefused) {
  HandoffDaemon daemon(Model{"worker-pool", "worker", false},
                       ", \"handoff_signal\": true, \"handoff_timeout\": 3, \"successor_args\": [\"" ZD_HANDOFF_DAEMON
                       "\", \"--hang\"]");
  pid_t const pid = daemon.Start();
  ASSERT_NE(pid, 0) << SyslogCapture::Dump();
  ASSERT_EQ(daemon.PostHandoff(), 202);
  ASSERT_TRUE(SyslogCapture::WaitFor("): successor "));
  EXPECT_EQ(daemon.PostHandoff(), 409);
  kill(pid, SIGUSR2);
  EXPECT_TRUE(SyslogCapture::WaitFor("Hand-off asked for by SIGUSR2 refused: one is already under way"));
  EXPECT_EQ(SyslogCapture::Matching("Hand-off asked for by the status socket refused: one is already under way").size(), 1u);
  ASSERT_TRUE(SyslogCapture::WaitFor("Hand-off rolled back", LOG_WARNING, 20s));
  // Once rolled back, a new request is taken again.
  EXPECT_EQ(daemon.PostHandoff(), 202);
  EXPECT_TRUE(SyslogCapture::WaitUntil([](auto const&) { return SyslogCapture::Matching("Hand-off rolled back").size() == 2; }, 20s));
  EXPECT_TRUE(daemon.Exchange("still here"));
}

// A stop while a successor is on its way ends the successor too: nothing outlives the daemon.
TEST_F(HandoffEdges, StopDuringAHandoffEndsTheSuccessor) {
  for (Model const& setup : {Model{"worker-pool", "worker", false}, Model{"prefork", "prefork", true}}) {
    SCOPED_TRACE(Name(setup));
    SyslogCapture::Clear();
    HandoffDaemon daemon(setup, ", \"successor_args\": [\"" ZD_HANDOFF_DAEMON "\", \"--hang\"]");
    pid_t const pid = daemon.Start();
    ASSERT_NE(pid, 0) << SyslogCapture::Dump();
    ASSERT_EQ(daemon.PostHandoff(), 202);
    ASSERT_TRUE(SyslogCapture::WaitFor("): successor "));
    pid_t const successor = LastSuccessorStarted();
    ASSERT_GT(successor, 0);
    kill(pid, SIGTERM);
    EXPECT_TRUE(zdtest::WaitForExit(pid, 20s).has_value());
    EXPECT_TRUE(SyslogCapture::Contains("stops; it was ended")) << SyslogCapture::Dump();
    EXPECT_FALSE(zdtest::IsRunning(successor));
    EXPECT_EQ(FilesIn(daemon.Dir()), (std::set<std::string>{".", "..", "handoff.json"}));
  }
}

// Off by default: no trigger starts anything; SIGUSR2 keeps the prefork master's report-and-ignore.
TEST_F(HandoffEdges, OffByDefault) {
  HandoffDaemon daemon(Model{"prefork", "prefork", false}, ", \"handoff\": false");
  pid_t const pid = daemon.Start();
  ASSERT_NE(pid, 0) << SyslogCapture::Dump();
  EXPECT_EQ(daemon.PostHandoff(), 404);
  kill(pid, SIGUSR2);
  EXPECT_TRUE(SyslogCapture::WaitFor("Read unexpected signal, 12"));
  EXPECT_TRUE(daemon.Exchange("served"));
  EXPECT_FALSE(SyslogCapture::Contains("): successor "));
}

// Under a supervisor's notification socket: RELOADING=1 with MONOTONIC_USEC at the start, then one
// message naming the successor as main pid with READY=1; the successor says READY=1 of its own only
// through its predecessor.
TEST_F(HandoffEdges, SupervisorFollowsTheSuccessor) {
  for (Model const& setup : {Model{"worker-pool", "prefork", false}, Model{"prefork", "prefork", true}}) {
    SCOPED_TRACE(Name(setup));
    zdtest::TempDir notifyDir;
    zdtest::NotifySocket notify(notifyDir.File("notify"));
    HandoffDaemon daemon(setup, ", \"handoff_signal\": true");
    pid_t const pid = daemon.Start();
    ASSERT_NE(pid, 0) << SyslogCapture::Dump();
    ASSERT_TRUE(notify.WaitFor("READY=1"));
    kill(pid, SIGUSR2);
    pid_t const successor = daemon.WaitForSuccessor(pid);
    ASSERT_NE(successor, 0) << SyslogCapture::Dump();
    std::string const handedOver = "MAINPID=" + std::to_string(successor) + "\nREADY=1";
    ASSERT_TRUE(notify.WaitFor(handedOver)) << notify.Dump();
    std::vector<std::string> sequence;
    for (std::string const& message : notify.MessagesBesidesWatchdog()) {
      if (message.compare(0, 7, "STATUS=") == 0) continue;
      sequence.push_back(message);
    }
    ASSERT_EQ(sequence.size(), 3u) << notify.Dump();
    EXPECT_EQ(sequence[0], "READY=1");
    EXPECT_TRUE(zdtest::MessageMatches(sequence[1], "RELOADING=1\nMONOTONIC_USEC=")) << sequence[1];
    EXPECT_EQ(sequence[2], handedOver);
    daemon.StopAll();
  }
}

}  // namespace

// Fixtures for the prefork manager's tests: a manager run in a forked process on a domain socket under a
// TempDir, a framed client, and a task handler driven by the client's commands.
//
// Command protocol (one packet in, one packet out, then the next command on the same connection):
//   "pid"        -> the serving child's pid
//   "echo TEXT"  -> "TEXT"
//   "hold"       -> the child's pid, then the child waits until the client closes the connection
//   "sleep N"    -> sleeps N seconds, then the child's pid
//   "exit N"     -> the child ends at once with exit status N
//   "timeouts"   -> "rcv=R snd=S": the connection's receive and send time-outs, whole seconds
#ifndef ZD_TEST_SOCKET_PROCESS_MANAGER_HARNESS_H
#define ZD_TEST_SOCKET_PROCESS_MANAGER_HARNESS_H

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "prefork/socket_process_manager_private.h"
#include "io_utils.h"
#include "socket_process_manager.h"
#include "syslog_capture.h"

namespace zantdaemon {

// Reaches into the manager for what a test must observe or drive directly.
class SocketProcessManagerTestPeer {
 public:
  // Master's thread only, while it runs (a callback of the manager).
  static uint32_t ChildCount(SocketProcessManager& manager) { return manager.d_->childCount_; }
  static std::vector<int> ScoreboardPids(SocketProcessManager& manager) {
    std::vector<int> pids;
    for (auto const& entry : manager.d_->scoreBoard_->GetPidProcScoreBoardMap()) pids.push_back(entry.first);
    return pids;
  }
};

}  // namespace zantdaemon

namespace spmtest {

using namespace zantdaemon;
using std::chrono::milliseconds;
using std::chrono::seconds;
using zdtest::SyslogCapture;

inline std::string Trim(std::string const& text, char const* prefix) {
  return text.rfind(prefix, 0) == 0 ? text.substr(std::strlen(prefix)) : std::string();
}

// The handler of the command protocol above.
inline void CommandHandler(SPMWorkerData& data) {
  std::string command;
  while (io::PacketRead(data.GetTaskFd(), command)) {
    std::string const self = std::to_string(getpid());
    if (command == "pid") {
      io::PacketWrite(data.GetTaskFd(), self);
    } else if (command.rfind("echo ", 0) == 0) {
      io::PacketWrite(data.GetTaskFd(), Trim(command, "echo "));
    } else if (command == "hold") {
      io::PacketWrite(data.GetTaskFd(), self);
      std::string ignored;
      while (io::PacketRead(data.GetTaskFd(), ignored)) {
      }
      return;
    } else if (command.rfind("sleep ", 0) == 0) {
      sleep(static_cast<unsigned>(std::stoul(Trim(command, "sleep "))));
      io::PacketWrite(data.GetTaskFd(), self);
    } else if (command.rfind("exit ", 0) == 0) {
      _exit(std::stoi(Trim(command, "exit ")));
    } else if (command == "timeouts") {
      auto const seconds = [&data](int option) {
        struct timeval tv = {0, 0};
        socklen_t length = sizeof tv;
        getsockopt(data.GetTaskFd(), SOL_SOCKET, option, &tv, &length);
        return std::to_string(tv.tv_sec);
      };
      io::PacketWrite(data.GetTaskFd(), "rcv=" + seconds(SO_RCVTIMEO) + " snd=" + seconds(SO_SNDTIMEO));
    } else {
      return;
    }
  }
}

// The message of a line in the plain form ("file:line text") or the error form ("file:line (pid, uid)
// text"): the text without its prefix.
inline std::string MessageOf(zdtest::LogLine const& line) {
  std::string const& text = line.text;
  auto space = text.find(' ');
  if (space == std::string::npos) return text;
  std::string rest = text.substr(space + 1);
  if (!rest.empty() && rest[0] == '(') {
    auto close = rest.find(") ");
    if (close != std::string::npos) rest = rest.substr(close + 2);
  }
  return rest;
}

// Every captured message at priority (any priority when -1), in the order logged.
inline std::vector<std::string> Messages(int priority = -1) {
  std::vector<std::string> messages;
  for (auto const& line : SyslogCapture::Lines())
    if (priority < 0 || line.priority == priority) messages.push_back(MessageOf(line));
  return messages;
}

inline int CountMessage(std::string const& message, int priority = -1) {
  auto all = Messages(priority);
  return static_cast<int>(std::count(all.begin(), all.end(), message));
}

// True when a line in the error form (LOG_ERR, pid and euid of pid) carries exactly this message.
inline bool LoggedError(std::string const& message, pid_t pid = 0) {
  std::string const prefix = pid > 0 ? " (" + std::to_string(pid) + ", " : " (";
  for (auto const& line : SyslogCapture::Matching(message, LOG_ERR))
    if (line.text.find(prefix) != std::string::npos && MessageOf(line) == message) return true;
  return false;
}

// A manager configuration on a domain socket in dir, in the foreground.
inline Json::Value BaseConfig(zdtest::TempDir const& dir) {
  Json::Value v;
  v["sock_type"] = "domain";
  v["sock_path"] = dir.File("spm.sock");
  v["pid_path"] = dir.File("spm.pid");
  v["mode"] = "prefork";
  v["min_worker"] = 2;
  v["max_worker"] = 4;
  v["min_free_worker"] = 1;
  v["max_free_worker"] = 2;
  v["daemonize"] = false;
  return v;
}

// The same with the pool's bounds: min_worker, max_worker, min_free_worker, max_free_worker.
inline Json::Value SizedPool(zdtest::TempDir const& dir, int minWorker, int maxWorker, int minFree, int maxFree) {
  Json::Value v = BaseConfig(dir);
  v["min_worker"] = minWorker;
  v["max_worker"] = maxWorker;
  v["min_free_worker"] = minFree;
  v["max_free_worker"] = maxFree;
  return v;
}

// A fixed pool of `children`: never more, and never an idle child retired (idle never exceeds
// min_free_worker).
inline Json::Value FixedPool(zdtest::TempDir const& dir, int children) {
  return SizedPool(dir, children, children, children, children);
}

// One connection to a domain socket, every wait bounded by a receive and send time-out.
class Client {
 public:
  explicit Client(std::string const& path, int timeoutSec = 10) {
    // A server that closes early must fail the request, not end the test process.
    signal(SIGPIPE, SIG_IGN);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct timeval tv = {timeoutSec, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = connect(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { Close(); }
  Client(Client const&) = delete;
  Client& operator=(Client const&) = delete;

  bool connected() const { return connected_; }
  // The reply to one command; empty when the connection failed or ended.
  std::string Ask(std::string const& command) {
    std::string reply;
    if (!connected_ || !io::PacketWrite(fd_, command) || !io::PacketRead(fd_, reply)) return std::string();
    return reply;
  }
  // Sends one command without waiting for its reply; false when that failed.
  bool Send(std::string const& command) { return connected_ && io::PacketWrite(fd_, command); }
  // True once the server closed its end (end of stream), within the time-out.
  bool SeesEnd() {
    char byte;
    return connected_ && recv(fd_, &byte, 1, 0) == 0;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

inline std::string Ask(std::string const& path, std::string const& command) {
  Client client(path);
  return client.Ask(command);
}

inline pid_t AskPid(std::string const& path) {
  std::string reply = Ask(path, "pid");
  return reply.empty() ? 0 : static_cast<pid_t>(std::stol(reply));
}

// The status flags of a descriptor of another process, from /proc/<pid>/fdinfo.
inline long FdStatusFlags(pid_t pid, int fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  std::string key;
  while (info >> key) {
    if (key == "flags:") {
      std::string octal;
      info >> octal;
      return std::stol(octal, nullptr, 8);
    }
  }
  return -1;
}

inline std::set<pid_t> AsSet(std::vector<pid_t> const& pids) {
  return std::set<pid_t>(pids.begin(), pids.end());
}

// The pids in the log lines that contain fragment and end with a pid after it, e.g. "child %d started".
inline std::vector<pid_t> PidsLogged(std::string const& before, std::string const& after = "") {
  std::vector<pid_t> pids;
  for (auto const& line : SyslogCapture::Matching(before)) {
    auto at = line.text.find(before);
    std::string rest = line.text.substr(at + before.size());
    if (!after.empty() && rest.find(after) == std::string::npos) continue;
    pids.push_back(static_cast<pid_t>(std::atol(rest.c_str())));
  }
  return pids;
}

// Logs the manager's view of its pool: "pool <tag>: count N pids a b c" (pids in ascending order).
inline void LogPool(SocketProcessManager& manager, char const* tag) {
  std::vector<int> pids = SocketProcessManagerTestPeer::ScoreboardPids(manager);
  std::sort(pids.begin(), pids.end());
  std::string text =
      "pool " + std::string(tag) + ": count " + std::to_string(SocketProcessManagerTestPeer::ChildCount(manager)) + " pids";
  for (int pid : pids) text += " " + std::to_string(pid);
  syslog(LOG_INFO, "%s", text.c_str());
}

// The pids of the last "pool <tag>:" line.
inline std::vector<pid_t> PoolLogged(std::string const& tag) {
  auto lines = SyslogCapture::Matching("pool " + tag + ": count ");
  std::vector<pid_t> pids;
  if (lines.empty()) return pids;
  std::istringstream words(lines.back().text.substr(lines.back().text.find(" pids") + 5));
  long pid;
  while (words >> pid) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

constexpr int kRunReturned = 42;

// Ends the calling process with its parent, even when the parent is killed outright: a manager outlives
// no test process, a child no manager. Call first thing in a forked process.
inline void FollowParent() {
  pid_t const parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
}

struct ManagerOptions {
  bool debug = true;  // trace messages on (ENABLE_DEBUG) from the start
  // Sets callbacks; runs in the manager's process after Init. A worker-start callback set here should call
  // FollowParent() first.
  std::function<void(SocketProcessManager&)> configure;
  // Starts serving; by default Run with the command handler.
  std::function<void(SocketProcessManager&)> run;
};

// A manager in a forked process, in the foreground. Its stop callback logs "test kill callback <signo>"
// and its pool ("pool stop: ..."). Everything it forked is killed and reaped by pid at the end, also when
// the test failed half-way.
class ManagerProcess {
 public:
  ManagerProcess(zdtest::TempDir const& dir, Json::Value const& config, ManagerOptions options = ManagerOptions())
      : sockPath_(config.get("sock_path", Json::Value("")).asString()) {
    zdtest::BecomeSubreaper();
    std::string cwd = dir.path();
    process_.reset(new zdtest::ForkedProcess([config, options, cwd] {
      FollowParent();
      if (chdir(cwd.c_str()) != 0) return 100;
      // No core files unless a test asks for them (the hard limit stays, so that it can).
      struct rlimit core;
      getrlimit(RLIMIT_CORE, &core);
      core.rlim_cur = 0;
      setrlimit(RLIMIT_CORE, &core);
      if (options.debug) {
        setenv("ENABLE_DEBUG", "1", 1);
      } else {
        unsetenv("ENABLE_DEBUG");
      }
      SocketProcessManager manager;
      manager.Init(DaemonConfig(config));
      manager.onWorkerStartHandler(&FollowParent);
      manager.onKillHandler([&manager](int signo) {
        syslog(LOG_INFO, "test kill callback %d", signo);
        LogPool(manager, "stop");
      });
      if (options.configure) options.configure(manager);
      if (options.run) {
        options.run(manager);
      } else {
        manager.Run(&CommandHandler);
      }
      syslog(LOG_INFO, "test run returned");
      return kRunReturned;
    }));
  }

  ~ManagerProcess() {
    std::vector<pid_t> doomed;
    if (!exited_) {
      // Frozen, the master forks no more while its children are killed.
      kill(pid(), SIGSTOP);
      doomed = Children();
    }
    for (pid_t child : doomed) kill(child, SIGKILL);
    process_.reset();
    // Children orphaned earlier came to this process (a subreaper); only those seen as the master's are
    // killed, and every one is reaped by pid.
    for (pid_t orphan : zdtest::ChildrenOf(getpid()))
      if (seen_.count(orphan) != 0) doomed.push_back(orphan);
    for (pid_t child : doomed) {
      kill(child, SIGKILL);
      zdtest::WaitForExit(child, seconds(5));
    }
  }

  pid_t pid() const { return process_->pid(); }
  std::string const& sockPath() const { return sockPath_; }

  // The master's live children now (and remembered for the clean-up).
  std::vector<pid_t> Children() {
    std::vector<pid_t> children = zdtest::ChildrenOf(pid());
    seen_.insert(children.begin(), children.end());
    return children;
  }
  // Waits until the master has exactly n live children and none is starting up.
  bool WaitForChildren(size_t n, milliseconds timeout = seconds(10)) {
    return zdtest::WaitUntil([&] { return Children().size() == n; }, timeout);
  }
  // Waits until the socket answers a request.
  bool WaitServing(milliseconds timeout = seconds(10)) {
    return zdtest::WaitUntil([&] { return access(sockPath_.c_str(), F_OK) == 0 && AskPid(sockPath_) > 0; }, timeout);
  }

  // Sends signo and waits for the process to end; its wait status.
  std::optional<int> StopWith(int signo, milliseconds timeout = seconds(20)) {
    Children();
    kill(pid(), signo);
    return WaitExit(timeout);
  }
  std::optional<int> WaitExit(milliseconds timeout = seconds(20)) {
    auto status = process_->Wait(timeout);
    exited_ = status.has_value();
    return status;
  }

 private:
  std::string sockPath_;
  std::unique_ptr<zdtest::ForkedProcess> process_;
  std::set<pid_t> seen_;
  bool exited_ = false;
};

inline bool ReturnedFromRun(std::optional<int> const& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == kRunReturned;
}

}  // namespace spmtest

#endif  // ZD_TEST_SOCKET_PROCESS_MANAGER_HARNESS_H

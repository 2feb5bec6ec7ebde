#include "fixtures.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zdtest {

bool WaitUntil(std::function<bool()> const& predicate, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

TempDir::TempDir() {
  char templ[] = "/tmp/zd-test-XXXXXX";
  char* made = mkdtemp(templ);
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::optional<int> WaitForExit(pid_t pid, milliseconds timeout) {
  std::optional<int> result;
  WaitUntil(
      [&] {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) result = status;
        return r == pid || (r < 0 && errno == ECHILD);
      },
      timeout);
  return result;
}

bool IsRunning(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  std::getline(stat, content);
  auto close = content.rfind(')');
  return close == std::string::npos || close + 2 >= content.size() || content[close + 2] != 'Z';
}

void BecomeSubreaper() {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
}

pid_t ReadPidFile(std::string const& path) {
  std::ifstream in(path);
  long pid = 0;
  if (!(in >> pid)) return 0;
  return static_cast<pid_t>(pid);
}

ForkedProcess::ForkedProcess(std::function<int()> const& body) {
  pid_ = fork();
  if (pid_ == 0) {
    int code = 111;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
}

ForkedProcess::~ForkedProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> ForkedProcess::Wait(milliseconds timeout) {
  if (reaped_) return std::nullopt;
  auto status = WaitForExit(pid_, timeout);
  if (status) reaped_ = true;
  return status;
}

PidGuard::~PidGuard() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  WaitForExit(pid_, std::chrono::seconds(5));
}

namespace {

// Connects a new stream socket of `family` to addr and gives it a 10-second receive time-out; -1 on failure.
int ConnectClient(int family, sockaddr const* addr, socklen_t length) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, addr, length) != 0) {
    close(fd);
    return -1;
  }
  timeval timeout = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

}  // namespace

int ConnectUnix(std::string const& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return ConnectClient(AF_UNIX, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

int ConnectTcp(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ConnectClient(AF_INET, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

namespace {

// Entries of the directory /proc/<pid>/<dir>; 0 when it cannot be read.
int CountProcEntries(pid_t pid, char const* dir) {
  int count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++count;
  return count;
}

}  // namespace

bool IsOpenFd(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

int CountOpenFds(pid_t pid) {
  return CountProcEntries(pid, "fd");
}

int CountThreads(pid_t pid) {
  return CountProcEntries(pid, "task");
}

char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  std::getline(in, content);
  // The state follows the command name, which is in parentheses and may itself hold spaces or ')'.
  auto const close = content.rfind(')');
  return close == std::string::npos || close + 2 >= content.size() ? '?' : content[close + 2];
}

PairedConnection::PairedConnection() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  server = fds[0];
  client = fds[1];
  timeval timeout = {15, 0};  // a test never hangs on a reply
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

PairedConnection::~PairedConnection() {
  CloseClient();
}

bool PairedConnection::Send(char byte) const {
  return write(client, &byte, 1) == 1;
}

std::string PairedConnection::ReadAll() const {
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(client, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

void PairedConnection::CloseClient() {
  if (client != -1) close(client);
  client = -1;
}

std::string FramedPacket(std::string const& payload) {
  uint32_t const n = static_cast<uint32_t>(payload.size());
  std::string const length = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                              static_cast<char>(n)};
  return length + payload;
}

SilentClients::SilentClients(std::function<int()> const& connect, int count) {
  for (int i = 0; i < count; ++i) {
    int fd = connect();
    if (fd >= 0) fds_.push_back(fd);
  }
}

SilentClients::~SilentClients() {
  CloseAll();
}

void SilentClients::CloseAll() {
  for (int fd : fds_) close(fd);
  fds_.clear();
}

bool SilentClients::AllClosedByThePeer() const {
  for (int fd : fds_) {
    struct pollfd ended = {fd, POLLIN, 0};
    char c;
    if (poll(&ended, 1, 0) != 1 || recv(fd, &c, 1, MSG_DONTWAIT) != 0) return false;
  }
  return true;
}

namespace {

// Calls visit(pid, state) for every child of parent listed in /proc.
void ForEachChild(pid_t parent, std::function<void(pid_t, char)> const& visit) {
  DIR* proc = opendir("/proc");
  if (!proc) return;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string content;
    std::getline(stat, content);
    auto close = content.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    std::istringstream(content.substr(close + 2)) >> state >> ppid;
    if (ppid == parent) visit(static_cast<pid_t>(pid), state);
  }
  closedir(proc);
}

}  // namespace

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  ForEachChild(parent, [&](pid_t pid, char state) {
    if (state != 'Z') children.push_back(pid);
  });
  return children;
}

int CountZombieChildren(pid_t parent) {
  int zombies = 0;
  ForEachChild(parent, [&](pid_t, char state) { zombies += state == 'Z'; });
  return zombies;
}

int ListenUnix(std::string const& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int ListenTcpLoopback() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

void PassSocketsAsActivation(std::vector<int> const& fds, std::string const& names) {
  // Out of the way first, so that no descriptor is overwritten before it was moved.
  std::vector<int> moved;
  for (int fd : fds) moved.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 100));
  for (size_t i = 0; i < moved.size(); ++i) {
    dup2(moved[i], 3 + static_cast<int>(i));  // without close-on-exec, as a supervisor passes them
    close(moved[i]);
  }
  setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
  setenv("LISTEN_FDS", std::to_string(fds.size()).c_str(), 1);
  if (!names.empty()) setenv("LISTEN_FDNAMES", names.c_str(), 1);
}

int FreeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

double CpuSeconds(pid_t pid, bool withReapedChildren) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  std::getline(stat, content);
  auto close = content.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(content.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long utime = 0, stime = 0, cutime = 0, cstime = 0;
  fields >> utime >> stime >> cutime >> cstime;
  unsigned long long ticks = utime + stime + (withReapedChildren ? cutime + cstime : 0);
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace zdtest

namespace zdtest {

int ProgramResult::ExitCode() const {
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

namespace {

std::string ReadWhole(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ProgramResult RunProgram(std::vector<std::string> const& argv, milliseconds timeout,
                         std::vector<std::string> const& env, std::function<void()> const& inChild) {
  TempDir dir;
  std::string const outPath = dir.File("out");
  std::string const errPath = dir.File("err");
  ProgramResult result;
  {
    ForkedProcess program([&] {
      int in = open("/dev/null", O_RDONLY);
      int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0) return 120;
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      for (std::string const& entry : env) putenv(const_cast<char*>(entry.c_str()));
      std::vector<char*> args;
      for (std::string const& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      if (inChild) inChild();
      execv(args[0], args.data());
      return 127;
    });
    result.status = program.Wait(timeout);
  }  // killed and reaped here when it did not end in time
  result.out = ReadWhole(outPath);
  result.err = ReadWhole(errPath);
  return result;
}

}  // namespace zdtest

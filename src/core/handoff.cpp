// Hand-off of the listening sockets to a successor: the old side (HandoffDriver) and the new side (the
// free functions), and the protocol between them on a private socket pair.
#include "core/handoff.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/config_check.h"
#include "core/env_number.h"
#include "core/fd_setup.h"
#include "core/log.h"
#include "core/unix_address.h"
#include "core/wait_status.h"

extern char** environ;

namespace zantdaemon {
namespace handoff {

char const kLinkEnvironment[] = "ZANTDAEMON_HANDOFF_FD";

namespace {

// The longest message of the protocol: a record with a unix socket path fits easily.
constexpr size_t kMaxMessage = 512;
// How long a successor waits for the records the old side sends right after the fork.
constexpr int kReceiveTimeoutMs = 5000;
// Environment the successor must not inherit: the supervisor's socket activation named the old process,
// and its watchdog is the old process's until the supervisor hears the new main pid.
constexpr char const* kNotInherited[] = {"LISTEN_PID=", "LISTEN_FDS=", "LISTEN_FDNAMES=", "WATCHDOG_PID="};

std::atomic<bool> g_pidFileHandedOver{false};

bool SendMessage(int fd, std::string const& text, int passFd = -1) {
  struct iovec io = {const_cast<char*>(text.data()), text.size()};
  struct msghdr message;
  memset(&message, 0, sizeof message);
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (passFd >= 0) {
    memset(control, 0, sizeof control);
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &passFd, sizeof(int));
  }
  ssize_t sent;
  do {
    sent = sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(text.size());
}

// One message; its descriptor (close-on-exec) in passed. 0 at the end of the stream, -1 on an error
// (EAGAIN included).
ssize_t ReceiveMessage(int fd, std::string& text, UniqueFd& passed, int flags) {
  char buffer[kMaxMessage];
  struct iovec io = {buffer, sizeof buffer};
  struct msghdr message;
  memset(&message, 0, sizeof message);
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = recvmsg(fd, &message, flags | MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return got;
  text.assign(buffer, static_cast<size_t>(got));
  for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    size_t const count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int received;
      memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
      if (!passed) {
        passed.reset(received);
      } else {
        close(received);  // one descriptor per record: an extra one is nobody's
      }
    }
  }
  return got;
}

std::string ReadFileText(char const* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string TypeName(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return "unknown";
  return type == SOCK_STREAM ? "stream" : type == SOCK_SEQPACKET ? "seqpacket" : type == SOCK_DGRAM ? "dgram" : "other";
}

std::string Seconds(std::chrono::seconds value) {
  return std::to_string(value.count()) + " s";
}

// The environment of the successor: this process's, without what named this process alone, with the
// successor's end of the link.
std::vector<std::string> SuccessorEnvironment(int linkFd) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string const text(*entry);
    bool keep = text.compare(0, strlen(kLinkEnvironment) + 1, std::string(kLinkEnvironment) + "=") != 0;
    for (char const* prefix : kNotInherited) keep = keep && text.compare(0, strlen(prefix), prefix) != 0;
    if (keep) entries.push_back(text);
  }
  entries.push_back(std::string(kLinkEnvironment) + "=" + std::to_string(linkFd));
  return entries;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(&text[0]);
  pointers.push_back(nullptr);
  return pointers;
}

// In the forked child, before the exec: async-signal-safe calls only (the parent may have had other
// threads). The successor starts with no signal blocked or caught or ignored, no parent-death signal
// (a process-mode worker's, or one the application set), and the link as its one inherited descriptor
// beyond the standard three (everything else of the parent is close-on-exec).
[[noreturn]] void ExecSuccessor(char const* path, char* const* argv, char* const* envp, int linkFd,
                                char const* directory) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  for (int signo = 1; signo < NSIG; ++signo) {
    if (signo != SIGKILL && signo != SIGSTOP) sigaction(signo, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0);
  fcntl(linkFd, F_SETFD, 0);
  if (directory[0] != '\0' && chdir(directory) != 0) {
    // The arguments may name files relative to it: the exec is tried all the same.
  }
  execve(path, argv, envp);
  _exit(127);
}

}  // namespace

std::string DescribeBound(int fd) {
  struct sockaddr_storage address;
  memset(&address, 0, sizeof address);
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) return "";
  if (address.ss_family == AF_UNIX)
    return "unix:" + io::DescribeUnixAddress(reinterpret_cast<struct sockaddr_un const&>(address), length);
  if (address.ss_family == AF_INET) {
    auto const* in = reinterpret_cast<struct sockaddr_in const*>(&address);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string("inet:") + text + ":" + std::to_string(ntohs(in->sin_port));
  }
  return "";
}

std::string DescribeConfigured(DaemonConfig const& config) {
  if (config.GetSockType() == "domain") return "unix:" + config.GetSockPath();
  struct in_addr address;
  std::string const text = config.GetSockAddr().empty() ? "0.0.0.0" : config.GetSockAddr();
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return "inet:" + text;
  char normal[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, normal, sizeof normal);
  return std::string("inet:") + normal + ":" + std::to_string(static_cast<unsigned long>(config.GetSockPort()) & 0xffffUL);
}

Successor ResolveSuccessor(DaemonConfig const& config) {
  Successor successor;
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) != nullptr) successor.directory = buffer;
  successor.path = config.GetSuccessorPath();
  if (successor.path.empty()) {
    ssize_t const length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length > 0) successor.path.assign(buffer, static_cast<size_t>(length));
  }
  if (config.HasSuccessorArgs()) {
    successor.args = config.GetSuccessorArgs();
  } else {
    std::string const cmdline = ReadFileText("/proc/self/cmdline");
    size_t begin = 0;
    while (begin < cmdline.size()) {
      size_t end = cmdline.find('\0', begin);
      if (end == std::string::npos) end = cmdline.size();
      successor.args.push_back(cmdline.substr(begin, end - begin));
      begin = end + 1;
    }
  }
  if (successor.args.empty()) successor.args.push_back(successor.path);
  if (successor.path.empty()) {
    errno = 0;
    ZD_LOG_ERROR("Hand-off: the successor program could not be resolved (/proc/self/exe)");
  }
  return successor;
}

bool SwitchPidFile(std::string const& path, pid_t pid) {
  std::string name = path + ".handoff.XXXXXX";
  UniqueFd fd(mkostemp(&name[0], O_CLOEXEC));
  if (!fd) {
    ZD_LOG_ERROR("Hand-off: could not write a new pid file beside %s", path.c_str());
    return false;
  }
  std::string const text = std::to_string(pid) + "\n";
  bool ok = fchmod(fd.get(), 0644) == 0 && write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  fd.reset();
  if (ok) ok = rename(name.c_str(), path.c_str()) == 0;
  if (!ok) {
    ZD_LOG_ERROR("Hand-off: could not switch the pid file %s", path.c_str());
    unlink(name.c_str());
  }
  return ok;
}

void NotePidFileHandedOver() {
  g_pidFileHandedOver.store(true);
}

bool PidFileHandedOver() {
  return g_pidFileHandedOver.load();
}

// ---- the old side ----

HandoffDriver::HandoffDriver(DaemonConfig const& config, char const* model)
    : enabled_(config.GetHandoff()),
      bySignal_(config.GetHandoff() && config.GetHandoffSignal()),
      timeout_(std::max<unsigned long>(1, config.GetHandoffTimeout())),
      model_(model) {
  if (enabled_) successor_ = ResolveSuccessor(config);
  status_.enabled = enabled_;
}

HandoffDriver::~HandoffDriver() {
  if (Running()) RollBack("the daemon stopped", false);
}

bool HandoffDriver::Request(char const* source) {
  errno = 0;
  if (!enabled_) {
    ZD_LOG_PLAIN(LOG_WARNING, "Hand-off asked for by %s refused: \"handoff\" is not enabled", source);
    return false;
  }
  if (busy_.load() || requested_.exchange(true)) {
    ZD_LOG_PLAIN(LOG_WARNING, "Hand-off asked for by %s refused: one is already under way", source);
    return false;
  }
  std::lock_guard<std::mutex> lock(sourceMutex_);
  source_ = source;
  return true;
}

char const* HandoffDriver::TakeRequest() {
  if (signalled_.exchange(false)) Request("SIGUSR2");
  if (!requested_.load()) return nullptr;
  busy_.store(true);
  requested_.store(false);
  std::lock_guard<std::mutex> lock(sourceMutex_);
  return source_;
}

void HandoffDriver::BeginAttempt() {
  busy_.store(true);
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    ++status_.started;
    status_.running = true;
  }
  startedAt_ = std::chrono::steady_clock::now();
  ready_ = false;
  readyPid_ = -1;
  reaped_ = false;
  failure_.clear();
}

size_t HandoffDriver::PassListeners(std::vector<Listener> const& listeners) {
  size_t passed = 0;
  for (Listener const& listener : listeners) {
    std::string const bound = DescribeBound(listener.fd);
    size_t const colon = bound.find(':');
    if (colon == std::string::npos) continue;
    std::string const record = "socket " + listener.name + " " + bound.substr(0, colon) + " " + TypeName(listener.fd) +
                               " " + bound.substr(colon + 1);
    if (!SendMessage(link_.get(), record, listener.fd)) break;
    ++passed;
  }
  SendMessage(link_.get(), "end " + std::to_string(passed));
  return passed;
}

bool HandoffDriver::Start(std::vector<Listener> const& listeners) {
  BeginAttempt();
  if (successor_.path.empty()) {
    RollBack("no successor program");
    return false;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    ZD_LOG_ERROR("Hand-off: socketpair failed");
    RollBack("no socket pair");
    return false;
  }
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  // Everything the child uses is made before the fork: it may only exec.
  std::vector<std::string> args = successor_.args;
  std::vector<std::string> environment = SuccessorEnvironment(theirs.get());
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(environment);
  pid_t const pid = log::ForkOutsideLogging();
  if (pid < 0) {
    ZD_LOG_ERROR("Hand-off: fork failed");
    RollBack("fork failed");
    return false;
  }
  if (pid == 0) ExecSuccessor(successor_.path.c_str(), argv.data(), envp.data(), theirs.get(), successor_.directory.c_str());
  pid_ = pid;
  successorPid_ = pid;
  theirs.reset();
  link_ = std::move(ours);
  size_t const passed = PassListeners(listeners);
  // The reads of the link do not wait either way (MSG_DONTWAIT); a failure is said and the start goes on.
  if (io::SetNonBlocking(link_.get()) != 0)
    ZD_LOG_ERROR("Hand-off: failed to make the link to the successor non-blocking");
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    status_.descriptorsPassed += passed;
  }
  errno = 0;
  ZD_LOG_INFO("Hand-off (%s): successor %d started (%s), %zu listening sockets passed; ready within %s", model_.c_str(),
              static_cast<int>(pid), successor_.path.c_str(), passed, Seconds(timeout_).c_str());
  return true;
}

void HandoffDriver::ReadMessages() {
  while (link_ && !ready_ && failure_.empty()) {
    std::string text;
    UniqueFd extra;
    ssize_t const got = ReceiveMessage(link_.get(), text, extra, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      errno = 0;
      return;
    }
    // The successor ended with records of ours unread: the reset comes first, what it sent after it.
    if (got < 0 && errno == ECONNRESET) continue;
    // The end of the stream, or a reset (the successor ended with records unread): its exit status
    // tells what happened.
    if (got <= 0) {
      errno = 0;
      link_.reset();  // it ended, or closed its end: its exit status tells which
      linkClosedAt_ = std::chrono::steady_clock::now();
      return;
    }
    if (text == "checked") {
      ZD_LOG_INFO("Hand-off: successor %d checked its configuration", static_cast<int>(pid_));
    } else if (text.compare(0, 8, "refused ") == 0) {
      failure_ = "the successor refused its configuration: " + text.substr(8);
    } else if (text.compare(0, 6, "ready ") == 0) {
      long const pid = strtol(text.c_str() + 6, nullptr, 10);
      if (pid > 0) {
        ready_ = true;
        readyPid_ = static_cast<pid_t>(pid);
      } else {
        failure_ = "the successor sent no pid with its ready";
      }
    }
  }
}

HandoffDriver::Step HandoffDriver::Poll() {
  if (!Running()) return Step::kNone;
  ReadMessages();
  if (!ready_ && failure_.empty() && !reaped_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) NoteReaped(pid_, status);
  }
  if (!ready_ && failure_.empty() && reaped_) {
    ReadMessages();  // a ready it sent just before it ended still counts as ready
    if (!ready_ && failure_.empty()) failure_ = "the successor ended before it was ready (" + DescribeWaitStatus(exitStatus_) + ")";
  }
  // Its end closes as it exits, a moment before it can be reaped: the exit status is waited for a while.
  if (!ready_ && failure_.empty() && !link_ && !reaped_ &&
      std::chrono::steady_clock::now() - linkClosedAt_ >= std::chrono::seconds(1))
    failure_ = "the successor closed its link before it was ready";
  if (!ready_ && failure_.empty() && std::chrono::steady_clock::now() - startedAt_ >= timeout_)
    failure_ = "the successor was not ready within " + Seconds(timeout_);
  if (ready_) {
    link_.reset();
    auto const ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt_).count();
    {
      std::lock_guard<std::mutex> lock(statusMutex_);
      status_.lastTimeToReadyMs = ms;
    }
    errno = 0;
    ZD_LOG_INFO("Hand-off: successor %d is ready after %lld ms (serving as pid %d)", static_cast<int>(pid_),
                static_cast<long long>(ms), static_cast<int>(readyPid_));
    return Step::kReady;
  }
  if (!failure_.empty()) {
    RollBack(failure_);
    return Step::kRolledBack;
  }
  return Step::kNone;
}

bool HandoffDriver::NoteReaped(pid_t pid, int status) {
  if (pid <= 0 || pid != successorPid_) return false;
  if (pid == pid_) {
    reaped_ = true;
    exitStatus_ = status;
  }
  return true;
}

void HandoffDriver::RollBack(std::string const& reason, bool servesOn) {
  if (pid_ > 0 && !reaped_) {
    // It never served: nothing of it is worth waiting for. Its own children have it as their parent-death
    // signal's parent and end with it.
    kill(pid_, SIGKILL);
    int status = 0;
    pid_t got;
    do {
      got = waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
      reaped_ = true;
      exitStatus_ = status;
    }
  }
  link_.reset();
  int const pid = pid_;
  pid_ = -1;
  successorPid_ = -1;
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    ++status_.rolledBack;
    status_.lastRollBackReason = reason;
    status_.running = false;
  }
  busy_.store(false);
  errno = 0;
  ZD_LOG_PLAIN(LOG_WARNING, "Hand-off rolled back (successor %d): %s; %s", pid, reason.c_str(),
               servesOn ? "this daemon serves on" : "it was ended");
}

void HandoffDriver::Completed() {
  pid_ = -1;  // no longer watched; still recognised by NoteReaped
  std::lock_guard<std::mutex> lock(statusMutex_);
  ++status_.completed;
  status_.running = false;
}

HandoffStatus HandoffDriver::Status() const {
  std::lock_guard<std::mutex> lock(statusMutex_);
  return status_;
}

// ---- the new side ----

namespace {

struct InheritedSocket {
  std::string name;
  std::string address;  // DescribeBound form
  UniqueFd fd;
};

struct SuccessorState {
  std::mutex mutex;
  UniqueFd link;
  bool received = false;
  bool reported = false;
  std::vector<InheritedSocket> sockets;
};

// Read once, at the first question: the link's number from the environment (which is then removed, so
// that nothing this process starts sees it), made close-on-exec.
SuccessorState& State() {
  static SuccessorState* state = [] {
    auto* made = new SuccessorState;
    unsigned long long fd = 0;
    env::Decimal const read = env::ReadDecimal(kLinkEnvironment, INT_MAX - 1, fd);
    if (read != env::Decimal::kUnset) {
      if (read == env::Decimal::kNumber && fd > 2 && fcntl(static_cast<int>(fd), F_GETFD) != -1) {
        made->link.reset(static_cast<int>(fd));
        fcntl(made->link.get(), F_SETFD, FD_CLOEXEC);
      }
      unsetenv(kLinkEnvironment);
    }
    return made;
  }();
  return *state;
}

bool g_successor = State().link.get() >= 0;

}  // namespace

bool IsSuccessor() {
  return g_successor;
}

void ReceiveInherited() {
  SuccessorState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.received || !state.link) return;
  state.received = true;
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReceiveTimeoutMs);
  for (;;) {
    auto const left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    struct pollfd entry = {state.link.get(), POLLIN, 0};
    if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0) {
      errno = 0;
      ZD_LOG_PLAIN(LOG_WARNING, "Hand-off: the list of passed sockets did not end; %zu received",
                   state.sockets.size());
      return;
    }
    std::string text;
    UniqueFd fd;
    if (ReceiveMessage(state.link.get(), text, fd, 0) <= 0) return;
    if (text.compare(0, 4, "end ") == 0) break;
    std::istringstream words(text);
    std::string word, name, family, type;
    words >> word >> name >> family >> type;
    std::string address;
    std::getline(words, address);
    if (!address.empty() && address[0] == ' ') address.erase(0, 1);
    if (word != "socket" || !fd) continue;
    ZD_LOG_INFO("Hand-off: received %s socket %s:%s (%s)", name.c_str(), family.c_str(), address.c_str(), type.c_str());
    state.sockets.push_back(InheritedSocket{name, family + ":" + address, std::move(fd)});
  }
}

UniqueFd TakeInherited(std::string const& address) {
  SuccessorState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  for (InheritedSocket& socket : state.sockets) {
    if (!socket.fd || socket.address != address) continue;
    ZD_LOG_INFO("Hand-off: adopting the passed %s socket %s instead of binding it", socket.name.c_str(),
                address.c_str());
    return std::move(socket.fd);
  }
  return UniqueFd();
}

void CloseUnadopted() {
  SuccessorState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  for (InheritedSocket& socket : state.sockets) {
    if (!socket.fd) continue;
    ZD_LOG_INFO("Hand-off: closing the passed %s socket %s: this configuration does not name it",
                socket.name.c_str(), socket.address.c_str());
    socket.fd.reset();
  }
  state.sockets.clear();
}

void ReportChecked(bool good, std::string const& reason) {
  SuccessorState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.link || state.reported) return;
  SendMessage(state.link.get(), good ? std::string("checked") : "refused " + reason.substr(0, kMaxMessage - 16));
}

std::string CheckAsSuccessor(DaemonConfig const& config, std::string const& refusal) {
  if (!IsSuccessor()) return refusal;
  std::string reason = refusal;
  if (reason.empty() && config.IsGood()) {
    config::ConfigReport paths;
    config::CheckStartPaths(config, paths);
    for (std::string const& error : paths.errors) {
      errno = 0;
      ZD_LOG_PLAIN(LOG_ERR, "Configuration error: %s", error.c_str());
    }
    if (paths.Refused()) reason = paths.errors.front();
  }
  ReportChecked(reason.empty(), reason);
  return reason;
}

void ReportReady() {
  SuccessorState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.link || state.reported) return;
  state.reported = true;
  SendMessage(state.link.get(), "ready " + std::to_string(getpid()));
  state.link.reset();
  ZD_LOG_INFO("Hand-off: this successor serves and told its predecessor");
}

}  // namespace handoff
}  // namespace zantdaemon

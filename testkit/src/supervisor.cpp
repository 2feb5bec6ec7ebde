// The fake supervisor's notification socket: datagrams with credentials and descriptors.
#include "zantdaemon_testkit/supervisor.h"

#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace zantdaemon {
namespace testkit {

namespace {

// The most descriptors one message may carry (the kernel's limit for SCM_RIGHTS is 253).
constexpr size_t kMaxFdsPerMessage = 253;

// Empty lines are dropped and a last line without a newline is kept: "A=1\n\nB=2" gives "A=1" and
// "B=2".
std::vector<std::string> SplitLines(std::string const& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The value of `name` in a message's lines; nothing when it has none.
std::optional<std::string> ValueIn(std::vector<std::string> const& lines, std::string const& name) {
  // A later assignment replaces an earlier one. The '=' must follow the name directly, so
  // "FDSTORE" does not pick up "FDSTOREREMOVE=1".
  std::optional<std::string> value;
  for (std::string const& line : lines)
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == '=')
      value = line.substr(name.size() + 1);
  return value;
}

}  // namespace

FakeSupervisor::FakeSupervisor() {
  // Without a directory no socket is bound.
  if (!dir_.path().empty()) Bind(dir_.File("notify"));
}

FakeSupervisor::FakeSupervisor(std::string const& path) {
  Bind(path);
}

void FakeSupervisor::Bind(std::string const& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path.data(), path.size());
  // For an abstract name the length marks where the name ends, so it must be exact: "@abc" counts
  // four bytes, the leading one turned to zero. A file path counts its terminator too, added
  // below.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path[0] == '@') {
    address.sun_path[0] = '\0';  // abstract: the name is the bytes after it, without a terminator
  } else {
    // A file left at this path would make bind fail with EADDRINUSE.
    unlink(path.c_str());
    ++length;
  }
  // Non-blocking, because Receive reads until nothing is left and would otherwise hang on the
  // empty socket.
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return;
  int const on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);  // the sender's pid with every message
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  // Set only once bind has succeeded, so the destructor removes the file only when this object
  // bound it.
  path_ = path;
}

FakeSupervisor::~FakeSupervisor() {
  for (StoredFd const& stored : stored_) close(stored.fd);
  if (fd_ >= 0) close(fd_);
  if (!path_.empty() && path_[0] != '@') unlink(path_.c_str());
}

// Meant for the child between fork and exec, since WATCHDOG_PID takes the pid of the caller. With
// no watchdog both variables are removed, so that values inherited from the parent do not switch
// one on.
void FakeSupervisor::ApplyInChild() const {
  setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  if (watchdog_.count() > 0) {
    setenv("WATCHDOG_USEC", std::to_string(watchdog_.count()).c_str(), 1);
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
  } else {
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
  }
}

// Takes in every datagram waiting in the socket and returns when recvmsg fails, normally because
// the queue is empty. No thread does this in the background: messages are seen only when a query
// such as Notifications or StoredFds calls it.
void FakeSupervisor::Receive() {
  if (fd_ < 0) return;
  for (;;) {
    char buffer[16384];
    iovec data = {buffer, sizeof buffer};
    // Room for a full set of descriptors and the credentials together; with less, the kernel cuts
    // the control data and descriptors are lost.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage) + CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Close-on-exec keeps received descriptors out of programs this process starts later.
    ssize_t const n = recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
    if (n < 0) return;
    Notification notification;
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_RIGHTS) {
        // cmsg_len includes the header: on 64-bit Linux two descriptors give 24, and (24 - 16) / 4
        // is 2.
        size_t const count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd;
          // Copied bytewise, as CMSG_DATA is not guaranteed to be aligned for direct access.
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          fds.push_back(fd);
        }
      } else if (c->cmsg_type == SCM_CREDENTIALS) {
        ucred credentials;
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        notification.sender = credentials.pid;
      }
    }
    notification.text.assign(buffer, static_cast<size_t>(n));
    notification.lines = SplitLines(notification.text);
    // Has to come before the move below, which empties the lines that Store reads.
    Store(notification, fds);
    notifications_.push_back(std::move(notification));
  }
}

// Takes ownership of fds: each one is either kept in stored_ or closed. Removal runs before
// storing, so a message asking for both replaces the descriptors of that name. Without FDNAME both
// act on "stored", and several descriptors may share a name.
void FakeSupervisor::Store(Notification const& notification, std::vector<int> const& fds) {
  std::string const name = ValueIn(notification.lines, "FDNAME").value_or("stored");
  if (ValueIn(notification.lines, "FDSTOREREMOVE") == std::string("1")) {
    // Closing inside the predicate works because remove_if applies it exactly once to each
    // element.
    auto const gone = std::remove_if(stored_.begin(), stored_.end(), [&](StoredFd const& stored) {
      if (stored.name != name) return false;
      close(stored.fd);
      return true;
    });
    stored_.erase(gone, stored_.end());
  }
  bool const store = ValueIn(notification.lines, "FDSTORE") == std::string("1");
  for (int fd : fds) {
    if (store)
      stored_.push_back({name, fd});
    else
      close(fd);  // descriptors without FDSTORE=1 are not kept
  }
}

// The reference is to the live list: a later query may append to it and invalidate references to
// its elements, and Clear empties it.
std::vector<Notification> const& FakeSupervisor::Notifications() {
  Receive();
  return notifications_;
}

std::vector<std::string> FakeSupervisor::LinesBesidesWatchdog() {
  std::vector<std::string> lines;
  for (Notification const& notification : Notifications())
    for (std::string const& line : notification.lines)
      if (line != "WATCHDOG=1") lines.push_back(line);
  return lines;
}

bool FakeSupervisor::Matches(std::string const& line, std::string const& expected) {
  // An expected text ending in '=' matches any value: "STATUS=" accepts "STATUS=ready", while
  // "READY=1" must be the whole line.
  if (!expected.empty() && expected.back() == '=') return line.rfind(expected, 0) == 0;
  return line == expected;
}

// Counts lines rather than messages, over everything received since the start or the last Clear.
int FakeSupervisor::Count(std::string const& assignment) {
  int count = 0;
  for (Notification const& notification : Notifications())
    for (std::string const& line : notification.lines) count += Matches(line, assignment);
  return count;
}

std::optional<std::string> FakeSupervisor::LastValue(std::string const& name) {
  std::optional<std::string> value;
  for (Notification const& notification : Notifications()) {
    auto found = ValueIn(notification.lines, name);
    if (found) value = found;
  }
  return value;
}

bool FakeSupervisor::WaitFor(std::string const& assignment, milliseconds timeout) {
  return WaitForCount(assignment, 1, timeout);
}

bool FakeSupervisor::WaitForCount(std::string const& assignment, int count, milliseconds timeout) {
  // Each check goes through Count and so reads the socket again. Lines that arrived before the
  // call count too; call Clear first to wait for new ones.
  return WaitUntil([&] { return Count(assignment) >= count; }, timeout);
}

std::optional<std::string> FakeSupervisor::WaitForStatus(milliseconds timeout) {
  // The outcome is not needed: after a time-out LastValue finds no status and returns nothing.
  WaitFor("STATUS=", timeout);
  return LastValue("STATUS");
}

std::optional<pid_t> FakeSupervisor::WaitForMainPid(milliseconds timeout) {
  WaitFor("MAINPID=", timeout);
  auto const value = LastValue("MAINPID");
  if (!value) return std::nullopt;
  char* end = nullptr;
  long const pid = strtol(value->c_str(), &end, 10);
  // Refuses an empty value, which converts to 0, and trailing text: "12x" leaves end at the 'x'.
  if (pid <= 0 || *end != '\0') return std::nullopt;
  return static_cast<pid_t>(pid);
}

// The descriptors still belong to this object, which closes them on removal or destruction;
// callers must not close them.
std::vector<StoredFd> const& FakeSupervisor::StoredFds() {
  Receive();
  return stored_;
}

int FakeSupervisor::StoredFdNamed(std::string const& name) {
  // With several of the same name, the one stored first is returned.
  for (StoredFd const& stored : StoredFds())
    if (stored.name == name) return stored.fd;
  return -1;
}

bool FakeSupervisor::WaitForStoredFd(std::string const& name, milliseconds timeout) {
  return WaitUntil([&] { return StoredFdNamed(name) >= 0; }, timeout);
}

void FakeSupervisor::Clear() {
  // Reads first, so messages still waiting in the socket are discarded as well. Stored descriptors
  // are kept.
  Receive();
  notifications_.clear();
}

std::string FakeSupervisor::Dump() {
  std::string all = "\nnotifications at " + (path_.empty() ? std::string("(no socket)") : path_) + ":\n";
  for (Notification const& notification : Notifications()) {
    std::string text = notification.text;
    std::replace(text.begin(), text.end(), '\n', ' ');
    all += "  [pid " + std::to_string(notification.sender) + "] " + text + "\n";
  }
  // stored_ is up to date here, because the Notifications call above has already read the socket.
  for (StoredFd const& stored : stored_) all += "  stored descriptor " + std::to_string(stored.fd) + " \"" + stored.name + "\"\n";
  return all;
}

}  // namespace testkit
}  // namespace zantdaemon

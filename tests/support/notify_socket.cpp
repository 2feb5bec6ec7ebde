// The recording notification socket.
#include "notify_socket.h"

#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace zdtest {

NotifySocket::NotifySocket(std::string const& path) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path[0] == '@') {
    address.sun_path[0] = '\0';
  } else {
    unlink(path.c_str());
    ++length;
  }
  bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
}

NotifySocket::~NotifySocket() {
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
  if (fd_ >= 0) close(fd_);
  for (StoredFd const& stored : stored_) close(stored.fd);
}

std::vector<std::string> const& NotifySocket::Messages() {
  char buffer[4096];
  union {
    char space[CMSG_SPACE(16 * sizeof(int))];
    cmsghdr align;
  } control;
  for (;;) {
    iovec data{buffer, sizeof buffer};
    msghdr header{};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control.space;
    header.msg_controllen = sizeof control.space;
    ssize_t n = recvmsg(fd_, &header, MSG_CMSG_CLOEXEC);
    if (n < 0) break;
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t const count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.push_back(fd);
      }
    }
    messages_.emplace_back(buffer, static_cast<size_t>(n));
    Keep(messages_.back(), fds);
  }
  return messages_;
}

void NotifySocket::Keep(std::string const& message, std::vector<int> const& fds) {
  auto has = [&message](std::string const& line) {
    return ("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos;
  };
  std::string name;
  size_t const at = ("\n" + message).find("\nFDNAME=");
  if (at != std::string::npos) name = message.substr(at + 7, message.find('\n', at + 7) - (at + 7));
  if (has("FDSTORE=1")) {
    for (int fd : fds) stored_.push_back(StoredFd{name, fd});
    return;
  }
  for (int fd : fds) close(fd);
  if (!has("FDSTOREREMOVE=1")) return;
  for (auto it = stored_.begin(); it != stored_.end();) {
    if (it->name != name) {
      ++it;
      continue;
    }
    close(it->fd);
    it = stored_.erase(it);
  }
}

std::vector<NotifySocket::StoredFd> const& NotifySocket::Stored() {
  Messages();
  return stored_;
}

std::vector<std::string> NotifySocket::MessagesBesidesWatchdog() {
  std::vector<std::string> others;
  for (auto const& message : Messages())
    if (message != "WATCHDOG=1") others.push_back(message);
  return others;
}

int NotifySocket::Count(std::string const& message) {
  auto const& all = Messages();
  return static_cast<int>(std::count_if(all.begin(), all.end(), [&](auto const& m) { return MessageMatches(m, message); }));
}

bool NotifySocket::WaitUntil(std::function<bool(std::vector<std::string> const&)> const& predicate,
                             std::chrono::milliseconds timeout) {
  return zdtest::WaitUntil([&] { return predicate(Messages()); }, timeout);
}

bool NotifySocket::WaitFor(std::string const& message, std::chrono::milliseconds timeout) {
  return WaitUntil([&](auto const& all) {
    return std::any_of(all.begin(), all.end(), [&](auto const& m) { return MessageMatches(m, message); });
  }, timeout);
}

std::string NotifySocket::Dump() {
  std::string all = "\nnotifications:\n";
  for (auto const& message : Messages()) all += "  [" + message + "]\n";
  return all;
}

void ExpectNotifications(NotifySocket& notify, std::vector<std::string> const& expected) {
  std::vector<std::string> got = notify.MessagesBesidesWatchdog();
  ASSERT_EQ(got.size(), expected.size()) << notify.Dump();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(MessageMatches(got[i], expected[i])) << i << notify.Dump();
}

bool MessageMatches(std::string const& message, std::string const& expected) {
  if (!expected.empty() && expected.back() == '=') return message.rfind(expected, 0) == 0;
  return message == expected;
}

}  // namespace zdtest

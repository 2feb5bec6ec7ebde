// The supervisor's notification protocol: one datagram per message on the unix socket of NOTIFY_SOCKET.
#include "core/service_notify.h"

#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "core/env_number.h"
#include "core/errno_keeper.h"
#include "core/unique_fd.h"
#include "core/unix_address.h"

namespace zantdaemon {

namespace {

constexpr std::chrono::seconds kStatusInterval{1};

// A decimal environment value; 0 when unset or not a number.
unsigned long long EnvNumber(char const* name) {
  unsigned long long value = 0;
  return env::ReadDecimal(name, ULLONG_MAX, value) == env::Decimal::kNumber ? value : 0;
}

}  // namespace

ServiceNotifier::ServiceNotifier() {
  ReadEnvironment();
}

void ServiceNotifier::ReadEnvironment() {
  char const* name = getenv("NOTIFY_SOCKET");
  socket_ = name != nullptr ? name : "";
  watchdogInterval_ = Clock::duration(0);
  status_.clear();
  sentStatus_.clear();
  statusSent_ = false;
  unsigned long long const usec = EnvNumber("WATCHDOG_USEC");
  unsigned long long const pid = EnvNumber("WATCHDOG_PID");
  bool const ours = getenv("WATCHDOG_PID") == nullptr || pid == static_cast<unsigned long long>(getpid());
  if (Enabled() && usec != 0 && ours) {
    watchdogInterval_ = std::chrono::microseconds(usec / 2);
    nextWatchdog_ = Clock::now();  // the first ping goes with the first tick
  }
}

bool ServiceNotifier::Send(std::string const& message, int passedFd) {
  // A path, or "@name" for the abstract namespace; nothing else is a notification socket.
  io::UnixAddress address;
  if (!io::UnixNameAddress(socket_, address)) return false;
  ErrnoKeeper keep;  // a notification that fails is no error of the daemon's
  UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  if (passedFd < 0) {
    return sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL, address.get(), address.length) ==
           static_cast<ssize_t>(message.size());
  }
  struct iovec data = {const_cast<char*>(message.data()), message.size()};
  union {
    char buffer[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } control;
  memset(&control, 0, sizeof control);
  struct msghdr header;
  memset(&header, 0, sizeof header);
  header.msg_name = &address.address;
  header.msg_namelen = address.length;
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  header.msg_control = control.buffer;
  header.msg_controllen = sizeof control.buffer;
  struct cmsghdr* rights = CMSG_FIRSTHDR(&header);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(rights), &passedFd, sizeof passedFd);
  return sendmsg(fd.get(), &header, MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

bool ServiceNotifier::StoreFd(int fd, std::string const& name) {
  return Enabled() && Send("FDSTORE=1\nFDNAME=" + name, fd);
}

void ServiceNotifier::RemoveStoredFd(std::string const& name) {
  if (Enabled()) Send("FDSTOREREMOVE=1\nFDNAME=" + name);
}

void ServiceNotifier::Ready(bool mainPid) {
  if (!Enabled()) return;
  Send(mainPid ? "MAINPID=" + std::to_string(getpid()) + "\nREADY=1" : std::string("READY=1"));
}

void ServiceNotifier::Stopping() {
  if (Enabled()) Send("STOPPING=1");
}

void ServiceNotifier::Reloading() {
  if (!Enabled()) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  unsigned long long const usec =
      static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
  Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void ServiceNotifier::SetStatus(std::string const& text) {
  if (!Enabled()) return;
  status_ = text;
  if (status_ == sentStatus_ && statusSent_) return;
  if (!statusSent_ || Clock::now() - statusSentAt_ >= kStatusInterval) SendStatus();
}

void ServiceNotifier::SendStatus() {
  Send("STATUS=" + status_);
  sentStatus_ = status_;
  statusSentAt_ = Clock::now();
  statusSent_ = true;
}

void ServiceNotifier::Tick() {
  if (!Enabled()) return;
  Clock::time_point const now = Clock::now();
  if (watchdogInterval_.count() != 0 && now + watchdogInterval_ / 4 >= nextWatchdog_) {
    Send("WATCHDOG=1");
    nextWatchdog_ = now + watchdogInterval_;
  }
  if (statusSent_ && status_ != sentStatus_ && now - statusSentAt_ >= kStatusInterval) SendStatus();
}

int ServiceNotifier::MsUntilDue() const {
  if (!Enabled()) return -1;
  Clock::time_point const now = Clock::now();
  Clock::time_point due = Clock::time_point::max();
  if (watchdogInterval_.count() != 0) due = nextWatchdog_;
  if (statusSent_ && status_ != sentStatus_) due = std::min(due, statusSentAt_ + kStatusInterval);
  if (due == Clock::time_point::max()) return -1;
  if (due <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
  return static_cast<int>(std::max<long long>(1, ms));
}

long ServiceNotifier::WatchdogIntervalMs() const {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(watchdogInterval_).count());
}

void ServiceNotifier::HandedOver(long pid) {
  if (Enabled()) Send("MAINPID=" + std::to_string(pid) + "\nREADY=1");
}

}  // namespace zantdaemon

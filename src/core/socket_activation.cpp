// Socket activation: the descriptors a supervisor passed, taken once per process.
#include "socket_activation.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/env_number.h"
#include "core/errno_keeper.h"
#include "core/log.h"

namespace zantdaemon {

namespace {

constexpr int kFirstPassedFd = 3;

// A decimal environment value (a pid or a count); -1 when unset or none.
long EnvLong(char const* name) {
  unsigned long long value = 0;
  return env::ReadDecimal(name, LONG_MAX, value) == env::Decimal::kNumber ? static_cast<long>(value) : -1;
}

std::vector<std::string> SplitNames(char const* text) {
  std::vector<std::string> names;
  if (text == nullptr) return names;
  std::string all(text);
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type colon = all.find(':', start);
    names.push_back(all.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return names;
}

// The highest count of passed descriptors this process can hold: they are numbered from 3 up, below
// its descriptor limit (and within an int).
long MostPassable() {
  long most = INT_MAX - kFirstPassedFd;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(most) + kFirstPassedFd)
    most = limit.rlim_cur > kFirstPassedFd ? static_cast<long>(limit.rlim_cur) - kFirstPassedFd : 0;
  return most;
}

// LISTEN_FDS as a count this process can hold; -1 after an error naming the text when it is none.
long PassedCount() {
  char const* text = getenv("LISTEN_FDS");
  if (text == nullptr) return -1;
  ErrnoKeeper keep;  // the caller's errno survives the reading
  long const most = MostPassable();
  unsigned long long count = 0;
  env::Decimal const read = env::ParseDecimal(text, static_cast<unsigned long long>(most), count);
  if (read == env::Decimal::kNumber) return static_cast<long>(count);
  errno = 0;
  if (read == env::Decimal::kNotNumber) {
    ZD_LOG_ERROR("Passed sockets ignored: LISTEN_FDS \"%s\" is no count of descriptors", text);
  } else {
    ZD_LOG_ERROR(
        "Passed sockets ignored: LISTEN_FDS \"%s\" is more descriptors than this process can hold (at most %ld)", text,
        most);
  }
  return -1;
}

std::vector<PassedSocket> TakeFromEnvironment() {
  std::vector<PassedSocket> passed;
  long const pid = EnvLong("LISTEN_PID");
  long const count = pid == static_cast<long>(getpid()) ? PassedCount() : EnvLong("LISTEN_FDS");
  if (pid == static_cast<long>(getpid()) && count > 0) {
    std::vector<std::string> names = SplitNames(getenv("LISTEN_FDNAMES"));
    for (long i = 0; i < count; ++i) {
      int fd = kFirstPassedFd + static_cast<int>(i);
      int flags = fcntl(fd, F_GETFD);
      if (flags == -1) continue;  // not open: nothing to take
      fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
      std::string name = static_cast<std::size_t>(i) < names.size() && !names[i].empty() ? names[i] : "unknown";
      passed.push_back(PassedSocket{fd, name});
    }
  }
  // Meant for this process only, whether they named it or not.
  if (pid != -1 || count != -1) {
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
  }
  return passed;
}

}  // namespace

std::vector<PassedSocket> PassedSockets() {
  static std::vector<PassedSocket> const taken = TakeFromEnvironment();
  return taken;
}

std::vector<int> PassedSockets(std::string const& name) {
  std::vector<int> fds;
  for (PassedSocket const& socket : PassedSockets())
    if (socket.name == name) fds.push_back(socket.fd);
  return fds;
}

}  // namespace zantdaemon

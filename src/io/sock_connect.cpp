// The unix-domain socket client and its SIGPIPE protection.
#include "sock_connect.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "core/lock.h"
#include "core/log.h"
#include "core/signals.h"
#include "core/unique_fd.h"
#include "core/unix_address.h"
#include "io_utils.h"
#include "scope_guard.h"

namespace zantdaemon {

namespace {

constexpr long kDefaultTimeoutSeconds = 600;

// SIGPIPE is ignored while at least one DomainSockConnection::Send of the process is writing. The first
// sender saves the application's disposition and installs SIG_IGN, the last one restores what was saved;
// senders in between only count. All of it under one process-wide mutex.
pthread_mutex_t g_sigpipeMutex = PTHREAD_MUTEX_INITIALIZER;
int g_sigpipeSenders = 0;  // senders counted in while SIG_IGN is installed by us
std::optional<signals::ScopedIgnoreSigpipe> g_ignoringSigpipe;  // engaged while g_sigpipeSenders > 0

// Counts a sender in; false (nothing to undo) when SIG_IGN could not be installed.
bool BeginIgnoringSigpipe() {
  thread::MutexLock lock(&g_sigpipeMutex);
  if (g_sigpipeSenders > 0) {
    ++g_sigpipeSenders;
    return true;
  }
  errno = 0;
  g_ignoringSigpipe.emplace();
  if (!g_ignoringSigpipe->IsActive()) {
    ZD_LOG_PLAIN(LOG_ERR, "Failed to sigaction %m");
    g_ignoringSigpipe.reset();
    return false;
  }
  g_sigpipeSenders = 1;
  return true;
}

// Counts a sender out; the last one puts the saved disposition back.
void EndIgnoringSigpipe() {
  thread::MutexLock lock(&g_sigpipeMutex);
  if (--g_sigpipeSenders > 0) return;
  errno = 0;
  if (!g_ignoringSigpipe->Restore()) ZD_LOG_PLAIN(LOG_ERR, "Failed to rollback sigaction %m");
  g_ignoringSigpipe.reset();
}

// A path fits a sockaddr_un as a file-system address: not empty (an empty or NUL-led path would name an
// abstract address), no NUL inside (the kernel would stop there), and room for its terminating NUL.
bool IsUsableSocketPath(std::string const& path) {
  errno = 0;  // no system call failed: the line carries no error text
  if (path.empty() || path.find('\0') != std::string::npos) {
    ZD_LOG_ERROR("Socket path is empty or holds a NUL byte");
    return false;
  }
  if (!io::DomainSocketPathFits(path)) {
    ZD_LOG_ERROR("Socket path is longer than 107 bytes: %zu", path.size());
    return false;
  }
  return true;
}

}  // namespace

SockConnection::~SockConnection() {
  if (fd_ != -1) close(fd_);
}

void SockConnection::Disconnect() {
  if (fd_ == -1) return;
  close(fd_);
  fd_ = -1;
}

bool SockConnection::Send(std::string const& data) {
  return io::PacketWrite(fd_, data);
}

bool SockConnection::Recv(std::string& data) {
  return io::PacketRead(fd_, data);
}

DomainSockConnection::DomainSockConnection(std::string path) : path_(std::move(path)) {}

DomainSockConnection::~DomainSockConnection() = default;

bool DomainSockConnection::Connect() {
  return Connect(kDefaultTimeoutSeconds);
}

bool DomainSockConnection::Connect(long timeout) {
  if (fd_ != -1) return true;
  if (!IsUsableSocketPath(path_)) return false;

  // Until the last step succeeds the socket is closed again on every way out; then the connection owns it.
  // Close-on-exec: a program the application starts does not hold the connection open.
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    ZD_LOG_ERROR("Faile to create socket");
    return false;
  }

  io::UnixAddress address;
  io::UnixPathAddress(path_, address);  // IsUsableSocketPath: it fits
  if (0 != connect(fd.get(), address.get(), address.length)) {
    ZD_LOG_ERROR("Failed to connect server");
    return false;
  }

  timeval tv;
  tv.tv_sec = timeout;
  tv.tv_usec = 0;
  if (0 != setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv)) {
    ZD_LOG_ERROR("Failed to set socket recv timeout, %m");
    return false;
  }
  if (0 != setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv)) {
    ZD_LOG_ERROR("Failed to set socket send timeout, %m");
    return false;
  }
  fd_ = fd.release();
  return true;
}

bool DomainSockConnection::Send(std::string const& data) {
  ScopeGuardList guards(false);
  if (BeginIgnoringSigpipe()) guards.Always([] { EndIgnoringSigpipe(); });
  return SockConnection::Send(data);
}

}  // namespace zantdaemon

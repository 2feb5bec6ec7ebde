// The fixtures of fixtures.h that only the project's tests use. The others are the test kit's
// (testkit/src), declared in zdtest by fixtures.h.
#include "fixtures.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "io_utils.h"

namespace zdtest {

// Returns without an answer when no whole request could be read. The sleep holds the calling
// worker, which is what makes it count as busy.
void SlowHandler(int fd, int millis) {
  std::string request;
  if (!zantdaemon::io::PacketRead(fd, request)) return;
  std::this_thread::sleep_for(milliseconds(millis));
  zantdaemon::io::PacketWrite(fd, "done");
}

std::optional<std::string> ReadUntilEnd(int fd, milliseconds limit) {
  std::string got;
  // The deadline is fixed once, so a server that keeps sending bytes cannot stretch the wait past
  // the limit.
  auto const end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto const left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    struct pollfd p = {fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the check of the time left decides
    // whether to give up.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[256];
    ssize_t const n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return n == 0 || errno == ECONNRESET ? std::optional<std::string>(got) : std::nullopt;
    got.append(buffer, static_cast<size_t>(n));
  }
}

std::string ReadAvailable(int fd) {
  std::string out;
  char buffer[4096];
  // End of stream, an error and nothing waiting all end the loop alike, so the caller cannot tell
  // them apart.
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

bool SignalHandlerScope::Install(int signo, void (*handler)(int), int flags) {
  // Puts back an earlier handler first; otherwise saved_ would be overwritten and the original
  // disposition lost.
  Restore();
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  if (sigaction(signo, &action, &saved_) != 0) return false;
  // Set only after sigaction succeeded, so that Restore() never puts back a disposition that was
  // not saved.
  signo_ = signo;
  return true;
}

void SignalHandlerScope::Restore() {
  if (signo_ != 0) sigaction(signo_, &saved_, nullptr);
  signo_ = 0;
}

}  // namespace zdtest

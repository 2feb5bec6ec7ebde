// UniqueFd: the one owner of a file descriptor; closes it when it goes out of scope or is given another.
// Movable, not copyable: moving hands the descriptor on and leaves -1 behind. Closing keeps errno, so
// that a failure logged after the owner went (with the system's error text) still names its own cause.
// One owner is used by one thread at a time; it calls nothing but close(2), so it may be used in a forked
// child and in a signal handler.
#ifndef ZANTDAEMON_INTERNAL_UNIQUE_FD_H
#define ZANTDAEMON_INTERNAL_UNIQUE_FD_H

#include <unistd.h>

#include <utility>

#include "core/errno_keeper.h"

namespace zantdaemon {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(UniqueFd const&) = delete;
  UniqueFd& operator=(UniqueFd const&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes fd (-1: none).
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) {
      ErrnoKeeper keep;
      close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_UNIQUE_FD_H

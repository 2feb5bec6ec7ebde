// UniqueFd: the one owner of a file descriptor; closes it when it goes out of scope. Not copyable.
#ifndef ZANTDAEMON_INTERNAL_UNIQUE_FD_H
#define ZANTDAEMON_INTERNAL_UNIQUE_FD_H

#include <unistd.h>

#include <utility>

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
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_UNIQUE_FD_H

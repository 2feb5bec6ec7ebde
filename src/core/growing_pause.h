// GrowingPause: the wait after a failure that repeats (a fork refused, accept out of descriptors, children
// that die at their start): the first failure waits `first`, each further one twice the last, up to
// `longest`; a success ends it (Reset), so the next failure waits `first` again.
//
// A plain value with one owner: not thread-safe, nothing to release. Callers keep their own clocks and
// messages; this holds only the rule.
#ifndef ZANTDAEMON_INTERNAL_GROWING_PAUSE_H
#define ZANTDAEMON_INTERNAL_GROWING_PAUSE_H

#include <algorithm>
#include <chrono>

namespace zantdaemon {

class GrowingPause {
 public:
  using Duration = std::chrono::milliseconds;

  constexpr GrowingPause(Duration first, Duration longest) : first_(first), longest_(longest) {}

  // The pause the next failure gets, without counting it.
  Duration Next() const { return current_.count() == 0 ? first_ : std::min(current_ * 2, longest_); }
  // Counts a failure: answers its pause, which becomes Current().
  Duration Grow() {
    current_ = Next();
    return current_;
  }
  // A success: no pause, and the next failure starts from `first` again.
  void Reset() { current_ = Duration::zero(); }
  // The pause of the last failure; zero after a success or before any failure.
  Duration Current() const { return current_; }
  bool Active() const { return current_.count() != 0; }

 private:
  Duration first_;
  Duration longest_;
  Duration current_{Duration::zero()};
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_GROWING_PAUSE_H

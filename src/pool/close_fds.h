// Closing every descriptor of a freshly forked child but one, in two ways: close_range(2) where the
// kernel offers it (cost independent of the open-file limit), and one close(2) per number below the
// open-file limit where it does not. Closing numbers that are not open fails: both may leave errno set.
#ifndef ZANTDAEMON_INTERNAL_CLOSE_FDS_H
#define ZANTDAEMON_INTERNAL_CLOSE_FDS_H


namespace zantdaemon {
namespace process {
namespace internal {

// Closes every descriptor except `keep` (-1: keeps none) with close_range. False when the kernel lacks
// it or refuses; the caller then falls back to CloseEachExcept.
bool CloseRangeExcept(int keep);
// Closes every number from 0 up to sysconf(_SC_OPEN_MAX) - 1 except `keep`, one call each; nothing when
// the limit is indeterminate.
void CloseEachExcept(int keep);

}  // namespace internal
}  // namespace process
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_CLOSE_FDS_H

// How a reaped child ended, in words: the detail line that both server models log after their own line
// about a child's end, so that a signal number is not taken for another (a SIGKILL from outside for a
// crash) and an exit status is not taken for a signal.
//
// Thread-safe (sigdescr_np, no static buffer); not async-signal-safe (builds a std::string).
#ifndef ZANTDAEMON_INTERNAL_WAIT_STATUS_H
#define ZANTDAEMON_INTERNAL_WAIT_STATUS_H

#include <string>

namespace zantdaemon {

// `status` as waitpid gave it: "killed by signal 9 (Killed)", "killed by signal 11 (Segmentation fault),
// core dumped", "exit status 1"; "stopped by signal 19 (Stopped (signal))" and "ended with wait status
// 0x..." for what a reaped child should not show. (Worded unlike the lines it follows, "exited with
// code %d" and "exited with signal %d", so that a search for those finds each end once.)
std::string DescribeWaitStatus(int status);

// A signal that says nothing about the child itself: SIGKILL and SIGTERM come from outside (an operator,
// the out-of-memory killer, the pool's own stop), so a child they end young is no sign of a crash loop.
bool EndedFromOutside(int status);

}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_WAIT_STATUS_H

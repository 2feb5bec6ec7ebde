// The longest wait of a child-process pool monitor's poll between two looks at its checks: one tick
// (250 ms) unless a test lengthens it, so that whatever waits for the tick instead of a wake-up shows
// without a race. Only the wait changes: the due checks keep their periods (they run after any wait that
// ends late enough), so a long wait delays them.
//
// Thread-safety: both from any thread (an atomic). Who may call the setter: tests only, before the
// daemon starts its pool (in a forked launcher, say); a monitor reads the value when its run begins.
#ifndef ZANTDAEMON_INTERNAL_MONITOR_POLL_WAIT_H
#define ZANTDAEMON_INTERNAL_MONITOR_POLL_WAIT_H

namespace zantdaemon {
namespace thread {

// millis 0 restores the tick; otherwise 1 to 60000.
void SetMonitorPollWaitForTesting(int millis);
int MonitorPollWaitMillis();

}  // namespace thread
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_MONITOR_POLL_WAIT_H

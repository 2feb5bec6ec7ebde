// Where a worker's task is blocked, read from /proc before a time-out kill, so that the log tells a slow
// database (waiting in a socket read) from a deadlock (waiting on a futex) or a busy loop (running).
//
// id is a process id (a prefork child, a process worker) or a thread id (a thread worker): /proc/<id>
// names either. Stateless; any thread; never blocks beyond reading three small /proc files.
#ifndef ZANTDAEMON_INTERNAL_TASK_PROBE_H
#define ZANTDAEMON_INTERNAL_TASK_PROBE_H

#include <sys/types.h>

#include <string>


namespace zantdaemon {

// `name <comm>, blocked in <wchan>, state <S> (<meaning>)`, e.g. "name worker, blocked in
// hrtimer_nanosleep, state S (sleeping)"; a part that cannot be read shows "?", a wchan of "0" (running,
// or hidden by the kernel) shows "-".
std::string DescribeBlocking(pid_t id);

}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_TASK_PROBE_H

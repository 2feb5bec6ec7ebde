// The calling process's pid without a system call per question. glibc no longer caches getpid(), and the
// prefork child asks for its own pid on every state change; this answers from a copy taken once per
// process and taken again in the child of every fork() (a pthread_atfork handler), so a process that a
// task handler forks still sees its own pid. (A child made by a raw clone system call, bypassing fork(),
// would keep its parent's copy; the library makes none.)
//
// Thread-safe; async-signal-safe once it has been called once in the process.
#ifndef ZANTDAEMON_INTERNAL_OWN_PID_H
#define ZANTDAEMON_INTERNAL_OWN_PID_H

#include <sys/types.h>

namespace zantdaemon {

pid_t OwnPid();

}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_OWN_PID_H

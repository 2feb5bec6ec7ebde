/* libzantcore — process helpers of the platform core library: pid files and forking. C linkage.
 *
 * Pid files: ZantCProcPidFileCreate writes "<pid>\n" (mode 0644, never through a symbolic link at the
 * path) and keeps an open-file-description lock on the file for as long as the process (or a child it
 * forked without closing the descriptor) lives. ZantCProcAliveByPidFile trusts that lock first; for a file
 * that nobody locks it falls back to asking the kernel whether the recorded pid runs and started before
 * the file was written, so a pid reused by an unrelated process after a crash does not count as alive.
 *
 * All functions are thread-safe; none is async-signal-safe. */
#ifndef ZANTCORE_H
#define ZANTCORE_H

#include <sys/types.h>

#define ZANTCORE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the pid file at path names a live process, 0 when it does not (no file, empty, garbage, stale),
 * -1 when path is null or empty. */
ZANTCORE_API int ZantCProcAliveByPidFile(char const* path);

/* Writes the calling process's pid into the file at path, creating or replacing its content. 0 on success,
 * -1 on failure with errno set (a symbolic link at path fails with ELOOP; a file locked by a live
 * instance fails with EWOULDBLOCK and is left alone; a pid that cannot be written, e.g. ENOSPC or EFBIG,
 * removes the file). */
ZANTCORE_API int ZantCProcPidFileCreate(char const* path);

/* In a child forked after ZantCProcPidFileCreate: closes the child's inherited copy of the pid file's
 * descriptor, so that the lock lives exactly as long as the writer (a child that outlives a killed writer
 * would otherwise keep the file "alive"). The writer's own descriptor and the file are untouched. Nothing
 * happens when this process holds no pid file. */
ZANTCORE_API void ZantCProcPidFileForget(void);

/* fork(2) for flags 0: -1 with errno on failure, 0 in the child, the child's pid in the parent.
 * Any other flags value fails with EINVAL. */
ZANTCORE_API pid_t ZantCProcForkEx(int flags);

#ifdef __cplusplus
}
#endif

#endif /* ZANTCORE_H */

/* libzantcore: pid files that tell the truth about aliveness, and fork. */
#include "zantcore.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kStartTimeSlack = 2 };

/* Reads the whole (small) file into buf; returns the number of bytes or -1. */
static ssize_t ReadSmallFile(int fd, char* buf, size_t cap) {
  size_t used = 0;
  while (used < cap) {
    ssize_t n = read(fd, buf + used, cap - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    used += (size_t)n;
  }
  return (ssize_t)used;
}

/* Parses "<digits>" optionally followed by one newline; anything else is garbage. */
static pid_t ParsePid(char const* text, ssize_t len) {
  long value = 0;
  ssize_t i = 0;
  if (len <= 0) return 0;
  if (text[len - 1] == '\n') --len;
  if (len <= 0 || len > 10) return 0;
  for (i = 0; i < len; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    value = value * 10 + (text[i] - '0');
  }
  if (value <= 0 || value > INT_MAX) return 0;
  return (pid_t)value;
}

/* True when some process holds an open-file-description write lock on the file. */
static int IsLocked(int fd) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return 0;
  return lock.l_type != F_UNLCK;
}

/* Start time of a process in seconds since the epoch, or -1 when unknown. */
static long long ProcessStartTime(pid_t pid) {
  char path[64];
  char buf[1024];
  long long boot = -1;
  unsigned long long ticks = 0;
  long hz = sysconf(_SC_CLK_TCK);
  FILE* f;
  char* p;
  int field;
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  f = fopen(path, "re");
  if (!f) return -1;
  if (!fgets(buf, sizeof buf, f)) {
    fclose(f);
    return -1;
  }
  fclose(f);
  /* The command name may hold spaces and parentheses: fields are counted after the last ')'. */
  p = strrchr(buf, ')');
  if (!p) return -1;
  for (field = 2; field < 22 && p; ++field) p = strchr(p + 1, ' ');
  if (!p || sscanf(p + 1, "%llu", &ticks) != 1) return -1;
  f = fopen("/proc/stat", "re");
  if (!f) return -1;
  while (fgets(buf, sizeof buf, f)) {
    if (sscanf(buf, "btime %lld", &boot) == 1) break;
  }
  fclose(f);
  if (boot < 0 || hz <= 0) return -1;
  return boot + (long long)(ticks / (unsigned long long)hz);
}

int ZantCProcAliveByPidFile(char const* path) {
  char text[32];
  ssize_t len;
  pid_t pid;
  struct stat st;
  long long started;
  int fd;
  if (!path || !*path) return -1;
  fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return 0;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return 0;
  }
  len = ReadSmallFile(fd, text, sizeof text);
  pid = len > 0 ? ParsePid(text, len) : 0;
  if (pid == 0) {
    close(fd);
    return 0;
  }
  if (IsLocked(fd)) {
    close(fd);
    return 1;
  }
  close(fd);
  /* Nobody holds the lock: the writer has died, or the file came from a writer that does not lock. */
  if (kill(pid, 0) != 0 && errno != EPERM) return 0;
  started = ProcessStartTime(pid);
  /* A process that started after the file was last written cannot be its writer: the pid was reused.
   * The start time is derived from the boot time, which is known to the second only: allow some slack. */
  if (started >= 0 && started > (long long)st.st_mtime + kStartTimeSlack) return 0;
  return 1;
}

/* The descriptor that holds this process's pid-file lock; it lives as long as the process. */
static int g_pidFileFd = -1;

int ZantCProcPidFileCreate(char const* path) {
  char text[32];
  struct flock lock;
  int len;
  int fd;
  int saved;
  ssize_t written;
  struct stat held;
  struct stat named;
  if (!path || !*path) {
    errno = EINVAL;
    return -1;
  }
  fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return -1;
  /* A process keeps one pid file: a lock it took earlier would conflict with the new description. */
  if (g_pidFileFd >= 0) {
    close(g_pidFileFd);
    g_pidFileFd = -1;
  }
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) goto fail;
  /* From here the file is ours: one that cannot hold the pid (a full disk, a file size limit) is removed,
   * not left empty for the next start to read. */
  if (fchmod(fd, 0644) != 0 || ftruncate(fd, 0) != 0) goto remove;
  len = snprintf(text, sizeof text, "%d\n", (int)getpid());
  written = write(fd, text, (size_t)len);
  if (written != len) {
    if (written >= 0) errno = ENOSPC; /* a short write: the disk filled up on the way */
    goto remove;
  }
  g_pidFileFd = fd;
  return 0;
remove:
  saved = errno;
  /* Only the file this descriptor holds: never one that took its name meanwhile. */
  if (fstat(fd, &held) == 0 && lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino)
    unlink(path);
  errno = saved;
fail:
  saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

void ZantCProcPidFileForget(void) {
  if (g_pidFileFd >= 0) {
    close(g_pidFileFd);
    g_pidFileFd = -1;
  }
}

pid_t ZantCProcForkEx(int flags) {
  if (flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return fork();
}

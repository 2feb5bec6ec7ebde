// The library's log line forms. Every line goes to syslog with the process's default identity; only a
// configuration with "log_ident", "log_stderr" or "log_facility" makes the library call openlog
// (process_identity.h). With "log_stderr" each line is also copied to standard error, with its level.
// "%s" is the source file relative to the project (-fmacro-prefix-map). The message text is a string
// literal, so each form's prefix is joined to it at compile time and the whole line is one syslog format.
//
//   plain  "%s:%d <text>"                 at the priority the caller names
//   error  "%s:%d (%d, %u) <text>"        LOG_ERR; with " [err: %m]" appended when errno is non-zero,
//                                          after which errno is reset to 0
//   info   "%s:%d (%d, %u) <text>"        LOG_INFO
//   debug  the error form, written only while debug output is on (ZD_DEBUG_ENABLED)
//   check  the error form of "Failed [%s]" with the failed condition's source text
#ifndef ZANTDAEMON_INTERNAL_LOG_H
#define ZANTDAEMON_INTERNAL_LOG_H

#include <errno.h>
#include <syslog.h>
#include <unistd.h>

#include "core/debug_switch.h"

namespace zantdaemon {
namespace log {

// syslog(3) for every line of the library. The C library does not reset syslog's lock in a forked
// child: a child forked while another thread is inside syslog() blocks for ever on its first line. So
// each line is written holding the library's log lock, and ForkOutsideLogging() forks holding it too:
// no thread of the library is ever inside syslog() at the moment of a fork. (syslog() serialises its
// callers on its own lock anyway; this lock costs no parallelism.) errno is kept for "%m" and after.
void Syslog(int priority, char const* format, ...) __attribute__((format(printf, 2, 3)));
// fork(2) while no thread of the library is logging; a fork waiting for the log lock goes before the
// lines that come after it, however busy the log. In the child the log lock is fresh and free.
// Threads of the application that call syslog() themselves are not covered: a child that finds the
// lock taken is caught by its start-up probe (process.h) and replaced.
pid_t ForkOutsideLogging();

// A copy of every line this process logs from now on, beside syslog: `copy` gets the line's text as
// formatted for syslog ("%m" resolved; without the identity prefix), once per line that passes
// setlogmask, called under the log lock (it must not log, nor wait for long). Only the process that set
// it copies: a child forked meanwhile does not, even where its descriptors reuse the same numbers.
// nullptr stops the copies; once CopyLines returns, no call of the former copy is running or to come.
// For the detached process's start report (detach.h): the launcher prints why a start failed.
using LineCopy = void (*)(char const* line, void* context);
void CopyLines(LineCopy copy, void* context);

}  // namespace log
}  // namespace zantdaemon

#define ZD_LOG_PLAIN(priority, fmt, ...) \
  ::zantdaemon::log::Syslog((priority), "%s:%d " fmt, __FILE__, __LINE__, ##__VA_ARGS__)

#define ZD_LOG_ERROR(fmt, ...)                                                                                    \
  do {                                                                                                            \
    if (errno != 0) {                                                                                             \
      ::zantdaemon::log::Syslog(LOG_ERR, "%s:%d (%d, %u) " fmt " [err: %m]", __FILE__, __LINE__,                  \
                                static_cast<int>(::getpid()), static_cast<unsigned>(::geteuid()), ##__VA_ARGS__); \
      errno = 0;                                                                                                  \
    } else {                                                                                                      \
      ::zantdaemon::log::Syslog(LOG_ERR, "%s:%d (%d, %u) " fmt, __FILE__, __LINE__, static_cast<int>(::getpid()), \
                                static_cast<unsigned>(::geteuid()), ##__VA_ARGS__);                               \
    }                                                                                                             \
  } while (0)

#define ZD_LOG_INFO(fmt, ...)                                                                                  \
  ::zantdaemon::log::Syslog(LOG_INFO, "%s:%d (%d, %u) " fmt, __FILE__, __LINE__, static_cast<int>(::getpid()), \
                            static_cast<unsigned>(::geteuid()), ##__VA_ARGS__)

#define ZD_LOG_DEBUG(fmt, ...)                                            \
  do {                                                                    \
    if (::zantdaemon::debug::Enabled()) ZD_LOG_ERROR(fmt, ##__VA_ARGS__); \
  } while (0)

// Reports a failed condition; `text` is its source text, e.g. ZD_LOG_CHECK("(it == pool_map.end())").
#define ZD_LOG_CHECK(text) ZD_LOG_ERROR("Failed [%s]", text)

#endif  // ZANTDAEMON_INTERNAL_LOG_H

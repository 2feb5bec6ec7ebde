// Who this process says it is: the identity and facility its syslog lines carry, whether the library's
// lines are copied to standard error, and the name `ps` shows for it.
//
// ApplyLogSettings() is called by both daemons' Init, before anything else is logged. With "log_ident",
// "log_stderr" or "log_facility" set it calls openlog(ident, LOG_PID, facility): every syslog line of
// the process, the application's own included, then carries that identity and facility ("log_facility",
// default LOG_USER, the facility a process has before any openlog; openlog's facility 0 would be
// LOG_KERN). With "log_stderr" every line is copied to standard error while there is one (in the
// foreground, and before a detach: the detached process's standard error is /dev/null; the launcher
// prints the lines of a failed detached start itself, detach.h): the library's
// each with its level, "<ident>[<pid>]: error: <text>", or "<3><ident>[<pid>]: <text>" (the priority
// prefix the journal reads) while standard error is the stream JOURNAL_STREAM names; the application's
// own as syslog copies them (LOG_PERROR: "<ident>[<pid>]: <text>"). Without any of the three the process
// keeps its default identity and openlog is never called.
//
// NameProcess() gives the calling process the name "<ident>: <role>" (PR_SET_NAME, at most 15 bytes:
// the identity is shortened so that the role stays whole), e.g. "echo: master", "echo: worker". The
// identity is log_ident, or the program's name.
//
// ApplyLogSettings() before the daemon starts its threads (the identity's text is kept in one buffer that
// syslog reads); calling it again with the same settings changes nothing. NameProcess() is safe right
// after fork: it allocates nothing. SyslogWithLevelCopy() only under the library's log lock (log.h): it
// writes each copy with one write(2) and allocates nothing.
#ifndef ZANTDAEMON_INTERNAL_PROCESS_IDENTITY_H
#define ZANTDAEMON_INTERNAL_PROCESS_IDENTITY_H

#include <stdarg.h>

#include <string>

#include "daemon_config.h"

namespace zantdaemon {
namespace identity {

void ApplyLogSettings(DaemonConfig const& config);

// The syslog facility "log_facility" names ("user", "daemon", "local0".."local7", ...); false, leaving
// facility unchanged, for any other name.
bool FacilityFromName(std::string const& name, int& facility);
// Every name FacilityFromName() knows, quoted and separated by commas, for error texts.
std::string FacilityNames();

enum class StderrCopy {
  kNone,           // no "log_stderr"
  kLevelWord,      // "<ident>[<pid>]: <level>: <text>"
  kJournalPrefix,  // "<N><ident>[<pid>]: <text>": standard error is the journal's stream
};
StderrCopy CopiesToStderr();
// vsyslog() of one line of the library, and its copy to standard error as CopiesToStderr() says. While
// the copy is on, syslog's own (LOG_PERROR, which copies the application's lines) is off for this line:
// an application thread's syslog() in that moment goes uncopied. errno is kept for "%m" and after.
void SyslogWithLevelCopy(int priority, char const* format, va_list args);

void NameProcess(char const* role);

// The identity the process's syslog lines carry: log_ident once applied, else the program's name.
char const* LogIdent();

}  // namespace identity
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_PROCESS_IDENTITY_H

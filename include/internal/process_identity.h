// Who this process says it is: the identity its syslog lines carry, whether they are copied to standard
// error, and the name `ps` shows for it.
//
// ApplyLogSettings() is called by both daemons' Init, before anything else is logged. With "log_ident"
// or "log_stderr" set it calls openlog(ident, LOG_PID [| LOG_PERROR], default facility): every syslog
// line of the process, the application's own included, then carries that identity, and with
// "log_stderr" is copied to standard error while there is one (in the foreground, and before a detach:
// the detached process's standard error is /dev/null; the launcher prints the lines of a failed detached
// start itself, detach.h). Without either the process keeps its default
// identity and openlog is never called.
//
// NameProcess() gives the calling process the name "<ident>: <role>" (PR_SET_NAME, at most 15 bytes:
// the identity is shortened so that the role stays whole), e.g. "echo: master", "echo: worker". The
// identity is log_ident, or the program's name.
//
// ApplyLogSettings() before the daemon starts its threads (the identity's text is kept in one buffer that
// syslog reads); calling it again with the same settings changes nothing. NameProcess() is safe right
// after fork: it allocates nothing.
#ifndef ZANTDAEMON_INTERNAL_PROCESS_IDENTITY_H
#define ZANTDAEMON_INTERNAL_PROCESS_IDENTITY_H

#include "daemon_config.h"
#include "export.h"

namespace zantdaemon {
namespace identity {

ZANTDAEMON_API void ApplyLogSettings(DaemonConfig const& config);

ZANTDAEMON_API void NameProcess(char const* role);

// The identity the process's syslog lines carry: log_ident once applied, else the program's name.
char const* LogIdent();

}  // namespace identity
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_PROCESS_IDENTITY_H

// The syslog identity, the copy of log lines to standard error, and process names.
#include "internal/process_identity.h"

#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <syslog.h>

#include "internal/errno_keeper.h"

namespace zantdaemon {
namespace identity {

namespace {

// openlog keeps the pointer, so the text lives as long as the process. Written by ApplyLogSettings
// before the daemon's threads and children exist; read-only afterwards.
char g_ident[64] = "";
bool g_copyToStderr = false;

}  // namespace

// Where the identity comes from when log_ident is empty: glibc's short program name.
char const* LogIdent() {
  return g_ident[0] != '\0' ? g_ident : program_invocation_short_name;
}

void ApplyLogSettings(DaemonConfig const& config) {
  std::string const ident = config.GetLogIdent();
  bool const copyToStderr = config.GetLogStderr();
  if (ident.empty() && !copyToStderr) return;
  char wanted[sizeof g_ident];
  snprintf(wanted, sizeof wanted, "%s", ident.empty() ? program_invocation_short_name : ident.c_str());
  // Run() applies the settings again after Init(): leave the identity alone when nothing changes.
  if (strcmp(wanted, g_ident) == 0 && copyToStderr == g_copyToStderr) return;
  memcpy(g_ident, wanted, sizeof g_ident);
  g_copyToStderr = copyToStderr;
  openlog(g_ident, LOG_PID | (copyToStderr ? LOG_PERROR : 0), 0);
}

void NameProcess(char const* role) {
  constexpr size_t kNameMax = 15;  // the kernel keeps 16 bytes, the terminating zero included
  char const* ident = LogIdent();
  size_t const suffix = strlen(role) + 2;  // ": " and the role
  int const identLength = suffix >= kNameMax ? 0 : static_cast<int>(kNameMax - suffix);
  char name[kNameMax + 1];
  snprintf(name, sizeof name, "%.*s: %s", identLength, ident, role);
  ErrnoKeeper keep;
  prctl(PR_SET_NAME, name, 0, 0, 0);
}

}  // namespace identity
}  // namespace zantdaemon

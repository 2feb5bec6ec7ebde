// The syslog identity and facility, the copy of log lines to standard error, and process names.
#include "core/process_identity.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "core/errno_keeper.h"
#include "core/own_pid.h"

namespace zantdaemon {
namespace identity {

namespace {

// openlog keeps the pointer, so the text lives as long as the process. Written by ApplyLogSettings
// before the daemon's threads and children exist; read-only afterwards.
char g_ident[64] = "";
int g_facility = -1;          // the facility openlog was given; -1: openlog not called yet
bool g_syslogCopies = false;  // openlog was given LOG_PERROR
// How the library's lines are copied to standard error; read by every line, hence atomic.
std::atomic<StderrCopy> g_stderrCopy{StderrCopy::kNone};

struct FacilityName {
  char const* name;
  int facility;
};

// The facilities a daemon may log under ("kern" is the kernel's own).
constexpr FacilityName kFacilities[] = {
    {"user", LOG_USER},     {"daemon", LOG_DAEMON}, {"auth", LOG_AUTH},     {"authpriv", LOG_AUTHPRIV},
    {"cron", LOG_CRON},     {"ftp", LOG_FTP},       {"lpr", LOG_LPR},       {"mail", LOG_MAIL},
    {"news", LOG_NEWS},     {"syslog", LOG_SYSLOG}, {"uucp", LOG_UUCP},     {"local0", LOG_LOCAL0},
    {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4},
    {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
};

// JOURNAL_STREAM ("<device>:<inode>") names the stream the journal reads; it is inherited by everything a
// service starts, so it counts only while standard error still is that stream.
bool StderrIsTheJournal() {
  char const* stream = getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  ErrnoKeeper keep;
  struct stat info;
  return fstat(STDERR_FILENO, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

char const* LevelWord(int priority) {
  static char const* const kWords[] = {"emerg", "alert", "crit", "error", "warning", "notice", "info", "debug"};
  return kWords[priority & LOG_PRIMASK];
}

}  // namespace

// Where the identity comes from when log_ident is empty: glibc's short program name.
char const* LogIdent() {
  return g_ident[0] != '\0' ? g_ident : program_invocation_short_name;
}

bool FacilityFromName(std::string const& name, int& facility) {
  for (FacilityName const& known : kFacilities) {
    if (name == known.name) {
      facility = known.facility;
      return true;
    }
  }
  return false;
}

std::string FacilityNames() {
  std::string names;
  for (FacilityName const& known : kFacilities) names += std::string(names.empty() ? "\"" : ", \"") + known.name + "\"";
  return names;
}

void ApplyLogSettings(DaemonConfig const& config) {
  std::string const ident = config.GetLogIdent();
  bool const copyToStderr = config.GetLogStderr();
  std::string const facilityName = config.GetLogFacility();
  if (ident.empty() && !copyToStderr && facilityName.empty()) return;
  // An unknown name is refused by the configuration check at Init; until then the lines stay where the
  // process's own lines go.
  int facility = LOG_USER;
  if (!facilityName.empty()) FacilityFromName(facilityName, facility);
  StderrCopy const copy = !copyToStderr          ? StderrCopy::kNone
                          : StderrIsTheJournal() ? StderrCopy::kJournalPrefix
                                                 : StderrCopy::kLevelWord;
  g_stderrCopy.store(copy, std::memory_order_relaxed);
  char wanted[sizeof g_ident];
  snprintf(wanted, sizeof wanted, "%s", ident.empty() ? program_invocation_short_name : ident.c_str());
  // Run() applies the settings again after Init(): leave the identity alone when nothing changes.
  if (strcmp(wanted, g_ident) == 0 && facility == g_facility && copyToStderr == g_syslogCopies) return;
  memcpy(g_ident, wanted, sizeof g_ident);
  g_facility = facility;
  g_syslogCopies = copyToStderr;
  // The facility is always named: openlog's 0 is not "unchanged" but LOG_KERN. LOG_PERROR copies the
  // application's own lines; the library's are copied with their level (SyslogWithLevelCopy).
  openlog(g_ident, LOG_PID | (copyToStderr ? LOG_PERROR : 0), facility);
}

StderrCopy CopiesToStderr() {
  return g_stderrCopy.load(std::memory_order_relaxed);
}

void SyslogWithLevelCopy(int priority, char const* format, va_list args) {
  StderrCopy const copy = CopiesToStderr();
  if (copy == StderrCopy::kNone || !g_syslogCopies) {
    vsyslog(priority, format, args);
    return;
  }
  int const saved = errno;  // "%m" names the caller's error, and the caller's errno survives
  va_list again;
  va_copy(again, args);
  // Without syslog's own copy for this line, which would repeat it without its level.
  openlog(g_ident, LOG_PID, g_facility);
  errno = saved;
  vsyslog(priority, format, args);
  openlog(g_ident, LOG_PID | LOG_PERROR, g_facility);
  char line[4096];
  int const pid = static_cast<int>(OwnPid());
  int const head = copy == StderrCopy::kJournalPrefix
                       ? snprintf(line, sizeof line, "<%d>%s[%d]: ", priority & LOG_PRIMASK, g_ident, pid)
                       : snprintf(line, sizeof line, "%s[%d]: %s: ", g_ident, pid, LevelWord(priority));
  size_t length = head > 0 ? std::min(static_cast<size_t>(head), sizeof line - 2) : 0;
  errno = saved;
  int const text = vsnprintf(line + length, sizeof line - 1 - length, format, again);
  va_end(again);
  if (text > 0) length = std::min(length + static_cast<size_t>(text), sizeof line - 2);
  if (length == 0 || line[length - 1] != '\n') line[length++] = '\n';
  // One write per line, so that the lines of several threads and processes do not interleave.
  ssize_t const ignored = write(STDERR_FILENO, line, length);
  (void)ignored;
  errno = saved;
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

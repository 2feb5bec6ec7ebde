// Test-side capture of the library's syslog lines.
//
// Test executables define syslog() themselves (syslog_capture.cpp); the dynamic linker binds the
// library's calls to that definition, which appends each formatted line to a capture file with one
// write(2). The file's path lives in memory, so forked children and detached daemons (whose standard
// streams and working directory changed) keep writing to the same file. openlog() is defined too: it
// keeps the facility as the C library does, so that each line is captured with the priority (facility
// and level) a syslog daemon would receive; the facility a process set is inherited by its children.
#ifndef ZD_TEST_SYSLOG_CAPTURE_H
#define ZD_TEST_SYSLOG_CAPTURE_H

#include <sys/types.h>
#include <syslog.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zdtest {

struct LogLine {
  int priority;      // LOG_ERR, LOG_WARNING, LOG_INFO, ... (facility bits removed)
  int facility;      // LOG_USER, LOG_DAEMON, LOG_LOCAL0, ...; LOG_KERN (0) as a syslog daemon would file it
  pid_t pid;         // the process that logged
  std::string text;  // the formatted message
};

class SyslogCapture {
 public:
  // Called once by the test main: picks a fresh capture file for this test process.
  static void Install();
  // Forgets every line captured so far.
  static void Clear();
  static std::vector<LogLine> Lines();
  // Lines whose text contains `fragment` (and, when priority >= 0, that were logged at it).
  static std::vector<LogLine> Matching(std::string const& fragment, int priority = -1);
  static bool Contains(std::string const& fragment, int priority = -1) { return !Matching(fragment, priority).empty(); }
  // Waits until a line matching `fragment` (and priority) was captured.
  static bool WaitFor(std::string const& fragment, int priority = -1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  static bool WaitUntil(std::function<bool(std::vector<LogLine> const&)> const& predicate,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Lets processes of any user write to the capture file (for daemons a test runs as another user).
  static void AllowEveryUser();
  // Lines logged (by any process of the test) while their process had no descriptor left to write them
  // with: counted, not captured.
  static long LostLines();
  // Every captured line, for failure messages.
  static std::string Dump();
  // The capture file, for a program the test executes (which has no memory of it): the program calls
  // Join with it and appends its lines to the same file.
  static std::string Path();
  static void Join(char const* path);
};

}  // namespace zdtest

#endif  // ZD_TEST_SYSLOG_CAPTURE_H

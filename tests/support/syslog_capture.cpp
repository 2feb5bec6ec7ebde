// The syslog() interposer and the reader of its capture file.
#include "syslog_capture.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

char g_capturePath[256] = "";
// The facility a line that names none gets, as the C library keeps it: LOG_USER until openlog names
// one. openlog's facility 0 is LOG_KERN, not "unchanged" (glibc takes any value within LOG_FACMASK).
std::atomic<int> g_facility{LOG_USER};
pid_t g_installer = 0;
// Lines that found no descriptor to write with (the process was out of them); in a shared page, so
// that the counts of forked and detached processes reach the test.
long* g_lostLines = nullptr;

void Capture(int priority, char const* format, va_list args) {
  if (g_capturePath[0] == '\0') return;
  int saved = errno;  // %m must see the caller's errno, and the caller's errno must survive
  char message[4096];
  errno = saved;
  vsnprintf(message, sizeof message, format, args);
  // One record per line: newlines inside a message are escaped.
  char line[8192];
  // The priority as the line reaches the syslog daemon: facility and level.
  int const facility = (priority & LOG_FACMASK) != 0 ? priority & LOG_FACMASK : g_facility.load();
  int used = snprintf(line, sizeof line, "%d %d ", facility | (priority & LOG_PRIMASK), static_cast<int>(getpid()));
  for (char const* p = message; *p != '\0' && used < static_cast<int>(sizeof line) - 3; ++p) {
    if (*p == '\n') {
      line[used++] = '\\';
      line[used++] = 'n';
    } else {
      line[used++] = *p;
    }
  }
  line[used++] = '\n';
  int fd = open(g_capturePath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ssize_t ignored = write(fd, line, static_cast<size_t>(used));
    (void)ignored;
    close(fd);
  } else if (g_lostLines != nullptr) {
    __atomic_fetch_add(g_lostLines, 1, __ATOMIC_RELAXED);
  }
  errno = saved;
}

void RemoveCaptureFile() {
  // Forked children inherit the atexit handler; without the pid test, the first child to call
  // exit() would delete the file under the test.
  if (getpid() == g_installer) unlink(g_capturePath);
}

}  // namespace

// Default visibility: the shared library must bind its syslog calls to these definitions.
#define ZD_INTERPOSE __attribute__((visibility("default")))

extern "C" {

// The identity is not captured (every line of the test's processes is its own); the facility is.
ZD_INTERPOSE void openlog(char const*, int, int facility) {
  if ((facility & ~LOG_FACMASK) == 0) g_facility.store(facility);
}

ZD_INTERPOSE void vsyslog(int priority, char const* format, va_list args) {
  Capture(priority, format, args);
}

ZD_INTERPOSE void syslog(int priority, char const* format, ...) {
  va_list args;
  va_start(args, format);
  Capture(priority, format, args);
  va_end(args);
}

ZD_INTERPOSE void __syslog_chk(int priority, int, char const* format, ...) {
  va_list args;
  va_start(args, format);
  Capture(priority, format, args);
  va_end(args);
}

ZD_INTERPOSE void __vsyslog_chk(int priority, int, char const* format, va_list args) {
  Capture(priority, format, args);
}

}  // extern "C"

namespace zdtest {

void SyslogCapture::Install() {
  snprintf(g_capturePath, sizeof g_capturePath, "/tmp/zd-syslog-%d.log", static_cast<int>(getpid()));
  // A file left by an earlier process with the same pid would otherwise add stale lines.
  unlink(g_capturePath);
  g_installer = getpid();
  void* page = mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page != MAP_FAILED) g_lostLines = static_cast<long*>(page);
  atexit(&RemoveCaptureFile);
}

std::string SyslogCapture::Path() {
  return g_capturePath;
}

void SyslogCapture::Join(char const* path) {
  if (path != nullptr) snprintf(g_capturePath, sizeof g_capturePath, "%s", path);
}

void SyslogCapture::Clear() {
  // Truncating instead of unlinking keeps the mode that AllowEveryUser may have set.
  int fd = open(g_capturePath, O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

void SyslogCapture::AllowEveryUser() {
  int fd = open(g_capturePath, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // The mode passed to open() is cut by the umask and ignored for an existing file, so it is set
    // explicitly.
    fchmod(fd, 0666);
    close(fd);
  }
}

long SyslogCapture::LostLines() {
  return g_lostLines != nullptr ? __atomic_load_n(g_lostLines, __ATOMIC_RELAXED) : 0;
}

std::vector<LogLine> SyslogCapture::Lines() {
  std::vector<LogLine> lines;
  std::ifstream in(g_capturePath);
  std::string raw;
  while (std::getline(in, raw)) {
    std::istringstream fields(raw);
    LogLine line{};
    int priority = 0;
    fields >> priority >> line.pid;
    line.priority = priority & LOG_PRIMASK;
    line.facility = priority & LOG_FACMASK;
    fields.get();
    std::getline(fields, line.text);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<LogLine> SyslogCapture::Matching(std::string const& fragment, int priority) {
  std::vector<LogLine> found;
  for (LogLine& line : Lines()) {
    if (line.text.find(fragment) != std::string::npos && (priority < 0 || line.priority == priority))
      found.push_back(std::move(line));
  }
  return found;
}

bool SyslogCapture::WaitFor(std::string const& fragment, int priority, std::chrono::milliseconds timeout) {
  return WaitUntil([&](std::vector<LogLine> const&) { return Contains(fragment, priority); }, timeout);
}

bool SyslogCapture::WaitUntil(std::function<bool(std::vector<LogLine> const&)> const& predicate,
                              std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so even a zero timeout checks once.
    if (predicate(Lines())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string SyslogCapture::Dump() {
  std::ostringstream out;
  for (LogLine const& line : Lines()) {
    out << "  [" << line.priority << " facility " << (line.facility >> 3) << " pid " << line.pid << "] " << line.text
        << "\n";
  }
  return out.str();
}

}  // namespace zdtest

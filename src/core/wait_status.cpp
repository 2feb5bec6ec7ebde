// A reaped child's wait status in words, and whether it came from outside the child.
#include "core/wait_status.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <cstdio>

namespace zantdaemon {

namespace {

// Puts a wait status into words and tells whether SIGKILL or SIGTERM ended the child. The status
// macros are asked in turn, because an exit code or signal number has a meaning only after its own
// test holds.
std::string SignalInWords(int signo) {
  char const* description = sigdescr_np(signo);
  return "signal " + std::to_string(signo) + " (" + (description != nullptr ? description : "unknown signal") + ")";
}

}  // namespace

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "killed by " + SignalInWords(WTERMSIG(status)) + (WCOREDUMP(status) ? ", core dumped" : "");
  }
  if (WIFSTOPPED(status)) return "stopped by " + SignalInWords(WSTOPSIG(status));
  // The fixed text takes 25 characters and the hex digits at most 8, so with the zero 34 bytes are
  // used.
  char text[48];
  std::snprintf(text, sizeof text, "ended with wait status 0x%x", static_cast<unsigned>(status));
  return text;
}

bool EndedFromOutside(int status) {
  return WIFSIGNALED(status) && (WTERMSIG(status) == SIGKILL || WTERMSIG(status) == SIGTERM);
}

}  // namespace zantdaemon

// Reading where a task is blocked from /proc.
#include "core/task_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/errno_keeper.h"
#include "core/unique_fd.h"

namespace zantdaemon {

namespace {

// The first line of a small /proc file; empty when it cannot be read.
std::string ReadProcLine(pid_t id, char const* file) {
  std::string const path = "/proc/" + std::to_string(id) + "/" + file;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::string();
  char buffer[512];
  ssize_t const got = read(fd.get(), buffer, sizeof buffer - 1);
  if (got <= 0) return std::string();
  std::string text(buffer, static_cast<size_t>(got));
  return text.substr(0, text.find('\n'));
}

char const* StateMeaning(char state) {
  switch (state) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "uninterruptible wait";
    case 'T':
      return "stopped";
    case 't':
      return "traced";
    case 'Z':
      return "zombie";
    case 'X':
      return "dead";
    default:
      return "unknown";
  }
}

}  // namespace

std::string DescribeBlocking(pid_t id) {
  ErrnoKeeper keep;  // read before a kill: the probe's failures must not become the next message's text
  std::string name = ReadProcLine(id, "comm");
  std::string wchan = ReadProcLine(id, "wchan");
  // The state follows the command name, which is in parentheses and may itself hold spaces or ')'.
  std::string const stat = ReadProcLine(id, "stat");
  size_t const close = stat.rfind(')');
  char const state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
  if (name.empty()) name = "?";
  if (wchan.empty()) wchan = "?";
  if (wchan == "0") wchan = "-";
  return "name " + name + ", blocked in " + wchan + ", state " + state + " (" + StateMeaning(state) + ")";
}

}  // namespace zantdaemon

// Processes and files in tests: condition waits, temporary directories, forked processes, pid guards and
// readers of /proc. Every object removes what it made on every path: forked processes are killed with
// SIGKILL and reaped by pid, directories removed with their contents.
#ifndef ZANTDAEMON_TESTKIT_PROCESS_H
#define ZANTDAEMON_TESTKIT_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zantdaemon {
namespace testkit {

using std::chrono::milliseconds;

// Polls predicate every few milliseconds until it holds or the timeout passes.
bool WaitUntil(std::function<bool()> const& predicate, milliseconds timeout = std::chrono::seconds(10));

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;
  std::string const& path() const { return path_; }
  std::string File(std::string const& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Waits for pid (a child or, once this process is a subreaper, a detached descendant) to end.
// Answers its wait status, or nothing when it did not end in time.
std::optional<int> WaitForExit(pid_t pid, milliseconds timeout = std::chrono::seconds(10));

// True while pid names a process that has not ended (a zombie counts as ended).
bool IsRunning(pid_t pid);

// Makes this process the reaper of its orphaned descendants, so that detached daemons started by a test
// can be waited for by pid.
void BecomeSubreaper();

// Reads a pid file; 0 when absent or unreadable.
pid_t ReadPidFile(std::string const& path);

// A process forked to run `body`; its return value becomes the exit status. Killed and reaped on
// destruction unless it was waited for already.
class ForkedProcess {
 public:
  explicit ForkedProcess(std::function<int()> const& body);
  ~ForkedProcess();
  ForkedProcess(ForkedProcess const&) = delete;
  ForkedProcess& operator=(ForkedProcess const&) = delete;

  pid_t pid() const { return pid_; }
  std::optional<int> Wait(milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Kills and reaps a descendant by pid when it goes out of scope (for daemons a test detached).
class PidGuard {
 public:
  explicit PidGuard(pid_t pid = 0) : pid_(pid) {}
  ~PidGuard();
  PidGuard(PidGuard const&) = delete;
  PidGuard& operator=(PidGuard const&) = delete;
  void Reset(pid_t pid) { pid_ = pid; }
  void Release() { pid_ = 0; }

 private:
  pid_t pid_;
};

// What a program run to its end printed and how it ended.
struct ProgramResult {
  std::optional<int> status;  // the wait status; nothing when it did not end in time (it was killed)
  std::string out;            // its standard output
  std::string err;            // its standard error
  // Its exit code, or -1 when it did not exit normally in time.
  int ExitCode() const;
};

// Runs argv[0] (a path) with the arguments, standard input /dev/null, its output collected in files that
// are removed afterwards; killed by pid when it has not ended within timeout. env entries ("NAME=value")
// are added to the environment. inChild, when given, runs in the forked process right before the exec
// (limits, signal dispositions, other standard streams).
ProgramResult RunProgram(std::vector<std::string> const& argv, milliseconds timeout = std::chrono::seconds(10),
                         std::vector<std::string> const& env = {}, std::function<void()> const& inChild = {});

// True while fd is an open descriptor of this process.
bool IsOpenFd(int fd);
// Number of open descriptors of a process, read from /proc/<pid>/fd.
int CountOpenFds(pid_t pid);
// The open descriptors of a process and what each is ("3 -> socket:[1234]"), read from /proc/<pid>/fd.
std::vector<std::string> OpenFds(pid_t pid);
// Number of threads of a process, read from /proc/<pid>/task.
int CountThreads(pid_t pid);
// The state letter of /proc/<pid>/stat ('S' sleeping, 'R' running, 'Z' zombie...); '?' when pid is gone.
char ProcessState(pid_t pid);
// Pids of the live (non-zombie) children of a process, read from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid);
// Pids of the live (non-zombie) processes of a process group, read from /proc.
std::vector<pid_t> ProcessGroupMembers(pid_t group);
// Number of children of a process that have ended and wait to be reaped.
int CountZombieChildren(pid_t pid);
// CPU seconds (user + system, every thread) a process has used, from /proc/<pid>/stat; with
// withReapedChildren also what its children used that it has reaped. 0 when pid is gone.
double CpuSeconds(pid_t pid, bool withReapedChildren = false);

// How a wait status reads: "exit status 3", "killed by signal 11 (Segmentation fault)".
std::string DescribeWaitStatus(int status);

}  // namespace testkit
}  // namespace zantdaemon

#endif  // ZANTDAEMON_TESTKIT_PROCESS_H

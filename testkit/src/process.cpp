// Waits, temporary directories, forked processes, pid guards and the readers of /proc.
#include "zantdaemon_testkit/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zantdaemon {
namespace testkit {

// Asks the predicate before looking at the clock, so a zero timeout still checks once, and a
// change during the last sleep is still seen. The predicate's own run time is not bounded.
bool WaitUntil(std::function<bool()> const& predicate, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

TempDir::TempDir() {
  char templ[] = "/tmp/zd-test-XXXXXX";
  // mkdtemp writes the chosen name into the array, which is why it is not a string literal. On
  // failure path_ stays empty, which Launch checks for.
  char* made = mkdtemp(templ);
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// Polls with WNOHANG because waitpid has no timeout of its own. Success also reaps the child, so
// its status cannot be fetched a second time.
std::optional<int> WaitForExit(pid_t pid, milliseconds timeout) {
  std::optional<int> result;
  WaitUntil(
      [&] {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) result = status;
        // ECHILD means not a child of this process, or one already reaped. Waiting longer would
        // not help, so it ends at once with an empty result, just as a timeout does.
        return r == pid || (r < 0 && errno == ECHILD);
      },
      timeout);
  return result;
}

bool IsRunning(pid_t pid) {
  // Signal 0 only tests whether the process can be signalled; one of another user may fail here
  // and count as not running.
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  std::getline(stat, content);
  auto close = content.rfind(')');
  // A zombie still answers signal 0, hence the look at its state. If the state cannot be read, the
  // process counts as running.
  return close == std::string::npos || close + 2 >= content.size() || content[close + 2] != 'Z';
}

// Linux then hands orphaned descendants to this process instead of init, which lets KillGroup reap
// a dead daemon's workers. The setting holds for the whole process.
void BecomeSubreaper() {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// Gives 0 when the file is missing, empty or does not start with a number.
pid_t ReadPidFile(std::string const& path) {
  std::ifstream in(path);
  long pid = 0;
  if (!(in >> pid)) return 0;
  return static_cast<pid_t>(pid);
}

ForkedProcess::ForkedProcess(std::function<int()> const& body) {
  pid_ = fork();
  if (pid_ == 0) {
    int code = 111;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
}

ForkedProcess::~ForkedProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    // May block, but SIGKILL cannot be caught or ignored, so the child will end.
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> ForkedProcess::Wait(milliseconds timeout) {
  // The status is given out only once, unlike in DaemonHarness::WaitExit, which keeps it.
  if (reaped_) return std::nullopt;
  auto status = WaitForExit(pid_, timeout);
  if (status) reaped_ = true;
  return status;
}

PidGuard::~PidGuard() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // For a process that is not a child this returns at once through ECHILD; the kill has been sent
  // all the same.
  WaitForExit(pid_, std::chrono::seconds(5));
}

namespace {

// Entries of the directory /proc/<pid>/<dir>; 0 when it cannot be read.
int CountProcEntries(pid_t pid, char const* dir) {
  int count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++count;
  return count;
}

}  // namespace

bool IsOpenFd(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

// When a process counts its own descriptors, the one opened to read the directory is included;
// comparing two counts cancels it out.
int CountOpenFds(pid_t pid) {
  return CountProcEntries(pid, "fd");
}

std::vector<std::string> OpenFds(pid_t pid) {
  std::vector<std::string> fds;
  std::string const dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    // A descriptor may be closed between the listing and this read; its entry then has an empty
    // target, as in "5 -> ".
    std::error_code unreadable;
    std::string const target = std::filesystem::read_symlink(it->path(), unreadable).string();
    fds.push_back(it->path().filename().string() + " -> " + target);
  }
  return fds;
}

// The main thread has an entry too, so a single-threaded process gives 1.
int CountThreads(pid_t pid) {
  return CountProcEntries(pid, "task");
}

char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  std::getline(in, content);
  // The state follows the command name, which is in parentheses and may itself hold spaces or ')'.
  auto const close = content.rfind(')');
  return close == std::string::npos || close + 2 >= content.size() ? '?' : content[close + 2];
}

namespace {

// Calls visit(pid, state, ppid, pgid) for every process listed in /proc.
void ForEachProcess(std::function<void(pid_t, char, pid_t, pid_t)> const& visit) {
  DIR* proc = opendir("/proc");
  if (!proc) return;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    // Skips entries such as "self" or "meminfo", which are not wholly numeric.
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string content;
    std::getline(stat, content);
    auto close = content.rfind(')');
    // A process may end between the listing and the read; its line is then empty and it is passed
    // over.
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    long pgid = 0;
    // From "7 (sh) S 1 7", the text after the last ')' and a space gives state S, parent 1 and
    // group 7.
    std::istringstream(content.substr(close + 2)) >> state >> ppid >> pgid;
    visit(static_cast<pid_t>(pid), state, static_cast<pid_t>(ppid), static_cast<pid_t>(pgid));
  }
  closedir(proc);
}

// Calls visit(pid, state) for every child of parent listed in /proc.
void ForEachChild(pid_t parent, std::function<void(pid_t, char)> const& visit) {
  ForEachProcess([&](pid_t pid, char state, pid_t ppid, pid_t) {
    if (ppid == parent) visit(pid, state);
  });
}

}  // namespace

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  ForEachChild(parent, [&](pid_t pid, char state) {
    // Leaves out zombies, so a killed worker counts as gone even before the daemon has reaped it.
    if (state != 'Z') children.push_back(pid);
  });
  return children;
}

std::vector<pid_t> ProcessGroupMembers(pid_t group) {
  std::vector<pid_t> members;
  ForEachProcess([&](pid_t pid, char state, pid_t, pid_t pgid) {
    // Without the test for 'Z', a dead member whose parent has not reaped it would keep KillGroup
    // and Stop waiting.
    if (pgid == group && state != 'Z') members.push_back(pid);
  });
  return members;
}

int CountZombieChildren(pid_t parent) {
  int zombies = 0;
  ForEachChild(parent, [&](pid_t, char state) { zombies += state == 'Z'; });
  return zombies;
}

// Gives 0 for a process that cannot be read. The children's share covers only those already waited
// for, not the ones still running.
double CpuSeconds(pid_t pid, bool withReapedChildren) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  std::getline(stat, content);
  auto close = content.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(content.substr(close + 2));
  std::string skip;
  // utime is field 14 of the line. The text starts at field 3, so 11 fields are skipped.
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long utime = 0, stime = 0, cutime = 0, cstime = 0;
  fields >> utime >> stime >> cutime >> cstime;
  unsigned long long ticks = utime + stime + (withReapedChildren ? cutime + cstime : 0);
  // Ticks become seconds: 250 ticks at 100 per second are 2.5.
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Takes the raw status of waitpid, not an exit code: on Linux, exit status 3 arrives as 768.
std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int const signo = WTERMSIG(status);
    return "killed by signal " + std::to_string(signo) + " (" + strsignal(signo) + ")";
  }
  return "wait status " + std::to_string(status);
}

int ProgramResult::ExitCode() const {
  // Exit codes run from 0 to 255, so -1 stands apart; it covers a timeout as well as death by a
  // signal.
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

namespace {

std::string ReadWhole(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Sends the output to files rather than pipes, so a program that writes much cannot block on a
// full pipe while nobody reads. Exit code 120 tells of a failed redirection, 127 of a failed exec,
// though the program may use these codes itself.
ProgramResult RunProgram(std::vector<std::string> const& argv, milliseconds timeout,
                         std::vector<std::string> const& env, std::function<void()> const& inChild) {
  TempDir dir;
  std::string const outPath = dir.File("out");
  std::string const errPath = dir.File("err");
  ProgramResult result;
  {
    ForkedProcess program([&] {
      int in = open("/dev/null", O_RDONLY);
      int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0) return 120;
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      // putenv keeps the pointer instead of copying; the strings last until the exec, as the child
      // has its own copy of the caller's memory.
      for (std::string const& entry : env) putenv(const_cast<char*>(entry.c_str()));
      std::vector<char*> args;
      for (std::string const& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      // Runs last before the exec, so it can still change the redirections and the environment set
      // above.
      if (inChild) inChild();
      execv(args[0], args.data());
      return 127;
    });
    result.status = program.Wait(timeout);
  }  // killed and reaped here when it did not end in time
  // Read after the program itself has ended and before dir, destroyed on return, takes the files
  // with it.
  result.out = ReadWhole(outPath);
  result.err = ReadWhole(errPath);
  return result;
}

}  // namespace testkit
}  // namespace zantdaemon

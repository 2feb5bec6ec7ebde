// child_start: how long a daemon takes to have K child-process workers up, under a given open-file limit.
//
//   child_start --nofile N --children K --pid-file F [--max-fds M] [--timeout S] -- command [args ...]
//
// Sets RLIMIT_NOFILE (soft and hard) to N, removes F, starts the command (a daemon that detaches and writes
// its pid to F before its launcher exits), reads the daemon's pid from F and then polls /proc until K
// children of the daemon are ready: sleeping (waiting for work) with at most M open descriptors (default 3),
// that is, past the start-up step that closes the inherited descriptors. Prints a human-readable line and
// "RESULT nofile=N children=K ready_ms=... launch_ms=... child_cpu_ms=... daemon_pid=..." where ready_ms
// counts from the launch, launch_ms is when the launcher returned and child_cpu_ms is the CPU time the K
// children had used by then (from /proc/<pid>/schedstat: nanosecond resolution). The daemon is left running; the caller
// stops it by its pid.
//
// Bounded: gives up after S seconds (default 60) with exit status 1.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench_common.h"

namespace {

struct ProcInfo {
  long pid = 0;
  long ppid = 0;
  char state = '?';
};

// Fields of /proc/<pid>/stat after the command name (which may itself hold spaces and parentheses).
bool ReadStat(long pid, ProcInfo* info) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (rest >> field && f.size() < 2) f.push_back(field);
  if (f.size() < 2) return false;  // state ppid
  info->pid = pid;
  info->state = f[0][0];
  info->ppid = std::strtol(f[1].c_str(), nullptr, 10);
  return true;
}

// Nanoseconds the process has spent on a CPU (/proc/<pid>/schedstat, first field), or -1.
long long CpuNs(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  long long ns = -1;
  in >> ns;
  return in ? ns : -1;
}

long CountOpenFds(long pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

std::vector<ProcInfo> ChildrenOf(long parent) {
  std::vector<ProcInfo> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    ProcInfo info;
    if (ReadStat(pid, &info) && info.ppid == parent) out.push_back(info);
  }
  closedir(d);
  return out;
}

long ReadPid(std::string const& path) {
  std::ifstream in(path);
  long pid = 0;
  in >> pid;
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  std::vector<std::string> command = args.Rest();
  long nofile = args.Number("--nofile", 1024);
  long want = args.Number("--children", 64);
  long maxFds = args.Number("--max-fds", 3);
  double timeout = args.Real("--timeout", 60);
  std::string pidFile = args.Take("--pid-file", "");
  args.RejectUnknown();
  if (command.empty() || pidFile.empty() || nofile < 16 || want < 1) {
    bench::Args::Fail("usage: child_start --nofile N --children K --pid-file F [--max-fds M] -- command ...");
  }

  rlimit rl{static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    std::perror("child_start: setrlimit(RLIMIT_NOFILE)");
    return 1;
  }
  unlink(pidFile.c_str());

  std::uint64_t t0 = bench::NowNs();
  std::uint64_t deadline = t0 + static_cast<std::uint64_t>(timeout * 1e9);
  pid_t launcher = fork();
  if (launcher < 0) {
    std::perror("child_start: fork");
    return 1;
  }
  if (launcher == 0) {
    std::vector<char*> argvExec;
    for (auto& a : command) argvExec.push_back(&a[0]);
    argvExec.push_back(nullptr);
    execvp(argvExec[0], argvExec.data());
    std::perror("child_start: exec");
    _exit(127);
  }

  // The launcher returns once the detached daemon wrote its pid file.
  int status = 0;
  while (waitpid(launcher, &status, WNOHANG) == 0) {
    if (bench::NowNs() > deadline) {
      kill(launcher, SIGKILL);
      waitpid(launcher, &status, 0);
      std::fprintf(stderr, "child_start: the launcher did not return in time\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::uint64_t tLaunch = bench::NowNs();
  // The pid file exists when the launcher returns; a little grace for a slow file system, no more.
  std::uint64_t pidDeadline = std::min<std::uint64_t>(deadline, tLaunch + 5000000000ull);
  long daemonPid = 0;
  while ((daemonPid = ReadPid(pidFile)) <= 0 || kill(static_cast<pid_t>(daemonPid), 0) != 0) {
    if (bench::NowNs() > pidDeadline) {
      std::fprintf(stderr, "child_start: no live daemon named by %s (launcher status %d)\n", pidFile.c_str(), status);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  long ready = 0, seen = 0;
  std::vector<long> readyPids;
  while (bench::NowNs() < deadline) {
    ready = 0;
    readyPids.clear();
    std::vector<ProcInfo> children = ChildrenOf(daemonPid);
    seen = static_cast<long>(children.size());
    for (auto const& c : children) {
      long fds = CountOpenFds(c.pid);
      if (c.state == 'S' && fds >= 0 && fds <= maxFds) {
        ++ready;
        readyPids.push_back(c.pid);
      }
    }
    if (ready >= want) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  std::uint64_t t1 = bench::NowNs();
  // What the children cost from their fork until they waited for work: this is where closing the inherited
  // descriptors shows, free of scheduling noise.
  long long cpuNs = 0;
  for (long pid : readyPids) cpuNs += std::max(0LL, CpuNs(pid));
  double readyMs = static_cast<double>(t1 - t0) / 1e6;
  double launchMs = static_cast<double>(tLaunch - t0) / 1e6;
  double cpuMs = static_cast<double>(cpuNs) / 1e6;
  std::printf(
      "child_start nofile=%ld: %ld of %ld children ready after %.1f ms (launcher back after %.1f ms, "
      "children's CPU %.0f ms, %ld children seen)\n",
      nofile, ready, want, readyMs, launchMs, cpuMs, seen);
  std::printf(
      "RESULT nofile=%ld children=%ld ready=%ld ready_ms=%.1f launch_ms=%.1f child_cpu_ms=%.3f "
      "daemon_pid=%ld\n",
      nofile, want, ready, readyMs, launchMs, cpuMs, daemonPid);
  return ready >= want ? 0 : 1;
}

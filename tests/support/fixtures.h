// Process and file fixtures for tests that fork, detach or bind sockets. Every object removes what it
// made on every path: forked processes are killed with SIGKILL and reaped by pid, directories removed.
#ifndef ZD_TEST_FIXTURES_H
#define ZD_TEST_FIXTURES_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zdtest {

using std::chrono::milliseconds;

// Built with a sanitizer (address or thread): tests that need the process's whole descriptor table,
// thread count or address space to themselves skip themselves there, since the sanitizer runtime takes its
// own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif

// Built with the thread sanitizer, whose runtime runs a signal handler late (at its next interception),
// not when the signal arrives: tests of what a handler does at that moment skip themselves there.
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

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

// A connected pair of unix stream sockets for code that takes a connection's descriptor: `server` is handed
// to the code under test, which owns it from then on; `client` stays with the test, reads on it time out
// after 15 s, and it is closed with the object.
struct PairedConnection {
  PairedConnection();
  ~PairedConnection();
  PairedConnection(PairedConnection const&) = delete;
  PairedConnection& operator=(PairedConnection const&) = delete;
  // One byte to the server end; false when it could not be written.
  bool Send(char byte) const;
  // Everything that arrives until the server end is closed (or a read times out).
  std::string ReadAll() const;
  // Closes the client end now: the server end sees the end of stream.
  void CloseClient();

  int server = -1;
  int client = -1;
};

// Connections that are opened and never send: `count` of them made with connect (those it could make),
// closed when the object goes.
class SilentClients {
 public:
  SilentClients(std::function<int()> const& connect, int count);
  ~SilentClients();
  SilentClients(SilentClients const&) = delete;
  SilentClients& operator=(SilentClients const&) = delete;
  size_t Count() const { return fds_.size(); }
  void CloseAll();
  // Every one of them sees its connection ended by the peer (the server closed it), now.
  bool AllClosedByThePeer() const;

 private:
  std::vector<int> fds_;
};

// One packet as it travels: its length in four bytes, most significant first, then the payload.
std::string FramedPacket(std::string const& payload);

// A client socket connected to the unix socket at path, with a 10-second receive time-out; -1 when
// nothing accepts the connection. The caller closes it.
int ConnectUnix(std::string const& path);
// The same for TCP on 127.0.0.1:port.
int ConnectTcp(int port);
// A TCP port on 127.0.0.1 that was free a moment ago (bound and released); 0 when none could be bound.
int FreeTcpPort();

// A listening unix socket bound at path (close-on-exec); -1 on failure. The caller closes it.
int ListenUnix(std::string const& path);
// A listening TCP socket on 127.0.0.1, any free port; -1 on failure.
int ListenTcpLoopback();

// In a forked process, before it starts a daemon: hands `fds` over the way a supervisor's socket
// activation does — as descriptors 3, 4, ... with LISTEN_PID (this process), LISTEN_FDS and
// LISTEN_FDNAMES (`names`, colon-separated; none when empty) in the environment.
void PassSocketsAsActivation(std::vector<int> const& fds, std::string const& names = "");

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
// Number of threads of a process, read from /proc/<pid>/task.
int CountThreads(pid_t pid);
// The state letter of /proc/<pid>/stat ('S' sleeping, 'R' running, 'Z' zombie...); '?' when pid is gone.
char ProcessState(pid_t pid);
// Pids of the live (non-zombie) children of a process, read from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid);
// Number of children of a process that have ended and wait to be reaped.
int CountZombieChildren(pid_t pid);
// CPU seconds (user + system, every thread) a process has used, from /proc/<pid>/stat; with
// withReapedChildren also what its children used that it has reaped. 0 when pid is gone.
double CpuSeconds(pid_t pid, bool withReapedChildren = false);

}  // namespace zdtest

#endif  // ZD_TEST_FIXTURES_H

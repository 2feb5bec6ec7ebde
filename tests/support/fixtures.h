// Process and file fixtures for tests that fork, detach or bind sockets. Every object removes what it
// made on every path: forked processes are killed with SIGKILL and reaped by pid, directories removed.
//
// The fixtures themselves are the installed test kit's (testkit/, namespace zantdaemon::testkit); this
// header brings them into zdtest under the names the tests use.
#ifndef ZD_TEST_FIXTURES_H
#define ZD_TEST_FIXTURES_H

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zantdaemon_testkit/faults.h"
#include "zantdaemon_testkit/process.h"
#include "zantdaemon_testkit/sockets.h"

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

// Waits and processes (zantdaemon_testkit/process.h).
using zantdaemon::testkit::BecomeSubreaper;
using zantdaemon::testkit::ForkedProcess;
using zantdaemon::testkit::IsRunning;
using zantdaemon::testkit::PidGuard;
using zantdaemon::testkit::ProgramResult;
using zantdaemon::testkit::ReadPidFile;
using zantdaemon::testkit::RunProgram;
using zantdaemon::testkit::TempDir;
using zantdaemon::testkit::WaitForExit;
using zantdaemon::testkit::WaitUntil;
// Readers of /proc.
using zantdaemon::testkit::ChildrenOf;
using zantdaemon::testkit::CountOpenFds;
using zantdaemon::testkit::CountThreads;
using zantdaemon::testkit::CountZombieChildren;
using zantdaemon::testkit::CpuSeconds;
using zantdaemon::testkit::IsOpenFd;
using zantdaemon::testkit::ProcessState;
// Sockets (zantdaemon_testkit/sockets.h) and silent clients (zantdaemon_testkit/faults.h).
using zantdaemon::testkit::ConnectTcp;
using zantdaemon::testkit::ConnectUnix;
using zantdaemon::testkit::FramedPacket;
using zantdaemon::testkit::FreeTcpPort;
using zantdaemon::testkit::ListenTcpLoopback;
using zantdaemon::testkit::ListenUnix;
using zantdaemon::testkit::PairedConnection;
using zantdaemon::testkit::PassSocketsAsActivation;
using zantdaemon::testkit::SilentClients;

// A task handler of the overload tests: reads a request, takes `millis`, answers "done".
void SlowHandler(int fd, int millis);
// Everything the server sent on fd until its end of stream (a reset counts as the end), or nothing when
// it has not ended within `limit`.
std::optional<std::string> ReadUntilEnd(int fd, milliseconds limit);
// Whatever is waiting on the socket fd right now, read without blocking ("" when nothing is).
std::string ReadAvailable(int fd);

// A handler of one signal for the length of a test: Install() sets it, with an empty mask and `flags`,
// and keeps the disposition before, which Restore() or the destructor puts back. For the test's main
// thread; not copied.
class SignalHandlerScope {
 public:
  SignalHandlerScope() = default;
  ~SignalHandlerScope() { Restore(); }
  SignalHandlerScope(SignalHandlerScope const&) = delete;
  SignalHandlerScope& operator=(SignalHandlerScope const&) = delete;

  // False (errno from sigaction) when the handler could not be set; nothing is to be restored then.
  bool Install(int signo, void (*handler)(int), int flags);
  void Restore();

 private:
  int signo_ = 0;  // 0: nothing installed
  struct sigaction saved_ {};
};

}  // namespace zdtest

#endif  // ZD_TEST_FIXTURES_H

// DaemonHarness: one daemon under test, in the foreground as a supervisor runs it.
//
// It starts the user's daemon program (StartProgram) or a worker-pool daemon built in code in a forked
// child (StartServer), with the fake supervisor and the activation sockets it was given, standard error
// collected into a log the test reads (the library's "log_stderr" lines, "ident[pid]: level: text"). It
// waits until the daemon serves, hands out its address, and stops it: SIGTERM, the exit awaited, then a
// check that no process of the daemon, no file it made in Dir() and no unexpected error line is left.
//
// Every answer that can fail is a Check, whose message says what happened and carries the daemon's log:
//   auto ready = harness.WaitReady(); if (!ready) FAIL() << ready.message;
//
// The daemon runs in a process group of its own, and the test process becomes a subreaper (its orphaned
// descendants are its own to reap), so that workers a daemon leaves behind are found and killed. A daemon
// that calls setsid() or detaches itself escapes the group: start it in the foreground.
//
// Destruction kills (SIGKILL) and reaps whatever is left of the group, closes the log and removes the
// harness's directories. Belongs to one thread; one daemon at a time (start again after a Stop).
#ifndef ZANTDAEMON_TESTKIT_HARNESS_H
#define ZANTDAEMON_TESTKIT_HARNESS_H

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json/value.h"
#include "process.h"
#include "sockets.h"

namespace zantdaemon {

class SocketDaemon;

namespace testkit {

class FakeSupervisor;

// The outcome of a step: ok, or what went wrong.
struct Check {
  bool ok = true;
  std::string message;  // empty when ok

  static Check Pass() { return Check{}; }
  static Check Fail(std::string message) { return Check{false, std::move(message)}; }
  explicit operator bool() const { return ok; }
};

// A line of standard error in the level form of "log_stderr" that reports an error: "...]: error: ",
// "crit: ", "alert: " or "emerg: " (or the journal's "<0>".."<3>" prefix).
bool IsErrorLine(std::string const& line);

class DaemonHarness {
 public:
  DaemonHarness();
  ~DaemonHarness();
  DaemonHarness(DaemonHarness const&) = delete;
  DaemonHarness& operator=(DaemonHarness const&) = delete;

  // A directory for the daemon's files (configuration, socket, pid file). Files made there while the
  // daemon ran must be gone after its stop.
  std::string const& Dir() const { return dir_.path(); }
  std::string File(std::string const& name) const { return dir_.File(name); }
  // Writes a file in Dir() (a configuration) and answers its path.
  std::string WriteFile(std::string const& name, std::string const& content);

  // Before a start. The supervisor receives the daemon's notifications, and WaitReady waits for its
  // READY=1. The activation sockets are passed to the daemon, and the first one is where it serves.
  void UseSupervisor(FakeSupervisor& supervisor) { supervisor_ = &supervisor; }
  void UseActivation(ActivationSockets& sockets);
  // Where the daemon serves, for WaitReady (without a supervisor: once a connection is accepted) and for
  // clients. StartServer sets it from the configuration.
  void ServeAt(Address const& address) { address_ = address; }
  // An environment entry ("NAME=value") for the daemon.
  void SetEnv(std::string const& entry) { env_.push_back(entry); }
  // An error line containing `fragment` is expected: Stop does not count it against the daemon.
  void ExpectErrorLine(std::string const& fragment) { expectedErrors_.push_back(fragment); }

  // Starts argv[0] (a path) with the arguments, standard input /dev/null. Fails when a daemon runs already
  // or the program could not be started.
  Check StartProgram(std::vector<std::string> const& argv);
  // Starts a worker-pool daemon (SocketDaemon) in a forked child of the test with `config` and `handler`.
  // The harness fills in what the configuration leaves out: "daemonize": false, "log_stderr": true, and
  // for a unix socket "sock_path" and "pid_path" in Dir(). `setUp` runs in the child after Init, before
  // Run (to register an overload hook or a kill callback).
  Check StartServer(Json::Value config, std::function<void(int)> const& handler,
                    std::function<void(SocketDaemon&)> const& setUp = nullptr);
  // Starts `body` in a forked child (its return value is the exit status), for a server of the test's own.
  Check StartFunction(std::function<int()> const& body);

  // Waits until the daemon serves: a READY=1 sent since this start with a supervisor, else a connection
  // to its address accepted. Fails at once when the daemon ended, and after the time-out otherwise.
  Check WaitReady(milliseconds timeout = std::chrono::seconds(10));
  // Stops the daemon (the signal, then the exit awaited for `timeout`) and checks what it left: it must
  // exit with status 0, leave no process of its group and no file in Dir() that was not there at the start,
  // and have logged no error line the test did not expect. Whatever is left is killed or removed either way.
  Check Stop(milliseconds timeout = std::chrono::seconds(10), int signo = SIGTERM);
  // Waits for the daemon to end by itself (after a fatal fault, a refused start); its wait status.
  std::optional<int> WaitExit(milliseconds timeout = std::chrono::seconds(10));

  // The daemon's pid; 0 when none was started.
  pid_t Pid() const { return pid_; }
  bool Running() const;
  Address const& ServedAddress() const { return address_; }
  // The daemon's live child processes (child-process workers, prefork children).
  std::vector<pid_t> Workers() const;
  // Sends `signo` to one worker and waits until it is gone and replaced (as many workers as before, one of
  // them new). Fails when there is no worker or it was not replaced in time.
  Check KillWorkerAndWaitReplaced(int signo = SIGSEGV, milliseconds timeout = std::chrono::seconds(10));

  // The daemon's standard error so far, a line each, and as one text.
  std::vector<std::string> LogLines() const;
  std::string Log() const;
  // Waits until a line containing `fragment` was logged.
  bool WaitForLog(std::string const& fragment, milliseconds timeout = std::chrono::seconds(10)) const;
  // The error lines no ExpectErrorLine covers.
  std::vector<std::string> UnexpectedErrorLines() const;

 private:
  Check Launch(std::function<void()> const& runInChild);
  Check Failure(std::string const& what) const;
  std::vector<std::string> NewFilesInDir() const;
  void KillGroup();

  TempDir dir_;      // the daemon's
  TempDir logDir_;   // the harness's own: the collected standard output and error
  FakeSupervisor* supervisor_ = nullptr;
  ActivationSockets* activation_ = nullptr;
  Address address_;
  std::vector<std::string> env_;
  std::vector<std::string> expectedErrors_;
  std::set<std::string> filesAtStart_;
  int readyBefore_ = 0;  // the supervisor's READY=1 count at the start
  pid_t pid_ = 0;
  bool reaped_ = false;
  std::optional<int> status_;
};

}  // namespace testkit
}  // namespace zantdaemon

#endif  // ZANTDAEMON_TESTKIT_HARNESS_H

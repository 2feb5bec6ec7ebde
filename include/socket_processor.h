// The prefork child's life: SocketProcessor accepts connections on the shared listening socket (or on one
// of several, through a task epoll set), runs the application's task handler for each with an
// SPMWorkerData, and records every change of state in its own scoreboard record and the pool's counters.
// SignalBlocker is the scoped signal mask that SetStatus and SetTimeoutForWorker use around their update.
//
// Cost per connection: the loop makes accept, the handler's reads and writes, close, two signal-mask
// switches (SIGUSR2 held for the task, released after it) and one re-installation of the SIGUSR2
// handler; the socket time-outs are set only where they differ from what the new connection has (a
// unix connection starts without any, a TCP one with its listening socket's); the pid is not asked of
// the kernel (OwnPid).
//
// Signals in the child: SIGUSR2 asks for a graceful exit (an idle child leaves at once, a busy one after
// its current task, which runs with SIGUSR2 blocked); SIGTERM and SIGKILL end it at once; SIGPIPE is
// ignored, so that a write to a peer that has gone fails with EPIPE. The SIGUSR2
// handler only clears a process-wide keep-running flag, the one piece of data a signal handler writes.
//
// Thread-safety: a child is single-threaded; a SocketProcessor belongs to the one thread of the child
// that the manager forked. It shares only the scoreboard with other processes and holds at most one token
// at a time, for a few stores. Its loop holds them with the mask of the step it is in (SIGUSR2 only, or
// nothing blocked): a signal that ends the child meanwhile leaves the token to the master's take-over
// and the record to its reaping, as a SIGKILL (which no mask holds off) always could.
//
// Messages go to syslog: trace messages (LOG_INFO, plain form) only while SPMDebugger::debug is on, errors
// in the error form (LOG_ERR with pid and uid, " [err: %m]" while errno is set).
#ifndef ZANTDAEMON_SOCKET_PROCESSOR_H
#define ZANTDAEMON_SOCKET_PROCESSOR_H

#include <signal.h>

#include <chrono>
#include <functional>
#include <unordered_map>
#include <utility>

#include "daemon_config.h"
#include "export.h"
#include "score_board.h"
#include "server_status.h"
#include "spm_data.h"

namespace zantdaemon {

struct StatusCounters;

// Blocks signals for its scope and restores the previous mask when it ends. When blocking failed
// (logged) it restores nothing. Not copyable; belongs to one thread.
class ZANTDAEMON_API SignalBlocker {
 public:
  // Blocks every signal that can be blocked.
  SignalBlocker();
  // Blocks only signo.
  explicit SignalBlocker(int signo);
  ~SignalBlocker();
  SignalBlocker(SignalBlocker const&) = delete;
  SignalBlocker& operator=(SignalBlocker const&) = delete;

  // True when the signals were blocked and the old mask will be restored.
  bool IsActive() const { return active_; }

 private:
  void Block();

  sigset_t blockSet_;
  sigset_t restoreMask_;
  bool active_;
};

class ZANTDAEMON_API SocketProcessor {
 public:
  using TaskHandler = std::function<void(SPMWorkerData&)>;
  using HandlerMap = std::unordered_map<int, TaskHandler>;

  // Built in the new child by the manager's fork step. taskEpollFd is the epoll set over the listening
  // descriptors, or -1 when the map holds a single one, on which the child then blocks in accept. The
  // processor copies the configuration and the map; it owns neither the descriptors nor the records,
  // which must outlive it. ownRecord must already carry this child's pid (ProcessScoreBoard::SetPid).
  SocketProcessor(DaemonConfig const& config, int taskEpollFd, HandlerMap const& handlers,
                  GlobalScoreBoard* globalRecord, ProcessScoreBoard* ownRecord);
  virtual ~SocketProcessor();
  SocketProcessor(SocketProcessor const&) = delete;
  SocketProcessor& operator=(SocketProcessor const&) = delete;

  // The child's whole life: resets its signals, then serves one connection per pass until its quota
  // (task_per_worker; no limit when 0) is used up or SIGUSR2 came, and ends the process with _exit(0).
  // Returns only when the signal set-up failed (logged); the caller then ends the process.
  // A task handler that throws, or a listening descriptor without a handler, ends the connection and the
  // child with a logged error and exit status 1: the child never continues into the caller's code.
  void Run();

  // Waits for the next connection (retrying failed waits and accepts, logged) and gives it send and
  // receive time-outs of worker_timeout seconds. When the system is short of descriptors or memory
  // (ENFILE, ENOBUFS, ENOMEM) the retries pause, 10 ms doubling to 1 s (one "accept failed" per pause);
  // when this child's own table is full (EMFILE: what fills it is the application's) the child logs
  // "No descriptor left for a connection, leaving to be replaced" and exits with status 1. Answers the new descriptor and the handler registered
  // for the listening descriptor it came from (empty when none is), or -1 and an empty handler once the
  // child must stop.
  std::pair<int, TaskHandler> Accept();

  // Records a state change in the own record (stamping its time; countRun adds a finished task) and moves
  // the pool's idle and busy counters when the change crosses between idle and busy, all with every
  // signal blocked. Called from any other process than the record's child, it logs and ends that
  // process with exit status 1.
  void SetStatus(PROCESS_STATUS status, bool countRun);

  // The loop's bookkeeping of one task in its three steps, each one hold of the own record's token (and
  // the pool's token when the change crosses between idle and busy), public for the benchmark. Each ends
  // a process other than the record's child as SetStatus does. Unlike SetStatus they do not block every
  // signal around the tokens: the loop switches the signal mask once per step instead (a child killed
  // while it holds a token is handled by the master, as for SIGKILL, which no mask can hold off).
  //   PrepareForAccept: the coming task's time-out (seconds, 0: none) and PROCESS_ACCEPTING.
  //   BeginTask: SIGUSR2 held from here on (the task finishes before a graceful exit), PROCESS_RUNNING.
  //   EndTask: the SIGUSR2 handler installed again (the task may have changed it), PROCESS_FINISHED with
  //     the run count, then nothing blocked: a SIGUSR2 that came during the task is delivered here. False
  //     when the handler could not be installed (logged; the status stays PROCESS_RUNNING).
  void PrepareForAccept(long timeout);
  void BeginTask();
  bool EndTask();
  // The own record's status (a momentary value).
  PROCESS_STATUS GetStatus() const;

  // Records seconds as the time-out of the current task in the own record, for the master to enforce.
  // False (logged) when called from a process other than the record's child, e.g. one forked by the task
  // handler.
  bool SetTimeoutForWorker(long seconds);

  // The pool's status counters in shared memory (internal/status_counters.h), to which the child adds
  // its accepted connections, completed tasks and failed accepts; null (the default) counts nothing. Not
  // owned; must outlive the processor.
  void SetStatusCounters(StatusCounters* counters) { counters_ = counters; }

 private:
  bool SetUpSignals();
  void MarkDescriptorsCloseOnExec();
  int WaitForListenFd();
  int AcceptOn(int listenFd, struct timeval const& timeout);
  // Which socket time-outs a connection accepted on a listening descriptor must get set.
  struct TimeoutNeeds {
    bool receive;
    bool send;
  };
  static TimeoutNeeds LearnTimeoutNeeds(int listenFd, struct timeval const& wanted);
  void EnsureOwnRecord() const;
  static void SetMask(sigset_t const& mask);
  // The update behind SetStatus and the loop's steps; timeout, when given, is recorded in the same hold.
  void WriteStatus(PROCESS_STATUS status, bool countRun, long const* timeout);
  unsigned long ConfiguredQuota() const;
  void Count(StatusCounter counter);
  [[noreturn]] void LeaveOutOfDescriptors();
  void PauseAccepting();
  [[noreturn]] void AbandonTask(int& taskFd);
  [[noreturn]] void ExitNormally();

  DaemonConfig config_;
  int taskEpollFd_;
  HandlerMap handlers_;
  GlobalScoreBoard* globalRecord_;
  ProcessScoreBoard* ownRecord_;
  unsigned long remainTasks_;
  sigset_t serveMask_;  // the mask while waiting for a connection: nothing blocked
  sigset_t taskMask_;   // the mask during a task: SIGUSR2
  std::unordered_map<int, TimeoutNeeds> timeoutNeeds_;  // per listening descriptor, learnt at its first accept
  StatusCounters* counters_ = nullptr;
  int reserveFd_ = -1;  // a spare descriptor, given up to log when the table is full
  std::chrono::milliseconds acceptPause_{0};  // the current pause after accept failures; 0 after a success
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_SOCKET_PROCESSOR_H

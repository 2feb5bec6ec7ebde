// The prefork child's life: SocketProcessor accepts connections on the shared listening socket (or on one
// of several), runs the application's task handler for each with an SPMWorkerData, and records every
// change of state in its own scoreboard record and the pool's counters. SignalBlocker is a scoped signal
// mask for applications; SetStatus and SetTimeoutForWorker hold every signal around their update with
// the library's own (core/signals.h).
//
// Cost per connection: accept, the handler's reads and writes, close, and one look at the pending
// signals after the task (is a graceful exit asked for?); a wait (epoll_wait) only when no connection is
// queued. With max_worker_memory, a reading of /proc/self/statm (open, read, close) after the tasks its
// schedule names (core/recycling.h): at most every 256 tasks or 1 s while the child holds steady. No signal-mask switch and no handler re-installation per task: SIGUSR2 stays blocked. The socket
// time-outs are set only where they differ from what the new connection has (a unix connection starts
// without any, a TCP one with its listening socket's); the pid is not asked of the kernel (OwnPid). With
// first_byte_timeout over TCP, one look at the new connection that does not wait (recv with MSG_PEEK):
// a connection that has bytes is served at once; one without them behind a socket that deferred it until
// its first bytes (TCP_DEFER_ACCEPT) has been silent for that deferral already and waits only for what is
// left of first_byte_timeout (nothing, behind the manager's own socket); one still silent then is
// closed unserved and counted (first_byte_timeouts), and the child accepts again.
//
// Signals in the child: SIGUSR2 asks for a graceful exit (an idle child leaves at once, a busy one after its
// current task; either first serves the connections queued at that moment, one look without waiting each
// time, at most 1,024, so that a manager that stops and has made its socket take no new connection resets
// none of those it took; a child the master is replacing for recycling, BeingReplaced, leaves without taking
// the queue, which its replacement serves); SIGTERM and SIGKILL end it at once; SIGPIPE is ignored, so that a
// write to a peer that has gone fails with EPIPE. Once its set-up has delivered a SIGUSR2 sent before it (the
// handler clears a process-wide keep-running flag, the one piece of data a signal handler writes), the child
// keeps SIGUSR2 blocked for good: a request that comes during a task stays pending until the task is
// done, and the loop takes it from there (the wait watches a signalfd, the end of a task looks at the
// pending set). A task therefore also runs with SIGUSR2 blocked, and whatever disposition it gives
// SIGUSR2 does not change how the child reacts to it (a blocked signal is never discarded by the kernel
// on arrival, whatever its disposition). A task handler that unblocks SIGUSR2 itself gives that up.
//
// Descriptors: the child keeps its own epoll set (the listening descriptors, each woken exclusively, so
// one idle child is woken per connection, and the signalfd) and a reserve descriptor; all close-on-exec.
// A single listening descriptor keeps its blocking mode: the child accepts on it directly while
// connections follow each other, the accept bounded to 10 ms by the listening socket's receive time-out
// (a SIGUSR2 held meanwhile waits no longer than that), then sleeps in its epoll set. Its TCP connections
// copy that bound, so each of them gets its receive time-out set.
//
// Thread-safety: a child is single-threaded; a SocketProcessor belongs to the one thread of the child
// that the manager forked. It shares only the scoreboard with other processes and holds at most one token
// at a time, for a few stores. Its loop holds them with SIGUSR2 blocked and the other signals open: a
// signal that ends the child meanwhile leaves the token to the master's take-over and the record to its
// reaping, as a SIGKILL (which no mask holds off) always could.
//
// Messages go to syslog: trace messages (LOG_INFO, plain form) only while SPMDebugger::debug is on, errors
// in the error form (LOG_ERR with pid and uid, " [err: %m]" while errno is set).
#ifndef ZANTDAEMON_SOCKET_PROCESSOR_H
#define ZANTDAEMON_SOCKET_PROCESSOR_H

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon_config.h"
#include "export.h"
#include "score_board.h"
#include "server_status.h"
#include "spm_data.h"

namespace zantdaemon {

struct StatusCounters;
enum class GuardLevel : std::uint8_t;  // core/resource_guard.h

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

  // Built in the new child by the manager's fork step. taskEpollFd is the master's epoll set over the
  // listening descriptors, or -1 when the map holds a single one; the child only marks it close-on-exec
  // and waits on a set of its own. The processor copies the configuration and the map; it owns neither the
  // descriptors nor the records, which must outlive it. ownRecord must already carry this child's pid
  // (ProcessScoreBoard::SetPid): status changes are refused to any other process.
  SocketProcessor(DaemonConfig const& config, int taskEpollFd, HandlerMap const& handlers,
                  GlobalScoreBoard* globalRecord, ProcessScoreBoard* ownRecord);
  virtual ~SocketProcessor();
  SocketProcessor(SocketProcessor const&) = delete;
  SocketProcessor& operator=(SocketProcessor const&) = delete;

  // The child's whole life: sets up its signals and its wait set, then serves one connection per pass
  // until its quota (task_per_worker; no limit when 0) is used up, or SIGUSR2 came and no connection is
  // queued any more, and ends the process with _exit(0). Returns only when the set-up failed (logged); the caller then ends the process.
  // A task handler that throws, or a listening descriptor without a handler, ends the connection and the
  // child with a logged error and exit status 1: the child never continues into the caller's code.
  void Run();

  // Waits for the next connection (retrying failed waits and accepts, logged) and gives it send and
  // receive time-outs of worker_timeout seconds; over TCP with first_byte_timeout a connection that stays
  // silent is closed instead (see "Cost per connection"). An accept that fails with EINVAL (the socket
  // takes no more connections: the manager stops) waits up to a second for the request to leave, which
  // follows, before it is logged. When the system is short of descriptors or memory
  // (ENFILE, ENOBUFS, ENOMEM) the retries pause, 10 ms doubling to 1 s (one "accept failed" per pause);
  // when this child's own table is full (EMFILE: what fills it is the application's) the child logs
  // "No descriptor left for a connection, leaving to be replaced" and exits with status 1. Answers the new
  // descriptor and the handler registered for the listening descriptor it came from (empty when none
  // is), or -1 and an empty handler once the child must stop; the caller owns the descriptor. Run's loop
  // takes the same through AcceptNext, whose outcome owns the connection.
  std::pair<int, TaskHandler> Accept();

  // Records a state change in the own record (stamping its time; countRun adds a finished task) and moves
  // the pool's idle and busy counters when the change crosses between idle and busy, all with every
  // signal blocked. Called from any other process than the record's child, it logs and ends that
  // process with exit status 1.
  void SetStatus(PROCESS_STATUS status, bool countRun);

  // The loop's bookkeeping of one task in its three steps, each one hold of the own record's token (and
  // the pool's token when the change crosses between idle and busy), public for the benchmark. Each ends
  // a process other than the record's child as SetStatus does. Unlike SetStatus they do not block every
  // signal around the tokens (a child killed while it holds a token is handled by the master, as for
  // SIGKILL, which no mask can hold off).
  //   PrepareForAccept: the coming task's time-out (seconds, 0: none) and PROCESS_ACCEPTING.
  //   BeginTask: PROCESS_RUNNING (SIGUSR2 is already held: the task finishes before a graceful exit).
  //   EndTask: PROCESS_FINISHED with the run count, then a look at the pending signals: a SIGUSR2 that
  //     came during the task clears the keep-running flag here (one system call, sigpending).
  void PrepareForAccept(long timeout);
  void BeginTask();
  void EndTask();
  // The own record's status (a momentary value).
  PROCESS_STATUS GetStatus() const;

  // Records seconds as the time-out of the current task in the own record, for the master to enforce.
  // False (logged) when called from a process other than the record's child, e.g. one forked by the task
  // handler.
  bool SetTimeoutForWorker(long seconds);

  // The pool's status counters in shared memory (core/status_counters.h), to which the child adds
  // its accepted connections, completed tasks and failed accepts; null (the default) counts nothing. Not
  // owned; must outlive the processor.
  void SetStatusCounters(StatusCounters* counters) { counters_ = counters; }

  // The prefork master that replaces this child: a child leaving for its quota or max_worker_memory
  // asks it for the replacement (SIGUSR2) and waits for it. 0 (the default): no master, the child
  // leaves at once.
  void SetMasterPid(pid_t master) { masterPid_ = master; }

  // The prefork manager's resource guard level (core/resource_guard.h), in memory shared with the
  // master, read before each accept: at the hard level the child does not accept (it waits, 100 ms at a
  // time, for the level to fall or for a SIGUSR2), at the soft level its first_byte_timeout is halved
  // (rounded down, at least 1 s). Null (the default): no guard. Not owned; outlives the processor.
  void SetGuardLevel(std::atomic<GuardLevel> const* level) { guardLevel_ = level; }

 private:
  struct Loop;  // the child's own descriptors and what its loop keeps between tasks (socket_processor.cpp)
  struct Accepted;  // one accept's outcome: a connection, a retry, a failure or the end (socket_processor.cpp)

  // Run's steps: the set-up (false when it failed, logged); the quota and limits of this child; one pass
  // of the loop (an accept and its task; false once the child stops accepting); the task itself; the
  // look after it (false once the child leaves).
  bool SetUp();
  bool SetUpSignals();
  void MarkDescriptorsCloseOnExec();
  bool SetUpWaitSet();
  void StartServing();
  bool ServeNext();
  void ServeTask(SPMWorkerDataPrivate& task, SPMWorkerData& data, TaskHandler const& handler);
  bool KeepServing();
  int WaitForListenFd();
  // What Accept answers, its connection owned; kConnection or kStop.
  Accepted AcceptNext();
  Accepted AcceptOn(int listenFd, struct timeval const& timeout);
  bool AcceptMayGoOn(bool& wait);
  // Once the child was asked to leave: the listening descriptors on which connections are queued now
  // (none once the child took kMostTakenWhenLeaving), and one such connection (the end when none is left).
  std::vector<int> ListenersWithQueuedConnections() const;
  Accepted AcceptQueued(struct timeval const& timeout);
  void EnsureOwnRecord() const;
  // The update behind SetStatus and the loop's steps; timeout, when given, is recorded in the same hold.
  void WriteStatus(PROCESS_STATUS status, bool countRun, long const* timeout);
  unsigned long ConfiguredQuota() const;
  void Count(StatusCounter counter);
  [[noreturn]] void LeaveOutOfDescriptors();
  void PauseAccepting();
  // Waits up to `longest` for a SIGUSR2 (held blocked); true when it came (keepRunning is cleared).
  bool AwaitGracefulExit(std::chrono::milliseconds longest);
  // Closes the task's connection and ends the child with exit status 1.
  [[noreturn]] void AbandonTask(SPMWorkerDataPrivate& task);
  [[noreturn]] void ExitNormally();
  // Leaving for a recycling cause (the quota, max_worker_memory): counted (unless the master took its
  // request and counted it), marked PROCESS_EXITING (no longer idle, so the master forks the replacement
  // if it has not yet), the master asked for a pass; the child then waits up to 2 s for the master's
  // SIGUSR2, sent once the replacement accepts, and exits (at once without a master, SetMasterPid).
  [[noreturn]] void LeaveToBeReplaced(StatusCounter cause);
  // max_worker_memory after a task: reads the figure when due, asks for the replacement ahead of the
  // limit; true once the child is over it and the master replaces it (or there is no master).
  bool OverMemoryLimit(uint64_t served);
  // The guard's hard level: one wait of up to 100 ms for it to pass (true), or false at once without it.
  bool HeldByResourceGuard();
  // Once, when the child first accepts: wakes a master that recycles children, which lets go the child
  // this one replaces.
  void TellMasterAccepting();
  // Asks the master, once, for a replacement ahead of max_worker_memory; the child serves on.
  void AskForMemoryReplacement();
  // True once the master replaces this child: it leaves after its task without taking the queue.
  bool BeingReplaced() const;
  // Logs the figure of a child leaving for max_worker_memory ahead of its limit, or after it served on
  // past it.
  void NoteMemoryAtLeaving() const;

  DaemonConfig config_;
  int taskEpollFd_;
  HandlerMap handlers_;
  GlobalScoreBoard* globalRecord_;
  ProcessScoreBoard* ownRecord_;
  unsigned long remainTasks_;
  StatusCounters* counters_ = nullptr;
  pid_t masterPid_ = 0;
  std::atomic<GuardLevel> const* guardLevel_ = nullptr;
  std::unique_ptr<Loop> loop_;
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_SOCKET_PROCESSOR_H

// Child-process workers: in the pool's process mode ("prefork") every worker is a child process.
//
// process::ProcChannel is a private unix-domain socket pair between the pool process and one child: end 0
// belongs to the child, end 1 to the pool process. The pool process writes to end 1 only descriptor
// messages (one accepted connection per task, with the 8 bytes of its queueing time in the same message:
// io/fd_with_bytes.h); the child writes to end 0 only status messages, framed
// packets whose payload is a JSON object as text:
//
//   finish message      {"finish": "process_mode"}   26 bytes, one space after the colon; after every
//                                                     descriptor received, before the child closes it
//   task quota message  {"task_per_worker":N}        N unsigned decimal; WorkerData::SetTaskPerWorker
//   time-out message    {"worker_timeout":N}         N signed decimal; WorkerData::SetWorkerTimeout
//
//   ready message       {"ready": "process_mode"}    once, when the child has set itself up, before
//                                                     its first wait; read by Start() itself
//
// No message is answered. The process pool monitor (pool_monitor.h) reads them from end 1.
//
// process::ChildProc is the backend of worker::Worker<process::ChildProc>: it forks the child, passes it
// one descriptor per task over the channel and stops it with SIGTERM, then SIGKILL, to its process group.
// Ownership of a task's descriptor: the pool process closes its own copy as soon as the descriptor
// message is sent, so the child is its one owner from then on and the client sees the end of the stream
// the moment the child closes it. Whether the client is still there is watched without a copy: the
// connection is registered in an epoll set of the backend's own, a registration that does not keep the
// connection open and goes when the child's copy is closed (IsSocketAlive).
//
// The child (the leader of a new session) waits for a descriptor, runs the task handler on it, sends the
// finish message and closes the descriptor. Its signal dispositions are set once, when it starts:
// SIGPIPE ignored throughout (a client that hangs up costs the handler a failed write, not the child),
// SIGTERM and SIGINT to KillHandler. During a task they keep their default actions: KillHandler, finding
// a task running, gives the signal back its default action and raises it again, which ends the child as
// the default action would have. Outside a task SIGTERM ends the child quietly at its next test, SIGINT
// ends it after "Failed to select". A handler that changes these dispositions itself keeps its change
// for the child's later tasks. A handler that throws is logged ("Task handler threw: %s, terminating")
// and the child exits with 1, to be replaced. The child asks for SIGTERM when the thread that forked it
// ends (PR_SET_PDEATHSIG): workers are started by the pool's dispatcher and monitor threads and, for a
// SIGHUP's renewal, by the daemon's loop thread, which all live as long as the pool.
//
// Backend states (one transition function each: Start, Stop and the reaping in IsStop/ReapEnded):
//   ProcessInit / ProcessStopped --Start() succeeds--> ProcessWaiting (a child runs)
//   ProcessWaiting --Stop(), or IsStop()/ReapEnded() finding the child ended--> ProcessStopped (reaped,
//                   channel closed, pid 0)
//
// Thread-safety (pool process): Start, Stop, Exec, IsBusy, IsStop, IsSocketAlive and ReadStatusMessage may
// be called from any thread; they are serialised by the backend's own lock (IsBusy, GetStatus, GetPid and
// GetChannel(1) read atomics without it), row 5 of the lock order (docs/architecture.md: Exec gives a
// descriptor it could not send back to the dispatcher only once it has released it). The child is
// forked from whichever thread starts
// the worker and contains only that thread; it takes none of the pool process's locks. Not copyable.
#ifndef ZANTDAEMON_PROCESS_H
#define ZANTDAEMON_PROCESS_H

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "export.h"
#include "packet.h"
#include "worker.h"

namespace zantdaemon {
class UniqueFd;
namespace process {

// The finish message's payload. A child sends it as an empty frame, its header alone, which the monitor
// reads in one call and takes for this text (ChildProc::ReadStatusMessage); the framed text means the same.
constexpr char kFinishMessage[] = "{\"finish\": \"process_mode\"}";
// The ready message's payload.
constexpr char kReadyMessage[] = "{\"ready\": \"process_mode\"}";

class ZANTDAEMON_API ProcChannel {
 public:
  // Both ends -1.
  ProcChannel();
  ProcChannel(ProcChannel const&) = delete;
  ProcChannel& operator=(ProcChannel const&) = delete;
  // Closes both ends.
  virtual ~ProcChannel();

  // A new socket pair (AF_UNIX, SOCK_STREAM, close-on-exec). Ends still held are closed first. False
  // when socketpair fails; both ends are then -1.
  bool Open();
  // Closes end 0 or 1 (any other value is ignored) and sets it to -1.
  void Close(int end);
  void Close();
  // Sets end 0 or 1 to -1 without closing it: for a forked child that has closed its inherited
  // descriptors wholesale (ChildProc::CloseFds).
  void Forget(int end);
  // The descriptor of end 0 or 1; -1 when closed or for any other value.
  int GetChannel(int end) const;
  // io::SendFd on that end: true when the descriptor message was sent.
  bool SendFd(int end, int fd);
  // io::RecvFd on that end; true when a descriptor arrived (the caller owns it).
  bool RecvFd(int end, int& fd);
  // io::PacketWrite / io::PacketRead of the packet's text, unchanged, on that end.
  bool Send(int end, io::Packet const& packet);
  bool Recv(int end, io::Packet& packet);

 private:
  // The two ends, each owned by a UniqueFd (process.cpp).
  struct Ends;
  std::unique_ptr<Ends> const ends_;
};

// What the process pool monitor found on a child's channel (ChildProc::ReadStatusMessage).
enum class StatusRead {
  kNothing,     // the channel is not the one polled any more, or has nothing to read now
  kBroken,      // POLLIN with POLLERR or POLLHUP: the child died or the channel broke
  kMessage,     // one status message was read
  kUnreadable,  // the message could not be read whole
};

// Values match those of thread::ThreadStatus with the same meaning; 1 is not used.
enum ProcessStatus : std::int32_t {
  ProcessInit = 0,     // constructed, no child forked yet
  ProcessWaiting = 2,  // a child has been forked and serves tasks
  ProcessStopped = 3,  // the child has been stopped and reaped
};

class ZANTDAEMON_API ChildProc {
 public:
  // `worker` embeds this backend and outlives it. No child is forked. Throws
  // ExceptionTempl<Exception, SystemError> ("Failed to init pthread mutex") after a check-form message.
  explicit ChildProc(worker::WorkerBase* worker);
  ChildProc(ChildProc const&) = delete;
  ChildProc& operator=(ChildProc const&) = delete;
  // Stops the child (Stop()).
  virtual ~ChildProc();

  // Forks a child with a new channel unless one runs already (then true) and waits (up to 2 seconds)
  // for its ready message. The child gets the task handlers the worker has now. False after "Failed to
  // open socket channel", "fork child fail" or "worker child %d did not report ready, stopping it"
  // (error form; the child is killed and counts as one that died at its start); nothing is left open.
  // A child that SIGKILL or SIGTERM from outside ended before its ready message counts for nothing: it
  // is replaced at once, once.
  bool Start();
  // Closes the task descriptor, then ends the child: SIGTERM to its process group, and SIGKILL to the
  // group about every millisecond until the child is reaped ("failed to kill child process group [%u]",
  // error form, when even that fails repeatedly). Closes the channel. Always true.
  bool Stop();
  // Takes ownership of one task descriptor, passes it to the child and closes the pool process's copy at
  // once; its peer is watched from here (IsSocketAlive). When it cannot be sent the check form
  // "!channel_.SendFd(1, fd)" is logged; with no child at all the descriptor is closed at once, with a
  // child that has just gone it goes back to the head of the dispatcher's queue, for another worker
  // (WorkerBase::ReturnQueuedTask).
  void Exec(int fd);
  // The child's loop; entered by Start() in the new child only, which ends with _exit(0) afterwards.
  virtual void Run();

  // True unless a child is waiting, from the backend's state (no system call, no lock: the pool asks it
  // for every task). A child that has ended is found by IsStop(), by ReapEnded() and, first of all, by
  // the monitor's poll of its channel.
  bool IsBusy();
  // True when stopped; reaps a child that has ended (then Stop() and true). A child found ended is logged
  // ("worker[%zd] child %d exited with code %d" or "... with signal %d%s", error form, then the same in
  // words: "worker[%zd] child %d ended: killed by signal 9 (Killed)") and, unless SIGKILL or SIGTERM
  // ended it (from outside: no sign of a crash loop), reported to the pool (WorkerPoolBase::WorkerEnded)
  // — here and in ReapEnded().
  bool IsStop();
  // The process pool monitor, for a child whose channel broke: waits up to `grace` for it to end, then
  // reaps it (logged and reported as above) and stops the backend. False when it still runs (logged:
  // "worker[%zd] child %d still runs with its channel closed", error form; the caller stops it).
  bool ReapEnded(std::chrono::milliseconds grace);
  // The client of the last task handed over has not hung up (nor reset the connection), as far as the
  // watch of that connection has seen; true when no task was handed over or no watch could be made. A
  // hang-up seen once counts until the next Exec.
  bool IsSocketAlive();
  // The process pool monitor's read of one status message from the pool process's end of the channel of
  // `child`, whose poll gave `revents`. Under the backend's lock, so that no stop closes the channel while
  // it is read (the read is bounded by the channel's 2-second receive time-out); kNothing when the
  // channel is no longer that child's. `text` gets the message, or what arrived of it; an empty frame
  // gives kFinishMessage.
  StatusRead ReadStatusMessage(pid_t child, short revents, std::string& text);

  // In the new child only, its first act after the fork: closes every descriptor but channel end 0
  // (close_range where the kernel has it, else one close per number below the open-file limit), then
  // forgets end 1 (ProcChannel::Forget). So the child keeps no copy of a connection, queued or in the
  // middle of its hand-over, nor of another child's channel, that its owner would close in vain.
  void CloseFds();
  // SIGPIPE ignored; SIGTERM and SIGINT go to KillHandler. Once, when the child starts.
  void SetSigHandler();
  // During a task (inTask): the signal's default action, by SIG_DFL and the signal raised again (it is
  // delivered when the handler returns). Otherwise sets blStop on SIGTERM; any other signal only
  // interrupts the child's wait. Async-signal-safe.
  static void KillHandler(int sig);

  ProcessStatus GetStatus() const { return status_.load(); }
  // In the child, from its handler (WorkerData::CloseFd): closes the task's descriptor if fd is it, and
  // the child does not close it again.
  void CloseTaskFd(int fd);

  // The child's pid; 0 when there is none.
  pid_t GetPid() const { return pid_.load(); }
  pid_t GetRunnerId() const { return GetPid(); }
  // The pool process's end (1) or the child's end (0) of the current channel.
  int GetChannel(int end) const;

  // The child's stop request, set by KillHandler. Reset in each new child before its handler is set.
  static volatile sig_atomic_t blStop;
  // Set by the child while its task handler runs: KillHandler then gives SIGTERM and SIGINT their
  // default actions.
  static volatile sig_atomic_t inTask;

 private:
  struct PeerWatch;

  bool StopLocked();
  // Start() under the lock; `retried` after a child killed from outside before it was ready.
  bool StartLocked(bool retried);
  // Exec, after the send: the peer of the new task is watched (PeerWatch).
  void WatchPeer(int fd);
  // Start(), after the fork: the child's ready message arrived in time.
  bool AwaitReady();
  // A child found ended by itself: the log line and the pool's back-off.
  void ChildEnded(pid_t pid, int status);
  // Reaps the child if it has ended, and stops the backend; false when there is none or it still runs.
  bool ReapIfEnded();
  // The child's side of Start(): the pool process's descriptors closed (CloseFds), new session, a
  // parent-death signal (it ends at once when `pool`, the forking process, is gone already), signal
  // set-up, the loop, _exit. Never returns.
  [[noreturn]] void BecomeChild(pid_t pool);
  // One task in the child, which owns the descriptor: the handler (SIGTERM and SIGINT at their default
  // actions), the finish message, the close; after a handler that threw, the close and _exit(1).
  void RunTask(UniqueFd& task, io::Packet const& finish);

  std::atomic<pid_t> pid_;
  std::atomic<ProcessStatus> status_;
  ProcChannel channel_;
  // Serialises the pool process's operations on the child, the channel and the task descriptor.
  mutable pthread_mutex_t mutex_;
  worker::WorkerBase* const worker_;
  // The watch of the current task's peer (an epoll set, made with each child and closed with it, and what
  // it has seen); under mutex_.
  std::unique_ptr<PeerWatch> peer_;
  // channel_ end 1 while a child runs, else -1: read without the lock by every poll of the monitor.
  std::atomic<int> monit_fd_;
  // The handlers the child runs, taken in the pool process just before the fork: the child then needs
  // no lock that another thread of the pool process might have held at that moment.
  std::shared_ptr<WorkerFuncWrapper> child_wrapper_;
  // When the current child was forked; under mutex_.
  std::chrono::steady_clock::time_point started_;
  // In the child, while its handler runs: the task's descriptor, for CloseTaskFd.
  UniqueFd* child_task_ = nullptr;
};

}  // namespace process

namespace worker {

// The process backend: GetMonitFd() is the pool process's end of the child's channel; NotifyPool() does
// nothing, since the child's finish message wakes the pool's monitor; IsFree() answers from the flags and
// the backend's state, without the waitpid of IsStop() (a child that ended shows on its channel first).
template <>
bool Worker<process::ChildProc>::IsFree();
template <>
int Worker<process::ChildProc>::GetMonitFd();
template <>
void Worker<process::ChildProc>::NotifyPool();
template <>
pid_t Worker<process::ChildProc>::GetChildPid();
extern template class Worker<process::ChildProc>;

using ProcessWorker = Worker<process::ChildProc>;

}  // namespace worker
}  // namespace zantdaemon

#endif  // ZANTDAEMON_PROCESS_H

// Child-process workers: the channel to a child, the fork, the child's loop and the stop sequence.
#include "process.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "exception.h"
#include "pool/close_fds.h"
#include "core/errno_keeper.h"
#include "core/fd_setup.h"
#include "io/fd_with_bytes.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/process_identity.h"
#include "core/signals.h"
#include "core/unique_fd.h"
#include "core/wait_status.h"
#include "io_utils.h"
#include "worker_pool.h"

namespace zantdaemon {
namespace process {

namespace {

// A status message is written in one go by the child; a reader that waits longer than this for the rest
// of one is looking at a broken or hostile writer (the monitor reads under the backend's lock, which
// every pick of the pool may need).
constexpr time_t kStatusReadTimeoutSeconds = 2;
constexpr useconds_t kStopPollMicros = 1000;
// A new child reports ready within moments; one silent this long is stuck (or dead) and replaced.
constexpr int kReadyTimeoutMillis = 2000;
// How long a child whose channel closed before its ready message may take to become a zombie.
constexpr int kReadyDeathGraceMillis = 50;
constexpr unsigned kKillGroupFailuresBeforeKillChild = 3;
// Failed receives the child tolerates in its life before it ends (the fifth one ends it).
constexpr int kRecvFailuresTolerated = 3;

// The child `pid` has ended by SIGKILL or SIGTERM, or does so within a few milliseconds; it is not reaped
// (WNOWAIT), so that the stop that follows finds it as ever.
bool KilledFromOutside(pid_t pid) {
  ErrnoKeeper keepErrno;
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyDeathGraceMillis);
  for (;;) {
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    if (info.si_pid == pid) {
      return info.si_code == CLD_KILLED && (info.si_status == SIGKILL || info.si_status == SIGTERM);
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(kStopPollMicros);
  }
}

void SetReceiveTimeout(int fd, time_t seconds) {
  struct timeval timeout = {seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

}  // namespace

// ---- closing a new child's descriptors ----

namespace internal {

bool CloseRangeExcept(int keep) {
#ifdef SYS_close_range
  constexpr unsigned kLast = ~0U;
  if (keep < 0) return syscall(SYS_close_range, 0U, kLast, 0U) == 0;
  unsigned const kept = static_cast<unsigned>(keep);
  if (kept > 0 && syscall(SYS_close_range, 0U, kept - 1, 0U) != 0) return false;
  return syscall(SYS_close_range, kept + 1, kLast, 0U) == 0;
#else
  (void)keep;
  return false;
#endif
}

void CloseEachExcept(int keep) {
  long const limit = sysconf(_SC_OPEN_MAX);
  for (long fd = 0; fd < limit; ++fd) {
    if (fd != keep) close(static_cast<int>(fd));
  }
}

}  // namespace internal

// ---- ProcChannel ----

struct ProcChannel::Ends {
  UniqueFd end[2];
};

ProcChannel::ProcChannel() : ends_(new Ends) {}

ProcChannel::~ProcChannel() = default;

bool ProcChannel::Open() {
  Close();
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  ends_->end[0].reset(fds[0]);
  ends_->end[1].reset(fds[1]);
  return true;
}

void ProcChannel::Close(int end) {
  if (end == 0 || end == 1) ends_->end[end].reset();
}

void ProcChannel::Close() {
  Close(0);
  Close(1);
}

void ProcChannel::Forget(int end) {
  if (end == 0 || end == 1) ends_->end[end].release();
}

int ProcChannel::GetChannel(int end) const {
  return end == 0 || end == 1 ? ends_->end[end].get() : -1;
}

bool ProcChannel::SendFd(int end, int fd) {
  return io::SendFd(GetChannel(end), fd);
}

bool ProcChannel::RecvFd(int end, int& fd) {
  fd = io::RecvFd(GetChannel(end));
  return fd != -1;
}

bool ProcChannel::Send(int end, io::Packet const& packet) {
  return io::PacketWrite(GetChannel(end), packet.data_);
}

bool ProcChannel::Recv(int end, io::Packet& packet) {
  return io::PacketRead(GetChannel(end), packet.data_);
}

// ---- ChildProc ----

volatile sig_atomic_t ChildProc::blStop = 0;
volatile sig_atomic_t ChildProc::inTask = 0;

// The watch of the current task's peer. The epoll set holds the connection without keeping it open: the
// kernel drops a registration when the last descriptor of its connection is closed, which is the child's
// once the pool process has closed its own. One-shot, so that a registration the child keeps (a handler
// that kept a copy of its descriptor) reports at most once; each event carries the serial of its task.
struct ChildProc::PeerWatch {
  UniqueFd epoll;
  std::uint64_t serial = 0;  // of the last task handed over
  bool gone = false;         // its peer hung up
};

ChildProc::ChildProc(worker::WorkerBase* worker)
    : pid_(0), status_(ProcessInit), worker_(worker), peer_(new PeerWatch), monit_fd_(-1) {
  if (0 != pthread_mutex_init(&mutex_, nullptr)) {
    ZD_LOG_CHECK("(0 != pthread_mutex_init(&mutex_, nullptr))");
    throw SystemErrorException("Failed to init pthread mutex");
  }
}

ChildProc::~ChildProc() {
  Stop();
  pthread_mutex_destroy(&mutex_);
}

bool ChildProc::Start() {
  thread::MutexLock lock(&mutex_);
  return StartLocked(false);
}

bool ChildProc::StartLocked(bool retried) {
  ProcessStatus status = status_.load();
  if (status != ProcessInit && status != ProcessStopped) return true;
  if (!channel_.Open()) {
    ZD_LOG_ERROR("Failed to open socket channel");
    return false;
  }
  SetReceiveTimeout(channel_.GetChannel(1), kStatusReadTimeoutSeconds);
  child_wrapper_ = worker_->GetWorkerFuncWrapper();

  // Every signal stays blocked across the fork: the child must not run the pool process's handlers
  // (the daemon's SIGTERM handler would remove its pid file) before it has installed its own.
  pid_t pid;
  int forkErrno;
  {
    signals::ScopedSignalMask blockAll(SIG_SETMASK, signals::AllSignals());
    pid_t const pool = getpid();
    pid = log::ForkOutsideLogging();
    if (pid == 0) BecomeChild(pool);  // never returns
    forkErrno = errno;
  }
  child_wrapper_.reset();

  if (pid == -1) {
    channel_.Close();
    errno = forkErrno;
    ZD_LOG_ERROR("fork child fail");
    return false;
  }
  channel_.Close(0);
  {
    ErrnoKeeper keepErrno;
    peer_->epoll = io::NewEpoll();  // the child's tasks' watch lives as long as the child
  }
  pid_.store(pid);
  status_.store(ProcessWaiting);
  started_ = std::chrono::steady_clock::now();
  if (!AwaitReady()) {
    // Dead already, or stuck before its loop (on a lock inherited from the pool process): replaced.
    bool const killed = KilledFromOutside(pid);
    errno = 0;
    ZD_LOG_ERROR("worker child %d did not report ready, stopping it", static_cast<int>(pid));
    StopLocked();
    // A kill from outside (a kill storm, an operator) says nothing of the start: once more at once.
    if (killed && !retried) return StartLocked(true);
    if (!killed && worker_->GetPool() != nullptr) worker_->GetPool()->WorkerEnded(started_);
    return false;
  }
  monit_fd_.store(channel_.GetChannel(1));
  return true;
}

bool ChildProc::AwaitReady() {
  ErrnoKeeper keepErrno;
  struct pollfd ready = {channel_.GetChannel(1), POLLIN, 0};
  int n;
  do {
    n = poll(&ready, 1, kReadyTimeoutMillis);
  } while (n < 0 && errno == EINTR);
  if (n != 1 || (ready.revents & POLLIN) == 0) return false;
  std::string message;
  return io::PacketRead(ready.fd, message) && message == kReadyMessage;
}

namespace {

// An exception that escapes the child's loop ends the child (std::terminate) instead of unwinding into
// the copy of the pool process's stack that the child inherited.
void RunChildLoop(ChildProc* child) noexcept {
  child->Run();
}

}  // namespace

void ChildProc::BecomeChild(pid_t pool) {
  // First of all: the pool process's other descriptors (queued connections, one in the middle of its
  // hand-over, other children's channels) must not be kept open by this child after their owners close
  // them, not even while it waits on a lock below.
  CloseFds();
  setsid();  // leader of a new process group, which Stop() signals as a whole
  identity::NameProcess("worker");
  // A child must not outlive its pool process: SIGTERM when the forking thread's process goes, and the
  // test after it in case the pool process went before the request was made.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != pool) _exit(0);
  // Reset while every signal is still blocked: a SIGTERM that comes once the handler is in place is
  // never lost.
  blStop = 0;
  SetSigHandler();
  signals::UnblockSignals(signals::AllSignals());
  RunChildLoop(this);
  _exit(0);
}

void ChildProc::Run() {
  // The probe: setlogmask takes syslog's lock. Were the lock held by a thread of the pool process at
  // the fork, the child would stop here, report nothing, and the pool process would replace it.
  setlogmask(0);
  ZD_LOG_DEBUG("child %u started", static_cast<unsigned>(getpid()));
  SetSigHandler();
  if (!channel_.Send(0, io::Packet(kReadyMessage))) return;
  struct pollfd channel = {channel_.GetChannel(0), POLLIN, 0};
  io::Packet const finish;  // the empty frame: kFinishMessage, read in one call
  int failures = 0;
  for (;;) {
    if (blStop) break;
    // A poll, then the receive: waiting in recvmsg itself measured dearer (about one more wake-up per
    // task). A signal ends the wait (no SA_RESTART).
    int ready = poll(&channel, 1, -1);
    if (blStop) break;
    if (ready <= 0) {
      ZD_LOG_ERROR("Failed to select");
      break;
    }
    // The connection and the time it was queued, in one message (ChildProc::Exec).
    std::int64_t acceptedNs = 0;
    int const fd = io::RecvFdWithBytes(channel_.GetChannel(0), &acceptedNs, sizeof acceptedNs);
    bool const received = fd != -1;
    UniqueFd task(fd);
    if (received) worker_->SetTaskAcceptedNs(acceptedNs);  // this child's copy, for WorkerData
    if (blStop) break;
    if (!received) {
      if (failures > kRecvFailuresTolerated) {
        ZD_LOG_DEBUG("Failed to recv fd from channel");
        break;
      }
      ++failures;
      continue;
    }
    RunTask(task, finish);
  }
}

void ChildProc::RunTask(UniqueFd& task, io::Packet const& finish) {
  std::shared_ptr<WorkerFuncWrapper> wrapper = child_wrapper_;
  int const fd = task.get();
  if (wrapper) {
    ZD_LOG_DEBUG("process worker [%zd(%u)] do task [%d]", static_cast<ssize_t>(worker_->GetId()),
                 static_cast<unsigned>(getpid()), fd);
    WorkerData data(fd, channel_.GetChannel(0), worker_);
    child_task_ = &task;
    inTask = 1;  // SIGTERM and SIGINT at their default actions (KillHandler), without a system call
    bool const ok = wrapper->DoTaskCaught(data, ", terminating");
    inTask = 0;
    child_task_ = nullptr;
    // No finish message after a throw: the pool sees the channel close and replaces this child (the
    // exit closes the descriptor).
    if (!ok) _exit(1);
  }
  channel_.Send(0, finish);
  // The caller's owner closes the descriptor.
}

void ChildProc::CloseTaskFd(int fd) {
  if (child_task_ != nullptr && fd != -1 && child_task_->get() == fd) child_task_->reset();
}

void ChildProc::Exec(int fd) {
  UniqueFd task(fd);
  {
    thread::MutexLock lock(&mutex_);
    std::int64_t const acceptedNs = worker_->GetTaskAcceptedNs();  // set by the dispatcher or the taker
    if (io::SendFdWithBytes(channel_.GetChannel(1), task.get(), &acceptedNs, sizeof acceptedNs)) {
      WatchPeer(task.get());
      return;  // the child has its copy; the pool process's is closed on the way out
    }
    ZD_LOG_CHECK("!channel_.SendFd(1, fd)");
    // No child will ever answer for it: closed at once, so the client is not left waiting.
    if (status_.load() != ProcessWaiting) return;
  }
  // The child went just now (the monitor will find it): the connection is served by another worker. The
  // backend's lock is released first, since the dispatcher's lock comes before it.
  worker_->ReturnQueuedTask(task.release());
}

void ChildProc::WatchPeer(int fd) {
  PeerWatch& watch = *peer_;
  ++watch.serial;
  watch.gone = false;
  if (!watch.epoll) return;  // no watch: the peer counts as present
  ErrnoKeeper keepErrno;
  struct epoll_event event = {};
  event.events = EPOLLRDHUP | EPOLLONESHOT;  // EPOLLHUP and EPOLLERR are always reported
  event.data.u64 = watch.serial;
  epoll_ctl(watch.epoll.get(), EPOLL_CTL_ADD, fd, &event);
}

bool ChildProc::Stop() {
  thread::MutexLock lock(&mutex_);
  return StopLocked();
}

bool ChildProc::StopLocked() {
  ErrnoKeeper keepErrno;
  pid_t const pid = pid_.load();
  ProcessStatus status = status_.load();
  if (status == ProcessStopped || status == ProcessInit || pid == 0) return true;
  ZD_LOG_DEBUG("stop child process [%u], %u", static_cast<unsigned>(pid), static_cast<unsigned>(getpid()));
  if (kill(-pid, SIGTERM) == -1) ZD_LOG_DEBUG("kill child fail %u", static_cast<unsigned>(pid));
  usleep(kStopPollMicros);
  unsigned failures = 0;
  // Any result but 0 (reaped, or no such child any more) ends the wait.
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    ZD_LOG_DEBUG("force kill child [%u]", static_cast<unsigned>(pid));
    if (kill(-pid, SIGKILL) == -1) {
      ++failures;
      sleep(1);
      if (failures == kKillGroupFailuresBeforeKillChild && kill(pid, SIGKILL) == -1) {
        ZD_LOG_ERROR("failed to kill child process group [%u]", static_cast<unsigned>(pid));
        break;
      }
    }
    usleep(kStopPollMicros);
  }
  monit_fd_.store(-1);
  channel_.Close(1);
  peer_->epoll.reset();
  pid_.store(0);
  status_.store(ProcessStopped);
  return true;
}

// Asked by IsStop() (the monitor's ticks, recounts): the test takes no lock, and only a child found
// ended leads to the lock and the stop. A concurrent stop or restart may have reaped the child first
// (then this waitpid finds nothing) or replaced it (then the stop is not repeated on the new one).
bool ChildProc::ReapIfEnded() {
  pid_t const pid = pid_.load();
  if (pid <= 0) return false;  // waitpid(0, ...) would reap any child of the process group
  int status = 0;
  {
    ErrnoKeeper keepErrno;
    if (waitpid(pid, &status, WNOHANG) <= 0) return false;
  }
  thread::MutexLock lock(&mutex_);
  if (pid_.load() == pid) {
    ChildEnded(pid, status);
    StopLocked();
  }
  return true;
}

bool ChildProc::ReapEnded(std::chrono::milliseconds grace) {
  thread::MutexLock lock(&mutex_);
  pid_t const pid = pid_.load();
  if (pid <= 0) return false;
  ErrnoKeeper keepErrno;
  auto const deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  pid_t reaped;
  while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    usleep(kStopPollMicros);
  }
  ssize_t const id = static_cast<ssize_t>(worker_->GetId());
  errno = 0;
  if (reaped != pid) {  // still running (the caller stops it), or reaped by another thread
    if (reaped == 0) ZD_LOG_ERROR("worker[%zd] child %d still runs with its channel closed", id, static_cast<int>(pid));
    return false;
  }
  ChildEnded(pid, status);
  StopLocked();
  return true;
}

void ChildProc::ChildEnded(pid_t pid, int status) {
  ErrnoKeeper keepErrno;
  errno = 0;
  ssize_t const id = static_cast<ssize_t>(worker_->GetId());
  if (WIFSIGNALED(status)) {
    ZD_LOG_ERROR("worker[%zd] child %d exited with signal %d%s", id, static_cast<int>(pid), WTERMSIG(status),
                 WCOREDUMP(status) ? " - core dumped" : "");
  } else {
    ZD_LOG_ERROR("worker[%zd] child %d exited with code %d", id, static_cast<int>(pid), WEXITSTATUS(status));
  }
  // In words, what the numbers above (and the monitor's "is crash" line with its poll events) do not
  // tell at a glance: a signal from outside, a crash or an exit.
  ZD_LOG_ERROR("worker[%zd] child %d ended: %s", id, static_cast<int>(pid), DescribeWaitStatus(status).c_str());
  // A child killed from outside says nothing of the next one: under a kill storm the pool stays whole.
  if (worker_->GetPool() != nullptr && !EndedFromOutside(status)) worker_->GetPool()->WorkerEnded(started_);
}

bool ChildProc::IsBusy() {
  return status_.load() != ProcessWaiting;
}

bool ChildProc::IsStop() {
  if (status_.load() == ProcessStopped) return true;
  if (ReapIfEnded()) return status_.load() == ProcessStopped;
  return false;
}

bool ChildProc::IsSocketAlive() {
  thread::MutexLock lock(&mutex_);
  PeerWatch& watch = *peer_;
  if (watch.gone || !watch.epoll) return !watch.gone;
  ErrnoKeeper keepErrno;
  struct epoll_event events[4];
  int n;
  // Events of earlier tasks' registrations (one each at most) are read and dropped on the way.
  while ((n = epoll_wait(watch.epoll.get(), events, 4, 0)) > 0) {
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == watch.serial) watch.gone = true;
    }
  }
  return !watch.gone;
}

int ChildProc::GetChannel(int end) const {
  if (end == 1) return monit_fd_.load();
  thread::MutexLock lock(&mutex_);
  return channel_.GetChannel(end);
}

StatusRead ChildProc::ReadStatusMessage(pid_t child, short revents, std::string& text) {
  thread::MutexLock lock(&mutex_);
  int const fd = channel_.GetChannel(1);
  // Another child's channel now, or none: what the poll saw is gone with the child it belonged to. The
  // monitor is the channel's only reader, so what the poll saw of this one is still there.
  if (fd < 0 || child == 0 || pid_.load() != child) return StatusRead::kNothing;
  // Without POLLIN there is nothing to read, even with POLLERR or POLLHUP set.
  if ((revents & POLLIN) == 0) return StatusRead::kNothing;
  if ((revents & (POLLERR | POLLHUP)) != 0) return StatusRead::kBroken;
  if (!io::PacketRead(fd, text)) return StatusRead::kUnreadable;
  if (text.empty()) text = kFinishMessage;  // the child's finish, its header alone
  return StatusRead::kMessage;
}

void ChildProc::CloseFds() {
  ErrnoKeeper keepErrno;  // closing numbers that are not open fails, and that is no error of the child
  int const keep = channel_.GetChannel(0);
  if (!internal::CloseRangeExcept(keep)) internal::CloseEachExcept(keep);
  channel_.Forget(1);  // closed with the rest
}

// No SA_RESTART: a signal must end the child's wait in poll.
void ChildProc::SetSigHandler() {
  signals::SetDisposition(SIGPIPE, SIG_IGN);
  signals::SetDisposition(SIGTERM, &ChildProc::KillHandler);
  signals::SetDisposition(SIGINT, &ChildProc::KillHandler);
}

void ChildProc::KillHandler(int sig) {
  if (inTask) {
    // The task runs with the default actions: the signal, blocked while this handler runs, comes again
    // as soon as it returns and ends the child as SIG_DFL does. Switching the dispositions around every
    // task cost five system calls per task; this costs none until a signal comes.
    ErrnoKeeper keepErrno;
    signals::SetDisposition(sig, SIG_DFL);
    raise(sig);
    return;
  }
  if (sig == SIGTERM) blStop = 1;
}

}  // namespace process
}  // namespace zantdaemon

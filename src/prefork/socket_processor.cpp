// The prefork child: its signals and wait set, the accept with its bounds and pauses, the task's
// bookkeeping in the scoreboard, and its ways out (quota, recycling, graceful exit, no descriptor left).
#include "socket_processor.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/fd_setup.h"
#include "core/growing_pause.h"
#include "core/own_pid.h"
#include "core/recycling.h"
#include "core/resource_guard.h"
#include "core/signals.h"
#include "prefork/spm_data_private.h"
#include "prefork/spm_log.h"
#include "prefork/spm_recycle_request.h"
#include "core/status_counters.h"
#include "core/task_quota.h"
#include "core/unique_fd.h"

namespace zantdaemon {

namespace {

// Cleared by a graceful-exit request (SIGUSR2): the child finishes its current task, if any, and exits.
// The SIGUSR2 handler is the only signal handler that writes it; once SIGUSR2 is held for good the loop
// clears it when it finds the request pending.
volatile sig_atomic_t keepRunning = 0;

// The quota a child presents when task_per_worker is 0 (no limit): every task sees 2, so a handler's
// SetTaskPerWorker(0 or 1) still ends the child after its task.
constexpr unsigned long kUnlimitedTaskCount = 2;

// Exit status of a child that stopped because the application's handler failed it; the master reaps it
// and forks a replacement.
constexpr int kHandlerFailureExitStatus = 1;

void OnGracefulExitSignal(int) {
  keepRunning = 0;
}

// No SA_RESTART: SIGUSR2 must interrupt a blocking accept or epoll_wait.
bool InstallGracefulExitHandler() {
  return signals::SetDisposition(SIGUSR2, OnGracefulExitSignal);
}

bool SetCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  return flags != -1 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != -1;
}

bool IsAcceptRaceOrAbortedPeer(int error) {
  return error == EPROTO || error == ECONNABORTED || error == EAGAIN || error == EWOULDBLOCK;
}

// Shortages of the whole system that pass by themselves.
bool IsSystemShortage(int error) {
  return error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Pauses of a child's accept while the system is short of descriptors or memory.
constexpr GrowingPause::Duration kAcceptPauseFirst{10};
constexpr GrowingPause::Duration kAcceptPauseLongest{1000};

// The most connections a child that was asked to leave still takes from the queue (the listening
// backlog of a socket the manager makes): a stop makes the socket take no new ones first, so the queue
// only shrinks then; after a reload or a retirement the other children serve on and the bound keeps a
// child under a steady stream from staying for long.
constexpr unsigned kMostTakenWhenLeaving = 1024;
// A child asks the master for its replacement this many tasks (by its figure's growth per task) ahead of
// max_worker_memory, so that the replacement accepts before the child stops; over the limit, it serves
// on for kMostTasksPastLimit at most until the master replaces it.
constexpr uint64_t kAskAheadTasks = 16;
constexpr uint64_t kMostTasksPastLimit = 8;

// How long a child whose accept found the socket no longer listening waits for the request to leave
// that a stopping manager sends right after.
constexpr std::chrono::milliseconds kStopRequestWait{1000};

bool IsStopRequest(int error) {
  return error == EINTR && !keepRunning;
}

bool SameTime(struct timeval const& a, struct timeval const& b) {
  return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

// Which socket time-outs a connection accepted on a listening descriptor must get set, and whether it
// must be seen to send within first_byte_timeout before it is served.
struct TimeoutNeeds {
  bool receive;
  bool send;
  bool firstByte = false;
  // How long the listening socket holds each connection back until its first bytes (TCP_DEFER_ACCEPT,
  // seconds; the manager's own socket: at least first_byte_timeout): one that comes without them has
  // been silent that long already.
  unsigned long deferral = 0;
};

// Whether a connection accepted on listenFd must get each time-out set: a TCP connection starts with the
// listening socket's time-outs (the kernel copies them), a unix one with none (0). When that cannot be
// learnt, both are set. A TCP connection waits for its first byte when firstByteTimeout is set.
TimeoutNeeds LearnTimeoutNeeds(int listenFd, struct timeval const& wanted, unsigned long firstByteTimeout) {
  struct sockaddr_storage address;
  socklen_t length = sizeof address;
  TimeoutNeeds needs{true, true};
  if (getsockname(listenFd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) return needs;
  needs.firstByte = address.ss_family == AF_INET && firstByteTimeout != 0;
  int deferral = 0;
  socklen_t size = sizeof deferral;
  if (needs.firstByte && getsockopt(listenFd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferral, &size) == 0 && deferral > 0)
    needs.deferral = static_cast<unsigned long>(deferral);
  struct timeval receive = {0, 0};
  struct timeval send = {0, 0};
  if (address.ss_family != AF_UNIX) {
    socklen_t size = sizeof receive;
    if (getsockopt(listenFd, SOL_SOCKET, SO_RCVTIMEO, &receive, &size) != 0) return needs;
    size = sizeof send;
    if (getsockopt(listenFd, SOL_SOCKET, SO_SNDTIMEO, &send, &size) != 0) return needs;
  }
  needs.receive = !SameTime(receive, wanted);
  needs.send = !SameTime(send, wanted);
  errno = 0;
  return needs;
}

// How long a blocking accept on the single listening descriptor may wait before the child looks at its
// signals: the longest a SIGUSR2 held during such an accept waits (the child sleeps in its wait set, which
// SIGUSR2 wakes, whenever an accept has found nothing for this long).
constexpr struct timeval kAcceptBound = {0, 10000};

bool IsNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags != -1 && (flags & O_NONBLOCK) != 0;
}

// False when the connection fd sent nothing within `seconds` more. A connection that has bytes (or has
// ended) is served at once, after one look that does not wait. Behind a deferring listening socket the
// kernel hands a connection over before its first bytes only once the deferral has passed: a silent one
// has waited that long already, and only the rest of first_byte_timeout is left (none behind the
// manager's own socket).
bool FirstByteArrives(int fd, unsigned long seconds) {
  char byte;
  errno = 0;
  if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
    errno = 0;
    return true;  // bytes, the end of the stream or an error: the handler sees it
  }
  errno = 0;
  if (seconds == 0) return false;
  struct pollfd wait = {fd, POLLIN, 0};
  int const limitMs = seconds > static_cast<unsigned long>(INT_MAX / 1000) ? INT_MAX : static_cast<int>(seconds * 1000);
  int const ready = poll(&wait, 1, limitMs);
  errno = 0;
  return ready != 0;  // an interrupted wait hands the connection over, as without the setting
}

// The mask held around a hold of a record's token (every catchable signal, the previous mask back at the
// scope's end) could not be set: logged, and the update goes on, as SIGKILL could always strike.
void LogUnlessBlocked(signals::ScopedSignalMask const& mask) {
  if (!mask.IsActive()) ZD_LOG_ERROR("Failed to sigprocmask");
}

// True when a SIGUSR2, held blocked, waits to be taken.
bool GracefulExitPending() {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, SIGUSR2) == 1;
}

}  // namespace

// ---- SignalBlocker ----

SignalBlocker::SignalBlocker() : active_(false) {
  errno = 0;
  sigemptyset(&restoreMask_);
  sigemptyset(&blockSet_);
  if (sigfillset(&blockSet_) != 0) {
    ZD_LOG_ERROR("Failed to sigfillset");
    return;
  }
  Block();
}

SignalBlocker::SignalBlocker(int signo) : active_(false) {
  errno = 0;
  sigemptyset(&restoreMask_);
  sigemptyset(&blockSet_);
  if (sigaddset(&blockSet_, signo) != 0) {
    ZD_LOG_ERROR("Failed to sigaddset");
    return;
  }
  Block();
}

void SignalBlocker::Block() {
  if (sigprocmask(SIG_BLOCK, &blockSet_, &restoreMask_) != 0) {
    ZD_LOG_ERROR("Failed to sigprocmask");
    return;
  }
  active_ = true;
}

SignalBlocker::~SignalBlocker() {
  if (active_ && sigprocmask(SIG_SETMASK, &restoreMask_, nullptr) != 0) ZD_LOG_ERROR("Failed to sigprocmask");
}

// ---- SocketProcessor ----

// What the child's loop keeps besides the fields the manager hands over: the process's own descriptors
// (made by the set-up in the child, closed with the processor) and the state between tasks.
struct SocketProcessor::Loop {
  // The record's owner, read from the record until it is set (the child writes it right after fork,
  // the master clears it only once the child is reaped): a status change asks no shared memory for it.
  int RecordPid(ProcessScoreBoard const& record) {
    if (recordPid == 0) recordPid = record.GetPid();
    return recordPid;
  }

  int recordPid = 0;

  // The record's status as this child last wrote it, read from the record only before the first change
  // (the master's PROCESS_STARTING): the child is the only writer while it lives, and the line the record
  // shares with the other records need not be read before each change.
  bool WasIdle(ProcessScoreBoard const& record) {
    if (!statusKnown) {
      idle = record.IsIdle();
      statusKnown = true;
    }
    return idle;
  }
  void Wrote(PROCESS_STATUS status) { idle = IsIdleStatus(status); }

  bool statusKnown = false;
  bool idle = false;
  sigset_t const gracefulExit = signals::SignalSet({SIGUSR2});
  UniqueFd signalFd;  // readable while a SIGUSR2 is pending
  UniqueFd waitSet;   // epoll over the listening descriptors (exclusive wake-ups) and signalFd
  std::vector<struct epoll_event> events;
  int soleListenFd = -1;     // the listening descriptor when there is one: accepted on before any wait
  std::unordered_map<int, TimeoutNeeds> timeoutNeeds;  // per listening descriptor, learnt at its first accept
  GrowingPause acceptPause{kAcceptPauseFirst, kAcceptPauseLongest};
  unsigned takenWhenLeaving = 0;  // connections taken from the queue since the child was asked to leave
  UniqueFd reserve;  // a spare descriptor, given up to log when the table is full
  // max_worker_memory: when the child reads its own figure (core/recycling.h); null when off.
  std::unique_ptr<recycling::MemoryCheckSchedule> memorySchedule;
  unsigned long quota = 0;  // task_per_worker as drawn for this child (0: no limit)
  uint64_t memoryLimit = 0;
  uint64_t served = 0;
  uint64_t overMemorySince = 0;    // the task count at which the figure was over max_worker_memory; 0: not yet
  bool askedForMemory = false;     // this child asked for its replacement (max_worker_memory)
  bool toldMasterAccepting = false;  // TellMasterAccepting has run
};

// One accept's outcome: a connection (with the handler of the listening descriptor it came from, once
// the loop has looked it up); one closed unserved (its socket options failed, or it stayed silent: logged
// or counted) after which the loop looks again; a failed accept (errno says why); or the end of accepting
// (the child must stop).
struct SocketProcessor::Accepted {
  enum class Kind { kConnection, kRetry, kFailed, kStop };
  static Accepted Of(Kind kind) { return Accepted{kind, UniqueFd(), TaskHandler()}; }

  Kind kind;
  UniqueFd fd;
  TaskHandler handler;
};

SocketProcessor::SocketProcessor(DaemonConfig const& config, int taskEpollFd, HandlerMap const& handlers,
                                 GlobalScoreBoard* globalRecord, ProcessScoreBoard* ownRecord)
    : config_(config),
      taskEpollFd_(taskEpollFd),
      handlers_(handlers),
      globalRecord_(globalRecord),
      ownRecord_(ownRecord),
      remainTasks_(0),
      loop_(new Loop) {}

SocketProcessor::~SocketProcessor() = default;

void SocketProcessor::Count(StatusCounter counter) {
  if (counters_ != nullptr) counters_->Add(counter);
}

unsigned long SocketProcessor::ConfiguredQuota() const {
  return DrawTaskQuota(config_.GetTaskPerWorker(), config_.GetTaskPerWorkerJitter());
}

bool SocketProcessor::SetUpSignals() {
  // SIGPIPE stays ignored: a client that hangs up before the reply makes the handler's write fail with
  // EPIPE instead of ending the child (any client could otherwise make the master fork once a request).
  static int const defaultSignals[] = {SIGTERM, SIGINT, SIGUSR1, SIGCHLD, SIGPIPE, SIGQUIT, SIGHUP};
  for (int signo : defaultSignals) {
    if (!signals::SetDisposition(signo, signo == SIGPIPE ? SIG_IGN : SIG_DFL)) {
      ZD_LOG_ERROR("Failed to sigaction");
      return false;
    }
  }
  if (!InstallGracefulExitHandler()) {
    ZD_LOG_ERROR("Failed to sigaction");
    return false;
  }
  // The master's blocked set is inherited; from here on the child takes signals normally, and a SIGUSR2
  // sent while it was still blocked is delivered now. Plain calls, no scoped mask: the mask set here is
  // the child's for the rest of its life (it ends with _exit), nothing ever restores an earlier one.
  sigset_t all;
  if (sigfillset(&all) != 0) {
    ZD_LOG_ERROR("Failed to sigfillset");
    return false;
  }
  if (sigprocmask(SIG_UNBLOCK, &all, nullptr) != 0) {
    ZD_LOG_ERROR("Failed to sigprocmask");
    return false;
  }
  // Then SIGUSR2 is held for the rest of the child's life: a task is never interrupted by it, and the
  // loop takes a request from the pending set (after a task) or from the signalfd (while it waits), so no
  // mask is switched and no handler installed again per task.
  if (sigprocmask(SIG_BLOCK, &loop_->gracefulExit, nullptr) != 0) {
    ZD_LOG_ERROR("Failed to sigprocmask");
    return false;
  }
  loop_->signalFd.reset(signalfd(-1, &loop_->gracefulExit, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!loop_->signalFd) {
    ZD_LOG_ERROR("Failed to signalfd");
    return false;
  }
  return true;
}

void SocketProcessor::MarkDescriptorsCloseOnExec() {
  for (auto const& entry : handlers_)
    if (!SetCloseOnExec(entry.first)) ZD_LOG_ERROR("Failed to set FD_CLOEXEC for listen fd");
  if (taskEpollFd_ != -1 && !SetCloseOnExec(taskEpollFd_)) ZD_LOG_ERROR("Failed to set FD_CLOEXEC for epoll fd");
}

bool SocketProcessor::SetUpWaitSet() {
  Loop& loop = *loop_;
  loop.waitSet = io::NewEpoll();
  if (!loop.waitSet) {
    ZD_LOG_ERROR("Failed to create epoll");
    return false;
  }
  struct epoll_event event;
  memset(&event, 0, sizeof event);
  event.events = EPOLLIN;
  event.data.fd = loop.signalFd.get();
  if (epoll_ctl(loop.waitSet.get(), EPOLL_CTL_ADD, loop.signalFd.get(), &event) != 0) {
    ZD_LOG_ERROR("Failed to create epoll_ctl");
    return false;
  }
  for (auto const& entry : handlers_) {
    // One idle child woken per connection, not every child waiting (EPOLLEXCLUSIVE; kernels before 4.5
    // refuse the flag, and every waiting child is woken there).
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.fd = entry.first;
    if (epoll_ctl(loop.waitSet.get(), EPOLL_CTL_ADD, entry.first, &event) != 0) {
      event.events = EPOLLIN;
      if (errno != EINVAL || epoll_ctl(loop.waitSet.get(), EPOLL_CTL_ADD, entry.first, &event) != 0) {
        ZD_LOG_ERROR("Failed to create epoll_ctl");
        return false;
      }
    }
  }
  loop.events.resize(handlers_.size() + 1);
  if (handlers_.size() == 1) loop.soleListenFd = handlers_.begin()->first;
  // The single descriptor keeps its blocking mode (the application's). The child accepts on it first,
  // sleeping in the kernel's accept as long as connections follow each other, and goes to its wait set
  // only when an accept found nothing for kAcceptBound: with SIGUSR2 held, an accept must not block
  // without a limit (another child may have taken the connection its wait set announced).
  bool const boundedAccept = loop.soleListenFd != -1 && !IsNonBlocking(loop.soleListenFd);
  if (boundedAccept &&
      setsockopt(loop.soleListenFd, SOL_SOCKET, SO_RCVTIMEO, &kAcceptBound, sizeof kAcceptBound) != 0) {
    ZD_LOG_ERROR("Failed to set socket recv timeout");
    return false;
  }
  errno = 0;
  return true;
}

void SocketProcessor::Run() {
  ZD_LOG_TRACE("child %d set signal mask", OwnPid());
  keepRunning = 1;
  if (!SetUp()) return;
  StartServing();
  while (ServeNext()) {
  }
  ExitNormally();
}

bool SocketProcessor::SetUp() {
  if (!SetUpSignals()) return false;
  MarkDescriptorsCloseOnExec();
  if (!SetUpWaitSet()) return false;
  // Kept for the day the application has filled the descriptor table (see LeaveOutOfDescriptors).
  loop_->reserve.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return true;
}

void SocketProcessor::StartServing() {
  Loop& loop = *loop_;
  loop.quota = ConfiguredQuota();
  remainTasks_ = loop.quota != 0 ? loop.quota : kUnlimitedTaskCount;
  loop.memoryLimit = config_.GetMaxWorkerMemory();
  if (loop.memoryLimit != 0) loop.memorySchedule.reset(new recycling::MemoryCheckSchedule(loop.memoryLimit));
  if (!keepRunning && ListenersWithQueuedConnections().empty()) ExitNormally();
  ZD_LOG_TRACE("child %d init data, remain life is %zu", OwnPid(),
               static_cast<size_t>(loop.quota != 0 ? remainTasks_ : 0));
}

bool SocketProcessor::ServeNext() {
  unsigned long const quota = loop_->quota;
  auto task = std::make_shared<SPMWorkerDataPrivate>();
  task->workerTimeout = config_.GetWorkerTimeout();
  task->taskPerWorker = quota != 0 ? remainTasks_ : kUnlimitedTaskCount;
  task->timeoutSetter = [this](long seconds) { return SetTimeoutForWorker(seconds); };
  SPMWorkerData data(task);

  ZD_LOG_TRACE("child %d start accept", OwnPid());
  // The master enforces the configured limit on the coming task unless the handler changes it.
  PrepareForAccept(task->workerTimeout);
  if (!loop_->toldMasterAccepting) TellMasterAccepting();
  Accepted accepted = AcceptNext();
  if (accepted.kind != Accepted::Kind::kConnection) return false;
  task->taskFd = std::move(accepted.fd);
  ServeTask(*task, data, accepted.handler);
  return KeepServing();
}

void SocketProcessor::ServeTask(SPMWorkerDataPrivate& task, SPMWorkerData& data, TaskHandler const& handler) {
  if (!handler) {
    errno = 0;
    ZD_LOG_ERROR("No task handler for the accepted connection, terminating");
    AbandonTask(task);
  }
  BeginTask();
  ZD_LOG_TRACE("child %d start running task", OwnPid());
  try {
    handler(data);
  } catch (std::exception const& e) {
    errno = 0;
    ZD_LOG_ERROR("Task handler threw: %s, terminating", e.what());
    AbandonTask(task);
  } catch (...) {
    errno = 0;
    ZD_LOG_ERROR("Task handler threw a non-standard exception, terminating");
    AbandonTask(task);
  }
  EndTask();  // a SIGUSR2 that came during the task is taken here
  Count(kTasksCompleted);
  ZD_LOG_TRACE("child %d start finish task", OwnPid());
  remainTasks_ = task.taskPerWorker == 0 ? 0 : task.taskPerWorker - 1;
  // Closed now unless the handler did: a copy of the task's handle that the handler kept holds no
  // connection.
  task.taskFd.reset();
}

bool SocketProcessor::KeepServing() {
  // Asked to leave, the child takes what is queued before it goes (AcceptQueued): when a stop made the
  // socket take no new connection, the last child's close resets none. Leaving on its own account (the
  // quota, max_worker_memory), it waits for its replacement first.
  if (!keepRunning && (remainTasks_ == 0 || ListenersWithQueuedConnections().empty())) {
    NoteMemoryAtLeaving();
    return false;
  }
  if (keepRunning && remainTasks_ == 0) LeaveToBeReplaced(kReplacedQuota);
  if (keepRunning && loop_->memorySchedule && OverMemoryLimit(++loop_->served)) LeaveToBeReplaced(kReplacedMemory);
  ZD_LOG_TRACE("child %d init data, remain life is %zu", OwnPid(),
               static_cast<size_t>(loop_->quota != 0 ? remainTasks_ : 0));
  return true;
}

void SocketProcessor::AbandonTask(SPMWorkerDataPrivate& task) {
  task.taskFd.reset();
  SetStatus(PROCESS_EXITING, false);
  _exit(kHandlerFailureExitStatus);
}

bool SocketProcessor::OverMemoryLimit(uint64_t served) {
  Loop& loop = *loop_;
  recycling::MemoryCheckSchedule& schedule = *loop.memorySchedule;
  if (loop.overMemorySince == 0 && schedule.Due(served)) {
    uint64_t const bytes = recycling::AnonymousResidentBytes(0);
    schedule.Note(served, bytes, recycling::MemoryCheckSchedule::Clock::now());
    if (bytes > loop.memoryLimit) {
      ZD_LOG_PLAIN(LOG_NOTICE, "child %d uses %llu bytes, over max_worker_memory %llu: replaced after %llu tasks",
                   OwnPid(), static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(loop.memoryLimit),
                   static_cast<unsigned long long>(served));
      loop.overMemorySince = served;
    } else if (bytes + kAskAheadTasks * schedule.GrowthPerTask() > loop.memoryLimit) {
      AskForMemoryReplacement();
    }
  }
  if (loop.overMemorySince == 0) return false;
  AskForMemoryReplacement();
  // Over the limit, the child stops accepting once the master replaces it (its request taken, at most
  // a bounded number of children at once); until then it serves on rather than leave the pool short,
  // for kMostTasksPastLimit tasks at most: children that leak faster than they can be replaced one by one
  // then leave as they cross.
  if (masterPid_ > 0 && recycle_request::Read(ownRecord_) != recycle_request::kTaken &&
      served - loop.overMemorySince < kMostTasksPastLimit)
    return false;
  NoteMemoryAtLeaving();
  return true;
}

void SocketProcessor::NoteMemoryAtLeaving() const {
  Loop const& loop = *loop_;
  if (loop.askedForMemory && loop.overMemorySince == 0 && BeingReplaced()) {
    uint64_t const bytes = recycling::AnonymousResidentBytes(0);
    if (bytes > loop.memoryLimit) {  // its last task took it over before its next reading
      ZD_LOG_PLAIN(LOG_NOTICE, "child %d uses %llu bytes, over max_worker_memory %llu: replaced after %llu tasks",
                   OwnPid(), static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(loop.memoryLimit),
                   static_cast<unsigned long long>(loop.served));
    } else {
      ZD_LOG_PLAIN(LOG_NOTICE, "child %d uses %llu bytes, near max_worker_memory %llu: replaced ahead of its limit after %llu tasks",
                   OwnPid(), static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(loop.memoryLimit),
                   static_cast<unsigned long long>(loop.served));
    }
    return;
  }
  if (loop.overMemorySince == 0 || loop.served <= loop.overMemorySince) return;
  uint64_t const bytes = recycling::AnonymousResidentBytes(0);
  ZD_LOG_PLAIN(LOG_NOTICE, "child %d uses %llu bytes at leaving: it served %llu tasks past max_worker_memory until the master replaced it",
               OwnPid(), static_cast<unsigned long long>(bytes),
               static_cast<unsigned long long>(loop.served - loop.overMemorySince));
}

void SocketProcessor::TellMasterAccepting() {
  loop_->toldMasterAccepting = true;
  // Only while recycling may wait for it: the child it replaces is let go now rather than at the master's
  // next look.
  bool const recycling = config_.GetTaskPerWorker() != 0 || config_.GetMaxWorkerMemory() != 0 ||
                         config_.GetMaxWorkerMemoryHard() != 0 || config_.GetMaxWorkerLifetime() != 0;
  if (masterPid_ <= 0 || !recycling) return;
  errno = 0;
  (void)kill(masterPid_, SIGUSR2);
  errno = 0;
}

void SocketProcessor::AskForMemoryReplacement() {
  if (masterPid_ <= 0 || ownRecord_ == nullptr || !recycle_request::Ask(ownRecord_, recycle_request::kAskedMemory))
    return;
  loop_->askedForMemory = true;
  ZD_LOG_TRACE("child %d asks to be replaced", OwnPid());
  errno = 0;
  (void)kill(masterPid_, SIGUSR2);  // a recycling pass now rather than at the master's next tick
  errno = 0;
}

bool SocketProcessor::BeingReplaced() const {
  return ownRecord_ != nullptr && recycle_request::Read(ownRecord_) == recycle_request::kTaken;
}

void SocketProcessor::LeaveToBeReplaced(StatusCounter cause) {
  // Counted here unless the master took the request (and counted it) first.
  recycle_request::State asked = recycle_request::kNone;
  if (ownRecord_ == nullptr || recycle_request::Take(ownRecord_, asked)) Count(cause);
  SetStatus(PROCESS_EXITING, false);
  // A recycling pass now rather than at the master's next tick. A master that has gone (its death
  // signal is on the way) is not waited for.
  if (masterPid_ > 0 && kill(masterPid_, SIGUSR2) == 0) {
    struct timespec const bound = {2, 0};
    int got = 0;
    do {
      got = sigtimedwait(&loop_->gracefulExit, nullptr, &bound);
    } while (got < 0 && errno == EINTR);
    if (got < 0) ZD_LOG_TRACE("child %d leaves without the master's word after 2 s", OwnPid());
  }
  errno = 0;
  ExitNormally();
}

void SocketProcessor::ExitNormally() {
  SetStatus(PROCESS_EXITING, false);
  ZD_LOG_TRACE("child %d exit normally, final stat %u", OwnPid(), static_cast<unsigned>(GetStatus()));
  _exit(0);
}

// Sleeps until a listening descriptor is readable (answers it) or a graceful exit is asked for (-1).
int SocketProcessor::WaitForListenFd() {
  Loop& loop = *loop_;
  for (;;) {
    if (!keepRunning) return -1;
    errno = 0;
    int const ready = epoll_wait(loop.waitSet.get(), loop.events.data(), static_cast<int>(loop.events.size()), -1);
    int listenFd = -1;
    for (int i = 0; i < ready; ++i) {
      if (loop.events[i].data.fd == loop.signalFd.get()) {
        keepRunning = 0;  // left pending: the child leaves
        return -1;
      }
      if (listenFd == -1) listenFd = loop.events[i].data.fd;
    }
    if (listenFd != -1) return listenFd;
    if (IsStopRequest(errno)) return -1;
    // A single descriptor's child waits here only in place of a blocking accept, which a stop and
    // continue (SIGSTOP, a debugger attaching) restarts silently; epoll_wait returns EINTR then.
    if (errno == EINTR && loop.soleListenFd != -1) continue;
    ZD_LOG_ERROR("epoll_wait failed");
  }
}

SocketProcessor::Accepted SocketProcessor::AcceptOn(int listenFd, struct timeval const& timeout) {
  // Close-on-exec: a program the task handler starts sees only the descriptors it is given. The peer's
  // address is not asked for: nothing uses it, and the kernel would copy it out on every connection.
  UniqueFd fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) return Accepted::Of(Accepted::Kind::kFailed);
  // Only what differs from what the new connection already has is set (none of the two, over a unix
  // socket without worker_timeout).
  auto& timeoutNeeds = loop_->timeoutNeeds;
  auto needs = timeoutNeeds.find(listenFd);
  // (A bounded accept's TCP listening socket carries kAcceptBound, which is never whole seconds: its
  // connections always get their receive time-out set.)
  if (needs == timeoutNeeds.end()) {
    needs = timeoutNeeds.emplace(listenFd, LearnTimeoutNeeds(listenFd, timeout, config_.GetFirstByteTimeout())).first;
  }
  if (needs->second.receive && setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    ZD_LOG_ERROR("Failed to set socket recv timeout");
    return Accepted::Of(Accepted::Kind::kRetry);
  }
  if (needs->second.send && setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    ZD_LOG_ERROR("Failed to set socket send timeout");
    return Accepted::Of(Accepted::Kind::kRetry);
  }
  // A silent connection holds the child no longer than first_byte_timeout; it is closed unserved.
  unsigned long firstByteTimeout = config_.GetFirstByteTimeout();
  if (guardLevel_ != nullptr && guardLevel_->load(std::memory_order_relaxed) != GuardLevel::kNormal)
    firstByteTimeout = std::max(1ul, firstByteTimeout / 2);
  unsigned long const deferral = needs->second.deferral;
  if (needs->second.firstByte &&
      !FirstByteArrives(fd.get(), firstByteTimeout > deferral ? firstByteTimeout - deferral : 0)) {
    int const number = fd.get();
    fd.reset();
    Count(kConnectionsAccepted);
    Count(kFirstByteTimeouts);
    ZD_LOG_TRACE("connection [%d] sent nothing within %lu s, closed", number, config_.GetFirstByteTimeout());
    return Accepted::Of(Accepted::Kind::kRetry);
  }
  return Accepted{Accepted::Kind::kConnection, std::move(fd), TaskHandler()};
}

std::pair<int, SocketProcessor::TaskHandler> SocketProcessor::Accept() {
  Accepted next = AcceptNext();
  if (next.kind != Accepted::Kind::kConnection) return {-1, TaskHandler()};
  return {next.fd.release(), std::move(next.handler)};
}

SocketProcessor::Accepted SocketProcessor::AcceptNext() {
  struct timeval timeout;
  timeout.tv_sec = static_cast<time_t>(config_.GetWorkerTimeout());
  timeout.tv_usec = 0;
  if (handlers_.empty()) {
    errno = 0;
    ZD_LOG_ERROR("No listen fd to accept on");
    return Accepted::Of(Accepted::Kind::kStop);
  }
  Loop& loop = *loop_;
  // With one listening descriptor the child accepts first and sleeps in its wait set only when nothing
  // came (an accept that is non-blocking, or bounded by kAcceptBound); with several it asks the wait set
  // which one is ready, so that none of them is starved.
  bool wait = loop.soleListenFd == -1;
  for (;;) {
    if (!keepRunning) return AcceptQueued(timeout);
    if (HeldByResourceGuard()) continue;
    errno = 0;
    int const listenFd = wait ? WaitForListenFd() : loop.soleListenFd;
    if (listenFd == -1) return AcceptQueued(timeout);
    // A child that slept in its wait set through a rise of the guard's level looks again before it takes.
    if (HeldByResourceGuard()) continue;
    Accepted accepted = AcceptOn(listenFd, timeout);
    if (accepted.kind == Accepted::Kind::kConnection) {
      loop.acceptPause.Reset();
      Count(kConnectionsAccepted);
      accepted.handler = handlers_[listenFd];
      return accepted;
    }
    if (accepted.kind == Accepted::Kind::kRetry) continue;  // closed unanswered (logged or counted)
    if (!AcceptMayGoOn(wait)) return AcceptQueued(timeout);
  }
}

// After a failed accept (errno says why): true when the loop accepts again (wait: whether it sleeps in
// its wait set first), false once the child was asked to leave.
bool SocketProcessor::AcceptMayGoOn(bool& wait) {
  // Nothing queued, another child took the connection, or the peer gave up before it was accepted.
  if (IsAcceptRaceOrAbortedPeer(errno)) {
    wait = true;
    return true;
  }
  if (IsStopRequest(errno)) return false;
  int const error = errno;
  if (error == EINVAL) {
    // The socket takes no more connections: the manager stops, and its request to leave follows at
    // once. Waited for instead of logged; without it, a second later, the failure is logged.
    if (AwaitGracefulExit(kStopRequestWait)) return true;
    errno = error;
  }
  if (error == EMFILE) LeaveOutOfDescriptors();
  ZD_LOG_ERROR("accept failed");
  Count(kAcceptErrors);
  if (IsSystemShortage(error)) PauseAccepting();
  return true;
}

// Only what is queued now, by a look without waiting (a shut unix socket reads as ready with its queue
// empty: its accept then fails, and the child leaves).
std::vector<int> SocketProcessor::ListenersWithQueuedConnections() const {
  std::vector<int> queued;
  if (loop_->takenWhenLeaving >= kMostTakenWhenLeaving) return queued;
  // A child being replaced leaves the queue to the children that stay and its replacement.
  if (BeingReplaced()) return queued;
  std::vector<struct pollfd> listeners;
  for (auto const& entry : handlers_) listeners.push_back({entry.first, POLLIN, 0});
  if (poll(listeners.data(), listeners.size(), 0) > 0) {
    for (struct pollfd const& listener : listeners)
      if ((listener.revents & POLLIN) != 0) queued.push_back(listener.fd);
  }
  errno = 0;
  return queued;
}

SocketProcessor::Accepted SocketProcessor::AcceptQueued(struct timeval const& timeout) {
  for (int listenFd : ListenersWithQueuedConnections()) {
    Accepted accepted = AcceptOn(listenFd, timeout);
    // Taken by another child, or closed unanswered (logged).
    if (accepted.kind != Accepted::Kind::kConnection) continue;
    ++loop_->takenWhenLeaving;
    Count(kConnectionsAccepted);
    accepted.handler = handlers_[listenFd];
    return accepted;
  }
  errno = 0;
  return Accepted::Of(Accepted::Kind::kStop);
}

void SocketProcessor::LeaveOutOfDescriptors() {
  // The loop keeps no descriptor open between tasks beyond its own few: what fills this child's table is
  // the application's, and it cannot be given back while no task runs. A fresh child has its whole
  // table. The reserve makes room for the log line.
  loop_->reserve.reset();
  errno = EMFILE;
  ZD_LOG_ERROR("accept failed");
  Count(kAcceptErrors);
  ZD_LOG_ERROR("No descriptor left for a connection, leaving to be replaced");
  SetStatus(PROCESS_EXITING, false);
  _exit(kHandlerFailureExitStatus);
}

bool SocketProcessor::AwaitGracefulExit(std::chrono::milliseconds longest) {
  auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(longest);
  struct timespec length = {static_cast<time_t>(seconds.count()),
                            static_cast<long>((longest - seconds).count()) * 1000000L};
  if (sigtimedwait(&loop_->gracefulExit, nullptr, &length) == SIGUSR2) keepRunning = 0;
  errno = 0;
  return !keepRunning;
}

bool SocketProcessor::HeldByResourceGuard() {
  if (guardLevel_ == nullptr || guardLevel_->load(std::memory_order_relaxed) != GuardLevel::kHard) return false;
  (void)AwaitGracefulExit(std::chrono::milliseconds(ResourceGuard::kMeasureMillis));
  return true;
}

void SocketProcessor::PauseAccepting() {
  // The system is short of descriptors or memory: retrying at once would spin and flood the log (one
  // line per pause). An idle child may sleep; the connection waits in the backlog meanwhile. A SIGUSR2
  // cuts the pause short and ends the child.
  (void)AwaitGracefulExit(loop_->acceptPause.Grow());
}

void SocketProcessor::EnsureOwnRecord() const {
  if (OwnPid() != loop_->RecordPid(*ownRecord_)) {
    ZD_LOG_ERROR("Intolerable status change by illigle process, terminating");
    _exit(1);
  }
}

void SocketProcessor::PrepareForAccept(long timeout) {
  EnsureOwnRecord();
  WriteStatus(PROCESS_ACCEPTING, false, &timeout);
}

void SocketProcessor::BeginTask() {
  EnsureOwnRecord();
  WriteStatus(PROCESS_RUNNING, false, nullptr);
}

void SocketProcessor::EndTask() {
  EnsureOwnRecord();
  WriteStatus(PROCESS_FINISHED, true, nullptr);
  // A graceful-exit request that came during the task waits in the held SIGUSR2.
  if (GracefulExitPending()) keepRunning = 0;
}

void SocketProcessor::SetStatus(PROCESS_STATUS status, bool countRun) {
  EnsureOwnRecord();
  // No catchable signal may end the child while it holds a token.
  signals::ScopedSignalMask const blockAll(SIG_BLOCK, signals::AllSignals());
  LogUnlessBlocked(blockAll);
  WriteStatus(status, countRun, nullptr);
}

void SocketProcessor::WriteStatus(PROCESS_STATUS status, bool countRun, long const* timeout) {
  int const self = loop_->RecordPid(*ownRecord_);
  bool const wasIdle = loop_->WasIdle(*ownRecord_);
  bool const becomesIdle = IsIdleStatus(status);
  int activeChange = 0;
  int idleChange = 0;
  if (wasIdle && !becomesIdle) {
    activeChange = 1;
    idleChange = -1;
  } else if (!wasIdle && becomesIdle) {
    activeChange = -1;
    idleChange = 1;
  }

  ownRecord_->AcquireToken(false, self);
  if (timeout != nullptr) ownRecord_->SetTimeout(*timeout);
  ownRecord_->SetStatus(status);
  if (countRun) ownRecord_->IncRunCount();
  ownRecord_->ReleaseToken();
  loop_->Wrote(status);

  if (activeChange != 0) {
    globalRecord_->AcquireToken(false, self);
    globalRecord_->Update(activeChange, idleChange, GlobalScoreBoard::ACTION_ADD);
    globalRecord_->ReleaseToken();
  }
}

PROCESS_STATUS SocketProcessor::GetStatus() const {
  return ownRecord_->GetStatus();
}

bool SocketProcessor::SetTimeoutForWorker(long seconds) {
  if (OwnPid() != loop_->RecordPid(*ownRecord_)) {
    ZD_LOG_ERROR("Illigle timeout change by illigle process");
    return false;
  }
  signals::ScopedSignalMask const blockAll(SIG_BLOCK, signals::AllSignals());
  LogUnlessBlocked(blockAll);
  ownRecord_->AcquireToken(false, loop_->RecordPid(*ownRecord_));
  ownRecord_->SetTimeout(seconds);
  ownRecord_->ReleaseToken();
  return true;
}

}  // namespace zantdaemon

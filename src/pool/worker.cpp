// Workers: the common worker state, the worker template over its backend, the task handlers and the
// handler's view of a task.
#include "worker.h"

#include <cxxabi.h>
#include <errno.h>
#include <unistd.h>

#include <exception>

#include <sstream>
#include <string>

#include "exception.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/status_counters.h"
#include "core/task_quota.h"
#include "core/unique_fd.h"
#include "io_utils.h"
#include "process.h"
#include "worker_pool.h"

namespace zantdaemon {

// ---- WorkerData ----

WorkerData::WorkerData(int task_fd, int monit_fd, worker::WorkerBase* worker)
    : task_fd_(task_fd), monit_fd_(monit_fd), worker_(worker) {}

WorkerData::~WorkerData() = default;

unsigned long WorkerData::GetTaskPerWorker() const {
  return worker_->GetTaskPerWorker();
}

long WorkerData::GetWorkerTimeout() const {
  return worker_->GetWorkerTimeout();
}

std::chrono::steady_clock::time_point WorkerData::GetAcceptedTime() const {
  // A child-process worker's copy is set from the hand-over message (ChildProc::Run).
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(worker_->GetTaskAcceptedNs()));
}

std::chrono::steady_clock::time_point WorkerData::GetDeadline() const {
  std::chrono::steady_clock::time_point const accepted = GetAcceptedTime();
  long const timeout = GetWorkerTimeout();
  if (timeout <= 0 || accepted == std::chrono::steady_clock::time_point()) {
    return std::chrono::steady_clock::time_point::max();
  }
  return accepted + std::chrono::seconds(timeout);
}

namespace {

// Sends one status message on the worker's channel to its pool; the result is not reported.
void SendStatusMessage(int monit_fd, std::string const& text) {
  io::PacketWrite(monit_fd, text);
  usleep(100);
}

}  // namespace

WorkerData& WorkerData::SetTaskPerWorker(unsigned long n) {
  worker_->SetTaskPerWorker(n);
  if (monit_fd_ <= 0) return *this;  // a thread worker: the pool shares the worker and sees the change
  std::ostringstream text;
  text << "{\"task_per_worker\":" << n << "}";
  SendStatusMessage(monit_fd_, text.str());
  return *this;
}

WorkerData& WorkerData::SetWorkerTimeout(long timeout) {
  worker_->SetWorkerTimeout(timeout);
  if (monit_fd_ <= 0) return *this;
  std::ostringstream text;
  text << "{\"worker_timeout\":" << timeout << "}";
  SendStatusMessage(monit_fd_, text.str());
  return *this;
}

void WorkerData::CloseFd() {
  if (task_fd_ < 0) return;
  worker_->CloseTaskFd(task_fd_);
  task_fd_ = -1;
}

// ---- WorkerFuncWrapper ----

WorkerFuncWrapper::WorkerFuncWrapper(std::function<void(int)> func, std::function<void(WorkerData&)> funcEx)
    : worker_func_(std::move(func)), worker_func_ex_(std::move(funcEx)) {}

WorkerFuncWrapper::~WorkerFuncWrapper() = default;

WorkerFuncWrapper& WorkerFuncWrapper::SetWorkerFunc(std::function<void(int)> func) {
  worker_func_ = std::move(func);
  worker_func_ex_ = nullptr;
  return *this;
}

WorkerFuncWrapper& WorkerFuncWrapper::SetWorkerFuncEx(std::function<void(WorkerData&)> func) {
  worker_func_ex_ = std::move(func);
  worker_func_ = nullptr;
  return *this;
}

void WorkerFuncWrapper::DoTask(WorkerData& data) const {
  if (worker_func_ex_) {
    worker_func_ex_(data);
  } else if (worker_func_) {
    worker_func_(data.GetTaskFd());
  }
}

// A forced unwind has no exception object: its catch binds a reference to null, which the undefined-
// behaviour sanitizer would stop the process for; the unwind is only passed on, never read.
__attribute__((no_sanitize("null"))) bool WorkerFuncWrapper::DoTaskCaught(WorkerData& data,
                                                                          char const* consequence) const {
  try {
    DoTask(data);
    return true;
  } catch (abi::__forced_unwind const&) {
    // The thread is being cancelled (a handler that never returned): the unwind must go on to the
    // thread's end. Swallowed, the C library aborts the whole process.
    throw;
  } catch (std::exception const& e) {
    errno = 0;  // the handler's last error is no part of this message
    ZD_LOG_ERROR("Task handler threw: %s%s", e.what(), consequence);
  } catch (...) {
    errno = 0;
    ZD_LOG_ERROR("Task handler threw a non-standard exception%s", consequence);
  }
  return false;
}

namespace worker {

// ---- WorkerBase ----

WorkerBase::WorkerBase(int id, WorkerPoolBase* pool)
    : id_(id),
      task_count_(0),
      start_time_(time(nullptr)),
      is_stop_(true),
      is_busy_(true),
      pool_(pool),
      task_per_worker_(0),
      worker_timeout_(0),
      task_quota_(0) {
  RedrawTaskQuota();
  ResetLimitsFromPool();
  if (0 != pthread_mutex_init(&mutex_, nullptr)) {
    ZD_LOG_CHECK("(0 != pthread_mutex_init(&mutex_, nullptr))");
    throw SystemErrorException("Failed to init pthread mutex");
  }
}

WorkerBase::~WorkerBase() {
  pthread_mutex_destroy(&mutex_);
}

void WorkerBase::RedrawTaskQuota() {
  task_quota_.store(pool_ != nullptr ? DrawTaskQuota(pool_->GetTaskPerWorker(), pool_->GetTaskPerWorkerJitter()) : 0);
}

void WorkerBase::ResetLimitsFromPool() {
  task_per_worker_.store(task_quota_.load());
  worker_timeout_.store(pool_ != nullptr ? pool_->GetWorkerTimeout() : 0);
}

bool WorkerBase::ReStart() {
  if (pool_ != nullptr) pool_->GetStatusCounters().Add(kWorkerRestarts);
  if (!Stop()) return false;
  return Start();
}

void WorkerBase::MarkBusy(bool busy) {
  // Reserved for a task is taking it: the task's time starts now, not at the worker's previous task,
  // so that the monitor never takes a worker picked a moment ago for one whose task overran.
  if (busy) start_time_.store(time(nullptr));
  is_busy_.store(busy);
}

bool WorkerBase::IsSocketAlive() {
  return true;
}

bool WorkerBase::IsBusy() {
  return is_busy_.load();
}

bool WorkerBase::IsStop() {
  return is_stop_.load();
}

bool WorkerBase::IsFree() {
  return !IsBusy() && !IsStop();
}

void WorkerBase::SetWorkerFuncWrapper(std::shared_ptr<WorkerFuncWrapper> const& wrapper) {
  std::atomic_store(&func_wrapper_, wrapper);
}

std::shared_ptr<WorkerFuncWrapper> WorkerBase::GetWorkerFuncWrapper() {
  return std::atomic_load(&func_wrapper_);
}

int WorkerBase::GetMonitFd() {
  return -1;
}

void WorkerBase::NotifyPool() {}

long WorkerBase::GetConnectionTimeout() const {
  return pool_ != nullptr ? pool_->GetConnectionTimeout() : 0;
}

int WorkerBase::TakeQueuedTask() {
  return pool_ != nullptr ? pool_->TakeQueuedTask(*this) : -1;
}

void WorkerBase::ReturnQueuedTask(int fd) {
  if (pool_ != nullptr) {
    pool_->ReturnQueuedTask(fd);
  } else {
    UniqueFd dropped(fd);
  }
}

void WorkerBase::CountTaskCompleted() {
  if (pool_ != nullptr) pool_->GetStatusCounters().Add(kTasksCompleted);
}

void WorkerBase::BeginTask() {
  task_count_.fetch_add(1);
  is_busy_.store(true);
  ResetLimitsFromPool();  // a handler's change of the limits lasts for one task only
  start_time_.store(time(nullptr));
}

pid_t WorkerBase::GetRunnerId() {
  return 0;
}

void WorkerBase::CloseTaskFd(int fd) {
  UniqueFd closed(fd);
}

pid_t WorkerBase::GetChildPid() {
  return 0;
}

template <typename B>
pid_t Worker<B>::GetRunnerId() {
  return backend_.GetRunnerId();
}

// ---- Worker<B> ----

template <typename B>
Worker<B>::Worker(int id, WorkerPoolBase* pool) : WorkerBase(id, pool), backend_(this) {}

template <typename B>
Worker<B>::~Worker() = default;

template <typename B>
bool Worker<B>::IsSocketAlive() {
  return backend_.IsSocketAlive();
}

template <typename B>
bool Worker<B>::IsBusy() {
  return is_busy_.load() || backend_.IsBusy();
}

template <typename B>
bool Worker<B>::IsStop() {
  return is_stop_.load() || backend_.IsStop();
}

template <typename B>
bool Worker<B>::IsFree() {
  return WorkerBase::IsFree();  // declared here only so that the process backend can answer its own way
}

template <typename B>
bool Worker<B>::Start() {
  thread::MutexLock lock(&mutex_);
  bool ok = backend_.Start();
  if (!ok && pool_ != nullptr) pool_->GetStatusCounters().Add(kWorkerStartFailures);
  task_count_.store(0);
  renewal_.store(false);
  is_stop_.store(!ok);
  start_time_.store(time(nullptr));
  RedrawTaskQuota();
  ResetLimitsFromPool();
  is_busy_.store(false);
  return ok;
}

template <typename B>
bool Worker<B>::Stop() {
  bool stopped = backend_.Stop();
  is_stop_.store(stopped);
  return stopped;
}

template <typename B>
void Worker<B>::Process(int fd) {
  if (fd != -1 && !is_stop_.load() && !backend_.IsBusy()) {
    BeginTask();
    backend_.Exec(fd);
    return;
  }
  UniqueFd dropped(fd);
  ZD_LOG_ERROR("drop task [%d]", fd);
}

template <typename B>
void Worker<B>::CloseTaskFd(int fd) {
  backend_.CloseTaskFd(fd);
}

// The thread backend: no status channel; after each task the thread itself wakes the dispatcher, if it
// waits for a worker.
template <>
int Worker<thread::Thread>::GetMonitFd() {
  return -1;
}

template <>
void Worker<thread::Thread>::NotifyPool() {
  if (pool_ != nullptr) pool_->NotifyPool();
}

template <>
pid_t Worker<thread::Thread>::GetChildPid() {
  return 0;
}

template class Worker<thread::Thread>;

// The process backend: the pool reads the child's status messages from its end of the channel; the
// child's finish message, not the worker, wakes the pool's monitor.
template <>
int Worker<process::ChildProc>::GetMonitFd() {
  return backend_.GetChannel(1);
}

template <>
void Worker<process::ChildProc>::NotifyPool() {}

template <>
bool Worker<process::ChildProc>::IsFree() {
  return !is_busy_.load() && !is_stop_.load() && !backend_.IsBusy();
}

template <>
pid_t Worker<process::ChildProc>::GetChildPid() {
  return backend_.GetPid();
}

template class Worker<process::ChildProc>;

}  // namespace worker
}  // namespace zantdaemon

// The prefork manager's scoreboard: the shared mapping, its records' tokens and fields, and the master's
// slot bookkeeping.
#include "score_board.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include <climits>
#include <type_traits>

#include "prefork/spm_atomic.h"
#include "prefork/spm_log.h"

namespace zantdaemon {

// The records are shared between processes of one build: plain memory, no constructors, no virtuals.
static_assert(std::is_standard_layout<ProcessScoreBoard>::value, "shared record must be standard-layout");
static_assert(std::is_trivially_copyable<ProcessScoreBoard>::value, "shared record must be trivially copyable");
static_assert(std::is_standard_layout<GlobalScoreBoard>::value, "shared record must be standard-layout");
static_assert(std::is_trivially_copyable<GlobalScoreBoard>::value, "shared record must be trivially copyable");
static_assert(sizeof(GlobalScoreBoard) == 16, "global record: four 32-bit fields");
static_assert(offsetof(ProcessScoreBoard, pid) == 4 && offsetof(ProcessScoreBoard, status) == 8 &&
                  offsetof(ProcessScoreBoard, recycle) == 9 &&
                  offsetof(ProcessScoreBoard, lastStatusChangeTime) == 16 &&
                  offsetof(ProcessScoreBoard, timeout) == 24 && offsetof(ProcessScoreBoard, runCount) == 32,
              "child record: the fields in their order and widths");
// Single fields are read without the token while their owner writes them: every one must be lock-free.
static_assert(__atomic_always_lock_free(sizeof(uint8_t), 0) && __atomic_always_lock_free(sizeof(int64_t), 0),
              "record fields must be lock-free");
static_assert(alignof(ProcessScoreBoard) <= sizeof(GlobalScoreBoard),
              "child records start right after the global record, aligned");

bool SPMDebugger::debug = false;

namespace {

// Plain fields that another process may read at any moment: relaxed atomic accesses (the token orders
// the updates that must be seen together).
template <typename T>
T LoadField(T const& field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

template <typename T, typename V>
void StoreField(T& field, V value) {
  __atomic_store_n(&field, static_cast<T>(value), __ATOMIC_RELAXED);
}

}  // namespace

// ---- ProcessScoreBoard ----

void ProcessScoreBoard::Init() {
  StoreField(pid, 0);
  StoreField(status, PROCESS_EMPTY);
  StoreField(recycle, 0);
  StoreField(lastStatusChangeTime, 0);
  StoreField(timeout, 0);
  StoreField(runCount, 0);
  spm::TokenRelease(&token);
}

bool ProcessScoreBoard::AcquireToken(bool tryOnce, int id) {
  return spm::TokenAcquire(&token, tryOnce, id);
}

void ProcessScoreBoard::ReleaseToken() {
  spm::TokenRelease(&token);
}

int ProcessScoreBoard::GetTokenOwner() const {
  return spm::TokenOwner(&token);
}

void ProcessScoreBoard::SetPid() {
  StoreField(pid, ::getpid());
}

int ProcessScoreBoard::GetPid() const {
  return LoadField(pid);
}

bool ProcessScoreBoard::SetStatus(PROCESS_STATUS newStatus) {
  StoreField(status, newStatus);
  StoreField(lastStatusChangeTime, ::time(nullptr));
  return true;
}

PROCESS_STATUS ProcessScoreBoard::GetStatus() const {
  return static_cast<PROCESS_STATUS>(LoadField(status));
}

time_t ProcessScoreBoard::GetLastStatusChangeTime() const {
  return static_cast<time_t>(LoadField(lastStatusChangeTime));
}

void ProcessScoreBoard::SetTimeout(long seconds) {
  StoreField(timeout, seconds);
}

long ProcessScoreBoard::GetTimeout() const {
  return static_cast<long>(LoadField(timeout));
}

bool ProcessScoreBoard::IsIdle() const {
  return IsIdleStatus(GetStatus());
}

uint64_t ProcessScoreBoard::GetRunCount() const {
  return LoadField(runCount);
}

void ProcessScoreBoard::IncRunCount() {
  StoreField(runCount, LoadField(runCount) + 1);
}

// ---- GlobalScoreBoard ----

void GlobalScoreBoard::Init(int max) {
  StoreField(active, 0);
  StoreField(idle, 0);
  StoreField(maxProcess, max);
  spm::TokenRelease(&token);
}

bool GlobalScoreBoard::AcquireToken(bool tryOnce, int id) {
  return spm::TokenAcquire(&token, tryOnce, id);
}

void GlobalScoreBoard::ReleaseToken() {
  spm::TokenRelease(&token);
}

int GlobalScoreBoard::GetTokenOwner() const {
  return spm::TokenOwner(&token);
}

void GlobalScoreBoard::Update(int activeValue, int idleValue, ACTION action) {
  // Computed in 64 bits: no delta can overflow, and the clamps bring every result into range.
  int64_t newActive = LoadField(active);
  int64_t newIdle = LoadField(idle);
  switch (action) {
    case ACTION_SET:
      newActive = activeValue;
      newIdle = idleValue;
      break;
    case ACTION_ADD:
      newActive += activeValue;
      newIdle += idleValue;
      break;
    default:
      return;
  }
  int64_t const max = LoadField(maxProcess);
  if (newIdle < 0) newIdle = 0;
  if (newActive < 0) newActive = 0;
  if (newIdle > max) newIdle = max;
  if (newActive > max) newActive = max;
  StoreField(active, newActive);
  StoreField(idle, newIdle);
}

int GlobalScoreBoard::GetActive() const {
  return LoadField(active);
}

int GlobalScoreBoard::GetIdle() const {
  return LoadField(idle);
}

// ---- ScoreBoard ----

ScoreBoard::ScoreBoard(unsigned int maxProcess)
    : maxProcess_(0),
      nextFreshIndex_(0),
      ownsMapping_(false),
      globalBoard_(nullptr),
      procBoards_(nullptr),
      unboundSlot_(nullptr) {
  if (maxProcess == 0) return;
  size_t const length = sizeof(GlobalScoreBoard) + static_cast<size_t>(maxProcess) * sizeof(ProcessScoreBoard);
  if (maxProcess > static_cast<unsigned int>(INT32_MAX)) {
    // maxProcess bounds the signed 32-bit counters of the global record.
    ZD_LOG_PLAIN(LOG_ERR, "Unable to allocate %zu bytes shared memory %s", length, strerror(EOVERFLOW));
    return;
  }
  void* region = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) {
    ZD_LOG_PLAIN(LOG_ERR, "Unable to allocate %zu bytes shared memory %s", length, strerror(errno));
    return;
  }
  maxProcess_ = maxProcess;
  globalBoard_ = static_cast<GlobalScoreBoard*>(region);
  globalBoard_->Init(static_cast<int>(maxProcess));
  ownsMapping_ = true;
  // A fresh anonymous mapping reads as zeros; each child record is initialised again when handed out.
  procBoards_ = reinterpret_cast<ProcessScoreBoard*>(static_cast<char*>(region) + sizeof(GlobalScoreBoard));
}

ScoreBoard::~ScoreBoard() {
  if (ownsMapping_ && globalBoard_ != nullptr) ::munmap(globalBoard_, MappingLength());
}

size_t ScoreBoard::MappingLength() const {
  return sizeof(GlobalScoreBoard) + static_cast<size_t>(maxProcess_) * sizeof(ProcessScoreBoard);
}

bool ScoreBoard::IsOk() const {
  return globalBoard_ != nullptr;
}

GlobalScoreBoard* ScoreBoard::GetGlobalScoreBoard() const {
  return globalBoard_;
}

ProcessScoreBoard* ScoreBoard::ProcScoreboardAcquire() {
  if (unboundSlot_ != nullptr) {
    ZD_LOG_PLAIN(LOG_ERR, "Unbidding process exist, illegal operation.");
    return nullptr;
  }
  if (!freeSlots_.empty()) {
    unboundSlot_ = freeSlots_.back();
    freeSlots_.pop_back();
  } else if (nextFreshIndex_ != maxProcess_) {
    unboundSlot_ = &procBoards_[nextFreshIndex_];
    ++nextFreshIndex_;
  } else {
    ZD_LOG_TRACE("max_process limit, no process scoreboard can be acquire");
    return nullptr;
  }
  unboundSlot_->Init();
  return unboundSlot_;
}

bool ScoreBoard::BindProcScoreboardWithPid(int pid) {
  if (unboundSlot_ == nullptr) {
    ZD_LOG_PLAIN(LOG_ERR, "No unbiddingProcessBoard exist, illegal operation");
    return false;
  }
  pidMap_[pid] = unboundSlot_;
  unboundSlot_ = nullptr;
  return true;
}

void ScoreBoard::ProcScoreboardReleaseWithNoPidBidding() {
  if (unboundSlot_ == nullptr) return;
  freeSlots_.push_back(unboundSlot_);
  unboundSlot_ = nullptr;
}

void ScoreBoard::ProcScoreboardRelease(int pid) {
  auto it = pidMap_.find(pid);
  if (it == pidMap_.end()) return;
  it->second->Init();
  freeSlots_.push_back(it->second);
  pidMap_.erase(it);
}

ProcessScoreBoard* ScoreBoard::GetProcScoreboard(int pid) const {
  auto it = pidMap_.find(pid);
  return it == pidMap_.end() ? nullptr : it->second;
}

size_t ScoreBoard::SlotOf(ProcessScoreBoard const* record) const {
  return static_cast<size_t>(record - procBoards_);
}

ScoreBoard::PidMap& ScoreBoard::GetPidProcScoreBoardMap() {
  return pidMap_;
}

void ScoreBoard::SyncProcStatusCacheRecord(int id) {
  if (globalBoard_ == nullptr) return;
  int busy = 0;
  int idle = 0;
  for (auto const& entry : pidMap_) {
    ProcessScoreBoard* record = entry.second;
    if (!record->AcquireToken(true, id)) {
      ++busy;  // its child is updating it
      continue;
    }
    if (record->IsIdle())
      ++idle;
    else
      ++busy;
    record->ReleaseToken();
  }
  globalBoard_->AcquireToken(false, id);
  globalBoard_->Update(busy, idle, GlobalScoreBoard::ACTION_SET);
  globalBoard_->ReleaseToken();
}

void ScoreBoard::GiveUpOwnerShip() {
  ownsMapping_ = false;
}

}  // namespace zantdaemon

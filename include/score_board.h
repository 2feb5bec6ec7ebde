// The prefork manager's scoreboard: one anonymous shared mapping that the master creates before its first
// fork and that every child inherits. It holds one GlobalScoreBoard (the pool's idle and busy counters)
// followed by one ProcessScoreBoard per child slot (pid, state, recycling request, state-change time, task
// time-out, tasks served). ScoreBoard is the master's process-local owner of the mapping and of the
// bookkeeping of which slot belongs to which child.
//
// Thread-safety and sharing. The parties are the master (one thread, token id -1) and each child (one
// thread, token id = its pid); all of them run on copies of the same build, so the records are plain,
// standard-layout, trivially copyable structures in host byte order (static-asserted in score_board.cpp).
// Each record carries its own lock word, the token: 0 free, -1 held by the master, otherwise the pid of
// the holding child. It is taken with a sequentially consistent compare-and-swap and released with a
// store; no kernel lock object lives in the region. The record operations below do not take the token
// themselves; callers hold it as follows:
//   - a child takes only its own record's token and the global token, always waiting, never both at once,
//     for a few stores (SocketProcessor states which signals it may take meanwhile; a child that dies
//     holding a token is handled as below);
//   - the master takes child records' tokens only with tryOnce (a record whose child is updating it is
//     skipped), and the global token waiting, which may take over a token left by a dead, unreaped child;
//     it too holds one token at a time.
// Single-field reads (GetStatus, GetIdle, GetActive, ...) are atomic loads that callers may make without
// the token when a momentary value suffices. ScoreBoard itself is used by the master's single thread only.
//
// Messages go to syslog in the plain "file:line text" form; trace messages only while SPMDebugger::debug.
#ifndef ZANTDAEMON_SCORE_BOARD_H
#define ZANTDAEMON_SCORE_BOARD_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <unordered_map>
#include <vector>

#include "export.h"

namespace zantdaemon {

// The manager's trace switch. The master sets it from ENABLE_DEBUG at initialisation and toggles it on
// SIGUSR1; a child keeps the value the master had when it was forked. Read and written only by the
// single thread of each process.
class ZANTDAEMON_API SPMDebugger {
 public:
  static bool debug;
};

// A child's state, stored in ProcessScoreBoard::status. Allowed transitions (who makes them):
//   EMPTY     -> STARTING   master, record taken for a child about to be forked
//   STARTING  -> ACCEPTING  child, before it first waits for a connection
//   ACCEPTING -> RUNNING    child, connection accepted, before the task handler runs
//   RUNNING   -> FINISHED   child, task handler returned (the run count grows by one in the same update)
//   FINISHED  -> ACCEPTING  child, waiting for the next connection
//   any child state -> EXITING  child, leaving its loop
// STARTING and ACCEPTING count as idle, every other value as busy. Only RUNNING is subject to the task
// time-out.
enum PROCESS_STATUS : uint8_t {
  PROCESS_EMPTY = 0,
  PROCESS_STARTING = 1,
  PROCESS_ACCEPTING = 2,
  PROCESS_RUNNING = 3,
  PROCESS_FINISHED = 4,
  PROCESS_EXITING = 5,
};

// True for the values that count as idle: PROCESS_STARTING and PROCESS_ACCEPTING.
inline bool IsIdleStatus(PROCESS_STATUS status) {
  return status == PROCESS_STARTING || status == PROCESS_ACCEPTING;
}

// One child's record in the shared region. Zero-filled memory is a valid, initialised record.
struct ZANTDAEMON_API ProcessScoreBoard {
  // Every field to 0: token free, no pid, PROCESS_EMPTY, no time-out, no tasks.
  void Init();

  // Takes the token for `id` (-1 for the master, the caller's pid for a child). tryOnce: one attempt,
  // true when it took the token. Otherwise waits without limit, yielding the processor between attempts;
  // only the master (id -1) takes over a token whose holder is a terminated, unreaped child of its own,
  // logging the trace message "Child %d occupy lock, force chage lock owner to master".
  bool AcquireToken(bool tryOnce, int id);
  // Frees the token, whoever holds it.
  void ReleaseToken();
  // Momentary holder of the token (0 when free).
  int GetTokenOwner() const;

  // Records the calling process's pid; the child calls it right after fork.
  void SetPid();
  int GetPid() const;
  // Stores the status and stamps lastStatusChangeTime with time(NULL), even when the status is unchanged.
  // Always true.
  bool SetStatus(PROCESS_STATUS newStatus);
  PROCESS_STATUS GetStatus() const;
  time_t GetLastStatusChangeTime() const;
  // Seconds the current task may run before the master terminates the child; 0 is no limit.
  void SetTimeout(long seconds);
  long GetTimeout() const;
  // True for PROCESS_STARTING and PROCESS_ACCEPTING.
  bool IsIdle() const;
  uint64_t GetRunCount() const;
  void IncRunCount();

  // The shared layout; this order and these widths are the same in every process of the pool.
  int32_t token;
  int32_t pid;
  uint8_t status;
  // Recycling: the child's request to be replaced and the master's answer (prefork/spm_recycle_request.h),
  // in what was padding before lastStatusChangeTime.
  uint8_t recycle;
  int64_t lastStatusChangeTime;
  int64_t timeout;
  uint64_t runCount;
};

// The pool's record at the start of the shared region.
struct ZANTDAEMON_API GlobalScoreBoard {
  enum ACTION {
    ACTION_SET = 0,  // Update assigns the counters
    ACTION_ADD = 1,  // Update adds to them
  };

  // Token free, both counters 0, maxProcess = max.
  void Init(int max);

  // The same token algorithm as ProcessScoreBoard::AcquireToken.
  bool AcquireToken(bool tryOnce, int id);
  void ReleaseToken();
  int GetTokenOwner() const;

  // Caller holds the token. Applies the action (any other value changes nothing), then clamps, in this
  // order: idle below 0 to 0, active below 0 to 0, idle above maxProcess to maxProcess, active above
  // maxProcess to maxProcess.
  void Update(int activeValue, int idleValue, ACTION action);
  int GetActive() const;
  int GetIdle() const;

  int32_t token;
  int32_t active;      // children counted as busy
  int32_t idle;        // children counted as idle
  int32_t maxProcess;  // number of child records; upper bound of both counters
};

// The master's owner of the shared region and of the slot bookkeeping. Only the master's thread uses it;
// a forked child calls GiveUpOwnerShip() on its inherited copy so that it never unmaps the region.
// Not copyable.
//
// Order of use for one child: ProcScoreboardAcquire, SetStatus(PROCESS_STARTING) on the record, fork; in
// the parent BindProcScoreboardWithPid(pid), or ProcScoreboardReleaseWithNoPidBidding() when fork failed;
// once the child has been reaped, ProcScoreboardRelease(pid).
class ZANTDAEMON_API ScoreBoard {
 public:
  using PidMap = std::unordered_map<int, ProcessScoreBoard*>;

  // Maps a region for maxProcess child records and initialises the global record. With maxProcess 0, or
  // when the mapping fails ("Unable to allocate %zu bytes shared memory %s", LOG_ERR), nothing is mapped
  // and IsOk() is false; nothing is thrown. A count that the 32-bit record field cannot hold is refused
  // the same way (EOVERFLOW).
  explicit ScoreBoard(unsigned int maxProcess);
  // Unmaps the region when this object still owns it.
  virtual ~ScoreBoard();
  ScoreBoard(ScoreBoard const&) = delete;
  ScoreBoard& operator=(ScoreBoard const&) = delete;

  bool IsOk() const;
  // The global record, or null when nothing is mapped. The pointer lives as long as the mapping.
  GlobalScoreBoard* GetGlobalScoreBoard() const;

  // Hands out a zeroed record for a child about to be forked: the last released one first, else the next
  // never-used one. Null, with a message, when a record is already handed out and unbound ("Unbidding
  // process exist, illegal operation.", LOG_ERR) or when every record is in use (trace "max_process
  // limit, no process scoreboard can be acquire").
  ProcessScoreBoard* ProcScoreboardAcquire();
  // Binds the handed-out record to the new child's pid (an entry for the same pid is replaced). False,
  // with "No unbiddingProcessBoard exist, illegal operation" (LOG_ERR), when none is handed out. The
  // record's pid field is written by the child, not here.
  bool BindProcScoreboardWithPid(int pid);
  // Gives the handed-out record back unchanged after a failed fork. Nothing happens when none is out.
  void ProcScoreboardReleaseWithNoPidBidding();
  // Zeroes the record of a reaped child (freeing a token it may have left held) and keeps it for reuse.
  // A pid without a record is ignored.
  void ProcScoreboardRelease(int pid);
  // The record bound to pid, or null.
  ProcessScoreBoard* GetProcScoreboard(int pid) const;
  // The position of one of this board's child records (0 for the first), for state kept per slot
  // beside the mapping.
  size_t SlotOf(ProcessScoreBoard const* record) const;
  // Every bound child, pid to record; the master iterates it to visit each child.
  PidMap& GetPidProcScoreBoardMap();
  // Recounts the idle and busy children into the global record: a record whose token cannot be taken at
  // once (its child is updating it) counts as busy; then the global token is taken (waiting, for id) and
  // both counters are assigned.
  void SyncProcStatusCacheRecord(int id);
  // This object will not unmap the region; a forked child calls it on its copy.
  void GiveUpOwnerShip();

 private:
  size_t MappingLength() const;

  unsigned int maxProcess_;
  unsigned int nextFreshIndex_;
  bool ownsMapping_;
  GlobalScoreBoard* globalBoard_;
  ProcessScoreBoard* procBoards_;
  ProcessScoreBoard* unboundSlot_;
  std::vector<ProcessScoreBoard*> freeSlots_;
  PidMap pidMap_;
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_SCORE_BOARD_H

// The prefork child's scoreboard cost per task: the three bookkeeping steps of the child's loop for one
// connection (the coming task's time-out with PROCESS_ACCEPTING; PROCESS_RUNNING; PROCESS_FINISHED with
// the run count and the look at the pending signals for a graceful exit asked during the task), each one
// hold of the record's token, two of them also moving the global counters under the global token.
// Measured alone and while 16 other processes run the same loop on their own records, all contending on
// the one global token. BM_TaskStatusCallsOneByOne is the public SetStatus path for comparison (every
// signal blocked and restored around each update).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "score_board.h"
#include "socket_processor.h"

using namespace zantdaemon;

namespace {

DaemonConfig BenchConfig() {
  Json::Value v;
  v["pid_path"] = "/nonexistent/bench.pid";
  v["mode"] = "prefork";
  v["worker_timeout"] = 5;
  return DaemonConfig(v);
}

// One task's scoreboard traffic, as SocketProcessor::Run makes it.
void OneTask(SocketProcessor& processor) {
  processor.PrepareForAccept(5);
  processor.BeginTask();
  processor.EndTask();
}

// The same updates through the public one-at-a-time calls.
void OneTaskStatusByStatus(SocketProcessor& processor) {
  processor.SetTimeoutForWorker(5);
  processor.SetStatus(PROCESS_ACCEPTING, false);
  processor.SetStatus(PROCESS_RUNNING, false);
  processor.SetStatus(PROCESS_FINISHED, true);
}

// A record handed out and bound as the manager's fork step does, owned by the calling process.
ProcessScoreBoard* TakeRecord(ScoreBoard& board, pid_t pid) {
  ProcessScoreBoard* record = board.ProcScoreboardAcquire();
  record->SetStatus(PROCESS_STARTING);
  board.BindProcScoreboardWithPid(pid);
  return record;
}

void BM_TaskScoreboardUpdates(benchmark::State& state) {
  ScoreBoard board(1);
  ProcessScoreBoard* record = TakeRecord(board, getpid());
  record->SetPid();
  SocketProcessor processor(BenchConfig(), -1, {}, board.GetGlobalScoreBoard(), record);
  for (auto _ : state) OneTask(processor);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TaskScoreboardUpdates);

void BM_TaskStatusCallsOneByOne(benchmark::State& state) {
  ScoreBoard board(1);
  ProcessScoreBoard* record = TakeRecord(board, getpid());
  record->SetPid();
  SocketProcessor processor(BenchConfig(), -1, {}, board.GetGlobalScoreBoard(), record);
  for (auto _ : state) OneTaskStatusByStatus(processor);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TaskStatusCallsOneByOne);

// Processes running the task loop on their own records until told to stop. Stopped and reaped by pid
// when the object ends.
class Contenders {
 public:
  Contenders(ScoreBoard& board, int count) {
    flags_ =
        static_cast<int*>(mmap(nullptr, sizeof(int) * 2, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (flags_ == MAP_FAILED) {
      flags_ = nullptr;
      return;
    }
    flags_[0] = 0;  // stop request
    flags_[1] = 0;  // contenders running
    for (int i = 0; i < count; ++i) {
      ProcessScoreBoard* record = board.ProcScoreboardAcquire();
      record->SetStatus(PROCESS_STARTING);
      pid_t pid = fork();
      if (pid == 0) {
        record->SetPid();
        board.GiveUpOwnerShip();
        SocketProcessor processor(BenchConfig(), -1, {}, board.GetGlobalScoreBoard(), record);
        __atomic_add_fetch(&flags_[1], 1, __ATOMIC_SEQ_CST);
        while (!__atomic_load_n(&flags_[0], __ATOMIC_RELAXED)) OneTask(processor);
        _exit(0);
      }
      if (pid < 0) {
        board.ProcScoreboardReleaseWithNoPidBidding();
        break;
      }
      board.BindProcScoreboardWithPid(pid);
      pids_.push_back(pid);
    }
    while (__atomic_load_n(&flags_[1], __ATOMIC_SEQ_CST) < static_cast<int>(pids_.size())) sched_yield();
  }
  ~Contenders() {
    if (flags_ != nullptr) __atomic_store_n(&flags_[0], 1, __ATOMIC_SEQ_CST);
    for (pid_t pid : pids_) {
      for (int tries = 0; tries < 2000 && waitpid(pid, nullptr, WNOHANG) == 0; ++tries) usleep(1000);
      if (kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
    if (flags_ != nullptr) munmap(flags_, sizeof(int) * 2);
  }
  Contenders(Contenders const&) = delete;
  Contenders& operator=(Contenders const&) = delete;

  size_t size() const { return pids_.size(); }

 private:
  int* flags_ = nullptr;
  std::vector<pid_t> pids_;
};

void BM_TaskScoreboardUpdatesContended(benchmark::State& state) {
  int const contenders = static_cast<int>(state.range(0));
  ScoreBoard board(static_cast<unsigned>(contenders) + 1);
  ProcessScoreBoard* record = TakeRecord(board, getpid());
  record->SetPid();
  SocketProcessor processor(BenchConfig(), -1, {}, board.GetGlobalScoreBoard(), record);
  Contenders others(board, contenders);
  if (others.size() != static_cast<size_t>(contenders)) {
    state.SkipWithError("could not fork the contending processes");
    return;
  }
  for (auto _ : state) OneTask(processor);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TaskScoreboardUpdatesContended)->Arg(16)->UseRealTime();

// The same updates on the records without the pid checks and the look at the pending signals: the
// share of the shared-memory work itself (the rest of a task's cost is that one system call).
void BM_TaskRecordWorkOnly(benchmark::State& state) {
  ScoreBoard board(1);
  ProcessScoreBoard* record = TakeRecord(board, getpid());
  GlobalScoreBoard* global = board.GetGlobalScoreBoard();
  int const self = getpid();
  auto update = [&](PROCESS_STATUS status, bool countRun, int activeChange) {
    record->AcquireToken(false, self);
    record->SetStatus(status);
    if (countRun) record->IncRunCount();
    record->ReleaseToken();
    if (activeChange == 0) return;
    global->AcquireToken(false, self);
    global->Update(activeChange, -activeChange, GlobalScoreBoard::ACTION_ADD);
    global->ReleaseToken();
  };
  for (auto _ : state) {
    record->AcquireToken(false, self);
    record->SetTimeout(5);
    record->ReleaseToken();
    update(PROCESS_ACCEPTING, false, -1);
    update(PROCESS_RUNNING, false, 1);
    update(PROCESS_FINISHED, true, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TaskRecordWorkOnly);

// The bare token, for reference: one uncontended take and release of the global token.
void BM_GlobalTokenTakeRelease(benchmark::State& state) {
  ScoreBoard board(1);
  GlobalScoreBoard* global = board.GetGlobalScoreBoard();
  for (auto _ : state) {
    global->AcquireToken(false, -1);
    global->ReleaseToken();
  }
}
BENCHMARK(BM_GlobalTokenTakeRelease);

}  // namespace

BENCHMARK_MAIN();

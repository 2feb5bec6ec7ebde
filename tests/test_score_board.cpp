// The prefork scoreboard: record hand-out and reuse, counter clamping, the recount, the mapping's owner,
// and the token across real processes (the master's take-over of a dead child's token, never a child's,
// and no lost update under contention).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "score_board.h"
#include "syslog_capture.h"

using namespace zantdaemon;
using zdtest::SyslogCapture;

namespace {

// Drives a ScoreBoard first within one process, then through forked children that share its
// mapping. A record is acquired, bound to a pid, used and released, and the first cases walk this
// order and its violations, checking the captured syslog line along with the result. The token
// cases reach the global record and the first child record through one table of callables, where
// id -1 is the master and a pid is a child. Children report by exit status and pipe bytes, while
// the parent reads the shared records directly.
constexpr char kTakeOverText[] = "occupy lock, force chage lock owner to master";

// A pipe whose ends close with it; used to hand single bytes between the test and its children.
class Pipe {
 public:
  Pipe() {
    // A failed pipe leaves -1 in both slots: the destructor skips them, and poll ignores a
    // negative descriptor, so Receive simply times out.
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  // A copy would close the same descriptors a second time, perhaps after their numbers had been
  // given to something else. A forked child has descriptors of its own, so both processes may
  // destroy their Pipe.
  Pipe(Pipe const&) = delete;
  Pipe& operator=(Pipe const&) = delete;

  void Send(char c) { EXPECT_EQ(1, write(fds_[1], &c, 1)); }
  // True when a byte arrived within the timeout.
  bool Receive(std::chrono::milliseconds timeout, char* c = nullptr) {
    // A timeout (0) and a poll error (-1) both return false. Neither process closes the end it
    // does not use, so a child that dies before sending shows up here as a timeout and not as end
    // of file.
    pollfd p{fds_[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char ignored;
    return read(fds_[0], c ? c : &ignored, 1) == 1;
  }

 private:
  int fds_[2];
};

// The two kinds of record share one token algorithm; the cross-process cases run on both.
struct TokenTarget {
  char const* name;
  // The bool is the try-once flag: true returns at once with the outcome, false keeps trying until
  // the token is gained. The int becomes the owner, a child's pid or -1 for the master; 0 means
  // free.
  std::function<bool(ScoreBoard&, bool, int)> acquire;
  std::function<void(ScoreBoard&)> release;
  std::function<int(ScoreBoard&)> owner;
};

// Found by googletest through the argument's namespace. Without it a failing parameter would be
// printed as the raw bytes of its std::function members.
void PrintTo(TokenTarget const& target, std::ostream* os) {
  *os << target.name;
}

// The child records lie directly behind the global one, so adding 1 to the global pointer skips
// sizeof(GlobalScoreBoard) and lands on the first of them. This needs a board of at least one
// record, and it bypasses hand-out and binding: the token cases need only the shared memory.
ProcessScoreBoard* FirstRecord(ScoreBoard& board) {
  return reinterpret_cast<ProcessScoreBoard*>(board.GetGlobalScoreBoard() + 1);
}

// The order matters: the suite's name generator calls index 0 Global and any other index
// ChildRecord.
std::vector<TokenTarget> const kTokenTargets = {
    {"global", [](ScoreBoard& b, bool once, int id) { return b.GetGlobalScoreBoard()->AcquireToken(once, id); },
     [](ScoreBoard& b) { b.GetGlobalScoreBoard()->ReleaseToken(); },
     [](ScoreBoard& b) { return b.GetGlobalScoreBoard()->GetTokenOwner(); }},
    {"child record", [](ScoreBoard& b, bool once, int id) { return FirstRecord(b)->AcquireToken(once, id); },
     [](ScoreBoard& b) { FirstRecord(b)->ReleaseToken(); },
     [](ScoreBoard& b) { return FirstRecord(b)->GetTokenOwner(); }},
};

class ScoreBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SyslogCapture::Clear();
    SPMDebugger::debug = true;
  }
  // The switch is a static member, so it would stay on for whatever test runs next in this
  // process.
  void TearDown() override { SPMDebugger::debug = false; }
};

TEST_F(ScoreBoardTest, ZeroRecordsMapNothingAndHandOutNothing) {
  ScoreBoard board(0);
  EXPECT_FALSE(board.IsOk());
  EXPECT_EQ(nullptr, board.GetGlobalScoreBoard());

  // The silent attempt has to come first. Captured lines stay until Clear, so after the traced
  // attempt the message would be found whatever the switch said.
  SPMDebugger::debug = false;
  EXPECT_EQ(nullptr, board.ProcScoreboardAcquire());
  EXPECT_FALSE(SyslogCapture::Contains("max_process limit")) << "trace lines wait for the debug switch";

  SPMDebugger::debug = true;
  EXPECT_EQ(nullptr, board.ProcScoreboardAcquire());
  EXPECT_TRUE(SyslogCapture::Contains("max_process limit, no process scoreboard can be acquire", LOG_INFO))
      << SyslogCapture::Dump();
}

TEST_F(ScoreBoardTest, InitialisesGlobalRecordForTheConfiguredCount) {
  ScoreBoard board(7);
  ASSERT_TRUE(board.IsOk());
  GlobalScoreBoard* global = board.GetGlobalScoreBoard();
  EXPECT_EQ(0, global->GetTokenOwner());
  EXPECT_EQ(0, global->GetActive());
  EXPECT_EQ(0, global->GetIdle());
  EXPECT_EQ(7, global->maxProcess);
}

TEST_F(ScoreBoardTest, SecondHandOutBeforeBindingIsRefused) {
  // Four records leave three free, so the refusal comes from the unbound hand-out and not from
  // exhaustion.
  ScoreBoard board(4);
  ASSERT_NE(nullptr, board.ProcScoreboardAcquire());
  EXPECT_EQ(nullptr, board.ProcScoreboardAcquire());
  EXPECT_TRUE(SyslogCapture::Contains("Unbidding process exist, illegal operation.", LOG_ERR));
}

TEST_F(ScoreBoardTest, BindingWithoutHandOutIsRefused) {
  ScoreBoard board(4);
  EXPECT_FALSE(board.BindProcScoreboardWithPid(100));
  EXPECT_TRUE(SyslogCapture::Contains("No unbiddingProcessBoard exist, illegal operation", LOG_ERR));
  EXPECT_EQ(nullptr, board.GetProcScoreboard(100));
}

TEST_F(ScoreBoardTest, ReleasedRecordsAreReusedLastFirstAndZeroed) {
  ScoreBoard board(2);
  ProcessScoreBoard* first = board.ProcScoreboardAcquire();
  ASSERT_NE(nullptr, first);
  ASSERT_TRUE(board.BindProcScoreboardWithPid(100));
  ProcessScoreBoard* second = board.ProcScoreboardAcquire();
  ASSERT_NE(nullptr, second);
  ASSERT_TRUE(board.BindProcScoreboardWithPid(101));
  EXPECT_NE(first, second);
  // Both hand-outs are bound by now, so this null means that no record is left. The log line below
  // tells the two reasons for a null apart.
  EXPECT_EQ(nullptr, board.ProcScoreboardAcquire()) << "both records in use";
  EXPECT_TRUE(SyslogCapture::Contains("max_process limit, no process scoreboard can be acquire", LOG_INFO));
  EXPECT_EQ(first, board.GetProcScoreboard(100));
  EXPECT_EQ(2u, board.GetPidProcScoreBoardMap().size());

  // A dead child's record: state, counts and a token it left held.
  first->SetStatus(PROCESS_RUNNING);
  first->SetTimeout(9);
  first->IncRunCount();
  // Leaves the token owned by pid 100 across the release. If hand-out did not reset the owner to
  // 0, the next child to get this record would find its token already taken.
  ASSERT_TRUE(first->AcquireToken(true, 100));

  board.ProcScoreboardRelease(4242);  // no such child: nothing changes
  EXPECT_EQ(2u, board.GetPidProcScoreBoardMap().size());

  // The release order decides the reuse order: 101 gives back second, then 100 gives back first,
  // so first is handed out next and second after it.
  board.ProcScoreboardRelease(101);
  board.ProcScoreboardRelease(100);
  EXPECT_EQ(nullptr, board.GetProcScoreboard(100));
  EXPECT_TRUE(board.GetPidProcScoreBoardMap().empty());

  ProcessScoreBoard* reused = board.ProcScoreboardAcquire();
  EXPECT_EQ(first, reused) << "the last released record comes back first";
  EXPECT_EQ(0, reused->GetTokenOwner());
  EXPECT_EQ(0, reused->GetPid());
  EXPECT_EQ(PROCESS_EMPTY, reused->GetStatus());
  EXPECT_EQ(0, reused->GetLastStatusChangeTime());
  EXPECT_EQ(0, reused->GetTimeout());
  EXPECT_EQ(0u, reused->GetRunCount());
  // The reused record must be bound before the next hand-out, which would otherwise be refused as
  // a second unbound one.
  ASSERT_TRUE(board.BindProcScoreboardWithPid(102));
  EXPECT_EQ(second, board.ProcScoreboardAcquire());
}

TEST_F(ScoreBoardTest, RecordOfAFailedForkIsHandedOutAgain) {
  // With a single record, one that was lost after the failed fork would make the next hand-out
  // return null.
  ScoreBoard board(1);
  ProcessScoreBoard* record = board.ProcScoreboardAcquire();
  ASSERT_NE(nullptr, record);
  record->SetStatus(PROCESS_STARTING);
  board.ProcScoreboardReleaseWithNoPidBidding();
  EXPECT_EQ(PROCESS_STARTING, record->GetStatus()) << "given back unchanged";
  board.ProcScoreboardReleaseWithNoPidBidding();  // nothing handed out: no effect

  EXPECT_EQ(record, board.ProcScoreboardAcquire()) << "the single record was not lost";
  EXPECT_EQ(PROCESS_EMPTY, record->GetStatus()) << "zeroed when handed out";
}

struct UpdateCase {
  int active, idle;  // counters before
  int a, i;
  // An int and not the enum, so that a case can pass a value such as 7 that is no ACTION.
  int action;
  int wantActive, wantIdle;
};

class ScoreBoardUpdate : public ScoreBoardTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(ScoreBoardUpdate, AppliesTheActionThenClampsToZeroAndMax) {
  constexpr int kMax = 8;
  ScoreBoard board(kMax);
  GlobalScoreBoard* global = board.GetGlobalScoreBoard();
  UpdateCase const& c = GetParam();
  // The starting counters go through Update as well and so are subject to the same clamp. The
  // cases keep them within 0..8, where they are stored as given.
  global->Update(c.active, c.idle, GlobalScoreBoard::ACTION_SET);
  global->Update(c.a, c.i, static_cast<GlobalScoreBoard::ACTION>(c.action));
  EXPECT_EQ(c.wantActive, global->GetActive());
  EXPECT_EQ(c.wantIdle, global->GetIdle());
}

// With a maximum of 8, ADD turns 7 + 5 = 12 into 8 and 1 - 5 = -4 into 0. In the INT32_MAX case 1
// + INT32_MAX does not fit an int; a sum that wrapped to a negative number would be clamped to 0,
// so the expected 8 shows that the addition must not wrap.
INSTANTIATE_TEST_SUITE_P(Cases, ScoreBoardUpdate,
                         ::testing::Values(UpdateCase{1, 1, -5, -5, GlobalScoreBoard::ACTION_ADD, 0, 0},
                                           UpdateCase{0, 0, 8 + 3, 0, GlobalScoreBoard::ACTION_SET, 8, 0},
                                           UpdateCase{0, 0, 0, 8 + 3, GlobalScoreBoard::ACTION_SET, 0, 8},
                                           UpdateCase{2, 3, 1, -1, GlobalScoreBoard::ACTION_ADD, 3, 2},
                                           UpdateCase{7, 7, 5, 5, GlobalScoreBoard::ACTION_ADD, 8, 8},
                                           UpdateCase{2, 2, -3, 4, GlobalScoreBoard::ACTION_SET, 0, 4},
                                           UpdateCase{1, 0, INT32_MAX, INT32_MAX, GlobalScoreBoard::ACTION_ADD, 8, 8},
                                           UpdateCase{3, 4, 1, 1, 7, 3, 4}));  // unknown action: unchanged

TEST_F(ScoreBoardTest, TryOnceOnAHeldTokenFailsAndLeavesIt) {
  ScoreBoard board(1);
  for (TokenTarget const& target : kTokenTargets) {
    SCOPED_TRACE(target.name);
    EXPECT_TRUE(target.acquire(board, true, 4321));
    EXPECT_EQ(4321, target.owner(board));
    // Even the master's id is turned down on a single try, and the failed attempt must not
    // overwrite the recorded owner.
    EXPECT_FALSE(target.acquire(board, true, -1));
    EXPECT_FALSE(target.acquire(board, true, 4321)) << "not re-entrant";
    EXPECT_EQ(4321, target.owner(board));
    target.release(board);
    EXPECT_EQ(0, target.owner(board));
    EXPECT_TRUE(target.acquire(board, true, -1));
    EXPECT_EQ(-1, target.owner(board));
    target.release(board);
  }
}

TEST_F(ScoreBoardTest, SetStatusStampsTheTimeEvenWhenUnchanged) {
  ScoreBoard board(1);
  ProcessScoreBoard* record = board.ProcScoreboardAcquire();
  ASSERT_NE(nullptr, record);
  // A fresh record already has the status PROCESS_EMPTY, so the call below changes nothing but the
  // time. The old value 1 makes a missing stamp visible, and the two clock readings allow for a
  // second passing in between.
  record->lastStatusChangeTime = 1;
  time_t before = time(nullptr);
  EXPECT_TRUE(record->SetStatus(PROCESS_EMPTY));
  EXPECT_EQ(PROCESS_EMPTY, record->GetStatus());
  EXPECT_GE(record->GetLastStatusChangeTime(), before);
  EXPECT_LE(record->GetLastStatusChangeTime(), time(nullptr));
}

TEST_F(ScoreBoardTest, IdleMeansStartingOrAccepting) {
  ScoreBoard board(1);
  ProcessScoreBoard* record = board.ProcScoreboardAcquire();
  ASSERT_NE(nullptr, record);
  for (PROCESS_STATUS status :
       {PROCESS_EMPTY, PROCESS_STARTING, PROCESS_ACCEPTING, PROCESS_RUNNING, PROCESS_FINISHED, PROCESS_EXITING}) {
    record->SetStatus(status);
    EXPECT_EQ(status == PROCESS_STARTING || status == PROCESS_ACCEPTING, record->IsIdle()) << int(status);
  }
}

TEST_F(ScoreBoardTest, RecountCountsRecordsBeingUpdatedAsBusy) {
  ScoreBoard board(4);
  // Follows the order the board demands: hand out, bind, then use. Binding inside the helper is
  // what lets the next call get a record.
  auto bind = [&](int pid, PROCESS_STATUS status) {
    ProcessScoreBoard* record = board.ProcScoreboardAcquire();
    EXPECT_TRUE(board.BindProcScoreboardWithPid(pid));
    record->SetStatus(status);
    return record;
  };
  bind(201, PROCESS_STARTING);
  bind(202, PROCESS_RUNNING);
  ProcessScoreBoard* updating = bind(203, PROCESS_ACCEPTING);
  bind(204, PROCESS_ACCEPTING);
  ASSERT_TRUE(updating->AcquireToken(true, 203));  // its child is in the middle of an update

  GlobalScoreBoard* global = board.GetGlobalScoreBoard();
  // Clears the totals so that the figures below can come only from the recount.
  global->Update(0, 0, GlobalScoreBoard::ACTION_SET);
  board.SyncProcStatusCacheRecord(-1);
  // 202 is running and 203 has its token held, which makes two busy; 201 and 204 are idle. Judged
  // by its status alone, 203 would be idle too, giving 1 and 3.
  EXPECT_EQ(2, global->GetActive());
  EXPECT_EQ(2, global->GetIdle());
  EXPECT_EQ(203, updating->GetTokenOwner()) << "a record it could not take is left alone";
  EXPECT_EQ(0, global->GetTokenOwner());
  EXPECT_EQ(0, board.GetProcScoreboard(201)->GetTokenOwner());
}

// mincore answers ENOMEM for an address range that is not mapped.
bool IsMapped(void* address) {
  unsigned char residency = 0;
  // The address must be page-aligned, as the start of a mapping is. Otherwise mincore fails with
  // EINVAL, which would read as unmapped here. One page needs just one residency byte.
  return mincore(address, static_cast<size_t>(sysconf(_SC_PAGESIZE)), &residency) == 0;
}

TEST_F(ScoreBoardTest, OnlyTheOwnerUnmapsTheRegion) {
  void* region = nullptr;
  {
    ScoreBoard board(3);
    region = board.GetGlobalScoreBoard();
    ASSERT_TRUE(IsMapped(region));
  }
  EXPECT_FALSE(IsMapped(region));

  // The board that knew the size is gone when the region is unmapped below, so the length is
  // worked out here: the global record plus three child records.
  size_t const length = sizeof(GlobalScoreBoard) + 3 * sizeof(ProcessScoreBoard);
  {
    ScoreBoard board(3);
    region = board.GetGlobalScoreBoard();
    board.GiveUpOwnerShip();
  }
  EXPECT_TRUE(IsMapped(region)) << "a child's copy leaves the region to the master";
  // Writing through the saved pointer shows that the region is still usable. No board owns it any
  // more, so the test has to unmap it itself.
  static_cast<GlobalScoreBoard*>(region)->Update(1, 1, GlobalScoreBoard::ACTION_SET);
  munmap(region, length);
}

// ---- the token across processes ----

class ScoreBoardTokenTest : public ScoreBoardTest, public ::testing::WithParamInterface<TokenTarget> {};

TEST_P(ScoreBoardTokenTest, MasterTakesOverTheTokenOfADeadUnreapedChild) {
  ScoreBoard board(1);
  TokenTarget const& target = GetParam();
  // The child takes the token and exits without releasing it. WaitUntil only watches it end; it is
  // reaped by the Wait further down, so during the take-over it is dead but still unreaped.
  zdtest::ForkedProcess child([&] { return target.acquire(board, false, getpid()) ? 0 : 1; });
  ASSERT_TRUE(zdtest::WaitUntil([&] { return !zdtest::IsRunning(child.pid()); })) << "child ended";
  ASSERT_EQ(child.pid(), target.owner(board)) << "the child left the token held";

  // This is the waiting form, so without a take-over it would never return: nobody is left to
  // release the token.
  EXPECT_TRUE(target.acquire(board, false, -1));
  EXPECT_EQ(-1, target.owner(board));
  EXPECT_TRUE(SyslogCapture::Contains("Child " + std::to_string(child.pid()) + " " + kTakeOverText, LOG_INFO))
      << SyslogCapture::Dump();

  auto status = child.Wait();
  ASSERT_TRUE(status.has_value()) << "the take-over left the child for the normal reaping";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_P(ScoreBoardTokenTest, MasterWaitsWhileALiveChildHoldsTheToken) {
  ScoreBoard board(1);
  TokenTarget const& target = GetParam();
  Pipe taken, release;
  zdtest::ForkedProcess child([&] {
    target.acquire(board, false, getpid());
    // Sent only after the token is held, so the master thread cannot start early and win a free
    // token.
    taken.Send('t');
    // The limit keeps the child from lingering if the test ends early; exit code 2 marks that
    // case.
    if (!release.Receive(std::chrono::seconds(20))) return 2;
    target.release(board);
    return 0;
  });
  ASSERT_TRUE(taken.Receive(std::chrono::seconds(10)));

  std::atomic<bool> acquired{false};
  // The waiting acquire blocks its caller, so it runs in a thread while the test watches. The flag
  // is atomic because both threads use it.
  std::thread master([&] {
    target.acquire(board, false, -1);
    acquired = true;
  });
  // Thousands of attempts and take-over checks fit into this window; none may succeed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(acquired.load());
  EXPECT_EQ(child.pid(), target.owner(board));

  release.Send('r');
  bool done = zdtest::WaitUntil([&] { return acquired.load(); });
  if (!done) target.release(board);  // unblock the thread so the test can end
  master.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(SyslogCapture::Contains(kTakeOverText)) << SyslogCapture::Dump();
  auto status = child.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(0, WEXITSTATUS(*status));
}

TEST_P(ScoreBoardTokenTest, ChildNeverTakesOverEvenFromItsOwnDeadChild) {
  ScoreBoard board(1);
  TokenTarget const& target = GetParam();
  Pipe holderDead, gotToken;
  // The waiting child forks the holder itself: a take-over check of its own would succeed, so only the
  // rule that children never take over keeps it waiting.
  zdtest::ForkedProcess waiter([&] {
    pid_t holder = fork();
    // The holder leaves through _exit, so it runs neither the rest of the waiter's code nor the
    // exit handlers inherited from the test program.
    if (holder == 0) _exit(target.acquire(board, false, getpid()) ? 0 : 1);
    // The holder is not reaped until the end of this function, so its pid cannot be reused while
    // it stands as the dead owner. Exit code 3 means that this state never came about.
    if (!zdtest::WaitUntil([&] { return target.owner(board) == holder && !zdtest::IsRunning(holder); })) return 3;
    holderDead.Send('d');
    target.acquire(board, false, getpid());
    gotToken.Send('g');
    target.release(board);
    waitpid(holder, nullptr, 0);
    return 0;
  });
  ASSERT_TRUE(holderDead.Receive(std::chrono::seconds(10)));
  // Read only after the byte arrived, when the owner is known to be the dead holder's pid. The
  // test process did not fork it and learns the pid only from the record.
  int const deadHolder = target.owner(board);
  EXPECT_FALSE(gotToken.Receive(std::chrono::milliseconds(300))) << "the child must not take the token over";
  EXPECT_EQ(deadHolder, target.owner(board));

  target.release(board);  // what the master does once it has reaped the holder
  EXPECT_TRUE(gotToken.Receive(std::chrono::seconds(10)));
  auto status = waiter.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(0, WEXITSTATUS(*status));
  EXPECT_FALSE(SyslogCapture::Contains(kTakeOverText));
}

INSTANTIATE_TEST_SUITE_P(Records, ScoreBoardTokenTest, ::testing::ValuesIn(kTokenTargets),
                         [](::testing::TestParamInfo<TokenTarget> const& info) {
                           // Test names allow only letters, digits and underscores, so the space
                           // in "child record" rules out using the target's own name.
                           return info.index == 0 ? "Global" : "ChildRecord";
                         });

TEST_F(ScoreBoardTest, ContendingProcessesLoseNoUpdate) {
  constexpr int kChildren = 8;
  constexpr int kRounds = 20000;
  // Eight children and the master make 9 * 20000 = 180000 rounds, each adding one to every counter
  // checked at the end.
  constexpr int kTotal = (kChildren + 1) * kRounds;
  ScoreBoard board(kTotal);  // counters never reach the clamp
  GlobalScoreBoard* global = board.GetGlobalScoreBoard();
  ProcessScoreBoard* record = FirstRecord(board);

  // The token is what protects these read-and-write-back updates. Had two processes read the same
  // count at once, one increment would vanish and the total would end below 180000. Each token is
  // released before the other is requested, so no process waits while holding one.
  auto hammer = [&](int id) {
    for (int round = 0; round < kRounds; ++round) {
      global->AcquireToken(false, id);
      global->Update(1, 1, GlobalScoreBoard::ACTION_ADD);
      global->ReleaseToken();
      record->AcquireToken(false, id);
      record->IncRunCount();
      record->ReleaseToken();
    }
  };
  std::vector<std::unique_ptr<zdtest::ForkedProcess>> children;
  for (int i = 0; i < kChildren; ++i)
    children.push_back(std::make_unique<zdtest::ForkedProcess>([&] {
      // Evaluated in the child, so the id is the child's own pid. The parent's pid would record a
      // wrong owner.
      hammer(getpid());
      return 0;
    }));
  // Starts after all forks, so the master contends with the children. Those that finish early stay
  // unreaped until the loop below, but they released both tokens first and leave nothing to take
  // over.
  hammer(-1);  // the master takes part; its take-over checks must find only live holders
  for (auto& child : children) {
    auto status = child->Wait(std::chrono::seconds(120));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(0, WEXITSTATUS(*status));
  }
  EXPECT_EQ(kTotal, global->GetActive());
  EXPECT_EQ(kTotal, global->GetIdle());
  EXPECT_EQ(static_cast<uint64_t>(kTotal), record->GetRunCount());
  EXPECT_EQ(0, global->GetTokenOwner());
  EXPECT_EQ(0, record->GetTokenOwner());
  EXPECT_FALSE(SyslogCapture::Contains(kTakeOverText));
}

}  // namespace

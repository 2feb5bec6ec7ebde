// Log forms, errno handling, the scoped helpers (lock, guards, signal mask, descriptor owner) and the
// exception type.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "exception.h"
#include "fixtures.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/signals.h"
#include "core/unique_fd.h"
#include "scope_guard.h"
#include "syslog_capture.h"

using zdtest::SyslogCapture;
using namespace zantdaemon;

namespace {

// Exercises the small building blocks that the servers rest on: log macros, mutex and signal-mask
// scopes, deferred actions, exceptions and descriptor ownership. Log output is checked through the
// syslog capture; the others are checked by asking the system or a local record about the state
// before, inside and after a scope. Since errno, the environment, the signal mask and the captured
// lines outlive a single test, they are set at its start or put back where a later check depends
// on them.
class LogForms : public ::testing::Test {
 protected:
  void SetUp() override {
    SyslogCapture::Clear();
    // A variable inherited from the developer's shell would make the debug lines appear that a
    // test expects to be hidden.
    unsetenv("ENABLE_DEBUG");
    errno = 0;
  }
  void TearDown() override { unsetenv("ENABLE_DEBUG"); }

  // For pid 42 and effective uid 1000 this gives " (42, 1000) ", the part between the source
  // position and the message.
  static std::string Prefix() { return " (" + std::to_string(getpid()) + ", " + std::to_string(geteuid()) + ") "; }
};

TEST_F(LogForms, ErrorFormAppendsErrnoTextAndClearsErrno) {
  errno = ENOENT;
  ZD_LOG_ERROR("Failed to bind");
  // The form uses errno up, so the next error line cannot carry the same stale cause.
  EXPECT_EQ(errno, 0);
  auto lines = SyslogCapture::Matching("Failed to bind", LOG_ERR);
  ASSERT_EQ(lines.size(), 1u) << SyslogCapture::Dump();
  EXPECT_NE(lines[0].text.find(Prefix() + "Failed to bind [err: No such file or directory]"), std::string::npos)
      << lines[0].text;
  EXPECT_NE(lines[0].text.find("test_core_helpers.cpp:"), std::string::npos) << "source file and line first";
}

TEST_F(LogForms, ErrorFormWithoutErrnoHasNoSuffix) {
  ZD_LOG_ERROR("drop task [%d]", 7);
  auto lines = SyslogCapture::Matching("drop task", LOG_ERR);
  ASSERT_EQ(lines.size(), 1u);
  // Comparing everything from " (" to the end, and not just searching, is what proves that no
  // errno suffix follows.
  EXPECT_EQ(lines[0].text.substr(lines[0].text.find(" (")), Prefix() + "drop task [7]");
}

TEST_F(LogForms, InfoAndPlainFormsTouchNoErrno) {
  errno = EPIPE;
  ZD_LOG_INFO("start worker pool");
  ZD_LOG_PLAIN(LOG_WARNING, "child %d is not in shm record", 42);
  EXPECT_EQ(errno, EPIPE);
  auto info = SyslogCapture::Matching("start worker pool", LOG_INFO);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].text.substr(info[0].text.find(" (")), Prefix() + "start worker pool");
  auto plain = SyslogCapture::Matching("child 42 is not in shm record", LOG_WARNING);
  ASSERT_EQ(plain.size(), 1u);
  // The plain form has neither source position nor process prefix, so the opening parenthesis must
  // be absent.
  EXPECT_EQ(plain[0].text.find(" ("), std::string::npos);
}

TEST_F(LogForms, DebugFormFollowsEnableDebugAtEachMessage) {
  errno = EINTR;
  ZD_LOG_DEBUG("hidden %d", 1);
  EXPECT_EQ(errno, EINTR) << "a silent debug site leaves errno alone";
  setenv("ENABLE_DEBUG", "", 1);  // the empty string counts as set
  errno = 0;
  ZD_LOG_DEBUG("shown %d", 2);
  unsetenv("ENABLE_DEBUG");
  ZD_LOG_DEBUG("hidden %d", 3);
  EXPECT_FALSE(SyslogCapture::Contains("hidden"));
  // Debug messages are logged at LOG_ERR, not LOG_DEBUG, so that is the priority to search for.
  EXPECT_EQ(SyslogCapture::Matching("shown 2", LOG_ERR).size(), 1u);
}

TEST_F(LogForms, CheckFormNamesTheCondition) {
  ZD_LOG_CHECK("(it == pool_map.end())");
  EXPECT_TRUE(SyslogCapture::Contains(Prefix() + "Failed [(it == pool_map.end())]", LOG_ERR));
}

TEST(MutexLock, HoldsForTheScopeAndIgnoresNull) {
  SyslogCapture::Clear();
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  {
    thread::MutexLock lock(&mutex);
    // trylock reports the state without blocking; a plain lock here would deadlock the thread
    // against itself.
    EXPECT_EQ(pthread_mutex_trylock(&mutex), EBUSY);
  }
  EXPECT_EQ(pthread_mutex_trylock(&mutex), 0);
  // The successful trylock above took the mutex, so it has to be given back.
  pthread_mutex_unlock(&mutex);
  { thread::MutexLock none(nullptr); }
  EXPECT_TRUE(SyslogCapture::Lines().empty());
}

TEST(MutexLock, ReportsAFailedUnlockInTheCheckForm) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "unlocking a mutex this thread does not hold is what ThreadSanitizer reports";
#endif
  SyslogCapture::Clear();
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Only the error-checking kind promises EPERM for an unlock by a thread that does not hold it;
  // with a default mutex the result would be undefined.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_t mutex;
  pthread_mutex_init(&mutex, &attr);
  {
    thread::MutexLock lock(&mutex);
    pthread_mutex_unlock(&mutex);  // the lock's own unlock now fails with EPERM
  }
  EXPECT_TRUE(SyslogCapture::Contains("Failed [(0 != pthread_mutex_unlock(pMutex_))]", LOG_ERR))
      << SyslogCapture::Dump();
  pthread_mutex_destroy(&mutex);
  pthread_mutexattr_destroy(&attr);
}

struct GuardCase {
  bool constructedFailed;
  bool setFailedTo;  // applied when callSetFailed
  bool callSetFailed;
  std::vector<std::string> expected;
};

class ScopeGuardPaths : public ::testing::TestWithParam<GuardCase> {};

// Entries only record their names, and the list runs when the inner scope ends. "Always" entries
// keep their place among the others: on success s1, a, s2 run, on failure f1, a, f2.
TEST_P(ScopeGuardPaths, RunsExactlyOneListInOrder) {
  GuardCase const& c = GetParam();
  std::vector<std::string> ran;
  {
    ScopeGuardList guards(c.constructedFailed);
    guards.OnSuccess([&] { ran.push_back("s1"); });
    guards.OnFailure([&] { ran.push_back("f1"); });
    guards.Always([&] { ran.push_back("a"); });
    guards.OnSuccess([&] { ran.push_back("s2"); });
    guards.OnFailure([&] { ran.push_back("f2"); });
    // Called after registration, so the outcome is decided at the scope's end and not when an
    // entry is added.
    if (c.callSetFailed) guards.SetFailed(c.setFailedTo);
  }
  EXPECT_EQ(ran, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ScopeGuardPaths,
    ::testing::Values(GuardCase{true, false, false, {"f1", "a", "f2"}},   // returned before SetFailed(false)
                      GuardCase{true, false, true, {"s1", "a", "s2"}},    // the guarded work succeeded
                      GuardCase{false, false, false, {"s1", "a", "s2"}},  // always-run list
                      GuardCase{false, true, true, {"f1", "a", "f2"}}));

// ---- ScopedSignalMask: the previous mask comes back on every path, and only once ----

bool Blocked(int signo) {
  sigset_t now;
  // With a null set the first argument is ignored and the current mask is merely read.
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, signo) == 1;
}

class ScopedMask : public ::testing::Test {
 protected:
  // The test starts from a mask with SIGUSR1 blocked, which every scope must leave blocked.
  void SetUp() override { ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, &usr1_, &saved_)); }
  void TearDown() override { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

  sigset_t usr1_ = signals::SignalSet({SIGUSR1});
  sigset_t saved_;
};

TEST_F(ScopedMask, ItsEndOrAThrowPutsThePreviousMaskBack) {
  {
    signals::ScopedSignalMask all(SIG_SETMASK, signals::AllSignals());
    ASSERT_TRUE(all.IsActive());
    EXPECT_TRUE(Blocked(SIGTERM));
    EXPECT_TRUE(Blocked(SIGUSR2));
  }
  EXPECT_FALSE(Blocked(SIGTERM));
  EXPECT_TRUE(Blocked(SIGUSR1));
  // The throw leaves the scope by unwinding, so the destructor alone has to block SIGUSR1 again.
  try {
    signals::ScopedSignalMask none(SIG_UNBLOCK, usr1_);
    EXPECT_FALSE(Blocked(SIGUSR1));
    throw 1;
  } catch (int) {
  }
  EXPECT_TRUE(Blocked(SIGUSR1));
}

TEST_F(ScopedMask, AnEarlyRestoreIsNotRepeatedAtTheEnd) {
  {
    signals::ScopedSignalMask hold(SIG_BLOCK, signals::SignalSet({SIGUSR2}));
    EXPECT_TRUE(hold.Restore());
    EXPECT_FALSE(Blocked(SIGUSR2));
    ASSERT_TRUE(signals::BlockSignals(signals::SignalSet({SIGHUP})));  // a change made after the restore
  }
  EXPECT_TRUE(Blocked(SIGHUP)) << "the scope's end undid a change made after its restore";
}

TEST_F(ScopedMask, AFailedChangeRestoresNothing) {
  {
    // Cleared first, so the EINVAL below can only come from the failed change; -1 is no valid way
    // to alter a mask.
    errno = 0;
    signals::ScopedSignalMask invalid(-1, signals::SignalSet({SIGUSR2}));
    EXPECT_FALSE(invalid.IsActive());
    EXPECT_EQ(EINVAL, errno);
    // SIGUSR1 was blocked when the scope began, so a mask wrongly put back at its end would show
    // up as SIGUSR1 blocked again.
    ASSERT_TRUE(signals::UnblockSignals(usr1_));
  }
  EXPECT_FALSE(Blocked(SIGUSR1)) << "a scope that changed nothing put a mask back";
}

TEST(ExceptionType, CatchableByKindWithMessageApartFromWhat) {
  try {
    // Each kind is a type of its own, so the SystemError handler must be passed over even though
    // it comes first.
    throw InvalidArgumentException("Non-support worker mode [thread]");
  } catch (ExceptionTempl<Exception, SystemError> const&) {
    FAIL() << "selected by the wrong kind";
  } catch (ExceptionTempl<Exception, InvalidArgument> const& e) {
    EXPECT_EQ(e.GetMessage(), "Non-support worker mode [thread]");
    EXPECT_EQ(e.GetType(), Exception::InvalidArgument);
    // what() keeps the standard library's default text; the message is available only through
    // GetMessage().
    EXPECT_STREQ(e.what(), std::exception().what());
  }
  SystemErrorException system("Failed to init pthread mutex");
  std::exception const& base = system;
  EXPECT_EQ(dynamic_cast<Exception const&>(base).GetType(), Exception::SystemError);
}

// The descriptor owner: exactly one close, wherever the descriptor went, and the errno of the failure that
// made the owner go is still there after it closed.
TEST(UniqueFdOwner, ClosesOnceWhereverTheDescriptorWent) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The raw numbers are kept to ask about the descriptors after their owners have gone.
  int const readEnd = fds[0];
  int const writeEnd = fds[1];
  {
    UniqueFd first(readEnd);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), readEnd);
    UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(zdtest::IsOpenFd(readEnd));
    third.reset(third.get());  // taking what it already holds closes nothing
    EXPECT_TRUE(zdtest::IsOpenFd(readEnd));
    UniqueFd writer(writeEnd);
    EXPECT_EQ(writer.release(), writeEnd);  // given up: stays open after the owner goes
  }
  EXPECT_FALSE(zdtest::IsOpenFd(readEnd));
  EXPECT_TRUE(zdtest::IsOpenFd(writeEnd));
  // Takes over the descriptor released above, which nobody else would close now.
  UniqueFd owner(writeEnd);
  // Set before the close, as by a failed connect, so that the check shows reset() leaving the
  // caller's cause intact.
  errno = ECONNREFUSED;
  owner.reset();
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_FALSE(zdtest::IsOpenFd(writeEnd));
}

}  // namespace

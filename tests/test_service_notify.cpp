// The supervisor notification unit on its own: addresses, the watchdog's owner rule, the status line's
// rate limit.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "fixtures.h"
#include "core/service_notify.h"
#include "notify_socket.h"

using namespace zantdaemon;

namespace {

TEST(ServiceNotifier, WithoutNotifySocketSendsNothingAndNeverWantsATick) {
  unsetenv("NOTIFY_SOCKET");
  ServiceNotifier notifier;
  EXPECT_FALSE(notifier.Enabled());
  EXPECT_EQ(notifier.MsUntilDue(), -1);
  notifier.Ready(true);  // nothing to do, nothing to fail
}

// A changed status goes at once; the next change within the second waits for a later tick; an unchanged
// one is never sent again.
TEST(ServiceNotifier, StatusChangesAreSentAtMostOncePerSecond) {
  zdtest::TempDir dir;
  zdtest::NotifySocket notify(dir.File("notify"));
  ServiceNotifier notifier;
  ASSERT_TRUE(notifier.Enabled());
  notifier.SetStatus("one");
  notifier.SetStatus("two");
  notifier.SetStatus("three");
  ASSERT_TRUE(notify.WaitFor("STATUS=one"));
  EXPECT_EQ(notify.Messages().size(), 1u) << notify.Dump();
  int due = notifier.MsUntilDue();
  EXPECT_GT(due, 0);
  EXPECT_LE(due, 1000);
  EXPECT_TRUE(zdtest::WaitUntil([&] {
    notifier.Tick();
    return notify.Count("STATUS=three") == 1;
  }));
  notifier.SetStatus("three");
  notifier.Tick();
  EXPECT_EQ(notify.Count("STATUS=two"), 0) << "superseded before its turn" << notify.Dump();
  EXPECT_EQ(notify.Count("STATUS=three"), 1) << notify.Dump();
  EXPECT_EQ(notifier.MsUntilDue(), -1) << "nothing pending, no watchdog";
}

struct WatchdogCase {
  char const* name;
  char const* pid;  // WATCHDOG_PID; "self" for this process, nullptr for unset
  bool pings;
};

class Watchdog : public ::testing::TestWithParam<WatchdogCase> {};

TEST_P(Watchdog, PingsEveryHalfPeriodOnlyForItsOwnProcess) {
  zdtest::TempDir dir;
  zdtest::NotifySocket notify("@zantdaemon-notify-" + std::to_string(getpid()));
  setenv("WATCHDOG_USEC", "2000000", 1);
  WatchdogCase const& c = GetParam();
  if (c.pid != nullptr) setenv("WATCHDOG_PID", std::string(c.pid) == "self" ? std::to_string(getpid()).c_str() : c.pid, 1);
  ServiceNotifier notifier;
  EXPECT_EQ(notifier.WatchdogIntervalMs(), c.pings ? 1000 : 0);
  notifier.Tick();
  EXPECT_EQ(notify.WaitFor("WATCHDOG=1", std::chrono::milliseconds(c.pings ? 10000 : 100)), c.pings) << notify.Dump();
  if (!c.pings) return;
  notifier.Tick();
  EXPECT_EQ(notify.Count("WATCHDOG=1"), 1) << "the next ping waits half a period";
  EXPECT_GT(notifier.MsUntilDue(), 500);
}

INSTANTIATE_TEST_SUITE_P(Owners, Watchdog,
                         ::testing::Values(WatchdogCase{"Unset", nullptr, true}, WatchdogCase{"Ours", "self", true},
                                           WatchdogCase{"Another", "1", false}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace

// GoogleTest helpers of the test kit (optional: the kit itself does not depend on GoogleTest).
//
//   ZD_ASSERT_OK(harness.WaitReady());   // fails with the Check's message, the daemon's log included
//   EXPECT_TRUE(zantdaemon::testkit::Succeeded(harness.Stop()));
#ifndef ZANTDAEMON_TESTKIT_GTEST_H
#define ZANTDAEMON_TESTKIT_GTEST_H

#include <gtest/gtest.h>

#include "zantdaemon_testkit.h"

namespace zantdaemon {
namespace testkit {

// A Check as GoogleTest's result: its message on failure.
inline ::testing::AssertionResult Succeeded(Check const& check) {
  if (check) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << check.message;
}

}  // namespace testkit
}  // namespace zantdaemon

#define ZD_ASSERT_OK(check) ASSERT_TRUE(::zantdaemon::testkit::Succeeded(check))
#define ZD_EXPECT_OK(check) EXPECT_TRUE(::zantdaemon::testkit::Succeeded(check))

#endif  // ZANTDAEMON_TESTKIT_GTEST_H

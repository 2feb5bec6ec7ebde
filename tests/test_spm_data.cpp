// The handles given to the prefork callbacks: shared state between copies, the time-out setter's veto,
// closing the connection once, and the control data's fixed answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <type_traits>

#include "fixtures.h"
#include "prefork/spm_data_private.h"
#include "spm_data.h"

using namespace zantdaemon;

namespace {

// decltype never runs GetData, so a changed return type stops the build instead of failing a test.
static_assert(std::is_same<decltype(SPMCtrlData().GetData(SPMCtrlData::DATA_KEY_NONE)),
                           zantw3::Result<SPMCode, Json::Value>>::value,
              "control data answers a Result of a code and a value");
static_assert(sizeof(SPMCode) == 4, "the code is a 32-bit value");

// Fills the private state by hand, so that a test can plug in a setter of its own. The starting
// values, a time-out of 5 and a quota of 3, are what a refused or missing change must leave in
// place.
SPMWorkerData DataWithSetter(std::function<bool(long)> setter, long timeout = 5) {
  auto state = std::make_shared<SPMWorkerDataPrivate>();
  state->workerTimeout = timeout;
  state->taskPerWorker = 3;
  state->timeoutSetter = std::move(setter);
  return SPMWorkerData(state);
}

TEST(SPMWorkerDataTest, DefaultDataHasNoConnectionAndNoSetter) {
  SPMWorkerData data;
  EXPECT_EQ(-1, data.GetTaskFd());
  EXPECT_EQ(0, data.GetWorkerTimeout());
  EXPECT_EQ(0u, data.GetTaskPerWorker());
  // Calling an empty std::function throws. The check after it shows that the new time-out was not
  // stored before the setter was called.
  EXPECT_THROW(data.SetWorkerTimeout(3), std::bad_function_call);
  EXPECT_EQ(0, data.GetWorkerTimeout());
  data.CloseFd();  // nothing to close; standard input stays open
  EXPECT_TRUE(zdtest::IsOpenFd(0));
}

TEST(SPMWorkerDataTest, CloseFdClosesOnceAndForgetsTheDescriptor) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  auto state = std::make_shared<SPMWorkerDataPrivate>();
  // From here the state owns the read end, so the test itself closes only the write end and the
  // duplicate.
  state->taskFd.reset(fds[0]);
  SPMWorkerData data(state);
  EXPECT_EQ(fds[0], data.GetTaskFd());

  data.CloseFd();
  EXPECT_EQ(-1, data.GetTaskFd());
  EXPECT_FALSE(zdtest::IsOpenFd(fds[0]));

  // dup returns the lowest free number, which is what lets it land on the closed one.
  int reused = dup(fds[1]);  // likely takes the number just freed
  data.CloseFd();
  EXPECT_EQ(-1, data.GetTaskFd());
  EXPECT_TRUE(zdtest::IsOpenFd(reused)) << "a second CloseFd must not close a descriptor opened since";
  close(reused);
  close(fds[1]);
}

TEST(SPMWorkerDataTest, TimeoutIsKeptOnlyWhenTheRecordTookIt) {
  long offered = 0;
  bool accept = false;
  // The lambda captures by reference, so flipping accept further down changes the answer of the
  // setter already stored in the state.
  SPMWorkerData data = DataWithSetter([&](long t) {
    offered = t;
    return accept;
  });
  EXPECT_EQ(&data, &data.SetWorkerTimeout(60));
  EXPECT_EQ(60, offered);
  EXPECT_EQ(5, data.GetWorkerTimeout()) << "refused by the setter";

  accept = true;
  EXPECT_EQ(&data, &data.SetWorkerTimeout(60));
  EXPECT_EQ(60, data.GetWorkerTimeout());
}

TEST(SPMWorkerDataTest, CopiesShareOneState) {
  SPMWorkerData data = DataWithSetter([](long) { return true; });
  SPMWorkerData copy = data;
  // The chained calls replace 3 by 1 and 5 by 9 through the copy, and the original handle must
  // read both new values.
  EXPECT_EQ(&copy, &copy.SetTaskPerWorker(1).SetWorkerTimeout(9));
  EXPECT_EQ(1u, data.GetTaskPerWorker());
  EXPECT_EQ(9, data.GetWorkerTimeout());
  data.SetTaskPerWorker(0);
  EXPECT_EQ(0u, copy.GetTaskPerWorker());
}

TEST(SPMCtrlDataTest, EveryRequestAnswersNotSupportedWithNull) {
  SPMCtrlData ctrl;
  SPMCtrlData copy = ctrl;
  auto got = ctrl.GetData(SPMCtrlData::DATA_KEY_NONE);
  // The bare number is checked here and the enumerator's name below, so renumbering the code would
  // fail the test.
  EXPECT_EQ(1, static_cast<int>(got.code));
  EXPECT_TRUE(got.value.isNull());

  // Had this value been stored, the loop below would find it under the same key, through the
  // handle that set it or through the copy made earlier.
  auto set = ctrl.SetData(static_cast<SPMCtrlData::DataKey>(7), Json::Value("kept?"));
  EXPECT_EQ(SPM_CODE_NOT_SUPPORTED, set.code);
  EXPECT_TRUE(set.value.isNull());

  for (SPMCtrlData const* handle : {&ctrl, &copy}) {
    auto later = handle->GetData(static_cast<SPMCtrlData::DataKey>(7));
    EXPECT_EQ(SPM_CODE_NOT_SUPPORTED, later.code);
    EXPECT_TRUE(later.value.isNull()) << "SetData stores nothing";
  }
}

}  // namespace

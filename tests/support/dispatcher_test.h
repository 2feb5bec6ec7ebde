// The fixture of the tests of thread::Dispatcher with a real pool of thread workers in the test process,
// and the configuration they give it. Header only; the test's main thread uses them.
#ifndef ZD_TEST_DISPATCHER_TEST_H
#define ZD_TEST_DISPATCHER_TEST_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "daemon_config.h"
#include "dispatcher.h"
#include "json/value.h"
#include "syslog_capture.h"
#include "worker.h"

namespace zdtest {

// A configuration of thread workers with `members` added; its pid file is never written.
inline zantdaemon::DaemonConfig ThreadWorkerConfig(Json::Value members) {
  members["pid_path"] = "/tmp/unused.pid";
  members["mode"] = "worker";
  return zantdaemon::DaemonConfig(members);
}

// The log capture is emptied before each test; TearDown stops the dispatcher, which ends every worker
// thread, and switches the trace off again (ENABLE_DEBUG).
class DispatcherFixture : public ::testing::Test {
 protected:
  void SetUp() override { SyslogCapture::Clear(); }
  void TearDown() override {
    if (dispatcher_) dispatcher_->Stop();
    unsetenv("ENABLE_DEBUG");
  }
  // A dispatcher of the configuration whose workers run handler, not started.
  void Create(zantdaemon::DaemonConfig const& config, std::function<void(int)> handler) {
    dispatcher_ = std::make_unique<zantdaemon::thread::Dispatcher>(config);
    dispatcher_->SetWorkerFuncWrapper(std::make_shared<zantdaemon::WorkerFuncWrapper>(std::move(handler), nullptr));
  }
  // The same, started.
  void Start(zantdaemon::DaemonConfig const& config, std::function<void(int)> handler) {
    Create(config, std::move(handler));
    ASSERT_TRUE(dispatcher_->Start());
  }

  // Lets blocked handlers go. A member, not a local of the test, and declared before the dispatcher: a
  // replaced worker's thread may still wait on it after the test's body has ended, until TearDown's
  // Stop() has ended every thread.
  std::atomic<bool> release_{false};
  std::unique_ptr<zantdaemon::thread::Dispatcher> dispatcher_;
};

}  // namespace zdtest

#endif  // ZD_TEST_DISPATCHER_TEST_H

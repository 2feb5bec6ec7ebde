// DaemonConfig: defaults, raising of the upper bounds, refused members, files, copies and moves.
#include <gtest/gtest.h>

#include <fstream>

#include "daemon_config.h"
#include "fixtures.h"
#include "syslog_capture.h"

using zantdaemon::DaemonConfig;
using zdtest::SyslogCapture;

namespace {

// Text that does not parse is reported with the text itself as a non-fatal failure, so the caller
// goes on with whatever v then holds.
Json::Value Parse(char const* text) {
  Json::Value v;
  EXPECT_TRUE(v.fromString(text)) << text;
  return v;
}

// The daemonize flag is a parameter because it shows how far reading got: true once an object was
// read to its end, false when nothing could be read. The pid path is left to the callers.
void ExpectDefaults(DaemonConfig const& c, bool daemonize) {
  EXPECT_EQ(c.GetSockType(), "domain");
  EXPECT_EQ(c.GetSockPath(), "");
  EXPECT_EQ(c.GetSockAddr(), "");
  EXPECT_EQ(c.GetSockPort(), 2266);
  EXPECT_EQ(c.GetMode(), "prefork");
  EXPECT_EQ(c.GetMinWorkerNum(), 1u);
  EXPECT_EQ(c.GetMaxWorkerNum(), 1u);
  EXPECT_EQ(c.GetMinFreeWorkerNum(), 1u);
  EXPECT_EQ(c.GetMaxFreeWorkerNum(), 1u);
  EXPECT_EQ(c.GetWorkerTimeout(), 0);
  EXPECT_EQ(c.GetTaskPerWorker(), 0u);
  EXPECT_EQ(c.GetIsDaemonize(), daemonize);
}

// The missing pid_path is enough to refuse the object, yet the members are still read through:
// daemonize has reached its default of true.
TEST(DaemonConfig, EmptyObjectTakesEveryDefaultButIsNotGood) {
  DaemonConfig c(Parse("{}"));
  EXPECT_FALSE(c.IsGood());
  EXPECT_EQ(c.GetPidPath(), "");
  ExpectDefaults(c, true);
}

TEST(DaemonConfig, PidPathAloneIsGood) {
  DaemonConfig c(Parse(R"({"pid_path": "/tmp/d.pid", "unknown": [1, 2]})"));
  EXPECT_TRUE(c.IsGood());
  EXPECT_EQ(c.GetPidPath(), "/tmp/d.pid");
  ExpectDefaults(c, true);
}

// The members text is spliced in behind pid_path, so it has to begin with a comma. The four
// numbers are the bounds expected after reading.
struct Bounds {
  char const* members;
  unsigned long minWorker, maxWorker, minFree, maxFree;
};

class UpperBounds : public ::testing::TestWithParam<Bounds> {};

TEST_P(UpperBounds, AreRaisedToTheLowerOnes) {
  Bounds const& b = GetParam();
  // The first literal is wrapped in a std::string so that + joins text. The joined temporary lives
  // until the whole expression ends, so the pointer from c_str() is still valid inside Parse.
  DaemonConfig c(Parse((std::string(R"({"pid_path": "/p")") + b.members + "}").c_str()));
  ASSERT_TRUE(c.IsGood());
  EXPECT_EQ(c.GetMinWorkerNum(), b.minWorker);
  EXPECT_EQ(c.GetMaxWorkerNum(), b.maxWorker);
  EXPECT_EQ(c.GetMinFreeWorkerNum(), b.minFree);
  EXPECT_EQ(c.GetMaxFreeWorkerNum(), b.maxFree);
}

// An absent maximum follows its minimum in both directions: min_worker 4 gives 4 and 4, min_worker
// 0 gives 0 and 0 rather than a maximum of 1. A given maximum changes only when it is too small: 2
// becomes 4, while 3 over a minimum of 0 stays.
INSTANTIATE_TEST_SUITE_P(Cases, UpperBounds,
                         ::testing::Values(Bounds{R"(, "min_worker": 4)", 4, 4, 1, 1},
                                           Bounds{R"(, "min_worker": 4, "max_worker": 2)", 4, 4, 1, 1},
                                           Bounds{R"(, "min_free_worker": 3, "max_free_worker": 5)", 1, 1, 3, 5},
                                           Bounds{R"(, "min_worker": 0)", 0, 0, 1, 1},
                                           Bounds{R"(, "min_worker": 0, "max_worker": 3)", 0, 3, 1, 1}));

TEST(DaemonConfig, KeepsEveryValueAsGiven) {
  DaemonConfig c(Parse(R"({"sock_type": "tcp", "sock_path": "/s", "sock_addr": "127.0.0.1", "sock_port": 70000,
      "pid_path": "/p", "mode": "thread", "worker_timeout": 5, "task_per_worker": 3, "daemonize": false})"));
  ASSERT_TRUE(c.IsGood());
  EXPECT_EQ(c.GetSockType(), "tcp");
  EXPECT_EQ(c.GetSockPath(), "/s");
  EXPECT_EQ(c.GetSockAddr(), "127.0.0.1");
  // 70000 does not fit a 16-bit port and is still accepted; its low 16 bits would be 70000 - 65536
  // = 4464.
  EXPECT_EQ(c.GetSockPort(), 70000) << "kept as read; users take the low 16 bits";
  EXPECT_EQ(c.GetMode(), "thread");
  EXPECT_EQ(c.GetWorkerTimeout(), 5);
  EXPECT_EQ(c.GetTaskPerWorker(), 3u);
  EXPECT_FALSE(c.GetIsDaemonize());
}

TEST(DaemonConfig, ReadsTheServiceSettingsWithTheirDefaults) {
  DaemonConfig d(Parse(R"({"pid_path": "/p"})"));
  EXPECT_EQ(d.GetFirstByteTimeout(), 0u);
  EXPECT_EQ(d.GetStopTimeout(), 0u);
  EXPECT_FALSE(d.GetLogStderr());
  EXPECT_EQ(d.GetLogIdent(), "");
  EXPECT_EQ(d.GetSockMode(), "0777");
  EXPECT_EQ(d.GetStatusPath(), "");
  EXPECT_EQ(d.GetStatusMode(), "0600");
  EXPECT_EQ(d.GetTaskPerWorkerJitter(), 0u);
  DaemonConfig c(Parse(R"({"pid_path": "/p", "first_byte_timeout": 2, "stop_timeout": 5, "log_stderr": true,
      "log_ident": "kv", "sock_mode": "0660", "status_path": "/s.status", "status_mode": "0640",
      "task_per_worker_jitter": 7})"));
  ASSERT_TRUE(c.IsGood());
  EXPECT_EQ(c.GetFirstByteTimeout(), 2u);
  EXPECT_EQ(c.GetStopTimeout(), 5u);
  EXPECT_TRUE(c.GetLogStderr());
  EXPECT_EQ(c.GetLogIdent(), "kv");
  EXPECT_EQ(c.GetSockMode(), "0660");
  EXPECT_EQ(c.GetStatusPath(), "/s.status");
  EXPECT_EQ(c.GetStatusMode(), "0640");
  EXPECT_EQ(c.GetTaskPerWorkerJitter(), 7u);
  // Each text has one member of the wrong kind: a number for a flag, a number for a mode that must
  // be a string, and a negative number for an unsigned count.
  for (char const* bad : {R"({"pid_path": "/p", "log_stderr": 1})", R"({"pid_path": "/p", "sock_mode": 438})",
                          R"({"pid_path": "/p", "first_byte_timeout": -1})"})
    EXPECT_FALSE(DaemonConfig(Parse(bad)).IsGood()) << bad;
}

TEST(DaemonConfig, WronglyTypedMemberStopsReadingSilently) {
  SyslogCapture::Clear();
  // Members before the bad one keep their new values, later ones their values before reading.
  DaemonConfig c(Parse(R"({"sock_path": "/s", "pid_path": "/p", "min_worker": "4", "worker_timeout": 9})"));
  EXPECT_FALSE(c.IsGood());
  EXPECT_EQ(c.GetSockPath(), "/s");
  EXPECT_EQ(c.GetPidPath(), "/p");
  EXPECT_EQ(c.GetMinWorkerNum(), 1u);
  EXPECT_EQ(c.GetWorkerTimeout(), 0);
  // False is the value from before reading. An object read to its end without this member would
  // give true, so this shows that the default was not applied either.
  EXPECT_FALSE(c.GetIsDaemonize());
  for (char const* bad : {R"({"pid_path": "/p", "sock_port": -1})", R"({"pid_path": "/p", "daemonize": 1})",
                          R"({"pid_path": 7})", R"([1, 2])", R"("text")"})
    EXPECT_FALSE(DaemonConfig(Parse(bad)).IsGood()) << bad;
  // Covers all six refused values since the Clear() above: the object c and the five in the loop.
  EXPECT_TRUE(SyslogCapture::Lines().empty());
}

TEST(DaemonConfig, UnreadableFileIsLoggedAndKeepsValuesBeforeReading) {
  SyslogCapture::Clear();
  zdtest::TempDir dir;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the loop opens it.
  std::ofstream(dir.File("broken.json")) << "{\"pid_path\": ";
  for (std::string path : {dir.File("missing.json"), dir.File("broken.json")}) {
    DaemonConfig c(path);
    EXPECT_FALSE(c.IsGood());
    ExpectDefaults(c, false);
  }
  EXPECT_EQ(SyslogCapture::Matching("daemon config is not vaild", LOG_ERR).size(), 2u) << SyslogCapture::Dump();
  std::ofstream(dir.File("good.json")) << R"({"pid_path": "/tmp/good.pid", "mode": "worker"})";
  DaemonConfig good(dir.File("good.json"));
  EXPECT_TRUE(good.IsGood());
  EXPECT_EQ(good.GetMode(), "worker");
}

TEST(DaemonConfig, CopiesAreIndependentAndMovesEmptyTheSource) {
  // The source lives on the heap so that it can be deleted before the copies are checked; a copy
  // still sharing its storage would then read freed memory.
  auto* source = new DaemonConfig(Parse(R"({"pid_path": "/p", "min_worker": 3})"));
  DaemonConfig copy(*source);
  // Starts out not good, so the assignment has to carry over the good state as well as the values.
  DaemonConfig assigned(Parse("{}"));
  assigned = *source;
  assigned = assigned;
  delete source;
  for (DaemonConfig const* c : {&copy, &assigned}) {
    EXPECT_TRUE(c->IsGood());
    EXPECT_EQ(c->GetPidPath(), "/p");
    EXPECT_EQ(c->GetMaxWorkerNum(), 3u);
  }
  DaemonConfig moved(std::move(copy));
  EXPECT_TRUE(moved.IsGood());
  EXPECT_FALSE(copy.IsGood());  // NOLINT(bugprone-use-after-move): a moved-from object is not good
  // A moved-from object can be assigned to again, and 3, the maximum derived from min_worker, has
  // survived both moves.
  copy = std::move(moved);
  EXPECT_EQ(copy.GetMaxWorkerNum(), 3u);
}

}  // namespace

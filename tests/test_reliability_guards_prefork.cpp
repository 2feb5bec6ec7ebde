// The prefork manager's resource guard: its children's summed memory past memory_hard_limit makes every
// child stop accepting (a client waits in the kernel's backlog, none is shed) until the figure is back
// below memory_soft_limit; each change logged once. A real manager, real clients, every wait bounded.
#include <string.h>

#include <chrono>
#include <thread>
#include <vector>

#include "server_status.h"
#include "status_check.h"
#include "test_socket_process_manager_harness.h"

namespace spmtest {
namespace {

using Clock = std::chrono::steady_clock;

// "grow": touches 256 MiB, answers "grown", holds them 1.5 s and frees them; anything else: "done".
void GrowingHandler(SPMWorkerData& data) {
  std::string command;
  if (!io::PacketRead(data.GetTaskFd(), command)) return;
  if (command != "grow") {
    io::PacketWrite(data.GetTaskFd(), "done");
    return;
  }
  {
    std::vector<char> held(size_t{256} << 20);
    memset(held.data(), 1, held.size());
    io::PacketWrite(data.GetTaskFd(), "grown");
    std::this_thread::sleep_for(milliseconds(1500));
  }
}

TEST(PreforkGuards, ChildrenStopAcceptingAtTheMemoryHardLevelAndResumeBelowTheSoftLevel) {
  SyslogCapture::Clear();
  zdtest::TempDir dir;
  std::string const statusPath = dir.File("status.sock");
  Json::Value config = FixedPool(dir, 2);
  config["status_path"] = statusPath;
  config["memory_soft_limit"] = "160M";
  config["memory_hard_limit"] = "192M";
  ManagerProcess manager(dir, config, ManagerOptions{false, {}, [](SocketProcessManager& m) { m.Run(&GrowingHandler); }});
  ASSERT_TRUE(zdtest::WaitForSnapshot(statusPath, [](ServerStatus const& s) { return s.pool.idle == 2; }))
      << SyslogCapture::Dump();
  ASSERT_EQ(Ask(manager.sockPath(), "hello"), "done");
  EXPECT_FALSE(SyslogCapture::Contains("resource guard:")) << "the children's baseline is below both levels";

  Client grower(manager.sockPath());
  ASSERT_EQ(grower.Ask("grow"), "grown");
  ASSERT_TRUE(SyslogCapture::WaitFor("resource guard: hard level reached (memory")) << SyslogCapture::Dump();
  // The other child is idle, yet it takes no connection while the level holds.
  Clock::time_point const asked = Clock::now();
  Client waiting(manager.sockPath());
  std::string const reply = waiting.Ask("hello");  // served once the memory is back down
  double const waited = std::chrono::duration<double>(Clock::now() - asked).count();
  EXPECT_EQ(reply, "done");
  RecordProperty("waited_ms", static_cast<int>(waited * 1000));
  EXPECT_GT(waited, 0.3) << "held in the backlog while the grown child held its memory";
  EXPECT_TRUE(SyslogCapture::WaitFor("resource guard: back below the soft level (memory"));
  EXPECT_EQ(SyslogCapture::Matching("resource guard: hard level reached").size(), 1u) << "logged once per change";

  auto const settled = zdtest::WaitForSnapshot(statusPath, [](ServerStatus const& s) {
    return s.pool.busy == 0 && s.counters[kConnectionsAccepted] == s.counters[kTasksCompleted];
  });
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(settled->counters[kResourceLimitSheds], 0u) << "the prefork guard sheds nothing: clients wait";
  EXPECT_FALSE(settled->queueWait.measured) << "the prefork manager cannot time its kernel queue";
}

}  // namespace
}  // namespace spmtest

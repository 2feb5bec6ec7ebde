// How a child's end is logged, in both server models: after the line with its numbers ("exited with
// signal %d", "exited with code %d"; in the worker-pool daemon often after its "is crash" line, whose
// number is the channel's poll events) comes a line that says in words whether a signal killed the child,
// and which, or it exited with a status. Real daemons, a child SIGKILLed from outside and one that exits.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "io_utils.h"
#include "pool_daemon.h"
#include "syslog_capture.h"
#include "test_socket_process_manager_harness.h"

using namespace zantdaemon;
using std::chrono::seconds;
using zdtest::SyslogCapture;

namespace {

// "exit" ends the process with status 3; anything else is answered with the process id.
void ExitOnRequest(int fd) {
  std::string request;
  if (!io::PacketRead(fd, request)) return;
  if (request == "exit") _exit(3);
  io::PacketWrite(fd, std::to_string(getpid()));
}

void ExitOnRequestInChild(SPMWorkerData& data) {
  ExitOnRequest(data.GetTaskFd());
}

// The ways a child is made to end, and the words of the detail line for each.
struct Ending {
  char const* name;
  bool killed;          // SIGKILLed by the test; else asked to exit
  char const* spelled;  // the wording of the line with the numbers, after "child <pid> "
  char const* detail;   // the detail line's, after "child <pid> "
};

std::vector<Ending> const kEndings = {
    {"SIGKILL", true, "exited with signal 9", "ended: killed by signal 9 (Killed)"},
    {"exit(3)", false, "exited with code 3", "ended: exit status 3"},
};

// Some line contains `first`, and a later line of the same process contains `then`.
bool LoggedInOrder(std::string const& first, std::string const& then) {
  return SyslogCapture::WaitUntil([&](std::vector<zdtest::LogLine> const& lines) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].text.find(first) == std::string::npos) continue;
      for (size_t j = i + 1; j < lines.size(); ++j) {
        if (lines[j].pid == lines[i].pid && lines[j].text.find(then) != std::string::npos) return true;
      }
    }
    return false;
  });
}

// Ends the one child `child` the way `ending` says; for an exit, over a client of `connect`.
void EndChild(Ending const& ending, pid_t child, std::function<int()> const& connect) {
  if (ending.killed) {
    ASSERT_EQ(kill(child, SIGKILL), 0);
    return;
  }
  int const fd = connect();
  ASSERT_NE(fd, -1);
  ASSERT_TRUE(io::PacketWrite(fd, "exit"));
  char c;
  EXPECT_LE(read(fd, &c, 1), 0) << "the client sees the end of its connection";
  close(fd);
}

TEST(ChildEnds, AreSpelledOutInTheWorkerPoolDaemon) {
  zdtest::PoolDaemon daemon("prefork");
  daemon.Config()["min_worker"] = 1;
  daemon.Config()["max_worker"] = 1;
  ASSERT_GT(daemon.Launch(&ExitOnRequest), 0);
  for (Ending const& ending : kEndings) {
    SCOPED_TRACE(ending.name);
    SyslogCapture::Clear();
    std::vector<pid_t> children;
    ASSERT_TRUE(zdtest::WaitUntil([&] { return (children = zdtest::ChildrenOf(daemon.Pid())).size() == 1; }));
    std::string const child = "child " + std::to_string(children[0]) + " ";
    EndChild(ending, children[0], [&] { return daemon.Connect(); });
    // (Before them "worker[0] is crash 11, restart it" when the monitor's poll finds the end first, not a
    // look at the worker that reaps the child.)
    EXPECT_TRUE(LoggedInOrder("worker[0] " + child + ending.spelled, "worker[0] " + child + ending.detail))
        << SyslogCapture::Dump();
    EXPECT_TRUE(zdtest::WaitUntil([&] { return daemon.Ask("pid") != ""; })) << "a new child serves";
  }
}

TEST(ChildEnds, AreSpelledOutInThePreforkManager) {
  zdtest::TempDir dir;
  spmtest::ManagerOptions options;
  options.debug = false;
  options.run = [](SocketProcessManager& manager) { manager.Run(&ExitOnRequestInChild); };
  spmtest::ManagerProcess manager(dir, spmtest::FixedPool(dir, 1), options);
  ASSERT_TRUE(manager.WaitForChildren(1));
  ASSERT_TRUE(manager.WaitServing());
  for (Ending const& ending : kEndings) {
    SCOPED_TRACE(ending.name);
    SyslogCapture::Clear();
    ASSERT_TRUE(manager.WaitForChildren(1));
    pid_t const pid = manager.Children()[0];
    std::string const child = "child " + std::to_string(pid) + " ";
    EndChild(ending, pid, [&] { return zdtest::ConnectUnix(manager.sockPath()); });
    EXPECT_TRUE(LoggedInOrder(child + ending.spelled, child + ending.detail)) << SyslogCapture::Dump();
    EXPECT_TRUE(manager.WaitServing()) << "a new child serves";
  }
}

}  // namespace

// The worker-pool daemon in process mode ("prefork") end to end: a detached daemon whose handlers run in
// its child processes, recycled by quota over many tasks without leaving zombies or descriptors behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "io_utils.h"
#include "socket_daemon.h"
#include "syslog_capture.h"

using namespace zantdaemon;
using zdtest::SyslogCapture;

namespace {

// The handler, in a child: answers one request packet with "<its pid> <its parent's pid>".
void ReportProcess(int fd) {
  std::string request;
  if (io::PacketRead(fd, request)) io::PacketWrite(fd, std::to_string(getpid()) + " " + std::to_string(getppid()));
}

struct Answer {
  pid_t pid = -1;
  pid_t parent = -1;
  bool endOfStream = false;  // the connection ended once the handler had returned
};

Answer Ask(std::string const& sockPath) {
  Answer answer;
  int fd = zdtest::ConnectUnix(sockPath);
  if (fd == -1) return answer;
  std::string reply;
  if (io::PacketWrite(fd, "who") && io::PacketRead(fd, reply)) {
    std::istringstream(reply) >> answer.pid >> answer.parent;
    char c;
    answer.endOfStream = read(fd, &c, 1) == 0;
  }
  close(fd);
  return answer;
}

// Descriptors of the daemon that are not its children's channels (one per running child).
int DescriptorsBesideChannels(pid_t daemon) {
  return zdtest::CountOpenFds(daemon) - static_cast<int>(zdtest::ChildrenOf(daemon).size());
}

class PreforkDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    SyslogCapture::Clear();
    zdtest::BecomeSubreaper();  // the daemon and, once it has gone, its children are ours to reap
  }

  pid_t Launch(Json::Value config) {
    config["mode"] = "prefork";
    config["pid_path"] = dir_.File("daemon.pid");
    config["sock_type"] = "domain";
    config["sock_path"] = SockPath();
    zdtest::ForkedProcess launcher([config] {
      SocketDaemon daemon{DaemonConfig(config)};
      daemon.Init();
      daemon.onTaskHandler(&ReportProcess);
      daemon.Run();
      return 0;
    });
    auto status = launcher.Wait();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << SyslogCapture::Dump();
    pid_t pid = zdtest::ReadPidFile(dir_.File("daemon.pid"));
    guard_.Reset(pid);
    EXPECT_TRUE(zdtest::WaitUntil([&] { return Ask(SockPath()).pid > 0; })) << SyslogCapture::Dump();
    return pid;
  }
  std::string SockPath() const { return dir_.File("daemon.sock"); }

  zdtest::TempDir dir_;
  zdtest::PidGuard guard_;
};

TEST_F(PreforkDaemon, ThousandTasksWithQuotaRecyclingLeaveNoZombieNorDescriptor) {
  Json::Value config;
  config["min_worker"] = 2;
  config["max_worker"] = 4;
  config["min_free_worker"] = 1;
  config["max_free_worker"] = 2;
  config["task_per_worker"] = 3;
  pid_t daemon = Launch(config);
  ASSERT_GT(daemon, 0);
  int const baseline = DescriptorsBesideChannels(daemon);

  constexpr int kClients = 4;
  constexpr int kTasksPerClient = 250;
  std::mutex mutex;
  std::set<pid_t> children;
  int wrong = 0;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int t = 0; t < kTasksPerClient; ++t) {
        Answer answer = Ask(SockPath());
        std::lock_guard<std::mutex> lock(mutex);
        children.insert(answer.pid);
        // Every task runs in a child of the daemon, and its client sees the end of the stream.
        if (answer.pid <= 0 || answer.pid == daemon || answer.parent != daemon || !answer.endOfStream) ++wrong;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GE(children.size(), static_cast<size_t>(kClients * kTasksPerClient / 3)) << "a child serves 3 tasks";

  // Once the last finish messages are read: the same descriptors beside the channels, and no zombie.
  EXPECT_TRUE(zdtest::WaitUntil([&] { return DescriptorsBesideChannels(daemon) == baseline; }))
      << DescriptorsBesideChannels(daemon) << " descriptors beside the channels, " << baseline << " before";
  EXPECT_EQ(zdtest::CountZombieChildren(daemon), 0);
  size_t running = zdtest::ChildrenOf(daemon).size();
  EXPECT_GE(running, 1u);
  EXPECT_LE(running, 4u) << "max_worker children at most";

  // SIGTERM stops the daemon, which ends its children on the way out.
  std::vector<pid_t> last = zdtest::ChildrenOf(daemon);
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  ASSERT_TRUE(zdtest::WaitForExit(daemon));
  guard_.Release();
  for (pid_t child : last) {
    zdtest::WaitForExit(child);  // reaped here should it have outlived the daemon
    EXPECT_FALSE(zdtest::IsRunning(child)) << "child " << child << " was left running";
  }
}

}  // namespace

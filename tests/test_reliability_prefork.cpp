// The prefork manager under faults, with real clients on its unix socket: clients that hang up before
// the reply, a master killed outright, children that die right after their start.
#include <poll.h>

#include <fstream>
#include <thread>

#include "test_socket_process_manager_harness.h"
#include "zantcore.h"

using namespace spmtest;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class PreforkReliability : public ::testing::Test {
 protected:
  void SetUp() override { SyslogCapture::Clear(); }

  // A fixed pool of `children`: never more, and never an idle child retired (idle never exceeds
  // min_free_worker).
  Json::Value FixedPool(int children) {
    Json::Value v = BaseConfig(dir_);
    v["min_worker"] = children;
    v["max_worker"] = children;
    v["min_free_worker"] = children;
    v["max_free_worker"] = children;
    return v;
  }

  zdtest::TempDir dir_;
};

// For "hangup": waits until the client has hung up, then answers, so that the answer always goes to a
// peer that has gone (logged once per child: how the write failed). Any other request: the child's pid.
void AnswerAfterHangUp(SPMWorkerData& data) {
  static bool reported = false;
  std::string request;
  if (!io::PacketRead(data.GetTaskFd(), request)) return;
  if (request != "hangup") {
    io::PacketWrite(data.GetTaskFd(), std::to_string(getpid()));
    return;
  }
  char byte;
  while (recv(data.GetTaskFd(), &byte, 1, 0) > 0) {
  }
  errno = 0;
  bool const written = io::PacketWrite(data.GetTaskFd(), std::string(4096, 'x'));
  if (!reported) {
    reported = true;
    syslog(LOG_INFO, "test answer to a vanished client: %s", written ? "written" : strerror(errno));
  }
}

// Connects, sends one request and closes at once; false when the connection failed.
bool SendAndHangUp(std::string const& path) {
  int fd = zdtest::ConnectUnix(path);
  if (fd < 0) return false;
  bool const sent = io::PacketWrite(fd, "hangup");
  close(fd);
  return sent;
}

TEST_F(PreforkReliability, ClientsThatHangUpBeforeTheReplyCostNoChild) {
  ManagerOptions options;
  options.debug = false;
  options.run = [](SocketProcessManager& manager) { manager.Run(&AnswerAfterHangUp); };
  ManagerProcess manager(dir_, FixedPool(2), options);
  ASSERT_TRUE(manager.WaitForChildren(2));
  std::set<pid_t> const before = AsSet(manager.Children());

  int const clients = kSanitized ? 1000 : 10000;
  int sent = 0;
  for (int i = 0; i < clients; ++i) sent += SendAndHangUp(manager.sockPath()) ? 1 : 0;
  EXPECT_EQ(sent, clients);
  // The last answers are written once the children get to them.
  ASSERT_TRUE(SyslogCapture::WaitFor("test answer to a vanished client")) << SyslogCapture::Dump();
  ASSERT_TRUE(manager.WaitServing());

  EXPECT_EQ(AsSet(manager.Children()), before) << "the same children serve on\n" << SyslogCapture::Dump();
  EXPECT_FALSE(SyslogCapture::Contains("exited with signal")) << SyslogCapture::Dump();
  for (auto const& line : SyslogCapture::Matching("test answer to a vanished client"))
    EXPECT_NE(line.text.find("Broken pipe"), std::string::npos) << line.text;
}

// A detached manager started from a forked launcher: the launcher's exit status (0 once it serves).
std::optional<int> LaunchDetached(Json::Value const& config) {
  zdtest::ForkedProcess launcher([config] {
    SocketProcessManager manager;
    manager.Init(DaemonConfig(config));
    manager.Run(&CommandHandler);
    return 7;
  });
  return launcher.Wait(seconds(20));
}

// What /proc/<pid>/fd/<n> names for every descriptor of pid.
std::vector<std::string> DescriptorTargets(pid_t pid) {
  std::vector<std::string> targets;
  std::string const dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return targets;
  while (struct dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    char target[512];
    ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n > 0) targets.emplace_back(target, static_cast<size_t>(n));
  }
  closedir(listing);
  return targets;
}

// Children of a master killed with SIGKILL end with it (no callback of the application asks for that
// here), hold none of its descriptors, and leave the pid file and the socket to the next start.
TEST_F(PreforkReliability, ChildrenEndWithAKilledMasterAndARestartServes) {
  zdtest::BecomeSubreaper();
  Json::Value v = FixedPool(3);
  v["daemonize"] = true;
  std::string const pidPath = dir_.File("spm.pid");

  auto launched = LaunchDetached(v);
  ASSERT_TRUE(launched && WIFEXITED(*launched) && WEXITSTATUS(*launched) == 0) << SyslogCapture::Dump();
  pid_t const master = zdtest::ReadPidFile(pidPath);
  ASSERT_GT(master, 0);
  zdtest::PidGuard masterGuard(master);
  ASSERT_TRUE(zdtest::WaitUntil([&] { return zdtest::ChildrenOf(master).size() == 3; }));
  std::vector<pid_t> const children = zdtest::ChildrenOf(master);
  std::vector<zdtest::PidGuard> childGuards(children.size());
  for (size_t i = 0; i < children.size(); ++i) childGuards[i].Reset(children[i]);

  for (pid_t child : children) {
    for (std::string const& target : DescriptorTargets(child)) {
      EXPECT_EQ(target.find("signalfd"), std::string::npos) << child << " holds " << target;
      EXPECT_EQ(target.find("eventpoll"), std::string::npos) << child << " holds " << target;
      EXPECT_EQ(target.find("spm.pid"), std::string::npos) << child << " holds " << target;
    }
  }

  ASSERT_EQ(kill(master, SIGKILL), 0);
  ASSERT_TRUE(zdtest::WaitForExit(master, seconds(5)));
  masterGuard.Release();
  EXPECT_TRUE(zdtest::WaitUntil(
      [&] { return std::none_of(children.begin(), children.end(), zdtest::IsRunning); }, seconds(1)))
      << "no child alive 1 s after the master's SIGKILL";
  for (size_t i = 0; i < children.size(); ++i) {
    if (zdtest::WaitForExit(children[i], seconds(5))) childGuards[i].Release();
  }
  EXPECT_EQ(ZantCProcAliveByPidFile(pidPath.c_str()), 0) << "no child keeps the pid file locked";

  launched = LaunchDetached(v);
  ASSERT_TRUE(launched && WIFEXITED(*launched) && WEXITSTATUS(*launched) == 0) << SyslogCapture::Dump();
  pid_t const second = zdtest::ReadPidFile(pidPath);
  ASSERT_GT(second, 0);
  ASSERT_NE(second, master);
  zdtest::PidGuard secondGuard(second);
  EXPECT_GT(AskPid(dir_.File("spm.sock")), 0) << "the restarted manager serves";
  ASSERT_EQ(kill(second, SIGTERM), 0);
  if (zdtest::WaitForExit(second, seconds(20))) secondGuard.Release();
}

// A worker-start callback that always fails: every child dies right after its start. The master waits
// 1 s, 2 s, 4 s... between attempts (one line per pause), forking one child at a time, at a small cost in
// CPU and log lines; once the callback is mended the next child lives and the pool fills. The pause then
// starts again from 1 s.
TEST_F(PreforkReliability, ChildrenThatFailAtTheirStartAreReforkedAfterAGrowingPause) {
  std::string const failing = dir_.File("failing");
  std::ofstream(failing) << "1";
  ManagerOptions options;
  options.debug = false;
  options.configure = [failing](SocketProcessManager& manager) {
    manager.onWorkerStartHandler([failing] {
      FollowParent();
      if (access(failing.c_str(), F_OK) == 0) _exit(3);
    });
  };
  auto const started = std::chrono::steady_clock::now();
  ManagerProcess manager(dir_, FixedPool(2), options);
  double const cpuAtStart = zdtest::CpuSeconds(manager.pid(), true);
  ASSERT_TRUE(SyslogCapture::WaitFor("next child in 4 s", LOG_WARNING, seconds(10))) << SyslogCapture::Dump();
  unlink(failing.c_str());
  ASSERT_TRUE(manager.WaitForChildren(2, seconds(10))) << SyslogCapture::Dump();
  double const elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  double const cpu = zdtest::CpuSeconds(manager.pid(), true) - cpuAtStart;
  size_t const lines = SyslogCapture::Lines().size();

  std::printf("crash loop: %.3f s CPU, %zu lines in %.2f s\n", cpu, lines, elapsed);
  EXPECT_LT(cpu, (kSanitized ? 0.25 : 0.05) * elapsed) << "CPU seconds in " << elapsed << " s of crash loop";
  EXPECT_LT(static_cast<double>(lines) / elapsed, 2.0) << SyslogCapture::Dump();
  for (char const* pause : {"next child in 1 s", "next child in 2 s", "next child in 4 s"})
    EXPECT_EQ(SyslogCapture::Matching(pause, LOG_WARNING).size(), 1u) << pause << "\n" << SyslogCapture::Dump();
  // The two first children, then one probe after each of the three pauses but the last.
  EXPECT_EQ(SyslogCapture::Matching("exited with code 3", LOG_ERR).size(), 4u) << SyslogCapture::Dump();
  EXPECT_GT(AskPid(manager.sockPath()), 0);

  // A child that has lived fails: replaced at once. Its replacement fails at its start again: the pause
  // starts over from 1 s.
  std::ofstream(failing) << "1";
  Client client(manager.sockPath());
  EXPECT_EQ(client.Ask("exit 3"), "");
  ASSERT_TRUE(SyslogCapture::WaitUntil(
      [](auto const&) { return SyslogCapture::Matching("next child in 1 s", LOG_WARNING).size() == 2; }, seconds(10)))
      << SyslogCapture::Dump();
  EXPECT_FALSE(SyslogCapture::Contains("next child in 8 s"));
}

}  // namespace

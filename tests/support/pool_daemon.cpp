/*
 * Builds a daemon's configuration, starts it through a short-lived forked launcher and then talks
 * to it from the test process. The launcher's exit status tells only whether the start went well;
 * the daemon's pid comes from its pid file, and a successful connection shows that it serves.
 * Changes to the configuration and the AfterInit hook must come before the launch, which works on
 * copies of them. Children() and PoolIs() then look at the process tree under that pid.
 */
#include "pool_daemon.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "io_utils.h"
#include "syslog_capture.h"

namespace zdtest {

PoolDaemon::PoolDaemon(std::string const& mode) {
  // Must precede any launch: a daemon orphaned by its launcher is then reparented to this process,
  // which can wait for it.
  BecomeSubreaper();
  // The tests' clients write to connections whose worker may be gone: a failed write, not a dead test.
  signal(SIGPIPE, SIG_IGN);
  config_["mode"] = mode;
  config_["pid_path"] = PidPath();
  config_["sock_type"] = "domain";
  config_["sock_path"] = SockPath();
  char const* loops = getenv("ZD_TEST_ACCEPT_LOOPS");
  if (loops != nullptr && *loops != '\0') config_["accept_loops"] = static_cast<unsigned>(strtoul(loops, nullptr, 10));
  char const* monitors = getenv("ZD_TEST_MONITOR_THREADS");
  if (monitors != nullptr && *monitors != '\0')
    config_["monitor_threads"] = static_cast<unsigned>(strtoul(monitors, nullptr, 10));
}

std::optional<int> PoolDaemon::RunLauncher(std::function<void(int)> const& handler,
                                           std::function<void()> const& inLauncher) {
  Json::Value config = config_;
  // Copied into a local, since the lambda would otherwise capture this and not the hook itself.
  std::function<void(zantdaemon::SocketDaemon&)> const afterInit = afterInit_;
  ForkedProcess launcher([config, handler, inLauncher, afterInit] {
    if (inLauncher) inLauncher();
    zantdaemon::SocketDaemon daemon{zantdaemon::DaemonConfig(config)};
    daemon.Init();
    daemon.onTaskHandler(handler);
    if (afterInit) afterInit(daemon);
    daemon.Run();
    return 0;
  });
  return launcher.Wait();
}

pid_t PoolDaemon::Launch(std::function<void(int)> const& handler, std::function<void()> const& inLauncher) {
  auto status = RunLauncher(handler, inLauncher);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << SyslogCapture::Dump();
  pid_ = ReadPidFile(PidPath());
  // Guarded before the wait, so that a daemon that never starts to accept is still killed.
  guard_.Reset(pid_);
  // Each probe is a real connection closed without a request, so the handler may see a read that
  // fails.
  bool listening = pid_ > 0 && WaitUntil([&] {
                     int fd = Connect();
                     if (fd != -1) close(fd);
                     return fd != -1;
                   });
  EXPECT_TRUE(listening) << SyslogCapture::Dump();
  return listening ? pid_ : 0;
}

std::string PoolDaemon::Ask(std::string const& request) const {
  int fd = Connect();
  std::string reply;
  // The steps stop at the first failure. An empty reply from the handler looks the same as a
  // failed exchange.
  bool ok = fd != -1 && zantdaemon::io::PacketWrite(fd, request) && zantdaemon::io::PacketRead(fd, reply);
  if (fd != -1) close(fd);
  return ok ? reply : "";
}

std::vector<pid_t> PoolDaemon::Children() const {
  std::vector<pid_t> children = ChildrenOf(pid_);
  // A fixed order lets a test compare two lists directly to see whether a worker was replaced.
  std::sort(children.begin(), children.end());
  return children;
}

bool PoolDaemon::PoolIs(size_t size) const {
  return Children().size() == size && CountZombieChildren(pid_) == 0;
}

}  // namespace zdtest

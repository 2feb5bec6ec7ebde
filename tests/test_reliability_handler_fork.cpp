// A task handler that forks a helper process with a plain fork() (no exec) that outlives its task: the
// helper must not keep the server's listening socket, or the TCP port stays taken after the server
// stopped and a restart fails with "Failed to bind [err: Address already in use]". Both models, over
// TCP on 127.0.0.1: the worker-pool daemon with thread workers (the handler runs in the daemon's own
// process) and the prefork manager (the handler runs in a child, whose helper is a grandchild).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "fixtures.h"
#include "socket_daemon.h"
#include "syslog_capture.h"
#include "test_socket_process_manager_harness.h"

namespace {

using zantdaemon::DaemonConfig;
using zdtest::SyslogCapture;

// One byte from the client: 'f' forks a helper that sleeps (up to 30 s; the test kills it by pid) and
// answers its pid; anything else answers the serving process's pid. A connection that sends nothing
// (a probe) gets nothing.
void ServeCommand(int fd) {
  char command = 0;
  if (recv(fd, &command, 1, 0) != 1) return;
  int32_t pid = getpid();
  if (command == 'f') {
    pid = fork();
    if (pid == 0) {
      for (int i = 0; i < 300; ++i) usleep(100 * 1000);
      _exit(0);
    }
  }
  ssize_t const sent = send(fd, &pid, sizeof pid, MSG_NOSIGNAL);
  (void)sent;
}

// The pid the server answers to `command`; 0 when the exchange failed.
pid_t Ask(int port, char command) {
  int fd = zdtest::ConnectTcp(port);
  if (fd < 0) return 0;
  int32_t pid = 0;
  bool const ok = send(fd, &command, 1, MSG_NOSIGNAL) == 1 && recv(fd, &pid, sizeof pid, MSG_WAITALL) == sizeof pid;
  close(fd);
  return ok ? pid : 0;
}

bool Accepts(int port) {
  int fd = zdtest::ConnectTcp(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// What a restart does first: bind the port with SO_REUSEADDR and listen.
bool PortIsFreeForARestart(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int reuse = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool const free = bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0 && listen(fd, 1) == 0;
  close(fd);
  return free;
}

Json::Value TcpConfig(zdtest::TempDir const& dir, int port) {
  Json::Value v = spmtest::BaseConfig(dir);
  v["sock_type"] = "tcp";
  v["sock_addr"] = "127.0.0.1";
  v["sock_port"] = port;
  return v;
}

// A server serving ServeCommand in the foreground; stopped with SIGTERM by Stop().
class Server {
 public:
  virtual ~Server() = default;
  virtual bool Stop() = 0;
};

class PoolServer : public Server {
 public:
  explicit PoolServer(Json::Value v) {
    v["mode"] = "worker";
    v["min_worker"] = 2;
    v["max_worker"] = 2;
    v["max_free_worker"] = 2;
    zdtest::BecomeSubreaper();
    process_ = std::make_unique<zdtest::ForkedProcess>([v] {
      zantdaemon::SocketDaemon daemon{DaemonConfig(v)};
      daemon.Init();
      daemon.onTaskHandler(&ServeCommand);
      daemon.Run();
      return 0;
    });
  }
  bool Stop() override {
    kill(process_->pid(), SIGTERM);
    auto status = process_->Wait();
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }

 private:
  std::unique_ptr<zdtest::ForkedProcess> process_;
};

class PreforkServer : public Server {
 public:
  PreforkServer(zdtest::TempDir const& dir, Json::Value const& v)
      : manager_(dir, v, spmtest::ManagerOptions{false, nullptr, [](zantdaemon::SocketProcessManager& manager) {
                                                   manager.Run([](zantdaemon::SPMWorkerData& task) {
                                                     ServeCommand(task.GetTaskFd());
                                                   });
                                                 }}) {}
  bool Stop() override { return spmtest::ReturnedFromRun(manager_.StopWith(SIGTERM)); }

 private:
  spmtest::ManagerProcess manager_;
};

TEST(HandlerFork, AHelperTheHandlerForksDoesNotKeepTheListeningSocket) {
  for (char const* model : {"worker-pool", "prefork"}) {
    SCOPED_TRACE(model);
    SyslogCapture::Clear();
    zdtest::TempDir dir;
    int const port = zdtest::FreeTcpPort();
    ASSERT_GT(port, 0);
    Json::Value const v = TcpConfig(dir, port);
    std::unique_ptr<Server> server;
    if (std::string(model) == "worker-pool") {
      server = std::make_unique<PoolServer>(v);
    } else {
      server = std::make_unique<PreforkServer>(dir, v);
    }
    ASSERT_TRUE(zdtest::WaitUntil([&] { return Accepts(port); })) << SyslogCapture::Dump();

    pid_t const helper = Ask(port, 'f');
    ASSERT_GT(helper, 0) << SyslogCapture::Dump();
    zdtest::PidGuard helperGuard(helper);
    EXPECT_GT(Ask(port, 'p'), 0) << "the server serves on after the handler's fork\n" << SyslogCapture::Dump();

    EXPECT_TRUE(server->Stop()) << SyslogCapture::Dump();
    EXPECT_TRUE(zdtest::IsRunning(helper)) << "the helper outlives the server";
    EXPECT_TRUE(PortIsFreeForARestart(port)) << "the helper holds the port: a restart would fail";
  }
}

}  // namespace

// Socket activation as a supervisor hands it over: the log names the passed socket a daemon serves and
// warns of a configured address it then leaves unbound; a LISTEN_FDS no process could hold is refused
// with an error naming it, and the daemon binds its own socket instead.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "fixtures.h"
#include "io_utils.h"
#include "pool_daemon.h"
#include "socket_activation.h"
#include "socket_daemon.h"
#include "socket_process_manager.h"
#include "syslog_capture.h"

namespace {

using zantdaemon::DaemonConfig;
using zdtest::SyslogCapture;

// ---- LISTEN_FDS that no process could hold ----

struct CountCase {
  char const* name;
  char const* listenFds;
  char const* error;  // the error's text after "Passed sockets ignored: "; null: accepted without a word
};

void PrintTo(CountCase const& c, std::ostream* os) {
  *os << c.name;
}

class PassedCount : public ::testing::TestWithParam<CountCase> {};

// In a process whose descriptor limit is 1024: descriptors 3..1023 can be passed, 1021 of them.
TEST_P(PassedCount, BeyondTheDescriptorLimitIsRefusedAtOnceNamingTheValue) {
  CountCase const& c = GetParam();
  SyslogCapture::Clear();
  std::string const value = c.listenFds;
  zdtest::ForkedProcess taker([value] {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    limit.rlim_cur = 1024;
    if (limit.rlim_max < limit.rlim_cur || setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDS", value.c_str(), 1);
    zantdaemon::PassedSockets();
    return getenv("LISTEN_FDS") == nullptr && getenv("LISTEN_PID") == nullptr ? 0 : 1;
  });
  // Bounded well below the seconds a loop over ten million descriptors takes.
  auto const status = taker.Wait(std::chrono::seconds(2));
  ASSERT_TRUE(status && WIFEXITED(*status)) << "still taking descriptors after 2 s";
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "the activation variables are removed";
  std::vector<zdtest::LogLine> const errors = SyslogCapture::Matching("Passed sockets ignored: ", LOG_ERR);
  if (c.error == nullptr) {
    EXPECT_TRUE(errors.empty()) << SyslogCapture::Dump();
  } else {
    ASSERT_EQ(errors.size(), 1u) << SyslogCapture::Dump();
    std::string const& text = errors[0].text;
    EXPECT_EQ(text.substr(text.find("Passed sockets ignored: ") + 24), c.error);
  }
}

CountCase const kCounts[] = {
    {"TenMillion", "10000000", "LISTEN_FDS \"10000000\" is more descriptors than this process can hold (at most 1021)"},
    {"WhereAnIntOverflows", "2147483647",
     "LISTEN_FDS \"2147483647\" is more descriptors than this process can hold (at most 1021)"},
    {"BeyondALong", "99999999999999999999",
     "LISTEN_FDS \"99999999999999999999\" is more descriptors than this process can hold (at most 1021)"},
    {"OneAboveTheLimit", "1022", "LISTEN_FDS \"1022\" is more descriptors than this process can hold (at most 1021)"},
    {"AtTheLimit", "1021", nullptr},
    {"Negative", "-4", "LISTEN_FDS \"-4\" is no count of descriptors"},
    {"NoNumber", "3 sockets", "LISTEN_FDS \"3 sockets\" is no count of descriptors"},
    // Digits and nothing else: a sign or a space is no count either.
    {"Signed", "+2", "LISTEN_FDS \"+2\" is no count of descriptors"},
    {"Spaced", " 2", "LISTEN_FDS \" 2\" is no count of descriptors"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PassedCount, ::testing::ValuesIn(kCounts),
                         [](auto const& info) { return std::string(info.param.name); });

// The daemon refuses the passed sockets, not its start: it binds its own socket and serves.
TEST(PassedCountRefused, TheWorkerPoolDaemonServesOnItsOwnSocket) {
  SyslogCapture::Clear();
  zdtest::PoolDaemon daemon("worker");
  pid_t const pid = daemon.Launch(
      [](int fd) {
        std::string request;
        if (zantdaemon::io::PacketRead(fd, request)) zantdaemon::io::PacketWrite(fd, request);
      },
      [] {
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
        setenv("LISTEN_FDS", "10000000", 1);
      });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(daemon.Ask("still here"), "still here");
  EXPECT_TRUE(SyslogCapture::Contains("Passed sockets ignored: LISTEN_FDS \"10000000\" is more descriptors", LOG_ERR))
      << SyslogCapture::Dump();
}

// ---- which passed socket is served ----

enum class Model { kWorkerPool, kPrefork };

struct ReportCase {
  char const* name;
  Model model;
  bool tcp;
  bool configuredElsewhere;  // sock_path (sock_port) names another address than the passed socket's
};

void PrintTo(ReportCase const& c, std::ostream* os) {
  *os << c.name;
}

class PassedSocketReport : public ::testing::TestWithParam<ReportCase> {
 protected:
  zdtest::TempDir dir_;
};

int PortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 ? ntohs(address.sin_port) : 0;
}

std::string TcpAddress(int port) {
  return "TCP address \"127.0.0.1\" port " + std::to_string(port);
}

TEST_P(PassedSocketReport, NamesTheServedSocketAndWarnsOfTheUnboundConfiguredOne) {
  ReportCase const& c = GetParam();
  SyslogCapture::Clear();
  std::string const passedPath = dir_.File("passed.sock");
  int const passed = c.tcp ? zdtest::ListenTcpLoopback() : zdtest::ListenUnix(passedPath);
  ASSERT_NE(passed, -1);
  std::string const bound = c.tcp ? TcpAddress(PortOf(passed)) : "unix socket \"" + passedPath + "\"";
  Json::Value v;
  v["pid_path"] = dir_.File("daemon.pid");
  v["daemonize"] = false;
  v["mode"] = c.model == Model::kPrefork ? "prefork" : "worker";
  std::string configured;
  if (c.tcp) {
    v["sock_type"] = "tcp";
    v["sock_addr"] = "127.0.0.1";
    int const port = PortOf(passed) + (c.configuredElsewhere ? 1 : 0);
    v["sock_port"] = port;
    configured = TcpAddress(port);
  } else {
    v["sock_path"] = c.configuredElsewhere ? dir_.File("unused.sock") : passedPath;
    configured = "unix socket \"" + v["sock_path"].asString() + "\"";
  }
  Model const model = c.model;
  zdtest::ForkedProcess server([v, passed, model] {
    zdtest::PassSocketsAsActivation({passed}, "web");
    if (model == Model::kPrefork) {
      zantdaemon::SocketProcessManager manager;
      manager.Init(DaemonConfig(v));
      manager.Run([](zantdaemon::SPMWorkerData&) {});
    } else {
      zantdaemon::SocketDaemon daemon{DaemonConfig(v)};
      daemon.Init();
      daemon.onTaskHandler([](int) {});
      daemon.Run();
    }
    return 0;
  });
  close(passed);
  // The warning, when there is one, is written right after the line that names the socket: waited for,
  // since a loaded machine may show the first line alone for a moment.
  ASSERT_TRUE(SyslogCapture::WaitFor("Serving passed socket 3 (\"web\"): " + bound, LOG_INFO)) << SyslogCapture::Dump();
  std::string const warning =
      "The configured " + configured + " is not bound: passed socket 3 is " + bound + " and is served instead";
  if (c.configuredElsewhere) {
    EXPECT_TRUE(SyslogCapture::WaitFor(warning, LOG_WARNING)) << SyslogCapture::Dump();
  } else {
    EXPECT_FALSE(SyslogCapture::Contains(warning, LOG_WARNING)) << SyslogCapture::Dump();
  }
  EXPECT_TRUE(SyslogCapture::Matching("is not bound", LOG_WARNING).size() <= 1u) << SyslogCapture::Dump();
  // A SIGTERM before the daemon's handlers are in place ends it by the default action: either way it ends.
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  EXPECT_TRUE(server.Wait(std::chrono::seconds(20))) << SyslogCapture::Dump();
  if (!c.tcp && c.configuredElsewhere) {
    EXPECT_NE(access(dir_.File("unused.sock").c_str(), F_OK), 0) << "nothing bound at sock_path";
  }
}

ReportCase const kReports[] = {
    {"WorkerPoolConfiguredElsewhere", Model::kWorkerPool, false, true},
    {"WorkerPoolConfiguredAsPassed", Model::kWorkerPool, false, false},
    {"WorkerPoolTcpOnAnotherPort", Model::kWorkerPool, true, true},
    {"PreforkConfiguredElsewhere", Model::kPrefork, false, true},
    {"PreforkTcpAsPassed", Model::kPrefork, true, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, PassedSocketReport, ::testing::ValuesIn(kReports),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace

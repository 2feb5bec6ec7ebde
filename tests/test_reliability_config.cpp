// Configurations the daemons once read wrongly or refused only at their start: ports above 16 bits,
// upper bounds below their lower ones, numbers beyond 64 bits, a start-up pool too large to come up in
// reasonable time, and two of the files a start creates at one path. One table; each case is run through
// zantdaemon-check and through the chosen daemon's Init, which must find the same.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "daemon_config.h"
#include "fixtures.h"
#include "socket_daemon.h"
#include "socket_process_manager.h"
#include "syslog_capture.h"

using zantdaemon::DaemonConfig;
using zdtest::SyslogCapture;

namespace {

struct ConfigCase {
  char const* name;
  char const* server;  // "worker-pool" or "prefork": zantdaemon-check's --server and the daemon whose Init runs
  char const* members;  // added to {"pid_path": "{dir}/d.pid", "sock_path": "{dir}/d.sock", "mode": "prefork"}
  int exitCode;         // zantdaemon-check's: 0 the daemon starts, 1 it refuses
  // Every finding, in order, as zantdaemon-check prints it; Init logs each as "Configuration warning: ..."
  // or "Configuration error: ...". {dir} is the case's directory (with its subdirectory sub), {link} a
  // symbolic link to it.
  std::vector<std::string> findings;
};

void PrintTo(ConfigCase const& c, std::ostream* os) {
  *os << c.name;
}

class ConfigMends : public ::testing::TestWithParam<ConfigCase> {
 protected:
  void SetUp() override {
    SyslogCapture::Clear();
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(dir_.path().c_str(), resolved), nullptr);
    real_ = resolved;
    ASSERT_EQ(symlink(real_.c_str(), dir_.File("link").c_str()), 0);
    ASSERT_EQ(mkdir(dir_.File("sub").c_str(), 0700), 0);
  }

  std::string Expand(std::string text) const {
    for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, real_);
    for (std::size_t at; (at = text.find("{link}")) != std::string::npos;) text.replace(at, 6, dir_.File("link"));
    return text;
  }

  // The case's configuration file.
  std::string Write() const {
    std::string text = R"({"pid_path": "{dir}/d.pid", "sock_path": "{dir}/d.sock", "mode": "prefork")";
    if (GetParam().members[0] != '\0') text += std::string(", ") + GetParam().members;
    std::string const path = dir_.File("daemon.json");
    std::ofstream(path) << Expand(text + "}\n");
    return path;
  }

  std::vector<std::string> Findings() const {
    std::vector<std::string> findings;
    for (std::string const& finding : GetParam().findings) findings.push_back(Expand(finding));
    return findings;
  }

  zdtest::TempDir dir_;
  std::string real_;
};

TEST_P(ConfigMends, CheckProgramFindsWhatTheDaemonRefuses) {
  std::string const path = Write();
  zdtest::ProgramResult const result =
      zdtest::RunProgram({ZD_CHECK_PROGRAM, std::string("--server=") + GetParam().server, path});
  EXPECT_EQ(result.ExitCode(), GetParam().exitCode) << result.err;
  std::vector<std::string> findings;
  std::size_t begin = 0;
  for (std::size_t end; (end = result.err.find('\n', begin)) != std::string::npos; begin = end + 1) {
    std::string const line = result.err.substr(begin, end - begin);
    if (line.rfind(path + ": ", 0) != 0) findings.push_back(line);  // all but the verdict
  }
  EXPECT_EQ(findings, Findings()) << result.err;
}

TEST_P(ConfigMends, InitLogsTheSameFindingsAndRefusesOnAnError) {
  DaemonConfig const config(Write());
  ASSERT_TRUE(config.IsGood() || GetParam().exitCode == 1) << config.GetError();
  bool const workerPool = std::string(GetParam().server) == "worker-pool";
  if (workerPool) {
    zantdaemon::SocketDaemon daemon{config};
    daemon.Init();
    EXPECT_EQ(daemon.IsInitialized(), GetParam().exitCode == 0) << SyslogCapture::Dump();
  } else {
    zantdaemon::SocketProcessManager manager;
    manager.Init(config);  // logs only; its refusal shows at Run (test_config_check.cpp)
  }
  struct Kind {
    char const* logged;
    char const* printed;
  } const kinds[] = {{"Configuration warning: ", "warning: "}, {"Configuration error: ", "error: "}};
  std::vector<std::string> logged;
  for (auto const& line : SyslogCapture::Lines()) {
    for (Kind const& kind : kinds) {
      std::size_t const at = line.text.find(kind.logged);
      if (at != std::string::npos) logged.push_back(kind.printed + line.text.substr(at + std::strlen(kind.logged)));
    }
  }
  EXPECT_EQ(logged, Findings()) << SyslogCapture::Dump();
  EXPECT_NE(access(dir_.File("d.sock").c_str(), F_OK), 0) << "Init binds nothing";
}

// A real start in the foreground: each model refuses port 65536 and returns from Run, where it used to
// listen on the port 65536 cut to 16 bits (0: any free port) until it was killed.
TEST(PortAboveSixteenBits, NeitherModelListens) {
  for (char const* model : {"worker-pool", "prefork"}) {
    SCOPED_TRACE(model);
    zdtest::TempDir dir;
    std::string const path = dir.File("daemon.json");
    std::ofstream(path) << R"({"pid_path": ")" << dir.File("d.pid")
                        << R"(", "sock_type": "tcp", "sock_addr": "127.0.0.1", "sock_port": 65536, "mode": )"
                        << (std::string(model) == "prefork" ? R"("prefork")" : R"("worker")")
                        << R"(, "daemonize": false, "log_stderr": true})";
    zdtest::ProgramResult const result = zdtest::RunProgram({ZD_START_DAEMON, model, path}, std::chrono::seconds(5));
    EXPECT_EQ(result.ExitCode(), 0) << "Run() returned by itself\n" << result.err;
    EXPECT_NE(result.err.find("Configuration error: sock_port 65536 is no TCP port: it must be in 0..65535"),
              std::string::npos)
        << result.err;
  }
}

ConfigCase const kCases[] = {
    // A port has 16 bits: 70000 was cut to 4464 at bind.
    {"PortAboveSixteenBits",
     "worker-pool",
     R"("sock_type": "tcp", "sock_addr": "127.0.0.1", "sock_port": 70000)",
     1,
     {"error: sock_port 70000 is no TCP port: it must be in 0..65535"}},
    {"PortAboveSixteenBitsOnThePreforkManager",
     "prefork",
     R"("sock_type": "tcp", "sock_addr": "127.0.0.1", "sock_port": 65536)",
     1,
     {"error: sock_port 65536 is no TCP port: it must be in 0..65535"}},
    {"HighestPort", "prefork", R"("sock_type": "tcp", "sock_addr": "127.0.0.1", "sock_port": 65535)", 0, {}},
    // An upper bound below its lower one runs as the lower one; the warning says so.
    {"MaxWorkerBelowMinWorker",
     "worker-pool",
     R"("min_worker": 8, "max_worker": 4)",
     0,
     {"warning: max_worker 4 is below min_worker 8: max_worker taken as 8"}},
    {"MaxFreeWorkerBelowMinFreeWorker",
     "prefork",
     R"("min_free_worker": 3, "max_free_worker": 1)",
     0,
     {"warning: max_free_worker 1 is below min_free_worker 3: max_free_worker taken as 3"}},
    {"MaxWorkerLeftOut", "worker-pool", R"("min_worker": 8)", 0, {}},
    // An integer beyond 64 bits is parsed as a real number: it is out of range, not fractional.
    {"TwentyDigitNumber",
     "prefork",
     R"("worker_timeout": 99999999999999999999)",
     1,
     {"error: \"worker_timeout\" must be a whole number in 0..4294967295, not a number out of 0..4294967295"}},
    {"FractionStaysAFraction",
     "worker-pool",
     R"("min_worker": 2.5)",
     1,
     {"error: \"min_worker\" must be a whole number in 0..4294967295, not a number with a fraction"}},
    // Both models start min_worker workers at once (about 1,000 forks a second).
    {"StartPoolAboveTheLimit",
     "worker-pool",
     R"("min_worker": 65536, "max_worker": 65536)",
     1,
     {"error: Invalid pool size: min_worker 65536, above the limit of 4096 workers started at once (more grow on "
      "demand up to max_worker)"}},
    {"StartPoolJustAboveTheLimitOnThePreforkManager",
     "prefork",
     R"("min_worker": 4097, "max_worker": 8000)",
     1,
     {"error: Invalid pool size: min_worker 4097, above the limit of 4096 workers started at once (more grow on "
      "demand up to max_worker)"}},
    // Two of the files a start creates at one path: the start failed at the second.
    {"PidFileAtTheSocketPath",
     "worker-pool",
     R"("pid_path": "{dir}/d.sock", "daemonize": false)",
     1,
     {"error: pid_path \"{dir}/d.sock\" names the same file as sock_path \"{dir}/d.sock\": each needs a path of its "
      "own"}},
    {"StatusSocketAtTheSocketPathSpelledOtherwise",
     "prefork",
     R"("status_path": "{dir}/./d.sock")",
     1,
     {"error: status_path \"{dir}/./d.sock\" names the same file as sock_path \"{dir}/d.sock\" (\"{dir}/d.sock\"): "
      "each needs a path of its own"}},
    {"StatusSocketAtThePidFileThroughALink",
     "worker-pool",
     R"("status_path": "{link}/d.pid")",
     1,
     {"error: status_path \"{link}/d.pid\" names the same file as pid_path \"{dir}/d.pid\" (\"{dir}/d.pid\"): each "
      "needs a path of its own"}},
    {"DetachedPreforkManagerWritesItsPidFile",
     "prefork",
     R"("pid_path": "{dir}/sub/../d.sock", "daemonize": true)",
     1,
     {"error: pid_path \"{dir}/sub/../d.sock\" names the same file as sock_path \"{dir}/d.sock\" (\"{dir}/d.sock\"): "
      "each needs a path of its own"}},
    {"ForegroundPreforkManagerWritesItsPidFile",
     "prefork",
     R"("pid_path": "{dir}/d.sock", "daemonize": false)",
     1,
     {"error: pid_path \"{dir}/d.sock\" names the same file as sock_path \"{dir}/d.sock\": each needs a path of its "
      "own"}},
    // What starts: a TCP server creates no socket file.
    {"TcpServerHasNoSocketFile",
     "worker-pool",
     R"("sock_type": "tcp", "sock_addr": "127.0.0.1", "sock_port": 0, "pid_path": "{dir}/d.sock")",
     0,
     {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConfigMends, ::testing::ValuesIn(kCases),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace

// What a daemon shows of itself: log lines copied to standard error with its identity and level
// ("log_stderr", "log_ident"), the syslog facility of every line ("log_facility"), source files named
// relative to the project, and process names in ps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.h"
#include "internal/log.h"
#include "internal/process_identity.h"
#include "internal/socket_setup.h"
#include "io_utils.h"
#include "pool_daemon.h"
#include "syslog_capture.h"
#include "test_socket_process_manager_harness.h"

namespace {

using zantdaemon::DaemonConfig;
using zdtest::SyslogCapture;

// The name the kernel keeps for a process (what ps shows in its COMMAND column by default).
std::string NameOf(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// ---- log_stderr: the output of a failed start ----

class FailedStart : public ::testing::Test {
 protected:
  std::string WriteConfig(Json::Value const& v) {
    std::string const path = dir_.File("daemon.json");
    std::ofstream(path) << v.toString();
    return path;
  }
  Json::Value BaseConfig() const {
    Json::Value v;
    v["sock_path"] = dir_.File("daemon.sock");
    v["pid_path"] = dir_.File("daemon.pid");
    return v;
  }
  zdtest::TempDir dir_;
};

TEST_F(FailedStart, RefusedConfigurationIsOnStandardErrorWithTheIdentity) {
  Json::Value v = BaseConfig();
  v["log_stderr"] = true;
  v["log_ident"] = "zdcheck";
  v["sock_type"] = "unix";
  v["min_workers"] = 2;
  zdtest::ProgramResult const result = zdtest::RunProgram({ZD_START_DAEMON, "worker-pool", WriteConfig(v)});
  EXPECT_EQ(result.ExitCode(), 0) << "Run() returned" << result.err;
  std::string const& err = result.err;
  // Each line: "<ident>[<pid>]: <level>: <file>:<line> <text>", the file relative to the project.
  EXPECT_NE(err.find("zdcheck["), std::string::npos) << err;
  EXPECT_NE(err.find("]: warning: src/config_check.cpp:"), std::string::npos) << err;
  EXPECT_NE(err.find("]: error: src/config_check.cpp:"), std::string::npos) << err;
  EXPECT_EQ(err.find("]: src/"), std::string::npos) << "each of the library's lines once, with its level\n" << err;
  // The application's own syslog() lines are copied as the C library copies them.
  EXPECT_NE(err.find("]: the application's own line\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Configuration warning: unknown key \"min_workers\" is ignored"), std::string::npos) << err;
  EXPECT_NE(err.find("Configuration error: sock_type \"unix\" is neither \"domain\" nor \"tcp\""), std::string::npos)
      << err;
  EXPECT_NE(err.find("Socket daemon is not initialized"), std::string::npos) << err;
  EXPECT_NE(err.find("Init() refused the configuration: sock_type \"unix\""), std::string::npos) << err;
  EXPECT_EQ(err.find(ZD_PROJECT_SOURCE_DIR), std::string::npos) << "no build machine path\n" << err;
  EXPECT_NE(access(dir_.File("daemon.pid").c_str(), F_OK), 0);
}

TEST_F(FailedStart, ForegroundBindFailureNamesThePathAndWhatIsInTheWay) {
  Json::Value v = BaseConfig();
  v["log_stderr"] = true;
  v["daemonize"] = false;
  std::ofstream(dir_.File("daemon.sock")) << "not a socket\n";
  zdtest::ProgramResult const result = zdtest::RunProgram({ZD_START_DAEMON, "prefork", WriteConfig(v)});
  EXPECT_EQ(result.ExitCode(), 0) << result.err;
  std::string const& err = result.err;
  EXPECT_NE(err.find("start_daemon["), std::string::npos) << "the program's name without log_ident\n" << err;
  EXPECT_NE(err.find("Failed to bind [err: Address already in use]"), std::string::npos) << err;
  EXPECT_NE(err.find("Cannot bind unix socket \"" + dir_.File("daemon.sock") +
                     "\" (a regular file is there, not a socket) [err: Address already in use]"),
            std::string::npos)
      << err;
  std::ifstream kept(dir_.File("daemon.sock"));
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "not a socket") << "the file in the way stays";
}

TEST_F(FailedStart, PidFileFailureNamesThePathAndTheSystemsErrorText) {
  Json::Value v = BaseConfig();
  v["log_stderr"] = true;
  v["daemonize"] = false;
  v["mode"] = "worker";
  v["pid_path"] = dir_.File("absent/daemon.pid");
  zdtest::ProgramResult const result = zdtest::RunProgram({ZD_START_DAEMON, "worker-pool", WriteConfig(v)});
  std::string const& err = result.err;
  std::size_t const specified = err.find("Failed to create daemon file [err: No such file or directory]\n");
  std::size_t const culprit =
      err.find("Cannot create pid file \"" + dir_.File("absent/daemon.pid") + "\" [err: No such file or directory]\n");
  ASSERT_NE(specified, std::string::npos) << err;
  ASSERT_NE(culprit, std::string::npos) << err;
  EXPECT_LT(specified, culprit) << "the culprit comes right after the specified message";
  EXPECT_NE(access(dir_.File("daemon.sock").c_str(), F_OK), 0) << "nothing was bound";
}

TEST_F(FailedStart, StandardErrorStaysQuietWithoutLogStderr) {
  Json::Value v = BaseConfig();
  v["daemonize"] = false;
  std::ofstream(dir_.File("daemon.sock")) << "not a socket\n";
  zdtest::ProgramResult const result = zdtest::RunProgram({ZD_START_DAEMON, "prefork", WriteConfig(v)});
  EXPECT_EQ(result.ExitCode(), 0);
  EXPECT_EQ(result.err, "");
}

// ---- log_stderr: each line's level ----

// Where standard error goes while the lines are written: JOURNAL_STREAM names that very stream (a
// service's standard error under the journal), names another one (inherited by a program whose standard
// error was redirected), or is not set.
enum class Journal { kNotSet, kThisStream, kAnotherStream };

struct LevelCase {
  char const* name;
  Journal journal;
  char const* prefixes[3];  // of the warning, the info and the error line; "%d" stands for the pid
};

void PrintTo(LevelCase const& c, std::ostream* os) {
  *os << c.name;
}

class StderrLevel : public ::testing::TestWithParam<LevelCase> {
 protected:
  zdtest::TempDir dir_;
};

std::string StreamOf(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return "";
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

TEST_P(StderrLevel, EachCopiedLineStartsWithItsLevelAndKeepsItsText) {
  LevelCase const& c = GetParam();
  SyslogCapture::Clear();
  std::string const errPath = dir_.File("stderr");
  std::string const otherPath = dir_.File("other");
  Journal const journal = c.journal;
  zdtest::ForkedProcess logger([errPath, otherPath, journal] {
    int const err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int const other = open(otherPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (err < 0 || other < 0 || dup2(err, STDERR_FILENO) < 0) return 1;
    unsetenv("JOURNAL_STREAM");
    if (journal != Journal::kNotSet)
      setenv("JOURNAL_STREAM", StreamOf(journal == Journal::kThisStream ? STDERR_FILENO : other).c_str(), 1);
    Json::Value v;
    v["pid_path"] = "/tmp/unused.pid";
    v["log_stderr"] = true;
    v["log_ident"] = "zdlevels";
    zantdaemon::identity::ApplyLogSettings(DaemonConfig(v));
    ZD_LOG_PLAIN(LOG_WARNING, "a warning");
    ZD_LOG_INFO("some news");
    errno = ENOENT;
    ZD_LOG_ERROR("a failure");
    return 0;
  });
  auto const status = logger.Wait();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  std::ifstream in(errPath);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << "one line each on standard error";
  char const* const endings[] = {" a warning", " some news", " a failure [err: No such file or directory]"};
  for (int i = 0; i < 3; ++i) {
    char prefix[64];
    snprintf(prefix, sizeof prefix, c.prefixes[i], static_cast<int>(logger.pid()));
    EXPECT_EQ(lines[i].rfind(prefix, 0), 0u) << prefix << "\n" << lines[i];
    std::string const ending = endings[i];
    ASSERT_GE(lines[i].size(), ending.size());
    EXPECT_EQ(lines[i].substr(lines[i].size() - ending.size()), ending) << lines[i];
  }
  // The syslog line itself is the message alone.
  std::vector<zdtest::LogLine> const logged = SyslogCapture::Matching("a warning", LOG_WARNING);
  ASSERT_EQ(logged.size(), 1u) << SyslogCapture::Dump();
  EXPECT_EQ(logged[0].text.find("zdlevels"), std::string::npos) << logged[0].text;
}

LevelCase const kLevels[] = {
    {"LevelWordWithoutTheJournal",
     Journal::kNotSet,
     {"zdlevels[%d]: warning: ", "zdlevels[%d]: info: ", "zdlevels[%d]: error: "}},
    {"PriorityPrefixForTheJournal",
     Journal::kThisStream,
     {"<4>zdlevels[%d]: ", "<6>zdlevels[%d]: ", "<3>zdlevels[%d]: "}},
    {"LevelWordWhenTheJournalStreamIsAnother",
     Journal::kAnotherStream,
     {"zdlevels[%d]: warning: ", "zdlevels[%d]: info: ", "zdlevels[%d]: error: "}},
};

INSTANTIATE_TEST_SUITE_P(Cases, StderrLevel, ::testing::ValuesIn(kLevels),
                         [](auto const& info) { return std::string(info.param.name); });

// ---- log_facility ----

struct FacilityCase {
  char const* name;
  bool prefork;          // the prefork manager, else the worker-pool daemon with child-process workers
  char const* facility;  // log_facility; null: not set
  int expected;
};

void PrintTo(FacilityCase const& c, std::ostream* os) {
  *os << c.name;
}

class LogFacility : public ::testing::TestWithParam<FacilityCase> {};

// Throws once a request came (connections that only probe the socket end quietly).
void ThrowingTask(int fd) {
  std::string request;
  if (!zantdaemon::io::PacketRead(fd, request)) return;
  syslog(LOG_INFO, "zdfacility: the application's own line");
  throw std::runtime_error("boom");
}

// Every line of the daemon, of its children (a handler's throw is logged by the child that ran it) and
// of the application's own syslog() calls lands under one facility: log_facility's, else LOG_USER. A
// log_ident alone must not move them: openlog's facility 0 would file them as kern.
TEST_P(LogFacility, EveryLineOfTheDaemonAndItsChildrenCarriesIt) {
  FacilityCase const& c = GetParam();
  SyslogCapture::Clear();
  zdtest::TempDir dir;
  std::optional<zdtest::PoolDaemon> pool;
  std::optional<spmtest::ManagerProcess> manager;
  pid_t server = 0;
  if (c.prefork) {
    Json::Value v = spmtest::FixedPool(dir, 1);
    v["log_ident"] = "zdfacility";
    if (c.facility != nullptr) v["log_facility"] = c.facility;
    spmtest::ManagerOptions options;
    options.run = [](zantdaemon::SocketProcessManager& m) {
      m.Run([](zantdaemon::SPMWorkerData& task) { ThrowingTask(task.GetTaskFd()); });
    };
    manager.emplace(dir, v, options);
    ASSERT_TRUE(manager->WaitForChildren(1)) << SyslogCapture::Dump();
    server = manager->pid();
    int const fd = zdtest::ConnectUnix(manager->sockPath());
    ASSERT_NE(fd, -1);
    zantdaemon::io::PacketWrite(fd, "go");
    close(fd);
  } else {
    pool.emplace("prefork");
    pool->Config()["log_ident"] = "zdfacility";
    if (c.facility != nullptr) pool->Config()["log_facility"] = c.facility;
    server = pool->Launch(&ThrowingTask);
    ASSERT_GT(server, 0) << SyslogCapture::Dump();
    pool->Ask("go");
  }
  // The child's lines, then the server's on the child's end.
  ASSERT_TRUE(SyslogCapture::WaitFor("exited with code 1")) << SyslogCapture::Dump();
  std::vector<zdtest::LogLine> const lines = SyslogCapture::Lines();
  std::vector<zdtest::LogLine> const thrown = SyslogCapture::Matching("Task handler threw: boom, terminating");
  std::vector<zdtest::LogLine> const own = SyslogCapture::Matching("zdfacility: the application's own line");
  ASSERT_EQ(thrown.size(), 1u) << SyslogCapture::Dump();
  ASSERT_EQ(own.size(), 1u) << SyslogCapture::Dump();
  EXPECT_NE(thrown[0].pid, server) << "logged by the child";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](auto const& l) { return l.pid == server; }))
      << SyslogCapture::Dump();
  for (zdtest::LogLine const& line : lines) EXPECT_EQ(line.facility, c.expected) << line.text;
  if (manager) {
    EXPECT_TRUE(spmtest::ReturnedFromRun(manager->StopWith(SIGTERM)));
  }
}

FacilityCase const kFacilities[] = {
    {"WorkerPoolDefaultIsUser", false, nullptr, LOG_USER},
    {"WorkerPoolDaemon", false, "daemon", LOG_DAEMON},
    {"PreforkDefaultIsUser", true, nullptr, LOG_USER},
    {"PreforkLocal7", true, "local7", LOG_LOCAL7},
};

INSTANTIATE_TEST_SUITE_P(Cases, LogFacility, ::testing::ValuesIn(kFacilities),
                         [](auto const& info) { return std::string(info.param.name); });

// ---- process names ----

TEST(ProcessName, KeepsTheRoleWholeAndShortensTheIdentity) {
  struct Case {
    char const* ident;
    char const* role;
    char const* name;
  } const cases[] = {{"kv", "master", "kv: master"},
                     {"averyverylongident", "master", "averyve: master"},
                     {"averyverylongident", "worker", "averyve: worker"}};
  for (Case const& c : cases) {
    Json::Value v;
    v["pid_path"] = "/tmp/unused.pid";
    v["log_ident"] = c.ident;
    std::string const expected = c.name;
    std::string const role = c.role;
    zdtest::ForkedProcess named([v, role, expected] {
      zantdaemon::identity::ApplyLogSettings(DaemonConfig(v));
      zantdaemon::identity::NameProcess(role.c_str());
      return NameOf(getpid()) == expected ? 0 : 1;
    });
    auto status = named.Wait();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << c.ident << " " << c.role;
  }
}

TEST(ProcessName, TellsThePreforkMasterFromItsChildren) {
  SyslogCapture::Clear();
  zdtest::TempDir dir;
  Json::Value v = spmtest::BaseConfig(dir);
  v["log_ident"] = "zdnames";
  spmtest::ManagerProcess manager(dir, v);
  ASSERT_TRUE(manager.WaitForChildren(2)) << SyslogCapture::Dump();
  EXPECT_EQ(NameOf(manager.pid()), "zdnames: master");
  // A child is named right after the fork: wait until both have got so far.
  EXPECT_TRUE(zdtest::WaitUntil([&] {
    for (pid_t child : manager.Children())
      if (NameOf(child) != "zdnames: worker") return false;
    return true;
  })) << NameOf(manager.Children().front());
  EXPECT_TRUE(spmtest::ReturnedFromRun(manager.StopWith(SIGTERM)));
}

TEST(ProcessName, NamesTheWorkerPoolsChildProcesses) {
  SyslogCapture::Clear();
  zdtest::PoolDaemon daemon("prefork");
  daemon.Config()["log_ident"] = "zdpool";
  daemon.Config()["min_worker"] = 2;
  daemon.Config()["max_worker"] = 2;
  pid_t const pid = daemon.Launch([](int) {});
  ASSERT_GT(pid, 0) << SyslogCapture::Dump();
  EXPECT_TRUE(zdtest::WaitUntil([&] {
    auto children = zdtest::ChildrenOf(pid);
    if (children.size() != 2) return false;
    for (pid_t child : children)
      if (NameOf(child) != "zdpool: worker") return false;
    return true;
  })) << SyslogCapture::Dump();
}

// ---- sock_mode ----

TEST(SockMode, SetsTheUnixSocketsPermissionBits) {
  for (auto const& [text, bits] : {std::pair<char const*, unsigned>{"0660", 0660}, {"600", 0600}, {"0777", 0777}}) {
    zdtest::TempDir dir;
    Json::Value v;
    v["sock_path"] = dir.File("mode.sock");
    v["pid_path"] = dir.File("mode.pid");
    v["sock_mode"] = text;
    int fd = zantdaemon::io::CreateBoundSocket(DaemonConfig(v));
    ASSERT_GE(fd, 0) << SyslogCapture::Dump();
    struct stat info;
    ASSERT_EQ(lstat(dir.File("mode.sock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, bits) << text;
    close(fd);
  }
}

}  // namespace

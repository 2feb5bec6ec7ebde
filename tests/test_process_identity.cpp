// What a daemon shows of itself: log lines copied to standard error with its identity and level
// ("log_stderr", "log_ident"), the syslog facility of every line ("log_facility"), source files named
// relative to the project, why a detached start failed (on the launcher's standard error), and process
// names in ps.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.h"
#include "core/log.h"
#include "core/process_identity.h"
#include "core/socket_setup.h"
#include "io_utils.h"
#include "pool_daemon.h"
#include "syslog_capture.h"
#include "test_socket_process_manager_harness.h"

namespace {

using zantdaemon::DaemonConfig;
using zdtest::SyslogCapture;

// The name the kernel keeps for a process (what ps shows in its COMMAND column by default).
std::string NameOf(pid_t pid) {
  // A process that has already gone leaves the stream unopened and the name empty, so callers see
  // a mismatch rather than an error. getline drops the newline the kernel adds.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// ---- log_stderr: the output of a failed start ----

class FailedStart : public ::testing::Test {
 protected:
  // The temporary stream is flushed and closed at the end of its statement, so the file is
  // complete before the path reaches the program under test.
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
  EXPECT_NE(err.find("]: warning: src/core/config_check.cpp:"), std::string::npos) << err;
  EXPECT_NE(err.find("]: error: src/core/config_check.cpp:"), std::string::npos) << err;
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
  // bind() reports "Address already in use" for any existing path, even a plain file, which is why
  // the second message has to say what is there.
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
  // The directory "absent" is never created, so opening the pid file fails with "No such file or
  // directory" whatever rights the user has.
  v["pid_path"] = dir_.File("absent/daemon.pid");
  zdtest::ProgramResult const result = zdtest::RunProgram({ZD_START_DAEMON, "worker-pool", WriteConfig(v)});
  std::string const& err = result.err;
  std::size_t const specified = err.find("Failed to create daemon file [err: No such file or directory]\n");
  std::size_t const culprit =
      err.find("Cannot create pid file \"" + dir_.File("absent/daemon.pid") + "\" [err: No such file or directory]\n");
  ASSERT_NE(specified, std::string::npos) << err;
  // Without this stop, a missing message would leave culprit at npos, the largest size_t, and the
  // order check below would pass.
  ASSERT_NE(culprit, std::string::npos) << err;
  EXPECT_LT(specified, culprit) << "the culprit comes right after the specified message";
  EXPECT_NE(access(dir_.File("daemon.sock").c_str(), F_OK), 0) << "nothing was bound";
}

// The same obstacle as in the bind failure test, but with log_stderr left out: the start still
// fails, and not one byte may appear.
TEST_F(FailedStart, StandardErrorStaysQuietWithoutLogStderr) {
  Json::Value v = BaseConfig();
  v["daemonize"] = false;
  std::ofstream(dir_.File("daemon.sock")) << "not a socket\n";
  zdtest::ProgramResult const result = zdtest::RunProgram({ZD_START_DAEMON, "prefork", WriteConfig(v)});
  EXPECT_EQ(result.ExitCode(), 0);
  EXPECT_EQ(result.err, "");
}

// ---- a detached start that fails: the launcher says why ----

// One worker of the given mode, its socket and pid file in dir.
Json::Value OneWorkerIn(zdtest::TempDir const& dir, char const* mode) {
  Json::Value v;
  v["sock_path"] = dir.File("daemon.sock");
  v["pid_path"] = dir.File("daemon.pid");
  v["mode"] = mode;
  v["min_worker"] = 1;
  return v;
}

// The detached process's pid, read from the first "<ident>[<pid>]: " prefix of the launcher's output; 0
// when there is none.
pid_t DetachedPidIn(std::string const& err) {
  std::size_t const open = err.find("start_daemon[");
  if (open == std::string::npos) return 0;
  return static_cast<pid_t>(std::atoi(err.c_str() + open + std::strlen("start_daemon[")));
}

std::size_t CountOf(std::string const& text, std::string const& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::string WithDir(std::string text, std::string const& dir) {
  for (std::size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) text.replace(at, 5, dir);
  return text;
}

// Everything written to fd until its last writer closes it (bounded by 10 s).
std::string ReadToTheEnd(int fd) {
  std::string text;
  char buffer[4096];
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    ssize_t const n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

struct DetachedFailure {
  char const* name;
  // Makes the failure: the configuration, and what is in the way (a listener it holds goes to `held`).
  std::function<void(Json::Value&, zdtest::TempDir const&, int& held)> setUp;
  // Parts of the reason the launcher prints, each once; "{dir}" is the test's directory.
  std::vector<std::string> reason;
  // The prefork manager refuses this before it detaches: its Run returns in the caller.
  bool workerPoolOnly = false;
};

void PrintTo(DetachedFailure const& failure, std::ostream* out) {
  *out << failure.name;
}

class DetachedStartFailure : public ::testing::TestWithParam<DetachedFailure> {};

// Every early failure of a detached start, in both models, with and without "log_stderr": the launcher
// exits 1 and prints the reason the detached process logged (its own standard error is the null device),
// and leaves no pid file. Before, the launcher exited 1 in silence.
TEST_P(DetachedStartFailure, LauncherExitsOneAndPrintsTheReason) {
  DetachedFailure const& failure = GetParam();
  if (std::string(failure.name) == "PidDirectoryUnwritable" && access("/sys/kernel", F_OK) != 0)
    GTEST_SKIP() << "no sysfs at /sys to refuse the pid file";
  for (char const* model : {"worker-pool", "prefork"}) {
    if (failure.workerPoolOnly && std::string(model) == "prefork") continue;
    for (bool logStderr : {false, true}) {
      SCOPED_TRACE(std::string(model) + (logStderr ? " with log_stderr" : " without log_stderr"));
      zdtest::TempDir dir;
      Json::Value v = OneWorkerIn(dir, "prefork");
      v["log_stderr"] = logStderr;
      int held = -1;
      failure.setUp(v, dir, held);
      std::string const configPath = dir.File("daemon.json");
      std::ofstream(configPath) << v.toString();
      zdtest::ProgramResult const result = zdtest::RunProgram({ZD_START_DAEMON, model, configPath});
      if (held >= 0) close(held);
      std::string const& err = result.err;
      EXPECT_EQ(result.ExitCode(), 1) << err;
      for (std::string const& part : failure.reason) EXPECT_EQ(CountOf(err, WithDir(part, dir.path())), 1u) << err;
      pid_t const detached = DetachedPidIn(err);
      ASSERT_GT(detached, 0) << "the lines name the detached process\n" << err;
      zdtest::PidGuard guard(detached);
      EXPECT_TRUE(zdtest::WaitUntil([&] { return !zdtest::IsRunning(detached); })) << "the failed daemon ends";
      EXPECT_NE(access(v["pid_path"].asString().c_str(), F_OK), 0) << "no pid file is left";
      struct stat left;
      EXPECT_FALSE(lstat(dir.File("daemon.sock").c_str(), &left) == 0 && S_ISSOCK(left.st_mode))
          << "no socket file is left";
    }
  }
}

DetachedFailure const kDetachedFailures[] = {
    {"PidDirectoryMissing",
     [](Json::Value& v, zdtest::TempDir const& d, int&) { v["pid_path"] = d.File("absent/daemon.pid"); },
     {"Failed to create daemon file [err: No such file or directory]\n",
      "Cannot create pid file \"{dir}/absent/daemon.pid\" [err: No such file or directory]\n"}},
    // sysfs: no file can be created there, not even by root.
    {"PidDirectoryUnwritable",
     [](Json::Value& v, zdtest::TempDir const&, int&) { v["pid_path"] = "/sys/zd-detached-start.pid"; },
     {"Failed to create daemon file [err: ", "Cannot create pid file \"/sys/zd-detached-start.pid\" [err: "}},
    {"SocketPathTooLong",
     [](Json::Value& v, zdtest::TempDir const& d, int&) { v["sock_path"] = d.File(std::string(120, 's')); },
     {"Domain socket path is too long\n"},
     true},
    {"SocketDirectoryMissing",
     [](Json::Value& v, zdtest::TempDir const& d, int&) { v["sock_path"] = d.File("absent/daemon.sock"); },
     {"Failed to bind [err: No such file or directory]\n",
      "Cannot bind unix socket \"{dir}/absent/daemon.sock\" [err: No such file or directory]\n"}},
    {"RegularFileAtSocketPath",
     [](Json::Value&, zdtest::TempDir const& d, int&) { std::ofstream(d.File("daemon.sock")) << "not a socket\n"; },
     {"Failed to bind [err: Address already in use]\n",
      "Cannot bind unix socket \"{dir}/daemon.sock\" (a regular file is there, not a socket)"}},
    {"DirectoryAtSocketPath",
     [](Json::Value&, zdtest::TempDir const& d, int&) { mkdir(d.File("daemon.sock").c_str(), 0700); },
     {"Failed to bind [err: Address already in use]\n", "Cannot bind unix socket \"{dir}/daemon.sock\" (a directory is there)"}},
    {"TcpPortInUse",
     [](Json::Value& v, zdtest::TempDir const&, int& held) {
       held = zdtest::ListenTcpLoopback();
       struct sockaddr_in address {};
       socklen_t length = sizeof address;
       getsockname(held, reinterpret_cast<struct sockaddr*>(&address), &length);
       v["sock_type"] = "tcp";
       v["sock_addr"] = "127.0.0.1";
       v["sock_port"] = ntohs(address.sin_port);
     },
     {"Failed to bind [err: Address already in use]\n", "Cannot bind TCP address \"127.0.0.1\" port "}},
    {"SockAddrNotIPv4",
     [](Json::Value& v, zdtest::TempDir const&, int&) {
       v["sock_type"] = "tcp";
       v["sock_addr"] = "localhost";
       v["sock_port"] = zdtest::FreeTcpPort();
     },
     {"Failed to bind [err: Cannot assign requested address]\n",
      "(sock_addr must be an IPv4 address such as \"127.0.0.1\")"}},
    {"StatusSocketDirectoryMissing",
     [](Json::Value& v, zdtest::TempDir const& d, int&) { v["status_path"] = d.File("absent/status.sock"); },
     {"Cannot bind unix socket \"{dir}/absent/status.sock\" [err: No such file or directory]\n",
      "Status socket {dir}/absent/status.sock not opened\n"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DetachedStartFailure, ::testing::ValuesIn(kDetachedFailures),
                         [](auto const& info) { return std::string(info.param.name); });

// A pid file that cannot be written (a full disk; here the file size limit, with SIGXFSZ ignored as a
// full disk raises nothing): the start fails and says why, and no empty pid file is left for the next
// start to read. Detached in both models, and in the foreground. The launcher's standard error is a
// pipe: the size limit would refuse a file its lines too.
TEST(PidFileWriteFailure, FailsTheStartSaysWhyAndLeavesNoEmptyFile) {
  struct Case {
    char const* model;
    bool daemonize;
  } const cases[] = {{"worker-pool", true}, {"prefork", true}, {"worker-pool", false}};
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.model) + (c.daemonize ? " detached" : " in the foreground"));
    zdtest::TempDir dir;
    Json::Value v = OneWorkerIn(dir, "prefork");
    v["daemonize"] = c.daemonize;
    v["log_stderr"] = !c.daemonize;  // detached, the launcher prints the reason by itself
    std::string const configPath = dir.File("daemon.json");
    std::ofstream(configPath) << v.toString();
    int errPipe[2];
    ASSERT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
    zdtest::ProgramResult const result =
        zdtest::RunProgram({ZD_START_DAEMON, c.model, configPath}, std::chrono::seconds(10), {}, [&] {
          struct rlimit const none = {0, 0};
          setrlimit(RLIMIT_FSIZE, &none);
          signal(SIGXFSZ, SIG_IGN);
          dup2(errPipe[1], STDERR_FILENO);
        });
    close(errPipe[1]);
    std::string const err = ReadToTheEnd(errPipe[0]);
    close(errPipe[0]);
    if (c.daemonize) {
      EXPECT_EQ(result.ExitCode(), 1) << err;
    }
    EXPECT_EQ(CountOf(err, "Failed to create daemon file [err: File too large]\n"), 1u) << err;
    EXPECT_EQ(CountOf(err, "Cannot create pid file \"" + dir.File("daemon.pid") + "\" [err: File too large]\n"), 1u)
        << err;
    EXPECT_NE(access(dir.File("daemon.pid").c_str(), F_OK), 0) << "no empty pid file is left";
    EXPECT_NE(access(dir.File("daemon.sock").c_str(), F_OK), 0) << "nothing was bound";
    pid_t const detached = c.daemonize ? DetachedPidIn(err) : 0;
    zdtest::PidGuard guard(detached);
    if (detached > 0) {
      EXPECT_TRUE(zdtest::WaitUntil([&] { return !zdtest::IsRunning(detached); }));
    }
  }
}

// Out of descriptors at the start of a detached worker-pool daemon (RLIMIT_NOFILE a few above what the
// start needs, raised one at a time): a start that fails, libevent's set-up included, says why on the
// launcher's standard error and leaves neither pid file nor socket file. Before, libevent wrote its
// reason to the null device and ended the process with both files left.
TEST(DescriptorLimitAtStart, EveryFailedStartSaysWhyAndLeavesNoFiles) {
  if (zdtest::kUnderSanitizer) GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own at such limits";
  bool failedInLibevent = false;
  bool started = false;
  for (rlim_t limit = 5; limit <= 24 && !started; ++limit) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
    zdtest::TempDir dir;
    Json::Value v = OneWorkerIn(dir, "worker");
    std::string const configPath = dir.File("daemon.json");
    std::ofstream(configPath) << v.toString();
    zdtest::ProgramResult const result =
        zdtest::RunProgram({ZD_START_DAEMON, "worker-pool", configPath}, std::chrono::seconds(10), {}, [limit] {
          struct rlimit const few = {limit, limit};
          setrlimit(RLIMIT_NOFILE, &few);
        });
    pid_t const serving = zdtest::ReadPidFile(dir.File("daemon.pid"));
    if (result.ExitCode() == 0 && serving > 0) {  // enough descriptors: the daemon serves
      started = true;
      kill(serving, SIGTERM);
      EXPECT_TRUE(zdtest::WaitUntil([&] { return !zdtest::IsRunning(serving); }));
      zdtest::PidGuard guard(serving);
      continue;
    }
    if (result.ExitCode() != 1) continue;  // too few to detach at all: refused in the caller, as before
    std::string const& err = result.err;
    EXPECT_NE(err.find("Too many open files"), std::string::npos) << err;
    pid_t const detached = DetachedPidIn(err);
    zdtest::PidGuard guard(detached);
    if (detached > 0) {
      EXPECT_TRUE(zdtest::WaitUntil([&] { return !zdtest::IsRunning(detached); }));
    }
    EXPECT_NE(access(dir.File("daemon.pid").c_str(), F_OK), 0) << err;
    EXPECT_NE(access(dir.File("daemon.sock").c_str(), F_OK), 0) << err;
    if (err.find("libevent cannot go on") != std::string::npos) failedInLibevent = true;
  }
  EXPECT_TRUE(started) << "the daemon starts once the limit allows it";
  EXPECT_TRUE(failedInLibevent) << "some limit let the start reach libevent's set-up and fail there";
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
  // The kernel keeps 15 characters of a name. ": master" takes 8, which leaves 7 for the identity:
  // "averyverylongident" becomes "averyve", while "kv: master" fits with its 10.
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
    // Naming changes the calling process, so each case runs in a fork and the test program keeps
    // its own name. The verdict comes back as the exit code.
    zdtest::ForkedProcess named([v, role, expected] {
      // The settings go first: NameProcess is given only the role, so the identity must already be
      // in place.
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
  // Checked without waiting: once both children exist, the master must already bear its name.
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
  // Equal limits hold the pool at two children, the count the check below waits for.
  daemon.Config()["min_worker"] = 2;
  daemon.Config()["max_worker"] = 2;
  pid_t const pid = daemon.Launch([](int) {});
  ASSERT_GT(pid, 0) << SyslogCapture::Dump();
  EXPECT_TRUE(zdtest::WaitUntil([&] {
    auto children = zdtest::ChildrenOf(pid);
    // An empty list would pass the loop below without a single name being compared.
    if (children.size() != 2) return false;
    for (pid_t child : children)
      if (NameOf(child) != "zdpool: worker") return false;
    return true;
  })) << SyslogCapture::Dump();
}

// ---- sock_mode ----

TEST(SockMode, SetsTheUnixSocketsPermissionBits) {
  // The text is octal with or without a leading zero: "600" means 0600, whereas read as decimal it
  // would give 01130. "0777" also shows that the usual umask of 022, which would leave 0755, does
  // not cut the result.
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
    // The mask drops the file type bits and keeps set-id and sticky bits, so a stray one of those
    // fails the comparison too.
    EXPECT_EQ(info.st_mode & 07777, bits) << text;
    close(fd);
  }
}

}  // namespace

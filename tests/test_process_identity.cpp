// What a daemon shows of itself: log lines copied to standard error with its identity ("log_stderr",
// "log_ident"), source files named relative to the project, and process names in ps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "fixtures.h"
#include "internal/process_identity.h"
#include "internal/socket_setup.h"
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
  // The pool's key is "min_worker"; the extra letter makes this one unknown. That costs a warning
  // only, while sock_type is what gets the configuration refused, so one run shows both kinds of
  // message.
  v["min_workers"] = 2;
  zdtest::ProgramResult const result = zdtest::RunProgram({ZD_START_DAEMON, "worker-pool", WriteConfig(v)});
  EXPECT_EQ(result.ExitCode(), 0) << "Run() returned" << result.err;
  std::string const& err = result.err;
  // Each line: "<ident>[<pid>]: <file>:<line> <text>", the file relative to the project.
  EXPECT_NE(err.find("zdcheck["), std::string::npos) << err;
  // The leading "]: " ties the match to the start of the file name, so an absolute path ending in
  // the same words would not pass.
  EXPECT_NE(err.find("]: src/config_check.cpp:"), std::string::npos) << err;
  EXPECT_NE(err.find("Configuration warning: unknown key \"min_workers\" is ignored"), std::string::npos) << err;
  EXPECT_NE(err.find("Configuration error: sock_type \"unix\" is neither \"domain\" nor \"tcp\""), std::string::npos)
      << err;
  EXPECT_NE(err.find("Socket daemon is not initialized"), std::string::npos) << err;
  EXPECT_NE(err.find("Init() refused the configuration: sock_type \"unix\""), std::string::npos) << err;
  EXPECT_EQ(err.find(ZD_PROJECT_SOURCE_DIR), std::string::npos) << "no build machine path\n" << err;
  // A refused configuration must leave no pid file behind.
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

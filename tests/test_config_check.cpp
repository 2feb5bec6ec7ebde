// The configuration check: what each server model refuses or warns about, how the reading names what
// stopped it, the refusals at Init, and the zantdaemon-check program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "daemon_config.h"
#include "fixtures.h"
#include "core/config_check.h"
#include "socket_daemon.h"
#include "socket_process_manager.h"
#include "syslog_capture.h"

using zantdaemon::DaemonConfig;
using zantdaemon::config::CheckConfig;
using zantdaemon::config::ConfigReport;
using zantdaemon::config::ServerModel;
using zdtest::SyslogCapture;

namespace {

// Uses EXPECT rather than ASSERT because an ASSERT can only leave a function that returns void.
// Text that does not parse therefore marks the test failed with the text shown, and the caller
// still goes on with v.
Json::Value Parse(std::string const& text) {
  Json::Value v;
  EXPECT_TRUE(v.fromString(text)) << text;
  return v;
}

// ---- what CheckConfig finds ----

struct CheckCase {
  // Becomes the last part of the test's name, so it must be unique within the table and made only
  // of letters, digits and underscores.
  char const* name;
  char const* members;  // added to a good configuration: {"pid_path": "/tmp/x.pid", "sock_path": "/tmp/x.sock"}
  ServerModel model;
  // Warnings and errors are compared as whole vectors, so a case must list its complete findings
  // in the order they are reported. An empty list asserts that there are none.
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name for a parameter.
// Without it, a failure would show the raw bytes of the struct.
void PrintTo(CheckCase const& c, std::ostream* os) {
  *os << c.name;
}

class Findings : public ::testing::TestWithParam<CheckCase> {};

// Splices the case's members into a good configuration and runs the check on it directly, with no
// daemon object. Members "mode": "worker" give {"pid_path": ..., "sock_path": ..., "mode":
// "worker"}.
TEST_P(Findings, NameTheCulprit) {
  CheckCase const& c = GetParam();
  std::string text = R"({"pid_path": "/tmp/x.pid", "sock_path": "/tmp/x.sock")";
  // The comma is added only together with members, since one left in front of the closing brace
  // would be a parse error and hide the finding under test.
  if (c.members[0] != '\0') text += std::string(", ") + c.members;
  ConfigReport const report = CheckConfig(DaemonConfig(Parse(text + "}")), c.model);
  EXPECT_EQ(report.warnings, c.warnings);
  EXPECT_EQ(report.errors, c.errors);
  // Refusal follows from errors alone. A case with nothing but warnings must still be accepted.
  EXPECT_EQ(report.Refused(), !c.errors.empty());
}

// Must stay defined above the tables: objects of one source file are initialized in the order of
// their definitions, and kFindings copies this string while kInitRefusals keeps a pointer into it.
std::string const kUnknownFacility =
    "log_facility \"kern\" is no syslog facility: it takes "
    "\"user\", \"daemon\", \"auth\", \"authpriv\", \"cron\", \"ftp\", \"lpr\", \"mail\", \"news\", \"syslog\", "
    "\"uucp\", \"local0\", \"local1\", \"local2\", \"local3\", \"local4\", \"local5\", \"local6\", \"local7\"";

// Expected order is the report's, not that of the configuration text: "colour" is written after
// "min_workers" but reported before it. Messages show levels after conversion: "80%" with
// rlimit_nofile 1000 is 800 descriptors, so a soft level of 900 is not below it, and "512M" is 512
// * 1024 * 1024 = 536870912 bytes. Several cases give one setting to both models, because a value
// can be fine for one and refused or without effect for the other.
CheckCase const kFindings[] = {
    {"GoodForTheWorkerPool", R"("mode": "worker", "sock_mode": "0660")", ServerModel::kWorkerPool, {}, {}},
    {"GoodForThePreforkManager", R"("sock_type": "tcp", "sock_addr": "127.0.0.1")", ServerModel::kPrefork, {}, {}},
    {"TypoIsNamedWithTheKeyItMeant",
     R"("min_workers": 2, "colour": "blue")",
     ServerModel::kWorkerPool,
     {"unknown key \"colour\" is ignored", "unknown key \"min_workers\" is ignored (did you mean \"min_worker\"?)"},
     {}},
    {"UnknownSockType",
     R"("sock_type": "unix")",
     ServerModel::kPrefork,
     {},
     {"sock_type \"unix\" is neither \"domain\" nor \"tcp\""}},
    {"ThreadModeOnThePreforkManager",
     R"("mode": "worker")",
     ServerModel::kPrefork,
     {},
     {"mode \"worker\" is not supported by the prefork manager: it takes \"prefork\""}},
    {"UnknownModeOnTheWorkerPool",
     R"("mode": "thread")",
     ServerModel::kWorkerPool,
     {},
     {"mode \"thread\" is not supported by the worker-pool daemon: it takes \"prefork\" or \"worker\""}},
    {"SockModeThatIsNoOctalText",
     R"("sock_mode": "rw-rw----")",
     ServerModel::kWorkerPool,
     {},
     {"sock_mode \"rw-rw----\" is no permission bits: it must be octal text such as \"0660\""}},
    {"StatusModeWithANonOctalDigit",
     R"("status_mode": "0698")",
     ServerModel::kPrefork,
     {},
     {"status_mode \"0698\" is no permission bits: it must be octal text such as \"0660\""}},
    {"NoWorkerAtAll",
     R"("mode": "worker", "max_worker": 0, "min_worker": 0)",
     ServerModel::kWorkerPool,
     {},
     {"Invalid pool size: max_worker 0, no worker could ever serve"}},
    {"TaskQuotaOfThreadWorkers",
     R"("mode": "worker", "task_per_worker": 800)",
     ServerModel::kWorkerPool,
     {"task_per_worker 800 has no effect with mode \"worker\": thread workers are never replaced after a number "
      "of tasks (child-process workers, mode \"prefork\", are)"},
     {}},
    {"TaskQuotaOfChildProcessWorkers",
     R"("mode": "prefork", "task_per_worker": 800)",
     ServerModel::kWorkerPool,
     {},
     {}},
    {"MemberOfTheWrongKind",
     R"("min_worker": "4")",
     ServerModel::kWorkerPool,
     {},
     {"\"min_worker\" must be a whole number in 0..4294967295, not a string"}},
    {"NegativeNumber",
     R"("worker_timeout": -1)",
     ServerModel::kPrefork,
     {},
     {"\"worker_timeout\" must be a whole number in 0..4294967295, not a number out of 0..4294967295"}},
    {"DaemonizeAsText",
     R"("daemonize": "yes")",
     ServerModel::kPrefork,
     {},
     {"\"daemonize\" must be true or false, not a string"}},
    {"LogFacilityByName", R"("log_facility": "local3")", ServerModel::kPrefork, {}, {}},
    {"UnknownLogFacility", R"("log_facility": "kern")", ServerModel::kWorkerPool, {}, {kUnknownFacility}},
    {"QueueBoundsOfTheWorkerPool",
     R"("mode": "worker", "max_queued": 16, "queue_timeout": 500, "listen_backlog": 64)",
     ServerModel::kWorkerPool,
     {},
     {}},
    {"QueueBoundsMeanNothingToThePreforkManager",
     R"("max_queued": 16, "queue_timeout": 500)",
     ServerModel::kPrefork,
     {"max_queued 16 has no effect with the prefork manager: its queue is the kernel's listen backlog "
      "(listen_backlog)",
      "queue_timeout 500 has no effect with the prefork manager: its children take connections from the "
      "kernel's listen backlog themselves"},
     {}},
    {"ResourceGuardLevels",
     R"("rlimit_nofile": 1024, "fd_soft_limit": "60%", "fd_hard_limit": "80%", "memory_soft_limit": "256M",
        "memory_hard_limit": "512M")",
     ServerModel::kWorkerPool,
     {},
     {}},
    {"ResourceGuardSoftLevelsNotBelowTheHardOnes",
     R"("rlimit_nofile": 1000, "fd_soft_limit": 900, "fd_hard_limit": "80%", "memory_soft_limit": "512M",
        "memory_hard_limit": "256M")",
     ServerModel::kWorkerPool,
     {},
     {"fd_soft_limit 900 is not below fd_hard_limit 800 (descriptors)",
      "memory_soft_limit 536870912 is not below memory_hard_limit 268435456 (bytes)"}},
    {"DescriptorLevelAboveTheLimit",
     R"("rlimit_nofile": 256, "fd_hard_limit": 300)",
     ServerModel::kWorkerPool,
     {"fd_hard_limit 300 is not below RLIMIT_NOFILE 256: descriptors run out before it is reached"},
     {}},
    {"DescriptorLevelAsAPerCentOver100",
     R"("fd_soft_limit": "120%")",
     ServerModel::kWorkerPool,
     {},
     {"\"fd_soft_limit\" must be a count of descriptors or a per-cent of RLIMIT_NOFILE such as \"80%\", not \"120%\""}},
    {"DescriptorLevelOfTheWrongKind",
     R"("fd_hard_limit": true)",
     ServerModel::kWorkerPool,
     {},
     {"\"fd_hard_limit\" must be a count of descriptors or text such as \"80%\", not a boolean"}},
    {"DescriptorLevelsMeanNothingToThePreforkManager",
     R"("fd_hard_limit": "90%", "memory_hard_limit": "1G")",
     ServerModel::kPrefork,
     {"fd_soft_limit / fd_hard_limit have no effect with the prefork manager: each child serves one connection at a "
      "time from its own descriptor table (the memory levels apply)"},
     {}},
    {"EveryFindingAtOnce",
     R"("max_workers": 3, "sock_type": "unix", "sock_mode": "")",
     ServerModel::kWorkerPool,
     {"unknown key \"max_workers\" is ignored (did you mean \"max_worker\"?)"},
     {"sock_type \"unix\" is neither \"domain\" nor \"tcp\"",
      "sock_mode \"\" is no permission bits: it must be octal text such as \"0660\""}},
};

// The lambda replaces GoogleTest's default index suffix with the case's name, so a test keeps its
// name when rows are inserted above it.
INSTANTIATE_TEST_SUITE_P(Cases, Findings, ::testing::ValuesIn(kFindings),
                         [](auto const& info) { return std::string(info.param.name); });

// listen(2) cuts a backlog above net.core.somaxconn to it without a word: both models warn.
TEST(ConfigCheck, ListenBacklogAboveSomaxconnIsWarnedOf) {
  // Stays -1 when the file cannot be opened and becomes 0 when its content is no number, so the
  // one test for limit <= 0 covers both failures.
  long limit = -1;
  std::ifstream("/proc/sys/net/core/somaxconn") >> limit;
  if (limit <= 0) GTEST_SKIP() << "net.core.somaxconn cannot be read here";
  // Left open after the key: each use below appends a number and the closing brace.
  std::string const base = R"({"pid_path": "/tmp/x.pid", "sock_path": "/tmp/x.sock", "listen_backlog": )";
  // The expected text is built from the limit of the running kernel, as that differs between
  // machines. With a limit of 4096 the value tried is 4097, and the warning must name both.
  std::string const warning = "listen_backlog " + std::to_string(limit + 1) + " is above net.core.somaxconn " +
                              std::to_string(limit) + ": the kernel takes " + std::to_string(limit) +
                              " (raise it with sysctl net.core.somaxconn)";
  for (ServerModel model : {ServerModel::kWorkerPool, ServerModel::kPrefork}) {
    ConfigReport const above = CheckConfig(DaemonConfig(Parse(base + std::to_string(limit + 1) + "}")), model);
    EXPECT_EQ(above.warnings, std::vector<std::string>{warning});
    EXPECT_FALSE(above.Refused());
    // A backlog equal to the limit is taken in full by the kernel, so the boundary itself must not
    // warn.
    EXPECT_TRUE(CheckConfig(DaemonConfig(Parse(base + std::to_string(limit) + "}")), model).warnings.empty());
  }
}

TEST(ConfigCheck, NotGoodConfigurationsAreRefusedWithTheirReason) {
  // Comparing the whole vector also shows that the missing pid_path is the only error, not the
  // first of several.
  ConfigReport const noPid = CheckConfig(DaemonConfig(Parse(R"({"sock_path": "/tmp/x.sock"})")), ServerModel::kPrefork);
  EXPECT_EQ(noPid.errors, std::vector<std::string>{"\"pid_path\" is missing or empty"});
  // A top-level array has no members to look up, so the kind of the document is reported alone,
  // without a further complaint about pid_path.
  ConfigReport const array = CheckConfig(DaemonConfig(Parse("[1]")), ServerModel::kWorkerPool);
  EXPECT_EQ(array.errors, std::vector<std::string>{"the configuration must be a JSON object, not an array"});
}

// Text is read as octal with or without a leading zero: "660" and "0660" both give 0660, which is
// 432 in decimal. Extra leading zeros do no harm, as "00600" gives 0600, while "77777" is refused.
// A blank, a sign, a 0x prefix or a digit above 7 refuses the text.
TEST(ConfigCheck, PermissionBitsAreOneToFourOctalDigits) {
  struct Case {
    char const* text;
    bool good;
    // Looked at only when good is true; the zero in the refused rows is a filler.
    unsigned bits;
  } const cases[] = {{"0660", true, 0660},  {"660", true, 0660},   {"0777", true, 0777}, {"0", true, 0},
                     {"1777", true, 01777}, {"00600", true, 0600}, {"", false, 0},       {"0x1ff", false, 0},
                     {"0798", false, 0},    {"77777", false, 0},   {" 0660", false, 0},  {"-660", false, 0}};
  for (Case const& c : cases) {
    // A marker that no accepted row can produce, as the largest value of four octal digits is
    // 07777, or 4095. Finding it again after a refusal proves that the output was left untouched.
    unsigned bits = 12345;
    EXPECT_EQ(zantdaemon::config::ParsePermissionBits(c.text, bits), c.good) << c.text;
    EXPECT_EQ(bits, c.good ? c.bits : 12345u) << c.text;
  }
}

// ---- how the reading names what stopped it ----

class ConfigFile : public ::testing::Test {
 protected:
  // The capture file is shared by all tests of the process, so lines of an earlier test would
  // upset the counts and indexes used below.
  void SetUp() override { SyslogCapture::Clear(); }
  // The stream is a temporary that is destroyed at the end of its statement, so the text is
  // flushed and the file closed before the path is handed to a reader.
  std::string Write(std::string const& name, std::string const& text) {
    std::string const path = dir_.File(name);
    std::ofstream(path) << text;
    return path;
  }
  zdtest::TempDir dir_;
};

TEST_F(ConfigFile, ParseErrorIsFollowedByTheFileAndThePosition) {
  std::string const path = Write("broken.json", "{\"pid_path\": \"/tmp/x.pid\",\n  \"min_worker\": 4,\n}\n");
  DaemonConfig const config(path);
  EXPECT_FALSE(config.IsGood());
  auto lines = SyslogCapture::Lines();
  // An ASSERT, because the lines are indexed below and a shorter vector would be read past its
  // end.
  ASSERT_EQ(lines.size(), 2u) << SyslogCapture::Dump();
  EXPECT_NE(lines[0].text.find("daemon config is not vaild"), std::string::npos);
  EXPECT_EQ(lines[1].priority, LOG_ERR);
  EXPECT_NE(lines[1].text.find("config file " + path + ": parse error at line 3, column 1"), std::string::npos)
      << lines[1].text;
  // rfind with position 0 matches only at the start of the string. The error must begin with the
  // path and position, and whatever explanation follows is left open.
  EXPECT_EQ(config.GetError().rfind(path + ": parse error at line 3, column 1", 0), 0u) << config.GetError();
}

TEST_F(ConfigFile, MissingFileIsFollowedByThePathAndTheSystemsErrorText) {
  std::string const path = dir_.File("absent.json");
  DaemonConfig const config(path);
  EXPECT_FALSE(config.IsGood());
  // Here the whole text is fixed: the path, a colon and the system's message for ENOENT. The log
  // line carries the same text behind "config file ".
  EXPECT_EQ(config.GetError(), path + ": No such file or directory");
  EXPECT_TRUE(SyslogCapture::Contains("config file " + path + ": No such file or directory", LOG_ERR))
      << SyslogCapture::Dump();
}

TEST_F(ConfigFile, WrongKindAndUnknownKeysAreKeptForInitNotLogged) {
  DaemonConfig const config(Write("kind.json", R"({"pid_path": "/p", "min_workers": 1, "max_worker": true})"));
  // The true in max_worker makes the configuration bad. Unlike a file that cannot be opened or
  // parsed, this is not logged while reading, so the getters are the only trace of it at this
  // point.
  EXPECT_FALSE(config.IsGood());
  EXPECT_EQ(config.GetError(), "\"max_worker\" must be a whole number in 0..4294967295, not a boolean");
  // The unknown key is recorded although a member of the wrong kind made the configuration bad, so
  // both findings can be reported together.
  EXPECT_EQ(config.GetUnknownKeys(), std::vector<std::string>{"min_workers"});
  EXPECT_TRUE(SyslogCapture::Lines().empty()) << SyslogCapture::Dump();
  // With nothing logged yet, a copy that dropped the error or the keys would lose the findings
  // before Init could report them.
  DaemonConfig const copy(config);
  EXPECT_EQ(copy.GetError(), config.GetError());
  EXPECT_EQ(copy.GetUnknownKeys(), config.GetUnknownKeys());
}

// ---- refusals at Init ----

struct InitRefusal {
  char const* name;
  char const* key;
  // Stored as a JSON string, so this table can only hold settings whose bad value is text.
  char const* value;
  // A bare pointer that is not owned: it must point to a literal or to a string that outlives the
  // tests, as kUnknownFacility does.
  char const* error;
};

void PrintTo(InitRefusal const& r, std::ostream* os) {
  *os << r.name;
}

class RefusedAtInit : public ::testing::TestWithParam<InitRefusal> {
 protected:
  void SetUp() override { SyslogCapture::Clear(); }
  // A configuration with one bad value, usable for both servers because mode "prefork" is accepted
  // by either. Its files lie in the test's own directory, so their absence afterwards shows that
  // nothing was started.
  Json::Value Config() const {
    Json::Value v;
    v["pid_path"] = dir_.File("daemon.pid");
    v["sock_path"] = dir_.File("daemon.sock");
    v["mode"] = "prefork";
    // An unknown key on purpose: a refused configuration must still produce its warnings.
    v["min_workers"] = 2;
    // Set last, so that a case could also override one of the members above.
    v[GetParam().key] = GetParam().value;
    return v;
  }
  // Every line logged at priority, in order, with the file:line prefix removed.
  static std::vector<std::string> Texts(int priority) {
    std::vector<std::string> texts;
    for (auto const& line : SyslogCapture::Lines()) {
      // Cuts through the first space: "a.cpp:12 Configuration error: x" becomes "Configuration
      // error: x". A line without a space is kept whole, as npos + 1 wraps to 0.
      if (line.priority == priority) texts.push_back(line.text.substr(line.text.find(' ') + 1));
    }
    return texts;
  }
  zdtest::TempDir dir_;
};

// Calls the daemon in the order a program would, ignoring the refusal, to show that each later
// call reports the reason again and has no other effect. The five errors are one from Init, two
// from onTaskHandler and two from Run.
TEST_P(RefusedAtInit, WorkerPoolDaemonNamesTheValueAndNeverStarts) {
  std::string const error = GetParam().error;
  // The braces matter: with parentheses the line would declare a function instead of an object.
  zantdaemon::SocketDaemon daemon{DaemonConfig(Config())};
  EXPECT_FALSE(daemon.IsInitialized());
  daemon.Init();
  EXPECT_FALSE(daemon.IsInitialized());
  daemon.onTaskHandler([](int) {});
  daemon.Run();  // returns here: nothing detaches
  EXPECT_EQ(Texts(LOG_WARNING),
            std::vector<std::string>{"Configuration warning: unknown key \"min_workers\" is ignored (did you mean "
                                     "\"min_worker\"?)"});
  auto const errors = Texts(LOG_ERR);
  // Init's finding, then the specified message of onTaskHandler and of Run, each followed by the reason.
  ASSERT_EQ(errors.size(), 5u) << SyslogCapture::Dump();
  EXPECT_EQ(errors[0], "Configuration error: " + error);
  // Indexes 1 and 3 are the first lines of the two pairs, and i + 1 is the reason that follows
  // each.
  for (std::size_t i : {1u, 3u}) {
    // Drops what precedes the message, up to and including the first ") ". If that were absent,
    // npos + 2 would wrap to 1 and cut off the first letter, so the comparison would fail.
    EXPECT_EQ(errors[i].substr(errors[i].find(") ") + 2), "Socket daemon is not initialized");
    EXPECT_EQ(errors[i + 1], "Init() refused the configuration: " + error);
  }
  EXPECT_NE(access(dir_.File("daemon.pid").c_str(), F_OK), 0);
  EXPECT_NE(access(dir_.File("daemon.sock").c_str(), F_OK), 0);
}

// The counterpart of the refusals: the same kind of misspelt key, with nothing else wrong, must
// leave the daemon initialized. Run is not called, so no pid file is written.
TEST(AcceptedAtInit, UnknownKeysOnlyWarn) {
  SyslogCapture::Clear();
  Json::Value v;
  v["pid_path"] = "/tmp/zd-never-written.pid";
  v["mode"] = "worker";
  v["min_workers"] = 3;
  zantdaemon::SocketDaemon daemon{DaemonConfig(v)};
  daemon.Init();
  EXPECT_TRUE(daemon.IsInitialized()) << SyslogCapture::Dump();
  EXPECT_TRUE(SyslogCapture::Contains("Configuration warning: unknown key \"min_workers\"", LOG_WARNING));
  EXPECT_TRUE(SyslogCapture::Matching("", LOG_ERR).empty()) << SyslogCapture::Dump();
}

TEST_P(RefusedAtInit, PreforkManagerNamesTheValueAndNeverStarts) {
  std::string const error = GetParam().error;
  Json::Value v = Config();
  // Keeps a manager that wrongly started in this process, where its children would be found by the
  // check below, instead of letting it detach.
  v["daemonize"] = false;
  zantdaemon::SocketProcessManager manager;
  manager.Init(DaemonConfig(v));
  manager.Run([](zantdaemon::SPMWorkerData&) {});
  auto const errors = Texts(LOG_ERR);
  // One error fewer than with the worker-pool daemon: the finding, the manager's own refusal with
  // the same reason, and the complaint about the invalid configuration.
  ASSERT_EQ(errors.size(), 3u) << SyslogCapture::Dump();
  EXPECT_EQ(errors[0], "Configuration error: " + error);
  EXPECT_EQ(errors[1], "SPM config is refused: " + error);
  EXPECT_NE(errors[2].find("Invalid config"), std::string::npos);
  // Asks the system for children of the test process, which would show a fork even if the manager
  // had logged nothing about it.
  EXPECT_TRUE(zdtest::ChildrenOf(getpid()).empty()) << "nothing was forked";
  EXPECT_NE(access(dir_.File("daemon.sock").c_str(), F_OK), 0);
}

// Both RefusedAtInit tests run over these rows with the same expected text, so only settings that
// the two servers judge alike belong here. A mode, for example, would be worded differently by
// each.
InitRefusal const kInitRefusals[] = {
    {"UnknownSockType", "sock_type", "inet6", "sock_type \"inet6\" is neither \"domain\" nor \"tcp\""},
    {"SockModeThatIsNoOctalText", "sock_mode", "u=rw",
     "sock_mode \"u=rw\" is no permission bits: it must be octal text such as \"0660\""},
    {"UnknownLogFacility", "log_facility", "kern", kUnknownFacility.c_str()},
};

INSTANTIATE_TEST_SUITE_P(Cases, RefusedAtInit, ::testing::ValuesIn(kInitRefusals),
                         [](auto const& info) { return std::string(info.param.name); });

// ---- zantdaemon-check ----

struct CheckRun {
  char const* name;
  char const* file;  // the configuration file's text; null: no file
  // Options placed between the program's name and the configuration path.
  std::vector<std::string> args;
  // 0 when the configuration is accepted, with or without warnings, 1 when it is refused or cannot
  // be read, and 2 for a wrong command line.
  int exitCode;
  std::vector<std::string> out;  // fragments of standard output
  std::vector<std::string> err;  // fragments of standard error
};

void PrintTo(CheckRun const& r, std::ostream* os) {
  *os << r.name;
}

class CheckProgram : public ::testing::TestWithParam<CheckRun> {
 protected:
  zdtest::TempDir dir_;
};

// Runs the real program on a file written for the case and looks at its exit code and both
// streams: the settings are expected on standard output, the findings and the verdict on standard
// error.
TEST_P(CheckProgram, PrintsTheConfigurationAndExitsAsTheDaemonsWouldStart) {
  CheckRun const& run = GetParam();
  // The file name is fixed because expected fragments contain it, as in "daemon.json: accepted
  // by".
  std::string const path = dir_.File("daemon.json");
  if (run.file != nullptr) {
    std::string text = run.file;
    // The table is built before any directory exists, so it writes {dir} where the path belongs,
    // and the 5 is the length of that mark. Each round searches from the start again, which ends
    // only because the inserted path does not itself contain the mark.
    for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir_.path());
    std::ofstream(path) << text;
  }
  std::vector<std::string> argv{ZD_CHECK_PROGRAM};
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  argv.push_back(path);
  zdtest::ProgramResult const result = zdtest::RunProgram(argv);
  EXPECT_EQ(result.ExitCode(), run.exitCode) << result.out << result.err;
  // Each fragment is searched for on its own, so their order in the output is not checked. An
  // empty list checks nothing about that stream.
  for (std::string const& fragment : run.out)
    EXPECT_NE(result.out.find(fragment), std::string::npos) << fragment << "\n" << result.out;
  for (std::string const& fragment : run.err)
    EXPECT_NE(result.err.find(fragment), std::string::npos) << fragment << "\n" << result.err;
}

// Output fragments include the column padding: a value starts 25 characters after the start of its
// key, so a change of that width breaks them all. The mark behind a value tells its origin:
// "(default)" for an absent key, "(not read)" when a member of the wrong kind stopped the reading,
// and a note when the value was adjusted, as max_worker 2 is raised to a min_worker of 4. Without
// --server the verdict names the servers that accept the file, so mode "worker" leaves only the
// worker-pool daemon.
CheckRun const kCheckRuns[] = {
    {"Good",
     R"({"sock_path": "{dir}/d.sock", "pid_path": "{dir}/d.pid", "mode": "worker", "min_worker": 4, "max_worker": 2})",
     {},
     0,
     {"  sock_path                \"", "  mode                     \"worker\"\n",
      "  max_worker               4  (raised from 2 to min_worker)\n", "  sock_port                2266  (default)\n",
      "  sock_mode                \"0777\"  (default)\n"},
     {"warning: max_worker 2 is below min_worker 4: max_worker taken as 4\n",
      "daemon.json: accepted by the worker-pool daemon (with warnings)\n"}},
    {"UnknownKeyIsAWarningOnly",
     R"({"sock_path": "{dir}/d.sock", "pid_path": "{dir}/d.pid", "min_workers": 4})",
     {},
     0,
     {"  min_worker               1  (default)\n"},
     {"warning: unknown key \"min_workers\" is ignored (did you mean \"min_worker\"?)\n",
      "accepted by the worker-pool daemon and the prefork manager (with warnings)\n"}},
    {"WrongKindStopsTheReading",
     R"({"sock_path": "{dir}/d.sock", "pid_path": "{dir}/d.pid", "min_worker": "4"})",
     {},
     1,
     {"  min_worker               1  (not read)\n", "  daemonize                false  (not read)\n"},
     {"error: \"min_worker\" must be a whole number in 0..4294967295, not a string\n", "refused by"}},
    {"MissingFile", nullptr, {}, 1, {}, {"error: ", "daemon.json: No such file or directory\n"}},
    {"ParseError", "{\"pid_path\": \"/tmp/x.pid\",\n}\n", {}, 1, {}, {"parse error at line 2, column 1"}},
    {"ModeForTheOtherServer",
     R"({"sock_path": "{dir}/d.sock", "pid_path": "{dir}/d.pid", "mode": "worker"})",
     {"--server=prefork"},
     1,
     {},
     {"error: mode \"worker\" is not supported by the prefork manager", "refused by the prefork manager\n"}},
    {"SocketDirectoryThatDoesNotExist",
     R"({"sock_path": "{dir}/absent/d.sock", "pid_path": "{dir}/d.pid"})",
     {},
     1,
     {},
     {"error: sock_path \"", "/absent/d.sock\": directory \"", "No such file or directory\n"}},
    {"StatusSocketPathTooLong",
     R"({"sock_path": "{dir}/d.sock", "pid_path": "{dir}/d.pid", "status_path": "{dir}/)"
     "sssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssss."
     "sock\"}",
     {},
     1,
     {},
     {"error: status_path \"", "is longer than a unix socket address allows (107 bytes)\n"}},
    {"LogFacility",
     R"({"sock_path": "{dir}/d.sock", "pid_path": "{dir}/d.pid", "log_facility": "local0"})",
     {},
     0,
     {"  log_facility             \"local0\"\n"},
     {"accepted by the worker-pool daemon and the prefork manager\n"}},
    {"UnknownLogFacility",
     R"({"sock_path": "{dir}/d.sock", "pid_path": "{dir}/d.pid", "log_facility": "kern"})",
     {},
     1,
     {"  log_facility             \"kern\"\n"},
     {"error: log_facility \"kern\" is no syslog facility: it takes \"user\", \"daemon\"", "refused by"}},
    {"AdmissionSettings",
     R"({"sock_path": "{dir}/d.sock", "pid_path": "{dir}/d.pid", "mode": "worker", "max_queued": 16,)"
     R"( "queue_timeout": 500, "listen_backlog": 4294967295})",
     {},
     0,
     {"  max_queued               16\n", "  queue_timeout            500\n", "  listen_backlog           4294967295\n"},
     {"warning: listen_backlog 4294967295 is above net.core.somaxconn ",
      "accepted by the worker-pool daemon (with warnings)\n"}},
    {"AdmissionDefaults",
     R"({"sock_path": "{dir}/d.sock", "pid_path": "{dir}/d.pid"})",
     {},
     0,
     {"  max_queued               0  (default)\n", "  queue_timeout            0  (default)\n",
      "  listen_backlog           0  (default)\n"},
     {}},
    {"UnknownOption", "{}", {"--strict"}, 2, {}, {"usage: zantdaemon-check"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CheckProgram, ::testing::ValuesIn(kCheckRuns),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace

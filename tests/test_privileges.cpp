// Privileges and limits from the configuration, in both server models: a daemon started as root serves
// as the configured unprivileged user in every process (the daemon, each worker, the replacements after a
// SIGHUP), with no_new_privs and the configured limits, shows them in its status document and leaves
// nothing behind at its stop; the starts that must be refused say why and leave nothing either; the keys
// as read and as zantdaemon-check reports them.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "core/config_check.h"
#include "core/privileges.h"
#include "io_utils.h"
#include "pool_daemon.h"
#include "pool_daemon_test.h"
#include "server_status.h"
#include "status_check.h"
#include "syslog_capture.h"
#include "test_socket_process_manager_harness.h"

namespace {

using namespace zantdaemon;
using std::chrono::milliseconds;
using std::chrono::seconds;
using zdtest::SyslogCapture;

constexpr uid_t kUnprivileged = 65534;
// A group without a database entry, for the socket file: numeric ids are taken as they are.
constexpr gid_t kSocketGroup = 4242;

// The unprivileged user and group as a configuration names them: "nobody" and "nogroup" where the
// system has them with id 65534, else the number.
std::string UserName() {
  struct passwd* pw = getpwnam("nobody");
  return pw != nullptr && pw->pw_uid == kUnprivileged ? "nobody" : std::to_string(kUnprivileged);
}
std::string GroupName() {
  struct group* gr = getgrnam("nogroup");
  return gr != nullptr && gr->gr_gid == kUnprivileged ? "nogroup" : std::to_string(kUnprivileged);
}

// The "Uid:", "Gid:", "Groups:", "NoNewPrivs:" lines of /proc/<pid>/status (or of one thread's).
std::map<std::string, std::string> Credentials(std::string const& statusFile) {
  std::map<std::string, std::string> fields;
  std::ifstream in(statusFile);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string const key = line.substr(0, colon);
    if (key != "Uid" && key != "Gid" && key != "Groups" && key != "NoNewPrivs") continue;
    std::string value = line.substr(colon + 1);
    // Tabs and spaces between the ids, and after the last group: one space each, none at the ends.
    std::string squeezed;
    for (char c : value) {
      if (c == '\t' || c == ' ') {
        if (!squeezed.empty() && squeezed.back() != ' ') squeezed += ' ';
      } else {
        squeezed += c;
      }
    }
    if (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
    fields[key] = squeezed;
  }
  return fields;
}

// What every process and thread of a dropped daemon must show; empty when it does.
std::string CredentialProblems(pid_t pid) {
  std::string problems;
  std::string const tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return "pid " + std::to_string(pid) + " is gone";
  std::string const id = std::to_string(kUnprivileged);
  std::string const all = id + " " + id + " " + id + " " + id;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    auto fields = Credentials(tasks + "/" + entry->d_name + "/status");
    if (fields.empty()) continue;  // a thread that ended meanwhile
    std::string const expected[][2] = {{"Uid", all}, {"Gid", all}, {"Groups", id}, {"NoNewPrivs", "1"}};
    // no_new_privs is a flag of each thread, inherited by the threads made after it: the thread
    // sanitizer's runtime starts its own thread in a process before the daemon's start sets it.
    bool const sanitizerThread = zdtest::kUnderThreadSanitizer && std::to_string(pid) != entry->d_name;
    for (auto const& field : expected) {
      if (sanitizerThread && field[0] == std::string("NoNewPrivs")) continue;
      if (fields[field[0]] != field[1])
        problems += "pid " + std::to_string(pid) + " task " + entry->d_name + ": " + field[0] + " \"" +
                    fields[field[0]] + "\", expected \"" + field[1] + "\"\n";
    }
  }
  closedir(dir);
  return problems;
}

bool Exists(std::string const& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The configuration under test, on top of a model's own.
void AddPrivileges(Json::Value& config, std::string const& statusPath) {
  config["user"] = UserName();
  config["group"] = GroupName();
  config["sock_group"] = kSocketGroup;  // a number, as JSON allows it
  config["no_new_privs"] = true;
  config["rlimit_nofile"] = 1000;
  config["status_path"] = statusPath;
}

// The status document shows the ids, the flags and the limits.
void ExpectStatusShowsTheDrop(std::string const& statusPath, bool dumpable = false) {
  auto snapshot = zdtest::FetchSnapshot(statusPath);
  ASSERT_TRUE(snapshot) << SyslogCapture::Dump();
  ProcessCredentials const& process = snapshot->process;
  EXPECT_EQ(process.uid, static_cast<long>(kUnprivileged));
  EXPECT_EQ(process.gid, static_cast<long>(kUnprivileged));
  EXPECT_EQ(process.groups, std::vector<long>{static_cast<long>(kUnprivileged)});
  EXPECT_TRUE(process.noNewPrivs);
  EXPECT_EQ(process.dumpable, dumpable) << "dumpable after the drop only with rlimit_core above 0";
  bool found = false;
  for (ResourceLimit const& limit : process.limits) {
    if (limit.name != "nofile") continue;
    found = true;
    EXPECT_EQ(limit.soft, 1000u);
  }
  EXPECT_TRUE(found);
  std::string const table = FormatStatusTable(*snapshot);
  std::string const flags = dumpable ? "no_new_privs, dumpable; " : "no_new_privs; ";
  EXPECT_NE(table.find("process: uid 65534, gid 65534, groups 65534, " + flags), std::string::npos) << table;
  EXPECT_NE(table.find("; nofile 1000/"), std::string::npos) << table;
}

void ExpectSocketFileOwned(std::string const& path) {
  struct stat info;
  ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
  EXPECT_EQ(info.st_uid, kUnprivileged) << "sock_owner unset: the user's";
  EXPECT_EQ(info.st_gid, kSocketGroup) << "sock_group";
}

std::string ReplyPid(int fd) {
  std::string request;
  if (io::PacketRead(fd, request)) io::PacketWrite(fd, std::to_string(getpid()));
  return request;
}

// ---- the worker-pool daemon, thread and child-process workers ----

class PoolDrop : public ::testing::TestWithParam<std::string> {
 protected:
  PoolDrop() : daemon_(GetParam()) { SyslogCapture::Clear(); }
  bool ProcessMode() const { return GetParam() == "prefork"; }
  std::string StatusPath() const { return daemon_.StatusPath(); }
  // The daemon and, in process mode, its children: each must show the drop.
  std::string Problems(pid_t pid) const {
    std::string problems = CredentialProblems(pid);
    for (pid_t child : zdtest::ChildrenOf(pid)) problems += CredentialProblems(child);
    return problems;
  }

  zdtest::PoolDaemon daemon_;
};

TEST_P(PoolDrop, ServesAsTheUserInEveryProcessKeepsItOnSighupAndLeavesNothingBehind) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a daemon that drops to an unprivileged user";
  // The daemon's files live in a directory of the user's own, as the README asks.
  ASSERT_EQ(chown(daemon_.Dir().c_str(), kUnprivileged, kUnprivileged), 0);
  SyslogCapture::AllowEveryUser();
  daemon_.Config()["min_worker"] = 2;
  daemon_.Config()["max_worker"] = 2;
  AddPrivileges(daemon_.Config(), StatusPath());
  pid_t const pid = daemon_.Launch([](int fd) { ReplyPid(fd); });
  ASSERT_GT(pid, 0) << SyslogCapture::Dump();

  EXPECT_NE(daemon_.Ask("pid"), "") << "it serves";
  if (ProcessMode()) {
    ASSERT_TRUE(zdtest::WaitUntil([&] { return zdtest::ChildrenOf(pid).size() == 2; }));
  }
  EXPECT_EQ(Problems(pid), "");
  ExpectStatusShowsTheDrop(StatusPath());
  ExpectSocketFileOwned(daemon_.SockPath());
  EXPECT_TRUE(SyslogCapture::Contains("Serving as user " + UserName() + " (uid 65534), group " + GroupName() +
                                      " (gid 65534), supplementary groups 65534", LOG_INFO))
      << SyslogCapture::Dump();

  // A reload: replaced children are forked by the dropped daemon and keep its ids.
  std::vector<pid_t> const before = zdtest::ChildrenOf(pid);
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  if (ProcessMode()) {
    EXPECT_TRUE(zdtest::WaitUntil([&] {
      std::vector<pid_t> now = zdtest::ChildrenOf(pid);
      std::set<pid_t> old(before.begin(), before.end());
      return now.size() == 2 && std::none_of(now.begin(), now.end(), [&](pid_t c) { return old.count(c) != 0; });
    })) << SyslogCapture::Dump();
  } else {
    EXPECT_TRUE(SyslogCapture::WaitFor("SIGHUP: nothing to reload in the thread pool"));
  }
  EXPECT_NE(daemon_.Ask("pid"), "");
  EXPECT_EQ(Problems(pid), "");

  // The stop removes every file the start made, with the user's ids.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(zdtest::WaitForExit(pid)) << SyslogCapture::Dump();
  EXPECT_FALSE(Exists(daemon_.PidPath()));
  EXPECT_FALSE(Exists(daemon_.SockPath()));
  EXPECT_FALSE(Exists(StatusPath()));
}

// Starts that cannot keep their promise are refused, with the key named, before any worker; nothing stays.
struct Refusal {
  char const* name;
  bool needsRoot;
  char const* key;
  Json::Value value;
  std::vector<char const*> logged;  // fragments of the lines that say why
  // The daemon's files in a directory of the user's own under the test's (root's, mode 0700) directory.
  bool inUserDirUnderRoots = false;
};

Refusal const kRefusals[] = {
    {"UnknownUser", false, "user", Json::Value("zd-no-such-user"),
     {"Configuration error: user \"zd-no-such-user\" is no user of this system"}},
    {"UnknownSocketGroup", false, "sock_group", Json::Value("zd-no-such-group"),
     {"Configuration error: sock_group \"zd-no-such-group\" is no group of this system"}},
    // Above /proc/sys/fs/nr_open: not even root may set it.
    {"OpenFileLimitAboveWhatTheKernelAllows", false, "rlimit_nofile", Json::Value(4294967295UL),
     {"Failed to set resource limit", "rlimit_nofile 4294967295: setrlimit: Operation not permitted (the hard limit is"}},
    // The test's directory is root's, mode 0700: the dropped daemon could not remove its files at the stop.
    {"DirectoryTheUserCannotWriteTo", true, "user", Json::Value(UserName()),
     {"Failed to drop privileges", "pid_path \"", "could not be removed at the stop: its directory"}},
    // Its own directory is the user's, but the one above lets it not pass.
    {"DirectoryAboveTheUserCannotPass", true, "user", Json::Value(UserName()),
     {"Failed to drop privileges", "could not be removed at the stop: uid 65534, gid 65534 may not pass through"},
     true},
};

class PoolRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(PoolRefusal, IsLoggedAndLeavesNothingBehind) {
  Refusal const& refusal = GetParam();
  if (refusal.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to start a daemon that drops privileges";
  SyslogCapture::Clear();
  zdtest::PoolDaemon daemon("worker");
  daemon.Config()[refusal.key] = refusal.value;
  std::string const files = refusal.inUserDirUnderRoots ? daemon.Dir() + "/user" : daemon.Dir();
  if (refusal.inUserDirUnderRoots) {
    ASSERT_EQ(mkdir(files.c_str(), 0755), 0);
    ASSERT_EQ(chown(files.c_str(), kUnprivileged, kUnprivileged), 0);
    daemon.Config()["sock_path"] = files + "/daemon.sock";
    daemon.Config()["pid_path"] = files + "/daemon.pid";
  }
  daemon.Config()["status_path"] = files + "/status.sock";
  std::optional<int> status = daemon.RunLauncher([](int fd) { ReplyPid(fd); });
  ASSERT_TRUE(status) << "the launcher returns (a refused Init) or exits with 1 (a refused start)";
  for (char const* fragment : refusal.logged) EXPECT_TRUE(SyslogCapture::WaitFor(fragment, LOG_ERR, seconds(5))) << fragment << "\n" << SyslogCapture::Dump();
  // The detached daemon (if one got that far) ends; then nothing of it is left.
  EXPECT_TRUE(zdtest::WaitUntil([&] {
    return !Exists(files + "/daemon.pid") && !Exists(files + "/daemon.sock") && !Exists(files + "/status.sock");
  })) << SyslogCapture::Dump();
  EXPECT_FALSE(SyslogCapture::Contains("Serving as"));
}

INSTANTIATE_TEST_SUITE_P(Cases, PoolRefusal, ::testing::ValuesIn(kRefusals),
                         [](testing::TestParamInfo<Refusal> const& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Modes, PoolDrop, ::testing::Values("worker", "prefork"), zdtest::ModeName());

// ---- the prefork manager ----

class PreforkDrop : public ::testing::Test {
 protected:
  PreforkDrop() { SyslogCapture::Clear(); }
  std::string Problems(pid_t master) const {
    std::string problems = CredentialProblems(master);
    for (pid_t child : zdtest::ChildrenOf(master)) problems += CredentialProblems(child);
    return problems;
  }

  zdtest::TempDir dir_;
  std::string const statusPath_ = dir_.File("status.sock");
};

TEST_F(PreforkDrop, ServesAsTheUserInEveryProcessKeepsItOnSighupAndLeavesNothingBehind) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a manager that drops to an unprivileged user";
  ASSERT_EQ(chown(dir_.path().c_str(), kUnprivileged, kUnprivileged), 0);
  SyslogCapture::AllowEveryUser();
  Json::Value config = spmtest::FixedPool(dir_, 2);
  AddPrivileges(config, statusPath_);
  config["rlimit_core"] = 1 << 20;  // core files asked for: the dropped processes stay dumpable
  spmtest::ManagerProcess manager(dir_, config, spmtest::ManagerOptions{false, {}, {}});
  pid_t const master = manager.pid();
  ASSERT_TRUE(zdtest::WaitForSnapshot(statusPath_, [](ServerStatus const& s) { return s.pool.idle == 2; }))
      << SyslogCapture::Dump();

  EXPECT_GT(spmtest::AskPid(manager.sockPath()), 0) << "it serves";
  EXPECT_EQ(Problems(master), "");
  ExpectStatusShowsTheDrop(statusPath_, true);
  ExpectSocketFileOwned(manager.sockPath());

  std::vector<pid_t> const before = zdtest::ChildrenOf(master);
  ASSERT_EQ(kill(master, SIGHUP), 0);
  EXPECT_TRUE(zdtest::WaitUntil([&] {
    std::vector<pid_t> now = zdtest::ChildrenOf(master);
    std::set<pid_t> old(before.begin(), before.end());
    return now.size() == 2 && std::none_of(now.begin(), now.end(), [&](pid_t c) { return old.count(c) != 0; });
  })) << SyslogCapture::Dump();
  EXPECT_GT(spmtest::AskPid(manager.sockPath()), 0);
  EXPECT_EQ(Problems(master), "");

  ASSERT_EQ(kill(master, SIGTERM), 0);
  EXPECT_TRUE(zdtest::WaitForExit(master, seconds(20))) << SyslogCapture::Dump();
  EXPECT_FALSE(Exists(manager.sockPath()));
  EXPECT_FALSE(Exists(statusPath_));
}

TEST_F(PreforkDrop, ADirectoryTheUserCannotWriteToRefusesTheStartBeforeAnyChild) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a manager that drops privileges";
  Json::Value config = spmtest::FixedPool(dir_, 2);
  AddPrivileges(config, statusPath_);
  spmtest::ManagerProcess manager(dir_, config, spmtest::ManagerOptions{false, {}, {}});
  EXPECT_TRUE(SyslogCapture::WaitFor("test run returned")) << SyslogCapture::Dump();
  EXPECT_TRUE(SyslogCapture::Contains("Failed to drop privileges", LOG_ERR));
  // The first of its files named: the pid file, written in the foreground too.
  EXPECT_TRUE(SyslogCapture::Contains("pid_path \"" + dir_.File("spm.pid") + "\" could not be removed at the stop", LOG_ERR))
      << SyslogCapture::Dump();
  EXPECT_FALSE(SyslogCapture::Contains("child")) << "no child was forked\n" << SyslogCapture::Dump();
  EXPECT_FALSE(Exists(manager.sockPath()));
  EXPECT_FALSE(Exists(dir_.File("spm.pid")));
  EXPECT_FALSE(Exists(statusPath_));
}

// ---- the keys as read, resolved and reported ----

TEST(PrivilegeKeys, AreReadAsNamesNumbersOrUnlimited) {
  Json::Value v;
  v["pid_path"] = "/run/x.pid";
  v["user"] = 65534;
  v["group"] = "nogroup";
  v["rlimit_core"] = "unlimited";
  v["rlimit_nofile"] = 0;
  DaemonConfig const config(v);
  ASSERT_TRUE(config.IsGood()) << config.GetError();
  EXPECT_EQ(config.GetUser(), "65534");
  EXPECT_EQ(config.GetGroup(), "nogroup");
  EXPECT_EQ(config.GetSockOwner(), "");
  EXPECT_FALSE(config.GetNoNewPrivs());
  EXPECT_EQ(config.GetRlimitCore(), DaemonConfig::kLimitUnlimited);
  EXPECT_EQ(config.GetRlimitNofile(), 0);
  EXPECT_EQ(config.GetRlimitNproc(), DaemonConfig::kLimitNotSet);
  EXPECT_TRUE(config.GetUnknownKeys().empty());

  struct {
    char const* key;
    Json::Value value;
    char const* error;
  } const wrong[] = {
      {"user", Json::Value(true), "\"user\" must be a name or a whole number, not a boolean"},
      {"sock_owner", Json::Value(-1), "\"sock_owner\" must be a name or a whole number, not a number out of 0..4294967295"},
      {"rlimit_core", Json::Value("lots"), "\"rlimit_core\" must be a whole number in 0..4294967295 or \"unlimited\", not a string"},
      {"no_new_privs", Json::Value(1), "\"no_new_privs\" must be true or false, not a number"},
  };
  for (auto const& c : wrong) {
    Json::Value bad = v;
    bad[c.key] = c.value;
    DaemonConfig const refused(bad);
    EXPECT_FALSE(refused.IsGood()) << c.key;
    EXPECT_EQ(refused.GetError(), c.error);
  }
}

TEST(PrivilegeKeys, ANumericUserWithoutEntryNeedsAGroup) {
  Json::Value v;
  v["pid_path"] = "/run/x.pid";
  v["user"] = "4243";  // no entry in the user database on a test machine
  if (getpwuid(4243) != nullptr) GTEST_SKIP() << "uid 4243 has an entry here";
  auto errors = privileges::ConfigErrors(DaemonConfig(v));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "user \"4243\" has no entry in the user database, hence no group: set \"group\" too");
  v["group"] = "4243";
  privileges::DropPlan plan;
  std::string error;
  ASSERT_TRUE(privileges::PlanDrop(DaemonConfig(v), plan, error)) << error;
  EXPECT_EQ(plan.uid, 4243u);
  EXPECT_EQ(plan.gid, 4243u);
  EXPECT_TRUE(plan.groups.empty()) << "no entry: no supplementary groups";
}

TEST(PrivilegeKeys, StatusDocumentCarriesTheProcessAndReadsOneWithout) {
  ServerStatus status;
  status.model = "prefork";
  status.process = privileges::CurrentCredentials();
  ASSERT_FALSE(status.process.limits.empty());
  Json::Value json = StatusToJson(status);
  ServerStatus back;
  ASSERT_TRUE(StatusFromJson(json, back));
  EXPECT_EQ(back.process.uid, static_cast<long>(geteuid()));
  EXPECT_EQ(back.process.groups, status.process.groups);
  ASSERT_EQ(back.process.limits.size(), status.process.limits.size());
  // Without the member (an older server): still read, the process unknown.
  Json::Value older(Json::objectValue);
  for (std::string const& key : json.getMemberNames())
    if (key != "process") older[key] = json.get(key.c_str(), Json::Value());
  ServerStatus fromOlder;
  EXPECT_TRUE(StatusFromJson(older, fromOlder));
  EXPECT_EQ(fromOlder.process.uid, -1);
  EXPECT_EQ(FormatStatusTable(fromOlder).find("process:"), std::string::npos);
}

TEST(PrivilegeKeys, ZantdaemonCheckResolvesTheUserAndSaysWhatTheStartWouldDo) {
  zdtest::TempDir dir;
  auto check = [&](Json::Value const& v) {
    std::string const path = dir.File("check.json");
    std::ofstream(path) << v.toString();
    return zdtest::RunProgram({ZD_CHECK_PROGRAM, path});
  };
  Json::Value v;
  v["sock_path"] = dir.File("s.sock");
  v["pid_path"] = dir.File("s.pid");
  v["user"] = UserName();
  v["group"] = GroupName();
  v["no_new_privs"] = true;
  v["rlimit_nofile"] = 1000;
  zdtest::ProgramResult good = check(v);
  EXPECT_EQ(good.ExitCode(), 0) << good.err;
  for (std::string const& line :
       {std::string("  user                     \"") + UserName() + "\"", std::string("the start would:"),
        std::string("rlimit_nofile: RLIMIT_NOFILE 1000"), std::string("no_new_privs: PR_SET_NO_NEW_PRIVS at the start"),
        "serve as user " + UserName() + " (uid 65534), group " + GroupName() +
            " (gid 65534), supplementary groups 65534; no core dumps after the drop",
        std::string("sock_path owner 65534, group 65534 at bind"), std::string("rlimit_nproc             (inherited)")})
    EXPECT_NE(good.out.find(line), std::string::npos) << line << "\n" << good.out;
  v["group"] = "zd-no-such-group";
  zdtest::ProgramResult bad = check(v);
  EXPECT_EQ(bad.ExitCode(), 1);
  EXPECT_NE(bad.err.find("error: group \"zd-no-such-group\" is no group of this system"), std::string::npos) << bad.err;
}

}  // namespace

// Prefork manager set-up: the bound listening socket and every refusal of a configuration.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include "core/socket_setup.h"
#include "test_socket_process_manager_harness.h"

using namespace spmtest;

namespace {

// A unix-domain socket bound at path; listening when asked, else closed again at once (a stale file).
int BindDomain(std::string const& path, bool listening) {
  // bind creates the socket file and close does not unlink it, so closing at once leaves a path
  // that no process serves. A failed bind and a stale file both return -1; a caller that wants the
  // stale file has to check the path. A listening descriptor belongs to the caller.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The memset above keeps the last byte zero, so a path of up to 107 bytes stays terminated; a
  // longer one would be cut without an error.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  if (!listening) {
    close(fd);
    return -1;
  }
  listen(fd, 4);
  return fd;
}

DaemonConfig DomainConfig(std::string const& path) {
  Json::Value v;
  v["sock_type"] = "domain";
  v["sock_path"] = path;
  v["pid_path"] = "/unused.pid";
  return DaemonConfig(v);
}

// Type and permission bits in one value. lstat reports a symbolic link itself instead of its
// target, and 0 means nothing could be examined at path, since an existing file has type bits set.
mode_t ModeOf(std::string const& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

// These tests call the socket functions in the test process itself. Clearing the capture first
// lets a test demand that no error at all was logged.
class SocketSetup : public ::testing::Test {
 protected:
  void SetUp() override { SyslogCapture::Clear(); }
  zdtest::TempDir dir_;
};

TEST_F(SocketSetup, StaleSocketIsReplacedAndOpenedToEverybody) {
  std::string path = dir_.File("stale.sock");
  // The result is -1 even on success here, so the assertion on the file type is what proves the
  // stale socket exists.
  BindDomain(path, false);
  ASSERT_TRUE(S_ISSOCK(ModeOf(path)));
  int fd = io::CreateBoundSocket(DomainConfig(path));
  ASSERT_GE(fd, 0) << SyslogCapture::Dump();
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the socket stays blocking";
  EXPECT_TRUE(S_ISSOCK(ModeOf(path)));
  // 07777 strips the file type and keeps the permission bits. bind applies the umask, for example
  // 0777 becomes 0755 under 022, and connecting on Linux needs write permission, so the full 0777
  // matters to clients of other users.
  EXPECT_EQ(ModeOf(path) & 07777, 0777u);
  EXPECT_TRUE(Messages(LOG_ERR).empty()) << SyslogCapture::Dump();
  close(fd);
  EXPECT_TRUE(S_ISSOCK(ModeOf(path))) << "closing the descriptor leaves the file";
}

enum class Occupant { RegularFile, Directory, LiveSocket };

// Deriving from the fixture as well as the parameter interface reuses SetUp and dir_;
// TestWithParam would bring a second ::testing::Test base.
class OccupiedPath : public SocketSetup, public ::testing::WithParamInterface<Occupant> {};

TEST_P(OccupiedPath, IsLeftAloneAndTheBindFails) {
  std::string path = dir_.File("busy.sock");
  int live = -1;
  switch (GetParam()) {
    case Occupant::RegularFile:
      // The temporary stream is destroyed at the end of the statement, so the text is on disk
      // before the bind is tried.
      std::ofstream(path) << "precious";
      break;
    case Occupant::Directory:
      mkdir(path.c_str(), 0700);
      break;
    case Occupant::LiveSocket:
      live = BindDomain(path, true);
      ASSERT_GE(live, 0);
      break;
  }
  // Comparing the whole mode later catches a removed file (0), a replaced one (other type bits)
  // and a changed permission, such as the directory's 0700 opened to 0777.
  mode_t before = ModeOf(path);
  EXPECT_FALSE(io::RemoveStaleDomainSocket(path));
  EXPECT_EQ(io::CreateBoundSocket(DomainConfig(path)), -1);
  // bind reports this error for an existing path of whatever type, so one message covers all three
  // occupants. Nothing forks here, hence the test's own pid in the line.
  EXPECT_TRUE(LoggedError("Failed to bind [err: Address already in use]", getpid())) << SyslogCapture::Dump();
  EXPECT_EQ(ModeOf(path), before);
  if (GetParam() == Occupant::RegularFile) {
    std::ifstream in(path);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "precious");
  }
  if (live >= 0) {
    // Nobody calls accept on the live socket: the connection completes through its listen backlog,
    // which is enough to show that the path still leads to it.
    Client client(path, 2);
    EXPECT_TRUE(client.connected()) << "the running server keeps its socket";
    close(live);
  }
}

INSTANTIATE_TEST_SUITE_P(Occupants, OccupiedPath,
                         ::testing::Values(Occupant::RegularFile, Occupant::Directory, Occupant::LiveSocket));

TEST_F(SocketSetup, UnusablePathsAreRefusedBeforeAnythingExists) {
  EXPECT_EQ(io::CreateBoundSocket(DomainConfig("")), -1);
  EXPECT_TRUE(LoggedError("Domain socket path is empty")) << SyslogCapture::Dump();

  // The length is computed from the directory so that the total is 109 wherever the directory
  // lies: its size, a slash, and 108 minus its size. The subtraction is unsigned, so the
  // directory's path must not exceed 108 bytes.
  std::string tooLong = dir_.File(std::string(108 - dir_.path().size(), 'x'));  // 108 bytes and the zero
  ASSERT_EQ(tooLong.size(), 109u);
  // sun_path holds 108 bytes on Linux including the closing zero: 107 characters fit, while 108
  // leave no room for the zero.
  std::string fits = tooLong.substr(0, 107);
  EXPECT_TRUE(io::DomainSocketPathFits(fits));
  EXPECT_FALSE(io::DomainSocketPathFits(tooLong.substr(0, 108)));
  // The empty path has just logged its own error, and the comparison below is with the complete
  // list of messages at every priority.
  SyslogCapture::Clear();
  EXPECT_EQ(io::CreateBoundSocket(DomainConfig(tooLong)), -1);
  EXPECT_EQ(Messages(), std::vector<std::string>{"Domain socket path is too long"}) << SyslogCapture::Dump();
  EXPECT_EQ(ModeOf(tooLong), 0u);
  // 107 bytes is what a truncating copy into sun_path would keep, so this is where a socket would
  // turn up if the length were not checked before bind.
  EXPECT_EQ(ModeOf(tooLong.substr(0, 107)), 0u) << "nothing is bound at a cut path";
}

TEST_F(SocketSetup, TcpBindsTheConfiguredAddressAndRefusesGarbage) {
  Json::Value v;
  v["sock_type"] = "tcp";
  v["sock_addr"] = "127.0.0.1";
  // Port 0 lets the kernel pick a free port, so the test cannot collide with a service already
  // running.
  v["sock_port"] = 0;
  v["pid_path"] = "/unused.pid";
  int fd = io::CreateBoundSocket(DaemonConfig(v));
  ASSERT_GE(fd, 0) << SyslogCapture::Dump();
  struct sockaddr_in bound;
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(bound.sin_family, AF_INET);
  // getsockname gives the address in network byte order, so the loopback constant is converted
  // before comparing.
  EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  close(fd);

  // An address that cannot be used surfaces as a bind error, not as a message about its syntax.
  v["sock_addr"] = "not-an-address";
  EXPECT_EQ(io::CreateBoundSocket(DaemonConfig(v)), -1);
  EXPECT_TRUE(LoggedError("Failed to bind [err: Cannot assign requested address]")) << SyslogCapture::Dump();
}

// Time-outs are lent only where every accepted connection copies them: a TCP socket not yet listening.
// A unix socket or one that listens already is refused, so that its connections get them one by one.
TEST_F(SocketSetup, ConnectionTimeoutsAreLentOnlyByATcpSocketNotYetListening) {
  auto receiveTimeout = [](int fd) {
    struct timeval t = {0, 0};
    socklen_t length = sizeof t;
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, &length);
    return t.tv_sec;
  };
  Json::Value v;
  v["sock_type"] = "tcp";
  v["sock_addr"] = "127.0.0.1";
  v["sock_port"] = 0;
  v["pid_path"] = "/unused.pid";
  zantdaemon::UniqueFd tcp(io::CreateBoundSocket(DaemonConfig(v)));
  ASSERT_TRUE(tcp) << SyslogCapture::Dump();
  // A known value planted beforehand shows whether a successful call disturbs errno.
  errno = EAGAIN;
  EXPECT_TRUE(io::LendConnectionTimeouts(tcp.get(), 7));
  EXPECT_EQ(errno, EAGAIN) << "errno kept";
  // listen has to follow the lending: the same call on this socket is expected to fail further
  // down, once it listens.
  ASSERT_EQ(listen(tcp.get(), 4), 0);
  struct sockaddr_in bound;
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(tcp.get(), reinterpret_cast<struct sockaddr*>(&bound), &length), 0);
  // The kernel completes this connection from the backlog, so the accept below finds it waiting
  // although both ends live in one thread.
  zantdaemon::UniqueFd client(zdtest::ConnectTcp(ntohs(bound.sin_port)));
  ASSERT_TRUE(client);
  zantdaemon::UniqueFd accepted(accept(tcp.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(receiveTimeout(accepted.get()), 7) << "the connection starts with the listener's";

  // Asking for 9 instead of 7 makes a refusal that still altered the socket visible in the next
  // check.
  EXPECT_FALSE(io::LendConnectionTimeouts(tcp.get(), 9)) << "listening already";
  EXPECT_EQ(receiveTimeout(tcp.get()), 7);

  zantdaemon::UniqueFd domain(io::CreateBoundSocket(DomainConfig(dir_.File("lend.sock"))));
  ASSERT_TRUE(domain) << SyslogCapture::Dump();
  EXPECT_FALSE(io::LendConnectionTimeouts(domain.get(), 7)) << "a unix connection copies nothing";
  // 0 is the default, no time-out: the refusal left the socket untouched.
  EXPECT_EQ(receiveTimeout(domain.get()), 0);
}

// ---- refusals of Run ----

enum class RunForm { Handler, EmptyHandler, EmptyMap };

// One row of the refusal table. change may be null; otherwise it edits the base configuration,
// prepares the directory, or both. form picks the overload of Run and the argument given to it.
struct Refusal {
  char const* name;
  std::function<void(Json::Value&, zdtest::TempDir const&)> change;
  RunForm form;
  std::vector<std::string> messages;  // in order, at LOG_ERR; "{dir}" stands for the test's directory
  bool socketCreated;                 // a socket file lies at sock_path afterwards
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(Refusal const& r, std::ostream* os) {
  *os << r.name;
}

class RunRefusal : public ::testing::TestWithParam<Refusal> {
 protected:
  void SetUp() override { SyslogCapture::Clear(); }
  zdtest::TempDir dir_;
};

// Run is called in the test process, which works because each case is expected to return; a
// configuration wrongly accepted would start a pool here and keep the test from going on.
TEST_P(RunRefusal, LogsWhyAndReturnsWithoutServing) {
  Refusal const& r = GetParam();
  Json::Value v = BaseConfig(dir_);
  if (r.change) r.change(v, dir_);
  SocketProcessManager manager;
  manager.Init(DaemonConfig(v));
  // What Init refused, the application can tell before Run (which then refuses with "Invalid config").
  bool const refusedAtInit = std::count(r.messages.begin(), r.messages.end(), "Invalid config") != 0;
  // BrokenConfig lists "Invalid config", so Init must have refused it; EmptySocketPath does not,
  // so Init accepts it and the refusal comes from Run.
  EXPECT_EQ(manager.IsInitialized(), !refusedAtInit);
  switch (r.form) {
    case RunForm::Handler:
      manager.Run(&CommandHandler);
      break;
    case RunForm::EmptyHandler:
      manager.Run(SocketProcessManager::TaskHandler());
      break;
    case RunForm::EmptyMap:
      manager.Run(SocketProcessManager::HandlerMap());
      break;
  }
  std::vector<std::string> expected = r.messages;
  // The table is built before any test directory exists, so the path is filled in here. One
  // occurrence per message is replaced, 5 being the length of "{dir}".
  for (std::string& message : expected) {
    std::size_t at = message.find("{dir}");
    if (at != std::string::npos) message.replace(at, 5, dir_.path());
  }
  // The whole list is compared, so an extra, missing or reordered error fails the case.
  EXPECT_EQ(Messages(LOG_ERR), expected) << SyslogCapture::Dump();
  EXPECT_TRUE(zdtest::ChildrenOf(getpid()).empty()) << "nothing was forked";
  std::string const sockPath = v.get("sock_path", Json::Value("")).asString();
  // The path is read after change has run, so an altered sock_path is the one checked. access also
  // succeeds for a directory, which is why SocketPathIsADirectory expects true.
  EXPECT_EQ(!sockPath.empty() && access(sockPath.c_str(), F_OK) == 0, r.socketCreated);
  std::string const pidPath = dir_.File("spm.pid");
  // The prefix selects both DaemonAlive cases. A new case with such a name must write this
  // process's pid to spm.pid.
  if (std::string(r.name).rfind("DaemonAlive", 0) == 0) {
    EXPECT_EQ(zdtest::ReadPidFile(pidPath), getpid()) << "the running instance keeps its pid file";
  } else {
    EXPECT_NE(access(pidPath.c_str(), F_OK), 0) << "no pid file";
  }
}

// Each name becomes part of a test name, so it must be unique and made of letters, digits and
// underscores.
Refusal const kRefusals[] = {
    {"EmptyHandler", nullptr, RunForm::EmptyHandler, {"No runner given"}, false},
    {"EmptyMap", nullptr, RunForm::EmptyMap, {"No fd runner pair found"}, false},
    {"BrokenConfig",
     [](Json::Value& v, zdtest::TempDir const&) { v["daemonize"] = "yes"; },
     RunForm::Handler,
     // Init names the member; Run names it again after its own message.
     {"Configuration error: \"daemonize\" must be true or false, not a string", "SPM config is broken",
      "SPM config is refused: \"daemonize\" must be true or false, not a string", "Invalid config"},
     false},
    {"WorkerMode",
     [](Json::Value& v, zdtest::TempDir const&) { v["mode"] = "worker"; },
     RunForm::Handler,
     {"Configuration error: mode \"worker\" is not supported by the prefork manager: it takes \"prefork\"",
      "SPM only support prefork mode",
      "SPM config is refused: mode \"worker\" is not supported by the prefork manager: it takes \"prefork\"",
      "Invalid config"},
     false},
    {"EmptySocketPath",
     [](Json::Value& v, zdtest::TempDir const&) { v["sock_path"] = ""; },
     RunForm::Handler,
     {"Domain socket path is empty"},
     false},
    {"SocketPathTooLong",
     [](Json::Value& v, zdtest::TempDir const& d) { v["sock_path"] = d.File(std::string(120, 's')); },
     RunForm::Handler,
     {"Domain socket path is too long"},
     false},
    {"SocketPathIsADirectory",
     [](Json::Value&, zdtest::TempDir const& d) { mkdir(d.File("spm.sock").c_str(), 0700); },
     RunForm::Handler,
     {"Failed to bind [err: Address already in use]",
      "Cannot bind unix socket \"{dir}/spm.sock\" (a directory is there) [err: Address already in use]"},
     true},
    // Refused before anything exists: no scoreboard of 0 records, no fork of 100,000 children.
    {"PoolThatCouldNeverServe",
     [](Json::Value& v, zdtest::TempDir const&) {
       // min_worker has to be 0 too: max_worker is raised to min_worker, so the base value of 2
       // would turn this into a valid pool.
       v["min_worker"] = 0;
       v["max_worker"] = 0;
     },
     RunForm::Handler,
     {"Configuration error: Invalid pool size: max_worker 0, no worker could ever serve",
      "SPM config is refused: Invalid pool size: max_worker 0, no worker could ever serve", "Invalid config"},
     false},
    {"PoolTooLarge",
     [](Json::Value& v, zdtest::TempDir const&) { v["min_worker"] = 100000; },  // max_worker raised to it
     RunForm::Handler,
     {"Configuration error: Invalid pool size: max_worker 100000, above the limit of 65536",
      "SPM config is refused: Invalid pool size: max_worker 100000, above the limit of 65536", "Invalid config"},
     false},
    {"DaemonAlive",
     [](Json::Value& v, zdtest::TempDir const& d) {
       v["daemonize"] = true;
       // The test's own pid is certain to name a live process, so it plays the running instance.
       std::ofstream(d.File("spm.pid")) << getpid() << "\n";
     },
     RunForm::Handler,
     {"Daemon alive. No need to start", "Failed to run as daemon"},
     false},
    // In the foreground the same one instance per pid file, refused in the same words as the worker-pool
    // daemon's.
    {"DaemonAliveInTheForeground",
     [](Json::Value&, zdtest::TempDir const& d) { std::ofstream(d.File("spm.pid")) << getpid() << "\n"; },
     RunForm::Handler,
     {"Daemon alive. No need to start"},
     false},
    {"PidDirectoryMissingInTheForeground",
     [](Json::Value& v, zdtest::TempDir const& d) { v["pid_path"] = d.File("missing/spm.pid"); },
     RunForm::Handler,
     {"Failed to create daemon file [err: No such file or directory]",
      "Cannot create pid file \"{dir}/missing/spm.pid\" [err: No such file or directory]"},
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, RunRefusal, ::testing::ValuesIn(kRefusals),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(SocketProcessManagerUse, OperationsBeforeInitAreRefused) {
  SyslogCapture::Clear();
  SocketProcessManager manager;
  EXPECT_FALSE(manager.IsInitialized());
  manager.onKillHandler([](int) {});
  manager.Run(&CommandHandler);
  // onKillHandler and Run log the refusal once each, which makes 2.
  EXPECT_EQ(CountMessage("SPM is not initialised", LOG_ERR), 2) << SyslogCapture::Dump() << "IsInitialized logs nothing";
}

}  // namespace

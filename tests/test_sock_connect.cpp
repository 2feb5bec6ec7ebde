// DomainSockConnection against a real listening unix socket in a temporary directory: time-outs as the
// kernel holds them, exact failure messages, socket paths at the address field's limit, SIGPIPE
// protection on one and on many threads, receive time-outs and disconnecting.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "io_utils.h"
#include "sock_connect.h"
#include "syslog_capture.h"

using namespace zantdaemon;
using zdtest::SyslogCapture;

// ---------------------------------------------------------------------------------------------------
// Fault injection: the executable's socket() and setsockopt() take the place of the C library's for the
// library too (as syslog() does), so a test can make exactly one of them fail.

namespace {
// Counts calls made by the whole process, the Server class's own included, so a test takes a
// snapshot and compares against it instead of expecting an absolute number.
std::atomic<int> g_socketCalls{0};
std::atomic<int> g_failSocketWith{0};              // errno for the next socket() calls, 0: none
// The resting value -1 matches no option that the code sets, so the replacement setsockopt()
// passes everything on.
std::atomic<int> g_failSetsockoptName{-1};         // option whose setting fails
std::atomic<int> g_failSetsockoptWith{0};          // with this errno
std::atomic<int> g_sigpipeChangesUntilFailure{0};  // n > 0: the n-th next change of SIGPIPE fails (EINVAL)

// RTLD_NEXT starts the search behind the object that holds this code, so the lookup yields the C
// library's function. A plain call by name would land in the replacement again and recurse without
// end.
template <typename F>
F Next(char const* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" {

// Exported with default visibility so that calls from the library bind to this definition as well.
// The call is counted before a failure is injected, so a refused socket() still shows up in
// g_socketCalls.
__attribute__((visibility("default"))) int socket(int domain, int type, int protocol) __THROW {
  ++g_socketCalls;
  // The error stays in force for every later call until the variable is set back to 0; it is not
  // used up by one failure.
  if (int error = g_failSocketWith.load()) {
    errno = error;
    return -1;
  }
  // As a function-local static the lookup is done once, at the first call that gets this far, and
  // its initialization is safe when several threads arrive together.
  static auto real = Next<int (*)(int, int, int)>("socket");
  return real(domain, type, protocol);
}

__attribute__((visibility("default"))) int setsockopt(int fd, int level, int name, void const* value,
                                                      socklen_t length) __THROW {
  // Option numbers are unique only within their level, so the level is compared too; the same
  // number at another level is passed on.
  if (level == SOL_SOCKET && name == g_failSetsockoptName.load()) {
    errno = g_failSetsockoptWith.load();
    return -1;
  }
  static auto real = Next<int (*)(int, int, int, void const*, socklen_t)>("setsockopt");
  return real(fd, level, name, value, length);
}

__attribute__((visibility("default"))) int sigaction(int signo, struct sigaction const* action,
                                                     struct sigaction* old) __THROW {
  // Only calls that install something count; a query with a null action passes through. With 2,
  // the first change lowers the counter to 1 and goes to the C library, the second lowers it to 0
  // and fails. From then on the counter is no longer positive, so later changes succeed again.
  if (signo == SIGPIPE && action != nullptr && g_sigpipeChangesUntilFailure > 0 &&
      --g_sigpipeChangesUntilFailure == 0) {
    errno = EINVAL;
    return -1;
  }
  static auto real = Next<int (*)(int, struct sigaction const*, struct sigaction*)>("sigaction");
  return real(signo, action, old);
}

}  // extern "C"

namespace {

// A listening unix stream socket at path, removed on destruction.
class Server {
 public:
  explicit Server(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating NUL has to fit as well, since the copy below takes size() + 1 bytes: a path
    // of 107 bytes fills the 108 bytes of sun_path exactly.
    EXPECT_LT(path_.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address)) << std::strerror(errno);
    // The backlog lets a client's connect() complete before anybody accepts, so a test can call
    // Connect() and then Accept() on the same thread without a deadlock.
    EXPECT_EQ(0, listen(fd_, 64));
  }
  ~Server() {
    for (int fd : accepted_) close(fd);
    close(fd_);
    unlink(path_.c_str());
  }
  Server(Server const&) = delete;
  Server& operator=(Server const&) = delete;

  // The next connection, or -1 when none came within 5 seconds. Closed by the server.
  int Accept() {
    pollfd p{fd_, POLLIN, 0};
    // Polling first bounds the wait: a connection that never comes fails the test instead of
    // blocking it in accept().
    if (poll(&p, 1, 5000) != 1) return -1;
    int fd = accept(fd_, nullptr, nullptr);
    if (fd >= 0) accepted_.push_back(fd);
    return fd;
  }
  // Accepts the next connection and closes it at once.
  bool AcceptAndClose() {
    int fd = Accept();
    if (fd < 0) return false;
    // Accept() has just appended this descriptor, so it is the last element. It must leave the
    // list, or the destructor would close the number a second time, when it may already belong to
    // something else.
    accepted_.pop_back();
    close(fd);
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<int> accepted_;
};

// The connection with its descriptor in view.
class Client : public DomainSockConnection {
 public:
  using DomainSockConnection::DomainSockConnection;
  int fd() const { return fd_; }
};

// Answers whole seconds only: a failed query and a value with a fraction, such as 1.5 s, both give
// -1 and so match no expected value. 0 is the kernel's way of saying that no time-out is set.
long TimeoutSeconds(int fd, int option) {
  timeval tv{};
  socklen_t length = sizeof tv;
  if (getsockopt(fd, SOL_SOCKET, option, &tv, &length) != 0) return -1;
  return tv.tv_usec == 0 ? tv.tv_sec : -1;
}

// "abc" as a packet goes out: a four-byte big-endian length, then the payload.
std::string const kFramedAbc = std::string("\0\0\0\x03", 4) + "abc";

// Connects client to server within 5 s; the server's end of the connection, or -1 when either failed.
int ConnectAndAccept(Server& server, Client& client) {
  return client.Connect(5) ? server.Accept() : -1;
}

using zdtest::ReadAvailable;

// The message of a line in the plain form "file:line message".
std::string PlainMessage(std::string const& text) {
  // The message starts behind the first space, so this holds only while the file name contains
  // none.
  auto space = text.find(' ');
  return space == std::string::npos ? "" : text.substr(space + 1);
}

// The message of a LOG_ERR line in the error form "file:line (pid, euid) message" of this process.
std::string ErrorMessage(zdtest::LogLine const& line) {
  // The ids are those of the running process, so a line logged by another process is not accepted.
  // With pid 42 and euid 0, "a.cpp:7 (42, 0) text" gives "text".
  std::string prefix = " (" + std::to_string(getpid()) + ", " + std::to_string(geteuid()) + ") ";
  auto at = line.text.find(prefix);
  if (line.priority != LOG_ERR || at == std::string::npos) return "<not the error form>";
  return line.text.substr(at + prefix.size());
}

class DomainClient : public ::testing::Test {
 protected:
  void SetUp() override {
    SyslogCapture::Clear();
    path_ = dir_.File("server.sock");
  }
  // Runs also after a failed ASSERT has left the test body early, so an injected failure cannot
  // leak into the next test. The errno for setsockopt() may stay, as it is used only while an
  // option name matches.
  void TearDown() override {
    g_failSocketWith = 0;
    g_failSetsockoptName = -1;
  }
  // Tests compare this count before and after an operation to find a descriptor that was left
  // open.
  int OpenFds() const { return zdtest::CountOpenFds(getpid()); }

  zdtest::TempDir dir_;
  std::string path_;
};

// ---------------------------------------------------------------------------------------------------

struct TimeoutCase {
  char const* name;
  long timeout;  // -1: Connect() without an argument
  long expected;
};

// GoogleTest finds this overload through the argument's type and prints the case name instead of
// the struct's raw bytes.
void PrintTo(TimeoutCase const& c, std::ostream* os) {
  *os << c.name;
}

class ConnectTimeouts : public DomainClient, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ConnectTimeouts, SetsBothSocketTimeoutsAndAnswersAtOnceWhenConnected) {
  Server server(path_);
  Client client(path_);
  EXPECT_EQ(-1, client.fd()) << "nothing opened before Connect";
  ASSERT_TRUE(GetParam().timeout < 0 ? client.Connect() : client.Connect(GetParam().timeout));
  EXPECT_EQ(GetParam().expected, TimeoutSeconds(client.fd(), SO_RCVTIMEO));
  EXPECT_EQ(GetParam().expected, TimeoutSeconds(client.fd(), SO_SNDTIMEO));

  int fd = client.fd();
  int calls = g_socketCalls;
  // The argument differs from every time-out in the cases, so if a second Connect() applied it,
  // the value read back below would be 1 instead of 600, 5 or 0.
  EXPECT_TRUE(client.Connect(1));
  EXPECT_EQ(fd, client.fd());
  EXPECT_EQ(calls, g_socketCalls.load()) << "no new socket for a connected object";
  EXPECT_EQ(GetParam().expected, TimeoutSeconds(client.fd(), SO_RCVTIMEO)) << "nothing set again";
  EXPECT_TRUE(SyslogCapture::Lines().empty()) << SyslogCapture::Dump();
}

INSTANTIATE_TEST_SUITE_P(Timeouts, ConnectTimeouts,
                         ::testing::Values(TimeoutCase{"Default", -1, 600}, TimeoutCase{"FiveSeconds", 5, 5},
                                           TimeoutCase{"None", 0, 0}),
                         [](auto const& info) { return info.param.name; });

TEST_F(DomainClient, ExchangesFramedPackets) {
  Server server(path_);
  Client client(path_);
  int const peer = ConnectAndAccept(server, client);
  ASSERT_GE(peer, 0);

  ASSERT_TRUE(client.Send("abc"));
  EXPECT_EQ(kFramedAbc, ReadAvailable(peer));
  ASSERT_TRUE(io::PacketWrite(peer, "{\"reply\":1}"));
  std::string reply;
  EXPECT_TRUE(client.Recv(reply));
  EXPECT_EQ("{\"reply\":1}", reply);
}

TEST_F(DomainClient, NoServerFailsAndTheNextConnectStartsAfresh) {
  int before = OpenFds();
  Client client(path_);
  EXPECT_FALSE(client.Connect());
  EXPECT_EQ(-1, client.fd());
  EXPECT_EQ(before, OpenFds()) << "the socket was closed";
  auto lines = SyslogCapture::Lines();
  ASSERT_EQ(1u, lines.size()) << SyslogCapture::Dump();
  EXPECT_EQ("Failed to connect server [err: No such file or directory]", ErrorMessage(lines[0]));

  // The server appears at the same path only now, so the success below shows that the failed
  // attempt left nothing behind in the object.
  Server server(path_);
  EXPECT_TRUE(client.Connect());
  EXPECT_EQ(600, TimeoutSeconds(client.fd(), SO_RCVTIMEO));
}

struct SetupFailureCase {
  char const* name;
  int failSocketWith;
  int failOption;
  std::string message;  // the error line's text after the prefix
};

void PrintTo(SetupFailureCase const& c, std::ostream* os) {
  *os << c.name;
}

class ConnectSetupFailure : public DomainClient, public ::testing::WithParamInterface<SetupFailureCase> {};

TEST_P(ConnectSetupFailure, LogsOnceAndLeavesNoSocketOpen) {
  // The server has to exist before the failures are armed, since its constructor goes through the
  // same replacement socket().
  Server server(path_);
  int before = OpenFds();
  g_failSocketWith = GetParam().failSocketWith;
  g_failSetsockoptName = GetParam().failOption;
  g_failSetsockoptWith = ENOMEM;
  Client client(path_);
  EXPECT_FALSE(client.Connect(5));
  // Disarmed here and not just in TearDown(), because the same object must connect successfully at
  // the end of this test.
  g_failSocketWith = 0;
  g_failSetsockoptName = -1;

  EXPECT_EQ(-1, client.fd());
  EXPECT_EQ(before, OpenFds());
  auto lines = SyslogCapture::Lines();
  ASSERT_EQ(1u, lines.size()) << SyslogCapture::Dump();
  EXPECT_EQ(GetParam().message, ErrorMessage(lines[0]));
  EXPECT_TRUE(client.Connect(5)) << "a failed Connect leaves the object ready to try again";
}

// Each case arms one step and leaves the other at its resting value, 0 or -1. The texts are
// compared whole with what the library logs, spelling included, so a changed log message has to be
// changed here too.
INSTANTIATE_TEST_SUITE_P(
    Steps, ConnectSetupFailure,
    ::testing::Values(
        SetupFailureCase{"Socket", EMFILE, -1, "Faile to create socket [err: Too many open files]"},
        SetupFailureCase{"RecvTimeout", 0, SO_RCVTIMEO,
                         "Failed to set socket recv timeout, Cannot allocate memory [err: Cannot allocate memory]"},
        SetupFailureCase{"SendTimeout", 0, SO_SNDTIMEO,
                         "Failed to set socket send timeout, Cannot allocate memory [err: Cannot allocate memory]"}),
    [](auto const& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------------
// Socket paths: 107 bytes fit the address field with their NUL; anything else is refused before a
// socket is made.

struct PathCase {
  char const* name;
  std::string suffix;  // appended to the temporary directory
  bool connects;
  std::string message;
};

void PrintTo(PathCase const& c, std::ostream* os) {
  *os << c.name;
}

class SocketPath : public DomainClient, public ::testing::WithParamInterface<PathCase> {
 protected:
  // A path of exactly `length` bytes inside the temporary directory.
  std::string PathOfLength(std::size_t length) const {
    // The subtraction is unsigned, so the directory with its slash must not be longer than the
    // requested length. With a prefix of 20 bytes, 107 gives 87 filler characters.
    std::string prefix = dir_.path() + "/";
    return prefix + std::string(length - prefix.size(), 's');
  }
};

TEST_P(SocketPath, FitsTheAddressFieldOrIsRefused) {
  // "107" and "108" are markers for a generated path of that length; any other suffix is used as
  // the whole path, without the temporary directory.
  std::string path = GetParam().suffix == "107"   ? PathOfLength(107)
                     : GetParam().suffix == "108" ? PathOfLength(108)
                                                  : GetParam().suffix;
  std::unique_ptr<Server> server;
  // Created before the two snapshots below, so the server's own socket counts neither as a call
  // nor as an open descriptor of the client.
  if (GetParam().connects) server = std::make_unique<Server>(path);
  int before = OpenFds();
  int calls = g_socketCalls;
  {
    // The inner block ends the client's life before the last descriptor count, so for a path that
    // connects, that count checks that the destructor closed the socket.
    Client client(path);
    EXPECT_EQ(GetParam().connects, client.Connect(5));
    if (!GetParam().connects) {
      EXPECT_EQ(calls, g_socketCalls.load()) << "refused before any socket was made";
      EXPECT_EQ(before, OpenFds());
    }
  }
  EXPECT_EQ(before, OpenFds());
  if (GetParam().connects) {
    EXPECT_TRUE(SyslogCapture::Lines().empty()) << SyslogCapture::Dump();
  } else {
    auto lines = SyslogCapture::Lines();
    ASSERT_EQ(1u, lines.size()) << SyslogCapture::Dump();
    EXPECT_EQ(GetParam().message, ErrorMessage(lines[0]));
  }
}

// The case with the NUL inside passes its length of 8; without it the string would end at the NUL
// and become the ordinary path "/tmp/a".
INSTANTIATE_TEST_SUITE_P(Paths, SocketPath,
                         ::testing::Values(PathCase{"LongestThatFits", "107", true, ""},
                                           PathCase{"OneByteTooLong", "108", false,
                                                    "Socket path is longer than 107 bytes: 108"},
                                           PathCase{"Empty", "", false, "Socket path is empty or holds a NUL byte"},
                                           PathCase{"NulInside", std::string("/tmp/a\0b", 8), false,
                                                    "Socket path is empty or holds a NUL byte"}),
                         [](auto const& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------------
// SIGPIPE: the application's own handler stays installed and is never reached by a protected Send.

std::atomic<int> g_sigpipes{0};
// Runs in signal context, so it does nothing but increment an atomic counter.
void CountSigpipe(int) {
  ++g_sigpipes;
}

class Sigpipe : public DomainClient {
 protected:
  void SetUp() override {
    DomainClient::SetUp();
    ASSERT_TRUE(application_.Install(SIGPIPE, CountSigpipe, SA_RESTART));
    g_sigpipes = 0;
  }
  void TearDown() override {
    application_.Restore();
    DomainClient::TearDown();
  }
  static bool ApplicationHandlerInstalled() {
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    return now.sa_handler == CountSigpipe;
  }

  zdtest::SignalHandlerScope application_;  // the application's own SIGPIPE handler
};

TEST_F(Sigpipe, SendToAClosedServerFailsWithoutRaisingIt) {
  Server server(path_);
  Client client(path_);
  ASSERT_TRUE(client.Connect(5));
  // With the peer closed, every write fails with EPIPE and raises SIGPIPE unless the signal is
  // ignored at that moment.
  ASSERT_TRUE(server.AcceptAndClose());

  EXPECT_FALSE(client.Send("abc"));
  EXPECT_EQ(0, g_sigpipes.load());
  EXPECT_TRUE(ApplicationHandlerInstalled());

  // The base's Send is not protected: through a SockConnection the signal reaches the application.
  SockConnection& base = client;
  EXPECT_FALSE(base.Send("abc"));
  EXPECT_GE(g_sigpipes.load(), 1);
  // Neither failed Send logs anything; the caller learns of the closed peer from the result alone.
  EXPECT_TRUE(SyslogCapture::Lines().empty()) << SyslogCapture::Dump();
}

struct SigactionFailureCase {
  char const* name;
  int failingChange;  // 1: ignoring the signal, 2: restoring the application's disposition
  std::string message;
};

void PrintTo(SigactionFailureCase const& c, std::ostream* os) {
  *os << c.name;
}

class SigactionFailure : public Sigpipe, public ::testing::WithParamInterface<SigactionFailureCase> {};

TEST_P(SigactionFailure, IsLoggedAndThePacketStillGoesOut) {
  Server server(path_);
  Client client(path_);
  int const peer = ConnectAndAccept(server, client);
  ASSERT_GE(peer, 0);
  g_sigpipeChangesUntilFailure = GetParam().failingChange;
  EXPECT_TRUE(client.Send("abc"));
  g_sigpipeChangesUntilFailure = 0;
  EXPECT_EQ(kFramedAbc, ReadAvailable(peer));
  auto lines = SyslogCapture::Lines();
  ASSERT_EQ(1u, lines.size()) << SyslogCapture::Dump();
  EXPECT_EQ(LOG_ERR, lines[0].priority);
  EXPECT_EQ(GetParam().message, PlainMessage(lines[0].text));

  // The next Send saves and restores afresh.
  struct sigaction reset {};
  reset.sa_handler = CountSigpipe;
  ASSERT_EQ(0, sigaction(SIGPIPE, &reset, nullptr));
  EXPECT_TRUE(client.Send("abc"));
  EXPECT_TRUE(ApplicationHandlerInstalled());
}

INSTANTIATE_TEST_SUITE_P(Changes, SigactionFailure,
                         ::testing::Values(SigactionFailureCase{"Ignore", 1, "Failed to sigaction Invalid argument"},
                                           SigactionFailureCase{"Restore", 2,
                                                                "Failed to rollback sigaction Invalid argument"}),
                         [](auto const& info) { return info.param.name; });

TEST_F(Sigpipe, OverlappingSendsOnManyThreadsKeepItIgnoredUntilTheLastEnds) {
  constexpr int kThreads = 16;
  constexpr int kSends = 100;
  Server server(path_);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kThreads; ++i) {
    clients.push_back(std::make_unique<Client>(path_));
    ASSERT_TRUE(clients.back()->Connect(5));
    // Accepting within the loop pairs each closed connection with the client just made, so all 16
    // clients have a dead peer before any thread starts.
    ASSERT_TRUE(server.AcceptAndClose());
  }
  std::atomic<int> succeeded{0};
  std::vector<std::thread> senders;
  for (auto& client : clients) {
    // The lambda refers to the element of the vector, so that vector must neither change nor go
    // away before the threads are joined.
    senders.emplace_back([&client, &succeeded] {
      for (int i = 0; i < kSends; ++i)
        if (client->Send("abc")) ++succeeded;
    });
  }
  for (auto& sender : senders) sender.join();
  // All 1600 sends must fail: each is a write that would have raised the signal, had one thread
  // restored the handler while another was still writing.
  EXPECT_EQ(0, succeeded.load());
  EXPECT_EQ(0, g_sigpipes.load()) << "a write ran while the application's handler was installed";
  EXPECT_TRUE(ApplicationHandlerInstalled());
}

// ---------------------------------------------------------------------------------------------------

TEST_F(DomainClient, RecvGivesUpWhenNothingArrivesWithinTheTimeout) {
  Server server(path_);
  Client client(path_);
  ASSERT_TRUE(client.Connect(1));
  ASSERT_GE(server.Accept(), 0);  // accepted and kept open, silent
  std::string data = "untouched";
  EXPECT_FALSE(client.Recv(data));
  EXPECT_EQ("untouched", data);
  auto lines = SyslogCapture::Lines();
  ASSERT_EQ(1u, lines.size()) << SyslogCapture::Dump();
  EXPECT_EQ(LOG_ERR, lines[0].priority);
  // This is the text of EAGAIN, which a blocking read reports once SO_RCVTIMEO runs out.
  EXPECT_EQ("Failed to read, Resource temporarily unavailable", PlainMessage(lines[0].text));
}

TEST_F(DomainClient, UnconnectedObjectsFailAndDisconnectingTwiceClosesNothingElse) {
  Server server(path_);
  int before = OpenFds();
  auto client = std::make_unique<Client>(path_);
  EXPECT_FALSE(client->Send("abc"));
  std::string data;
  EXPECT_FALSE(client->Recv(data));

  ASSERT_TRUE(client->Connect());
  // Kept only for the failure message, which shows whether the number was in fact reused.
  int old = client->fd();
  client->Disconnect();
  EXPECT_EQ(-1, client->fd());
  EXPECT_EQ(before, OpenFds());
  client->Disconnect();

  // A descriptor opened afterwards may well reuse the old number: neither a second Disconnect nor the
  // destructor may close it.
  int reused = dup(STDERR_FILENO);
  ASSERT_GE(reused, 0);
  client->Disconnect();
  client.reset();
  // F_GETFD gives -1 for a closed descriptor, so it tells whether the number is open without
  // touching what it refers to.
  EXPECT_NE(-1, fcntl(reused, F_GETFD)) << "descriptor " << reused << " (old socket " << old << ") still open";
  close(reused);
  EXPECT_EQ(before, OpenFds());
}

}  // namespace

namespace {

// A program the application starts (fork and exec) must not inherit the connection: it would hold the
// server's end open after the client disconnected.
TEST_F(DomainClient, TheConnectionIsClosedOnExec) {
  Server server(path_);
  Client client(path_);
  ASSERT_TRUE(client.Connect(5));
  int const flags = fcntl(client.fd(), F_GETFD);
  ASSERT_NE(-1, flags) << std::strerror(errno);
  EXPECT_NE(0, flags & FD_CLOEXEC);
}

}  // namespace

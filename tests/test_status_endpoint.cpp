// The status socket served by a test loop the way a server's loop serves it: the two documents, the
// refusals, and hostile clients (huge, slow, garbage, too many at once) that must leave the loop serving.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "core/status_endpoint.h"
#include "server_status.h"
#include "status_check.h"
#include "syslog_capture.h"

using namespace zantdaemon;
using zantdaemon::status::FetchStatus;
using zantdaemon::status::StatusEndpoint;
using zdtest::SyslogCapture;

namespace {

// The tests compare answers with these fixed values: two workers, one busy and one idle, and 7
// accepted connections. CountWorkers takes the finished status, so it is called after the worker
// list is filled.
ServerStatus SampleStatus() {
  ServerStatus status;
  status.model = "worker";
  status.pid = getpid();
  status.startTime = 1766000000;
  status.now = 1766000060;
  status.workers = {{0, 0, WorkerState::kBusy, 5, 3, 1766000057}, {1, 0, WorkerState::kIdle, 2, -1, 1766000050}};
  CountWorkers(status);
  status.counters[kConnectionsAccepted] = 7;
  return status;
}

// An endpoint driven by its own thread like an owner's event loop: wait for Fd(), OnReadable(), and
// OnTimer() on every turn.
class EndpointLoop {
 public:
  // The thread starts in the constructor's body, when all members, stop_ among them, are
  // initialised. If Open fails no thread runs, so a test checks opened() first.
  explicit EndpointLoop(std::string const& path, StatusEndpoint::Limits limits = StatusEndpoint::Limits())
      : endpoint_(
            [this] {
              snapshots_.fetch_add(1);
              return SampleStatus();
            },
            limits) {
    opened_ = endpoint_.Open(path, 0600);
    if (opened_) thread_ = std::thread([this] { Run(); });
  }
  // The join must come before the members are destroyed, because the thread uses endpoint_ until
  // it sees stop_. After a failed Open the thread is not joinable and there is nothing to wait
  // for.
  ~EndpointLoop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool opened() const { return opened_; }
  int snapshots() const { return snapshots_.load(); }

 private:
  void Run() {
    while (!stop_.load()) {
      struct pollfd entry = {endpoint_.Fd(), POLLIN, 0};
      // The 20 ms limit lets the loop notice stop_ and run OnTimer even when no client stirs;
      // without it a silent connection would never be timed out.
      if (poll(&entry, 1, 20) > 0) endpoint_.OnReadable();
      endpoint_.OnTimer();
    }
  }

  // Raised on the loop's thread and read on the test's, hence atomic. It stands before endpoint_,
  // whose callback uses it, so it is built first and destroyed last.
  std::atomic<int> snapshots_{0};
  StatusEndpoint endpoint_;
  bool opened_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// send may take only part of a large request, so the loop goes on from the first unsent byte.
// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a fatal SIGPIPE.
void SendAll(int fd, std::string const& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t put = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (put <= 0) return;  // the server closed: what it answered is still to be read
    sent += static_cast<size_t>(put);
  }
}

// Everything the server sends until it closes (the fixture's connection has a 10-second time-out).
std::string ReadAll(int fd) {
  // End of stream, an error and the receive time-out all end the loop alike, so an empty or
  // partial result does not tell which one happened.
  std::string out;
  char buffer[4096];
  ssize_t got;
  while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<size_t>(got));
  return out;
}

// The sending side is not shut down, so the server has to find the end of the request by itself
// and close the connection to end the read. The text for a failed connect has no status line, so
// StatusCode turns it into -1.
std::string Exchange(std::string const& path, std::string const& request) {
  int fd = zdtest::ConnectUnix(path);
  if (fd < 0) return "no connection";
  SendAll(fd, request);
  std::string answer = ReadAll(fd);
  close(fd);
  return answer;
}

// For "HTTP/1.0 200 OK" the first 9 characters match and atoi reads 200, stopping at the space. An
// empty answer or any other beginning gives -1.
int StatusCode(std::string const& answer) {
  return answer.compare(0, 9, "HTTP/1.0 ") == 0 ? atoi(answer.c_str() + 9) : -1;
}

// The loop still answers a plain request at once.
void ExpectServing(std::string const& path) {
  int code = 0;
  std::string body, error;
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
  ASSERT_TRUE(FetchStatus(path, "/status", std::chrono::seconds(2), code, body, error)) << error;
  EXPECT_EQ(code, 200);
}

class StatusEndpointTest : public ::testing::Test {
 protected:
  // dir_ must be declared before path_, which is initialised from it.
  zdtest::TempDir dir_;
  std::string const path_ = dir_.File("status.sock");
};

}  // namespace

TEST_F(StatusEndpointTest, AnswersStatusAndMetricsAndRefusesTheRest) {
  EndpointLoop loop(path_);
  ASSERT_TRUE(loop.opened());
  // A well-formed request for an unknown path gets 404, a malformed one 400. The good cases show
  // that a query string and bare line feeds are accepted; "/statusx" shows that a mere prefix
  // match is not enough.
  struct Case {
    char const* request;
    int code;
  } const cases[] = {
      {"GET /status HTTP/1.0\r\n\r\n", 200},
      {"GET /metrics HTTP/1.1\r\nHost: localhost\r\nUser-Agent: test\r\n\r\n", 200},
      {"GET /status?pretty=1 HTTP/1.0\n\n", 200},
      {"GET / HTTP/1.0\r\n\r\n", 404},
      {"GET /statusx HTTP/1.0\r\n\r\n", 404},
      {"POST /status HTTP/1.0\r\n\r\n", 400},
      {"GET status HTTP/1.0\r\n\r\n", 400},
      {"GET /status\r\n\r\n", 400},
      {"GET  /status HTTP/1.0\r\n\r\n", 400},
      {"GET /status HTTP/1.0 more\r\n\r\n", 400},
      {"GET /status SPDY/3\r\n\r\n", 400},
      {"\x16\x03\x01\x02\x01garbage\r\n\r\n", 400},
  };
  for (auto const& c : cases) {
    std::string const answer = Exchange(path_, c.request);
    EXPECT_EQ(StatusCode(answer), c.code) << c.request << "\n" << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  }
  EXPECT_TRUE(SyslogCapture::Contains("Status socket: bad request \"POST /status HTTP/1.0\"", LOG_WARNING));

  int code = 0;
  std::string body, error;
  ASSERT_TRUE(FetchStatus(path_, "/status", std::chrono::seconds(2), code, body, error)) << error;
  Json::Value json;
  ServerStatus status;
  // The body is parsed back into a ServerStatus, so the values of SampleStatus must survive the
  // whole round trip.
  ASSERT_TRUE(json.fromString(body) && StatusFromJson(json, status)) << body;
  EXPECT_EQ(status.workers.size(), 2u);
  EXPECT_EQ(status.counters[kConnectionsAccepted], 7u);

  ASSERT_TRUE(FetchStatus(path_, "/metrics", std::chrono::seconds(2), code, body, error)) << error;
  EXPECT_TRUE(zdtest::MetricsProblems(body).empty()) << body;
  // FetchStatus hands back only the code and the body, so the header is checked on a raw exchange.
  EXPECT_NE(Exchange(path_, "GET /metrics HTTP/1.0\r\n\r\n").find("Content-Type: text/plain; version=0.0.4"),
            std::string::npos);
}

TEST_F(StatusEndpointTest, SocketFileHasItsModeAndGoesWithTheEndpoint) {
  {
    EndpointLoop loop(path_);
    ASSERT_TRUE(loop.opened());
    struct stat info;
    ASSERT_EQ(lstat(path_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask drops the file type bits and keeps the permission bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // A second endpoint cannot take the path of a live one.
    StatusEndpoint second([] { return ServerStatus(); });
    EXPECT_FALSE(second.Open(path_, 0600));
    // The refused Open must not have removed or replaced the live endpoint's socket file.
    ExpectServing(path_);
  }
  EXPECT_NE(access(path_.c_str(), F_OK), 0) << "the socket file is removed";

  {  // a stale socket file (nobody listens) is replaced
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    // Closing a bound socket leaves its file behind, which makes the path stale.
    close(stale);
    EndpointLoop loop(path_);
    EXPECT_TRUE(loop.opened());
    ExpectServing(path_);
  }

  // The temporary stream is closed at the end of this statement, so the text is on file before
  // Open runs.
  std::ofstream(path_) << "not a socket";
  StatusEndpoint onFile([] { return ServerStatus(); });
  EXPECT_FALSE(onFile.Open(path_, 0600));
  EXPECT_TRUE(SyslogCapture::Contains("Cannot bind unix socket \"" + path_ + "\""));
  EXPECT_TRUE(SyslogCapture::Contains("Status socket " + path_ + " not opened", LOG_ERR));
  std::ifstream kept(path_);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "not a socket") << "a file that is no socket stays";

  StatusEndpoint tooLong([] { return ServerStatus(); });
  // On Linux sun_path holds 108 bytes, so a name of 120 characters is too long whatever the
  // directory.
  EXPECT_FALSE(tooLong.Open(dir_.File(std::string(120, 'x')), 0600));
  EXPECT_TRUE(SyslogCapture::Contains("Status socket path is empty or too long"));
}

TEST_F(StatusEndpointTest, HugeRequestIsRefusedAndTheLoopServesOn) {
  StatusEndpoint::Limits limits;
  limits.maxRequestBytes = 4096;
  EndpointLoop loop(path_, limits);
  ASSERT_TRUE(loop.opened());
  // 5 + 262144 bytes without a line end: the refusal has to come from the size, as the request
  // line never completes.
  std::string const huge = "GET /" + std::string(256 * 1024, 'a');
  std::string const answer = Exchange(path_, huge);
  EXPECT_EQ(StatusCode(answer), 400) << answer.substr(0, 200);
  EXPECT_TRUE(SyslogCapture::Contains("request longer than 4096 bytes refused", LOG_WARNING));
  // A head of many short lines is just as long.
  std::string headers = "GET /status HTTP/1.0\r\n";
  while (headers.size() < 8192) headers += "X-Filler: 0123456789\r\n";
  // The lines are 22 bytes each, so the head grows to 8206 bytes, about twice the limit, although
  // its request line alone is valid.
  EXPECT_EQ(StatusCode(Exchange(path_, headers + "\r\n")), 400);
  ExpectServing(path_);
}

TEST_F(StatusEndpointTest, SlowClientsAreCutOffWhileOthersAreServed) {
  StatusEndpoint::Limits limits;
  limits.requestTimeout = std::chrono::milliseconds(300);
  EndpointLoop loop(path_, limits);
  ASSERT_TRUE(loop.opened());
  int silent = zdtest::ConnectUnix(path_);
  int trickling = zdtest::ConnectUnix(path_);
  ASSERT_GE(silent, 0);
  ASSERT_GE(trickling, 0);
  SendAll(trickling, "GET /sta");
  auto const start = std::chrono::steady_clock::now();
  ExpectServing(path_);  // not held up by the two
  // Each slow one is closed after its time-out: end of stream, no answer.
  for (int fd : {silent, trickling}) {
    EXPECT_EQ(ReadAll(fd), "");
    close(fd);
  }
  // ReadAll would also return an empty string after the client's own 10-second time-out. Staying
  // under 5 seconds shows that the server did the closing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(SyslogCapture::Contains("closed unanswered after 300 ms", LOG_WARNING));
  ExpectServing(path_);
}

TEST_F(StatusEndpointTest, ConnectionsBeyondTheBoundAreTurnedAway) {
  StatusEndpoint::Limits limits;
  limits.maxConnections = 3;
  EndpointLoop loop(path_, limits);
  ASSERT_TRUE(loop.opened());
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(zdtest::ConnectUnix(path_));
  int extra = zdtest::ConnectUnix(path_);
  ASSERT_GE(extra, 0);
  // The extra client sends nothing, so the 503 must come without waiting for a request.
  std::string const refused = ReadAll(extra);
  close(extra);
  EXPECT_EQ(StatusCode(refused), 503) << refused;
  // The loop notices these closes on a later turn and may still answer 503 until then, so the
  // check below repeats.
  for (int fd : idle) close(fd);
  // Once the idle ones are gone, the loop answers again.
  EXPECT_TRUE(zdtest::WaitUntil([this] { return StatusCode(Exchange(path_, "GET /status HTTP/1.0\r\n\r\n")) == 200; }));
}

TEST_F(StatusEndpointTest, ManyRequestsLeaveNoDescriptorBehind) {
  EndpointLoop loop(path_);
  ASSERT_TRUE(loop.opened());
  ExpectServing(path_);
  // Counted after one served request, so that anything opened once on first use belongs to the
  // baseline. Client and server share this process, so a leak on either side would show.
  int const before = zdtest::CountOpenFds(getpid());
  for (int i = 0; i < 200; ++i) {
    int fd = zdtest::ConnectUnix(path_);
    ASSERT_GE(fd, 0);
    SendAll(fd, i % 2 == 0 ? "GET /metrics HTTP/1.0\r\n\r\n" : "GET /sta");  // half of them go away unfinished
    if (i % 2 == 0) ReadAll(fd);
    close(fd);
  }
  ExpectServing(path_);
  // The server's ends are closed on the loop's thread, possibly after the last client has gone, so
  // the count is polled.
  EXPECT_TRUE(zdtest::WaitUntil([before] { return zdtest::CountOpenFds(getpid()) <= before; }))
      << zdtest::CountOpenFds(getpid()) << " descriptors, " << before << " before";
  // The even rounds, 100 of 200, are complete requests and need a snapshot each; ExpectServing
  // adds more, hence at least.
  EXPECT_GE(loop.snapshots(), 100);
}

TEST_F(StatusEndpointTest, CurlReadsTheMetrics) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "no curl on this machine";
  EndpointLoop loop(path_);
  ASSERT_TRUE(loop.opened());
  // The connection goes to the socket file; the host in the URL is not looked up.
  std::string const command = "/usr/bin/curl -sS --max-time 5 --unix-socket " + path_ + " http://localhost/metrics";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  // Without its fail option curl exits with 0 even on an HTTP error, so the text itself is checked
  // as well.
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_TRUE(zdtest::MetricsProblems(text).empty()) << text;
  EXPECT_EQ(zdtest::MetricValue(text, "zantdaemon_workers{model=\"worker\",state=\"busy\"}"), 1);
}

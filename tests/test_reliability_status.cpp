// The status socket when the process has no descriptor left, in both server models: a scraper waiting in
// the backlog must not make the loop spin on accepts that cannot succeed. Real servers on unix sockets, a
// real scraper, every wait bounded.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "fixtures.h"
#include "core/unique_fd.h"
#include "pool_daemon.h"
#include "status_check.h"
#include "syslog_capture.h"
#include "test_socket_process_manager_harness.h"

using namespace zantdaemon;
using std::chrono::milliseconds;
using std::chrono::seconds;
using zdtest::SyslogCapture;

namespace {

// The lowest descriptor number pid has free: with its soft RLIMIT_NOFILE set to it, every descriptor the
// process asks for is refused (EMFILE), whatever holes its table has above.
int LowestFreeFd(pid_t pid) {
  std::set<int> open;
  for (auto const& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    open.insert(std::stoi(entry.path().filename().string()));
  int fd = 0;
  while (open.count(fd) != 0) ++fd;
  return fd;
}

// Status answers come whole and then the end of the stream: what arrived within `millis`.
std::string AnswerWithin(int fd, int millis) {
  std::string answer;
  auto const deadline = std::chrono::steady_clock::now() + milliseconds(millis);
  for (;;) {
    auto const left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    struct pollfd readable = {fd, POLLIN, 0};
    if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) != 1) return answer;
    char buffer[4096];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return answer;
    answer.append(buffer, static_cast<size_t>(got));
  }
}

void Echo(int fd) {
  std::string request;
  if (io::PacketRead(fd, request)) io::PacketWrite(fd, request);
}

// A server of the model named by the parameter ("worker-pool": a detached SocketDaemon with thread
// workers; "prefork": a SocketProcessManager in the foreground of a forked process), with a status socket.
class StatusSocketExhaustion : public ::testing::TestWithParam<char const*> {
 protected:
  bool PreforkModel() const { return std::string(GetParam()) == "prefork"; }

  // Starts the server; its pid (the daemon, the master), or 0 after a failed expectation.
  pid_t Start() {
    if (PreforkModel()) {
      Json::Value config = spmtest::FixedPool(dir_, 2);
      config["status_path"] = statusPath_;
      manager_.emplace(dir_, config, spmtest::ManagerOptions{false, {}, {}});
      EXPECT_TRUE(manager_->WaitServing()) << SyslogCapture::Dump();
      return manager_->pid();
    }
    pool_.emplace("worker");
    pool_->Config()["min_worker"] = 2;
    pool_->Config()["max_worker"] = 2;
    pool_->Config()["status_path"] = statusPath_;
    return pool_->Launch(&Echo);
  }

  zdtest::TempDir dir_;
  std::string const statusPath_ = dir_.File("status.sock");
  std::optional<zdtest::PoolDaemon> pool_;
  std::optional<spmtest::ManagerProcess> manager_;
};

TEST_P(StatusSocketExhaustion, OutOfDescriptorsTheStatusSocketPausesAcceptingAndRecovers) {
  // The single-threaded prefork master runs under a sanitizer too; the daemon's threads do not.
  if (zdtest::kUnderSanitizer && !PreforkModel()) GTEST_SKIP() << "sanitizer runtimes need descriptors of their own";
  pid_t const pid = Start();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(zdtest::FetchSnapshot(statusPath_)) << SyslogCapture::Dump();
  int const baseline = zdtest::CountOpenFds(pid);
  struct rlimit loose;
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &loose), 0);
  struct rlimit const tight = {static_cast<rlim_t>(LowestFreeFd(pid)), loose.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

  // A scraper connects and asks: its connection waits in the backlog, which no accept can empty now.
  UniqueFd scraper(zdtest::ConnectUnix(statusPath_));
  ASSERT_TRUE(scraper);
  std::string const request = "GET /status HTTP/1.0\r\n\r\n";
  ASSERT_EQ(write(scraper.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));

  // Out of descriptors, the server's log lines cannot reach the capture file: they are counted.
  auto logged = [] {
    return SyslogCapture::Matching("Failed to accept on status socket").size() + SyslogCapture::LostLines();
  };
  ASSERT_TRUE(zdtest::WaitUntil([&] { return logged() > 0; })) << "the limit was not reached";
  std::this_thread::sleep_for(milliseconds(1500));  // the pauses have grown to their longest
  double const cpuBefore = zdtest::CpuSeconds(pid);
  size_t const linesBefore = logged();
  std::this_thread::sleep_for(seconds(2));
  double const cpu = zdtest::CpuSeconds(pid) - cpuBefore;
  size_t const lines = logged() - linesBefore;
  RecordProperty("cpu_ms_in_2s", static_cast<int>(cpu * 1000));
  RecordProperty("log_lines_in_2s", static_cast<int>(lines));
  EXPECT_LT(cpu, 0.2) << "CPU seconds in 2 s while out of descriptors";
  EXPECT_LT(lines, 10u) << "log lines in 2 s while out of descriptors (fewer than 5 a second)";
  EXPECT_TRUE(zdtest::IsRunning(pid));

  // Descriptors come back: the waiting scraper is answered after the current pause, and others after it.
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &loose, nullptr), 0);
  auto const released = std::chrono::steady_clock::now();
  std::string const answer = AnswerWithin(scraper.get(), 5000);
  EXPECT_EQ(answer.compare(0, 12, "HTTP/1.0 200"), 0) << answer << SyslogCapture::Dump();
  RecordProperty(
      "serving_again_ms",
      static_cast<int>(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - released).count()));
  EXPECT_TRUE(zdtest::FetchSnapshot(statusPath_)) << SyslogCapture::Dump();
  EXPECT_TRUE(SyslogCapture::WaitFor("Status socket accepting again", LOG_INFO)) << SyslogCapture::Dump();
  scraper.reset();
  EXPECT_TRUE(zdtest::WaitUntil([&] { return zdtest::CountOpenFds(pid) <= baseline; }, seconds(5)))
      << zdtest::CountOpenFds(pid) << " descriptors open, " << baseline << " before";
}

INSTANTIATE_TEST_SUITE_P(Models, StatusSocketExhaustion, ::testing::Values("worker-pool", "prefork"),
                         [](::testing::TestParamInfo<char const*> const& info) {
                           return std::string(info.param) == "prefork" ? "Prefork" : "WorkerPool";
                         });

}  // namespace

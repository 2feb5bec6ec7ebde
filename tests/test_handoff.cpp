// The pieces of the hand-off to a successor: the new keys as read and checked, the addresses a passed
// socket is matched by, the pid file switch, the status forms of the counters, and the control verb's
// guard on the status socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "daemon_config.h"
#include "fixtures.h"
#include "core/handoff.h"
#include "core/status_endpoint.h"
#include "server_status.h"
#include "syslog_capture.h"

using namespace zantdaemon;

namespace {

// A parse failure is recorded with the offending text but does not stop the test, because a fatal
// assertion cannot be used in a function that returns a value. The caller then gets whatever the
// value holds.
Json::Value Parsed(std::string const& text) {
  Json::Value value;
  EXPECT_TRUE(value.fromString(text)) << text;
  return value;
}

TEST(HandoffConfig, KeysAreOffByDefaultAndReadAsGiven) {
  DaemonConfig const plain(Parsed(R"({"pid_path": "/tmp/x.pid"})"));
  EXPECT_FALSE(plain.GetHandoff());
  EXPECT_FALSE(plain.GetHandoffSignal());
  EXPECT_EQ(plain.GetHandoffTimeout(), 30u);
  EXPECT_EQ(plain.GetSuccessorPath(), "");
  EXPECT_FALSE(plain.HasSuccessorArgs());
  EXPECT_TRUE(plain.GetUnknownKeys().empty());

  DaemonConfig const set(Parsed(R"({"pid_path": "/tmp/x.pid", "handoff": true, "handoff_signal": true,
      "handoff_timeout": 5, "successor_path": "/usr/bin/new", "successor_args": ["new", "--config", "a b"]})"));
  ASSERT_TRUE(set.IsGood()) << set.GetError();
  EXPECT_TRUE(set.GetHandoff());
  EXPECT_TRUE(set.GetHandoffSignal());
  EXPECT_EQ(set.GetHandoffTimeout(), 5u);
  EXPECT_EQ(set.GetSuccessorPath(), "/usr/bin/new");
  // The last element contains a space, so this also shows that list elements are kept whole and
  // not split into words.
  EXPECT_EQ(set.GetSuccessorArgs(), (std::vector<std::string>{"new", "--config", "a b"}));
  // The new keys must be known to the reader, or they would be listed here.
  EXPECT_TRUE(set.GetUnknownKeys().empty());

  // The arguments are a list of strings, nothing else.
  for (char const* bad : {R"("new --config")", R"(["new", 3])", R"({"a": "b"})"}) {
    // Each bad text is spliced in as raw JSON, with the closing brace added after it: a plain
    // string, a list holding a number, and an object.
    DaemonConfig const wrong(Parsed(std::string(R"({"pid_path": "/tmp/x.pid", "successor_args": )") + bad + "}"));
    EXPECT_FALSE(wrong.IsGood()) << bad;
    EXPECT_NE(wrong.GetError().find("\"successor_args\" must be a list of strings"), std::string::npos) << wrong.GetError();
  }
}

TEST(HandoffSuccessor, ResolvedFromTheStartOrFromTheConfiguration) {
  // With neither successor key set, the answer must come from the running process: its executable,
  // its arguments and its working directory.
  handoff::Successor const own = handoff::ResolveSuccessor(DaemonConfig(Parsed(R"({"pid_path": "/tmp/x.pid"})")));
  char exe[4096] = "";
  // readlink writes no terminator. The zero-filled buffer and the size less one keep the last byte
  // zero, so exe can be compared as a C string.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_EQ(own.path, exe);
  ASSERT_FALSE(own.args.empty());
  // Only a part of the name is looked for, since the first argument is whatever the test was
  // started as and may carry a path.
  EXPECT_NE(own.args[0].find("test_handoff"), std::string::npos) << own.args[0];
  char cwd[4096] = "";
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(own.directory, cwd);

  handoff::Successor const named = handoff::ResolveSuccessor(
      DaemonConfig(Parsed(R"({"pid_path": "/tmp/x.pid", "successor_path": "/bin/true", "successor_args": []})")));
  EXPECT_EQ(named.path, "/bin/true");
  EXPECT_EQ(named.args, (std::vector<std::string>{"/bin/true"})) << "an empty list still names the program";
}

// A passed socket is matched by what it is bound to and what the configuration would bind.
TEST(HandoffAddresses, BoundAndConfiguredAgree) {
  zdtest::TempDir dir;
  std::string const path = dir.File("s.sock");
  int const unixFd = zdtest::ListenUnix(path);
  ASSERT_GE(unixFd, 0);
  EXPECT_EQ(handoff::DescribeBound(unixFd), "unix:" + path);
  // The raw literal ends with the opening quote of the sock_path value; the text after the path
  // closes the quote and the object.
  EXPECT_EQ(handoff::DescribeConfigured(
                DaemonConfig(Parsed(R"({"pid_path": "/tmp/x.pid", "sock_path": ")" + path + "\"}"))),
            "unix:" + path);
  close(unixFd);

  int const tcpFd = zdtest::ListenTcpLoopback();
  ASSERT_GE(tcpFd, 0);
  std::string const bound = handoff::DescribeBound(tcpFd);
  // The prefix is 15 characters long: 5 for "inet:", 9 for the address and 1 for the colon. What
  // follows from offset 15 is the port, which is then fed into the configuration.
  ASSERT_EQ(bound.compare(0, 15, "inet:127.0.0.1:"), 0) << bound;
  std::string const port = bound.substr(15);
  EXPECT_EQ(handoff::DescribeConfigured(DaemonConfig(Parsed(
                R"({"pid_path": "/tmp/x.pid", "sock_type": "tcp", "sock_addr": "127.0.0.1", "sock_port": )" + port + "}"))),
            bound);
  close(tcpFd);
  // 70000 does not fit in 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(handoff::DescribeConfigured(
                DaemonConfig(Parsed(R"({"pid_path": "/tmp/x.pid", "sock_type": "tcp", "sock_port": 70000})"))),
            "inet:0.0.0.0:4464")
      << "no address: any; the port's low 16 bits, as the bind takes them";
}

TEST(HandoffPidFile, SwitchedWholeByRename) {
  zdtest::TempDir dir;
  std::string const path = dir.File("d.pid");
  // The temporary stream is destroyed at the end of the statement, so the content is written and
  // the file closed before stat looks at it.
  std::ofstream(path) << "1\n";
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_TRUE(handoff::SwitchPidFile(path, 4711));
  EXPECT_EQ(zdtest::ReadPidFile(path), 4711);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // The old file still exists while its replacement is written, so the two cannot share an inode
  // number; equal numbers would mean an overwrite in place.
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file renamed over the old one, not rewritten in place";
  EXPECT_EQ(after.st_mode & 07777, 0644u);

  // A directory it cannot write to: refused, logged, the old file untouched and nothing left beside it.
  zdtest::SyslogCapture::Clear();
  // The subdirectory is never created, so this fails even for root, whom permission bits would not
  // stop.
  EXPECT_FALSE(handoff::SwitchPidFile(dir.File("missing/d.pid"), 4712));
  EXPECT_TRUE(zdtest::SyslogCapture::Contains("Hand-off: could not write a new pid file beside"));
}

TEST(HandoffStatusForms, CountersInJsonMetricsAndTheTable) {
  ServerStatus status;
  status.model = "worker-pool";
  status.handoff.enabled = true;
  // The counters all differ, so two fields swapped in any of the forms would show up.
  status.handoff.started = 3;
  status.handoff.completed = 1;
  status.handoff.rolledBack = 2;
  status.handoff.descriptorsPassed = 6;
  status.handoff.lastTimeToReadyMs = 42;
  status.handoff.lastRollBackReason = "the successor was not ready within 2 s";
  Json::Value parsed;
  // The status goes through text and back, so writing and parsing are both covered, not just the
  // object in memory.
  ASSERT_TRUE(parsed.fromString(StatusToJson(status).toString()));
  ServerStatus back;
  ASSERT_TRUE(StatusFromJson(parsed, back));
  EXPECT_EQ(back.handoff.started, 3u);
  EXPECT_EQ(back.handoff.completed, 1u);
  EXPECT_EQ(back.handoff.rolledBack, 2u);
  EXPECT_EQ(back.handoff.descriptorsPassed, 6u);
  EXPECT_EQ(back.handoff.lastTimeToReadyMs, 42);
  EXPECT_EQ(back.handoff.lastRollBackReason, status.handoff.lastRollBackReason);

  std::string const metrics = StatusToMetricsText(status);
  // The newline in the searched text pins the whole value: 2 would not match 20.
  EXPECT_NE(metrics.find("zantdaemon_handoffs_total{model=\"worker-pool\",result=\"rolled_back\"} 2\n"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("zantdaemon_handoff_descriptors_passed_total{model=\"worker-pool\"} 6\n"), std::string::npos);
  // The metric is in seconds while the field is in milliseconds: 42 becomes 0.042.
  EXPECT_NE(metrics.find("zantdaemon_handoff_last_time_to_ready_seconds{model=\"worker-pool\"} 0.042\n"),
            std::string::npos);
  EXPECT_NE(FormatStatusTable(status).find("hand-offs: started 3, completed 1, rolled back 2, descriptors passed 6, "
                                           "last ready after 42 ms; last roll-back: the successor was not ready"),
            std::string::npos);

  // A server without hand-off sends no member: read as none.
  Json::Value older = StatusToJson(ServerStatus());
  ServerStatus fromOlder;
  Json::Value withoutHandoff(Json::objectValue);
  for (std::string const& key : older.getMemberNames())
    if (key != "handoff") withoutHandoff[key] = older[key];
  ASSERT_TRUE(StatusFromJson(withoutHandoff, fromOlder));
  EXPECT_EQ(fromOlder.handoff.started, 0u);
  // An absent time reads as -1, not 0, so it cannot be taken for a successor that was ready at
  // once.
  EXPECT_EQ(fromOlder.handoff.lastTimeToReadyMs, -1);
}

// The control verb: 202 or 409 as the trigger answers, 404 without one, and 403 to a peer of another
// user, however open the socket's mode is.
TEST(HandoffControlVerb, OnlyTheDaemonsOwnUserOrRootMayAsk) {
  zdtest::TempDir dir;
  // Another user must be able to pass through the directory to reach the socket; otherwise the
  // connection would fail before the endpoint could answer 403.
  chmod(dir.path().c_str(), 0755);
  std::string const path = dir.File("status.sock");
  status::StatusEndpoint endpoint([] { return ServerStatus(); });
  ASSERT_TRUE(endpoint.Open(path, 0666));
  // Sends one request as the given user and returns the HTTP status, or 0 if no usable answer
  // came. The client is a forked child, because giving up root with setuid cannot be undone in the
  // test process, while the parent serves the endpoint.
  auto post = [&](uid_t uid) {
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    pid_t const child = fork();
    if (child == 0) {
      close(pipeFds[0]);
      // The user is changed before connecting, since the kernel records a Unix socket peer's
      // credentials at connect time.
      if (uid != getuid() && setuid(uid) != 0) _exit(1);
      int fd = zdtest::ConnectUnix(path);
      std::string const request = "POST /handoff HTTP/1.0\r\n\r\n";
      char answer[64] = "";
      if (fd >= 0 && send(fd, request.data(), request.size(), 0) > 0) {
        ssize_t got = recv(fd, answer, sizeof answer - 1, 0);
        if (got > 0 && write(pipeFds[1], answer, static_cast<size_t>(got)) < 0) _exit(2);
      }
      // Leaves at once, so the child neither runs on into the rest of the test nor flushes output
      // buffers inherited from the parent.
      _exit(0);
    }
    // The parent's copy of the write end must be closed, or the read loop below would never see
    // end of file.
    close(pipeFds[1]);
    std::string answer;
    zdtest::WaitUntil([&] {
      // The endpoint is driven from here; without these calls the child would wait for its answer.
      endpoint.OnReadable();
      return !zdtest::IsRunning(child);
    });
    zdtest::WaitForExit(child);
    char buffer[64];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(got));
    close(pipeFds[0]);
    // In "HTTP/1.0 404 ..." the code starts at offset 9 and atoi stops at the space after it. More
    // than 12 characters means all three digits arrived.
    return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
  };
  EXPECT_EQ(post(getuid()), 404) << "no trigger: hand-off not enabled";
  bool take = true;
  int asked = 0;
  // Both variables are captured by reference, so changing take later changes the answer without
  // setting the trigger again.
  endpoint.SetHandoffTrigger([&] {
    ++asked;
    return take;
  });
  EXPECT_EQ(post(getuid()), 202);
  take = false;
  EXPECT_EQ(post(getuid()), 409);
  EXPECT_EQ(asked, 2);
  // The skip comes last, so the checks above still run for an ordinary user.
  if (geteuid() != 0) GTEST_SKIP() << "another user's request needs root to make";
  zdtest::SyslogCapture::Clear();
  // take is still false, so a request that reached the trigger would get 409; 403 shows that the
  // user was checked first.
  EXPECT_EQ(post(65534), 403);
  EXPECT_EQ(asked, 2) << "a refused peer never reaches the trigger";
  EXPECT_TRUE(zdtest::SyslogCapture::Contains("hand-off asked for by uid 65534 refused (403)"));
}

}  // namespace

// Stream I/O over real socket pairs: the framing's exact bytes, reads that end early, the retry budget
// under signals and EPIPE, bounded memory for hostile headers, liveness, and descriptor passing.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "fixtures.h"
#include "core/unique_fd.h"
#include "io_utils.h"
#include "syslog_capture.h"

using namespace zantdaemon;
using zdtest::SyslogCapture;

namespace {

constexpr unsigned long kMiB = 1ul << 20;

// A connected unix stream socket pair; either end may be closed early.
struct SocketPair {
  // -1 marks an end that is closed, and a() or b() then returns -1 too.
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd)); }
  ~SocketPair() {
    Close(0);
    Close(1);
  }
  SocketPair(SocketPair const&) = delete;
  SocketPair& operator=(SocketPair const&) = delete;
  int a() const { return fd[0]; }
  int b() const { return fd[1]; }
  // May be called twice for the same end. Resetting the number matters because the system reuses
  // descriptors: a second close could hit one that was opened since.
  void Close(int end) {
    if (fd[end] != -1) close(fd[end]);
    fd[end] = -1;
  }
};

using Fd = zantdaemon::UniqueFd;

// write may take fewer bytes than offered, so the loop goes on from what was taken. An interrupted
// or failed write gives false without a retry.
bool WriteAll(int fd, std::string const& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

using zdtest::ReadAvailable;

// Big-endian, highest byte first: 5 becomes 00 00 00 05. The braces build a string of exactly four
// characters, zero bytes included.
std::string Header(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

// The period of 23 does not divide any power of two, so a block of such a size that is lost,
// repeated or swapped breaks the pattern.
std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// The pointer is good only while s exists and is not resized.
unsigned char* Bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(&s[0]);
}

// The message of a line in the plain form "file:line message".
std::string PlainMessage(std::string const& text) {
  auto space = text.find(' ');
  return space == std::string::npos ? "" : text.substr(space + 1);
}

// The message of a line in the error form "file:line (pid, euid) message", with the logging process's pid.
std::string ErrorMessage(zdtest::LogLine const& line) {
  // The pid comes from the log line because a forked child may have written it; the child shares
  // the effective user id of the test.
  std::string prefix = " (" + std::to_string(line.pid) + ", " + std::to_string(geteuid()) + ") ";
  auto at = line.text.find(prefix);
  return at == std::string::npos ? "<not the error form>" : line.text.substr(at + prefix.size());
}

// ---------------------------------------------------------------------------------------------------
// Framing: exact bytes both ways.

struct FramingCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  char const* name;
  std::string payload;
  std::string wire;
};

// GoogleTest finds this overload by the argument's type and prints the short name instead of the
// raw bytes of the case.
void PrintTo(FramingCase const& c, std::ostream* os) {
  *os << c.name;
}

class PacketFraming : public ::testing::TestWithParam<FramingCase> {};

// The reader is fed the expected bytes, not the writer's output, so the same mistake on both sides
// cannot cancel itself out.
TEST_P(PacketFraming, WritesAndReadsTheExactWireBytes) {
  SocketPair pair;
  ASSERT_TRUE(io::PacketWrite(pair.a(), GetParam().payload));
  EXPECT_EQ(GetParam().wire, ReadAvailable(pair.b()));

  ASSERT_TRUE(WriteAll(pair.a(), GetParam().wire));
  // Old content has to be replaced, which matters most for the empty payload: data must end up
  // empty.
  std::string data = "stale content";
  ASSERT_TRUE(io::PacketRead(pair.b(), data));
  EXPECT_EQ(GetParam().payload, data);
}

// The length 7 is given because the text starts with zero bytes. The literal is split after \x03,
// since a, b and c are hex digits and would otherwise be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(Payloads, PacketFraming,
                         ::testing::Values(FramingCase{"Abc", "abc",
                                                       std::string("\0\0\0\x03"
                                                                   "abc",
                                                                   7)},
                                           FramingCase{"Empty", "", std::string(4, '\0')}),
                         [](auto const& info) { return info.param.name; });

TEST(PacketRead, PayloadsAboveTheDirectLimitArriveWholeAndInOrder) {
  SocketPair pair;
  // The extra 123 bytes keep the size off a whole number of megabytes, so the last piece is a
  // partial one.
  std::string big = Pattern(3 * kMiB + 123);
  // Writing needs its own thread: the packet is larger than a socket normally buffers, so a write
  // on this thread could block before anything is read.
  std::thread writer([&] {
    EXPECT_TRUE(io::PacketWrite(pair.a(), big));
    EXPECT_TRUE(io::PacketWrite(pair.a(), "next"));
  });
  std::string first, second;
  EXPECT_TRUE(io::PacketRead(pair.b(), first));
  // Succeeds only if the first read took exactly its own packet and left the next header in place.
  EXPECT_TRUE(io::PacketRead(pair.b(), second));
  writer.join();
  // Compared inside EXPECT_TRUE so that a failure prints the size rather than megabytes of text.
  EXPECT_TRUE(first == big) << "size " << first.size();
  EXPECT_EQ("next", second);
}

// ---------------------------------------------------------------------------------------------------
// A peer that ends the stream inside a packet: false, nothing logged, and data holds what arrived.

struct EarlyEndCase {
  char const* name;
  std::string wire;          // everything the peer sends before it closes
  std::size_t expectedSize;  // size of data afterwards (0: data untouched)
  std::size_t arrived;       // payload bytes among wire (the rest of data must be zeros)
};

std::string const kCallersString = "previous content of the caller's string";

void PrintTo(EarlyEndCase const& c, std::ostream* os) {
  *os << c.name;
}

class PacketReadEarlyEnd : public ::testing::TestWithParam<EarlyEndCase> {};

TEST_P(PacketReadEarlyEnd, FailsSilentlyWithTheBytesThatArrived) {
  EarlyEndCase const& c = GetParam();
  SyslogCapture::Clear();
  SocketPair pair;
  // The longest stream holds 2.5 MiB and may not fit the socket's buffer, so the peer sends while
  // this thread reads.
  std::thread peer([&] {
    EXPECT_TRUE(WriteAll(pair.a(), c.wire));
    pair.Close(0);
  });
  std::string data = kCallersString;
  EXPECT_FALSE(io::PacketRead(pair.b(), data));
  peer.join();
  EXPECT_TRUE(SyslogCapture::Lines().empty()) << SyslogCapture::Dump();
  // No case expects a string of size zero, so 0 is free to mean that data was left alone.
  if (c.expectedSize == 0) {
    EXPECT_EQ(kCallersString, data);
    return;
  }
  ASSERT_EQ(c.expectedSize, data.size());
  // Growth must follow the bytes that came, not the announced length.
  EXPECT_LE(data.capacity(), 2 * std::max<std::size_t>(c.expectedSize, 64));
  // Offset 4 skips the header inside wire; data holds the payload only.
  EXPECT_TRUE(data.compare(0, c.arrived, c.wire, 4, c.arrived) == 0);
  EXPECT_EQ(std::string::npos, data.find_first_not_of('\0', c.arrived)) << "zeros after the bytes that arrived";
}

// The huge header announces 4 GiB less one byte. With no payload the string stops at 1 MiB; with
// 2.5 MiB it stops at 4 MiB, which fits doubling from 1 to 2 to 4. A small length such as 5 is
// taken in full at once.
INSTANTIATE_TEST_SUITE_P(Streams, PacketReadEarlyEnd,
                         ::testing::Values(
                             // A cut header leaves the caller's string as it was.
                             EarlyEndCase{"InsideTheHeader", std::string("\0\0", 2), 0, 0},
                             EarlyEndCase{"AfterTheHeader", Header(5), 5, 0},
                             EarlyEndCase{"InsideThePayload", Header(5) + "ab", 5, 2},
                             EarlyEndCase{"AfterAHugeHeader", Header(0xFFFFFFFFu), kMiB, 0},
                             EarlyEndCase{"HugeHeaderThenSomeMegabytes",
                                          Header(0xFFFFFFFFu) + Pattern(2 * kMiB + kMiB / 2), 4 * kMiB,
                                          2 * kMiB + kMiB / 2}),
                         [](auto const& info) { return info.param.name; });

TEST(PacketRead, BufferThatCannotGrowFailsWithALoggedErrorInsteadOfEndingTheProcess) {
  // The sanitizers reserve far more address space than any limit that would let an allocation fail.
  if (zdtest::kUnderSanitizer) GTEST_SKIP() << "address-space limits do not work under sanitizers";
  SyslogCapture::Clear();
  // The limit applies to the whole process, so it is set in a child that ends with the test.
  zdtest::ForkedProcess reader([] {
    SocketPair pair;
    // The peer's write to the closed end must return an error; by default SIGPIPE would end the
    // process instead.
    signal(SIGPIPE, SIG_IGN);
    // The peer streams far more than the limit below lets this process hold. Its buffers exist before
    // the limit is taken, so that only the reader's growth can run into it.
    std::string const header = Header(0xFFFFFFFFu);
    std::string const chunk(kMiB, 'x');
    std::thread peer([&] {
      WriteAll(pair.a(), header);
      while (WriteAll(pair.a(), chunk)) {
      }
    });
    rlimit limit{};
    // Fetches the current limits first so that only the soft one is changed and the hard one is
    // passed back as it was.
    getrlimit(RLIMIT_AS, &limit);
    std::ifstream status("/proc/self/statm");
    unsigned long pages = 0;
    // The first number in statm is the size of the address space in pages.
    status >> pages;
    // Leaves room for 64 MiB more than is in use. With 4096-byte pages and 50000 of them, that is
    // 204800000 + 67108864 = 271908864 bytes.
    limit.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + 64 * kMiB;
    // Status 2 tells a limit that could not be set from a failed check, which gives 1.
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 2;
    std::string data;
    bool ok = io::PacketRead(pair.b(), data);
    bool bounded = data.size() >= kMiB && data.size() <= 64 * kMiB;
    // Every byte left is one the peer sent. Unlike a stream that ends early, this failure leaves
    // no zeros behind them.
    bool arrived = data.find_first_not_of('x') == std::string::npos;
    // Has to come before the join: the peer writes until a write fails, and with this end open and
    // nobody reading it would block for good.
    pair.Close(1);  // the peer's next write fails and it ends
    peer.join();
    return !ok && bounded && arrived ? 0 : 1;
  });
  auto status = reader.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  auto lines = SyslogCapture::Matching("Failed to allocate", LOG_ERR);
  ASSERT_EQ(1u, lines.size()) << SyslogCapture::Dump();
  std::string message = ErrorMessage(lines[0]);
  unsigned long bytes = 0;
  int end = 0;
  // %n stores how many characters were read so far, and only if the text before it matched. A
  // non-zero end therefore proves the words after the number as well.
  std::sscanf(message.c_str(), "Failed to allocate %lu bytes for a packet%n", &bytes, &end);
  ASSERT_GT(end, 0) << lines[0].text;
  // The buffer already held 1 MiB, so the request that failed must have been for at least the next
  // step, 2 MiB.
  EXPECT_GE(bytes, 2 * kMiB) << "the first megabyte was had";
  std::string rest = message.substr(static_cast<std::size_t>(end));
  EXPECT_TRUE(rest.empty() || rest == " [err: Cannot allocate memory]") << lines[0].text;
}

// ---------------------------------------------------------------------------------------------------
// The retry budget: three retries for one call, for interrupted reads and writes and for EPIPE.

std::atomic<int> g_alarms{0};
// Counting is all the handler does; its real effect is that the blocked call returns with EINTR.
void CountAlarm(int) {
  ++g_alarms;
}

// Installs a SIGALRM handler without SA_RESTART, so that blocking calls fail with EINTR, and interrupts
// the test's thread from a helper thread.
class Interrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    SyslogCapture::Clear();
    ASSERT_TRUE(alarm_.Install(SIGALRM, CountAlarm, 0));
    target_ = pthread_self();
  }
  void TearDown() override {
    StopInterrupting();
    alarm_.Restore();
  }

  // Sends SIGALRM to the test's thread `count` times (negative: until stopped), `gap` apart, then runs
  // `after` on the helper thread.
  void Interrupt(int count, std::chrono::milliseconds gap, std::function<void()> after = {}) {
    helper_ = std::thread([this, count, gap, after] {
      for (int i = 0; (count < 0 || i < count) && !stop_; ++i) {
        // Sleeping before each signal gives the test's thread time to enter its blocking call.
        std::this_thread::sleep_for(gap);
        pthread_kill(target_, SIGALRM);
      }
      if (after) after();
    });
  }
  void StopInterrupting() {
    // Also cuts a counted run short; `after` still runs in that case.
    stop_ = true;
    // The check allows a second call, which happens whenever a test stops the helper itself and
    // TearDown follows.
    if (helper_.joinable()) helper_.join();
  }

  zdtest::SignalHandlerScope alarm_;
  pthread_t target_{};
  std::atomic<bool> stop_{false};
  std::thread helper_;
};

TEST_F(Interrupted, ReadThatKeepsBeingInterruptedFailsAndLogsOnce) {
  SocketPair pair;
  Interrupt(-1, std::chrono::milliseconds(2));
  unsigned char buf[4];
  EXPECT_FALSE(io::ReliableRead(pair.b(), buf, sizeof buf));
  StopInterrupting();
  // The first attempt and three retries each need one interruption to fail, which makes four.
  EXPECT_GE(g_alarms.load(), 4);
  auto lines = SyslogCapture::Lines();
  ASSERT_EQ(1u, lines.size()) << SyslogCapture::Dump();
  EXPECT_EQ(LOG_ERR, lines[0].priority);
  EXPECT_EQ("Failed to read, Interrupted system call", PlainMessage(lines[0].text));
}

// Uses up the budget exactly: the data is sent only after the third signal, so the last permitted
// attempt is the one that can succeed.
TEST_F(Interrupted, ReadSurvivesThreeInterruptions) {
  SocketPair pair;
  Interrupt(3, std::chrono::milliseconds(5), [&] { WriteAll(pair.a(), "data"); });
  std::string buf(4, '\0');
  EXPECT_TRUE(io::ReliableRead(pair.b(), Bytes(buf), buf.size()));
  // Joins the helper while `pair`, which its lambda refers to, still exists; TearDown runs only
  // after the test's locals are gone.
  StopInterrupting();
  EXPECT_EQ("data", buf);
  EXPECT_TRUE(SyslogCapture::Lines().empty()) << SyslogCapture::Dump();
}

TEST_F(Interrupted, WriteIntoAFullBufferResumesAfterInterruptions) {
  SocketPair pair;
  // Fill the socket first, so that the write cannot move a byte before the peer drains it: each
  // interruption then fails the write(2) with EINTR.
  std::string filled;
  char block[4096] = {};
  while (send(pair.a(), block, sizeof block, MSG_DONTWAIT) > 0) filled.append(block, sizeof block);
  std::string payload = Pattern(256 * 1024);
  std::string received;
  // Two interruptions while the write blocks on the full buffer, then the peer drains everything.
  Interrupt(2, std::chrono::milliseconds(5), [&] {
    char buf[65536];
    // Only the helper touches `received` until the join below, so it needs no lock. The signals
    // are aimed at the other thread and do not disturb these reads.
    while (received.size() < filled.size() + payload.size()) {
      ssize_t n = read(pair.b(), buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(io::ReliableWrite(pair.a(), Bytes(payload), payload.size()));
  StopInterrupting();
  // The filler comes first and the payload follows once, so a resumed write neither loses nor
  // repeats a byte.
  EXPECT_TRUE(received == filled + payload) << "received " << received.size() << " bytes";
}

TEST(ReliableWrite, ClosedPeerFailsWithEpipeAfterThreePausedRetries) {
  SyslogCapture::Clear();
  zdtest::SignalHandlerScope ignored;  // restored at the end of the test
  ASSERT_TRUE(ignored.Install(SIGPIPE, SIG_IGN, 0));
  SocketPair pair;
  pair.Close(1);
  unsigned char buf[8] = {};
  auto start = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_FALSE(io::ReliableWrite(pair.a(), buf, sizeof buf));
  EXPECT_EQ(EPIPE, errno);
  // Three pauses of 100 microseconds at least: the write was retried, not given up at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(300));
  EXPECT_FALSE(io::PacketWrite(pair.a(), "abc"));
  EXPECT_TRUE(SyslogCapture::Lines().empty()) << SyslogCapture::Dump();
}

// ---------------------------------------------------------------------------------------------------
// Liveness.

struct AliveCase {
  char const* name;
  // Prepares the descriptor to judge; may keep resources in the pair.
  std::function<int(SocketPair&, Fd&)> prepare;
  // The expected answer, which is true for the -1 that stands for no descriptor.
  bool alive;
};

void PrintTo(AliveCase const& c, std::ostream* os) {
  *os << c.name;
}

class SocketAlive : public ::testing::TestWithParam<AliveCase> {};

TEST_P(SocketAlive, JudgesTheConnection) {
  SocketPair pair;
  // Declared here so that a descriptor handed to it stays open until the judgement is made and is
  // closed afterwards.
  Fd other;
  int fd = GetParam().prepare(pair, other);
  EXPECT_EQ(GetParam().alive, io::IsSocketFdAlive(fd));
}

INSTANTIATE_TEST_SUITE_P(Sockets, SocketAlive,
                         ::testing::Values(AliveCase{"NoDescriptor", [](SocketPair&, Fd&) { return -1; }, true},
                                           AliveCase{"IdleConnection", [](SocketPair& p, Fd&) { return p.b(); }, true},
                                           AliveCase{"PeerClosedWithUnreadBytes",
                                                     [](SocketPair& p, Fd&) {
                                                       WriteAll(p.a(), "x");
                                                       // Closing the peer does not discard what it sent,
                                                       // and a connection with unread bytes still counts as
                                                       // alive.
                                                       p.Close(0);
                                                       return p.b();
                                                     },
                                                     true},
                                           AliveCase{"PeerClosedAndDrained",
                                                     [](SocketPair& p, Fd&) {
                                                       WriteAll(p.a(), "x");
                                                       p.Close(0);
                                                       // Once the waiting byte is taken, only the end of
                                                       // the stream is left to find.
                                                       ReadAvailable(p.b());
                                                       return p.b();
                                                     },
                                                     false},
                                           AliveCase{"NotASocket",
                                                     [](SocketPair&, Fd& other) {
                                                       int pipeFds[2];
                                                       // -1 is judged alive while this case expects false,
                                                       // so a failed pipe call makes the case fail instead
                                                       // of passing unnoticed.
                                                       if (pipe(pipeFds) != 0) return -1;
                                                       close(pipeFds[1]);
                                                       other.reset(pipeFds[0]);
                                                       return pipeFds[0];
                                                     },
                                                     false},
                                           AliveCase{"ClosedDescriptor",
                                                     [](SocketPair& p, Fd&) {
                                                       // The number is saved before Close resets it to -1,
                                                       // which would be judged alive.
                                                       int fd = p.b();
                                                       p.Close(1);
                                                       return fd;
                                                     },
                                                     false}),
                         [](auto const& info) { return info.param.name; });

// The first check must not consume anything, since both bytes are read after it. Only then does
// the same descriptor count as dead.
TEST(SocketAlive, PeekLeavesWaitingBytesInPlace) {
  SocketPair pair;
  WriteAll(pair.a(), "xy");
  pair.Close(0);
  EXPECT_TRUE(io::IsSocketFdAlive(pair.b()));
  EXPECT_EQ("xy", ReadAvailable(pair.b()));
  EXPECT_FALSE(io::IsSocketFdAlive(pair.b()));
}

// ---------------------------------------------------------------------------------------------------
// Descriptor passing.

TEST(SendFd, SendsOneZeroByteWithOneRightsMessageOfTwentyBytes) {
  SocketPair pair;
  int pipeFds[2];
  ASSERT_EQ(0, pipe(pipeFds));
  Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  ASSERT_TRUE(io::SendFd(pair.a(), writeEnd.get()));

  // Starts as a value other than zero, so the zero checked below must have been received.
  unsigned char byte = 0xFF;
  iovec iov{&byte, 1};
  // The buffer is read through cmsghdr, hence the alignment. It is far larger than one message
  // needs, so a second one would fit and be noticed.
  alignas(cmsghdr) unsigned char control[256] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_DONTWAIT makes a missing message fail at once instead of hanging the test.
  ASSERT_EQ(1, recvmsg(pair.b(), &msg, MSG_DONTWAIT));
  EXPECT_EQ(0, byte);
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  ASSERT_NE(nullptr, cmsg);
  EXPECT_EQ(SOL_SOCKET, cmsg->cmsg_level);
  EXPECT_EQ(SCM_RIGHTS, cmsg->cmsg_type);
  // On 64-bit Linux the header takes 16 bytes and the one int 4. The length leaves out the padding
  // that CMSG_SPACE would add.
  EXPECT_EQ(20u, cmsg->cmsg_len);
  int carried = -1;
  std::memcpy(&carried, CMSG_DATA(cmsg), sizeof(int));
  // The received number is a new descriptor of this process, so it needs an owner of its own to
  // close it.
  Fd received(carried);
  EXPECT_EQ(nullptr, CMSG_NXTHDR(&msg, cmsg));
  EXPECT_EQ("", ReadAvailable(pair.b())) << "nothing after the one byte";
}

TEST(SendFd, DescriptorWorksInTheReceivingProcess) {
  SocketPair pair;
  // The child exists before the pipe: it can only reach the pipe through the descriptor it receives.
  zdtest::ForkedProcess child([&] {
    int fd = io::RecvFd(pair.b());
    if (fd < 0) return 1;
    bool ok = WriteAll(fd, "written by the receiver");
    close(fd);
    return ok ? 0 : 2;
  });
  int pipeFds[2];
  ASSERT_EQ(0, pipe(pipeFds));
  Fd readEnd(pipeFds[0]);
  {
    // The inner scope closes this process's write end after sending. Once the child is gone no
    // writer is left, so the read below ends even if nothing was written.
    Fd writeEnd(pipeFds[1]);
    ASSERT_TRUE(io::SendFd(pair.a(), writeEnd.get()));
  }
  auto status = child.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  char buf[64] = {};
  // The child has already exited, so its text is waiting in the pipe, which holds data after its
  // writer has gone.
  ssize_t n = read(readEnd.get(), buf, sizeof buf);
  EXPECT_EQ("written by the receiver", std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
}

TEST(RecvFd, PlainDataGivesNoDescriptorAndConsumesOneByte) {
  SocketPair pair;
  WriteAll(pair.a(), "xy");
  // The data byte is consumed along with the attempt: x is gone although no descriptor came, and
  // only y is left.
  EXPECT_EQ(-1, io::RecvFd(pair.b()));
  EXPECT_EQ("y", ReadAvailable(pair.b()));
}

TEST(RecvFd, EndOfStreamGivesNoDescriptor) {
  SocketPair pair;
  pair.Close(0);
  EXPECT_EQ(-1, io::RecvFd(pair.b()));
}

// Sends one data byte with an SCM_RIGHTS message carrying both descriptors.
bool SendTwoDescriptors(int sock, int first, int second) {
  // On a stream socket, descriptors travel only together with at least one byte of ordinary data.
  unsigned char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN counts the header and the two ints, while the buffer above is sized with CMSG_SPACE,
  // which includes padding.
  cmsg->cmsg_len = CMSG_LEN(2 * sizeof(int));
  int fds[2] = {first, second};
  std::memcpy(CMSG_DATA(cmsg), fds, sizeof fds);
  return sendmsg(sock, &msg, 0) == 1;
}

TEST(RecvFd, KeepsTheFirstOfSeveralDescriptorsAndClosesTheRest) {
  SocketPair pair;
  int pipeFds[2];
  ASSERT_EQ(0, pipe(pipeFds));
  Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  ASSERT_TRUE(SendTwoDescriptors(pair.a(), writeEnd.get(), readEnd.get()));
  // Counted after sending: descriptors still in flight are not in this process's table, so
  // whatever RecvFd leaves open shows up as the difference.
  int before = zdtest::CountOpenFds(getpid());
  Fd received(io::RecvFd(pair.b()));
  ASSERT_GE(received.get(), 0);
  EXPECT_EQ(before + 1, zdtest::CountOpenFds(getpid())) << "the surplus descriptor was closed";
  // Writing to the pipe's read end would fail, so success identifies which of the two was kept.
  EXPECT_TRUE(WriteAll(received.get(), "z")) << "the first one is the pipe's write end";
}

TEST(RecvFd, CredentialsAreNotMistakenForADescriptor) {
  SocketPair pair;
  int on = 1;
  // With SO_PASSCRED the kernel attaches the sender's credentials to the data. That is also a
  // SOL_SOCKET control message, so only its type tells it from one carrying descriptors.
  ASSERT_EQ(0, setsockopt(pair.b(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on));
  WriteAll(pair.a(), "x");
  int before = zdtest::CountOpenFds(getpid());
  EXPECT_EQ(-1, io::RecvFd(pair.b()));
  // The unchanged count shows that no number out of the credentials was closed as if it were a
  // descriptor.
  EXPECT_EQ(before, zdtest::CountOpenFds(getpid()));
}

}  // namespace

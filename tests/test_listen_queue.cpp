// The kernel accept queue of a listening socket as the status shows it: a socket nobody accepts on, a
// known number of clients connected to it, and the depth read back through sock_diag (unix and TCP) and
// through /proc/net/tcp, with the backlog limit; a descriptor that is no listening socket reads as unknown.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "core/listen_queue.h"
#include "core/unique_fd.h"

using namespace zantdaemon;

namespace {

constexpr int kBacklog = 16;
constexpr int kPending = 5;

struct Listener {
  UniqueFd fd;
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string expectedAddress;
};

Listener UnixListener(std::string const& path) {
  Listener listener;
  listener.fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto& un = reinterpret_cast<sockaddr_un&>(listener.address);
  un.sun_family = AF_UNIX;
  strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
  listener.length = sizeof un;
  listener.expectedAddress = path;
  EXPECT_EQ(bind(listener.fd.get(), reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
  EXPECT_EQ(listen(listener.fd.get(), kBacklog), 0);
  return listener;
}

Listener TcpListener() {
  Listener listener;
  listener.fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto& in = reinterpret_cast<sockaddr_in&>(listener.address);
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(listener.fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  EXPECT_EQ(listen(listener.fd.get(), kBacklog), 0);
  listener.length = sizeof in;
  EXPECT_EQ(getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&in), &listener.length), 0);
  listener.expectedAddress = "127.0.0.1:" + std::to_string(ntohs(in.sin_port));
  return listener;
}

// kPending clients connected, none accepted.
std::vector<UniqueFd> ConnectPending(Listener const& listener) {
  std::vector<UniqueFd> clients;
  for (int i = 0; i < kPending; ++i) {
    UniqueFd client(socket(listener.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(connect(client.get(), reinterpret_cast<sockaddr const*>(&listener.address), listener.length), 0)
        << strerror(errno);
    clients.push_back(std::move(client));
  }
  return clients;
}

int64_t DepthBySockDiag(int fd) {
  io::ListenQueue queue;
  return io::ReadListenQueueBySockDiag(fd, queue) ? queue.depth : -1;
}

}  // namespace

TEST(ListenQueue, UnixSocketDepthIsThePendingConnects) {
  zdtest::TempDir dir;
  Listener const listener = UnixListener(dir.File("queue.sock"));
  io::ListenQueue empty;
  ASSERT_TRUE(io::ReadListenQueue(listener.fd.get(), empty));
  EXPECT_EQ(empty.depth, 0);

  std::vector<UniqueFd> const clients = ConnectPending(listener);
  io::ListenQueue queue;
  ASSERT_TRUE(io::ReadListenQueue(listener.fd.get(), queue));
  EXPECT_EQ(queue.source, "sock_diag");
  EXPECT_EQ(queue.depth, kPending);
  EXPECT_EQ(queue.limit, kBacklog);
  EXPECT_EQ(queue.address, listener.expectedAddress);

  // One accepted: one fewer waits.
  UniqueFd accepted(accept(listener.fd.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(DepthBySockDiag(listener.fd.get()), kPending - 1);
}

TEST(ListenQueue, TcpSocketDepthIsThePendingConnectsByBothWays) {
  Listener const listener = TcpListener();
  std::vector<UniqueFd> const clients = ConnectPending(listener);
  // The kernel queues a connection once the handshake's last segment came in: at once on loopback, but
  // waited for rather than assumed.
  ASSERT_TRUE(zdtest::WaitUntil([&] { return DepthBySockDiag(listener.fd.get()) == kPending; }))
      << DepthBySockDiag(listener.fd.get());
  io::ListenQueue queue;
  ASSERT_TRUE(io::ReadListenQueue(listener.fd.get(), queue));
  EXPECT_EQ(queue.source, "sock_diag");
  EXPECT_EQ(queue.limit, kBacklog);
  EXPECT_EQ(queue.address, listener.expectedAddress);

  struct stat st {};
  ASSERT_EQ(fstat(listener.fd.get(), &st), 0);
  io::ListenQueue fromProc;
  ASSERT_TRUE(io::ReadListenQueueFromProc(st.st_ino, {"/proc/net/tcp", "/proc/net/tcp6"}, fromProc));
  EXPECT_EQ(fromProc.source, "proc");
  EXPECT_EQ(fromProc.depth, kPending);
  EXPECT_EQ(fromProc.limit, -1) << "/proc/net/tcp shows no backlog limit";
  EXPECT_FALSE(io::ReadListenQueueFromProc(st.st_ino, {"/nonexistent/tcp"}, fromProc));
}

TEST(ListenQueue, WhatIsNoListeningSocketIsUnknown) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  UniqueFd const readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  UniqueFd const unbound(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  for (int fd : {readEnd.get(), unbound.get(), -1}) {
    io::ListenQueue queue;
    EXPECT_FALSE(io::ReadListenQueue(fd, queue)) << fd;
    EXPECT_EQ(queue.depth, -1) << fd;
    EXPECT_EQ(queue.limit, -1) << fd;
  }
}

// The kernel's accept queue of a listening socket, read through netlink sock_diag or /proc/net/tcp.
#include "core/listen_queue.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "core/log.h"
#include "core/unique_fd.h"
#include "core/unix_address.h"

namespace zantdaemon {
namespace io {

namespace {

// Finds how many connections wait on a listening descriptor by asking the kernel about the
// socket's inode. Identify turns the descriptor into family, port and inode, QuerySockDiag picks
// the netlink request for that family, and the callback handed to Query copies the figures out of
// the answer whose inode matches. When that fails, ReadListenQueue turns to the /proc tables for
// TCP. Results travel in the caller's ListenQueue; the one thing shared between calls is the flag
// that keeps the warning from repeating.
constexpr unsigned kListenState = 10;  // TCP_LISTEN in the kernel's state numbering (also for unix sockets)

// The inode decides a match; family selects the query, and port merely narrows the TCP dump,
// staying 0 for a unix socket.
struct SocketIdentity {
  int family = AF_UNSPEC;
  ino_t inode = 0;
  uint16_t port = 0;  // network byte order
};

// Besides returning the text, this sets family and port in identity, so it must run before a query
// is built. An unknown family gives an empty text, and QuerySockDiag then refuses it.
std::string AddressText(sockaddr_storage const& address, socklen_t length, SocketIdentity& identity) {
  char text[INET6_ADDRSTRLEN] = "";
  identity.family = address.ss_family;
  switch (address.ss_family) {
    case AF_UNIX:
      return DescribeUnixAddress(reinterpret_cast<sockaddr_un const&>(address), length);
    case AF_INET: {
      auto const& in = reinterpret_cast<sockaddr_in const&>(address);
      identity.port = in.sin_port;
      inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
      return std::string(text) + ':' + std::to_string(ntohs(in.sin_port));
    }
    case AF_INET6: {
      auto const& in6 = reinterpret_cast<sockaddr_in6 const&>(address);
      identity.port = in6.sin6_port;
      inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      return '[' + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
    default:
      return std::string();
  }
}

bool Identify(int fd, ListenQueue& queue, SocketIdentity& identity) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  // Stored before the fstat check, so the caller has an address to show even if the inode cannot
  // be had.
  queue.address = AddressText(address, length, identity);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  identity.inode = st.st_ino;
  return true;
}

// One request, the answers read until the one that ends it; `onMessage` sees each answer's payload and
// returns true once it has found what it looks for. 0, or the errno that made the query fail.
template <typename Request, typename OnMessage>
int Query(Request const& request, bool dump, OnMessage onMessage) {
  UniqueFd sock(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!sock) return errno;
  // The kernel answers while the request is sent; the bound only guards against a kernel that does not.
  struct timeval const timeout = {1, 0};
  setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  struct {
    nlmsghdr header;
    Request body;
  } message{};
  // The length counts the netlink header and the request body that directly follows it.
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  // A constant is enough, since each call opens its own socket and sends one request on it.
  message.header.nlmsg_seq = 1;
  message.body = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(sock.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return errno;
  // The buffer is read in place as nlmsghdr, hence the alignment.
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    ssize_t const got = recv(sock.get(), buffer, sizeof buffer, 0);
    if (got < 0) {
      // A signal just restarts the wait; an expired timeout arrives as EAGAIN and ends the query
      // as an error.
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return ENOENT;
    int left = static_cast<int>(got);
    // One datagram can carry several messages; NLMSG_NEXT also lowers left by the size it steps
    // over.
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) return ENOENT;
      if (header->nlmsg_type == NLMSG_ERROR) {
        auto const* error = static_cast<nlmsgerr const*>(NLMSG_DATA(header));
        // The kernel sends errors negated, so -2 is returned as 2 (ENOENT). A zero is a bare
        // acknowledgement, which means no socket was described.
        return error->error != 0 ? -error->error : ENOENT;
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (onMessage(NLMSG_DATA(header), header->nlmsg_len - NLMSG_HDRLEN)) return 0;
    }
    if (!dump) return ENOENT;  // a single answer that was not the socket
  }
}

int QueryUnix(SocketIdentity const& identity, ListenQueue& queue) {
  unix_diag_req request{};
  request.sdiag_family = AF_UNIX;
  request.udiag_states = 1u << kListenState;
  request.udiag_ino = static_cast<uint32_t>(identity.inode);
  request.udiag_show = UDIAG_SHOW_RQLEN;
  // No cookie is known here, and this value tells the kernel not to compare one; the inode alone
  // selects the socket.
  request.udiag_cookie[0] = request.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return Query(request, false, [&](void const* data, size_t length) {
    if (length < sizeof(unix_diag_msg)) return false;
    auto const* answer = static_cast<unix_diag_msg const*>(data);
    if (answer->udiag_ino != identity.inode) return false;
    // Attributes start after the aligned fixed part: a 28-byte payload less the 16-byte message
    // leaves 12, one 4-byte attribute header and two 32-bit counts.
    int left = static_cast<int>(length - NLMSG_ALIGN(sizeof(unix_diag_msg)));
    for (auto const* attribute = reinterpret_cast<rtattr const*>(reinterpret_cast<char const*>(answer) +
                                                                  NLMSG_ALIGN(sizeof(unix_diag_msg)));
         RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
      if (attribute->rta_type != UNIX_DIAG_RQLEN || RTA_PAYLOAD(attribute) < sizeof(unix_diag_rqlen)) continue;
      auto const* lengths = static_cast<unix_diag_rqlen const*>(RTA_DATA(attribute));
      queue.depth = lengths->udiag_rqueue;
      queue.limit = lengths->udiag_wqueue;
      return true;
    }
    return false;
  });
}

// Several listeners can share a port, on different addresses or through SO_REUSEPORT, so the port
// filter is not enough and each answer is checked by inode.
int QueryTcp(SocketIdentity const& identity, ListenQueue& queue) {
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<uint8_t>(identity.family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = 1u << kListenState;
  request.id.idiag_sport = identity.port;  // the dump of listening sockets keeps only this port's
  request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return Query(request, true, [&](void const* data, size_t length) {
    if (length < sizeof(inet_diag_msg)) return false;
    auto const* answer = static_cast<inet_diag_msg const*>(data);
    if (answer->idiag_inode != identity.inode) return false;
    queue.depth = answer->idiag_rqueue;  // for a listener: sk_ack_backlog
    queue.limit = answer->idiag_wqueue;  // sk_max_ack_backlog
    return true;
  });
}

int QuerySockDiag(SocketIdentity const& identity, ListenQueue& queue) {
  if (identity.family == AF_UNIX) return QueryUnix(identity, queue);
  if (identity.family == AF_INET || identity.family == AF_INET6) return QueryTcp(identity, queue);
  return EAFNOSUPPORT;
}

std::atomic<bool> sockDiagFailureLogged{false};

}  // namespace

// Depth and limit are written only by the matching callback, so a failed query leaves them as they
// were, though address may already be filled.
bool ReadListenQueueBySockDiag(int fd, ListenQueue& queue) {
  SocketIdentity identity;
  if (!Identify(fd, queue, identity)) return false;
  if (QuerySockDiag(identity, queue) != 0) return false;
  queue.source = "sock_diag";
  return true;
}

// A file that cannot be opened yields no lines, and the search moves on to the next one.
bool ReadListenQueueFromProc(ino_t inode, std::vector<std::string> const& files, ListenQueue& queue) {
  for (std::string const& file : files) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long long lineInode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> lineInode))
        continue;
      // The state column is hexadecimal: "0A" parses to 10, the listening state.
      if (lineInode != inode || strtoul(state.c_str(), nullptr, 16) != kListenState) continue;
      size_t const colon = queues.find(':');
      if (colon == std::string::npos) continue;
      // The part after the colon is the receive queue, also in hexadecimal: "00000000:00000010"
      // gives a depth of 16.
      queue.depth = static_cast<int64_t>(strtoull(queues.c_str() + colon + 1, nullptr, 16));
      queue.limit = -1;  // not shown there
      queue.source = "proc";
      return true;
    }
  }
  return false;
}

bool ReadListenQueue(int fd, ListenQueue& queue) {
  SocketIdentity identity;
  if (!Identify(fd, queue, identity)) return false;
  int const error = QuerySockDiag(identity, queue);
  if (error == 0) {
    queue.source = "sock_diag";
    return true;
  }
  // The exchange lets exactly one of several threads failing together write the warning.
  if (!sockDiagFailureLogged.exchange(true)) {
    ZD_LOG_PLAIN(LOG_WARNING, "listen queue of %s not read by sock_diag (%s): %s", queue.address.c_str(),
                 strerror(error),
                 identity.family == AF_UNIX ? "unix socket queues are unknown" : "TCP queues read from /proc/net");
  }
  if (identity.family != AF_INET && identity.family != AF_INET6) return false;
  // Both tables are searched whatever the family, because the inode settles which line is meant.
  return ReadListenQueueFromProc(identity.inode, {"/proc/net/tcp", "/proc/net/tcp6"}, queue);
}

}  // namespace io
}  // namespace zantdaemon

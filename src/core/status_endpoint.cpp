// The status socket: a bounded, non-blocking HTTP/1.0 server of three documents and one control verb, and
// its client.
#include "core/status_endpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/config_check.h"
#include "core/fd_setup.h"
#include "core/handoff.h"
#include "core/listen_backlog.h"
#include "core/log.h"
#include "core/socket_setup.h"
#include "core/unix_address.h"

namespace zantdaemon {
namespace status {

namespace {

using Clock = std::chrono::steady_clock;

// Work per OnReadable call: the loop that drives the endpoint serves its own events in between.
constexpr int kEventsPerCall = 16;
constexpr int kAcceptsPerCall = 16;
constexpr size_t kReadChunk = 1024;

// Failures that another accept right now would only repeat: the process or the system is out of
// descriptors or memory.
bool IsExhaustion(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// No EPOLLET is set by this code's callers, so the watches are level-triggered: whatever a bounded
// call leaves undone is reported again by the next epoll_wait. The descriptor stored in data.fd is
// what OnReadable dispatches on.
bool Watch(int epollFd, int op, int fd, uint32_t events) {
  struct epoll_event event;
  memset(&event, 0, sizeof event);
  event.events = events;
  event.data.fd = fd;
  return epoll_ctl(epollFd, op, fd, &event) == 0;
}

std::string HttpResponse(int code, char const* reason, char const* type, std::string const& body) {
  // Content-Length is taken from the body as passed in, so a caller appends its closing newline
  // before the call, not after.
  std::string out = "HTTP/1.0 " + std::to_string(code) + ' ' + reason + "\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string PlainResponse(int code, char const* reason) {
  return HttpResponse(code, reason, "text/plain; charset=utf-8", std::string(reason) + '\n');
}

// GET /ready: 200 only while serving; the body names the state, so that a 503 of a stop is told from
// the 503 of too many status clients.
std::string ReadinessResponse(StatusEndpoint::Readiness readiness) {
  switch (readiness) {
    case StatusEndpoint::Readiness::kServing:
      return HttpResponse(200, "OK", "text/plain; charset=utf-8", "serving\n");
    case StatusEndpoint::Readiness::kStarting:
      return HttpResponse(503, "Service Unavailable", "text/plain; charset=utf-8", "starting\n");
    case StatusEndpoint::Readiness::kDraining:
      return HttpResponse(503, "Service Unavailable", "text/plain; charset=utf-8", "draining\n");
    case StatusEndpoint::Readiness::kStopping:
      // Leaves the switch for the return below, which also gives the function an answer for a
      // value that matches no enumerator.
      break;
  }
  return HttpResponse(503, "Service Unavailable", "text/plain; charset=utf-8", "stopping\n");
}

// The end of the request's head (after its empty line), or npos while it is incomplete.
size_t HeadEnd(std::string const& request) {
  size_t const crlf = request.find("\r\n\r\n");
  size_t const lf = request.find("\n\n");
  // npos is the largest size_t, so min picks whichever ending was found, or the earlier when both
  // were. "GET / HTTP/1.0\r\n\r\n" has its CRLF pair at 14 and gives 18. FetchStatus uses the same
  // function to find where an answer's body starts.
  return std::min(crlf == std::string::npos ? crlf : crlf + 4, lf == std::string::npos ? lf : lf + 2);
}

// The path of a well-formed "GET <target> HTTP/1.x" request line (query removed); empty otherwise.
std::string RequestedPath(std::string const& request) {
  std::string line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t const first = line.find(' ');
  size_t const second = first == std::string::npos ? first : line.find(' ', first + 1);
  // Exactly two spaces are accepted. In "GET /status?x=1 HTTP/1.0" they are at 3 and 15, so the
  // target is the 11 characters from 4, and cutting at its '?' leaves "/status".
  if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos) return std::string();
  std::string const method = line.substr(0, first);
  std::string target = line.substr(first + 1, second - first - 1);
  std::string const version = line.substr(second + 1);
  // The target must start with '/', so a well-formed request gives at least "/" and an empty
  // result can stand for a malformed one.
  if (method != "GET" || target.empty() || target[0] != '/' || version.compare(0, 7, "HTTP/1.") != 0)
    return std::string();
  return target.substr(0, target.find('?'));
}

}  // namespace

StatusEndpoint::StatusEndpoint(SnapshotSource source) : StatusEndpoint(std::move(source), Limits()) {}

StatusEndpoint::StatusEndpoint(SnapshotSource source, Limits limits) : source_(std::move(source)), limits_(limits) {}

StatusEndpoint::~StatusEndpoint() {
  connections_.clear();
  // Decided before the reset below, which empties listenFd_. After Abandon() listenFd_ is already
  // empty, and in a forked child the pid differs; either one keeps the file in place.
  bool const bound = listenFd_ && boundBy_ == getpid();
  listenFd_.reset();
  if (bound) unlink(path_.c_str());
}

bool StatusEndpoint::Open(std::string const& path, mode_t mode) {
  errno = 0;
  if (path.empty() || !io::DomainSocketPathFits(path)) {
    ZD_LOG_ERROR("Status socket path is empty or too long: %s", path.c_str());
    return false;
  }
  // A successor takes over its predecessor's status socket instead of binding one beside it.
  UniqueFd fd(handoff::TakeInherited("unix:" + path));
  if (!fd) fd.reset(io::CreateBoundDomainSocket(path, mode));
  if (!fd) {
    ZD_LOG_PLAIN(LOG_ERR, "Status socket %s not opened", path.c_str());
    return false;
  }
  path_ = path;
  boundBy_ = getpid();  // from here on the destructor removes the file
  // From this point a failing step returns with the listening socket still held, so destroying the
  // object closes it and removes the file.
  listenFd_ = std::move(fd);
  errno = 0;
  if (io::SetNonBlocking(listenFd_.get()) != 0) {
    ZD_LOG_ERROR("Failed to make status socket %s non-blocking", path.c_str());
    return false;
  }
  if (listen(listenFd_.get(), io::kStatusListenBacklog) != 0) {
    ZD_LOG_ERROR("Failed to listen on status socket %s", path.c_str());
    return false;
  }
  // An epoll descriptor is itself readable while a member of its set is ready, which lets the
  // owner watch one descriptor for the listener, the timer and all connections.
  epollFd_ = io::NewEpoll();
  if (!epollFd_ || !Watch(epollFd_.get(), EPOLL_CTL_ADD, listenFd_.get(), EPOLLIN)) {
    ZD_LOG_ERROR("Failed to watch status socket %s", path.c_str());
    // With epollFd_ empty, Fd() gives -1 and OnReadable returns at once, so a half-opened endpoint
    // serves nothing.
    epollFd_.reset();
    return false;
  }
  // Created disarmed, so it causes no wake-up until PauseAccepting arms it. Having it ready here
  // means that a pause for lack of descriptors needs no new descriptor.
  resumeTimerFd_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!resumeTimerFd_ || !Watch(epollFd_.get(), EPOLL_CTL_ADD, resumeTimerFd_.get(), EPOLLIN)) {
    ZD_LOG_ERROR("Failed to set up the accept pause of status socket %s", path.c_str());
    resumeTimerFd_.reset();
    epollFd_.reset();
    return false;
  }
  return true;
}

void StatusEndpoint::OnReadable() {
  if (!epollFd_) return;
  struct epoll_event events[kEventsPerCall];
  // The zero time-out makes this a poll of what is ready now. A failure gives -1 and the loop
  // below does not run.
  int const n = epoll_wait(epollFd_.get(), events, kEventsPerCall, 0);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.fd == listenFd_.get()) {
      AcceptSome();
    } else if (events[i].data.fd == resumeTimerFd_.get()) {
      ResumeAccepting();
    } else {
      OnConnectionEvent(events[i].data.fd, events[i].events);
    }
  }
  errno = 0;
}

void StatusEndpoint::OnTimer() {
  Clock::time_point const now = Clock::now();
  // Collected first and closed afterwards, because Close erases from connections_ and would
  // invalidate the iterator of the loop over it.
  std::vector<int> expired;
  for (auto const& entry : connections_)
    if (entry.second.deadline <= now) expired.push_back(entry.first);
  if (!expired.empty())
    ZD_LOG_PLAIN(LOG_WARNING, "Status socket: %zu connection(s) closed unanswered after %lld ms", expired.size(),
                 static_cast<long long>(limits_.requestTimeout.count()));
  for (int fd : expired) Close(fd);
}

void StatusEndpoint::Abandon() {
  // Descriptors are just closed here, without Close() and its EPOLL_CTL_DEL: after a fork the
  // epoll instance is shared with the parent, and a removal made by the child would take the
  // parent's connection out of its set.
  connections_.clear();
  resumeTimerFd_.reset();
  epollFd_.reset();
  listenFd_.reset();
}

void StatusEndpoint::AcceptSome() {
  for (int i = 0; i < kAcceptsPerCall; ++i) {
    UniqueFd fd(accept4(listenFd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      // Kept before logging, since the log call may change errno and IsExhaustion still needs the
      // accept's value.
      int const err = errno;
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
        ZD_LOG_ERROR("Failed to accept on status socket");
        if (IsExhaustion(err)) PauseAccepting();  // one line per pause, not one per wake-up of the loop
      }
      errno = 0;
      return;
    }
    if (acceptPause_.Active()) {
      ZD_LOG_INFO("Status socket accepting again");
      acceptPause_.Reset();
    }
    // The limit is checked after the accept, so with the default of 8 a ninth client is taken from
    // the backlog, told 503 and closed when fd leaves scope. It does not enter connections_.
    if (connections_.size() >= limits_.maxConnections) {
      // Told at once, without waiting for its request: a status client is expected to retry.
      std::string const busy = PlainResponse(503, "Service Unavailable");
      ssize_t ignored = send(fd.get(), busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)ignored;
      continue;
    }
    // Read before fd is moved into the map entry. The entry is made after the watch succeeds, so a
    // failed watch just closes the descriptor and leaves nothing to undo.
    int const key = fd.get();
    if (!Watch(epollFd_.get(), EPOLL_CTL_ADD, key, EPOLLIN | EPOLLRDHUP)) {
      ZD_LOG_ERROR("Failed to watch a status connection");
      continue;
    }
    Connection& connection = connections_[key];
    connection.fd = std::move(fd);
    connection.deadline = Clock::now() + limits_.requestTimeout;
  }
}

bool StatusEndpoint::PauseAccepting() {
  long long const millis = static_cast<long long>(acceptPause_.Next().count());
  struct itimerspec due;
  memset(&due, 0, sizeof due);
  // The split keeps tv_nsec below one second: 10 ms becomes 0 s and 10000000 ns, 1000 ms becomes 1
  // s and 0 ns. The zeroed it_interval makes the timer fire once per arming.
  due.it_value.tv_sec = static_cast<time_t>(millis / 1000);
  due.it_value.tv_nsec = static_cast<long>((millis % 1000) * 1000000);
  // The timer is armed before the listening socket is taken out of the set. In the reverse order a
  // failure here would leave the socket unwatched with nothing to bring it back.
  if (timerfd_settime(resumeTimerFd_.get(), 0, &due, nullptr) != 0) {
    ZD_LOG_ERROR("Failed to pause accepting on status socket %s", path_.c_str());
    return false;
  }
  // When ResumeAccepting calls this after a failed re-add, the socket is already out of the set
  // and a second removal would fail, so acceptPaused_ skips it and just the timer is armed again.
  if (!acceptPaused_ && epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, listenFd_.get(), nullptr) != 0) {
    ZD_LOG_ERROR("Failed to pause accepting on status socket %s", path_.c_str());
    return false;  // still watched; the armed timer's wake-up finds it so
  }
  acceptPaused_ = true;
  // Grown after both steps have succeeded, so an attempt that did not pause leaves the next
  // pause's length as it was.
  acceptPause_.Grow();
  return true;
}

void StatusEndpoint::ResumeAccepting() {
  uint64_t expirations = 0;
  // The read clears the timer's readiness. Left unread, the timer would stay ready in the epoll
  // set and keep Fd() readable.
  ssize_t ignored = read(resumeTimerFd_.get(), &expirations, sizeof expirations);
  (void)ignored;
  errno = 0;
  // The timer can fire without a pause in force, when it was armed but removing the listening
  // socket failed. Adding the socket again would then fail as a duplicate.
  if (!acceptPaused_) return;
  if (!Watch(epollFd_.get(), EPOLL_CTL_ADD, listenFd_.get(), EPOLLIN)) {
    // Out of memory for the epoll entry as well: tried again after the next pause.
    ZD_LOG_ERROR("Failed to watch status socket %s", path_.c_str());
    PauseAccepting();
    return;
  }
  // Clients that queued during the pause are reported by the next epoll_wait, as the watch is
  // level-triggered.
  acceptPaused_ = false;
}

void StatusEndpoint::OnConnectionEvent(int fd, uint32_t events) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  Connection& connection = it->second;
  // A non-empty response marks the writing phase; until then the connection is reading. No further
  // request is read once an answer exists.
  if (!connection.response.empty()) {
    if (!WriteResponse(connection)) Close(fd);
    return;
  }
  // Hang-up and error events go to the read as well: recv takes any bytes still queued, then
  // reports the end or the error, and ReadRequest closes the connection.
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ReadRequest(connection);
}

void StatusEndpoint::ReadRequest(Connection& connection) {
  // Copied because Close destroys the Connection, and the reference with it. For the same reason
  // each call to Close or Answer below is followed directly by a return.
  int const fd = connection.fd.get();
  char buffer[kReadChunk];
  for (;;) {
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      connection.request.append(buffer, static_cast<size_t>(got));
      // Leaving the loop as soon as the head is complete means that a client which shut down its
      // sending side after the request is still answered; its end of stream is not read.
      if (HeadEnd(connection.request) != std::string::npos) break;
      // Tested after each append, so the buffer can pass the limit by at most one chunk: with 4096
      // and reads of 1024, 4096 bytes still continue and a fifth full read stops at 5120.
      if (connection.request.size() > limits_.maxRequestBytes) break;
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      errno = 0;
      return;  // more to come
    }
    errno = 0;
    Close(fd);  // the client went before its request was complete
    return;
  }
  // Checked again because the loop also ends on a complete head, and a request whose last chunk
  // both completed it and passed the limit is refused too.
  if (connection.request.size() > limits_.maxRequestBytes) {
    ZD_LOG_PLAIN(LOG_WARNING, "Status socket: request longer than %zu bytes refused", limits_.maxRequestBytes);
    Answer(connection, PlainResponse(400, "Bad Request"));
    return;
  }
  // Tested before Respond, whose parser takes GET alone and would answer this verb with 400.
  if (IsHandoffRequest(connection.request)) {
    Answer(connection, RespondToHandoff(fd));
    return;
  }
  Answer(connection, Respond(connection.request));
}

void StatusEndpoint::SetHandoffTrigger(HandoffTrigger trigger) {
  handoffTrigger_ = std::move(trigger);
}

bool StatusEndpoint::IsHandoffRequest(std::string const& request) {
  static char const kVerb[] = "POST /handoff ";
  // The prefix is 14 characters without the terminating null. Its closing space makes the match
  // exact: "POST /handoffs " and "POST /handoff?x " both fall through to Respond.
  return request.compare(0, sizeof kVerb - 1, kVerb) == 0;
}

// The one control verb: only the daemon's own user or root may ask, whatever the socket's mode lets
// connect; without a trigger (hand-off not enabled) there is nothing to ask for.
std::string StatusEndpoint::RespondToHandoff(int fd) {
  // Comes before the credential check, so without a trigger each peer gets 404, whoever it is.
  if (!handoffTrigger_) return PlainResponse(404, "Not Found");
  struct ucred peer;
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || (peer.uid != 0 && peer.uid != geteuid())) {
    errno = 0;
    ZD_LOG_PLAIN(LOG_WARNING, "Status socket: hand-off asked for by uid %ld refused (403)",
                 length == sizeof peer ? static_cast<long>(peer.uid) : -1L);
    return PlainResponse(403, "Forbidden");
  }
  // The trigger runs before any byte of the answer is sent, so the client learns its result, not
  // merely that the request arrived.
  return handoffTrigger_() ? PlainResponse(202, "Accepted") : PlainResponse(409, "Conflict");
}

std::string StatusEndpoint::Respond(std::string const& request) {
  std::string const path = RequestedPath(request);
  if (path.empty()) {
    // With no line end find_first_of gives npos and min takes 80, so a long line is logged by its
    // first 80 characters. The loop below turns control and non-ASCII bytes into '?', which keeps
    // client input from breaking up the log line.
    std::string line = request.substr(0, std::min<size_t>(request.find_first_of("\r\n"), 80));
    for (char& c : line)
      if (c < 0x20 || c > 0x7e) c = '?';
    ZD_LOG_PLAIN(LOG_WARNING, "Status socket: bad request \"%s\"", line.c_str());
    return PlainResponse(400, "Bad Request");
  }
  // The snapshot source is called for /status and /metrics alone; /ready reads one atomic, so
  // frequent probes cost no snapshot.
  if (path == "/status") return HttpResponse(200, "OK", "application/json", StatusToJson(source_()).toString() + '\n');
  if (path == "/metrics") return HttpResponse(200, "OK", kMetricsContentType, StatusToMetricsText(source_()));
  if (path == "/ready") return ReadinessResponse(GetReadiness());
  return PlainResponse(404, "Not Found");
}

void StatusEndpoint::Answer(Connection& connection, std::string response) {
  connection.response = std::move(response);
  connection.sent = 0;
  int const fd = connection.fd.get();
  // Tried at once, as an answer that fits the socket's buffer is finished here without another
  // round through epoll. False covers both written and failed; either way the connection is
  // closed.
  if (!WriteResponse(connection)) {
    Close(fd);
    return;
  }
  // Output replaces input in the watch. Were EPOLLIN kept, unread bytes from the client would wake
  // the loop again and again while the answer waits for room.
  if (!Watch(epollFd_.get(), EPOLL_CTL_MOD, fd, EPOLLOUT)) Close(fd);
}

bool StatusEndpoint::WriteResponse(Connection& connection) {
  while (connection.sent < connection.response.size()) {
    ssize_t put = send(connection.fd.get(), connection.response.data() + connection.sent,
                       connection.response.size() - connection.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) {
      connection.sent += static_cast<size_t>(put);
      continue;
    }
    // Evaluated before errno is cleared. True keeps the connection, with sent marking where the
    // next call goes on; any other failure ends it.
    bool const later = put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    errno = 0;
    return later;
  }
  return false;  // all written: done
}

void StatusEndpoint::Close(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  // Removed explicitly and before the erase closes the descriptor: closing alone leaves the
  // registration in place while a forked child still holds a copy of the same socket.
  epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, fd, nullptr);
  connections_.erase(it);
}

bool OpenConfiguredEndpoint(DaemonConfig const& config, StatusEndpoint::SnapshotSource source,
                            std::unique_ptr<StatusEndpoint>& endpoint) {
  // Destroyed before the new one opens. An old endpoint on the same path, replaced afterwards,
  // would remove the new socket's file in its destructor.
  endpoint.reset();
  std::string const path = config.GetStatusPath();
  if (path.empty()) return true;
  unsigned bits = 0600;
  config::ParsePermissionBits(config.GetStatusMode(), bits);
  auto opened = std::make_unique<StatusEndpoint>(std::move(source));
  // On failure the local object is destroyed on return, removing a file it had already bound, and
  // endpoint stays null.
  if (!opened->Open(path, static_cast<mode_t>(bits))) return false;
  endpoint = std::move(opened);
  return true;
}

// ---- the client ----

namespace {

// Waits for events on fd until the deadline; false when it passed.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each turn, so interrupted polls do not stretch the wait. The cast truncates:
    // 0.6 ms left counts as 0 and ends it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    struct pollfd entry = {fd, events, 0};
    int n = poll(&entry, 1, static_cast<int>(left));
    // poll also returns a descriptor for an error or hang-up that was not asked for; the caller's
    // send or recv then finds out which it was.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

bool FetchStatus(std::string const& path, std::string const& target, std::chrono::milliseconds timeout, int& code,
                 std::string& body, std::string& error) {
  // One deadline spans sending and reading, so the whole exchange shares the time-out instead of
  // each step getting its own.
  Clock::time_point const deadline = Clock::now() + timeout;
  io::UnixAddress address;
  if (!io::UnixPathAddress(path, address)) {
    error = "not a socket path: " + path;
    return false;
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = std::string("socket: ") + strerror(errno);
    return false;
  }
  if (connect(fd.get(), address.get(), address.length) != 0 && !(errno == EAGAIN || errno == EINPROGRESS)) {
    error = "cannot connect to " + path + ": " + strerror(errno);
    return false;
  }
  std::string const request = "GET " + target + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    if (!WaitFor(fd.get(), POLLOUT, deadline)) {
      error = "time-out sending the request";
      return false;
    }
    ssize_t put = send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // EAGAIN and EINTR go back to WaitFor, which bounds the retries by the deadline.
    if (put < 0 && errno != EAGAIN && errno != EINTR) {
      error = std::string("send: ") + strerror(errno);
      return false;
    }
    if (put > 0) sent += static_cast<size_t>(put);
  }
  std::string answer;
  char buffer[4096];
  for (;;) {
    if (!WaitFor(fd.get(), POLLIN, deadline)) {
      error = "time-out reading the answer";
      return false;
    }
    ssize_t got = recv(fd.get(), buffer, sizeof buffer, 0);
    // The server closes after each answer, so the end of the stream is what ends the reading here;
    // Content-Length is not consulted.
    if (got == 0) break;
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      error = std::string("recv: ") + strerror(errno);
      return false;
    }
    answer.append(buffer, static_cast<size_t>(got));
  }
  size_t const headEnd = HeadEnd(answer);
  if (answer.compare(0, 9, "HTTP/1.0 ") != 0 || headEnd == std::string::npos) {
    error = "not an HTTP answer";
    return false;
  }
  // The prefix checked above is 9 characters, so the number starts at offset 9 and atoi stops at
  // the space after it: "HTTP/1.0 503 Service Unavailable" gives 503. Such an answer still returns
  // true, so the caller has to look at code. Neither code nor body is touched on a failure.
  code = atoi(answer.c_str() + 9);
  body = answer.substr(headEnd);
  return true;
}

}  // namespace status
}  // namespace zantdaemon

// load_gen: closed-loop load for the framed echo servers, over a unix socket or TCP on 127.0.0.1.
//
//   load_gen (--unix PATH | --tcp PORT) [--clients C] [--seconds T] [--warmup W] [--payload BYTES]
//            [--timeout-ms MS] [--max-requests N] [--label NAME] [--no-linger0] [--no-spread]
//       C client threads, each in a loop for W + T seconds: connect, send one framed request, read the
//       framed reply, check it, close. Requests finished in the last T seconds give connections/s; every
//       request started in them goes into the latency histogram. Prints a human-readable block and one
//       machine-readable line "RESULT key=value ...". Requests over 100 ms are counted (slow=), and so are
//       those whose connect alone took that long (slow_connect=: on TCP a lost SYN is retried after 1 s).
//       TCP clients close with a reset (--no-linger0: normally) and each binds its own source address in
//       127.0.0.0/8 (--no-spread: all from 127.0.0.1), so that loopback's TIME_WAIT entries and port reuse
//       stay out of the figures.
//   load_gen --probe (--unix PATH | --tcp PORT) [--seconds T]
//       Repeats one echo until it succeeds (exit 0) or T seconds passed (exit 1): "is the server up".
//   load_gen --hold N --busy B --server-pid P (--unix PATH | --tcp PORT) [--settle-ms MS] [--seconds T]
//       The queued-connections memory check: B silent connections occupy the server's workers, then N more
//       are opened and held while the server has accepted them all; P's VmRSS is read before and after.
//
// Loopback only. Every loop is bounded by a deadline and every blocking call by the socket time-out
// (--timeout-ms, default 5000); a watchdog ends the process if the clients do not come back in time.
#include <dirent.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "bench_common.h"

namespace {

using bench::Endpoint;
using bench::NowNs;

// Log-linear latency histogram in nanoseconds: exact below 256 ns, then 128 sub-buckets per power of two
// (relative error below 0.8 %). Fixed size, so memory stays bounded however long the run.
class Histogram {
 public:
  static constexpr int kSubBits = 7;
  static constexpr std::uint64_t kSub = 1u << kSubBits;
  static constexpr int kBuckets = 2 * kSub + (63 - kSubBits) * kSub;

  Histogram() : counts_(kBuckets, 0) {}

  void Add(std::uint64_t ns) {
    ++counts_[Index(ns)];
    ++count_;
    max_ = std::max(max_, ns);
  }
  void Merge(Histogram const& other) {
    for (int i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
    count_ += other.count_;
    max_ = std::max(max_, other.max_);
  }
  std::uint64_t Count() const { return count_; }
  std::uint64_t Max() const { return max_; }
  // The upper edge of the bucket holding the q-quantile, never above the largest value seen.
  std::uint64_t Quantile(double q) const {
    if (count_ == 0) return 0;
    auto rank = static_cast<std::uint64_t>(q * static_cast<double>(count_));
    if (rank < 1) rank = 1;
    std::uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen >= rank) return std::min(UpperEdge(i), max_);
    }
    return max_;
  }

 private:
  static int Index(std::uint64_t v) {
    if (v < 2 * kSub) return static_cast<int>(v);
    int msb = 63 - __builtin_clzll(v);
    int shift = msb - kSubBits;
    auto top = static_cast<int>(v >> shift);  // in [kSub, 2 kSub)
    return static_cast<int>(2 * kSub) + (msb - kSubBits - 1) * static_cast<int>(kSub) + (top - static_cast<int>(kSub));
  }
  static std::uint64_t UpperEdge(int i) {
    if (i < static_cast<int>(2 * kSub)) return static_cast<std::uint64_t>(i);
    int j = i - static_cast<int>(2 * kSub);
    int msb = j / static_cast<int>(kSub) + kSubBits + 1;
    std::uint64_t top = kSub + static_cast<std::uint64_t>(j % static_cast<int>(kSub));
    int shift = msb - kSubBits;
    return ((top + 1) << shift) - 1;
  }

  std::vector<std::uint64_t> counts_;
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

enum class Failure { kNone, kConnect, kSend, kRecv, kTimeout, kMismatch };

struct ClientOptions {
  Endpoint ep;
  std::string payload;
  long timeoutMs = 5000;
  bool linger0 = true;
  in_addr_t source = 0;  // TCP source address (network order) or 0 for the kernel's choice
};

// The source address of TCP client number i: 127.0.0.2 ... 127.0.0.251.
in_addr_t SourceFor(long i) {
  return htonl(INADDR_LOOPBACK + 1 + static_cast<in_addr_t>(i % 250));
}

// A connected, time-limited client socket, or -1 (errno kept).
int ConnectTo(ClientOptions const& o) {
  int fd = socket(o.ep.unix_domain ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  bench::SetSocketTimeoutsMs(fd, o.timeoutMs);
  int rc;
  if (o.ep.unix_domain) {
    sockaddr_un addr;
    bench::FillUnixAddress(o.ep.path, &addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    if (o.linger0) {
      // Close with a reset: no TIME_WAIT entries pile up on loopback at tens of thousands of connections/s.
      linger lg{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    rc = 0;
    if (o.source != 0) {
      // The port is chosen at connect time, for the whole 4-tuple: binding cannot exhaust ports.
      int one = 1;
      setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sockaddr_in local;
      std::memset(&local, 0, sizeof local);
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = o.source;
      rc = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in addr;
    bench::FillLoopbackAddress(o.ep.port, &addr);
    if (rc == 0) rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// One request: connect, send, read the reply and compare, close. *connectNs: how long connecting took.
Failure OneRequest(ClientOptions const& o, std::string const& frame, std::vector<unsigned char>& reply,
                   std::uint64_t* connectNs) {
  std::uint64_t t0 = NowNs();
  int fd = ConnectTo(o);
  *connectNs = NowNs() - t0;
  if (fd < 0) return (errno == EAGAIN || errno == EINPROGRESS) ? Failure::kTimeout : Failure::kConnect;
  Failure result = Failure::kNone;
  if (!bench::WriteAll(fd, frame.data(), frame.size())) {
    result = (errno == EAGAIN) ? Failure::kTimeout : Failure::kSend;
  } else {
    errno = 0;
    if (!bench::ReadAll(fd, reply.data(), reply.size())) {
      result = (errno == EAGAIN || errno == EWOULDBLOCK) ? Failure::kTimeout : Failure::kRecv;
    } else if (std::memcmp(reply.data(), frame.data(), frame.size()) != 0) {
      result = Failure::kMismatch;
    }
  }
  close(fd);
  return result;
}

std::string FrameOf(std::string const& payload) {
  std::string frame(4, '\0');
  bench::EncodeLength(static_cast<std::uint32_t>(payload.size()), reinterpret_cast<unsigned char*>(&frame[0]));
  return frame + payload;
}

std::string PayloadOf(long bytes) {
  std::string p(static_cast<size_t>(bytes), '\0');
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>('a' + i % 26);
  return p;
}

// Per-client results, merged by the main thread after the join.
constexpr std::uint64_t kSlowNs = 100000000;  // 100 ms

struct ClientStats {
  Histogram latency;
  std::uint64_t completedInWindow = 0;
  std::uint64_t failures[6] = {};
  std::uint64_t slow = 0;         // requests over 100 ms
  std::uint64_t slowConnect = 0;  // ... of which the connect alone took over 100 ms
  std::uint64_t maxConnectNs = 0;
};

struct RunWindow {
  std::atomic<std::uint64_t> windowStart{0};  // 0 until the warm-up ended
  std::atomic<std::uint64_t> windowEnd{0};    // 0 until the measured time ended
  std::atomic<bool> stop{false};
  std::atomic<long long> budget{0};  // requests left under --max-requests
};

void ClientLoop(ClientOptions o, long index, bool spread, RunWindow& w, ClientStats& s) {
  if (!o.ep.unix_domain && spread) o.source = SourceFor(index);
  std::string const frame = FrameOf(o.payload);
  std::vector<unsigned char> reply(frame.size());
  while (!w.stop.load(std::memory_order_relaxed)) {
    if (w.budget.fetch_sub(1, std::memory_order_relaxed) <= 0) break;
    std::uint64_t t0 = NowNs(), connectNs = 0;
    Failure f = OneRequest(o, frame, reply, &connectNs);
    std::uint64_t t1 = NowNs();
    std::uint64_t ws = w.windowStart.load(std::memory_order_relaxed);
    std::uint64_t we = w.windowEnd.load(std::memory_order_relaxed);
    bool startedInWindow = ws != 0 && t0 >= ws && (we == 0 || t0 < we);
    bool finishedInWindow = ws != 0 && t1 >= ws && (we == 0 || t1 <= we);
    if (f == Failure::kNone) {
      if (startedInWindow) {
        s.latency.Add(t1 - t0);
        s.maxConnectNs = std::max(s.maxConnectNs, connectNs);
        if (t1 - t0 > kSlowNs) ++s.slow;
        if (connectNs > kSlowNs) ++s.slowConnect;
      }
      if (finishedInWindow) ++s.completedInWindow;
    } else {
      if (startedInWindow) ++s.failures[static_cast<int>(f)];
      // A refusing server would otherwise be hammered in a tight loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// Ends the process when the clients overstay their deadline (a server that hangs every call at once).
void StartWatchdog(std::chrono::milliseconds limit) {
  std::thread([limit] {
    std::this_thread::sleep_for(limit);
    std::fprintf(stderr, "load_gen: clients did not finish in time, giving up\n");
    std::_Exit(3);
  }).detach();
}

void SleepUntil(std::uint64_t ns) {
  for (std::uint64_t now = NowNs(); now < ns; now = NowNs()) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<std::uint64_t>(ns - now, 50000000)));
  }
}

double Us(std::uint64_t ns) {
  return static_cast<double>(ns) / 1000.0;
}

int RunLoad(bench::Args& args) {
  ClientOptions o;
  long clients = args.Number("--clients", 16);
  double seconds = args.Real("--seconds", 5);
  double warmup = args.Real("--warmup", 0.5);
  long payload = args.Number("--payload", 64);
  o.timeoutMs = args.Number("--timeout-ms", 5000);
  long maxRequests = args.Number("--max-requests", 1000000000L);
  std::string label = args.Take("--label", "server");
  o.linger0 = !args.Flag("--no-linger0");
  bool spread = !args.Flag("--no-spread");
  o.ep = args.TakeEndpoint();
  args.RejectUnknown();
  if (clients < 1 || clients > 4096) bench::Args::Fail("--clients must be 1..4096");
  if (seconds <= 0 || seconds > 3600 || warmup < 0 || warmup > 600) bench::Args::Fail("bad --seconds/--warmup");
  if (payload < 0 || payload > static_cast<long>(bench::kMaxPayload)) bench::Args::Fail("bad --payload");
  if (o.timeoutMs < 1 || maxRequests < 1) bench::Args::Fail("bad --timeout-ms/--max-requests");
  o.payload = PayloadOf(payload);

  RunWindow w;
  w.budget = maxRequests;
  std::vector<std::unique_ptr<ClientStats>> stats;
  std::vector<std::thread> threads;
  for (long i = 0; i < clients; ++i) stats.push_back(std::make_unique<ClientStats>());

  std::uint64_t start = NowNs();
  auto totalMs = static_cast<long>((warmup + seconds) * 1000);
  StartWatchdog(std::chrono::milliseconds(totalMs + 3 * o.timeoutMs + 5000));
  for (long i = 0; i < clients; ++i) threads.emplace_back(ClientLoop, o, i, spread, std::ref(w), std::ref(*stats[i]));

  std::uint64_t ws = start + static_cast<std::uint64_t>(warmup * 1e9);
  SleepUntil(ws);
  w.windowStart = NowNs();
  std::uint64_t we = w.windowStart + static_cast<std::uint64_t>(seconds * 1e9);
  SleepUntil(we);
  w.windowEnd = NowNs();
  w.stop = true;
  for (auto& t : threads) t.join();

  ClientStats all;
  for (auto const& s : stats) {
    all.latency.Merge(s->latency);
    all.completedInWindow += s->completedInWindow;
    for (int k = 0; k < 6; ++k) all.failures[k] += s->failures[k];
    all.slow += s->slow;
    all.slowConnect += s->slowConnect;
    all.maxConnectNs = std::max(all.maxConnectNs, s->maxConnectNs);
  }
  double measured = static_cast<double>(w.windowEnd - w.windowStart) / 1e9;
  double cps = static_cast<double>(all.completedInWindow) / measured;
  std::uint64_t errors = 0;
  for (int k = 1; k < 6; ++k) errors += all.failures[k];
  auto const& f = all.failures;
  using FI = Failure;
  auto at = [&](FI k) { return static_cast<unsigned long long>(f[static_cast<int>(k)]); };

  std::printf("load_gen %s %s clients=%ld seconds=%.1f payload=%ld\n", label.c_str(), o.ep.Describe().c_str(), clients,
              measured, payload);
  std::printf("  connections/s  %.0f\n", cps);
  std::printf("  latency        p50 %.1f us  p99 %.1f us  p99.9 %.1f us  max %.1f us\n", Us(all.latency.Quantile(0.50)),
              Us(all.latency.Quantile(0.99)), Us(all.latency.Quantile(0.999)), Us(all.latency.Max()));
  std::printf("  over 100 ms    %llu (of them %llu slow to connect; slowest connect %.1f us)\n",
              static_cast<unsigned long long>(all.slow), static_cast<unsigned long long>(all.slowConnect),
              Us(all.maxConnectNs));
  std::printf("  errors         %llu (connect %llu, send %llu, recv %llu, timeout %llu, mismatch %llu)\n",
              static_cast<unsigned long long>(errors), at(FI::kConnect), at(FI::kSend), at(FI::kRecv), at(FI::kTimeout),
              at(FI::kMismatch));
  std::printf(
      "RESULT label=%s transport=%s clients=%ld seconds=%.2f conns=%llu cps=%.1f p50_us=%.1f p99_us=%.1f "
      "p999_us=%.1f max_us=%.1f errors=%llu err_connect=%llu err_send=%llu err_recv=%llu err_timeout=%llu "
      "err_mismatch=%llu slow=%llu slow_connect=%llu max_connect_us=%.1f\n",
      label.c_str(), o.ep.Transport(), clients, measured, static_cast<unsigned long long>(all.completedInWindow), cps,
      Us(all.latency.Quantile(0.50)), Us(all.latency.Quantile(0.99)), Us(all.latency.Quantile(0.999)),
      Us(all.latency.Max()), static_cast<unsigned long long>(errors), at(FI::kConnect), at(FI::kSend), at(FI::kRecv),
      at(FI::kTimeout), at(FI::kMismatch), static_cast<unsigned long long>(all.slow),
      static_cast<unsigned long long>(all.slowConnect), Us(all.maxConnectNs));
  std::fflush(stdout);
  return 0;
}

int RunProbe(bench::Args& args) {
  ClientOptions o;
  double seconds = args.Real("--seconds", 10);
  o.timeoutMs = args.Number("--timeout-ms", 1000);
  o.ep = args.TakeEndpoint();
  args.RejectUnknown();
  o.payload = "probe";
  std::string const frame = FrameOf(o.payload);
  std::vector<unsigned char> reply(frame.size());
  std::uint64_t deadline = NowNs() + static_cast<std::uint64_t>(seconds * 1e9);
  std::uint64_t connectNs = 0;
  while (NowNs() < deadline) {
    if (OneRequest(o, frame, reply, &connectNs) == Failure::kNone) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "load_gen: %s did not answer within %.1f s\n", o.ep.Describe().c_str(), seconds);
  return 1;
}

// --- the queued-connections memory check ---

long CountOpenFds(long pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

long VmRssKib(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Raises this process's descriptor limit to at least want (the hard limit too, where permitted).
bool RaiseFdLimit(rlim_t want) {
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur >= want) return true;
  if (rl.rlim_max < want) rl.rlim_max = want;
  rl.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// Waits (bounded) until pred() holds; returns whether it did.
template <typename Pred>
bool WaitFor(Pred pred, double seconds) {
  std::uint64_t deadline = NowNs() + static_cast<std::uint64_t>(seconds * 1e9);
  while (!pred()) {
    if (NowNs() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Owns the descriptors it holds; closes them on every path.
class HeldConnections {
 public:
  HeldConnections() = default;
  HeldConnections(HeldConnections const&) = delete;
  HeldConnections& operator=(HeldConnections const&) = delete;
  ~HeldConnections() { CloseAll(); }

  void Add(int fd) { fds_.push_back(fd); }
  size_t Size() const { return fds_.size(); }
  void CloseAll() {
    for (int fd : fds_) close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

int RunHold(bench::Args& args) {
  ClientOptions o;
  long hold = args.Number("--hold", 10000);
  long busy = args.Number("--busy", 16);
  long pid = args.Number("--server-pid", 0);
  long settleMs = args.Number("--settle-ms", 500);
  double seconds = args.Real("--seconds", 60);
  o.timeoutMs = args.Number("--timeout-ms", 5000);
  o.ep = args.TakeEndpoint();
  args.RejectUnknown();
  if (pid <= 0 || hold < 1 || busy < 0 || hold + busy > 1000000) bench::Args::Fail("bad --hold/--busy/--server-pid");
  if (!RaiseFdLimit(static_cast<rlim_t>(hold + busy + 256))) {
    std::fprintf(stderr, "load_gen: cannot raise RLIMIT_NOFILE to %ld\n", hold + busy + 256);
    return 1;
  }
  StartWatchdog(std::chrono::milliseconds(static_cast<long>(seconds * 1000) * 3 + 10000));
  long fd0 = CountOpenFds(pid);
  if (fd0 < 0) {
    std::fprintf(stderr, "load_gen: cannot read /proc/%ld/fd\n", pid);
    return 1;
  }

  // Silent connections: each occupies a worker that waits for a request.
  HeldConnections busyConns, heldConns;
  for (long i = 0; i < busy; ++i) {
    int fd = ConnectTo(o);
    if (fd < 0) {
      std::perror("load_gen: busy connect");
      return 1;
    }
    busyConns.Add(fd);
  }
  if (!WaitFor([&] { return CountOpenFds(pid) >= fd0 + busy; }, seconds)) {
    std::fprintf(stderr, "load_gen: the server did not accept the %ld busy connections\n", busy);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
  long fdBefore = CountOpenFds(pid);
  long rssBefore = VmRssKib(pid);

  std::uint64_t t0 = NowNs();
  std::uint64_t deadline = t0 + static_cast<std::uint64_t>(seconds * 1e9);
  long failed = 0;
  while (static_cast<long>(heldConns.Size()) < hold && NowNs() < deadline) {
    int fd = ConnectTo(o);
    if (fd < 0) {
      if (++failed > hold) break;
      continue;
    }
    heldConns.Add(fd);
  }
  long opened = static_cast<long>(heldConns.Size());
  bool allAccepted = WaitFor([&] { return CountOpenFds(pid) >= fdBefore + opened; }, seconds);
  double acceptMs = static_cast<double>(NowNs() - t0) / 1e6;
  std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
  long fdAfter = CountOpenFds(pid);
  long rssAfter = VmRssKib(pid);

  // Release: the queued connections end first, then the busy ones free the workers to drain the queue.
  heldConns.CloseAll();
  busyConns.CloseAll();
  std::uint64_t t1 = NowNs();
  bool drained = WaitFor([&] { return CountOpenFds(pid) <= fd0; }, seconds);
  double drainMs = static_cast<double>(NowNs() - t1) / 1e6;

  long growth = rssAfter - rssBefore;
  std::printf("load_gen hold %s server pid %ld\n", o.ep.Describe().c_str(), pid);
  std::printf("  busy %ld, opened %ld of %ld (failed attempts %ld), server fds %ld -> %ld%s in %.0f ms\n", busy, opened,
              hold, failed, fdBefore, fdAfter, allAccepted ? "" : " (not all accepted!)", acceptMs);
  std::printf("  VmRSS %ld KiB -> %ld KiB: growth %ld KiB (%.1f bytes per queued connection)\n", rssBefore, rssAfter,
              growth, opened > 0 ? static_cast<double>(growth) * 1024.0 / static_cast<double>(opened) : 0.0);
  std::printf("  released: server back to %ld fds %s after %.0f ms\n", CountOpenFds(pid), drained ? "" : "(NOT)",
              drainMs);
  std::printf(
      "RESULT mode=hold transport=%s busy=%ld hold=%ld opened=%ld accepted=%d fds_before=%ld fds_after=%ld "
      "rss_before_kib=%ld rss_after_kib=%ld growth_kib=%ld drained=%d drain_ms=%.0f\n",
      o.ep.Transport(), busy, hold, opened, allAccepted ? 1 : 0, fdBefore, fdAfter, rssBefore, rssAfter, growth,
      drained ? 1 : 0, drainMs);
  std::fflush(stdout);
  return (allAccepted && opened == hold && drained) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  if (args.Flag("--probe")) return RunProbe(args);
  if (args.Has("--hold")) return RunHold(args);
  return RunLoad(args);
}

// Shared pieces of the benchmark programs: the one echo handler every server runs, the client side of the
// framed protocol, listening/connecting helpers for the two transports, a monotonic clock and a small
// command-line reader.
//
// Framing is the library's wire format: a 4-byte big-endian length N, then N payload bytes. The echo
// handler reads one such packet and writes it back unchanged; every server under test (the hand-written
// baselines and the library's servers) calls EchoOnce, so the comparison measures the server machinery and
// not the handler.
//
// Everything here is header-only, keeps no global state and may be used from any thread.
#ifndef ZANTDAEMON_BENCH_COMMON_H
#define ZANTDAEMON_BENCH_COMMON_H

#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// Requests announced larger than this are refused by the handler (a benchmark never sends them).
constexpr std::uint32_t kMaxPayload = 1u << 20;

inline std::uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// All len bytes, retrying short reads and EINTR. False on end of stream, error or time-out.
inline bool ReadAll(int fd, void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = read(fd, p, len);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// All len bytes, retrying short writes and EINTR. MSG_NOSIGNAL: a vanished peer is an error, not a signal.
inline bool WriteAll(int fd, void const* buf, size_t len) {
  auto const* p = static_cast<unsigned char const*>(buf);
  while (len > 0) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

inline std::uint32_t DecodeLength(unsigned char const* h) {
  return (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
}

inline void EncodeLength(std::uint32_t n, unsigned char* h) {
  h[0] = static_cast<unsigned char>(n >> 24);
  h[1] = static_cast<unsigned char>(n >> 16);
  h[2] = static_cast<unsigned char>(n >> 8);
  h[3] = static_cast<unsigned char>(n);
}

// The handler of every server: read one framed packet from fd and write it back in one send. Returns
// whether the reply was written. Never closes fd (the server around it does).
inline bool EchoOnce(int fd) {
  unsigned char small[4 + 4096];
  if (!ReadAll(fd, small, 4)) return false;
  std::uint32_t n = DecodeLength(small);
  if (n > kMaxPayload) return false;
  std::vector<unsigned char> large;
  unsigned char* frame = small;
  if (n > sizeof small - 4) {
    large.resize(4 + n);
    std::memcpy(large.data(), small, 4);
    frame = large.data();
  }
  if (!ReadAll(fd, frame + 4, n)) return false;
  return WriteAll(fd, frame, 4 + n);
}

// Where a server listens or a client connects: a unix-domain socket path, or TCP on 127.0.0.1:port.
struct Endpoint {
  bool unix_domain = true;
  std::string path;
  int port = 0;

  std::string Describe() const { return unix_domain ? "unix:" + path : "tcp:127.0.0.1:" + std::to_string(port); }
  char const* Transport() const { return unix_domain ? "unix" : "tcp"; }
};

inline bool FillUnixAddress(std::string const& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

inline void FillLoopbackAddress(int port, sockaddr_in* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sin_family = AF_INET;
  addr->sin_port = htons(static_cast<std::uint16_t>(port));
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

// A blocking, bound and listening socket (backlog 1024, as the library's servers use), or -1 with a message
// on stderr. A unix socket path is replaced only when it is a socket file.
inline int ListenOn(Endpoint const& ep) {
  int fd = socket(ep.unix_domain ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("socket");
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (ep.unix_domain) {
    sockaddr_un addr;
    if (!FillUnixAddress(ep.path, &addr)) {
      std::fprintf(stderr, "socket path does not fit: %s\n", ep.path.c_str());
      close(fd);
      return -1;
    }
    unlink(ep.path.c_str());
    rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr;
    FillLoopbackAddress(ep.port, &addr);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0 || listen(fd, 1024) != 0) {
    std::perror(("bind/listen " + ep.Describe()).c_str());
    close(fd);
    return -1;
  }
  return fd;
}

// The same per-connection set-up the library's accept path does: send and receive time-outs.
inline void SetSocketTimeouts(int fd, long seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline void SetSocketTimeoutsMs(int fd, long ms) {
  timeval tv{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Minimal "--name value" / "--flag" reader: Take("--x") consumes a value, Flag("--y") a switch.
class Args {
 public:
  Args(int argc, char** argv) : args_(argv + 1, argv + argc), used_(args_.size(), false) {}

  bool Has(char const* name) const {
    for (size_t i = 0; i < args_.size(); ++i) {
      if (!used_[i] && args_[i] == name) return true;
    }
    return false;
  }
  bool Flag(char const* name) {
    for (size_t i = 0; i < args_.size(); ++i) {
      if (!used_[i] && args_[i] == name) {
        used_[i] = true;
        return true;
      }
    }
    return false;
  }
  std::string Take(char const* name, std::string const& fallback) {
    for (size_t i = 0; i + 1 < args_.size(); ++i) {
      if (!used_[i] && args_[i] == name) {
        used_[i] = used_[i + 1] = true;
        return args_[i + 1];
      }
    }
    return fallback;
  }
  long Number(char const* name, long fallback) {
    std::string v = Take(name, "");
    if (v.empty()) return fallback;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    if (*end != '\0') Fail(std::string("not a number for ") + name + ": " + v);
    return n;
  }
  // A count given as a whole number or as "auto", which answers autoValue; absent, 1. Anything else
  // ends the program.
  long CountOrAuto(char const* name, long autoValue) {
    std::string v = Take(name, "1");
    if (v == "auto") return autoValue;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0') Fail(std::string("not a number or auto for ") + name + ": " + v);
    return n;
  }
  double Real(char const* name, double fallback) {
    std::string v = Take(name, "");
    if (v.empty()) return fallback;
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    if (*end != '\0') Fail(std::string("not a number for ") + name + ": " + v);
    return d;
  }
  // The endpoint from "--unix PATH" or "--tcp PORT"; exits when neither (or both) is given.
  Endpoint TakeEndpoint() {
    std::string path = Take("--unix", "");
    long port = Number("--tcp", 0);
    if (path.empty() == (port == 0)) Fail("give exactly one of --unix PATH or --tcp PORT");
    if (port < 0 || port > 65535) Fail("port out of range");
    Endpoint ep;
    ep.unix_domain = !path.empty();
    ep.path = path;
    ep.port = static_cast<int>(port);
    return ep;
  }
  // Arguments after "--", unconsumed.
  std::vector<std::string> Rest() {
    std::vector<std::string> rest;
    for (size_t i = 0; i < args_.size(); ++i) {
      if (!used_[i] && args_[i] == "--") {
        for (size_t j = i + 1; j < args_.size(); ++j) {
          rest.push_back(args_[j]);
          used_[j] = true;
        }
        used_[i] = true;
        break;
      }
    }
    return rest;
  }
  // Call after every Take/Flag: an unknown argument is a mistake worth stopping for.
  void RejectUnknown() {
    for (size_t i = 0; i < args_.size(); ++i) {
      if (!used_[i]) Fail("unknown argument: " + args_[i]);
    }
  }
  [[noreturn]] static void Fail(std::string const& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(2);
  }

 private:
  std::vector<std::string> args_;
  std::vector<bool> used_;
};

// "unix:PATH" or "tcp:HOST:PORT" (the harness's addresses; TCP always on 127.0.0.1) as an Endpoint;
// anything else ends the program with a usage message.
inline Endpoint ParseListen(std::string const& listen) {
  Endpoint ep;
  if (listen.rfind("unix:", 0) == 0) {
    ep.path = listen.substr(5);
  } else if (listen.rfind("tcp:", 0) == 0) {
    ep.unix_domain = false;
    ep.port = std::atoi(listen.substr(listen.rfind(':') + 1).c_str());
  } else {
    Args::Fail("--listen unix:PATH or tcp:HOST:PORT");
  }
  return ep;
}

// The options of the hand-written floors: --listen (as ParseListen takes it), --workers N (1..1024,
// default 2) and --timeouts S (seconds, 0 = none, the default). A bad value ends the program.
struct FloorOptions {
  std::string listen;
  long workers = 2;
  long timeouts = 0;
};

inline FloorOptions TakeFloorOptions(Args& args) {
  FloorOptions o;
  o.listen = args.Take("--listen", "");
  o.workers = args.Number("--workers", 2);
  o.timeouts = args.Number("--timeouts", 0);
  if (o.workers < 1 || o.workers > 1024) Args::Fail("--workers must be 1..1024");
  if (o.timeouts < 0) Args::Fail("--timeouts must be 0 or more seconds");
  return o;
}

// SIGPIPE ignored, SIGTERM and SIGINT blocked in the calling thread and so in every thread it starts
// afterwards; the answer is that set, for sigwait on one thread. `previous` (if given) gets the mask
// before. Call before any other thread starts.
inline sigset_t BlockStopSignals(sigset_t* previous = nullptr) {
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, previous);
  return stop;
}

}  // namespace bench

#endif  // ZANTDAEMON_BENCH_COMMON_H

// The reference servers' task, shared by hello_server and handoff_pool: read "GET /hello.txt HTTP/1.x" up
// to the blank line, write a fixed 102-byte reply. The server around it closes the connection.
#ifndef ZANTDAEMON_BENCH_HELLO_TASK_H
#define ZANTDAEMON_BENCH_HELLO_TASK_H

#include <errno.h>
#include <unistd.h>

#include "bench_common.h"

namespace bench {

inline constexpr char kReply[] =
    "HTTP/1.0 200 OK\r\n"
    "Server: raw\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 6\r\n"
    "Connection: close\r\n"
    "\r\n"
    "hello\n";

// The task of every reference server: read until "\r\n\r\n" (at most 64 KiB), write the reply. The
// server around it closes the connection.
inline void ServeHello(int fd) {
  char buf[4096];
  unsigned tail = 0;
  size_t total = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    total += static_cast<size_t>(n);
    bool end = false;
    for (ssize_t i = 0; i < n && !end; ++i) {
      tail = (tail << 8) | static_cast<unsigned char>(buf[i]);
      end = tail == 0x0d0a0d0aU;
    }
    if (end) break;
    if (total > 65536) return;
  }
  WriteAll(fd, kReply, sizeof kReply - 1);
}

}  // namespace bench

#endif  // ZANTDAEMON_BENCH_HELLO_TASK_H

// The configured listen backlog and net.core.somaxconn.
#include "core/listen_backlog.h"

#include <climits>
#include <fstream>

namespace zantdaemon {
namespace io {

// Turns the configured backlog into an int that listen(2) can take, so 0 becomes 1024 and
// 3000000000 becomes INT_MAX, and separately reads the kernel's ceiling from /proc, -1 meaning
// unreadable.
int ListenBacklog(DaemonConfig const& config) {
  unsigned long const configured = config.GetListenBacklog();
  if (configured == 0) return kDefaultListenBacklog;
  return configured > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(configured);
}

long KernelListenBacklogLimit() {
  std::ifstream file("/proc/sys/net/core/somaxconn");
  long limit = -1;
  if (!(file >> limit)) return -1;
  return limit;
}

}  // namespace io
}  // namespace zantdaemon

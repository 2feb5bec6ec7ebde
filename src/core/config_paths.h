// The file paths of a configuration made absolute against the working directory of the moment. A daemon
// does this when it is set up, before a detach changes the working directory to "/": a relative sock_path
// or pid_path then means what it meant where the daemon was started.
#ifndef ZANTDAEMON_INTERNAL_CONFIG_PATHS_H
#define ZANTDAEMON_INTERNAL_CONFIG_PATHS_H

#include <string>

#include "daemon_config.h"

namespace zantdaemon {
namespace config {

// path prefixed with the working directory when it is relative; an empty or absolute path unchanged, and
// a relative one too when the working directory cannot be read. Any thread; errno is kept.
std::string AbsolutePath(std::string const& path);

// A copy of config whose sock_path, pid_path and status_path are absolute (AbsolutePath).
DaemonConfig WithAbsolutePaths(DaemonConfig const& config);

}  // namespace config
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_CONFIG_PATHS_H

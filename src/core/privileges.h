// Privileges and limits from the configuration, for both server models: the resource limits and
// no_new_privs set at the start, the owner of the unix socket file set at bind, and the drop to `user`
// and `group` once the listening socket, the status socket and the pid file exist, before any worker.
//
// Order of a start (each model calls these at its own place, docs/architecture.md):
//   1. ApplyStartLimits, before the detach and the pid file and before the library starts a thread:
//      rlimit_nofile, rlimit_core, rlimit_nproc (raised hard limits need root, so they come before the drop),
//      then PR_SET_NO_NEW_PRIVS (a per-thread flag: every thread and process made later inherits it).
//   2. ApplySocketOwner, after the bind and before the listen (socket_setup.cpp): sock_owner and
//      sock_group, defaulting to user and group.
//   3. DropPrivileges, after the status socket and before the first worker: first every file the daemon
//      must remove at its stop is checked removable by the new ids (its directory writable for them, every
//      directory above it passable, and in a sticky directory theirs), before any id changes, so that a
//      refusal can still clean up as root: a daemon that could not clean up after itself does not start. Then
//      those files are handed to the user (lchown; not the socket file, which has its owner from the bind),
//      then the supplementary groups (those of the user's entry in the group database, or none when only
//      `group` is set or the user has no entry), the group, the user, in that order; regaining root must then
//      fail; last, a process that changed credentials stays undumpable unless rlimit_core allows core files
//      (PR_SET_DUMPABLE).
//
// Each failure is logged in the error form with a line that names the key and the value, and the start
// is refused. A process that is not root and already runs with the configured ids passes the drop.
// Names are resolved through the system's user and group databases (getpwnam_r, getgrnam_r), numbers are
// taken as ids; a numeric user without a database entry needs `group`.
//
// Call these from the thread that starts the server; DropPrivileges changes the ids of every thread of
// the process (the C library's set*id calls do).
#ifndef ZANTDAEMON_INTERNAL_PRIVILEGES_H
#define ZANTDAEMON_INTERNAL_PRIVILEGES_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "daemon_config.h"
#include "server_status.h"

namespace zantdaemon {
namespace privileges {

// What the drop will do, resolved from user and group.
struct DropPlan {
  bool changesUser = false;   // `user` is set
  bool changesGroup = false;  // `user` or `group` is set
  uid_t uid = 0;
  gid_t gid = 0;
  std::string userName;       // the user's database name; empty without an entry
  std::string groupName;      // the group's database name; empty without an entry
  std::vector<gid_t> groups;  // the supplementary groups to set
};

// A file the daemon removes at its stop, with the key that names it (for the messages). The drop hands
// it to the user unless it keeps the owner it has (the unix socket's, set at bind by sock_owner).
struct OwnedFile {
  char const* key;
  std::string path;
  bool keepsOwner = false;
};

// Resolves user and group; false with error naming the key and value when a name does not resolve.
bool PlanDrop(DaemonConfig const& config, DropPlan& plan, std::string& error);
// The owner and group sock_owner and sock_group (or user and group) give the socket file; (uid_t)-1 and
// (gid_t)-1 leave the creator's. False with error as above.
bool PlanSocketOwner(DaemonConfig const& config, uid_t& uid, gid_t& gid, std::string& error);

// The configuration errors of these keys (names that do not resolve), for config::CheckConfig.
std::vector<std::string> ConfigErrors(DaemonConfig const& config);
// What a start would do with these keys, one line each (empty when none is set), for zantdaemon-check.
std::vector<std::string> DescribeStart(DaemonConfig const& config);

// Step 1 above. False after the logged error.
bool ApplyStartLimits(DaemonConfig const& config);
// Step 2: lchown of the just-bound socket file at path. True when nothing is configured or it worked;
// false after "Failed to chown" and the line naming the path.
bool ApplySocketOwner(DaemonConfig const& config, std::string const& path);
// Step 3. False after "Failed to drop privileges" and the line naming why.
bool DropPrivileges(DaemonConfig const& config, std::vector<OwnedFile> const& filesToRemove);

// This process's effective ids, groups, flags and limits, for the status snapshot.
ProcessCredentials CurrentCredentials();

}  // namespace privileges
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_PRIVILEGES_H

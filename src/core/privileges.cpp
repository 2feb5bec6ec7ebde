// Privileges and limits from the configuration: resolution, the start's limits, the socket owner, the drop.
#include "core/privileges.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/log.h"

namespace zantdaemon {
namespace privileges {

namespace {

// The all-ones id tells lchown to leave that owner or group alone. PlanSocketOwner therefore
// returns it for "nothing configured", and the callers can hand its result straight to lchown.
constexpr uid_t kNoUid = static_cast<uid_t>(-1);
constexpr gid_t kNoGid = static_cast<gid_t>(-1);

std::string Quoted(std::string const& text) {
  return "\"" + text + "\"";
}

// Digits only, so a sign or a space that stoul would accept is refused before the conversion. Ten
// digits are enough for the largest id: "4294967294" passes, "4294967295" fails the last
// comparison. When the result is false, id may be untouched or out of range, so callers use it
// only after true.
bool IsNumeric(std::string const& text, unsigned long& id) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  id = std::stoul(text);
  return id < 0xffffffffUL;  // (uid_t)-1 means "unchanged" to the set*id calls
}

// The database entry of a user, by name or (without a name entry) by number.
struct UserEntry {
  bool found = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

// Searches by id when byId is set and by text otherwise; the other argument is ignored. A lookup
// that fails with an error looks the same to the caller as a missing entry: found stays false.
UserEntry LookUpUser(std::string const& text, bool byId, uid_t id) {
  UserEntry entry;
  struct passwd pw;
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  int const rc = byId ? getpwuid_r(id, &pw, buffer.data(), buffer.size(), &result)
                      : getpwnam_r(text.c_str(), &pw, buffer.data(), buffer.size(), &result);
  if (rc != 0 || result == nullptr) return entry;
  entry.found = true;
  entry.uid = pw.pw_uid;
  entry.gid = pw.pw_gid;
  // The strings in pw point into the local buffer, so the name has to be copied before returning.
  entry.name = pw.pw_name;
  return entry;
}

// Works like LookUpUser for groups. gid and name are written only on success, so a caller may pass
// the same variable as id and gid and still have its number after a failed lookup.
bool LookUpGroup(std::string const& text, bool byId, gid_t id, gid_t& gid, std::string& name) {
  struct group gr;
  struct group* result = nullptr;
  std::vector<char> buffer(65536);
  int const rc = byId ? getgrgid_r(id, &gr, buffer.data(), buffer.size(), &result)
                      : getgrnam_r(text.c_str(), &gr, buffer.data(), buffer.size(), &result);
  if (rc != 0 || result == nullptr) return false;
  gid = gr.gr_gid;
  name = gr.gr_name;
  return true;
}

// A user given by key: its uid, and its primary group and name when the database has an entry.
bool ResolveUser(char const* key, std::string const& text, UserEntry& user, std::string& error) {
  unsigned long id = 0;
  bool const numeric = IsNumeric(text, id);
  // The name lookup comes first even for digits, so a user literally named "1000" wins over uid
  // 1000. Only when no such name exists is the text taken as an id.
  user = LookUpUser(text, false, 0);
  if (!user.found && numeric) {
    user = LookUpUser(text, true, static_cast<uid_t>(id));
    if (!user.found) user.uid = static_cast<uid_t>(id);  // a bare number: no entry, no primary group
    return true;
  }
  if (!user.found) {
    error = std::string(key) + " " + Quoted(text) + " is no user of this system (neither a name in the user database nor a number)";
    return false;
  }
  return true;
}

bool ResolveGroup(char const* key, std::string const& text, gid_t& gid, std::string& name, std::string& error) {
  unsigned long id = 0;
  bool const numeric = IsNumeric(text, id);
  // Same precedence as in ResolveUser: a group name made of digits beats the number. A bare number
  // without an entry is still accepted, with an empty name, because a gid alone is enough for the
  // drop.
  if (LookUpGroup(text, false, 0, gid, name)) return true;
  if (numeric) {
    gid = static_cast<gid_t>(id);
    if (!LookUpGroup(text, true, gid, gid, name)) name.clear();
    return true;
  }
  error = std::string(key) + " " + Quoted(text) + " is no group of this system (neither a name in the group database nor a number)";
  return false;
}

// The supplementary groups of a user's database entry (what initgroups would set), primary group included.
std::vector<gid_t> GroupsOf(std::string const& name, gid_t primary) {
  // The first try has room for 32 groups. When that is too small, getgrouplist returns -1 and
  // stores the number needed in count, so the buffer grows to that plus 32 spare and the call is
  // repeated. With 40 groups the second try offers 72 entries, and the final resize trims the
  // vector to 40.
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  while (getgrouplist(name.c_str(), primary, groups.data(), &count) == -1) {
    groups.resize(static_cast<size_t>(count) + 32);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(count));
  return groups;
}

// One row per configurable limit. The get member pointer lets DescribeStart and ApplyStartLimits
// read each setting in a loop, and CurrentCredentials reports the same rows, so a row added to
// kLimits reaches all three.
struct LimitKey {
  char const* key;
  char const* name;
  char const* resourceName;
  int resource;
  long long (DaemonConfig::*get)() const;
};

constexpr LimitKey kLimits[] = {
    {"rlimit_nofile", "nofile", "RLIMIT_NOFILE", RLIMIT_NOFILE, &DaemonConfig::GetRlimitNofile},
    {"rlimit_core", "core", "RLIMIT_CORE", RLIMIT_CORE, &DaemonConfig::GetRlimitCore},
    {"rlimit_nproc", "nproc", "RLIMIT_NPROC", RLIMIT_NPROC, &DaemonConfig::GetRlimitNproc},
};

// The caller must have skipped kLimitNotSet already; here only the unlimited marker is translated
// and any other value is cast as it stands.
rlim_t LimitOf(long long configured) {
  return configured == DaemonConfig::kLimitUnlimited ? RLIM_INFINITY : static_cast<rlim_t>(configured);
}

std::string LimitText(rlim_t value) {
  return value == RLIM_INFINITY ? "unlimited" : std::to_string(static_cast<unsigned long long>(value));
}

// With only a group configured the user part is left out, since the uid stays as it is. A uid of
// 1000 without an entry and gid 1000 gives "user (no entry) (uid 1000), group (no entry) (gid
// 1000), supplementary groups none".
std::string IdsText(DropPlan const& plan) {
  std::string text;
  if (plan.changesUser) {
    text = "user " + (plan.userName.empty() ? std::string("(no entry)") : plan.userName) + " (uid " +
           std::to_string(plan.uid) + "), ";
  }
  text += "group " + (plan.groupName.empty() ? std::string("(no entry)") : plan.groupName) + " (gid " +
          std::to_string(plan.gid) + "), supplementary groups ";
  if (plan.groups.empty()) return text + "none";
  for (size_t i = 0; i < plan.groups.size(); ++i) text += (i == 0 ? "" : ",") + std::to_string(plan.groups[i]);
  return text;
}

// The specified message, then the line that says why; errno kept for the first.
bool Refuse(char const* message, std::string const& why) {
  // Logging the first line may change errno, so it is saved and put back for whoever reads it
  // next. Callers set errno to 0 first when no system call caused the refusal, so that a stale
  // value is not kept. The result is always false, which lets them write "return Refuse(...)".
  int const error = errno;
  ZD_LOG_ERROR("%s", message);
  errno = error;
  ZD_LOG_PLAIN(LOG_ERR, "%s", why.c_str());
  return false;
}

std::string SystemError(char const* call, int error) {
  return std::string(call) + ": " + strerror(error);
}

std::string ModeText(mode_t mode) {
  char text[8];
  // The mask drops the file type bits and keeps the set-id and sticky bits, so a sticky directory
  // shows as "1777".
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// "/run/a.pid" gives "/run", "/a.pid" gives "/" rather than an empty string, and a bare "a.pid"
// gives ".", the working directory.
std::string DirectoryOf(std::string const& path) {
  size_t const slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the ids of plan have the permissions `bits` (S_IWOTH | S_IXOTH, say) on a directory, by its
// permission bits as the kernel decides without access control lists: the owner's, the group's, or
// everyone else's.
bool MayUse(DropPlan const& plan, uid_t uid, struct stat const& dir, mode_t bits) {
  if (uid == 0) return true;
  // Only one class of bits counts, the first that matches. An owner is judged by the owner bits
  // even if the group bits would allow more. For write and pass (3), mode 0750 lets the owner in
  // (7 & 3 is 3) but not a group member (5 & 3 is 1).
  if (dir.st_uid == uid) return ((dir.st_mode >> 6) & bits) == bits;
  // Membership is tested against the planned gid and supplementary groups, not those of the
  // running process, which still has its old ids at this point.
  bool inGroup = dir.st_gid == plan.gid;
  for (gid_t group : plan.groups) inGroup = inGroup || dir.st_gid == group;
  if (inGroup) return ((dir.st_mode >> 3) & bits) == bits;
  return (dir.st_mode & bits) == bits;
}

// The first directory above `directory` that the ids of plan cannot pass through; empty when none.
std::string BlockedAncestor(DropPlan const& plan, uid_t uid, std::string directory) {
  // The given directory itself is not tested here; CheckRemovable does that with the stricter
  // write and pass bits. For "/run/zant" the loop tests "/run", then "/", and stops. Ancestors
  // need only the pass bit, because nothing is written in them.
  while (directory != "/" && directory != ".") {
    directory = directory.substr(0, directory.rfind('/'));
    if (directory.empty()) directory = "/";
    struct stat info;
    if (stat(directory.c_str(), &info) == 0 && !MayUse(plan, uid, info, S_IXOTH)) return directory;
  }
  return std::string();
}

// Before the drop: could the new ids unlink the file at the stop? The file itself is handed to the user
// (so a sticky directory lets it go); its directory must let the new ids write.
bool CheckRemovable(DropPlan const& plan, OwnedFile const& file, std::string& why) {
  // With only a group configured the uid does not change, so the current effective uid is the one
  // that will remove the file.
  uid_t const uid = plan.changesUser ? plan.uid : geteuid();
  std::string const directory = DirectoryOf(file.path);
  struct stat dir;
  if (stat(directory.c_str(), &dir) != 0) {
    why = std::string(file.key) + " " + Quoted(file.path) + ": directory " + Quoted(directory) + ": " + strerror(errno);
    return false;
  }
  std::string const blocked = BlockedAncestor(plan, uid, directory);
  if (!blocked.empty()) {
    why = std::string(file.key) + " " + Quoted(file.path) + " could not be removed at the stop: uid " +
          std::to_string(uid) + ", gid " + std::to_string(plan.gid) + " may not pass through " + Quoted(blocked) +
          " (its mode is too narrow)";
    return false;
  }
  // Unlinking changes the directory, not the file, so write and pass permission on the directory
  // decide and the file's own mode plays no part.
  if (!MayUse(plan, uid, dir, S_IWOTH | S_IXOTH)) {
    why = std::string(file.key) + " " + Quoted(file.path) + " could not be removed at the stop: its directory " +
          Quoted(directory) + " (owner " + std::to_string(dir.st_uid) + ", group " + std::to_string(dir.st_gid) +
          ", mode " + ModeText(dir.st_mode) + ") is not writable for uid " + std::to_string(uid) + ", gid " +
          std::to_string(plan.gid) + " (give the user a directory of its own for the daemon's files)";
    return false;
  }
  struct stat info;
  // A file that is handed over will belong to uid by the time of the stop, so its present owner
  // does not matter. One that keeps its owner is looked up, with lstat so that a symbolic link is
  // not followed. Example: in a root-owned directory of mode 1777, a socket owned by uid 1000 is
  // refused for a drop to uid 1001, while a pid file passes.
  uid_t const owner = file.keepsOwner && lstat(file.path.c_str(), &info) == 0 ? info.st_uid : uid;
  if ((dir.st_mode & S_ISVTX) != 0 && owner != uid && dir.st_uid != uid) {
    why = std::string(file.key) + " " + Quoted(file.path) + " could not be removed at the stop: in the sticky directory " +
          Quoted(directory) + " only its owner (uid " + std::to_string(owner) + ") may remove it, not uid " +
          std::to_string(uid);
    return false;
  }
  return true;
}

// After the drop: a process that is not root must not get root back.
bool RootIsGone(DropPlan const& plan, std::string& why) {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  // Real, effective and saved ids are all compared, because a saved id left at 0 would be enough
  // to switch back to root.
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) {
    why = SystemError("getresuid", errno);
    return false;
  }
  if (plan.changesUser && (ruid != plan.uid || euid != plan.uid || suid != plan.uid)) {
    why = "the user ids are " + std::to_string(ruid) + "/" + std::to_string(euid) + "/" + std::to_string(suid) +
          " after the drop, not " + std::to_string(plan.uid);
    return false;
  }
  if (rgid != plan.gid || egid != plan.gid || sgid != plan.gid) {
    why = "the group ids are " + std::to_string(rgid) + "/" + std::to_string(egid) + "/" + std::to_string(sgid) +
          " after the drop, not " + std::to_string(plan.gid);
    return false;
  }
  // The attempts below make sense only after a change to a user other than root: a process that
  // stays root could take id 0 at any time, and the calls would succeed.
  if (!plan.changesUser || plan.uid == 0) return true;
  // Here success is the failure: these calls are expected to be denied. If one succeeds, the
  // process has id 0 again, so the caller must refuse the start and not go on.
  if (setuid(0) == 0 || seteuid(0) == 0) {
    why = "root could be regained after the drop to uid " + std::to_string(plan.uid);
    return false;
  }
  // Skipped for a planned gid of 0, where setting group 0 again is legitimate.
  if (plan.gid != 0 && (setgid(0) == 0 || setegid(0) == 0)) {
    why = "group 0 could be regained after the drop to gid " + std::to_string(plan.gid);
    return false;
  }
  // The denied calls above left an error in errno that is the wanted outcome, so it is cleared.
  errno = 0;
  return true;
}

}  // namespace

// Only reads the configuration and the databases and changes nothing in the process, so it can be
// run repeatedly: by the checks, for the socket owner and for the drop itself. The plan is reset
// first, so nothing from an earlier call survives; after false it may be partly filled.
bool PlanDrop(DaemonConfig const& config, DropPlan& plan, std::string& error) {
  plan = DropPlan();
  std::string const user = config.GetUser();
  std::string const group = config.GetGroup();
  UserEntry entry;
  if (!user.empty()) {
    if (!ResolveUser("user", user, entry, error)) return false;
    plan.changesUser = true;
    plan.uid = entry.uid;
    plan.userName = entry.name;
  }
  if (!group.empty()) {
    if (!ResolveGroup("group", group, plan.gid, plan.groupName, error)) return false;
    plan.changesGroup = true;
  } else if (plan.changesUser) {
    // Without a configured group the primary group has to come from the user's entry. A bare
    // number such as 4242 with no entry has none, and going on would leave gid at its default of
    // 0, root's group.
    if (!entry.found) {
      error = "user " + Quoted(user) + " has no entry in the user database, hence no group: set \"group\" too";
      return false;
    }
    plan.changesGroup = true;
    plan.gid = entry.gid;
    // The lookup is only for the name in messages. A primary gid missing from the group database
    // is still used, with an empty name.
    if (!LookUpGroup("", true, plan.gid, plan.gid, plan.groupName)) plan.groupName.clear();
  }
  // initgroups of the user's entry; none for a bare number or a change of the group alone.
  if (plan.changesUser && entry.found) plan.groups = GroupsOf(entry.name, plan.gid);
  return true;
}

bool PlanSocketOwner(DaemonConfig const& config, uid_t& uid, gid_t& gid, std::string& error) {
  // Both results start as "unchanged", and each is replaced on its own: sock_owner or user for the
  // uid, sock_group or group for the gid.
  uid = kNoUid;
  gid = kNoGid;
  std::string const owner = config.GetSockOwner();
  std::string const group = config.GetSockGroup();
  if (!owner.empty()) {
    UserEntry entry;
    if (!ResolveUser("sock_owner", owner, entry, error)) return false;
    uid = entry.uid;
  }
  if (!group.empty()) {
    std::string name;
    if (!ResolveGroup("sock_group", group, gid, name, error)) return false;
  }
  // Unset: the file is the user's, as if the daemon had bound it after its drop.
  if (owner.empty() || group.empty()) {
    DropPlan plan;
    // Reached only when at least one of the two socket keys is unset. With both set, user and
    // group are not resolved here, so an error in them does not fail this call.
    if (!PlanDrop(config, plan, error)) return false;
    if (owner.empty() && plan.changesUser) uid = plan.uid;
    if (group.empty() && plan.changesGroup) gid = plan.gid;
  }
  return true;
}

std::vector<std::string> ConfigErrors(DaemonConfig const& config) {
  std::vector<std::string> errors;
  std::string error;
  DropPlan plan;
  if (!PlanDrop(config, plan, error)) errors.push_back(error);
  error.clear();
  uid_t uid;
  gid_t gid;
  // PlanSocketOwner falls back to PlanDrop, so a bad user name would come up twice with the same
  // text; the search keeps a single copy. A bad sock_owner has a different text and is added as a
  // second error.
  if (!PlanSocketOwner(config, uid, gid, error) && std::find(errors.begin(), errors.end(), error) == errors.end())
    errors.push_back(error);
  return errors;
}

std::vector<std::string> DescribeStart(DaemonConfig const& config) {
  std::vector<std::string> lines;
  for (LimitKey const& limit : kLimits) {
    long long const value = (config.*limit.get)();
    if (value == DaemonConfig::kLimitNotSet) continue;
    struct rlimit now;
    getrlimit(limit.resource, &now);
    rlim_t const wanted = LimitOf(value);
    std::string line = limit.key + std::string(": ") + limit.resourceName + " " + LimitText(wanted) +
                       " (here now: soft " + LimitText(now.rlim_cur) + ", hard " + LimitText(now.rlim_max) + ")";
    // RLIM_INFINITY is the largest rlim_t on Linux, so the plain comparison also catches a wish
    // for "unlimited" under a finite hard limit.
    if (wanted > now.rlim_max) line += ", above the hard limit: raising it needs CAP_SYS_RESOURCE (root, as a rule)";
    lines.push_back(line);
  }
  if (config.GetNoNewPrivs()) lines.push_back("no_new_privs: PR_SET_NO_NEW_PRIVS at the start");
  DropPlan plan;
  std::string error;
  // A plan that does not resolve adds no line here; ConfigErrors is the function that reports it.
  if (PlanDrop(config, plan, error) && plan.changesGroup) {
    lines.push_back("after the sockets and the pid file exist, serve as " + IdsText(plan) +
                    (config.GetRlimitCore() > 0 || config.GetRlimitCore() == DaemonConfig::kLimitUnlimited
                         ? "; stays dumpable (rlimit_core)"
                         : "; no core dumps after the drop"));
    // A process that already has the planned ids needs no root, matching the early return in
    // DropPrivileges.
    if (geteuid() != 0 && (geteuid() != plan.uid || getegid() != plan.gid))
      lines.push_back("the drop needs a start as root (this check runs as uid " + std::to_string(geteuid()) + ")");
  }
  uid_t uid;
  gid_t gid;
  // The socket file exists only for the "domain" type, and with both ids unchanged there is
  // nothing to tell.
  if (config.GetSockType() == "domain" && PlanSocketOwner(config, uid, gid, error) && (uid != kNoUid || gid != kNoGid)) {
    lines.push_back("sock_path owner " + (uid == kNoUid ? std::string("unchanged") : std::to_string(uid)) +
                    ", group " + (gid == kNoGid ? std::string("unchanged") : std::to_string(gid)) + " at bind");
  }
  return lines;
}

bool ApplyStartLimits(DaemonConfig const& config) {
  for (LimitKey const& limit : kLimits) {
    long long const value = (config.*limit.get)();
    // An unset key leaves the inherited limit alone, soft and hard.
    if (value == DaemonConfig::kLimitNotSet) continue;
    struct rlimit now;
    if (getrlimit(limit.resource, &now) != 0) return Refuse("Failed to set resource limit", SystemError("getrlimit", errno));
    rlim_t const wanted = LimitOf(value);
    // Soft and hard: the configured value is what the daemon and its workers get, and keep.
    struct rlimit const set = {wanted, wanted > now.rlim_max ? wanted : now.rlim_max};
    if (setrlimit(limit.resource, &set) != 0) {
      // Saved at once, because building the message may change errno, and restored before Refuse
      // reads it.
      int const error = errno;
      std::string why = std::string(limit.key) + " " + LimitText(wanted) + ": " + SystemError("setrlimit", error);
      if (wanted > now.rlim_max) {
        why += " (the hard limit is " + LimitText(now.rlim_max) + "; raising it needs CAP_SYS_RESOURCE";
        why += limit.resource == RLIMIT_NOFILE ? ", and no more than /proc/sys/fs/nr_open)" : ")";
      }
      errno = error;
      return Refuse("Failed to set resource limit", why);
    }
  }
  if (config.GetNoNewPrivs() && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return Refuse("Failed to set no_new_privs", SystemError("prctl(PR_SET_NO_NEW_PRIVS)", errno));
  errno = 0;
  return true;
}

bool ApplySocketOwner(DaemonConfig const& config, std::string const& path) {
  uid_t uid;
  gid_t gid;
  std::string error;
  if (!PlanSocketOwner(config, uid, gid, error)) {
    errno = 0;
    return Refuse("Failed to chown", "sock_path " + Quoted(path) + ": " + error);
  }
  // Nothing configured: the file keeps the owner it got at bind, without a call to lchown.
  if (uid == kNoUid && gid == kNoGid) return true;
  // lchown acts on the path itself and does not follow a symbolic link. An id left at "unchanged"
  // is passed through, so only the configured half changes.
  if (lchown(path.c_str(), uid, gid) != 0) {
    return Refuse("Failed to chown", "sock_path " + Quoted(path) + " to uid " + std::to_string(static_cast<long>(uid)) +
                                         ", gid " + std::to_string(static_cast<long>(gid)) + ": " +
                                         SystemError("lchown", errno));
  }
  return true;
}

bool DropPrivileges(DaemonConfig const& config, std::vector<OwnedFile> const& filesToRemove) {
  DropPlan plan;
  std::string error;
  if (!PlanDrop(config, plan, error)) {
    errno = 0;
    return Refuse("Failed to drop privileges", error);
  }
  // PlanDrop sets changesGroup whenever user or group is configured, so false means that neither
  // is and there is nothing to drop.
  if (!plan.changesGroup) return true;
  // Real and effective ids must both match the plan. With only a group configured, the uid is
  // compared with itself, so just the gids and the equality of real and effective uid decide.
  bool const already = getuid() == (plan.changesUser ? plan.uid : getuid()) && geteuid() == getuid() &&
                       getgid() == plan.gid && getegid() == plan.gid;
  // Root does not take this shortcut even when its ids match: its supplementary groups still have
  // to be set and the checks below still have to run.
  if (geteuid() != 0 && already) {
    ZD_LOG_INFO("Already serving as %s", IdsText(plan).c_str());
    return true;
  }
  // Each file the stop removes must stay removable: checked before anything changed, so that a refusal
  // can still clean up as root. Then handed over: in a sticky directory only the file's owner may remove it.
  std::string why;
  for (OwnedFile const& file : filesToRemove) {
    if (!CheckRemovable(plan, file, why)) {
      errno = 0;
      return Refuse("Failed to drop privileges", why);
    }
  }
  // A second loop, so that no file changes hands until every one of them has passed the check.
  for (OwnedFile const& file : filesToRemove) {
    if (file.keepsOwner) continue;
    if (lchown(file.path.c_str(), plan.changesUser ? plan.uid : kNoUid, plan.gid) != 0)
      return Refuse("Failed to drop privileges", std::string(file.key) + " " + Quoted(file.path) + ": " +
                                                     SystemError("lchown", errno));
  }
  // Must come before the ids change, since setting groups needs a privilege that leaving root
  // gives up. An empty list clears the groups inherited from root, which would otherwise stay with
  // the process.
  if (setgroups(plan.groups.size(), plan.groups.empty() ? nullptr : plan.groups.data()) != 0)
    return Refuse("Failed to drop privileges", "user " + Quoted(config.GetUser()) + ": " + SystemError("setgroups", errno));
  // The group goes before the user for the same reason: after setresuid the process could no
  // longer change its gid. Setting all three ids leaves no saved id to return to.
  if (setresgid(plan.gid, plan.gid, plan.gid) != 0)
    return Refuse("Failed to drop privileges", "group " + Quoted(config.GetGroup().empty() ? config.GetUser() : config.GetGroup()) +
                                                   ": " + SystemError("setresgid", errno));
  if (plan.changesUser && setresuid(plan.uid, plan.uid, plan.uid) != 0)
    return Refuse("Failed to drop privileges", "user " + Quoted(config.GetUser()) + ": " + SystemError("setresuid", errno));
  if (!RootIsGone(plan, why)) {
    errno = 0;
    return Refuse("Failed to drop privileges", why);
  }
  // Changed credentials leave the process undumpable (a core could hold what root read); rlimit_core
  // asks for core files, and only then is that undone.
  long long const core = config.GetRlimitCore();
  // A value of 0 forbids core files and counts as not wanted, as does an unset key; only a
  // positive size or unlimited makes the process dumpable again.
  bool const wantsCores = core == DaemonConfig::kLimitUnlimited || core > 0;
  if (prctl(PR_SET_DUMPABLE, wantsCores ? 1 : 0, 0, 0, 0) != 0)
    return Refuse("Failed to drop privileges", SystemError("prctl(PR_SET_DUMPABLE)", errno));
  errno = 0;
  ZD_LOG_INFO("Serving as %s", IdsText(plan).c_str());
  return true;
}

ProcessCredentials CurrentCredentials() {
  ProcessCredentials process;
  process.uid = static_cast<long>(geteuid());
  process.gid = static_cast<long>(getegid());
  // The first call only asks for the number of groups, the second fetches them. With none, the
  // second call is skipped, since a size of 0 would again mean "just count".
  int const count = getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
  int const got = count > 0 ? getgroups(count, groups.data()) : 0;
  for (int i = 0; i < got; ++i) process.groups.push_back(static_cast<long>(groups[static_cast<size_t>(i)]));
  process.noNewPrivs = prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
  // The kernel can also report 2, readable by root only, so the comparison is with 1 and not with
  // "non-zero".
  process.dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1;
  for (LimitKey const& limit : kLimits) {
    struct rlimit now;
    // A limit that cannot be read is left out of the snapshot rather than reported with a made-up
    // value.
    if (getrlimit(limit.resource, &now) != 0) continue;
    ResourceLimit entry;
    entry.name = limit.name;
    // RLIM_INFINITY is mapped to the snapshot's own marker, so readers of the status need not know
    // the platform's constant.
    entry.soft = now.rlim_cur == RLIM_INFINITY ? ResourceLimit::kUnlimited : static_cast<uint64_t>(now.rlim_cur);
    entry.hard = now.rlim_max == RLIM_INFINITY ? ResourceLimit::kUnlimited : static_cast<uint64_t>(now.rlim_max);
    process.limits.push_back(entry);
  }
  errno = 0;
  return process;
}

}  // namespace privileges
}  // namespace zantdaemon

// DaemonConfig: reading order, defaults and the raising of the upper bounds.
#include "daemon_config.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "internal/config_check.h"
#include "internal/config_paths.h"
#include "internal/errno_keeper.h"
#include "internal/log.h"
#include "internal/recycling.h"

namespace zantdaemon {

namespace {

// A real number outside what a number member may hold.
bool IsOutOfRange(Json::Value const& real) {
  // The value goes through its text form to a double. The range test is written as a negation so
  // that a NaN, which fails both comparisons, also counts as out of range; 1.5 is in range, 1e20
  // is not.
  double const d = std::strtod(real.toString().c_str(), nullptr);
  return !(d >= 0 && d <= 4294967295.0);
}

// Supplies the last words of the error messages. An integer that isUInt refuses, such as -1, is
// named with the permitted range, so that the message does not read as if a number had been the
// wrong kind.
char const* KindOf(Json::Value const& v) {
  switch (v.type()) {
    case Json::nullValue:
      return "null";
    case Json::intValue:
    case Json::uintValue:
      return v.isUInt() ? "a number" : "a number out of 0..4294967295";
    case Json::realValue:
      // The parser reads an integer beyond 64 bits (20 digits and more) as a real: too large, not fractional.
      return IsOutOfRange(v) ? "a number out of 0..4294967295" : "a number with a fraction";
    case Json::stringValue:
      return "a string";
    case Json::booleanValue:
      return "a boolean";
    case Json::arrayValue:
      return "an array";
    case Json::objectValue:
      return "an object";
  }
  return "a value of unknown kind";
}

// A member of another kind than its key reads: names the key, the kind it must have and the kind found.
struct KindError {
  // The complete message; Init copies it into error_ unchanged.
  std::string text;
};

// The member `key` of `object`, or `fallback` when it is missing, checked to be of the kind `accepts`
// answers. The conversions below would refuse the same members; checking first names the key.
Json::Value Member(Json::Value const& object, char const* key, Json::Value const& fallback,
                   bool (Json::Value::*accepts)() const, char const* expected) {
  // The fallback goes through the same test as a configured value, so a caller must pass one that
  // the test accepts.
  Json::Value member = object.get(key, fallback);
  if (!(member.*accepts)()) {
    // A number under "mode" gives: "mode" must be a string, not a number. The throw leaves the
    // reader and ends the whole reading in Init, not just this member.
    throw KindError{std::string("\"") + key + "\" must be " + expected + ", not " + KindOf(member)};
  }
  return member;
}

// The same for a kind no single Json::Value test names.
Json::Value Member(Json::Value const& object, char const* key, Json::Value const& fallback,
                   bool (*accepts)(Json::Value const&), char const* expected) {
  // Overload resolution picks this version when the test is a plain function such as IsStringList,
  // and the one above when it is a member function of Json::Value.
  Json::Value member = object.get(key, fallback);
  if (!accepts(member)) {
    throw KindError{std::string("\"") + key + "\" must be " + expected + ", not " + KindOf(member)};
  }
  return member;
}

// Checks the kind alone. Whether the text is a usable sock_type, mode or octal sock_mode is not
// decided during the reading.
std::string ReadString(Json::Value const& object, char const* key, char const* fallback) {
  return Member(object, key, Json::Value(fallback), &Json::Value::isString, "a string").asString();
}

// The result lies in 0..4294967295 whatever the key. A fallback taken from another member, as
// max_worker takes min_worker, meets this too because it was read by the same function.
unsigned long ReadNumber(Json::Value const& object, char const* key, unsigned long fallback) {
  return Member(object, key, Json::Value(fallback), &Json::Value::isUInt, "a whole number in 0..4294967295").asUInt();
}

bool ReadBool(Json::Value const& object, char const* key, bool fallback) {
  return Member(object, key, Json::Value(fallback), &Json::Value::isBool, "true or false").asBool();
}

// An empty array passes, since the loop finds no element to refuse; one element that is not a
// string refuses the whole list.
bool IsStringList(Json::Value const& v) {
  if (!v.isArray()) return false;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (!v[static_cast<int>(i)].isString()) return false;
  return true;
}

// A list of strings (successor_args); empty when missing.
std::vector<std::string> ReadStringList(Json::Value const& object, char const* key) {
  // A missing key and an explicit empty list both end as an empty vector here; Init records the
  // difference in successorArgsSet_.
  Json::Value const member = Member(object, key, Json::Value(Json::arrayValue), &IsStringList, "a list of strings");
  std::vector<std::string> items;
  for (std::size_t i = 0; i < member.size(); ++i) items.push_back(member[static_cast<int>(i)].asString());
  return items;
}

bool IsStringOrId(Json::Value const& v) {
  return v.isString() || v.isUInt();
}

// A user or group: a name, or a numeric id given as text ("65534") or as a number; "" when missing.
std::string ReadIdentity(Json::Value const& object, char const* key) {
  Json::Value const member = Member(object, key, Json::Value(""), &IsStringOrId, "a name or a whole number");
  // The number 65534 and the text "65534" give the same string, so users of the value handle one
  // form.
  return member.isString() ? member.asString() : std::to_string(member.asUInt());
}

// The word must match exactly: "Unlimited" or a number given as text, such as "1024", is refused.
bool IsLimitValue(Json::Value const& v) {
  return v.isUInt() || (v.isString() && v.asString() == "unlimited");
}

// A resource limit: kLimitNotSet when missing (the process keeps what it inherited), a number, or
// kLimitUnlimited for "unlimited".
long long ReadLimit(Json::Value const& object, char const* key) {
  // Missing is settled before Member is called, because the fallback passed below is a null and
  // stands for no limit value. A configured 0 goes on to be read as a real limit of 0.
  if (!object.isMember(key)) return DaemonConfig::kLimitNotSet;
  Json::Value const member = Member(object, key, Json::Value(), &IsLimitValue,
                                    "a whole number in 0..4294967295 or \"unlimited\"");
  // IsLimitValue has let through no other text than "unlimited", so being a string is enough to
  // decide.
  return member.isString() ? DaemonConfig::kLimitUnlimited : static_cast<long long>(member.asUInt());
}

// A size member: a whole number of bytes, or text in the size syntax (recycling::ParseSize: "64M").
uint64_t ReadSize(Json::Value const& object, char const* key) {
  Json::Value const member = object.get(key, Json::Value(0u));
  // A plain number is bytes and ends at 4294967295; a larger size has to be written as text for
  // ParseSize.
  if (member.isUInt()) return member.asUInt();
  uint64_t bytes = 0;
  if (member.isString() && recycling::ParseSize(member.asString(), bytes)) return bytes;
  // Text that ParseSize refused is quoted in the message, while a value of another kind is
  // described by KindOf.
  if (member.isString()) {
    throw KindError{std::string("\"") + key + "\" must be a size such as \"64M\" (bytes, or a number with K, M or G), not \"" +
                    member.asString() + "\""};
  }
  throw KindError{std::string("\"") + key + "\" must be a size (bytes, or text such as \"64M\"), not " + KindOf(member)};
}

// drain_delay: a whole number of seconds, or text of digits followed by "ms" or "s"; in milliseconds.
bool ParseDelayText(std::string const& text, unsigned long& ms) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // At most nine digits keep stoul from throwing for overflow and bound the number to 999999999,
  // which times 1000 still fits a 64-bit unsigned long. No digits at all would make stoul throw,
  // so that is refused here as well.
  if (digits == 0 || digits > 9) return false;
  unsigned long const number = std::stoul(text.substr(0, digits));
  // Everything after the digits must be the unit: "2s" gives 2000 and "500ms" gives 500, while "5"
  // leaves an empty unit and "1.5s" leaves ".5s", and both are refused.
  std::string const unit = text.substr(digits);
  if (unit == "ms") {
    ms = number;
  } else if (unit == "s") {
    ms = number * 1000;
  } else {
    return false;
  }
  return true;
}

unsigned long ReadDelayMs(Json::Value const& object, char const* key) {
  Json::Value const member = object.get(key, Json::Value(0u));
  // 4294967 seconds are 4294967000 ms, just below 2^32; one second more would pass it. A larger
  // number fails this test, is no string either, and so reaches the last throw, which states the
  // limit.
  if (member.isUInt() && member.asUInt() <= 4294967u) return member.asUInt() * 1000ul;
  unsigned long ms = 0;
  if (member.isString() && ParseDelayText(member.asString(), ms)) return ms;
  if (member.isString()) {
    throw KindError{std::string("\"") + key + "\" must be seconds, or text such as \"500ms\" or \"2s\", not \"" +
                    member.asString() + "\""};
  }
  throw KindError{std::string("\"") + key + "\" must be a whole number of seconds (at most 4294967) or text such as \"500ms\", not " +
                  KindOf(member)};
}

// A descriptor level of the resource guards: a count of descriptors (a number), or a per-cent of the
// process's RLIMIT_NOFILE soft limit as text ("80%", 1..100); 0 and 0 when missing (off).
void ReadFdLevel(Json::Value const& object, char const* key, unsigned long& count, unsigned long& percent) {
  Json::Value const member = object.get(key, Json::Value(0u));
  // Both outputs are cleared first, so at most one of them is non-zero afterwards and a percentage
  // from an earlier value cannot remain beside a new count.
  count = 0;
  percent = 0;
  if (member.isUInt()) {
    count = member.asUInt();
    return;
  }
  if (member.isString()) {
    std::string const text = member.asString();
    char* end = nullptr;
    // Empty text skips strtoul and leaves end null, which the test below checks before it builds a
    // string from end.
    unsigned long const value = text.empty() ? 0 : std::strtoul(text.c_str(), &end, 10);
    // The rest after the number must be exactly one "%", so "80" and "80%%" are refused, as are
    // "0%" and "101%". The test of the first character is needed because strtoul itself would skip
    // leading spaces and take a sign, as in " 80%" or "+80%".
    if (end != nullptr && end != text.c_str() && std::string(end) == "%" && value >= 1 && value <= 100 &&
        text[0] >= '0' && text[0] <= '9') {
      percent = value;
      return;
    }
    throw KindError{std::string("\"") + key + "\" must be a count of descriptors or a per-cent of RLIMIT_NOFILE such as \"80%\", not \"" +
                    text + "\""};
  }
  throw KindError{std::string("\"") + key + "\" must be a count of descriptors or text such as \"80%\", not " + KindOf(member)};
}

}  // namespace

// Holds the values behind a DaemonConfig together with the outcome of reading them. One Init call
// fills it; afterwards the getters read it through DaemonConfig::Impl(). It is copied member by
// member, so a new field needs an initial value, a line in Init and a getter, but no copying code.
class DaemonConfigImpl {
 public:
  // Reads the members in their fixed order. A member of the wrong kind, or a value that is no object,
  // stops the reading: the members read so far keep their new values, the rest keep the values before
  // reading, and the result is not good; error then says why.
  void Init(Json::Value const& value) {
    try {
      sockType_ = ReadString(value, "sock_type", "domain");
      sockPath_ = ReadString(value, "sock_path", "");
      sockAddr_ = ReadString(value, "sock_addr", "");
      sockPort_ = ReadNumber(value, "sock_port", 2266);
      pidPath_ = ReadString(value, "pid_path", "");
      mode_ = ReadString(value, "mode", "prefork");
      minWorker_ = ReadNumber(value, "min_worker", 1);
      // min_worker has to be read first, because it is both the fallback and the lower bound: with
      // min_worker 4, a missing max_worker becomes 4 and a max_worker of 2 is raised to 4. The
      // free-worker pair below works the same way.
      maxWorker_ = ReadNumber(value, "max_worker", minWorker_);
      RaiseToLowerBound("max_worker", maxWorker_, "min_worker", minWorker_);
      minFreeWorker_ = ReadNumber(value, "min_free_worker", 1);
      maxFreeWorker_ = ReadNumber(value, "max_free_worker", minFreeWorker_);
      RaiseToLowerBound("max_free_worker", maxFreeWorker_, "min_free_worker", minFreeWorker_);
      workerTimeout_ = ReadNumber(value, "worker_timeout", 0);
      taskPerWorker_ = ReadNumber(value, "task_per_worker", 0);
      daemonize_ = ReadBool(value, "daemonize", true);
      firstByteTimeout_ = ReadNumber(value, "first_byte_timeout", 0);
      stopTimeout_ = ReadNumber(value, "stop_timeout", 0);
      logStderr_ = ReadBool(value, "log_stderr", false);
      logIdent_ = ReadString(value, "log_ident", "");
      sockMode_ = ReadString(value, "sock_mode", "0777");
      statusPath_ = ReadString(value, "status_path", "");
      statusMode_ = ReadString(value, "status_mode", "0600");
      taskPerWorkerJitter_ = ReadNumber(value, "task_per_worker_jitter", 0);
      logFacility_ = ReadString(value, "log_facility", "");
      user_ = ReadIdentity(value, "user");
      group_ = ReadIdentity(value, "group");
      sockOwner_ = ReadIdentity(value, "sock_owner");
      sockGroup_ = ReadIdentity(value, "sock_group");
      noNewPrivs_ = ReadBool(value, "no_new_privs", false);
      rlimitNofile_ = ReadLimit(value, "rlimit_nofile");
      rlimitCore_ = ReadLimit(value, "rlimit_core");
      rlimitNproc_ = ReadLimit(value, "rlimit_nproc");
      maxWorkerMemory_ = ReadSize(value, "max_worker_memory");
      maxWorkerMemoryHard_ = ReadSize(value, "max_worker_memory_hard");
      maxWorkerLifetime_ = ReadNumber(value, "max_worker_lifetime", 0);
      maxWorkerLifetimeJitter_ = ReadNumber(value, "max_worker_lifetime_jitter", 0);
      maxQueued_ = ReadNumber(value, "max_queued", 0);
      queueTimeout_ = ReadNumber(value, "queue_timeout", 0);
      listenBacklog_ = ReadNumber(value, "listen_backlog", 0);
      fdStore_ = ReadBool(value, "fd_store", false);
      drainDelayMs_ = ReadDelayMs(value, "drain_delay");
      reusePort_ = ReadBool(value, "reuse_port", false);
      // One key fills two fields: 800 sets the count and leaves the percentage 0, "80%" does the
      // reverse.
      ReadFdLevel(value, "fd_soft_limit", fdSoftLimit_, fdSoftLimitPercent_);
      ReadFdLevel(value, "fd_hard_limit", fdHardLimit_, fdHardLimitPercent_);
      memorySoftLimit_ = ReadSize(value, "memory_soft_limit");
      memoryHardLimit_ = ReadSize(value, "memory_hard_limit");
      acceptLoops_ = ReadNumber(value, "accept_loops", 1);
      handoff_ = ReadBool(value, "handoff", false);
      handoffSignal_ = ReadBool(value, "handoff_signal", false);
      handoffTimeout_ = ReadNumber(value, "handoff_timeout", 30);
      successorPath_ = ReadString(value, "successor_path", "");
      successorArgs_ = ReadStringList(value, "successor_args");
      // Set only once the list has passed its check; a wrong kind has thrown on the line before
      // and leaves this false.
      successorArgsSet_ = value.isMember("successor_args");
      monitorThreads_ = ReadNumber(value, "monitor_threads", 1);
      // Comes after all the members, so an error of kind is reported in preference to a missing
      // pid_path. An empty pid_path is the one value refused here although its kind is right; the
      // other members keep what was read.
      good_ = !pidPath_.empty();
      if (!good_) error_ = "\"pid_path\" is missing or empty";
    } catch (KindError const& e) {
      good_ = false;
      error_ = e.text;
    } catch (...) {
      // Takes whatever is thrown besides KindError, so that it does not leave the constructor.
      // KindOf is given the top-level value here: an array ends the message with "not an array".
      good_ = false;
      error_ = std::string("the configuration must be a JSON object, not ") + KindOf(value);
    }
    // Runs after a failed reading too, so misspelt keys are listed beside the error. A value that
    // is no object has no member names and gives an empty list.
    for (std::string const& key : value.isObject() ? value.getMemberNames() : std::vector<std::string>()) {
      if (!config::IsKnownKey(key)) unknownKeys_.push_back(key);
    }
  }

  // An upper bound given below its lower one is taken as the lower one; raised_ remembers it for the
  // configuration check's warning.
  void RaiseToLowerBound(char const* key, unsigned long& upper, char const* lowerKey, unsigned long lower) {
    // Equal bounds are in order and leave no record.
    if (upper >= lower) return;
    // Recorded before the overwrite, so that the entry keeps the configured number: bounds of 4
    // and 2 give {"max_worker", 2, "min_worker", 4}, and only then does upper become 4.
    raised_.push_back(config::RaisedBound{key, upper, lowerKey, lower});
    upper = lower;
  }

  // These initial values are what the getters answer when the file could not be parsed, and what
  // remains for members that come after the point where Init stopped.
  std::string sockType_ = "domain";
  std::string sockPath_;
  std::string sockAddr_;
  long sockPort_ = 2266;
  std::string pidPath_;
  std::string mode_ = "prefork";
  unsigned long minWorker_ = 1;
  unsigned long maxWorker_ = 1;
  unsigned long minFreeWorker_ = 1;
  unsigned long maxFreeWorker_ = 1;
  long workerTimeout_ = 0;
  unsigned long taskPerWorker_ = 0;
  // Differs from Init, where a missing key means true: a configuration that was not read, or
  // stopped before this member, does not ask to become a daemon.
  bool daemonize_ = false;
  unsigned long firstByteTimeout_ = 0;
  unsigned long stopTimeout_ = 0;
  bool logStderr_ = false;
  std::string logIdent_;
  std::string sockMode_ = "0777";
  std::string statusPath_;
  std::string statusMode_ = "0600";
  unsigned long taskPerWorkerJitter_ = 0;
  std::string logFacility_;
  std::string user_;
  std::string group_;
  std::string sockOwner_;
  std::string sockGroup_;
  bool noNewPrivs_ = false;
  // A signed 64-bit type holds every number the key permits, and kLimitNotSet is the start value
  // so that an unread configuration leaves the inherited limit alone.
  long long rlimitNofile_ = DaemonConfig::kLimitNotSet;
  long long rlimitCore_ = DaemonConfig::kLimitNotSet;
  long long rlimitNproc_ = DaemonConfig::kLimitNotSet;
  uint64_t maxWorkerMemory_ = 0;
  uint64_t maxWorkerMemoryHard_ = 0;
  unsigned long maxWorkerLifetime_ = 0;
  unsigned long maxWorkerLifetimeJitter_ = 0;
  unsigned long maxQueued_ = 0;
  unsigned long queueTimeout_ = 0;
  unsigned long listenBacklog_ = 0;
  bool fdStore_ = false;
  // In milliseconds, although a plain number under drain_delay is in seconds; ReadDelayMs has
  // already converted it.
  unsigned long drainDelayMs_ = 0;
  bool reusePort_ = false;
  unsigned long fdSoftLimit_ = 0;
  unsigned long fdSoftLimitPercent_ = 0;
  unsigned long fdHardLimit_ = 0;
  unsigned long fdHardLimitPercent_ = 0;
  uint64_t memorySoftLimit_ = 0;
  uint64_t memoryHardLimit_ = 0;
  unsigned long acceptLoops_ = 1;
  bool handoff_ = false;
  bool handoffSignal_ = false;
  unsigned long handoffTimeout_ = 30;
  std::string successorPath_;
  unsigned long monitorThreads_ = 1;
  std::vector<std::string> successorArgs_;
  // Tells an explicit empty successor_args from a missing one, which the vector alone cannot.
  bool successorArgsSet_ = false;
  bool good_ = false;
  // Empty as long as nothing failed; it is written where good_ is false, with the reason for that.
  std::string error_;
  std::vector<std::string> unknownKeys_;
  std::vector<config::RaisedBound> raised_;
};

namespace {

// What a moved-from configuration answers: the values before reading.
DaemonConfigImpl const kUnread;

// Returns a new object whether or not the file could be read, so a failure shows in good_ and
// error_ and not as a null pointer. The DaemonConfig constructor takes ownership and its
// destructor deletes the object.
DaemonConfigImpl* ReadFile(std::string const& path) {
  auto* impl = new DaemonConfigImpl;
  Json::Value value(Json::nullValue);
  std::string why;
  // When parsing fails Init is skipped, so good_ stays false, the fields keep their initial
  // values, and error_ gets the path followed by the parser's reason.
  if (!value.fromFile(path, why)) {
    ZD_LOG_ERROR("daemon config is not vaild");
    impl->error_ = path + ": " + why;
    ZD_LOG_PLAIN(LOG_ERR, "config file %s", impl->error_.c_str());
    return impl;
  }
  impl->Init(value);
  return impl;
}

// Nothing is logged here, and ReadFile does not log a refusal by Init either: the caller learns of
// it from IsGood and GetError.
DaemonConfigImpl* ReadValue(Json::Value const& value) {
  auto* impl = new DaemonConfigImpl;
  impl->Init(value);
  return impl;
}

}  // namespace

DaemonConfig::DaemonConfig(std::string const& path) : impl_(ReadFile(path)) {}
// The path is passed on as a const reference, so the caller's string is not emptied; the same goes
// for the Json::Value overload below.
DaemonConfig::DaemonConfig(std::string&& path) : impl_(ReadFile(path)) {}
DaemonConfig::DaemonConfig(Json::Value const& value) : impl_(ReadValue(value)) {}
DaemonConfig::DaemonConfig(Json::Value&& value) : impl_(ReadValue(value)) {}

// Each DaemonConfig owns its own DaemonConfigImpl, so a copy gets a new one. Copying a moved-from
// object gives another without values.
DaemonConfig::DaemonConfig(DaemonConfig const& other)
    : impl_(other.impl_ ? new DaemonConfigImpl(*other.impl_) : nullptr) {}

// Hands over the pointer without allocating, which is what allows noexcept. The source is left
// with null and must not keep the pointer, or both destructors would delete it.
DaemonConfig::DaemonConfig(DaemonConfig&& other) noexcept : impl_(other.impl_) {
  other.impl_ = nullptr;
}

DaemonConfig& DaemonConfig::operator=(DaemonConfig const& other) {
  if (this != &other) {
    // The copy is made before the old values are deleted: if the allocation throws, this object
    // still holds its former configuration.
    DaemonConfigImpl* copy = other.impl_ ? new DaemonConfigImpl(*other.impl_) : nullptr;
    delete impl_;
    impl_ = copy;
  }
  return *this;
}

DaemonConfig& DaemonConfig::operator=(DaemonConfig&& other) noexcept {
  // Without this test, assigning an object to itself would delete its values and then leave it
  // with a null pointer.
  if (this != &other) {
    delete impl_;
    impl_ = other.impl_;
    other.impl_ = nullptr;
  }
  return *this;
}

DaemonConfig::~DaemonConfig() {
  delete impl_;
}

// The getters go through here, so none of them has to check for null. The reference is valid until
// the configuration is assigned to, moved from or destroyed; the getters return copies and are not
// bound by that.
DaemonConfigImpl const& DaemonConfig::Impl() const {
  return impl_ ? *impl_ : kUnread;
}

// False for a moved-from configuration as well, since kUnread was never read.
bool DaemonConfig::IsGood() const {
  return Impl().good_;
}
std::string DaemonConfig::GetSockType() const {
  return Impl().sockType_;
}
std::string DaemonConfig::GetSockPath() const {
  return Impl().sockPath_;
}
std::string DaemonConfig::GetSockAddr() const {
  return Impl().sockAddr_;
}
long DaemonConfig::GetSockPort() const {
  return Impl().sockPort_;
}
std::string DaemonConfig::GetPidPath() const {
  return Impl().pidPath_;
}
std::string DaemonConfig::GetMode() const {
  return Impl().mode_;
}
unsigned long DaemonConfig::GetMinWorkerNum() const {
  return Impl().minWorker_;
}
unsigned long DaemonConfig::GetMaxWorkerNum() const {
  return Impl().maxWorker_;
}
unsigned long DaemonConfig::GetMinFreeWorkerNum() const {
  return Impl().minFreeWorker_;
}
unsigned long DaemonConfig::GetMaxFreeWorkerNum() const {
  return Impl().maxFreeWorker_;
}
long DaemonConfig::GetWorkerTimeout() const {
  return Impl().workerTimeout_;
}
unsigned long DaemonConfig::GetTaskPerWorker() const {
  return Impl().taskPerWorker_;
}
bool DaemonConfig::GetIsDaemonize() const {
  return Impl().daemonize_;
}
unsigned long DaemonConfig::GetFirstByteTimeout() const {
  return Impl().firstByteTimeout_;
}
unsigned long DaemonConfig::GetMaxQueued() const {
  return Impl().maxQueued_;
}
unsigned long DaemonConfig::GetQueueTimeout() const {
  return Impl().queueTimeout_;
}
unsigned long DaemonConfig::GetListenBacklog() const {
  return Impl().listenBacklog_;
}
unsigned long DaemonConfig::GetAcceptLoops() const {
  return Impl().acceptLoops_;
}
unsigned long DaemonConfig::GetMonitorThreads() const {
  return Impl().monitorThreads_;
}
unsigned long DaemonConfig::GetStopTimeout() const {
  return Impl().stopTimeout_;
}
bool DaemonConfig::GetLogStderr() const {
  return Impl().logStderr_;
}
std::string DaemonConfig::GetLogIdent() const {
  return Impl().logIdent_;
}
// The mode as the text that was configured, "0777" by default; it has not been converted to a
// number.
std::string DaemonConfig::GetSockMode() const {
  return Impl().sockMode_;
}
std::string DaemonConfig::GetStatusPath() const {
  return Impl().statusPath_;
}
std::string DaemonConfig::GetStatusMode() const {
  return Impl().statusMode_;
}
unsigned long DaemonConfig::GetTaskPerWorkerJitter() const {
  return Impl().taskPerWorkerJitter_;
}
std::string DaemonConfig::GetLogFacility() const {
  return Impl().logFacility_;
}
std::string DaemonConfig::GetUser() const {
  return Impl().user_;
}
std::string DaemonConfig::GetGroup() const {
  return Impl().group_;
}
std::string DaemonConfig::GetSockOwner() const {
  return Impl().sockOwner_;
}
std::string DaemonConfig::GetSockGroup() const {
  return Impl().sockGroup_;
}
bool DaemonConfig::GetNoNewPrivs() const {
  return Impl().noNewPrivs_;
}
// May be kLimitNotSet or kLimitUnlimited instead of a count, so compare with both before using it
// as a number; the other two limits follow the same rule.
long long DaemonConfig::GetRlimitNofile() const {
  return Impl().rlimitNofile_;
}
long long DaemonConfig::GetRlimitCore() const {
  return Impl().rlimitCore_;
}
long long DaemonConfig::GetRlimitNproc() const {
  return Impl().rlimitNproc_;
}
uint64_t DaemonConfig::GetMaxWorkerMemory() const {
  return Impl().maxWorkerMemory_;
}
uint64_t DaemonConfig::GetMaxWorkerMemoryHard() const {
  return Impl().maxWorkerMemoryHard_;
}
unsigned long DaemonConfig::GetMaxWorkerLifetime() const {
  return Impl().maxWorkerLifetime_;
}
unsigned long DaemonConfig::GetMaxWorkerLifetimeJitter() const {
  return Impl().maxWorkerLifetimeJitter_;
}
bool DaemonConfig::GetFdStore() const {
  return Impl().fdStore_;
}
unsigned long DaemonConfig::GetDrainDelayMs() const {
  return Impl().drainDelayMs_;
}
bool DaemonConfig::GetReusePort() const {
  return Impl().reusePort_;
}
unsigned long DaemonConfig::GetFdSoftLimit() const {
  return Impl().fdSoftLimit_;
}
// Non-zero only when the level was given as text, and then the count is 0. It is still a
// percentage: the caller has to apply it to the descriptor limit of the process.
unsigned long DaemonConfig::GetFdSoftLimitPercent() const {
  return Impl().fdSoftLimitPercent_;
}
unsigned long DaemonConfig::GetFdHardLimit() const {
  return Impl().fdHardLimit_;
}
unsigned long DaemonConfig::GetFdHardLimitPercent() const {
  return Impl().fdHardLimitPercent_;
}
uint64_t DaemonConfig::GetMemorySoftLimit() const {
  return Impl().memorySoftLimit_;
}
uint64_t DaemonConfig::GetMemoryHardLimit() const {
  return Impl().memoryHardLimit_;
}
std::string DaemonConfig::GetError() const {
  return Impl().error_;
}
// Can be filled while IsGood is true, because an unknown key does not make the reading fail.
std::vector<std::string> DaemonConfig::GetUnknownKeys() const {
  return Impl().unknownKeys_;
}

// ---- bounds raised by the reading ----

struct DaemonConfigRaised {
  // Returns a copy, so the list stays valid after the configuration is gone.
  static std::vector<config::RaisedBound> Of(DaemonConfig const& config) { return config.Impl().raised_; }
};

namespace config {

// Holds at most two entries, max_worker before max_free_worker, in the order in which Init
// compares them.
std::vector<RaisedBound> RaisedBounds(DaemonConfig const& config) {
  return DaemonConfigRaised::Of(config);
}

}  // namespace config

// ---- paths made absolute ----

struct DaemonConfigPaths {
  static DaemonConfig Resolve(DaemonConfig const& config) {
    // The work is done on a copy, so the configuration passed in keeps its relative paths.
    DaemonConfig resolved(config);
    // A copy of a moved-from configuration has no values to change, and dereferencing its null
    // pointer below would be undefined.
    if (resolved.impl_ == nullptr) return resolved;
    DaemonConfigImpl& impl = *resolved.impl_;
    // The socket, pid and status paths are changed; successorPath_ stays as it was configured.
    impl.sockPath_ = config::AbsolutePath(impl.sockPath_);
    impl.pidPath_ = config::AbsolutePath(impl.pidPath_);
    impl.statusPath_ = config::AbsolutePath(impl.statusPath_);
    return resolved;
  }
};

namespace config {

std::string AbsolutePath(std::string const& path) {
  // An empty path means not set and must stay empty: joined with the working directory, it would
  // look like a configured path.
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  ErrnoKeeper keep;  // a working directory that cannot be read leaves the path as it is, and errno too
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  std::string base(cwd);
  // In the root directory getcwd already gives "/", so "a.pid" becomes "/a.pid" and not "//a.pid";
  // from "/srv" it becomes "/srv/a.pid". Parts such as ".." are kept as written.
  if (base.back() != '/') base += '/';
  return base + path;
}

// The result depends on the working directory at the time of the call, so call it before the
// process changes directory.
DaemonConfig WithAbsolutePaths(DaemonConfig const& config) {
  return DaemonConfigPaths::Resolve(config);
}

}  // namespace config

// Hand-off to a successor (internal/handoff.h).
bool DaemonConfig::GetHandoff() const {
  return Impl().handoff_;
}
bool DaemonConfig::GetHandoffSignal() const {
  return Impl().handoffSignal_;
}
unsigned long DaemonConfig::GetHandoffTimeout() const {
  return Impl().handoffTimeout_;
}
std::string DaemonConfig::GetSuccessorPath() const {
  return Impl().successorPath_;
}
std::vector<std::string> DaemonConfig::GetSuccessorArgs() const {
  return Impl().successorArgs_;
}
// When this is false, an empty GetSuccessorArgs means that no list was read, not that an empty one
// was asked for.
bool DaemonConfig::HasSuccessorArgs() const {
  return Impl().successorArgsSet_;
}

}  // namespace zantdaemon

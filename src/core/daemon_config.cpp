// DaemonConfig: the table of keys (reading order, kinds, defaults, the raising of the upper bounds) and
// the getters.
#include "daemon_config.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/config_check.h"
#include "core/config_paths.h"
#include "core/errno_keeper.h"
#include "core/log.h"
#include "core/recycling.h"

namespace zantdaemon {

namespace {

// A real number outside what a number member may hold.
bool IsOutOfRange(Json::Value const& real) {
  double const d = std::strtod(real.toString().c_str(), nullptr);
  return !(d >= 0 && d <= 4294967295.0);
}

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
  std::string text;
};

// The member `key` of `object`, or `fallback` when it is missing, checked to be of the kind `accepts`
// answers. The conversions below would refuse the same members; checking first names the key.
Json::Value Member(Json::Value const& object, char const* key, Json::Value const& fallback,
                   bool (Json::Value::*accepts)() const, char const* expected) {
  Json::Value member = object.get(key, fallback);
  if (!(member.*accepts)()) {
    throw KindError{std::string("\"") + key + "\" must be " + expected + ", not " + KindOf(member)};
  }
  return member;
}

// The same for a kind no single Json::Value test names.
Json::Value Member(Json::Value const& object, char const* key, Json::Value const& fallback,
                   bool (*accepts)(Json::Value const&), char const* expected) {
  Json::Value member = object.get(key, fallback);
  if (!accepts(member)) {
    throw KindError{std::string("\"") + key + "\" must be " + expected + ", not " + KindOf(member)};
  }
  return member;
}

std::string ReadString(Json::Value const& object, char const* key, char const* fallback) {
  return Member(object, key, Json::Value(fallback), &Json::Value::isString, "a string").asString();
}

unsigned long ReadNumber(Json::Value const& object, char const* key, unsigned long fallback) {
  return Member(object, key, Json::Value(fallback), &Json::Value::isUInt, "a whole number in 0..4294967295").asUInt();
}

bool ReadBool(Json::Value const& object, char const* key, bool fallback) {
  return Member(object, key, Json::Value(fallback), &Json::Value::isBool, "true or false").asBool();
}

bool IsStringList(Json::Value const& v) {
  if (!v.isArray()) return false;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (!v[static_cast<int>(i)].isString()) return false;
  return true;
}

// A list of strings (successor_args); empty when missing.
std::vector<std::string> ReadStringList(Json::Value const& object, char const* key) {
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
  return member.isString() ? member.asString() : std::to_string(member.asUInt());
}

bool IsLimitValue(Json::Value const& v) {
  return v.isUInt() || (v.isString() && v.asString() == "unlimited");
}

// A resource limit: kLimitNotSet when missing (the process keeps what it inherited), a number, or
// kLimitUnlimited for "unlimited".
long long ReadLimit(Json::Value const& object, char const* key) {
  if (!object.isMember(key)) return DaemonConfig::kLimitNotSet;
  Json::Value const member = Member(object, key, Json::Value(), &IsLimitValue,
                                    "a whole number in 0..4294967295 or \"unlimited\"");
  return member.isString() ? DaemonConfig::kLimitUnlimited : static_cast<long long>(member.asUInt());
}

// A size member: a whole number of bytes, or text in the size syntax (recycling::ParseSize: "64M").
uint64_t ReadSize(Json::Value const& object, char const* key) {
  Json::Value const member = object.get(key, Json::Value(0u));
  if (member.isUInt()) return member.asUInt();
  uint64_t bytes = 0;
  if (member.isString() && recycling::ParseSize(member.asString(), bytes)) return bytes;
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
  if (digits == 0 || digits > 9) return false;
  unsigned long const number = std::stoul(text.substr(0, digits));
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
  count = 0;
  percent = 0;
  if (member.isUInt()) {
    count = member.asUInt();
    return;
  }
  if (member.isString()) {
    std::string const text = member.asString();
    char* end = nullptr;
    unsigned long const value = text.empty() ? 0 : std::strtoul(text.c_str(), &end, 10);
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

// The values a configuration holds: plain fields, public to the key table that reads and shows them,
// the getters and the friends of DaemonConfig.
class DaemonConfigImpl {
 public:
  // Reads the members in their fixed order (kConfigKeys). A member of the wrong kind, or a value that
  // is no object, stops the reading: the members read so far keep their new values, the rest keep the
  // values before reading, and the result is not good; error then says why.
  void Init(Json::Value const& value);

  // An upper bound given below its lower one is taken as the lower one; raised remembers it for the
  // configuration check's warning.
  void RaiseToLowerBound(char const* key, unsigned long& upper, char const* lowerKey, unsigned long lower) {
    if (upper >= lower) return;
    raised.push_back(config::RaisedBound{key, upper, lowerKey, lower});
    upper = lower;
  }

  std::string sockType = "domain";
  std::string sockPath;
  std::string sockAddr;
  long sockPort = 2266;
  std::string pidPath;
  std::string mode = "prefork";
  unsigned long minWorker = 1;
  unsigned long maxWorker = 1;
  unsigned long minFreeWorker = 1;
  unsigned long maxFreeWorker = 1;
  long workerTimeout = 0;
  unsigned long taskPerWorker = 0;
  bool daemonize = false;
  unsigned long firstByteTimeout = 0;
  unsigned long stopTimeout = 0;
  bool logStderr = false;
  std::string logIdent;
  std::string sockMode = "0777";
  std::string statusPath;
  std::string statusMode = "0600";
  unsigned long taskPerWorkerJitter = 0;
  std::string logFacility;
  std::string user;
  std::string group;
  std::string sockOwner;
  std::string sockGroup;
  bool noNewPrivs = false;
  long long rlimitNofile = DaemonConfig::kLimitNotSet;
  long long rlimitCore = DaemonConfig::kLimitNotSet;
  long long rlimitNproc = DaemonConfig::kLimitNotSet;
  uint64_t maxWorkerMemory = 0;
  uint64_t maxWorkerMemoryHard = 0;
  unsigned long maxWorkerLifetime = 0;
  unsigned long maxWorkerLifetimeJitter = 0;
  unsigned long maxQueued = 0;
  unsigned long queueTimeout = 0;
  unsigned long listenBacklog = 0;
  bool fdStore = false;
  unsigned long drainDelayMs = 0;
  bool reusePort = false;
  unsigned long fdSoftLimit = 0;
  unsigned long fdSoftLimitPercent = 0;
  unsigned long fdHardLimit = 0;
  unsigned long fdHardLimitPercent = 0;
  uint64_t memorySoftLimit = 0;
  uint64_t memoryHardLimit = 0;
  unsigned long acceptLoops = 1;
  bool handoff = false;
  bool handoffSignal = false;
  unsigned long handoffTimeout = 30;
  std::string successorPath;
  std::vector<std::string> successorArgs;
  bool successorArgsSet = false;
  unsigned long monitorThreads = 1;
  bool good = false;
  std::string error;
  std::vector<std::string> unknownKeys;
  std::vector<config::RaisedBound> raised;
};

namespace {

using Impl = DaemonConfigImpl;
using Json::Value;

// One key of the configuration: how the reading takes it from the file (kind, default, bounds) and how
// zantdaemon-check shows the value read. The one list of keys: what is read here is known to the check.
// Plain function pointers, so that the table is a constant (there before any configuration is read,
// whatever the order of static initialisation).
struct ConfigKey {
  char const* key;
  void (*read)(Impl&, Value const&, ConfigKey const&);
  std::string (*shown)(Impl const&);
  char const* raisedTo = nullptr;  // the key whose value this one is raised to when it is smaller
  char const* text = "";           // the default of a text key
  unsigned long number = 0;        // the default of a number or flag key
};

std::string Quoted(std::string const& text) {
  return "\"" + text + "\"";
}

template <std::string Impl::*M>
constexpr ConfigKey Text(char const* key, char const* fallback) {
  return {key, [](Impl& c, Value const& v, ConfigKey const& k) { c.*M = ReadString(v, k.key, k.text); },
          [](Impl const& c) { return Quoted(c.*M); }, nullptr, fallback};
}

template <typename T, T Impl::*M>
constexpr ConfigKey Number(char const* key, unsigned long fallback) {
  return {key,
          [](Impl& c, Value const& v, ConfigKey const& k) { c.*M = static_cast<T>(ReadNumber(v, k.key, k.number)); },
          [](Impl const& c) { return std::to_string(c.*M); },
          nullptr,
          "",
          fallback};
}

// An upper bound: the lower one's value when missing, raised to it when below.
template <unsigned long Impl::*M, unsigned long Impl::*Lower>
constexpr ConfigKey UpperBound(char const* key, char const* lowerKey) {
  return {key,
          [](Impl& c, Value const& v, ConfigKey const& k) {
            c.*M = ReadNumber(v, k.key, c.*Lower);
            c.RaiseToLowerBound(k.key, c.*M, k.raisedTo, c.*Lower);
          },
          [](Impl const& c) { return std::to_string(c.*M); }, lowerKey};
}

template <bool Impl::*M>
constexpr ConfigKey Flag(char const* key, bool fallback) {
  return {key,
          [](Impl& c, Value const& v, ConfigKey const& k) { c.*M = ReadBool(v, k.key, k.number != 0); },
          [](Impl const& c) { return std::string(c.*M ? "true" : "false"); },
          nullptr,
          "",
          fallback ? 1ul : 0ul};
}

template <std::string Impl::*M>
constexpr ConfigKey Identity(char const* key) {
  return {key, [](Impl& c, Value const& v, ConfigKey const& k) { c.*M = ReadIdentity(v, k.key); },
          [](Impl const& c) { return Quoted(c.*M); }};
}

template <long long Impl::*M>
constexpr ConfigKey Limit(char const* key) {
  return {key, [](Impl& c, Value const& v, ConfigKey const& k) { c.*M = ReadLimit(v, k.key); },
          [](Impl const& c) {
            if (c.*M == DaemonConfig::kLimitNotSet) return std::string("(inherited)");
            if (c.*M == DaemonConfig::kLimitUnlimited) return Quoted("unlimited");
            return std::to_string(c.*M);
          }};
}

template <uint64_t Impl::*M>
constexpr ConfigKey Size(char const* key) {
  return {key, [](Impl& c, Value const& v, ConfigKey const& k) { c.*M = ReadSize(v, k.key); },
          [](Impl const& c) { return std::to_string(c.*M) + " bytes"; }};
}

// A resource guard's descriptor level: a count, or the per-cent of RLIMIT_NOFILE as the file gives it.
template <unsigned long Impl::*Count, unsigned long Impl::*Percent>
constexpr ConfigKey FdLevel(char const* key) {
  return {key, [](Impl& c, Value const& v, ConfigKey const& k) { ReadFdLevel(v, k.key, c.*Count, c.*Percent); },
          [](Impl const& c) {
            return c.*Percent != 0 ? Quoted(std::to_string(c.*Percent) + "%") : std::to_string(c.*Count);
          }};
}

using Count = unsigned long;

// Every key, in reading order.
constexpr ConfigKey kConfigKeys[] = {
    Text<&Impl::sockType>("sock_type", "domain"),
    Text<&Impl::sockPath>("sock_path", ""),
    Text<&Impl::sockAddr>("sock_addr", ""),
    Number<long, &Impl::sockPort>("sock_port", 2266),
    Text<&Impl::pidPath>("pid_path", ""),
    Text<&Impl::mode>("mode", "prefork"),
    Number<Count, &Impl::minWorker>("min_worker", 1),
    UpperBound<&Impl::maxWorker, &Impl::minWorker>("max_worker", "min_worker"),
    Number<Count, &Impl::minFreeWorker>("min_free_worker", 1),
    UpperBound<&Impl::maxFreeWorker, &Impl::minFreeWorker>("max_free_worker", "min_free_worker"),
    Number<long, &Impl::workerTimeout>("worker_timeout", 0),
    Number<Count, &Impl::taskPerWorker>("task_per_worker", 0),
    Flag<&Impl::daemonize>("daemonize", true),
    Number<Count, &Impl::firstByteTimeout>("first_byte_timeout", 0),
    Number<Count, &Impl::stopTimeout>("stop_timeout", 0),
    Flag<&Impl::logStderr>("log_stderr", false),
    Text<&Impl::logIdent>("log_ident", ""),
    Text<&Impl::sockMode>("sock_mode", "0777"),
    Text<&Impl::statusPath>("status_path", ""),
    Text<&Impl::statusMode>("status_mode", "0600"),
    Number<Count, &Impl::taskPerWorkerJitter>("task_per_worker_jitter", 0),
    {"log_facility", [](Impl& c, Value const& v, ConfigKey const& k) { c.logFacility = ReadString(v, k.key, ""); },
     [](Impl const& c) { return Quoted(c.logFacility.empty() ? "user" : c.logFacility); }},
    Identity<&Impl::user>("user"),
    Identity<&Impl::group>("group"),
    Identity<&Impl::sockOwner>("sock_owner"),
    Identity<&Impl::sockGroup>("sock_group"),
    Flag<&Impl::noNewPrivs>("no_new_privs", false),
    Limit<&Impl::rlimitNofile>("rlimit_nofile"),
    Limit<&Impl::rlimitCore>("rlimit_core"),
    Limit<&Impl::rlimitNproc>("rlimit_nproc"),
    Size<&Impl::maxWorkerMemory>("max_worker_memory"),
    Size<&Impl::maxWorkerMemoryHard>("max_worker_memory_hard"),
    Number<Count, &Impl::maxWorkerLifetime>("max_worker_lifetime", 0),
    Number<Count, &Impl::maxWorkerLifetimeJitter>("max_worker_lifetime_jitter", 0),
    Number<Count, &Impl::maxQueued>("max_queued", 0),
    Number<Count, &Impl::queueTimeout>("queue_timeout", 0),
    Number<Count, &Impl::listenBacklog>("listen_backlog", 0),
    Flag<&Impl::fdStore>("fd_store", false),
    {"drain_delay", [](Impl& c, Value const& v, ConfigKey const& k) { c.drainDelayMs = ReadDelayMs(v, k.key); },
     [](Impl const& c) { return std::to_string(c.drainDelayMs) + " ms"; }},
    Flag<&Impl::reusePort>("reuse_port", false),
    FdLevel<&Impl::fdSoftLimit, &Impl::fdSoftLimitPercent>("fd_soft_limit"),
    FdLevel<&Impl::fdHardLimit, &Impl::fdHardLimitPercent>("fd_hard_limit"),
    Size<&Impl::memorySoftLimit>("memory_soft_limit"),
    Size<&Impl::memoryHardLimit>("memory_hard_limit"),
    Number<Count, &Impl::acceptLoops>("accept_loops", 1),
    Flag<&Impl::handoff>("handoff", false),
    Flag<&Impl::handoffSignal>("handoff_signal", false),
    Number<Count, &Impl::handoffTimeout>("handoff_timeout", 30),
    Text<&Impl::successorPath>("successor_path", ""),
    {"successor_args",
     [](Impl& c, Value const& v, ConfigKey const& k) {
       c.successorArgs = ReadStringList(v, k.key);
       c.successorArgsSet = v.isMember(k.key);
     },
     [](Impl const& c) {
       std::string list;
       for (std::string const& arg : c.successorArgs) list += (list.empty() ? "" : " ") + Quoted(arg);
       return c.successorArgsSet ? "[" + list + "]" : std::string("(the start's own)");
     }},
    Number<Count, &Impl::monitorThreads>("monitor_threads", 1),
};

}  // namespace

void DaemonConfigImpl::Init(Json::Value const& value) {
  try {
    for (ConfigKey const& key : kConfigKeys) key.read(*this, value, key);
    good = !pidPath.empty();
    if (!good) error = "\"pid_path\" is missing or empty";
  } catch (KindError const& e) {
    good = false;
    error = e.text;
  } catch (...) {
    good = false;
    error = std::string("the configuration must be a JSON object, not ") + KindOf(value);
  }
  for (std::string const& key : value.isObject() ? value.getMemberNames() : std::vector<std::string>()) {
    if (!config::IsKnownKey(key)) unknownKeys.push_back(key);
  }
}

namespace {

// What a moved-from configuration answers: the values before reading.
DaemonConfigImpl const kUnread;

DaemonConfigImpl* ReadFile(std::string const& path) {
  auto* impl = new DaemonConfigImpl;
  Json::Value value(Json::nullValue);
  std::string why;
  if (!value.fromFile(path, why)) {
    ZD_LOG_ERROR("daemon config is not vaild");
    impl->error = path + ": " + why;
    ZD_LOG_PLAIN(LOG_ERR, "config file %s", impl->error.c_str());
    return impl;
  }
  impl->Init(value);
  return impl;
}

DaemonConfigImpl* ReadValue(Json::Value const& value) {
  auto* impl = new DaemonConfigImpl;
  impl->Init(value);
  return impl;
}

}  // namespace

DaemonConfig::DaemonConfig(std::string const& path) : impl_(ReadFile(path)) {}
DaemonConfig::DaemonConfig(std::string&& path) : impl_(ReadFile(path)) {}
DaemonConfig::DaemonConfig(Json::Value const& value) : impl_(ReadValue(value)) {}
DaemonConfig::DaemonConfig(Json::Value&& value) : impl_(ReadValue(value)) {}

DaemonConfig::DaemonConfig(DaemonConfig const& other)
    : impl_(other.impl_ ? new DaemonConfigImpl(*other.impl_) : nullptr) {}

DaemonConfig::DaemonConfig(DaemonConfig&& other) noexcept : impl_(other.impl_) {
  other.impl_ = nullptr;
}

DaemonConfig& DaemonConfig::operator=(DaemonConfig const& other) {
  if (this != &other) {
    DaemonConfigImpl* copy = other.impl_ ? new DaemonConfigImpl(*other.impl_) : nullptr;
    delete impl_;
    impl_ = copy;
  }
  return *this;
}

DaemonConfig& DaemonConfig::operator=(DaemonConfig&& other) noexcept {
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

DaemonConfigImpl const& DaemonConfig::Impl() const {
  return impl_ ? *impl_ : kUnread;
}

bool DaemonConfig::IsGood() const {
  return Impl().good;
}
std::string DaemonConfig::GetSockType() const {
  return Impl().sockType;
}
std::string DaemonConfig::GetSockPath() const {
  return Impl().sockPath;
}
std::string DaemonConfig::GetSockAddr() const {
  return Impl().sockAddr;
}
long DaemonConfig::GetSockPort() const {
  return Impl().sockPort;
}
std::string DaemonConfig::GetPidPath() const {
  return Impl().pidPath;
}
std::string DaemonConfig::GetMode() const {
  return Impl().mode;
}
unsigned long DaemonConfig::GetMinWorkerNum() const {
  return Impl().minWorker;
}
unsigned long DaemonConfig::GetMaxWorkerNum() const {
  return Impl().maxWorker;
}
unsigned long DaemonConfig::GetMinFreeWorkerNum() const {
  return Impl().minFreeWorker;
}
unsigned long DaemonConfig::GetMaxFreeWorkerNum() const {
  return Impl().maxFreeWorker;
}
long DaemonConfig::GetWorkerTimeout() const {
  return Impl().workerTimeout;
}
unsigned long DaemonConfig::GetTaskPerWorker() const {
  return Impl().taskPerWorker;
}
bool DaemonConfig::GetIsDaemonize() const {
  return Impl().daemonize;
}
unsigned long DaemonConfig::GetFirstByteTimeout() const {
  return Impl().firstByteTimeout;
}
unsigned long DaemonConfig::GetMaxQueued() const {
  return Impl().maxQueued;
}
unsigned long DaemonConfig::GetQueueTimeout() const {
  return Impl().queueTimeout;
}
unsigned long DaemonConfig::GetListenBacklog() const {
  return Impl().listenBacklog;
}
unsigned long DaemonConfig::GetAcceptLoops() const {
  return Impl().acceptLoops;
}
unsigned long DaemonConfig::GetMonitorThreads() const {
  return Impl().monitorThreads;
}
unsigned long DaemonConfig::GetStopTimeout() const {
  return Impl().stopTimeout;
}
bool DaemonConfig::GetLogStderr() const {
  return Impl().logStderr;
}
std::string DaemonConfig::GetLogIdent() const {
  return Impl().logIdent;
}
std::string DaemonConfig::GetSockMode() const {
  return Impl().sockMode;
}
std::string DaemonConfig::GetStatusPath() const {
  return Impl().statusPath;
}
std::string DaemonConfig::GetStatusMode() const {
  return Impl().statusMode;
}
unsigned long DaemonConfig::GetTaskPerWorkerJitter() const {
  return Impl().taskPerWorkerJitter;
}
std::string DaemonConfig::GetLogFacility() const {
  return Impl().logFacility;
}
std::string DaemonConfig::GetUser() const {
  return Impl().user;
}
std::string DaemonConfig::GetGroup() const {
  return Impl().group;
}
std::string DaemonConfig::GetSockOwner() const {
  return Impl().sockOwner;
}
std::string DaemonConfig::GetSockGroup() const {
  return Impl().sockGroup;
}
bool DaemonConfig::GetNoNewPrivs() const {
  return Impl().noNewPrivs;
}
long long DaemonConfig::GetRlimitNofile() const {
  return Impl().rlimitNofile;
}
long long DaemonConfig::GetRlimitCore() const {
  return Impl().rlimitCore;
}
long long DaemonConfig::GetRlimitNproc() const {
  return Impl().rlimitNproc;
}
uint64_t DaemonConfig::GetMaxWorkerMemory() const {
  return Impl().maxWorkerMemory;
}
uint64_t DaemonConfig::GetMaxWorkerMemoryHard() const {
  return Impl().maxWorkerMemoryHard;
}
unsigned long DaemonConfig::GetMaxWorkerLifetime() const {
  return Impl().maxWorkerLifetime;
}
unsigned long DaemonConfig::GetMaxWorkerLifetimeJitter() const {
  return Impl().maxWorkerLifetimeJitter;
}
bool DaemonConfig::GetFdStore() const {
  return Impl().fdStore;
}
unsigned long DaemonConfig::GetDrainDelayMs() const {
  return Impl().drainDelayMs;
}
bool DaemonConfig::GetReusePort() const {
  return Impl().reusePort;
}
unsigned long DaemonConfig::GetFdSoftLimit() const {
  return Impl().fdSoftLimit;
}
unsigned long DaemonConfig::GetFdSoftLimitPercent() const {
  return Impl().fdSoftLimitPercent;
}
unsigned long DaemonConfig::GetFdHardLimit() const {
  return Impl().fdHardLimit;
}
unsigned long DaemonConfig::GetFdHardLimitPercent() const {
  return Impl().fdHardLimitPercent;
}
uint64_t DaemonConfig::GetMemorySoftLimit() const {
  return Impl().memorySoftLimit;
}
uint64_t DaemonConfig::GetMemoryHardLimit() const {
  return Impl().memoryHardLimit;
}
std::string DaemonConfig::GetError() const {
  return Impl().error;
}
std::vector<std::string> DaemonConfig::GetUnknownKeys() const {
  return Impl().unknownKeys;
}

// ---- bounds raised by the reading ----

// The configuration check's view of the reading: the bounds it raised and every setting as read.
struct DaemonConfigRaised {
  static DaemonConfigImpl const& Of(DaemonConfig const& config) { return config.Impl(); }
};

namespace config {

std::vector<RaisedBound> RaisedBounds(DaemonConfig const& config) {
  return DaemonConfigRaised::Of(config).raised;
}

std::vector<std::string> KnownKeys() {
  std::vector<std::string> keys;
  for (ConfigKey const& key : kConfigKeys) keys.push_back(key.key);
  return keys;
}

std::vector<SettingAsRead> SettingsAsRead(DaemonConfig const& config) {
  std::vector<SettingAsRead> settings;
  for (ConfigKey const& key : kConfigKeys)
    settings.push_back({key.key, key.shown(DaemonConfigRaised::Of(config)), key.raisedTo ? key.raisedTo : ""});
  return settings;
}

}  // namespace config

// ---- paths made absolute ----

struct DaemonConfigPaths {
  static DaemonConfig Resolve(DaemonConfig const& config) {
    DaemonConfig resolved(config);
    if (resolved.impl_ == nullptr) return resolved;
    DaemonConfigImpl& impl = *resolved.impl_;
    impl.sockPath = config::AbsolutePath(impl.sockPath);
    impl.pidPath = config::AbsolutePath(impl.pidPath);
    impl.statusPath = config::AbsolutePath(impl.statusPath);
    return resolved;
  }
};

namespace config {

std::string AbsolutePath(std::string const& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  ErrnoKeeper keep;  // a working directory that cannot be read leaves the path as it is, and errno too
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  std::string base(cwd);
  if (base.back() != '/') base += '/';
  return base + path;
}

DaemonConfig WithAbsolutePaths(DaemonConfig const& config) {
  return DaemonConfigPaths::Resolve(config);
}

}  // namespace config

// Hand-off to a successor (core/handoff.h).
bool DaemonConfig::GetHandoff() const {
  return Impl().handoff;
}
bool DaemonConfig::GetHandoffSignal() const {
  return Impl().handoffSignal;
}
unsigned long DaemonConfig::GetHandoffTimeout() const {
  return Impl().handoffTimeout;
}
std::string DaemonConfig::GetSuccessorPath() const {
  return Impl().successorPath;
}
std::vector<std::string> DaemonConfig::GetSuccessorArgs() const {
  return Impl().successorArgs;
}
bool DaemonConfig::HasSuccessorArgs() const {
  return Impl().successorArgsSet;
}

}  // namespace zantdaemon

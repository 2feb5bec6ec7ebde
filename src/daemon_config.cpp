// DaemonConfig: reading order, defaults and the raising of the upper bounds.
#include "daemon_config.h"

#include <limits.h>
#include <unistd.h>

#include "internal/config_paths.h"
#include "internal/log.h"

namespace zantdaemon {

class DaemonConfigImpl {
 public:
  // Reads the members in their fixed order. A JSON operation that throws stops the reading: the members
  // read so far keep their new values, the rest keep the values before reading, and the result is not good.
  void Init(Json::Value const& value) {
    try {
      sockType = value.get("sock_type", Json::Value("domain")).asString();
      sockPath = value.get("sock_path", Json::Value("")).asString();
      sockAddr = value.get("sock_addr", Json::Value("")).asString();
      sockPort = value.get("sock_port", Json::Value(2266)).asUInt();
      pidPath = value.get("pid_path", Json::Value("")).asString();
      mode = value.get("mode", Json::Value("prefork")).asString();
      minWorker = value.get("min_worker", Json::Value(1)).asUInt();
      maxWorker = value.get("max_worker", Json::Value(minWorker)).asUInt();
      if (minWorker >= maxWorker) maxWorker = minWorker;
      minFreeWorker = value.get("min_free_worker", Json::Value(1)).asUInt();
      maxFreeWorker = value.get("max_free_worker", Json::Value(minFreeWorker)).asUInt();
      if (minFreeWorker >= maxFreeWorker) maxFreeWorker = minFreeWorker;
      workerTimeout = value.get("worker_timeout", Json::Value(0)).asUInt();
      taskPerWorker = value.get("task_per_worker", Json::Value(0)).asUInt();
      daemonize = value.get("daemonize", Json::Value(true)).asBool();
      firstByteTimeout = value.get("first_byte_timeout", Json::Value(0)).asUInt();
      stopTimeout = value.get("stop_timeout", Json::Value(0)).asUInt();
      logStderr = value.get("log_stderr", Json::Value(false)).asBool();
      logIdent = value.get("log_ident", Json::Value("")).asString();
      sockMode = value.get("sock_mode", Json::Value("0777")).asString();
      statusPath = value.get("status_path", Json::Value("")).asString();
      statusMode = value.get("status_mode", Json::Value("0600")).asString();
      taskPerWorkerJitter = value.get("task_per_worker_jitter", Json::Value(0)).asUInt();
      good = !pidPath.empty();
    } catch (...) {
      good = false;
    }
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
  bool good = false;
};

namespace {

// What a moved-from configuration answers: the values before reading.
DaemonConfigImpl const kUnread;

DaemonConfigImpl* ReadFile(std::string const& path) {
  auto* impl = new DaemonConfigImpl;
  Json::Value value(Json::nullValue);
  if (!value.fromFile(path)) {
    ZD_LOG_ERROR("daemon config is not vaild");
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
  int saved = errno;
  bool known = getcwd(cwd, sizeof cwd) != nullptr;
  errno = saved;
  if (!known) return path;
  std::string base(cwd);
  if (base.back() != '/') base += '/';
  return base + path;
}

DaemonConfig WithAbsolutePaths(DaemonConfig const& config) {
  return DaemonConfigPaths::Resolve(config);
}

}  // namespace config

}  // namespace zantdaemon

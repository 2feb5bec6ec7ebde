// DaemonBase: configuration check, detach with pid file, signal registry and default handlers.
#include "daemon.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "core/config_paths.h"
#include "core/debug_switch.h"
#include "core/detach.h"
#include "core/handoff.h"
#include "core/log.h"
#include "core/process_identity.h"
#include "core/signals.h"

namespace zantdaemon {

DaemonBase::DaemonBase(DaemonConfig const& config)
    : config_(config::WithAbsolutePaths(config)), pidPath_(config_.GetPidPath()) {}
DaemonBase::DaemonBase(DaemonConfig&& config)
    : config_(config::WithAbsolutePaths(config)), pidPath_(config_.GetPidPath()) {}
DaemonBase::~DaemonBase() = default;

void DaemonBase::Run() {
  identity::ApplyLogSettings(config_);  // a DaemonBase of the application's own has no Init to do it
  if (!config_.IsGood()) return;
  int r = RunAsDaemon();
  if (r == -1 || r == 1) return;

  SignalHandler& registry = SignalHandler::Instance();
  registry.Register(SIGTERM, [this](int signo) { DefaultKillHandler(signo); });
  registry.Register(SIGINT, [this](int signo) { DefaultKillHandler(signo); });
  registry.Register(SIGUSR1, [this](int signo) { DefaultUsr1Handler(signo); });
  debug::StartEnvironmentSync();

  // signal(2)'s semantics: the handler stays installed and interrupted calls restart.
  signals::SetDisposition(SIGTERM, &SignalHandler::OnSignal, signals::kRestart);
  signals::SetDisposition(SIGINT, &SignalHandler::OnSignal, signals::kRestart);
  signals::SetDisposition(SIGUSR1, &SignalHandler::OnSignal, signals::kRestart);
  signals::SetDisposition(SIGPIPE, SIG_IGN, signals::kRestart);

  MainLoop();
}

void DaemonBase::Stop() {
  CleanResource();
  // After a hand-off the pid file names the successor: it is the successor's to remove.
  if (!handoff::PidFileHandedOver()) unlink(pidPath_.c_str());
  ownsPidFile_ = false;
}

void DaemonBase::onKillHandler(void (*handler)(int)) {
  killHandler_ = handler;
}

int DaemonBase::RunAsDaemon() {
  int r = ClaimInstance(true);
  if (r == 0) ReportStart(true);
  return r;
}

int DaemonBase::ClaimInstance(bool detach) {
  // A successor starts as its predecessor's child, which holds the pid file and switches it to the
  // successor once it serves: neither a detach nor a pid file of its own.
  if (handoff::IsSuccessor()) return 0;
  PidFileClaim const claim = ClaimPidFile(pidPath_, detach ? &detacher_ : nullptr);
  switch (claim) {
    case PidFileClaim::kInvalidPath:
      return -1;
    case PidFileClaim::kAlive:
      return 1;
    case PidFileClaim::kDetachFailed:
      ZD_LOG_ERROR("Failed to become a daemon");
      return -1;
    case PidFileClaim::kPidFileFailed:
    case PidFileClaim::kClaimed:
      break;
  }
  detached_ = detach;
  startReported_ = claim != PidFileClaim::kClaimed;  // a failed pid file was reported by the claim
  ownsPidFile_ = claim == PidFileClaim::kClaimed;
  return ownsPidFile_ ? 0 : -1;
}

void DaemonBase::ReportStart(bool ok) {
  if (startReported_) return;
  startReported_ = true;
  if (!ok) RemoveOwnPidFile();
  if (!detacher_) return;
  detacher_->Report(ok);
  detacher_.reset();
}

void DaemonBase::RemoveOwnPidFile() {
  if (!ownsPidFile_) return;
  unlink(pidPath_.c_str());
  ownsPidFile_ = false;
}

void DaemonBase::DefaultKillHandler(int signo) {
  unlink(pidPath_.c_str());
  if (killHandler_ != nullptr) killHandler_(signo);
  _exit(0);
}

void DaemonBase::DefaultUsr1Handler(int /*signo*/) {
  debug::ToggleFromSignal();
}

SignalHandler& SignalHandler::Instance() {
  static SignalHandler instance;
  return instance;
}

void SignalHandler::Register(int signo, std::function<void(int)> handler) {
  handlers_.emplace(signo, std::move(handler));
}

void SignalHandler::OnSignal(int signo) {
  SignalHandler& registry = Instance();
  auto it = registry.handlers_.find(signo);
  if (it != registry.handlers_.end() && it->second) it->second(signo);
}

}  // namespace zantdaemon

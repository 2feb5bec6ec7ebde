// Hostile clients and the handler faults taken on demand.
#include "zantdaemon_testkit/faults.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

namespace zantdaemon {
namespace testkit {

// Failed connections are skipped, so fds_ may hold fewer than count descriptors.
SilentClients::SilentClients(std::function<int()> const& connect, int count) {
  for (int i = 0; i < count; ++i) {
    int fd = connect();
    if (fd >= 0) fds_.push_back(fd);
  }
}

SilentClients::SilentClients(Address const& address, int count)
    : SilentClients([&address] { return address.Connect(); }, count) {}

SilentClients::~SilentClients() {
  CloseAll();
}

void SilentClients::CloseAll() {
  for (int fd : fds_) close(fd);
  fds_.clear();
}

// Looks once, without waiting. A connection counts as closed when it is readable and recv returns
// 0; a pending byte makes the answer false and is consumed. With no connections the answer is
// true.
bool SilentClients::AllClosedByThePeer() const {
  for (int fd : fds_) {
    struct pollfd ended = {fd, POLLIN, 0};
    char c;
    if (poll(&ended, 1, 0) != 1 || recv(fd, &c, 1, MSG_DONTWAIT) != 0) return false;
  }
  return true;
}

// Closes right after the send, so a handler that answers finds its client gone. True only if a
// single send took the whole request.
bool SendAndCloseBeforeReply(Address const& address, std::string const& request) {
  int const fd = address.Connect();
  if (fd < 0) return false;
  bool const sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  close(fd);
  return sent;
}

bool SendSlowly(int fd, std::string const& bytes, milliseconds interval) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The pause lies between bytes, not before the first: 4 bytes at 50 ms take at least 150 ms.
    if (i > 0) std::this_thread::sleep_for(interval);
    if (send(fd, bytes.data() + i, 1, MSG_NOSIGNAL) != 1) return false;
  }
  return true;
}

namespace {

char const* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kHang:
      return "hang";
    case Fault::kCrash:
      return "crash";
    case Fault::kThrow:
      return "throw";
  }
  return "";
}

// An armed fault's file: "fault-<n>"; claimed by renaming it to "taken-<n>-<pid>".
bool IsArmed(char const* name) {
  // Matches neither the temporary ".arming" nor a "taken-" file, so half-written and claimed
  // faults are not counted or claimed.
  return std::strncmp(name, "fault-", 6) == 0;
}

}  // namespace

std::string FaultSwitch::EnvironmentEntry() const {
  return std::string(kFaultSwitchVariable) + "=" + dir_.path();
}

void FaultSwitch::ApplyHere() const {
  // Changes this process's own environment, which children forked later inherit.
  setenv(kFaultSwitchVariable, dir_.path().c_str(), 1);
}

void FaultSwitch::Arm(Fault fault, int times) {
  for (int i = 0; i < times; ++i) {
    // armed_ runs on across calls, so names do not repeat: arming 2 and then 1 makes fault-0,
    // fault-1 and fault-2.
    std::string const name = dir_.File("fault-" + std::to_string(armed_++));
    std::string const hidden = dir_.File(".arming");
    {
      // The stream lives in its own block, so the word is flushed and the file closed before the
      // rename publishes it.
      std::ofstream out(hidden);
      out << FaultName(fault);
    }
    rename(hidden.c_str(), name.c_str());  // whole or not at all for a handler looking
  }
}

// A directory that cannot be opened counts as nothing pending.
int FaultSwitch::Pending() const {
  int pending = 0;
  DIR* dir = opendir(dir_.path().c_str());
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) pending += IsArmed(entry->d_name);
  closedir(dir);
  return pending;
}

std::vector<pid_t> FaultSwitch::Takers() const {
  std::vector<pid_t> takers;
  DIR* dir = opendir(dir_.path().c_str());
  if (dir == nullptr) return takers;
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, "taken-", 6) != 0) continue;
    // The pid follows the last dash: "taken-3-4711" gives 4711. The order is the directory's, not
    // that of the taking.
    char const* pid = std::strrchr(entry->d_name, '-');
    takers.push_back(static_cast<pid_t>(std::atoi(pid + 1)));
  }
  closedir(dir);
  return takers;
}

// Taken means claimed: the handler may not have hung or crashed yet. With nothing armed it is true
// at once.
bool FaultSwitch::WaitTaken(milliseconds timeout) const {
  return WaitUntil([&] { return Pending() == 0; }, timeout);
}

// To be called inside a handler. It does nothing unless the variable names a directory with an
// armed file, and one call takes at most one fault.
void InjectFault() {
  char const* path = getenv(kFaultSwitchVariable);
  if (path == nullptr || *path == '\0') return;
  DIR* dir = opendir(path);
  if (dir == nullptr) return;
  std::string claimed;
  while (dirent* entry = readdir(dir)) {
    if (!IsArmed(entry->d_name)) continue;
    std::string const from = std::string(path) + "/" + entry->d_name;
    // Adding 6 skips "fault-", so process 4711 turns "fault-3" into "taken-3-4711", the form
    // Takers parses.
    std::string const to = std::string(path) + "/taken-" + (entry->d_name + 6) + "-" + std::to_string(getpid());
    // A process that loses the race gets an error here and goes on to the next entry.
    if (rename(from.c_str(), to.c_str()) == 0) {  // one handler wins each file
      claimed = to;
      break;
    }
  }
  closedir(dir);
  if (claimed.empty()) return;
  std::string what;
  {
    std::ifstream in(claimed);
    std::getline(in, what);
  }
  // The file stays, named after its taker, for FaultSwitch::Takers.
  if (what == "hang") {
    // pause returns after a handled signal, so only the loop keeps the handler hanging.
    for (;;) pause();
  }
  if (what == "crash") {
    // Restores the default action first, so that an installed handler cannot catch the signal and
    // survive.
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  }
  if (what == "throw") throw InjectedFault();
}

}  // namespace testkit
}  // namespace zantdaemon

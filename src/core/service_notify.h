// Messages to a service supervisor that started the daemon with NOTIFY_SOCKET in its environment: the
// supervisor's datagram protocol over a unix socket (a path, or an abstract name written "@name"), one
// datagram of newline-separated KEY=value assignments per message. Without NOTIFY_SOCKET every operation
// does nothing.
//
//   Ready            READY=1, preceded by MAINPID=<pid> when the caller is the detached main process
//   Stopping         STOPPING=1
//   Reloading        RELOADING=1 with MONOTONIC_USEC=<CLOCK_MONOTONIC in microseconds>
//   HandedOver       MAINPID=<successor> and READY=1 (after Reloading at the hand-off's start)
//   SetStatus        STATUS=<text>, sent only when the text changed and at most once per second; a change
//                    that comes sooner is sent by a later Tick
//   Tick             WATCHDOG=1 every half WATCHDOG_USEC, when WATCHDOG_USEC is set and WATCHDOG_PID is
//                    unset or names this process; and a deferred STATUS
//   StoreFd          FDSTORE=1 with FDNAME=<name>, the descriptor in the same datagram (SCM_RIGHTS): the
//                    supervisor keeps a copy for the next start of the service, which receives it
//                    through LISTEN_FDS/LISTEN_FDNAMES (kept only when the unit allows a descriptor
//                    store, FileDescriptorStoreMax=)
//   RemoveStoredFd   FDSTOREREMOVE=1 with FDNAME=<name>: the supervisor closes its copies of that name
//
// Each message opens its own close-on-exec socket and closes it again: nothing stays open for a forked
// child or an executed program to inherit. Sending never blocks and failures are ignored (the supervisor
// may be gone); errno is kept.
//
// Thread-safety: one thread (the daemon's loop) uses an object. Not async-signal-safe. Not copyable.
#ifndef ZANTDAEMON_INTERNAL_SERVICE_NOTIFY_H
#define ZANTDAEMON_INTERNAL_SERVICE_NOTIFY_H

#include <chrono>
#include <string>


namespace zantdaemon {

class ServiceNotifier {
 public:
  // Reads the environment (ReadEnvironment).
  ServiceNotifier();
  ServiceNotifier(ServiceNotifier const&) = delete;
  ServiceNotifier& operator=(ServiceNotifier const&) = delete;

  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID afresh and forgets the status sent: call it in
  // the process that will send (after a detach, whose pid differs).
  void ReadEnvironment();

  bool Enabled() const { return !socket_.empty(); }
  void Ready(bool mainPid);
  void Stopping();
  void Reloading();
  void SetStatus(std::string const& text);
  void Tick();
  // True when the datagram was sent (the supervisor may still refuse to keep the descriptor). A name is
  // at most 255 printable characters, no ':' (io::StoreNameOf makes such names).
  bool StoreFd(int fd, std::string const& name);
  void RemoveStoredFd(std::string const& name);
  // Milliseconds until Tick has something to send (0: now); -1 when it never will.
  int MsUntilDue() const;
  // Milliseconds between watchdog pings; 0 without a watchdog.
  long WatchdogIntervalMs() const;
  // A hand-off's end: MAINPID=<pid> and READY=1 in one message, so that the supervisor follows the
  // successor as the main process.
  void HandedOver(long pid);

 private:
  using Clock = std::chrono::steady_clock;

  // Sends message, with fd as SCM_RIGHTS when fd >= 0; true when the datagram went.
  bool Send(std::string const& message, int fd = -1);
  void SendStatus();

  std::string socket_;
  Clock::duration watchdogInterval_{0};
  Clock::time_point nextWatchdog_{};
  std::string status_;      // the latest text given
  std::string sentStatus_;  // the last text sent
  Clock::time_point statusSentAt_{};
  bool statusSent_ = false;
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_SERVICE_NOTIFY_H

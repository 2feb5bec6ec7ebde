// The process-wide switch of debug-form messages.
//
// Until the first toggle the switch follows the environment: debug output is on while ENABLE_DEBUG is set
// (to any value, the empty string too), read at each message. A toggle (SIGUSR1) fixes the switch in a
// lock-free atomic that every thread reads from then on, and brings the environment in line — outside
// signal context, on a small helper thread — so that programs and children started later see it too.
#ifndef ZANTDAEMON_INTERNAL_DEBUG_SWITCH_H
#define ZANTDAEMON_INTERNAL_DEBUG_SWITCH_H


namespace zantdaemon {
namespace debug {

// True while debug-form messages are written. Any thread.
bool Enabled();

// Flips the worker-pool daemon's debug toggle (false when the library is loaded): on sets ENABLE_DEBUG to
// "1", off removes it. Async-signal-safe; the environment follows shortly after, from the helper thread
// started by StartEnvironmentSync() in this process. Where no helper serves the process (it was never
// started, or this is a forked child) the environment is left as it is and the switch lives in memory.
void ToggleFromSignal();

// Starts the helper that applies toggles to the environment. Idempotent; call before installing a handler
// that toggles. Not async-signal-safe. The helper blocks every signal, so that it never takes one meant
// for the application's threads.
void StartEnvironmentSync();

// Sets the switch and the environment at once, outside signal context (the prefork master's own loop,
// which is single-threaded): on sets ENABLE_DEBUG to "1", off removes it.
void Set(bool on);

}  // namespace debug
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_DEBUG_SWITCH_H

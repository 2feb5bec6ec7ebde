// Numbers that a supervisor, a predecessor or the operator passes in the environment (LISTEN_PID,
// LISTEN_FDS, WATCHDOG_USEC, WATCHDOG_PID, the hand-off link's descriptor), read by one strict rule: one
// or more decimal digits and nothing else (no sign, no space, no suffix), within a range. strtol would
// take "+3", " 3" or "3x" and wrap "-1", and an overflow would pass as the largest number.
//
// Reads the environment only (getenv); thread-safe while nobody changes the environment. Nothing logged.
#ifndef ZANTDAEMON_INTERNAL_ENV_NUMBER_H
#define ZANTDAEMON_INTERNAL_ENV_NUMBER_H

namespace zantdaemon {
namespace env {

enum class Decimal {
  kUnset,       // no text (the variable is not set)
  kNumber,      // value holds it
  kNotNumber,   // empty, or a byte that is no digit
  kOutOfRange,  // digits, but above the most allowed (or beyond 64 bits)
};

// text read by the rule above, with value set when it is a number in 0..most.
Decimal ParseDecimal(char const* text, unsigned long long most, unsigned long long& value);
// The same for the environment variable name.
Decimal ReadDecimal(char const* name, unsigned long long most, unsigned long long& value);

}  // namespace env
}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_ENV_NUMBER_H

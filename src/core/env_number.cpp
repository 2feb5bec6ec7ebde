// Decimal numbers from the environment, read strictly.
#include "core/env_number.h"

#include <stdlib.h>

namespace zantdaemon {
namespace env {

Decimal ParseDecimal(char const* text, unsigned long long most, unsigned long long& value) {
  if (text == nullptr) return Decimal::kUnset;
  if (*text == '\0') return Decimal::kNotNumber;
  unsigned long long number = 0;
  bool tooLarge = false;
  for (char const* at = text; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') return Decimal::kNotNumber;
    unsigned const digit = static_cast<unsigned>(*at - '0');
    if (digit > most || number > (most - digit) / 10) tooLarge = true;  // number * 10 + digit > most
    if (!tooLarge) number = number * 10 + digit;
  }
  if (tooLarge) return Decimal::kOutOfRange;
  value = number;
  return Decimal::kNumber;
}

Decimal ReadDecimal(char const* name, unsigned long long most, unsigned long long& value) {
  return ParseDecimal(getenv(name), most, value);
}

}  // namespace env
}  // namespace zantdaemon

// The names of the overload reasons.
#include "overload.h"

namespace zantdaemon {

char const* OverloadReasonName(OverloadReason reason) {
  switch (reason) {
    case OverloadReason::kQueueFull:
      return "queue_full";
    case OverloadReason::kQueueTimeout:
      return "queue_timeout";
    case OverloadReason::kResourceLimit:
      return "resource_limit";
  }
  return "unknown";
}

}  // namespace zantdaemon

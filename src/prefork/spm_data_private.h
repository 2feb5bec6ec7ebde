// The state objects behind SPMWorkerData and SPMCtrlData. The child's loop fills a worker-data state for
// each task; applications see only the handles.
#ifndef ZANTDAEMON_INTERNAL_SPM_DATA_PRIVATE_H
#define ZANTDAEMON_INTERNAL_SPM_DATA_PRIVATE_H

#include <functional>

#include "core/unique_fd.h"
#include "json/value.h"
#include "spm_data.h"

namespace zantdaemon {

class SPMWorkerDataPrivate {
 public:
  UniqueFd taskFd;                          // the accepted connection; empty when none or closed
  long workerTimeout = 0;                   // seconds the current task may run (0 = no limit)
  unsigned long taskPerWorker = 0;          // tasks this child may still run, counting the current one
  std::function<bool(long)> timeoutSetter;  // records a new time-out in the child's record
};

class SPMCtrlDataPrivate {
 public:
  Json::Value data;  // null; no operation reads or writes it
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_INTERNAL_SPM_DATA_PRIVATE_H

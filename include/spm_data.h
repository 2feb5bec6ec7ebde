// What the prefork manager hands to the application's callbacks.
//
// SPMWorkerData: the task handler's view of one accepted connection in a child process: its descriptor,
// the time-out of the current task and how many tasks the child may still run (counting this one). The
// child's loop builds a fresh one for every task.
// SPMCtrlData: what the reload handler receives in the master. Its data operations answer every request
// with code SPM_CODE_NOT_SUPPORTED (1) and a null value.
//
// Both are handles: copies share one state object, which lives as long as the last handle. A state is
// used by the one thread of the process that made it; handles are not safe for concurrent use.
#ifndef ZANTDAEMON_SPM_DATA_H
#define ZANTDAEMON_SPM_DATA_H

#include <stdint.h>

#include <memory>
#include <utility>

#include "export.h"
#include "json/value.h"

namespace zantw3 {

// A result code with a value. The caller owns the returned object.
template <typename Code, typename Value>
class Result {
 public:
  Result(Code c, Value v) : code(c), value(std::move(v)) {}
  Result(Result const&) = default;
  Result(Result&&) = default;
  Result& operator=(Result const&) = default;
  Result& operator=(Result&&) = default;
  virtual ~Result() = default;

  Code code;
  Value value;
};

}  // namespace zantw3

namespace zantdaemon {

// The same template seen from inside the library's namespace.
namespace zantw3 = ::zantw3;

// Result codes of the control-data operations.
enum SPMCode : int32_t {
  SPM_CODE_OK = 0,
  SPM_CODE_NOT_SUPPORTED = 1,  // the only code the library answers: no control data is kept
};

class SPMWorkerDataPrivate;
class SPMCtrlDataPrivate;

class ZANTDAEMON_API SPMWorkerData {
 public:
  // No connection (descriptor -1), time-out 0, no tasks and no time-out setter.
  SPMWorkerData();
  // A handle on an existing state; the child's loop builds its per-task data this way.
  explicit SPMWorkerData(std::shared_ptr<SPMWorkerDataPrivate> state);
  SPMWorkerData(SPMWorkerData const&) = default;
  SPMWorkerData& operator=(SPMWorkerData const&) = default;
  virtual ~SPMWorkerData();

  // The connection's descriptor; -1 once closed. The child closes it after the handler returns unless
  // the handler called CloseFd().
  int GetTaskFd() const;
  // Closes the descriptor, if any, and sets it to -1; a second call changes nothing.
  void CloseFd();

  // Seconds the current task may run before the master terminates the child (0: no limit).
  long GetWorkerTimeout() const;
  // Asks the child's scoreboard record to allow t seconds for this task only (measured from the task's
  // start; the next task starts with the configured time-out again). The value is kept only when the
  // record took it. Throws std::bad_function_call when the data has no setter (default-constructed).
  SPMWorkerData& SetWorkerTimeout(long t);

  // Tasks the child may still run, counting the current one.
  unsigned long GetTaskPerWorker() const;
  // After this task the child runs n - 1 further tasks (none for 0 or 1). Without a configured quota the
  // data presents 2 every time, so only 0 or 1 has an effect: the child exits after this task.
  SPMWorkerData& SetTaskPerWorker(unsigned long n);

 private:
  std::shared_ptr<SPMWorkerDataPrivate> state_;
};

class ZANTDAEMON_API SPMCtrlData {
 public:
  // Names of control-data items; the library itself never passes one.
  enum DataKey {
    DATA_KEY_NONE = 0,
  };

  // A state whose data is a null value.
  SPMCtrlData();
  SPMCtrlData(SPMCtrlData const&) = default;
  SPMCtrlData& operator=(SPMCtrlData const&) = default;
  virtual ~SPMCtrlData();

  // SPM_CODE_NOT_SUPPORTED and a null value, for every key.
  zantw3::Result<SPMCode, Json::Value> GetData(DataKey key) const;
  // SPM_CODE_NOT_SUPPORTED and a null value, for every key; v is not stored.
  zantw3::Result<SPMCode, Json::Value> SetData(DataKey key, Json::Value v);

 private:
  std::shared_ptr<SPMCtrlDataPrivate> state_;
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_SPM_DATA_H

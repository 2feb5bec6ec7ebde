// SPMWorkerData and SPMCtrlData: the handles the prefork manager passes to the application's callbacks,
// each over its state object (prefork/spm_data_private.h).
#include "spm_data.h"

#include <unistd.h>

#include <utility>

#include "prefork/spm_data_private.h"

namespace zantdaemon {

// Gives application callbacks access to state they share with the manager: worker-data calls read
// or change that shared object directly, while control-data calls answer with a fixed refusal.
static_assert(sizeof(SPMCode) == 4, "control-data codes are 32-bit values");

// ---- SPMWorkerData ----

SPMWorkerData::SPMWorkerData() : state_(std::make_shared<SPMWorkerDataPrivate>()) {}

SPMWorkerData::SPMWorkerData(std::shared_ptr<SPMWorkerDataPrivate> state) : state_(std::move(state)) {
  // A null argument gets a fresh default state, because the other methods dereference state_
  // without checking it.
  if (!state_) state_ = std::make_shared<SPMWorkerDataPrivate>();
}

SPMWorkerData::~SPMWorkerData() = default;

int SPMWorkerData::GetTaskFd() const {
  return state_->taskFd.get();
}

void SPMWorkerData::CloseFd() {
  // Closes the descriptor in the shared state, so whoever else holds that state finds it empty
  // too.
  state_->taskFd.reset();
}

long SPMWorkerData::GetWorkerTimeout() const {
  return state_->workerTimeout;
}

SPMWorkerData& SPMWorkerData::SetWorkerTimeout(long t) {
  // The stored value changes only once the setter accepts t; after a refusal GetWorkerTimeout
  // still returns the old limit, the caller's one sign of it.
  if (state_->timeoutSetter(t)) state_->workerTimeout = t;
  return *this;
}

unsigned long SPMWorkerData::GetTaskPerWorker() const {
  return state_->taskPerWorker;
}

SPMWorkerData& SPMWorkerData::SetTaskPerWorker(unsigned long n) {
  state_->taskPerWorker = n;
  return *this;
}

// ---- SPMCtrlData ----

SPMCtrlData::SPMCtrlData() : state_(std::make_shared<SPMCtrlDataPrivate>()) {}

SPMCtrlData::~SPMCtrlData() = default;

zantw3::Result<SPMCode, Json::Value> SPMCtrlData::GetData(DataKey) const {
  return zantw3::Result<SPMCode, Json::Value>(SPM_CODE_NOT_SUPPORTED, Json::Value());
}

zantw3::Result<SPMCode, Json::Value> SPMCtrlData::SetData(DataKey, Json::Value) {
  // The passed value is dropped and the state's data stays null.
  return zantw3::Result<SPMCode, Json::Value>(SPM_CODE_NOT_SUPPORTED, Json::Value());
}

}  // namespace zantdaemon

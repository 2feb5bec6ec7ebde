// ScopeGuardList: clean-up callbacks that run when the list leaves its scope.
//
// Exactly one of two lists runs at destruction: the failure list when the outcome is "failed", else the
// success list, each in registration order. Callers that guard work which may fail construct it with true
// and call SetFailed(false) once the work succeeded; callers whose clean-ups must always run construct it
// with false and register with Always(), which puts the callback on both lists.
//
// A callback must not throw (the destructor is noexcept, so a throw ends the process) and must not be
// empty. A list belongs to one scope of one thread. Not copyable.
#ifndef ZANTDAEMON_SCOPE_GUARD_H
#define ZANTDAEMON_SCOPE_GUARD_H

#include <functional>
#include <utility>
#include <vector>

namespace zantdaemon {

class ScopeGuardList {
 public:
  using Callback = std::function<void()>;

  explicit ScopeGuardList(bool failed) : failed_(failed) {}
  ScopeGuardList(ScopeGuardList const&) = delete;
  ScopeGuardList& operator=(ScopeGuardList const&) = delete;

  ~ScopeGuardList() noexcept {
    for (Callback const& callback : failed_ ? failureGuards_ : successGuards_) callback();
  }

  void OnSuccess(Callback const& callback) { successGuards_.push_back(callback); }
  void OnFailure(Callback const& callback) { failureGuards_.push_back(callback); }
  void Always(Callback const& callback) {
    successGuards_.push_back(callback);
    failureGuards_.push_back(callback);
  }
  void SetFailed(bool failed) { failed_ = failed; }

 private:
  bool failed_;
  std::vector<Callback> successGuards_;
  std::vector<Callback> failureGuards_;
};

}  // namespace zantdaemon

#endif  // ZANTDAEMON_SCOPE_GUARD_H

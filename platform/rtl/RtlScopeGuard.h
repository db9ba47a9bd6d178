// Cleanup written once for a scope: ScopeExit runs its action however the scope is left,
// ScopeFail only when it is left by an exception. The action must not be what fails the
// scope: an exception it raises itself is dropped (the failure in flight is the one to
// report, and a destructor never throws). Dismiss() cancels the action.
//
//   TTDSProtocol& p = LockFreeProtocol();
//   const auto unlock = ScopeExit([&] { p.Unlock(); });
//   const auto undo = ScopeFail([&] { FPrepared = false; });
#pragma once

#include <exception>
#include <utility>

template <class F, bool OnFailureOnly>
class TScopeGuard {
 public:
  explicit TScopeGuard(F action) : action_(std::move(action)), exceptions_(std::uncaught_exceptions()) {}
  TScopeGuard(TScopeGuard&& other) noexcept
      : action_(std::move(other.action_)), exceptions_(other.exceptions_), active_(std::exchange(other.active_, false)) {}
  TScopeGuard(const TScopeGuard&) = delete;
  TScopeGuard& operator=(const TScopeGuard&) = delete;
  TScopeGuard& operator=(TScopeGuard&&) = delete;

  ~TScopeGuard() {
    if (!active_ || (OnFailureOnly && std::uncaught_exceptions() <= exceptions_)) return;
    try {
      action_();
    } catch (...) {
      // Dropped: see above.
    }
  }

  void Dismiss() noexcept { active_ = false; }

 private:
  F action_;
  int exceptions_;
  bool active_ = true;
};

template <class F>
[[nodiscard]] TScopeGuard<F, false> ScopeExit(F action) {
  return TScopeGuard<F, false>(std::move(action));
}

template <class F>
[[nodiscard]] TScopeGuard<F, true> ScopeFail(F action) {
  return TScopeGuard<F, true>(std::move(action));
}

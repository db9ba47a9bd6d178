// Cancellation tokens and the argument, operation and cancellation exceptions
// of the base data-access framework's task services. Stands in for the
// framework's threading unit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "rtl/RtlException.h"

// The message is the offending argument's name.
RTL_EXCEPTION(ArgumentException, Exception);
RTL_EXCEPTION(InvalidOperationException, Exception);
RTL_EXCEPTION(OperationCanceledException, Exception);

// A token whose Cancel runs the callbacks registered with it, once, in the
// cancelling thread. A registration made after Cancel runs at once.
class TQsCancellationToken {
 public:
  using TCallback = std::function<void()>;

  TQsCancellationToken() = default;
  TQsCancellationToken(const TQsCancellationToken&) = delete;
  TQsCancellationToken& operator=(const TQsCancellationToken&) = delete;

  void Cancel();
  bool IsCancellationRequested() const;
  // A token object can always be cancelled; "no token" is a null pointer.
  bool CanBeCanceled() const { return true; }
  // OperationCanceledException "The operation was canceled." once cancelled.
  void ThrowIfCancellationRequested() const;
  // Returns the id for Unregister (0 when the callback already ran).
  int Register(TCallback callback);
  // After it returns the callback neither runs nor is running in another
  // thread (a callback may unregister itself).
  void Unregister(int id);

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool canceled_ = false;
  std::thread::id runner_{};
  bool running_ = false;
  int nextId_ = 0;
  std::vector<std::pair<int, TCallback>> callbacks_;
};

/*
 * Runs the registered callbacks once, in the thread whose Cancel comes first, with mutex_ guarding
 * the shared state but released during the callbacks so that they may use the token themselves.
 */
#include "base/KXCancellation.h"

void TQsCancellationToken::Cancel() {
  std::vector<std::pair<int, TCallback>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (canceled_) return;
    canceled_ = true;
    running_ = true;
    runner_ = std::this_thread::get_id();
    callbacks.swap(callbacks_);
  }
  // Callbacks may raise; the remaining ones still run and the first failure
  // goes on to the caller.
  std::exception_ptr failure;
  for (auto& entry : callbacks) try {
      entry.second();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  idle_.notify_all();
  if (failure) std::rethrow_exception(failure);
}

bool TQsCancellationToken::IsCancellationRequested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return canceled_;
}

void TQsCancellationToken::ThrowIfCancellationRequested() const {
  if (IsCancellationRequested()) throw OperationCanceledException(u"The operation was canceled.");
}

int TQsCancellationToken::Register(TCallback callback) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!canceled_) {
      callbacks_.emplace_back(++nextId_, std::move(callback));
      return nextId_;
    }
  }
  // Runs outside the lock, which is not recursive; 0 matches no entry, as ids start at 1.
  callback();
  return 0;
}

void TQsCancellationToken::Unregister(int id) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
  // Cancel has swapped the list out, so a running callback is not found above. Other threads wait
  // for the whole run; the running thread passes, since it would wait for itself forever.
  idle_.wait(lock, [this] { return !running_ || runner_ == std::this_thread::get_id(); });
}

// Stands for the base framework's asynchronous-result interface: the state a
// caller handed in, whether the operation has completed, and an event that is
// signalled once it has.
#pragma once

#include "rtl/RtlSync.h"

class TObject;

class IQsAsyncResult {
 public:
  virtual ~IQsAsyncResult() = default;
  virtual TObject* get_AsyncState() const = 0;
  virtual bool get_IsCompleted() const = 0;
  virtual TEvent& get_AsyncWaitHandle() = 0;
};

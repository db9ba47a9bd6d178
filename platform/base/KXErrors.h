// Exceptions of the base data-access framework's core layer. Stands in for the
// framework's error unit.
#pragma once

#include "rtl/RtlException.h"

class TComponent;

// The framework's database error: the host's database error with an error code
// (for server errors the server's error number, 0 for errors raised on the
// client side) and the component the error concerns (not owned; may be null).
class EYKError : public EDatabaseError {
 public:
  EYKError(int errorCode, String message, TComponent* component = nullptr)
      : EDatabaseError(std::move(message)), errorCode_(errorCode), component_(component) {}
  String ClassName() const override { return u"EYKError"; }

  int ErrorCode() const { return errorCode_; }
  void SetErrorCode(int errorCode) { errorCode_ = errorCode; }
  TComponent* Component() const { return component_; }
  void SetComponent(TComponent* component) { component_ = component; }

 private:
  int errorCode_;
  TComponent* component_;
};

// Raised once a lost connection has been restored: the operation that met the
// loss is to be repeated by whoever catches it.
RTL_EXCEPTION(EFailOver, Exception);

// The connection can no longer be used: what the server sent broke the protocol, or
// the stream cannot be brought back into step. Whoever catches it drops the
// connection (components mark it lost, the pool frees it instead of reusing it).
RTL_EXCEPTION(EConnectionBroken, Exception);

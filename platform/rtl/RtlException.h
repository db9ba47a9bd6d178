// Exception root of the host RTL and the exceptions every layer shares.
// Several texts of the library embed an exception's class name, so every class
// answers ClassName(). Declare a new class with RTL_EXCEPTION(Name, Base).
#pragma once

#include <exception>
#include <string>

#include "rtl/RtlString.h"

class Exception : public std::exception {
 public:
  explicit Exception(String message) : message_(std::move(message)) {}
  ~Exception() override = default;

  const String& Message() const { return message_; }
  void SetMessage(String message) {
    message_ = std::move(message);
    what_.clear();
  }
  virtual String ClassName() const { return u"Exception"; }
  const char* what() const noexcept override;

 private:
  String message_;
  mutable std::string what_;
};

#define RTL_EXCEPTION(Name, Base)                        \
  class Name : public Base {                             \
   public:                                               \
    using Base::Base;                                    \
    String ClassName() const override { return u"" #Name; } \
  }

RTL_EXCEPTION(EConvertError, Exception);
RTL_EXCEPTION(EArgumentException, Exception);
RTL_EXCEPTION(EListError, Exception);
RTL_EXCEPTION(EStreamError, Exception);
RTL_EXCEPTION(EFOpenError, EStreamError);
RTL_EXCEPTION(EReadError, EStreamError);
RTL_EXCEPTION(EInvalidOperation, Exception);
RTL_EXCEPTION(EOutOfMemory, Exception);
RTL_EXCEPTION(EVariantError, Exception);
RTL_EXCEPTION(EOverflow, Exception);
RTL_EXCEPTION(EZeroDivide, Exception);
RTL_EXCEPTION(EAbort, Exception);
// A class cast that does not hold ("Invalid class typecast").
RTL_EXCEPTION(EInvalidCast, Exception);

// The database framework's error, raised for component misuse.
RTL_EXCEPTION(EDatabaseError, Exception);
[[noreturn]] void DatabaseError(const String& message);

// A broken internal invariant. The message reads
// "Assertion failure (<unit>, line <n>)" as the host's assertions do.
class EAssertionFailed : public Exception {
 public:
  EAssertionFailed(const String& message, const String& unit, int line);
  String ClassName() const override { return u"EAssertionFailed"; }
  const String& Unit() const { return unit_; }
  int Line() const { return line_; }

 private:
  String unit_;
  int line_;
};

// Throws EAssertionFailed("Assertion failure", unit, line); out of line, so that a
// check costs its callers no more than a test and a call.
[[noreturn, gnu::cold, gnu::noinline]] void AssertionFailure(const char16_t* unit, int line);
[[noreturn, gnu::cold, gnu::noinline]] void AssertionFailure(const String& unit, int line);

// RTL_ASSERT(cond, u"Unit/Name"): throws EAssertionFailed naming the unit and line.
#define RTL_ASSERT(cond, unit)                              \
  do {                                                      \
    if (!(cond)) [[unlikely]] AssertionFailure(unit, __LINE__); \
  } while (0)

/*
 * Builds an exception's UTF-8 text on demand and raises database and assertion errors.
 */
#include "rtl/RtlException.h"

const char* Exception::what() const noexcept {
  try {
    // Converted once and kept; SetMessage empties it to force a new conversion.
    if (what_.empty()) what_ = StringToUtf8(message_);
  } catch (...) {
    // The conversion can throw, for instance when memory runs out, but what() must not.
    return "Exception";
  }
  return what_.c_str();
}

void DatabaseError(const String& message) { throw EDatabaseError(message); }

void AssertionFailure(const char16_t* unit, int line) { throw EAssertionFailed(u"Assertion failure", unit, line); }
void AssertionFailure(const String& unit, int line) { throw EAssertionFailed(u"Assertion failure", unit, line); }

EAssertionFailed::EAssertionFailed(const String& message, const String& unit, int line)
    : Exception(message + u" (" + unit + u", line " + IntToStr(line) + u")"), unit_(unit), line_(line) {}

// Expectation that a call raises EQsError with a given code.
#pragma once

#include <gtest/gtest.h>

#include "security/TdsSSLConsts.h"

namespace sectest {

template <class F>
::testing::AssertionResult RaisesQsError(F&& call, TQsErrorCode code) {
  try {
    call();
  } catch (const EQsError& e) {
    if (e.ErrorCode() == code) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "raised code " << e.ErrorCode() << " instead of " << code;
  }
  return ::testing::AssertionFailure() << "raised nothing, expected code " << code;
}

}  // namespace sectest

// Base64 of the base data-access framework (RFC 4648 standard alphabet, "="
// padding, no line breaks). Decoding skips CR and LF; any other character outside
// the alphabet, misplaced padding or a length that is not a whole number of
// four-character groups raises EConvertError.
#pragma once

#include <string_view>

#include "rtl/RtlException.h"
#include "rtl/RtlString.h"

class TBase64 {
 public:
  static TBytes Encode(const TBytes& data);
  static String EncodeToString(const TBytes& data);
  static TBytes Decode(const TBytes& text);
  static TBytes Decode(std::u16string_view text);
};

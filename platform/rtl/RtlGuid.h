// The host's GUID record in the Windows layout: D1, D2 and D3 are stored
// little-endian, D4 as it stands. Stands in for the host's GUID helpers.
#pragma once

#include <cstdint>

#include "rtl/RtlException.h"
#include "rtl/RtlString.h"

struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};

  bool operator==(const TGUID&) const = default;
  bool IsEmpty() const { return *this == TGUID{}; }
  // The 16 bytes as the record lies in memory on Windows.
  static TGUID FromBytes(const uint8_t* bytes16);
  static TGUID FromBytes(const TBytes& bytes);  // EArgumentException unless 16 bytes
  TBytes ToBytes() const;
};
static_assert(sizeof(TGUID) == 16, "TGUID keeps the Windows layout");

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case.
String GUIDToString(const TGUID& g);
// The braced form, or the bare 36-character one; hex digits of either case.
// EConvertError ("'%s' is not a valid GUID value") otherwise.
TGUID StringToGUID(std::u16string_view s);
bool TryStringToGUID(std::u16string_view s, TGUID& out);
// A random (version 4) GUID from the kernel's random source.
TGUID CreateGUID();

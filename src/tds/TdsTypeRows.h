// Compact row descriptions from which the type tables are filled (engine and TDS 7).
#pragma once

#include <cstdint>

#include "tds/TdsConsts.h"

enum : uint32_t {
  tfColl = 1u << 0,
  tfChar = 1u << 1,
  tfNat = 1u << 2,
  tfBin = 1u << 3,
  tfUdt = 1u << 4,
  tfXml = 1u << 5,
  tfMax = 1u << 6,
  tfLong = 1u << 7,
  tfTptr = 1u << 8,
  tfPS = 1u << 9,
  tfByLen = 1u << 10,
  tfVar = 1u << 11,
  tfFix = 1u << 12,
  tfVariant = 1u << 13,
  tfSized = 1u << 14,
  tfBase = 1u << 15,  // a sql_variant's base type
};

struct TTDSTypeRowDef {
  uint8_t Byte;
  const char* TypeName;
  const char* DisplayName;
  const char* Declaration;
  TTDSLengthKind LengthKind;
  int32_t Size;
  int32_t Precision;
  int32_t Scale;
  uint32_t Flags;
  uint8_t VariantBytes;
};

// Replaces the row of def.Byte by the described one.
void TDSTypeRow(TTDSTypeTable& table, const TTDSTypeRowDef& def);

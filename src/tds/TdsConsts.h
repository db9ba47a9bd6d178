// Static vocabulary of the TDS engine: the data-type table indexed by the TDS
// type byte, the numeric tables of value conversion, the ENVCHANGE type names and
// the engine's resource strings. Everything here is read-only after start-up.
#pragma once

#include <array>
#include <cstdint>

#include "rtl/RtlString.h"

// Width of the length before the maximum length in metadata and before values.
enum TTDSLengthKind : int32_t {
  lkFixed = 0,   // none: the type's fixed size
  lkByte = 1,    // one byte
  lkUShort = 2,  // two bytes
  lkLong = 3,    // four bytes
};

class TTDSTypeFamily;

// How the record set's column plan reads a type's values: in place in the packet, and
// as what; or whole, through the row values.
enum TTDSValueForm : uint8_t {
  vfBytes = 0,     // in place as they come: numbers, money, bit, date and time, GUID, binary
  vfDecimal,       // in place: sign and magnitude at the column's precision and scale
  vfDateTime2,     // in place: DATETIME2, read straight into a time stamp
  vfAnsiText,      // in place: 8-bit text in the collation's code page
  vfNationalText,  // in place: UTF-16 text
  // In place, but the values of a (MAX) column come in parts, through the row values.
  vfBytesOrMax,
  vfAnsiTextOrMax,
  vfNationalTextOrMax,
  // Always through the row values: text pointers, CLR and XML values, sql_variant.
  vfLargeBytes,
  vfLargeAnsiText,
  vfLargeNationalText,
  vfVariant,
};

// The maximum length of a (MAX) column.
inline constexpr int32_t TDSMaxColumnLength = 0xFFFF;

// UTF-16 text, read in place or not.
constexpr bool TDSNationalForm(TTDSValueForm form) {
  return form == vfNationalText || form == vfNationalTextOrMax || form == vfLargeNationalText;
}
// Whether the values of a column of this form and maximum length are read in place.
constexpr bool TDSInPlaceForm(TTDSValueForm form, int32_t length) {
  if (form >= vfLargeBytes) return false;
  return form < vfBytesOrMax || length != TDSMaxColumnLength;
}

// How one TDS type lays out its metadata and values, how it is declared and shown.
struct TTDSTypeInfo {
  String TypeName;     // protocol name, "INTNTYPE"
  String DisplayName;  // shown to users, "SmallInt"
  String Declaration;  // "%s" for a length or scale, "%d,%d" for precision and scale
  TTDSLengthKind LengthKind = lkFixed;
  int32_t Size = 0;       // fixed size, or the largest length
  int32_t Precision = 0;  // decimal digits; mantissa bits for the two float types
  int32_t Scale = 0;
  bool HasCollation = false;
  bool AnsiText = false;      // 8-bit text in the collation's code page
  bool NationalText = false;  // UTF-16 text
  bool Binary = false;
  bool UserDefined = false;
  bool Xml = false;
  bool MayBeMax = false;          // partially-length-prefixed values from TDS 7.2 on
  bool LongData = false;          // text/image: metadata carries the table name
  bool TextPointer = false;       // values carry a text pointer and a timestamp
  bool PrecisionScale = false;    // metadata carries a precision and a scale byte
  bool ResolvedByLength = false;  // nullable form of a fixed type
  bool VariableLength = false;
  bool FixedLength = false;
  bool IsVariant = false;  // sql_variant
  bool SizedDeclaration = false;
  bool VariantBase = false;          // may be the base type of a sql_variant value
  uint8_t VariantPropertyBytes = 0;  // property bytes after the base type in a sql_variant
  // How the provider reads, decodes, declares and writes the type; set by the provider's
  // own table, null in the engine's.
  const TTDSTypeFamily* Family = nullptr;
  // How the record set reads the values; in the provider's table as its family says.
  TTDSValueForm ValueForm = vfBytes;
};

using TTDSTypeTable = std::array<TTDSTypeInfo, 256>;

// TDS type bytes the engine names in code.
enum : uint8_t {
  TDS_NULLTYPE = 0x1F,
  TDS_IMAGETYPE = 0x22,
  TDS_TEXTTYPE = 0x23,
  TDS_GUIDTYPE = 0x24,
  TDS_VARBINARYTYPE = 0x25,
  TDS_INTNTYPE = 0x26,
  TDS_VARCHARTYPE = 0x27,
  TDS_DATENTYPE = 0x28,
  TDS_TIMENTYPE = 0x29,
  TDS_DATETIME2NTYPE = 0x2A,
  TDS_DATETIMEOFFSETNTYPE = 0x2B,
  TDS_BINARYTYPE = 0x2D,
  TDS_CHARTYPE = 0x2F,
  TDS_INT1TYPE = 0x30,
  TDS_SHORTDATETYPE = 0x31,  // the classic engine's 4-byte date
  TDS_BITTYPE = 0x32,
  TDS_SHORTTIMETYPE = 0x33,  // the classic engine's 4-byte time
  TDS_INT2TYPE = 0x34,
  TDS_INT4TYPE = 0x38,
  TDS_DATETIM4TYPE = 0x3A,
  TDS_FLT4TYPE = 0x3B,
  TDS_MONEYTYPE = 0x3C,
  TDS_DATETIMETYPE = 0x3D,
  TDS_FLT8TYPE = 0x3E,
  TDS_BITNTYPE = 0x68,
  TDS_DECIMALNTYPE = 0x6A,
  TDS_NUMERICNTYPE = 0x6C,
  TDS_FLTNTYPE = 0x6D,
  TDS_MONEYNTYPE = 0x6E,
  TDS_DATETIMNTYPE = 0x6F,
  TDS_MONEY4TYPE = 0x7A,
  TDS_SHORTDATENTYPE = 0x7B,    // nullable classic date
  TDS_INT8TYPE = 0x7F,
  TDS_SHORTTIMENTYPE = 0x93,    // nullable classic time
  TDS_BIGDATETIMENTYPE = 0xBB,  // classic microsecond date-time, a scale byte follows
  TDS_BIGTIMENTYPE = 0xBC,      // classic microsecond time, a scale byte follows
};

// The fixed type a resolved-by-length type (INTN, BITN, FLTN, MONEYN, DATETIMN) stands for
// at a value length; 0 where the length fits none.
uint8_t TDSResolveByLength(uint8_t type, int64_t length);

// The engine's table (classic types). Built on first use, then read-only.
const TTDSTypeTable& TDSTypeTable();
// Fills the classic rows into a table; the TDS 7 table starts from these.
void FillTDSTypeRows(TTDSTypeTable& table);

// Ticks at scale s times TDSScaleMultipliers[s] give 100-nanosecond units.
inline constexpr std::array<int64_t, 8> TDSScaleMultipliers = {10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};
inline constexpr std::array<int64_t, 9> TDSPowersOfTen = {1,      10,      100,      1000,     10000,
                                                          100000, 1000000, 10000000, 100000000};
// max(1, floor(n * log10 2)) for mantissa bits n = 0..63: the decimal precision of a float.
extern const std::array<uint8_t, 64> TDSMantissaDigits;
extern const std::array<String, 8> TDSFractionFormats;
// ENVCHANGE type names 1..20 at index type - 1 (6 and 14 empty).
extern const std::array<String, 20> TDSEnvChangeNames;

extern const String SObjectWasOpen;
extern const String SCannotCreateNewConnectionInTransaction;
extern const String SConnectionIsBusy;
extern const String SQueryTimeoutExpired;
extern const String SCancelNotAcknowledged;
extern const String SLoginTimeoutExpired;
extern const String SOperationCancelled;
extern const String SFieldIndexError;

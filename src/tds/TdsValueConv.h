// Conversions of TDS wire values into the host's value types: money, decimal,
// date-time, time and date-time-offset, 8-bit and UTF-16 text by code page; and the
// SQL rewriting done before a request is sent ("?" markers, ODBC call escapes, the
// metadata-only form of a query). The command context calls these; none of them
// touches a connection.
#pragma once

#include <cstdint>
#include <vector>

#include "base/KXBlob.h"
#include "base/KXEncoding.h"
#include "base/KXParser.h"
#include "rtl/RtlDateTime.h"
#include "rtl/RtlNumeric.h"
#include "rtl/RtlString.h"
#include "tds/TdsConsts.h"

// The base framework's numeric record: 19 bytes.
struct TTDSDecimal {
  uint8_t Precision = 0;
  uint8_t Scale = 0;
  uint8_t Sign = 1;  // 1 positive, 0 negative
  uint8_t Magnitude[16] = {};  // little-endian
};
static_assert(sizeof(TTDSDecimal) == 19, "the numeric record is 19 bytes");

class TTDSValueConv {
 public:
  // MONEY (8 bytes: high half first) and SMALLMONEY (4 bytes).
  static Currency DecodeMoney(const uint8_t* data, int size);
  static double MoneyToDouble(const uint8_t* data, int size);
  static TTDSDecimal MoneyToDecimal(const uint8_t* data, int size);

  // A DECIMALN/NUMERICN value: sign byte then 4, 8, 12 or 16 magnitude bytes; any other
  // size, a precision above 38 or a scale above the precision is refused.
  static TTDSDecimal MakeDecimal(int precision, int scale, const uint8_t* data, int size);
  static double DecimalToDouble(int precision, int scale, const uint8_t* data, int size);
  // Normalised to the given precision and scale.
  static TBcd DecimalToBcd(int precision, int scale, const uint8_t* data, int size);
  // Exact, rounded half to even at four places; EBcdOverflowException out of range.
  static Currency DecimalToCurrency(int precision, int scale, const uint8_t* data, int size);
  // The decimal text of a numeric record ("-12.3400").
  static String DecimalToString(const TTDSDecimal& d);

  // DATETIME (8 bytes) and SMALLDATETIME (4 bytes) of types 0x3A, 0x3D, 0x6F.
  static TDateTime DecodeDateTime(uint8_t type, const uint8_t* data, int size);
  static void DecodeTimeStamp(uint8_t type, int size, const uint8_t* data, TSQLTimeStamp& stamp);

  // Ticks at the scale into the time fields (rounded to the millisecond). When rounding
  // reaches midnight: with clamp 23:59:59.999 and carry 0, else 00:00:00.000 and carry 1.
  static int DecodeTime(int64_t ticks, TSQLTimeStamp& stamp, int scale, bool clamp);
  static int DecodeTimeOffset(int64_t ticks, TSQLTimeStampOffset& stamp, int scale, bool clamp);
  // The same for either stamp, inline for the fetch of rows.
  template <class Stamp>
  static int DecodeTimeFields(int64_t ticks, Stamp& stamp, int scale, bool clamp) {
    // Milliseconds rounded half up; below 2^32 for any valid time (the caller has checked
    // ticks against a day), so the fields come from 32-bit arithmetic.
    uint64_t ms = scale > 0 ? (uint64_t(ticks) * uint64_t(TDSScaleMultipliers[size_t(scale)]) + 5000) / 10000
                            : uint64_t(ticks) * 1000;
    if (ms >= uint64_t(UINT32_MAX)) ms = uint64_t(UINT32_MAX);  // past midnight: clamped or carried below
    const uint32_t ms32 = uint32_t(ms), secs = ms32 / 1000, fraction = ms32 % 1000;
    const uint32_t hour = secs / 3600;
    if (hour > 23) {
      if (clamp) {
        stamp.Hour = 23, stamp.Minute = 59, stamp.Second = 59, stamp.Fractions = 999;
        return 0;
      }
      stamp.Hour = stamp.Minute = stamp.Second = 0, stamp.Fractions = 0;
      return 1;
    }
    stamp.Hour = static_cast<uint16_t>(hour);
    stamp.Minute = static_cast<uint16_t>(secs / 60 - hour * 60);
    stamp.Second = static_cast<uint16_t>(secs % 60);
    stamp.Fractions = static_cast<uint32_t>(fraction);
    return 0;
  }

  // DATETIMEOFFSET(scale): the wire holds the UTC instant and the offset; the stamp
  // gets the local date and time (UTC + offset) and the offset.
  static void DecodeDateTimeOffset(int scale, int size, const uint8_t* data, TSQLTimeStampOffset& stamp);
  // The inverse: UTC = local - offset, in the wire form of the scale (8 to 10 bytes).
  static TBytes EncodeDateTimeOffset(const TSQLTimeStampOffset& stamp, int scale);

  // Text of a value in a code page. Source null: bytes are UTF-16LE (national text).
  static String DecodeText(const uint8_t* data, int size, const Encoding* source);
  // Writes a text or binary value into a blob. Source null: write the bytes as they are;
  // else the bytes are converted from source to the blob's encoding (UTF-16 for a
  // Unicode blob, else target).
  static void FillBlob(const TBytes& data, TBlob& blob, const Encoding* source, const Encoding& target);
};

// SQL rewriting before a request is sent, lexing with the command's parser class.
// Replaces each "?" marker by "@" and the name of its parameter, filling the names in.
String RewriteQuestionParams(const String& sql, std::vector<String>& names, TSQLParserClass parserClass);
// An ODBC call escape "{[? =] call p(...)}" as EXEC; other text trimmed, braces removed.
String ExpandCallEscape(const String& sql, TSQLParserClass parserClass);
// A query with " TOP 0 " after each of its SELECTs (comments dropped); other statements
// unchanged.
String MakeDescribeSQL(const String& sql, TSQLParserClass parserClass);
// Whether a lexeme of the text has one of the codes, or is one of the words (letter
// case ignored); blanks and comments are skipped.
bool SQLHasToken(const String& sql, std::initializer_list<int> codes, TSQLParserClass parserClass);
bool SQLHasKeyword(const String& sql, std::initializer_list<std::u16string_view> words, TSQLParserClass parserClass);

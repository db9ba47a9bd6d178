// Conversions of TDS wire values into the host's value types: money, decimal,
// date-time, time and date-time-offset, 8-bit and UTF-16 text by code page; and the
// SQL rewriting done before a request is sent ("?" markers, ODBC call escapes, the
// metadata-only form of a query). The command context calls these; none of them
// touches a connection.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/KXBlob.h"
#include "base/KXEncoding.h"
#include "base/KXParser.h"
#include "rtl/RtlDateTime.h"
#include "rtl/RtlException.h"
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
  static double DecimalToDouble(int precision, int scale, const uint8_t* data, int size) {
    // Inline, the common case: a magnitude of 4 or 8 bytes that fits a double's mantissa
    // and a power of ten that is exact: one division, correctly rounded by the hardware.
    // Anything else (and anything refused) the whole way.
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    static constexpr int kExactPowers = sizeof kPowers / sizeof kPowers[0];
    if ((size == 5 || size == 9) && precision >= 1 && precision <= 38 && scale >= 0 && scale <= precision &&
        scale < kExactPowers) [[likely]] {
      uint64_t m;
      if (size == 5) {
        uint32_t m32;
        std::memcpy(&m32, data + 1, sizeof m32);
        m = m32;
      } else {
        std::memcpy(&m, data + 1, sizeof m);
      }
      if (m < uint64_t{1} << 53) {
        const double v = double(m) / kPowers[scale];
        return data[0] == 0 && m != 0 ? -v : v;
      }
    }
    return DecimalToDoubleWide(precision, scale, data, size);
  }
  // The same for any value: the quotient in integers where the division of doubles
  // would not be exact.
  static double DecimalToDoubleWide(int precision, int scale, const uint8_t* data, int size);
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

  static constexpr int64_t kTicksPerDay = 864000000000;  // 100-nanosecond units
  static constexpr int64_t kLastDay = 3652058;           // 9999-12-31, days from 0001-01-01

  // The proleptic Gregorian date of a day count from 0001-01-01 (0 to kLastDay).
  template <class Stamp>
  static void SetStampDate(Stamp& stamp, int64_t days) {
    if (days < 0 || days > kLastDay) [[unlikely]] AssertionFailure(u"TdsValueConv", __LINE__);
    const TCivilDate date = CivilFromDayNumber(uint32_t(days));
    stamp.Year = date.Year;
    stamp.Month = date.Month;
    stamp.Day = date.Day;
  }

  // DATETIME2(scale): the time of day in ticks of the scale (3 to 5 bytes), then the
  // day count from 0001-01-01 (3 bytes), little-endian, into days and ticks. A length
  // that is not the scale's, or a time or day out of range, raises.
  static void SplitDateTime2(int scale, int size, const uint8_t* data, int64_t& days, int64_t& ticks) {
    if (scale < 0 || scale > 7) [[unlikely]] AssertionFailure(u"TdsValueConv", __LINE__);
    const int timeBytes = scale <= 2 ? 3 : scale <= 4 ? 4 : 5;
    if (size != timeBytes + 3) [[unlikely]] BrokenDateTime2(0, size, timeBytes + 3);
    // The 6 to 8 bytes as one number, in loads the compiler merges.
    uint64_t v = uint64_t(data[0]) | uint64_t(data[1]) << 8 | uint64_t(data[2]) << 16 | uint64_t(data[3]) << 24 |
                 uint64_t(data[4]) << 32 | uint64_t(data[5]) << 40;
    if (size >= 7) v |= uint64_t(data[6]) << 48;
    if (size == 8) v |= uint64_t(data[7]) << 56;
    const int timeBits = 8 * timeBytes;
    ticks = int64_t(v & ((uint64_t{1} << timeBits) - 1));
    days = int64_t(v >> timeBits);
    if (ticks * TDSScaleMultipliers[size_t(scale)] >= kTicksPerDay) [[unlikely]] BrokenDateTime2(1, ticks, scale);
    if (days > kLastDay) [[unlikely]] BrokenDateTime2(2, days, 0);
  }
  // The stamp of a DATETIME2 value: the time rounded to the millisecond, carried into
  // the next day (not past 9999-12-31). Inline: the fetch of rows.
  [[gnu::always_inline]] static TSQLTimeStamp DecodeDateTime2(int scale, int size, const uint8_t* data) {
    // Each scale in code of its own: its length, shifts and multiplier are constants.
    switch (scale) {
      case 0: return DecodeDateTime2Of<0>(size, data);
      case 1: return DecodeDateTime2Of<1>(size, data);
      case 2: return DecodeDateTime2Of<2>(size, data);
      case 3: return DecodeDateTime2Of<3>(size, data);
      case 4: return DecodeDateTime2Of<4>(size, data);
      case 5: return DecodeDateTime2Of<5>(size, data);
      case 6: return DecodeDateTime2Of<6>(size, data);
      case 7: return DecodeDateTime2Of<7>(size, data);
      default: AssertionFailure(u"TdsValueConv", __LINE__);
    }
  }
  template <int Scale>
  [[gnu::always_inline]] static TSQLTimeStamp DecodeDateTime2Of(int size, const uint8_t* data) {
    int64_t days, ticks;
    SplitDateTime2(Scale, size, data, days, ticks);
    TSQLTimeStamp stamp{};
    const int carry = DecodeTimeFields(ticks, stamp, Scale, days == kLastDay);
    SetStampDate(stamp, days + carry);
    return stamp;
  }
  // Raises the failure of SplitDateTime2: 0 a length a and b expected, 1 a time a at
  // scale b, 2 a day a.
  [[noreturn, gnu::cold, gnu::noinline]] static void BrokenDateTime2(int what, int64_t a, int64_t b);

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

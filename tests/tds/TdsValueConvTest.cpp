/*
 * Checks the TDS value decoders by handing them hand-built or Python-generated wire bytes and
 * comparing the results with an independent answer: Python's decimal and datetime, strtod, or the
 * RTL's own calendar. In the table-driven tests, Python prints one row per case holding both the
 * input bytes in hex and the expected result, and the C++ side turns the hex back into bytes,
 * decodes them and compares texts, raw integers or exact doubles. Malformed sizes, scales, days
 * and offsets must raise rather than give a value. The last tests cover the SQL rewriting helpers,
 * which take a statement and the T-SQL parser class and return new text.
 */
#include "tds/TdsValueConv.h"

#include "sqlserver/MSParser.h"

#include <bit>
#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "../platform/rtl/RtlPythonOracle.h"

namespace {
// Reads two digits per byte, so "01ff" gives {0x01, 0xFF}. A trailing odd digit is dropped, an
// empty string gives no bytes, and a pair that does not start with a hex digit makes stoul throw.
TBytes Hex(const std::string& hex) {
  TBytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return b;
}
std::string Utf8(const String& s) { return StringToUtf8(s); }
// A template because both TSQLTimeStamp and TSQLTimeStampOffset are printed with it; the zone
// fields are not part of the text. With a four-digit year the date and its space fill 11
// characters, which is why time-only checks use substr(11).
template <class Stamp>
std::string StampText(const Stamp& s) {
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03u", s.Year, s.Month, s.Day, s.Hour, s.Minute, s.Second,
           s.Fractions);
  return buf;
}
}  // namespace

// Money is a 64-bit count of ten-thousandths, so raw 123456789 is 12345.6789. The values include
// both signs, numbers near the ends of the range, and 2^32, where only the upper half is non-zero.
TEST(TdsValueConv, MoneyHalvesAndSizes) {
  const int64_t values[] = {0, 1, -1, 123456789, -922337203685477580LL, 922337203685477580LL, 4294967296LL};
  for (int64_t v : values) {
    uint64_t u = static_cast<uint64_t>(v);
    // The eight-byte form puts the high half first, each half in the machine's own byte order. For
    // 4294967296 that is hi = 1 and lo = 0, so the bytes are 01 00 00 00 00 00 00 00; reading them
    // as one plain 64-bit integer would give 1.
    uint32_t hi = static_cast<uint32_t>(u >> 32), lo = static_cast<uint32_t>(u);
    uint8_t data[8];
    memcpy(data, &hi, 4);
    memcpy(data + 4, &lo, 4);
    EXPECT_EQ(TTDSValueConv::DecodeMoney(data, 8).Raw(), v);
    TTDSDecimal d = TTDSValueConv::MoneyToDecimal(data, 8);
    // Compared as numbers, not as strings, so a different count of trailing zeros in the two texts
    // does not matter.
    EXPECT_EQ(BcdCompare(StrToBcd(TTDSValueConv::DecimalToString(d)), StrToBcd(CurrToStr(Currency::FromRaw(v)))), 0);
  }
  // The four-byte form is a single signed 32-bit count. All bits set must be sign-extended to -1,
  // that is -0.0001, and not read as 4294967295. Three bytes match neither form and raise.
  const uint8_t small[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(TTDSValueConv::DecodeMoney(small, 4).Raw(), -1);
  EXPECT_DOUBLE_EQ(TTDSValueConv::MoneyToDouble(small, 4), -0.0001);
  EXPECT_THROW(TTDSValueConv::DecodeMoney(small, 3), Exception);
}

// Decimal values against python's decimal: the text, the BCD, the exact currency
// (half to even at four places, None when out of range) and the nearest double.
TEST(TdsValueConv, DecimalsAgreeWithPythonDecimal) {
  // Each row is precision|scale|wire hex|text|currency|double. The wire bytes are a sign byte (01
  // positive, 00 negative) and the little-endian magnitude in 4, 8, 12 or 16 bytes. For (10, 5,
  // 123456) the positive row has the bytes 0140e20100, the text 1.23456 and the currency 12346,
  // since 1.23456 rounds to 1.2346. Negative zero is left out of the table.
  auto rows = RunPythonTable(R"(
import random
from decimal import Decimal, ROUND_HALF_EVEN, getcontext
getcontext().prec = 80
random.seed(5)
cases = [(38, 0, 10**38 - 1), (38, 38, 10**38 - 1), (19, 4, 922337203685477_5807), (19, 4, 922337203685477_5808),
         (10, 5, 123456), (5, 2, 5), (18, 6, 1234567890123456), (20, 10, 12345_00005), (20, 10, 12345_00015),
         # digits at the edge of a double's mantissa, and scales past the exact powers of ten
         (18, 4, 2**53 - 1), (18, 4, 2**53), (18, 4, 2**53 + 1), (17, 17, 2**53 - 1), (30, 22, 2**53 - 1),
         (30, 23, 2**53 - 1), (30, 23, 7), (38, 30, 1), (18, 4, 1),
         # the widest decimal(18,4) values, and 38 digits at scales 0, 19 and 38
         (18, 4, 10**18 - 1), (18, 4, 10**18 - 9999), (18, 4, 999999999999990001), (38, 0, 2**126 + 12345),
         (38, 19, 10**38 - 1), (38, 19, 10**19 + 1), (38, 38, 1), (38, 37, 12345678901234567890123456789)]
# exact halfway points between two doubles (b odd of 54 bits over 2^20 is m / 10^20 with
# m = b * 5^20), and one unit either side of them
for b in (2**53 + 1, 2**54 - 1, 2**53 + 3, 12345678901234567 | 1 << 53):
    for d in (-1, 0, 1):
        cases.append((38, 20, b * 5**20 + d))
for _ in range(30):
    cases.append((18, 4, random.randint(2**53, 10**18 - 1)))
for _ in range(60):
    p = random.randint(1, 38); s = random.randint(0, p)
    cases.append((p, s, random.randint(0, 10**p - 1)))
for p, s, m in cases:
    for sign in (1, 0):
        if m == 0 and sign == 0: continue
        n = 4 if m < 2**32 else 8 if m < 2**64 else 12 if m < 2**96 else 16
        d = Decimal(m).scaleb(-s) * (1 if sign else -1)
        text = format(d, 'f')
        c = d.quantize(Decimal('0.0001'), rounding=ROUND_HALF_EVEN)
        raw = int(c * 10000)
        cur = str(raw) if -2**63 <= raw < 2**63 else 'OVF'
        print('%d|%d|%02x%s|%s|%s|%r' % (p, s, sign, m.to_bytes(n, 'little').hex(), text, cur, float(d)))
)");
  for (const auto& r : rows) {
    // An ASSERT, because the lines below index up to r[5] and a short row must stop the test
    // first.
    ASSERT_EQ(r.size(), 6u);
    int p = std::stoi(r[0]), s = std::stoi(r[1]);
    TBytes data = Hex(r[2]);
    const uint8_t* d = data.data();
    int n = static_cast<int>(data.size());
    EXPECT_EQ(Utf8(TTDSValueConv::DecimalToString(TTDSValueConv::MakeDecimal(p, s, d, n))), r[3]);
    TBcd bcd = TTDSValueConv::DecimalToBcd(p, s, d, n);
    EXPECT_EQ(BcdCompare(bcd, StrToBcd(Utf8ToString(r[3]))), 0) << r[3];
    // The BCD keeps the declared scale even when the fraction ends in zeros, so 100 at scale 2
    // must still report 2.
    EXPECT_EQ(BcdScale(bcd), s);
    // The two signs can differ here: 9223372036854775808 at scale 4 is one past the largest
    // currency when positive and raises, while its negative is exactly the smallest one and must
    // decode.
    if (r[4] == "OVF") {
      EXPECT_THROW(TTDSValueConv::DecimalToCurrency(p, s, d, n), Exception) << r[3];
    } else {
      EXPECT_EQ(TTDSValueConv::DecimalToCurrency(p, s, d, n).Raw(), std::stoll(r[4])) << r[3];
    }
    // Exact equality is intended. Python's repr prints enough digits for stod to give back the
    // same double, so a result one unit off in the last place fails.
    EXPECT_EQ(TTDSValueConv::DecimalToDouble(p, s, d, n), std::stod(r[5])) << r[3];
  }
}

// The inline division against the whole way (the integer quotient where it must) and
// against glibc's strtod of the value's text (correctly rounded), bit for bit: a table
// of edges (the mantissa's end, the exact powers' end, zero of either sign, a small value
// in 17 bytes), then random values of every width, precision and scale.
TEST(TdsValueConv, DecimalToDoubleSameBitsEveryWay) {
  // The magnitude is the integer before scaling: scale 4 and magnitude 1 mean 0.0001. The size
  // counts the sign byte as well as the magnitude bytes.
  struct Case {
    int precision, scale, sign;
    unsigned __int128 magnitude;
    int size;  // 0: the least that holds the magnitude
  };
  // Up to 2^53 every integer has an exact double; 2^53 + 1 has none. The cases on either side of
  // it check that larger magnitudes still round correctly.
  const unsigned __int128 two53 = uint64_t{1} << 53;
  // A given size sends a small number in a wider form than it needs, such as 7 in 13 bytes, so the
  // upper words are present but zero. The decoder must go by the value and not by the width.
  std::vector<Case> cases = {
      {18, 4, 1, 0, 0},          {18, 4, 0, 0, 0},          {18, 4, 1, 1, 0},
      {18, 4, 0, 1, 0},          {18, 4, 1, two53 - 1, 0},  {18, 4, 1, two53, 0},
      {18, 4, 0, two53 + 1, 0},  {19, 0, 1, ~uint64_t{0}, 0}, {38, 22, 1, two53 - 1, 0},
      {38, 23, 1, two53 - 1, 0}, {38, 22, 1, 12345, 17},    {38, 0, 0, 7, 13},
      {9, 9, 1, 999999999, 0},   {1, 0, 0, 9, 0},           {38, 38, 1, 1, 0},
      {10, 5, 1, 4294967295u, 9}};
  // The fixed seed keeps the drawn sequence the same from run to run, so a failing case can be met
  // again.
  std::mt19937_64 random(35);
  for (int i = 0; i < 20000; ++i) {
    const int precision = int(random() % 38) + 1, scale = int(random() % uint64_t(precision + 1));
    // The bit width is drawn first so that short and long magnitudes are equally likely; a plain
    // 128-bit draw would almost never be small. The magnitude is not held to the precision, so it
    // may have more digits than declared, and the conversions must still agree.
    const int bits = int(random() % 129);
    unsigned __int128 m = (unsigned __int128)random() << 64 | random();
    // Zero bits is handled apart because shifting a 128-bit value by 128 is undefined in C++. One
    // bit shifts by 127 and leaves 0 or 1.
    m = bits == 0 ? 0 : m >> (128 - bits);
    cases.push_back({precision, scale, int(random() & 1), m, 0});
  }
  for (const Case& c : cases) {
    int size = c.size;
    if (size == 0) {
      const uint64_t hi = uint64_t(c.magnitude >> 64), lo = uint64_t(c.magnitude);
      // One sign byte plus one to four 32-bit words. 2^53 - 1 has a zero upper half but needs more
      // than 32 bits, so it takes 9 bytes.
      size = hi == 0 ? (lo >> 32 == 0 ? 5 : 9) : (hi >> 32 == 0 ? 13 : 17);
    }
    uint8_t data[17] = {uint8_t(c.sign)};
    // Lowest byte first, after the sign. The array starts zeroed and is passed with its exact
    // size, so the decoder is told only about the bytes the case uses.
    for (int b = 0; b < size - 1; ++b) data[1 + b] = uint8_t(c.magnitude >> (8 * b));
    const double inline_ = TTDSValueConv::DecimalToDouble(c.precision, c.scale, data, size);
    const double wide = TTDSValueConv::DecimalToDoubleWide(c.precision, c.scale, data, size);
    const std::string text =
        Utf8(TTDSValueConv::DecimalToString(TTDSValueConv::MakeDecimal(c.precision, c.scale, data, size)));
    const double parsed = std::strtod(text.c_str(), nullptr);
    // The bit patterns are compared because == treats 0.0 and -0.0 as equal and would hide a wrong
    // sign on zero.
    ASSERT_EQ(std::bit_cast<uint64_t>(inline_), std::bit_cast<uint64_t>(wide)) << text << " in " << size;
    // strtod gives -0.0 for "-0": a decimal zero is +0.0 whatever its sign byte.
    ASSERT_EQ(std::bit_cast<uint64_t>(inline_), std::bit_cast<uint64_t>(parsed == 0 ? 0.0 : parsed)) << text;
  }
  // What the record cannot hold is refused on the inline path as on the whole way.
  const uint8_t one[17] = {1, 1};
  // The first four rows break the precision and scale rules (precision 1 to 38, scale 0 to
  // precision), and the last three have sizes that are not a sign byte plus whole words. Both
  // functions are called so that neither accepts what the other refuses.
  for (auto [precision, scale, size] : std::vector<std::tuple<int, int, int>>{
           {0, 0, 5}, {39, 0, 9}, {5, 6, 5}, {18, -1, 9}, {18, 4, 4}, {18, 4, 6}, {18, 4, 0}}) {
    EXPECT_THROW(TTDSValueConv::DecimalToDouble(precision, scale, one, size), Exception) << precision << " " << size;
    EXPECT_THROW(TTDSValueConv::DecimalToDoubleWide(precision, scale, one, size), Exception) << precision;
  }
}

// Valid sizes are 5, 9, 13 and 17. A lone sign byte (1) is refused, and so is 33, which is a sign
// byte plus whole words but more than the record's 16 magnitude bytes.
TEST(TdsValueConv, DecimalRefusesSizesTheRecordCannotHold) {
  // The buffer is longer than the largest size tried, so even a decoder that wrongly accepted 33
  // would read inside it.
  uint8_t data[40] = {1, 1};
  for (int size : {0, 1, 4, 6, 16, 18, 33})
    EXPECT_THROW(TTDSValueConv::MakeDecimal(38, 0, data, size), Exception) << size;
  EXPECT_THROW(TTDSValueConv::MakeDecimal(39, 0, data, 5), Exception);
  EXPECT_THROW(TTDSValueConv::MakeDecimal(5, 6, data, 5), Exception);
  EXPECT_EQ(TTDSValueConv::MakeDecimal(38, 2, data, 17).Magnitude[0], 1);
}

// DATETIME and SMALLDATETIME against python's datetime.
TEST(TdsValueConv, DateTimesAgreeWithPythonDatetime) {
  // Eight-byte rows hold signed days from 1900-01-01 and ticks of 1/300 second; four-byte rows
  // hold unsigned days and minutes. (ticks * 20 + 3) // 6 is ticks * 10 / 3 rounded to the nearest
  // millisecond: 1 tick gives 3, 2 give 7 and 299 give 997. The row with 1440 minutes must roll
  // over to midnight of the next day.
  auto rows = RunPythonTable(R"(
import datetime, random
random.seed(7)
base = datetime.datetime(1900, 1, 1)
cases = [(0, 0), (0, 299), (-53690, 0), (-53690, 25919999), (2958463, 25919999), (-1, 150), (-2, 1), (45000, 12345678)]
for _ in range(40): cases.append((random.randint(-53690, 2958463), random.randint(0, 25919999)))
for days, ticks in cases:
    ms = (ticks * 20 + 3) // 6
    t = base + datetime.timedelta(days=days, milliseconds=ms)
    print('8|%s|%s' % ((days % 2**32).to_bytes(4, 'little').hex() + ticks.to_bytes(4, 'little').hex(),
                       t.strftime('%Y-%m-%d %H:%M:%S.') + '%03d' % (t.microsecond // 1000)))
for days, minutes in [(0, 0), (65535, 1439), (40000, 61), (12345, 720), (12345, 1440)]:
    t = base + datetime.timedelta(days=days, minutes=minutes)
    print('4|%s|%s' % (days.to_bytes(2, 'little').hex() + minutes.to_bytes(2, 'little').hex(),
                       t.strftime('%Y-%m-%d %H:%M:%S.000')))
)");
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 3u);
    TBytes data = Hex(r[1]);
    int n = std::stoi(r[0]);
    TSQLTimeStamp stamp;
    TTDSValueConv::DecodeTimeStamp(0x6F, n, data.data(), stamp);
    EXPECT_EQ(StampText(stamp), r[2]) << r[1];
    // The same bytes go through the TDateTime path and are split again, so the rounding of a
    // floating-point day must not shift the millisecond. The length selects the layout: the
    // four-byte rows are passed here with the same type byte as the eight-byte ones.
    TDateTimeParts p = ::DecodeDateTime(TTDSValueConv::DecodeDateTime(0x3D, data.data(), n));
    TSQLTimeStamp fromDate{static_cast<int16_t>(p.Year), uint16_t(p.Month), uint16_t(p.Day), uint16_t(p.Hour),
                           uint16_t(p.Minute), uint16_t(p.Second), uint32_t(p.MSec)};
    EXPECT_EQ(StampText(fromDate), r[2]) << r[1];
  }
  const uint8_t zero[8] = {};
  // TDateTime counts from 1899-12-30, so a wire day of zero, 1900-01-01, is 2.0. The two calls
  // below must raise: one for a length of 6 bytes, the other for a type byte that is not accepted
  // although 8 bytes is a valid length.
  EXPECT_EQ(TTDSValueConv::DecodeDateTime(0x3A, zero, 4), 2.0);
  EXPECT_THROW(TTDSValueConv::DecodeDateTime(0x3A, zero, 6), Exception);
  EXPECT_THROW(TTDSValueConv::DecodeDateTime(0x38, zero, 8), Exception);
}

// A DATETIME's day in integers against the TDateTime path it replaced, for every day the
// calendar holds (1 to 9999, wider than DATETIME's own range) and a few past each end,
// where both still raise; and a DATETIMEOFFSET on the first and the last day.
TEST(TdsValueConv, DateTimeDaysMatchTheDateTimePath) {
  const int32_t first = -693595, last = 2958463;  // 0001-01-01 and 9999-12-31 from 1900-01-01
  uint8_t data[8] = {};
  for (int32_t day = first - 3; day <= last + 3; ++day) {
    // Only the day is overwritten. The four tick bytes stay zero, so each value is midnight and no
    // rounding can move the date.
    std::memcpy(data, &day, 4);
    TSQLTimeStamp stamp;
    if (day < first || day > last) {
      EXPECT_THROW(TTDSValueConv::DecodeTimeStamp(0x6F, 8, data, stamp), EConvertError) << day;
      int y, m, d;
      EXPECT_THROW(DecodeDate(TDateTime(day) + 2, y, m, d), EConvertError) << day;
      continue;
    }
    TTDSValueConv::DecodeTimeStamp(0x6F, 8, data, stamp);
    int y, m, d;
    // The 2 moves the wire's base of 1900-01-01 to TDateTime's 1899-12-30.
    DecodeDate(TDateTime(day) + 2, y, m, d);
    // A plain test with FAIL, which returns at once: the loop runs over 3.6 million days, and a
    // broken calendar should report its first wrong day and not all of them.
    if (stamp.Year != y || stamp.Month != m || stamp.Day != d) FAIL() << "day " << day;
  }
  TSQLTimeStampOffset offset;
  // At scale 7 the ten bytes are five of time, three of days from 0001-01-01 and a signed 16-bit
  // offset in minutes, each little-endian. 0x3C is +60 and 0xFFC4 is -60. The offset is added to
  // the UTC value, which can cross into another day.
  const uint8_t firstDay[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0x3C, 0};  // 0001-01-01 00:00 UTC at +01:00
  TTDSValueConv::DecodeDateTimeOffset(7, 10, firstDay, offset);
  EXPECT_EQ(StampText(offset), "0001-01-01 01:00:00.000");
  const uint8_t lastDay[10] = {0, 0, 0, 0, 0, 0xDA, 0xB9, 0x37, 0xC4, 0xFF};  // 9999-12-31 00:00 UTC at -01:00
  TTDSValueConv::DecodeDateTimeOffset(7, 10, lastDay, offset);
  EXPECT_EQ(StampText(offset), "9999-12-30 23:00:00.000");
  // Both the UTC day and the time are valid here; only the local result, 00:30 on the day after
  // 9999-12-31, falls outside the calendar. The range check therefore has to follow the offset.
  const uint8_t pastLast[10] = {0x00, 0x8C, 0x87, 0xF9, 0xC4, 0xDA, 0xB9, 0x37, 0x3C, 0};  // 23:30 UTC at +01:00
  EXPECT_THROW(TTDSValueConv::DecodeDateTimeOffset(7, 10, pastLast, offset), Exception);
}

// DecodeTime returns the number of days to carry. 863999999999 ticks at scale 7 are
// 23:59:59.9999999, which rounds up to midnight: with the last argument true the time stops at
// 23:59:59.999 and 0 is returned, with false it wraps to 00:00:00.000 and the caller must add the
// returned 1 to the date.
TEST(TdsValueConv, TimeRoundingCarriesOrClamps) {
  TSQLTimeStamp s;
  EXPECT_EQ(TTDSValueConv::DecodeTime(863999999999, s, 7, true), 0);
  EXPECT_EQ(StampText(s).substr(11), "23:59:59.999");
  EXPECT_EQ(TTDSValueConv::DecodeTime(863999999999, s, 7, false), 1);
  EXPECT_EQ(StampText(s).substr(11), "00:00:00.000");
  // The scale sets the tick length. At scale 0 a tick is a second, so 3661 is 3600 + 60 + 1; at
  // scale 3 it is a millisecond, so 3661123 adds .123.
  EXPECT_EQ(TTDSValueConv::DecodeTime(3661, s, 0, false), 0);
  EXPECT_EQ(StampText(s).substr(11), "01:01:01.000");
  EXPECT_EQ(TTDSValueConv::DecodeTime(3661123, s, 3, false), 0);
  EXPECT_EQ(StampText(s).substr(11), "01:01:01.123");
}

// Times of day of every scale, the ends of the day and a stride through it, against
// python3: the seconds rounded half up to milliseconds with decimal, midnight carried.
TEST(TdsValueConv, TimesOfDayAgreeWithPythonDecimal) {
  // Rows are scale|ticks|carry|time. At scale 4, 4 ticks are 0.4 ms and give .000, while 5 ticks
  // are exactly 0.5 ms and must give .001. At scale 7 the last tick of the day rounds to midnight,
  // so its carry is 1.
  auto rows = RunPythonTable(
      "from decimal import Decimal, ROUND_HALF_UP\n"
      "for scale in range(8):\n"
      "    top = 86400 * 10 ** scale\n"
      "    ticks = [0, 1, 4, 5, 6, 9999, top // 2, top - 10 ** scale, top - 5, top - 1]\n"
      "    ticks += range(7, top, top // 997 + 3)\n"
      "    for t in ticks:\n"
      "        ms = int((Decimal(t) / Decimal(10) ** scale * 1000).quantize(Decimal(1), ROUND_HALF_UP))\n"
      "        carry = int(ms == 86400000)\n"
      "        ms %= 86400000\n"
      "        print(f'{scale}|{t}|{carry}|{ms // 3600000:02d}:{ms // 60000 % 60:02d}:{ms // 1000 % 60:02d}.{ms % 1000:03d}')\n");
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 4u);
    // Zeroed so that the untouched date prints as 0000-00-00 and the time still starts at position
    // 11.
    TSQLTimeStamp s{};
    const int carry = TTDSValueConv::DecodeTime(std::stoll(r[1]), s, std::stoi(r[0]), false);
    ASSERT_EQ(carry, std::stoi(r[2])) << r[0] << " " << r[1];
    ASSERT_EQ(StampText(s).substr(11), r[3]) << r[0] << " " << r[1];
  }
}

// DATETIME2 of every scale against python3's dates: days through the whole range (the
// ends, leap days and a stride), times rounded half up to the millisecond, midnight
// carried into the next day but not past 9999-12-31; and the date of every day against
// the RTL's own calendar.
TEST(TdsValueConv, DateTime2AgreesWithPython) {
  // The time takes 3 bytes up to scale 2, 4 up to scale 4 and 5 above, followed by three day
  // bytes. The index picks the scale and one of four times of day. At scale 5 the last tick is
  // 0.01 ms before midnight and carries; at scale 7 a time 5001 ticks before midnight falls just
  // short of the half and stays at 23:59:59.999.
  auto rows = RunPythonTable(R"(
import datetime
from decimal import Decimal, ROUND_HALF_UP
last = datetime.date(9999, 12, 31).toordinal() - 1
days = [0, 1, 58, 59, 60, 365, 366, 730119, 730178, 693595, 693654, last - 1, last] + list(range(3, last, 997))
for i, d in enumerate(days):
    scale = i % 8
    top = 86400 * 10 ** scale
    t = [0, top - 1, top // 3, top - 10 ** scale // 2000 - 1][i % 4]
    ms = int((Decimal(t) / Decimal(10) ** scale * 1000).quantize(Decimal(1), ROUND_HALF_UP))
    if d == last and ms == 86400000:  # no next day: the time stops at the day's end
        when = datetime.datetime(9999, 12, 31, 23, 59, 59, 999000)
    else:
        when = datetime.datetime.fromordinal(d + 1) + datetime.timedelta(milliseconds=ms)
    n = 3 if scale <= 2 else 4 if scale <= 4 else 5
    print('%d|%s|%s' % (scale, t.to_bytes(n, 'little').hex() + d.to_bytes(3, 'little').hex(),
                        '%04d-%02d-%02d %02d:%02d:%02d.%03d' % (when.year, when.month, when.day, when.hour,
                                                                when.minute, when.second, when.microsecond // 1000)))
)");
  // Guards against a script that prints little or nothing, in which case the loop below would pass
  // without checking much.
  ASSERT_GT(rows.size(), 3000u);
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 3u);
    const TBytes data = Hex(r[1]);
    ASSERT_EQ(StampText(TTDSValueConv::DecodeDateTime2(std::stoi(r[0]), int(data.size()), data.data())), r[2]) << r[1];
  }
  for (int64_t day = 0; day <= TTDSValueConv::kLastDay; ++day) {
    TSQLTimeStamp s{};
    TTDSValueConv::SetStampDate(s, day);
    // Day 0 here is 0001-01-01, and 1899-12-30, the zero of TDateTime, is day 693593.
    const TDateTimeParts p = ::DecodeDateTime(TDateTime(double(day - 693593)));
    if (s.Year != p.Year || s.Month != p.Month || s.Day != p.Day) FAIL() << "day " << day;
  }
  const uint8_t bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_THROW(TTDSValueConv::DecodeDateTime2(7, 7, bytes), Exception);  // scale 7 takes 8 bytes
  const uint8_t lateTime[8] = {0x00, 0xC0, 0x69, 0x2A, 0xC9, 0, 0, 0};  // 86400 s at scale 7
  EXPECT_THROW(TTDSValueConv::DecodeDateTime2(7, 8, lateTime), Exception);
  // The day is 0xFFFFFF, or 16777215, far beyond the last day of 9999, so the three bytes can hold
  // days that must be refused. Scale 8 below raises EAssertionFailed, not the plain Exception
  // expected for bad wire values.
  const uint8_t lateDay[6] = {0, 0, 0, 0xFF, 0xFF, 0xFF};
  EXPECT_THROW(TTDSValueConv::DecodeDateTime2(0, 6, lateDay), Exception);
  EXPECT_THROW(TTDSValueConv::DecodeDateTime2(8, 8, bytes), EAssertionFailed);
}

// DATETIMEOFFSET: the wire holds the UTC instant; python's aware datetimes give the
// local fields. Encoding the local stamp gives the wire bytes back.
TEST(TdsValueConv, DateTimeOffsetsAgreeWithPythonDatetime) {
  // Rows are scale|wire hex|local text|zone hour|zone minute. Rounding comes after the offset:
  // 23:59:59.9996 UTC on 2000-02-28 at +60 is 00:59:59.9996 on the 29th and prints as
  // 01:00:00.000. On 9999-12-31 there is no next day, so the time stops at 23:59:59.999.
  auto rows = RunPythonTable(R"(
import datetime, random
random.seed(11)
one = datetime.datetime(1, 1, 1)
cases = [(datetime.datetime(2024, 3, 1, 23, 30), 90, 7), (datetime.datetime(2024, 3, 1, 0, 30), -90, 3),
         (datetime.datetime(9999, 12, 31, 9, 59, 59, 999999), 840, 7), (datetime.datetime(1, 1, 1, 14, 0), -840, 0),
         (datetime.datetime(2000, 2, 28, 23, 59, 59, 999600), 60, 7)]
for _ in range(40):
    utc = one + datetime.timedelta(days=random.randint(1, 3652056), microseconds=random.randint(0, 86399999999))
    cases.append((utc, random.randint(-840, 840), random.randint(0, 7)))
for utc, off, scale in cases:
    ticks100 = (utc - datetime.datetime(utc.year, utc.month, utc.day)).seconds * 10**7 + utc.microsecond * 10
    ticks = ticks100 // 10**(7 - scale)
    n = 3 if scale <= 2 else 4 if scale <= 4 else 5
    days = (utc.date() - one.date()).days
    wire = ticks.to_bytes(n, 'little') + days.to_bytes(3, 'little') + (off % 65536).to_bytes(2, 'little')
    exact = datetime.datetime(utc.year, utc.month, utc.day) + datetime.timedelta(microseconds=ticks * 10**(7 - scale) // 10)
    local = exact + datetime.timedelta(minutes=off)
    extra = (ticks * 10**(7 - scale)) % 10
    total_100ns = ((local - datetime.datetime(local.year, local.month, local.day)).seconds * 10**7 + local.microsecond * 10 + extra)
    ms_total = (total_100ns + 5000) // 10**4
    if ms_total >= 86400000 and local.date() == datetime.date(9999, 12, 31):
        text = '%04d-%02d-%02d 23:59:59.999' % (local.year, local.month, local.day)
    else:
        t = datetime.datetime(local.year, local.month, local.day) + datetime.timedelta(milliseconds=ms_total)
        text = '%04d-%02d-%02d %02d:%02d:%02d.%03d' % (t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond // 1000)
    sign = -1 if off < 0 else 1
    print('%d|%s|%s|%d|%d' % (scale, wire.hex(), text, sign * (abs(off) // 60), sign * (abs(off) % 60)))
)");
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 5u);
    int scale = std::stoi(r[0]);
    TBytes wire = Hex(r[1]);
    TSQLTimeStampOffset s;
    TTDSValueConv::DecodeDateTimeOffset(scale, static_cast<int>(wire.size()), wire.data(), s);
    EXPECT_EQ(StampText(s), r[2]) << r[1];
    EXPECT_EQ(s.TimeZoneHour, std::stoi(r[3]));
    EXPECT_EQ(s.TimeZoneMinute, std::stoi(r[4]));
    // Only whole seconds are encoded back. The stamp keeps milliseconds, so the finer digits of a
    // higher scale are already rounded away and could not give the same bytes.
    if (scale == 0) {
      EXPECT_EQ(TTDSValueConv::EncodeDateTimeOffset(s, scale), wire) << r[1];
    }
  }
  // The widest offset allowed is 840 minutes, 14 hours, either way, so -841 is the first one
  // refused on the negative side.
  uint8_t bad[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0xB7, 0xFC};  // -841 minutes
  TSQLTimeStampOffset out;
  EXPECT_THROW(TTDSValueConv::DecodeDateTimeOffset(7, 10, bad, out), Exception);
  EXPECT_THROW(TTDSValueConv::DecodeDateTimeOffset(7, 11, bad, out), EAssertionFailed);
  // The comma expression writes the new offset, 0xFFA6 or -90, before the pointer is passed. Day
  // and time are still zero, so the local time would fall before the calendar begins.
  EXPECT_THROW(TTDSValueConv::DecodeDateTimeOffset(7, 10, (bad[8] = 0xA6, bad[9] = 0xFF, bad), out), Exception);  // before 0001-01-01
  bad[5] = 1;  // -90 minutes on 0001-01-02
  TTDSValueConv::DecodeDateTimeOffset(7, 10, bad, out);
  // Both parts carry the sign: -90 minutes is -1 hour and -30 minutes, not -2 and +30.
  EXPECT_EQ(out.TimeZoneHour, -1);
  EXPECT_EQ(out.TimeZoneMinute, -30);
  // 01:00 local at -01:30 is 02:30 UTC on the same day. The fraction is zero, so the whole stamp,
  // zone fields included, must come back equal.
  TSQLTimeStampOffset local{2024, 3, 1, 1, 0, 0, 0, -1, -30};
  TSQLTimeStampOffset back;
  TBytes w = TTDSValueConv::EncodeDateTimeOffset(local, 7);
  TTDSValueConv::DecodeDateTimeOffset(7, static_cast<int>(w.size()), w.data(), back);
  EXPECT_EQ(back, local);
}

// Without an encoding DecodeText reads UTF-16LE, while FillBlob copies the bytes unchanged, as the
// last case shows.
TEST(TdsValueConv, TextAndBlobsByCodePage) {
  const uint8_t cp1251[] = {0xCF, 0xF0, 0xE8};
  EXPECT_EQ(TTDSValueConv::DecodeText(cp1251, 3, &Encoding::GetEncoding(1251)), u"При");
  const uint8_t utf16[] = {0x41, 0x00, 0x1F, 0x04};
  EXPECT_EQ(TTDSValueConv::DecodeText(utf16, 4, nullptr), u"A\u041F");
  TBlob wide(true);
  // The longer old value shows that FillBlob replaces the contents; overwriting only the start
  // would leave a tail.
  wide.SetAsWideString(u"a much longer earlier value");
  // The third argument is the encoding of the incoming bytes, the fourth that of a non-wide blob.
  // A wide blob must not pass through the fourth: code page 1252 has no Cyrillic letters and would
  // lose the text.
  TTDSValueConv::FillBlob(TBytes(cp1251, cp1251 + 3), wide, &Encoding::GetEncoding(1251), Encoding::GetEncoding(1252));
  EXPECT_EQ(wide.AsWideString(), u"При");
  TBlob ansi;
  TTDSValueConv::FillBlob(TBytes(utf16, utf16 + 4), ansi, &Encoding::Unicode(), Encoding::GetEncoding(1251));
  EXPECT_EQ(ansi.AsBytes(), (TBytes{0x41, 0xCF}));
  TBlob raw;
  TTDSValueConv::FillBlob(TBytes(cp1251, cp1251 + 3), raw, nullptr, Encoding::GetEncoding(1252));
  EXPECT_EQ(raw.AsBytes(), TBytes(cp1251, cp1251 + 3));
}

// The rewriting lexes as the TDS 7 commands do, with the T-SQL lexer.
constexpr TSQLParserClass kTSql = CreateParser<TMSParser>;

// The names are changed in place to match the markers in the returned text. The bracketed [x]
// becomes P0, and A, which differs from a only in case, becomes A_1. Question marks inside
// strings, brackets and comments are not markers, so in the third case only the last one uses a
// name.
TEST(TdsSqlRewrite, QuestionMarkers) {
  struct Case {
    const char16_t* sql;
    std::vector<String> names;
    const char16_t* out;
    std::vector<String> after;
  } cases[] = {
      {u"select * from t where a = ? and b = ?", {u"[x]", u"x"}, u"select * from t where a = @P0 and b = @x", {u"P0", u"x"}},
      {u"update t set a=?, b=?", {u"a", u"A"}, u"update t set a=@a, b=@A_1", {u"a", u"A_1"}},
      {u"select '?', [?] /* ? */ -- ?\n, ?", {u"p"}, u"select '?', [?] /* ? */ -- ?\n, @p", {u"p"}},
      {u"select 1", {u"p"}, u"select 1", {u"p"}},
  };
  // Taken by reference, not const, since the call rewrites c.names; the check of the names must
  // therefore come after the call.
  for (auto& c : cases) {
    EXPECT_EQ(Utf8(RewriteQuestionParams(c.sql, c.names, kTSql)), Utf8(c.out));
    EXPECT_EQ(c.names, c.after);
  }
  std::vector<String> one = {u"a"};
  // Two markers with a single name must raise, not leave the second one unnamed.
  EXPECT_THROW(RewriteQuestionParams(u"? ?", one, kTSql), Exception);
}

// The braces, the word call, the parentheses and comments are removed, but the spaces around them
// stay, which explains the doubled spaces expected here. Braces without call are only stripped,
// and a plain statement is only trimmed.
TEST(TdsSqlRewrite, CallEscapes) {
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"{? = call p(?, ?)}", u"EXEC ? =  p ?, ?"},
      {u" {call p} ", u"EXEC  p"},
      {u"{call dbo.p (?)}", u"EXEC  dbo.p ?"},
      {u"{call /* c */ p(?)}", u"EXEC   p ?"},
      {u"{select 1}", u"select 1"},
      {u"  exec p  ", u"exec p"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(Utf8(ExpandCallEscape(in, kTSql)), Utf8(out)) << Utf8(in);
}

// TOP 0 makes the server return the columns without rows. It goes after SELECT, or after DISTINCT
// or ALL, in subqueries and each UNION branch too. A SELECT with its own TOP keeps it, statements
// starting with UPDATE or INSERT stay as they are, and the word inside a string or brackets does
// not count. Comments are dropped, and an empty statement fails an assertion.
TEST(TdsSqlRewrite, DescribeForm) {
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"SELECT a FROM t", u"SELECT TOP 0  a FROM t"},
      {u"select distinct a from t", u"select distinct TOP 0  a from t"},
      {u"SELECT ALL a FROM t WHERE b IN (SELECT b FROM u)", u"SELECT ALL TOP 0  a FROM t WHERE b IN (SELECT TOP 0  b FROM u)"},
      {u"SELECT a FROM t UNION SELECT DISTINCT b FROM u", u"SELECT TOP 0  a FROM t UNION SELECT DISTINCT TOP 0  b FROM u"},
      {u"SELECT TOP 5 a FROM t", u"SELECT TOP 5 a FROM t"},
      {u"/* x */ SELECT a -- y\nFROM t", u" SELECT TOP 0  a \nFROM t"},
      {u"(SELECT a FROM t)", u"(SELECT TOP 0  a FROM t)"},
      {u"UPDATE t SET a = (SELECT b FROM u)", u"UPDATE t SET a = (SELECT b FROM u)"},
      {u"INSERT INTO t SELECT * FROM u", u"INSERT INTO t SELECT * FROM u"},
      {u"SELECT 'SELECT' AS [select]", u"SELECT TOP 0  'SELECT' AS [select]"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(Utf8(MakeDescribeSQL(in, kTSql)), Utf8(out)) << Utf8(in);
  EXPECT_THROW(MakeDescribeSQL(u"", kTSql), EAssertionFailed);
}

/*
 * Converts values between their TDS wire bytes and the program's money, decimal, date-time, text
 * and blob forms. Decoders first check the size, and the type or scale where one is given, and
 * report a bad value as a protocol failure, while the encoder raises an ordinary exception.
 * Decimals go either through a sign-and-magnitude record and its text, or straight to a double
 * with integer arithmetic where the hardware division would not be exact enough. Dates pass
 * through day counts from 0001-01-01 or 1899-12-30, and SetDate joins the two. No state is kept
 * between calls.
 */
#include "tds/TdsValueConv.h"

#include <cmath>
#include <cstring>

#include "rtl/RtlException.h"
#include "tds/TdsConsts.h"
#include "tds/TdsErrors.h"

namespace {

// Copies the bytes because a field in a packet need not be aligned for T. The result is in the
// host's byte order, so the little-endian wire fields need a little-endian host.
template <class T>
T Get(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// For fields with no matching integer type, such as 3-byte dates and 5-byte times; count may be at
// most 8.
uint64_t GetLE(const uint8_t* p, int count) {
  uint64_t v = 0;
  for (int i = count - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

constexpr int kDaysTo18991230 = 693593;         // days from 0001-01-01 to 1899-12-30
constexpr int kLastDay = 3652058;               // 9999-12-31, days from 0001-01-01

// What the server sent does not fit the protocol.
[[noreturn]] void Fail(std::u16string_view fmt, int arg) { TDSProtocolFail(fmt, {arg}); }

void CheckDateTimeType(uint8_t type) {
  if (type != TDS_DATETIM4TYPE && type != TDS_DATETIMETYPE && type != TDS_DATETIMNTYPE)
    Fail(u"Packet reading error: DateTime type %d", type);
}

// Milliseconds of a DATETIME's 1/300-second ticks, rounded.
int64_t TicksToMs(int32_t ticks) { return (int64_t{ticks} * 20 + 3) / 6; }

// The date of a day count from 1899-12-30 (a DATETIME's day plus 2): in integers within
// 0001-01-01 to 9999-12-31, else through the TDateTime (which refuses it).
template <class Stamp>
void SetDate(Stamp& stamp, int64_t days) {
  // A DATETIME day 0 arrives here as 2 and gives 693595, which is 1900-01-01 counted from
  // 0001-01-01.
  const int64_t fromYear1 = days + kDaysTo18991230;
  if (fromYear1 >= 0 && fromYear1 <= kLastDay) [[likely]]
    return TTDSValueConv::SetStampDate(stamp, fromYear1);
  int y, m, d;
  DecodeDate(static_cast<TDateTime>(days), y, m, d);
  stamp.Year = static_cast<int16_t>(y), stamp.Month = static_cast<uint16_t>(m), stamp.Day = static_cast<uint16_t>(d);
}

}  // namespace

// Raw values count ten-thousandths. The 8-byte form sends its high 32-bit half first, each half
// little-endian, so reading it as one 64-bit integer would swap the halves. Bytes 00 00 00 00 10
// 27 00 00 give raw 10000, that is 1.0000.
Currency TTDSValueConv::DecodeMoney(const uint8_t* data, int size) {
  if (size == 4) return Currency::FromRaw(Get<int32_t>(data));
  if (size == 8)
    return Currency::FromRaw(static_cast<int64_t>(uint64_t(Get<uint32_t>(data)) << 32 | Get<uint32_t>(data + 4)));
  Fail(u"Packet reading error: Wrong Currency size %d", size);
}

double TTDSValueConv::MoneyToDouble(const uint8_t* data, int size) { return CurrToDouble(DecodeMoney(data, size)); }

TTDSDecimal TTDSValueConv::MoneyToDecimal(const uint8_t* data, int size) {
  int64_t raw = DecodeMoney(data, size).Raw();
  TTDSDecimal d;
  d.Precision = size == 4 ? 10 : 19;
  d.Scale = 4;
  d.Sign = raw < 0 ? 0 : 1;
  // Negating in unsigned arithmetic also works for the lowest int64, whose magnitude has no signed
  // form.
  uint64_t magnitude = raw < 0 ? 0 - static_cast<uint64_t>(raw) : static_cast<uint64_t>(raw);
  std::memcpy(d.Magnitude, &magnitude, sizeof magnitude);
  return d;
}

namespace {

[[noreturn, gnu::cold, gnu::noinline]] void BrokenDecimal(int precision, int scale, int size) {
  // The size is tested again only to choose the message; CheckDecimal has already found the value
  // wrong.
  if (size != 5 && size != 9 && size != 13 && size != 17) Fail(u"Packet reading error: Wrong decimal size %d", size);
  TDSProtocolFail(u"Packet reading error: Wrong decimal precision %d and scale %d", {precision, scale});
}

// The record holds a sign byte and at most 16 magnitude bytes; TDS sends 4, 8, 12 or 16.
inline void CheckDecimal(int precision, int scale, int size) {
  if ((size != 5 && size != 9 && size != 13 && size != 17) || precision < 1 || precision > 38 || scale < 0 ||
      scale > precision) [[unlikely]]
    BrokenDecimal(precision, scale, size);
}

}  // namespace

TTDSDecimal TTDSValueConv::MakeDecimal(int precision, int scale, const uint8_t* data, int size) {
  CheckDecimal(precision, scale, size);
  TTDSDecimal d;
  d.Precision = static_cast<uint8_t>(precision);
  d.Scale = static_cast<uint8_t>(scale);
  d.Sign = data[0];
  // size counts the sign byte, so size - 1 magnitude bytes are copied. DecimalToString reads all
  // 16, so those not covered here must be zero.
  std::memcpy(d.Magnitude, data + 1, size - 1);
  return d;
}

String TTDSValueConv::DecimalToString(const TTDSDecimal& d) {
  unsigned __int128 m = 0;
  for (int i = 15; i >= 0; --i) m = m << 8 | d.Magnitude[i];
  String digits;
  // The body runs at least once, so zero yields the digit 0 rather than an empty string.
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  // Leaves at least one digit before the point: magnitude 5 with scale 2 is padded to 005 and
  // becomes 0.05.
  if (digits.size() <= d.Scale) digits.insert(0, d.Scale + 1 - digits.size(), u'0');
  if (d.Scale > 0) digits.insert(digits.size() - d.Scale, 1, u'.');
  return d.Sign == 0 ? u"-" + digits : digits;
}

namespace {

// m / 10^scale to the nearest double, ties to even, in integers: the quotient scaled to
// between 2^54 and 2^56 (a 256-bit numerator, divided by 10^19 at a time) and whether a
// remainder was left decide the rounding of its top 53 bits.
double ScaledToDouble(unsigned __int128 m, int scale) {
  if (m == 0) return 0.0;
  static constexpr uint64_t kTen19 = 10000000000000000000ull;
  unsigned __int128 power = 1;  // 10^38 still fits
  for (int i = 0; i < scale; ++i) power *= 10;
  auto bits = [](unsigned __int128 v) {
    const uint64_t hi = uint64_t(v >> 64);
    return hi ? 128 - __builtin_clzll(hi) : 64 - __builtin_clzll(uint64_t(v));
  };
  const int k = 55 + bits(power) - bits(m);  // m * 2^k / 10^scale lies in [2^54, 2^56)
  uint64_t n[4] = {};                        // the numerator, least significant limb first
  bool sticky = false;
  if (k >= 0) {
    const int limb = k / 64, shift = k % 64;
    const uint64_t lo = uint64_t(m), hi = uint64_t(m >> 64);
    n[limb] = lo << shift;
    n[limb + 1] = (shift ? lo >> (64 - shift) : 0) | hi << shift;
    if (limb + 2 < 4 && shift) n[limb + 2] = hi >> (64 - shift);
  } else {
    // The bits about to be shifted out are remembered in sticky, as they can still decide a tie.
    sticky = (m & (((unsigned __int128)1 << -k) - 1)) != 0;
    m >>= -k;
    n[0] = uint64_t(m), n[1] = uint64_t(m >> 64);
  }
  // Long division from the highest limb down. The rest stays below d, so each partial quotient
  // fits in 64 bits. Dividing in several steps gives the same quotient as dividing once by the
  // whole power, and a remainder in any step makes the total inexact.
  auto divide = [&](uint64_t d) {
    unsigned __int128 rest = 0;
    for (int i = 3; i >= 0; --i) {
      const unsigned __int128 cur = rest << 64 | n[i];
      n[i] = uint64_t(cur / d);
      rest = cur % d;
    }
    sticky = sticky || rest != 0;
  };
  int left = scale;
  // 10^19 is the largest power of ten that fits in 64 bits. Scale 30 divides by it once and then
  // by 10^11.
  for (; left >= 19; left -= 19) divide(kTen19);
  uint64_t last = 1;
  while (left-- > 0) last *= 10;
  if (last > 1) divide(last);
  // The quotient is below 2^56, so the higher limbs are zero by now, and extra comes out as 2 or
  // 3.
  const uint64_t q = n[0];
  const int extra = 64 - __builtin_clzll(q) - 53;
  uint64_t mantissa = q >> extra;
  const uint64_t rest = q & ((uint64_t(1) << extra) - 1), half = uint64_t(1) << (extra - 1);
  if (rest > half || (rest == half && (sticky || (mantissa & 1)))) ++mantissa;
  // A mantissa rounded up to 2^53 is still exact as a double, and ldexp changes only the exponent,
  // so no second rounding occurs.
  return std::ldexp(double(mantissa), extra - k);
}

}  // namespace

double TTDSValueConv::DecimalToDoubleWide(int precision, int scale, const uint8_t* data, int size) {
  CheckDecimal(precision, scale, size);
  // The magnitude: 4, 8, 12 or 16 little-endian bytes after the sign.
  uint64_t lo = 0, hi = 0;
  if (size == 5)
    lo = Get<uint32_t>(data + 1);
  else
    lo = Get<uint64_t>(data + 1);
  // Only the bytes that belong to the value are read: a 13-byte value has four high bytes, and an
  // 8-byte read would run past it.
  if (size == 13) hi = Get<uint32_t>(data + 9);
  if (size == 17) hi = Get<uint64_t>(data + 9);
  const unsigned __int128 m = (unsigned __int128)hi << 64 | lo;
  const int sign = data[0];
  // Digits that fit a double's mantissa and a power of ten that is exact: one division,
  // correctly rounded by the hardware; else the quotient in integers.
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // 10^22 is the largest power of ten that a double holds exactly, which sets the scale limit of
  // the fast path.
  const double v =
      m < (unsigned __int128)1 << 53 && scale <= 22 ? double(uint64_t(m)) / kPowers[scale] : ScaledToDouble(m, scale);
  // Testing m keeps a zero with a negative sign byte from becoming -0.0.
  return sign == 0 && m != 0 ? -v : v;
}

TBcd TTDSValueConv::DecimalToBcd(int precision, int scale, const uint8_t* data, int size) {
  TBcd out;
  NormalizeBcd(StrToBcd(DecimalToString(MakeDecimal(precision, scale, data, size))), out, precision, scale);
  return out;
}

Currency TTDSValueConv::DecimalToCurrency(int precision, int scale, const uint8_t* data, int size) {
  return BcdToCurr(StrToBcd(DecimalToString(MakeDecimal(precision, scale, data, size))));
}

TDateTime TTDSValueConv::DecodeDateTime(uint8_t type, const uint8_t* data, int size) {
  CheckDateTimeType(type);
  // The size, not the type, selects the form: 4 bytes are a day and a minute count. Day 0 is
  // 1900-01-01, which is 2 as a TDateTime.
  if (size == 4) return Get<uint16_t>(data) + 2 + Get<uint16_t>(data + 2) / 1440.0;
  if (size != 8) Fail(u"Packet reading error: Wrong TDS_DATETIMNTYPE size %d", size);
  double f = static_cast<double>(TicksToMs(Get<int32_t>(data + 4))) / MSecsPerDay;
  double date = static_cast<double>(Get<int32_t>(data)) + 2;
  // The fraction of a TDateTime counts away from zero even before 1899-12-30. Day -3 at noon has
  // date -1 and f 0.5, and must give -1.5, not -0.5.
  return date < 0 ? date - f : date + f;
}

void TTDSValueConv::DecodeTimeStamp(uint8_t type, int size, const uint8_t* data, TSQLTimeStamp& stamp) {
  CheckDateTimeType(type);
  // Clears the seconds and fractions, which the 4-byte form does not set.
  stamp = TSQLTimeStamp{};
  if (size == 4) {
    // Minute 1440 (and beyond) is midnight of a later day, as the TDateTime form reads it.
    const uint16_t minutes = Get<uint16_t>(data + 2);
    // 1500 minutes give 01:00 and one more day in the call below.
    stamp.Hour = minutes % 1440 / 60;
    stamp.Minute = minutes % 60;
    SetDate(stamp, int64_t{Get<uint16_t>(data)} + 2 + minutes / 1440);
    return;
  }
  if (size != 8) Fail(u"Packet reading error: Wrong TDS_DATETIMNTYPE size %d", size);
  int32_t ticks = Get<int32_t>(data + 4);
  int64_t ms = TicksToMs(ticks);
  // Hours come straight from the ticks: 21600000 is 6 * 3600000, the divisor of TicksToMs times
  // the milliseconds of an hour. 13500000 ticks give hour 12 here and minute 30 below.
  stamp.Hour = static_cast<uint16_t>((int64_t{ticks} * 20 + 3) / 21600000);
  stamp.Minute = static_cast<uint16_t>((ms % 3600000) / 60000);
  stamp.Second = static_cast<uint16_t>((ms % 60000) / 1000);
  stamp.Fractions = static_cast<uint32_t>(ms % 1000);
  SetDate(stamp, int64_t{Get<int32_t>(data)} + 2);
}

// what selects the message: 0 for a length mismatch, 1 for a time beyond its scale, anything else
// for a date.
void TTDSValueConv::BrokenDateTime2(int what, int64_t a, int64_t b) {
  if (what == 0) TDSProtocolFail(u"Broken packet, data length %d differs from field length %d", {a, b});
  if (what == 1) TDSProtocolFail(u"Time value %d out of range for scale %d", {a, b});
  TDSProtocolFail(u"Date value %d out of range", {a});
}

int TTDSValueConv::DecodeTime(int64_t ticks, TSQLTimeStamp& stamp, int scale, bool clamp) {
  return DecodeTimeFields(ticks, stamp, scale, clamp);
}

int TTDSValueConv::DecodeTimeOffset(int64_t ticks, TSQLTimeStampOffset& stamp, int scale, bool clamp) {
  return DecodeTimeFields(ticks, stamp, scale, clamp);
}

void TTDSValueConv::DecodeDateTimeOffset(int scale, int size, const uint8_t* data, TSQLTimeStampOffset& stamp) {
  RTL_ASSERT(size >= 8 && size <= 10 && scale >= 0 && scale <= 7, u"TdsValueConv");
  // The layout is time, 3 bytes of date, 2 bytes of offset. The time takes 3 to 5 bytes, so the
  // other two are located from the end. The offset is in minutes, at most 14 hours either way.
  int16_t offset = Get<int16_t>(data + size - 2);
  if (offset < -840 || offset > 840) Fail(u"Wrong TDS_DATETIMEOFFSETNTYPE offset value %d", offset);
  int64_t utcTime = static_cast<int64_t>(GetLE(data, size - 5)) * TDSScaleMultipliers[scale];
  int64_t utcDays = static_cast<int64_t>(GetLE(data + size - 5, 3));
  if (utcTime >= kTicksPerDay || utcDays > kLastDay) Fail(u"Wrong TDS_DATETIMEOFFSETNTYPE value (offset %d)", offset);
  // The wire carries the UTC instant; the stamp shows the local time of its offset.
  int64_t local = utcDays * kTicksPerDay + utcTime + int64_t{offset} * 600000000;
  if (local < 0 || local / kTicksPerDay > kLastDay)
    Fail(u"Wrong TDS_DATETIMEOFFSETNTYPE value (offset %d)", offset);
  int64_t days = local / kTicksPerDay;
  stamp = TSQLTimeStampOffset{};
  // The time is already in the finest unit, hence scale 7. Clamping is asked for on the last day
  // only, as no later date could take a carry.
  int carry = DecodeTimeFields(local % kTicksPerDay, stamp, 7, days == kLastDay);
  SetStampDate(stamp, days + carry);
  // Both parts keep the offset's sign: -330 gives -5 and -30, which EncodeDateTimeOffset adds up
  // to -330 again.
  stamp.TimeZoneHour = static_cast<int16_t>(offset / 60);
  stamp.TimeZoneMinute = static_cast<int16_t>(offset % 60);
}

TBytes TTDSValueConv::EncodeDateTimeOffset(const TSQLTimeStampOffset& stamp, int scale) {
  RTL_ASSERT(scale >= 0 && scale <= 7, u"TdsValueConv");
  int offset = stamp.TimeZoneHour * 60 + stamp.TimeZoneMinute;
  if (offset < -840 || offset > 840) throw Exception(Format(u"Wrong TDS_DATETIMEOFFSETNTYPE offset value %d", {offset}));
  int64_t days = static_cast<int64_t>(EncodeDate(stamp.Year, stamp.Month, stamp.Day)) + kDaysTo18991230;
  (void)EncodeTime(stamp.Hour, stamp.Minute, stamp.Second, static_cast<int>(stamp.Fractions));  // checks the fields
  int64_t local = days * kTicksPerDay +
                  ((int64_t{stamp.Hour} * 3600 + stamp.Minute * 60 + stamp.Second) * 1000 + stamp.Fractions) * 10000;
  // Rounded half up to the scale's unit, carrying into the next second, day and year.
  const int64_t unit = TDSScaleMultipliers[scale];
  // Rounding comes before the split into day and time so that a carry reaches the date: at scale
  // 0, 23:59:59.500 UTC becomes 00:00:00 of the next day. The range is tested afterwards, so
  // rounding past 9999-12-31 raises.
  int64_t utc = (local - int64_t{offset} * 600000000 + unit / 2) / unit * unit;
  if (utc < 0 || utc / kTicksPerDay > kLastDay) throw Exception(Format(u"Wrong TDS_DATETIMEOFFSETNTYPE value (offset %d)", {offset}));
  // Each width holds a full day of units: 8640000 at scale 2 fits in 3 bytes, 864000000 at scale 4
  // in 4, and 864000000000 at scale 7 in 5.
  int timeBytes = scale <= 2 ? 3 : scale <= 4 ? 4 : 5;
  uint64_t ticks = static_cast<uint64_t>((utc % kTicksPerDay) / unit);
  uint64_t utcDays = static_cast<uint64_t>(utc / kTicksPerDay);
  TBytes out;
  for (int i = 0; i < timeBytes; ++i) out.push_back(static_cast<uint8_t>(ticks >> (8 * i)));
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<uint8_t>(utcDays >> (8 * i)));
  // Two's complement, low byte first: -330 is sent as B6 FE.
  out.push_back(static_cast<uint8_t>(offset & 0xFF));
  out.push_back(static_cast<uint8_t>((offset >> 8) & 0xFF));
  return out;
}

// Without a source encoding the bytes are taken as UTF-16.
String TTDSValueConv::DecodeText(const uint8_t* data, int size, const Encoding* source) {
  return (source ? *source : Encoding::Unicode()).GetString(data, static_cast<size_t>(size));
}

void TTDSValueConv::FillBlob(const TBytes& data, TBlob& blob, const Encoding* source, const Encoding& target) {
  // The value replaces the whole content: a longer earlier value must not leave its tail.
  blob.Clear();
  // A Unicode blob takes UTF-16 whatever target says. Without a source encoding the bytes are
  // stored unconverted, and an empty value just leaves the blob cleared.
  const Encoding& to = blob.IsUnicode() ? Encoding::Unicode() : target;
  if (!source || *source == to) {
    if (!data.empty()) blob.Write(0, data.size(), data.data());
    return;
  }
  TBytes converted = Encoding::Convert(*source, to, data);
  if (!converted.empty()) blob.Write(0, converted.size(), converted.data());
}

// Byte-level helpers shared by the TDS 7 value codec and the type families: failures for
// what the server sent, little-endian access, money and DATETIME on the wire, date-time
// rounding as SQL Server rounds.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "rtl/RtlDateTime.h"
#include "rtl/RtlException.h"
#include "rtl/RtlNumeric.h"
#include "rtl/RtlVariant.h"
#include "sqlserver/Tds7Consts.h"
#include "tds/TdsErrors.h"
#include "tds/TdsNet.h"

namespace Tds7ValueBytes {

inline constexpr const char16_t* kUnit = u"SqlServer/Source/Tds7Protocol";
inline constexpr int64_t kMaxInt = 0x7FFFFFFF;
inline constexpr int64_t kDaysTo18991230 = 693593;      // days from 0001-01-01 to 1899-12-30
inline constexpr int64_t kLastDay = 3652058;            // 9999-12-31, days from 0001-01-01
inline constexpr int64_t kTicksPerDay = 864000000000;   // 100-nanosecond units
inline constexpr int64_t kDateTimeTicksPerDay = 25920000;  // DATETIME's 1/300 seconds

[[noreturn]] inline void Fail(std::u16string_view fmt, std::initializer_list<TVarRec> args) {
  throw Exception(Format(fmt, args));
}
// What the server sent does not fit the protocol.
[[noreturn]] inline void Broken(std::u16string_view fmt, std::initializer_list<TVarRec> args) {
  TDSProtocolFail(fmt, args);
}
[[noreturn]] inline void BrokenLength(int64_t length, int64_t max) {
  Broken(u"Broken packet, data length %d exceeds field length %d", {length, max});
}
inline void CheckSize(int64_t length, int64_t expected) {
  if (length != expected) Broken(u"Broken packet, data length %d differs from field length %d", {length, expected});
}

// count (at most 8) little-endian bytes.
inline uint64_t GetLE(const uint8_t* p, int count) {
  uint64_t v = 0;
  int i = 0;
  if (count >= 4) std::memcpy(&v, p, 4), i = 4;
  for (; i < count; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}
template <class T>
T Get(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void PutLE(TTDSPacketWriter& w, uint64_t v, int count) {
  for (int i = 0; i < count; ++i) w.WriteUInt8(static_cast<uint8_t>(v >> (8 * i)));
}

inline const TTDSTypeInfo& Row(uint8_t type) { return Tds7TypeTable()[type]; }
inline bool IsNullValue(const Variant& v) { return v.IsNull() || v.IsEmpty(); }

// Money on the wire: the 64-bit count of ten-thousandths, high half first.
inline void WriteMoney(TTDSPacketWriter& w, Currency c) {
  const uint64_t raw = static_cast<uint64_t>(c.Raw());
  w.WriteUInt32(static_cast<uint32_t>(raw >> 32));
  w.WriteUInt32(static_cast<uint32_t>(raw));
}

// A date-time as whole milliseconds (its precision), rounded half up to units of which
// unitsPerDay make a day: the days since 1899-12-30 and the units of the time of day,
// carried into the next day when the rounding reaches midnight (as SQL Server rounds).
inline void RoundDateTime(TDateTime v, int64_t unitsPerDay, int64_t& days, int64_t& units) {
  const int64_t total = DateTimeToMilliseconds(v);  // from 0001-01-01, never negative
  days = total / MSecsPerDay - kDaysTo18991230;
  const int64_t ms = total % MSecsPerDay;
  units = unitsPerDay % MSecsPerDay == 0 ? ms * (unitsPerDay / MSecsPerDay)
                                         : (ms * unitsPerDay + MSecsPerDay / 2) / MSecsPerDay;
  if (units >= unitsPerDay) units -= unitsPerDay, ++days;
}

// DATETIME's days since 1900-01-01 and 1/300-second ticks of a date-time, rounded.
inline void DateTimeToTds(TDateTime v, int64_t& days, int64_t& ticks) {
  RoundDateTime(v, kDateTimeTicksPerDay, days, ticks);
  days -= 2;
  if (days <= -53691 || days > 2958463) Fail(u"DATETIME value %s out of range", {DateTimeToStr(v)});
}

inline bool FitsInteger(uint8_t type, int64_t v) {
  switch (type) {
    case TDS_INT1TYPE: return v >= 0 && v <= 255;
    case TDS_INT2TYPE: return v >= INT16_MIN && v <= INT16_MAX;
    case TDS_INT4TYPE: return v >= INT32_MIN && v <= INT32_MAX;
    default: return true;
  }
}

}  // namespace Tds7ValueBytes

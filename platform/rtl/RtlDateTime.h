// Date and time values of the host RTL: TDateTime, the database framework's SQL time
// stamps, text forms, the clock and the local time zone. Stands in for the host's
// date-time utilities and its SQL time stamp unit. Dates are proleptic Gregorian,
// 0001-01-01 to 9999-12-31; texts are locale-independent.
#pragma once

#include <cstdint>

#include "rtl/RtlException.h"
#include "rtl/RtlString.h"

// Days since 1899-12-30; the fraction is the time of day. Before that day the value is
// negative and the time is the fraction's absolute value: -1.25 is 1899-12-29 06:00.
using TDateTime = double;

constexpr int HoursPerDay = 24;
constexpr int MinsPerDay = 1440;
constexpr int SecsPerDay = 86400;
constexpr int64_t MSecsPerDay = 86400000;
constexpr int DateDelta = 693594;     // days from 0001-01-01 to 1899-12-31
constexpr int UnixDateDelta = 25569;  // days from 1899-12-30 to 1970-01-01
constexpr TDateTime MinDateTime = -693593.0;            // 0001-01-01 00:00
constexpr TDateTime MaxDateTime = 2958465.0 + 86399999.0 / 86400000.0;  // 9999-12-31 23:59:59.999

bool IsLeapYear(int year);
int DaysInAMonth(int year, int month);

// EConvertError "Invalid argument to date encode" / "... time encode" for fields out of range.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec);
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out);

// Decoding rounds to the millisecond (23:59:59.9996 is the next day's midnight) and
// raises EConvertError for values outside MinDateTime..MaxDateTime or NaN.
struct TDateTimeParts {
  int Year, Month, Day, Hour, Minute, Second, MSec;
};
TDateTimeParts DecodeDateTime(TDateTime dt);
void DecodeDate(TDateTime dt, int& year, int& month, int& day);
void DecodeTime(TDateTime dt, int& hour, int& minute, int& second, int& msec);
// The date of a day number (days since 0001-01-01, 0 for 0001-01-01 to 3652058 for
// 9999-12-31; larger numbers give nonsense, not a failure: the caller checks), without
// loops or branches, every division by a constant. The days are counted from 0000-03-01,
// so that a leap day is the last of its year; in quarter days a 400-year cycle is
// 146097 of them per century, a four-year cycle 1461 per year. The year within the
// century and the day within that year come from one 64-bit product: 2^32 / 1461 rounded
// up times the quarter days holds the year above bit 32 and the rest below it. The month
// and day come from another: 2141 / 2^16 is close enough to 5 / 153 (the months from
// March are 31 30 31 30 31 31 30 31 30 31 31 28/29 days) that the month lies above bit 16
// and 2141 times the day of the month below it, for every day of a year.
struct TCivilDate {
  int16_t Year;
  uint16_t Month, Day;
};
inline TCivilDate CivilFromDayNumber(uint32_t day) {
  constexpr uint32_t kDaysBeforeYear1 = 306;  // 0000-03-01 to 0001-01-01
  constexpr uint32_t kCycleQuarters = 146097, kYearQuarters = 1461;
  constexpr uint64_t kPerYear = (uint64_t{1} << 32) / kYearQuarters + 1;
  constexpr uint32_t kPerMonth = 2141, kMarchBias = 197913;  // 3 << 16 plus the rounding
  constexpr uint32_t kDaysFromMarchToJanuary = 306;
  const uint32_t quarters = 4 * (day + kDaysBeforeYear1) + 3;
  const uint32_t century = quarters / kCycleQuarters;
  const uint32_t inCentury = quarters % kCycleQuarters | 3;  // 4 * (day in century) + 3
  const uint64_t yearAndRest = uint64_t(inCentury) * kPerYear;
  const uint32_t yearOfCentury = uint32_t(yearAndRest >> 32);
  const uint32_t dayOfYear = uint32_t(yearAndRest) / uint32_t(kPerYear) / 4;  // from March 1st
  const uint32_t monthAndDay = kPerMonth * dayOfYear + kMarchBias;
  const uint32_t monthFromMarch = monthAndDay >> 16;  // 3 to 14
  const uint32_t dayOfMonth = (monthAndDay & 0xFFFF) / kPerMonth + 1;
  const uint32_t january = dayOfYear >= kDaysFromMarchToJanuary;  // January or February: the next year
  return {int16_t(100 * century + yearOfCentury + january), uint16_t(monthFromMarch - 12 * january),
          uint16_t(dayOfMonth)};
}
TDateTime DateOf(TDateTime dt);  // midnight of dt's day
TDateTime TimeOf(TDateTime dt);  // dt's time of day, 0 <= result < 1
// Monotone in time: the number of milliseconds since 0001-01-01 00:00.
int64_t DateTimeToMilliseconds(TDateTime dt);
TDateTime MillisecondsToDateTime(int64_t ms);

// The host's format directives: yyyy yy m mm d dd h hh n nn s ss z zzz, "m" after an
// hour meaning minutes, text in single or double quotes, anything else as it is.
// Letters are case-insensitive.
String FormatDateTime(std::u16string_view format, TDateTime dt);
String DateToStr(TDateTime dt);      // "yyyy-mm-dd"
String TimeToStr(TDateTime dt);      // "hh:nn:ss"
String DateTimeToStr(TDateTime dt);  // "yyyy-mm-dd hh:nn:ss", the date alone at midnight
// "yyyy-mm-dd", "yyyy-mm-dd hh:nn[:ss[.fff]]", "yyyy-mm-ddThh:nn..." or "hh:nn[:ss[.fff]]";
// EConvertError otherwise.
TDateTime StrToDateTime(std::u16string_view s);
bool TryStrToDateTime(std::u16string_view s, TDateTime& out);

// Local time of the system clock, millisecond precision.
TDateTime Now();
TDateTime Date();
// The local time zone: seconds east of UTC in force at the given local or UTC time.
int LocalUtcOffsetSeconds();  // now
TDateTime UniversalToLocalTime(TDateTime utc);
TDateTime LocalToUniversalTime(TDateTime local);

// The database framework's SQL time stamp. Fractions are milliseconds. The all-zero
// record is the null time stamp and converts to and from TDateTime 0.
struct TSQLTimeStamp {
  int16_t Year = 0;
  uint16_t Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  uint32_t Fractions = 0;
  bool operator==(const TSQLTimeStamp&) const = default;
};

// With the zone the stamp's date and time were written in; the fields are local to that
// zone (they are not shifted to UTC).
struct TSQLTimeStampOffset {
  int16_t Year = 0;
  uint16_t Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  uint32_t Fractions = 0;
  int16_t TimeZoneHour = 0, TimeZoneMinute = 0;
  bool operator==(const TSQLTimeStampOffset&) const = default;
};

constexpr TSQLTimeStamp NullSQLTimeStamp{};
constexpr TSQLTimeStampOffset NullSQLTimeStampOffset{};

TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime dt);
// EConvertError "Invalid argument to date encode"/"time encode" for fields out of range.
TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& ts);
// The offset of the local time zone at dt, or the one given.
TSQLTimeStampOffset DateTimeToSQLTimeStampOffset(TDateTime dt);
TSQLTimeStampOffset DateTimeToSQLTimeStampOffset(TDateTime dt, int tzHour, int tzMinute);
// The stamp's own date and time; the offset is not applied.
TDateTime SQLTimeStampOffsetToDateTime(const TSQLTimeStampOffset& ts);
TSQLTimeStamp SQLTimeStampOffsetToSQLTimeStamp(const TSQLTimeStampOffset& ts);
TSQLTimeStampOffset SQLTimeStampToSQLTimeStampOffset(const TSQLTimeStamp& ts, int tzHour, int tzMinute);
// "yyyy-mm-dd hh:nn:ss.zzz", with " +hh:nn" (or "-hh:nn") for the offset stamp.
String SQLTimeStampToStr(const TSQLTimeStamp& ts);
String SQLTimeStampOffsetToStr(const TSQLTimeStampOffset& ts);
// The forms StrToDateTime reads; the offset form also takes a trailing [+-]hh:nn or "Z".
TSQLTimeStamp StrToSQLTimeStamp(std::u16string_view s);
TSQLTimeStampOffset StrToSQLTimeStampOffset(std::u16string_view s);

/*
 * Converts between TDateTime, calendar fields, SQL time stamps and text. Decoding goes through
 * SplitDateTime, which yields a whole day and rounded milliseconds, and then CivilFromDays;
 * encoding checks the fields and goes through DaysFromCivil. Both calendar helpers count from
 * 1970-01-01, so callers shift by UnixDateDelta. Text is read in steps that share a position:
 * ParseStamp takes the fields, AtEnd checks the rest and ValidStamp checks the ranges. Zone
 * conversions pass through the C library's tm, which has no milliseconds, so these are carried
 * beside it.
 */
#include "rtl/RtlDateTime.h"

#include <cmath>
#include <cstdlib>
#include <ctime>

namespace {

constexpr int64_t MSecsBeforeDay0 = int64_t(693593) * MSecsPerDay;  // 0001-01-01 .. 1899-12-30

// Days from 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March 1st, which puts the leap day last; January and February belong to
  // the year before.
  y -= m <= 2;
  // Rounds down for negative years too, so that the year within the 400-year era stays in 0 to
  // 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // Five months from March hold 153 days, so this gives the days before the month: 0 for March,
  // 306 for January.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01
  // the year is 1969, era 4, year of era 369 and day of year 306: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, undoing its steps in reverse order.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes the leap days out of the day of the era, so that dividing by 365 gives the year. Day
  // 135080 becomes 134991, which is year 369.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Month 0 is March, so 10 and 11 are January and February, and the next line moves those to the
  // following calendar year.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

[[noreturn]] void DateEncodeError() { throw EConvertError(u"Invalid argument to date encode"); }
[[noreturn]] void TimeEncodeError() { throw EConvertError(u"Invalid argument to time encode"); }

// The day and the milliseconds of its time of day.
void SplitDateTime(TDateTime dt, int64_t& day, int64_t& ms) {
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // as well.
  if (!(dt >= MinDateTime - 0.5 / MSecsPerDay && dt < MaxDateTime + 0.5 / MSecsPerDay))
    throw EConvertError(u"Invalid argument to date decode: " + FloatToStr(dt));
  // Truncation toward zero matches the sign rule of TDateTime: 1.25 gives day 1 and -1.25 day -1,
  // both with 21600000 ms.
  double whole = std::trunc(dt);
  day = static_cast<int64_t>(whole);
  ms = std::llround(std::fabs(dt - whole) * MSecsPerDay);
  if (ms >= MSecsPerDay) {  // rounded up to the next day's midnight
    ms -= MSecsPerDay;
    ++day;
  }
}

// A day and a time of day as TDateTime: the time is subtracted on negative days.
TDateTime JoinDateTime(int64_t day, int64_t ms) {
  double t = static_cast<double>(ms) / MSecsPerDay;
  return day < 0 ? day - t : day + t;
}

TDateTime FromTm(const std::tm& tm, int ms) {
  return EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::tm ToTm(TDateTime dt, int& ms) {
  TDateTimeParts p = DecodeDateTime(dt);
  std::tm tm{};
  tm.tm_year = p.Year - 1900;
  tm.tm_mon = p.Month - 1;
  tm.tm_mday = p.Day;
  tm.tm_hour = p.Hour;
  tm.tm_min = p.Minute;
  tm.tm_sec = p.Second;
  // Lets mktime find out whether daylight saving time applies.
  tm.tm_isdst = -1;
  ms = p.MSec;
  return tm;
}

// Pads the digits and then puts the sign in front, so -5 at two digits is "-05"; longer numbers
// are not cut.
String Pad(int64_t v, int digits) {
  String s = IntToStr(v < 0 ? -v : v);
  if (static_cast<int>(s.size()) < digits) s.insert(0, digits - s.size(), u'0');
  return v < 0 ? u"-" + s : s;
}

// Reads a fixed count of digits at pos.
bool Digits(std::u16string_view s, size_t& pos, size_t count, int& out) {
  if (pos + count > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < count; ++i, ++pos) {
    if (s[pos] < u'0' || s[pos] > u'9') return false;
    out = out * 10 + (s[pos] - u'0');
  }
  return true;
}

bool Expect(std::u16string_view s, size_t& pos, char16_t c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// hh:nn[:ss[.f...]] at pos; fractions beyond milliseconds are cut.
bool ParseTime(std::u16string_view s, size_t& pos, TSQLTimeStamp& ts) {
  int h, n, sec = 0;
  if (!Digits(s, pos, 2, h) || !Expect(s, pos, u':') || !Digits(s, pos, 2, n)) return false;
  int ms = 0;
  if (pos < s.size() && s[pos] == u':') {
    ++pos;
    if (!Digits(s, pos, 2, sec)) return false;
    if (pos < s.size() && s[pos] == u'.') {
      ++pos;
      int scale = 0, d = 0;
      while (pos < s.size() && s[pos] >= u'0' && s[pos] <= u'9') {
        Digits(s, pos, 1, d);
        // Later digits are read but not used, and the loop below fills up short fractions: ".5"
        // becomes 500 and ".12345" becomes 123.
        if (scale++ < 3) ms = ms * 10 + d;
      }
      // A point without a digit after it is refused.
      if (scale == 0) return false;
      for (; scale < 3; ++scale) ms *= 10;
    }
  }
  ts.Hour = static_cast<uint16_t>(h);
  ts.Minute = static_cast<uint16_t>(n);
  ts.Second = static_cast<uint16_t>(sec);
  ts.Fractions = static_cast<uint32_t>(ms);
  return true;
}

// The date and/or time part of a text; pos ends after what was read.
bool ParseStamp(std::u16string_view s, size_t& pos, TSQLTimeStamp& ts) {
  ts = {};
  while (pos < s.size() && s[pos] == u' ') ++pos;
  // A colon in third place tells "06:00" from a date, which has a digit of its year there.
  if (pos + 2 < s.size() && s[pos + 2] == u':') {
    // This is day 0 of TDateTime, so the result is the time of day alone: "06:00" becomes 0.25.
    ts.Year = 1899, ts.Month = 12, ts.Day = 30;
    return ParseTime(s, pos, ts);
  }
  int y, m, d;
  if (!Digits(s, pos, 4, y) || !Expect(s, pos, u'-') || !Digits(s, pos, 2, m) || !Expect(s, pos, u'-') ||
      !Digits(s, pos, 2, d))
    return false;
  ts.Year = static_cast<int16_t>(y), ts.Month = static_cast<uint16_t>(m), ts.Day = static_cast<uint16_t>(d);
  // A blank before another blank or a sign does not start a time. It is left unread, so that the
  // offset form can take "2024-05-01 +02:00".
  if (pos < s.size() && (s[pos] == u'T' || s[pos] == u' ') && pos + 1 < s.size() && s[pos + 1] != u' ' &&
      s[pos + 1] != u'+' && s[pos + 1] != u'-')
    return ParseTime(s, ++pos, ts);
  return true;
}

bool AtEnd(std::u16string_view s, size_t pos) {
  while (pos < s.size() && s[pos] == u' ') ++pos;
  return pos == s.size();
}

// The parser checks only digit counts, so "2024-02-30" gets this far and fails here. The null
// stamp has no valid date and is let through by name.
bool ValidStamp(const TSQLTimeStamp& ts) {
  TDateTime dummy;
  return ts == NullSQLTimeStamp || (TryEncodeDate(ts.Year, ts.Month, ts.Day, dummy) &&
                                    TryEncodeTime(ts.Hour, ts.Minute, ts.Second, ts.Fractions, dummy));
}

[[noreturn]] void BadDateText(std::u16string_view s) {
  throw EConvertError(u"'" + String(s) + u"' is not a valid date and time");
}

}  // namespace

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1 to 12, as it indexes the table unchecked.
int DaysInAMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
  // The month is tested before DaysInAMonth is called, which relies on it. On failure out keeps
  // its value.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInAMonth(year, month)) return false;
  out = static_cast<double>(DaysFromCivil(year, month, day) + UnixDateDelta);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out) {
  if (hour < 0 || hour >= 24 || minute < 0 || minute >= 60 || second < 0 || second >= 60 || msec < 0 || msec >= 1000)
    return false;
  out = static_cast<double>(((int64_t(hour) * 60 + minute) * 60 + second) * 1000 + msec) / MSecsPerDay;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime r;
  if (!TryEncodeDate(year, month, day, r)) DateEncodeError();
  return r;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  TDateTime r;
  if (!TryEncodeTime(hour, minute, second, msec, r)) TimeEncodeError();
  return r;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
  TDateTime d = EncodeDate(year, month, day), t = EncodeTime(hour, minute, second, msec);
  // The same sign rule as in JoinDateTime: 1899-12-29 06:00 is day -1 and time 0.25, giving -1.25.
  return d < 0 ? d - t : d + t;
}

TDateTimeParts DecodeDateTime(TDateTime dt) {
  int64_t day, ms;
  SplitDateTime(dt, day, ms);
  TDateTimeParts p;
  CivilFromDays(day - UnixDateDelta, p.Year, p.Month, p.Day);
  p.Hour = static_cast<int>(ms / 3600000);
  p.Minute = static_cast<int>(ms / 60000 % 60);
  p.Second = static_cast<int>(ms / 1000 % 60);
  p.MSec = static_cast<int>(ms % 1000);
  return p;
}

void DecodeDate(TDateTime dt, int& year, int& month, int& day) {
  TDateTimeParts p = DecodeDateTime(dt);
  year = p.Year, month = p.Month, day = p.Day;
}

void DecodeTime(TDateTime dt, int& hour, int& minute, int& second, int& msec) {
  TDateTimeParts p = DecodeDateTime(dt);
  hour = p.Hour, minute = p.Minute, second = p.Second, msec = p.MSec;
}

TDateTime DateOf(TDateTime dt) {
  int64_t day, ms;
  SplitDateTime(dt, day, ms);
  return static_cast<double>(day);
}

TDateTime TimeOf(TDateTime dt) {
  int64_t day, ms;
  SplitDateTime(dt, day, ms);
  // Joined to day 0, so the result is not negative even where dt is.
  return JoinDateTime(0, ms);
}

int64_t DateTimeToMilliseconds(TDateTime dt) {
  int64_t day, ms;
  SplitDateTime(dt, day, ms);
  // TDateTime itself does not sort by time before day 0: -1.25 is six hours later than -1.0.
  // Adding the time to the day here restores the order.
  return day * MSecsPerDay + ms + MSecsBeforeDay0;
}

TDateTime MillisecondsToDateTime(int64_t ms) {
  ms -= MSecsBeforeDay0;
  // Rounds down, so that the time left over is not negative: 1 ms before day 0 gives day -1 and
  // 86399999 ms.
  int64_t day = ms >= 0 ? ms / MSecsPerDay : -((-ms + MSecsPerDay - 1) / MSecsPerDay);
  return JoinDateTime(day, ms - day * MSecsPerDay);
}

String FormatDateTime(std::u16string_view format, TDateTime dt) {
  TDateTimeParts p = DecodeDateTime(dt);
  String out;
  // Set by an hour directive, it makes a following "m" mean minutes.
  bool afterHour = false;
  for (size_t i = 0; i < format.size();) {
    char16_t c = format[i];
    if (c == u'\'' || c == u'"') {
      size_t end = format.find(c, i + 1);
      // A quote that is never closed takes the rest of the format as text.
      if (end == String::npos) end = format.size();
      out.append(format.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    char16_t lc = LoCase(c);
    size_t run = 1;
    while (i + run < format.size() && LoCase(format[i + run]) == lc) ++run;
    bool wide = run >= 2;
    switch (lc) {
      // One or two letters give the last two digits of the year, three or more the whole year:
      // 2024 is "24" or "2024".
      case u'y': out += run >= 3 ? Pad(p.Year, 4) : Pad(p.Year % 100, 2); break;
      case u'm': out += Pad(afterHour ? p.Minute : p.Month, wide ? 2 : 1); break;
      case u'd': out += Pad(p.Day, wide ? 2 : 1); break;
      case u'h': out += Pad(p.Hour, wide ? 2 : 1); break;
      case u'n': out += Pad(p.Minute, wide ? 2 : 1); break;
      case u's': out += Pad(p.Second, wide ? 2 : 1); break;
      case u'z': out += Pad(p.MSec, run >= 3 ? 3 : 1); break;
      default: out.append(run, c); break;
    }
    // Separators, quoted text and "z" leave the flag alone, so "hh:mm" gives minutes; in "hh:mm
    // mm" the first "mm" clears it and the second is the month.
    if (lc == u'h') afterHour = true;
    else if (lc == u'm' || lc == u'n' || lc == u's' || lc == u'y' || lc == u'd') afterHour = false;
    i += run;
  }
  return out;
}

String DateToStr(TDateTime dt) { return FormatDateTime(u"yyyy-mm-dd", dt); }
String TimeToStr(TDateTime dt) { return FormatDateTime(u"hh:nn:ss", dt); }

String DateTimeToStr(TDateTime dt) {
  int64_t day, ms;
  // The rounded milliseconds decide, not the raw fraction. A time of 00:00:00.500 is not midnight
  // and prints as "00:00:00" after the date.
  SplitDateTime(dt, day, ms);
  return ms == 0 ? DateToStr(dt) : FormatDateTime(u"yyyy-mm-dd hh:nn:ss", dt);
}

bool TryStrToDateTime(std::u16string_view s, TDateTime& out) {
  TSQLTimeStamp ts;
  size_t pos = 0;
  // Reading, the end of the text and the ranges are checked in this order; out is set only when
  // all three hold.
  if (!ParseStamp(s, pos, ts) || !AtEnd(s, pos) || !ValidStamp(ts)) return false;
  out = SQLTimeStampToDateTime(ts);
  return true;
}

TDateTime StrToDateTime(std::u16string_view s) {
  TDateTime dt;
  if (!TryStrToDateTime(s, dt)) BadDateText(s);
  return dt;
}

TDateTime Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm tm{};
  localtime_r(&now.tv_sec, &tm);
  // Nanoseconds are cut, not rounded, so the millisecond stays below 1000.
  return FromTm(tm, static_cast<int>(now.tv_nsec / 1000000));
}

TDateTime Date() { return DateOf(Now()); }

int LocalUtcOffsetSeconds() {
  time_t now = time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

TDateTime UniversalToLocalTime(TDateTime utc) {
  int ms;
  std::tm tm = ToTm(utc, ms);
  // timegm takes the fields as UTC, and localtime_r then writes the local fields over the same tm.
  time_t t = timegm(&tm);
  localtime_r(&t, &tm);
  return FromTm(tm, ms);
}

TDateTime LocalToUniversalTime(TDateTime local) {
  int ms;
  std::tm tm = ToTm(local, ms);
  // mktime takes the fields as local time. For an hour that occurs twice when clocks go back, the
  // choice is left to it.
  time_t t = mktime(&tm);
  gmtime_r(&t, &tm);
  return FromTm(tm, ms);
}

TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime dt) {
  TDateTimeParts p = DecodeDateTime(dt);
  return {static_cast<int16_t>(p.Year),   static_cast<uint16_t>(p.Month),  static_cast<uint16_t>(p.Day),
          static_cast<uint16_t>(p.Hour),  static_cast<uint16_t>(p.Minute), static_cast<uint16_t>(p.Second),
          static_cast<uint32_t>(p.MSec)};
}

TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& ts) {
  // Handled first, since EncodeDate would refuse its year 0.
  if (ts == NullSQLTimeStamp) return 0;
  // Checked while still unsigned, before the cast to int below.
  if (ts.Fractions >= 1000) TimeEncodeError();
  return EncodeDateTime(ts.Year, ts.Month, ts.Day, ts.Hour, ts.Minute, ts.Second, static_cast<int>(ts.Fractions));
}

TSQLTimeStampOffset SQLTimeStampToSQLTimeStampOffset(const TSQLTimeStamp& ts, int tzHour, int tzMinute) {
  // Hour and minute must agree in sign, as both carry it: half past five west is -5 and -30. With
  // hour 0 the minute alone gives the direction.
  if (tzHour < -14 || tzHour > 14 || tzMinute <= -60 || tzMinute >= 60 || (tzHour > 0 && tzMinute < 0) ||
      (tzHour < 0 && tzMinute > 0))
    throw EConvertError(u"Invalid time zone offset " + IntToStr(tzHour) + u":" + IntToStr(tzMinute));
  return {ts.Year,   ts.Month,     ts.Day, ts.Hour, ts.Minute, ts.Second, ts.Fractions, static_cast<int16_t>(tzHour),
          static_cast<int16_t>(tzMinute)};
}

TSQLTimeStamp SQLTimeStampOffsetToSQLTimeStamp(const TSQLTimeStampOffset& ts) {
  return {ts.Year, ts.Month, ts.Day, ts.Hour, ts.Minute, ts.Second, ts.Fractions};
}

TSQLTimeStampOffset DateTimeToSQLTimeStampOffset(TDateTime dt, int tzHour, int tzMinute) {
  return SQLTimeStampToSQLTimeStampOffset(DateTimeToSQLTimeStamp(dt), tzHour, tzMinute);
}

TSQLTimeStampOffset DateTimeToSQLTimeStampOffset(TDateTime dt) {
  int ms;
  std::tm tm = ToTm(dt, ms);
  // Called for its side effect: it fills in tm_gmtoff for the zone rules in force at dt.
  mktime(&tm);
  int minutes = static_cast<int>(tm.tm_gmtoff / 60);
  // Division and remainder both truncate toward zero, so the parts share their sign: -210 minutes
  // become -3 and -30.
  return DateTimeToSQLTimeStampOffset(dt, minutes / 60, minutes % 60);
}

TDateTime SQLTimeStampOffsetToDateTime(const TSQLTimeStampOffset& ts) {
  return SQLTimeStampToDateTime(SQLTimeStampOffsetToSQLTimeStamp(ts));
}

String SQLTimeStampToStr(const TSQLTimeStamp& ts) {
  return Pad(ts.Year, 4) + u"-" + Pad(ts.Month, 2) + u"-" + Pad(ts.Day, 2) + u" " + Pad(ts.Hour, 2) + u":" +
         Pad(ts.Minute, 2) + u":" + Pad(ts.Second, 2) + u"." + Pad(ts.Fractions, 3);
}

String SQLTimeStampOffsetToStr(const TSQLTimeStampOffset& ts) {
  // Both parts are looked at because an hour of 0 has no sign: 0 and -30 print as "-00:30".
  bool neg = ts.TimeZoneHour < 0 || ts.TimeZoneMinute < 0;
  return SQLTimeStampToStr(SQLTimeStampOffsetToSQLTimeStamp(ts)) + (neg ? u" -" : u" +") +
         Pad(std::abs(ts.TimeZoneHour), 2) + u":" + Pad(std::abs(ts.TimeZoneMinute), 2);
}

TSQLTimeStamp StrToSQLTimeStamp(std::u16string_view s) {
  TSQLTimeStamp ts;
  size_t pos = 0;
  if (!ParseStamp(s, pos, ts) || !AtEnd(s, pos) || !ValidStamp(ts)) BadDateText(s);
  return ts;
}

TSQLTimeStampOffset StrToSQLTimeStampOffset(std::u16string_view s) {
  TSQLTimeStamp ts;
  size_t pos = 0;
  // The end is not checked yet, since a zone may follow.
  if (!ParseStamp(s, pos, ts) || !ValidStamp(ts)) BadDateText(s);
  while (pos < s.size() && s[pos] == u' ') ++pos;
  // A text without a zone keeps these zeros and so reads the same as one with "Z".
  int h = 0, m = 0;
  if (pos < s.size() && s[pos] == u'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == u'+' || s[pos] == u'-')) {
    int sign = s[pos++] == u'-' ? -1 : 1;
    if (!Digits(s, pos, 2, h) || !Expect(s, pos, u':') || !Digits(s, pos, 2, m) || h > 14 || m > 59) BadDateText(s);
    // The sign goes to both parts, as the conversion below demands: "-05:30" gives -5 and -30.
    h *= sign, m *= sign;
  }
  if (!AtEnd(s, pos)) BadDateText(s);
  return SQLTimeStampToSQLTimeStampOffset(ts, h, m);
}

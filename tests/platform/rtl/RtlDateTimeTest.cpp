/*
 * Tests date and time conversion against Python's datetime and time modules and against fixed
 * cases. The scripts print one row per instant, and the tests take each row through encoding and
 * conversion and expect Python's result. The zone test changes TZ for the whole process through
 * ZoneGuard, which puts the former state back when its scope ends.
 */
#include "rtl/RtlDateTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "RtlPythonOracle.h"

namespace {

// Random instants from year 1 to 9999 with milliseconds, and python's reading of them:
// the day count from 1899-12-30 and the millisecond of the day. A TDateTime holds the
// day count plus the time of day as a fraction, minus it before 1899-12-30.
const char* kDateOracle = R"PY(
import random, datetime
random.seed(5)
base = datetime.datetime(1899, 12, 30)
lo, hi = datetime.datetime(1, 1, 1), datetime.datetime(9999, 12, 31, 23, 59, 59, 999000)
span = int((hi - lo).total_seconds() * 1000)
edges = [lo, hi, base, base - datetime.timedelta(milliseconds=1), datetime.datetime(1899, 12, 29, 6),
         datetime.datetime(1900, 2, 28, 23, 59, 59, 999000), datetime.datetime(1900, 3, 1),
         datetime.datetime(2000, 2, 29, 12), datetime.datetime(1600, 2, 29), datetime.datetime(1970, 1, 1)]
for dt in edges + [lo + datetime.timedelta(milliseconds=random.randint(0, span)) for _ in range(3000)]:
    days = (dt.date() - base.date()).days
    ms = (dt.hour * 3600 + dt.minute * 60 + dt.second) * 1000 + dt.microsecond // 1000
    value = days + ms / 86400000 if days >= 0 else days - ms / 86400000
    print(dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, dt.microsecond // 1000,
          repr(value), dt.isoformat(sep=' ', timespec='milliseconds'), dt.weekday(), sep='|')
)PY";

}  // namespace

// In a row, r[0] to r[6] are year to millisecond, r[7] is the day value and r[8] the text with
// milliseconds. The weekday in r[9] is not compared.
TEST(RtlDateTime, EncodeDecodeAgainstPythonDatetime) {
  for (const auto& r : RunPythonTable(kDateOracle)) {
    SCOPED_TRACE(r[8]);
    int f[7];
    for (int i = 0; i < 7; ++i) f[i] = std::stoi(r[i]);
    // Python's repr gives digits that read back as the same double, so strtod restores the exact
    // value and the comparison needs no tolerance.
    TDateTime expected = std::strtod(r[7].c_str(), nullptr);
    TDateTime dt = EncodeDateTime(f[0], f[1], f[2], f[3], f[4], f[5], f[6]);
    EXPECT_EQ(dt, expected);
    TDateTimeParts p = DecodeDateTime(dt);
    EXPECT_EQ((std::vector<int>{p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.MSec}),
              std::vector<int>(f, f + 7));
    EXPECT_EQ(StringToUtf8(FormatDateTime(u"yyyy-mm-dd hh:nn:ss.zzz", dt)), r[8]);
    TSQLTimeStamp ts = DateTimeToSQLTimeStamp(dt);
    EXPECT_EQ(StringToUtf8(SQLTimeStampToStr(ts)), r[8]);
    EXPECT_EQ(SQLTimeStampToDateTime(ts), dt);
    EXPECT_EQ(StrToDateTime(AsciiToString(r[8])), dt);
    // The instants have no part finer than a millisecond, so the way through whole milliseconds
    // must return the same double.
    EXPECT_EQ(MillisecondsToDateTime(DateTimeToMilliseconds(dt)), dt);
  }
}

TEST(RtlDateTime, ValidationRoundingAndText) {
  // Each date breaks one limit: years 0 and 10000, 29 February in 2001 and in 1900 (divisible by
  // 100 but not by 400), month 13 and 31 April.
  for (auto [y, m, d] : {std::tuple{0, 1, 1}, {10000, 1, 1}, {2001, 2, 29}, {1900, 2, 29}, {2000, 13, 1}, {2000, 4, 31}})
    EXPECT_THROW(EncodeDate(y, m, d), EConvertError) << y << "-" << m << "-" << d;
  for (auto [h, n, s, ms] : {std::tuple{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}, {-1, 0, 0, 0}})
    EXPECT_THROW(EncodeTime(h, n, s, ms), EConvertError);
  EXPECT_THROW(DecodeDateTime(MinDateTime - 1), EConvertError);
  EXPECT_THROW(DecodeDateTime(MaxDateTime + 1), EConvertError);
  // NaN compares false with both limits, so a test for too small or too large does not catch it by
  // itself.
  EXPECT_THROW(DecodeDateTime(std::nan("")), EConvertError);
  // -1.25 is 1899-12-29 06:00; a fraction that rounds to midnight moves to the next day,
  // which before 1899-12-30 is the day closer to zero.
  EXPECT_EQ(FormatDateTime(u"yyyy-mm-dd hh:nn", -1.25), u"1899-12-29 06:00");
  // The time of day here is about 0.009 ms short of 24 hours, so it rounds up to midnight and the
  // date has to move with it.
  EXPECT_EQ(FormatDateTime(u"yyyy-mm-dd hh:nn:ss.zzz", -1.9999999999), u"1899-12-30 00:00:00.000");
  EXPECT_EQ(FormatDateTime(u"yyyy-mm-dd hh:nn:ss.zzz", 1.9999999999), u"1900-01-01 00:00:00.000");
  // The time is the fraction without its sign and the date is cut toward zero, so -1.25 splits
  // into 0.25 and -1.
  EXPECT_EQ(TimeOf(-1.25), 0.25);
  EXPECT_EQ(DateOf(-1.25), -1.0);
  // "m" after an hour is the minute; quoted text is copied; letters in any case.
  TDateTime dt = EncodeDateTime(2024, 3, 7, 9, 5, 4, 30);
  EXPECT_EQ(FormatDateTime(u"d/m/yy h:m 'at' YYYY-MM-DD HH:NN:SS z", dt), u"7/3/24 9:5 at 2024-03-07 09:05:04 30");
  EXPECT_EQ(DateTimeToStr(dt), u"2024-03-07 09:05:04");
  // A value without a time of day prints as the date alone.
  EXPECT_EQ(DateTimeToStr(DateOf(dt)), u"2024-03-07");
  EXPECT_EQ(TimeToStr(dt), u"09:05:04");
  // T is accepted between date and time, and .0301 seconds counts as 30 milliseconds.
  EXPECT_EQ(StrToDateTime(u"2024-03-07T09:05:04.0301"), dt);
  // A time without a date falls on day 0, which makes noon 0.5.
  EXPECT_EQ(StrToDateTime(u"12:00"), 0.5);
  for (const char16_t* bad : {u"", u"2024-3-7", u"2024-02-30", u"2024-03-07 25:00", u"2024-03-07x", u"12:00:"}) {
    TDateTime out;
    EXPECT_FALSE(TryStrToDateTime(bad, out)) << StringToUtf8(bad);
  }
}

TEST(RtlDateTime, SQLTimeStamps) {
  EXPECT_EQ(SQLTimeStampToDateTime(NullSQLTimeStamp), 0.0);
  // The struct accepts any numbers, so 30 February and 1000 milliseconds are refused only on
  // conversion.
  TSQLTimeStamp bad{2024, 2, 30, 0, 0, 0, 0};
  EXPECT_THROW(SQLTimeStampToDateTime(bad), EConvertError);
  bad = {2024, 2, 1, 0, 0, 0, 1000};
  EXPECT_THROW(SQLTimeStampToDateTime(bad), EConvertError);
  TSQLTimeStampOffset o = StrToSQLTimeStampOffset(u"2024-03-07 09:05:04.030 -01:30");
  EXPECT_EQ(o.TimeZoneHour, -1);
  // Hour and minute both carry the sign: -01:30 is -1 and -30, which adds up to -5400 seconds.
  EXPECT_EQ(o.TimeZoneMinute, -30);
  EXPECT_EQ(o.Hour, 9);  // the fields are the stamp's own, not shifted
  EXPECT_EQ(SQLTimeStampOffsetToStr(o), u"2024-03-07 09:05:04.030 -01:30");
  EXPECT_EQ(SQLTimeStampOffsetToDateTime(o), EncodeDateTime(2024, 3, 7, 9, 5, 4, 30));
  // Z means a zero offset, and the seconds may be left out.
  EXPECT_EQ(StrToSQLTimeStampOffset(u"0001-01-01T00:00Z"), (TSQLTimeStampOffset{1, 1, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(StrToSQLTimeStampOffset(u"2024-03-07 +05:45").TimeZoneMinute, 45);
  EXPECT_THROW(StrToSQLTimeStampOffset(u"2024-03-07 09:05 +15:00"), EConvertError);
  // An hour and a minute of opposite sign are refused, since they describe no single direction
  // from UTC.
  EXPECT_THROW(DateTimeToSQLTimeStampOffset(0, 1, -30), EConvertError);
  EXPECT_EQ(StrToSQLTimeStamp(u"9999-12-31 23:59:59.999"), (TSQLTimeStamp{9999, 12, 31, 23, 59, 59, 999}));
}

namespace {
// Local times in a zone with daylight saving, as python's time module reads them.
const char* kZoneOracle = R"PY(
import os, time, random
os.environ['TZ'] = 'CET-1CEST,M3.5.0,M10.5.0/3'
time.tzset()
random.seed(3)
for t in [0, 1711846799, 1711846800, 1729990800] + [random.randint(0, 2**31 - 1) for _ in range(300)]:
    l = time.localtime(t)
    ambiguous = any(time.localtime(x)[:6] == l[:6] for x in (t - 3600, t + 3600))
    print(t, l.tm_year, l.tm_mon, l.tm_mday, l.tm_hour, l.tm_min, l.tm_sec, l.tm_gmtoff, int(ambiguous), sep='|')
)PY";

// Sets TZ for the process and restores it on destruction. tzset has to follow each change so that
// the C library takes in the new zone.
struct ZoneGuard {
  std::string old;
  // Tells an unset TZ from an empty one, so the destructor knows whether to write the old value or
  // remove the variable.
  bool had;
  explicit ZoneGuard(const char* tz) : had(getenv("TZ") != nullptr) {
    // The text is copied because the setenv below may invalidate the pointer getenv returned.
    if (had) old = getenv("TZ");
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had) setenv("TZ", old.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
};
}  // namespace

TEST(RtlDateTime, LocalTimeZoneAgainstPython) {
  auto rows = RunPythonTable(kZoneOracle);
  // The script sets TZ only in its own process, so the same rule is set here. Its rows 1711846799
  // and 1711846800 are neighbouring seconds around a spring change: the local clock goes from
  // 01:59:59 to 03:00:00.
  ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  for (const auto& r : rows) {
    SCOPED_TRACE(r[0]);
    TDateTime utc = UnixDateDelta + std::stoll(r[0]) / double(SecsPerDay);
    TDateTime local = EncodeDateTime(std::stoi(r[1]), std::stoi(r[2]), std::stoi(r[3]), std::stoi(r[4]),
                                     std::stoi(r[5]), std::stoi(r[6]), 0);
    // Compared as text in whole seconds, so the rounding of the division above has no effect.
    EXPECT_EQ(DateTimeToStr(UniversalToLocalTime(utc)), DateTimeToStr(local));
    if (r[8] == "1") continue;  // a wall time of the hour that repeats when the clocks go back
    TSQLTimeStampOffset o = DateTimeToSQLTimeStampOffset(local);
    EXPECT_EQ(DateTimeToMilliseconds(LocalToUniversalTime(local)), DateTimeToMilliseconds(utc));
    // Python's offset is in seconds; in summer 7200 must come out as hour 2 and minute 0.
    EXPECT_EQ(o.TimeZoneHour * 3600 + o.TimeZoneMinute * 60, std::stoi(r[7]));
  }
  TDateTime now = Now();
  // Converting to UTC and adding the offset must lead back to now; 1e-6 of a day is about 0.09
  // seconds.
  EXPECT_LT(std::abs(LocalToUniversalTime(now) + LocalUtcOffsetSeconds() / double(SecsPerDay) - now), 1e-6);
  // time() counts whole seconds and the clock runs on between the two calls, hence the two seconds
  // of room.
  EXPECT_NEAR(now, UnixDateDelta + time(nullptr) / double(SecsPerDay) + LocalUtcOffsetSeconds() / double(SecsPerDay),
              2.0 / SecsPerDay);
}

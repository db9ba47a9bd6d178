/*
 * Pins down the string helpers by exact expected values: conversion between UTF-16 and UTF-8,
 * printf-like formatting, integer parsing, case folding and hex output. Most tests feed literals
 * straight to free functions, and text is turned into UTF-8 where it is compared with a narrow
 * string. The last test raises an assertion and a database error and reads back the class name and
 * message they carry.
 */
#include "rtl/RtlException.h"
#include "rtl/RtlString.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

TEST(RtlString, Utf8RoundTripAndMalformedInput) {
  String s = u"a\u00e9\u4e2d\U0001F600";
  EXPECT_EQ(StringToUtf8(s), "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
  EXPECT_EQ(Utf8ToString(StringToUtf8(s)), s);
  // Overlong, truncated, surrogate and stray continuation bytes become U+FFFD.
  EXPECT_EQ(Utf8ToString("\xc0\xaf"), u"\uFFFD\uFFFD");
  // The cut-off three-byte sequence collapses into a single U+FFFD, while C0 AF above gives two,
  // one for each byte.
  EXPECT_EQ(Utf8ToString("x\xe4\xb8"), u"x\uFFFD");
  EXPECT_EQ(Utf8ToString("\xed\xa0\x80z"), u"\uFFFDz");
  EXPECT_EQ(StringToUtf8(String(1, char16_t(0xD800))), "\xef\xbf\xbd");
}

TEST(RtlString, FormatDirectives) {
  EXPECT_EQ(Format(u"Unknown Token %.2X", {0x0a}), u"Unknown Token 0A");
  EXPECT_EQ(Format(u"%d|%5d|%-5d|%.3d", {-7, 42, 42, 5}), u"-7|   42|42   |005");
  EXPECT_EQ(Format(u"%s and %s%%", {u"a", String(u"b")}), u"a and b%");
  // The number before the colon picks the argument by zero-based index, so y is printed first and
  // x second.
  EXPECT_EQ(Format(u"%1:s %0:s", {u"x", u"y"}), u"y x");
  EXPECT_EQ(Format(u"%.2f %x", {3.14159, 255u}), u"3.14 FF");
  EXPECT_EQ(Format(u"%n", {1234567.5}), u"1,234,567.50");
  EXPECT_THROW(Format(u"%d", {u"text"}), EConvertError);
  EXPECT_THROW(Format(u"%s %s", {u"one"}), EConvertError);
}

TEST(RtlString, NumbersAndCase) {
  int64_t v = 0;
  EXPECT_TRUE(TryStrToInt64(u" -9223372036854775808 ", v));
  EXPECT_EQ(v, INT64_MIN);
  // 2^63 is one above INT64_MAX, so parsing reports failure and does not wrap.
  EXPECT_FALSE(TryStrToInt64(u"9223372036854775808", v));
  EXPECT_FALSE(TryStrToInt64(u"12a", v));
  EXPECT_THROW(StrToInt(u"3000000000"), EConvertError);
  EXPECT_EQ(UpperCase(u"abc\u00e9\u0430"), u"ABC\u00c9\u0410");
  EXPECT_TRUE(SameText(u"Select", u"SELECT"));
  EXPECT_LT(CompareText(u"abc", u"ABD"), 0);
  EXPECT_EQ(QuotedStr(u"it's"), u"'it''s'");
}

TEST(RtlString, IntToHexPadsAndNeverCuts) {
  const struct {
    uint64_t Value;
    int Digits;
  } cases[] = {{0, 0}, {0, 1}, {0, 4}, {0xAB, 1}, {0xAB, 2}, {0xAB, 8}, {0xDEADBEEF, 4}, {UINT64_MAX, 0},
               {UINT64_MAX, 16}, {1, 32}, {0x123, 40}, {0x5, -3}};
  for (const auto& k : cases) {
    // printf's own zero-padded upper-case hex, the width clamped to 0..32.
    char want[48];
    // Clamping turns 40 into 32 and -3 into 0, and the 48-byte buffer holds 32 digits with the
    // terminator.
    std::snprintf(want, sizeof want, "%0*llX", std::clamp(k.Digits, 0, 32), (unsigned long long)k.Value);
    EXPECT_EQ(StringToUtf8(IntToHex(k.Value, k.Digits)), want) << k.Value << " " << k.Digits;
  }
}

TEST(RtlException, ClassNamesAndAssertion) {
  try {
    RTL_ASSERT(1 + 1 == 3, u"SqlServer/Source/Tds7Protocol");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.ClassName(), u"EAssertionFailed");
    // rfind with position 0 can match only at the start, which keeps the line number out of the
    // expectation.
    EXPECT_EQ(e.Message().rfind(u"Assertion failure (SqlServer/Source/Tds7Protocol, line ", 0), 0u);
  }
  try {
    DatabaseError(u"Field 'X' not found");
  } catch (const Exception& e) {
    EXPECT_EQ(e.ClassName(), u"EDatabaseError");
    EXPECT_STREQ(e.what(), "Field 'X' not found");
  }
}

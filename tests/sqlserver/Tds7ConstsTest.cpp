/*
 * Pins the constant tables and lookup functions of the TDS 7 layer to known values. The type table
 * is compared row by row with the engine's table that it extends, and each defined type must have
 * a family. Code pages are checked by single entries, by totals over the whole 16-bit range and
 * against the locale names Python knows. The remaining tests fix language codes, procedure names
 * and length tables by index, so an entry inserted or dropped ahead of a checked one shows up as a
 * shift.
 */
#include "sqlserver/Tds7Consts.h"

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "../platform/rtl/RtlPythonOracle.h"

namespace {
// Family is left out on purpose: the engine's rows have none and the extended rows do, so
// including it would make every comparison of a defined type fail.
bool SameRow(const TTDSTypeInfo& a, const TTDSTypeInfo& b) {
  return a.TypeName == b.TypeName && a.DisplayName == b.DisplayName && a.Declaration == b.Declaration &&
         a.LengthKind == b.LengthKind && a.Size == b.Size && a.Precision == b.Precision && a.Scale == b.Scale &&
         a.HasCollation == b.HasCollation && a.AnsiText == b.AnsiText && a.Binary == b.Binary &&
         a.ResolvedByLength == b.ResolvedByLength && a.FixedLength == b.FixedLength &&
         a.VariableLength == b.VariableLength && a.VariantPropertyBytes == b.VariantPropertyBytes;
}
}  // namespace

TEST(Tds7Consts, TypeTableExtendsTheEngineTable) {
  const TTDSTypeTable& t7 = Tds7TypeTable();
  const TTDSTypeTable& t = TDSTypeTable();
  EXPECT_TRUE(SameRow(t7[0x26], t[0x26]));
  // A copy of the engine's row with one field changed shows that the extended table differs in the
  // size and in none of the other compared fields.
  TTDSTypeInfo binary = t[0x2D];
  binary.Size = 8000;
  EXPECT_TRUE(SameRow(t7[0x2D], binary));
  // The engine's own row must keep its size; building the extended table may not write through to
  // it.
  EXPECT_EQ(t[0x2D].Size, 65536);
  EXPECT_EQ(t7[0x7F].TypeName, u"INT8TYPE");
  EXPECT_EQ(t7[0x7F].Precision, 19);
  EXPECT_TRUE(t7[0xE7].NationalText && t7[0xE7].MayBeMax && t7[0xE7].VariableLength);
  EXPECT_EQ(t7[0xE7].Size, 4000);
  EXPECT_TRUE(t7[0xF0].UserDefined);
  EXPECT_EQ(static_cast<uint32_t>(t7[0xF0].Size), 0xFFFFFFFFu);
  EXPECT_TRUE(t7[0xF1].Xml && t7[0xF1].MayBeMax);
  EXPECT_EQ(t7[0xF1].LengthKind, 0);
  EXPECT_EQ(t7[0x2B].Declaration, u"DATETIMEOFFSET(%s)");
  EXPECT_EQ(t7[0x2B].VariantPropertyBytes, 1);
  EXPECT_TRUE(t7[0x62].IsVariant);
  // An empty type name marks a code that the table does not define.
  EXPECT_TRUE(t7[0x21].TypeName.empty());
}

// A defined type without a family could be read but not decoded, declared or written;
// resolved forms share the family of their fixed types.
TEST(Tds7Consts, EveryDefinedTypeHasAFamily) {
  const TTDSTypeTable& t7 = Tds7TypeTable();
  for (int type = 0; type < 256; ++type) {
    // Checked in both directions: a defined type must have a family, and an undefined code must
    // not.
    EXPECT_EQ(t7[type].Family != nullptr, !t7[type].TypeName.empty()) << type;
    EXPECT_EQ(TDSTypeTable()[type].Family, nullptr) << type;
  }
  // Each pair joins two codes handled by the same family. The two inequalities after the loop
  // guard against a table that simply gives one family to everything.
  const std::pair<int, int> kSameFamily[] = {{0x26, 0x38}, {0x6D, 0x3E}, {0x68, 0x32}, {0x6E, 0x3C}, {0x6F, 0x3D},
                                             {0x2A, 0x28}, {0xE7, 0xA7}, {0xA5, 0x22}};
  for (auto [a, b] : kSameFamily) EXPECT_EQ(t7[a].Family, t7[b].Family) << a << " " << b;
  EXPECT_NE(t7[0x38].Family, t7[0x3C].Family);
  EXPECT_NE(t7[0xE7].Family, t7[0xF1].Family);
}

TEST(Tds7Consts, SortIdCodePages) {
  EXPECT_EQ(Tds7SortIdCodePages[0], 0);
  EXPECT_EQ(Tds7SortIdCodePages[30], 437);
  EXPECT_EQ(Tds7SortIdCodePages[49], 850);
  EXPECT_EQ(Tds7SortIdCodePages[52], 1252);
  EXPECT_EQ(Tds7SortIdCodePages[124], 1253);
  // The zero directly before 124 pins the position: a table shifted by one entry would fail here
  // or on the line above.
  EXPECT_EQ(Tds7SortIdCodePages[123], 0);
  EXPECT_EQ(Tds7SortIdCodePages[203], 936);
  EXPECT_EQ(Tds7SortIdCodePages[206], 874);
  EXPECT_EQ(Tds7SortIdCodePages[217], 1252);
}

TEST(Tds7Consts, LcidCodePageCounts) {
  std::map<int, int> byPage;
  int filled = 0, highest = 0;
  // The walk goes upwards, so highest ends as the last identifier that has a code page. Zero means
  // none and is not counted.
  for (uint32_t lcid = 0; lcid < 65536; ++lcid)
    if (int cp = Tds7LcidCodePage(lcid)) {
      ++byPage[cp];
      ++filled;
      highest = static_cast<int>(lcid);
    }
  EXPECT_EQ(filled, 298);
  EXPECT_EQ(highest, 0x7C68);
  // These counts add up to the 298 filled entries, so a moved code page changes two numbers even
  // when the total stays right.
  std::map<int, int> expected = {{1252, 170}, {1251, 38}, {1250, 29}, {1256, 26}, {1254, 8},
                                 {1257, 6},   {936, 4},   {950, 4},   {932, 3},   {1253, 2},
                                 {1255, 2},   {949, 2},   {874, 2},   {1258, 2}};
  EXPECT_EQ(byPage, expected);
  // The last entry lies beyond the range walked above: 0x10409 has a bit set above the low 16 and
  // must still give the page of 0x0409.
  const std::pair<uint32_t, int> telling[] = {
      {0x0001, 1256}, {0x0002, 1251}, {0x0003, 1252}, {0x0004, 936}, {0x0009, 1252}, {0x0401, 1256},
      {0x0404, 950},  {0x0409, 1252}, {0x0411, 932},  {0x0412, 949}, {0x0419, 1251}, {0x041E, 874},
      {0x042A, 1258}, {0x0804, 936},  {0x0C04, 950},  {0x1004, 936}, {0x7C04, 950},  {0x042B, 0},
      {0x10409, 1252}};
  for (auto [lcid, cp] : telling) EXPECT_EQ(Tds7LcidCodePage(lcid), cp) << std::hex << lcid;
}

// python's locale.windows_locale names the Windows locale ids; the code page a
// locale's language is written in must be the one the table gives.
TEST(Tds7Consts, LcidCodePagesAgreeWithPythonLocaleNames) {
  // The script prints one row per locale: identifier, name and the accepted code pages separated
  // by commas. Languages written in two scripts accept two pages, so sr allows 1250 and 1251. A
  // language missing from the lists raises a KeyError in Python.
  auto rows = RunPythonTable(R"(
import locale
pages = {
  1256: 'ar ur fa ug gbz prs', 1251: 'bg ru uk be mk kk ky tt mn ba sah tg',
  1250: 'cs hu pl ro hr sk sq sl tk', 1254: 'tr', 1257: 'et lv lt', 1253: 'el', 1255: 'he',
  949: 'ko', 874: 'th', 1258: 'vi', 932: 'ja',
  1252: 'ca da de en es fi fr is it nl nb nn pt rm sv id eu wen dsb tn xh zu af fo se smj sma sms smn '
        'ga ms sw cy gl fy fil ha yo quz ns lb kl arn moh br mi oc co gsw qut rw wo tmz',
  0: 'mt hy ka hi bn pa gu or ta te kn ml as mr sa bo kh lo kok syr si am ne ps div ii',
}
lang = {l: {cp} for cp, ls in pages.items() for l in ls.split()}
for l in ('sr', 'bs'): lang[l] = {1250, 1251}
for l in ('az', 'uz'): lang[l] = {1254, 1251}
lang['iu'] = {0, 1252}
for lcid, name in sorted(locale.windows_locale.items()):
    l, _, terr = name.partition('_')
    if name == 'mn_CN':  # traditional Mongolian script: Unicode only
        ok = {0}
    elif l == 'zh':
        ok = {936} if terr in ('CN', 'SG', 'CHS') else {950}
    else:
        ok = lang[l]
    print('%d|%s|%s' % (lcid, name, ','.join(str(c) for c in sorted(ok))))
)");
  // Guards against a script that failed or printed little, since the loop would then pass with
  // nothing checked.
  ASSERT_GT(rows.size(), 200u);
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 3u);
    std::set<std::string> ok;
    // Splits the accepted pages at the commas. For "1250,1251" p is 0, then 5, and then 10, which
    // is past the length of 9 and ends the loop.
    for (size_t p = 0, q; p <= r[2].size(); p = q + 1) {
      q = r[2].find(',', p);
      if (q == std::string::npos) q = r[2].size();
      ok.insert(r[2].substr(p, q - p));
    }
    EXPECT_TRUE(ok.count(std::to_string(Tds7LcidCodePage(std::stoul(r[0]))))) << r[1] << " " << r[0];
  }
}

TEST(Tds7Consts, LanguageCodes) {
  // The size and both ends are fixed, so neither the order nor the number of entries can change
  // unnoticed.
  const auto& list = Tds7LanguageLcids();
  ASSERT_EQ(list.size(), 113u);
  EXPECT_EQ(list.front(), std::make_pair(String(u"ar"), 1025));
  EXPECT_EQ(list.back(), std::make_pair(String(u"gd"), 1169));
  for (const auto& [code, lcid] : list) {
    // The upper six bits must equal 0x400, meaning that every language is listed with its first
    // sublanguage: 1025 is 0x401 and 1169 is 0x491.
    EXPECT_EQ(lcid & 0xFC00, 0x400);

  }
  // The encoding suffix is ignored, and Chinese is told apart by region while de_AT falls back to
  // the plain German 1031. An unlisted language, "C" and an empty name give 1033. kok_IN must not
  // be taken for ko.
  const std::pair<const char16_t*, int> names[] = {
      {u"zh_CN.UTF-8", 2052}, {u"zh_SG", 2052}, {u"zh_HK", 3076}, {u"zh_TW.Big5", 1028}, {u"zh_MO", 5124},
      {u"zh", 1028},          {u"de_AT.UTF-8", 1031}, {u"C", 1033},  {u"", 1033},          {u"en_US", 1033},
      {u"kok_IN", 1111}, {u"ko_KR.eucKR", 1042}, {u"sr_RS@latin", 1033}};
  for (auto [name, lcid] : names) EXPECT_EQ(Tds7LcidOfLocaleName(name), lcid) << StringToUtf8(name);
}

TEST(Tds7Consts, NameAndMapTables) {
  // The table starts at zero while the protocol numbers these procedures from one, so
  // sp_executesql, number 10, is entry 9.
  EXPECT_EQ(Tds7RpcProcNames[0], u"sp_cursor");
  EXPECT_EQ(Tds7RpcProcNames[9], u"sp_executesql");
  EXPECT_EQ(Tds7RpcProcNames[14], u"sp_unprepare");
  EXPECT_EQ(Tds7VariantTypeMap[9], 0);
  EXPECT_EQ(Tds7VariantTypeMap[6], 0x3E);
  EXPECT_EQ(Tds7VariantTypeMap[258], 0xE7);
  EXPECT_EQ(Tds7VariantTypeMap[256], 0xA7);
  EXPECT_EQ(Tds7VariantTypeMap[21], 0x7F);
  EXPECT_EQ(Tds7CursorStatusTexts[1], u"Procedure failed.");
  EXPECT_EQ(Tds7CursorStatusTexts[15], u"Unknown");
  EXPECT_EQ(Tds7TMRequestNames[4], u"UNDEFINED_XACT");
  EXPECT_EQ(Tds7TMRequestNames[9], u"SAVE_XACT");
  // The index is the scale. At scale 7 the time takes 5 bytes, the date 3 and the offset 2, which
  // makes 10; a time of scale 2 needs only 3.
  EXPECT_EQ(Tds7DateTimeOffsetLengths[7], 10);
  EXPECT_EQ(Tds7TimeLengths[2], 3);
}

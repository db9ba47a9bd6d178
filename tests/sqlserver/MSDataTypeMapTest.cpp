/*
 * Checks how SQL Server column types are mapped to field types, first on the tables and rules
 * alone and then on a live test server. A column is identified by a database type number, a length
 * and a scale; a rule asks for a field type, and the converter manager either names the type to
 * fetch for it or has no converter, which makes the mapping fail. The early tests need no
 * connection and pin the registered types, the manager's answers, the choice between rules and the
 * converters for XML values. The last test opens datasets with rules on themselves and on their
 * connection, reads converted values, provokes failures and posts an edit through a mapped field.
 */
#include "sqlserver/MSDataTypeMap.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "MSComponentTestUtil.h"
#include "MSTestServer.h"
#include "sqlserver/MSDataSet.h"

TEST(MSDataTypeMap, DatabaseTypesAreRegistered) {
  // Each entry holds type number, name, whether the type takes a length and whether it takes a
  // scale. Order matters, since the loop compares by position. Number 306 appears twice because
  // Decimal and Numeric are two names for one type.
  const std::tuple<int, const char16_t*, bool, bool> expected[] = {
      {301, u"Bit", false, false},          {302, u"Tinyint", false, false},
      {303, u"Smallint", false, false},     {304, u"Int", false, false},
      {305, u"Bigint", false, false},       {306, u"Decimal", true, true},
      {306, u"Numeric", true, true},        {307, u"Smallmoney", false, false},
      {308, u"Money", false, false},        {309, u"Float", false, false},
      {310, u"Real", false, false},         {311, u"Datetime", false, false},
      {312, u"Smalldatetime", false, false}, {313, u"Date", false, false},
      {314, u"Time", false, false},         {315, u"Datetime2", false, false},
      {316, u"Datetimeoffset", false, false}, {317, u"Char", true, false},
      {318, u"Varchar", true, false},       {319, u"Text", false, false},
      {320, u"NChar", true, false},         {321, u"NVarchar", true, false},
      {322, u"NText", false, false},        {323, u"Binary", true, false},
      {324, u"Varbinary", true, false},     {325, u"Image", false, false},
      {326, u"Timestamp", false, false},    {327, u"UniqueIdentifier", false, false},
      {328, u"SqlVariant", false, false},   {329, u"Xml", false, false},
  };
  const auto& items = DBTypeInfos().Items();
  // Must stop the test on a mismatch: the loop runs over the registered items and indexes expected
  // with the same i, so a longer registry would read past the array.
  ASSERT_EQ(items.size(), std::size(expected));
  for (size_t i = 0; i < items.size(); ++i) {
    auto [type, name, length, scale] = expected[i];
    EXPECT_EQ(items[i].DBType, type);
    EXPECT_EQ(items[i].Name, name);
    EXPECT_EQ(items[i].HasLength, length) << StringToUtf8(name);
    EXPECT_EQ(items[i].HasScale, scale) << StringToUtf8(name);
  }
  // Names are matched without regard to case, and both names of 306 lead to the same number.
  EXPECT_EQ(DBTypeInfos().FindByName(u"numeric")->DBType, 306);
  EXPECT_EQ(DBTypeInfos().FindByName(u"DECIMAL")->DBType, 306);
  // The reverse lookup has two candidates for 306 and gives the one registered first, Decimal.
  EXPECT_EQ(DBTypeInfos().FindByType(306)->Name, u"Decimal");
  // A name with its length attached is not a type name, so callers get null and must check for it.
  EXPECT_EQ(DBTypeInfos().FindByName(u"nvarchar(max)"), nullptr);
}

TEST(MSDataTypeMap, ManagerFormatsAndOleDbTypes) {
  const TMSConverterManager& m = MSConverterManager();
  EXPECT_EQ(m.GetDateFormat(), u"yyyy-mm-dd");
  EXPECT_EQ(m.GetTimeFormat(), u"hh:mm:ss.zzz");
  EXPECT_EQ(m.GetDateTimeFormat(), u"yyyy-mm-dd hh:mm:ss.zzz");
  EXPECT_EQ(m.GetDBProvider(), 300);
  // Compares addresses: the rules must use the one shared manager, not an equal copy.
  EXPECT_EQ(&TMSMapRules().GetConverterManager(), &m);

  const int kRowVer = 0x200, kLong = 0x80, kFixed = 0x10;
  // Each case is OLE DB type, column flags, length and the expected database type. Length
  // separates types that share a number: 6 gives Smallmoney (307) at 10 but Money (308) at 11, and
  // 135 gives 312, 311 or 315 at 16, 23 or 27. For 128 the row version flag wins over the long
  // flag (326), and long wins over fixed (325); on 130 the row version flag changes nothing.
  // Unmapped types such as 8 give 0.
  const std::tuple<int, int, int, int> cases[] = {
      {2, 0, 0, 303},   {18, 0, 0, 303},  {3, 0, 0, 304},   {19, 0, 0, 304},   {4, 0, 0, 310},   {5, 0, 0, 309},
      {6, 0, 10, 307},  {6, 0, 11, 308},  {7, 0, 16, 312},  {135, 0, 16, 312}, {135, 0, 23, 311}, {135, 0, 27, 315},
      {7, 0, 19, 311},  {11, 0, 0, 301},  {12, 0, 0, 328},  {17, 0, 0, 302},   {20, 0, 0, 305},   {21, 0, 0, 305},
      {72, 0, 0, 327},  {128, kRowVer | kLong, 8, 326},     {128, kLong | kFixed, 0, 325},         {128, kFixed, 4, 323},
      {128, 0, 4, 324}, {129, kLong | kFixed, 0, 319},      {129, kFixed, 4, 317}, {129, 0, 4, 318}, {130, kLong, 0, 322},
      {130, kFixed, 4, 320}, {130, 0, 4, 321}, {131, 0, 19, 306}, {133, 0, 0, 313}, {141, 0, 0, 329}, {145, 0, 0, 314},
      {146, 0, 0, 316}, {0, 0, 0, 0},     {8, 0, 0, 0},     {130, kRowVer, 0, 321},
  };
  for (auto [sqlType, flags, length, dbType] : cases)
    EXPECT_EQ(m.GetDBType(sqlType, flags, length), dbType) << sqlType << " " << flags << " " << length;
}

// Whether a converter exists can depend on the scale as well as the types. Decimal to data type 9
// is fetched as 20 at scale 0, but has no converter at scale 2, where a fraction could be lost.
TEST(MSDataTypeMap, FetchConverters) {
  // (database type, length, scale, data type) -> the type fetched, none when no converter.
  const std::tuple<int, int, int, int, std::optional<int>> cases[] = {
      {306, 10, 2, 16, 16},  {306, 10, 2, 19, 16}, {306, 38, 10, 20, 20}, {306, 10, 0, 9, 20},
      {306, 18, 0, 14, 20},  {306, 10, 2, 9, std::nullopt}, {306, 10, 2, 1, 20}, {306, 10, 2, 3, 20},
      {306, 10, 0, 7, std::nullopt}, {302, 0, 0, 8, 11}, {302, 0, 0, 3, 11}, {302, 0, 0, 7, std::nullopt},
      {315, 0, 7, 24, 24},   {315, 0, 7, 1, 24},   {317, 10, 0, 5, 1},    {317, 10, 0, 6, 3},
      {320, 10, 0, 6, 3},    {318, 10, 0, 5, std::nullopt}, {321, 10, 0, 1, 1}, {319, 0, 0, 1, 31},
      {319, 0, 0, 32, 32},   {322, 0, 0, 1, 32},   {329, 0, 0, 3, 32},    {329, 0, 0, 31, 31},
      {304, 0, 0, 1, std::nullopt},
  };
  for (auto [dbType, length, scale, dataType, fetch] : cases) {
    const TFetchConverter* c = MSConverterManager().GetFetchConverter(dbType, length, scale, dataType);
    // A null converter becomes nullopt, so that a missing converter and a wrong fetch type both
    // show up as a plain mismatch.
    EXPECT_EQ(c ? std::optional<int>(c->FetchType) : std::nullopt, fetch) << dbType << " -> " << dataType;
  }
}

TEST(MSDataTypeMap, RulesChooseFieldTypes) {
  // Rules are tried in the order they were added. A decimal of scale 0 meets the first rule and
  // becomes 9, fetched as 20. At scale 2 the first rule's range excludes it, the second applies,
  // no converter is found and the call throws.
  TMSMapRules rules;
  rules.Add({.DBType = 306, .ScaleMin = 0, .ScaleMax = 0, .FieldType = 9});  // integral decimals as Int32
  rules.Add({.DBType = 306, .FieldType = 9});                                  // the rest cannot be
  rules.Add({.DBType = 318, .FieldType = 28, .IgnoreErrors = true});
  int dataType = 20, fetch = 0;
  rules.DetectFieldType(306, 10, 0, dataType, fetch);
  EXPECT_EQ(std::pair(dataType, fetch), std::pair(9, 20));
  // DetectFieldType takes the data type as input and overwrites it, so it is set again before each
  // call. After the throw it must still be 20, untouched.
  dataType = 20;
  EXPECT_THROW(rules.DetectFieldType(306, 10, 2, dataType, fetch), EDatabaseError);
  EXPECT_EQ(dataType, 20);
  dataType = 1;
  // There is no converter for this rule, but it ignores errors, so the column keeps its own type 1
  // and is fetched as 1.
  rules.DetectFieldType(318, 10, 0, dataType, fetch);
  EXPECT_EQ(std::pair(dataType, fetch), std::pair(1, 1));
  dataType = 16;
  rules.DetectFieldType(309, 0, 0, dataType, fetch);  // no rule for Float
  EXPECT_EQ(std::pair(dataType, fetch), std::pair(16, 16));
}

TEST(MSDataTypeMap, XmlOnDemandConverters) {
  const TConverterManager& m = MSConverterManager();
  // Each of these types must convert both to and from 40, the XML side; the pairs are looked up
  // separately for each direction.
  for (int other : {1, 2, 3, 4, 27, 30, 31, 32}) {
    EXPECT_NE(m.GetOnDemandConverter(other, 40), nullptr) << other;
    EXPECT_NE(m.GetOnDemandConverter(40, other), nullptr) << other;
  }
  EXPECT_EQ(m.GetOnDemandConverter(40, 9), nullptr);

  // 8-bit text (default code page 1252) into an XML value held as UTF-16 and back.
  TBlob xml(true);
  // The byte E9 is the test character: in code page 1252 it is U+00E9, so a missed conversion in
  // either direction would show. The XML side carries no variant, only a pointer to the blob that
  // receives the text.
  TConvertValue field{Variant(AnsiString("<a>\xE9</a>")), nullptr}, value{{}, &xml};
  const TOnDemandConverter* toXml = m.GetOnDemandConverter(1, 40);
  toXml->GetValue(field, value);
  EXPECT_EQ(xml.AsWideString(), u"<a>\u00e9</a>");
  TConvertValue wide;
  m.GetOnDemandConverter(40, 3)->GetValue(value, wide);
  EXPECT_EQ(wide.Value.AsString(), u"<a>\u00e9</a>");
  TConvertValue back;
  // One converter serves both directions: GetValue went from 8-bit text to XML, PutValue goes
  // back.
  toXml->PutValue(value, back);
  EXPECT_EQ(back.Value.AsAnsiString().Bytes, "<a>\xE9</a>");

  // An 8-bit blob keeps 8-bit text; bytes go in as they are; blobs are shared.
  TBlob memo;
  TConvertValue memoSide{{}, &memo};
  TDataConverters::WStrToWideMemo(wide, memoSide);
  EXPECT_EQ(memo.AsString().Bytes, "<a>\xE9</a>");
  TConvertValue bytes{BytesToVariant({0, 1, 0xFF}), nullptr};
  // This overwrites the XML text with three raw bytes, so it has to follow the checks that read
  // the text.
  m.GetOnDemandConverter(27, 40)->GetValue(bytes, value);
  EXPECT_EQ(xml.AsBytes(), (TBytes{0, 1, 0xFF}));
  TConvertValue shared;
  m.GetOnDemandConverter(40, 32)->GetValue(value, shared);
  // The same pointer comes back rather than a copy, so the source blob must outlive the value that
  // shares it.
  EXPECT_EQ(shared.Blob, &xml);
  TConvertValue noBlob;
  // A conversion into XML needs a target blob; without one it raises an assertion instead of
  // creating one.
  EXPECT_THROW(toXml->GetValue(field, noBlob), EAssertionFailed);
}

// The rules are published on the connection and the three datasets, never stored.
TEST(MSDataTypeMap, PublishedAndNotStored) {
  TMSConnection c;
  TMSQuery q;
  TMSTable t;
  TMSStoredProc p;
  // This single rule is also what the copied connection is checked for further down.
  c.DataTypeMap().AddDBTypeRule(msTinyint, dtString);
  const std::pair<TObject*, TYKMapRules*> owners[] = {
      {&c, &c.DataTypeMap()}, {&q, &q.DataTypeMap()}, {&t, &t.DataTypeMap()}, {&p, &p.DataTypeMap()}};
  for (auto [owner, rules] : owners) {
    EXPECT_EQ(GetObjectProp(owner, u"DataTypeMap"), rules);
    const TPropInfo& info = GetPropInfo(owner, u"DataTypeMap");
    ASSERT_TRUE(info.Stored);
    EXPECT_FALSE(info.Stored(owner));
  }
  // A copy of a connection takes its rules along.
  TMSConnection copy;
  copy.Assign(&c);
  ASSERT_EQ(copy.DataTypeMap().Count(), 1);
  EXPECT_EQ(copy.DataTypeMap().Rules()[0].FieldType, dtString);
  // The length range 10 to 5 is reversed, so the rule is refused when it is added, not when a
  // dataset opens.
  EXPECT_THROW(copy.DataTypeMap().AddDBTypeRule(msDecimal, 10, 5, -1, -1, dtFloat), EDatabaseError);
  // The copy holds one rule, at index 0, so index 1 is just past the end.
  EXPECT_THROW(copy.DataTypeMap().Delete(1), EListError);
}

// An application maps column types to the field types it wants, on a query and on its
// connection, and reads the values converted.
TEST(MSDataTypeMapServer, RulesOnDatasetsAndConnection) {
  TMSTestServer server;
  ASSERT_NE(server.Port(), 0);
  TMSConnection db;
  PointAtTestServer(db, server.Port());
  db.Connect();
  // The three decimals differ on purpose: d has a fraction, w is integral and too large for 32
  // bits, and z has no digit before the point, which tests the leading zero in "-0.5".
  db.ExecSQL(u"CREATE TABLE typed (t TINYINT, d DECIMAL(10,2), w DECIMAL(12,0), s DATETIME2, i INT, x TEXT,"
             u" z DECIMAL(1,1))");
  db.ExecSQL(u"INSERT INTO typed VALUES (200, -1234.56, 123456789012, '2026-12-24 09:30:15.25', 7, 'long text',"
             u" -0.5)");
  // A row of nulls, which every case below steps onto after reading the first row.
  db.ExecSQL(u"INSERT INTO typed VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL)");

  struct Case {
    const char* what;
    int dbType, fieldType;
    const char16_t* field;
    TFieldType hostType;
    Variant value;
  };
  const Case cases[] = {
      {"tinyint as text", msTinyint, dtString, u"t", ftString, Variant(String(u"200"))},
      {"tinyint as 64-bit", msTinyint, dtInt64, u"t", ftLargeint, Variant(200)},
      {"decimal as float", msDecimal, dtFloat, u"d", ftFloat, Variant(-1234.56)},
      {"decimal as currency", msDecimal, dtBCD, u"d", ftBCD, Variant(-1234.56)},
      {"decimal as text", msDecimal, dtWideString, u"d", ftWideString, Variant(String(u"-1234.56"))},
      {"integral decimal as 64-bit", msDecimal, dtInt64, u"w", ftLargeint, Variant(123456789012LL)},
      {"decimal of one digit as text", msDecimal, dtString, u"z", ftString, Variant(String(u"-0.5"))},
      {"datetime2 as text", msDatetime2, dtString, u"s", ftString, Variant(String(u"2026-12-24 09:30:15.250"))},
      {"text as string", msText, dtString, u"x", ftString, Variant(String(u"long text"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMSQuery q;
    q.SetConnection(&db);
    // Selects just the column under test, because a rule for decimals would otherwise apply to d,
    // w and z together.
    q.SQL().SetText(String(u"SELECT ") + c.field + u" FROM typed");
    q.DataTypeMap().AddDBTypeRule(c.dbType, c.fieldType);
    q.Open();
    TField* f = q.FieldByName(c.field);
    EXPECT_EQ(f->DataType(), c.hostType);
    // The kind of the expected value picks the comparison: strings must match exactly, numbers are
    // compared as doubles. Even 123456789012 is held exactly in a double.
    if (c.value.VarType() == varUString)
      EXPECT_EQ(f->AsString(), c.value.AsString());
    else
      EXPECT_NEAR(f->AsFloat(), c.value.AsDouble(), 1e-9);
    q.Next();
    EXPECT_TRUE(f->IsNull());
  }

  // A rule the provider has no converter for raises, unless it ignores errors.
  TMSQuery q;
  q.SetConnection(&db);
  q.SQL().SetText(u"SELECT i, w FROM typed");
  q.DataTypeMap().AddDBTypeRule(msInt, dtString);
  try {
    q.Open();
    ADD_FAILURE() << "opened";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"Cannot map database type Int to field data type 1");
  }
  // A failed open must leave the dataset closed, so the rules can be changed and the query opened
  // again.
  EXPECT_FALSE(q.Active());
  q.DataTypeMap().Clear();
  // With errors ignored the same impossible rule is skipped, and the column appears as the integer
  // it is.
  q.DataTypeMap().AddDBTypeRule(msInt, dtString, true);
  q.Open();
  EXPECT_EQ(q.FieldByName(u"i")->DataType(), ftInteger);
  EXPECT_EQ(q.FieldByName(u"i")->AsInteger(), 7);
  q.Close();
  // A value that does not fit the mapped field is refused with the field's name.
  q.DataTypeMap().AddDBTypeRule(msDecimal, dtInt16);
  try {
    q.Open();
    ADD_FAILURE() << "opened";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(e.Message().find(u"Value of field w cannot be converted"), String::npos) << StringToUtf8(e.Message());
  }
  q.Close();

  // The connection's rules serve every dataset on it; a dataset's own come first.
  db.DataTypeMap().AddDBTypeRule(msDecimal, dtWideString);
  TMSTable table;
  table.SetConnection(&db);
  table.SetTableName(u"typed");
  table.Open();
  EXPECT_EQ(table.FieldByName(u"d")->DataType(), ftWideString);
  EXPECT_EQ(table.FieldByName(u"w")->AsString(), u"123456789012");
  table.Close();
  // The length range 0 to -1 has no upper limit, and the scale must be exactly 2. Only d, a
  // DECIMAL(10,2), matches; w has scale 0 and falls through to the connection's rule.
  table.DataTypeMap().AddDBTypeRule(msDecimal, 0, -1, 2, 2, dtFloat);
  table.Open();
  EXPECT_EQ(table.FieldByName(u"d")->DataType(), ftFloat);
  EXPECT_EQ(table.FieldByName(u"w")->DataType(), ftWideString);  // scale 0: the connection's rule
  table.Close();
  db.DataTypeMap().Clear();

  // A mapped field is edited as the application sees it and reaches the server.
  db.ExecSQL(u"CREATE TABLE mapped_edit (id INT PRIMARY KEY, t TINYINT)");
  db.ExecSQL(u"INSERT INTO mapped_edit VALUES (1, 5)");
  TMSQuery edit;
  edit.SetConnection(&db);
  edit.SQL().SetText(u"SELECT id, t FROM mapped_edit");
  edit.DataTypeMap().AddDBTypeRule(msTinyint, dtString);
  edit.Open();
  EXPECT_EQ(edit.FieldByName(u"t")->AsString(), u"5");
  edit.Edit();
  edit.FieldByName(u"t")->SetAsString(u"42");
  edit.Post();
  // Reads the value with a separate statement on the connection, so the 42 comes from the table
  // and not from the dataset's own row.
  EXPECT_EQ(db.ExecSQL(u"SET :Result = (SELECT t FROM mapped_edit WHERE id = 1)", {Null()}).AsInteger(), 42);
}

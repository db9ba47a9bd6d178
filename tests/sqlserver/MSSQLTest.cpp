// The command component and its parameters without a server: parameter markers and
// macros found in the text, the final text the provider runs, and the SQL Server
// parameter rules (sizes, types, table-valued parameters, names with "@").
#include <gtest/gtest.h>

#include "sqlserver/MSAccess.h"
#include "sqlserver/MSSQL.h"
#include "sqlserver/Tds7Classes.h"

namespace {

TEST(TMSSQLText, MarkersBecomeParametersAndTheFinalTextUsesTheConnectionsForm) {
  TMSConnection c;
  TMSSQL sql;
  sql.SetConnection(&c);
  struct TCase {
    const char16_t* text;
    std::vector<String> params;
    const char16_t* final;
  } cases[] = {
      {u"SELECT :a, :b, :a", {u"a", u"b"}, u"SELECT @a, @b, @a"},
      {u"SELECT ':x', \":y\", [:z] -- :c\n, :d", {u"d"}, u"SELECT ':x', \":y\", [:z] -- :c\n, @d"},
      {u"GRANT SELECT ON SCHEMA::dbo TO u WHERE x = :v", {u"v"}, u"GRANT SELECT ON SCHEMA::dbo TO u WHERE x = @v"},
      {u"SET :Result = 1 /* :no */", {u"Result"}, u"SET @Result = 1 /* :no */"},
  };
  for (const TCase& k : cases) {
    sql.SQL().SetText(k.text);
    std::vector<String> names;
    for (int i = 0; i < sql.Params().Count(); ++i) names.push_back(sql.Params()[i]->Name());
    EXPECT_EQ(names, k.params) << StringToUtf8(k.text);
    EXPECT_EQ(Trim(sql.FinalSQL()), k.final);
  }
  // ParamCheck off: no parameters are made and the text goes as written.
  sql.SetParamCheck(false);
  sql.Params().Clear();
  sql.SQL().SetText(u"SELECT :a");
  EXPECT_EQ(sql.Params().Count(), 0);
  EXPECT_EQ(Trim(sql.FinalSQL()), u"SELECT :a");
}

TEST(TMSSQLText, ParametersThatStayKeepTheirValuesAndMacrosExpand) {
  TMSSQL sql;
  sql.SQL().SetText(u"SELECT * FROM &tab WHERE id = :id AND n = :n");
  sql.ParamByName(u"id")->SetAsInteger(5);
  sql.ParamByName(u"id")->SetParamType(ptInputOutput);
  sql.SQL().SetText(u"SELECT * FROM &tab WHERE n = :n AND id = :id");
  ASSERT_EQ(sql.Params().Count(), 2);
  EXPECT_EQ(sql.Params()[0]->Name(), u"n");
  EXPECT_EQ(sql.ParamByName(u"id")->AsInteger(), 5);
  EXPECT_EQ(sql.ParamByName(u"id")->ParamType(), ptInputOutput);
  ASSERT_NE(sql.FindMacro(u"tab"), nullptr);
  sql.MacroByName(u"tab")->SetValue(u"dbo.t");
  EXPECT_EQ(Trim(sql.FinalSQL()), u"SELECT * FROM dbo.t WHERE n = :n AND id = :id");  // no connection: no @
  sql.MacroByName(u"tab")->SetActive(false);
  EXPECT_EQ(Trim(sql.FinalSQL()), u"SELECT * FROM  WHERE n = :n AND id = :id");
  EXPECT_THROW(sql.MacroByName(u"none"), EDatabaseError);
  // "&&" is no macro.
  sql.SQL().SetText(u"SELECT 1 && 2");
  EXPECT_EQ(sql.Macros().Count(), 0);
}

TEST(TMSSQLText, ExecuteRefusesWhatCannotRun) {
  TMSSQL sql;
  sql.SQL().SetText(u"SELECT 1");
  EXPECT_THROW(sql.Execute(), EDatabaseError);  // no connection
  TMSConnection c;
  sql.SetConnection(&c);
  sql.SQL().Clear();
  EXPECT_THROW(sql.Execute(), EDatabaseError);  // empty text
  sql.SQL().SetText(u"INSERT INTO t VALUES (:a)");
  sql.ParamByName(u"a")->SetValueCount(3);
  EXPECT_THROW(sql.Execute(4, 0), EDatabaseError);  // more rows than values
  EXPECT_THROW(sql.Execute(0, 0), EDatabaseError);
  EXPECT_EQ(sql.FindResultParam(), nullptr);
}

TEST(TMSParam, SizesFollowTheSqlServerRules) {
  struct TCase {
    TFieldType type;
    int size;
    Variant value;
    int wantSize;
  } cases[] = {
      {ftString, 10, Variant(String(u"fifteen chars!!")), 15},  // grows to the value
      {ftWideString, 0, Variant(String(u"fifteen chars!!")), 15},
      {ftFixedChar, 20, Variant(String(u"short")), 20},
      {ftVarBytes, 0, BytesToVariant(TBytes{1, 2, 3}), 3},
      {ftInteger, 10, Variant(12345), 0},  // no size at all
      {ftMemo, 10, Variant(String(u"long text")), 0},
  };
  for (const TCase& k : cases) {
    TMSParam p(u"p", k.type, ptInput);
    p.SetSize(k.size);
    p.SetAsVariant(k.value);
    EXPECT_EQ(p.Size(), k.wantSize) << int(k.type);
    EXPECT_TRUE(p.Bound());
  }
  // A size of 0 stays 0 inside and is read from the value.
  TMSParam p(u"p", ftString, ptInput);
  p.SetAsVariant(Variant(String(u"fifteen chars!!")));
  EXPECT_EQ(p.TParam::Size(), 0);
  EXPECT_EQ(p.Size(), 15);
  // An array of several values carries no size.
  p.SetSize(4);
  p.SetValueCount(2);
  EXPECT_EQ(p.Size(), 0);
  // SetAsWideString retypes; SetAsString keeps a sized type.
  TMSParam q(u"q", ftFixedChar, ptInput);
  q.SetAsString(u"x");
  EXPECT_EQ(q.DataType(), ftFixedChar);
  q.SetAsWideString(u"y");
  EXPECT_EQ(q.DataType(), ftWideString);
}

TEST(TMSParam, TablesBlobsAndUserDefinedTypes) {
  TMSParam p;
  EXPECT_TRUE(p.Bound());
  p.SetTableTypeName(u"dbo.tt");
  TMSSQLTableObject* t = p.AsTable();
  EXPECT_EQ(p.DataType(), ftDataSet);
  // A fresh table holds no rows: null, and its table type is the parameter's.
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->TableTypeName, u"dbo.tt");
  EXPECT_TRUE(p.IsNull());
  auto* other = new TMSSQLTableObject();
  p.SetAsTable(other);
  EXPECT_EQ(p.AsTable(), other);
  other->Release();  // the parameter holds its own reference
  TMSParam i(u"i", ftInteger, ptInput);
  EXPECT_EQ(i.AsTable(), nullptr);

  TMSParam u(u"u", ftUDT, ptInput);
  EXPECT_EQ(u.SubDataType(), 101);
  ASSERT_NE(u.Blob(), nullptr);
  u.SetValue(BytesToVariant(TBytes{9, 8}));
  EXPECT_EQ(u.AsBytes(), (TBytes{9, 8}));
  TMSParam w(u"w", ftWideMemo, ptInput);
  ASSERT_NE(w.Blob(), nullptr);
  EXPECT_TRUE(w.Blob()->IsUnicode());
}

TEST(TMSParams, NamesWithOrWithoutAtAndAssignment) {
  TMSParams a;
  a.CreateParam(ftInteger, u"id", ptInput)->SetValue(Variant(3));
  a.CreateParam(ftWideString, u"name", ptOutput)->SetValue(Variant(String(u"x")));
  EXPECT_EQ(a.ParamByName(u"@id"), a.ParamByName(u"id"));
  EXPECT_EQ(a.FindParam(u"@none"), nullptr);
  EXPECT_THROW(a.ParamByName(u"@none"), EDatabaseError);
  TMSParams b;
  b.Assign(&a);
  EXPECT_TRUE(b.IsEqual(a));
  EXPECT_EQ(a.Count(), 2);
  EXPECT_EQ(b[1]->ParamType(), ptOutput);
  EXPECT_NE(dynamic_cast<TMSParam*>(b[0]), nullptr);
}

TEST(TMSSQL, PropertiesReachTheProviderCommandAndAssign) {
  TMSSQL sql;
  sql.SetCommandTimeout(7);
  sql.SetDescribeParams(false);
  sql.SetNonBlocking(true);
  sql.SQL().SetText(u"SELECT :a");
  sql.ParamByName(u"a")->SetAsInteger(1);
  // Without a connection the command is a TDS 7 one.
  EXPECT_THROW(sql.ExecuteForXML(), Exception);
  ASSERT_NE(sql.MSCommand(), nullptr);
  Variant v;
  ASSERT_TRUE(sql.MSCommand()->GetProp(prCommandTimeout, v));
  EXPECT_EQ(v.AsInt64(), 7);
  ASSERT_TRUE(sql.MSCommand()->GetProp(prNonBlocking, v));
  EXPECT_TRUE(v.AsBoolean());
  try {
    sql.ExecuteForXML();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Property OutputStream is not implemented");
  }
  TMSSQL copy;
  copy.Assign(&sql);
  EXPECT_EQ(copy.CommandTimeout(), 7);
  EXPECT_TRUE(copy.NonBlocking());
  EXPECT_EQ(copy.SQL().Text(), sql.SQL().Text());
  EXPECT_EQ(copy.ParamByName(u"a")->AsInteger(), 1);
  EXPECT_FALSE(copy.PermitPrepare());
}

}  // namespace

// Money and decimals keep every digit on every path an application takes: parameters sent,
// rows read into fields and variants, edits posted, stored-procedure outputs, sql_variant,
// table-valued parameters and the loader. What reached the server is read back by FreeTDS
// tsql, which decodes the wire on its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../PeerTestUtil.h"
#include "MSDataSetTestUtil.h"
#include "sqlserver/MSLoader.h"
#include "sqlserver/MSSQL.h"
#include "sqlserver/MSTableData.h"

namespace {

// money at its ends and either side of zero, and one of fifteen integer digits that a double
// cannot hold; smallmoney beside each at its own ends.
struct TMoneyCase {
  const char16_t* Money;
  const char16_t* Small;
};
const TMoneyCase kMoney[] = {
    {u"922337203685477.5807", u"214748.3647"}, {u"-922337203685477.5808", u"-214748.3648"},
    {u"0.0001", u"0.0001"},                    {u"-0.0001", u"-0.0001"},
    {u"123456789012345.6789", u"-1.2345"},     {u"-900719925474.0993", u"0"},
};

int64_t Raw(const String& text) { return StrToCurr(text).Raw(); }

void SetText(TMSSQL& s, const String& sql) {
  TStringList text;
  text.SetText(sql);
  s.SetSQL(text);
}

class TMSExactNumbersServer : public TMSDataSetServer {
 protected:
  void SetUp() override {
    TMSDataSetServer::SetUp();
    if (!HavePeers()) KVOR_PEER_MISSING() << "tsql or tedious missing (npm ci in tools/tdsserver/peers)";
  }
  // Column col of every row of sql, as tsql reads it.
  std::vector<std::string> TsqlColumn(const std::string& sql, const std::string& col) {
    const auto values = PeerValues(server_->Port(), sql);
    std::vector<std::string> out;
    for (int r = 0; values.count({r, col}); ++r) out.push_back(values.at({r, col}).second);
    return out;
  }
  // The money table as tsql reads it, each value to the ten-thousandth; row i holds case
  // i + shift.
  void ExpectMoneyAtServer(const std::string& table, bool withSmall = true, size_t shift = 0) {
    const std::string sql = "SELECT id, m" + std::string(withSmall ? ", sm" : "") + " FROM " + table + " ORDER BY id";
    const std::vector<std::string> m = TsqlColumn(sql, "m"), sm = withSmall ? TsqlColumn(sql, "sm") : m;
    ASSERT_EQ(m.size(), std::size(kMoney)) << table;
    for (size_t i = 0; i < m.size(); ++i) {
      const TMoneyCase& c = kMoney[(i + shift) % std::size(kMoney)];
      EXPECT_EQ(Raw(Utf8ToString(m[i])), Raw(c.Money)) << table << " row " << i << ": " << m[i];
      if (withSmall) {
        EXPECT_EQ(Raw(Utf8ToString(sm[i])), Raw(c.Small)) << table << " row " << i << ": " << sm[i];
      }
    }
  }
};

// Parameters in, rows out, an edit posted back: the field's currency, text, variant and BCD
// are exact, and so is what the server holds.
TEST_F(TMSExactNumbersServer, MoneyThroughParametersRowsAndEdits) {
  c_.ExecSQL(u"CREATE TABLE kv_money (id int PRIMARY KEY, m money, sm smallmoney)");
  for (size_t i = 0; i < std::size(kMoney); ++i)
    c_.ExecSQL(u"INSERT INTO kv_money VALUES (:id, :m, :sm)",
               {Variant(int(i)), Variant(StrToCurr(kMoney[i].Money)), Variant(StrToCurr(kMoney[i].Small))});
  ExpectMoneyAtServer("kv_money");

  TMSQuery q;
  Bind(q, u"SELECT id, m, sm FROM kv_money ORDER BY id");
  q.Open();
  for (const TMoneyCase& c : kMoney) {
    SCOPED_TRACE(StringToUtf8(c.Money));
    ASSERT_FALSE(q.Eof());
    const TField* m = q.FieldByName(u"m");
    EXPECT_EQ(m->DataType(), ftCurrency);
    EXPECT_EQ(m->AsCurrency().Raw(), Raw(c.Money));
    EXPECT_EQ(m->Value().AsCurrency().Raw(), Raw(c.Money));
    EXPECT_EQ(Raw(m->AsString()), Raw(c.Money)) << StringToUtf8(m->AsString());
    EXPECT_EQ(BcdToCurr(m->AsBCD()).Raw(), Raw(c.Money));
    EXPECT_EQ(q.FieldByName(u"sm")->AsCurrency().Raw(), Raw(c.Small));
    q.Next();
  }

  // Each row takes the values of the next one, as a user types them and through currency.
  q.First();
  for (size_t i = 0; i < std::size(kMoney); ++i, q.Next()) {
    const TMoneyCase& next = kMoney[(i + 1) % std::size(kMoney)];
    q.Edit();
    q.FieldByName(u"m")->SetAsString(next.Money);
    q.FieldByName(u"sm")->SetAsCurrency(StrToCurr(next.Small));
    q.Post();
    EXPECT_EQ(q.FieldByName(u"m")->AsCurrency().Raw(), Raw(next.Money));
  }
  q.Close();
  ExpectMoneyAtServer("kv_money", true, 1);
  // A value past money's range is refused, not rounded into it.
  q.Open();
  q.Edit();
  EXPECT_THROW(q.FieldByName(u"m")->SetAsString(u"922337203685477.5808"), Exception);
  q.Cancel();
}

// Output parameters and sql_variant values come back whole.
TEST_F(TMSExactNumbersServer, MoneyAsOutputAndInsideSqlVariant) {
  c_.ExecSQL(u"CREATE PROCEDURE kv_money_echo @a money, @b money OUTPUT, @s smallmoney, @t smallmoney OUTPUT AS"
             u" BEGIN SET @b = @a; SET @t = @s END");
  c_.ExecSQL(u"CREATE TABLE kv_money_var (id int PRIMARY KEY, m sql_variant)");
  TMSStoredProc echo;
  echo.SetConnection(&c_);
  echo.SetStoredProcName(u"kv_money_echo");
  TMSSQL insert;
  insert.SetConnection(&c_);
  SetText(insert, u"INSERT INTO kv_money_var VALUES (:id, :m)");
  for (size_t i = 0; i < std::size(kMoney); ++i) {
    SCOPED_TRACE(StringToUtf8(kMoney[i].Money));
    echo.ParamByName(u"a")->SetAsCurrency(StrToCurr(kMoney[i].Money));
    echo.ParamByName(u"s")->SetAsCurrency(StrToCurr(kMoney[i].Small));
    echo.ExecProc();
    EXPECT_EQ(echo.ParamByName(u"b")->AsCurrency().Raw(), Raw(kMoney[i].Money));
    EXPECT_EQ(echo.ParamByName(u"t")->AsCurrency().Raw(), Raw(kMoney[i].Small));

    insert.ParamByName(u"id")->SetAsInteger(int(i));
    insert.ParamByName(u"m")->SetDataType(ftVariant);
    insert.ParamByName(u"m")->SetValue(Variant(StrToCurr(kMoney[i].Money)));
    insert.Execute();
  }
  ExpectMoneyAtServer("kv_money_var", false);
  TMSQuery q;
  Bind(q, u"SELECT m FROM kv_money_var ORDER BY id");
  q.Open();
  for (const TMoneyCase& c : kMoney) {
    EXPECT_EQ(Raw(q.Fields().Fields(0)->AsString()), Raw(c.Money)) << StringToUtf8(c.Money);
    q.Next();
  }
}

// Rows of a table type and rows loaded in batches reach their tables whole.
TEST_F(TMSExactNumbersServer, MoneyInTableValuedParametersAndTheLoader) {
  c_.ExecSQL(u"CREATE TYPE dbo.KvMoneyRows AS TABLE (id int NOT NULL, m money, sm smallmoney)");
  c_.ExecSQL(u"CREATE TABLE kv_money_tvp (id int, m money, sm smallmoney)");
  c_.ExecSQL(u"CREATE TABLE kv_money_load (id int, m money, sm smallmoney)");

  TMSTableData rows;
  rows.SetConnection(&c_);
  rows.SetTableTypeName(u"dbo.KvMoneyRows");
  rows.Open();
  for (size_t i = 0; i < std::size(kMoney); ++i) {
    rows.Append();
    rows.FieldByName(u"id")->SetAsInteger(int(i));
    rows.FieldByName(u"m")->SetAsCurrency(StrToCurr(kMoney[i].Money));
    rows.FieldByName(u"sm")->SetAsString(kMoney[i].Small);
    rows.Post();
  }
  TMSSQL store;
  store.SetConnection(&c_);
  SetText(store, u"INSERT INTO kv_money_tvp SELECT id, m, sm FROM :rows");
  store.ParamByName(u"rows")->SetAsTable(rows.Table());
  store.Execute();
  ExpectMoneyAtServer("kv_money_tvp");

  TMSLoader loader;
  loader.SetConnection(&c_);
  loader.SetTableName(u"kv_money_load");
  loader.SetOnPutData([](TMSLoader* sender) {
    for (size_t i = 0; i < std::size(kMoney); ++i) {
      const int row = int(i) + 1;
      sender->PutColumnData(u"id", row, Variant(int(i)));
      sender->PutColumnData(u"m", row, Variant(StrToCurr(kMoney[i].Money)));
      sender->PutColumnData(u"sm", row, Variant(String(kMoney[i].Small)));
    }
  });
  loader.Load();
  ExpectMoneyAtServer("kv_money_load");
}

// Decimals read as BCD fields (a currency inside) go back as decimals, not as floats: an edit
// and a parameter of eighteen digits reach the server whole.
TEST_F(TMSExactNumbersServer, BcdFieldsAndParametersKeepTheirDigits) {
  c_.Options().SetEnableBCD(true);
  c_.ExecSQL(u"CREATE TABLE kv_bcd (id int, d decimal(18,4))");
  c_.ExecSQL(u"INSERT INTO kv_bcd VALUES (1, 0), (2, 0)");
  TMSQuery q;
  Bind(q, u"SELECT id, d FROM kv_bcd ORDER BY id");
  q.Open();
  EXPECT_EQ(q.FieldByName(u"d")->DataType(), ftBCD);
  q.Edit();
  q.FieldByName(u"d")->SetAsString(u"12345678901234.5678");
  q.Post();
  q.Close();
  TMSSQL update;
  update.SetConnection(&c_);
  SetText(update, u"UPDATE kv_bcd SET d = :d WHERE id = 2");
  update.ParamByName(u"d")->SetAsBCD(StrToCurr(u"-99999999999999.9999"));
  update.Execute();
  EXPECT_EQ(TsqlColumn("SELECT id, d FROM kv_bcd ORDER BY id", "d"),
            (std::vector<std::string>{"12345678901234.5678", "-99999999999999.9999"}));
}

// Decimals in the rows of a table-valued parameter go at their column's scale.
TEST_F(TMSExactNumbersServer, DecimalsInATableValuedParameter) {
  c_.Options().SetEnableFMTBCD(true);
  c_.ExecSQL(u"CREATE TYPE dbo.KvDecRows AS TABLE (id int NOT NULL, d decimal(18,4), w decimal(38,10))");
  c_.ExecSQL(u"CREATE TABLE kv_dec_tvp (id int, d decimal(18,4), w decimal(38,10))");
  const struct {
    const char16_t *D, *W;
  } kRows[] = {{u"12345678901234.5678", u"1234567890123456789012345678.0123456789"},
               {u"-0.0001", u"-0.0000000001"},
               {u"7", nullptr}};
  TMSTableData rows;
  rows.SetConnection(&c_);
  rows.SetTableTypeName(u"dbo.KvDecRows");
  rows.Open();
  for (size_t i = 0; i < std::size(kRows); ++i) {
    rows.Append();
    rows.FieldByName(u"id")->SetAsInteger(int(i));
    rows.FieldByName(u"d")->SetAsString(kRows[i].D);
    if (kRows[i].W) rows.FieldByName(u"w")->SetAsBCD(StrToBcd(kRows[i].W));
    rows.Post();
  }
  TMSSQL store;
  store.SetConnection(&c_);
  SetText(store, u"INSERT INTO kv_dec_tvp SELECT id, d, w FROM :rows");
  store.ParamByName(u"rows")->SetAsTable(rows.Table());
  store.Execute();
  const std::string select = "SELECT id, d, w FROM kv_dec_tvp ORDER BY id";
  EXPECT_EQ(TsqlColumn(select, "d"), (std::vector<std::string>{"12345678901234.5678", "-0.0001", "7.0000"}));
  EXPECT_EQ(TsqlColumn(select, "w"),
            (std::vector<std::string>{"1234567890123456789012345678.0123456789", "-0.0000000001", "NULL"}));
}

// A decimal output parameter comes back in its own precision and scale (the server answers
// in the type the client declares), by a stored procedure and by a statement, whatever the
// value sent in.
TEST_F(TMSExactNumbersServer, DecimalOutputKeepsItsPrecisionAndScale) {
  const String kWide = u"1234567890123456789012345678.0123456789";
  c_.Options().SetEnableFMTBCD(true);  // decimals as exact values, not floats
  c_.ExecSQL(u"CREATE PROCEDURE kv_dec_echo @a decimal(38,10), @b decimal(38,10) OUTPUT AS SET @b = @a");
  TMSStoredProc echo;
  echo.SetConnection(&c_);
  echo.SetStoredProcName(u"kv_dec_echo");
  for (const Variant& in : {Null(), Variant(StrToBcd(u"1.5")), Variant(StrToBcd(u"-0.0000000001"))}) {
    echo.ParamByName(u"a")->SetAsFMTBCD(StrToBcd(kWide));
    if (in.IsNull())
      echo.ParamByName(u"b")->Clear();
    else
      echo.ParamByName(u"b")->SetAsFMTBCD(in.AsBcd());
    echo.ExecProc();
    EXPECT_EQ(echo.ParamByName(u"b")->AsString(), kWide) << StringToUtf8(VarToStr(in));
  }

  // The same procedure called by name (an RPC of its own, its parameters' types on the wire).
  TMSSQL call;
  call.SetConnection(&c_);
  call.CreateProcCall(u"kv_dec_echo");
  call.ParamByName(u"a")->SetAsFMTBCD(StrToBcd(kWide));
  call.ParamByName(u"b")->Clear();
  call.Execute();
  EXPECT_EQ(call.ParamByName(u"b")->AsString(), kWide);

  // A statement's output parameter without a precision of its own.
  TMSSQL s;
  s.SetConnection(&c_);
  SetText(s, u"SET :b = CAST(:a AS decimal(38,10))");
  s.ParamByName(u"a")->SetAsFMTBCD(StrToBcd(u"-123456789012345678.0123456789"));
  s.ParamByName(u"b")->SetDataType(ftFMTBcd);
  s.ParamByName(u"b")->SetParamType(ptOutput);
  s.Execute();
  EXPECT_EQ(s.ParamByName(u"b")->AsString(), u"-123456789012345678.0123456789");
}

}  // namespace

// The table data component: rows of a table type edited in the dataset travel as a
// table-valued parameter of a TMSSQL (type 0xF3 as tshark decodes the request) and are
// read back at the server; the component's own rules.
#include <gtest/gtest.h>

#include "MSDataSetTestUtil.h"
#include "TdsWireTestUtil.h"
#include "sqlserver/MSSQL.h"
#include "sqlserver/MSTableData.h"

namespace {

class TMSTableDataServer : public TMSDataSetServer {
 protected:
  void SetUp() override {
    TMSDataSetServer::SetUp();
    if (!typeMade_) {
      c_.ExecSQL(u"CREATE TYPE dbo.KvOrderLines AS TABLE (line int NOT NULL, item nvarchar(20), qty decimal(9,2))");
      c_.ExecSQL(u"CREATE TABLE kv_lines (line int, item nvarchar(20), qty decimal(9,2))");
      typeMade_ = true;
    }
  }
  static inline bool typeMade_ = false;
};

// An application's view: order lines entered in the dataset, corrected, one removed,
// then sent with the statement that stores them.
TEST_F(TMSTableDataServer, EditedRowsTravelAsATableValuedParameter) {
  TMSTableData lines;
  lines.SetConnection(&c_);
  lines.SetTableTypeName(u"dbo.KvOrderLines");
  lines.Open();
  ASSERT_EQ(lines.Fields().Count(), 3);
  EXPECT_EQ(lines.GetDataType(u"line"), dtInt32);
  EXPECT_EQ(lines.GetFieldPrecision(u"qty"), 9);
  EXPECT_EQ(lines.GetFieldScale(u"qty"), 2);
  const struct {
    int line;
    const char16_t* item;
    double qty;
  } entered[] = {{1, u"caf\u00e9", 2.5}, {2, u"\u4e2d\u6587", 1}, {3, u"wrong", 9}, {4, nullptr, 0.25}};
  for (const auto& e : entered) {
    lines.Append();
    lines.FieldByName(u"line")->SetAsInteger(e.line);
    if (e.item) lines.FieldByName(u"item")->SetAsWideString(e.item);
    lines.FieldByName(u"qty")->SetAsFloat(e.qty);
    lines.Post();
  }
  lines.First();
  lines.Edit();
  lines.FieldByName(u"qty")->SetAsFloat(3.75);
  lines.Post();
  lines.SetRecNo(3);
  lines.Delete();
  EXPECT_EQ(lines.RecordCount(), 3);

  TMSSQL store;
  store.SetConnection(&c_);
  TStringList text;
  text.SetText(u"INSERT INTO kv_lines SELECT line, item, qty FROM :lines");
  store.SetSQL(text);
  store.ParamByName(u"lines")->SetAsTable(lines.Table());
  const size_t before = server_->Received().size();
  store.Execute();
  const std::vector<TMSTestServer::TMessage> all = server_->Received();
  const std::vector<TMSTestServer::TMessage> sent(all.begin() + long(before), all.end());

  TMSQuery q;
  Bind(q, u"SELECT line, item, qty FROM kv_lines ORDER BY line");
  q.Open();
  std::vector<String> got;
  for (; !q.Eof(); q.Next())
    got.push_back(q.Fields().Fields(0)->AsString() + u"|" +
                  (q.Fields().Fields(1)->IsNull() ? String(u"<null>") : q.Fields().Fields(1)->AsString()) + u"|" +
                  q.Fields().Fields(2)->AsString());
  EXPECT_EQ(got, (std::vector<String>{u"1|caf\u00e9|3.75", u"2|\u4e2d\u6587|1", u"4|<null>|0.25"}));

  if (Shell("command -v tshark").empty()) GTEST_SKIP() << "tshark missing";
  // sp_executesql's statement and declaration, then the table: type 0xF3.
  const std::vector<std::string> decoded = tdswire::Decode(sent, "-e tds.rpc.proc_id -e tds.type_info.type");
  ASSERT_FALSE(decoded.empty());
  EXPECT_EQ(decoded.back().substr(0, 3), "10;");
  EXPECT_NE(decoded.back().find("0xe7|0xe7|0xf3"), std::string::npos) << decoded.back();
}

TEST_F(TMSTableDataServer, ComponentRules) {
  TMSTableData d;
  EXPECT_THROW(d.Open(), EDatabaseError);  // no type name
  d.SetTableTypeName(u"  [dbo].[KvOrderLines] ");
  EXPECT_EQ(d.TableTypeName(), u"dbo.KvOrderLines");
  try {
    d.Open();
    ADD_FAILURE() << "opened without connection";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("Connection not defined"), std::string::npos);
  }
  d.SetConnection(&c_);
  TMSSQLTableObject* t = d.Table();
  EXPECT_EQ(d.Table(), t);
  EXPECT_EQ(t->TableTypeName, u"dbo.KvOrderLines");
  EXPECT_TRUE(t->GetIsNull());  // nothing to send while closed
  d.Open();
  EXPECT_FALSE(t->GetIsNull());
  try {
    d.Prepare();
    ADD_FAILURE() << "prepared";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("Prepare is not supported for data of table type"), std::string::npos);
  }
  d.SetTableTypeName(u"dbo.KvOrderLines");
  EXPECT_FALSE(d.Active());  // a new name closes
  EXPECT_THROW(d.GetDataType(u"nosuch"), Exception);

  // Disconnecting: with DisconnectedMode the rows stay, without it the dataset closes.
  d.Open();
  d.Append();
  d.FieldByName(u"line")->SetAsInteger(1);
  d.Post();
  c_.Options().SetDisconnectedMode(true);
  c_.Disconnect();
  EXPECT_TRUE(d.Active());
  EXPECT_EQ(d.RecordCount(), 1);
  c_.Options().SetDisconnectedMode(false);
  c_.Connect();
  c_.Disconnect();
  EXPECT_FALSE(d.Active());
  c_.Connect();

  // A connection freed first is forgotten.
  auto other = std::make_unique<TMSConnection>();
  PointAtTestServer(*other, server_->Port());
  TMSTableData e;
  e.SetConnection(other.get());
  e.SetTableTypeName(u"dbo.KvOrderLines");
  e.Open();
  other.reset();
  EXPECT_EQ(e.Connection(), nullptr);
}

}  // namespace

// Table-valued parameters against the test server: the table-type record set takes its
// fields from the catalog, the application fills its rows, and a statement reads them
// back from the parameter.
#include <gtest/gtest.h>

#include "Tds7ServerSuite.h"
#include "TvpTestUtil.h"
#include "sqlserver/MSClasses.h"
#include "sqlserver/Tds7Classes.h"
#include "../PeerTestUtil.h"

namespace {

// Runs table-valued parameters through the connector against a live test server. Each test names a
// table type and opens a record set on it, which yields the type's columns but no rows. Two tests
// then add rows locally, wrap the record set in a table object and bind that as an input
// parameter, checking either the rows selected back or the bytes sent. The third expects opening
// to fail for a type the server lacks.
class TTDS7TableTypeServer : public TTDS7ServerSuite {
 protected:

  std::unique_ptr<TTDSTableTypeRecordSet> TableType(const String& name) {
    auto tt = std::make_unique<TTDSTableTypeRecordSet>();
    tt->CreateCommand();
    // The command has to be created first, and it borrows the fixture's connection. Nothing is
    // sent until the caller opens the record set.
    tt->GetCommand()->SetConnection(&c_);
    tt->SetProp(TTDSTableTypeRecordSet::prTableTypeName, Variant(name));
    return tt;
  }

};

TEST_F(TTDS7TableTypeServer, RowsTravelAsATableValuedParameter) {
  c_.ExecuteSQL(u"CREATE TYPE dbo.KvRows AS TABLE (v int NOT NULL, s nvarchar(10), m decimal(9,2))");
  auto tt = TableType(u"dbo.KvRows");
  tt->Open();
  TKXRecordBuffer& d = tt->Data();
  ASSERT_EQ(d.Fields().Count(), 3);
  EXPECT_EQ(d.Fields().Items(0)->Name, u"v");
  EXPECT_EQ(d.Fields().Items(0)->DataType, dtInt32);
  EXPECT_TRUE(d.Fields().Items(0)->Required);
  EXPECT_EQ(d.Fields().Items(1)->DataType, dtWideString);
  // Length counts characters here, so nvarchar(10) gives 10 and not its 20 bytes; for the decimal
  // below it holds the precision, 9.
  EXPECT_EQ(d.Fields().Items(1)->Length, 10);
  EXPECT_EQ(d.Fields().Items(2)->Length, 9);
  EXPECT_EQ(d.Fields().Items(2)->Scale, 2);
  EXPECT_EQ(d.RecordCount(), 0);  // nothing fetched

  AddTvpRows(d, {{1, u"one"}, {2, nullptr}, {-7, u"\u00e9t\u00e9"}});

  auto* value = new TMSSQLTableObject;
  // The table object is given a raw pointer, so tt stays alive until the statement has run.
  value->SetData(tt.get());
  auto cmd = std::make_unique<TTDS7Command>();
  cmd->SetConnection(&c_);
  cmd->SetSQL(u"SELECT v, s FROM @t ORDER BY v");
  cmd->AddParam(u"t", pdInput, dtTable)->Object = value;
  TTDS7RecordSet rs;
  rs.SetCommand(std::move(cmd));
  rs.SetFetchAllSwitch(true);
  rs.Open();
  std::vector<std::pair<int, String>> got;
  for (int i = 0; i < rs.Data().RecordCount(); ++i) {
    const uint8_t* rec = rs.Data().Record(i);
    const Variant s = rs.Data().GetFieldValue(rec, *rs.Data().Fields().Items(1));
    // A null becomes a marker text so that it can't pass for an empty string.
    got.emplace_back(int(rs.Data().GetFieldValue(rec, *rs.Data().Fields().Items(0)).AsInt64()),
                     s.IsNull() ? String(u"<null>") : s.AsString());
  }
  rs.Close();
  value->Release();
  // ORDER BY v puts -7 first although it was added last.
  EXPECT_EQ(got, (std::vector<std::pair<int, String>>{{-7, u"\u00e9t\u00e9"}, {1, u"one"}, {2, u"<null>"}}));
}

// The same rows sent as tedious sends them, but for the column flags and collation
// (see AsTediousSendsIt).
TEST_F(TTDS7TableTypeServer, TvpAsTediousSendsIt) {
  const std::string tedious = TvpPart(TediousTvp("tvp"));
  if (tedious.empty()) KVOR_PEER_MISSING() << "no tedious recording of the TVP in " KVOR_TEDIOUS_REQUESTS;
  c_.ExecuteSQL(u"CREATE TYPE dbo.KvList AS TABLE (v int, s nvarchar(10))");
  auto tt = TableType(u"dbo.KvList");
  tt->Open();
  AddTvpRows(tt->Data(), {{1, u"one"}, {2, nullptr}});
  auto* value = new TMSSQLTableObject;
  value->SetData(tt.get());
  TTDS7Command cmd;
  cmd.SetConnection(&c_);
  cmd.SetSQL(u"SELECT v, s FROM @t");
  cmd.AddParam(u"t", pdInput, dtTable)->Object = value;
  cmd.Execute();
  value->Release();
  std::string ours;
  // The last RPC message (type 3) wins, which passes over SQL batches such as the CREATE TYPE.
  for (const auto& m : server_->Received())
    if (m.Type == 3) ours = TvpPart(Hex(m.Payload));
  // Both sides are held against one constant, so a mismatch shows which client's bytes changed.
  EXPECT_EQ(ours, kKvListTvp);
  EXPECT_EQ(tedious, AsTediousSendsIt(kKvListTvp));
}

TEST_F(TTDS7TableTypeServer, UnknownTableTypeIsRefused) {
  auto tt = TableType(u"no_such_type");
  try {
    // Only the opening is inside the try: an exception while the name is being set would fail the
    // test.
    tt->Open();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Table-Valued Parameter type is not supported by SQL Server");
  }
}

}  // namespace

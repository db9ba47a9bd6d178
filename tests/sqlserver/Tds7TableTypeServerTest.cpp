// Table-valued parameters against the test server: the table-type record set takes its
// fields from the catalog, the application fills its rows, and a statement reads them
// back from the parameter.
#include <gtest/gtest.h>

#include <cstring>

#include "MSTestServer.h"
#include "sqlserver/MSClasses.h"
#include "sqlserver/Tds7Classes.h"

namespace {

class TTDS7TableTypeServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TMSTestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_->Port(), 0);
    c_.SetServer(u"127.0.0.1");
    c_.SetPort(server_->Port());
    c_.SetUsername(u"test");
    c_.SetPassword(u"Test-Passw0rd");
    c_.Connect(String());
  }
  void TearDown() override { c_.Disconnect(); }

  std::unique_ptr<TTDSTableTypeRecordSet> TableType(const String& name) {
    auto tt = std::make_unique<TTDSTableTypeRecordSet>();
    tt->CreateCommand();
    tt->GetCommand()->SetConnection(&c_);
    tt->SetProp(TTDSTableTypeRecordSet::prTableTypeName, Variant(name));
    return tt;
  }

  static TMSTestServer* server_;
  TMSSQLConnection c_;
};
TMSTestServer* TTDS7TableTypeServer::server_ = nullptr;

// Writes a field as the record buffer lays it out (unaligned: memcpy).
void Put(TKXRecordBuffer& d, uint8_t* rec, int field, const void* data, size_t size) {
  const TKXFieldDesc& f = *d.Fields().Items(field);
  std::memcpy(TKXRecordBuffer::FieldData(rec, f), data, size);
  TKXRecordBuffer::SetNull(rec, f, false);
}

TEST_F(TTDS7TableTypeServer, RowsTravelAsATableValuedParameter) {
  c_.ExecuteSQL(u"CREATE TYPE dbo.KvList AS TABLE (v int NOT NULL, s nvarchar(10), m decimal(9,2))");
  auto tt = TableType(u"dbo.KvList");
  tt->Open();
  TKXRecordBuffer& d = tt->Data();
  ASSERT_EQ(d.Fields().Count(), 3);
  EXPECT_EQ(d.Fields().Items(0)->Name, u"v");
  EXPECT_EQ(d.Fields().Items(0)->DataType, dtInt32);
  EXPECT_TRUE(d.Fields().Items(0)->Required);
  EXPECT_EQ(d.Fields().Items(1)->DataType, dtWideString);
  EXPECT_EQ(d.Fields().Items(1)->Length, 10);
  EXPECT_EQ(d.Fields().Items(2)->Length, 9);
  EXPECT_EQ(d.Fields().Items(2)->Scale, 2);
  EXPECT_EQ(d.RecordCount(), 0);  // nothing fetched

  const std::pair<int32_t, const char16_t*> rows[] = {{1, u"one"}, {2, nullptr}, {-7, u"\u00e9t\u00e9"}};
  for (const auto& [v, s] : rows) {
    std::unique_ptr<uint8_t[]> rec = d.AllocRecord();
    Put(d, rec.get(), 0, &v, 4);
    if (s) Put(d, rec.get(), 1, s, (std::char_traits<char16_t>::length(s) + 1) * 2);
    d.SetToEnd();
    d.InsertItem(rec.get());
    d.FreeComplexFields(rec.get());
  }

  auto* value = new TMSSQLTableObject;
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
    got.emplace_back(int(rs.Data().GetFieldValue(rec, *rs.Data().Fields().Items(0)).AsInt64()),
                     s.IsNull() ? String(u"<null>") : s.AsString());
  }
  rs.Close();
  value->Release();
  EXPECT_EQ(got, (std::vector<std::pair<int, String>>{{-7, u"\u00e9t\u00e9"}, {1, u"one"}, {2, u"<null>"}}));
}

TEST_F(TTDS7TableTypeServer, UnknownTableTypeIsRefused) {
  auto tt = TableType(u"no_such_type");
  try {
    tt->Open();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Table-Valued Parameter type is not supported by SQL Server");
  }
}

}  // namespace

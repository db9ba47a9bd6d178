// Table-valued parameters against the test server: the table-type record set takes its
// fields from the catalog, the application fills its rows, and a statement reads them
// back from the parameter.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "Tds7ServerSuite.h"
#include "sqlserver/MSClasses.h"
#include "sqlserver/Tds7Classes.h"

namespace {

class TTDS7TableTypeServer : public TTDS7ServerSuite {
 protected:

  std::unique_ptr<TTDSTableTypeRecordSet> TableType(const String& name) {
    auto tt = std::make_unique<TTDSTableTypeRecordSet>();
    tt->CreateCommand();
    tt->GetCommand()->SetConnection(&c_);
    tt->SetProp(TTDSTableTypeRecordSet::prTableTypeName, Variant(name));
    return tt;
  }

};

// Writes a field as the record buffer lays it out (unaligned: memcpy).
void Put(TKXRecordBuffer& d, uint8_t* rec, int field, const void* data, size_t size) {
  const TKXFieldDesc& f = *d.Fields().Items(field);
  std::memcpy(TKXRecordBuffer::FieldData(rec, f), data, size);
  TKXRecordBuffer::SetNull(rec, f, false);
}

// Rows of an int field and a national string field (nullptr: null), as the application adds them.
void AddRows(TKXRecordBuffer& d, const std::vector<std::pair<int32_t, const char16_t*>>& rows) {
  for (const auto& [v, s] : rows) {
    std::unique_ptr<uint8_t[]> rec = d.AllocRecord();
    Put(d, rec.get(), 0, &v, 4);
    if (s) Put(d, rec.get(), 1, s, (std::char_traits<char16_t>::length(s) + 1) * 2);
    d.SetToEnd();
    d.InsertItem(rec.get());
    d.FreeComplexFields(rec.get());
  }
}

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
  EXPECT_EQ(d.Fields().Items(1)->Length, 10);
  EXPECT_EQ(d.Fields().Items(2)->Length, 9);
  EXPECT_EQ(d.Fields().Items(2)->Scale, 2);
  EXPECT_EQ(d.RecordCount(), 0);  // nothing fetched

  AddRows(d, {{1, u"one"}, {2, nullptr}, {-7, u"\u00e9t\u00e9"}});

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

// The TVP value (from its type byte to the end of the request, where it is the last
// parameter) of the request in the tedious recording named name; empty without one.
std::string TediousTvp(const std::string& name) {
  std::ifstream in(KVOR_TEDIOUS_REQUESTS);
  std::string n, hex;
  int type;
  while (in >> n >> type >> hex)
    if (n == name) return hex;
  return {};
}
std::string Hex(const std::vector<uint8_t>& b) {
  std::ostringstream s;
  for (uint8_t c : b) s << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
  return s.str();
}
// From the TVP's type byte and empty database name on.
std::string TvpPart(const std::string& hex, const std::string& schema) {
  const size_t at = hex.rfind("f300" + schema);
  return at == std::string::npos ? std::string() : hex.substr(at);
}

// The same rows sent as tedious sends them. Two differences, both ours on purpose: the
// column flags (0x8005 nullable, 0x0004 for NOT NULL columns where tedious sends 0) and
// the collation of character columns (LCID 1033 with sort id 0x68 where tedious sends
// five zero bytes); SQL Server takes both.
TEST_F(TTDS7TableTypeServer, TvpAsTediousSendsIt) {
  const std::string tedious = TvpPart(TediousTvp("tvp"), "03640062006f00");
  if (tedious.empty()) GTEST_SKIP() << "no tedious recording of the TVP in " KVOR_TEDIOUS_REQUESTS;
  c_.ExecuteSQL(u"CREATE TYPE dbo.KvList AS TABLE (v int, s nvarchar(10))");
  auto tt = TableType(u"dbo.KvList");
  tt->Open();
  TKXRecordBuffer& d = tt->Data();
  AddRows(d, {{1, u"one"}, {2, nullptr}});
  auto* value = new TMSSQLTableObject;
  value->SetData(tt.get());
  TTDS7Command cmd;
  cmd.SetConnection(&c_);
  cmd.SetSQL(u"SELECT v, s FROM @t");
  cmd.AddParam(u"t", pdInput, dtTable)->Object = value;
  cmd.Execute();
  value->Release();
  const auto received = server_->Received();
  std::string ours;
  for (const auto& m : received)
    if (m.Type == 3) ours = TvpPart(Hex(m.Payload), "03640062006f00");
  // column 1: user type, flags, INTN 4, no name; column 2: NVARCHAR(10) with collation, no name
  const std::string want = "f30003640062006f00064b0076004c006900730074000200"
                           "00000000" "0580" "260400"
                           "00000000" "0580" "e71400" "0904000168" "00"
                           "00" "010401000000" "06006f006e006500" "010402000000" "ffff" "00";
  EXPECT_EQ(ours, want);
  // tedious: the same but flags 0000 and collation 0000000000
  std::string theirs = want;
  for (const char* flags : {"0580"}) {
    for (size_t at = theirs.find(flags); at != std::string::npos; at = theirs.find(flags, at)) theirs.replace(at, 4, "0000");
  }
  theirs.replace(theirs.find("0904000168"), 10, "0000000000");
  EXPECT_EQ(tedious, theirs);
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

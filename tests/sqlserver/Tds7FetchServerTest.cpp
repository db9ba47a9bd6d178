// Rows of the mixed column set (int, bigint, nvarchar, varchar, decimal, float,
// datetime2, bit, uniqueidentifier, varbinary) fetched block by block into the record
// buffer at packet size 512, so that values of every type lie across packet
// boundaries; every value is compared with python3's own rendering of the rows the
// test server generates (its decimal, datetime and uuid), and rows with NULLs in
// every column come through the null bitmap and the length prefixes.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Tds7ServerSuite.h"
#include "TdsWireTestUtil.h"
#include "rtl/RtlDateTime.h"
#include "sqlserver/MSClasses.h"
#include "sqlserver/Tds7Classes.h"

namespace {

constexpr int kRows = 3000;

const char* const kColumns =
    R"([{"name": "id", "type": "int"}, {"name": "big", "type": "bigint"},
        {"name": "name", "type": "nvarchar", "length": 50}, {"name": "note", "type": "varchar", "length": 100},
        {"name": "amount", "type": "decimal", "precision": 18, "scale": 4}, {"name": "ratio", "type": "float"},
        {"name": "created", "type": "datetime2", "scale": 7}, {"name": "flag", "type": "bit"},
        {"name": "guid", "type": "uniqueidentifier"}, {"name": "data", "type": "varbinary", "length": 64}])";

std::string Config() {
  return std::string(R"({"generated_results": [{"sql": "SELECT * FROM fetch_rows", "rows": )") +
         std::to_string(kRows) + R"(, "columns": )" + kColumns + "}]}";
}

// One line per generated row, in the server's own generator and python3's renderings.
std::string ExpectedRows() {
  const std::string script = std::string(R"py(
import json, sys
sys.path.insert(0, ')py") + KVOR_SOURCE_DIR + R"py(/tools/tdsserver')
import scripts
class C:
    def __init__(self, d): self.type = d['type']; self.scale = d.get('scale', 0)
cols = [C(d) for d in json.loads(sys.argv[1])]
for i in range(1, int(sys.argv[2]) + 1):
    v = [scripts.generated_value(c, i) for c in cols]
    t = v[6]
    print('|'.join([str(v[0]), str(v[1]), v[2], v[3], repr(float(v[4])), repr(v[5]),
                    '%04d-%02d-%02d %02d:%02d:%02d.%03d' % (t.year, t.month, t.day, t.hour, t.minute, t.second,
                                                            t.microsecond // 1000),
                    str(int(v[7])), '{' + str(v[8]).upper() + '}', v[9].hex()]))
)py";
  std::string columns = kColumns;
  for (char& ch : columns)
    if (ch == '\n') ch = ' ';
  // The script goes through the environment: no shell quoting of its text.
  setenv("KVOR_FETCH_SCRIPT", script.c_str(), 1);
  return Shell("python3 -c \"$KVOR_FETCH_SCRIPT\" '" + columns + "' " + std::to_string(kRows) + " 2>&1");
}

class TTDS7FetchServer : public TServerSuite<TMSTestServer> {
 protected:
  static void SetUpTestSuite() { StartServer(Config()); }
  void SetUp() override {
    ASSERT_NE(server_->Port(), 0);
    c_.Options.PacketSize = 512;
    ConnectTestLogin(c_, server_->Port());
  }
  void TearDown() override { c_.Disconnect(); }

  // Every row of sql, one line each as ExpectedRows renders them; blocks are dropped as read.
  std::string Fetch(const String& sql) {
    TTDS7RecordSet rs;
    rs.CreateCommand();
    rs.GetCommand()->SetConnection(&c_);
    rs.GetCommand()->SetSQL(sql);
    rs.SetFetchAllSwitch(false);
    rs.Open();
    std::string out;
    do {
      for (int r = 0; r < rs.Data().RecordCount(); ++r) out += Line(rs, rs.Data().Record(r)) + "\n";
      rs.Data().ClearItems();
    } while (rs.Fetch());
    rs.Close();
    return out;
  }

  static std::string Line(TTDS7RecordSet& rs, const uint8_t* rec) {
    const auto& fields = rs.Data().Fields();
    std::string line;
    for (int i = 0; i < fields.Count(); ++i) {
      const TKXFieldDesc& f = *fields.Items(i);
      if (i) line += '|';
      const uint8_t* d = TKXRecordBuffer::FieldData(rec, f);
      if (rec[f.FieldNo - 1]) {
        line += "NULL";
        continue;
      }
      line += Text(f, d);
    }
    return line;
  }

  template <class T>
  static T At(const uint8_t* d) {
    T v;
    std::memcpy(&v, d, sizeof v);
    return v;
  }

  static std::string Text(const TKXFieldDesc& f, const uint8_t* d) {
    char buf[64];
    switch (f.DataType) {
      case dtInt32: return std::to_string(At<int32_t>(d));
      case dtInt64: return std::to_string(At<int64_t>(d));
      case dtExtWideString: return StringToUtf8(At<const char16_t*>(d));
      case dtExtString: return At<const char*>(d);
      case dtFloat: return Repr(At<double>(d));
      case dtSQLTimeStamp: {
        const auto t = At<TSQLTimeStamp>(d);
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03u", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                      t.Second, t.Fractions);
        return buf;
      }
      case dtBoolean: return At<int16_t>(d) ? "1" : "0";
      case dtGuid: return reinterpret_cast<const char*>(d);
      case dtExtVarBytes: {
        const auto* p = At<const uint8_t*>(d);
        std::string hex;
        for (int i = 0; i < At<uint16_t>(p); ++i) std::snprintf(buf, sizeof buf, "%02x", p[2 + i]), hex += buf;
        return hex;
      }
      default: return "type " + std::to_string(f.DataType);
    }
  }

  // The shortest text that reads back as v, as python3's repr writes it (for the sizes here).
  static std::string Repr(double v) {
    char buf[64];
    std::string s(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
  }

  TMSSQLConnection c_;
};

TEST_F(TTDS7FetchServer, MixedColumnsAcrossPacketsMatchPython) {
  const std::string got = Fetch(u"SELECT * FROM fetch_rows");
  const std::string want = ExpectedRows();
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(got, want);
}

// Without braces the GUID field holds the text between them; the other values are unchanged.
TEST_F(TTDS7FetchServer, GuidTextWithoutBracesMatchesPython) {
  c_.SetUuidWithBraces(false);
  std::string want = ExpectedRows();
  ASSERT_FALSE(want.empty());
  for (char brace : {'{', '}'}) std::erase(want, brace);
  EXPECT_EQ(Fetch(u"SELECT * FROM fetch_rows"), want);
}

TEST_F(TTDS7FetchServer, NullsInEveryColumnLeaveTheOtherValuesInStep) {
  c_.ExecuteSQL(
      u"CREATE TABLE fetch_nulls (id int, big bigint, name nvarchar(50), note varchar(100), amount decimal(18,4), "
      u"ratio float, created datetime2, flag bit, guid uniqueidentifier, data varbinary(64))");
  std::string want;
  for (int i = 1; i <= 60; ++i) {
    const String id = IntToStr(i);
    if (i % 3 == 0) {
      c_.ExecuteSQL(u"INSERT fetch_nulls VALUES (" + id + u", NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
      want += std::to_string(i) + "|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL\n";
    } else {
      c_.ExecuteSQL(u"INSERT fetch_nulls VALUES (" + id + u", -" + id + u", N'n\u00e9 " + id + u"', 'v " + id +
                    u"', 12.5, 0.25, '2001-02-03 04:05:06.789', 1, '6F9619FF-8B86-D011-B42D-00C04FC964FF', 0x0102ff)");
      want += std::to_string(i) + "|-" + std::to_string(i) + "|n\u00e9 " + std::to_string(i) + "|v " + std::to_string(i) +
              "|12.5|0.25|2001-02-03 04:05:06.789|1|{6F9619FF-8B86-D011-B42D-00C04FC964FF}|0102ff\n";
    }
  }
  EXPECT_EQ(Fetch(u"SELECT * FROM fetch_nulls ORDER BY id"), want);
}

}  // namespace

namespace {

// Text fields are as wide as their values can be: varchar(n) holds the n bytes the server
// sends; nvarchar(n) read into 8-bit fields (wide strings off) holds its n characters in
// the bytes of the client's code page, whole also in UTF-8.
TEST_F(TTDS7FetchServer, TextFieldsAreSizedByWhatTheyHold) {
  const int saved = DefaultAnsiCodePage();
  for (const int codePage : {1252, 65001}) {
    SCOPED_TRACE(codePage);
    SetDefaultAnsiCodePage(codePage);
    TTDS7RecordSet rs;
    rs.CreateCommand();
    rs.GetCommand()->SetConnection(&c_);
    rs.SetProp(TTDS7RecordSet::prWideStrings, Variant(false));
    rs.GetCommand()->SetSQL(u"SELECT CAST('abc' AS varchar(10)) AS v, CAST(N'\u20ac\u4e2d\u00e9x' AS nvarchar(4)) AS n");
    rs.Open();
    const TKXFieldDesc& v = *rs.Data().Fields().Items(0);
    const TKXFieldDesc& n = *rs.Data().Fields().Items(1);
    EXPECT_EQ(v.Length, 10);
    EXPECT_EQ(n.Length, codePage == 65001 ? 12 : 4);
    const Variant value = rs.Data().GetFieldValue(rs.Data().Record(0), n);
    EXPECT_EQ(value.AsString(), codePage == 65001 ? String(u"\u20ac\u4e2d\u00e9x") : String(u"\u20ac?\u00e9x"));
    rs.Close();
  }
  SetDefaultAnsiCodePage(saved);
}

}  // namespace

// Array DML on the wire: the requests a multi-row INSERT of parameter arrays sends to
// the test server, as tshark decodes them from what the server received.
#include <gtest/gtest.h>

#include <fstream>

#include "Tds7ServerSuite.h"
#include "TdsWireTestUtil.h"
#include "sqlserver/MSClasses.h"
#include "sqlserver/Tds7Classes.h"

using tdswire::Decode;

// 5000 rows x 3 references: sp_prepare of a 666-row INSERT, seven sp_execute of 1998
// values, sp_unprepare; then the same for the last 338 rows. Every value sent is the
// input of its row and column; the server holds the 5000 rows afterwards.
TEST(TTDS7ArrayDml, FiveThousandRowsOfThreeReferences) {
  TMSTestServer server;
  ASSERT_NE(server.Port(), 0);
  TMSSQLConnection c;
  ConnectTestLogin(c, server.Port());
  const auto command = [&](const String& sql) {
    auto cmd = std::make_unique<TTDS7Command>();
    cmd->SetConnection(&c);
    cmd->SetSQL(sql);
    return cmd;
  };
  command(u"CREATE TABLE t3 (a INT, b INT, c INT)")->Execute();
  const size_t before = server.Received().size();

  const int rows = 5000;
  const auto value = [](int row, int column) { return column == 0 ? row : column == 1 ? 2 * row + 1 : -row; };
  auto ins = command(u"INSERT INTO t3 (a, b, c) VALUES (:a, :b, :c)");
  ASSERT_EQ(ins->Params().size(), 3u);
  for (auto& p : ins->Params()) p->DataType = dtInt32;
  for (int column = 0; column < 3; ++column) {
    TKXParam& p = *ins->Params()[size_t(column)];
    p.SetValueCount(rows);
    for (int row = 0; row < rows; ++row) p.SetItemValue(row, Variant(value(row, column)));
  }
  ins->ExecuteBatch(rows, 0);
  EXPECT_EQ(ins->GetRowsAffected(), rows);

  const std::vector<TMSTestServer::TMessage> all = server.Received();
  const std::vector<TMSTestServer::TMessage> sent(all.begin() + long(before), all.end());
  // Per request: procedure id; text parameters; integer values.
  std::vector<std::string> procs, texts, ints;
  for (const std::string& line :
       Decode(sent, "-e tds.rpc.proc_id -e tds.type_varbyte.data.string -e tds.type_varbyte.data.int")) {
    const size_t a = line.find(';'), b = line.find(';', a + 1);
    procs.push_back(line.substr(0, a));
    texts.push_back(line.substr(a + 1, b - a - 1));
    ints.push_back(line.substr(b + 1));
  }
  const std::vector<std::string> expected = {"11", "12", "12", "12", "12", "12", "12", "12", "15",
                                             "11", "12", "15"};
  ASSERT_EQ(procs, expected);

  // The prepared statements: 666 and 338 row value expressions.
  for (size_t i : {size_t(0), size_t(9)}) {
    const int chunk = i == 0 ? 666 : 338;
    // Each "?" of the batch text named after its parameter; repeats get their position.
    std::string groups;
    for (int r = 0; r < chunk; ++r) {
      groups += r ? ",(" : "(";
      for (int column = 0; column < 3; ++column) {
        const int k = 3 * r + column;
        groups += std::string(column ? ", " : "") + "@" + "abc"[column] + (r ? "_" + std::to_string(k) : "");
      }
      groups += ")";
    }
    const std::string statement = "INSERT INTO t3 (a, b, c) VALUES " + groups;
    const size_t at = texts[i].find("INSERT");
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(texts[i].substr(at) == statement) << texts[i].substr(texts[i].size() - 100);
  }

  // Each sp_execute: the statement's handle, then the rows of its chunk, column by column.
  int row = 0;
  std::string handle;
  for (size_t i = 0; i < procs.size(); ++i) {
    if (procs[i] != "12") continue;
    const int chunk = row < 7 * 666 ? 666 : 338;
    const size_t bar = ints[i].find('|');
    ASSERT_NE(bar, std::string::npos);
    if (row == 0 || row == 7 * 666) handle = ints[i].substr(0, bar);
    EXPECT_EQ(ints[i].substr(0, bar), handle);
    std::string want;
    for (int r = row; r < row + chunk; ++r)
      for (int column = 0; column < 3; ++column) want += "|" + std::to_string(value(r, column));
    EXPECT_TRUE(ints[i].substr(bar) == want) << "chunk from row " << row << ": " << ints[i].substr(0, 100);
    row += chunk;
  }
  EXPECT_EQ(row, rows);

  auto rs = std::make_unique<TTDS7RecordSet>();
  rs->CreateCommand();
  rs->GetCommand()->SetConnection(&c);
  rs->GetCommand()->SetSQL(u"SELECT a FROM t3");
  rs->SetFetchAllSwitch(true);
  rs->Open();
  EXPECT_EQ(rs->Data().RecordCount(), rows);
  rs->Close();
  c.Disconnect();
}

namespace {

struct TDmlFixture {
  TMSTestServer server;
  TMSSQLConnection c;
  std::unique_ptr<TTDS7Command> ins;
  TDmlFixture(const String& create, const String& insert) {
    ConnectTestLogin(c, server.Port());
    TTDS7Command ddl;
    ddl.SetConnection(&c);
    ddl.SetSQL(create);
    ddl.Execute();
    ins = std::make_unique<TTDS7Command>();
    ins->SetConnection(&c);
    ins->SetSQL(insert);
  }
  // One array execute of the values of the first parameter; what it sent, decoded.
  std::vector<std::string> Batch(int dataType, const std::vector<Variant>& values, const std::string& fields) {
    TKXParam& p = *ins->Params()[0];
    p.DataType = dataType;
    p.SetValueCount(int(values.size()));
    for (size_t row = 0; row < values.size(); ++row) p.SetItemValue(int(row), values[row]);
    const size_t before = server.Received().size();
    ins->ExecuteBatch(int(values.size()), 0);
    EXPECT_EQ(ins->GetRowsAffected(), int64_t(values.size()));
    const std::vector<TMSTestServer::TMessage> all = server.Received();
    return Decode(std::vector<TMSTestServer::TMessage>(all.begin() + long(before), all.end()), fields);
  }
};

}  // namespace

// Chunks all of one size leave the batch statement prepared after the last: dropping the
// command unprepares it (sp_unprepare the last request), connected or after a disconnect.
TEST(TTDS7ArrayDml, EqualChunksUnpreparedWhenTheCommandGoes) {
  for (const bool disconnectFirst : {false, true}) {
    SCOPED_TRACE(disconnectFirst ? "after a disconnect" : "connected");
    TDmlFixture f(u"CREATE TABLE t4 (a INT, b INT, c INT)", u"INSERT INTO t4 (a, b, c) VALUES (:a, :b, :c)");
    TMSTestServer& server = f.server;
    TMSSQLConnection& c = f.c;
    std::unique_ptr<TTDS7Command>& ins = f.ins;
    const int rows = 2 * 666;
    for (auto& p : ins->Params()) {
      p->DataType = dtInt32;
      p->SetValueCount(rows);
      for (int row = 0; row < rows; ++row) p->SetItemValue(row, Variant(row));
    }
    ins->ExecuteBatch(rows, 0);
    EXPECT_EQ(ins->GetRowsAffected(), rows);
    const size_t before = server.Received().size();
    if (disconnectFirst) c.Disconnect();
    ins.reset();
    const std::vector<TMSTestServer::TMessage> all = server.Received();
    if (disconnectFirst) {
      EXPECT_EQ(all.size(), before);
      continue;
    }
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(Decode({all.back()}, "-e tds.rpc.proc_id"), std::vector<std::string>{"15"});
    c.Disconnect();
  }
}

// A command executing batches of the same rows again (as the loader does for every
// batch) runs the statement prepared by the call before: only sp_execute goes out. A
// parameter given another type, or another row count, prepares a new statement. Every
// row arrives with its values.
TEST(TTDS7ArrayDml, RepeatedBatchesReuseThePreparedStatement) {
  TDmlFixture f(u"CREATE TABLE t5 (a BIGINT, b INT, c INT)", u"INSERT INTO t5 (a, b, c) VALUES (:a, :b, :c)");
  TMSTestServer& server = f.server;
  TMSSQLConnection& c = f.c;
  std::unique_ptr<TTDS7Command>& ins = f.ins;
  const int rows = 2 * 666;
  int next = 0;  // the value of column a of the next row
  const auto batch = [&](int count, int typeOfA) {
    ins->Params()[0]->DataType = typeOfA;
    for (size_t k = 0; k < 3; ++k) {
      TKXParam& p = *ins->Params()[k];
      if (k) p.DataType = dtInt32;
      p.SetValueCount(count);
      for (int row = 0; row < count; ++row) p.SetItemValue(row, Variant(int(k) * 1000000 + next + row));
    }
    next += count;
    const size_t before = server.Received().size();
    ins->ExecuteBatch(count, 0);
    EXPECT_EQ(ins->GetRowsAffected(), count);
    const std::vector<TMSTestServer::TMessage> all = server.Received();
    return Decode(std::vector<TMSTestServer::TMessage>(all.begin() + long(before), all.end()), "-e tds.rpc.proc_id");
  };
  using TProcs = std::vector<std::string>;
  EXPECT_EQ(batch(rows, dtInt32), (TProcs{"11", "12", "12"}));
  EXPECT_EQ(batch(rows, dtInt32), (TProcs{"12", "12"}));
  EXPECT_EQ(batch(rows, dtInt64), (TProcs{"15", "11", "12", "12"}));
  EXPECT_EQ(batch(rows, dtInt64), (TProcs{"12", "12"}));
  // A shorter remainder is prepared for itself and let go; the full chunks are not kept.
  EXPECT_EQ(batch(rows + 10, dtInt64), (TProcs{"12", "12", "15", "11", "12", "15"}));
  EXPECT_EQ(batch(rows, dtInt64), (TProcs{"11", "12", "12"}));
  ins.reset();
  // Column a runs through 0 .. next-1 once each; b and c follow from a.
  const std::vector<Variant> got = c.Connector()->ExecuteBatch(
      u"SELECT COUNT(*), COUNT(DISTINCT a), MIN(a), MAX(a) FROM t5 WHERE b = a + 1000000 AND c = a + 2000000");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].AsInteger(), next);
  EXPECT_EQ(got[1].AsInteger(), next);
  EXPECT_EQ(got[2].AsInteger(), 0);
  EXPECT_EQ(got[3].AsInteger(), next - 1);
  c.Disconnect();
}

// Decimals of growing scale and size through one command: every value runs under a
// declaration that holds it. Python's decimal stores each value as a server would
// under the declaration in force (rounded to its scale, refused beyond its precision):
// each must come out as it went in.
TEST(TTDS7ArrayDml, PreparedDecimalsOfGrowingScaleArriveExactly) {
  TDmlFixture f(u"CREATE TABLE t6 (d DECIMAL(38,10))", u"INSERT INTO t6 (d) VALUES (:d)");
  const std::vector<std::vector<const char16_t*>> calls = {
      {u"1.5", u"2.5"}, {u"1.25", u"3.125"}, {u"12345678901234567890.123456", u"0.000001"}, {u"7.5", u"-8.5"}};
  std::vector<std::string> declared;  // NUMERIC(p,s) of each row of the statement in force
  std::string oracle;
  for (const auto& values : calls) {
    std::vector<Variant> items;
    for (const char16_t* v : values) items.push_back(Variant(String(v)));
    std::string sent;
    for (const std::string& line : f.Batch(dtFMTBCD, items, "-e tds.type_varbyte.data.string")) {
      sent += line + "\n";
      if (line.find("@d ") == std::string::npos) continue;
      declared.clear();
      for (size_t at = 0; (at = line.find("NUMERIC(", at)) != std::string::npos; at += 8)
        declared.push_back(line.substr(at + 8, line.find(')', at) - at - 8));
    }
    ASSERT_EQ(declared.size(), values.size()) << sent;
    for (size_t k = 0; k < values.size(); ++k) oracle += declared[k] + " " + StringToUtf8(values[k]) + "\n";
  }
  const std::string script =
      "import sys, decimal\n"
      "decimal.getcontext().prec = 80\n"
      "for line in sys.stdin:\n"
      "    ps, v = line.split()\n"
      "    p, s = map(int, ps.split(','))\n"
      "    d = decimal.Decimal(v)\n"
      "    q = d.quantize(decimal.Decimal(1).scaleb(-s), rounding=decimal.ROUND_HALF_UP)\n"
      "    fits = len(q.as_tuple().digits) <= p or q == 0\n"
      "    print(v, q if fits else 'overflow', 'ok' if fits and q == d else 'lost')\n";
  const std::string in = "/tmp/kvor_decimals_" + std::to_string(getpid()) + ".txt";
  std::ofstream(in) << oracle;
  const std::string out = Shell("python3 -c \"" + script + "\" < " + in);
  std::remove(in.c_str());
  EXPECT_EQ(out.find("lost"), std::string::npos) << oracle << out;
  EXPECT_NE(out.find(" ok"), std::string::npos) << out;
}

// A reconnect between two array executes: the handle prepared on the first session is
// not executed (nor unprepared) on the second, where it means nothing or another
// statement; the statement is prepared there again and every row arrives.
TEST(TTDS7ArrayDml, ReconnectBetweenBatchesPreparesAgain) {
  TDmlFixture f(u"CREATE TABLE t7 (a INT)", u"INSERT INTO t7 (a) VALUES (:a)");
  using TProcs = std::vector<std::string>;
  EXPECT_EQ(f.Batch(dtInt32, {Variant(1), Variant(2)}, "-e tds.rpc.proc_id"), (TProcs{"11", "12"}));
  f.c.Disconnect();
  f.c.Connect(String());
  EXPECT_EQ(f.Batch(dtInt32, {Variant(3), Variant(4)}, "-e tds.rpc.proc_id"), (TProcs{"11", "12"}));
  EXPECT_EQ(f.Batch(dtInt32, {Variant(5), Variant(6)}, "-e tds.rpc.proc_id"), (TProcs{"12"}));
  f.ins.reset();
  const std::vector<Variant> got = f.c.Connector()->ExecuteBatch(u"SELECT COUNT(*), SUM(a) FROM t7");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].AsInteger(), 6);
  EXPECT_EQ(got[1].AsInteger(), 21);
  f.c.Disconnect();
}

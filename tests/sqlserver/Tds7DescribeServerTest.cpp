// Parameters without a data type are described by the server before the statement runs:
// through sp_describe_undeclared_parameters at TDS 7.4, through SET FMTONLY below it.
#include <gtest/gtest.h>

#include "Tds7ServerSuite.h"
#include "sqlserver/MSClasses.h"
#include "sqlserver/Tds7Classes.h"

namespace {

struct TDescribeCase {
  const char* Version;
  const char16_t* Request;  // the text that asks for the types
  int IdType;               // what the answer makes of the int column: INTN or, non-null, INT4
};

class TTDS7DescribeServer : public ::testing::TestWithParam<TDescribeCase> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TMSTestServer>(std::string(R"({"tds_version": ")") + GetParam().Version + "\"}");
    ASSERT_NE(server_->Port(), 0);
    ConnectTestLogin(c_, server_->Port());
    c_.ExecuteSQL(u"CREATE TABLE dt (id int PRIMARY KEY, v nvarchar(10)); INSERT dt VALUES (7, N'seven')");
  }
  void TearDown() override { c_.Disconnect(); }

  std::unique_ptr<TMSTestServer> server_;
  TMSSQLConnection c_;
};

TEST_P(TTDS7DescribeServer, UntypedParametersAreDescribedBeforeTheStatement) {
  auto cmd = std::make_unique<TTDS7Command>();
  cmd->SetConnection(&c_);
  cmd->SetSQL(u"SELECT v FROM dt WHERE id = @id");
  cmd->AddParam(u"id")->SetValue(Variant(7));  // no data type
  auto rs = std::make_unique<TTDS7RecordSet>();
  rs->SetCommand(std::move(cmd));
  rs->SetFetchAllSwitch(true);
  rs->Open();
  ASSERT_EQ(rs->Data().RecordCount(), 1);
  EXPECT_EQ(rs->Data().GetFieldValue(rs->Data().Record(0), *rs->Data().Fields().Items(0)).AsString(), u"seven");
  const TKXParam& p = *rs->Command7().Params()[0];
  EXPECT_EQ(p.DataType, GetParam().IdType);
  rs->Close();
  bool asked = false;
  for (const String& b : server_->Batches()) asked = asked || b.find(GetParam().Request) != String::npos;
  for (const TMSTestServer::TMessage& m : server_->Received()) {
    const String text(reinterpret_cast<const char16_t*>(m.Payload.data()), m.Payload.size() / 2);
    asked = asked || (m.Type == 3 && text.find(GetParam().Request) != String::npos);
  }
  EXPECT_TRUE(asked);
}

TEST_P(TTDS7DescribeServer, FillsUntypedParametersInOrderAndAddsNewOnes) {
  if (std::string(GetParam().Version) != "7.4") GTEST_SKIP() << "sp_describe_undeclared_parameters only";
  TTDS7Command cmd;
  cmd.SetConnection(&c_);
  cmd.SetSQL(u"UPDATE dt SET v = @v WHERE id = @id");
  cmd.Params().clear();
  // A typed parameter is passed over; the rows fill the others in order.
  cmd.AddParam(u"typed", pdInput, dtFloat);
  cmd.AddParam(u"v");
  cmd.AddParam(u"id");
  cmd.DescribeParams(false);
  ASSERT_EQ(cmd.Params().size(), 3u);
  EXPECT_EQ(cmd.Params()[0]->DataType, dtFloat);
  EXPECT_EQ(cmd.Params()[1]->DataType, dtWideString);
  EXPECT_EQ(cmd.Params()[1]->Size, 20);
  EXPECT_EQ(cmd.Params()[1]->Direction, pdInput);
  EXPECT_EQ(cmd.Params()[2]->DataType, Tds7DataTypeOf(0x26));
  // With the create flag every row adds a parameter named without its "@".
  cmd.DescribeParams(true);
  ASSERT_EQ(cmd.Params().size(), 5u);
  EXPECT_EQ(cmd.Params()[3]->Name, u"v");
  EXPECT_EQ(cmd.Params()[4]->Name, u"id");
  // More rows than parameters without a type.
  TTDS7Command few;
  few.SetConnection(&c_);
  few.SetSQL(u"UPDATE dt SET v = @v WHERE id = @id");
  few.Params().clear();
  few.AddParam(u"v");
  try {
    few.DescribeParams(false);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Params.Count 1 <> Fields.Count 2");
  }
}

// Below TDS 7.4 the scales come from the columns: each type's own (DATETIME's three
// places of milliseconds, money's four), a declared one as declared.
TEST(TTDS7Command, DescribedParametersTakeTheirColumnsScale) {
  TMSTestServer server(R"({"tds_version": "7.3"})");
  ASSERT_NE(server.Port(), 0);
  TMSSQLConnection c;
  ConnectTestLogin(c, server.Port());
  c.ExecuteSQL(
      u"CREATE TABLE ds (id int PRIMARY KEY, dt datetime, sd smalldatetime, d2 datetime2(4), tm time(2), "
      u"dto datetimeoffset(5), d date, n decimal(9,3), m money)");
  const std::pair<const char16_t*, int> expected[] = {{u"dt", 3}, {u"sd", 0}, {u"d2", 4}, {u"tm", 2},
                                                      {u"dto", 5}, {u"d", 0},  {u"n", 3},  {u"m", 4}};
  TTDS7Command cmd;
  cmd.SetConnection(&c);
  String sql = u"SELECT id FROM ds WHERE 1=1";
  for (const auto& [name, scale] : expected) sql += u" AND " + String(name) + u" = @" + name;
  cmd.SetSQL(sql);
  cmd.Params().clear();
  for (const auto& [name, scale] : expected) cmd.AddParam(name);
  cmd.DescribeParams(false);
  ASSERT_EQ(cmd.Params().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i)
    EXPECT_EQ(cmd.Params()[i]->Scale, expected[i].second) << StringToUtf8(expected[i].first);
  c.Disconnect();
}

TEST(TTDS7Command, StatementTableName) {
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"SELECT a FROM dbo.t WHERE a = @a", u"dbo.t"},
      {u"select a /* from x */ from [my db] . dbo . [t 1]", u"[my db].dbo.[t 1]"},
      {u"UPDATE t SET a = @a", u"t"},
      {u"INSERT INTO db.s.t (a) VALUES (@a)", u"db.s.t"},
      {u"INSERT t VALUES (@a)", u""},            // INTO missing: nothing follows INSERT INTO
      {u"SELECT a FROM (SELECT 1 AS a) x", u""},  // no identifier after FROM
      {u"EXEC p @a", u""},
  };
  for (const auto& [sql, table] : cases) EXPECT_EQ(TTDS7Command::StatementTableName(sql), String(table)) << StringToUtf8(sql);
}

INSTANTIATE_TEST_SUITE_P(Versions, TTDS7DescribeServer,
                         ::testing::Values(TDescribeCase{"7.4", u"sp_describe_undeclared_parameters", dtInt64},
                                           TDescribeCase{"7.2", u"SET FMTONLY ON SELECT id FROM dt WHERE 1=2 SET FMTONLY OFF", dtInt32}),
                         [](const auto& info) { return info.param.Version[2] == '4' ? "Tds74" : "Tds72"; });

}  // namespace

namespace {

// Procedure parameters from the catalog (sp_procedure_params_rowset) for CreateProcCall.
class TTDS7ProcParamsServer : public TTDS7ServerSuite {
 protected:
  // The procedure names of the RPC requests received so far (UTF-16 after ALL_HEADERS).
  static std::vector<String> RpcNames() {
    std::vector<String> out;
    for (const TMSTestServer::TMessage& m : server_->Received()) {
      if (m.Type != 3 || m.Payload.size() < 24) continue;
      const size_t headers = m.Payload[0] | m.Payload[1] << 8;
      const size_t n = m.Payload[headers] | m.Payload[headers + 1] << 8;
      if (n == 0xFFFF || headers + 2 + 2 * n > m.Payload.size()) continue;
      String name;
      for (size_t i = 0; i < n; ++i) name += char16_t(m.Payload[headers + 2 + 2 * i] | m.Payload[headers + 3 + 2 * i] << 8);
      out.push_back(name);
    }
    return out;
  }
};

TEST_F(TTDS7ProcParamsServer, DescribedCallRunsWithTheCatalogsParameters) {
  c_.ExecuteSQL(u"CREATE PROCEDURE pp @a int, @s nvarchar(20) = N'x', @o int OUTPUT AS BEGIN SET @o = @a * 3; RETURN 4 END");
  TTDS7Command cmd;
  cmd.SetConnection(&c_);
  EXPECT_EQ(cmd.CreateProcCall(u"pp", true), u"EXEC :RETURN_VALUE = pp :a, :s, :o");
  const auto& p = cmd.Params();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ((std::vector<int>{p[0]->Direction, p[1]->Direction, p[2]->Direction, p[3]->Direction}),
            (std::vector<int>{pdResult, pdInput, pdInput, pdInputOutput}));
  EXPECT_EQ(p[1]->DataType, dtInt32);
  EXPECT_EQ(p[2]->DataType, dtWideString);
  EXPECT_EQ(p[2]->Size, 20);
  EXPECT_EQ(p[2]->Value().AsString(), u"x");  // the default
  EXPECT_EQ(RpcNames().back(), u"[testdb].[sys].[sp_procedure_params_rowset]");
  p[1]->SetValue(Variant(5));
  cmd.Execute();
  EXPECT_EQ(p[3]->Value().AsInt64(), 15);
  EXPECT_EQ(p[0]->Value().AsInt64(), 4);
}

TEST_F(TTDS7ProcParamsServer, CatalogDatabaseByName) {
  struct TCase {
    const char16_t* Name;
    std::vector<String> Asked;  // the catalog procedures called, in order
  } cases[] = {
      // a system procedure without parameters here is looked up in master as well
      {u"sp_who", {u"[testdb].[sys].[sp_procedure_params_rowset]", u"[master].[sys].[sp_procedure_params_rowset]"}},
      {u"#tmpproc", {u"[tempdb].[sys].[sp_procedure_params_rowset]"}},
      {u"[o]]dd].dbo.p", {u"[o]]dd].[sys].[sp_procedure_params_rowset]"}},
      {u"nothing_here", {u"[testdb].[sys].[sp_procedure_params_rowset]"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Name));
    const size_t before = RpcNames().size();
    TTDS7Command cmd;
    cmd.SetConnection(&c_);
    cmd.CreateProcCall(c.Name, true);
    const std::vector<String> names = RpcNames();
    EXPECT_EQ(std::vector<String>(names.begin() + long(before), names.end()), c.Asked);
  }
}

}  // namespace

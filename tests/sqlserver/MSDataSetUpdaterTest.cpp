// The dataset updater and service at the test server: the object each statement kind
// runs in, parameter types, savepoints, identity, defaults (NEWSEQUENTIALID), quick
// refresh by row version, locks with their check modes, and the dataset options the
// updater reads; then a dataset driven as an application drives it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "MSDataSetTestUtil.h"
#include "TdsWireTestUtil.h"
#include "rtl/RtlTypInfo.h"
#include "sqlserver/MSSQL.h"
#include "sqlserver/Tds7Classes.h"
#include "tds/TdsErrors.h"
#include "tds/SqlClasses.h"

namespace {

// The dataset suite with a second connection: another user of the same database.
class TMSUpdaterServer : public TMSDataSetServer {
 protected:
  void SetUp() override {
    TMSDataSetServer::SetUp();
    PointAtTestServer(other_, server_->Port());
    other_.Connect();
  }
  TMSConnection other_;
};

// The highest row version a dataset's column holds, as the server sends it (big-endian).
uint64_t MaxRowVersion(TMSQuery& q, const String& field) {
  uint64_t most = 0;
  for (q.First(); !q.Eof(); q.Next()) {
    uint64_t v = 0;
    for (uint8_t b : VariantToBytes(q.FieldByName(field)->Value())) v = v << 8 | b;
    most = std::max(most, v);
  }
  return most;
}

// How many requests the server received carry the statement: SQL batches, and RPC
// requests as tshark decodes their text parameters (line breaks written as \n).
int TimesSent(const TMSTestServer& server, const String& statement) {
  int n = 0;
  for (const String& b : server.Batches()) n += TrimRight(b) == statement;
  std::string wanted;
  for (char ch : StringToUtf8(statement)) wanted += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  for (const std::string& line : tdswire::Decode(server.Received(), "-e tds.type_varbyte.data.string"))
    for (size_t at = line.find(wanted); at != std::string::npos; at = line.find(wanted, at + 1))
      if (at + wanted.size() == line.size() || line.compare(at + wanted.size(), 2, "\\n") == 0 ||
          line[at + wanted.size()] == ',' || line[at + wanted.size()] == '|')
        ++n;
  return n;
}

String Hex16(uint64_t v) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(v));
  return Utf8ToString(hex);
}

TEST_F(TMSDataSetServer, EachStatementKindRunsInTheObjectItsOptionsCallFor) {
  c_.ExecSQL(u"CREATE TABLE t_upq (id INT IDENTITY(1,1) PRIMARY KEY, name NVARCHAR(20), qty INT DEFAULT 5)");
  struct TCase {
    bool Optimization, DMLRefresh;
    bool SqlInsert, SqlUpdate, SqlDelete;  // a TMSSQL runs it (else a dataset)
  };
  const TCase cases[] = {
      {true, false, true, true, true},
      {true, true, false, false, true},
      {false, false, false, false, false},
      {false, true, false, false, false},
  };
  const bool optimization = UseUpdateOptimization;
  for (const TCase& k : cases) {
    SCOPED_TRACE(testing::Message() << "optimization " << k.Optimization << ", DMLRefresh " << k.DMLRefresh);
    UseUpdateOptimization = k.Optimization;
    TMSQuery q;
    Bind(q, u"SELECT id, name, qty FROM t_upq");
    q.SetDMLRefresh(k.DMLRefresh);
    q.Options().SetCompressBlobMode(1);
    q.Open();
    q.Append();
    q.FieldByName(u"name")->SetAsString(u"a");
    q.Post();
    EXPECT_EQ(q.FieldByName(u"id")->AsInteger(), Scalar(u"SELECT MAX(id) FROM t_upq").AsInteger());
    // Only a refreshing insert reads the server's default back.
    EXPECT_EQ(q.FieldByName(u"qty")->IsNull(), !k.DMLRefresh);
    q.Edit();
    q.FieldByName(u"name")->SetAsString(u"b");
    q.Post();
    EXPECT_EQ(Scalar(u"SELECT name FROM t_upq WHERE id = " + q.FieldByName(u"id")->AsString()).AsString(), u"b");
    q.Delete();
    EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM t_upq").AsInteger(), 0);
    TYKDataSetUpdater& u = q.MSService().Updater();
    const std::pair<TStatementType, bool> expected[] = {
        {stInsert, k.SqlInsert}, {stUpdate, k.SqlUpdate}, {stDelete, k.SqlDelete}};
    for (const auto& [kind, viaSql] : expected) {
      auto* sql = dynamic_cast<TMSSQL*>(u.UpdateQueryOf(kind));
      EXPECT_EQ(sql != nullptr, viaSql) << "kind " << int(kind);
      EXPECT_EQ(dynamic_cast<TCustomMSDataSet*>(u.UpdateQueryOf(kind)) != nullptr, !viaSql) << "kind " << int(kind);
      if (!sql) continue;
      // The command component's command compresses blobs as the dataset says.
      Variant mode;
      ASSERT_TRUE(sql->MSCommand() && sql->MSCommand()->GetProp(prCompressBlobMode, mode));
      EXPECT_EQ(mode.AsInteger(), 1);
    }
  }
  UseUpdateOptimization = optimization;
}

TEST_F(TMSDataSetServer, ParameterTypesOfGeneratedAndUserStatements) {
  c_.ExecSQL(u"CREATE TABLE t_upt (row_identity INT IDENTITY(1,1) PRIMARY KEY, name NVARCHAR(20))");
  std::vector<std::pair<String, TParamType>> seen;
  auto watch = [&seen](TCustomMSDataSet*, TStatementTypes, TMSParams& params) {
    seen.clear();
    for (int i = 0; i < params.Count(); ++i) seen.emplace_back(params[i]->Name(), params[i]->ParamType());
  };
  using TTypes = std::vector<std::pair<String, TParamType>>;
  // Generated: the identity assignment is an output, so the generator's types go out.
  {
    TMSQuery q;
    Bind(q, u"SELECT row_identity, name FROM t_upt");
    q.BeforeUpdateExecute = watch;
    q.Open();
    q.Append();
    q.FieldByName(u"name")->SetAsString(u"gen");
    q.Post();
    EXPECT_EQ(seen, (TTypes{{u"name", ptInput}, {u"row_identity", ptOutput}}));
    EXPECT_FALSE(q.FieldByName(u"row_identity")->IsNull());
    // No output part: the types by name, and an old identity value is input-output.
    q.Edit();
    q.FieldByName(u"name")->SetAsString(u"gen2");
    q.Post();
    EXPECT_EQ(seen, (TTypes{{u"name", ptInput}, {u"Old_row_identity", ptInputOutput}}));
  }
  // A user statement: its types by name; the output comes back only with ReturnParams.
  for (bool returnParams : {false, true}) {
    SCOPED_TRACE(returnParams ? "ReturnParams" : "no ReturnParams");
    TMSQuery q;
    Bind(q, u"SELECT row_identity, name FROM t_upt");
    q.SQLInsert().SetText(u"INSERT INTO t_upt (name) VALUES (:name)\nSET :row_identity = SCOPE_IDENTITY()");
    q.Options().SetReturnParams(returnParams);
    q.BeforeUpdateExecute = watch;
    q.Open();
    q.Append();
    q.FieldByName(u"name")->SetAsString(u"user");
    q.Post();
    EXPECT_EQ(seen, (TTypes{{u"name", ptInput}, {u"row_identity", ptInputOutput}}));
    EXPECT_EQ(q.FieldByName(u"row_identity")->IsNull(), !returnParams);
    if (returnParams) {
      EXPECT_EQ(q.FieldByName(u"row_identity")->AsInteger(), Scalar(u"SELECT MAX(row_identity) FROM t_upt").AsInteger());
    }
  }
}

TEST(TMSDataSetUpdater, DefaultParameterTypesByNameAndKind) {
  TMSQuery q;
  struct TCase {
    const char16_t* Name;
    TFieldType Type;
    TParamType Expected;
  };
  const TCase cases[] = {
      {u"name", ftString, ptInput},          {u"NewIdentity", ftInteger, ptInputOutput},
      {u"identity_x", ftInteger, ptInputOutput}, {u"RETURN_VALUE", ftInteger, ptResult},
      {u"return_value", ftInteger, ptResult}, {u"IDENTITY_doc", ftBlob, ptInput},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(StringToUtf8(k.Name));
    TMSParam p(k.Name, k.Type, ptUnknown);
    q.MSService().Updater().SetDefaultParamType(p);
    EXPECT_EQ(p.ParamType(), k.Expected);
    // A parameter that has a type keeps it.
    TMSParam typed(k.Name, k.Type, ptOutput);
    q.MSService().Updater().SetDefaultParamType(typed);
    EXPECT_EQ(typed.ParamType(), ptOutput);
  }
}

TEST(TMSDataSetUpdater, LockCompareAndClientDefaults) {
  TMSQuery q;
  TYKDataSetUpdater& u = q.MSService().Updater();
  const auto at = [](int h, int m, int s, int ms) { return Variant::FromDateTime(EncodeDateTime(2026, 12, 27, h, m, s, ms)); };
  struct TCompare {
    Variant A, B;
    bool Same;
  };
  const TCompare compares[] = {
      {at(12, 30, 59, 100), at(12, 31, 0, 50), false},  // another minute
      {at(12, 30, 10, 0), at(12, 30, 10, 999), true},
      {at(12, 30, 10, 0), at(12, 30, 11, 0), false},
      {at(12, 30, 10, 3), at(12, 30, 10, 0), true},  // datetime's 1/300 s
      {Variant(5), Variant(5), true},
      {Variant(5), Variant(6), false},
      {Variant(String(u"a")), at(12, 0, 0, 0), false},
  };
  for (const TCompare& c : compares)
    EXPECT_EQ(u.LockCompare(c.A, c.B), c.Same) << StringToUtf8(c.A.AsString()) << " " << StringToUtf8(c.B.AsString());

  struct TDefault {
    const char16_t* Expression;
    bool Known;
    Variant Value;
  };
  const TDefault defaults[] = {
      {u"(newsequentialid())", true, Null()},  // the server fills it
      {u" (NEWSEQUENTIALID()) ", true, Null()},
      {u"((5))", true, Variant(int64_t(5))},
      {u"((-1.5))", true, Variant(-1.5)},
      {u"(N'it''s')", true, Variant(String(u"it's"))},
      {u"('x')", true, Variant(String(u"x"))},
      {u"(getdate())", false, Null()},
      {u"(newid())", false, Null()},
  };
  for (const TDefault& d : defaults) {
    SCOPED_TRACE(StringToUtf8(d.Expression));
    Variant v = Variant(String(u"untouched"));
    ASSERT_EQ(u.GetDefaultExpressionValue(d.Expression, v), d.Known);
    if (d.Known) {
      EXPECT_TRUE(VarSameContent(v, d.Value)) << StringToUtf8(v.AsString());
    }
  }
}

TEST_F(TMSDataSetServer, ApplyUpdatesInATransactionGoesBackToItsSavepoint) {
  c_.ExecSQL(u"CREATE TABLE t_sp (id INT PRIMARY KEY, name NVARCHAR(20))");
  c_.ExecSQL(u"INSERT INTO t_sp VALUES (1, N'one')");
  TMSQuery q;
  Bind(q, u"SELECT id, name FROM t_sp");
  q.SetCachedUpdates(true);
  q.Open();
  EXPECT_TRUE(q.MSService().Updater().SavepointAllowed());
  q.Append();
  q.FieldByName(u"id")->SetAsInteger(2);
  q.FieldByName(u"name")->SetAsString(u"two");
  q.Post();
  q.Append();
  q.FieldByName(u"id")->SetAsInteger(1);  // the key of a row the table has
  q.FieldByName(u"name")->SetAsString(u"dup");
  q.Post();
  c_.StartTransaction();
  EXPECT_THROW(q.ApplyUpdates(), EDatabaseError);
  // The row that went in first was taken back with the savepoint; the transaction runs on.
  EXPECT_TRUE(c_.InTransaction());
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM t_sp").AsInteger(), 1);
  EXPECT_TRUE(q.UpdatesPending());
  // Mended, both changes go in.
  ASSERT_TRUE(q.Locate(u"name", Variant(String(u"dup"))));
  q.Edit();
  q.FieldByName(u"id")->SetAsInteger(3);
  q.Post();
  q.ApplyUpdates();
  c_.Commit();
  q.CommitUpdates();
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM t_sp").AsInteger(), 3);
  EXPECT_EQ(Scalar(u"SELECT name FROM t_sp WHERE id = 2").AsString(), u"two");
}

TEST_F(TMSDataSetServer, ServerDefaultsBecomeFieldDefaultsAndNewSequentialIdIsLeftToTheServer) {
  c_.ExecSQL(u"CREATE TABLE t_dv (n INT IDENTITY(1,1) PRIMARY KEY, g UNIQUEIDENTIFIER DEFAULT NEWSEQUENTIALID(), "
             u"name NVARCHAR(20) DEFAULT N'anon', qty INT DEFAULT 5, flag BIT DEFAULT 0, plain INT)");
  TMSQuery q;
  Bind(q, u"SELECT n, g, name, qty, flag, plain FROM t_dv");
  q.Options().SetDefaultValues(true);
  q.SetRefreshOptions(roAfterInsert);
  q.Open();
  EXPECT_EQ(q.FieldByName(u"g")->DefaultExpression(), u"(newsequentialid())");
  EXPECT_EQ(q.FieldByName(u"name")->DefaultExpression(), u"(N'anon')");
  EXPECT_EQ(q.FieldByName(u"qty")->DefaultExpression(), u"((5))");
  EXPECT_EQ(q.FieldByName(u"flag")->DefaultExpression(), u"((0))");
  EXPECT_EQ(q.FieldByName(u"plain")->DefaultExpression(), u"");
  q.Append();
  EXPECT_TRUE(q.FieldByName(u"g")->IsNull());
  EXPECT_EQ(q.FieldByName(u"name")->AsString(), u"anon");
  EXPECT_EQ(q.FieldByName(u"qty")->AsInteger(), 5);
  q.FieldByName(u"qty")->SetAsInteger(7);
  q.Post();
  // The server made the GUID; the refresh after insert brought it.
  EXPECT_FALSE(q.FieldByName(u"g")->IsNull());
  EXPECT_EQ(q.FieldByName(u"g")->AsString(), u"{" + Scalar(u"SELECT CAST(g AS NVARCHAR(40)) FROM t_dv").AsString() + u"}");
  EXPECT_EQ(Scalar(u"SELECT qty FROM t_dv").AsInteger(), 7);
  EXPECT_EQ(Scalar(u"SELECT name FROM t_dv").AsString(), u"anon");
  q.Close();
  // The old conversion of booleans.
  DefaultExpressionOldBehavior = true;
  q.Open();
  EXPECT_EQ(q.FieldByName(u"flag")->DefaultExpression(), u"False");
  DefaultExpressionOldBehavior = false;
}

TEST_F(TMSUpdaterServer, RefreshQuickReadsOnlyRowsChangedSinceTheHighestRowVersion) {
  c_.ExecSQL(u"CREATE TABLE t_rq (id INT PRIMARY KEY, name NVARCHAR(20), ts ROWVERSION)");
  c_.ExecSQL(u"INSERT INTO t_rq (id, name) VALUES (1, N'a'), (2, N'b'), (3, N'c')");
  TMSQuery q;
  q.Options().SetQuoteNames(true);  // every name in brackets
  Bind(q, u"SELECT id, name, ts FROM t_rq ORDER BY id");
  q.Open();
  const uint64_t seen = MaxRowVersion(q, u"ts");
  other_.ExecSQL(u"UPDATE t_rq SET name = N'a2' WHERE id = 1");
  other_.ExecSQL(u"INSERT INTO t_rq (id, name) VALUES (4, N'd')");
  other_.ExecSQL(u"DELETE FROM t_rq WHERE id = 2");
  q.RefreshQuick(false);
  // One statement read the rows above the version seen; the query itself ran only to open.
  const String quick = u"SELECT id, name, ts FROM t_rq\nWHERE [ts] > 0x" + Hex16(seen) + u"\nORDER BY id";
  EXPECT_EQ(TimesSent(*server_, quick), 1);
  EXPECT_EQ(TimesSent(*server_, u"SELECT id, name, ts FROM t_rq ORDER BY id"), 1);
  EXPECT_EQ(q.RecordCount(), 4);  // the deleted row stays without checkDeleted
  ASSERT_TRUE(q.Locate(u"id", Variant(1)));
  EXPECT_EQ(q.FieldByName(u"name")->AsString(), u"a2");
  ASSERT_TRUE(q.Locate(u"id", Variant(4)));
  EXPECT_EQ(q.FieldByName(u"name")->AsString(), u"d");
  // The highest version seen moved on: nothing changed since, only the deleted row goes.
  const uint64_t now = MaxRowVersion(q, u"ts");
  EXPECT_GT(now, seen);
  q.RefreshQuick(true);
  EXPECT_EQ(TimesSent(*server_, u"SELECT id, name, ts FROM t_rq\nWHERE [ts] > 0x" + Hex16(now) + u"\nORDER BY id"), 1);
  EXPECT_EQ(TimesSent(*server_, u"SELECT [id] FROM (SELECT id, name, ts FROM t_rq) q"), 1);
  EXPECT_EQ(TimesSent(*server_, u"SELECT id, name, ts FROM t_rq ORDER BY id"), 1);
  EXPECT_EQ(q.RecordCount(), 3);
  EXPECT_FALSE(q.Locate(u"id", Variant(2)));
  // Without a row-version column there is nothing to go by.
  TMSQuery plain;
  Bind(plain, u"SELECT id, name FROM t_rq");
  plain.Open();
  EXPECT_THROW(plain.RefreshQuick(false), EDatabaseError);
}

TEST_F(TMSUpdaterServer, LockModesAndCheckModesMeetARowChangedByAnotherUser) {
  c_.ExecSQL(u"CREATE TABLE t_lm (id INT PRIMARY KEY, name NVARCHAR(20))");
  struct TCase {
    TLockMode Mode;
    TCheckMode Check;
    bool EditFails, PostFails;
    const char16_t* Shown;  // name in the edit buffer once editing began
    const char16_t* Stored;
  };
  const TCase cases[] = {
      {lmNone, cmException, false, false, u"mine", u"mine"},
      {lmOptimistic, cmException, false, true, u"mine", u"theirs"},
      {lmOptimistic, cmNone, false, false, u"mine", u"mine"},
      {lmOptimistic, cmRefresh, false, true, u"mine", u"theirs"},
      {lmPessimistic, cmException, true, false, u"", u"theirs"},
      {lmPessimistic, cmRefresh, false, false, u"theirs", u"mine"},
      {lmPessimistic, cmNone, false, false, u"original", u"mine"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(testing::Message() << "lock mode " << int(k.Mode) << ", check mode " << int(k.Check));
    c_.ExecSQL(u"DELETE FROM t_lm");
    c_.ExecSQL(u"INSERT INTO t_lm VALUES (1, N'original')");
    TMSQuery q;
    Bind(q, u"SELECT id, name FROM t_lm");
    q.SetLockMode(k.Mode);
    q.SetCheckMode(k.Check);
    q.Open();
    other_.ExecSQL(u"UPDATE t_lm SET name = N'theirs' WHERE id = 1");
    if (k.EditFails) {
      EXPECT_THROW(q.Edit(), EDatabaseError);
      EXPECT_EQ(q.State(), dsBrowse);
    } else {
      q.Edit();
      if (k.Mode == lmPessimistic) {
        EXPECT_EQ(q.FieldByName(u"name")->AsString(), k.Shown);
      }
      q.FieldByName(u"name")->SetAsString(u"mine");
      if (k.PostFails) {
        EXPECT_THROW(q.Post(), EDatabaseError);
        q.Cancel();
      } else {
        q.Post();
      }
    }
    EXPECT_EQ(Scalar(u"SELECT name FROM t_lm WHERE id = 1").AsString(), k.Stored);
  }
}

// Two users edit one table through datasets, each in a transaction: rows are locked one by
// one as SQL Server locks them, so different rows both post, and the same row waits for the
// other transaction to end or fails once the lock time-out passes.
TEST_F(TMSUpdaterServer, TransactionsOfTwoUsersLockRowsNotTables) {
  c_.ExecSQL(u"CREATE TABLE t_rl (id INT PRIMARY KEY, name NVARCHAR(20))");
  c_.ExecSQL(u"INSERT INTO t_rl VALUES (1, N'a'), (2, N'b')");
  const int kLockTimeout = 1222;
  other_.ExecSQL(u"SET LOCK_TIMEOUT 400");
  TMSQuery mine, theirs;
  Bind(mine, u"SELECT id, name FROM t_rl ORDER BY id");
  theirs.SetConnection(&other_);
  theirs.SetSQLText(u"SELECT id, name FROM t_rl ORDER BY id");
  mine.Open();
  theirs.Open();
  auto edit = [](TMSQuery& q, int id) {
    ASSERT_TRUE(q.Locate(u"id", Variant(id)));
    q.Edit();
  };
  auto post = [&edit](TMSQuery& q, int id, const String& name) {
    edit(q, id);
    q.FieldByName(u"name")->SetAsString(name);
    q.Post();
  };
  auto lockTimeout = [&](const std::function<void()>& f) {
    try {
      f();
      ADD_FAILURE() << "no lock time-out";
    } catch (const ETDSError& e) {
      EXPECT_EQ(e.ErrorCode(), kLockTimeout) << StringToUtf8(e.Message());
    }
  };
  auto name = [&](int id) {
    return Scalar(u"SELECT name FROM t_rl WHERE id = " + IntToStr(id)).AsString();
  };

  c_.StartTransaction();
  other_.StartTransaction();
  post(mine, 1, u"a1");
  post(theirs, 2, u"b1");
  lockTimeout([&] { post(theirs, 1, u"a2"); });
  theirs.Cancel();
  EXPECT_TRUE(other_.InTransaction());  // a lock time-out ends the statement only
  other_.Commit();
  c_.Commit();
  EXPECT_EQ(name(1) + name(2), u"a1b1");

  // Once the first transaction commits, the waiting statement goes on from its result.
  c_.StartTransaction();
  post(mine, 1, u"a3");
  other_.ExecSQL(u"SET LOCK_TIMEOUT -1");
  String failed;
  std::thread waiter([&] {
    try {
      other_.ExecSQL(u"UPDATE t_rl SET name = name + N'!' WHERE id = 1");
    } catch (const Exception& e) {
      failed = e.Message();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  c_.Commit();
  waiter.join();
  EXPECT_EQ(failed, u"");
  EXPECT_EQ(name(1), u"a3!");
  other_.ExecSQL(u"SET LOCK_TIMEOUT 400");

  // Pessimistic locking takes the row on Edit: the other user still reads it, but cannot
  // change it nor lock it for an edit of its own; other rows stay free.
  mine.Refresh();
  theirs.Refresh();
  mine.SetLockMode(lmPessimistic);
  theirs.SetLockMode(lmPessimistic);
  c_.StartTransaction();
  edit(mine, 2);
  EXPECT_EQ(other_.ExecSQL(u"SET :Result = (SELECT name FROM t_rl WHERE id = 2)", {Null()}).AsString(), u"b1");
  lockTimeout([&] { other_.ExecSQL(u"UPDATE t_rl SET name = N'x' WHERE id = 2"); });
  lockTimeout([&] { edit(theirs, 2); });
  EXPECT_EQ(theirs.State(), dsBrowse);
  post(theirs, 1, u"a4");
  mine.FieldByName(u"name")->SetAsString(u"b2");
  mine.Post();
  c_.Commit();
  EXPECT_EQ(name(1) + name(2), u"a4b2");
}

TEST_F(TMSUpdaterServer, RefreshOptionsRemoveOnRefreshAndFullRefresh) {
  c_.ExecSQL(u"CREATE TABLE t_ro (id INT PRIMARY KEY, name NVARCHAR(20), ts ROWVERSION)");
  c_.ExecSQL(u"INSERT INTO t_ro (id, name) VALUES (1, N'a'), (2, N'b')");
  // Before edit: the edit starts from the row as the server has it now.
  {
    TMSQuery q;
    Bind(q, u"SELECT id, name, ts FROM t_ro ORDER BY id");
    q.SetRefreshOptions(roBeforeEdit);
    q.Open();
    other_.ExecSQL(u"UPDATE t_ro SET name = N'a2' WHERE id = 1");
    q.Edit();
    EXPECT_EQ(q.FieldByName(u"name")->AsString(), u"a2");
    q.Cancel();
  }
  // After update: the row version the server gave the row comes back.
  for (bool after : {false, true}) {
    TMSQuery q;
    Bind(q, u"SELECT id, name, ts FROM t_ro ORDER BY id");
    q.SetRefreshOptions(after ? TRefreshOptions(roAfterUpdate) : 0);
    q.Open();
    q.Edit();
    q.FieldByName(u"name")->SetAsString(after ? u"after" : u"plain");
    q.Post();
    const Variant server = Scalar(u"SELECT ts FROM t_ro WHERE id = 1");
    EXPECT_EQ(VarSameContent(q.FieldByName(u"ts")->Value(), server), after);
  }
  // A row gone from the server: dropped with RemoveOnRefresh, an error without.
  for (bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "RemoveOnRefresh" : "no RemoveOnRefresh");
    c_.ExecSQL(u"IF NOT EXISTS (SELECT 1 FROM t_ro WHERE id = 2) INSERT INTO t_ro (id, name) VALUES (2, N'b')");
    TMSQuery q;
    Bind(q, u"SELECT id, name, ts FROM t_ro ORDER BY id");
    q.Options().SetRemoveOnRefresh(remove);
    q.Open();
    ASSERT_TRUE(q.Locate(u"id", Variant(2)));
    other_.ExecSQL(u"DELETE FROM t_ro WHERE id = 2");
    if (remove) {
      q.RefreshRecord();
      EXPECT_EQ(q.RecordCount(), 1);
    } else {
      EXPECT_THROW(q.RefreshRecord(), EDatabaseError);
      EXPECT_EQ(q.RecordCount(), 2);
    }
  }
  // FullRefresh reads the row through the dataset's own query.
  TMSQuery q;
  q.Options().SetQuoteNames(true);  // every name in brackets
  Bind(q, u"SELECT id, name, ts FROM t_ro WHERE id > 0 ORDER BY id");
  q.Options().SetFullRefresh(true);
  q.Open();
  EXPECT_EQ(q.DataSetService().SQLGenerator().GenerateSQL(stRefresh),
            u"SELECT id, name, ts FROM t_ro WHERE (id > 0) AND ([id] = :id)\nORDER BY id\n");
  other_.ExecSQL(u"UPDATE t_ro SET name = N'full' WHERE id = 1");
  q.RefreshRecord();
  EXPECT_EQ(q.FieldByName(u"name")->AsString(), u"full");
}

TEST_F(TMSDataSetServer, InsertAllSetFieldsLongStringsAndFieldOrigins) {
  c_.ExecSQL(u"CREATE TABLE t_opt (id INT PRIMARY KEY, qty INT DEFAULT 5, note NVARCHAR(300))");
  // A field set to Null goes in as NULL only with InsertAllSetFields.
  for (bool all : {false, true}) {
    TMSQuery q;
    Bind(q, u"SELECT id, qty, note FROM t_opt");
    q.Options().SetInsertAllSetFields(all);
    q.Open();
    q.Append();
    q.FieldByName(u"id")->SetAsInteger(all ? 2 : 1);
    q.FieldByName(u"qty")->Clear();
    q.Post();
    EXPECT_EQ(Scalar(u"SELECT qty FROM t_opt WHERE id = " + IntToStr(all ? 2 : 1)).IsNull(), all);
  }
  // Text above 255 characters is a memo without LongStrings, and still posts.
  for (bool longStrings : {true, false}) {
    TMSQuery q;
    Bind(q, u"SELECT id, note FROM t_opt ORDER BY id");
    q.Options().SetLongStrings(longStrings);
    q.Open();
    EXPECT_EQ(q.FieldByName(u"note")->DataType(), longStrings ? ftWideString : ftWideMemo);
    q.Edit();
    q.FieldByName(u"note")->SetAsString(String(280, u'n'));
    q.Post();
    EXPECT_EQ(Scalar(u"SELECT LEN(note) FROM t_opt WHERE id = 1").AsInteger(), 280);
  }
  // Origins: none, the column, table and column, alias and column.
  const char16_t* const origins[][2] = {{u"", u""}, {u"id", u"qty"}, {u"t_opt.id", u"t_opt.qty"}, {u"o.id", u"o.qty"}};
  for (int mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(mode);
    TMSQuery q;
    Bind(q, u"SELECT o.id, o.qty AS amount FROM t_opt o");
    q.Options().SetFieldOrigins(mode);
    q.Open();
    EXPECT_EQ(q.FieldByName(u"id")->Origin(), origins[mode][0]);
    EXPECT_EQ(q.FieldByName(u"amount")->Origin(), origins[mode][1]);
    TMSTable t;
    t.SetConnection(&c_);
    t.SetTableName(u"t_opt");
    t.Options().SetFieldOrigins(mode);
    t.Open();
    EXPECT_EQ(t.FieldByName(u"qty")->Origin(), mode == 0 ? u"" : mode == 2 ? u"t_opt.qty" : mode == 1 ? u"qty" : u"qty");
  }
}

// A stock screen: the user adds, edits and refreshes while a colleague works on the
// same rows, all through the public classes.
TEST_F(TMSUpdaterServer, AStockScreenAsAnApplicationDrivesIt) {
  c_.ExecSQL(u"CREATE TABLE stock (id INT IDENTITY(1,1) PRIMARY KEY, item NVARCHAR(30) NOT NULL, "
             u"qty INT DEFAULT 10, ts ROWVERSION)");
  c_.ExecSQL(u"INSERT INTO stock (item, qty) VALUES (N'nut', 100), (N'washer', 50)");
  TMSQuery screen;
  screen.SetConnection(&c_);
  screen.SQL().SetText(u"SELECT id, item, qty, ts FROM stock ORDER BY item");
  screen.Options().SetDefaultValues(true);
  screen.SetLockMode(lmOptimistic);
  screen.SetRefreshOptions(roAfterInsert | roAfterUpdate);
  screen.Open();
  ASSERT_EQ(screen.RecordCount(), 2);

  // A new item takes the table's default quantity and gets its id from the server.
  screen.Append();
  screen.FieldByName(u"item")->SetAsString(u"bolt");
  EXPECT_EQ(screen.FieldByName(u"qty")->AsInteger(), 10);
  screen.Post();
  EXPECT_EQ(screen.FieldByName(u"id")->AsInteger(), 3);
  EXPECT_FALSE(screen.FieldByName(u"ts")->IsNull());

  // The colleague takes nuts out; a quick refresh shows it.
  other_.ExecSQL(u"UPDATE stock SET qty = qty - 30 WHERE item = N'nut'");
  screen.RefreshQuick(true);
  ASSERT_TRUE(screen.Locate(u"item", Variant(String(u"nut"))));
  EXPECT_EQ(screen.FieldByName(u"qty")->AsInteger(), 70);
  EXPECT_EQ(screen.RecordCount(), 3);

  // The user counts nuts while the colleague changes them again: the post is refused
  // and nothing the colleague wrote is lost.
  screen.Edit();
  screen.FieldByName(u"qty")->SetAsInteger(65);
  other_.ExecSQL(u"UPDATE stock SET qty = 60 WHERE item = N'nut'");
  try {
    screen.Post();
    ADD_FAILURE() << "the post overwrote the colleague's change";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(String(e.Message()), u"Record was changed by another user");
  }
  screen.Cancel();
  EXPECT_EQ(Scalar(u"SELECT qty FROM stock WHERE item = N'nut'").AsInteger(), 60);
  screen.RefreshQuick(false);
  EXPECT_EQ(screen.FieldByName(u"qty")->AsInteger(), 60);
  screen.Edit();
  screen.FieldByName(u"qty")->SetAsInteger(55);
  screen.Post();
  EXPECT_EQ(Scalar(u"SELECT qty FROM stock WHERE item = N'nut'").AsInteger(), 55);
  screen.Close();
}

}  // namespace

namespace {

// The XML export read back by Python's own XML parser: the schema's attributes of each
// field and the attributes of each row.
TEST_F(TMSDataSetServer, SaveToXMLWritesAnAdoRowsetOtherParsersRead) {
  c_.ExecSQL(u"CREATE TABLE t_xml (id INT IDENTITY(1,1) PRIMARY KEY, [odd name] NVARCHAR(20), "
             u"amount DECIMAL(10,2), doc VARBINARY(10), ts ROWVERSION)");
  c_.ExecSQL(u"INSERT INTO t_xml ([odd name], amount, doc) VALUES (N'a<&''\"b', 12.5, 0x0AFF)");
  c_.ExecSQL(u"INSERT INTO t_xml ([odd name]) VALUES (NULL)");
  TMSQuery q;
  Bind(q, u"SELECT id, [odd name], amount, doc, ts FROM t_xml ORDER BY id");
  q.Open();
  q.Next();
  const String xml = q.SaveToXML();
  EXPECT_EQ(q.FieldByName(u"id")->AsInteger(), 2);  // the record it was on
  const std::string base = "/tmp/kvor_rowset_" + std::to_string(getpid());
  {
    std::ofstream f(base + ".xml");
    f << StringToUtf8(xml);
    std::ofstream py(base + ".py");
    py << "import sys, xml.dom.minidom as m\n"
          "d = m.parse(sys.argv[1])\n"
          "for a in d.getElementsByTagName('s:AttributeType'):\n"
          "  t = a.getElementsByTagName('s:datatype')[0]\n"
          "  print(a.getAttribute('name'), a.getAttribute('rs:name'), t.getAttribute('dt:type'),\n"
          "        a.getAttribute('rs:rowver'), t.getAttribute('rs:maybenull'), a.getAttribute('rs:autoincrement'),\n"
          "        sep='|')\n"
          "for r in d.getElementsByTagName('z:row'):\n"
          "  print(sorted((k, v if k != 'ts' else len(v)) for k, v in r.attributes.items()))\n";
  }
  const std::string out = Shell("python3 " + base + ".py " + base + ".xml");
  std::remove((base + ".xml").c_str());
  std::remove((base + ".py").c_str());
  // Names that are no XML names are encoded; a row leaves out its nulls; row versions
  // are 8 bytes in hex.
  EXPECT_EQ(out,
            "id||int||false|true\n"
            "odd_x0020_name|odd name|string|||\n"
            "amount||float|||\n"  // decimal without EnableBCD is a float field
            "doc||bin.hex|||\n"
            "ts||bin.hex|true||\n"
            "[('amount', '12.5'), ('doc', '0AFF'), ('id', '1'), ('odd_x0020_name', 'a<&\\'\"b'), ('ts', 16)]\n"
            "[('id', '2'), ('ts', 16)]\n");
}

}  // namespace

namespace {

TEST_F(TMSDataSetServer, FilestreamContextOfTheCurrentRecord) {
  c_.ExecSQL(u"CREATE TABLE t_fs (id INT PRIMARY KEY, doc VARBINARY(MAX))");
  c_.ExecSQL(u"INSERT INTO t_fs VALUES (1, 0x0102), (2, NULL)");
  TMSQuery q;
  Bind(q, u"SELECT id, doc FROM t_fs ORDER BY id");
  q.Open();
  String path;
  Variant context;
  auto message = [&] {
    try {
      q.MSService().GetFilestreamContext(u"doc", path, context);
    } catch (const Exception& e) {
      return e.Message();
    }
    return String();
  };
  // The server gives a transaction context only inside a transaction.
  EXPECT_EQ(message(), u"Cannot get FILESTREAM transaction context");
  c_.StartTransaction();
  EXPECT_EQ(message(), u"");
  EXPECT_EQ(path.substr(0, 26), u"\\\\KVORSRV\\MSSQLSERVER\\v02-");
  EXPECT_EQ(VariantToBytes(context).size(), 16u);
  q.Next();
  EXPECT_EQ(message(), u"Blob field doc is empty");
  c_.Rollback();
  EXPECT_THROW(q.MSService().GetFilestreamContext(u"", path, context), EDatabaseError);
}

}  // namespace

namespace {

// Expressions without a name and names that come twice each get a field of their own.
TEST_F(TMSDataSetServer, UnnamedAndRepeatedColumnsGetFieldsOfTheirOwn) {
  TMSQuery q;
  Bind(q, u"SELECT 1, N'two', 3 AS x, 4 AS x, 5 AS X");
  q.Open();
  ASSERT_EQ(q.Fields().Count(), 5);
  const char16_t* const names[] = {u"COLUMN1", u"COLUMN2", u"x", u"x_1", u"X_2"};
  const char16_t* const values[] = {u"1", u"two", u"3", u"4", u"5"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(q.Fields().Fields(i)->FieldName(), names[i]);
    EXPECT_EQ(q.Fields().Fields(i)->AsString(), values[i]);
  }
}

}  // namespace

namespace {

// The lock, refresh and check settings by their published names, as form files and the
// designer reach them.
TEST(TMSDataSetPublished, LockRefreshAndCheckModesByName) {
  TMSQuery q;
  EXPECT_EQ(GetEnumProp(&q, u"LockMode"), u"lmNone");
  EXPECT_EQ(GetSetProp(&q, u"RefreshOptions"), u"[]");
  EXPECT_EQ(GetEnumProp(&q, u"CheckMode"), u"cmException");
  SetEnumProp(&q, u"LockMode", u"lmOptimistic");
  SetSetProp(&q, u"RefreshOptions", u"[roAfterInsert,roBeforeEdit]");
  SetEnumProp(&q, u"CheckMode", u"cmRefresh");
  EXPECT_EQ(q.LockMode(), lmOptimistic);
  EXPECT_EQ(q.RefreshOptions(), TRefreshOptions(roAfterInsert | roBeforeEdit));
  EXPECT_EQ(q.CheckMode(), cmRefresh);
  TMSTable t;
  SetEnumProp(&t, u"CheckMode", u"cmNone");
  EXPECT_EQ(t.CheckMode(), cmNone);
  TMSStoredProc p;  // a stored procedure has no check mode
  EXPECT_THROW(GetEnumProp(&p, u"CheckMode"), Exception);
  EXPECT_EQ(GetEnumProp(&p, u"LockMode"), u"lmNone");
}

}  // namespace

namespace {

// Decimal and money columns read as floats keep the column's precision.
TEST_F(TMSDataSetServer, FloatFieldsTakeTheirColumnsPrecision) {
  TMSQuery q;
  Bind(q, u"SELECT CAST(1.5 AS DECIMAL(10,2)) AS d, CAST(2 AS MONEY) AS m, CAST(3 AS FLOAT) AS f");
  q.Open();
  const std::pair<const char16_t*, int> expected[] = {{u"d", 10}, {u"m", 19}, {u"f", 15}};
  for (const auto& [name, precision] : expected) {
    auto* f = dynamic_cast<TFloatField*>(q.FieldByName(name));
    ASSERT_NE(f, nullptr) << StringToUtf8(name);
    EXPECT_EQ(f->Precision(), precision) << StringToUtf8(name);
  }
}

}  // namespace

namespace {

// The record count counts what the dataset runs: its macros expanded and FilterSQL applied,
// in the generated count and in the user's SQLRecCount alike.
TEST_F(TMSDataSetServer, RecordCountsSeeMacrosAndFilterSQL) {
  c_.ExecSQL(u"CREATE TABLE t_cnt (id INT PRIMARY KEY)");
  c_.ExecSQL(u"INSERT INTO t_cnt VALUES (1), (2), (3), (4), (5), (6), (7)");
  for (bool userCount : {false, true}) {
    SCOPED_TRACE(userCount ? "SQLRecCount" : "generated");
    TMSQuery q;
    Bind(q, u"SELECT id FROM t_cnt &w ORDER BY id");
    if (userCount) q.SQLRecCount().SetText(u"SELECT COUNT(*) FROM t_cnt &w");
    q.MacroByName(u"w")->SetValue(u"WHERE id > 2");
    if (!userCount) q.SetFilterSQL(u"id < 6");
    q.SetFetchAll(false);
    q.SetFetchRows(1);
    q.Options().SetQueryRecCount(true);
    q.Open();
    EXPECT_EQ(q.RecordCount(), userCount ? 5 : 3);
  }
}

}  // namespace

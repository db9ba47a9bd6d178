// Time-outs and broken servers through the components, as an application meets them: a
// proxy that closes or goes silent at every step of the connect and of a query (in the
// clear and under TLS), a statement that outlives its command time-out (the cancel seen
// on the wire, with and without MARS), text holding NULs, and the connection working
// again afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <thread>

#include "MSComponentTestUtil.h"
#include "MSTestServer.h"
#include "rtl/RtlScopeGuard.h"
#include "sqlserver/MSAccess.h"
#include "sqlserver/MSDataSet.h"
#include "sqlserver/MSSQL.h"
#include "tds/TdsProtocol.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr int kTimeout = 2;  // seconds: the connection and command time-outs of the tests
// What a loaded machine under the sanitizers may add to a time-out (and the grace the
// server has to acknowledge the cancel).
constexpr double kMargin = 4.0;

constexpr int kStalledRows = 3000;
constexpr int kStallSeconds = 20;
const std::string kConfig = R"({
  "generated_results": [
    {"sql": "SELECT id, name FROM big", "rows": 3000,
     "columns": [{"name": "id", "type": "int"}, {"name": "name", "type": "nvarchar", "length": 40}]}
  ],
  "scripts": [)" + StalledRowsScript("SELECT i FROM stalled", kStalledRows, kStallSeconds) +
                            "]}";

// tests/sqlserver/fault_proxy.py in front of a server: the first connection through it
// fails once, as the fault says.
class TFaultProxy : public TScratchProcess {
 public:
  TFaultProxy(int upstream, const std::string& fault, int message, int offset) : TScratchProcess("proxy") {
    if (Dir().empty()) return;
    Start(std::string("python3 ") + KVOR_SOURCE_DIR + "/tests/sqlserver/fault_proxy.py --upstream " +
              std::to_string(upstream) + " --fault " + fault + " --message " + std::to_string(message) +
              " --offset " + std::to_string(offset) + " --ready-file " + Dir() + "/port --pid-file " + Dir() +
              "/pid >" + Dir() + "/log 2>&1 &",
          200, std::chrono::milliseconds(50));
  }
};

double SecondsSince(TClock::time_point start) {
  return std::chrono::duration<double>(TClock::now() - start).count();
}

// Runs what fails; its error and how long it took.
std::pair<String, double> Failure(const std::function<void()>& run) {
  const TClock::time_point start = TClock::now();
  try {
    run();
  } catch (const std::exception& e) {
    const auto* ex = dynamic_cast<const Exception*>(&e);
    return {ex ? ex->Message() : Utf8ToString(e.what()), SecondsSince(start)};
  }
  return {String(), SecondsSince(start)};
}

class TMSReliability : public TServerSuite<TMSTestServer> {
 protected:
  static void SetUpTestSuite() { StartServer(kConfig); }
  void SetUp() override { ASSERT_NE(server_->Port(), 0); }

  static void Prepare(TMSConnection& c, int port) {
    PointAtTestServer(c, port);
    c.SetConnectionTimeout(kTimeout);
  }
};

// Server messages as the proxy counts them without TLS: 0 the PRELOGIN reply, 1 the
// login response, 2 the answer to the setup batch, 3 the query's response.
struct TFaultCase {
  const char* Step;
  int Message;
  int Offset;
};
const TFaultCase kFaults[] = {
    {"before the PRELOGIN reply", 0, 0},
    {"inside the PRELOGIN reply", 0, 12},
    {"before the login response", 1, 0},
    {"inside the login response", 1, 40},
    {"before the setup batch's answer", 2, 0},
    {"inside the setup batch's answer", 2, 11},
    {"in the response header", 3, 4},
    {"inside COLMETADATA", 3, 20},
    {"among the rows", 3, 20000},
};

// What a connection says when the server has closed it, with MARS or without.
const String kClosedByServer = u"Connection has been gracefully closed by server";

// Each case through a proxy that fails once, as the case says: the error comes within the
// time-out and a margin (closed, it is closedText when given), the connection is no longer
// connected, and after a reconnect the same components work again. configure sets the
// connection's options.
void FaultsEndInTimeAndTheConnectionRecovers(int port, const TFaultCase* begin, const TFaultCase* end,
                                             const std::function<void(TMSConnection&)>& configure,
                                             const String& closedText) {
  for (const char* mode : {"close", "silent"}) {
    for (const TFaultCase* k = begin; k != end; ++k) {
      SCOPED_TRACE(std::string(mode) + " " + k->Step);
      TFaultProxy proxy(port, mode, k->Message, k->Offset);
      ASSERT_NE(proxy.Port(), 0);
      TMSConnection c;
      PointAtTestServer(c, proxy.Port());
      c.SetConnectionTimeout(kTimeout);
      configure(c);
      TMSQuery q;
      q.SetConnection(&c);
      q.SetCommandTimeout(kTimeout);
      q.SetSQLText(u"SELECT id, name FROM big");
      const auto [error, seconds] = Failure([&] {
        c.Connect();
        q.Open();
      });
      EXPECT_FALSE(error.empty()) << "no error";
      // A server gone silent: the time-out of the step says so (the login's or the query's).
      if (std::string(mode) == "silent") {
        EXPECT_NE(error.find(u"timeout expired"), String::npos) << StringToUtf8(error);
      } else if (!closedText.empty()) {
        EXPECT_EQ(error, closedText);
      }
      EXPECT_LT(seconds, kTimeout + kMargin) << StringToUtf8(error);
      EXPECT_FALSE(c.Connected()) << StringToUtf8(error);
      EXPECT_FALSE(q.Active());
      c.Connect();
      TMSQuery scalar;
      scalar.SetConnection(&c);
      scalar.SetSQLText(u"SELECT 41 + 1 AS v");
      scalar.Open();
      EXPECT_EQ(scalar.FieldByName(u"v")->AsInteger(), 42);
      q.Open();
      EXPECT_EQ(q.RecordCount(), 3000);
    }
  }
}

TEST_F(TMSReliability, FaultAtEveryStepEndsInTimeAndTheConnectionRecovers) {
  FaultsEndInTimeAndTheConnectionRecovers(server_->Port(), std::begin(kFaults), std::end(kFaults),
                                          [](TMSConnection&) {}, kClosedByServer);
}

// Under MARS (the proxy counts the TDS packets inside the SMP packets): the statement's
// session times out as without MARS, with one clear error, and the connection that the
// server no longer answers is closed and counts as lost. A server that closes the
// connection says so as without MARS, though the client's acknowledgements of the
// session's data then write to a closed socket.
const TFaultCase kMarsFaults[] = {
    {"before the setup batch's answer", 2, 0},
    {"in the response header", 3, 20},
    {"inside COLMETADATA", 3, 40},
    {"among the first rows", 3, 200},
    {"among the rows", 3, 20000},
};

TEST_F(TMSReliability, FaultUnderMarsEndsInTimeAndTheConnectionRecovers) {
  FaultsEndInTimeAndTheConnectionRecovers(server_->Port(), std::begin(kMarsFaults), std::end(kMarsFaults),
                                          [](TMSConnection& c) { c.Options().SetMultipleActiveResultSets(true); },
                                          kClosedByServer);
}

// The same over an encrypted connection: a self-signed certificate (trusted as the
// application asks), the whole conversation under TLS. The proxy counts the server's
// messages as 0 the PRELOGIN reply, 1 its TLS handshake flight, then one per TLS record:
// 2 the login response, 3 the setup batch's answer, 4 on the query's response.
class TMSReliabilityTls : public TMSReliability {
 protected:
  static void SetUpTestSuite() {
    const std::string& dir = LocalhostCertificateDir();
    StartServer(R"({"encryption": "on", "certificate": ")" + dir + R"(/cert.pem", "key": ")" + dir +
                R"(/key.pem", "generated_results": [{"sql": "SELECT id, name FROM big", "rows": 3000, "columns": [)"
                R"({"name": "id", "type": "int"}, {"name": "name", "type": "nvarchar", "length": 40}]}]})");
  }
};

const TFaultCase kTlsFaults[] = {
    {"before the TLS handshake's answer", 1, 0},
    {"inside the TLS handshake's answer", 1, 40},
    {"before the encrypted login response", 2, 0},
    {"inside the encrypted login response", 2, 12},
    {"inside the encrypted setup batch's answer", 3, 12},
    {"inside the encrypted rows", 6, 100},
};

TEST_F(TMSReliabilityTls, FaultInsideTlsEndsInTimeAndTheConnectionRecovers) {
  FaultsEndInTimeAndTheConnectionRecovers(server_->Port(), std::begin(kTlsFaults), std::end(kTlsFaults),
                                          [](TMSConnection& c) {
                                            c.Options().SetEncrypt(true);
                                            c.Options().SetTrustServerCertificate(true);
                                          },
                                          kClosedByServer);  // inside a record too, as in the clear
}

// A query left open with rows still on the wire when the server goes away: the loss is
// seen on the next fetch (the connection no longer counts as connected), Close and the
// destructor go without raising, and the connection connects again; with MARS the same.
TEST_F(TMSReliability, QueryOnALostConnectionClosesQuietly) {
  const std::pair<bool, bool> cases[] = {{false, true}, {false, false}, {true, true}, {true, false}};
  for (const auto& [mars, fetchFirst] : cases) {
    SCOPED_TRACE(std::string(fetchFirst ? "fetched after the loss" : "destroyed unfetched") +
                 (mars ? ", MARS" : ""));
    TFaultProxy proxy(server_->Port(), "close", 3, 20000);
    ASSERT_NE(proxy.Port(), 0);
    TMSConnection c;
    Prepare(c, proxy.Port());
    c.Options().SetMultipleActiveResultSets(mars);
    c.Connect();
    {
      TMSQuery q;
      q.SetConnection(&c);
      q.SetFetchAll(false);
      q.SetSQLText(u"SELECT id, name FROM big");
      q.Open();
      EXPECT_TRUE(q.Active());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the proxy has closed by now
      if (fetchFirst) {
        EXPECT_EQ(Failure([&] { q.Last(); }).first, kClosedByServer);
        EXPECT_FALSE(c.Connected());
        EXPECT_NO_THROW(q.Close());
      }
    }
    EXPECT_NO_THROW(c.Disconnect());
    c.Connect();
    EXPECT_EQ(ScalarValue(c, u"SELECT 9 AS v"), 9);
  }
}

// A statement that outlives its time-out, and rows that stop coming while the server
// still answers a cancel: the error comes after about one time-out, one ATTENTION goes
// to the server, and the connection answers the next statement; with MARS the same, the
// ATTENTION on the statement's own session.
TEST_F(TMSReliability, CommandTimeoutCancelsOnceAndKeepsTheConnection) {
  struct TCase {
    const char* Name;
    std::function<void(TMSConnection&)> Run;  // what outlives the time-out of 1 s
  };
  const TCase cases[] = {
      {"a statement",
       [](TMSConnection& c) {
         TMSSQL sql;
         sql.SetConnection(&c);
         sql.SetCommandTimeout(1);
         sql.SQL().SetText(u"WAITFOR DELAY '00:00:20'");
         sql.Execute();
       }},
      {"the rows after the first ones",
       [](TMSConnection& c) {
         TMSQuery q;
         q.SetConnection(&c);
         q.SetFetchAll(false);
         q.SetCommandTimeout(1);
         q.SetSQLText(u"SELECT i FROM stalled");
         q.Open();
         EXPECT_EQ(q.FieldByName(u"i")->AsInteger(), 0);
         const auto closeQuietly = ScopeExit([&q] { EXPECT_NO_THROW(q.Close()); });
         q.Last();
       }},
  };
  for (const TCase& k : cases) {
    for (const bool mars : {false, true}) {
      SCOPED_TRACE(std::string(k.Name) + (mars ? ", MARS" : ", no MARS"));
      TMSConnection c;
      Prepare(c, server_->Port());
      c.Options().SetMultipleActiveResultSets(mars);
      c.Connect();
      const int attentionsBefore = server_->Count(TDS_ATTENTION);
      const auto [error, seconds] = Failure([&] { k.Run(c); });
      EXPECT_EQ(error, u"Query timeout expired");
      EXPECT_GE(seconds, 0.9);
      EXPECT_LT(seconds, 1 + kMargin);
      EXPECT_EQ(server_->Count(TDS_ATTENTION) - attentionsBefore, 1);
      EXPECT_TRUE(c.Connected());
      EXPECT_EQ(ScalarValue(c, u"SELECT 7 AS v"), 7);
      // A query under a time-out that it keeps runs as usual.
      TMSQuery q;
      q.SetConnection(&c);
      q.SetCommandTimeout(kTimeout);
      q.SetSQLText(u"SELECT id, name FROM big");
      q.Open();
      EXPECT_EQ(q.RecordCount(), 3000);
    }
  }
}

// A break from another thread ends a running statement with an error that says it was
// cancelled, not as if it had completed; the connection goes on. (The provider's command:
// its break is the one made to be called from another thread.)
TEST_F(TMSReliability, BreakExecReportsTheCancel) {
  TMSConnection c;
  Prepare(c, server_->Port());
  c.Connect();
  std::unique_ptr<TKXCommand> cmd = static_cast<TMSSQLConnection*>(c.IConnection())->CreateCommand();
  cmd->SetSQL(u"WAITFOR DELAY '00:00:20'");
  bool completed = true;
  cmd->AfterExecute = [&](bool ok) { completed = ok; };
  std::thread breaker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cmd->BreakExec();
  });
  const auto [error, seconds] = Failure([&] { cmd->Execute(); });
  breaker.join();
  EXPECT_EQ(error, u"Operation cancelled");
  EXPECT_LT(seconds, 10);
  EXPECT_FALSE(completed);
  EXPECT_EQ(ScalarValue(c, u"SELECT 3 AS v"), 3);
}

// Bad values from the application: each is refused before anything goes out, with an
// error that names it (never an internal assertion), and the connection goes on.
TEST_F(TMSReliability, BadParametersAreRefusedWithAClearError) {
  TMSConnection c;
  Prepare(c, server_->Port());
  c.Connect();
  const String longName(130, u'n');
  struct TCase {
    const char* Name;
    String Sql;
    std::function<void(TMSSQL&)> Set;
    const char16_t* Text;
  };
  const TCase cases[] = {
      {"name over 128 characters", u"SELECT :" + longName, [](TMSSQL& s) { s.Params().Items(0)->SetAsInteger(1); },
       u"Invalid parameter name"},
      {"decimal of 40 digits", u"SELECT :d",
       [](TMSSQL& s) { s.ParamByName(u"d")->SetAsFMTBCD(StrToBcd(u"1234567890123456789012345678901234567890")); },
       u"more than 38 digits"},
      {"decimal scale 41", u"SELECT :d",
       [](TMSSQL& s) {
         TYKParam* p = s.ParamByName(u"d");
         p->SetAsFMTBCD(StrToBcd(u"0.5"));
         p->SetPrecision(41);
         p->SetSize(41);
         p->SetNumericScale(41);
       },
       u"beyond the 38 digits"},
      {"time stamp at hour 25", u"SELECT :t",
       [](TMSSQL& s) {
         TSQLTimeStamp t;
         t.Year = 2024, t.Month = 1, t.Day = 2, t.Hour = 25;
         s.ParamByName(u"t")->SetAsSQLTimeStamp(t);
       },
       u"not a valid date and time"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TMSSQL sql;
    sql.SetConnection(&c);
    sql.SQL().SetText(k.Sql);
    k.Set(sql);
    String error, kind;
    try {
      sql.Execute();
    } catch (const Exception& e) {
      error = e.Message();
      kind = e.ClassName();
    }
    EXPECT_NE(error.find(k.Text), String::npos) << StringToUtf8(error);
    EXPECT_NE(kind, u"EAssertionFailed");
    EXPECT_TRUE(c.Connected());
    EXPECT_EQ(ScalarValue(c, u"SELECT 5 AS v"), 5);
  }
}

// Text holding U+0000 goes both ways whole, for every text type: as a parameter and
// back in a result or an output parameter, and through a table that a dataset fills (its fields' AsString and
// Value), short text kept in the record itself and longer text in the string heap alike.
TEST_F(TMSReliability, TextKeepsItsNulsForEveryTextType) {
  TMSConnection c;
  Prepare(c, server_->Port());
  c.Connect();
  const String text(u"a\0b", 3);
  const String inserted(u"\0x\0", 3);
  struct TCase {
    const char16_t* Type;
    String Expected;  // text as the type gives it back
  };
  const TCase cases[] = {
      {u"char(3)", text},          {u"nchar(3)", text},        {u"varchar(10)", text},
      {u"nvarchar(10)", text},     {u"varchar(40)", text},     {u"nvarchar(40)", text},
      {u"varchar(max)", text},     {u"nvarchar(max)", text},   {u"sql_variant", text},
  };
  int id = 0;
  for (const TCase& k : cases) {
    SCOPED_TRACE(StringToUtf8(k.Type));
    TMSQuery q;
    q.SetConnection(&c);
    q.SetSQLText(String(u"SELECT CAST(:p AS ") + k.Type + u") AS v");
    q.ParamByName(u"p")->SetAsString(text);
    q.Open();
    EXPECT_EQ(q.FieldByName(u"v")->AsString(), k.Expected);
    EXPECT_EQ(q.FieldByName(u"v")->Value().AsString(), k.Expected);
    q.Close();

    // Back as an output parameter.
    TMSSQL sql;
    sql.SetConnection(&c);
    sql.SQL().SetText(String(u"SET :o = CAST(:p AS ") + k.Type + u")");
    sql.ParamByName(u"o")->SetDataType(ftWideString);
    sql.ParamByName(u"o")->SetSize(4000);
    sql.ParamByName(u"o")->SetParamType(ptOutput);
    sql.ParamByName(u"p")->SetAsString(text);
    sql.Execute();
    EXPECT_EQ(sql.ParamByName(u"o")->AsString(), k.Expected);

    // A table: a row inserted by a statement, one posted through the dataset's fields.
    const String table = u"nul_" + IntToStr(++id);
    sql.SQL().SetText(u"CREATE TABLE " + table + u" (id int PRIMARY KEY, v " + k.Type + u")");
    sql.Execute();
    sql.SQL().SetText(u"INSERT INTO " + table + u" (id, v) VALUES (1, :v)");
    sql.ParamByName(u"v")->SetAsString(text);
    sql.Execute();
    TMSQuery t;
    t.SetConnection(&c);
    t.SetSQLText(u"SELECT id, v FROM " + table + u" ORDER BY id");
    t.Open();
    EXPECT_EQ(t.FieldByName(u"v")->AsString(), k.Expected);
    t.Append();
    t.FieldByName(u"id")->SetAsInteger(2);
    t.FieldByName(u"v")->SetAsString(inserted);
    EXPECT_EQ(t.FieldByName(u"v")->AsString(), inserted);
    t.Post();
    t.Close();
    t.Open();
    ASSERT_EQ(t.RecordCount(), 2);
    t.Last();
    EXPECT_EQ(t.FieldByName(u"v")->AsString(), inserted);
  }
}

// A decimal whose value has more fraction digits than its declared scale travels with
// its own places: the server, which decodes it on its own, gives back every digit.
TEST_F(TMSReliability, DecimalKeepsItsOwnPlacesOnTheWire) {
  TMSConnection c;
  Prepare(c, server_->Port());
  c.Connect();
  for (const char16_t* value : {u"1.2345", u"-0.000001", u"12345678901234567890.123456789"}) {
    SCOPED_TRACE(StringToUtf8(value));
    TMSQuery q;
    q.SetConnection(&c);
    q.SetSQLText(u"SELECT CAST(:d AS VARCHAR(60)) AS v");
    TYKParam* p = q.ParamByName(u"d");
    p->SetAsFMTBCD(StrToBcd(value));
    p->SetPrecision(30);
    p->SetNumericScale(2);
    q.Open();
    EXPECT_EQ(BcdToStr(StrToBcd(q.FieldByName(u"v")->AsString())), value);
  }
}

// The hostile server of tests/sqlserver/mutating_server.py: real servers' conversations
// replayed with one mutation each.
class TMutatingServer : public TScratchProcess {
 public:
  explicit TMutatingServer(int seed) : TScratchProcess("mutating") {
    if (Dir().empty()) return;
    Start(std::string("python3 ") + KVOR_SOURCE_DIR + "/tests/sqlserver/mutating_server.py --captures " +
              KVOR_SHARED_DIR + "/captures/real-server --seed " + std::to_string(seed) + " --ready-file " + Dir() +
              "/port --pid-file " + Dir() + "/pid 2>" + Dir() + "/log &",
          200, std::chrono::milliseconds(50));
  }
  std::string Log() const { return RunCommand("cat " + Dir() + "/log"); }
};

// A bounded run against mutated responses: every connect and query ends within its
// time-out with a result or an error, never an assertion, a crash or a hang.
TEST(TMSMutatedServer, EveryConnectionEndsInTimeWithoutAssertion) {
  TMutatingServer server(1);
  ASSERT_NE(server.Port(), 0);
  constexpr int kRuns = 120;
  constexpr double kBudgetSeconds = 30;
  const TClock::time_point start = TClock::now();
  int runs = 0, failures = 0;
  for (; runs < kRuns && SecondsSince(start) < kBudgetSeconds; ++runs) {
    TMSConnection c;
    PointAtTestServer(c, server.Port());
    c.SetConnectionTimeout(1);
    TMSQuery q;
    q.SetConnection(&c);
    q.SetCommandTimeout(1);
    q.SetSQLText(u"SELECT * FROM cap_types ORDER BY id");
    String kind, error;
    const TClock::time_point run = TClock::now();
    try {
      c.Connect();
      q.Open();
      q.Last();
      q.Close();
      c.Disconnect();
    } catch (const Exception& e) {
      kind = e.ClassName();
      error = e.Message();
      ++failures;
    }
    const double seconds = SecondsSince(run);
    SCOPED_TRACE("connection " + std::to_string(runs) + ": " + StringToUtf8(kind) + " " + StringToUtf8(error));
    EXPECT_LT(seconds, 1 + kMargin);
    EXPECT_NE(kind, u"EAssertionFailed");
    EXPECT_TRUE(kind.empty() || !error.empty());
  }
  EXPECT_GT(runs, 20) << server.Log();
  EXPECT_GT(failures, 0);
}

}  // namespace

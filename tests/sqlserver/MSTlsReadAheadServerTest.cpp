// An encrypted connection whose TLS client opens records ahead on a helper thread, driven
// as an application drives it, each case beside the same connection reading its records
// itself (the reference): the same rows, a command time-out that cancels once, a server
// that closes or corrupts the stream in the middle of a record (the same error, after the
// same rows; a close said as on a plain connection), and queries freed with rows still on
// the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "MSComponentTestUtil.h"
#include "MSTestServer.h"
#include "sqlserver/MSAccess.h"
#include "sqlserver/MSClasses.h"
#include "sqlserver/MSDataSet.h"
#include "sqlserver/Tds7Classes.h"
#include "sqlserver/Tds7Protocol.h"
#include "tds/TdsProtocol.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr int kRows = 20000;
constexpr int kStallSeconds = 20;
// Into the reply of the statements below: inside the rows and, encrypted, inside a record.
constexpr int kFaultOffset = 60007;
const String kClosedByServer = u"Connection has been gracefully closed by server";

std::string Config(const std::string& dir) {
  const std::string rows = std::to_string(kRows);
  const std::string columns = R"([{"name": "id", "type": "int"}, {"name": "name", "type": "nvarchar", "length": 40}])";
  const std::string generated = [&] {
    std::string out;
    for (const char* table : {"big", "cut", "corrupt"})
      out += std::string(out.empty() ? "" : ",") + R"({"sql": "SELECT id, name FROM )" + table +
             R"(", "rows": )" + rows + R"(, "columns": )" + columns + "}";
    return out;
  }();
  return R"({"encryption": "on", "certificate": ")" + dir + R"(/cert.pem", "key": ")" + dir +
         R"(/key.pem", "generated_results": [)" + generated + R"(], "scripts": [)" +
         StalledRowsScript("SELECT i FROM stalled", 3000, kStallSeconds) +
         R"(, {"sql": "SELECT id, name FROM cut", "fault": {"close_after_bytes": )" + std::to_string(kFaultOffset) +
         R"(}}, {"sql": "SELECT id, name FROM corrupt", "fault": {"corrupt_after_bytes": )" +
         std::to_string(kFaultOffset) + "}}]}";
}

class TMSTlsReadAheadThreads : public TServerSuite<TMSTestServer> {
 protected:
  static void SetUpTestSuite() {
    StartServer(Config(LocalhostCertificateDir()));
  }
  void SetUp() override { ASSERT_NE(server_->Port(), 0); }
  void TearDown() override { TTDS7Protocol::SetDefaultTlsReadAhead(true); }

  // An encrypted connection that reads ahead or reads itself (its other options set first).
  static void Connect(TMSConnection& c, bool readAhead) {
    TTDS7Protocol::SetDefaultTlsReadAhead(readAhead);
    PointAtTestServer(c, server_->Port());
    c.SetConnectionTimeout(2);
    c.Options().SetEncrypt(true);
    c.Options().SetTrustServerCertificate(true);
    c.Connect();
  }

  static bool ReadsAhead(TMSConnection& c) { return c.MSConnection()->Connector()->TDS7Protocol().TlsReadsAhead(); }

  // The rows of a query read to its end (or to its failure), as their ids and names added up.
  struct TFetched {
    int Rows = 0;
    int64_t IdSum = 0;
    size_t NameChars = 0;
    String Error;
    bool operator==(const TFetched&) const = default;
  };
  static TFetched Fetch(TMSConnection& c, const String& sql, bool uniDirectional) {
    TFetched out;
    TMSQuery q;
    q.SetConnection(&c);
    q.SetSQLText(sql);
    q.SetUniDirectional(uniDirectional);
    try {
      q.Open();
      for (; !q.Eof(); q.Next()) {
        ++out.Rows;
        out.IdSum += q.FieldByName(u"id")->AsInteger();
        out.NameChars += q.FieldByName(u"name")->AsString().size();
      }
    } catch (const Exception& e) {
      out.Error = e.Message();
    }
    return out;
  }
};

// Fetches of every kind in a row on one connection (each response begins and ends the
// helper's work, short ones between), as the connection reading itself gets them; also with
// the background reader of a connection without MultipleConnections, and under MARS (where
// the helper stays off).
TEST_F(TMSTlsReadAheadThreads, RowsAreThoseOfTheConnectionReadingItself) {
  struct TKind {
    const char* Name;
    std::function<void(TMSConnection&)> Configure;
  };
  const TKind kinds[] = {
      {"default options", [](TMSConnection&) {}},
      {"background reader", [](TMSConnection& c) { c.Options().SetMultipleConnections(false); }},
      {"MARS", [](TMSConnection& c) { c.Options().SetMultipleActiveResultSets(true); }},
  };
  std::vector<TFetched> reference;
  for (const TKind& kind : kinds) {
    for (const bool readAhead : {false, true}) {
      SCOPED_TRACE(std::string(kind.Name) + (readAhead ? ", reading ahead" : ", reading itself"));
      std::vector<TFetched> results;
      TMSConnection c;
      kind.Configure(c);
      Connect(c, readAhead);
      // The helper is on only where it is asked for, and never under MARS.
      EXPECT_EQ(ReadsAhead(c), readAhead && !c.Options().MultipleActiveResultSets());
      for (int round = 0; round < 2; ++round) {
        results.push_back(Fetch(c, u"SELECT id, name FROM big", true));
        EXPECT_EQ(ScalarValue(c, u"SELECT 5 + " + IntToStr(round) + u" AS v"), 5 + round);
        results.push_back(Fetch(c, u"SELECT id, name FROM big", false));
      }
      if (reference.empty()) reference = results;
      EXPECT_EQ(results, reference);
    }
  }
  ASSERT_FALSE(reference.empty());
  EXPECT_EQ(reference[0].Rows, kRows);
  EXPECT_EQ(reference[0].Error, String());
}

// The server breaks the stream in the middle of a record: closes it, or sends a byte that
// fails the record's check. The same rows come first and the same error follows as when the
// connection reads itself; a close reads as on a plain connection. The connection is lost
// either way, and connects again.
TEST_F(TMSTlsReadAheadThreads, BrokenStreamEndsAsWhenReadingItself) {
  struct TCase {
    const char* Name;
    const char16_t* Sql;
    String Error;  // empty: the TLS client's own, as long as it is the same both ways
  };
  const TCase cases[] = {
      {"closed", u"SELECT id, name FROM cut", kClosedByServer},
      {"corrupted", u"SELECT id, name FROM corrupt", String()},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TFetched fetched[2];
    for (const bool readAhead : {false, true}) {
      TMSConnection c;
      Connect(c, readAhead);
      EXPECT_EQ(ReadsAhead(c), readAhead);
      fetched[readAhead] = Fetch(c, k.Sql, true);
      EXPECT_FALSE(c.Connected());
      c.Connect();
      EXPECT_EQ(ScalarValue(c, u"SELECT 3 AS v"), 3);
    }
    EXPECT_EQ(fetched[0], fetched[1]);
    EXPECT_GT(fetched[1].Rows, 0);
    EXPECT_LT(fetched[1].Rows, kRows);
    EXPECT_FALSE(fetched[1].Error.empty());
    if (!k.Error.empty()) {
      EXPECT_EQ(fetched[1].Error, k.Error);
    }
  }
}

// Rows that stop coming: the time-out cancels once and says so, as when the connection
// reads itself, and the connection answers the next statement.
TEST_F(TMSTlsReadAheadThreads, TimeoutCancelsOnceAsWhenReadingItself) {
  for (const bool readAhead : {false, true}) {
    SCOPED_TRACE(readAhead ? "reading ahead" : "reading itself");
    TMSConnection c;
    Connect(c, readAhead);
    EXPECT_EQ(ReadsAhead(c), readAhead);
    const int attentionsBefore = server_->Count(TDS_ATTENTION);
    TMSQuery q;
    q.SetConnection(&c);
    q.SetFetchAll(false);
    q.SetCommandTimeout(1);
    q.SetSQLText(u"SELECT i FROM stalled");
    const TClock::time_point start = TClock::now();
    String error;
    try {
      q.Open();
      q.Last();
    } catch (const Exception& e) {
      error = e.Message();
    }
    const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
    EXPECT_EQ(error, u"Query timeout expired");
    EXPECT_LT(seconds, kStallSeconds / 2);
    EXPECT_NO_THROW(q.Close());
    EXPECT_EQ(server_->Count(TDS_ATTENTION) - attentionsBefore, 1);
    EXPECT_TRUE(c.Connected());
    EXPECT_EQ(ScalarValue(c, u"SELECT 8 AS v"), 8);
  }
}

// Queries left with rows on the wire: closed, freed, or freed with their connection without
// a Disconnect. Nothing raises or hangs, and a new connection works.
TEST_F(TMSTlsReadAheadThreads, LeftWithRowsPendingEverythingStopsQuietly) {
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    {
      auto c = std::make_unique<TMSConnection>();
      Connect(*c, true);
      auto q = std::make_unique<TMSQuery>();
      q->SetConnection(c.get());
      q->SetFetchAll(false);
      q->SetSQLText(u"SELECT id, name FROM big");
      q->Open();
      q->Next();
      if (how == 0) {
        EXPECT_NO_THROW(q->Close());
        EXPECT_EQ(ScalarValue(*c, u"SELECT 4 AS v"), 4);
      }
      if (how == 2) {
        EXPECT_NO_THROW(c.reset());
      }
      EXPECT_NO_THROW(q.reset());
      EXPECT_NO_THROW(c.reset());
    }
    TMSConnection again;
    Connect(again, true);
    EXPECT_EQ(ScalarValue(again, u"SELECT 6 AS v"), 6);
  }
}

}  // namespace

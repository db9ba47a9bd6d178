// TDS commands and record sets against the test server: block fetch, further results,
// a close in mid-result, the busy-connection rules with extra connections, and a
// non-blocking execute and its break.
#include <gtest/gtest.h>

#include "TdsCommandTestSupport.h"
#include "tds/TdsConsts.h"

namespace {

const char* kConfig = R"({
  "generated_results": [
    {"sql": "SELECT n FROM fifty", "rows": 50, "columns": [{"name": "n", "type": "int"}]},
    {"sql": "SELECT n FROM big", "rows": 20000, "columns": [{"name": "n", "type": "int"}]}
  ],
  "scripts": [
    {"sql": "two results", "tokens": [
      {"result": {"columns": [{"name": "a", "type": "int"}], "rows": [[1], [2]]}},
      {"done": {"status": 17, "curcmd": 193, "count": 2}},
      {"result": {"columns": [{"name": "b", "type": "int"}, {"name": "c", "type": "int"}], "rows": [[7, 8]]}},
      {"done": {"status": 16, "curcmd": 193, "count": 1}}]},
    {"sql": "floats", "tokens": [
      {"result": {"columns": [{"name": "r", "type": "real"}, {"name": "f", "type": "float"}],
                  "rows": [[1.5, -2.25], [-0.1, 1e300]]}},
      {"done": {"status": 16, "curcmd": 193, "count": 2}}]}
  ]
})";

class TDSCommandServer : public TServerSuite<TTdsTestServer> {
 protected:
  static void SetUpTestSuite() { StartServer(kConfig); }
  void SetUp() override { ASSERT_NE(server_->Port(), 0) << server_->Log(); }

  std::unique_ptr<TServerConnection> Connect(bool multipleConnections) {
    auto c = std::make_unique<TServerConnection>(server_->Port(), multipleConnections);
    c->Connect();
    return c;
  }
  static std::unique_ptr<TTestRecordSet> Query(TKXConnection& c, const String& sql, bool fetchAll = false) {
    auto rs = std::make_unique<TTestRecordSet>();
    rs->CreateCommand();
    rs->GetCommand()->SetConnection(&c);
    rs->GetCommand()->SetSQL(sql);
    rs->SetFetchAllSwitch(fetchAll);
    return rs;
  }
  static std::unique_ptr<TTestCommand> Command(TKXConnection& c, const String& sql) {
    auto cmd = std::make_unique<TTestCommand>();
    cmd->SetConnection(&c);
    cmd->SetSQL(sql);
    return cmd;
  }
  // A statement run on the connection answers its row count.
  static int64_t RowsOf(TKXConnection& c, const String& sql) {
    auto rs = Query(c, sql, true);
    rs->Open();
    const int n = rs->Records();
    rs->Close();
    return n;
  }
};

// 50 rows in blocks of 25: the second block ends the result exactly; the fetch after it
// finds no row, the cursor is at its end and the connection free.
TEST_F(TDSCommandServer, ResultFillingBlocksExactly) {
  for (int rowsPerFetch : {25, 50, 49}) {
    SCOPED_TRACE(rowsPerFetch);
    auto c = Connect(true);
    auto rs = Query(*c, u"SELECT n FROM fifty");
    rs->SetFetchRows(rowsPerFetch);
    rs->Open();
    while (rs->Fetch()) {
    }
    EXPECT_EQ(rs->Records(), 50);
    EXPECT_EQ(rs->IntAt(0), 1);
    EXPECT_EQ(rs->IntAt(49), 50);
    EXPECT_EQ(rs->Cmd().GetCursorState(), csFetched);
    EXPECT_FALSE(rs->Fetch());
    EXPECT_TRUE(c->Protocol().IsFree());
    rs->Close();
    EXPECT_EQ(RowsOf(*c, u"SELECT n FROM fifty"), 50);
  }
}

// Two row sets in one response: the second is reached once, then none is left.
TEST_F(TDSCommandServer, TwoResults) {
  auto c = Connect(true);
  auto rs = Query(*c, u"two results", true);
  rs->Cmd().FOpenNext = true;
  rs->Open();
  EXPECT_EQ(rs->Records(), 2);
  EXPECT_EQ(rs->IntAt(1), 2);
  ASSERT_TRUE(rs->CheckNextResult());
  ASSERT_EQ(rs->Cmd().Context().Columns().size(), 2u);
  EXPECT_EQ(rs->Cmd().Context().Columns()[1].Name, u"c");
  EXPECT_FALSE(rs->CheckNextResult());
  rs->Close();
  EXPECT_TRUE(c->Protocol().IsFree());
}

// REAL values (4 bytes) in a float field keep their value; FLOAT ones pass as they are.
TEST_F(TDSCommandServer, FloatFieldsByValue) {
  auto c = Connect(true);
  auto rs = Query(*c, u"floats", true);
  rs->Open();
  ASSERT_EQ(rs->Records(), 2);
  EXPECT_EQ(rs->DoubleAt(0, 0), 1.5);
  EXPECT_EQ(rs->DoubleAt(0, 1), -2.25);
  EXPECT_EQ(rs->DoubleAt(1, 0), double(-0.1f));
  EXPECT_EQ(rs->DoubleAt(1, 1), 1e300);
}

// Closing in the middle of a large result: one attention, its acknowledgement read,
// the connection free for the next command.
TEST_F(TDSCommandServer, CloseInMidResultSendsOneAttention) {
  auto c = Connect(true);
  auto rs = Query(*c, u"SELECT n FROM big");
  rs->Open();
  ASSERT_EQ(rs->Records(), 25);
  EXPECT_FALSE(rs->Cmd().Context().LastPacket());
  rs->Close();
  EXPECT_EQ(rs->Cmd().Ctx().Acknowledgements, 1);
  EXPECT_FALSE(rs->Cmd().Context().AttentionSent());
  EXPECT_TRUE(c->Protocol().IsFree());
  EXPECT_EQ(RowsOf(*c, u"SELECT n FROM fifty"), 50);
}

// The busy-connection rules: a second command while the first one's result is still
// being read. Without MARS it runs on an extra connection (a socket of its own), after
// the rest of the first result was read into memory, or not at all; with MARS it runs
// on the same connection in an SMP session of its own, in a transaction too.
TEST_F(TDSCommandServer, BusyConnectionMatrix) {
  struct TCase {
    bool mars, multiple, transaction, pooled;
    const char16_t* error;  // nullptr: runs
    bool extra;             // on an extra connection
  } cases[] = {
      {false, true, false, false, nullptr, true},
      {false, true, false, true, nullptr, true},
      {false, false, false, false, nullptr, false},
      {false, true, true, false, SCannotCreateNewConnectionInTransaction.c_str(), false},
      {false, false, true, false, nullptr, false},
      {true, true, false, false, nullptr, false},
      {true, false, false, false, nullptr, false},
      {true, true, true, false, nullptr, false},
      {true, false, true, false, nullptr, false},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(std::to_string(k.mars) + std::to_string(k.multiple) + std::to_string(k.transaction) +
                 std::to_string(k.pooled));
    auto c = std::make_unique<TServerConnection>(server_->Port(), k.multiple, k.mars);
    c->Connect();
    ASSERT_EQ(c->Protocol().GetMarsEnabled(), k.mars);
    int handedOut = 0, returned = 0;
    bool returnedValid = false;
    if (k.pooled) {
      c->OnGetExtraConnection = [&] {
        ++handedOut;
        return std::unique_ptr<TKXConnection>(new TServerConnection(server_->Port(), true));
      };
      c->OnReturnToPool = [&](std::unique_ptr<TKXConnection> extra) {
        ++returned;
        returnedValid = extra->IsValid();
      };
    }
    // A transaction begun by text: only the server's descriptor tells.
    if (k.transaction) Command(*c, u"BEGIN TRANSACTION")->Execute();
    EXPECT_EQ(c->Protocol().TransactionDescriptor() != 0, k.transaction);
    auto first = Query(*c, u"SELECT n FROM big");
    first->Open();
    ASSERT_EQ(first->Records(), 25);
    auto second = Command(*c, u"SELECT n FROM fifty");
    if (k.error) {
      try {
        second->Execute();
        ADD_FAILURE() << "ran";
      } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), k.error);
      }
      EXPECT_FALSE(second->OnExtraConnection());
      EXPECT_EQ(second->GetConnection(), c.get());
    } else {
      second->Execute();
      EXPECT_EQ(second->RanOn != c.get(), k.extra);
      EXPECT_FALSE(second->OnExtraConnection());
      EXPECT_EQ(second->GetConnection(), c.get());
      EXPECT_EQ(second->GetCursorState(), csInactive);
    }
    if (k.mars) {
      // Each command sent on a session of its own.
      ASSERT_EQ(first->Cmd().Ctx().Sessions.size(), 1u);
      ASSERT_EQ(second->Ctx().Sessions.size(), 1u);
      EXPECT_NE(*first->Cmd().Ctx().Sessions.begin(), *second->Ctx().Sessions.begin());
    }
    EXPECT_EQ(handedOut, k.pooled ? 1 : 0);
    EXPECT_EQ(returned, handedOut);
    EXPECT_EQ(returnedValid, k.pooled);
    // The first result is not disturbed.
    first->FetchAll();
    EXPECT_EQ(first->Records(), 20000);
    EXPECT_EQ(first->IntAt(19999), 20000);
    first->Close();
    if (k.transaction) Command(*c, u"ROLLBACK TRANSACTION")->Execute();
    EXPECT_EQ(c->Protocol().TransactionDescriptor(), 0u);
  }
}

// A prepared command (record set) keeps its extra connection; a step that finds the
// connection busy with multiple connections off and the rest not readable fails.
TEST_F(TDSCommandServer, ExtraConnectionOfAResultSetLastsUntilTheDrain) {
  auto c = Connect(true);
  auto first = Query(*c, u"SELECT n FROM big");
  first->Open();
  auto second = Query(*c, u"SELECT n FROM big");
  second->Open();
  EXPECT_TRUE(second->Cmd().OnExtraConnection());
  EXPECT_EQ(second->Records(), 25);
  second->Close();
  EXPECT_FALSE(second->Cmd().OnExtraConnection());
  EXPECT_EQ(second->Cmd().GetConnection(), c.get());
  first->FetchAll();
  EXPECT_EQ(first->Records(), 20000);
}

}  // namespace

// A non-blocking execute runs on a worker and ends there; a break while it runs sends
// one attention, reads the acknowledgement, joins the worker and ends the execute.
TEST(TDSCommandServerThreads, NonBlockingExecuteAndBreak) {
  TTdsTestServer server(kConfig);
  ASSERT_NE(server.Port(), 0);
  TServerConnection c(server.Port(), true);
  c.Connect();
  TTestCommand cmd;
  cmd.SetConnection(&c);
  cmd.FNonBlocking = true;
  int ends = 0;
  bool lastOk = false;
  cmd.AfterExecute = [&](bool ok) {
    ++ends;
    lastOk = ok;
  };

  cmd.SetSQL(u"SELECT n FROM fifty");
  cmd.Execute();
  ASSERT_NE(cmd.Executor(), nullptr);
  cmd.Executor()->WaitFor();
  EXPECT_EQ(ends, 1);
  EXPECT_TRUE(lastOk);
  EXPECT_FALSE(cmd.Executing());
  EXPECT_TRUE(c.Protocol().IsFree());

  cmd.SetSQL(u"WAITFOR DELAY '00:00:30'");
  const auto start = std::chrono::steady_clock::now();
  cmd.Execute();
  EXPECT_TRUE(cmd.Executing());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cmd.BreakExec();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(cmd.Executor(), nullptr);
  EXPECT_EQ(ends, 2);
  EXPECT_FALSE(cmd.Executing());
  EXPECT_EQ(cmd.Ctx().Acknowledgements, 1);
  EXPECT_TRUE(c.Protocol().IsFree());

  cmd.FNonBlocking = false;
  cmd.SetSQL(u"SELECT n FROM fifty");
  cmd.Execute();
  EXPECT_EQ(ends, 3);
  EXPECT_TRUE(c.Protocol().IsFree());
}

// An ATTENTION sent from another thread while a long request is being written goes
// out whole, before or after the request's packets, never between them; the request's
// bytes are those written.
TEST(TDSAttentionThreads, NeverInsideARequest) {
  struct TPacket {
    uint8_t type, status;
    TBytes payload;
  };
  std::vector<TPacket> packets;
  TLoopbackPeer peer([&](TKXVioTcp& conn) {
    for (;;) {
      TBytes header = TLoopbackPeer::ReadAll(conn, 8);
      if (header.size() < 8) return;
      const size_t length = size_t(header[2] << 8 | header[3]);
      packets.push_back({header[0], header[1], TLoopbackPeer::ReadAll(conn, length - 8)});
    }
  });
  TTestProtocol protocol;
  protocol.ConnectTo(peer.Port());
  protocol.SetPacketSize(512);
  TTestTds7Context ctx(&protocol);
  String text;
  for (int i = 0; text.size() < 100000; ++i) text += u"SELECT " + IntToStr(i) + u"; ";
  for (int round = 0; round < 20; ++round) {
    ctx.ResetResults();
    ctx.Writer().Clear();
    ctx.Writer().Skip(TDSHeaderSize);
    ctx.Writer().WriteWideChars(text);
    std::atomic<bool> started{false};
    std::thread canceller([&] {
      while (!started.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
      ctx.SendAttention();
    });
    started.store(true);
    ctx.SendMessage(TDS_SQL_BATCH, 0);
    canceller.join();
  }
  protocol.Disconnect();
  peer.Join();
  // No attention while a batch message is open (its last packet not yet sent).
  TBytes batch;
  int attentions = 0;
  bool inBatch = false;
  for (const TPacket& p : packets) {
    if (p.type == TDS_ATTENTION) {
      ++attentions;
      EXPECT_FALSE(inBatch) << "attention inside a request";
      EXPECT_TRUE(p.payload.empty());
      EXPECT_EQ(p.status & 1, 1);
      continue;
    }
    ASSERT_EQ(p.type, TDS_SQL_BATCH);
    inBatch = !(p.status & 1);
    batch.insert(batch.end(), p.payload.begin(), p.payload.end());
  }
  EXPECT_EQ(attentions, 20);
  TBytes expected;
  for (int r = 0; r < 20; ++r)
    for (char16_t c : text) expected.insert(expected.end(), {uint8_t(c), uint8_t(c >> 8)});
  EXPECT_TRUE(batch == expected);
}

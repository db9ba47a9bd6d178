// The token loop over response streams sent by a loopback peer into the real packet
// reader: hand-built token tables and streams encoded by the test server, each also
// decoded by tedious's token parser, whose reading must agree with ours.
#include "tds/TdsCommandContext.h"

#include <gtest/gtest.h>

#include <sstream>

#include "TdsTestPeer.h"
#include "TdsTokenLoopContext.h"
#include "tds/TdsClasses.h"

namespace {

// --- token builders (TDS 7.4 forms) ---

void Put16(TBytes& b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void Put32(TBytes& b, uint32_t v) {
  Put16(b, uint16_t(v));
  Put16(b, uint16_t(v >> 16));
}
void PutText(TBytes& b, const String& s) {
  for (char16_t c : s) Put16(b, c);
}
TBytes operator+(TBytes a, const TBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TBytes Done(uint16_t status, uint16_t cmd = 0xC1, uint64_t count = 0, uint8_t token = TDS_TOKEN_DONE) {
  TBytes b{token};
  Put16(b, status);
  Put16(b, cmd);
  Put32(b, uint32_t(count));
  Put32(b, uint32_t(count >> 32));
  return b;
}

TBytes Message(uint8_t token, int32_t number, uint8_t cls, const String& text, int32_t line = 1) {
  TBytes body;
  Put32(body, uint32_t(number));
  body.push_back(1);
  body.push_back(cls);
  Put16(body, uint16_t(text.size()));
  PutText(body, text);
  body.push_back(3);
  PutText(body, u"srv");
  body.push_back(0);
  Put32(body, uint32_t(line));
  TBytes b{token};
  Put16(b, uint16_t(body.size()));
  return b + body;
}

// COLMETADATA of nullable INTN(4) columns c0, c1, ...
TBytes IntColumns(int n, uint8_t length = 4) {
  TBytes b{TDS_TOKEN_COLMETADATA};
  Put16(b, uint16_t(n));
  for (int i = 0; i < n; ++i) {
    Put32(b, 0);
    Put16(b, 1);
    b.insert(b.end(), {TDS_INTNTYPE, length});
    const String name = u"c" + IntToStr(i);
    b.push_back(uint8_t(name.size()));
    PutText(b, name);
  }
  return b;
}

TBytes IntRow(std::initializer_list<int> values) {
  TBytes b{TDS_TOKEN_ROW};
  for (int v : values) {
    b.push_back(4);
    Put32(b, uint32_t(v));
  }
  return b;
}

// The same stream as tedious reads it.
std::vector<std::string> TediousLines(const TBytes& stream) {
  std::string out = RunCommand("node " KVOR_SOURCE_DIR "/tests/tds/tedious_tokens.js " + Hex(stream));
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A stream encoded by the test server's token builders from its script form.
TBytes ServerTokens(const std::string& json) {
  std::string hex = RunCommand(
      "cd " KVOR_SOURCE_DIR "/tools/tdsserver && python3 -c 'import sys, json, scripts, tdstypes; "
      "print(scripts.build_tokens(json.loads(sys.argv[1]), tdstypes.TDS74, \"srv\").hex())' '" +
      json + "'");
  TBytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  EXPECT_FALSE(b.empty()) << json;
  return b;
}

// --- a context that reads the tokens the loop tests use, as a protocol's context does ---

class TTestTokenContext : public TTestTokenLoopContext {
 public:
  using TTestTokenLoopContext::TTestTokenLoopContext;
  std::vector<std::string> log;

  void ExecuteBatch(bool) override {
    Writer().Clear();
    Writer().Skip(TDSHeaderSize);
    Writer().WriteWideChars(u"select 1");
    SendMessage(TDS_SQL_BATCH, 0);
  }
  void ExecuteProcByName(const String&) override {}
  void ExecutePreparedRpc(int, int32_t&) override {}

  void ProcessToken(bool& done) override {
    TTDSPacketReader& r = Reader();
    const uint8_t token = CurrentToken();
    switch (token) {
      case TDS_TOKEN_COLMETADATA: return ReadColumnsLogged();
      case TDS_TOKEN_ROW:
      case TDS_TOKEN_NBCROW: return ReadRowToken(done);
      case TDS_TOKEN_INFO:
      case TDS_TOKEN_ERROR: {
        const uint16_t length = r.ReadUInt16();
        r.SetTokenEnd(r.GetPosition() + length);
        const size_t before = Errors().size();
        ReadMessageToken();
        if (Errors().size() > before) log.push_back(MessageLine("ERROR", Errors().back()));
        r.SkipToTokenEnd();
        return;
      }
      case TDS_TOKEN_DONE:
      case TDS_TOKEN_DONEPROC:
      case TDS_TOKEN_DONEINPROC: return ReadDoneToken(done);
      default:
        throw Exception(Format(u"Unknown Token %.2X", {int(token)}));
    }
  }

  static std::string MessageLine(const char* kind, const TTDSMessageInfo& m) {
    return std::string(kind) + " " + std::to_string(m.Number) + " " + std::to_string(m.Class) + " " +
           std::to_string(m.LineNumber) + " " + StringToUtf8(m.Message);
  }

  // The values of a fetched row as text, through the value codec.
  std::string RowLine(const std::vector<TTDSValue>& values) {
    std::string line = "ROW ";
    for (size_t i = 0; i < values.size(); ++i) {
      const std::string text =
          values[i].IsNull ? "null" : StringToUtf8(Codec().ValueToVariant(Columns()[i], values[i]).AsString());
      line += (i ? "," : "") + text;
    }
    return line;
  }

 private:
  void ReadColumnsLogged() {
    if (!ReadColumns()) return;
    std::string line = "COLMETADATA ";
    for (size_t i = 0; i < Columns().size(); ++i) line += (i ? "," : "") + StringToUtf8(Columns()[i].Name);
    log.push_back(line);
  }
  void DoneRead(uint8_t token, uint16_t status, uint16_t cmd, int64_t count) override {
    const char* name = token == TDS_TOKEN_DONE ? "DONE" : token == TDS_TOKEN_DONEPROC ? "DONEPROC" : "DONEINPROC";
    log.push_back(std::string(name) + " more=" + std::to_string(status & 1) + " attn=" +
                  std::to_string(status >> 5 & 1) + " count=" +
                  (status & TDS_DONE_COUNT ? std::to_string(count) : "-") + " cmd=" + std::to_string(cmd));
  }
};

// A peer that answers one request with the given messages; after an attention it sends
// the acknowledgement as a message of its own.
struct TResponder {
  std::vector<TBytes> messages;
  TBytes ack;
  void operator()(TKXVioTcp& conn) const {
    TBytes header = TLoopbackPeer::ReadAll(conn, 8);
    ASSERT_EQ(header.size(), 8u);
    TLoopbackPeer::ReadAll(conn, size_t(header[2] << 8 | header[3]) - 8);
    for (const TBytes& m : messages) TLoopbackPeer::Send(conn, MakeMessage(m, 512));
    if (!ack.empty()) {
      TBytes attention = TLoopbackPeer::ReadAll(conn, 8);
      ASSERT_EQ(attention.size(), 8u);
      EXPECT_EQ(attention[0], TDS_ATTENTION);
      TLoopbackPeer::Send(conn, MakeMessage(ack, 512));
    }
    TLoopbackPeer::ReadAll(conn);
  }
};

// A connection, its connector and one context, connected to a responder.
class TokenLoop : public ::testing::Test {
 protected:
  void Start(TResponder responder) {
    peer_ = std::make_unique<TLoopbackPeer>(responder);
    connection_ = std::make_unique<TKXConnection>();
    connection_->OnInfoMessage = [this](EYKError& e) { infos_.push_back(StringToUtf8(e.Message())); };
    connector_ = TTDSConnector::Create<TTestConnector>(connection_.get());
    connector_->LoginInfo().Port = peer_->Port();
    connector_->Connect();
    TTDSProtocol& p = connector_->Protocol();
    p.SetReceiveTimeout(20);
    p.SetTdsVersion(TDS7Version74);
    p.SetLoginComplete(true);
    p.SetPacketSize(512);
    auto onInfo = p.OnInfo;
    p.OnInfo = [this, onInfo](const TTDSMessageInfo& m, TObject* sender) {
      ctx_->log.push_back(TTestTokenContext::MessageLine("INFO", m));
      onInfo(m, sender);
    };
    ctx_ = std::make_unique<TTestTokenContext>(&p);
  }
  void TearDown() override {
    ctx_.reset();
    if (connector_) connector_->Disconnect();
    if (peer_) peer_->Join();
  }

  // Sends a request and reads the whole response result by result, row by row.
  void RunAll() {
    ctx_->ResetResults();
    ctx_->ExecuteBatch(false);
    ctx_->BeginResponse();
    for (;;) {
      std::vector<TTDSValue> values(ctx_->Columns().size());
      for (size_t at = ctx_->log.size(); ctx_->FetchRow(values, false); at = ctx_->log.size()) {
        ctx_->log.insert(ctx_->log.begin() + long(at), ctx_->RowLine(values));
        ++rows_;
      }
      if (ctx_->LastPacket() && !ctx_->Reader().HasData()) break;
      ctx_->ProcessResponse();
    }
  }

  // Our reading of the stream equals tedious's.
  void ExpectAsTedious(const TBytes& stream) { EXPECT_EQ(ctx_->log, TediousLines(stream)); }

  std::unique_ptr<TLoopbackPeer> peer_;
  std::unique_ptr<TKXConnection> connection_;
  std::unique_ptr<TTestConnector> connector_;
  std::unique_ptr<TTestTokenContext> ctx_;
  std::vector<std::string> infos_;
  int rows_ = 0;
};

}  // namespace

// DONE status words after a row set: the count, MORE and whether another result
// follows; the loop stays in step (the second result's rows arrive whole).
TEST_F(TokenLoop, DoneStatusCombinations) {
  struct Case {
    uint16_t status;
    TBytes tail;
    int rows;
    int64_t rowsAffected;
  } cases[] = {
      {0x10, {}, 2, 2},
      {0x00, {}, 2, 0},
      {0x11, IntColumns(1) + IntRow({7}) + Done(0x10, 0xC1, 1), 3, 1},
      {0x01, IntColumns(2) + IntRow({7, 8}) + Done(0x00), 3, 0},
      {0x11, Done(0x00, 0xE0, 0, TDS_TOKEN_DONEPROC), 2, 2},
      {0x11, Message(TDS_TOKEN_INFO, 5701, 0, u"changed") + Done(0x00), 2, 2},
      {0x11, Done(0x10, 0xC3, 4, TDS_TOKEN_DONEINPROC) + Done(0x10, 0xC3, 4), 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const TBytes stream = IntColumns(1) + IntRow({1}) + IntRow({2}) + Done(c.status, 0xC1, 2) + c.tail;
    Start(TResponder{{stream}, {}});
    RunAll();
    EXPECT_EQ(rows_, c.rows);
    EXPECT_EQ(ctx_->RowsAffected(), c.rowsAffected);
    EXPECT_FALSE(ctx_->MoreResults());
    ExpectAsTedious(stream);
    TearDown();
    rows_ = 0;
  }
}

// MORE on the DONE of a row set with another result behind it: the first loop stops
// at the end of the first row set, leaving the next result's metadata unread.
TEST_F(TokenLoop, MoreStopsAtTheEndOfTheRowSet) {
  const TBytes stream = IntColumns(1) + IntRow({1}) + Done(0x11, 0xC1, 1) + IntColumns(2) + IntRow({5, 6}) +
                        Done(0x10, 0xC1, 1);
  Start(TResponder{{stream}, {}});
  ctx_->ExecuteBatch(false);
  ctx_->BeginResponse();
  std::vector<TTDSValue> values(1);
  ASSERT_TRUE(ctx_->FetchRow(values, false));
  EXPECT_TRUE(ctx_->MoreResults());
  EXPECT_TRUE(ctx_->ResultEnded());
  EXPECT_FALSE(ctx_->FetchRow(values, false));
  EXPECT_EQ(ctx_->Reader().PeekByte(), TDS_TOKEN_COLMETADATA);
  ctx_->ProcessResponse();
  ASSERT_EQ(ctx_->Columns().size(), 2u);
  values.resize(2);
  ASSERT_TRUE(ctx_->FetchRow(values, false));
  EXPECT_EQ(ctx_->RowLine(values), "ROW 5,6");
}

// NBCROW over 10 columns carries a 2-byte null bitmap; the stream is the test server's.
TEST_F(TokenLoop, NbcRowOverMoreThanEightColumns) {
  std::string cols, row1 = "[", row2 = "[";
  for (int i = 0; i < 10; ++i) {
    cols += std::string(i ? "," : "") + "{\"name\":\"c" + std::to_string(i) + "\",\"type\":\"int\"}";
    row1 += std::string(i ? "," : "") + (i == 0 || i >= 8 ? "null" : std::to_string(i * 10));
    row2 += std::string(i ? "," : "") + (i % 3 ? "null" : std::to_string(-i));
  }
  const TBytes stream = ServerTokens("[{\"result\":{\"columns\":[" + cols + "],\"rows\":[" + row1 + "]," + row2 +
                                     "]]}},{\"done\":{\"status\":16,\"curcmd\":193,\"count\":2}}]");
  ASSERT_GT(stream.size(), 0u);
  Start(TResponder{{stream}, {}});
  RunAll();
  EXPECT_EQ(rows_, 2);
  ASSERT_GE(ctx_->log.size(), 3u);
  EXPECT_EQ(ctx_->log[1], "ROW null,10,20,30,40,50,60,70,null,null");
  EXPECT_EQ(ctx_->log[2], "ROW 0,null,null,-3,null,null,-6,null,null,-9");
  ExpectAsTedious(stream);
}

// Errors of classes 14 and 16 reach the connector once, after the loop, as one
// exception: latest message first, number and class of the first. INFO of class 10
// goes to the info-message callback at once.
TEST_F(TokenLoop, ErrorsJoinedLatestFirstAndInfoDelivered) {
  const TBytes stream = Message(TDS_TOKEN_INFO, 5701, 10, u"context changed", 3) +
                        Message(TDS_TOKEN_ERROR, 208, 14, u"A", 7) + Message(TDS_TOKEN_ERROR, 207, 16, u"B", 9) +
                        Done(0x02, 0xC1, 0);
  Start(TResponder{{stream}, {}});
  int errorsCalls = 0;
  auto onErrors = connector_->Protocol().OnErrors;
  connector_->Protocol().OnErrors = [&](const std::vector<TTDSMessageInfo>& e, TObject* s) {
    ++errorsCalls;
    onErrors(e, s);
  };
  try {
    RunAll();
    FAIL() << "no error raised";
  } catch (const ETDSError& e) {
    EXPECT_EQ(e.Message(), u"B\r\nA");
    EXPECT_EQ(e.ErrorCode(), 208);
    EXPECT_EQ(e.SeverityClass(), 14);
    EXPECT_EQ(e.LineNumber(), 7);
    EXPECT_EQ(e.ServerName(), u"srv");
  }
  EXPECT_EQ(errorsCalls, 1);
  EXPECT_EQ(infos_, std::vector<std::string>{"context changed"});
  ExpectAsTedious(stream);
}

// A cancel: the rest of the response, rows included, is read inside the loop, and the
// acknowledging DONE arrives as a message of its own.
TEST_F(TokenLoop, AttentionAcknowledgedInItsOwnMessage) {
  const TBytes stream = IntColumns(1) + IntRow({1}) + IntRow({2}) + IntRow({3}) + Done(0x10, 0xC1, 3);
  const TBytes ack = Done(TDS_DONE_ATTN, 0, 0);
  Start(TResponder{{stream}, ack});
  ctx_->ExecuteBatch(false);
  ctx_->BeginResponse();
  ASSERT_TRUE(ctx_->RowTokenCurrent());
  ctx_->SendAttention();
  ctx_->SendAttention();  // one outstanding at a time: the peer expects exactly one
  ctx_->ProcessTokens();
  EXPECT_FALSE(ctx_->AttentionSent());
  EXPECT_TRUE(ctx_->DoneStatus() & TDS_DONE_ATTN);
  EXPECT_TRUE(ctx_->LastPacket());
  EXPECT_FALSE(ctx_->Reader().HasData());
  EXPECT_EQ(ctx_->LastReceivedType(), TDS_TABULAR_RESULT);
  ASSERT_EQ(ctx_->log.size(), 3u);
  EXPECT_EQ(ctx_->log.back(), "DONE more=0 attn=1 count=- cmd=0");
}

// Type information a column may not carry.
TEST_F(TokenLoop, IntNOfLengthThreeIsRefused) {
  Start(TResponder{{IntColumns(1, 3) + Done(0x00)}, {}});
  ctx_->ExecuteBatch(false);
  try {
    ctx_->BeginResponse();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Unacceptable length 3");
  }
}

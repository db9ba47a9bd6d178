#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "TdsTestPeer.h"
#include "../PeerTestUtil.h"

// What FreeTDS tsql and tedious sent to the test server for one SQL batch of
// about 140 KB with a packet size of 512 (recorded by the CTest fixture
// tdsserver.record_batches into KVOR_TDS_RECORDINGS): PRELOGIN, LOGIN7, then
// the client's requests, the large batch last.

namespace {

struct TRecordedClient {
  const char* name;
  // tedious numbers the packets of a message from 1, wrapping at 256; FreeTDS
  // puts 0 into its login packets and 1 into every later packet (servers do
  // not check the number).
  bool countsPacketIds;
};

struct TRecordedPacket {
  uint8_t type;
  uint8_t id;
  int length;  // header included
};
using TRecordedMessage = std::vector<TRecordedPacket>;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
}

// The messages of a stream, cut by walking its packet headers.
std::vector<TRecordedMessage> CutMessages(const TBytes& stream) {
  std::vector<TRecordedMessage> messages(1);
  size_t pos = 0;
  while (pos + TDSHeaderSize <= stream.size()) {
    const int length = stream[pos + 2] << 8 | stream[pos + 3];
    if (length < TDSHeaderSize || pos + size_t(length) > stream.size()) break;
    messages.back().push_back({stream[pos], stream[pos + 6], length});
    if (stream[pos + 1] & 1) messages.emplace_back();
    pos += size_t(length);
  }
  EXPECT_EQ(pos, stream.size()) << "a packet header is cut or runs past the recording";
  EXPECT_TRUE(messages.back().empty()) << "the last message has no end-of-message packet";
  messages.pop_back();
  return messages;
}

// Where two texts first differ, for a readable failure on 70000 characters.
std::string FirstDifference(const String& got, const String& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "lengths " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
         ", first difference at code unit " + std::to_string(i);
}

void CheckRecordedBatch(const TRecordedClient& client) {
  const std::string base = std::string(KVOR_TDS_RECORDINGS) + "/" + client.name;
  const std::string recording = ReadFile(base + ".tds");
  const std::string sql = ReadFile(base + ".sql");
  if (recording.empty() || sql.empty())
    KVOR_PEER_MISSING() << "no recording of " << client.name << " in " << KVOR_TDS_RECORDINGS
                 << " (the CTest fixture tdsserver.record_batches makes it when the client is installed)";
  const TBytes stream(recording.begin(), recording.end());
  const String expected = Utf8ToString(sql);

  const std::vector<TRecordedMessage> messages = CutMessages(stream);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0][0].type, TDS_PRELOGIN);
  EXPECT_EQ(messages[1][0].type, TDS_LOGIN7);
  ASSERT_EQ(messages.back()[0].type, TDS_SQL_BATCH);
  ASSERT_GT(messages.back().size(), 256u) << "the batch is meant to wrap the packet id";
  for (size_t m = 0; m < messages.size(); ++m)
    for (size_t i = 0; i < messages[m].size(); ++i) {
      const TRecordedPacket& packet = messages[m][i];
      SCOPED_TRACE("message " + std::to_string(m) + " packet " + std::to_string(i));
      EXPECT_EQ(packet.type, messages[m][0].type);
      if (m >= 2) {
        EXPECT_LE(packet.length, 512);
      }
      if (client.countsPacketIds || (m >= 2 && i == 0)) {
        EXPECT_EQ(packet.id, uint8_t(i + 1));
      }
    }

  TLoopbackPeer peer([&](TKXVioTcp& conn) {
    TLoopbackPeer::Send(conn, stream);
    TLoopbackPeer::ReadAll(conn);
  });
  TTestProtocol p;
  p.SetPacketSize(512);
  p.ConnectTo(peer.Port());
  TTestContext ctx(&p);
  String batch;
  for (size_t m = 0; m < messages.size(); ++m) {
    SCOPED_TRACE("message " + std::to_string(m));
    p.SetLoginComplete(m >= 2);  // from here on a packet above 512 bytes is refused
    ctx.ExpectResponse();
    ctx.Reader().ReadRemaining();
    int64_t payload = 0;
    for (const TRecordedPacket& packet : messages[m]) payload += packet.length - TDSHeaderSize;
    ASSERT_EQ(ctx.Reader().GetReceivedSize(), payload);
    if (messages[m][0].type != TDS_SQL_BATCH) continue;
    // ALL_HEADERS (its total length counts itself), then the text in UTF-16
    const int64_t headers = ctx.Reader().ReadUInt32();
    ASSERT_GE(headers, 4);
    ASSERT_LE(headers, payload);
    ASSERT_EQ((payload - headers) % 2, 0);
    ctx.Reader().Skip(headers - 4);
    batch = ctx.Reader().ReadString(int((payload - headers) / 2), false);
    EXPECT_EQ(ctx.Reader().GetPosition(), payload);
  }
  EXPECT_TRUE(batch == expected) << FirstDifference(batch, expected);
  p.Disconnect();
}

}  // namespace

TEST(TTDSRecordedBatch, FreeTdsTsqlAtPacketSize512) { CheckRecordedBatch({"tsql", false}); }
TEST(TTDSRecordedBatch, TediousAtPacketSize512) { CheckRecordedBatch({"tedious", true}); }

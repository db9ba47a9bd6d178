#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include "TdsTestPeer.h"

namespace {

// Sends a one-packet request, receives the first packet in the foreground and
// hands the rest of the response to the background thread, as a command does.
void BeginResponse(TTestProtocol& p, TTestContext& ctx) {
  TTDSPacketWriter w;
  w.Skip(8);
  w.WriteUInt32(0x12345678);
  ctx.ExpectResponse();
  p.WriteMessage(TDS_SQL_BATCH, 0, w);
  ctx.Reader().WaitForData();
  if (!ctx.LastPacket()) p.BackgroundReader().Start(ctx.Reader());
}

TBytes ReadPayload(TTDSPacketReader& reader, size_t n) {
  TBytes got(n);
  reader.ReadBuffer(got.data(), int64_t(n));
  return got;
}

// Waits for a 12-byte request and answers it packet by packet; false when the
// client has gone.
bool Respond(TKXVioTcp& conn, const TBytes& r, int gapUs) {
  if (TLoopbackPeer::ReadAll(conn, 12).size() < 12) return false;
  for (size_t pos = 0; pos < r.size(); pos += 512) {
    const int n = int(std::min(r.size() - pos, size_t(512)));
    if (conn.Write(r.data(), int(pos), n) != n) return false;
    if (gapUs) usleep(useconds_t(gapUs));
  }
  return true;
}

// Answers each 12-byte request with the next response.
TLoopbackPeer::TScript Responder(std::vector<TBytes> responses, int gapUs = 0) {
  return [responses = std::move(responses), gapUs](TKXVioTcp& conn) {
    for (const TBytes& r : responses)
      if (!Respond(conn, r, gapUs)) return;
    TLoopbackPeer::ReadAll(conn);
  };
}

}  // namespace

// Thousands of responses of several packets, received by the thread while the
// foreground reads them, each checked byte for byte.
TEST(TTDSBackgroundReaderThreads, SoakOfThousandsOfResponses) {
  const int count = 2000;
  std::vector<TBytes> payloads, responses;
  for (int i = 0; i < count; ++i) {
    payloads.push_back(PatternBytes(size_t(1 + (i * 977) % 5000), unsigned(i)));
    responses.push_back(MakeMessage(payloads.back(), 512));
  }
  TLoopbackPeer peer(Responder(responses));
  TTestProtocol p;
  p.SetPacketSize(512);
  p.ConnectTo(peer.Port());
  TTestContext ctx(&p);
  for (int i = 0; i < count; ++i) {
    BeginResponse(p, ctx);
    ASSERT_EQ(ReadPayload(ctx.Reader(), payloads[size_t(i)].size()), payloads[size_t(i)]) << "response " << i;
    EXPECT_FALSE(ctx.Reader().HasData());
    if (i % 97 == 0) {
      EXPECT_THROW(ctx.Reader().ReadByte(), Exception) << "past the end";
    }
  }
  EXPECT_TRUE(p.IsFree());
  p.Disconnect();
  peer.Join();
}

// The server closes in the middle of a response while the thread receives it:
// the failure reaches the application's thread, once.
TEST(TTDSBackgroundReaderThreads, ThreadFailureSurfacesInTheForeground) {
  const TBytes payload = PatternBytes(5000);
  const TBytes wire = MakeMessage(payload, 512);
  TLoopbackPeer peer([&](TKXVioTcp& conn) {
    TLoopbackPeer::ReadAll(conn, 12);
    TLoopbackPeer::Send(conn, TBytes(wire.begin(), wire.begin() + 2000));
    usleep(20000);
    conn.Close();
  });
  TTestProtocol p;
  p.SetPacketSize(512);
  p.ConnectTo(peer.Port());
  TTestContext ctx(&p);
  BeginResponse(p, ctx);
  try {
    ReadPayload(ctx.Reader(), payload.size());
    FAIL();
  } catch (const SocketException& e) {
    EXPECT_EQ(e.Message(), u"Connection has been gracefully closed by server");
    EXPECT_EQ(e.ErrorCode(), -1);
  }
  EXPECT_NO_THROW(p.BackgroundReader().CheckError());
  EXPECT_FALSE(p.IsFree());
}

// ReadRemaining takes the receiving back from the thread; Finish does so for
// whatever response the thread is receiving.
TEST(TTDSBackgroundReaderThreads, ReadRemainingAndFinishTakeTheResponseBack) {
  const TBytes payload = PatternBytes(20000);
  TLoopbackPeer peer(Responder({MakeMessage(payload, 512), MakeMessage(payload, 512)}, 100));
  TTestProtocol p;
  p.SetPacketSize(512);
  p.ConnectTo(peer.Port());
  TTestContext ctx(&p);
  BeginResponse(p, ctx);
  ctx.Reader().ReadRemaining();
  EXPECT_TRUE(ctx.LastPacket());
  EXPECT_EQ(ctx.Reader().GetReceivedSize(), int64_t(payload.size()));
  EXPECT_EQ(ReadPayload(ctx.Reader(), payload.size()), payload);

  BeginResponse(p, ctx);
  p.FinishBackgroundRead();
  EXPECT_TRUE(p.IsFree());
  EXPECT_EQ(ReadPayload(ctx.Reader(), payload.size()), payload);
  p.Disconnect();
}

// Clearing a reader whose response is still arriving keeps the stream whole;
// freeing it detaches the thread first. The second response has no end until
// its context is freed, so the thread is in the middle of it however long the
// foreground takes to get there.
TEST(TTDSBackgroundReaderThreads, ClearOrFreeWhileTheThreadReceives) {
  const TBytes payload = PatternBytes(30000);
  std::atomic<bool> freed{false};
  TLoopbackPeer peer([&](TKXVioTcp& conn) {
    if (!Respond(conn, MakeMessage(payload, 512), 300) || TLoopbackPeer::ReadAll(conn, 12).size() < 12) return;
    for (uint8_t id = 1; !freed; ++id) {
      const TBytes packet = MakePacket(4, 0, PatternBytes(504), id);
      if (conn.Write(packet.data(), 0, int(packet.size())) != int(packet.size())) return;
      usleep(300);  // pacing only: the thread receives packet by packet
    }
    TLoopbackPeer::ReadAll(conn);
  });
  TTestProtocol p;
  p.SetPacketSize(512);
  p.ConnectTo(peer.Port());
  {
    TTestContext ctx(&p);
    BeginResponse(p, ctx);
    const TBytes head = ReadPayload(ctx.Reader(), 504);
    if (!ctx.Reader().HasData()) ctx.Reader().Clear();  // as between results; the thread still writes
    TBytes all = head;
    const TBytes rest = ReadPayload(ctx.Reader(), payload.size() - 504);
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, payload);
  }
  {
    auto ctx = std::make_unique<TTestContext>(&p);
    BeginResponse(p, *ctx);
    ctx.reset();  // the thread is in the middle of the response
    freed = true;
    EXPECT_FALSE(p.IsFree());
  }
  p.Disconnect();
  peer.Join();
}

// Freeing the protocol while its thread waits on a silent server ends at once.
TEST(TTDSBackgroundReaderThreads, FreeingTheProtocolWakesABlockedThread) {
  const TBytes wire = MakeMessage(PatternBytes(2000), 512);
  std::atomic<bool> done{false};
  TLoopbackPeer peer([&](TKXVioTcp& conn) {
    TLoopbackPeer::ReadAll(conn, 12);
    TLoopbackPeer::Send(conn, TBytes(wire.begin(), wire.begin() + 512));
    TLoopbackPeer::ReadAll(conn);  // until the client closes
    done = true;
  });
  auto p = std::make_unique<TTestProtocol>();
  p->SetPacketSize(512);
  p->ConnectTo(peer.Port());
  TTestContext ctx(p.get());
  BeginResponse(*p, ctx);
  usleep(20000);
  p.reset();
  peer.Join();
  EXPECT_TRUE(done);
}

/*
 * Runs the packet layer of the protocol against peer threads on loopback sockets, or against a
 * fake session multiplexer. Requests are built in a packet writer, cut into packets by
 * WriteMessage, and compared with the bytes the peer collected. In the other direction a peer
 * sends hand-made packets, complete, cut short or with odd lengths, and the tests check what the
 * reader returns or which exception it raises. The last test runs several threads on one protocol
 * to check how deadlines and their handlers interact.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "TdsCapture.h"
#include "TdsTestPeer.h"

namespace {

// The fields are ints so that a failed comparison prints numbers, as a uint8_t would print as a
// character.
struct TPacketHeader {
  int type, status, length, spid, id, window;
};

// Walks the stream header by header and appends what follows each header to payload. It relies on
// each length being at least 8 and staying inside wire.
std::vector<TPacketHeader> SplitPackets(const TBytes& wire, TBytes& payload) {
  std::vector<TPacketHeader> out;
  size_t pos = 0;
  while (pos + 8 <= wire.size()) {
    // The length has its high byte first: bytes 2 and 0 give 2 << 8 | 0 = 512, header included.
    TPacketHeader h{wire[pos], wire[pos + 1], wire[pos + 2] << 8 | wire[pos + 3], wire[pos + 4] << 8 | wire[pos + 5],
                    wire[pos + 6], wire[pos + 7]};
    payload.insert(payload.end(), wire.begin() + long(pos) + 8, wire.begin() + long(pos) + h.length);
    out.push_back(h);
    pos += size_t(h.length);
  }
  // Fewer than 8 stray bytes end the loop quietly, so this check is what reports them.
  EXPECT_EQ(pos, wire.size());
  return out;
}

void FillMessage(TTDSPacketWriter& w, const TBytes& payload) {
  w.Clear();
  // Leaves eight bytes, the size of a packet header, in front of the payload.
  w.Skip(8);
  w.WriteBytes(payload.data(), int64_t(payload.size()));
}

// UTF-16 text of the given byte length (a trailing odd byte is a space).
TBytes SqlText(size_t bytes) {
  TBytes b;
  const std::string sql = "SELECT name FROM sys.objects WHERE 1 = 1 ";
  for (size_t i = 0; b.size() < bytes; ++i) {
    b.push_back(uint8_t(sql[i % sql.size()]));
    // The zero high byte is added only while there is room, so an odd size is met exactly and ends
    // on a low byte.
    if (b.size() < bytes) b.push_back(0);
  }
  return b;
}

// Stands in for the session layer. It records what is sent per session, and with fail set both
// directions throw a plain Exception, which the protocol has to turn into a SocketException.
class TFakeSmp : public TSmpSessionIO {
 public:
  void Send(int sid, const uint8_t* buffer, int offset, int count) override {
    if (fail) throw Exception(u"Write error");
    sent.push_back({sid, TBytes(buffer + offset, buffer + offset + count)});
  }
  int Receive(int, uint8_t*, int, int) override {
    if (fail) throw Exception(u"Read error");
    // Zero bytes received stands for a session closed by the peer.
    return 0;
  }
  bool fail = false;
  std::vector<std::pair<int, TBytes>> sent;
};

}  // namespace

// Framing of messages at the edges of a packet: checked on the bytes the peer
// received and by tshark's TDS dissector on a loopback capture.
TEST(TTDSProtocol, WriteMessageFramingOnTheWire) {
  // A packet of 512 bytes carries 504 bytes of payload after its header.
  const int size = 512, room = size - 8;
  struct TCase {
    size_t payload;
    int packets;
    uint8_t type;
  };
  // An empty message is what an ATTENTION is.
  const TCase cases[] = {{size_t(room), 1, TDS_SQL_BATCH},
                         {size_t(room + 1), 2, TDS_SQL_BATCH},
                         {0, 1, TDS_ATTENTION},
                         {size_t(room) * 300 + 17, 301, TDS_SQL_BATCH}};
  TBytes wire;
  // The peer's thread fills wire, so it may be read only after Join.
  TLoopbackPeer peer([&](TKXVioTcp& conn) { wire = TLoopbackPeer::ReadAll(conn); });
  TCapture capture(peer.Port());
  {
    // The protocol lives in this inner scope so that its connection is gone before Join waits for
    // the peer to finish reading.
    TTestProtocol p;
    p.SetPacketSize(size);
    p.ConnectTo(peer.Port());
    TTDSPacketWriter w;
    for (const TCase& c : cases) {
      FillMessage(w, SqlText(c.payload));
      p.WriteMessage(c.type, 0, w);
      EXPECT_FALSE(p.ResponseComplete());
    }
  }
  peer.Join();

  TBytes payload;
  const std::vector<TPacketHeader> headers = SplitPackets(wire, payload);
  // Runs on over the packets of all messages, while i restarts with each message as the packet
  // number does.
  size_t at = 0;
  TBytes expected;
  for (const TCase& c : cases) {
    const TBytes text = SqlText(c.payload);
    expected.insert(expected.end(), text.begin(), text.end());
    for (int i = 0; i < c.packets; ++i, ++at) {
      ASSERT_LT(at, headers.size());
      const TPacketHeader& h = headers[at];
      const bool last = i == c.packets - 1;
      EXPECT_EQ(h.type, c.type);
      EXPECT_EQ(h.status, last ? 1 : 0);
      // The last packet holds what is left: for 505 bytes and i = 1 that is 505 - 504 + 8 = 9.
      EXPECT_EQ(h.length, last ? int(c.payload - size_t(i) * room) + 8 : size);
      // Numbers start at 1 and wrap in one byte, so the packet with i = 255 carries 0 and the next
      // one 1.
      EXPECT_EQ(h.id, (i + 1) % 256) << "packet " << i;
      EXPECT_EQ(h.spid | h.window, 0);
    }
  }
  EXPECT_EQ(at, headers.size());
  EXPECT_EQ(payload, expected);

  // The checks on the received bytes have run by now. Only the comparison with the dissector is
  // skipped.
  if (!capture.Ready()) GTEST_SKIP() << "capturing on the loopback interface is not permitted here";
  capture.Stop();
  const std::string decoded = capture.Decode("-e tds.type -e tds.status -e tds.length -e tds.packet_number");
  // One line per TCP segment, its TDS packets' values aggregated per field.
  std::vector<std::string> got;
  std::stringstream lines(decoded);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::vector<std::string>> fields;
    std::stringstream fs(line);
    std::string field;
    // Fields are separated by semicolons and the values of several packets by commas. The line
    // "1,1;0x00,0x01;512,9;1,2" becomes the entries "1,0x00,512,1" and "1,0x01,9,2".
    while (std::getline(fs, field, ';')) {
      fields.emplace_back();
      std::stringstream vs(field);
      std::string v;
      while (std::getline(vs, v, ',')) fields.back().push_back(v);
    }
    ASSERT_EQ(fields.size(), 4u) << line;
    for (size_t k = 0; k < fields[0].size(); ++k)
      got.push_back(fields[0][k] + "," + fields[1][k] + "," + fields[2][k] + "," + fields[3][k]);
  }
  // Has to stop the test on a mismatch, because the loop below indexes got by the header count.
  ASSERT_EQ(got.size(), headers.size()) << decoded;
  for (size_t i = 0; i < headers.size(); ++i) {
    const TPacketHeader& h = headers[i];
    EXPECT_EQ(got[i], std::to_string(h.type) + "," + std::string(h.status ? "0x01" : "0x00") + "," + std::to_string(h.length) + "," +
                          std::to_string(h.id))
        << "packet " << i;
  }
  EXPECT_EQ(capture.Decode("-e _ws.malformed -e _ws.expert.message | grep -i malformed"), "");
}

TEST(TTDSProtocol, PacketSizeAcceptsOnly512To32767) {
  TTestProtocol p;
  for (int bad : {-1, 0, 7, 8, 9, 511, 32768, 65536}) {
    try {
      p.SetPacketSize(bad);
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), Format(u"Invalid packet size %d", {bad}));
    }
  }
  // The refused sizes have left the initial value in place.
  EXPECT_EQ(p.PacketSize(), 4096);
  for (int good : {512, 4096, 16384, 32767}) {
    p.SetPacketSize(good);
    EXPECT_EQ(p.PacketSize(), good);
  }
}

TEST(TTDSProtocol, VersionWordsAndCodePage) {
  TTestProtocol p;
  // Each word maps to one double word and back when set by word.
  const std::pair<uint16_t, uint32_t> versions[] = {{0x0500, 0x05000000}, {0x0700, 0x70000000},
                                                    {0x0701, 0x71000001}, {0x0702, 0x72090002},
                                                    {0x0703, 0x730A0003}, {0x0704, 0x74000004}};
  for (auto [word, dword] : versions) {
    p.SetVersion(word);
    EXPECT_EQ(p.TdsVersion(), dword);
    EXPECT_EQ(p.GetVersion(), word);
  }
  p.SetVersion(7, 2);
  EXPECT_EQ(p.TdsVersion(), 0x72090002u);
  // A double word other than the one SetVersion stores can still map to the same word: 730B0003
  // gives 0703 like 730A0003.
  p.SetTdsVersion(0x730B0003);
  EXPECT_EQ(p.GetVersion(), 0x0703);
  // Setting an unknown double word succeeds and the error comes when the word is asked for.
  // SetVersion instead refuses an unknown word at once.
  p.SetTdsVersion(0x74000005);
  try {
    p.GetVersion();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Unknown protocol version 74000005");
  }
  try {
    p.SetVersion(0x0705);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Unknown protocol version 705");
  }

  // Zero and negative code pages are kept as given, but the encoding falls back to 1252.
  for (int cp : {0, -5}) {
    p.SetCodePage(cp);
    EXPECT_EQ(p.GetCodePage(), cp);
    EXPECT_EQ(p.GetEncoding().CodePage(), 1252);
  }
  p.SetCodePage(1251);
  EXPECT_EQ(p.GetEncoding().CodePage(), 1251);
}

// Header checks on reading, and the 4096-byte bound before the end of login.
TEST(TTDSProtocol, ReadPacketHeaderChecksTheLength) {
  struct TCase {
    int length;
    int packetSize;
    bool loggedIn;
    bool ok;
  };
  // After login the limit is the packet size. Before it, the limit is the larger of 4096 and the
  // packet size, so 4097 fails with size 512 while 8192 passes with size 8192. A length of 7 is
  // shorter than the header itself and gets the same message.
  const TCase cases[] = {
      {8, 512, true, true},       {7, 512, true, false},        {512, 512, true, true},
      {513, 512, true, false},    {4096, 512, false, true},     {4097, 512, false, false},
      {4096, 512, true, false},   {8192, 8192, false, true},    {8193, 8192, false, false},
  };
  for (const TCase& c : cases) {
    // Only the header is sent, whatever length it claims, since the test reads no payload. For 513
    // the length bytes are 2 and 1, and the status byte 1 marks the end of the message.
    TBytes packet{4, 1, uint8_t(c.length >> 8), uint8_t(c.length), 0, 0, 1, 0};
    TLoopbackPeer peer([&](TKXVioTcp& conn) {
      TLoopbackPeer::Send(conn, packet);
      TLoopbackPeer::ReadAll(conn);
    });
    TTestProtocol p;
    p.SetPacketSize(c.packetSize);
    p.ConnectTo(peer.Port());
    p.SetLoginComplete(c.loggedIn);
    TTDSPacketWriter w;
    FillMessage(w, {});
    // Writing a request marks the response as outstanding, which gives the later checks of
    // ResponseComplete their meaning.
    p.WriteMessage(TDS_SQL_BATCH, 0, w);
    uint8_t type = 0;
    int length = -1;
    bool eom = false;
    if (c.ok) {
      p.ReadPacketHeader(type, length, eom);
      EXPECT_EQ(length, c.length - 8);
      // With length 512 the end of message is flagged too, but 504 payload bytes are still to be
      // read, so the response is not complete yet.
      EXPECT_EQ(p.ResponseComplete(), c.length == 8) << "an empty packet with end of message completes the response";
    } else {
      try {
        p.ReadPacketHeader(type, length, eom);
        ADD_FAILURE() << c.length;
      } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), u"Packet size exceeds max packet length");
      }
      EXPECT_FALSE(p.ResponseComplete());
    }
    p.Disconnect();
  }
}

// The peer closes inside a header, inside a payload, or resets the connection.
TEST(TTDSProtocol, PeerClosingMidPacketRaisesSocketException) {
  struct TCase {
    const char* name;
    TBytes sent;
  };
  // The third case announces 20 bytes, which is 12 of payload, and delivers 3. The read below asks
  // for exactly those 12.
  const TCase cases[] = {
      {"nothing", {}},
      {"mid-header", {4, 1, 0}},
      {"mid-payload", {4, 1, 0, 20, 0, 0, 1, 0, 1, 2, 3}},
  };
  for (const TCase& c : cases) {
    TLoopbackPeer peer([&](TKXVioTcp& conn) {
      if (!c.sent.empty()) TLoopbackPeer::Send(conn, c.sent);
      conn.Close();
    });
    TTestProtocol p;
    p.ConnectTo(peer.Port());
    TTestContext ctx(&p);
    ctx.ExpectResponse();
    try {
      // The temporary buffer lives until the end of the full expression, so it outlasts the call.
      ctx.Reader().ReadBuffer(TBytes(12).data(), 12);
      ADD_FAILURE() << c.name;
    } catch (const SocketException& e) {
      EXPECT_EQ(e.Message(), u"Connection has been gracefully closed by server") << c.name;
      EXPECT_EQ(e.ErrorCode(), -1);
    }
  }
}

// A peer that sends its response one byte per write is read as the same stream.
TEST(TTDSProtocol, DribblingPeerIsReassembled) {
  const TBytes payload = PatternBytes(3000);
  // At 504 payload bytes a packet, 3000 bytes take six packets, so the single-byte writes split
  // headers as well as payloads.
  const TBytes wire = MakeMessage(payload, 512);
  TLoopbackPeer peer([&](TKXVioTcp& conn) {
    for (size_t i = 0; i < wire.size(); ++i) {
      TLoopbackPeer::Send(conn, TBytes{wire[i]});
      // The short pauses make it likely that the reader finds only part of a packet and has to
      // wait for more.
      if (i % 64 == 0) usleep(200);
    }
    TLoopbackPeer::ReadAll(conn);
  });
  TTestProtocol p;
  p.SetPacketSize(512);
  p.ConnectTo(peer.Port());
  TTestContext ctx(&p);
  ctx.ExpectResponse();
  TBytes got(payload.size());
  ctx.Reader().ReadBuffer(got.data(), int64_t(got.size()));
  EXPECT_EQ(got, payload);
  EXPECT_TRUE(ctx.LastPacket());
  EXPECT_TRUE(p.ResponseComplete());
  // With the last packet consumed, a further read raises instead of waiting on the open
  // connection.
  EXPECT_THROW(ctx.Reader().ReadByte(), Exception);
}

TEST(TTDSProtocol, SmpSessionsCarryPacketsAndTheirFailuresBecomeSocketExceptions) {
  TTestProtocol p;
  p.SetPacketSize(512);
  auto smp = std::make_unique<TFakeSmp>();
  // The reference is taken before ownership moves to the protocol, and stays valid while the
  // protocol keeps the object.
  TFakeSmp& fake = *smp;
  p.SetSmpMultiplexer(std::move(smp));
  TTDSPacketWriter w;
  FillMessage(w, PatternBytes(600));
  p.WriteMessage(TDS_RPC, 0, w, 3);
  ASSERT_EQ(fake.sent.size(), 2u);
  EXPECT_EQ(fake.sent[0].first, 3);
  EXPECT_EQ(fake.sent[0].second.size(), 512u);
  // The first packet took 504 of the 600 bytes, so 96 remain and the second packet is 104 bytes
  // long. Byte 6 of its header is the packet number.
  EXPECT_EQ(fake.sent[1].second.size(), 600u - 504 + 8);
  EXPECT_EQ(fake.sent[1].second[6], 2);

  uint8_t buf[8];
  // A receive of zero bytes and a receive that throws must look the same to the caller.
  for (bool fail : {false, true}) {
    fake.fail = fail;
    try {
      p.ReadRaw(buf, 0, 8, 3);
      ADD_FAILURE();
    } catch (const SocketException& e) {
      EXPECT_EQ(e.Message(), u"Connection has been gracefully closed by server");
      EXPECT_EQ(e.ErrorCode(), -1);
    }
  }
  FillMessage(w, {});
  // The fake still fails from the last pass of the loop, so even an empty message, which is one
  // packet, raises.
  EXPECT_THROW(p.WriteMessage(TDS_RPC, 0, w, 3), SocketException);
  // Without a session the transport is used, and there is none.
  try {
    p.ReadRaw(buf, 0, 8);
    FAIL();
  } catch (const SocketException& e) {
    EXPECT_EQ(e.Message(), u"Socket not connected");
  }
}

TEST(TTDSProtocol, DestructorSwallowsAFailingDisconnect) {
  class TFailingProtocol : public TTestProtocol {
   public:
    // Shutdown has to be called from this destructor: once the base destructor runs, a virtual
    // call no longer reaches the override of Disconnect below.
    ~TFailingProtocol() override { Shutdown(); }
    void Disconnect() override { throw SocketException(u"shutdown failed", 5); }
  };
  EXPECT_NO_THROW({ auto p = std::make_unique<TFailingProtocol>(); });
}

TEST(TTDSProtocol, ConnectNeedsTheErrorCallbacks) {
  TTestProtocol p;
  p.CreateTransport(u"127.0.0.1", 1, ivIPv4);
  EXPECT_THROW(p.Connect(TTDSLoginInfo{}, false, nullptr, nullptr, nullptr), EAssertionFailed);
}

// A deadline's handler runs outside the deadline lock: while the first owner's handler is
// held (an ATTENTION waiting for the server's window, say), a second owner's deadline still
// fires on another reading thread, and clearing the first owner's deadline waits until its
// handler has returned (the handler may use its owner).
TEST(TTDSProtocolDeadlineThreads, HeldHandlerLeavesOtherDeadlinesRunning) {
  using namespace std::chrono_literals;
  // Makes the wait for data or a deadline callable from the test without a request or a packet.
  class TReadingProtocol : public TTestProtocol {
   public:
    void Await() { AwaitDeadline(RequireTransport()); }
  };
  constexpr auto bound = 10s;  // far beyond the 2 s the second deadline needs
  TLoopbackPeer peer([](TKXVioTcp& conn) { TLoopbackPeer::ReadAll(conn); });  // silent
  TReadingProtocol p;
  p.ConnectTo(peer.Port());
  // Only the addresses matter. They identify the owners of the two deadlines.
  const int first = 0, second = 0;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  p.SetDeadline(&first, 1, u"first expired", [&] {
    // A promise can be set once, so a second run of this handler would throw.
    entered.set_value();
    // The wait is bounded, so a failing test ends instead of hanging.
    released.wait_for(bound * 2);
    return 0;
  });
  p.SetDeadline(&second, 2, u"second expired");
  auto await = [&p] {
    try {
      p.Await();
    } catch (const SocketException& e) {
      EXPECT_EQ(e.ErrorCode(), ETIMEDOUT);
      return e.Message();
    }
    return String(u"no time-out");
  };
  std::future<String> firstRead = std::async(std::launch::async, await);
  // The second reader starts only once the first is known to be inside its handler. Otherwise
  // either thread could pick up the first deadline.
  ASSERT_EQ(entered.get_future().wait_for(bound), std::future_status::ready);
  std::future<String> secondRead = std::async(std::launch::async, await);
  std::atomic<bool> cleared{false};
  std::thread clearer([&] {
    p.ClearDeadline(&first);
    // Set after ClearDeadline has returned, so it shows whether that call is still waiting.
    cleared = true;
  });
  const bool secondFired = secondRead.wait_for(bound) == std::future_status::ready;
  EXPECT_TRUE(secondFired) << "the second deadline waited for the first one's handler";
  EXPECT_FALSE(cleared) << "the deadline went while its handler ran";
  // Must come before the join, because the clearer waits for the handler and the handler waits for
  // this.
  release.set_value();
  clearer.join();
  EXPECT_TRUE(cleared);
  // The first reader still gets its time-out message although the deadline was being cleared
  // meanwhile.
  EXPECT_EQ(firstRead.get(), u"first expired");
  EXPECT_EQ(secondRead.get(), u"second expired");
  EXPECT_FALSE(p.HasDeadline(&first));
}

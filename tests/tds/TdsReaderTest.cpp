/*
 * Tests the packet reader without a socket. An in-memory owner holds queued payloads and hands
 * them out when the reader asks for the next header and then for its data. The tests queue
 * packets, usually call WaitForData to receive the first one, and then read, peek or skip across
 * the edges of packets and of the reader's storage blocks. They check the values returned, the
 * position and received size, and how many headers were requested.
 */
#include <gtest/gtest.h>

#include <deque>

#include "tds/TdsNet.h"

namespace {

// Serves the payloads of queued packets without a connection.
class TMemoryOwner : public TTDSReaderOwner {
 public:
  TMemoryOwner() : reader(*this) {}

  // Queue the packets of a response in order and set eom on the last one, since the reader asks
  // for no header after it.
  void Queue(const TBytes& payload, bool eom) {
    packets_.push_back({payload, eom});
    // Marks the response as unfinished again, so that the reader will ask for the queued packet.
    SetLastPacket(false);
  }
  // Reports the payload length without a header size. The packet stays at the front of the queue
  // until ReadPacketData has handed out its last byte.
  void ReadPacketHeader(int& length, bool& eom) override {
    if (packets_.empty()) throw Exception(u"no packet queued");
    length = int(packets_.front().first.size());
    eom = packets_.front().second;
    pos_ = 0;
    ++headers;
    // An empty packet has no data to fetch, so nothing later would remove it.
    if (length == 0) packets_.pop_front();
  }
  // May be called several times for one packet, with pos_ keeping the place. The count must not
  // exceed what is left of the front packet.
  void ReadPacketData(uint8_t* dest, int count, bool) override {
    const TBytes& p = packets_.front().first;
    std::copy(p.begin() + pos_, p.begin() + pos_ + count, dest);
    pos_ += count;
    // Removing the packet has to be the last step, because p refers to the bytes inside it.
    if (pos_ == long(p.size())) packets_.pop_front();
  }
  TTDSProtocol* Protocol() const override { return nullptr; }

  int headers = 0;
  TTDSPacketReader reader;

 private:
  std::deque<std::pair<TBytes, bool>> packets_;
  long pos_ = 0;
};

TBytes Bytes(std::initializer_list<uint8_t> b) { return TBytes(b); }

}  // namespace

TEST(TTDSPacketReader, FullFirstBlockThenNextPacketStartsBlockOne) {
  TMemoryOwner o;
  o.Queue(TBytes(TTDSPacketReader::BlockPayload - 1, 0x11), false);
  o.Queue(Bytes({0x34, 0x12, 0x99}), true);  // the 16-bit value straddles blocks 0 and 1
  o.reader.WaitForData();
  o.reader.Skip(TTDSPacketReader::BlockPayload - 1);
  // Low byte first: 0x34 is the last byte of block 0 and 0x12 the first of block 1.
  EXPECT_EQ(o.reader.ReadUInt16(), 0x1234);
  EXPECT_EQ(o.reader.GetPosition(), TTDSPacketReader::BlockPayload + 1);
  EXPECT_EQ(o.reader.ReadByte(), 0x99);
  // Position and received size count payload across blocks: BlockPayload - 1 bytes from the first
  // packet plus 3 from the second.
  EXPECT_EQ(o.reader.GetReceivedSize(), TTDSPacketReader::BlockPayload + 2);
  EXPECT_FALSE(o.reader.HasData());

  // Here the first packet fills block 0 exactly, so the position rests on the block edge before
  // the second packet is fetched.
  TMemoryOwner exact;
  exact.Queue(TBytes(TTDSPacketReader::BlockPayload, 1), false);
  exact.Queue(Bytes({5}), true);
  exact.reader.WaitForData();
  exact.reader.Skip(TTDSPacketReader::BlockPayload);
  EXPECT_EQ(exact.reader.GetPosition(), TTDSPacketReader::BlockPayload);
  EXPECT_EQ(exact.reader.ReadByte(), 5);
  EXPECT_EQ(exact.reader.GetPosition(), TTDSPacketReader::BlockPayload + 1);
}

// Reading beyond a finished response raises instead of waiting for ever, also
// when the read started inside the data.
TEST(TTDSPacketReader, ReadingPastTheEndOfAResponseRaises) {
  // The read needs four bytes, so each of these lengths falls short.
  for (int have : {0, 1, 3}) {
    TMemoryOwner o;
    o.Queue(TBytes(size_t(have), 0xAB), true);
    o.reader.WaitForData();
    try {
      o.reader.ReadUInt32();
      ADD_FAILURE() << have;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), u"Unexpected end of TDS response");
    }
    EXPECT_EQ(o.headers, 1) << "nothing read after the last packet";
  }
  TMemoryOwner idle;  // nothing was ever sent
  EXPECT_THROW(idle.reader.ReadByte(), Exception);
  EXPECT_THROW(idle.reader.Skip(100000), Exception);
}

TEST(TTDSPacketReader, PeekReceivesTheNextPacketWithoutConsuming) {
  TMemoryOwner o;
  o.Queue(Bytes({1, 2}), false);
  o.Queue(Bytes({3, 4}), true);
  o.reader.WaitForData();
  EXPECT_EQ(o.reader.ReadUInt16(), 0x0201);
  EXPECT_EQ(o.reader.PeekByte(), 3);
  uint8_t ahead = 0;
  // Looks one byte past the cursor, which still stands on the 3.
  o.reader.PeekAt(&ahead, 1, 1);
  EXPECT_EQ(ahead, 4);
  EXPECT_EQ(o.reader.ReadByte(), 3);
  EXPECT_EQ(o.reader.ReadByte(), 4);
  // A peek that fails leaves the cursor where it was.
  EXPECT_THROW(o.reader.PeekAt(&ahead, 1, 5), Exception);
  EXPECT_EQ(o.reader.GetPosition(), 4);
}

TEST(TTDSPacketReader, StringsKeepEmbeddedZerosAndDropTrailingOnes) {
  struct TCase {
    TBytes wire;
    bool ansi;
    bool us;
    String expected;
  };
  // The length prefix counts characters: 4 means eight bytes of UTF-16, and a, 0, b, 0 loses just
  // its last zero. ReadUsVarChar takes a two-byte length, ReadBVarChar one byte. In the ANSI case
  // each character is a single byte.
  const TCase cases[] = {
      {{4, 'a', 0, 0, 0, 'b', 0, 0, 0}, false, false, String(u"a\0b", 3)},
      {{3, 0, 'a', 0, 'b', 0, 0, 0}, false, true, u"ab"},
      {{2, 0, 0, 0, 0, 0}, false, true, u""},
      {{0, 0}, false, true, u""},
      {{3, 'x', 0xE9, 'z'}, true, false, u"x\u00e9z"},
  };
  for (const TCase& c : cases) {
    TMemoryOwner o;
    o.Queue(c.wire, true);
    o.reader.WaitForData();
    EXPECT_EQ(c.us ? o.reader.ReadUsVarChar(c.ansi) : o.reader.ReadBVarChar(c.ansi), c.expected);
    // Dropped zeros are still consumed, so the next field would start at the right place.
    EXPECT_FALSE(o.reader.HasData());
  }
}

TEST(TTDSPacketReader, ScalarsAndByteFields) {
  TMemoryOwner o;
  // The bytes are little-endian: 15 CD 5B 07 is 0x075BCD15 = 123456789, and 00 00 C0 3F is
  // 0x3FC00000, the float 1.5.
  o.Queue(Bytes({0xFE, 0xEF, 0xBE, 0x15, 0xCD, 0x5B, 0x07, 0, 0, 0xC0, 0x3F}), false);
  o.Queue(Bytes({2, 0, 9, 8, 1, 7, 0, 0}), true);
  o.reader.WaitForData();
  EXPECT_EQ(o.reader.ReadInt8(), -2);
  EXPECT_EQ(o.reader.ReadUInt16(), 0xBEEF);
  EXPECT_EQ(o.reader.ReadInt32(), 123456789);
  EXPECT_EQ(o.reader.ReadSingle(), 1.5f);
  EXPECT_EQ(o.reader.ReadUsVarByte(), Bytes({9, 8}));
  EXPECT_EQ(o.reader.ReadBVarByte(), Bytes({7}));
  EXPECT_EQ(o.reader.ReadBVarByte(), TBytes());
  EXPECT_EQ(o.reader.ReadByte(), 0);
}

TEST(TTDSPacketReader, TokenEndSkipsTheRest) {
  TMemoryOwner o;
  o.Queue(Bytes({1, 2, 3, 4, 5, 6}), true);
  o.reader.WaitForData();
  o.reader.ReadByte();
  // The position is 1, so the token ends at 5. After one more byte the skip passes 3, 4 and 5.
  o.reader.SetTokenEnd(o.reader.GetPosition() + 4);
  o.reader.ReadByte();
  o.reader.SkipToTokenEnd();
  EXPECT_EQ(o.reader.ReadByte(), 6);
  o.reader.SkipToTokenEnd();  // no token end any more: nothing skipped
  EXPECT_FALSE(o.reader.HasData());
}

// Streaming a long response keeps only block 0, the current block and the
// blocks not consumed yet; Clear leaves one block.
TEST(TTDSPacketReader, ConsumedBlocksAreFreedAndClearLeavesOne) {
  TMemoryOwner o;
  const int packets = 40;
  // Each packet has its own fill value, so data from a wrong or reused block would show.
  for (int i = 0; i < packets; ++i) o.Queue(TBytes(32000, uint8_t(i)), i == packets - 1);
  o.reader.WaitForData();
  int maxBlocks = 0;
  for (int i = 0; i < packets; ++i) {
    TBytes got(32000);
    o.reader.ReadBuffer(got.data(), 32000);
    ASSERT_EQ(got, TBytes(32000, uint8_t(i)));
    maxBlocks = std::max(maxBlocks, o.reader.BlockCount());
  }
  EXPECT_LE(maxBlocks, 3);

  TMemoryOwner all;
  for (int i = 0; i < 10; ++i) all.Queue(TBytes(32000, 1), i == 9);
  // Receives the whole response without consuming it, so no block can be freed and they pile up.
  all.reader.ReadRemaining();
  EXPECT_EQ(all.reader.GetReceivedSize(), 320000);
  EXPECT_GT(all.reader.BlockCount(), 4);
  all.reader.Clear();
  EXPECT_EQ(all.reader.BlockCount(), 1);
  EXPECT_EQ(all.reader.GetReceivedSize(), 0);
  EXPECT_EQ(all.reader.GetPosition(), 0);
}

TEST(TTDSPacketReader, DiscardRemainingDropsTheRestOfTheResponse) {
  TMemoryOwner o;
  o.Queue(Bytes({1}), false);
  o.Queue(TBytes(5000, 2), false);
  o.Queue(TBytes(), true);
  o.reader.WaitForData();
  o.reader.DiscardRemaining();
  EXPECT_TRUE(o.LastPacket());
  EXPECT_EQ(o.headers, 3);
  // The 5000 discarded bytes are not added to the received size, though the reader went through
  // the three headers to reach the end of the message.
  EXPECT_EQ(o.reader.GetReceivedSize(), 1);
}

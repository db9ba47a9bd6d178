/*
 * Checks a receive buffer that stores written bytes in a chain of fixed-size blocks and gives them
 * back in order. Small block sizes make reads, peeks and searches cross block borders, and offsets
 * count from the current read position. The threaded tests pair a writing or closing thread with
 * one that blocks in WaitForData, which reports whether the requested number of bytes is there.
 */
#include "tls/TdsReceiveBuffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <thread>

#include "security/TdsSSLConsts.h"

namespace {

TBytes Pattern(int count, int seed = 0) {
  TBytes bytes(count);
  for (int i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + seed) % 251);
  return bytes;
}

}  // namespace

TEST(TQsReceiveBuffer, FullBlockStartsTheNextAndReadingFreesIt) {
  TQsReceiveBuffer buffer(18432);
  const TBytes data = Pattern(18432);
  // Fills the block to its last byte, the edge case where the next write needs a fresh block.
  buffer.Write(data.data(), 0, 18432);
  EXPECT_EQ(buffer.DataLength(), 18432);
  TBytes out(20000);
  EXPECT_EQ(buffer.Read(out.data(), 0, 20000), 18432);
  EXPECT_EQ(TBytes(out.begin(), out.begin() + 18432), data);
  EXPECT_EQ(buffer.DataLength(), 0);
  EXPECT_EQ(buffer.Read(out.data(), 0, 10), 0);
  // The new block starts at offset 0: the next write and read line up.
  buffer.Write(data.data(), 5, 3);
  EXPECT_EQ(buffer.PeekByte(0), data[5]);
  // Offsets apply to the caller's arrays: the write took data[5] to data[7], and this read puts
  // them into out[1] to out[3].
  EXPECT_EQ(buffer.Read(out.data(), 1, 3), 3);
  EXPECT_EQ(out[3], data[7]);
}

TEST(TQsReceiveBuffer, ReadsSkipsPeeksAndSearchesAcrossBlocks) {
  TQsReceiveBuffer buffer(8);
  const TBytes data = Pattern(30);
  buffer.Write(data.data(), 0, 13);
  buffer.Write(data.data(), 13, 17);
  // A null destination skips bytes: 3 of 30 are dropped, and later offsets count from data[3].
  EXPECT_EQ(buffer.Read(nullptr, 0, 3), 3);
  EXPECT_EQ(buffer.DataLength(), 27);
  // With blocks of 8, offset 4 is the last byte of the first block, 5 the first of the second, 12
  // the last of the second and 26 the last byte stored.
  for (int offset : {0, 4, 5, 12, 26}) EXPECT_EQ(buffer.PeekByte(offset), data[3 + offset]) << offset;
  for (int offset : {27, -1}) {
    try {
      buffer.PeekByte(offset);
      ADD_FAILURE() << offset;
    } catch (const EQsError& e) {
      EXPECT_EQ(e.ErrorCode(), seNotEnoughData);
      EXPECT_EQ(e.Message(), u"There is no enough data to read");
    }
  }
  // data[i] = 7i mod 251: byte 7*20 lies in the third block.
  EXPECT_EQ(buffer.IndexOfByte(140, 0), 17);
  EXPECT_EQ(buffer.IndexOfByte(140, 17), 17);
  EXPECT_EQ(buffer.IndexOfByte(140, 18), -1);
  EXPECT_EQ(buffer.IndexOfByte(1, 0), -1);
  TBytesStream stream;
  EXPECT_EQ(buffer.ReadToStream(stream), 27);
  EXPECT_EQ(stream.Bytes(), TBytes(data.begin() + 3, data.end()));
  EXPECT_EQ(buffer.DataLength(), 0);
  EXPECT_EQ(buffer.ReadToStream(stream), 0);
  buffer.Write(data.data(), 0, 20);
  buffer.Clear();
  EXPECT_EQ(buffer.DataLength(), 0);
  buffer.Write(data.data(), 0, 2);
  EXPECT_EQ(buffer.PeekByte(1), data[1]);
}

TEST(TQsReceiveBuffer, CallbackAndEventFollowEveryNonEmptyWrite) {
  TQsReceiveBuffer buffer(16);
  int calls = 0;
  buffer.SetOnDataReceived([&](TQsReceiveBuffer* sender) {
    EXPECT_EQ(sender, &buffer);
    ++calls;
  });
  const TBytes data = Pattern(40);
  buffer.Write(data.data(), 0, 0);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(buffer.WaitForData(1, 0));
  buffer.Write(data.data(), 0, 40);
  // The 40 bytes span three blocks of 16, yet the callback runs once per write, not per block.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(buffer.WaitForData(40, 0));
  // A failing callback leaves the bytes in the buffer and the lock free.
  buffer.SetOnDataReceived([](TQsReceiveBuffer*) { throw Exception(u"callback"); });
  EXPECT_THROW(buffer.Write(data.data(), 0, 4), Exception);
  EXPECT_EQ(buffer.DataLength(), 44);
  buffer.SetOnDataReceived(nullptr);
  EXPECT_FALSE(buffer.OnDataReceived());
}

TEST(TQsReceiveBufferThreads, WaitEndsOnDataOrClose) {
  TQsReceiveBuffer buffer(4);
  const TBytes data = Pattern(10);
  std::thread writer([&] {
    for (int i = 0; i < 10; ++i) buffer.Write(data.data(), i, 1);
  });
  EXPECT_TRUE(buffer.WaitForData(10, INFINITE));
  writer.join();
  EXPECT_FALSE(buffer.WaitForData(11, 1));
  std::thread closer([&] { buffer.Close(); });
  // Close ends the endless wait with false, whether it comes before or during it. A closed buffer
  // still answers true for the 10 bytes it holds.
  EXPECT_FALSE(buffer.WaitForData(11, INFINITE));
  closer.join();
  EXPECT_TRUE(buffer.WaitForData(10, INFINITE));
}

// One writer and one reader stream bytes in random chunks through small blocks:
// every byte arrives once and in order.
TEST(TQsReceiveBufferThreads, StreamArrivesWholeAndInOrder) {
  constexpr int kTotal = 200000;
  const TBytes data = Pattern(kTotal, 3);
  TQsReceiveBuffer buffer(61);
  std::thread writer([&] {
    std::mt19937 random(1);
    for (int at = 0; at < kTotal;) {
      const int n = std::min<int>(random() % 200 + 1, kTotal - at);
      buffer.Write(data.data(), at, n);
      at += n;
    }
  });
  TBytes out(kTotal);
  std::mt19937 random(2);
  int got = 0;
  while (got < kTotal) {
    // Waiting for one byte first means each Read makes progress. Read may return less than
    // requested, so got grows by its result.
    ASSERT_TRUE(buffer.WaitForData(1, INFINITE));
    if (random() % 4 == 0) {
      EXPECT_EQ(buffer.PeekByte(0), data[got]);
    }
    got += buffer.Read(out.data(), got, std::min<int>(random() % 300 + 1, kTotal - got));
  }
  writer.join();
  EXPECT_EQ(out, data);
  EXPECT_EQ(buffer.DataLength(), 0);
}

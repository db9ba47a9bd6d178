/*
 * Checks the zlib compressor in both directions, with python's zlib as the independent peer.
 * Seeded sample data passes either through the stream form, which pulls and pushes bytes by
 * callback, or through the block form, where the caller owns the buffers and passes offset and
 * counts that are updated in place. The tests that call python share a fixture whose temporary
 * directory carries in.bin to the script and out.bin back. Resuming with little output room and
 * damaged input are tested without python.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "SecurityTestUtil.h"
#include "security/TdsUtils.h"
#include "../PeerTestUtil.h"

namespace {

// Text with repeats and noise, so the compressor has history to use.
TBytes SampleData(size_t size, unsigned seed) {
  // The output of mt19937 is fixed by the standard and is used here without a distribution, so a
  // seed gives the same bytes with any standard library.
  std::mt19937 rng(seed);
  static const char* words[] = {"SELECT ", "name ", "FROM ", "sys.objects ", "WHERE ", "id = ", "\n"};
  TBytes data;
  while (data.size() < size) {
    if (rng() % 5 == 0) {
      data.push_back(static_cast<uint8_t>(rng()));
    } else {
      const char* w = words[rng() % std::size(words)];
      data.insert(data.end(), w, w + std::char_traits<char>::length(w));
    }
  }
  // The last word may run past size and is cut here. For size 0 the loop never runs and the result
  // is empty.
  data.resize(size);
  return data;
}

TBytes CompressStream(const TBytes& data) {
  TQsCompressor c;
  std::istringstream in(std::string(data.begin(), data.end()));
  TBytes out;
  c.CompressStream(in, [&](const uint8_t* p, int n) { out.insert(out.end(), p, p + n); });
  return out;
}

TBytes DecompressStream(const TBytes& packed, int chunk = TQsCompressor::kInputBufferSize) {
  TQsCompressor c;
  std::ostringstream out;
  size_t at = 0;
  c.DecompressStream(out, [&](uint8_t* p, int room) {
    // A read is limited by what is left, by the room offered and by chunk. Once at reaches the
    // end, n is 0, which is how the end of the input is reported.
    const int n = static_cast<int>(std::min<size_t>({packed.size() - at, size_t(room), size_t(chunk)}));
    std::copy_n(packed.begin() + at, n, p);
    at += n;
    return n;
  });
  const std::string s = out.str();
  return TBytes(s.begin(), s.end());
}

// Runs python3 zlib code on in.bin, writing out.bin; returns out.bin.
TBytes Python(const sectest::TempDir& dir, const TBytes& input, const std::string& expression) {
  sectest::WriteFile(dir / "in.bin", input);
  // Without this, a script that fails would leave the previous out.bin to be read as its result.
  std::filesystem::remove(dir / "out.bin");
  int status = 0;
  // The expression stands inside double quotes in the shell command, so it must not contain double
  // quotes itself.
  sectest::Run("python3 -c \"import zlib,sys;d=open(sys.argv[1],'rb').read();"
               "open(sys.argv[2],'wb').write(" + expression + ")\" " + (dir / "in.bin").string() +
                   " " + (dir / "out.bin").string() + " 2>&1",
               &status);
  EXPECT_EQ(status, 0) << expression;
  return sectest::ReadFile(dir / "out.bin");
}

class TQsCompressorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sectest::HaveTool("python3")) KVOR_PEER_MISSING() << "python3 missing";
  }
  sectest::TempDir dir_;
};

TEST_F(TQsCompressorTest, StreamFormAgainstPython) {
  // An empty input must still give a complete zlib stream, because zlib.decompress raises on zero
  // bytes. The large size goes well past zlib's 32 KB window.
  for (size_t size : {size_t(0), size_t(300000)}) {
    SCOPED_TRACE(size);
    const TBytes data = SampleData(size, static_cast<unsigned>(size));
    const TBytes ours = CompressStream(data);
    EXPECT_EQ(Python(dir_, ours, "zlib.decompress(d)"), data);
    // Default level, zlib format: the same octets python's zlib writes.
    EXPECT_EQ(ours, Python(dir_, data, "zlib.compress(d)"));
    // Other levels give other encodings of the same data. Feeding 777 bytes at a time makes the
    // decompressor stop and go on in the middle of codes and blocks.
    for (const char* level : {"1", "9"})
      EXPECT_EQ(DecompressStream(Python(dir_, data, std::string("zlib.compress(d,") + level + ")"), 777), data);
  }
}

TEST_F(TQsCompressorTest, BlockFormAgainstPython) {
  const TBytes first = SampleData(20000, 1), second = SampleData(30000, 2);
  // One compressor serves both blocks, so the second continues the stream of the first and packed
  // can be inflated as a whole.
  TQsCompressor c;
  TBytes packed;
  std::vector<size_t> ends;
  for (const TBytes* block : {&first, &second}) {
    TBytes room(block->size() + 1024);
    int n = static_cast<int>(room.size());
    // On entry n is the room available, afterwards the number of bytes written. The extra 1024
    // bytes leave space for headers and the flush.
    c.Compress(block->data(), 0, static_cast<int>(block->size()), room.data(), 0, n, true);
    packed.insert(packed.end(), room.begin(), room.begin() + n);
    ends.push_back(packed.size());
  }
  TBytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  // A flushed block can be inflated completely as soon as it arrives.
  const TBytes head(packed.begin(), packed.begin() + ends[0]);
  // The stream is flushed but not finished, so it has no final block or checksum. A decompressobj
  // accepts that, while zlib.decompress would raise.
  EXPECT_EQ(Python(dir_, head, "zlib.decompressobj().decompress(d)"), first);
  EXPECT_EQ(Python(dir_, packed, "zlib.decompressobj().decompress(d)"), both);

  // Python's flushed blocks, inflated one by one with one state.
  const TBytes theirs =
      Python(dir_, both,
             "(lambda o:o.compress(d[:20000])+o.flush(zlib.Z_PARTIAL_FLUSH)+o.compress(d[20000:])+"
             "o.flush(zlib.Z_SYNC_FLUSH))(zlib.compressobj())");
  TQsCompressor inflater;
  TBytes out(both.size() + 10);
  int offset = 0, count = static_cast<int>(theirs.size()), produced = static_cast<int>(out.size());
  // True is expected although the stream was flushed and never finished. The room is 10 bytes
  // larger than the data, so produced must come back as 50000.
  EXPECT_TRUE(inflater.Decompress(theirs.data(), offset, count, out.data(), 0, produced));
  EXPECT_EQ(TBytes(out.begin(), out.begin() + produced), both);
}

TEST(TQsCompressor, SmallRoomAndResume) {
  const TBytes data = SampleData(50000, 3);
  TQsCompressor c;
  TBytes tiny(16);
  int n = static_cast<int>(tiny.size());
  EXPECT_THROW(c.Compress(data.data(), 0, static_cast<int>(data.size()), tiny.data(), 0, n, true), EQsError);

  const TBytes packed = CompressStream(data);
  TQsCompressor d;
  TBytes out;
  int offset = 0, count = static_cast<int>(packed.size());
  bool done = false;
  while (!done) {
    uint8_t room[4096];
    int produced = sizeof room;
    const int before = count;
    done = d.Decompress(packed.data(), offset, count, room, 0, produced);
    // The offset must grow by exactly what count loses; otherwise the next call would skip or
    // repeat input.
    EXPECT_EQ(offset + count, static_cast<int>(packed.size()));
    // A call that neither writes nor reads anything would make this loop endless.
    ASSERT_TRUE(done || produced > 0 || count < before);
    out.insert(out.end(), room, room + produced);
  }
  EXPECT_EQ(out, data);
}

TEST(TQsCompressor, DamagedInputRaises) {
  const TBytes data = SampleData(5000, 4);
  const TBytes packed = CompressStream(data);
  TBytes badHeader = packed;
  // The two zlib header bytes, read as one big-endian number, must be a multiple of 31. Flipping
  // this bit changes the number by 256, which leaves a remainder of 8, so the check fails.
  badHeader[0] ^= 0x01;
  TBytes trailing = packed;
  trailing.push_back(0);
  // Six bytes are the four of the Adler-32 checksum and the last two of the deflate data.
  TBytes truncated(packed.begin(), packed.end() - 6);
  for (const TBytes* bad : {&badHeader, &trailing, &truncated}) {
    EXPECT_THROW(DecompressStream(*bad), EQsError);
  }
  // The truncated stream is not in this list, since the block form also takes input that stops
  // before the stream's end, as flushed blocks do.
  for (const TBytes* bad : {&badHeader, &trailing}) {
    TQsCompressor d;
    TBytes out(data.size() * 2);
    int offset = 0, count = static_cast<int>(bad->size()), produced = static_cast<int>(out.size());
    try {
      d.Decompress(bad->data(), offset, count, out.data(), 0, produced);
      ADD_FAILURE() << "no EQsError";
    } catch (const EQsError& e) {
      EXPECT_EQ(e.ErrorCode(), seWrongDataFormat);
    }
  }
}

}  // namespace

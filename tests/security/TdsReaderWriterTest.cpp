/*
 * Exercises the binary reader and writer against hand-written big-endian bytes. Reader tests
 * decode fixed arrays and require a failed read to raise the end-of-packet error without moving
 * the position; writer tests compare the encoded bytes and follow how the buffer grows. The last
 * test joins both sides: public keys made by ssh-keygen are read field by field, written again and
 * compared byte for byte.
 */
#include "security/TdsReaderWriter.h"

#include <gtest/gtest.h>

#include "SecurityTestUtil.h"
#include "../PeerTestUtil.h"

namespace {

// Only EQsError is caught here, and both its code and its text must match; a call that returns
// normally is recorded as a failure.
void ExpectEOP(const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "no EQsError";
  } catch (const EQsError& e) {
    EXPECT_EQ(e.ErrorCode(), seUnexpectedEOP);
    EXPECT_EQ(e.Message(), u"Unexpected end of data packet");
  }
}

TEST(TQsBinaryReader, WireTypes) {
  // Fields in order: one byte 02, the 16-bit 1234, the 32-bit fffffffe (-2), eight bytes of int64,
  // a string with length 3, a string with length 0, and a last byte 9. That makes 1+2+4+8+7+4+1 =
  // 27 bytes.
  const TBytes data{0x02, 0x12, 0x34, 0xff, 0xff, 0xff, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1,
                    0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0, 9};
  TQsBitLengthReader r(data);
  // Peeking does not advance, so ReadBoolean gets the same byte 2, which counts as true although
  // it is not 1.
  EXPECT_EQ(r.PeekByte(), 2);
  EXPECT_TRUE(r.ReadBoolean());
  EXPECT_EQ(r.ReadUInt16(), 0x1234);
  EXPECT_EQ(r.ReadInt32(), -2);
  EXPECT_EQ(r.ReadInt64(), static_cast<int64_t>(0x8000000000000001ULL));
  EXPECT_EQ(r.ReadString(), (TBytes{'a', 'b', 'c'}));
  EXPECT_EQ(r.ReadString(), TBytes{});
  EXPECT_EQ(r.ReadCode<uint8_t>(), 9);
  EXPECT_EQ(r.Remaining(), 0);
  EXPECT_EQ(r.ReadBytes(0), TBytes{});
  r.Reset();
  EXPECT_EQ(r.ReadByte(), 2);
}

TEST(TQsBinaryReader, ShortDataLeavesPosition) {
  // Read as a length, the first four bytes give 0x40 = 64, but only three bytes follow. Taken as a
  // bit length, 64 needs 8 bytes, which are not there either.
  const TBytes data{0, 0, 0, 0x40, 1, 2, 3};
  struct Case {
    const char* what;
    std::function<void(TQsBitLengthReader&)> read;
  };
  const Case cases[] = {
      {"string longer than data", [](TQsBitLengthReader& r) { r.ReadString(); }},
      {"negative count", [](TQsBitLengthReader& r) { r.ReadBytes(-1); }},
      {"int64 from 7", [](TQsBitLengthReader& r) { r.ReadInt64(); }},
      {"bit-length beyond data", [](TQsBitLengthReader& r) { r.ReadBitLengthIntegerBytes(); }},
      {"string above capacity",
       [](TQsBitLengthReader& r) {
         uint8_t buf[4];
         r.ReadString(buf, 0, 4);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQsBitLengthReader r(data);
    ExpectEOP([&] { c.read(r); });
    // Reads that take the length prefix first must give it back on failure, so the position is 0
    // and not 4.
    EXPECT_EQ(r.Position(), 0);
  }
  // The second argument limits how much of the array is visible: with 4 the integer fits exactly,
  // with 3 it fails although the array itself holds seven bytes.
  TQsBinaryReader exact(data, 4);
  EXPECT_EQ(exact.ReadUInt32(), 0x40u);
  TQsBinaryReader three(data, 3);
  ExpectEOP([&] { three.ReadUInt32(); });
  // The prefix 80 00 00 00 is negative as a signed 32-bit count and must be refused, not converted
  // to a large size.
  const TBytes negativeBits{0x80, 0, 0, 0, 1};
  TQsBitLengthReader nb(negativeBits);
  ExpectEOP([&] { nb.ReadBitLengthIntegerBytes(); });
  // Nine bits round up to two bytes, (9 + 7) / 8 = 2, so 01 ff is returned and the final 7 stays
  // unread.
  const TBytes nineBits{0, 0, 0, 9, 1, 0xff, 7};
  TQsBitLengthReader bits(nineBits);
  EXPECT_EQ(bits.ReadBitLengthIntegerBytes(), (TBytes{1, 0xff}));
  EXPECT_EQ(bits.Remaining(), 1);
  const TBytes fits{0, 0, 0, 2, 5, 6};
  TQsBinaryReader into(fits);
  uint8_t buf[4] = {};
  // Offset 1 and capacity 2: the two bytes land in buf[1] and buf[2], and the result is the string
  // length without its prefix.
  EXPECT_EQ(into.ReadString(buf, 1, 2), 2);
  EXPECT_EQ(buf[1], 5);
  EXPECT_EQ(buf[2], 6);
}

TEST(TQsBinaryWriter, Encodings) {
  struct Case {
    const char* what;
    std::function<void(TQsBitLengthWriter&)> write;
    TBytes bytes;
  };
  // An mpint gets a zero byte in front when its top bit is set, so 80 01 becomes length 3 and 00
  // 80 01, while zeros already present are kept. The bit-length form drops leading zeros instead:
  // 00 01 ff is 9 bits and is written as 01 ff, and a lone zero becomes length 0 with no bytes.
  const Case cases[] = {
      {"mpint top bit", [](auto& w) { w.WriteMPInt(TBytes{0x80, 0x01}); }, {0, 0, 0, 3, 0, 0x80, 0x01}},
      {"mpint 7f", [](auto& w) { w.WriteMPInt(TBytes{0x7f}); }, {0, 0, 0, 1, 0x7f}},
      {"mpint empty", [](auto& w) { w.WriteMPInt(TBytes{}); }, {0, 0, 0, 0}},
      {"mpint keeps leading zeros", [](auto& w) { w.WriteMPInt(TBytes{0, 0x80}); }, {0, 0, 0, 2, 0, 0x80}},
      {"string non-ASCII", [](auto& w) { w.WriteString(u"\u00e9"); }, {0, 0, 0, 2, 0xc3, 0xa9}},
      {"utf8 empty", [](auto& w) { w.WriteUTF8String(u""); }, {0, 0, 0, 0}},
      {"ints",
       [](auto& w) {
         w.WriteBoolean(true);
         w.WriteUInt16(0x1234);
         w.WriteUInt32(0xfffffffe);
         w.WriteInt64(-1);
       },
       {1, 0x12, 0x34, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"byte string slice", [](auto& w) { w.WriteByteString(TBytes{1, 2, 3}.data(), 1, 2); }, {0, 0, 0, 2, 2, 3}},
      {"bit length", [](auto& w) { w.WriteBitLengthInteger(TBytes{0, 0x01, 0xff}); }, {0, 0, 0, 9, 0x01, 0xff}},
      {"bit length zero", [](auto& w) { w.WriteBitLengthInteger(TBytes{0}); }, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQsBitLengthWriter w;
    c.write(w);
    EXPECT_EQ(w.ToBytes(), c.bytes);
  }
}

TEST(TQsBinaryWriter, Growth) {
  // Doubling 10 would give 20, too little for 25 bytes, so the capacity becomes exactly what is
  // needed.
  TQsBinaryWriter small(10);
  small.WriteBytes(TBytes(25, 7));
  EXPECT_EQ(small.Capacity(), 25);
  TQsBinaryWriter big;
  big.WriteBytes(TBytes(1024, 1));
  EXPECT_EQ(big.Capacity(), 1024);
  // One byte more than the full 1024 doubles the buffer to 2048.
  big.WriteByte(2);
  EXPECT_EQ(big.Capacity(), 2048);
  // 1025 bytes are used and 1023 are free, so 5000 more lack 5000 - 1023 = 3977. Doubling to 4096
  // would not hold 6025 bytes, so the buffer grows by just the shortage.
  big.WriteBytes(TBytes(5000, 3));
  EXPECT_EQ(big.Capacity(), 2048 + 3977);
  const TBytes all = big.ToBytes();
  ASSERT_EQ(all.size(), 6025u);
  EXPECT_EQ(all[1023], 1);
  EXPECT_EQ(all[1024], 2);
  EXPECT_EQ(all[6024], 3);
  // Reset drops the contents but keeps the allocated capacity.
  big.Reset();
  EXPECT_EQ(big.Length(), 0);
  EXPECT_EQ(big.Capacity(), 6025);
}

// Reads an SSH public-key blob field by field and writes it back.
TBytes RewritePublicKeyBlob(const TBytes& blob) {
  TQsBinaryReader r(blob);
  TQsBinaryWriter w;
  const TBytes type = r.ReadString();
  const std::string name(type.begin(), type.end());
  w.WriteString(Utf8ToString(name));
  // The type name decides the field layout. Whether the integers are read with or without their
  // leading sign zero, WriteMPInt yields the same bytes, because it adds a zero only when the top
  // bit is set.
  if (name == "ssh-rsa") {
    w.WriteMPInt(r.ReadMPIntBytes());  // e
    w.WriteMPInt(r.ReadMPIntBytes());  // n
  } else if (name.rfind("ecdsa-sha2-", 0) == 0) {
    w.WriteByteString(r.ReadString());  // curve name
    w.WriteByteString(r.ReadString());  // point
  } else {
    w.WriteByteString(r.ReadString());  // ed25519 key
  }
  // Leftover bytes would mean that a field was missed or that the key type has more fields than
  // this layout.
  EXPECT_EQ(r.Remaining(), 0) << name;
  return w.ToBytes();
}

TEST(TQsBinaryReaderWriter, SshKeygenBlobsRoundTrip) {
  if (!sectest::HaveTool("ssh-keygen") || !sectest::HaveTool("base64")) KVOR_PEER_MISSING() << "ssh-keygen missing";
  const std::pair<const char*, const char*> keys[] = {
      {"rsa", "-b 2048"}, {"rsa", "-b 3072"}, {"ecdsa", "-b 256"},
      {"ecdsa", "-b 384"}, {"ecdsa", "-b 521"}, {"ed25519", ""},
  };
  sectest::TempDir dir;
  int index = 0;
  for (auto [type, bits] : keys) {
    SCOPED_TRACE(std::string(type) + " " + bits);
    // ssh-keygen asks before it overwrites a file, so each key gets a name of its own: k0, k1 and
    // so on.
    const std::string key = (dir / ("k" + std::to_string(index++))).string();
    int status = 0;
    sectest::Run(std::string("ssh-keygen -q -N '' -t ") + type + " " + bits + " -f " + key +
                     " >/dev/null 2>&1 && cut -d' ' -f2 " + key + ".pub | base64 -d > " + key + ".blob",
                 &status);
    ASSERT_EQ(status, 0);
    const TBytes blob = sectest::ReadFile(key + ".blob");
    // The exit status of the pipeline is that of base64, which also succeeds on empty input, so
    // the size is checked separately. The shortest blob, ed25519, has 4 + 11 + 4 + 32 = 51 bytes.
    ASSERT_GT(blob.size(), 40u);
    EXPECT_EQ(RewritePublicKeyBlob(blob), blob);
  }
}

}  // namespace

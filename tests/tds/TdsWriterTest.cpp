/*
 * Checks the growing byte buffer under the TDS packet writer and the length-prefixed fields
 * written into it. Tests write through the writer, then compare its whole contents in hex with a
 * literal or with Python's struct packing, so a wrong prefix width, byte order or count shows up
 * as a different string. Others check how capacity, size and read position change on growing,
 * resetting, compacting and patching, and that a refused call leaves the buffer as it was.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "TdsTestPeer.h"

namespace {

// Copies Size() bytes only. Bytes patched in beyond the size with WriteAt are not included and
// have to be read through GetData().
TBytes Contents(const TTDSPacketWriter& w) { return TBytes(w.GetData(), w.GetData() + w.Size()); }


// With the marker at -1, absent values are written as all-ones lengths; the plain writer gives
// zero lengths for the same calls.
class TNullMarkerWriter : public TTDSPacketWriter {
 public:
  TNullMarkerWriter() { nullMarker_ = -1; }
};

}  // namespace

TEST(TTDSByteBuffer, GrowDoublesOrJumpsAndStaysBelowTwoGiB) {
  struct TCase {
    int64_t from, needed, expected;
  };
  // Growing doubles the capacity unless that is still too small: 4097 turns 4096 into 8192, while
  // 10000 exceeds 8192 and is taken as it is. A request that already fits changes nothing.
  for (TCase c : {TCase{4096, 4096, 4096}, {4096, 4097, 8192}, {4096, 10000, 10000}}) {
    TTDSByteBuffer b;
    b.Grow(c.from);
    b.Grow(c.needed);
    EXPECT_EQ(b.Capacity(), c.expected) << c.needed;
  }
  TTDSByteBuffer b;
  try {
    b.Grow(0x80000000LL);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Size 2147483648 exceeds limits");
  }
  // The refused request must not touch the buffer, which still has its starting capacity.
  EXPECT_EQ(b.Capacity(), 4096);
}

// Reset drops a 65536-byte buffer back to 4096 but keeps one of 32768, so moderate growth survives
// for reuse.
TEST(TTDSByteBuffer, ResetShrinksAndCompactMovesUnreadBytes) {
  TTDSPacketWriter w;
  w.Grow(65536);
  w.Reset();
  EXPECT_EQ(w.Capacity(), 4096);
  w.Grow(32768);
  w.Reset();
  EXPECT_EQ(w.Capacity(), 32768);

  // Compact moves data only once at least 32768 bytes have been read; one byte less leaves the
  // read position alone.
  for (int64_t read : {32767, 32768}) {
    TTDSPacketWriter c;
    const TBytes data(size_t(read + 100), 0);
    c.WriteBytes(data.data(), int64_t(data.size()));
    // Marks the first unread byte, which must be at index 0 after the move. The other bytes are
    // zero, so a move from the wrong offset would be noticed.
    c.WriteAt("\x5A", 1, read);
    c.AdvanceReadPosition(read);
    c.Compact();
    if (read < 32768) {
      EXPECT_EQ(c.ReadPosition(), read);
    } else {
      EXPECT_EQ(c.ReadPosition(), 0);
      EXPECT_EQ(c.Size(), 100);
      EXPECT_EQ(c.GetData()[0], 0x5A);
    }
  }
}

// Skip does not grow the buffer. After 8 bytes, another 4096 would pass the capacity of 4096, so
// it asserts and the size stays 8.
TEST(TTDSPacketWriter, SkipBeyondCapacityFailsAnAssertion) {
  TTDSPacketWriter w;
  w.Skip(8);
  EXPECT_THROW(w.Skip(4096), EAssertionFailed);
  EXPECT_EQ(w.Size(), 8);
}

// Every field form, written once, checked against python's struct packing.
TEST(TTDSPacketWriter, FieldFormsMatchPythonStruct) {
  TTDSPacketWriter w;
  w.WriteInt8(-2);
  w.WriteUInt16(0xBEEF);
  w.WriteInt32(-123456789);
  w.WriteUInt64(0x0123456789ABCDEFULL);
  w.WriteSingle(1.5f);
  w.WriteDouble(-2.25);
  // The prefix counts characters here and in WriteUsVarChar: "sp_who" writes 6 and then 12 bytes.
  // WriteLVarChar counts bytes instead, so "ab" writes 4.
  w.WriteBVarChar(u"sp_who");
  w.WriteUsVarChar(u"h\u00e9llo", false);
  w.WriteBVarByte("\x01\x02\x03", 3);
  w.WriteUsVarByte("\xAA", 1, false);
  w.WriteUsVarByte(nullptr, 0, false);
  w.WriteUsVarBinary(nullptr, 0, false);
  w.WriteLVarChar(u"ab");
  w.WriteLVarByteOrNull(nullptr, 0);
  w.WriteBVarCharAnsi(AnsiString("xyz", 1252));
  // The script uses single quotes only, since it is passed to the shell inside double quotes. The
  // '<' in each format means little-endian without padding, as the writer packs its fields.
  const std::string py =
      "import struct;"
      "u=lambda s:s.encode('utf-16-le');"
      "b=struct.pack('<bHiQfd',-2,0xBEEF,-123456789,0x0123456789ABCDEF,1.5,-2.25)"
      "+struct.pack('<B',6)+u('sp_who')+struct.pack('<H',5)+u('h\\u00e9llo')"
      "+bytes([3,1,2,3])+struct.pack('<H',1)+b'\\xaa'+struct.pack('<HH',0,0)"
      "+struct.pack('<i',4)+u('ab')+struct.pack('<i',0)+bytes([3])+b'xyz';"
      "print(b.hex())";
  EXPECT_EQ(Hex(Contents(w)), RunCommand("python3 -c \"" + py + "\""));
}

TEST(TTDSPacketWriter, NullMarkersOfTheFieldForms) {
  TNullMarkerWriter w;
  // WriteUsVarByte gives ffff for null, but WriteUsVarBinary still gives 0000 despite the marker.
  // The four-byte form gives ffffffff.
  w.WriteUsVarByte(nullptr, 0, false);
  w.WriteUsVarBinary(nullptr, 0, false);
  w.WriteLVarByteOrNull(nullptr, 0);
  TBlob empty;
  w.WriteBVarByteBlob(empty);  // one length byte, as the field is one byte wide
  w.WriteUsVarByteBlob(empty, false);
  w.WriteLVarByteBlob(empty);
  EXPECT_EQ(Hex(Contents(w)), "ffff0000ffffffffffffffffffffff");
}

TEST(TTDSPacketWriter, BlobForms) {
  TBlob blob;
  blob.SetAsBytes(TBytes{7, 8, 9});
  TTDSPacketWriter w;
  w.WriteBVarByteBlob(blob);
  w.WriteUsVarByteBlob(blob, false);
  w.WriteLVarByteBlob(blob);
  w.WriteBlobData(blob);
  // The same three bytes with a one-, two- and four-byte length, then with none.
  EXPECT_EQ(Hex(Contents(w)), "03070809030007080903000000070809070809");
}

// Limits of the length-prefixed forms: the largest count passes, one more raises.
TEST(TTDSPacketWriter, LengthLimits) {
  struct TCase {
    const char* name;
    int64_t ok;
    std::function<void(TTDSPacketWriter&, int64_t)> write;
    const char16_t* message;  // for ok + 1
  };
  // Longer than either limit plus one, so the refused calls also point at real data.
  const TBytes bytes(70000, 0x41);
  const String text(70000, u'x');
  const TCase cases[] = {
      {"BVarByte", 255, [&](TTDSPacketWriter& w, int64_t n) { w.WriteBVarByte(bytes.data(), int(n)); },
       u"B_VARBYTE size 256 exceeds max length 255"},
      {"BVarChar", 255, [&](TTDSPacketWriter& w, int64_t n) { w.WriteBVarChar(String(text, 0, size_t(n))); },
       u"B_VARCHAR size 256 exceeds max length 255"},
      {"BVarCharAnsi", 255,
       [&](TTDSPacketWriter& w, int64_t n) { w.WriteBVarCharAnsi(AnsiString(std::string(size_t(n), 'a'))); },
       u"B_VARCHAR size 256 exceeds max length 255"},
      {"UsVarByte", 65535, [&](TTDSPacketWriter& w, int64_t n) { w.WriteUsVarByte(bytes.data(), n, false); },
       u"US_VARBYTE size 65536 exceeds max length 65535"},
      {"UsVarBinary", 65535, [&](TTDSPacketWriter& w, int64_t n) { w.WriteUsVarBinary(bytes.data(), n, false); },
       u"US_VARBYTE size 65536 exceeds max length 65535"},
      {"UsVarChar", 65535,
       [&](TTDSPacketWriter& w, int64_t n) { w.WriteUsVarChar(String(text, 0, size_t(n)), false); },
       u"US_VARBYTE size 65536 exceeds max length 65535"},
  };
  for (const TCase& c : cases) {
    TTDSPacketWriter w;
    c.write(w, c.ok);
    // Taken after the accepted write, so a length prefix written before the limit check would show
    // as a larger size.
    const int64_t size = w.Size();
    try {
      c.write(w, c.ok + 1);
      ADD_FAILURE() << c.name;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message) << c.name;
    }
    EXPECT_EQ(w.Size(), size) << c.name << ": nothing written by a refused write";
  }
}

TEST(TTDSPacketWriter, WriteAtPatchesAndGrows) {
  TTDSPacketWriter w;
  w.WriteUInt32(0);
  const uint16_t v = 0x1234;
  // Patches offsets 1 and 2 in place, giving 00 34 12 00. The write at 5000 grows the capacity to
  // hold offset 5001 but leaves the size at 4.
  w.WriteAt(&v, 2, 1);
  w.WriteAt(&v, 2, 5000);
  EXPECT_EQ(Hex(Contents(w)), "00341200");
  EXPECT_GE(w.Capacity(), 5002);
  EXPECT_EQ(w.GetData()[5000], 0x34);
  EXPECT_THROW(w.WriteAt(&v, 2, -1), EAssertionFailed);
}

TEST(TTDSByteOrder, SwapHelpers) {
  EXPECT_EQ(SwapUInt16(0x1234), 0x3412);
  // Values with the top bit set check that the sign does not spread while the bytes are shifted:
  // 0x80FF must give 0xFF80.
  EXPECT_EQ(SwapInt16(int16_t(0x80FF)), int16_t(0xFF80));
  EXPECT_EQ(SwapUInt32(0x12345678u), 0x78563412u);
  EXPECT_EQ(SwapInt32(1), 0x01000000);
  EXPECT_EQ(SwapUInt64(0x0102030405060708ULL), 0x0807060504030201ULL);
  EXPECT_EQ(SwapInt64(-2), int64_t(0xFEFFFFFFFFFFFFFFULL));
}

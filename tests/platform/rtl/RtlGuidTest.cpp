/*
 * Checks GUID conversion against python's uuid module, then creation and the refusal of bad text.
 * Each oracle row holds 16 bytes in hex, the braced text and the first three fields in decimal;
 * the test takes the bytes to a TGUID, to text and back to bytes.
 */
#include "rtl/RtlGuid.h"

#include <gtest/gtest.h>

#include "RtlPythonOracle.h"

namespace {
std::string Hex(const TBytes& b) {
  std::string s;
  for (uint8_t c : b) s += "0123456789abcdef"[c >> 4], s += "0123456789abcdef"[c & 15];
  return s;
}
TBytes Unhex(const std::string& h) {
  TBytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}
}  // namespace

// python's uuid module reads the same 16 bytes in the Windows (bytes_le) layout.
TEST(RtlGuid, WindowsLayoutAgainstPythonUuid) {
  auto rows = RunPythonTable(R"PY(
import uuid, random
random.seed(11)
for b in [bytes(16), bytes(range(16)), b'\xff' * 16] + [random.randbytes(16) for _ in range(200)]:
    u = uuid.UUID(bytes_le=b)
    print(b.hex(), '{' + str(u).upper() + '}', u.time_low, u.time_mid, u.time_hi_version, sep='|')
)PY");
  for (const auto& r : rows) {
    SCOPED_TRACE(r[0]);
    TGUID g = TGUID::FromBytes(Unhex(r[0]));
    EXPECT_EQ(StringToUtf8(GUIDToString(g)), r[1]);
    // The first three fields are little-endian in the bytes: 00 01 02 03 reads as D1 = 0x03020100,
    // printed by python as 50462976.
    EXPECT_EQ(g.D1, std::stoul(r[2]));
    EXPECT_EQ(g.D2, std::stoul(r[3]));
    EXPECT_EQ(g.D3, std::stoul(r[4]));
    EXPECT_EQ(Hex(StringToGUID(AsciiToString(r[1])).ToBytes()), r[0]);
    // Characters 1 to 36 are the text without its braces, so the bare lower-case form must parse
    // too.
    EXPECT_EQ(StringToGUID(LowerCase(AsciiToString(r[1].substr(1, 36)))), g);
  }
}

TEST(RtlGuid, CreateAndBadText) {
  TGUID a = CreateGUID(), b = CreateGUID();
  EXPECT_NE(a, b);
  auto rows = RunPythonTable("import uuid\nprint(uuid.UUID('" + StringToUtf8(GUIDToString(a)) + "').version)\n");
  EXPECT_EQ(rows[0][0], "4");
  EXPECT_TRUE(TGUID().IsEmpty());
  // The last text has the right 36 characters, but its first hyphen stands one place late.
  for (const char16_t* bad : {u"", u"{00000000-0000-0000-0000-000000000000", u"00000000-0000-0000-0000-00000000000g",
                              u"{00000000+0000-0000-0000-000000000000}", u"(00000000-0000-0000-0000-000000000000)",
                              u"000000000-000-0000-0000-000000000000"}) {
    TGUID g;
    EXPECT_FALSE(TryStringToGUID(bad, g)) << StringToUtf8(bad);
    EXPECT_THROW(StringToGUID(bad), EConvertError);
  }
  EXPECT_THROW(TGUID::FromBytes(TBytes(15)), EArgumentException);
}

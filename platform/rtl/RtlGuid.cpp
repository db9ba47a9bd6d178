/*
 * Converts GUIDs between the record, its 16 raw bytes and its text, and makes random ones. The
 * bytes pass through ReadLE and WriteLE, so the result does not depend on the byte order of the
 * machine. TryStringToGUID does the parsing and StringToGUID turns its false into an exception;
 * CreateGUID fills raw bytes and hands them to FromBytes.
 */
#include "rtl/RtlGuid.h"

#include <sys/random.h>

#include <cerrno>

namespace {

uint64_t ReadLE(const uint8_t* p, int n) {
  uint64_t v = 0;
  // Starts at the last byte, the most significant: 78 56 34 12 gives 0x12345678.
  for (int i = n; i-- > 0;) v = v << 8 | p[i];
  return v;
}

void WriteLE(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Field widths of the text form, in hex digits; the last two groups make D4.
constexpr int GroupDigits[] = {8, 4, 4, 4, 12};

}  // namespace

TGUID TGUID::FromBytes(const uint8_t* b) {
  TGUID g;
  g.D1 = static_cast<uint32_t>(ReadLE(b, 4));
  g.D2 = static_cast<uint16_t>(ReadLE(b + 4, 2));
  g.D3 = static_cast<uint16_t>(ReadLE(b + 6, 2));
  for (int i = 0; i < 8; ++i) g.D4[i] = b[8 + i];
  return g;
}

TGUID TGUID::FromBytes(const TBytes& bytes) {
  if (bytes.size() != 16) throw EArgumentException(u"A GUID needs 16 bytes, not " + IntToStr(bytes.size()));
  return FromBytes(bytes.data());
}

TBytes TGUID::ToBytes() const {
  TBytes b(16);
  WriteLE(b.data(), D1, 4);
  WriteLE(b.data() + 4, D2, 2);
  WriteLE(b.data() + 6, D3, 2);
  for (int i = 0; i < 8; ++i) b[8 + i] = D4[i];
  return b;
}

String GUIDToString(const TGUID& g) {
  String s(38, u'-');
  s.front() = u'{';
  s.back() = u'}';
  // Fills a field from its last digit backwards, so leading zeros are written and the dashes
  // preset in s stay at 9, 14, 19 and 24.
  auto hex = [&](size_t at, uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i, v >>= 4) s[at + size_t(i)] = u"0123456789ABCDEF"[v & 0xF];
  };
  hex(1, g.D1, 8);
  hex(10, g.D2, 4);
  hex(15, g.D3, 4);
  // From the third byte on, the offset grows by one to skip the dash at 24: byte 1 goes to 22,
  // byte 2 to 25.
  for (size_t i = 0; i < 8; ++i) hex(i < 2 ? 20 + 2 * i : 21 + 2 * i, g.D4[i], 2);
  return s;
}

bool TryStringToGUID(std::u16string_view s, TGUID& out) {
  if (s.size() == 38) {
    if (s.front() != u'{' || s.back() != u'}') return false;
    s = s.substr(1, 36);
  }
  // 32 digits and 4 dashes make 36, so the unchecked s[pos++] below stays in range.
  if (s.size() != 36) return false;
  // Big-endian value of each group: D1, D2, D3, D4[0..1], D4[2..7].
  uint64_t groups[5] = {};
  size_t pos = 0;
  for (int g = 0; g < 5; ++g) {
    if (g > 0 && s[pos++] != u'-') return false;
    for (int i = 0; i < GroupDigits[g]; ++i) {
      int v = HexValue(s[pos++]);
      if (v < 0) return false;
      groups[g] = groups[g] << 4 | static_cast<uint64_t>(v);
    }
  }
  // out is written after the whole text has passed, so a failure leaves it unchanged.
  out.D1 = static_cast<uint32_t>(groups[0]);
  out.D2 = static_cast<uint16_t>(groups[1]);
  out.D3 = static_cast<uint16_t>(groups[2]);
  for (int i = 0; i < 2; ++i) out.D4[i] = static_cast<uint8_t>(groups[3] >> (8 * (1 - i)));
  for (int i = 0; i < 6; ++i) out.D4[2 + i] = static_cast<uint8_t>(groups[4] >> (8 * (5 - i)));
  return true;
}

TGUID StringToGUID(std::u16string_view s) {
  TGUID g;
  if (!TryStringToGUID(s, g)) throw EConvertError(u"'" + String(s) + u"' is not a valid GUID value");
  return g;
}

TGUID CreateGUID() {
  uint8_t b[16];
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal; the loop asks for
  // the rest.
  for (size_t got = 0; got < sizeof b;) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno != EINTR) throw Exception(u"Cannot read random bytes for a GUID: errno " + IntToStr(errno));
    if (n > 0) got += static_cast<size_t>(n);
  }
  // D3 is little-endian, so its high byte is b[7], not b[6].
  b[7] = static_cast<uint8_t>((b[7] & 0x0F) | 0x40);  // version 4, high nibble of D3
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return TGUID::FromBytes(b);
}

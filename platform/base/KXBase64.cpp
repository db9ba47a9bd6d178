/*
 * Converts between bytes and Base64 text by collecting 24 bits at a time in an integer. Encoding
 * cuts three bytes into four 6-bit digits, while both Decode overloads share one template that
 * gathers four characters before it emits bytes. Malformed input leaves through Invalid, so a
 * caller gets a complete result or an exception.
 */
#include "base/KXBase64.h"

#include "rtl/RtlException.h"

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DigitValue(unsigned c) {
  if (c >= 'A' && c <= 'Z') return int(c - 'A');
  if (c >= 'a' && c <= 'z') return int(c - 'a' + 26);
  if (c >= '0' && c <= '9') return int(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

[[noreturn]] void Invalid() { throw EConvertError(u"Invalid Base64 text"); }

// Decodes any sequence of character codes (bytes or UTF-16 units).
template <class Text>
TBytes DecodeText(const Text& text) {
  TBytes out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  int digits = 0, pads = 0;
  for (auto ch : text) {
    unsigned c = unsigned(ch);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding can only be the third or fourth character of a group. After a padded group digits
      // is 0, so a further "=" fails here too.
      if (digits < 2 || digits + pads >= 4) Invalid();
      ++pads;
    } else {
      int v = DigitValue(c);
      if (v < 0 || pads) Invalid();
      group = group << 6 | uint32_t(v);
      ++digits;
    }
    if (digits + pads == 4) {
      // Missing digits count as zero bits. "QQ==" gathers 16 and 16, which is 0x410; shifted by 12
      // it becomes 0x410000, and the single byte taken is 0x41, "A".
      group <<= 6 * pads;
      for (int i = 0; i < 3 - pads; ++i) out.push_back(uint8_t(group >> (16 - 8 * i)));
      if (pads) pads = 4;  // padding ends the text
      group = 0;
      digits = 0;
    }
  }
  // A group left open, as in "QQ" or "QQ=", still has its digits counted here.
  if (digits) Invalid();
  return out;
}
}  // namespace

TBytes TBase64::Encode(const TBytes& data) {
  TBytes out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (size_t i = 0; i < data.size(); i += 3) {
    size_t n = std::min<size_t>(3, data.size() - i);
    uint32_t group = uint32_t(data[i]) << 16;
    if (n > 1) group |= uint32_t(data[i + 1]) << 8;
    if (n > 2) group |= data[i + 2];
    // n bytes fill n + 1 digits, so one byte gives two digits and two "=".
    for (size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=');
  }
  return out;
}

String TBase64::EncodeToString(const TBytes& data) {
  TBytes text = Encode(data);
  return String(text.begin(), text.end());
}

TBytes TBase64::Decode(const TBytes& text) { return DecodeText(text); }
TBytes TBase64::Decode(std::u16string_view text) { return DecodeText(text); }

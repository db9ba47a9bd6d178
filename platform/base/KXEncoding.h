// Text encodings of the base data-access framework: `Encoding` for the Windows code pages
// the library meets (collations, files, key formats), UTF-8 and UTF-16 in both byte orders,
// and `WideStringBuilder`. Stands in for the framework's encoding and string-builder classes.
//
// Conversion rules (the same as the Windows converters where those are defined):
// - Single-byte pages are lossless: every one of the 256 bytes decodes to its own code point and
//   encodes back. A byte a page leaves undefined decodes to its C1 control (0x80..0x9F) or to
//   U+F700 + byte (0xA0..0xFF).
// - A character a code page cannot encode becomes '?' (0x3F); a surrogate pair counts as one
//   character there.
// - A byte sequence a double-byte page cannot decode becomes U+FFFD: an unknown single byte, or a
//   lead byte whose pair is undefined (decoding then resumes at the byte after the lead), or a
//   lead byte at the end.
// - UTF-8: malformed input becomes U+FFFD; a lone surrogate is written as U+FFFD.
// - UTF-16: code units pass unchanged (lone surrogates included); an odd last byte becomes U+FFFD.
// - ASCII (20127): bytes above 0x7F become U+FFFD, characters above U+007F become '?'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtl/RtlException.h"
#include "rtl/RtlString.h"

// A code page without an encoding, or a destination buffer too small for a conversion.
RTL_EXCEPTION(EEncodingError, EArgumentException);

class Encoding {
 public:
  virtual ~Encoding() = default;
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  // The encoding of a code page: 437, 850, 874, 932, 936, 949, 950, 1250..1258, 1200 (UTF-16LE),
  // 1201 (UTF-16BE), 20127 (ASCII), 65001 (UTF-8). Any other code page raises EEncodingError
  // ("No text encoding for code page %d"). Encodings live as long as the process.
  static const Encoding& GetEncoding(int codePage);
  // As GetEncoding, but nullptr for a code page without an encoding.
  static const Encoding* FindEncoding(int codePage);

  // The encoding of DefaultAnsiCodePage() (ANSI and Default are one and the same here).
  static const Encoding& Default();
  static const Encoding& ANSI();
  static const Encoding& ASCII();
  static const Encoding& UTF8();
  static const Encoding& Unicode();           // UTF-16 little-endian, 1200
  static const Encoding& BigEndianUnicode();  // UTF-16 big-endian, 1201

  // Re-encodes bytes from one encoding into another.
  static TBytes Convert(const Encoding& from, const Encoding& to, const uint8_t* bytes, size_t count);
  static TBytes Convert(const Encoding& from, const Encoding& to, const TBytes& bytes);

  int CodePage() const { return codePage_; }
  bool operator==(const Encoding& o) const { return codePage_ == o.codePage_; }

  TBytes GetBytes(std::u16string_view chars) const;
  // Writes the bytes of chars into dest; raises EEncodingError when they need more than
  // destSize bytes (dest is then left unchanged). Returns the byte count.
  size_t GetBytes(std::u16string_view chars, uint8_t* dest, size_t destSize) const;
  // The bytes of chars tagged with this code page.
  AnsiString GetAnsiString(std::u16string_view chars) const;
  size_t GetByteCount(std::u16string_view chars) const;

  String GetString(const uint8_t* bytes, size_t count) const;
  String GetString(const TBytes& bytes) const { return GetString(bytes.data(), bytes.size()); }
  String GetString(std::string_view bytes) const;
  // Writes the characters of bytes into dest; raises EEncodingError when they need more than
  // destSize characters (dest is then left unchanged). Returns the character count.
  size_t GetChars(const uint8_t* bytes, size_t count, WideChar* dest, size_t destSize) const;
  size_t GetCharCount(const uint8_t* bytes, size_t count) const;

 protected:
  explicit Encoding(int codePage) : codePage_(codePage) {}
  // Appends the decoded bytes to out / the encoded chars to out.
  virtual void Decode(const uint8_t* bytes, size_t count, String& out) const = 0;
  virtual void Encode(std::u16string_view chars, std::string& out) const = 0;

 private:
  int codePage_;
};

// The code page that "the default ANSI code page" of the library means: the code page of the
// client collation. The SQL Server layer sets it from its client collation at start-up; it is
// 1252 until then. The setter raises EEncodingError for a code page without an encoding and for
// UTF-16 (callers rely on ASCII text keeping its bytes).
int DefaultAnsiCodePage();
void SetDefaultAnsiCodePage(int codePage);

// Builds a String piece by piece with amortised growth.
class WideStringBuilder {
 public:
  WideStringBuilder() = default;
  explicit WideStringBuilder(size_t capacity) { text_.reserve(capacity); }

  WideStringBuilder& Append(WideChar c) {
    text_.push_back(c);
    return *this;
  }
  WideStringBuilder& Append(std::u16string_view s) {
    text_.append(s);
    return *this;
  }
  size_t Length() const { return text_.size(); }
  const String& ToString() const { return text_; }
  void Clear() { text_.clear(); }

 private:
  String text_;
};

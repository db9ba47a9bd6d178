// Text types of the host RTL: String (UTF-16), byte arrays, and the string
// helpers the library calls (number formatting, case, Format with the host's
// format directives). Stands in for the host's system and string utility units.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

using WideChar = char16_t;
using String = std::u16string;
using TBytes = std::vector<uint8_t>;

// 8-bit text tagged with the code page its bytes are in (0 = not known).
struct AnsiString {
  std::string Bytes;
  int CodePage = 0;

  AnsiString() = default;
  AnsiString(std::string bytes, int codePage = 0) : Bytes(std::move(bytes)), CodePage(codePage) {}
  size_t Length() const { return Bytes.size(); }
  bool operator==(const AnsiString& o) const { return Bytes == o.Bytes; }
};

// UTF-8 at the edges. Malformed input becomes U+FFFD; lone surrogates likewise.
String Utf8ToString(std::string_view utf8);
std::string StringToUtf8(std::u16string_view s);
// ASCII-only text (literals of protocol texts, identifiers) widened byte per byte.
String AsciiToString(std::string_view ascii);

String IntToStr(int64_t v);
String UIntToStr(uint64_t v);
String IntToHex(uint64_t v, int digits);
// Parses a decimal integer (optional sign, surrounding blanks); false when not one.
bool TryStrToInt64(std::u16string_view s, int64_t& out);
int64_t StrToInt64(std::u16string_view s);  // EConvertError when not an integer
int StrToInt(std::u16string_view s);        // EConvertError when not a 32-bit integer
int StrToIntDef(std::u16string_view s, int def);
String FloatToStr(double v);

// Case mapping and comparison follow the host's locale-independent rules: ASCII
// letters plus the Latin-1, Greek and Cyrillic letters that have simple mappings.
WideChar UpCase(WideChar c);
WideChar LoCase(WideChar c);
String UpperCase(std::u16string_view s);
String LowerCase(std::u16string_view s);
int CompareStr(std::u16string_view a, std::u16string_view b);
int CompareText(std::u16string_view a, std::u16string_view b);
bool SameText(std::u16string_view a, std::u16string_view b);
String Trim(std::u16string_view s);
String TrimLeft(std::u16string_view s);
String TrimRight(std::u16string_view s);
String StringReplaceAll(std::u16string_view s, std::u16string_view from, std::u16string_view to);
bool StartsText(std::u16string_view prefix, std::u16string_view s);
bool EndsText(std::u16string_view suffix, std::u16string_view s);
String QuotedStr(std::u16string_view s, WideChar quote = u'\'');

// One argument of Format.
class TVarRec {
 public:
  enum class Kind { Int, UInt, Float, Str, Ptr };
  TVarRec(int v) : kind_(Kind::Int), i_(v) {}
  TVarRec(long v) : kind_(Kind::Int), i_(v) {}
  TVarRec(long long v) : kind_(Kind::Int), i_(v) {}
  TVarRec(unsigned v) : kind_(Kind::UInt), u_(v) {}
  TVarRec(unsigned long v) : kind_(Kind::UInt), u_(v) {}
  TVarRec(unsigned long long v) : kind_(Kind::UInt), u_(v) {}
  TVarRec(double v) : kind_(Kind::Float), f_(v) {}
  TVarRec(const String& v) : kind_(Kind::Str), s_(v) {}
  TVarRec(const char16_t* v) : kind_(Kind::Str), s_(v ? v : u"") {}
  TVarRec(const char* v) : kind_(Kind::Str), s_(AsciiToString(v ? v : "")) {}
  TVarRec(const void* v) : kind_(Kind::Ptr), u_(reinterpret_cast<uintptr_t>(v)) {}

  Kind kind() const { return kind_; }
  int64_t AsInt() const { return kind_ == Kind::Int ? i_ : static_cast<int64_t>(u_); }
  uint64_t AsUInt() const { return kind_ == Kind::Int ? static_cast<uint64_t>(i_) : u_; }
  double AsFloat() const { return f_; }
  const String& AsStr() const { return s_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  String s_;
};

// The host's Format: %[index:][-][width][.prec]type with d u x X s f e g n m p and %%.
// %d with a precision pads with zeros to that many digits; %x/%X likewise.
// A directive that does not fit its argument raises EConvertError
// ("Format '%s' invalid or incompatible with argument").
String Format(std::u16string_view fmt, std::initializer_list<TVarRec> args);

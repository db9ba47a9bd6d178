/*
 * Converts forms between their bytes, binary or text, and a tree of objects, properties and typed
 * values. TBinaryIn and TTextIn are recursive parsers that move one position through the input;
 * TBinaryOut and TTextOut walk the tree and append to a string. The text parser also keeps the
 * source text of each object head, property and end, which the text writer copies out again
 * wherever nothing was marked Modified. ReadForm chooses the parser by the first bytes. Malformed
 * input raises EReadError, and nesting is limited in both parsers.
 */
#include "rtl/RtlFormStream.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

// FloatValue and ExtendedValue copy the raw bytes of a long double, so another layout of that type
// would change the numbers in the stream.
static_assert(LDBL_MANT_DIG == 64, "the form streams' Extended values need the 80-bit long double");

namespace {

constexpr char kSignature[] = "TPF0";
constexpr size_t kSignatureSize = 4;
// A byte with all four high bits set before the class name carries the object's flags in its low
// four bits. The length byte of a class name shorter than 240 characters cannot look like one.
constexpr uint8_t kPrefixMask = 0xF0;
constexpr uint8_t kResourceMarker = 0xFF;
constexpr uint16_t kResourceTypeRcData = 10;
constexpr size_t kTextLineLength = 64;     // characters of a string per text line
constexpr size_t kBinaryBytesPerLine = 32;  // bytes of binary data per text line
// Currency is an integer count of ten-thousandths: 1.5 is held as 15000.
constexpr int64_t kCurrencyScale = 10000;

[[noreturn]] void Fail(const String& what) { throw EReadError(what); }
[[noreturn]] void Truncated() { Fail(u"Form stream ends before its end (truncated)"); }

// ---------------------------------------------------------------- binary read

class TBinaryIn {
 public:
  // Keeps a view and no copy, so the bytes must outlive the reader.
  explicit TBinaryIn(std::string_view b) : b_(b) {}
  size_t Pos() const { return pos_; }
  size_t Left() const { return b_.size() - pos_; }
  uint8_t Byte() {
    if (Left() < 1) Truncated();
    return static_cast<uint8_t>(b_[pos_++]);
  }
  uint8_t PeekByte() const {
    if (Left() < 1) Truncated();
    return static_cast<uint8_t>(b_[pos_]);
  }
  std::string_view Bytes(uint64_t n) {
    // Compared with what is left before the position moves, so a huge length fails here and cannot
    // wrap pos_. The result is a view into the input.
    if (n > Left()) Fail(u"Form stream length " + UIntToStr(n) + u" runs past the end of the stream");
    std::string_view r = b_.substr(pos_, n);
    pos_ += n;
    return r;
  }
  // Copied with memcpy because a value may start at any offset, aligned or not.
  template <class T>
  T Le() {
    std::string_view s = Bytes(sizeof(T));
    T v{};
    std::memcpy(&v, s.data(), sizeof(T));  // the stream is little-endian, as is this machine
    return v;
  }
  // One length byte, then that many bytes. Length 0 gives an empty string, which several callers
  // take as an end mark.
  std::string Short() { return std::string(Bytes(Byte())); }

  TFormValue Value(int depth);
  void Properties(std::vector<TFormProperty>& out, int depth);
  std::unique_ptr<TFormObject> Object(int depth);

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

// Value and Object call themselves for nested content, so the limit keeps a deeply nested stream
// from using up the call stack. A depth equal to the limit still passes.
void CheckDepth(int depth) {
  if (depth > kMaxFormDepth) Fail(u"Form stream nests deeper than " + IntToStr(kMaxFormDepth) + u" levels");
}

// Each byte becomes the character of the same number, with no code page applied. The cast to
// uint8_t keeps bytes from 0x80 up from being sign-extended.
String Latin1(std::string_view bytes) {
  String s(bytes.size(), u'\0');
  for (size_t i = 0; i < bytes.size(); ++i) s[i] = static_cast<uint8_t>(bytes[i]);
  return s;
}

// Reads the type byte and then the content that type calls for. Null, False, True and nil have no
// content.
TFormValue TBinaryIn::Value(int depth) {
  CheckDepth(depth);
  TFormValue v;
  v.Type = static_cast<TValueType>(Byte());
  switch (v.Type) {
    case vaNull:
    case vaFalse:
    case vaTrue:
    case vaNil:
      break;
    case vaInt8: v.Int = Le<int8_t>(); break;
    case vaInt16: v.Int = Le<int16_t>(); break;
    case vaInt32: v.Int = Le<int32_t>(); break;
    case vaInt64: v.Int = Le<int64_t>(); break;
    // The scaled integer stays as it is, so no precision is lost on the way to a binary writer.
    case vaCurrency: v.Int = Le<int64_t>(); break;
    case vaSingle: v.Float = Le<float>(); break;
    case vaDouble:
    case vaDate: v.Float = Le<double>(); break;
    case vaExtended: {
      std::string_view s = Bytes(v.Extended.size());
      std::memcpy(v.Extended.data(), s.data(), v.Extended.size());
      break;
    }
    case vaString: v.Str = Latin1(Bytes(Byte())); break;
    case vaLString: v.Str = Latin1(Bytes(Le<uint32_t>())); break;
    case vaUTF8String: v.Str = Utf8ToString(Bytes(Le<uint32_t>())); break;
    case vaWString: {
      // The length counts UTF-16 units: 3 means 6 bytes. It is widened to 64 bits so that doubling
      // cannot overflow, and Bytes checks it before the string is resized, so a false length fails
      // without a large allocation.
      uint64_t n = Le<uint32_t>();
      std::string_view s = Bytes(n * 2);
      v.Str.resize(n);
      // Low byte first: 0xAC followed by 0x20 gives 0x20AC.
      for (size_t i = 0; i < n; ++i)
        v.Str[i] = static_cast<char16_t>(static_cast<uint8_t>(s[2 * i]) | static_cast<uint8_t>(s[2 * i + 1]) << 8);
      break;
    }
    case vaIdent: v.Ident = Short(); break;
    case vaBinary: v.Binary = std::string(Bytes(Le<uint32_t>())); break;
    case vaSet:
      for (;;) {
        std::string e = Short();
        // Element names follow one another until an empty one ends the set.
        if (e.empty()) break;
        v.Set.push_back(std::move(e));
      }
      break;
    case vaList:
      while (PeekByte() != vaNull) v.List.push_back(Value(depth + 1));
      // The loop just peeked at the end mark; this steps over it. As that mark is vaNull itself, a
      // list cannot contain a Null element.
      ++pos_;
      break;
    case vaCollection:
      while (PeekByte() != vaNull) {
        TFormItem item;
        uint8_t t = Byte();
        // An item starts with vaList, unless an index value comes first.
        if (t != vaList) {
          item.IndexType = static_cast<TValueType>(t);
          // The byte taken is the index's type, which Value has to read itself, so the position
          // goes back by one. IndexType remembers the width so that the index can be written again
          // in the same size.
          --pos_;
          TFormValue index = Value(depth + 1);
          if (!index.IsInteger()) Fail(u"Invalid collection item index in form stream");
          item.Index = index.Int;
          if (Byte() != vaList) Fail(u"Invalid collection item in form stream");
        }
        Properties(item.Properties, depth + 1);
        v.Items.push_back(std::move(item));
      }
      ++pos_;
      break;
    default:
      Fail(u"Invalid property value type " + IntToStr(v.Type) + u" in form stream");
  }
  return v;
}

void TBinaryIn::Properties(std::vector<TFormProperty>& out, int depth) {
  for (;;) {
    std::string name = Short();
    // A zero-length name marks the end of the properties.
    if (name.empty()) return;
    TFormProperty p;
    p.Name = std::move(name);
    p.Value = Value(depth);
    out.push_back(std::move(p));
  }
}

// Reads, in this order, an optional flags byte with the child position, class name, name,
// properties and children. TBinaryOut::Object must write the same order.
std::unique_ptr<TFormObject> TBinaryIn::Object(int depth) {
  CheckDepth(depth);
  auto o = std::make_unique<TFormObject>();
  if ((PeekByte() & kPrefixMask) == kPrefixMask) {
    o->Flags = Byte() & ~kPrefixMask;
    if (o->Flags & ffChildPos) {
      // The position is stored as a full integer value with its own type byte, and that type is
      // kept for writing.
      TFormValue pos = Value(depth);
      if (!pos.IsInteger()) Fail(u"Invalid child position in form stream");
      o->Position = pos.Int;
      o->PositionType = pos.Type;
    }
  }
  o->ClassName = Short();
  if (o->ClassName.empty()) Fail(u"Form stream object without a class name");
  o->Name = Short();
  Properties(o->Properties, depth);
  while (PeekByte() != vaNull) o->Children.push_back(Object(depth + 1));
  // Steps over the vaNull that ended the children. It cannot be mistaken for a child, since an
  // object must have a class name.
  ++pos_;
  return o;
}

// --------------------------------------------------------------- binary write

class TBinaryOut {
 public:
  std::string out;
  void Byte(uint8_t b) { out.push_back(static_cast<char>(b)); }
  template <class T>
  void Le(T v) {
    char buf[sizeof(T)];
    std::memcpy(buf, &v, sizeof(T));
    out.append(buf, sizeof(T));
  }
  void Short(std::string_view s) {
    // The length has to fit in one byte. The message quotes at most the first 64 bytes of the
    // name.
    if (s.size() > 255) throw EWriteError(u"Name too long for a form stream: " + Latin1(s.substr(0, 64)));
    Byte(static_cast<uint8_t>(s.size()));
    out.append(s);
  }
  void Length(size_t n) {
    // Long values carry a 32-bit length; a larger size would be cut off without this check.
    if (n > UINT32_MAX) throw EWriteError(u"Value too long for a form stream");
    Le<uint32_t>(static_cast<uint32_t>(n));
  }
  // Keeps the low 8 bits of each character, so the string must hold codes up to 0xFF.
  // TFormValue::Text picks the 8-bit types just for such strings.
  void Bytes8(const String& s) {
    for (char16_t c : s) Byte(static_cast<uint8_t>(c));
  }
  // Writes the type byte and the value in exactly that width, so a width kept from reading
  // survives. The value must fit the type, as the casts cut off what does not.
  void Int(TValueType t, int64_t v) {
    Byte(t);
    switch (t) {
      case vaInt8: Le<int8_t>(static_cast<int8_t>(v)); break;
      case vaInt16: Le<int16_t>(static_cast<int16_t>(v)); break;
      case vaInt32: Le<int32_t>(static_cast<int32_t>(v)); break;
      default: Le<int64_t>(v); break;
    }
  }
  void Value(const TFormValue& v);
  void Properties(const std::vector<TFormProperty>& ps) {
    for (const TFormProperty& p : ps) {
      Short(p.Name);
      Value(p.Value);
    }
    // The reader sees this byte as an empty name, which ends its property loop.
    Byte(vaNull);
  }
  void Object(const TFormObject& o) {
    // An object without flags has no prefix byte and starts directly with its class name.
    if (o.Flags) {
      Byte(kPrefixMask | o.Flags);
      if (o.Flags & ffChildPos) Int(o.PositionType, o.Position);
    }
    Short(o.ClassName);
    Short(o.Name);
    Properties(o.Properties);
    for (const auto& c : o.Children) Object(*c);
    Byte(vaNull);
  }
};

void TBinaryOut::Value(const TFormValue& v) {
  switch (v.Type) {
    case vaInt8:
    case vaInt16:
    case vaInt32:
    case vaInt64:
      // Int writes the type byte itself, so these types return before the common write below would
      // add a second one.
      Int(v.Type, v.Int);
      return;
    default:
      break;
  }
  Byte(v.Type);
  switch (v.Type) {
    case vaCurrency: Le<int64_t>(v.Int); break;
    case vaSingle: Le<float>(static_cast<float>(v.Float)); break;
    case vaDouble:
    case vaDate: Le<double>(v.Float); break;
    case vaExtended: out.append(reinterpret_cast<const char*>(v.Extended.data()), v.Extended.size()); break;
    case vaString:
      if (v.Str.size() > 255) throw EWriteError(u"String too long for a short form-stream string");
      Byte(static_cast<uint8_t>(v.Str.size()));
      Bytes8(v.Str);
      break;
    case vaLString:
      Length(v.Str.size());
      Bytes8(v.Str);
      break;
    case vaUTF8String: {
      // The length counts UTF-8 bytes, so the text must be converted before its length is written.
      std::string u = StringToUtf8(v.Str);
      Length(u.size());
      out += u;
      break;
    }
    case vaWString:
      // Here the length counts UTF-16 units, matching the doubling in TBinaryIn::Value.
      Length(v.Str.size());
      for (char16_t c : v.Str) Le<uint16_t>(c);
      break;
    case vaIdent: Short(v.Ident); break;
    case vaBinary:
      Length(v.Binary.size());
      out += v.Binary;
      break;
    case vaSet:
      for (const std::string& e : v.Set) Short(e);
      // An empty name ends the set.
      Byte(0);
      break;
    case vaList:
      for (const TFormValue& e : v.List) Value(e);
      Byte(vaNull);
      break;
    case vaCollection:
      for (const TFormItem& item : v.Items) {
        // The index is optional; the vaList byte after it is what the reader uses to tell an item
        // with an index from one without.
        if (item.Index) Int(item.IndexType, *item.Index);
        Byte(vaList);
        Properties(item.Properties);
      }
      Byte(vaNull);
      break;
    default:
      break;
  }
}

// ------------------------------------------------------------------ text read

class TTextIn {
 public:
  explicit TTextIn(std::string_view b) : b_(b) {}

  enum TToken { tEof, tIdent, tNumber, tString, tSymbol };

  // Skips blanks; returns where they started.
  size_t SkipBlanks() {
    size_t start = pos_;
    while (pos_ < b_.size() && (b_[pos_] == ' ' || b_[pos_] == '\t' || b_[pos_] == '\r' || b_[pos_] == '\n')) ++pos_;
    // The start lets callers keep the skipped blanks as the lead of what follows.
    return start;
  }
  char Peek() {
    SkipBlanks();
    // A zero character stands for the end of the input, so callers can compare without a separate
    // end test. Blanks before the character are consumed, the character itself is not.
    return pos_ < b_.size() ? b_[pos_] : '\0';
  }
  size_t Pos() const { return pos_; }
  std::string_view Slice(size_t from, size_t to) const { return b_.substr(from, to - from); }
  int Line() const {
    // Counted from the beginning on each call, which is acceptable because just error messages
    // need it.
    int line = 1;
    for (size_t i = 0; i < pos_ && i < b_.size(); ++i) line += b_[i] == '\n';
    return line;
  }
  [[noreturn]] void Error(const String& what) const { Fail(what + u" on line " + IntToStr(Line())); }

  static bool IdentStart(char c) {
    // Bytes from 0x80 up count as letters, so names in CP1252 or UTF-8 are accepted.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || static_cast<uint8_t>(c) >= 0x80;
  }
  // Dots belong to the identifier, so "Font.Name" is read as one name.
  static bool IdentChar(char c) { return IdentStart(c) || (c >= '0' && c <= '9') || c == '.'; }

  // A value may name a component of another form through a leading dot (".Owner").
  std::string Ident(bool leadingDot = false) {
    SkipBlanks();
    if (pos_ >= b_.size() || !(IdentStart(b_[pos_]) || (leadingDot && b_[pos_] == '.')))
      Error(u"Identifier expected");
    size_t s = pos_;
    while (pos_ < b_.size() && IdentChar(b_[pos_])) ++pos_;
    return std::string(b_.substr(s, pos_ - s));
  }
  void Expect(char c) {
    if (Peek() != c) Error(String(u"'") + char16_t(c) + u"' expected");
    ++pos_;
  }
  bool Accept(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  // Tests for a word without consuming it; callers follow with Ident to take it. The word must be
  // given in lower case, as the input is folded to that.
  bool AtKeyword(std::string_view word) {
    SkipBlanks();
    if (b_.size() - pos_ < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
      if ((b_[pos_ + i] | 0x20) != word[i]) return false;
    size_t after = pos_ + word.size();
    // The word must end here: "endpoint" does not count as "end".
    return after >= b_.size() || !IdentChar(b_[after]);
  }

  TFormValue Value(int depth);
  std::unique_ptr<TFormObject> Object(int depth);
  void ItemProperties(std::vector<TFormProperty>& out, int depth);

 private:
  TFormValue Number();
  String StringToken();
  std::string_view b_;
  size_t pos_ = 0;
};

// Reads a string made of quoted parts and character codes in any mix: 'a'#13#10'b' gives a, CR,
// LF, b. The bytes between quotes become characters of the same number and are not decoded.
String TTextIn::StringToken() {
  String s;
  for (;;) {
    if (pos_ < b_.size() && b_[pos_] == '\'') {
      ++pos_;
      for (;;) {
        if (pos_ >= b_.size() || b_[pos_] == '\n' || b_[pos_] == '\r') Error(u"Unterminated string");
        char c = b_[pos_++];
        if (c == '\'') {
          // Two quotes in a row stand for one: the second is skipped and the first is added below,
          // so 'It''s' gives It's.
          if (pos_ < b_.size() && b_[pos_] == '\'') {
            ++pos_;
          } else {
            break;
          }
        }
        s += static_cast<char16_t>(static_cast<uint8_t>(c));
      }
    } else if (pos_ < b_.size() && b_[pos_] == '#') {
      ++pos_;
      uint32_t code = 0;
      int digits = 0;
      // A code may be decimal or hexadecimal: #65 and #$41 are both A.
      bool hex = pos_ < b_.size() && b_[pos_] == '$';
      if (hex) ++pos_;
      while (pos_ < b_.size()) {
        char c = b_[pos_];
        int d = c >= '0' && c <= '9' ? c - '0'
                : hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                                 : -1;
        if (d < 0) break;
        code = code * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        // Checked after every digit, so code is at most 0xFFFF before the next multiplication and
        // cannot overflow 32 bits.
        if (code > 0xFFFF) Error(u"Character code out of range");
        ++digits;
        ++pos_;
      }
      if (digits == 0) Error(u"Character code expected");
      s += static_cast<char16_t>(code);
    } else {
      // 'a' + 'b' across lines is one string.
      size_t save = pos_;
      SkipBlanks();
      if (pos_ < b_.size() && b_[pos_] == '+') {
        ++pos_;
        SkipBlanks();
        if (pos_ < b_.size() && (b_[pos_] == '\'' || b_[pos_] == '#')) continue;
        Error(u"String expected after '+'");
      }
      // No further part follows, so the blanks are given back; they belong to the lead of the next
      // property or end.
      pos_ = save;
      return s;
    }
  }
}

// Reads hexadecimal and decimal integers and floats with an optional type suffix. The position
// must be on the number's first character.
TFormValue TTextIn::Number() {
  size_t s = pos_;
  if (b_[pos_] == '-' || b_[pos_] == '+') ++pos_;
  if (pos_ < b_.size() && b_[pos_] == '$') {
    ++pos_;
    uint64_t v = 0;
    int digits = 0;
    while (pos_ < b_.size() && std::isxdigit(static_cast<unsigned char>(b_[pos_]))) {
      // Sixteen hexadecimal digits fill 64 bits. The full range is taken as a bit pattern, so
      // $FFFFFFFFFFFFFFFF gives -1.
      if (++digits > 16) Error(u"Number out of range");
      char c = b_[pos_++];
      v = v * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    if (digits == 0) Error(u"Number expected");
    return TFormValue::Integer(b_[s] == '-' ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
  }
  bool isFloat = false;
  // Collects digits, points and exponents loosely; text such as 1.2.3 passes here and is refused
  // below, when strtold stops before its end.
  while (pos_ < b_.size()) {
    char c = b_[pos_];
    if (c >= '0' && c <= '9') {
      ++pos_;
    } else if (c == '.' || c == 'e' || c == 'E') {
      isFloat = true;
      ++pos_;
      if ((c == 'e' || c == 'E') && pos_ < b_.size() && (b_[pos_] == '-' || b_[pos_] == '+')) ++pos_;
    } else {
      break;
    }
  }
  std::string text(b_.substr(s, pos_ - s));
  if (text.empty() || text == "-" || text == "+") Error(u"Number expected");
  // The letter after the number sets the type: s for single, c for currency, d for date. It makes
  // even a whole number a float type, so 12c is currency and not an integer.
  char suffix = pos_ < b_.size() ? static_cast<char>(b_[pos_] | 0x20) : '\0';
  if (suffix == 's' || suffix == 'c' || suffix == 'd') {
    isFloat = true;
    ++pos_;
  } else {
    suffix = '\0';
  }
  if (!isFloat) {
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || *end) Error(u"Number out of range");
    return TFormValue::Integer(v);
  }
  char* end = nullptr;
  long double v = std::strtold(text.c_str(), &end);
  if (*end || !std::isfinite(v)) Error(u"Invalid number");
  TFormValue r;
  switch (suffix) {
    // Rounded to single precision, so the value equals what four bytes in a binary stream can
    // hold.
    case 's': r.Type = vaSingle; r.Float = static_cast<float>(v); break;
    case 'd': r.Type = vaDate; r.Float = static_cast<double>(v); break;
    case 'c':
      r.Type = vaCurrency;
      // Tested before the conversion because a result beyond 64 bits has no defined value; the
      // bound lies just below the largest int64_t.
      if (std::fabs(v) * kCurrencyScale > 9.2e18L) Error(u"Number out of range");
      // Rounds to the nearest unit, since most decimal fractions are not exact in binary: 1.5c
      // gives 15000.
      r.Int = std::llroundl(v * kCurrencyScale);
      break;
    default: r = TFormValue::FloatValue(v); break;
  }
  return r;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The first character decides the kind of value. Lists and collection items go one level deeper; a
// failed match raises an error with the line number.
TFormValue TTextIn::Value(int depth) {
  CheckDepth(depth);
  char c = Peek();
  TFormValue v;
  if (c == '\'' || c == '#') {
    return TFormValue::Text(StringToken());
  } else if (c == '-' || c == '+' || c == '$' || (c >= '0' && c <= '9')) {
    return Number();
  } else if (c == '[') {
    ++pos_;
    v.Type = vaSet;
    if (!Accept(']')) {
      do v.Set.push_back(Ident());
      while (Accept(','));
      Expect(']');
    }
  } else if (c == '(') {
    ++pos_;
    v.Type = vaList;
    while (!Accept(')')) {
      // Names the missing bracket when the input ends inside the list.
      if (Peek() == '\0') Error(u"')' expected");
      v.List.push_back(Value(depth + 1));
    }
  } else if (c == '{') {
    ++pos_;
    v.Type = vaBinary;
    // Holds the first digit of a pair, or -1 between pairs. Blanks may fall anywhere, even inside
    // a pair: 4 and then A give 0x4A.
    int high = -1;
    for (;;) {
      SkipBlanks();
      if (pos_ >= b_.size()) Error(u"'}' expected");
      char h = b_[pos_++];
      if (h == '}') break;
      int d = HexDigit(h);
      if (d < 0) Error(u"Invalid binary value");
      if (high < 0) {
        high = d;
      } else {
        v.Binary.push_back(static_cast<char>(high << 4 | d));
        high = -1;
      }
    }
    if (high >= 0) Error(u"Invalid binary value (odd number of digits)");
  } else if (c == '<') {
    ++pos_;
    v.Type = vaCollection;
    while (!Accept('>')) {
      if (!AtKeyword("item")) Error(u"'item' expected");
      // Consumes the word "item", which AtKeyword just looked at.
      Ident();
      TFormItem item;
      if (Accept('[')) {
        TFormValue index = Number();
        if (!index.IsInteger()) Error(u"Integer expected");
        item.Index = index.Int;
        item.IndexType = index.Type;
        Expect(']');
      }
      ItemProperties(item.Properties, depth + 1);
      v.Items.push_back(std::move(item));
    }
  } else if (IdentStart(c) || c == '.') {
    // The leading dot is allowed in values only; property and object names go without it.
    std::string id = Ident(true);
    if (id.size() == 4 && (id[0] | 0x20) == 't' && (id[1] | 0x20) == 'r' && (id[2] | 0x20) == 'u' &&
        (id[3] | 0x20) == 'e')
      return TFormValue::Boolean(true);
    auto same = [&](std::string_view w) {
      if (id.size() != w.size()) return false;
      for (size_t i = 0; i < w.size(); ++i)
        if ((id[i] | 0x20) != w[i]) return false;
      return true;
    };
    if (same("false")) return TFormValue::Boolean(false);
    if (same("nil")) {
      v.Type = vaNil;
      return v;
    }
    if (same("null")) {
      v.Type = vaNull;
      return v;
    }
    // Any other word stays an identifier in its own spelling. Whether it means an enumeration
    // value, a component or a handler depends on the property it is assigned to.
    return TFormValue::Identifier(std::move(id));
  } else {
    Error(u"Property value expected");
  }
  return v;
}

// Reads name and value pairs up to and including "end". Unlike Object it keeps no source text, so
// items are always written from their values.
void TTextIn::ItemProperties(std::vector<TFormProperty>& out, int depth) {
  while (!AtKeyword("end")) {
    if (Peek() == '\0') Error(u"'end' expected");
    TFormProperty p;
    p.Name = Ident();
    Expect('=');
    p.Value = Value(depth);
    out.push_back(std::move(p));
  }
  Ident();
}

// Parses one object and saves the text it came from in adjoining slices: lead and head, lead and
// source of each property, lead and end. Written back in order they repeat the input exactly,
// provided that nothing is Modified and properties come before children.
std::unique_ptr<TFormObject> TTextIn::Object(int depth) {
  CheckDepth(depth);
  auto o = std::make_unique<TFormObject>();
  size_t lead = SkipBlanks();
  size_t start = pos_;
  o->HeadLead = std::string(Slice(lead, start));
  if (AtKeyword("inherited")) {
    o->Flags |= ffInherited;
  } else if (AtKeyword("inline")) {
    o->Flags |= ffInline;
  } else if (!AtKeyword("object")) {
    Error(u"'object' expected");
  }
  Ident();
  // The first word is the name if a colon follows, otherwise the class: "object TPanel" is an
  // unnamed panel.
  std::string first = Ident();
  if (Accept(':')) {
    o->Name = std::move(first);
    o->ClassName = Ident();
  } else {
    o->ClassName = std::move(first);
  }
  if (Accept('[')) {
    SkipBlanks();
    TFormValue index = Number();
    if (!index.IsInteger()) Error(u"Integer expected");
    o->Flags |= ffChildPos;
    o->Position = index.Int;
    o->PositionType = index.Type;
    Expect(']');
  }
  o->HeadSource = std::string(Slice(start, pos_));
  for (;;) {
    size_t plead = SkipBlanks();
    if (pos_ >= b_.size()) Error(u"'end' expected");
    if (AtKeyword("end")) {
      size_t s = pos_;
      Ident();
      o->EndLead = std::string(Slice(plead, s));
      o->EndSource = std::string(Slice(s, pos_));
      return o;
    }
    if (AtKeyword("object") || AtKeyword("inherited") || AtKeyword("inline")) {
      // Goes back before the blanks, so that the child records them as its own lead.
      pos_ = plead;
      o->Children.push_back(Object(depth + 1));
      continue;
    }
    TFormProperty p;
    size_t s = pos_;
    p.Name = Ident();
    Expect('=');
    // Source is cut after the value has been parsed, so it covers the whole text from the name to
    // the value's last character.
    p.Value = Value(depth + 1);
    p.Lead = std::string(Slice(plead, s));
    p.Source = std::string(Slice(s, pos_));
    o->Properties.push_back(std::move(p));
  }
}

// ----------------------------------------------------------------- text write

class TTextOut {
 public:
  explicit TTextOut(std::string lineBreak) : lb_(std::move(lineBreak)) {}
  std::string out;

  void NewLine(size_t indent) {
    out += lb_;
    out.append(indent, ' ');
  }
  void Str(const String& s, size_t indent);
  void Value(const TFormValue& v, size_t indent);
  void Property(const TFormProperty& p, size_t indent) {
    // An unchanged property goes out as it was read. Lead already contains the line break and
    // indentation, so NewLine is not called.
    if (!p.Modified && !p.Source.empty()) {
      out += p.Lead;
      out += p.Source;
      return;
    }
    NewLine(indent);
    out += p.Name;
    out += " = ";
    Value(p.Value, indent);
  }
  void Object(const TFormObject& o, size_t indent) {
    if (!o.Modified && !o.HeadSource.empty()) {
      out += o.HeadLead;
      out += o.HeadSource;
    } else {
      // The root comes first in the output and must not start with a line break.
      if (!out.empty()) NewLine(indent);
      // One keyword is written, and inherited wins if both flags are set.
      out += (o.Flags & ffInherited) ? "inherited " : (o.Flags & ffInline) ? "inline " : "object ";
      if (!o.Name.empty()) {
        out += o.Name;
        out += ": ";
      }
      out += o.ClassName;
      if (o.Flags & ffChildPos) out += " [" + std::to_string(o.Position) + "]";
    }
    for (const TFormProperty& p : o.Properties) Property(p, indent + 2);
    for (const auto& c : o.Children) Object(*c, indent + 2);
    // Head and end are tested separately from the properties, so changing one property leaves the
    // other text of the object as it was.
    if (!o.Modified && !o.EndSource.empty()) {
      out += o.EndLead;
      out += o.EndSource;
    } else {
      NewLine(indent);
      out += "end";
    }
  }

 private:
  std::string lb_;
};

void PutChar8(std::string& out, char16_t c) {
  // 8-bit characters go out as the bytes they are; wider ones as UTF-8.
  if (c < 0x100) {
    out.push_back(static_cast<char>(c));
  } else {
    out += StringToUtf8(std::u16string_view(&c, 1));
  }
}

// Writes the form StringToken reads, switching between quoted runs and codes: It's becomes
// 'It'#39's'. An empty string needs its two quotes, or there would be no value at all.
void TTextOut::Str(const String& s, size_t indent) {
  if (s.empty()) {
    out += "''";
    return;
  }
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t lineStart = i;
    bool quoted = false;
    // The limit counts characters of the string, not columns of output: 100 characters give a line
    // of 64 and one of 36.
    while (i < n && i - lineStart < kTextLineLength) {
      char16_t c = s[i];
      // Printable text stays in quotes (bytes from 128 up as they are); control
      // characters, quotes and characters beyond 8 bits go out as #n.
      bool plain = c >= u' ' && c != u'\'' && c < 0x100;
      if (plain) {
        if (!quoted) out += '\'';
        quoted = true;
        PutChar8(out, c);
      } else {
        if (quoted) out += '\'';
        quoted = false;
        out += '#' + std::to_string(static_cast<unsigned>(c));
      }
      ++i;
    }
    // Each line closes its own quotes, because a quoted part may not contain a line break.
    if (quoted) out += '\'';
    if (i < n) {
      // The plus sign tells StringToken that the next line continues the same string.
      out += " +";
      NewLine(indent + 2);
    }
  }
}

std::string FixedText(long double v, int digits) {
  // The host writes floats fixed-point with 18 decimals, rounded to 18
  // significant digits; beyond that range in exponent form.
  char buf[128];
  long double mag = std::fabs(v);
  // Zero is excluded, as it would otherwise fall under the lower bound and be written with an
  // exponent. One digit stands before the point, hence digits - 1 after it.
  if (v != 0 && (mag >= 1e18L || mag < 1e-18L)) {
    std::snprintf(buf, sizeof buf, "%.*LE", digits - 1, v);
    return buf;
  }
  // Rounds to the significant digits first and reads the result back, so that the 18 decimals do
  // not show digits the type does not have: 1.5 gives 1.500000000000000000.
  std::snprintf(buf, sizeof buf, "%.*Lg", digits, v);
  long double rounded = std::strtold(buf, nullptr);
  std::snprintf(buf, sizeof buf, "%.18Lf", rounded);
  return buf;
}

void TTextOut::Value(const TFormValue& v, size_t indent) {
  switch (v.Type) {
    case vaNull: out += "Null"; break;
    case vaNil: out += "nil"; break;
    case vaFalse: out += "False"; break;
    case vaTrue: out += "True"; break;
    case vaInt8:
    case vaInt16:
    case vaInt32:
    case vaInt64: out += std::to_string(v.Int); break;
    case vaExtended: out += FixedText(v.ExtendedValue(), 18); break;
    // Without a suffix, Number reads this back as vaExtended; the s, d and c suffixes below keep
    // their types.
    case vaDouble: out += FixedText(v.Float, 17); break;
    case vaSingle: out += FixedText(v.Float, 9) + "s"; break;
    case vaDate: out += FixedText(v.Float, 17) + "d"; break;
    case vaCurrency: {
      char buf[64];
      // The reverse of the scaling in Number: 15000 gives 1.5000c. A 64-bit mantissa holds every
      // int64_t exactly before the division.
      std::snprintf(buf, sizeof buf, "%.4Lf", static_cast<long double>(v.Int) / kCurrencyScale);
      out += buf;
      out += "c";
      break;
    }
    case vaString:
    case vaLString:
    case vaWString:
    case vaUTF8String: Str(v.Str, indent); break;
    case vaIdent: out += v.Ident; break;
    case vaSet:
      out += '[';
      for (size_t i = 0; i < v.Set.size(); ++i) out += (i ? ", " : "") + v.Set[i];
      out += ']';
      break;
    case vaBinary: {
      static const char kHex[] = "0123456789ABCDEF";
      out += '{';
      for (size_t i = 0; i < v.Binary.size(); ++i) {
        // True for the first byte as well, so the digits start on a line of their own; empty data
        // gives {}.
        if (i % kBinaryBytesPerLine == 0) NewLine(indent + 2);
        uint8_t b = static_cast<uint8_t>(v.Binary[i]);
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      out += '}';
      break;
    }
    case vaList:
      out += '(';
      for (const TFormValue& e : v.List) {
        NewLine(indent + 2);
        Value(e, indent + 2);
      }
      out += ')';
      break;
    case vaCollection:
      out += '<';
      for (const TFormItem& item : v.Items) {
        NewLine(indent + 2);
        out += "item";
        if (item.Index) out += " [" + std::to_string(*item.Index) + "]";
        for (const TFormProperty& p : item.Properties) {
          NewLine(indent + 4);
          out += p.Name;
          out += " = ";
          Value(p.Value, indent + 4);
        }
        NewLine(indent + 2);
        out += "end";
      }
      out += '>';
      break;
  }
}

bool ValueListsEqual(const std::vector<TFormProperty>& a, const std::vector<TFormProperty>& b) { return a == b; }

std::string ReadAll(TStream& s) {
  std::string bytes;
  char buf[65536];
  for (;;) {
    int64_t n = s.Read(buf, sizeof buf);
    // A read may return less than the buffer holds, so just zero or a negative count ends the
    // loop.
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

}  // namespace

// ------------------------------------------------------------------ the tree

TFormValue TFormValue::Integer(int64_t v) {
  TFormValue r;
  r.Int = v;
  // Picks the narrowest type that holds the value: 127 is vaInt8, 128 is vaInt16, 40000 is
  // vaInt32.
  r.Type = v >= INT8_MIN && v <= INT8_MAX     ? vaInt8
           : v >= INT16_MIN && v <= INT16_MAX ? vaInt16
           : v >= INT32_MIN && v <= INT32_MAX ? vaInt32
                                              : vaInt64;
  return r;
}

TFormValue TFormValue::Text(const String& s) {
  TFormValue r;
  r.Str = s;
  bool wide = false;
  for (char16_t c : s) wide |= c > 0xFF;
  // A single character above 0xFF makes the whole string wide. Otherwise the length decides, as a
  // short string can hold 255 bytes.
  r.Type = wide ? vaWString : s.size() <= 255 ? vaString : vaLString;
  return r;
}

TFormValue TFormValue::Identifier(std::string s) {
  TFormValue r;
  r.Type = vaIdent;
  r.Ident = std::move(s);
  return r;
}

TFormValue TFormValue::FloatValue(long double v) {
  TFormValue r;
  r.Type = vaExtended;
  std::memcpy(r.Extended.data(), &v, r.Extended.size());
  return r;
}

long double TFormValue::ExtendedValue() const {
  // Set to zero first, because Extended need not cover all bytes of a long double, which may
  // include padding.
  long double v = 0;
  std::memcpy(&v, Extended.data(), Extended.size());
  return v;
}

bool TFormValue::operator==(const TFormValue& o) const {
  // The type is part of the value: 5 as vaInt8 and 5 as vaInt16 are not equal.
  if (Type != o.Type) return false;
  switch (Type) {
    case vaInt8:
    case vaInt16:
    case vaInt32:
    case vaInt64:
    case vaCurrency: return Int == o.Int;
    case vaSingle:
    case vaDouble:
    case vaDate: return Float == o.Float;
    // Compared byte by byte, so unlike the floats above 0 and -0 differ and a NaN equals its own
    // copy.
    case vaExtended: return Extended == o.Extended;
    case vaString:
    case vaLString:
    case vaWString:
    case vaUTF8String: return Str == o.Str;
    case vaIdent: return Ident == o.Ident;
    case vaBinary: return Binary == o.Binary;
    case vaSet: return Set == o.Set;
    case vaList: return List == o.List;
    case vaCollection: return Items == o.Items;
    default: return true;
  }
}

// Ignores letter case and returns the first match. The pointer refers into Properties and is
// invalid once that list changes.
const TFormProperty* TFormObject::FindProperty(std::string_view name) const {
  for (const TFormProperty& p : Properties)
    if (p.Name.size() == name.size() &&
        std::equal(name.begin(), name.end(), p.Name.begin(),
                   [](char a, char b) { return (a | 0x20) == (b | 0x20); }))
      return &p;
  return nullptr;
}

// Compares meaning and not layout, so the saved source text is ignored. The order of properties
// and children counts, and the position counts just when the flag says there is one.
bool TFormObject::SameContent(const TFormObject& o) const {
  if (Flags != o.Flags || ClassName != o.ClassName || Name != o.Name || ((Flags & ffChildPos) && Position != o.Position) ||
      !ValueListsEqual(Properties, o.Properties) || Children.size() != o.Children.size())
    return false;
  for (size_t i = 0; i < Children.size(); ++i)
    if (!Children[i]->SameContent(*o.Children[i])) return false;
  return true;
}

bool IsBinaryForm(std::string_view bytes) {
  // A text form has to open with one of its keywords, so this byte cannot start one.
  if (!bytes.empty() && static_cast<uint8_t>(bytes[0]) == kResourceMarker) return true;
  return bytes.substr(0, kSignatureSize) == std::string_view(kSignature, kSignatureSize);
}

// Builds the header in the order ReadBinaryForm takes it apart: marker, type, name in ASCII
// capitals with a closing zero, flags and the size of the form data.
std::string ResourceHeader(const std::string& name, uint16_t flags, uint32_t size) {
  TBinaryOut h;
  h.Byte(kResourceMarker);
  h.Le<uint16_t>(kResourceTypeRcData);
  for (char c : name) h.Byte(static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  h.Byte(0);
  h.Le<uint16_t>(flags);
  h.Le<uint32_t>(size);
  return h.out;
}

TFormFile ReadBinaryForm(std::string_view bytes) {
  TFormFile form;
  form.Format = TFormFile::ffBinary;
  TBinaryIn in(bytes);
  if (in.Left() > 0 && in.PeekByte() == kResourceMarker) {
    in.Byte();
    if (in.Le<uint16_t>() != kResourceTypeRcData) Fail(u"Invalid resource header in form stream");
    form.HasResourceHeader = true;
    for (;;) {
      uint8_t c = in.Byte();
      if (c == 0) break;
      form.ResourceName.push_back(static_cast<char>(c));
    }
    form.ResourceFlags = in.Le<uint16_t>();
    uint32_t size = in.Le<uint32_t>();
    if (size > in.Left()) Fail(u"Form resource size " + UIntToStr(size) + u" runs past the end of the stream");
    // Narrows the input to the resource's own size, so lengths inside the form are checked against
    // its end and what follows the resource is ignored.
    bytes = bytes.substr(in.Pos(), size);
    in = TBinaryIn(bytes);
  }
  // The length is tested first, so input shorter than the signature gets the format error too.
  if (in.Left() < kSignatureSize || in.Bytes(kSignatureSize) != std::string_view(kSignature, kSignatureSize))
    Fail(u"Invalid stream format");
  form.Root = in.Object(0);
  return form;
}

std::string WriteBinaryForm(const TFormFile& form) {
  TBinaryOut out;
  out.out = kSignature;
  out.Object(*form.Root);
  if (!form.HasResourceHeader) return out.out;
  if (out.out.size() > UINT32_MAX) throw EWriteError(u"Form too large for a resource");
  // A form read without a resource name takes the root's class name.
  const std::string& name = form.ResourceName.empty() ? form.Root->ClassName : form.ResourceName;
  // The header contains the size of the form data, so the form has to be written first.
  return ResourceHeader(name, form.ResourceFlags, static_cast<uint32_t>(out.out.size())) + out.out;
}

TFormFile ReadTextForm(std::string_view bytes) {
  TFormFile form;
  form.Format = TFormFile::ffText;
  size_t eol = bytes.find('\n');
  // The first line break decides which kind the writer uses for the lines it generates; copied
  // source text keeps its own.
  if (eol != std::string_view::npos && eol > 0 && bytes[eol - 1] == '\r') form.LineBreak = "\r\n";
  TTextIn in(bytes);
  form.Root = in.Object(0);
  // Taken before the blanks are skipped, so that Trailing holds them and the file's ending can be
  // repeated.
  size_t rest = in.Pos();
  in.SkipBlanks();
  if (in.Pos() < bytes.size()) in.Error(u"Text after the form's end");
  form.Trailing = std::string(bytes.substr(rest));
  return form;
}

std::string WriteTextForm(const TFormFile& form) {
  TTextOut out(form.LineBreak);
  out.Object(*form.Root, 0);
  // A form from text ends as its source did; one from a binary stream has no such ending and gets
  // a single line break.
  out.out += form.Format == TFormFile::ffText ? form.Trailing : form.LineBreak;
  return out.out;
}

TFormFile ReadForm(std::string_view bytes) {
  return IsBinaryForm(bytes) ? ReadBinaryForm(bytes) : ReadTextForm(bytes);
}

void ObjectBinaryToText(TStream& input, TStream& output) {
  TFormFile form = ReadBinaryForm(ReadAll(input));
  // Has WriteTextForm end the text with Trailing, where the binary format would add a line break.
  form.Format = TFormFile::ffText;
  form.LineBreak = "\n";
  std::string text = WriteTextForm(form);
  output.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

void ObjectTextToBinary(TStream& input, TStream& output) {
  TFormFile form = ReadTextForm(ReadAll(input));
  // The result is the bare stream, starting with the signature.
  form.HasResourceHeader = false;
  std::string bin = WriteBinaryForm(form);
  output.WriteBuffer(bin.data(), static_cast<int64_t>(bin.size()));
}

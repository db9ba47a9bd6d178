// Form streams of the host RTL: the binary form format (the "TPF0" stream,
// optionally behind the 16-bit resource header that binary .dfm files carry)
// and the text form format, read into a generic object tree that needs no
// classes, written back from it, and converted into each other
// (ObjectBinaryToText, ObjectTextToBinary). Stands in for the stream parts of
// the host's classes unit.
//
// A text form read into the tree keeps the exact bytes of every header,
// property and "end" it came from; what is not marked Modified is written back
// as it stood, so a file read and written without changes comes back byte for
// byte. A binary form keeps each value's stream type, so it too comes back as
// it was.
//
// Hostile input is refused with EReadError: a truncated stream, a length past
// the end, nesting deeper than kMaxFormDepth, an unknown value type.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtl/RtlStreams.h"

// The value types of the binary form format.
enum TValueType : uint8_t {
  vaNull = 0,
  vaList = 1,
  vaInt8 = 2,
  vaInt16 = 3,
  vaInt32 = 4,
  vaExtended = 5,
  vaString = 6,
  vaIdent = 7,
  vaFalse = 8,
  vaTrue = 9,
  vaBinary = 10,
  vaSet = 11,
  vaLString = 12,
  vaNil = 13,
  vaCollection = 14,
  vaSingle = 15,
  vaCurrency = 16,
  vaDate = 17,
  vaWString = 18,
  vaInt64 = 19,
  vaUTF8String = 20,
  vaDouble = 21,
};

// Object header flags of the binary format (in the prefix byte 0xF0 | flags).
enum TFilerFlag : uint8_t { ffInherited = 1, ffChildPos = 2, ffInline = 4 };

inline constexpr int kMaxFormDepth = 64;  // objects, lists and collections nested

struct TFormProperty;

// One item of a collection: an optional index value, then its properties.
struct TFormItem {
  std::optional<int64_t> Index;
  TValueType IndexType = vaInt8;
  std::vector<TFormProperty> Properties;
  // Defined below, once TFormProperty is complete (clang will not take the implicit ones here).
  TFormItem();
  TFormItem(const TFormItem&);
  TFormItem(TFormItem&&) noexcept;
  TFormItem& operator=(const TFormItem&);
  TFormItem& operator=(TFormItem&&) noexcept;
  ~TFormItem();
};

// A property value. Strings hold UTF-16: an 8-bit stream string has one
// character per byte (0-255, so the bytes come back unchanged whatever their
// code page); a wide or UTF-8 one its characters. Idents and set elements are
// 8-bit identifiers.
struct TFormValue {
  TValueType Type = vaNull;
  int64_t Int = 0;          // integers; Currency scaled by 10000
  double Float = 0;         // single, double, date
  std::array<uint8_t, 10> Extended{};  // the 80-bit value as the stream holds it
  String Str;               // strings
  std::string Ident;        // identifiers
  std::string Binary;       // binary data
  std::vector<std::string> Set;
  std::vector<TFormValue> List;
  std::vector<TFormItem> Items;  // collections

  static TFormValue Integer(int64_t v);  // smallest integer type that holds v
  static TFormValue Text(const String& s);  // vaString, vaLString or vaWString as the text needs
  static TFormValue Identifier(std::string s);
  static TFormValue Boolean(bool v);
  static TFormValue FloatValue(long double v);  // vaExtended
  bool IsInteger() const { return Type == vaInt8 || Type == vaInt16 || Type == vaInt32 || Type == vaInt64; }
  bool IsString() const { return Type == vaString || Type == vaLString || Type == vaWString || Type == vaUTF8String; }
  long double ExtendedValue() const;
  bool operator==(const TFormValue& o) const;
};

struct TFormProperty {
  std::string Name;
  TFormValue Value;
  // Text form: the bytes before the property (line break, indent) and of the
  // property itself, as read; written back unless Modified.
  std::string Lead, Source;
  bool Modified = false;
  bool operator==(const TFormProperty& o) const { return Name == o.Name && Value == o.Value; }
};

inline TFormItem::TFormItem() = default;
inline TFormItem::TFormItem(const TFormItem&) = default;
inline TFormItem::TFormItem(TFormItem&&) noexcept = default;
inline TFormItem& TFormItem::operator=(const TFormItem&) = default;
inline TFormItem& TFormItem::operator=(TFormItem&&) noexcept = default;
inline TFormItem::~TFormItem() = default;

// Out of line: a value holds items, whose properties are complete only here.
inline TFormValue TFormValue::Boolean(bool v) {
  TFormValue r;
  r.Type = v ? vaTrue : vaFalse;
  return r;
}

inline bool operator==(const TFormItem& a, const TFormItem& b) {
  return a.Index == b.Index && a.Properties == b.Properties;
}

struct TFormObject {
  uint8_t Flags = 0;  // TFilerFlag
  int64_t Position = 0;  // with ffChildPos
  TValueType PositionType = vaInt8;
  std::string ClassName, Name;
  std::vector<TFormProperty> Properties;
  std::vector<std::unique_ptr<TFormObject>> Children;
  // Text form: the header's and the "end"'s lead and text as read.
  std::string HeadLead, HeadSource, EndLead, EndSource;
  bool Modified = false;  // the header changed (class, name, flags)

  const TFormProperty* FindProperty(std::string_view name) const;
  // Deep equality of content (layout bytes are not compared).
  bool SameContent(const TFormObject& o) const;
};

// A form as read: the root object and what surrounds it.
struct TFormFile {
  enum TFormat { ffBinary, ffText };
  TFormat Format = ffBinary;
  // Binary: the resource header (present, its name and memory flags).
  bool HasResourceHeader = false;
  std::string ResourceName;
  uint16_t ResourceFlags = 0x1030;
  // Text: what follows the root's "end"; the line break new lines take.
  std::string Trailing;
  std::string LineBreak = "\n";
  std::unique_ptr<TFormObject> Root;
};

// Whether the bytes are a binary form (with or without the resource header).
bool IsBinaryForm(std::string_view bytes);
TFormFile ReadBinaryForm(std::string_view bytes);
std::string WriteBinaryForm(const TFormFile& form);
TFormFile ReadTextForm(std::string_view bytes);
std::string WriteTextForm(const TFormFile& form);
// Either format.
TFormFile ReadForm(std::string_view bytes);

// The converters of the host: a binary form stream (a resource header before
// it is skipped) to text, and text to a binary stream without the header.
void ObjectBinaryToText(TStream& input, TStream& output);
void ObjectTextToBinary(TStream& input, TStream& output);

// The resource header of binary .dfm files: 0xFF, type 10 (RCDATA), the
// upper-case form name, memory flags, data size.
std::string ResourceHeader(const std::string& name, uint16_t flags, uint32_t size);

// The host's Variant: a value that carries its type code, keeping Empty
// (unassigned), Null and the empty string apart, with the database framework's
// custom types for FMTBcd and SQL time stamps. Stands in for the host's variant units.
// Conversions follow the host: Empty reads as 0, False or ''; Null converts to nothing
// (EVariantTypeCastError) except through VarToStr; True is -1 as a number; floats
// round half to even into integers; an out-of-range result raises EVariantOverflowError.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "rtl/RtlDateTime.h"
#include "rtl/RtlException.h"
#include "rtl/RtlNumeric.h"
#include "rtl/RtlString.h"

using TVarType = uint16_t;

constexpr TVarType varEmpty = 0x0000;
constexpr TVarType varNull = 0x0001;
constexpr TVarType varSmallint = 0x0002;
constexpr TVarType varInteger = 0x0003;
constexpr TVarType varSingle = 0x0004;
constexpr TVarType varDouble = 0x0005;
constexpr TVarType varCurrency = 0x0006;
constexpr TVarType varDate = 0x0007;
constexpr TVarType varOleStr = 0x0008;
constexpr TVarType varError = 0x000A;
constexpr TVarType varBoolean = 0x000B;
constexpr TVarType varVariant = 0x000C;
constexpr TVarType varShortInt = 0x0010;
constexpr TVarType varByte = 0x0011;
constexpr TVarType varWord = 0x0012;
constexpr TVarType varLongWord = 0x0013;
constexpr TVarType varInt64 = 0x0014;
constexpr TVarType varUInt64 = 0x0015;
constexpr TVarType varString = 0x0100;   // AnsiString
constexpr TVarType varUString = 0x0102;  // String
// The custom types the database framework registers, in its registration order.
constexpr TVarType varFMTBcd = 0x010F;
constexpr TVarType varSQLTimeStamp = 0x0110;
constexpr TVarType varSQLTimeStampOffset = 0x0111;
constexpr TVarType varTypeMask = 0x0FFF;
constexpr TVarType varArray = 0x2000;
constexpr TVarType varByRef = 0x4000;

RTL_EXCEPTION(EVariantTypeCastError, EVariantError);
RTL_EXCEPTION(EVariantOverflowError, EVariantError);
RTL_EXCEPTION(EVariantBadIndexError, EVariantError);

// How 8-bit text in variants meets UTF-16. The base framework's text encodings install
// their converters at start-up; until then code page 65001 is UTF-8 and any other maps
// bytes to U+0000..U+00FF (and back, '?' for what does not fit).
using TAnsiDecoder = String (*)(const AnsiString&);
using TAnsiEncoder = AnsiString (*)(std::u16string_view);
void SetAnsiStringConverters(TAnsiDecoder decode, TAnsiEncoder encode);
String AnsiToUnicode(const AnsiString& s);
AnsiString UnicodeToAnsi(std::u16string_view s);

class Variant {
 public:
  Variant() = default;  // Empty
  Variant(bool v) : type_(varBoolean), value_(v) {}
  Variant(int8_t v) : type_(varShortInt), value_(int64_t{v}) {}
  Variant(uint8_t v) : type_(varByte), value_(int64_t{v}) {}
  Variant(int16_t v) : type_(varSmallint), value_(int64_t{v}) {}
  Variant(uint16_t v) : type_(varWord), value_(int64_t{v}) {}
  Variant(int v) : type_(varInteger), value_(int64_t{v}) {}
  Variant(unsigned v) : type_(varLongWord), value_(int64_t{v}) {}
  Variant(long v) : type_(varInt64), value_(int64_t{v}) {}
  Variant(long long v) : type_(varInt64), value_(int64_t{v}) {}
  Variant(unsigned long v) : type_(varUInt64), value_(uint64_t{v}) {}
  Variant(unsigned long long v) : type_(varUInt64), value_(uint64_t{v}) {}
  Variant(float v) : type_(varSingle), value_(double{v}) {}
  Variant(double v) : type_(varDouble), value_(v) {}
  Variant(Currency v) : type_(varCurrency), value_(v) {}
  Variant(String v) : type_(varUString), value_(std::move(v)) {}
  Variant(const char16_t* v) : Variant(String(v)) {}
  Variant(AnsiString v) : type_(varString), value_(std::move(v)) {}
  Variant(const TBcd& v) : type_(varFMTBcd), value_(v) {}
  Variant(const TSQLTimeStamp& v) : type_(varSQLTimeStamp), value_(v) {}
  Variant(const TSQLTimeStampOffset& v) : type_(varSQLTimeStampOffset), value_(v) {}
  Variant(const char*) = delete;  // say u"..." for text, or AnsiString

  static Variant FromDateTime(TDateTime v);
  static Variant FromOleStr(String v);
  static Variant FromError(int32_t code);
  // A reference to a variant that must outlive this one; reads go to the target.
  static Variant ByRef(Variant* target);

  TVarType VarType() const { return type_; }
  bool IsEmpty() const { return Deref().type_ == varEmpty; }
  bool IsNull() const { return Deref().type_ == varNull; }
  bool IsArray() const { return (Deref().type_ & varArray) != 0; }
  const Variant& Deref() const;
  Variant& Deref();

  int32_t AsInteger() const;
  int64_t AsInt64() const;
  uint64_t AsUInt64() const;
  double AsDouble() const;
  bool AsBoolean() const;
  Currency AsCurrency() const;
  TDateTime AsDateTime() const;
  String AsString() const;
  AnsiString AsAnsiString() const;
  TBcd AsBcd() const;
  TSQLTimeStamp AsSQLTimeStamp() const;
  TSQLTimeStampOffset AsSQLTimeStampOffset() const;
  int32_t ErrorCode() const;  // of a varError value

  // One-dimensional arrays (EVariantError on a value that is not one).
  int LowBound() const;
  int HighBound() const;
  int ElementCount() const { return HighBound() - LowBound() + 1; }
  TVarType ElementType() const;
  Variant GetItem(int index) const;  // EVariantBadIndexError outside the bounds
  void PutItem(int index, const Variant& value);  // converted to the element type

  // Equal under VarCompareValue (Null equals Null); arrays raise EVariantError.
  bool operator==(const Variant& other) const;

 private:
  friend Variant Null();
  friend Variant VarArrayCreate(int low, int high, TVarType elementType);
  friend void* VarArrayLock(Variant& v);
  friend TBytes VariantToBytes(const Variant& v);
  friend bool VarSameContent(const Variant& a, const Variant& b);
  struct ArrayData;
  template <class T>
  Variant(TVarType type, T&& value) : type_(type), value_(std::forward<T>(value)) {}
  ArrayData& MutableArray();
  const ArrayData& Array() const;

  TVarType type_ = varEmpty;
  std::variant<std::monostate, int64_t, uint64_t, double, bool, Currency, String, AnsiString, TBcd, TSQLTimeStamp,
               TSQLTimeStampOffset, std::shared_ptr<ArrayData>, Variant*>
      value_;
};

Variant Null();
Variant Unassigned();

inline TVarType VarType(const Variant& v) { return v.VarType(); }
inline bool VarIsNull(const Variant& v) { return v.IsNull(); }
inline bool VarIsEmpty(const Variant& v) { return v.IsEmpty(); }
inline bool VarIsArray(const Variant& v) { return v.IsArray(); }
bool VarIsStr(const Variant& v);  // varOleStr, varString, varUString
bool VarIsNumeric(const Variant& v);  // the integer, float, currency and FMTBcd types
// "" for Empty and Null, else AsString.
String VarToStr(const Variant& v);
Variant VarAsType(const Variant& v, TVarType type);
String VarTypeAsText(TVarType type);

enum class TVariantRelationship { vrEqual, vrLessThan, vrGreaterThan, vrNotEqual };
// Null compares equal only to Null (vrNotEqual otherwise); strings compare ordinally;
// a string against a number is read as a number; integers, currency and FMTBcd compare
// exactly, against floats as doubles.
TVariantRelationship VarCompareValue(const Variant& a, const Variant& b);
// Equal as values: VarCompareValue's equality for simple values; arrays are equal when
// their bounds and items are (byte arrays byte by byte) and never equal a simple value.
// Raises nothing for arrays, so a field's value can be set against its old one whatever it holds.
bool VarSameContent(const Variant& a, const Variant& b);

// Arrays: elementType is varByte or any simple type, varVariant for mixed items.
// high may be low - 1 for an empty array.
Variant VarArrayCreate(int low, int high, TVarType elementType);
Variant VarArrayOf(std::initializer_list<Variant> items);  // varArray | varVariant, bounds 0..n-1
inline int VarArrayDimCount(const Variant& v) { return v.IsArray() ? 1 : 0; }
inline int VarArrayLowBound(const Variant& v, int /*dim*/ = 1) { return v.LowBound(); }
inline int VarArrayHighBound(const Variant& v, int /*dim*/ = 1) { return v.HighBound(); }
// The element storage: uint8_t* for byte arrays, Variant* for varVariant arrays.
void* VarArrayLock(Variant& v);
inline void VarArrayUnlock(Variant&) {}
// A byte array with bounds 0..n-1 holding the bytes, and back (EVariantTypeCastError
// for anything but an array of bytes).
Variant BytesToVariant(const TBytes& bytes);
TBytes VariantToBytes(const Variant& v);

/*
 * Holds a value together with its type code and converts, compares and stores such values, singly
 * or in one-dimensional arrays. Numeric reads that need a conversion go through ToNum, which
 * yields a Num of one of five kinds; the As methods then round and range-check it for their
 * target. VarAsType picks the As method for a type code, and PutItem and VarArrayCreate use it to
 * bring items to the element type. References are followed to their target first. Copies of an
 * array share its contents, so writers must go through MutableArray.
 */
#include "rtl/RtlVariant.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

// Exactly one of the two vectors is in use, chosen by elementType: varByte keeps plain bytes,
// which VarArrayLock can hand out as a byte pointer, and the other types keep whole variants.
// Copying a Variant copies only the shared_ptr to this struct.
struct Variant::ArrayData {
  int low = 0;
  TVarType elementType = varVariant;
  TBytes bytes;                // varByte arrays
  std::vector<Variant> items;  // every other element type
  int Count() const { return static_cast<int>(elementType == varByte ? bytes.size() : items.size()); }
};

namespace {

String DefaultDecode(const AnsiString& s) {
  if (s.CodePage == 65001) return Utf8ToString(s.Bytes);
  String r;
  // Reading the bytes as unsigned char keeps them within U+0000..U+00FF: byte 0xE9 becomes U+00E9,
  // where a signed char would be extended to U+FFE9.
  for (unsigned char c : s.Bytes) r += static_cast<char16_t>(c);
  return r;
}

AnsiString DefaultEncode(std::u16string_view s) {
  std::string r;
  for (char16_t c : s) r += c <= 0xFF ? static_cast<char>(c) : '?';
  return AnsiString(std::move(r));
}

std::atomic<TAnsiDecoder> gDecoder{DefaultDecode};
std::atomic<TAnsiEncoder> gEncoder{DefaultEncode};

// Returns null for a code it does not know, and two callers build on that: VarTypeAsText prints
// the number instead, and IsSimpleType refuses the code. A name added here therefore also lets
// VarArrayCreate accept the type, which then needs a case in VarAsType to fill the items.
const char16_t* SimpleTypeName(TVarType t) {
  switch (t) {
    case varEmpty: return u"Empty";
    case varNull: return u"Null";
    case varSmallint: return u"Smallint";
    case varInteger: return u"Integer";
    case varSingle: return u"Single";
    case varDouble: return u"Double";
    case varCurrency: return u"Currency";
    case varDate: return u"Date";
    case varOleStr: return u"OleStr";
    case varError: return u"Error";
    case varBoolean: return u"Boolean";
    case varVariant: return u"Variant";
    case varShortInt: return u"ShortInt";
    case varByte: return u"Byte";
    case varWord: return u"Word";
    case varLongWord: return u"Cardinal";
    case varInt64: return u"Int64";
    case varUInt64: return u"UInt64";
    case varString: return u"String";
    case varUString: return u"UnicodeString";
    case varFMTBcd: return u"FMTBcdVariantType";
    case varSQLTimeStamp: return u"SQLTimeStampVariantType";
    case varSQLTimeStampOffset: return u"SQLTimeStampOffsetVariantType";
    default: return nullptr;
  }
}

bool IsSimpleType(TVarType t) { return t != varVariant && t != varError && SimpleTypeName(t) != nullptr; }

[[noreturn]] void CastError(TVarType from, TVarType to) {
  throw EVariantTypeCastError(u"Could not convert variant of type (" + VarTypeAsText(from) + u") into type (" +
                              VarTypeAsText(to) + u")");
}

[[noreturn]] void OverflowError(TVarType from, TVarType to) {
  throw EVariantOverflowError(u"Overflow while converting variant of type (" + VarTypeAsText(from) +
                              u") into type (" + VarTypeAsText(to) + u")");
}

[[noreturn]] void InvalidOperation() { throw EVariantError(u"Invalid variant operation"); }

bool IsStrType(TVarType t) { return t == varOleStr || t == varString || t == varUString; }
// These types are all held as int64_t, so one std::get reads them. varUInt64 does not belong here:
// it is held as uint64_t, and std::get<int64_t> on it would throw std::bad_variant_access.
bool IsIntType(TVarType t) {
  return t == varSmallint || t == varInteger || t == varShortInt || t == varByte || t == varWord ||
         t == varLongWord || t == varInt64;
}
bool IsFloatType(TVarType t) { return t == varSingle || t == varDouble || t == varDate; }

// A variant read as a number: the common ground of the numeric conversions and of comparison.
struct Num {
  // kind tells which field holds the value; the others carry no meaning. A fresh Num is the
  // integer 0, which ToNum returns for Empty and AsBoolean uses as its zero.
  enum Kind { Int, UInt, Float, Curr, Bcd } kind = Int;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  Currency c;
  TBcd b;
};

bool ParseDouble(std::u16string_view s, double& out) {
  String t = Trim(s);
  std::string ascii;
  for (char16_t ch : t) {
    if (ch > 0x7F) return false;
    ascii += static_cast<char>(ch);
  }
  // std::from_chars accepts a minus but no leading plus, so a plus is stepped over.
  const char* first = ascii.data() + (!ascii.empty() && ascii[0] == '+');
  auto [end, ec] = std::from_chars(first, ascii.data() + ascii.size(), out);
  // The test of end rejects trailing text: for "12abc" from_chars succeeds but stops after the 2.
  return ec == std::errc() && end == ascii.data() + ascii.size() && !ascii.empty();
}

// Integers by rounding half to even, with the range of int64.
bool RoundToInt64(double f, int64_t& out) {
  double r = std::nearbyint(f);
  // The upper bound is exclusive because 2^63 is a double but does not fit int64_t. The test is a
  // negation so that NaN, for which both comparisons are false, is refused and not cast.
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return false;
  out = static_cast<int64_t>(r);
  return true;
}

Num StringNum(const String& s, TVarType from, TVarType to) {
  Num n;
  // Whole numbers are tried first so that they stay exact: 9007199254740993 is kept, while a
  // double would make it 9007199254740992.
  if (TryStrToInt64(s, n.i)) return n;
  if (!ParseDouble(s, n.f)) CastError(from, to);
  n.kind = Num::Float;
  return n;
}

double NumToDouble(const Num& n) {
  switch (n.kind) {
    case Num::Int: return static_cast<double>(n.i);
    case Num::UInt: return static_cast<double>(n.u);
    case Num::Float: return n.f;
    case Num::Curr: return CurrToDouble(n.c);
    case Num::Bcd: return BcdToDouble(n.b);
  }
  return 0;
}

TBcd NumToBcd(const Num& n) {
  switch (n.kind) {
    case Num::Int: return IntegerToBcd(n.i);
    case Num::UInt: return StrToBcd(UIntToStr(n.u));
    case Num::Float: return DoubleToBcd(n.f);
    case Num::Curr: return CurrToBcd(n.c);
    case Num::Bcd: return n.b;
  }
  return {};
}

// Whole units, half to even.
int64_t RoundCurrency(Currency c) {
  int64_t q = c.Raw() / Currency::Scale, rest = c.Raw() % Currency::Scale;
  // The size of the remainder is doubled and compared with Scale. On an exact half q moves only if
  // it is odd: 2.5 stays 2, 3.5 becomes 4, and -3.5, with q = -3, becomes -4.
  int64_t twice = 2 * (rest < 0 ? -rest : rest);
  if (twice > Currency::Scale || (twice == Currency::Scale && q % 2 != 0)) q += rest < 0 ? -1 : 1;
  return q;
}

template <class T>
int Order(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// Exact order of two numbers; floats take part as doubles (NaN: unordered, reported as 2).
int CompareNum(const Num& a, const Num& b) {
  if (a.kind == Num::Float || b.kind == Num::Float) {
    double x = NumToDouble(a), y = NumToDouble(b);
    return x < y ? -1 : x > y ? 1 : x == y ? 0 : 2;
  }
  if (a.kind == Num::Int && b.kind == Num::Int) return Order(a.i, b.i);
  if ((a.kind == Num::Int || a.kind == Num::UInt) && (b.kind == Num::Int || b.kind == Num::UInt)) {
    // A negative signed number is below every unsigned one and must be settled before the casts
    // below, which would turn -1 into the largest uint64_t.
    if (a.kind == Num::Int && a.i < 0) return -1;
    if (b.kind == Num::Int && b.i < 0) return 1;
    return Order(a.kind == Num::Int ? static_cast<uint64_t>(a.i) : a.u,
                 b.kind == Num::Int ? static_cast<uint64_t>(b.i) : b.u);
  }
  return BcdCompare(NumToBcd(a), NumToBcd(b));
}

String SingleToStr(double v) {
  char buf[32];
  // Seven significant digits hide the noise of a Single widened to double: 0.1 is held as about
  // 0.10000000149 and prints as 0.1.
  std::snprintf(buf, sizeof buf, "%.7g", v);
  return AsciiToString(buf);
}

}  // namespace

void SetAnsiStringConverters(TAnsiDecoder decode, TAnsiEncoder encode) {
  gDecoder = decode ? decode : DefaultDecode;
  gEncoder = encode ? encode : DefaultEncode;
}
String AnsiToUnicode(const AnsiString& s) { return gDecoder.load()(s); }
AnsiString UnicodeToAnsi(std::u16string_view s) { return gEncoder.load()(s); }

String VarTypeAsText(TVarType type) {
  // Flags are peeled off by recursive calls: 0x6011 loses varByRef and becomes 0x2011, which gives
  // "Array Byte".
  if (type & varByRef) return VarTypeAsText(type & ~varByRef);
  if (type & varArray) return u"Array " + VarTypeAsText(type & varTypeMask);
  const char16_t* name = SimpleTypeName(type);
  return name ? String(name) : u"Unknown(" + IntToStr(type) + u")";
}

// Null and Empty both hold std::monostate. The type code alone tells them apart, so tests must
// look at type_ and not at value_.
Variant Null() { return Variant(varNull, std::monostate{}); }
Variant Unassigned() { return Variant(); }

Variant Variant::FromDateTime(TDateTime v) { return Variant(varDate, v); }
Variant Variant::FromOleStr(String v) { return Variant(varOleStr, std::move(v)); }
Variant Variant::FromError(int32_t code) { return Variant(varError, int64_t{code}); }
Variant Variant::ByRef(Variant* target) {
  RTL_ASSERT(target != nullptr, u"RtlVariant");
  return Variant(varByRef | varVariant, target);
}

const Variant& Variant::Deref() const {
  const Variant* v = this;
  while (v->type_ & varByRef) v = std::get<Variant*>(v->value_);
  return *v;
}

Variant& Variant::Deref() { return const_cast<Variant&>(std::as_const(*this).Deref()); }

namespace {

// The number a variant stands for, as the conversion to `to` reads it.
Num ToNum(const Variant& var, TVarType to) {
  const Variant& v = var.Deref();
  TVarType t = v.VarType();
  Num n;
  if (t == varEmpty) return n;
  if (IsIntType(t)) {
    n.i = v.AsInt64();
  } else if (t == varUInt64) {
    n.kind = Num::UInt;
    n.u = v.AsUInt64();
  } else if (t == varBoolean) {
    n.i = v.AsBoolean() ? -1 : 0;
  } else if (IsFloatType(t) || t == varSQLTimeStamp || t == varSQLTimeStampOffset) {
    n.kind = Num::Float;
    n.f = v.AsDouble();
  } else if (t == varCurrency) {
    n.kind = Num::Curr;
    n.c = v.AsCurrency();
  } else if (t == varFMTBcd) {
    n.kind = Num::Bcd;
    n.b = v.AsBcd();
  } else if (IsStrType(t)) {
    return StringNum(v.AsString(), t, to);
  } else {
    CastError(t, to);
  }
  return n;
}

}  // namespace

int64_t Variant::AsInt64() const {
  const Variant& v = Deref();
  if (IsIntType(v.type_)) return std::get<int64_t>(v.value_);
  Num n = ToNum(v, varInt64);
  int64_t r = n.i;
  bool ok = true;
  switch (n.kind) {
    case Num::Int: break;
    // The cast is made even when the value is too large, but the result is then dropped because ok
    // is false.
    case Num::UInt: ok = n.u <= uint64_t(std::numeric_limits<int64_t>::max()), r = static_cast<int64_t>(n.u); break;
    case Num::Float: ok = RoundToInt64(n.f, r); break;
    case Num::Curr: r = RoundCurrency(n.c); break;
    case Num::Bcd:
      // BCD reports an overflow by its own exception; it becomes ok = false, so callers get the
      // same EVariantOverflowError as for the other kinds.
      try {
        r = BcdToInt64(n.b);
      } catch (const EBcdOverflowException&) {
        ok = false;
      }
      break;
  }
  if (!ok) OverflowError(v.type_, varInt64);
  return r;
}

int32_t Variant::AsInteger() const {
  // Rounding comes before the narrower range check, so 2147483647.5 first becomes 2147483648 and
  // is then refused.
  int64_t r = AsInt64();
  if (r < std::numeric_limits<int32_t>::min() || r > std::numeric_limits<int32_t>::max())
    OverflowError(Deref().type_, varInteger);
  return static_cast<int32_t>(r);
}

uint64_t Variant::AsUInt64() const {
  const Variant& v = Deref();
  if (v.type_ == varUInt64) return std::get<uint64_t>(v.value_);
  Num n = ToNum(v, varUInt64);
  // Floats from 2^63 up to but not including 2^64, such as 1e19, do not fit int64_t and are
  // converted here. Other values take the rounding of AsInt64, so -0.4 gives 0 while -1 is an
  // overflow.
  if (n.kind == Num::Float && n.f >= 9223372036854775808.0 && n.f < 18446744073709551616.0)
    return static_cast<uint64_t>(std::nearbyint(n.f));
  int64_t r = AsInt64();
  if (r < 0) OverflowError(v.type_, varUInt64);
  return static_cast<uint64_t>(r);
}

double Variant::AsDouble() const {
  const Variant& v = Deref();
  switch (v.type_) {
    case varSingle:
    case varDouble:
    case varDate: return std::get<double>(v.value_);
    case varSQLTimeStamp: return SQLTimeStampToDateTime(std::get<TSQLTimeStamp>(v.value_));
    case varSQLTimeStampOffset: return SQLTimeStampOffsetToDateTime(std::get<TSQLTimeStampOffset>(v.value_));
    default: return NumToDouble(ToNum(v, varDouble));
  }
}

bool Variant::AsBoolean() const {
  const Variant& v = Deref();
  if (v.type_ == varBoolean) return std::get<bool>(v.value_);
  // The two words are tried first because ToNum would raise the cast error for them. Other text
  // has to read as a number: "0" is False, "2" is True and "yes" raises.
  if (IsStrType(v.type_)) {
    String s = Trim(v.AsString());
    if (SameText(s, u"True")) return true;
    if (SameText(s, u"False")) return false;
  }
  Num n = ToNum(v, varBoolean);
  Num zero;
  return CompareNum(n, zero) != 0;
}

Currency Variant::AsCurrency() const {
  const Variant& v = Deref();
  if (v.type_ == varCurrency) return std::get<Currency>(v.value_);
  Currency c;
  // Text is first parsed straight to Currency, which spares its decimal digits a detour through
  // double. What that parser refuses is tried once more as a general number.
  if (IsStrType(v.type_) && TryStrToCurr(v.AsString(), c)) return c;
  Num n = ToNum(v, varCurrency);
  try {
    switch (n.kind) {
      case Num::Int: return Currency::FromInt(n.i);
      case Num::UInt:
        if (n.u <= uint64_t(std::numeric_limits<int64_t>::max())) return Currency::FromInt(int64_t(n.u));
        break;
      case Num::Float: return DoubleToCurr(n.f);
      case Num::Curr: return n.c;
      case Num::Bcd: return BcdToCurr(n.b);
    }
  } catch (const EOverflow&) {
  } catch (const EBcdOverflowException&) {
  } catch (const EConvertError&) {
  }
  // Reached when a conversion above reported a failure or an unsigned value exceeds the int64_t
  // range. The exceptions are swallowed there so that callers see a single type for them.
  OverflowError(v.type_, varCurrency);
}

TDateTime Variant::AsDateTime() const {
  const Variant& v = Deref();
  TDateTime dt;
  // Text must parse as a date or time and is not tried as a number. Other types are read as a
  // count of days through AsDouble.
  if (IsStrType(v.type_)) {
    if (!TryStrToDateTime(v.AsString(), dt)) CastError(v.type_, varDate);
    return dt;
  }
  return v.AsDouble();
}

String Variant::AsString() const {
  const Variant& v = Deref();
  switch (v.type_) {
    case varEmpty: return String();
    case varBoolean: return std::get<bool>(v.value_) ? u"True" : u"False";
    case varSingle: return SingleToStr(std::get<double>(v.value_));
    case varDouble: return FloatToStr(std::get<double>(v.value_));
    case varDate: return DateTimeToStr(std::get<double>(v.value_));
    case varCurrency: return CurrToStr(std::get<Currency>(v.value_));
    case varUInt64: return UIntToStr(std::get<uint64_t>(v.value_));
    case varOleStr:
    case varUString: return std::get<String>(v.value_);
    case varString: return AnsiToUnicode(std::get<AnsiString>(v.value_));
    case varFMTBcd: return BcdToStr(std::get<TBcd>(v.value_));
    case varSQLTimeStamp: return SQLTimeStampToStr(std::get<TSQLTimeStamp>(v.value_));
    case varSQLTimeStampOffset: return SQLTimeStampOffsetToStr(std::get<TSQLTimeStampOffset>(v.value_));
    // Null, varError and arrays have no text and end in the cast error; VarToStr handles Null
    // before it calls this method.
    default:
      if (IsIntType(v.type_)) return IntToStr(std::get<int64_t>(v.value_));
      CastError(v.type_, varUString);
  }
}

AnsiString Variant::AsAnsiString() const {
  const Variant& v = Deref();
  if (v.type_ == varString) return std::get<AnsiString>(v.value_);
  return UnicodeToAnsi(v.AsString());
}

TBcd Variant::AsBcd() const {
  const Variant& v = Deref();
  if (v.type_ == varFMTBcd) return std::get<TBcd>(v.value_);
  TBcd b;
  if (IsStrType(v.type_) && TryStrToBcd(v.AsString(), b)) return b;
  Num n = ToNum(v, varFMTBcd);
  try {
    return NumToBcd(n);
  } catch (const EBcdException&) {
    OverflowError(v.type_, varFMTBcd);
  }
}

TSQLTimeStamp Variant::AsSQLTimeStamp() const {
  const Variant& v = Deref();
  if (v.type_ == varSQLTimeStamp) return std::get<TSQLTimeStamp>(v.value_);
  if (v.type_ == varSQLTimeStampOffset) return SQLTimeStampOffsetToSQLTimeStamp(std::get<TSQLTimeStampOffset>(v.value_));
  return DateTimeToSQLTimeStamp(v.AsDateTime());
}

TSQLTimeStampOffset Variant::AsSQLTimeStampOffset() const {
  const Variant& v = Deref();
  if (v.type_ == varSQLTimeStampOffset) return std::get<TSQLTimeStampOffset>(v.value_);
  if (IsStrType(v.type_)) return StrToSQLTimeStampOffset(v.AsString());
  return DateTimeToSQLTimeStampOffset(v.AsDateTime());
}

int32_t Variant::ErrorCode() const {
  const Variant& v = Deref();
  if (v.type_ != varError) CastError(v.type_, varError);
  return static_cast<int32_t>(std::get<int64_t>(v.value_));
}

const Variant::ArrayData& Variant::Array() const {
  const Variant& v = Deref();
  if (!(v.type_ & varArray)) throw EVariantError(u"Variant is not an array");
  return *std::get<std::shared_ptr<ArrayData>>(v.value_);
}

Variant::ArrayData& Variant::MutableArray() {
  Array();  // checks the type
  auto& data = std::get<std::shared_ptr<ArrayData>>(Deref().value_);
  // With b = a, the first write to b gives b its own contents and leaves a as it was. The pointer
  // replaced is that of the variant Deref finds, so a write through a reference lands in the
  // target.
  if (data.use_count() > 1) data = std::make_shared<ArrayData>(*data);  // copies share until written
  return *data;
}

int Variant::LowBound() const { return Array().low; }
int Variant::HighBound() const { return Array().low + Array().Count() - 1; }
TVarType Variant::ElementType() const { return Array().elementType; }

namespace {
size_t CheckIndex(int index, int low, int count) {
  // Widened to int64_t because the difference can overflow an int, as 2000000000 - (-2000000000)
  // does.
  int64_t i = int64_t(index) - low;
  if (i < 0 || i >= count) throw EVariantBadIndexError(u"Variant or safe array index out of bounds");
  return static_cast<size_t>(i);
}
}  // namespace

Variant Variant::GetItem(int index) const {
  const ArrayData& a = Array();
  size_t i = CheckIndex(index, a.low, a.Count());
  return a.elementType == varByte ? Variant(a.bytes[i]) : a.items[i];
}

void Variant::PutItem(int index, const Variant& value) {
  // The conversion finishes before the element is assigned, so a value that cannot be converted
  // leaves the old one in place. A varVariant array keeps the value as given, a reference
  // included; for other element types VarAsType reads the target.
  ArrayData& a = MutableArray();
  size_t i = CheckIndex(index, a.low, a.Count());
  if (a.elementType == varByte)
    a.bytes[i] = static_cast<uint8_t>(VarAsType(value, varByte).AsInt64());
  else
    a.items[i] = a.elementType == varVariant ? value : VarAsType(value, a.elementType);
}

bool Variant::operator==(const Variant& other) const {
  return VarCompareValue(*this, other) == TVariantRelationship::vrEqual;
}

bool VarIsStr(const Variant& v) { return IsStrType(v.Deref().VarType()); }

bool VarIsNumeric(const Variant& v) {
  TVarType t = v.Deref().VarType();
  return IsIntType(t) || t == varUInt64 || t == varSingle || t == varDouble || t == varCurrency || t == varFMTBcd;
}

String VarToStr(const Variant& v) { return v.IsNull() ? String() : v.AsString(); }

namespace {
template <class T>
Variant Narrow(const Variant& v, TVarType to) {
  // The value is rounded first and then held against the range of T: for uint8_t, 255.4 gives 255,
  // but 255.5 becomes 256 and overflows. T also picks the Variant constructor and with it the type
  // code, so T and to must agree.
  int64_t r = v.AsInt64();
  if (r < std::numeric_limits<T>::min() || r > std::numeric_limits<T>::max()) OverflowError(v.Deref().VarType(), to);
  return Variant(static_cast<T>(r));
}
}  // namespace

Variant VarAsType(const Variant& value, TVarType type) {
  const Variant& v = value.Deref();
  TVarType from = v.VarType();
  // This exit comes before the Null test, so Null passes unchanged to varVariant. The caller gets
  // a copy of the target, not of the reference.
  if (from == type || type == varVariant) return v;
  if (from == varNull || type == varNull) {
    if (from == varNull && type == varNull) return v;
    CastError(from, type);
  }
  switch (type) {
    case varEmpty: return Variant();
    case varSmallint: return Narrow<int16_t>(v, type);
    case varInteger: return Variant(v.AsInteger());
    case varSingle: return Variant(static_cast<float>(v.AsDouble()));
    case varDouble: return Variant(v.AsDouble());
    case varCurrency: return Variant(v.AsCurrency());
    case varDate: return Variant::FromDateTime(v.AsDateTime());
    case varOleStr: return Variant::FromOleStr(v.AsString());
    case varBoolean: return Variant(v.AsBoolean());
    case varShortInt: return Narrow<int8_t>(v, type);
    case varByte: return Narrow<uint8_t>(v, type);
    case varWord: return Narrow<uint16_t>(v, type);
    case varLongWord: return Narrow<uint32_t>(v, type);
    case varInt64: return Variant(static_cast<long long>(v.AsInt64()));
    case varUInt64: return Variant(static_cast<unsigned long long>(v.AsUInt64()));
    case varString: return Variant(v.AsAnsiString());
    case varUString: return Variant(v.AsString());
    case varFMTBcd: return Variant(v.AsBcd());
    case varSQLTimeStamp: return Variant(v.AsSQLTimeStamp());
    case varSQLTimeStampOffset: return Variant(v.AsSQLTimeStampOffset());
    // varError and array types have no conversion; they pass only when the value already has that
    // very type.
    default: CastError(from, type);
  }
}

TVariantRelationship VarCompareValue(const Variant& a, const Variant& b) {
  using R = TVariantRelationship;
  const Variant& x = a.Deref();
  const Variant& y = b.Deref();
  // Null is settled before the array test, so Null against an array gives vrNotEqual, while two
  // arrays raise EVariantError.
  if (x.IsNull() || y.IsNull()) return x.IsNull() && y.IsNull() ? R::vrEqual : R::vrNotEqual;
  TVarType tx = x.VarType(), ty = y.VarType();
  if ((tx | ty) & varArray || tx == varError || ty == varError) InvalidOperation();
  int order;
  // Empty sides with text here and equals the empty string; against a number it goes through ToNum
  // and equals 0.
  if ((IsStrType(tx) || tx == varEmpty) && (IsStrType(ty) || ty == varEmpty))
    order = CompareStr(x.AsString(), y.AsString());
  else
    order = CompareNum(ToNum(x, varDouble), ToNum(y, varDouble));
  return order == 0 ? R::vrEqual : order < 0 ? R::vrLessThan : order == 1 ? R::vrGreaterThan : R::vrNotEqual;
}

bool VarSameContent(const Variant& a, const Variant& b) {
  const Variant& x = a.Deref();
  const Variant& y = b.Deref();
  if (!x.IsArray() && !y.IsArray()) {
    // VarCompareValue raises for varError, so error values are compared here. The type test comes
    // first because ErrorCode raises on any other type.
    if (x.VarType() == varError || y.VarType() == varError)
      return x.VarType() == y.VarType() && x.ErrorCode() == y.ErrorCode();
    return VarCompareValue(x, y) == TVariantRelationship::vrEqual;
  }
  if (!x.IsArray() || !y.IsArray() || x.LowBound() != y.LowBound() || x.HighBound() != y.HighBound()) return false;
  // If only one side holds bytes, the loop below compares item by item, so a byte array equals a
  // varVariant array with the same bounds and numbers.
  if (x.ElementType() == varByte && y.ElementType() == varByte) return x.Array().bytes == y.Array().bytes;
  for (int i = x.LowBound(); i <= x.HighBound(); ++i)
    if (!VarSameContent(x.GetItem(i), y.GetItem(i))) return false;
  return true;
}

Variant VarArrayCreate(int low, int high, TVarType elementType) {
  if (elementType != varVariant && !IsSimpleType(elementType)) throw EVariantError(u"Invalid variant type");
  // Worked out in int64_t because high - low + 1 can overflow an int. Bounds 0..-1 give 0, an
  // empty array; 5..3 give -1 and are refused. The upper limit keeps Count() within int.
  if (int64_t(high) - low + 1 < 0 || int64_t(high) - low + 1 > std::numeric_limits<int32_t>::max())
    throw EVariantError(u"Variant array bounds " + IntToStr(low) + u".." + IntToStr(high) + u" are invalid");
  auto data = std::make_shared<Variant::ArrayData>();
  data->low = low;
  data->elementType = elementType;
  size_t count = static_cast<size_t>(int64_t(high) - low + 1);
  // Bytes start as 0 and varVariant items as Empty. Other items start as Empty converted to their
  // type, such as 0 for varInteger.
  if (elementType == varByte)
    data->bytes.resize(count);
  else
    data->items.assign(count, elementType == varVariant ? Variant() : VarAsType(Variant(), elementType));
  return Variant(varArray | elementType, std::move(data));
}

Variant VarArrayOf(std::initializer_list<Variant> items) {
  Variant v = VarArrayCreate(0, static_cast<int>(items.size()) - 1, varVariant);
  int i = 0;
  for (const Variant& item : items) v.PutItem(i++, item);
  return v;
}

void* VarArrayLock(Variant& v) {
  // Unsharing comes first so that writes through the returned pointer do not show in variants that
  // shared the contents until now. A copy taken later shares this storage again, so finish writing
  // before the variant is copied.
  Variant::ArrayData& a = v.MutableArray();
  if (a.elementType == varByte) return a.bytes.data();
  if (a.elementType == varVariant) return a.items.data();
  throw EVariantError(u"Variant array of " + VarTypeAsText(a.elementType) + u" cannot be locked");
}

Variant BytesToVariant(const TBytes& bytes) {
  Variant v = VarArrayCreate(0, static_cast<int>(bytes.size()) - 1, varByte);
  if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), static_cast<uint8_t*>(VarArrayLock(v)));
  return v;
}

TBytes VariantToBytes(const Variant& value) {
  const Variant& v = value.Deref();
  // The type code must match exactly: a varVariant array of small numbers is refused, not
  // converted.
  if (v.VarType() != (varArray | varByte)) CastError(v.VarType(), varArray | varByte);
  return v.Array().bytes;
}

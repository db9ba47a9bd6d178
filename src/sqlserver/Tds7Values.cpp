/*
 * Moves TDS 7 values between the stream and variants, blobs and time stamps. Reading starts with a
 * column's TYPE_INFO, which fixes its type row and length; each value's bytes are then taken by
 * those two into a reusable buffer, and a separate step decodes them. Writing puts out type bytes,
 * lengths and nulls, and encodes text, decimals and DATETIME2 itself. What differs by type goes to
 * the family object in the type's table row, which receives the codec back as an argument, so that
 * control passes both ways. The protocol version decides on chunked (PLP) values, decimal
 * precision and some field widths.
 */
#include "sqlserver/Tds7Values.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "rtl/RtlException.h"
#include "rtl/RtlGuid.h"
#include "rtl/RtlNumeric.h"
#include "sqlserver/Tds7Consts.h"
#include "sqlserver/Tds7TypeFamilies.h"
#include "sqlserver/Tds7ValueBytes.h"
#include "tds/TdsCommandContext.h"
#include "tds/TdsErrors.h"
#include "tds/TdsValueConv.h"

using namespace Tds7ValueBytes;

namespace {

// The most data bytes a sql_variant's base value may have, counted without its type byte, property
// count and properties.
constexpr int kMaxVariantData = 8016;
// The type table, for what runs per value (the record set's date fields): looked up
// without the guard of its first use. Nothing decodes a value while the library loads.
const TTDSTypeTable& kTypes = Tds7TypeTable();
constexpr size_t kReadSlice = 1 << 20;  // bytes appended per step: a lying length costs no memory

// Appends count bytes of the stream, in slices, so that memory grows only as data arrives.
void AppendFromReader(TTDSPacketReader& reader, TBytes& data, int64_t count) {
  // A count of zero or less appends nothing. A count of 2.5 MiB goes in steps of 1, 1 and 0.5 MiB.
  while (count > 0) {
    const int64_t n = std::min<int64_t>(count, kReadSlice);
    reader.AppendTo(data, n);
    count -= n;
  }
}

// Decimal digits of a BCD without point and sign, and the count of fraction digits.
struct TDecimalDigits {
  // Set by a minus sign even where the digits are zero; PutDecimalBytes drops the sign of a zero.
  bool Negative = false;
  // Integer has no leading zeros and is empty for a value below one, so 0.5 counts as a single
  // digit; Fraction keeps its trailing zeros.
  String Integer, Fraction;
};
TDecimalDigits SplitDecimal(const TBcd& bcd) {
  String text = BcdToStr(bcd);
  TDecimalDigits d;
  if (!text.empty() && text[0] == u'-') d.Negative = true, text.erase(0, 1);
  const size_t dot = text.find(u'.');
  d.Integer = text.substr(0, dot);
  if (dot != String::npos) d.Fraction = text.substr(dot + 1);
  // With nothing but zeros the search gives npos, which the minimum turns into the text's size:
  // the whole integer part goes. WriteDecimal and OutputDecimalType count on this when they add up
  // digits.
  d.Integer.erase(0, std::min(d.Integer.find_first_not_of(u'0'), d.Integer.size()));
  return d;
}

// A decimal value after its length byte of 17: the sign (1 for positive and zero), then
// the 16-byte little-endian magnitude of the digits (the fraction already at its places).
void PutDecimalBytes(TTDSPacketWriter& w, const TDecimalDigits& digits) {
  unsigned __int128 magnitude = 0;
  // At most 38 digits may arrive here: 128 bits hold any number of 38 digits but not every one of
  // 39, and the product would wrap without an error.
  for (char16_t c : digits.Integer + digits.Fraction) magnitude = magnitude * 10 + static_cast<unsigned>(c - u'0');
  w.WriteUInt8(17);
  w.WriteUInt8(digits.Negative && magnitude != 0 ? 0 : 1);
  // Low half first, so that the 16 bytes are little-endian throughout: 12.50 at scale 2 has the
  // magnitude 1250 and goes as E2 04 and fourteen zero bytes.
  PutLE(w, static_cast<uint64_t>(magnitude), 8);
  PutLE(w, static_cast<uint64_t>(magnitude >> 64), 8);
}

// The integer type of a sql_variant: the mapped one, or a wider one the value fits.
uint8_t PromoteInteger(uint8_t type, const Variant& v) {
  // Ordered from narrow to wide, as the search below only steps upwards: a small value in a wide
  // type keeps the wide type.
  static const uint8_t kWidths[] = {TDS_INT1TYPE, TDS_INT2TYPE, TDS_INT4TYPE, TDS_INT8TYPE};
  const uint8_t* at = std::find(std::begin(kWidths), std::end(kWidths), type);
  if (at == std::end(kWidths)) return type;
  // Tested as unsigned before the value is taken as a signed 64-bit one, which has no room for it.
  if (v.VarType() == varUInt64 && v.AsUInt64() > uint64_t(INT64_MAX))
    Fail(u"Value %s does not fit a BIGINT", {VarToStr(v)});
  // A TINYINT of -5 or 300 becomes a SMALLINT. The loop cannot leave the table, because
  // FitsInteger accepts every value for the last width.
  const int64_t value = v.AsInt64();
  while (!FitsInteger(*at, value)) ++at;
  return *at;
}

}  // namespace

uint8_t TTDS7ValueCodec::IntNFixedType(int32_t dataType) {
  // An integer goes in the narrowest type that holds every value of its data type (an
  // unsigned 64-bit one in BIGINT, which refuses the values above its top).
  switch (dataType) {
    case dtUInt8: return TDS_INT1TYPE;
    // TINYINT holds 0 to 255 only, so a signed byte needs two bytes on the wire.
    case dtInt8: case dtInt16: return TDS_INT2TYPE;
    case dtInt32: case dtUInt16: return TDS_INT4TYPE;
    case dtInt64: case dtUInt32: case dtUInt64: return TDS_INT8TYPE;
    // 0 says that the data type is not one of these integers.
    default: return 0;
  }
}

// --- text encodings ---

const Encoding& TTDS7ValueCodec::CollationEncoding(const TTDSCollation& collation) {
  // The sort id's code page goes first, the locale's is asked only where the sort id has none. If
  // neither gives a code page, or the encoding is not found, the default encoding is used.
  int codePage = Tds7SortIdCodePages[collation.SortId];
  if (codePage == 0) codePage = Tds7LcidCodePage(collation.Lcid());
  const Encoding* e = codePage ? Encoding::FindEncoding(codePage) : nullptr;
  return e ? *e : Encoding::Default();
}

// --- reading ---

void TTDS7ValueCodec::ReadTypeInfo(TTDSPacketReader& reader, TTDSColumnInfo& column) const {
  // Cleared first, since ReadTypeDetails itself sets only the length: a column that is read again
  // would otherwise keep the scale, collation or UDT information of its former type.
  column.Length = 0;
  column.Precision = column.Scale = 0;
  column.Collation = {};
  column.UdtInfo = {};
  column.XmlInfo = {};
  column.TypeByte = reader.ReadByte();
  column.TypeInfo = &Row(column.TypeByte);
  ReadTypeDetails(reader, column);
}

// Needs TypeByte and TypeInfo set, and the reader placed just after the type byte.
void TTDS7ValueCodec::ReadTypeDetails(TTDSPacketReader& reader, TTDSColumnInfo& column) const {
  const TTDSTypeInfo& row = *column.TypeInfo;
  const uint8_t type = column.TypeByte;
  const TTDSTypeFamily* family = Row(type).Family;
  // Refused before anything more is read: bytes that name no type, table types as a column's type,
  // and user-defined types where the protocol has no chunked values to carry them.
  if (row.TypeName.empty() || !family || type == TDS7_TABLETYPE || (row.UserDefined && !SupportsPlp()))
    Broken(u"Type %d not defined yet", {type});
  switch (row.LengthKind) {
    case lkByte:
      column.Length = family->ReadByteLength(reader, type);
      break;
    case lkUShort:
      column.Length = reader.ReadUInt16();
      // 0xFFFF is no length but the mark of a (MAX) column, accepted only for a type that has this
      // form and a protocol that can send it; ReadValueData tests for the same mark. Any other
      // length may be 8000 at most, so 8001 fails.
      if (column.Length == 0xFFFF ? !(row.MayBeMax && SupportsPlp()) : column.Length > 8000)
        BrokenLength(column.Length, 8000);
      break;
    case lkLong:
      column.Length = reader.ReadInt32();
      // The length is read as signed, so 0x80000000 and above show up as negative.
      if (column.Length < 0) Broken(u"Unacceptable length %d", {column.Length});
      break;
    case lkFixed:
      column.Length = row.Size;
      break;
  }
  // Comes last, because the family reads what follows the length on the wire and may pick the
  // fixed type by column.Length, replacing the column's type row.
  family->ReadDetails(*this, reader, column);
}

// Reads a chunked value: an 8-byte total, then chunks, each after its 4-byte length, up to a chunk
// of length 0. A total with all bits set is a null and has no chunks after it. With skip the
// chunks are still consumed, so that the reader stands at the next value, but Data stays empty.
void TTDS7ValueCodec::ReadPlp(TTDSPacketReader& reader, TTDSValue& value, bool skip) const {
  value.IsPlp = true;
  const uint64_t total = reader.ReadUInt64();
  if (total == UINT64_MAX) {
    value.IsNull = true;
    return;
  }
  // One below the null mark means that the total is not known in advance; the chunks are then
  // checked only against MaxInt.
  const bool unknown = total == UINT64_MAX - 1;
  if (!unknown && total > uint64_t(kMaxInt)) Broken(u"Data length %d exceeds MaxInt", {static_cast<long long>(total)});
  // Reserves 8 MiB at most, whatever total is announced; beyond that the buffer grows as data
  // arrives.
  if (!skip && !unknown) value.Data.reserve(static_cast<size_t>(std::min<uint64_t>(total, 8 * kReadSlice)));
  int64_t got = 0;
  for (uint32_t n; (n = reader.ReadUInt32()) != 0; got += n) {
    // Checked before the chunk is read. The sum is 64 bits wide, so a 32-bit chunk length cannot
    // overflow it.
    if (got + n > kMaxInt) Broken(u"Data length %d exceeds MaxInt", {got + n});
    if (skip)
      reader.Skip(n);
    else
      AppendFromReader(reader, value.Data, n);
  }
  // With 10 bytes announced, chunks of 4 and 4 and then the end give 8, and the value fails as cut
  // short.
  if (!unknown && got < static_cast<int64_t>(total))
    Broken(u"Broken packet, data length %d is short of the announced length %d", {got, static_cast<long long>(total)});
}

// Takes one value off the stream in the form its column has: chunked, or with a plain length,
// before which some types send a text pointer. IsNull and IsPlp are set even when the data is
// skipped.
void TTDS7ValueCodec::ReadValueData(TTDSPacketReader& reader, const TTDSColumnInfo& column, TTDSValue& value,
                                    bool skip) const {
  const TTDSTypeInfo& row = *column.TypeInfo;
  // Reset, keeping a small buffer: a row's values are read into the same vectors row after row.
  value.IsNull = value.IsPlp = false;
  // clear() keeps the capacity, so a buffer that grew beyond 1 MiB is swapped away instead; one
  // large value would otherwise hold its memory for the following rows.
  if (value.Data.capacity() > kReadSlice)
    TBytes().swap(value.Data);
  else
    value.Data.clear();
  // A text pointer's length byte of 0 is the null and nothing follows it. Otherwise the pointer
  // and an 8-byte time stamp precede the length: a 16-byte pointer skips 24 bytes.
  if (row.TextPointer) {
    const uint8_t pointer = reader.ReadByte();
    if (pointer == 0) {
      value.IsNull = true;
      return;
    }
    reader.Skip(pointer + 8);
  }
  // A (MAX) column is known by its length mark, while UDT and XML values are chunked whatever
  // their length says.
  if (SupportsPlp() && row.MayBeMax && (column.Length == 0xFFFF || row.UserDefined || row.Xml))
    return ReadPlp(reader, value, skip);
  // A negative length is a null; a length of 0 is an empty value that is not null.
  const int64_t length = TTDSCommandContext::ReadValueLength(reader, column);
  value.IsNull = length < 0;
  if (value.IsNull) return;
  if (skip)
    reader.Skip(length);
  else
    AppendFromReader(reader, value.Data, length);
}

// Text that is not ANSI is decoded straight to a string. ANSI text keeps its bytes and is tagged
// with its code page, unless translation is on and the column's encoding differs from the default
// one: then it is converted and tagged with the default code page.
Variant TTDS7ValueCodec::StringToVariant(const TTDSColumnInfo& column, const uint8_t* data, int length) const {
  if (!column.TypeInfo->AnsiText) return Variant(TTDSValueConv::DecodeText(data, length, nullptr));
  if (length == 0) return Variant(AnsiString());
  const Encoding& source = CollationEncoding(column.Collation);
  if (autoTranslate_ && !(source == Encoding::Default())) {
    TBytes converted = Encoding::Convert(source, Encoding::Default(), data, static_cast<size_t>(length));
    return Variant(AnsiString(std::string(converted.begin(), converted.end()), Encoding::Default().CodePage()));
  }
  return Variant(AnsiString(std::string(data, data + length), source.CodePage()));
}

Variant TTDS7ValueCodec::ValueToVariant(const TTDSColumnInfo& column, const TTDSValue& value,
                                        bool decimalAsDouble) const {
  // Nulls end here, as a family's Decode expects a value.
  if (value.IsNull) return Null();
  const TTDSTypeFamily* family = Row(column.TypeByte).Family;
  if (!family) Broken(u"Unknown FieldInfo.TdsFieldType %d", {column.TypeByte});
  return family->Decode(*this, column, value, decimalAsDouble);
}

void TTDS7ValueCodec::ValueToBlob(const TTDSColumnInfo& column, const TTDSValue& value, TBlob& blob) const {
  const TTDSTypeInfo& row = *column.TypeInfo;
  const Encoding* source = nullptr;
  // The source encoding stays null when translation is off or the type is not text. A null value
  // reaches the blob as empty bytes, so it cannot be told from an empty one there.
  if (autoTranslate_ && row.NationalText) source = &Encoding::Unicode();
  if (autoTranslate_ && row.AnsiText) source = &CollationEncoding(column.Collation);
  TTDSValueConv::FillBlob(value.IsNull ? TBytes{} : value.Data, blob, source, Encoding::Default());
}

// A type without a family falls back to the conversion shared with other protocol versions, which
// takes no scale.
TDateTime TTDS7ValueCodec::DecodeDateTime(uint8_t type, int scale, const uint8_t* data, int size) {
  if (const TTDSTypeFamily* family = kTypes[type].Family) return family->DecodeDateTime(type, scale, data, size);
  return TTDSValueConv::DecodeDateTime(type, data, size);
}

void TTDS7ValueCodec::DecodeTimeStamp(uint8_t type, int scale, int size, const uint8_t* data, TSQLTimeStamp& stamp) {
  if (const TTDSTypeFamily* family = kTypes[type].Family) return family->DecodeTimeStamp(type, scale, size, data, stamp);
  TTDSValueConv::DecodeTimeStamp(type, size, data, stamp);
}

// The value's bytes are the base type, the count of property bytes, the properties and the data.
// An INT of 5 comes as 38 00 05 00 00 00: 6 bytes in total, no properties, 4 bytes of data.
Variant TTDS7ValueCodec::DecodeSqlVariant(const TTDSValue& value) const {
  if (value.IsNull || value.Data.empty()) return Null();
  const TBytes& b = value.Data;
  const int total = static_cast<int>(b.size());
  if (total < 2) Broken(u"Broken packet, sql_variant of %d bytes", {total});
  TTDSColumnInfo base;
  base.TypeByte = b[0];
  base.TypeInfo = &Row(base.TypeByte);
  const TTDSTypeInfo& row = *base.TypeInfo;
  if (row.LengthKind == lkLong) Broken(u"Unknown LengthType %d for dtVariant", {int(row.LengthKind)});
  if (!row.VariantBase) Broken(u"Unknown VarFieldInfo.TdsFieldType %d", {base.TypeByte});
  const int props = b[1];
  // The count must match the table exactly, as the properties are read below at fixed offsets.
  if (props != row.VariantPropertyBytes)
    Broken(u"Broken packet, sql_variant of type %d with %d property bytes", {base.TypeByte, props});
  const int length = total - props - 2;
  // Negative when the properties alone would run past the end; this must be known before p is
  // read.
  if (length < 0) BrokenLength(props, total - 2);
  if (length > kMaxVariantData) BrokenLength(length, kMaxVariantData);
  const uint8_t* p = b.data() + 2;
  TTDSValue data;
  // Only the data is copied, so the family sees the value as if it came from a plain column, with
  // the properties in base.
  data.Data.assign(p + props, p + props + length);
  int maxLength = row.LengthKind == lkFixed ? row.Size : length;
  // Seven bytes: the collation's two 16-bit halves and its sort id, the order WriteCollation uses,
  // then the 16-bit maximum length.
  if (row.HasCollation) {
    base.Collation = {Get<uint16_t>(p), Get<uint16_t>(p + 2), p[4]};
    maxLength = Get<uint16_t>(p + 5);
  } else if (row.Binary) {
    maxLength = Get<uint16_t>(p);
  } else if (row.PrecisionScale) {
    base.Precision = p[0], base.Scale = p[1];
  } else if (props == 1) {
    // Types with a single property byte have a scale there, and fractions of a second end at 7
    // digits.
    if (p[0] > 7) Broken(u"Unacceptable scale %d", {p[0]});
    base.Scale = p[0];
  }
  if (row.HasCollation || row.Binary) {
    // A maximum length of 0xFFFF marks a null of the type.
    if (maxLength == 0xFFFF) return row.Binary ? BytesToVariant({}) : StringToVariant(base, nullptr, 0);
    if (length > maxLength) BrokenLength(length, maxLength);
  } else if (row.LengthKind == lkFixed) {
    CheckSize(length, row.Size);
  }
  return row.Family->DecodeVariantBase(*this, base, data);
}

// --- writing ---

void TTDS7ValueCodec::WriteCollation(TTDSPacketWriter& w, const TTDSCollation& c) const {
  w.WriteUInt16(c.Low);
  w.WriteUInt16(c.High);
  w.WriteUInt8(c.SortId);
}

// Gives the text in the encoding of ANSI parameters. A value that is not an ANSI string goes
// through UTF-16 and is encoded directly.
AnsiString TTDS7ValueCodec::ParamAnsiText(const Variant& value) const {
  const Encoding& target = AnsiParamEncoding();
  const Variant& v = value.Deref();
  if (v.VarType() != varString) return target.GetAnsiString(v.AsString());
  AnsiString text = v.AsAnsiString();
  const Encoding* source = text.CodePage ? Encoding::FindEncoding(text.CodePage) : &Encoding::Default();
  // The bytes go unchanged when translation is off, when the string's code page is unknown, or
  // when it is already the target's. A code page of 0 counts as the default encoding.
  if (!autoTranslate_ || !source || *source == target) return text;
  TBytes converted = Encoding::Convert(*source, target, reinterpret_cast<const uint8_t*>(text.Bytes.data()),
                                       text.Bytes.size());
  return AnsiString(std::string(converted.begin(), converted.end()), target.CodePage());
}

void TTDS7ValueCodec::WriteParam(TTDSPacketWriter& w, uint8_t type, int32_t dataType, int size, int scale, bool plp,
                                 const Variant& value, bool output) const {
  const TTDSTypeInfo& row = Row(type);
  w.WriteUInt8(type);
  if (!row.Family) Fail(u"Unknown lengthType %d", {int(row.LengthKind)});
  // The braces fill TTDS7ParamValue by position: size and scale are both int, so a changed field
  // order would still compile and swap them.
  row.Family->WriteParam(*this, w, {type, dataType, size, scale, plp, output, &value});
}

// Chooses the declared type of an output decimal so that both the sent value and the returned one
// have room. DECIMAL(10,2) with 123.4567 keeps 8 integer places and needs 4 fraction digits, which
// gives (12,4).
void TTDS7ValueCodec::OutputDecimalType(int precision, int scale, const Variant& value, int maxPrecision,
                                        int& outPrecision, int& outScale) {
  // Without a precision of its own the parameter may come back with any scale: this many
  // places at least, the rest of the digits for the integer part.
  constexpr int kUndeclaredScale = 10;
  const bool declared = precision > 0;
  int integer = declared ? std::max(precision - scale, 0) : 0, fraction = 0;
  if (!IsNullValue(value)) {
    const TDecimalDigits digits = SplitDecimal(value.AsBcd());
    integer = std::max(integer, static_cast<int>(digits.Integer.size()));
    fraction = static_cast<int>(digits.Fraction.size());
  }
  outScale = std::max({scale, fraction, declared ? 0 : kUndeclaredScale});
  outPrecision = declared ? std::min(std::max(precision, integer + outScale), maxPrecision) : maxPrecision;
  // The integer digits win when space runs out: with no declared precision, a maximum of 38 and a
  // 35-digit integer part, the scale falls from 10 to 3.
  outScale = std::clamp(std::min(outScale, outPrecision - std::min(integer, outPrecision)), 0, outPrecision);
}

// Writes precision, scale and value. A negative outputPrecision marks a parameter that is input
// only; 0 marks an output without a precision of its own.
void TTDS7ValueCodec::WriteDecimal(TTDSPacketWriter& w, int scale, const Variant& value, int outputPrecision) const {
  const int maxPrecision = version_ >= TDS7Version71 ? 38 : 28;
  int declaredPrecision = 0;
  // An output parameter is declared large enough for what comes back.
  if (outputPrecision >= 0) OutputDecimalType(outputPrecision, scale, value, maxPrecision, declaredPrecision, scale);
  // A null still needs its type: precision and scale go out as usual, followed by a length of 0.
  if (IsNullValue(value)) {
    w.WriteUInt8(static_cast<uint8_t>(outputPrecision >= 0 ? declaredPrecision : version_ >= TDS7Version71 ? 29 : 28));
    w.WriteUInt8(static_cast<uint8_t>(outputPrecision >= 0 ? scale : 0));
    w.WriteUInt8(0);
    return;
  }
  TBcd bcd = value.AsBcd();
  TDecimalDigits digits = SplitDecimal(bcd);
  const int maxDigits = outputPrecision >= 0 ? declaredPrecision : 38;
  if (static_cast<int>(digits.Integer.size()) > maxDigits)
    Fail(u"Decimal value %s has more than %d digits", {BcdToStr(bcd), maxDigits});
  // The value keeps its own fraction digits, at least the declared scale, at most what
  // the digits leave room for (rounded there).
  const int places = std::min<int>(std::max<int>(scale, static_cast<int>(digits.Fraction.size())),
                                   maxDigits - static_cast<int>(digits.Integer.size()));
  // Rounding can carry into the integer part (9.99 at one place becomes 10.0), so the digits are
  // split again.
  if (static_cast<int>(digits.Fraction.size()) > places) {
    TBcd rounded;
    NormalizeBcd(bcd, rounded, 38, places);
    digits = SplitDecimal(rounded);
  }
  // The magnitude has no point of its own, so the zeros must fill up the scale: 1.5 at scale 2
  // becomes the digits 150.
  digits.Fraction.resize(static_cast<size_t>(places), u'0');
  const size_t count = digits.Integer.size() + digits.Fraction.size();
  // Zero without fraction digits has no digits left after the split, yet a precision must be at
  // least 1. An output keeps its wider declared precision.
  w.WriteUInt8(static_cast<uint8_t>(std::max<size_t>({count, size_t{1}, size_t(declaredPrecision)})));
  w.WriteUInt8(static_cast<uint8_t>(places));
  PutDecimalBytes(w, digits);
}

void TTDS7ValueCodec::WriteTvpDecimal(TTDSPacketWriter& w, int scale, const Variant& value) const {
  // Checked first, as the scale is later used as a string size, where a negative one would turn
  // into a huge number.
  if (scale < 0 || scale > 38) Fail(u"Decimal scale %d is beyond the 38 digits of a decimal", {scale});
  if (IsNullValue(value)) return w.WriteUInt8(0);
  // The column's metadata gives precision and scale for every row: the value goes at
  // that scale (rounded to it, as the server would store it).
  const TBcd bcd = value.AsBcd();
  TDecimalDigits digits = SplitDecimal(bcd);
  if (static_cast<int>(digits.Fraction.size()) > scale) {
    TBcd rounded;
    NormalizeBcd(bcd, rounded, 38, scale);
    digits = SplitDecimal(rounded);
  }
  // Checked after the rounding, which may have added an integer digit. At scale 2 there is room
  // for 36 integer digits; 37 fail.
  if (static_cast<int>(digits.Integer.size()) + scale > 38)
    Fail(u"Decimal value %s has more than %d digits", {BcdToStr(bcd), 38});
  digits.Fraction.resize(static_cast<size_t>(scale), u'0');
  PutDecimalBytes(w, digits);
}

void TTDS7ValueCodec::WriteByteLenValue(TTDSPacketWriter& w, uint8_t type, int32_t dataType, int scale,
                                        const Variant& value) const {
  const TTDSTypeInfo& row = Row(type);
  // A decimal writes its own null (with precision and scale).
  if (!row.PrecisionScale && IsNullValue(value)) return w.WriteUInt8(0);
  if (!row.Family) Fail(u"LENGTH_TYPE_BYTE: TdsFieldType %d not implemented yet", {type});
  row.Family->WriteByteLenValue(*this, w, {type, dataType, 0, scale, false, false, &value});
}

// The order of the cases matters: a null and a byte array are handled before the type is looked
// at, so an array reaches a text column as raw bytes, without any encoding.
void TTDS7ValueCodec::WriteUShortLenValue(TTDSPacketWriter& w, uint8_t type, bool plp, const Variant& value) const {
  const TTDSTypeInfo& row = Row(type);
  if (row.LengthKind != lkUShort && !row.Xml)
    Fail(u"LENGTH_TYPE_USHORT: TdsFieldType %d not implemented yet", {type});
  if (IsNullValue(value)) return w.WriteUsVarByte(nullptr, 0, plp);
  if (value.IsArray()) return w.WriteUsVarBinaryBytes(VariantToBytes(value), plp);
  // For a binary type an ANSI string gives its bytes as they are, and any other value its text in
  // UTF-16: "abc" goes as 6 bytes.
  if (row.Binary) {
    const Variant& v = value.Deref();
    if (v.VarType() == varString) return w.WriteUsVarBinaryBytes(v.AsAnsiString(), plp);
    return w.WriteUsVarBinaryBytes(Encoding::Unicode().GetBytes(v.AsString()), plp);
  }
  if (!row.AnsiText && !row.NationalText) Fail(u"LENGTH_TYPE_USHORT: TdsFieldType %d not implemented yet", {type});
  WriteStringValue(w, value, row.NationalText, plp);
}

void TTDS7ValueCodec::WriteStringValue(TTDSPacketWriter& w, const Variant& value, bool national, bool plp) const {
  if (value.IsArray()) return w.WriteUsVarBinaryBytes(VariantToBytes(value), plp);
  // A byte count: the writer's US_VARCHAR form counts characters. The UTF-16 text is
  // written from its own storage, without an encoded copy.
  if (national) {
    const String text = value.AsString();
    return w.WriteUsVarBinary(text.data(), static_cast<int64_t>(text.size()) * 2, plp);
  }
  w.WriteUsVarBinaryBytes(ParamAnsiText(value), plp);
}

void TTDS7ValueCodec::WriteLongText(TTDSPacketWriter& w, const Variant& value, bool national) const {
  if (value.IsArray()) return w.WriteLVarByteBytes(VariantToBytes(value));
  if (national) return w.WriteLVarChar(value.AsString());
  w.WriteLVarByteBytes(ParamAnsiText(value));
}

void TTDS7ValueCodec::WriteLongValue(TTDSPacketWriter& w, uint8_t type, bool flag, const Variant& value) const {
  const TTDSTypeInfo& row = Row(type);
  if (!row.Family) Fail(u"LENGTH_TYPE_LONG: TdsFieldType %d not implemented yet", {type});
  row.Family->WriteLongValue(*this, w, type, flag, value);
}

void TTDS7ValueCodec::WriteBlobValue(TTDSPacketWriter& w, uint8_t type, bool plp, const TBlob& blob) const {
  const TTDSTypeInfo& row = Row(type);
  if (row.LengthKind != lkUShort && row.LengthKind != lkLong && !row.Xml)
    Fail(u"LENGTH_TYPE_USHORT: TdsFieldType %d not implemented yet", {type});
  TBytes bytes;
  // National text always goes as UTF-16. ANSI text is encoded only if the blob holds Unicode;
  // otherwise the blob's own bytes are sent.
  if (row.NationalText)
    bytes = Encoding::Unicode().GetBytes(blob.AsWideString());
  else if (row.AnsiText && blob.IsUnicode())
    bytes = AnsiParamEncoding().GetBytes(blob.AsWideString());
  else
    bytes = blob.AsBytes();
  // An empty blob is written as a null, here by the length -1 and below by the same call that
  // writes a null in WriteUShortLenValue.
  if (row.LengthKind == lkLong) return bytes.empty() ? w.WriteInt32(-1) : w.WriteLVarByteBytes(bytes);
  if (bytes.empty()) return w.WriteUsVarByte(nullptr, 0, plp);
  w.WriteUsVarBinaryBytes(bytes, plp);
}

void TTDS7ValueCodec::WriteVariantParam(TTDSPacketWriter& w, bool withLength, const Variant& value) const {
  // A length of 0 is the null of a sql_variant, the counterpart of the empty data that
  // DecodeSqlVariant takes as null.
  if (IsNullValue(value)) {
    w.WriteInt32(0);
    if (withLength) w.WriteInt32(0);
    return;
  }
  const Variant& v = value.Deref();
  // Arrays go as VARBINARY and skip the type map, which is indexed by the variant's plain type.
  uint8_t base = TDS7_BIGVARBINTYPE;
  if (!v.IsArray()) {
    const TVarType vt = v.VarType();
    if (vt >= Tds7VariantTypeMap.size()) Fail(u"Variant type %d out of VariantTypeToTdsParamType size", {vt});
    base = Tds7VariantTypeMap[vt];
    // Currency goes as money, which holds all its digits, not as the float the table names.
    if (vt == varCurrency) base = TDS_MONEYTYPE;
    if (base == 0) Fail(u"Unknown VariantTypeToTdsParamType %d", {vt});
    base = PromoteInteger(base, v);
  }
  const TTDSTypeInfo& row = Row(base);
  // Built in a writer of its own, because the length goes before the content and is known only
  // once the family has written the value.
  TTDSPacketWriter s;
  s.WriteUInt8(base);
  // For a collated type this count includes the maximum length: the collation written next makes
  // up five of the seven property bytes, the last two are left to the family.
  s.WriteUInt8(row.VariantPropertyBytes);
  if (row.HasCollation) WriteCollation(s, row.AnsiText ? AnsiParamCollation() : serverCollation_);
  if (!row.Family) Fail(u"AddVariantParam %.2X not implemented yet", {base});
  row.Family->WriteVariantBase(*this, s, base, v);
  w.WriteInt32(static_cast<int32_t>(s.Size()));
  if (withLength) w.WriteInt32(static_cast<int32_t>(s.Size()));
  w.WriteBytes(s.GetData(), s.Size());
}

int TTDS7ValueCodec::VarLenSize(uint8_t type, int32_t dataType) {
  const TTDSTypeFamily* family = Row(type).Family;
  // A family answers 0 for types whose length does not depend on the data type; these get the
  // date-time sizes below.
  if (const int size = family ? family->VarLenSize(type, dataType) : 0) return size;
  return dataType == dtSmallDateTime ? 4 : 8;
}

void TTDS7ValueCodec::WriteTvpValue(TTDSPacketWriter& w, uint8_t type, int32_t dataType, int scale, bool plp,
                                    const Variant& value) const {
  const TTDSTypeInfo& row = Row(type);
  if (!row.Family) Fail(u"Unknown lengthType %d", {int(row.LengthKind)});
  row.Family->WriteTvpValue(*this, w, {type, dataType, 0, scale, plp, false, &value});
}

void TTDS7ValueCodec::WriteTvpColumnInfo(TTDSPacketWriter& w, bool timestamp, uint16_t flags, int32_t dataType,
                                         uint8_t type, const TTDSTypeInfo& row, const TTDSCollation& collation,
                                         const String& name, int length, int precision, int scale) const {
  // 80 is the server's user type for a TIMESTAMP column; the field is four bytes wide from TDS 7.2
  // on, two before.
  const uint32_t userType = timestamp ? 80 : 0;
  if (version_ >= TDS7Version72)
    w.WriteUInt32(userType);
  else
    w.WriteUInt16(static_cast<uint16_t>(userType));
  w.WriteUInt16(flags);
  w.WriteUInt8(type);
  if (row.Family) row.Family->WriteTvpLength(w, type, dataType, length, precision, scale);
  if (row.HasCollation && version_ >= TDS7Version71) WriteCollation(w, collation);
  w.WriteBVarChar(name);
}

// The result is the time of day as a count of 10^-scale seconds, then the days from 0001-01-01 in
// three bytes, both little-endian. At scale 3, 12:00:00.500 gives the count 43200500.
TBytes TTDS7ValueCodec::EncodeDateTime2(const TSQLTimeStamp& stamp, int scale) {
  RTL_ASSERT(scale >= 0 && scale <= 7, kUnit);
  // With the fields in range the time is below 86400 seconds, so the carry from rounding can pass
  // midnight only once.
  if (stamp.Fractions > 999 || stamp.Hour > 23 || stamp.Minute > 59 || stamp.Second > 59)
    Fail(u"Time stamp %d-%.2d-%.2d %.2d:%.2d:%.2d.%.3d is not a valid date and time",
         {int(stamp.Year), int(stamp.Month), int(stamp.Day), int(stamp.Hour), int(stamp.Minute), int(stamp.Second),
          int(stamp.Fractions)});
  // Milliseconds to 10^-scale seconds, rounded half up (at scale 0 into the next second).
  int64_t fraction = scale >= 3 ? int64_t{stamp.Fractions} * TDSPowersOfTen[scale - 3]
                                : (int64_t{stamp.Fractions} + TDSPowersOfTen[3 - scale] / 2) / TDSPowersOfTen[3 - scale];
  int64_t carry = 0;
  // At scale 1, .960 rounds to 10 tenths, a full second. From scale 3 on nothing is rounded and no
  // carry arises.
  if (fraction >= TDSPowersOfTen[scale]) carry = 1, fraction = 0;
  int64_t seconds = int64_t{stamp.Hour} * 3600 + stamp.Minute * 60 + stamp.Second + carry;
  // EncodeDate counts from 1899-12-30, so 1900-01-01 is 2 there and 693595 here.
  int64_t days = static_cast<int64_t>(EncodeDate(stamp.Year, stamp.Month, stamp.Day)) + kDaysTo18991230;
  if (seconds >= 86400) seconds = 0, ++days;
  // Tested after the carry: 9999-12-31 23:59:59.999 at scale 2 rounds into a day that the type
  // does not have.
  if (days > kLastDay) Fail(u"DATETIME2 value %s out of range", {SQLTimeStampToStr(stamp)});
  const int timeLength = static_cast<int>(Tds7TimeLengths[scale]);
  TBytes bytes(size_t(timeLength + 3));
  // At scale 7 the count stays below 864000000000, which fits in five bytes.
  const uint64_t time = static_cast<uint64_t>(seconds * TDSPowersOfTen[scale] + fraction);
  for (int i = 0; i < timeLength; ++i) bytes[size_t(i)] = static_cast<uint8_t>(time >> (8 * i));
  for (int i = 0; i < 3; ++i) bytes[size_t(timeLength + i)] = static_cast<uint8_t>(days >> (8 * i));
  return bytes;
}

TBytes TTDS7ValueCodec::EncodeDateTimeOffset(const TSQLTimeStampOffset& stamp, int scale) {
  return TTDSValueConv::EncodeDateTimeOffset(stamp, scale);
}

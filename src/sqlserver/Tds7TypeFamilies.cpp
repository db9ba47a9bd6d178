/*
 * Converts between SQL Server wire types and the client's field types, values and parameters, with
 * one class of behaviour per group of related type bytes. Tds7TypeFamilyOf picks the family for a
 * type byte; the caller then works through the virtual methods of TTDSTypeFamily, whose defaults
 * follow the length kind of the type's row. On reading, ReadDetails completes the column first and
 * may replace a nullable type by the fixed type of its length; Decode and CompleteField rely on
 * that result. On sending, Declare gives the SQL text of a parameter, and WriteParam or the
 * WriteTvp pair writes lengths and value. The families keep no data of their own, so what one step
 * passes to the next travels in the column or in the parameter structures.
 */
#include "sqlserver/Tds7TypeFamilies.h"

#include <algorithm>
#include <cmath>

#include "rtl/RtlGuid.h"
#include "sqlserver/MSClasses.h"
#include "sqlserver/Tds7ValueBytes.h"
#include "sqlserver/Tds7Values.h"
#include "tds/TdsValueConv.h"

using namespace Tds7ValueBytes;

namespace {

using TCodec = TTDS7ValueCodec;

// Digits of a decimal and the lengths of character and binary parameters.
constexpr int kMaxDecimalDigits = 38;
// Both limits come to the same size on the wire: 4000 UTF-16 units of two bytes are 8000 bytes.
constexpr int kMaxVarByte = 8000, kMaxVarChar = 4000;
// The maximum length of a decimal value on the wire: a sign and 16 bytes.
constexpr int kDecimalMaxLength = 17;
constexpr int kGuidLength = 16;
constexpr int kDateLength = 3;
// A BCD field holds at most 15 digits of a decimal, 4 of them after the point.
constexpr int kMaxBcdDigits = 15, kMaxBcdScale = 4;
// Field sub types: national text, fixed-length text, a CLR user-defined type.
constexpr int kNationalSubType = 0x8000, kFixedTextSubType = 5, kUdtSubType = 101;

// The length goes out as a single byte and the cast drops higher bits, so it must lie between 0
// and 255.
void WriteMaxLength(TTDSPacketWriter& w, int length) { w.WriteUInt8(static_cast<uint8_t>(length)); }

// A sql_variant's base value is at most this long, in the units its type counts.
[[noreturn]] void TooLongForVariant(int64_t length, const char16_t* units, int max) {
  Fail(u"A value of %d %s does not fit a sql_variant (at most %d bytes: %d %s)",
       {length, units, Row(TDS7_SSVARIANTTYPE).Size, max, units});
}

// The declared length of a sized parameter: the value's, the reference's, or "MAX".
String SizedArg(const TTDS7ParamDeclaration& d, int length, int max) {
  // An input that is not prepared is declared at its own length. A prepared one takes the
  // reference's size when the value fits it; otherwise it gets max + 1, which is out of range on
  // purpose and selects the fallback below. With max 4000 and a 12-character value, size 50 gives
  // 50, while size 0 gives 4001 and so MAX or 4000.
  const TTDSParamRef& ref = *d.Ref;
  // Output parameters are declared large enough for what comes back.
  if (!d.Input)
    length = std::max(length, ref.Size);
  else if (d.Prepared)
    length = ref.Size >= length ? ref.Size : max + 1;
  // A length of 0 ends in the fallback too, because a declaration of length 0 is not valid in
  // T-SQL.
  if (length >= 1 && length <= max) return IntToStr(length);
  return d.Max ? String(u"MAX") : IntToStr(max);
}

// The declared length of a null sized parameter: a null value says nothing of its
// length, so the reference's size, else the largest.
String NullSizedArg(const TTDS7ParamDeclaration& d) {
  // A negative size of an output becomes 0, and 0 fails the range test just as a negative input
  // size does. Any size outside 1 to 8000 therefore gives MAX where d.Max allows it and 1
  // otherwise.
  const int nullSize = d.Input ? d.Ref->Size : std::max(d.Ref->Size, 0);
  return nullSize >= 1 && nullSize <= kMaxVarByte ? IntToStr(nullSize) : d.Max ? String(u"MAX") : String(u"1");
}

// The row's Declaration is a format pattern here, with one place for the length or the scale; the
// default Declare refuses such rows because it has nothing to fill in.
String SizedDeclaration(const TTDS7ParamDeclaration& d, const String& arg) {
  return Format(Row(d.Ref->TdsType).Declaration, {arg});
}

// Families with a resolved-by-length form whose width a parameter's data type decides.
class TWidthFamily : public TTDSTypeFamily {
 public:
  // The caller's length is used for byte-length types except for currency, which is announced with
  // 8 bytes whatever length the column states. Other length kinds go to the default.
  void WriteTvpLength(TTDSPacketWriter& w, uint8_t type, int32_t dataType, int length, int precision,
                      int scale) const override {
    if (Row(type).LengthKind != lkByte)
      return TTDSTypeFamily::WriteTvpLength(w, type, dataType, length, precision, scale);
    WriteMaxLength(w, dataType == TCodec::dtCurrency ? 8 : length);
  }

 protected:
  // The default WriteParam sends this number ahead of the value as the maximum length. Without
  // this override it would be the default of 1, too short for an 8-byte number.
  int ParamMaxLength(uint8_t type, int32_t dataType) const override { return VarLenSize(type, dataType); }
};

// INT1, INT2, INT4, INT8, FLT4, FLT8 and their nullable INTN and FLTN.
class TNumberFamily final : public TWidthFamily {
 public:
  // ReadDetails turns an INTN or FLTN column into its fixed type, so asking after it gives the
  // exact width. Asked before, the nullable types answer with the widest integer or float.
  int DataType(uint8_t type) const override {
    switch (type) {
      case TDS_INT1TYPE: return dtUInt8;
      case TDS_INT2TYPE: return dtInt16;
      case TDS_INT4TYPE: return dtInt32;
      case TDS_FLT4TYPE: return dtSingle;
      case TDS_FLT8TYPE: case TDS_FLTNTYPE: return dtFloat;
      default: return dtInt64;  // INT8, and INTN of any width
    }
  }
  // Fixed types need nothing more. A nullable one is resolved from the length already read into
  // the column, so an INTN of length 4 goes on as INT4.
  void ReadDetails(const TCodec&, TTDSPacketReader&, TTDSColumnInfo& column) const override {
    if (!Row(column.TypeByte).ResolvedByLength) return;
    // This must be noted before Resolve, which overwrites the column's type byte with the fixed
    // type and leaves no trace of FLTN.
    const bool isFloat = column.TypeByte == TDS_FLTNTYPE;
    const TTDSTypeInfo& fixed = Resolve(column);
    // The fixed row's precision serves as an index into the table of mantissa digits, not as the
    // precision itself. Integers leave the column's precision untouched.
    if (isFloat) column.Precision = TDSMantissaDigits[fixed.Precision];
  }
  Variant Decode(const TCodec& codec, const TTDSColumnInfo& column, const TTDSValue& value,
                 bool decimalAsDouble) const override {
    // Each case checks the size first and builds the value second; the comma operator guarantees
    // that order. It matters because d may not point to readable bytes when the value is empty or
    // short.
    const uint8_t* d = value.Data.data();
    const int n = static_cast<int>(value.Data.size());
    switch (column.TypeByte) {
      case TDS_INT1TYPE: return CheckSize(n, 1), Variant(d[0]);
      case TDS_INT2TYPE: return CheckSize(n, 2), Variant(Get<int16_t>(d));
      case TDS_INT4TYPE: return CheckSize(n, 4), Variant(Get<int32_t>(d));
      case TDS_INT8TYPE: return CheckSize(n, 8), Variant(static_cast<long long>(Get<int64_t>(d)));
      case TDS_FLT4TYPE: return CheckSize(n, 4), Variant(double{Get<float>(d)});
      case TDS_FLT8TYPE: return CheckSize(n, 8), Variant(Get<double>(d));
      // An INTN or FLTN that was not resolved beforehand ends here, and the default raises an
      // error.
      default: return TTDSTypeFamily::Decode(codec, column, value, decimalAsDouble);
    }
  }
  // The base type of a sql_variant has not passed through ReadDetails, so its width is known from
  // the data alone. This check only gives numbers their own message with the type's name; the
  // default resolves the type again and stores the result in base.
  Variant DecodeVariantBase(const TCodec& codec, TTDSColumnInfo& base, const TTDSValue& data) const override {
    const TTDSTypeInfo& row = Row(base.TypeByte);
    const int64_t length = static_cast<int64_t>(data.Data.size());
    if (row.ResolvedByLength && TDSResolveByLength(base.TypeByte, length) == 0)
      Broken(u"TDS_%s: unknown DataLen %d", {row.TypeName, length});
    return TTDSTypeFamily::DecodeVariantBase(codec, base, data);
  }
  // INTN has no SQL name of its own, so the parameter's data type selects the fixed integer whose
  // name is declared. The others, FLTN included, use the default, which gives REAL for a single.
  String Declare(const TTDS7ParamDeclaration& d) const override {
    if (d.Ref->TdsType != TDS_INTNTYPE) return TTDSTypeFamily::Declare(d);
    const uint8_t fixed = TCodec::IntNFixedType(d.Ref->DataType);
    if (fixed == 0) throw Exception(Format(u"GetParamDeclaration: Unknown UserType %d", {d.Ref->DataType}));
    return Row(fixed).Declaration;
  }
  // A result of 0 means that the type has no variable length. For INTN and FLTN the width must
  // equal the length byte that WriteByteLenValue writes, since WriteParam announces this one as
  // the maximum.
  int VarLenSize(uint8_t type, int32_t dataType) const override {
    if (type == TDS_FLTNTYPE) return dataType == TCodec::dtSingle ? 4 : 8;
    if (type != TDS_INTNTYPE) return 0;
    const uint8_t fixed = TCodec::IntNFixedType(dataType);
    if (fixed == 0) Fail(u"GetVarlenSize wrong UserType %d", {dataType});
    return Row(fixed).Size;
  }
  // Writes a length byte and then the value in that many bytes. Nulls must be dealt with before
  // this point, as the conversions below expect a real value.
  void WriteByteLenValue(const TCodec& codec, TTDSPacketWriter& w, const TTDS7ParamValue& p) const override {
    const Variant& value = *p.Value;
    if (p.Type == TDS_FLTNTYPE) {
      if (p.DataType == TCodec::dtSingle) {
        w.WriteUInt8(4);
        return w.WriteSingle(static_cast<float>(value.AsDouble()));
      }
      w.WriteUInt8(8);
      // Raw counts ten-thousandths, so a currency of 12.5 is 125000 and is divided by 10000 to
      // give 12.5 again.
      return w.WriteDouble(p.DataType == TCodec::dtCurrency ? static_cast<double>(value.AsCurrency().Raw()) / 10000
                                                            : value.AsDouble());
    }
    if (p.Type != TDS_INTNTYPE) return TTDSTypeFamily::WriteByteLenValue(codec, w, p);
    const uint8_t fixed = TCodec::IntNFixedType(p.DataType);
    if (fixed == 0) Fail(u"Unknown UserType %d", {p.DataType});
    // An unsigned value above INT64_MAX has no int64_t counterpart. It is caught before the
    // conversion because a wrapped result, such as -1 for the largest UInt64, would pass the range
    // test below.
    if (value.Deref().VarType() == varUInt64 && value.Deref().AsUInt64() > static_cast<uint64_t>(INT64_MAX))
      Fail(u"Value %s does not fit a %s", {VarToStr(value), Row(fixed).DisplayName});
    const int64_t v = value.AsInt64();
    // The range test has to come before PutLE, which gets the width of the fixed type only.
    // Without it 300 in a one-byte integer would go out as its low byte, 44.
    if (!FitsInteger(fixed, v))
      Fail(u"Value %d does not fit a %s", {static_cast<long long>(v), Row(fixed).DisplayName});
    w.WriteUInt8(static_cast<uint8_t>(Row(fixed).Size));
    PutLE(w, static_cast<uint64_t>(v), Row(fixed).Size);
  }
  // Writes the bare value without a length byte. The narrowing casts check nothing, so the base
  // type must have been chosen to hold the value.
  void WriteVariantBase(const TCodec& codec, TTDSPacketWriter& w, uint8_t base, const Variant& v) const override {
    switch (base) {
      case TDS_INT1TYPE: return w.WriteUInt8(static_cast<uint8_t>(v.AsInteger()));
      case TDS_INT2TYPE: return w.WriteInt16(static_cast<int16_t>(v.AsInteger()));
      case TDS_INT4TYPE: return w.WriteInt32(static_cast<int32_t>(v.AsInt64()));
      case TDS_INT8TYPE: return w.WriteInt64(v.AsInt64());
      case TDS_FLT4TYPE: return w.WriteSingle(static_cast<float>(v.AsDouble()));
      case TDS_FLT8TYPE: return w.WriteDouble(v.AsDouble());
      default: return TTDSTypeFamily::WriteVariantBase(codec, w, base, v);
    }
  }
};

// BIT and BITN.
class TBitFamily final : public TTDSTypeFamily {
 public:
  int DataType(uint8_t) const override { return dtBoolean; }
  // BITN becomes BIT here, and Decode depends on it: it accepts BIT only.
  void ReadDetails(const TCodec&, TTDSPacketReader&, TTDSColumnInfo& column) const override {
    if (Row(column.TypeByte).ResolvedByLength) Resolve(column);
  }
  Variant Decode(const TCodec& codec, const TTDSColumnInfo& column, const TTDSValue& value,
                 bool decimalAsDouble) const override {
    if (column.TypeByte != TDS_BITTYPE) return TTDSTypeFamily::Decode(codec, column, value, decimalAsDouble);
    CheckSize(static_cast<int64_t>(value.Data.size()), 1);
    // Any non-zero byte counts as true, not just 1.
    return Variant(value.Data[0] != 0);
  }
  void WriteByteLenValue(const TCodec& codec, TTDSPacketWriter& w, const TTDS7ParamValue& p) const override {
    if (p.Type != TDS_BITNTYPE) return TTDSTypeFamily::WriteByteLenValue(codec, w, p);
    // The length byte of the value; the maximum length before it is the default ParamMaxLength,
    // which is also 1.
    w.WriteUInt8(1);
    w.WriteUInt8(p.Value->AsBoolean() ? 1 : 0);
  }
  void WriteVariantBase(const TCodec& codec, TTDSPacketWriter& w, uint8_t base, const Variant& v) const override {
    if (base != TDS_BITTYPE) return TTDSTypeFamily::WriteVariantBase(codec, w, base, v);
    w.WriteUInt8(v.AsBoolean() ? 1 : 0);
  }
};

// MONEY, SMALLMONEY and MONEYN.
class TMoneyFamily final : public TWidthFamily {
 public:
  int DataType(uint8_t) const override { return dtCurrency; }
  void ReadDetails(const TCodec&, TTDSPacketReader&, TTDSColumnInfo& column) const override {
    if (!Row(column.TypeByte).ResolvedByLength) return;
    // Resolve sets the type and the scale but not the precision, so the fixed row's precision is
    // copied here.
    column.Precision = static_cast<uint16_t>(Resolve(column).Precision);
  }
  Variant Decode(const TCodec& codec, const TTDSColumnInfo& column, const TTDSValue& value,
                 bool decimalAsDouble) const override {
    const TTDSTypeInfo& row = Row(column.TypeByte);
    // MONEYN must have been resolved by now: the size check below needs the exact size of a fixed
    // row.
    if (row.ResolvedByLength) return TTDSTypeFamily::Decode(codec, column, value, decimalAsDouble);
    const int n = static_cast<int>(value.Data.size());
    CheckSize(n, row.Size);
    // Past the check n is 4 for SMALLMONEY or 8 for MONEY; it is passed on because the two have
    // different layouts.
    return Variant(TTDSValueConv::DecodeMoney(value.Data.data(), n));
  }
  int VarLenSize(uint8_t type, int32_t dataType) const override {
    return type == TDS_MONEYNTYPE ? (dataType == TCodec::dtSingle ? 4 : 8) : 0;
  }
  void WriteByteLenValue(const TCodec& codec, TTDSPacketWriter& w, const TTDS7ParamValue& p) const override {
    if (p.Type != TDS_MONEYNTYPE) return TTDSTypeFamily::WriteByteLenValue(codec, w, p);
    w.WriteUInt8(8);
    WriteMoney(w, p.Value->AsCurrency());
  }
  void WriteVariantBase(const TCodec& codec, TTDSPacketWriter& w, uint8_t base, const Variant& v) const override {
    if (base != TDS_MONEYTYPE) return TTDSTypeFamily::WriteVariantBase(codec, w, base, v);
    WriteMoney(w, v.AsCurrency());
  }
};

// DECIMALN and NUMERICN.
class TDecimalFamily final : public TTDSTypeFamily {
 public:
  int DataType(uint8_t) const override { return dtFMTBCD; }
  // Chooses how a decimal field is presented. A field whose data type is neither of the two BCD
  // types, for instance after a mapping, gets the default treatment.
  void CompleteField(const TTDSColumnInfo& column, const TTDS7FieldOptions& o, TMSFieldDesc& f) const override {
    if (f.DataType != dtBCD && f.DataType != dtFMTBCD) return TTDSTypeFamily::CompleteField(column, o, f);
    if (o.Mapped) return;  // the application's rule chose the type
    // With SensibleBCD and EnableBCD a decimal(10,2) becomes dtBCD. A decimal(20,6) is too large
    // for that and becomes dtFMTBCD if enabled, else dtFloat, which may round. Without SensibleBCD
    // and with only EnableBCD set it becomes dtBCD whatever its size.
    if (o.SensibleBCD && o.EnableBCD && column.Precision <= kMaxBcdDigits && column.Scale <= kMaxBcdScale)
      f.DataType = dtBCD;
    else if (o.EnableFMTBCD)
      f.DataType = dtFMTBCD;
    else if (o.SensibleBCD || !o.EnableBCD)
      f.DataType = dtFloat;
    else
      f.DataType = dtBCD;
  }
  void ReadDetails(const TCodec&, TTDSPacketReader& reader, TTDSColumnInfo& column) const override {
    // A decimal is a sign byte and a magnitude of 4, 8, 12 or 16 bytes, which gives these four
    // lengths.
    if (column.Length != 5 && column.Length != 9 && column.Length != 13 && column.Length != kDecimalMaxLength)
      Broken(u"Unacceptable length %d", {column.Length});
    // Precision comes before scale on the wire, and both bytes must be consumed before the check
    // so that the message can name them.
    column.Precision = reader.ReadByte();
    column.Scale = reader.ReadByte();
    if (column.Precision < 1 || column.Precision > kMaxDecimalDigits || column.Scale > column.Precision)
      Broken(u"Packet reading error: Wrong decimal precision %d and scale %d", {column.Precision, column.Scale});
  }
  Variant Decode(const TCodec&, const TTDSColumnInfo& column, const TTDSValue& value,
                 bool decimalAsDouble) const override {
    // The stored number is an integer without a decimal point, so the column's scale is needed to
    // place it. The double form gives up exactness; the BCD form keeps all digits.
    const uint8_t* d = value.Data.data();
    const int n = static_cast<int>(value.Data.size());
    if (decimalAsDouble) return Variant(TTDSValueConv::DecimalToDouble(column.Precision, column.Scale, d, n));
    return Variant(TTDSValueConv::DecimalToBcd(column.Precision, column.Scale, d, n));
  }
  // For a decimal the reference's Size is its precision. The precision and scale come from the
  // reference, the value or both, depending on direction and preparation, and are then limited to
  // what the server accepts.
  String Declare(const TTDS7ParamDeclaration& d) const override {
    const TTDSParamRef& ref = *d.Ref;
    const Variant& value = *d.Value;
    const bool isNull = IsNullValue(value);
    if (ref.Size > kMaxDecimalDigits || ref.Scale > kMaxDecimalDigits || ref.Scale < 0)
      throw Exception(Format(u"Parameter %s: precision %d and scale %d are beyond the 38 digits of a decimal",
                             {ref.Name, ref.Size, ref.Scale}));
    // The starting point, which a null input keeps when it is not prepared: the reference's own
    // precision and scale, or 8 and 2 if it has no precision.
    int prec = ref.Size ? ref.Size : 8, scale = ref.Size ? (ref.Scale & 0xFF) : 2;
    if (!d.Input) {
      // What comes back must fit: the type the value goes with.
      TCodec::OutputDecimalType(ref.Size, ref.Scale & 0xFF, value, kMaxDecimalDigits, prec, scale);
    } else if (d.Prepared) {
      // Later executes bring other values: the parameter's own precision and scale,
      // else all 38 digits at the scale of the value at hand (a value of a larger
      // scale then needs a new declaration, which the command sees and prepares).
      if (!ref.Size) prec = 38, scale = isNull ? (ref.Scale & 0xFF) : StrToBcd(value.AsString()).Places();
    } else if (!isNull) {
      // An unprepared input is declared exactly as wide as its value: 123.45 has five digits, two
      // of them after the point, so precision 5 and scale 2.
      TBcd bcd = StrToBcd(value.AsString());
      // A precision of 0 is not valid in SQL Server, so a value without digits still counts as
      // one.
      prec = std::max<int>(bcd.Precision, 1);
      scale = bcd.Places();
    }
    // The value is sent with at most 38 digits (its fraction rounded to fit).
    prec = std::min(prec, kMaxDecimalDigits);
    // The scale is limited after the precision because it may not exceed it: 60 digits with 45
    // places become precision 38 and scale 38.
    scale = std::min(scale, prec);
    return Format(Row(ref.TdsType).Declaration, {prec, scale});
  }
  void WriteParam(const TCodec& codec, TTDSPacketWriter& w, const TTDS7ParamValue& p) const override {
    WriteMaxLength(w, kDecimalMaxLength);
    // An output also passes its precision, with a negative size taken as 0, whereas an input
    // passes the scale alone.
    if (p.Output) return codec.WriteDecimal(w, p.Scale, *p.Value, std::max(p.Size, 0));
    codec.WriteDecimal(w, p.Scale, *p.Value);
  }
  void WriteByteLenValue(const TCodec& codec, TTDSPacketWriter& w, const TTDS7ParamValue& p) const override {
    codec.WriteDecimal(w, p.Scale, *p.Value);
  }
  // Precision and scale belong to the column's metadata and are sent once for all rows, so they
  // must suit every value that follows.
  void WriteTvpLength(TTDSPacketWriter& w, uint8_t, int32_t, int, int precision, int scale) const override {
    WriteMaxLength(w, kDecimalMaxLength);
    w.WriteUInt8(static_cast<uint8_t>(precision));
    w.WriteUInt8(static_cast<uint8_t>(scale));
  }
  void WriteTvpValue(const TCodec& codec, TTDSPacketWriter& w, const TTDS7ParamValue& p) const override {
    codec.WriteTvpDecimal(w, p.Scale, *p.Value);
  }
};

// The classic SMALLDATETIME, DATETIME and DATETIMN, and the scaled DATE, TIME, DATETIME2
// and DATETIMEOFFSET.
class TDateTimeFamily final : public TWidthFamily {
 public:
  int DataType(uint8_t type) const override {
    switch (type) {
      case TDS_DATENTYPE: return dtDate;
      case TDS_TIMENTYPE: return dtTime;
      case TDS_DATETIME2NTYPE: return dtSQLTimeStamp;
      case TDS_DATETIMEOFFSETNTYPE: return dtSQLTimeStampOffset;
      default: return dtDateTime;
    }
  }
  // DATETIME2 is read straight into a time stamp; the others as the row's flags say.
  TTDSValueForm ValueForm(uint8_t type, const TTDSTypeInfo& row) const override {
    return type == TDS_DATETIME2NTYPE ? vfDateTime2 : row.ValueForm;
  }
  void CompleteField(const TTDSColumnInfo& column, const TTDS7FieldOptions& o, TMSFieldDesc& f) const override {
    // A scaled type's field keeps the column's own scale.
    if (f.DataType == dtSQLTimeStamp && IsScaled(column.TypeByte)) {
      // Returning here leaves f.Scale as it was; the default would overwrite it with the scale of
      // the type's row.
      f.Length = column.TypeInfo->Precision;
      return;
    }
    TTDSTypeFamily::CompleteField(column, o, f);
  }
  void ReadDetails(const TCodec&, TTDSPacketReader&, TTDSColumnInfo& column) const override {
    const TTDSTypeInfo& row = Row(column.TypeByte);
    if (row.ResolvedByLength) {
      Resolve(column);
    } else if (IsScaled(column.TypeByte)) {
      // For these types the byte read as the length is really the scale, so a DATETIME2(3) arrives
      // with Length 3. Larger values are refused because the scale later indexes tables with
      // entries for 0 to 7.
      if (column.Length > 7) Broken(u"Unacceptable scale %d", {column.Length});
      // The scale has to be saved first, since the next statement replaces Length with the row's
      // precision.
      column.Scale = static_cast<uint16_t>(column.Length);
      column.Length = row.Precision;
    } else if (column.TypeByte == TDS_DATENTYPE) {
      column.Length = row.Precision;
    }
  }
  // A TDateTime is the common result for the classic and the scaled types. A nullable classic type
  // must have been resolved by ReadDetails; otherwise the default raises an error.
  Variant Decode(const TCodec& codec, const TTDSColumnInfo& column, const TTDSValue& value,
                 bool decimalAsDouble) const override {
    if (Row(column.TypeByte).ResolvedByLength) return TTDSTypeFamily::Decode(codec, column, value, decimalAsDouble);
    return Variant::FromDateTime(
        DecodeDateTime(column.TypeByte, column.Scale, value.Data.data(), static_cast<int>(value.Data.size())));
  }
  // Inside a sql_variant these two types stay time stamps, and DATETIMEOFFSET keeps its offset,
  // whereas Decode would reduce them to a TDateTime. The remaining types follow the default, which
  // resolves DATETIMN by the data's length.
  Variant DecodeVariantBase(const TCodec& codec, TTDSColumnInfo& base, const TTDSValue& data) const override {
    const int length = static_cast<int>(data.Data.size());
    if (base.TypeByte == TDS_DATETIME2NTYPE) {
      TSQLTimeStamp stamp;
      DecodeTimeStamp(base.TypeByte, base.Scale, length, data.Data.data(), stamp);
      return Variant(stamp);
    }
    if (base.TypeByte == TDS_DATETIMEOFFSETNTYPE) {
      TSQLTimeStampOffset stamp;
      DecodeOffset(base.Scale, length, data.Data.data(), stamp);
      return Variant(stamp);
    }
    return TTDSTypeFamily::DecodeVariantBase(codec, base, data);
  }
  TDateTime DecodeDateTime(uint8_t type, int scale, const uint8_t* data, int size) const override {
    switch (type) {
      case TDS_TIMENTYPE: {
        int64_t days, ticks;
        SplitDateOrTime(type, scale, size, data, days, ticks);
        // The multiplier turns units of the scale into 100-nanosecond ticks, and adding 5000
        // before dividing by 10000 rounds to milliseconds. At scale 7, 23:59:59.9999999 is
        // 863999999999 ticks and would round to 86400000 ms, a full day; the limit holds it at
        // 86399999.
        const int64_t ms = std::min<int64_t>((ticks * TDSScaleMultipliers[scale] + 5000) / 10000, MSecsPerDay - 1);
        return static_cast<double>(ms) / MSecsPerDay;
      }
      case TDS_DATENTYPE:
      case TDS_DATETIME2NTYPE: {
        TSQLTimeStamp stamp;
        DecodeTimeStamp(type, scale, size, data, stamp);
        return StampToDateTime(stamp);
      }
      // The stamp is in local time, and a TDateTime has no room for the offset, so the offset is
      // lost here.
      case TDS_DATETIMEOFFSETNTYPE: {
        TSQLTimeStampOffset stamp;
        DecodeOffset(scale, size, data, stamp);
        return StampToDateTime(stamp);
      }
      default: return TTDSValueConv::DecodeDateTime(type, data, size);  // the classic date-times
    }
  }
  // DATETIME2 and DATETIMEOFFSET have converters of their own; DATE and TIME are split into days
  // and ticks and share one path. A TIME gets 1899-12-30 as its date, the zero day of TDateTime.
  void DecodeTimeStamp(uint8_t type, int scale, int size, const uint8_t* data, TSQLTimeStamp& stamp) const override {
    switch (type) {
      case TDS_DATETIMEOFFSETNTYPE: {
        TSQLTimeStampOffset local;
        DecodeOffset(scale, size, data, local);
        stamp = SQLTimeStampOffsetToSQLTimeStamp(local);
        return;
      }
      case TDS_DATETIME2NTYPE: stamp = TTDSValueConv::DecodeDateTime2(scale, size, data); return;
      case TDS_DATENTYPE:
      case TDS_TIMENTYPE: {
        int64_t days, ticks;
        SplitDateOrTime(type, scale, size, data, days, ticks);
        stamp = TSQLTimeStamp{};
        // A time of day alone cannot move to the next day: it stops at 23:59:59.999.
        const bool clamp = type == TDS_TIMENTYPE || days == kLastDay;
        // The time is decoded before the date is set, since rounding it can yield a carry that
        // moves the date forward.
        const int carry = TTDSValueConv::DecodeTimeFields(ticks, stamp, scale, clamp);
        TTDSValueConv::SetStampDate(stamp, days + carry);
        return;
      }
      default: return TTDSValueConv::DecodeTimeStamp(type, size, data, stamp);
    }
  }
  int ReadByteLength(TTDSPacketReader& reader, uint8_t type) const override {
    // DATE has nothing after its type byte.
    return type == TDS_DATENTYPE ? Row(type).Size : TTDSTypeFamily::ReadByteLength(reader, type);
  }
  int DescribedScale(const TTDSColumnInfo& column) const override {
    // DATETIME counts milliseconds, also as DATETIMN; its TYPE_INFO carries no scale.
    const bool dateTime = column.TypeByte == TDS_DATETIMETYPE || column.TypeByte == TDS_DATETIMNTYPE;
    return dateTime ? Row(TDS_DATETIMETYPE).Scale : column.Scale;
  }
  String Declare(const TTDS7ParamDeclaration& d) const override {
    // The scale fills the one place in the row's pattern, so a DATETIME2 with scale 3 is declared
    // with 3. The mask keeps the low byte of the reference's scale.
    if (IsScaled(d.Ref->TdsType)) return SizedDeclaration(d, IntToStr(d.Ref->Scale & 0xFF));
    if (d.Ref->TdsType == TDS_DATETIMNTYPE && d.Ref->DataType == dtTime) return u"SMALLDATETIME";
    return TTDSTypeFamily::Declare(d);
  }
  int VarLenSize(uint8_t type, int32_t dataType) const override {
    return type == TDS_DATETIMNTYPE ? (dataType == TCodec::dtSmallDateTime ? 4 : 8) : 0;
  }
  // DATE and the scaled types have no maximum length in front: DATE sends its length, the others
  // their scale and then their length. A DATETIME2 of scale 3 thus starts with 3 and 7, for four
  // bytes of time and three of date.
  void WriteParam(const TCodec& codec, TTDSPacketWriter& w, const TTDS7ParamValue& p) const override {
    if (!CarriesOwnLength(p.Type)) return TTDSTypeFamily::WriteParam(codec, w, p);
    const bool isNull = IsNullValue(*p.Value);
    if (p.Type == TDS_DATENTYPE) {
      w.WriteUInt8(isNull ? 0 : kDateLength);
    } else {
      // ScaledLength uses the scale as a table index, so it must be checked before the length is
      // looked up.
      RTL_ASSERT(p.Scale >= 0 && p.Scale <= 7, kUnit);
      w.WriteUInt8(static_cast<uint8_t>(p.Scale));
      w.WriteUInt8(isNull ? 0 : static_cast<uint8_t>(ScaledLength(p.Type, p.Scale)));
    }
    // The length 0 just written is the null itself; no value bytes may follow.
    if (isNull) return;
    codec.WriteByteLenValue(w, p.Type, p.DataType, p.Scale, *p.Value);
  }
  // DATE and the scaled types are written as bare bytes, because WriteParam and WriteTvpValue have
  // already sent their length. DATETIMN writes its own length byte here, so callers must not add
  // one.
  void WriteByteLenValue(const TCodec& codec, TTDSPacketWriter& w, const TTDS7ParamValue& p) const override {
    const Variant& value = *p.Value;
    const int scale = p.Scale;
    switch (p.Type) {
      case TDS_DATENTYPE: {
        // TDateTime counts days from 1899-12-30 and the wire from 0001-01-01, so the constant
        // shifts between them: 1900-01-01 is TDateTime 2 and goes out as kDaysTo18991230 + 2.
        const int64_t days = std::llround(DateOf(value.AsDateTime())) + kDaysTo18991230;
        if (days < 0 || days > kLastDay) Fail(u"Date value %d out of range", {days});
        return PutLE(w, static_cast<uint64_t>(days), kDateLength);
      }
      case TDS_TIMENTYPE: {
        RTL_ASSERT(scale >= 0 && scale <= 7, kUnit);
        int64_t days, units;  // a time rounded up to midnight is 00:00, as on the server
        // The second argument is the number of units in a day: at scale 0 that is 86400 seconds.
        // The day count is dropped, which is what turns a time rounded up to midnight into 00:00.
        RoundDateTime(value.AsDateTime(), kTicksPerDay / TDSScaleMultipliers[scale], days, units);
        return PutLE(w, static_cast<uint64_t>(units), static_cast<int>(Tds7TimeLengths[scale]));
      }
      case TDS_DATETIME2NTYPE: {
        // The encoded size must agree with the length that ScaledLength gave for the same scale,
        // as that length is already in the packet.
        const TBytes bytes = TCodec::EncodeDateTime2(value.AsSQLTimeStamp(), scale);
        return w.WriteBytes(bytes.data(), static_cast<int64_t>(bytes.size()));
      }
      case TDS_DATETIMEOFFSETNTYPE: {
        const TBytes bytes = TCodec::EncodeDateTimeOffset(value.AsSQLTimeStampOffset(), scale);
        return w.WriteBytes(bytes.data(), static_cast<int64_t>(bytes.size()));
      }
      case TDS_DATETIMNTYPE: {
        const TDateTime v = value.AsDateTime();
        if (p.DataType == TCodec::dtSmallDateTime) {
          int64_t days, minutes;
          // SMALLDATETIME counts whole minutes, 1440 a day. 1900-01-02 12:30:40 is day 3 of
          // TDateTime and rounds to minute 751.
          RoundDateTime(v, 1440, days, minutes);
          // Moves the base from 1899-12-30 to 1900-01-01, so day 3 is sent as 1. The range test
          // comes after rounding, because a time just before midnight can reach the next day;
          // 65535 stands for 2079-06-06.
          days -= 2;
          if (days < 0 || days > 0xFFFF) Fail(u"SMALLDATETIME value %s out of range", {DateTimeToStr(v)});
          w.WriteUInt8(4);
          w.WriteUInt16(static_cast<uint16_t>(days));
          return w.WriteUInt16(static_cast<uint16_t>(minutes));
        }
        int64_t days, ticks;
        DateTimeToTds(v, days, ticks);
        w.WriteUInt8(8);
        // The day count is signed, since DATETIME reaches back before its base of 1900-01-01. Days
        // precede ticks on the wire.
        w.WriteInt32(static_cast<int32_t>(days));
        return w.WriteInt32(static_cast<int32_t>(ticks));
      }
      default: return TTDSTypeFamily::WriteByteLenValue(codec, w, p);
    }
  }
  void WriteVariantBase(const TCodec& codec, TTDSPacketWriter& w, uint8_t base, const Variant& v) const override {
    // DATETIME is the one date-time type written as a base here. Its two four-byte fields match
    // the DATETIMN form without the length byte.
    if (base != TDS_DATETIMETYPE) return TTDSTypeFamily::WriteVariantBase(codec, w, base, v);
    int64_t days, ticks;
    DateTimeToTds(v.AsDateTime(), days, ticks);
    w.WriteInt32(static_cast<int32_t>(days));
    w.WriteInt32(static_cast<int32_t>(ticks));
  }
  void WriteTvpLength(TTDSPacketWriter& w, uint8_t type, int32_t dataType, int length, int precision,
                      int scale) const override {
    // The mirror of ReadDetails: a scaled type sends its scale where others send a length, and
    // DATE sends nothing.
    if (IsScaled(type)) return w.WriteUInt8(static_cast<uint8_t>(scale));
    if (type == TDS_DATENTYPE) return;
    TWidthFamily::WriteTvpLength(w, type, dataType, length, precision, scale);
  }
  // Needed because WriteByteLenValue leaves out the length of DATE and the scaled types. Compared
  // with WriteParam the scale is missing too, as it stands in the column's metadata.
  void WriteTvpValue(const TCodec& codec, TTDSPacketWriter& w, const TTDS7ParamValue& p) const override {
    if (CarriesOwnLength(p.Type)) {
      // These carry their length in the value only.
      if (IsNullValue(*p.Value)) return w.WriteUInt8(0);
      w.WriteUInt8(static_cast<uint8_t>(p.Type == TDS_DATENTYPE ? kDateLength : ScaledLength(p.Type, p.Scale)));
    }
    TTDSTypeFamily::WriteTvpValue(codec, w, p);
  }

 private:
  // TIME, DATETIME2 and DATETIMEOFFSET: a scale in the metadata, the value's length by it.
  static bool IsScaled(uint8_t t) {
    return t == TDS_TIMENTYPE || t == TDS_DATETIME2NTYPE || t == TDS_DATETIMEOFFSETNTYPE;
  }
  static bool CarriesOwnLength(uint8_t t) { return t == TDS_DATENTYPE || IsScaled(t); }
  // The scale must be 0 to 7. A longer fraction takes more bytes, and the date adds three and the
  // offset two: at scale 7 TIME has 5 bytes, DATETIME2 8 and DATETIMEOFFSET 10.
  static int64_t ScaledLength(uint8_t type, int scale) {
    if (type == TDS_TIMENTYPE) return Tds7TimeLengths[scale];
    return type == TDS_DATETIME2NTYPE ? Tds7DateTime2Lengths[scale] : Tds7DateTimeOffsetLengths[scale];
  }
  template <class Stamp>
  static TDateTime StampToDateTime(const Stamp& s) {
    // Fractions is passed as milliseconds, and finer parts must have been rounded away when the
    // stamp was decoded.
    return EncodeDateTime(s.Year, s.Month, s.Day, s.Hour, s.Minute, s.Second, static_cast<int>(s.Fractions));
  }
  // The day count (from 0001-01-01) and time ticks of a DATE or TIME value.
  static void SplitDateOrTime(uint8_t type, int scale, int size, const uint8_t* data, int64_t& days,
                              int64_t& ticks) {
    RTL_ASSERT(scale >= 0 && scale <= 7, kUnit);
    if (type == TDS_DATENTYPE) {
      CheckSize(size, kDateLength);
      ticks = 0;
      days = static_cast<int64_t>(GetLE(data, kDateLength));
    } else {
      CheckSize(size, ScaledLength(type, scale));
      // Only the time's own bytes are read, three to five depending on the scale.
      ticks = static_cast<int64_t>(GetLE(data, static_cast<int>(Tds7TimeLengths[scale])));
      days = kDaysTo18991230;  // a time of day alone
      // A full day is already too much, so 24:00 is refused. The product cannot overflow: at scale
      // 0 three bytes hold at most 16777215 seconds, which is about 1.7e14 ticks.
      if (ticks * TDSScaleMultipliers[scale] >= kTicksPerDay)
        Broken(u"Time value %d out of range for scale %d", {ticks, scale});
    }
    // Three bytes can count to 16777215 days, far beyond the year 9999, so a DATE needs this upper
    // limit. There is no lower one because the count is read unsigned.
    if (days > kLastDay) Broken(u"Date value %d out of range", {days});
  }
  // A DATETIMEOFFSET value in its local time.
  static void DecodeOffset(int scale, int size, const uint8_t* data, TSQLTimeStampOffset& stamp) {
    RTL_ASSERT(scale >= 0 && scale <= 7, kUnit);
    // The scale selects the expected size, so the assertion above must come first, and the decoder
    // then gets a buffer of exactly that length.
    CheckSize(size, Tds7DateTimeOffsetLengths[scale]);
    TTDSValueConv::DecodeDateTimeOffset(scale, size, data, stamp);
  }
};

// UNIQUEIDENTIFIER.
class TGuidFamily final : public TTDSTypeFamily {
 public:
  int DataType(uint8_t) const override { return dtGuid; }
  void ReadDetails(const TCodec&, TTDSPacketReader&, TTDSColumnInfo& column) const override {
    // The metadata states 16 for nullable columns too; a null shows in the length of the value,
    // not here.
    if (column.Length != kGuidLength) Broken(u"Unacceptable length %d", {column.Length});
  }
  Variant Decode(const TCodec&, const TTDSColumnInfo&, const TTDSValue& value, bool) const override {
    CheckSize(static_cast<int64_t>(value.Data.size()), kGuidLength);
    return Variant(GUIDToString(TGUID::FromBytes(value.Data.data())));
  }
  // Unlike Decode, which keeps the braces of GUIDToString, this follows the codec's GuidWithBraces
  // setting and returns 8-bit text. Dropping the first and last character leaves 36 of 38.
  Variant DecodeVariantBase(const TCodec& codec, TTDSColumnInfo&, const TTDSValue& data) const override {
    CheckSize(static_cast<int64_t>(data.Data.size()), kGuidLength);
    String text = GUIDToString(TGUID::FromBytes(data.Data.data()));
    if (!codec.GuidWithBraces()) text = text.substr(1, text.size() - 2);
    return Variant(Encoding::Default().GetAnsiString(text));
  }
  void WriteByteLenValue(const TCodec&, TTDSPacketWriter& w, const TTDS7ParamValue& p) const override {
    // The text is parsed before anything is written, so a malformed GUID raises its exception
    // without leaving a length byte without data in the packet.
    const TBytes bytes = StringToGUID(p.Value->AsString()).ToBytes();
    w.WriteUInt8(kGuidLength);
    w.WriteBytes(bytes.data(), kGuidLength);
  }
  void WriteTvpLength(TTDSPacketWriter& w, uint8_t, int32_t, int, int, int) const override {
    WriteMaxLength(w, kGuidLength);
  }

 protected:
  int ParamMaxLength(uint8_t, int32_t) const override { return kGuidLength; }
};

// Reads the collation of a character type (TDS 7.1 on).
void ReadCollation(const TCodec& codec, TTDSPacketReader& reader, TTDSColumnInfo& column) {
  // Older servers send no collation. Reading one anyway would take five bytes that belong to the
  // next item and put the rest of the metadata out of step.
  if (codec.TdsVersion() < TDS7Version71) return;
  column.Collation.Low = reader.ReadUInt16();
  column.Collation.High = reader.ReadUInt16();
  column.Collation.SortId = reader.ReadByte();
}

// CHAR, VARCHAR, TEXT, their big forms, NCHAR, NVARCHAR and NTEXT: text in a collation,
// 8-bit in its code page or UTF-16; the (max) forms PLP from TDS 7.2 on.
class TTextFamily final : public TTDSTypeFamily {
 public:
  int DataType(uint8_t type) const override {
    switch (type) {
      case TDS_TEXTTYPE: return dtMemo;
      case TDS7_NTEXTTYPE: return dtWideMemo;
      case TDS7_NCHARTYPE: case TDS7_NVARCHARTYPE: return dtWideString;
      default: return dtString;
    }
  }
  // The data type used for the (max) form of a type, where the value is a memo instead of a
  // bounded string; dtUnknown marks the types without such a form.
  int MaxDataType(uint8_t type) const override {
    switch (type) {
      case TDS7_BIGVARCHRTYPE: return dtMemo;
      case TDS7_NVARCHARTYPE: return dtWideMemo;
      default: return dtUnknown;
    }
  }
  void ReadDetails(const TCodec& codec, TTDSPacketReader& reader, TTDSColumnInfo& column) const override {
    const TTDSTypeInfo& row = Row(column.TypeByte);
    // The classic fixed CHAR has no TDS 7 form.
    if (row.LengthKind == lkByte && row.FixedLength) Broken(u"Type %d not defined yet", {column.TypeByte});
    ReadCollation(codec, reader, column);
  }
  Variant Decode(const TCodec& codec, const TTDSColumnInfo& column, const TTDSValue& value, bool) const override {
    return codec.StringToVariant(column, value.Data.data(), static_cast<int>(value.Data.size()));
  }
  String Declare(const TTDS7ParamDeclaration& d) const override {
    const TTDSTypeInfo& row = Row(d.Ref->TdsType);
    if (!row.SizedDeclaration) return TTDSTypeFamily::Declare(d);
    if (IsNullValue(*d.Value)) return SizedDeclaration(d, NullSizedArg(d));
    if (row.NationalText) {
      // National text is measured in UTF-16 units, the unit of the declared length.
      const int n = static_cast<int>(d.Value->AsString().size());
      // An empty value has no usable length, so the reference's size stands in. If that is 0 as
      // well, SizedArg falls back to MAX or the largest length.
      return SizedDeclaration(d, SizedArg(d, n ? n : d.Ref->Size, kMaxVarChar));
    }
    // Measured after conversion to 8-bit text, because the declared length counts bytes and a
    // multi-byte code page can need more bytes than there are characters.
    const int n = static_cast<int>(d.Value->AsAnsiString().Bytes.size());
    return SizedDeclaration(d, SizedArg(d, n ? n : d.Ref->Size, kMaxVarByte));
  }
  void WriteLongValue(const TCodec& codec, TTDSPacketWriter& w, uint8_t type, bool flag,
                      const Variant& value) const override {
    if (Row(type).LengthKind != lkLong) return TTDSTypeFamily::WriteLongValue(codec, w, type, flag, value);
    // A length of -1 is how a long value says null; an empty text has length 0 instead.
    if (IsNullValue(value)) return w.WriteInt32(-1);
    codec.WriteLongText(w, value, Row(type).NationalText);
  }
  void WriteVariantBase(const TCodec& codec, TTDSPacketWriter& w, uint8_t base, const Variant& v) const override {
    if (base == TDS7_BIGVARCHRTYPE) {
      const AnsiString text = codec.ParamAnsiText(v);
      // Tested before the cast below, which would otherwise cut a long length to 16 bits and put
      // it out of step with the bytes that follow.
      if (text.Length() > kMaxVarByte) TooLongForVariant(text.Length(), u"bytes of varchar", kMaxVarByte);
      w.WriteUInt16(static_cast<uint16_t>(text.Length()));
      return w.WriteAnsiChars(text);
    }
    if (base != TDS7_NVARCHARTYPE) return TTDSTypeFamily::WriteVariantBase(codec, w, base, v);
    const String text = v.AsString();
    if (text.size() > size_t(kMaxVarChar))
      TooLongForVariant(static_cast<int64_t>(text.size()), u"characters of nvarchar", kMaxVarChar);
    // The limit is tested in characters but the wire wants bytes: three characters give 6, and the
    // allowed 4000 give 8000.
    w.WriteUInt16(static_cast<uint16_t>(text.size() * 2));
    w.WriteWideChars(text);
  }
};

// BINARY, VARBINARY, IMAGE and their big forms; the (max) form PLP from TDS 7.2 on.
class TBinaryFamily final : public TTDSTypeFamily {
 public:
  int DataType(uint8_t type) const override {
    switch (type) {
      case TDS_IMAGETYPE: return dtBlob;
      case TDS_BINARYTYPE: case TDS7_BIGBINARYTYPE: return dtBytes;
      default: return dtVarBytes;
    }
  }
  int MaxDataType(uint8_t type) const override { return type == TDS7_BIGVARBINTYPE ? dtBlob : dtUnknown; }
  void ReadDetails(const TCodec&, TTDSPacketReader&, TTDSColumnInfo& column) const override {
    const TTDSTypeInfo& row = Row(column.TypeByte);
    // The classic fixed BINARY has no TDS 7 form.
    if (row.LengthKind == lkByte && row.FixedLength) Broken(u"Type %d not defined yet", {column.TypeByte});
  }
  Variant Decode(const TCodec&, const TTDSColumnInfo&, const TTDSValue& value, bool) const override {
    return BytesToVariant(value.Data);
  }
  String Declare(const TTDS7ParamDeclaration& d) const override {
    if (!Row(d.Ref->TdsType).SizedDeclaration) return TTDSTypeFamily::Declare(d);
    // A BINARY is declared at full size whatever the value's length, null included.
    if (d.Ref->TdsType == TDS7_BIGBINARYTYPE) return SizedDeclaration(d, u"8000");
    if (IsNullValue(*d.Value)) return SizedDeclaration(d, NullSizedArg(d));
    // The value's length plays no part: three bytes are still declared as 8000, or as MAX where
    // d.Max is set. Values of different lengths thus share one declaration.
    return SizedDeclaration(d, d.Max ? u"MAX" : u"8000");
  }
  void WriteLongValue(const TCodec& codec, TTDSPacketWriter& w, uint8_t type, bool flag,
                      const Variant& value) const override {
    if (Row(type).LengthKind != lkLong) return TTDSTypeFamily::WriteLongValue(codec, w, type, flag, value);
    if (IsNullValue(value)) return w.WriteInt32(-1);
    // Text and numbers are refused here rather than turned into bytes by some conversion.
    if (!value.IsArray()) throw Exception(u"Not an array or Blob");
    w.WriteLVarByteBytes(VariantToBytes(value));
  }
  void WriteVariantBase(const TCodec& codec, TTDSPacketWriter& w, uint8_t base, const Variant& v) const override {
    if (base != TDS7_BIGVARBINTYPE) return TTDSTypeFamily::WriteVariantBase(codec, w, base, v);
    const TBytes bytes = VariantToBytes(v);
    if (bytes.size() > size_t(kMaxVarByte))
      TooLongForVariant(static_cast<int64_t>(bytes.size()), u"bytes of varbinary", kMaxVarByte);
    // The test above keeps the size within 8000, so it fits the 16-bit length.
    w.WriteUInt16(static_cast<uint16_t>(bytes.size()));
    w.WriteBytes(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
};

// sql_variant.
class TVariantFamily final : public TTDSTypeFamily {
 public:
  int DataType(uint8_t) const override { return dtVariant; }
  Variant Decode(const TCodec& codec, const TTDSColumnInfo&, const TTDSValue& value, bool) const override {
    return codec.DecodeSqlVariant(value);
  }
  // The flag comes from the caller: the default WriteParam passes true for a parameter,
  // WriteTvpValue passes false for a value in a row.
  void WriteLongValue(const TCodec& codec, TTDSPacketWriter& w, uint8_t, bool flag,
                      const Variant& value) const override {
    codec.WriteVariantParam(w, flag, value);
  }
};

// XML: UTF-16 text, always PLP; its metadata may name a schema collection.
class TXmlFamily final : public TTDSTypeFamily {
 public:
  int DataType(uint8_t) const override { return dtXML; }
  void CompleteField(const TTDSColumnInfo& column, const TTDS7FieldOptions& o, TMSFieldDesc& f) const override {
    // A field that was given another data type than XML has no use for the schema names and gets
    // the default treatment.
    if (f.DataType != dtXML) return TTDSTypeFamily::CompleteField(column, o, f);
    f.XMLSchemaCollectionCatalogName = column.XmlInfo.Database;
    f.XMLSchemaCollectionSchemaName = column.XmlInfo.OwningSchema;
    f.XMLSchemaCollectionName = column.XmlInfo.SchemaCollection;
  }
  void ReadDetails(const TCodec&, TTDSPacketReader& reader, TTDSColumnInfo& column) const override {
    // The first byte says whether a schema collection follows. If so, all three names must be read
    // in this order, the last with a 16-bit length instead of an 8-bit one, to reach the next
    // item.
    if (reader.ReadByte() == 0) return;
    column.XmlInfo.Database = reader.ReadBVarChar(false);
    column.XmlInfo.OwningSchema = reader.ReadBVarChar(false);
    column.XmlInfo.SchemaCollection = reader.ReadUsVarChar(false);
  }
  Variant Decode(const TCodec& codec, const TTDSColumnInfo& column, const TTDSValue& value, bool) const override {
    return codec.StringToVariant(column, value.Data.data(), static_cast<int>(value.Data.size()));
  }
  void WriteParam(const TCodec& codec, TTDSPacketWriter& w, const TTDS7ParamValue& p) const override {
    w.WriteUInt8(0);  // no schema collection
    // XML is sent in chunks whatever p.Plp says, which is why the argument is fixed to true.
    codec.WriteUShortLenValue(w, p.Type, true, *p.Value);
  }
};

// CLR user-defined types: bytes, always PLP; the metadata names the type and its assembly.
class TUdtFamily final : public TTDSTypeFamily {
 public:
  int DataType(uint8_t) const override { return dtBlob; }
  void CompleteField(const TTDSColumnInfo& column, const TTDS7FieldOptions& o, TMSFieldDesc& f) const override {
    // The sub type and the type names are set only while the field is still a blob; any other data
    // type follows the default.
    if (f.DataType != dtBlob) return TTDSTypeFamily::CompleteField(column, o, f);
    f.SubDataType = kUdtSubType;
    f.AssemblyTypename = column.UdtInfo.AssemblyName;
    f.UDTSchemaname = column.UdtInfo.Schema;
    f.UDTName = column.UdtInfo.TypeName;
    f.UDTCatalogname = column.UdtInfo.Database;
    f.Length = column.Length;
  }
  void ReadDetails(const TCodec&, TTDSPacketReader& reader, TTDSColumnInfo& column) const override {
    // The metadata carries its own 16-bit maximum size, which replaces whatever the column held.
    // CompleteField later copies it into the field.
    column.Length = reader.ReadUInt16();
    column.UdtInfo.Database = reader.ReadBVarChar(false);
    column.UdtInfo.Schema = reader.ReadBVarChar(false);
    column.UdtInfo.TypeName = reader.ReadBVarChar(false);
    column.UdtInfo.AssemblyName = reader.ReadUsVarChar(false);
  }
  Variant Decode(const TCodec&, const TTDSColumnInfo&, const TTDSValue& value, bool) const override {
    return BytesToVariant(value.Data);
  }
};

// NULLTYPE.
class TNullFamily final : public TTDSTypeFamily {
 public:
  Variant Decode(const TCodec&, const TTDSColumnInfo&, const TTDSValue&, bool) const override { return Null(); }
  // A parameter of no type is its type byte alone: the server takes the default.
  void WriteParam(const TCodec&, TTDSPacketWriter&, const TTDS7ParamValue&) const override {}
};

// Table-valued parameters: sent only (Tds7TableType writes their rows), never read.
class TTableFamily final : public TTDSTypeFamily {
 public:
  int DataType(uint8_t) const override { return dtTable; }
};

}  // namespace

// --- the defaults: what a type of each length kind does ---

int TTDSTypeFamily::DataType(uint8_t) const { return dtUnknown; }

TTDSValueForm TTDSTypeFamily::ValueForm(uint8_t, const TTDSTypeInfo& row) const { return row.ValueForm; }

int TTDSTypeFamily::MaxDataType(uint8_t) const { return dtUnknown; }

// The sub type marks text as national, fixed or both: NCHAR gets 0x8000 combined with 5, which is
// 0x8005. Without national text the fixed mark is merged into whatever the field already had.
void TTDSTypeFamily::CompleteField(const TTDSColumnInfo& column, const TTDS7FieldOptions&, TMSFieldDesc& f) const {
  const TTDSTypeInfo& row = *column.TypeInfo;
  switch (f.DataType) {
    case dtString: case dtExtString: case dtWideString: case dtExtWideString: case dtMemo: case dtWideMemo:
      if (row.NationalText) f.SubDataType = kNationalSubType;
      if (row.FixedLength) f.SubDataType |= kFixedTextSubType;
      break;
    case dtSQLTimeStamp:
      f.Length = row.Precision;
      f.Scale = row.Scale;
      break;
    default: break;
  }
}

// Replaces the column's nullable type by the fixed type of its length, so that later steps see an
// ordinary fixed column: MONEYN of length 8 becomes MONEY. It also takes over the row's scale, but
// the precision is left to the caller. Anything that depends on the nullable type must be read
// beforehand.
const TTDSTypeInfo& TTDSTypeFamily::Resolve(TTDSColumnInfo& column) {
  const uint8_t fixed = TDSResolveByLength(column.TypeByte, column.Length);
  // A result of 0 means that no fixed type has this length, so the stream is rejected.
  if (fixed == 0) Broken(u"Unacceptable length %d", {column.Length});
  column.TypeByte = fixed;
  const TTDSTypeInfo& row = Row(fixed);
  column.Scale = static_cast<uint16_t>(row.Scale);
  return row;
}

void TTDSTypeFamily::ReadDetails(const TCodec&, TTDSPacketReader&, TTDSColumnInfo&) const {}

Variant TTDSTypeFamily::Decode(const TCodec&, const TTDSColumnInfo& column, const TTDSValue&, bool) const {
  Broken(u"Unknown FieldInfo.TdsFieldType %d", {column.TypeByte});
}

// A sql_variant has no column length to resolve by, so the data's size decides: a DATETIMN of 4
// bytes becomes the small date-time. The caller's base is changed before the codec converts the
// value by it.
Variant TTDSTypeFamily::DecodeVariantBase(const TCodec& codec, TTDSColumnInfo& base, const TTDSValue& data) const {
  if (Row(base.TypeByte).ResolvedByLength) {
    const uint8_t fixed = TDSResolveByLength(base.TypeByte, static_cast<int64_t>(data.Data.size()));
    if (fixed == 0) Broken(u"Unacceptable length %d", {static_cast<int64_t>(data.Data.size())});
    base.TypeByte = fixed;
  }
  return codec.ValueToVariant(base, data);
}

TDateTime TTDSTypeFamily::DecodeDateTime(uint8_t type, int, const uint8_t* data, int size) const {
  return TTDSValueConv::DecodeDateTime(type, data, size);
}

void TTDSTypeFamily::DecodeTimeStamp(uint8_t type, int, int size, const uint8_t* data, TSQLTimeStamp& stamp) const {
  TTDSValueConv::DecodeTimeStamp(type, size, data, stamp);
}

int TTDSTypeFamily::ReadByteLength(TTDSPacketReader& reader, uint8_t) const { return reader.ReadByte(); }

int TTDSTypeFamily::DescribedScale(const TTDSColumnInfo& column) const { return column.Scale; }

String TTDSTypeFamily::Declare(const TTDS7ParamDeclaration& d) const {
  const TTDSTypeInfo& row = Row(d.Ref->TdsType);
  // A sized type needs a length or scale in its declaration, so its family must override this
  // method; returning the bare pattern would give invalid SQL.
  if (row.SizedDeclaration) throw Exception(Format(u"Unknown TdsFieldType %.2X", {int(d.Ref->TdsType)}));
  return d.Ref->DataType == dtSingle ? String(u"REAL") : row.Declaration;
}

int TTDSTypeFamily::VarLenSize(uint8_t, int32_t) const { return 0; }

// Suits BITN, whose value is one byte. A family with wider byte-length values overrides it.
int TTDSTypeFamily::ParamMaxLength(uint8_t, int32_t) const { return 1; }

// Writes what follows the type byte of a parameter: the maximum length, the collation where there
// is one, and the value with its own length. The server reads them in exactly this order.
void TTDSTypeFamily::WriteParam(const TCodec& codec, TTDSPacketWriter& w, const TTDS7ParamValue& p) const {
  const TTDSTypeInfo& row = Row(p.Type);
  const Variant& value = *p.Value;
  // Collations exist on the wire from TDS 7.1 on, the same limit that ReadCollation applies.
  const bool collation = row.HasCollation && codec.TdsVersion() >= TDS7Version71;
  // 8-bit text must be labelled with the collation of the code page it was encoded in, otherwise
  // the server would misread its bytes. UTF-16 text does not depend on a code page and takes the
  // server's collation.
  const TTDSCollation& label = row.AnsiText ? codec.AnsiParamCollation() : codec.ServerCollation();
  switch (row.LengthKind) {
    case lkByte:
      WriteMaxLength(w, ParamMaxLength(p.Type, p.DataType));
      return codec.WriteByteLenValue(w, p.Type, p.DataType, p.Scale, value);
    case lkUShort:
      // 0xFFFF announces a (max) value sent in chunks. Otherwise a size from 1 to 8000 is used as
      // it is, and 0, a negative or a larger one becomes 8000.
      w.WriteUInt16(p.Plp ? 0xFFFF : static_cast<uint16_t>(p.Size > 0 && p.Size <= kMaxVarByte ? p.Size : kMaxVarByte));
      if (collation) codec.WriteCollation(w, label);
      return codec.WriteUShortLenValue(w, p.Type, p.Plp, value);
    case lkLong:
      if (row.TextPointer) {
        // The maximum length is the value's own.
        TTDSPacketWriter scratch;
        // The value goes into a scratch buffer first, because its length has to be written ahead
        // of it and is known only after conversion.
        codec.WriteLongValue(scratch, p.Type, false, value);
        // The scratch buffer begins with the value's own 4-byte length, which does not count: 104
        // bytes in the buffer mean a maximum of 100.
        w.WriteInt32(IsNullValue(value) ? 0 : static_cast<int32_t>(scratch.Size() - 4));
        if (collation) codec.WriteCollation(w, label);
        return w.WriteBytes(scratch.GetData(), scratch.Size());
      }
      // Types without a text pointer are written directly, and the flag tells the writer that this
      // is a parameter and not a value in a row.
      return codec.WriteLongValue(w, p.Type, true, value);
    // A fixed type cannot be sent as a parameter here; its nullable counterpart has to be used, so
    // this falls through to the error.
    case lkFixed: break;
  }
  Fail(u"Unknown lengthType %d", {int(row.LengthKind)});
}

void TTDSTypeFamily::WriteByteLenValue(const TCodec&, TTDSPacketWriter&, const TTDS7ParamValue& p) const {
  Fail(u"LENGTH_TYPE_BYTE: TdsFieldType %d not implemented yet", {p.Type});
}

void TTDSTypeFamily::WriteLongValue(const TCodec&, TTDSPacketWriter&, uint8_t type, bool, const Variant&) const {
  Fail(u"LENGTH_TYPE_LONG: TdsFieldType %d not implemented yet", {type});
}

void TTDSTypeFamily::WriteVariantBase(const TCodec&, TTDSPacketWriter&, uint8_t base, const Variant&) const {
  Fail(u"AddVariantParam %.2X not implemented yet", {base});
}

void TTDSTypeFamily::WriteTvpLength(TTDSPacketWriter& w, uint8_t type, int32_t, int length, int, int) const {
  const TTDSTypeInfo& row = Row(type);
  switch (row.LengthKind) {
    case lkByte: return WriteMaxLength(w, length);
    case lkUShort: {
      // A length of 0 stands for the (max) form and becomes 0xFFFF. National text is declared in
      // characters but announced in bytes, so 50 becomes 100.
      const int64_t bytes = length == 0 ? 0xFFFF : row.NationalText ? int64_t{length} * 2 : length;
      // Guards the cast below: 40000 national characters would be 80000 bytes, which 16 bits
      // cannot hold.
      RTL_ASSERT(bytes <= 0xFFFF, kUnit);
      return w.WriteUInt16(static_cast<uint16_t>(bytes));
    }
    // As above, 0 means no limit, here the largest positive 32-bit length.
    case lkLong: return w.WriteInt32(length == 0 ? 0x7FFFFFFF : length);
    case lkFixed: return;
  }
}

// Writes one value of a row. Maximum length and collation are absent, in contrast to WriteParam,
// because they belong to the column's metadata. Nulls are passed on to the codec's writers.
void TTDSTypeFamily::WriteTvpValue(const TCodec& codec, TTDSPacketWriter& w, const TTDS7ParamValue& p) const {
  const TTDSTypeInfo& row = Row(p.Type);
  switch (row.LengthKind) {
    case lkByte: return codec.WriteByteLenValue(w, p.Type, p.DataType, p.Scale, *p.Value);
    case lkUShort: return codec.WriteUShortLenValue(w, p.Type, p.Plp, *p.Value);
    case lkLong: return codec.WriteLongValue(w, p.Type, false, *p.Value);
    case lkFixed: break;
  }
  Fail(u"Unknown lengthType %d", {int(row.LengthKind)});
}

// Returns the shared family of a type byte, or null for a byte it does not know, so callers must
// test the result. The objects are created on the first call and last until the program ends;
// callers do not own them.
const TTDSTypeFamily* Tds7TypeFamilyOf(uint8_t type) {
  static const TNumberFamily number;
  static const TBitFamily bit;
  static const TMoneyFamily money;
  static const TDecimalFamily decimal;
  static const TDateTimeFamily dateTime;
  static const TGuidFamily guid;
  static const TTextFamily text;
  static const TBinaryFamily binary;
  static const TVariantFamily variant;
  static const TXmlFamily xml;
  static const TUdtFamily udt;
  static const TNullFamily null;
  static const TTableFamily table;
  // A nullable type stands beside its fixed types in the same family, so the family found for a
  // column stays right after Resolve has changed its type byte. A new type has to keep to this.
  switch (type) {
    case TDS_NULLTYPE: return &null;
    case TDS_INT1TYPE: case TDS_INT2TYPE: case TDS_INT4TYPE: case TDS_INT8TYPE: case TDS_INTNTYPE:
    case TDS_FLT4TYPE: case TDS_FLT8TYPE: case TDS_FLTNTYPE: return &number;
    case TDS_BITTYPE: case TDS_BITNTYPE: return &bit;
    case TDS_MONEYTYPE: case TDS_MONEY4TYPE: case TDS_MONEYNTYPE: return &money;
    case TDS_DECIMALNTYPE: case TDS_NUMERICNTYPE: return &decimal;
    case TDS_DATETIM4TYPE: case TDS_DATETIMETYPE: case TDS_DATETIMNTYPE: case TDS_DATENTYPE: case TDS_TIMENTYPE:
    case TDS_DATETIME2NTYPE: case TDS_DATETIMEOFFSETNTYPE: return &dateTime;
    case TDS_GUIDTYPE: return &guid;
    case TDS_CHARTYPE: case TDS_VARCHARTYPE: case TDS_TEXTTYPE: case TDS7_BIGCHARTYPE: case TDS7_BIGVARCHRTYPE:
    case TDS7_NCHARTYPE: case TDS7_NVARCHARTYPE: case TDS7_NTEXTTYPE: return &text;
    case TDS_BINARYTYPE: case TDS_VARBINARYTYPE: case TDS_IMAGETYPE: case TDS7_BIGBINARYTYPE:
    case TDS7_BIGVARBINTYPE: return &binary;
    case TDS7_SSVARIANTTYPE: return &variant;
    case TDS7_XMLTYPE: return &xml;
    case TDS7_UDTTYPE: return &udt;
    case TDS7_TABLETYPE: return &table;
    default: return nullptr;
  }
}

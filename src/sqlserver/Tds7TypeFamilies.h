// SQL Server's types by family: fixed integers and floats, bit, money, decimal, date and
// time, text by collation, binary, GUID, sql_variant, XML, UDT and table types. Each family
// is one object, attached to the rows of its types in the TDS 7 type table
// (TTDSTypeInfo::Family), and says for its types how their TYPE_INFO is read after the
// length, how a value becomes a variant (also as a sql_variant's base value), how a
// parameter is declared, and how a parameter and a table-valued parameter's column
// (metadata and value) are written; also the base framework's data type, what a record
// set's field takes from its column, and the value form the column plan reads by
// (TTDSTypeInfo::ValueForm). The value codec's operations are the entry points; the
// record set's column plan reads values without them.
#pragma once

#include <cstdint>

#include "rtl/RtlDateTime.h"
#include "rtl/RtlString.h"
#include "rtl/RtlVariant.h"
#include "tds/TdsConsts.h"
#include "tds/TdsNet.h"
#include "tds/TdsTypes.h"

class TTDS7ValueCodec;
class TMSFieldDesc;

// One parameter (or table-valued parameter column value) to write.
struct TTDS7ParamValue {
  uint8_t Type = 0;
  int32_t DataType = 0;  // the base framework's data type; for DATETIMN its subtype
  int Size = 0;          // declared maximum length in bytes; a decimal output's precision
  int Scale = 0;
  bool Plp = false;
  bool Output = false;
  const Variant* Value = nullptr;
};

// What a parameter's declaration ("@p INT OUTPUT" without name and OUTPUT) depends on.
struct TTDS7ParamDeclaration {
  const TTDSParamRef* Ref = nullptr;
  const Variant* Value = nullptr;
  bool Prepared = false;  // the declaration of a prepared statement, kept for later executes
  bool Input = true;
  bool Max = true;  // "(MAX)" is declarable (TDS 7.2 on)
};

// What a record set's field takes from its command beside its column.
struct TTDS7FieldOptions {
  bool EnableBCD = false;
  bool EnableFMTBCD = false;
  bool SensibleBCD = false;
  bool Mapped = false;  // a map rule chose the field's data type
};

class TTDSTypeFamily {
 public:
  virtual ~TTDSTypeFamily() = default;

  // The base framework's data type of a column of this row's type; dtUnknown where it
  // has none.
  virtual int DataType(uint8_t type) const;
  // How the record set's column plan reads values of this row's type; by default the
  // form the engine reads from the row's flags (row.ValueForm, as the table built it).
  virtual TTDSValueForm ValueForm(uint8_t type, const TTDSTypeInfo& row) const;
  // The data type of a (MAX) column's field from TDS 7.2 on, its values large objects;
  // dtUnknown where the type has no (MAX) form.
  virtual int MaxDataType(uint8_t type) const;
  // What a field takes from its column once its data type is final (after map rules,
  // WideStrings and the limits of its type): text sub types, a decimal's BCD, FMTBCD or
  // float, a time stamp's length and scale, UDT and XML information.
  virtual void CompleteField(const TTDSColumnInfo& column, const TTDS7FieldOptions& options,
                             TMSFieldDesc& field) const;

  // TYPE_INFO after the length (column.Length holds it, or the type's size): the type's
  // own checks, scale, precision, collation, UDT or XML information; a resolved-by-length
  // type becomes its fixed type.
  virtual void ReadDetails(const TTDS7ValueCodec& codec, TTDSPacketReader& reader, TTDSColumnInfo& column) const;
  // A value that is not null of column.TypeByte as a variant.
  virtual Variant Decode(const TTDS7ValueCodec& codec, const TTDSColumnInfo& column, const TTDSValue& value,
                         bool decimalAsDouble) const;
  // A sql_variant's base value (its properties read into base).
  virtual Variant DecodeVariantBase(const TTDS7ValueCodec& codec, TTDSColumnInfo& base, const TTDSValue& data) const;
  // A date and time value of the type as a TDateTime and as a time stamp (a
  // DATETIMEOFFSET's local time); the classic date-times by default, other types raise.
  virtual TDateTime DecodeDateTime(uint8_t type, int scale, const uint8_t* data, int size) const;
  virtual void DecodeTimeStamp(uint8_t type, int scale, int size, const uint8_t* data, TSQLTimeStamp& stamp) const;
  // The byte after a 1-byte-length type in its TYPE_INFO (its maximum length, a scale);
  // a type without one gives its size.
  virtual int ReadByteLength(TTDSPacketReader& reader, uint8_t type) const;
  // The scale of a parameter described by a result column of the type.
  virtual int DescribedScale(const TTDSColumnInfo& column) const;
  // The declared type of a parameter of this row's type, "OUTPUT" aside.
  virtual String Declare(const TTDS7ParamDeclaration& d) const;
  // The maximum length of a resolved-by-length number type for a data type; 0 for the
  // other types.
  virtual int VarLenSize(uint8_t type, int32_t dataType) const;
  // The TYPE_INFO after the type byte and the value of an RPC parameter.
  virtual void WriteParam(const TTDS7ValueCodec& codec, TTDSPacketWriter& w, const TTDS7ParamValue& p) const;
  // The value of a type with a 1-byte length, not null (a decimal also null).
  virtual void WriteByteLenValue(const TTDS7ValueCodec& codec, TTDSPacketWriter& w, const TTDS7ParamValue& p) const;
  // The value of a type with a 4-byte length; flag: a sql_variant's value goes with its
  // maximum length before it.
  virtual void WriteLongValue(const TTDS7ValueCodec& codec, TTDSPacketWriter& w, uint8_t type, bool flag,
                              const Variant& value) const;
  // A table-valued parameter column's length information (after its type byte).
  virtual void WriteTvpLength(TTDSPacketWriter& w, uint8_t type, int32_t dataType, int length, int precision,
                              int scale) const;
  // A sql_variant parameter's base value of this family's type base (after its type,
  // property bytes and collation).
  virtual void WriteVariantBase(const TTDS7ValueCodec& codec, TTDSPacketWriter& w, uint8_t base,
                                const Variant& value) const;
  // One value of a table-valued parameter's row.
  virtual void WriteTvpValue(const TTDS7ValueCodec& codec, TTDSPacketWriter& w, const TTDS7ParamValue& p) const;

 protected:
  // The maximum length a 1-byte-length parameter is declared with.
  virtual int ParamMaxLength(uint8_t type, int32_t dataType) const;
  // A resolved-by-length column becomes its fixed type (its scale with it).
  static const TTDSTypeInfo& Resolve(TTDSColumnInfo& column);
};

// The family of a TDS 7 type byte; nullptr where the byte names no type.
const TTDSTypeFamily* Tds7TypeFamilyOf(uint8_t type);

// TDS 7 values on the wire: the TYPE_INFO of result columns and returned parameters,
// the value bytes of rows (length-prefixed, text-pointer and PLP forms), their
// conversion into variants (every SQL Server type, sql_variant included, 8-bit text by
// the collation's code page), and the writers of parameter type information and values.
// Nothing here needs a connection: the command context hands in its packet reader or
// writer and keeps the codec's settings (TDS version, auto-translate, collations) up to
// date.
#pragma once

#include <cstdint>

#include "base/KXBlob.h"
#include "base/KXEncoding.h"
#include "rtl/RtlDateTime.h"
#include "rtl/RtlVariant.h"
#include "tds/TdsConsts.h"
#include "tds/TdsNet.h"
#include "tds/TdsTypes.h"
#include "tds/TdsVersions.h"

class TTDS7ValueCodec {
 public:
  // The base framework's data types that the writers distinguish.
  enum : int32_t {
    dtInt8 = 7,
    dtInt16 = 8,
    dtInt32 = 9,
    dtInt64 = 10,
    dtUInt8 = 11,
    dtUInt16 = 12,
    dtUInt32 = 13,
    dtUInt64 = 14,
    dtSingle = 15,
    dtFloat = 16,
    dtCurrency = 18,
    dtSmallDateTime = 22,  // subtype of a DATETIMN parameter
  };

  explicit TTDS7ValueCodec(uint32_t tdsVersion = TDS7Version74) : version_(tdsVersion) {}

  uint32_t TdsVersion() const { return version_; }
  void SetTdsVersion(uint32_t v) { version_ = v; }
  // Convert 8-bit text between the collation's code page and the default one.
  bool AutoTranslate() const { return autoTranslate_; }
  void SetAutoTranslate(bool v) { autoTranslate_ = v; }
  // The server's collation (ENVCHANGE) and the client's (from the client locale).
  const TTDSCollation& ServerCollation() const { return serverCollation_; }
  void SetServerCollation(const TTDSCollation& c) { serverCollation_ = c; }
  const TTDSCollation& ClientCollation() const { return clientCollation_; }
  void SetClientCollation(const TTDSCollation& c) { clientCollation_ = c; }
  // GUIDs inside sql_variant values as "{...}" (else bare).
  bool GuidWithBraces() const { return guidWithBraces_; }
  void SetGuidWithBraces(bool v) { guidWithBraces_ = v; }
  // PLP values: TDS 7.2 and later.
  bool SupportsPlp() const { return version_ >= TDS7Version72; }

  // The code page of a collation: by sort id, else by locale id, else the default 8-bit
  // encoding. Encodings are made once per key and kept.
  static const Encoding& CollationEncoding(const TTDSCollation& collation);
  // The collation 8-bit parameter text is labelled with, and the encoding its bytes are
  // sent in: the client's while auto-translate is on (the server translates), else the
  // server's.
  const TTDSCollation& AnsiParamCollation() const { return autoTranslate_ ? clientCollation_ : serverCollation_; }
  const Encoding& AnsiParamEncoding() const { return CollationEncoding(AnsiParamCollation()); }

  // --- reading ---
  // TYPE_INFO: the type byte and what follows it (length, precision and scale, collation,
  // UDT and XML information). Lengths and scales are checked against the type's rules.
  // Only the type fields of the column change.
  void ReadTypeInfo(TTDSPacketReader& reader, TTDSColumnInfo& column) const;
  // The type information after the type byte (the row is already set).
  void ReadTypeDetails(TTDSPacketReader& reader, TTDSColumnInfo& column) const;
  // One value's length and bytes; with skip the bytes are passed over.
  void ReadValueData(TTDSPacketReader& reader, const TTDSColumnInfo& column, TTDSValue& value, bool skip) const;
  // A value as a variant; Null for a null value. Decimals become FMTBcd (double with
  // decimalAsDouble), money Currency, GUIDs braced text, date and time types TDateTime,
  // long text and binary strings and byte arrays, sql_variant its base value.
  Variant ValueToVariant(const TTDSColumnInfo& column, const TTDSValue& value, bool decimalAsDouble = false) const;
  // Character bytes as a wide string (national types) or 8-bit text (translated to the
  // default code page when auto-translate is on).
  Variant StringToVariant(const TTDSColumnInfo& column, const uint8_t* data, int length) const;
  // A text, ntext, image, (n)varchar(max) or varbinary(max) value into a blob.
  void ValueToBlob(const TTDSColumnInfo& column, const TTDSValue& value, TBlob& blob) const;
  // DATE, TIME, DATETIME2, DATETIMEOFFSET (the local time) and the classic date-times,
  // decoded by the type's family.
  static TDateTime DecodeDateTime(uint8_t type, int scale, const uint8_t* data, int size);
  static void DecodeTimeStamp(uint8_t type, int scale, int size, const uint8_t* data, TSQLTimeStamp& stamp);
  Variant DecodeSqlVariant(const TTDSValue& value) const;

  // --- writing ---
  // One RPC parameter's TYPE_INFO and value (name and status are the caller's): the type
  // byte, the maximum length (0xFFFF for PLP), precision and scale or the scale of the
  // time types, the collation, then the value. size: the declared maximum length in bytes
  // (used by the variable-length types; 0 = the type's largest); a null or empty value is
  // sent as null. output: a decimal is declared with OutputDecimalType (size its precision).
  void WriteParam(TTDSPacketWriter& w, uint8_t type, int32_t dataType, int size, int scale, bool plp,
                  const Variant& value, bool output = false) const;
  // Precision and scale of a decimal output parameter, so that what comes back is not cut:
  // its own precision and scale when it has a precision (widened for the value sent), else
  // all the digits with at least ten places; a null value says nothing.
  static void OutputDecimalType(int precision, int scale, const Variant& value, int maxPrecision, int& outPrecision,
                                int& outScale);
  // Values of the types with a 1-byte length (without the maximum-length byte; the date
  // and time types without their length byte).
  void WriteByteLenValue(TTDSPacketWriter& w, uint8_t type, int32_t dataType, int scale, const Variant& value) const;
  // Values of the types with a 2-byte length, or PLP when plp is set.
  void WriteUShortLenValue(TTDSPacketWriter& w, uint8_t type, bool plp, const Variant& value) const;
  // IMAGE, TEXT, NTEXT (4-byte lengths) and sql_variant (with flag: maximum length too).
  void WriteLongValue(TTDSPacketWriter& w, uint8_t type, bool flag, const Variant& value) const;
  // A blob as the value of a binary or text type of any length form.
  void WriteBlobValue(TTDSPacketWriter& w, uint8_t type, bool plp, const TBlob& blob) const;
  void WriteVariantParam(TTDSPacketWriter& w, bool withLength, const Variant& value) const;
  void WriteStringValue(TTDSPacketWriter& w, const Variant& value, bool national, bool plp) const;
  void WriteLongText(TTDSPacketWriter& w, const Variant& value, bool national) const;
  // The maximum length of the 1-byte-length number types (INTN, FLTN, MONEYN,
  // DATETIMN) for a data type.
  static int VarLenSize(uint8_t type, int32_t dataType);
  // The fixed integer type an INTN parameter of a data type is sent as; 0 for a data type
  // that is no integer (or one no signed SQL Server integer holds).
  static uint8_t IntNFixedType(int32_t dataType);
  // One value of a table-valued parameter's row, with the length form of its type (plp:
  // a (max) column).
  void WriteTvpValue(TTDSPacketWriter& w, uint8_t type, int32_t dataType, int scale, bool plp,
                     const Variant& value) const;
  // One column of a table-valued parameter's metadata.
  void WriteTvpColumnInfo(TTDSPacketWriter& w, bool timestamp, uint16_t flags, int32_t dataType, uint8_t type,
                          const TTDSTypeInfo& row, const TTDSCollation& collation, const String& name, int length,
                          int precision, int scale) const;
  // DATETIME2 and DATETIMEOFFSET bytes of the scale (fraction rounded, carries into the
  // next second and day); DATETIMEOFFSET on the wire is the UTC instant.
  static TBytes EncodeDateTime2(const TSQLTimeStamp& stamp, int scale);
  static TBytes EncodeDateTimeOffset(const TSQLTimeStampOffset& stamp, int scale);

  // --- pieces the type families write with ---
  void WriteCollation(TTDSPacketWriter& w, const TTDSCollation& c) const;
  // outputPrecision: -1 for an input value (its own precision and scale), else the
  // output parameter's precision (0: none).
  void WriteDecimal(TTDSPacketWriter& w, int scale, const Variant& value, int outputPrecision = -1) const;
  // A decimal in a table-valued parameter's row: length and bytes at the column's scale.
  void WriteTvpDecimal(TTDSPacketWriter& w, int scale, const Variant& value) const;
  // 8-bit parameter text in the encoding AnsiParamEncoding names.
  AnsiString ParamAnsiText(const Variant& value) const;

 private:
  uint32_t version_;
  bool autoTranslate_ = true;
  bool guidWithBraces_ = true;
  TTDSCollation serverCollation_{0x0409, 0x00D0, 52};
  TTDSCollation clientCollation_{0x0409, 0x00D0, 52};

  void ReadPlp(TTDSPacketReader& reader, TTDSValue& value, bool skip) const;
};

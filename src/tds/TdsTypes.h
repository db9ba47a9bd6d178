// Records shared by the token loop and the TDS 7 layer: a collation, one value of a
// row or of a returned parameter, one result column and one parameter entry of a request.
#pragma once

#include <cstdint>
#include <functional>

#include "rtl/RtlString.h"
#include "tds/TdsConsts.h"

class TTDSPacketWriter;

// Five bytes in wire order: a 32-bit word (low 20 bits the Windows locale id, then 8
// bits of comparison flags, the top 4 bits the version) held as two halves, and the
// sort id.
struct TTDSCollation {
  uint16_t Low = 0;
  uint16_t High = 0;
  uint8_t SortId = 0;

  uint32_t Word() const { return uint32_t(High) << 16 | Low; }
  uint32_t Lcid() const { return Word() & 0xFFFFF; }
  bool operator==(const TTDSCollation&) const = default;
};

struct TTDSValue {
  bool IsNull = false;
  bool IsPlp = false;  // came in the partially-length-prefixed form
  TBytes Data;         // the value's bytes as received, without their length prefix
};

struct TTDSUdtInfo {
  String Database, Schema, TypeName, AssemblyName;
};

struct TTDSXmlInfo {
  String Database, OwningSchema, SchemaCollection;
};

struct TTDSColumnInfo {
  String Name;
  String BaseColumnName;  // the name in the base table when it differs (COLINFO)
  int32_t Length = 0;     // maximum length or fixed size; display length of date-time types
  uint16_t Precision = 0;
  uint16_t Scale = 0;
  uint16_t Ordinal = 0;   // position in the result, from 0
  uint8_t TableNumber = 0;
  uint16_t FieldNo = 0;
  String TableName;       // of a text/image column, parts joined with "."
  uint8_t TypeByte = 0;   // a resolved-by-length type is replaced by its fixed type
  uint32_t UserType = 0;  // 80 marks a timestamp column
  const TTDSTypeInfo* TypeInfo = nullptr;  // the row of the type byte as read
  uint32_t Flags = 0;
  bool IsHidden = false, IsKey = false, IsExpression = false;
  bool IsTimestamp = false;
  bool InOrderBy = false;
  TTDSUdtInfo UdtInfo;
  TTDSXmlInfo XmlInfo;
  TTDSCollation Collation;
  TTDSValue Value;
};

// Parameter directions and the base framework's data types a parameter entry names.
#include "base/KXDataTypes.h"

// One parameter entry of the current request.
struct TTDSParamRef {
  String Name;
  int32_t ParamIndex = 0;  // index of the command parameter
  int32_t ItemIndex = 0;   // array item of the parameter
  uint8_t Direction = pdInput;
  int32_t Size = 0;
  int32_t Scale = 0;
  bool IsBound = false;
  bool IsNational = false;
  uint8_t TdsType = 0;
  int32_t DataType = 0;  // base-framework data type; for DATETIMN entries its subtype
  // Writes the value itself (table-valued parameters).
  std::function<void(int paramIndex, TTDSPacketWriter& writer)> ValueWriter;
};

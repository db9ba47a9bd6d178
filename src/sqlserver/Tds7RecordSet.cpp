/*
 * Turns the column descriptions of a TDS result set into the record set's field descriptions, and
 * keeps the cursor and wide-text settings that shape them. CreateColumnFieldDesc drives the work
 * for one column: LinkTable, SqlServerTypeCode and ApplyMapRules add the table, the server type
 * code and the mapped type, then limits and the type family finish the field. These steps share
 * the field being built, so each one sees what the earlier ones left and their order matters. A
 * cursor type set as a property reaches the command in ApplyCursorType, which also imposes the
 * fetch settings of a server cursor.
 */
#include "rtl/RtlException.h"
#include "sqlserver/MSConsts.h"
#include "sqlserver/MSDataTypeMap.h"
#include "sqlserver/Tds7Classes.h"
#include "sqlserver/Tds7Consts.h"
#include "sqlserver/Tds7TypeFamilies.h"
#include "tds/TdsConsts.h"

namespace {

constexpr const char16_t* kUnit = u"Tds7Classes";
const char16_t* const SLocalSortingServerCursor = u"Local sorting is not allowed for server cursors";
// Field sub types: a decimal column's field (also when read as a float), XML's UTF-16 text.
constexpr int kDecimalSubType = 202, kXmlSubType = 0x8000;

// Types that take no length from the column. The range tests lean on the order of the dt
// constants, so a type inserted inside either range becomes fixed size here.
bool IsFixedSizeType(int t) { return (t >= dtInt8 && t <= dtUInt64) || t == dtBoolean || (t >= dtBlob && t <= dtWideMemo) || t == dtXML; }
bool IsNationalType(int t) { return t == dtWideString || t == dtExtWideString; }
// The most bytes one UTF-16 code unit takes in an 8-bit encoding.
int MaxBytesPerUnit(const Encoding& encoding) {
  switch (encoding.CodePage()) {
    // Three is enough for UTF-8: a character of four bytes there takes two UTF-16 units, which is
    // two bytes per unit.
    case 65001: return 3;
    case 932: case 936: case 949: case 950: return 2;
    default: return 1;
  }
}

}  // namespace

TTDS7RecordSet::TTDS7RecordSet() = default;

bool TTDS7RecordSet::SetProp(int prop, const Variant& value) {
  switch (prop) {
    // Accepted for compatibility only: nothing here acts on them.
    case prUniqueRecords: case propUpdateQueryRecordSet: case propDisableMultipleResults: case propTableName:
    case propBatchRecordSet: case propHideSystemUniqueFields: return true;
    case prCursorType:
      FCursorType = TMSCursorType(value.AsInt64());
      if (!IsServerCursorType(FCursorType)) return true;
      // A server cursor leaves its rows at the server, so fetching everything is switched off and
      // a local sort by index fields is refused.
      SetFetchAllSwitch(false);
      if (!Data().IndexFieldNames().empty()) DatabaseError(SLocalSortingServerCursor);
      return true;
    case prWideStrings: FWideStrings = value.AsBoolean(); return true;
    case TTDS7Command::prNotificationMessage:
    case TTDS7Command::prNotificationService:
    case TTDS7Command::prNotificationTimeout: return TSqlRecordSet::SetProp(prop, value);
    case prWideMemos: FWideMemos = value.AsBoolean(); return true;
    default: return TSqlRecordSet::SetProp(prop, value);
  }
}

bool TTDS7RecordSet::ForwardsToCommand(int prop) const {
  return prop == TTDS7Command::prNotificationMessage || prop == TTDS7Command::prNotificationService ||
         prop == TTDS7Command::prNotificationTimeout || TSqlRecordSet::ForwardsToCommand(prop);
}

bool TTDS7RecordSet::GetProp(int prop, Variant& value) {
  switch (prop) {
    // A fixed answer: SetProp accepts a value for this property but stores none.
    case prUniqueRecords: value = Variant(true); return true;
    case prCursorType: value = Variant(int(FCursorType)); return true;
    case prWideStrings: value = Variant(FWideStrings); return true;
    case prWideMemos: value = Variant(FWideMemos); return true;
    case propDisableMultipleResults: value = Variant(false); return true;
    case propBatchRecordSet: value = Unassigned(); return true;
    default: return TSqlRecordSet::GetProp(prop, value);
  }
}

// Starts from the command's cursor type, not from FCursorType. A ctBaseTable cursor on a record
// set that is not read only reports ctDynamic while FCursorUpdate is set; other types come back
// unchanged.
TMSCursorType TTDS7RecordSet::CursorKind() {
  const TMSCursorType t = Command7().CursorType();
  return t == ctBaseTable && !ReadOnly && FCursorUpdate ? ctDynamic : t;
}

void TTDS7RecordSet::ApplyCursorType() {
  TTDS7Command& c = Command7();
  c.SetCursorType(FCursorType);
  c.SetClientResultSet(!IsServerCursorType(FCursorType));
  // Client cursors are done at this point. A server cursor overrides the fetch settings made
  // earlier: one row at a time and no fetch-all.
  if (!IsServerCursorType(FCursorType)) return;
  if (FDisconnectedMode) DatabaseError(u"DisconnectedMode not allowed for server cursors");
  SetFetchRows(1);
  SetFetchAllSwitch(false);
}

// A column that the result lacks gives Null instead of an exception, so callers may ask for
// optional columns.
Variant TTDS7RecordSet::FieldByName(const TKXRecordBuffer& data, const uint8_t* rec, const char16_t* name) {
  const TKXFieldDesc* f = data.FindField(name);
  return f ? data.GetFieldValue(rec, *f) : Variant(Null());
}

// A missing column and a null value both come back as 0, so a caller cannot tell them from a real
// zero.
int TTDS7RecordSet::IntFieldByName(const TKXRecordBuffer& data, const uint8_t* rec, const char16_t* name) {
  const Variant v = FieldByName(data, rec, name);
  return v.IsNull() ? 0 : int(v.AsInt64());
}

bool TTDS7RecordSet::WideMemos() const {
  const auto* c = dynamic_cast<const TMSSQLConnection*>(GetConnection());
  // The connection's option wins; FWideMemos counts when there is no connection or it is of
  // another class.
  return c ? c->Options.WideMemos : FWideMemos;
}

// The result goes into DBType, which the map rules are matched against. For text, fourByteLength
// is tested before fixed; a dtString column gives 317 when fixed and 318 when not. Types not
// listed give 0.
int TTDS7RecordSet::SqlServerTypeCode(int dataType, bool fourByteLength, bool fixed, bool timestamp,
                                      int serverLength) {
  switch (dataType) {
    case dtString: return fixed ? 317 : 318;
    case dtExtString: case dtMemo: return fourByteLength ? 319 : fixed ? 317 : 318;
    case dtWideString: return fixed ? 320 : 321;
    case dtExtWideString: case dtWideMemo: return fourByteLength ? 322 : fixed ? 320 : 321;
    case dtInt16: case dtUInt16: return 303;
    case dtInt32: case dtUInt32: return 304;
    case dtInt64: case dtUInt64: return 305;
    case dtUInt8: return 302;
    case dtSingle: return 310;
    case dtFloat: return 309;
    // A currency column without a precision gets length 19 in CreateColumnFieldDesc, and therefore
    // 308.
    case dtCurrency: return serverLength > 10 ? 308 : 307;
    case dtBCD: case dtFMTBCD: return 306;
    case dtDate: return 313;
    case dtTime: return 314;
    // The length picks the code: up to 7 gives 312, 8 to 23 gives 311, anything longer 315.
    case dtDateTime: return serverLength <= 7 ? 312 : serverLength <= 23 ? 311 : 315;
    case dtSQLTimeStamp: return 315;
    case dtSQLTimeStampOffset: return 316;
    case dtBoolean: return 301;
    case dtBytes: case dtVarBytes: case dtExtVarBytes: return timestamp ? 326 : 324;
    case dtBlob: return 325;
    case dtVariant: return 328;
    case dtGuid: return 327;
    case dtXML: return 329;
    default: return 0;
  }
}

void TTDS7RecordSet::LinkTable(TMSFieldDesc& field, const TTDSColumnInfo& column) {
  const std::vector<String>& names = Command7().Context().TableNames();
  // Table numbers count from 1 and 0 means no table. A number past the list also leaves the field
  // without a table.
  if (column.TableNumber == 0 || column.TableNumber > names.size()) return;
  const String& whole = names[column.TableNumber - 1];
  std::vector<String> parts;
  // Splits at every dot and keeps empty pieces: "db..Orders" gives three parts with an empty
  // schema, and a name without dots gives one.
  for (size_t from = 0;;) {
    const size_t dot = whole.find(u'.', from);
    parts.push_back(whole.substr(from, dot == String::npos ? String::npos : dot - from));
    if (dot == String::npos) break;
    from = dot + 1;
  }
  switch (parts.size()) {
    case 1: field.BaseTableName = parts[0]; break;
    case 2: field.BaseSchemaName = parts[0], field.BaseTableName = parts[1]; break;
    case 3: case 4: {
      const size_t k = parts.size() - 3;  // a server name in front is dropped
      field.BaseCatalogName = parts[k], field.BaseSchemaName = parts[k + 1], field.BaseTableName = parts[k + 2];
      break;
    }
    default:
      throw Exception(Format(u"Wronf amount of parameters %d in TableName %s", {int(parts.size()), whole}));
  }
  // The whole name is the key, so columns of one table share a single entry, added when its first
  // column arrives.
  int i = TablesInfo().FindByName(whole);
  if (i < 0) {
    TKXTableInfo* info = TablesInfo().Add();
    info->TableName = whole;
    if (auto* sql = dynamic_cast<TSqlTableInfo*>(info)) sql->SetBaseTableName(field.BaseTableName);
    i = TablesInfo().Count() - 1;
  }
  field.TableInfo = TablesInfo().Items(i);
}

// Returns true when a rule changed the data type; otherwise the field is left untouched, even if a
// rule named another fetch type.
bool TTDS7RecordSet::ApplyMapRules(TMSFieldDesc& f, int serverLength) const {
  if (MapRules().empty()) return false;
  TMSMapRules rules;
  for (const TKXMapRule& rule : MapRules()) rules.Add(rule);
  int dataType = f.DataType, fetchType = f.DataType;
  rules.DetectFieldType(f.DBType, serverLength, f.Scale, dataType, fetchType);
  if (dataType == f.DataType) return false;
  const int before = f.DataType;
  f.DataType = dataType;
  // dtUnknown stands for a fetch type equal to the data type.
  f.FetchType = fetchType == dataType ? dtUnknown : fetchType;
  // A decimal read as a float keeps the mark of its decimal column.
  if ((before == dtBCD || before == dtFMTBCD) && (dataType == dtFloat || dataType == dtBCD || dataType == dtFMTBCD))
    f.SubDataType = kDecimalSubType;
  const bool text = dataType == dtString || dataType == dtWideString || dataType == dtFixedChar ||
                    dataType == dtFixedWideChar;
  const bool fromText = before == dtString || before == dtWideString || before == dtExtString ||
                        before == dtExtWideString;
  // Text made from a non-text column needs room for the printed value, not the column's own
  // length: a decimal of precision 10 gets 10 + 3 = 13.
  if (text && !fromText) f.Length = MappedTextLength(before, serverLength), f.Fixed = false;
  if (IsFixedSizeType(dataType)) f.Length = 0;
  return true;
}

// Takes the type the column had before mapping. The 27 for date and time is 19 characters down to
// the seconds, the point and seven digits.
int TTDS7RecordSet::MappedTextLength(int fetchedAs, int serverLength) {
  switch (fetchedAs) {
    case dtUInt8: return 3;                                 // "255"
    case dtBCD: case dtFMTBCD: return serverLength + 3;     // sign, leading zero, decimal point
    case dtSQLTimeStamp: case dtDateTime: return 27;        // yyyy-mm-dd hh:mm:ss.fffffff
    default: return kMappedLongTextLength;
  }
}

void TTDS7RecordSet::CreateColumnFieldDesc(std::unique_ptr<TKXFieldDesc>& desc, int columnIndex) {
  TTDS7Command& cmd = Command7();
  const std::vector<TTDSColumnInfo>& columns = cmd.Context().Columns();
  // These checks must precede the cast and the dereferences below: desc has to hold a TMSFieldDesc
  // already, and the column needs its type row and family.
  RTL_ASSERT(columnIndex >= 0 && columnIndex < int(columns.size()), kUnit);
  RTL_ASSERT(dynamic_cast<TMSFieldDesc*>(desc.get()) != nullptr, kUnit);
  TMSFieldDesc& f = static_cast<TMSFieldDesc&>(*desc);
  const TTDSColumnInfo& c = columns[size_t(columnIndex)];
  RTL_ASSERT(c.TypeInfo != nullptr, kUnit);
  const TTDSTypeInfo& row = *c.TypeInfo;
  RTL_ASSERT(row.Family != nullptr, kUnit);
  const TTDSTypeFamily& family = *row.Family;
  const TTDSProtocol* protocol = cmd.GetProtocol();
  const bool v72 = protocol && protocol->TdsVersion() >= TDS7Version72;

  // 1. names and type
  f.SubDataType = 0;
  f.DataType = Tds7DataTypeOf(c.TypeByte);
  // Numbered from the fields already present, so a field has to be described before it is added to
  // the list.
  f.FieldNo = Data().Fields().Count() + 1;
  f.ColumnIndex = c.Ordinal;
  f.Name = c.Name;
  f.ActualName = c.BaseColumnName.empty() ? c.Name : c.BaseColumnName;
  // 2. table
  LinkTable(f, c);
  // 3. length and scale
  if (c.Precision != 0)
    f.Length = c.Precision;
  else if (f.DataType == dtCurrency)
    f.Length = 19;
  else if (!IsFixedSizeType(f.DataType))
    f.Length = c.Length;
  f.Scale = c.Scale;
  // National lengths arrive in bytes, two per UTF-16 unit: nvarchar(50) comes as 100 and becomes
  // 50.
  if (IsNationalType(f.DataType)) f.Length /= 2;
  // Taken before the steps below zero or widen Length, because the type code and the map rules
  // work from the server's length.
  const int serverLength = f.Length;
  // 8-bit text is kept as the server sends it: varchar(n) holds n bytes, in any collation.
  // 4. flags
  f.ReadOnly = !(c.Flags & 0x0C) || c.IsExpression;
  f.Required = !(c.Flags & 0x01);
  f.IsAutoIncrement = c.Flags & 0x10;
  // The 0x2000 and 0x4000 flags are read from TDS 7.2 on; under older versions only IsHidden and
  // IsKey count.
  f.Hidden = c.IsHidden || (v72 && (c.Flags & 0x2000));
  f.IsKey = c.IsKey || (v72 && (c.Flags & 0x4000));
  f.Fixed = row.FixedLength;
  f.IsTimestamp = c.IsTimestamp;
  f.IsLong = row.LongData;
  // 5. (MAX) columns are large objects
  if (const int large = v72 && c.Length == TDSMaxColumnLength ? family.MaxDataType(c.TypeByte) : dtUnknown) {
    // The column length was only the marker for (MAX), not a size, so it is dropped.
    f.Length = 0;
    f.DataType = large;
    f.IsLong = true;
  }
  // 6. wide strings off
  if (!FWideStrings && f.DataType == dtWideString) {
    // National text in the client's code page: room counted in its bytes, not characters
    // (one UTF-16 unit takes up to 3 bytes in UTF-8, 2 in a double-byte code page).
    f.DataType = dtString;
    // nvarchar(50) with a UTF-8 client gets 50 * 3 = 150 bytes.
    f.Length *= MaxBytesPerUnit(Encoding::Default());
  }
  // Wide memos need both settings. This comes after step 5, which can turn the column into a large
  // object.
  if (f.DataType == dtWideMemo && (!FWideStrings || !WideMemos())) f.DataType = dtMemo;
  // 7. the SQL Server type
  const bool fourByteLength = row.LengthKind == lkLong && row.TextPointer;
  f.DBType = SqlServerTypeCode(f.DataType, fourByteLength, f.Fixed, f.IsTimestamp, serverLength);
  // Must follow DBType, which the rules match on, and precede the limits, so that a mapped type is
  // limited too.
  const bool mapped = ApplyMapRules(f, serverLength);
  // 8. limits
  if (f.DataType == dtFMTBCD) {
    // 38 is SQL Server's largest decimal precision; a missing one also becomes 38.
    if (f.Length > 38 || f.Length == 0) f.Length = 38;
    f.Scale = std::min(f.Scale, f.Length);
  } else if (f.DataType == dtBCD) {
    if (f.Length > 18 || f.Length == 0) f.Length = 18;
    // A column of precision 25 and scale 6 ends up here as 18 and 4.
    f.Scale = std::min(f.Scale, 4);
  } else if (f.Length >= 32 && !FlatBuffers &&
             (f.DataType == dtString || f.DataType == dtWideString || f.DataType == dtVarBytes)) {
    // With FlatBuffers off, the switch comes at 32: a varchar(31) stays dtString and a varchar(32)
    // becomes dtExtString.
    f.DataType = f.DataType == dtString ? dtExtString : f.DataType == dtWideString ? dtExtWideString : dtExtVarBytes;
  }
  // 9. what the data type says, and what the field takes from its column
  if (f.DataType == dtBCD || f.DataType == dtFMTBCD) f.SubDataType = kDecimalSubType;
  if (f.DataType == dtXML) f.SubDataType = kXmlSubType;
  family.CompleteField(c, {cmd.CalcEnableBCD(), cmd.CalcEnableFMTBCD(), cmd.FSensibleBCDMapping, mapped}, f);
  // Repeats the BCD limits, since the family has just had the field in its hands and may have
  // changed it.
  if (f.DataType == dtBCD) f.Length = std::min(f.Length, 18), f.Scale = std::min(f.Scale, 4);
  // The length of a GUID as text: 32 digits, 4 hyphens and 2 braces.
  if (f.DataType == dtGuid) f.Length = 38;
}

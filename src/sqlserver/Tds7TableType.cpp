// Table-valued parameters: the table-type record set that holds their rows, with its
// fields read from the catalog, and the writer of the TVP value of an RPC parameter.
#include "rtl/RtlException.h"
#include "sqlserver/MSConsts.h"
#include "sqlserver/Tds7Classes.h"
#include "sqlserver/Tds7Consts.h"
#include "sqlserver/Tds7TypeFamilies.h"
#include "tds/TdsConsts.h"

namespace {

constexpr const char16_t* kUnit = u"Tds7Classes";
const char16_t* const STableTypeNotSupported = u"Table-Valued Parameter type is not supported by SQL Server";

// ODBC SQL type codes -11 (GUID) to 12 (VARCHAR) as OLE DB type codes.
int OleDbTypeOfOdbc(int odbc) {
  static const int table[] = {
      72,   // -11 guid
      130,  // -10 wlongvarchar
      130,  // -9 wvarchar
      130,  // -8 wchar
      11,   // -7 bit
      17,   // -6 tinyint
      20,   // -5 bigint
      128,  // -4 longvarbinary
      128,  // -3 varbinary
      128,  // -2 binary
      129,  // -1 longvarchar
      0,    // 0 unknown
      129,  // 1 char
      131,  // 2 numeric
      131,  // 3 decimal
      3,    // 4 integer
      2,    // 5 smallint
      5,    // 6 float
      4,    // 7 real
      5,    // 8 double
      133,  // 9 date
      145,  // 10 time
      135,  // 11 timestamp
      129,  // 12 varchar
  };
  // The table starts at code -11, so the index is the code plus 11: -9 reads entry 2 (130) and 12
  // reads entry 23 (129). Codes outside the table answer 0, as code 0 itself does.
  return odbc >= -11 && odbc <= 12 ? table[odbc + 11] : 0;
}

// The catalog's TDS type (the classic, nullable kinds) made exact by the ODBC type.
uint8_t RefineTdsType(uint8_t tds, int odbc) {
  // For most types an ODBC code without a match keeps tds: INTN becomes INT4 for code 4 but stays
  // INTN for an unlisted one. BIT, NUMERICN and FLTN are always replaced; FLTN becomes FLT4 for
  // code 7 and FLT8 for any other.
  switch (tds) {
    case TDS_TEXTTYPE: return odbc == -10 ? uint8_t(TDS7_NTEXTTYPE) : tds;
    case TDS_VARBINARYTYPE:
      return odbc == -11 ? uint8_t(TDS_GUIDTYPE) : odbc == -3 ? uint8_t(TDS7_BIGVARBINTYPE)
             : odbc == -2 ? uint8_t(TDS7_BIGBINARYTYPE) : tds;
    case TDS_INTNTYPE:
      return odbc == -6 ? uint8_t(TDS_INT1TYPE) : odbc == -5 ? uint8_t(TDS_INT8TYPE)
             : odbc == 4 ? uint8_t(TDS_INT4TYPE) : odbc == 5 ? uint8_t(TDS_INT2TYPE) : tds;
    case TDS_VARCHARTYPE:
      return odbc == -9 ? uint8_t(TDS7_NVARCHARTYPE) : odbc == -8 ? uint8_t(TDS7_NCHARTYPE)
             : odbc == 1 ? uint8_t(TDS7_BIGCHARTYPE) : odbc == 12 ? uint8_t(TDS7_BIGVARCHRTYPE) : tds;
    case TDS_BITTYPE: return TDS_BITNTYPE;
    case TDS_NUMERICNTYPE: return odbc == -5 ? uint8_t(TDS_INT8TYPE) : uint8_t(TDS_DECIMALNTYPE);
    case TDS_FLTNTYPE: return odbc == 7 ? uint8_t(TDS_FLT4TYPE) : uint8_t(TDS_FLT8TYPE);
    default: return tds;
  }
}

// The size of a data type without a size of its own in the catalog.
int FixedDataSize(int dataType) {
  // Asked only when the catalog gave no size, or 0. Types whose size depends on the column, such
  // as wide strings and blobs, are not listed and raise, since no constant fits them.
  switch (dataType) {
    case dtUnknown: case dtVariant: case dtXML: return 24;
    case dtInt8: case dtUInt8: return 1;
    case dtInt16: case dtUInt16: case dtBoolean: return 2;
    case dtInt32: case dtUInt32: case dtSingle: return 4;
    case dtInt64: case dtUInt64: case dtFloat: case dtCurrency: case dtDate: case dtTime: case dtTable: return 8;
    case dtExtended: case dtFMTBCD: return 68;
    case dtBCD: return 19;
    case dtDateTime: return 16;
    case dtSQLTimeStamp: return 27;
    case dtSQLTimeStampOffset: return 34;
    case dtGuid: return 38;
    default: throw Exception(u"Size should be provided by CHARACTER_OCTET_LENGTH");
  }
}

bool IsLargeObjectType(int t) { return t == dtBlob || t == dtMemo || t == dtWideMemo; }

}  // namespace

// ---------------------------------------------------------------- the record set

bool TTDSTableTypeRecordSet::SetProp(int prop, const Variant& value) {
  // Setting the name only stores it; CreateFieldDescs looks it up, so it must be set before that
  // runs.
  if (prop != prTableTypeName) return TTDS7RecordSet::SetProp(prop, value);
  FTableTypeName = value.AsString();
  return true;
}

bool TTDSTableTypeRecordSet::GetProp(int prop, Variant& value) {
  if (prop != prTableTypeName) return TTDS7RecordSet::GetProp(prop, value);
  value = Variant(FTableTypeName);
  return true;
}

// Gives the command the state of one that has run a query, though nothing is sent here. The
// context receives the command's protocol if there is one, and otherwise keeps what it had.
void TTDSTableTypeRecordSet::PrepareForTableType() {
  FServerFlag = false;
  FlatBuffers = true;
  SetFetchAllSwitch(false);
  SetFetchRows(1);
  TTDS7Command& cmd = Command7();
  cmd.SetCursorState(csExecuted);
  cmd.SetCursorType(ctDefaultResultSet);
  if (TTDSProtocol* p = cmd.GetProtocol()) cmd.Context().SetProtocol(p);
}

// The preparation comes before the inherited open, which then finds a command already marked as
// executed.
void TTDSTableTypeRecordSet::InternalOpen() {
  PrepareForTableType();
  Command7().SetCommandType(0);
  SetProp(prCursorType, Variant(int(ctDefaultResultSet)));
  TTDS7RecordSet::InternalOpen();
}

// Works in two passes: the first turns each catalog row into an entry of the context's Columns,
// the second builds one field from each entry by index. The catalog is read through a second
// record set on the same connection, which must therefore be assigned.
void TTDSTableTypeRecordSet::CreateFieldDescs() {
  TKXConnection* connection = GetConnection();
  RTL_ASSERT(connection != nullptr, kUnit);
  String database, schema, name;
  MSSQLInfo.SplitObjectName(FTableTypeName, database, schema, name);
  // A bare type name is looked up in dbo of the current database.
  if (schema.empty()) schema = u"dbo";
  if (database.empty()) database = connection->CurrentDatabase();

  TTDS7RecordSet catalog;
  catalog.CreateCommand();
  TTDS7Command& cmd = catalog.Command7();
  cmd.SetConnection(connection);
  cmd.FIsSProc = true;
  // The database goes into the procedure's name because the procedure lists the types of the
  // database it runs in. Unquoting first keeps a name that already has brackets from getting a
  // second pair. The two parameters are plain values, not identifiers, and so go unquoted.
  cmd.SetStoredProcName(MSSQLInfo.Quote(MSSQLInfo.UnQuote(database)) + u".[sys].sp_table_type_columns_100");
  cmd.AddParam(u"table_name", pdInput, dtWideString)->SetValue(Variant(MSSQLInfo.UnQuote(name)));
  cmd.AddParam(u"table_owner", pdInput, dtWideString)->SetValue(Variant(MSSQLInfo.UnQuote(schema)));
  // With all rows fetched at open, RecordCount below covers the whole type and not just a first
  // block.
  catalog.SetFetchAllSwitch(true);
  catalog.Open();

  const TKXRecordBuffer& rows = catalog.Data();
  auto value = [&](const uint8_t* rec, const char16_t* column) { return FieldByName(rows, rec, column); };
  TTDSCommandContext& ctx = Command7().Context();
  std::vector<TTDSColumnInfo>& columns = ctx.Columns();
  columns.clear();
  ctx.TableNames().clear();
  // Runs parallel to columns, one flag per entry, because the second pass needs the long flag
  // again.
  std::vector<bool> longColumns;
  for (int i = 0; i < rows.RecordCount(); ++i) {
    const uint8_t* rec = rows.Record(i);
    TTDSColumnInfo c;
    c.Name = c.BaseColumnName = VarToStr(value(rec, u"COLUMN_NAME"));
    c.Ordinal = c.FieldNo = uint16_t(value(rec, u"ORDINAL_POSITION").AsInt64());
    const int odbcCode = int(value(rec, u"DATA_TYPE").AsInt64());
    uint8_t tds = uint8_t(value(rec, u"SS_DATA_TYPE").AsInt64());
    // 1. long and fixed-length columns
    const bool isLong = tds == TDS_IMAGETYPE || tds == TDS_TEXTTYPE || tds == TDS7_NTEXTTYPE;
    const bool fixed = odbcCode == 1 || odbcCode == -8;
    // A DECIMALN column counts as ODBC numeric (2) whatever code the catalog gave, which leads to
    // OLE DB type 131 and lets precision and scale be read. The original code still decides on
    // fixed length and appears in the error text.
    const int odbc = tds == TDS_DECIMALNTYPE ? 2 : odbcCode;
    // 2. precision and scale where the type has them
    const bool scaled = odbc == 2 || odbc == 3 || odbc == 6 || odbc == 7 || odbc == 8;
    const Variant precision = value(rec, u"PRECISION"), scale = value(rec, u"SCALE");
    if (scaled && !precision.IsNull()) c.Precision = uint8_t(precision.AsInt64());
    if (scaled && !scale.IsNull()) c.Scale = uint8_t(scale.AsInt64());
    // 3. the data type
    TOLEDBTypeMapping mapping;
    mapping.IsLong = isLong;
    mapping.FixedLength = fixed;
    // The BCD settings come from this record set's own command, not from the catalog's.
    mapping.EnableBCD = Command7().CalcEnableBCD();
    mapping.EnableFMTBCD = Command7().CalcEnableFMTBCD();
    mapping.SensibleBCDMapping = Command7().FSensibleBCDMapping;
    mapping.Precision = c.Precision;
    mapping.Scale = c.Scale;
    mapping.WideStrings = true;
    mapping.WideMemos = true;
    int dataType = dtUnknown;
    if (!ConvertOLEDBTypeToInternalFormat(OleDbTypeOfOdbc(odbc), mapping, dataType))
      throw Exception(Format(u"Cannot convert OLEDB type %d to internal format", {odbcCode}));
    // 4. the exact TDS type
    tds = RefineTdsType(tds, odbc);
    // 5. size
    int size = 0;
    // The octet length wins, so c.Length counts bytes for character columns. LENGTH serves only
    // types that are still INTN or BITN after refinement: an int column, already refined to INT4,
    // skips it and gets 4 from FixedDataSize as dtInt32.
    const Variant octets = value(rec, u"CHAR_OCTET_LENGTH"), length = value(rec, u"LENGTH");
    if (!octets.IsNull())
      size = int(octets.AsInt64());
    else if (!length.IsNull() && (tds == TDS_INTNTYPE || tds == TDS_BITNTYPE))
      size = int(length.AsInt64());
    if (size < 0) throw Exception(u"pFieldInfo.Size < 0");
    if (size == 0) size = FixedDataSize(dataType);
    c.Length = uint32_t(size);
    // 6. table, flags and type row
    const Variant table = value(rec, u"TABLE_NAME");
    // TableNumber is one-based and only a byte wide, hence the limit of 255. A null table name
    // leaves it at its default.
    if (!table.IsNull()) {
      ctx.TableNames().push_back(VarToStr(table));
      c.TableNumber = uint8_t(std::min<size_t>(ctx.TableNames().size(), 255));
    }
    const Variant nullable = value(rec, u"NULLABLE");
    // Bit 0x01 marks a nullable column; a null in NULLABLE counts as not nullable.
    c.Flags = 0x08 | (!nullable.IsNull() && nullable.AsInt64() != 0 ? 0x01 : 0);
    c.TypeByte = tds;
    // Points into the context's type table, so the columns rely on that table staying in place.
    c.TypeInfo = &ctx.TypeTable()[tds];
    RTL_ASSERT(!c.TypeInfo->TypeName.empty(), kUnit);
    columns.push_back(std::move(c));
    longColumns.push_back(isLong);
  }
  // Closed only after the loop, since rows and rec refer to this record set's buffer.
  catalog.Close();
  // 7. the fields
  auto& fields = Data().Fields();
  // IsLong is set first, so it is in place when CreateColumnFieldDesc completes the field. FieldNo
  // is one-based, taken from the count before the field is added, and release hands ownership to
  // the list.
  for (size_t i = 0; i < columns.size(); ++i) {
    std::unique_ptr<TKXFieldDesc> field = CreateFieldDesc();
    static_cast<TSqlFieldDesc&>(*field).IsLong = longColumns[i];
    CreateColumnFieldDesc(field, int(i));
    field->FieldNo = fields.Count() + 1;
    fields.Add(field.release());
  }
  if (fields.Count() == 0) throw Exception(STableTypeNotSupported);
}

// ---------------------------------------------------------------- the TVP writer

void TTDS7Command::WriteTableParam(int paramIndex, TTDSPacketWriter& w) {
  // Writes the value in a fixed order: type name, column descriptions, an end byte, the rows, a
  // second end byte. The parameter must hold a table object over a record set of this file's
  // class, or the assertions stop it before a byte is written.
  RTL_ASSERT(paramIndex >= 0 && size_t(paramIndex) < Params().size(), kUnit);
  auto* table = dynamic_cast<TMSSQLTableObject*>(Params()[size_t(paramIndex)]->Object);
  RTL_ASSERT(table != nullptr, kUnit);
  auto* rs = dynamic_cast<TTDSTableTypeRecordSet*>(table->RecordSet());
  RTL_ASSERT(rs != nullptr, kUnit);
  const TTDS7ValueCodec& codec = Context7().Codec();
  const uint32_t version = GetProtocol() ? GetProtocol()->TdsVersion() : TDS7Version74;

  String database, schema, name;
  // The table object's own type name goes before the record set's. A missing schema is written as
  // an empty name here; dbo is filled in only for the catalog lookup.
  MSSQLInfo.SplitObjectName(table->TableTypeName.empty() ? rs->TableTypeName() : table->TableTypeName, database,
                            schema, name);
  w.WriteUInt8(0);  // the database is never named
  w.WriteBVarChar(MSSQLInfo.UnQuote(schema));
  w.WriteBVarChar(MSSQLInfo.UnQuote(name));

  // Keeps what the description of each column announced, so that the rows are encoded to match it.
  // Field is borrowed from the record set.
  struct TColumn {
    const TKXFieldDesc* Field;
    uint8_t Type;
    int Scale;
    bool Plp;
  };
  std::vector<TColumn> columns;
  const auto& fields = rs->Data().Fields();
  RTL_ASSERT(fields.Count() <= 0xFFFF, kUnit);
  w.WriteUInt16(uint16_t(fields.Count()));
  // Character columns are labelled with the collation of LCID 1033 the server accepts for TVPs.
  const TTDSCollation collation{0x0409, 0x0100, 0x68};
  for (int i = 0; i < fields.Count(); ++i) {
    const TKXFieldDesc& f = *fields.Items(i);
    int scale = f.Scale;
    // Large objects take the type for TDS 7.0 whatever the protocol version; other types follow
    // the actual version. A result of 0 means there is no type to send.
    const uint8_t type = IsLargeObjectType(f.DataType) ? Tds7ParamTdsType(f.DataType, TDS7Version70)
                                                        : Tds7ParamWireType(f.DataType, version, scale);
    if (type == 0) throw Exception(Format(u"Unknown DataType %d", {f.DataType}));
    const TTDSTypeInfo& row = Context7().TypeTable()[type];
    int length = f.Length;
    // The resolved-by-length numbers are declared with the width of their data type.
    if (const int width = row.Family ? row.Family->VarLenSize(type, f.DataType) : 0) length = width;
    // Applies only to types with a two-byte length: 8000 bytes stay in the short form, while 8001
    // or an unknown length (0) switch to PLP with length 0. The rows must then use the same form,
    // so the choice is stored.
    const bool plp = row.LengthKind == lkUShort && (length == 0 || length > 8000);
    if (plp) length = 0;
    const auto* sql = dynamic_cast<const TSqlFieldDesc*>(&f);
    codec.WriteTvpColumnInfo(w, sql && sql->IsTimestamp, f.Required ? 0x0004 : 0x8005, f.DataType, type, row, collation,
                             String(), length, f.Length, scale);
    columns.push_back({&f, type, scale, plp});
  }
  w.WriteUInt8(0);  // no ordering or uniqueness tokens
  const TKXRecordBuffer& data = rs->Data();
  // Each row is a byte 1 followed by its values in the order of the descriptions, as nothing in a
  // row names its columns.
  for (int r = 0; r < data.RecordCount(); ++r) {
    const uint8_t* rec = data.Record(r);
    w.WriteUInt8(1);
    for (const TColumn& c : columns)
      codec.WriteTvpValue(w, c.Type, c.Field->DataType, c.Scale, c.Plp, data.GetFieldValue(rec, *c.Field));
  }
  // Ends the rows. An empty table still sends this byte, right after the one that ends the
  // descriptions.
  w.WriteUInt8(0);
}

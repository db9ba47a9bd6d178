/*
 * Writes the rows of SQL Server tables as a T-SQL script. BackupObjects drives the work: it picks
 * the tables, has AddConstraintScripts write the foreign-key drops, calls BackupData for each
 * table, and last writes the key definitions that it collected. BackupData reads the columns first
 * and the rows second, and turns each value into a literal through ValueLiteral, or through
 * IsoFromCanonical for times read as text. These steps share the one query from Query(), so each
 * closes it before the next sets its SQL. The options keep their own copy of the two switches and
 * pass changes on to the processor when there is one.
 */
#include "sqlserver/MSDump.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "rtl/RtlScopeGuard.h"
#include "sqlserver/MSClasses.h"
#include "sqlserver/MSDataSet.h"
#include "sqlserver/MSScript.h"

namespace {

const char16_t* const kUnit = u"MSDump";

// SQL Server type codes of the field descriptions (the record set's DBType).
constexpr int kDBTypeTime = 314;
// These three numbers repeat msTime, msDatetime2 and msDatetimeoffset of TMSDBType, which counts
// up from msBit = 301. A type inserted before them there would shift the enum but not these.
constexpr int kDBTypeDateTime2 = 315;
constexpr int kDBTypeDateTimeOffset = 316;
// CONVERT style of the ODBC canonical text with every fraction digit.
constexpr int kCanonicalStyle = 121;
constexpr int kFloatDigits = 17;   // round-trips every double
constexpr int kSingleDigits = 9;   // round-trips every single

// GenerateHeader fills the nine places by position, so a change here needs the same change in its
// argument list.
const String SBHCaption =
    u"-- %s version %s\r\n-- %s server version: %s\r\n-- %s client version: %s\r\n-- Script date %s\r\n"
    u"-- ---------------------------------------------------------------------- \r\n-- Server: %s\r\n"
    u"-- Database: %s\r\n";
const String SBHTableData = u"-- \r\n-- Dumping data for table %s\r\n-- ";
const String SBHDropConstraints = u"-- \r\n-- Droping tables constraints\r\n-- \r\n";
const String SBHAddConstraints = u"-- \r\n-- Adding tables constraints\r\n-- \r\n";

// The lines of a text with CR LF breaks.
std::vector<String> Lines(const String& text) {
  // A break at the very end adds no empty line, while two breaks in a row do give one: "a", CR LF,
  // CR LF, "b" becomes "a", "", "b". An empty text gives no lines.
  std::vector<String> out;
  size_t start = 0;
  for (size_t at; (at = text.find(u"\r\n", start)) != String::npos; start = at + 2) out.push_back(text.substr(start, at - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Pads on the left to at least the width and never cuts: 7 at width 2 gives "07", 2024 at width 2
// stays "2024". The value must not be negative, or the zeros would land before the sign.
String Digits(int value, int width) {
  String s = IntToStr(value);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), u'0');
  return s;
}

// to_chars ignores the locale, so the decimal separator is a point on every machine. It writes no
// terminating zero, hence the length taken from r.ptr. With 17 digits 0.1 comes out as
// 0.10000000000000001, which reads back as the same double.
String NumberText(double v, int digits) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, digits);
  return AsciiToString(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// High half of the byte first: 0x1F gives "1F". No bytes at all leave the bare "0x", which is an
// empty binary value and not NULL.
String HexBytes(const TBytes& bytes) {
  static const char16_t digits[] = u"0123456789ABCDEF";
  String s = u"0x";
  s.reserve(2 + bytes.size() * 2);
  for (uint8_t b : bytes) s += digits[b >> 4], s += digits[b & 15];
  return s;
}

// N'...'; line breaks go in as NCHAR(13) and NCHAR(10), so that no literal spans lines
// (the script's lines may be joined with other breaks, and a "GO" line inside a
// literal would cut the script for other tools). The first piece is nvarchar(max):
// pieces joined stay whole whatever their length.
String NLiteral(const String& text) {
  if (text.find_first_of(u"\r\n") == String::npos) return u"N" + MSQuotedLiteral(text);
  String out = u"CONVERT(nvarchar(max), N'')";
  size_t start = 0;
  // Runs one step past the end so that the last piece is written without a second copy of the
  // code. For "a", CR, LF, "b" the result is CONVERT(nvarchar(max), N'') + N'a' + NCHAR(13) +
  // NCHAR(10) + N'b'. The test i > start keeps empty pieces out between neighbouring breaks.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != u'\r' && text[i] != u'\n') continue;
    if (i > start) out += u" + N" + MSQuotedLiteral(text.substr(start, i - start));
    if (i < text.size()) out += text[i] == u'\r' ? u" + NCHAR(13)" : u" + NCHAR(10)";
    start = i + 1;
  }
  return out;
}

String DateText(int year, int month, int day) { return Digits(year, 4) + Digits(month, 2) + Digits(day, 2); }

String IsoDateTime(int year, int month, int day, int hour, int minute, int second, int ms) {
  return Digits(year, 4) + u"-" + Digits(month, 2) + u"-" + Digits(day, 2) + u"T" + Digits(hour, 2) + u":" +
         Digits(minute, 2) + u":" + Digits(second, 2) + u"." + Digits(ms, 3);
}

// The server's canonical text (style 121) in ISO 8601: "T" between date and time, no
// blank before the zone.
String IsoFromCanonical(String text) {
  // "2024-03-05 10:20:30.1234567 +02:00" becomes "2024-03-05T10:20:30.1234567+02:00". The dash at
  // index 4 tells a date from a bare time, so "10:20:30.1234567" passes unchanged. The search for
  // the blank before the zone starts at 11, just after the "T".
  text = Trim(text);
  if (text.size() > 10 && text[4] == u'-' && text[10] == u' ') text[10] = u'T';
  for (size_t i = 11; i + 1 < text.size(); ++i)
    if (text[i] == u' ' && (text[i + 1] == u'+' || text[i + 1] == u'-')) text.erase(i, 1);
  return text;
}

bool IsExactTimeColumn(const TKXFieldDesc* desc) {
  // The cast gives null both for a missing description and for one of another kind, so such a
  // column counts as an ordinary one.
  const auto* d = dynamic_cast<const TMSFieldDesc*>(desc);
  return d && (d->DBType == kDBTypeTime || d->DBType == kDBTypeDateTime2 || d->DBType == kDBTypeDateTimeOffset);
}

bool IsRowVersion(const TKXFieldDesc* desc) {
  const auto* d = dynamic_cast<const TSqlFieldDesc*>(desc);
  return d && d->IsTimestamp;
}

std::unique_ptr<TYKDumpProcessor> CreateMSDumpProcessor(TYKDump* owner) {
  return std::make_unique<TCustomMSDumpProcessor>(owner);
}

}  // namespace

// The caller owns the query, which comes already bound to this connection; CreateQuery asserts
// that binding.
std::unique_ptr<TCustomYKDataSet> TCustomMSConnection::CreateDataSet() {
  auto q = std::make_unique<TMSQuery>();
  q->SetConnection(this);
  return q;
}

// --- processor ---

bool TCustomMSDumpProcessor::SetProp(int prop, const Variant& value) {
  // Both switches are answered here without asking the base class; any other number ends in
  // AssertionFailure.
  switch (prop) {
    case prIdentityInsert: FIdentityInsert = value.AsBoolean(); return true;
    case prDisableConstraints: FDisableConstraints = value.AsBoolean(); return true;
    default: AssertionFailure(IntToStr(prop), __LINE__);
  }
}

bool TCustomMSDumpProcessor::GetProp(int prop, Variant& value) const {
  switch (prop) {
    case prIdentityInsert: value = FIdentityInsert; return true;
    case prDisableConstraints: value = FDisableConstraints; return true;
    default: AssertionFailure(IntToStr(prop), __LINE__);
  }
}

std::unique_ptr<TCustomYKDataSet> TCustomMSDumpProcessor::CreateQuery() {
  std::unique_ptr<TCustomYKDataSet> q = Connection().CreateDataSet();
  RTL_ASSERT(q && q->Connection(), kUnit);
  // Rows are read once from front to back, so nothing that uses this query may step backwards.
  // BackupData counts rows with its own COUNT_BIG query instead of relying on a record count.
  q->SetUniDirectional(true);
  q->Options().SetSetFieldsReadOnly(true);
  q->Options().SetQueryRecCount(false);
  // Decimals as their exact digits (the default maps them to float): the setting
  // belongs to the record set's command, which the first open makes.
  q->SetSQLText(u"SELECT 1");
  q->Open();
  q->Close();
  q->IRecordSet()->GetCommand()->SetEnableFMTBCD(true);
  return q;
}

// Unquoting first keeps a name that already has brackets from being quoted twice.
String TCustomMSDumpProcessor::QuoteName(const String& name) const { return MSSQLInfo.Quote(MSSQLInfo.UnQuote(name)); }

const String& TCustomMSDumpProcessor::ForeignKeySQL() {
  // The order by key name keeps the rows of one key together, which AddConstraintScripts relies on
  // to group them, and the second sort column keeps both column lists in step. REPLACE turns
  // catalog words such as SET_NULL into the SET NULL that the ALTER TABLE clause needs.
  static const String sql =
      u"SELECT fk.name CONSTRAINT_NAME,\r"
      u"  REPLACE(fk.update_referential_action_desc, '_', ' ') UPDATE_RULE,\r"
      u"  REPLACE(fk.delete_referential_action_desc, '_', ' ') DELETE_RULE,\r"
      u"  SCHEMA_NAME(pt.schema_id) FK_TABLE_SCHEMA, pt.name FK_TABLE_NAME, pc.name FK_COLUMN_NAME,\r"
      u"  SCHEMA_NAME(rt.schema_id) RK_TABLE_SCHEMA, rt.name RK_TABLE_NAME, rc.name RK_COLUMN_NAME,\r"
      u"  fk.is_not_for_replication\r"
      u"FROM sys.foreign_keys fk\r"
      u"  JOIN sys.foreign_key_columns fkc ON fkc.constraint_object_id = fk.object_id\r"
      u"  JOIN sys.tables pt ON pt.object_id = fk.parent_object_id\r"
      u"  JOIN sys.columns pc ON pc.object_id = fkc.parent_object_id AND pc.column_id = fkc.parent_column_id\r"
      u"  JOIN sys.tables rt ON rt.object_id = fk.referenced_object_id\r"
      u"  JOIN sys.columns rc ON rc.object_id = fkc.referenced_object_id AND rc.column_id = fkc.referenced_column_id\r"
      u"WHERE SCHEMA_NAME(pt.schema_id) = :Table_Schema\r"
      u"  AND pt.name = :Table_Name\r"
      u"ORDER BY fk.name, fkc.constraint_column_id";
  return sql;
}

std::vector<TCustomMSDumpProcessor::TTable> TCustomMSDumpProcessor::TablesToDump() {
  std::vector<TTable> out;
  const TStrings& list = Owner()->TableList();
  if (list.Count() > 0) {
    for (int i = 0; i < list.Count(); ++i) {
      TTable t;
      String database;
      MSSQLInfo.SplitObjectName(list[i], database, t.Schema, t.Table);
      // The foreign-key query compares with the plain names in the catalog, so the brackets have
      // to go here, while Name keeps the form for the script.
      t.Schema = MSSQLInfo.UnQuote(t.Schema);
      t.Table = MSSQLInfo.UnQuote(t.Table);
      t.Name = MSSQLInfo.NormalizeName(list[i], true);
      // The default schema serves only the foreign-key lookup: for "Orders" the lookup uses dbo
      // and Orders, while Name is made from "Orders" alone.
      if (t.Schema.empty()) t.Schema = u"dbo";
      out.push_back(t);
    }
    return out;
  }
  // Every base table of the database, schema and name apart: a name holding a dot
  // stays one name.
  TCustomYKDataSet& q = Query();
  q.SetSQLText(u"SELECT TABLE_SCHEMA, TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE = 'BASE TABLE'"
               u" ORDER BY TABLE_SCHEMA, TABLE_NAME");
  q.Open();
  for (; !q.Eof(); q.Next()) {
    TTable t;
    t.Schema = q.Fields().Fields(0)->AsString();
    t.Table = q.Fields().Fields(1)->AsString();
    t.Name = QuoteName(t.Schema) + u"." + QuoteName(t.Table);
    out.push_back(t);
  }
  q.Close();
  return out;
}

void TCustomMSDumpProcessor::BackupObjects(const String& query) {
  CheckQuery();
  FCreateConstraints.clear();
  // Empties the list on each way out, an exception included, so that no key of this run turns up
  // in the next one. AddConstraintScripts also takes an empty list as the sign that no key has
  // been written yet.
  struct TClear {
    std::vector<String>& v;
    ~TClear() { v.clear(); }
  } clear{FCreateConstraints};
  if (!query.empty()) {
    const TStrings& list = Owner()->TableList();
    // A custom query takes its table from TableNames only if exactly one is listed. Otherwise the
    // name stays empty and BackupData asks the opened query for it. No constraints are scripted on
    // this path.
    const String table = list.Count() == 1 ? MSSQLInfo.NormalizeName(list[0], true) : String();
    ReportProgress(table, 0, 1, 0);
    BackupData(table, 0, 1, query);
    Add(String());
    return;
  }
  const std::vector<TTable> tables = TablesToDump();
  // The drops for all tables come before the first row of data, because the server refuses
  // TRUNCATE on a table that a foreign key references, and rows may arrive before the rows they
  // point to.
  if (FDisableConstraints)
    for (const TTable& t : tables) AddConstraintScripts(t.Schema, t.Table);
  const int n = static_cast<int>(tables.size());
  for (int i = 0; i < n; ++i) {
    ReportProgress(tables[i].Name, i, n, 0);
    BackupData(tables[i].Name, i, n, String());
    Add(String());
  }
  // Only now is the data of every table in the script, so the keys can be added WITH CHECK against
  // complete tables.
  if (!FCreateConstraints.empty()) {
    if (Owner()->Options().GenerateHeader())
      for (const String& line : Lines(SBHAddConstraints)) Add(line);
    for (const String& s : FCreateConstraints) Add(s);
  }
}

void TCustomMSDumpProcessor::AddConstraintScripts(const String& schema, const String& table) {
  TCustomYKDataSet& q = Query();
  q.Close();
  q.SetSQLText(ForeignKeySQL());
  q.ParamByName(u"Table_Schema")->SetAsWideString(schema);
  q.ParamByName(u"Table_Name")->SetAsWideString(table);
  q.Open();
  const String owner = QuoteName(schema) + u"." + QuoteName(table);
  // Each pass handles one key. The inner loop moves past its rows and stops on the first row of
  // the next key, so there is no Next here.
  while (!q.Eof()) {
    // What belongs to the whole key is read before the inner loop, since the forward-only query
    // cannot come back to these rows.
    const String name = q.FieldByName(u"CONSTRAINT_NAME")->AsString();
    const String updateRule = q.FieldByName(u"UPDATE_RULE")->AsString();
    const String deleteRule = q.FieldByName(u"DELETE_RULE")->AsString();
    const String referenced =
        QuoteName(q.FieldByName(u"RK_TABLE_SCHEMA")->AsString()) + u"." + QuoteName(q.FieldByName(u"RK_TABLE_NAME")->AsString());
    const String ending = q.FieldByName(u"is_not_for_replication")->AsBoolean() ? u" NOT FOR REPLICATION;" : u";";
    String fkColumns, rkColumns;
    // A key over columns a and b comes as two rows and gives "a, b" in fkColumns, with the
    // referenced columns in the same order in rkColumns.
    for (; !q.Eof() && q.FieldByName(u"CONSTRAINT_NAME")->AsString() == name; q.Next()) {
      fkColumns += (fkColumns.empty() ? u"" : u", ") + QuoteName(q.FieldByName(u"FK_COLUMN_NAME")->AsString());
      rkColumns += (rkColumns.empty() ? u"" : u", ") + QuoteName(q.FieldByName(u"RK_COLUMN_NAME")->AsString());
    }
    // The list is still empty only before the first key of the whole run, so the heading appears
    // once and not per table.
    if (Owner()->Options().GenerateHeader() && FCreateConstraints.empty())
      for (const String& line : Lines(SBHDropConstraints)) Add(line);
    Add(u"ALTER TABLE " + owner + u" DROP CONSTRAINT " + QuoteName(name) + u";");
    Add(String());
    String add = u"ALTER TABLE " + owner + u" WITH CHECK ADD CONSTRAINT " + QuoteName(name) + u" FOREIGN KEY(" +
                 fkColumns + u")\nREFERENCES " + referenced + u" (" + rkColumns + u")";
    // NO ACTION is the server's default, so the clause is left out when both rules have it. If one
    // differs, both are written.
    if (updateRule != u"NO ACTION" || deleteRule != u"NO ACTION")
      add += u"\nON UPDATE " + updateRule + u" ON DELETE " + deleteRule;
    // The drop goes into the script at once, but the ADD waits in the list until BackupObjects has
    // written the data.
    FCreateConstraints.push_back(add + ending);
    FCreateConstraints.push_back(String());
  }
  q.Close();
}

String TCustomMSDumpProcessor::ValueLiteral(const TField& field) const {
  // Must come first: the reads below would turn a null into an empty or zero value.
  if (field.IsNull()) return u"NULL";
  const TKXFieldDesc* desc = Query().DescOf(field);
  // The provider's own type is finer than the field class, so it decides; the field's type is only
  // the fallback for a field without a description.
  const int dataType = desc ? desc->DataType : FieldTypeToDataType(field.DataType());
  switch (dataType) {
    case dtString: case dtExtString: case dtWideString: case dtExtWideString: case dtFixedChar:
    case dtFixedWideChar: case dtMemo: case dtWideMemo: case dtXML:
      return NLiteral(field.AsString());
    case dtGuid: {
      String g = field.AsString();
      // Strips the braces of the {…} form and leaves a text without them as it is.
      if (g.size() >= 2 && g.front() == u'{' && g.back() == u'}') g = g.substr(1, g.size() - 2);
      return MSQuotedLiteral(g);
    }
    case dtVariant: {
      const Variant v = field.Value();
      // An sql_variant column can hold another type in each row, so the literal follows the value
      // at hand. Numbers stay unquoted, and types not listed are written as text.
      switch (v.VarType()) {
        case varSmallint: case varInteger: case varShortInt: case varByte: case varWord: case varLongWord:
        case varInt64: case varUInt64: return v.AsString();
        case varDouble: return NumberText(v.AsDouble(), kFloatDigits);
        case varSingle: return NumberText(v.AsDouble(), kSingleDigits);
        case varBoolean: return v.AsBoolean() ? u"1" : u"0";
        default: return NLiteral(v.AsString());
      }
    }
    case dtInt8: case dtInt16: case dtInt32: case dtInt64: case dtUInt8: case dtUInt16: case dtUInt32: case dtUInt64:
      return IntToStr(field.AsLargeInt());
    case dtSingle: return NumberText(static_cast<float>(field.AsFloat()), kSingleDigits);
    case dtFloat: case dtExtended: return NumberText(field.AsFloat(), kFloatDigits);
    case dtCurrency: return CurrToStr(field.AsCurrency());  // all four places money holds
    case dtBCD: case dtFMTBCD: return BcdToStr(field.AsBCD());
    case dtDate: {
      const TSQLTimeStamp t = DateTimeToSQLTimeStamp(field.AsDateTime());
      return u"'" + DateText(t.Year, t.Month, t.Day) + u"'";
    }
    case dtTime: case dtDateTime: case dtSQLTimeStamp: {
      const TSQLTimeStamp t = dataType == dtSQLTimeStamp ? field.Value().AsSQLTimeStamp()
                                                         : DateTimeToSQLTimeStamp(field.AsDateTime());
      const String iso = IsoDateTime(t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, static_cast<int>(t.Fractions));
      // The date and the "T" take 11 characters, so "2024-03-05T10:20:30.123" leaves
      // "10:20:30.123" for a time.
      return u"'" + (dataType == dtTime ? iso.substr(11) : iso) + u"'";
    }
    case dtSQLTimeStampOffset: {
      const TSQLTimeStampOffset t = field.Value().AsSQLTimeStampOffset();
      // Brings the zone to minutes with one sign: hour -3 with minute 30 or -30 gives -210, which
      // is written as "-03:30".
      const int zone = t.TimeZoneHour * 60 + (t.TimeZoneHour < 0 ? -std::abs(t.TimeZoneMinute) : std::abs(t.TimeZoneMinute));
      const int az = std::abs(zone);
      return u"'" + IsoDateTime(t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, static_cast<int>(t.Fractions)) +
             (zone < 0 ? u"-" : u"+") + Digits(az / 60, 2) + u":" + Digits(az % 60, 2) + u"'";
    }
    case dtBoolean: return field.AsBoolean() ? u"-1" : u"0";  // any value but 0 is a set bit
    case dtBytes: case dtVarBytes: case dtExtVarBytes: case dtBlob:
      return HexBytes(field.AsBytes());
    default:
      // An unknown type stops the dump rather than writing a value that would restore differently.
      DatabaseError(u"Unknown data type (" + IntToStr(dataType) + u") of field " + field.FieldName(), Owner());
  }
}

void TCustomMSDumpProcessor::BackupData(const String& tableName, int tableNum, int tableCount, const String& selectSQL) {
  TCustomYKDataSet& q = Query();
  const TYKDumpOptions& options = Owner()->Options();
  String table = tableName;
  String select = selectSQL;
  std::vector<String> exactColumns;  // read as the server's text of them
  q.Close();
  // Only table dumps get this first pass. A condition that is never true returns the columns
  // without any rows; a custom query is run as it was given.
  if (select.empty()) {
    // The structure: which columns there are, and which are read as text.
    q.SetSQLText(u"SELECT * FROM " + table + u" WHERE 0=1");
    {
      const auto close = ScopeFail([&q] { q.Close(); });
      q.Open();
    }
    String list;
    for (int i = 0; i < q.Fields().Count(); ++i) {
      const TField* f = q.Fields().Fields(i);
      const String name = QuoteName(f->FieldName());
      if (IsExactTimeColumn(q.DescOf(*f))) {
        // The alias keeps the column's own name, so the INSERT column list stays right and the row
        // loop can find the field in exactColumns.
        list += (list.empty() ? u"" : u", ") + (u"CONVERT(nvarchar(40), " + name + u", " + IntToStr(kCanonicalStyle) +
                                                 u") AS " + name);
        exactColumns.push_back(f->FieldName());
      } else {
        list += (list.empty() ? u"" : u", ") + name;
      }
    }
    // A single column read as text means that all have to be listed; otherwise "*" does.
    select = u"SELECT " + (exactColumns.empty() ? String(u"*") : list) + u" FROM " + table;
    q.Close();
  }
  if (options.GenerateHeader())
    for (const String& line : Lines(Format(SBHTableData, {table}))) Add(line);
  // Stands before the early return for empty tables, so restoring the script empties the target
  // even when the source has no rows.
  if (options.AddDrop() && !table.empty()) Add(u"TRUNCATE TABLE " + table + u";");

  // Serves both to skip empty tables and as the base of the percentage. It counts the whole table,
  // also when a custom query returns fewer rows, and stays 0 while the table is unknown.
  int64_t count = 0;
  if (!table.empty()) {
    q.SetSQLText(u"SELECT COUNT_BIG(*) FROM " + table);
    q.Open();
    count = q.Fields().Fields(0)->AsLargeInt();
    q.Close();
  }
  ReportProgress(table, tableNum, tableCount, 0);
  if (!table.empty() && count == 0) {
    ReportProgress(table, tableNum, tableCount, 100);
    return;
  }

  q.SetSQLText(select);
  {
    const auto close = ScopeFail([&q] { q.Close(); });
    q.Open();
  }
  // Last source for the name: the table the opened query would update. Without one there is no
  // target for the INSERT, so the dump stops below.
  if (table.empty())
    if (TKXTableInfo* info = q.UpdatingTableInfo()) table = MSSQLInfo.NormalizeName(info->TableName, true);
  if (table.empty()) {
    q.Close();
    DatabaseError(u"The table of the query is not known: name it in TableNames", Owner());
  }
  // The columns: the identity first when it is kept, then every other one but row
  // versions (which the server writes itself).
  const TField* identity = nullptr;
  // The pointers belong to the query's fields and are not owned here; columns and values are both
  // built from this list, which keeps them in the same order.
  std::vector<const TField*> fields;
  for (int i = 0; i < q.Fields().Count(); ++i) {
    const TField* f = q.Fields().Fields(i);
    // Calculated and lookup fields have no column in the table to insert into.
    if (f->FieldKind() != fkData) continue;
    const TKXFieldDesc* d = q.DescOf(*f);
    if (d && d->IsAutoIncrement) {
      // Without the option the identity is left out of the INSERT, and the server numbers the
      // restored rows anew.
      if (FIdentityInsert && !identity) identity = f;
      continue;
    }
    if (IsRowVersion(d)) continue;
    fields.push_back(f);
  }
  if (identity) fields.insert(fields.begin(), identity);
  String columns;
  for (const TField* f : fields) columns += (columns.empty() ? u"" : u", ") + QuoteName(f->FieldName());
  const String prefix = u"INSERT INTO " + table + (columns.empty() ? String() : u"(" + columns + u")") + u" VALUES";
  // The server rejects explicit identity values without this setting, and a session can have it ON
  // for one table only. The matching OFF after the rows must therefore come before the next
  // table's ON.
  if (identity) Add(Format(u"SET IDENTITY_INSERT %s ON;", {table}));
  try {
    int64_t row = 0;
    for (; !q.Eof(); q.Next()) {
      String line = prefix + u" (";
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i) line += u", ";
        const TField& f = *fields[i];
        // Such a column arrives as text, which ValueLiteral would write as an N'...' string in the
        // canonical form. Nulls still go there to become NULL.
        const bool exact = std::find(exactColumns.begin(), exactColumns.end(), f.FieldName()) != exactColumns.end();
        if (exact && !f.IsNull()) {
          line += u'\'';
          line += IsoFromCanonical(f.AsString());
          line += u'\'';
        } else {
          line += ValueLiteral(f);
        }
      }
      Add(line + u");");
      ++row;
      // Row 50 of 200 reports 25. Rows added since the count could take this past 100, so it stops
      // at 99, and 100 is reported only when the table is finished.
      if (count > 0) ReportProgress(table, tableNum, tableCount, static_cast<int>(std::min<int64_t>(99, row * 100 / count)));
    }
  } catch (...) {
    // The query is shared, so it is closed before the error goes on to the caller.
    q.Close();
    throw;
  }
  q.Close();
  if (identity) Add(Format(u"SET IDENTITY_INSERT %s OFF;", {table}));
  ReportProgress(table, tableNum, tableCount, 100);
}

// --- options ---

TMSDumpOptions::TMSDumpOptions(TMSDump* owner) : TYKDumpOptions(owner), FOwner(owner) {}

void TMSDumpOptions::SetIdentityInsert(bool v) {
  if (v == FIdentityInsert) return;
  FIdentityInsert = v;
  // Before a processor exists the value just stays here, and TMSDump::SetProcessor hands it over
  // later. Setting only the field would leave a live processor with the old value.
  if (TYKDumpProcessor* p = FOwner ? FOwner->ExistingProcessor() : nullptr)
    p->SetProp(TCustomMSDumpProcessor::prIdentityInsert, v);
}

void TMSDumpOptions::SetDisableConstraints(bool v) {
  if (v == FDisableConstraints) return;
  FDisableConstraints = v;
  if (TYKDumpProcessor* p = FOwner ? FOwner->ExistingProcessor() : nullptr)
    p->SetProp(TCustomMSDumpProcessor::prDisableConstraints, v);
}

void TMSDumpOptions::AssignTo(TPersistent* dest) const {
  TYKDumpOptions::AssignTo(dest);
  if (auto* d = dynamic_cast<TMSDumpOptions*>(dest)) {
    // Goes through the setters so that a processor already made for the target dump hears of the
    // change too. A target of another options class gets only the base part.
    d->SetIdentityInsert(FIdentityInsert);
    d->SetDisableConstraints(FDisableConstraints);
  }
}

// --- dump ---

TMSDump::TMSDump(TComponent* owner) : TYKDump(owner) { InitOptions(); }

TDumpProcessorFactory TMSDump::GetProcessorClass() const { return &CreateMSDumpProcessor; }

void TMSDump::SetProcessor(std::unique_ptr<TYKDumpProcessor> processor) {
  TYKDump::SetProcessor(std::move(processor));
  // Read after the base call, since the new processor has to be in place first. It starts with
  // both switches off, so the current options are copied into it here.
  if (TYKDumpProcessor* p = CurrentProcessor()) {
    p->SetProp(TCustomMSDumpProcessor::prIdentityInsert, Options().IdentityInsert());
    p->SetProp(TCustomMSDumpProcessor::prDisableConstraints, Options().DisableConstraints());
  }
}

// Options() casts to TMSDumpOptions without a check, so this must go on returning that class or
// one derived from it.
std::unique_ptr<TYKDumpOptions> TMSDump::CreateOptions() { return std::make_unique<TMSDumpOptions>(this); }

std::unique_ptr<TYKScript> TMSDump::CreateScript() { return std::make_unique<TMSScript>(); }

String JoinTableNames(const TStrings& names) {
  String out;
  for (int i = 0; i < names.Count(); ++i) {
    if (i > 0) out += u';';
    const String name = names[i];
    // The names dbo.t and a;b give "dbo.t;[a;b]", so SetTableNames does not split the second one.
    out += name.find(u';') != String::npos ? MSSQLInfo.Quote(name) : name;
  }
  return out;
}

String TMSDump::GetTableNames() const { return JoinTableNames(TableList()); }

void TMSDump::SetTableNames(const String& names) {
  TStringList list;
  // The qualified call picks the TSQLInfo version of the method, even if the class of MSSQLInfo
  // has its own. Names are split at ";" to match JoinTableNames.
  MSSQLInfo.TSQLInfo::NamesFromList(names, list, false, u';');
  TableList().Assign(&list);
}

void TMSDump::GenerateHeader() {
  // Null when there is no connection or it is not a TMSConnection; the header is then written with
  // those places blank instead of failing.
  TMSConnection* c = Connection();
  const String text = Format(SBHCaption, {String(u"Kvor"), String(u"9.3.2"), String(u"SQL Server"),
                                          c ? c->GetServerVersion() : String(), String(u"SQL Server"),
                                          c ? c->GetClientVersion() : String(), DateTimeToStr(Now()),
                                          c ? c->Server() : String(), c ? c->Database() : String()});
  for (const String& line : Lines(text)) AddLine(line);
  AddLine(String());
}

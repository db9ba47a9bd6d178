/*
 * Answers metadata requests by building catalog procedure calls from the restrictions and running
 * them. CatalogSQL yields the statements; the getters for tables, columns, procedures, parameters
 * and index columns then create an empty result table, and AppendRows copies the server's rows
 * into it by column position. Constraints and databases return the server's rows as they came.
 * TTDS7MetaData2000 swaps the statements and the column positions for older servers, so a change
 * to a statement must be matched in the copying code.
 */
#include "sqlserver/Tds7MetaData.h"

#include "sqlserver/Tds7Classes.h"

// Blank input counts as no restriction: "  dbo " becomes a literal of dbo, and "   " becomes the
// bare word NULL.
String TTDS7MetaData::QuotedValue(const String& value) {
  const String v = Trim(value);
  return v.empty() ? String(u"NULL") : MSQuotedLiteral(v);
}

String TTDS7MetaData::ProcedureSchema(const TStrings& r) {
  const String schema = Restriction(r, u"PROCEDURE_SCHEMA");
  return schema.empty() ? Restriction(r, u"TABLE_SCHEMA") : schema;
}

std::vector<String> TTDS7MetaData::TableTypes(const TStrings& r) {
  String types = Restriction(r, u"TABLE_TYPE");
  // The default applies to an empty type list alone; types given with LOCAL scope are used as they
  // are.
  if (types.empty() && UpperCase(Restriction(r, u"SCOPE")) == u"LOCAL") types = u"TABLE,VIEW";
  return ParseTypes(types);
}

namespace {
// The name of "name;2" before the ";".
String NameBeforeOverload(const String& name) { return name.substr(0, name.find(u';')); }
}  // namespace

std::vector<String> TTDS7MetaData::CatalogSQL(TMSMetaDataType kind, const TStrings& r) const {
  const auto q = [&r](const char16_t* name) { return QuotedValue(Restriction(r, name)); };
  switch (kind) {
    case _otTables: {
      std::vector<String> out;
      // One call per type: "TABLE,VIEW" runs two statements whose rows end up in the same result.
      // An empty type leaves the argument out, so the procedure's own default applies.
      for (const String& type : TableTypes(r))
        out.push_back(u"exec sys.sp_tables_rowset2 " + q(u"TABLE_SCHEMA") +
                      (type.empty() ? String() : u", " + MSQuotedLiteral(type)));
      return out;
    }
    case _otColumns:
      return {Format(u"exec %s.sp_columns_rowset %s, %s, %s",
                     {FPrefix, q(u"TABLE_NAME"), q(u"TABLE_SCHEMA"), q(u"COLUMN_NAME")})};
    case _otStoredProcs: {
      const String schema = ProcedureSchema(r);
      return {u"exec sys.sp_procedures_rowset2 " + (schema.empty() ? String(u"null") : MSQuotedLiteral(schema))};
    }
    case _otStoredProcParams: {
      const String name = QuotedValue(NameBeforeOverload(Restriction(r, u"PROCEDURE_NAME")));
      // Compares with the unquoted word, so a procedure really named NULL, which arrives here with
      // apostrophes, still takes the first call. Without a name, the second procedure lists the
      // parameters by schema.
      if (name != u"NULL")
        return {Format(u"exec sys.sp_procedure_params_managed %s, NULL, %s, %s",
                       {name, q(u"PROCEDURE_SCHEMA"), q(u"PARAMETER_NAME")})};
      return {Format(u"exec sys.sp_procedure_params_100_rowset2 %s, %s", {q(u"PROCEDURE_SCHEMA"), q(u"PARAMETER_NAME")})};
    }
    case _otIndexColumns:
      // Thrown while the statement is built, before GetIndexColumns creates its result table or
      // asks the server.
      if (Restriction(r, u"TABLE_NAME").empty()) throw Exception(Format(SRestrictionMustBeSet, {String(u"TABLE_NAME")}));
      return {Format(u"exec %s.sp_indexes_rowset %s, %s, %s",
                     {FPrefix, q(u"TABLE_NAME"), q(u"INDEX_NAME"), q(u"TABLE_SCHEMA")})};
    case _otTableConstraints: {
      // "primary key,unique" is passed as the one text "PRIMARY KEY UNIQUE".
      const String type = UpperCase(StringReplaceAll(Restriction(r, u"CONSTRAINT_TYPE"), u",", u" "));
      return {Format(u"exec %s.sp_table_constraints_rowset %s, %s, %s, %s, NULL, NULL, %s",
                     {FPrefix, q(u"TABLE_NAME"), q(u"TABLE_SCHEMA"), q(u"TABLE_CATALOG"), q(u"CONSTRAINT_NAME"),
                      QuotedValue(type)})};
    }
    case _otDatabases:
      return {Format(u"EXEC %s.sp_databases", {FPrefix})};
    default:
      // An empty list means the kind has no catalog statement here.
      return {};
  }
}

std::vector<String> TTDS7MetaData2000::CatalogSQL(TMSMetaDataType kind, const TStrings& r) const {
  switch (kind) {
    case _otTables: {
      std::vector<String> out;
      const String schema = QuotedValue(Restriction(r, u"TABLE_SCHEMA"));
      // sp_tables takes the type list as "'TABLE'": a double-quoted text holding the
      // quoted types, so a double quote inside is doubled as well.
      for (const String& type : TableTypes(r))
        out.push_back(u"exec dbo.sp_tables null, " + schema +
                      (type.empty() ? String() : u", null, \"" + StringReplaceAll(MSQuotedLiteral(type), u"\"", u"\"\"") + u"\""));
      return out;
    }
    case _otStoredProcs: {
      const String schema = ProcedureSchema(r);
      return {u"exec dbo.sp_stored_procedures null, " + (schema.empty() ? String(u"null") : MSQuotedLiteral(schema))};
    }
    case _otStoredProcParams:
      return {Format(u"exec dbo.sp_sproc_columns %s, %s, NULL, %s",
                     {QuotedValue(NameBeforeOverload(Restriction(r, u"PROCEDURE_NAME"))),
                      QuotedValue(Restriction(r, u"PROCEDURE_SCHEMA")), QuotedValue(Restriction(r, u"PARAMETER_NAME"))})};
    default:
      // Kinds with no call of their own use the base statements, where FPrefix puts "dbo" in place
      // of "sys".
      return TTDS7MetaData::CatalogSQL(kind, r);
  }
}

std::unique_ptr<TKXRecordSet> TTDS7MetaData::CreateRecordSet() { return std::make_unique<TTDS7RecordSet>(); }

template <class F>
void TTDS7MetaData::AppendRows(const std::vector<String>& statements, F&& copy) {
  // Each result is copied in full before the next statement is opened.
  for (const String& sql : statements) {
    TKXRecordSet& source = OpenQuery(sql);
    for (int i = 0; i < source.Data().RecordCount(); ++i) {
      TRow row(*this);
      // A copy function returning false drops its row: nothing is appended for it.
      if (copy(source, i, row)) row.Append();
    }
  }
}

TKXRecordBuffer& TTDS7MetaData::GetTables(const TStrings& r) {
  const std::vector<String> statements = CatalogSQL(_otTables, r);
  CreateTablesFields();
  AppendRows(statements, [this](TKXRecordSet& s, int i, TRow& row) {
    CopyTableRow(s, i, row);
    return true;
  });
  return MemData();
}

void TTDS7MetaData::CopyTableRow(TKXRecordSet& source, int row, TRow& dest) {
  // The two lists pair up by position: source column 8 goes to field 5 and column 9 to field 6.
  CopyRecord(source, row, dest, {1, 2, 3, 4, 8, 9}, {1, 2, 3, 4, 5, 6});
}

void TTDS7MetaData2000::CopyTableRow(TKXRecordSet& source, int row, TRow& dest) {
  // Fields 5 and 6 of the result are not filled from these servers' rows.
  CopyRecord(source, row, dest, {1, 2, 3, 4}, {1, 2, 3, 4});
}

TKXRecordBuffer& TTDS7MetaData::GetColumns(const TStrings& r) {
  const std::vector<String> statements = CatalogSQL(_otColumns, r);
  CreateColumnsFields();
  AppendRows(statements, [](TKXRecordSet& s, int i, TRow& row) {
    CopyRecord(s, i, row, {1, 2, 3, 4, 7, 12, 14, 16, 17}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    const Variant nullable = SourceValue(s, i, 11);
    // Turned into 1 or 0, with a null from the server counting as 0.
    row.Set(10, Variant(int32_t(!nullable.IsNull() && nullable.AsBoolean() ? 1 : 0)));
    row.Set(11, SourceValue(s, i, 9));
    return true;
  });
  return MemData();
}

TKXRecordBuffer& TTDS7MetaData::GetProcedures(const TStrings& r) {
  const std::vector<String> statements = CatalogSQL(_otStoredProcs, r);
  const bool local = UpperCase(Restriction(r, u"SCOPE")) == u"LOCAL";
  CreateProceduresFields();
  AppendRows(statements, [&](TKXRecordSet& s, int i, TRow& row) {
    const Variant schema = SourceValue(s, i, 2);
    // LOCAL scope hides the procedures of the sys schema; a row with no schema is kept.
    if (local && !schema.IsNull() && SameText(schema.AsString(), u"sys")) return false;
    CopyRecord(s, i, row, {1, 2}, {1, 2});
    const Variant name = SourceValue(s, i, 3);
    String procName = name.IsNull() ? String() : name.AsString(), overload;
    // Splits the group number off the name in place: "calc;2" gives calc and 2.
    ParseProcName(procName, overload);
    row.Set(3, Variant(procName));
    row.Set(4, Variant(String(u"PROCEDURE")));
    if (ProcedureDates()) CopyRecord(s, i, row, {7, 8}, {5, 6});
    // A name with no number, or one that is not numeric, is reported as overload 1.
    row.Set(7, Variant(int32_t(overload.empty() ? 1 : StrToIntDef(overload, 1))));
    return true;
  });
  return MemData();
}

TKXRecordBuffer& TTDS7MetaData::GetProcedureParameters(const TStrings& r) {
  const std::vector<String> statements = CatalogSQL(_otStoredProcParams, r);
  CreateProcedureParametersFields();
  // The positions differ by server generation, hence the virtual method. Its list must have nine
  // entries in the order of the target fields given below; field 6 has no source and is set to an
  // empty text.
  const std::vector<int> columns = ProcedureParameterColumns();
  AppendRows(statements, [&](TKXRecordSet& s, int i, TRow& row) {
    // Rows without a value in column 4 produce no result row.
    if (SourceValue(s, i, 4).IsNull()) return false;
    CopyRecord(s, i, row, columns, {1, 2, 3, 4, 5, 7, 8, 9, 10});
    row.Set(6, Variant(String()));
    return true;
  });
  return MemData();
}

TKXRecordBuffer& TTDS7MetaData::GetIndexColumns(const TStrings& r) {
  const std::vector<String> statements = CatalogSQL(_otIndexColumns, r);
  CreateIndexColumnsFields();
  AppendRows(statements, [](TKXRecordSet& s, int i, TRow& row) {
    // Rows with a null in column 6 describe no index and are dropped.
    if (SourceValue(s, i, 6).IsNull()) return false;
    CopyRecord(s, i, row, {1, 2, 3, 16, 2, 6, 18, 17}, {1, 2, 3, 4, 5, 6, 7, 8});
    const Variant order = SourceValue(s, i, 14);
    row.Set(9, Variant(String(!order.IsNull() && order.AsString() == u"0" ? u"ASC" : u"DESC")));
    return true;
  });
  return MemData();
}

// Taking element 0 relies on CatalogSQL giving exactly one statement for this kind, which holds in
// both classes. The buffer returned is the query's own, not the copied result table.
TKXRecordBuffer& TTDS7MetaData::GetConstraints(const TStrings& r) { return OpenQuery(CatalogSQL(_otTableConstraints, r)[0]).Data(); }

TKXRecordBuffer& TTDS7MetaData::GetDatabases(const TStrings& r) { return OpenQuery(CatalogSQL(_otDatabases, r)[0]).Data(); }

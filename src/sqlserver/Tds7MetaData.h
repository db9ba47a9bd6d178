// The metadata of the SQL Server provider: tables, columns, procedures, procedure
// parameters, index columns, constraints and databases read through SQL Server's
// catalog procedures ("sys" ones; on servers of major version 8 and older the "dbo"
// ones of TTDS7MetaData2000) and copied into the result tables of TMSSQLMetaData.
// Restriction values go into the calls as string literals (apostrophes doubled) or NULL.
#pragma once

#include <memory>
#include <vector>

#include "sqlserver/MSClasses.h"

class TTDS7MetaData : public TMSSQLMetaData {
 public:
  TTDS7MetaData() : TTDS7MetaData(u"sys") {}

  // The catalog statements the kind runs under the restrictions, in order (tables: one
  // per entry of the type list); empty for a kind not answered by a catalog procedure.
  virtual std::vector<String> CatalogSQL(TMSMetaDataType kind, const TStrings& restrictions) const;
  // The schema of the catalog procedures: "sys", or "dbo".
  const String& Prefix() const { return FPrefix; }

  // The trimmed value as a string literal, or NULL when it is empty.
  static String QuotedValue(const String& value);

 protected:
  explicit TTDS7MetaData(const String& prefix) : FPrefix(prefix) {}
  std::unique_ptr<TKXRecordSet> CreateRecordSet() override;
  TKXRecordBuffer& GetTables(const TStrings& restrictions) override;
  TKXRecordBuffer& GetColumns(const TStrings& restrictions) override;
  TKXRecordBuffer& GetProcedures(const TStrings& restrictions) override;
  TKXRecordBuffer& GetProcedureParameters(const TStrings& restrictions) override;
  TKXRecordBuffer& GetIndexColumns(const TStrings& restrictions) override;
  TKXRecordBuffer& GetConstraints(const TStrings& restrictions) override;
  TKXRecordBuffer& GetDatabases(const TStrings& restrictions) override;
  // One source row of a tables query into dest.
  virtual void CopyTableRow(TKXRecordSet& source, int row, TRow& dest);
  // The source columns of a procedure-parameter row for fields 1-5 and 7-10.
  virtual std::vector<int> ProcedureParameterColumns() const { return {1, 2, 3, 4, 5, 10, 12, 13, 14}; }
  // The procedures result has its dates in source columns 7 and 8.
  virtual bool ProcedureDates() const { return true; }
  // The schema restriction of the procedures kind: PROCEDURE_SCHEMA, else TABLE_SCHEMA.
  static String ProcedureSchema(const TStrings& restrictions);
  // The type list of the tables kind: LOCAL scope with no types lists tables and views.
  static std::vector<String> TableTypes(const TStrings& restrictions);

 private:
  // Runs each statement and appends the rows copy gives for each source row.
  template <class F>
  void AppendRows(const std::vector<String>& statements, F&& copy);

  String FPrefix;
};

// Servers of major version 8 and older: sp_tables, sp_stored_procedures, sp_sproc_columns.
class TTDS7MetaData2000 : public TTDS7MetaData {
 public:
  TTDS7MetaData2000() : TTDS7MetaData(u"dbo") {}
  std::vector<String> CatalogSQL(TMSMetaDataType kind, const TStrings& restrictions) const override;

 protected:
  void CopyTableRow(TKXRecordSet& source, int row, TRow& dest) override;
  std::vector<int> ProcedureParameterColumns() const override { return {1, 2, 3, 4, 5, 18, 9, 8, 10}; }
  bool ProcedureDates() const override { return false; }
};

// The SQL Server dump: the dump processor that writes a table's rows as T-SQL INSERT
// statements (with TRUNCATE, IDENTITY_INSERT and the tables' foreign keys dropped and
// added again when asked), its options and the dump component.
//
// Rules of the literals, so that a restore gives back the same values:
// - NULL only for a null value (an empty string is N'', empty bytes 0x).
// - Text and memo, whatever their code page: N'...', apostrophes doubled.
// - Integers as written; single and float with 9 and 17 significant digits, money and
//   decimals from their exact text; "." as the decimal separator always.
// - Dates 'YYYYMMDD'; date-times 'YYYY-MM-DDTHH:NN:SS.mmm'; time, datetime2 and
//   datetimeoffset with every fraction digit the column holds, in ISO 8601 with "T":
//   none of them depends on the session's date format or language. For table dumps
//   those three are read as the server's text of them (the provider's date-time
//   values keep milliseconds only).
// - Bits -1 and 0; bytes, blobs and CLR types 0x + hexadecimal digits; GUIDs in quotes;
//   xml as N'...'.
// - Table names are always written as valid identifiers: each part bracket-quoted
//   when it needs it (all with QuoteNames), a "]" inside doubled.
#pragma once

#include <vector>

#include "base/YKDump.h"
#include "sqlserver/MSAccess.h"

class TMSDump;

// Table names joined with ";" as TableNames reads: each as it was given (a multi-part
// name stays multi-part: quoting the whole of "dbo.t" would name another table when read
// back); only a name holding the ";" is quoted.
String JoinTableNames(const TStrings& names);

class TCustomMSDumpProcessor : public TYKDumpProcessor {
 public:
  static constexpr int prIdentityInsert = 105;
  static constexpr int prDisableConstraints = 106;

  explicit TCustomMSDumpProcessor(TYKDump* owner) : TYKDumpProcessor(owner) {}

  bool SetProp(int prop, const Variant& value) override;
  bool GetProp(int prop, Variant& value) const override;

  // The foreign keys of one table (schema and name parameters), one row per column in
  // key order: from the catalog views, so keys that reference a unique index keep
  // their columns and tables of the same name in other schemas stay apart.
  static const String& ForeignKeySQL();

 protected:
  std::unique_ptr<TCustomYKDataSet> CreateQuery() override;
  void BackupObjects(const String& query) override;

 private:
  struct TTable {
    String Name;          // as written into the script
    String Schema, Table; // unquoted, for the foreign-key query
  };
  void BackupData(const String& tableName, int tableNum, int tableCount, const String& selectSQL);
  void AddConstraintScripts(const String& schema, const String& table);
  // The literal of the field's current value.
  String ValueLiteral(const TField& field) const;
  std::vector<TTable> TablesToDump();
  String QuoteName(const String& name) const;

  bool FIdentityInsert = false;
  bool FDisableConstraints = false;
  std::vector<String> FCreateConstraints;  // collected during one backup
};

class TMSDumpOptions : public TYKDumpOptions {
 public:
  explicit TMSDumpOptions(TMSDump* owner);

  bool IdentityInsert() const { return FIdentityInsert; }
  void SetIdentityInsert(bool v);
  bool DisableConstraints() const { return FDisableConstraints; }
  void SetDisableConstraints(bool v);

 protected:
  void AssignTo(TPersistent* dest) const override;

 private:
  TMSDump* FOwner;
  bool FIdentityInsert = false;
  bool FDisableConstraints = false;
};

class TMSDump : public TYKDump {
  RTL_PUBLISHED(TMSDump)
 public:
  explicit TMSDump(TComponent* owner = nullptr);

  TMSConnection* Connection() const { return dynamic_cast<TMSConnection*>(TYKDump::Connection()); }
  void SetConnection(TCustomMSConnection* c) { TYKDump::SetConnection(c); }
  TMSDumpOptions& Options() const { return static_cast<TMSDumpOptions&>(TYKDump::Options()); }
  void SetTableNames(const String& names) override;
  String GetTableNames() const override;
  // The processor when one was made.
  TYKDumpProcessor* ExistingProcessor() const { return CurrentProcessor(); }

 protected:
  TDumpProcessorFactory GetProcessorClass() const override;
  void SetProcessor(std::unique_ptr<TYKDumpProcessor> processor) override;
  std::unique_ptr<TYKDumpOptions> CreateOptions() override;
  std::unique_ptr<TYKScript> CreateScript() override;
  void GenerateHeader() override;
  void AssignTo(TPersistent* dest) const override { TYKDump::AssignTo(dest); }
};

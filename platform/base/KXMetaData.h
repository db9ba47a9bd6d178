// Metadata of the base data-access framework's core layer: a kind name and name=value
// restrictions select the rows; the answer is an in-memory table that the provider
// fills from its catalog queries, or the provider's query record set itself. Stands in
// for the framework's metadata class, with what the SQL Server metadata calls.
//
// The table's text fields are wide strings (names of the catalog are Unicode), integer
// fields 32-bit, date-time fields doubles, memo fields wide memos.
#pragma once

#include <memory>
#include <vector>

#include "base/KXCommand.h"
#include "base/KXRecordBuffer.h"
#include "rtl/RtlStrings.h"

extern const String SUnsupportedMetaDataKind;  // "Unsupported metadata kind"
extern const String SRestrictionMustBeSet;     // "%s restriction must be set"

class TKXMetaData {
 public:
  TKXMetaData();
  TKXMetaData(const TKXMetaData&) = delete;
  TKXMetaData& operator=(const TKXMetaData&) = delete;
  virtual ~TKXMetaData();

  // The rows of the kind (letter case ignored) on connection; restrictions are name=value
  // lines. The answer lives until the next request.
  TKXRecordBuffer& GetMetaData(TKXConnection* connection, const String& kind, const TStrings& restrictions);
  TKXConnection* Connection() const { return connection_; }

  // The trimmed value of the restriction; empty when it is not given.
  static String Restriction(const TStrings& restrictions, const String& name);
  // The entries of a comma-separated list, trimmed; one empty entry for an empty list.
  static std::vector<String> ParseTypes(const String& list);

 protected:
  // The record set the catalog queries run in, on Connection().
  virtual std::unique_ptr<TKXRecordSet> CreateRecordSet() = 0;
  // "tables", "columns", "procedures", "procedureparameters", "indexes", "indexcolumns",
  // "constraints", "constraintcolumns" and "databases" go to their operation; another
  // kind raises SUnsupportedMetaDataKind.
  virtual TKXRecordBuffer& InternalGetMetaData(const String& kind, const TStrings& restrictions);
  virtual TKXRecordBuffer& GetTables(const TStrings& restrictions) = 0;
  virtual TKXRecordBuffer& GetColumns(const TStrings& restrictions) = 0;
  virtual TKXRecordBuffer& GetProcedures(const TStrings& restrictions) = 0;
  virtual TKXRecordBuffer& GetProcedureParameters(const TStrings& restrictions) = 0;
  virtual TKXRecordBuffer& GetIndexes(const TStrings& restrictions) = 0;
  virtual TKXRecordBuffer& GetIndexColumns(const TStrings& restrictions) = 0;
  virtual TKXRecordBuffer& GetConstraints(const TStrings& restrictions) = 0;
  virtual TKXRecordBuffer& GetConstraintColumns(const TStrings& restrictions) = 0;
  virtual TKXRecordBuffer& GetDatabases(const TStrings& restrictions) = 0;

  // --- the query record set ---
  // Runs sql in the query record set (made on first use) and reads all its rows.
  TKXRecordSet& OpenQuery(const String& sql);
  TKXRecordSet* RecordSet() const { return recordSet_.get(); }

  // --- the result table ---
  TKXRecordBuffer& MemData() { return memData_; }
  // An empty table with the fields (name, data type, length), in order.
  struct TFieldDef {
    const char16_t* Name;
    int DataType;
    int Length;
  };
  void CreateFields(std::initializer_list<TFieldDef> fields);
  // A row of the table being filled: values by 1-based field number, then Append.
  class TRow {
   public:
    explicit TRow(TKXMetaData& owner);
    ~TRow();
    void Set(int fieldNo, const Variant& value);
    void Append();

   private:
    TKXMetaData& owner_;
    std::unique_ptr<uint8_t[]> rec_;
  };
  // The value of the 1-based column of the source row.
  static Variant SourceValue(TKXRecordSet& source, int row, int column);
  // Copies source columns into fields of row (both 1-based, pairwise).
  static void CopyRecord(TKXRecordSet& source, int sourceRow, TRow& row, const std::vector<int>& columns,
                         const std::vector<int>& fields);

 private:
  TKXConnection* connection_ = nullptr;
  std::unique_ptr<TKXRecordSet> recordSet_;
  TKXRecordBuffer memData_;
};

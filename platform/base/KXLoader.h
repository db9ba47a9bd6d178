// Bulk loading of the base data-access framework's core layer: the columns a load
// fills (name, data type, size), the table and connection it targets, the row
// counters (the current row, -1 before the first value, and the first row of the
// batch being collected) and the switches a provider loader reads. Stands in for the
// framework's loader and loader-column classes, with what the TDS loaders call.
//
// Rows are numbered from 1 by the caller of PutColumnData and from 0 by the counters:
// putting a value of row R makes R - 1 the current row. Values come row by row: a
// value for a row before the current one, or one that skips a row, is refused.
#pragma once

#include <memory>
#include <vector>

#include "base/KXCommand.h"
#include "base/KXConnection.h"
#include "base/KXDataTypes.h"
#include "base/KXRecordBuffer.h"
#include "rtl/RtlVariant.h"

class TKXLoaderColumn {
 public:
  virtual ~TKXLoaderColumn() = default;

  String Name;
  int DataType = dtUnknown;
  int Size = 0;
  int Precision = 0;
  int Scale = 0;
  // 1-based number of the table's field the column fills; 0 until prepared.
  int FieldNo = 0;

  virtual void UpdateDataType(int value) { DataType = value; }
};

class TKXLoader {
 public:
  TKXLoader() = default;
  TKXLoader(const TKXLoader&) = delete;
  TKXLoader& operator=(const TKXLoader&) = delete;
  virtual ~TKXLoader() = default;

  virtual void SetConnection(TKXConnection* connection) { connection_ = connection; }
  TKXConnection* GetConnection() const { return connection_; }
  const String& TableName() const { return tableName_; }
  void SetTableName(const String& name) { tableName_ = name; }

  // --- columns ---
  const std::vector<std::unique_ptr<TKXLoaderColumn>>& Columns() const { return columns_; }
  // A column of GetColumnClass with the name and data type.
  TKXLoaderColumn& AddColumn(const String& name, int dataType);
  // Index of the column (letter case ignored); -1 when none.
  int FindColumn(const String& name) const;
  void ClearColumns() { columns_.clear(); }
  // Describes column after the table's field (name, data type, size, precision, scale).
  virtual void FillColumn(TKXLoaderColumn& column, const TKXFieldDesc& field);
  // The opened, row-less result that described the table's fields just before this
  // load, for the next Prepare to use instead of asking the server again. A loader that
  // cannot use it drops it.
  virtual void SetTableFields(std::unique_ptr<TKXRecordSet> /*fields*/) {}

  // --- a load ---
  // Checks connection, table and columns and resets the row counters.
  virtual void Prepare();
  // Stores value for column col (0-based) of row (1-based); rows come in order.
  virtual void PutColumnData(int col, int row, const Variant& value);
  // Sends what PutColumnData collected and is not sent yet.
  virtual void DoLoad() = 0;
  // Ends the load; the base resets the counters.
  virtual void Finish() { Reset(); }
  virtual void Reset();
  virtual bool IsPutColumnDataAllowed() const { return true; }
  virtual bool SetProp(int /*prop*/, const Variant& /*value*/) { return false; }
  virtual bool GetProp(int /*prop*/, Variant& /*value*/) const { return false; }

  int CurrentRow() const { return currentRow_; }
  int LastRow() const { return lastRow_; }

  // Column names go into SQL quoted.
  bool QuoteNames = false;
  // Read-only fields of the table get no value.
  bool SkipReadOnlyFieldDescs = false;

 protected:
  // Refuses what PutColumnData may not store: no prepared load, a column out of range, a
  // row out of order.
  void CheckColumnData(int col, int row) const;
  virtual std::unique_ptr<TKXLoaderColumn> GetColumnClass() { return std::make_unique<TKXLoaderColumn>(); }
  // The first row of the batch being collected (0-based).
  void SetLastRow(int row) { lastRow_ = row; }

 private:
  TKXConnection* connection_ = nullptr;
  String tableName_;
  std::vector<std::unique_ptr<TKXLoaderColumn>> columns_;
  int currentRow_ = -1;
  int lastRow_ = 0;
};

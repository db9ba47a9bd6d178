/*
 * Keeps the column list and row counters of a bulk load and checks the calls that feed it. Prepare
 * validates the target and resets the counters; PutColumnData then checks each value's place and
 * advances the current row, while storing the value is left to subclasses.
 */
#include "base/KXLoader.h"

#include "rtl/RtlException.h"

TKXLoaderColumn& TKXLoader::AddColumn(const String& name, int dataType) {
  std::unique_ptr<TKXLoaderColumn> column = GetColumnClass();
  column->Name = name;
  column->UpdateDataType(dataType);
  // The list holds pointers, so the returned reference stays valid when later columns make the
  // vector grow.
  columns_.push_back(std::move(column));
  return *columns_.back();
}

int TKXLoader::FindColumn(const String& name) const {
  for (size_t i = 0; i < columns_.size(); ++i)
    if (SameText(columns_[i]->Name, name)) return int(i);
  return -1;
}

void TKXLoader::FillColumn(TKXLoaderColumn& column, const TKXFieldDesc& field) {
  column.Name = field.Name;
  column.UpdateDataType(field.DataType);
  column.Size = field.Length;
  column.Precision = field.Length;
  column.Scale = field.Scale;
}

void TKXLoader::Prepare() {
  if (!connection_) throw Exception(u"Connection is not defined");
  if (Trim(tableName_).empty()) throw Exception(u"Table name is not defined");
  if (columns_.empty()) throw Exception(u"No columns to load");
  Reset();
}

void TKXLoader::CheckColumnData(int col, int row) const {
  if (!IsPutColumnDataAllowed()) throw Exception(u"Loader is not prepared");
  if (col < 0 || col >= int(columns_.size())) throw Exception(Format(u"Invalid column index %d", {col}));
  // With currentRow_ at 4 (row 5), rows 5 and 6 are accepted, 4 and 7 refused. After Reset only
  // row 1 can come first.
  if (row < 1 || row - 1 < currentRow_ || row - 1 > currentRow_ + 1)
    throw Exception(Format(u"Invalid row number %d", {row}));
}

void TKXLoader::PutColumnData(int col, int row, const Variant&) {
  CheckColumnData(col, row);
  currentRow_ = row - 1;
}

void TKXLoader::Reset() {
  currentRow_ = -1;
  lastRow_ = 0;
}

/*
 * Loads rows into a database table through a provider loader that is created on demand. Load and
 * LoadFromDataSet both go through RunLoad, which connects, describes the columns when there are
 * none, prepares the provider loader, calls back for the rows and then sends and finishes. The
 * callback delivers values through PutColumnData, which the loading_ flag permits just for that
 * time; the same flag blocks changes to the connection and columns. A failed load discards the
 * provider loader, so the next one begins with a fresh one.
 */
#include "base/YKLoader.h"

#include "base/YKMemDataSet.h"

// ---------------------------------------------------------------- columns

void TYKColumn::AssignTo(TPersistent* dest) const {
  // Other destinations are left to the base class. The copy goes through the setters, so a derived
  // column's SetFieldType takes part.
  auto* column = dynamic_cast<TYKColumn*>(dest);
  if (!column) return TPersistent::AssignTo(dest);
  column->SetName(name_);
  column->SetFieldType(fieldType_);
}

TYKColumn& TYKColumns::Items(int index) const {
  if (index < 0 || index >= Count()) throw EListError(Format(u"List index out of bounds (%d)", {index}));
  return *items_[index];
}

TYKColumn& TYKColumns::Add() {
  // The loader's virtual GetColumnClass makes the object, so a derived loader gets its own column
  // type in the list.
  items_.push_back(loader_.GetColumnClass());
  return *items_.back();
}

int TYKColumns::IndexOf(const String& name) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(items_[i]->Name(), name)) return i;
  return -1;
}

int TYKColumns::IndexOfExisting(const String& name) const {
  const int i = IndexOf(name);
  if (i < 0) DatabaseError(Format(u"Column '%s' not found", {name}), &loader_);
  return i;
}

// ---------------------------------------------------------------- options

void TYKLoaderOptions::AssignTo(TPersistent* dest) const {
  auto* options = dynamic_cast<TYKLoaderOptions*>(dest);
  if (!options) return TPersistent::AssignTo(dest);
  options->SetQuoteNames(quoteNames_);
  options->SetUseBlankValues(useBlankValues_);
}

// ---------------------------------------------------------------- loader

TYKLoader::TYKLoader(TComponent* owner) : TComponent(owner), columns_(*this) {}

// Withdraws the free notification, so the connection does not later notify a destroyed loader.
TYKLoader::~TYKLoader() { SetConnection(nullptr); }

void TYKLoader::SetConnection(TCustomYKConnection* connection) {
  if (connection == connection_) return;
  if (loading_) DatabaseError(u"Cannot change the connection during a load", this);
  // The connection is not owned. The notification moves with the pointer, so the loader hears when
  // the current connection is destroyed.
  if (connection_) connection_->RemoveFreeNotification(this);
  connection_ = connection;
  if (connection_) connection_->FreeNotification(this);
}

void TYKLoader::Notification(TComponent* component, TOperation operation) {
  // The connection is going away by itself, so the pointer is just cleared.
  if (operation == opRemove && component == connection_) connection_ = nullptr;
  TComponent::Notification(component, operation);
}

void TYKLoader::CheckTable() const {
  if (!connection_) DatabaseError(u"Connection is not defined", this);
  if (Trim(tableName_).empty()) DatabaseError(u"Table name is not defined", this);
}

void TYKLoader::ReadColumn(TYKColumn& column, const TKXLoaderColumn& source) {
  column.SetName(source.Name);
  column.SetFieldType(DataTypeToFieldType(source.DataType));
}

void TYKLoader::WriteColumn(const TYKColumn& column, TKXLoaderColumn& dest) {
  dest.Name = column.Name();
  dest.UpdateDataType(column.FieldType() == ftUnknown ? dtUnknown : FieldTypeToDataType(column.FieldType()));
}

void TYKLoader::CreateColumns() { DescribeColumns(); }

std::unique_ptr<TKXRecordSet> TYKLoader::DescribeColumns() {
  CheckTable();
  // Replacing the columns in mid-load would break the indexes that PutColumnData shares with the
  // provider loader.
  if (loading_) DatabaseError(u"Cannot change the columns during a load", this);
  TInternalConnection open(*connection_);
  if (!loader_) SetInternalLoader(GetInternalLoaderClass()());
  std::unique_ptr<TKXRecordSet> fields = connection_->GetIRecordSetClass()();
  fields->CreateCommand();
  fields->GetCommand()->SetConnection(connection_->IConnection());
  fields->GetCommand()->SetSQL(TableFieldsSQL());
  fields->Open();
  // Cleared only after the query has opened, so a failing query leaves the existing columns as
  // they were.
  columns_.Clear();
  loader_->ClearColumns();
  for (int i = 0; i < fields->Data().Fields().Count(); ++i) {
    const TKXFieldDesc& field = *fields->Data().Fields().Items(i);
    if (field.Hidden) continue;
    // The provider loader serves as a translator here: FillColumn sets up its column from the
    // field, and ReadColumn copies that into a component column.
    TKXLoaderColumn& described = loader_->AddColumn(field.Name, dtUnknown);
    loader_->FillColumn(described, field);
    ReadColumn(columns_.Add(), described);
  }
  // The translated columns were temporary; PreparedLoader adds them again from columns_.
  loader_->ClearColumns();
  return fields;
}

TKXLoader& TYKLoader::PreparedLoader(std::unique_ptr<TKXRecordSet> fields) {
  if (!loader_) SetInternalLoader(GetInternalLoaderClass()());
  loader_->SetConnection(connection_->IConnection());
  loader_->SetTableName(tableName_);
  loader_->QuoteNames = options_->QuoteNames();
  loader_->ClearColumns();
  // Both lists are filled in the same order, so a column index means the same column in each.
  for (int i = 0; i < columns_.Count(); ++i) WriteColumn(columns_[i], loader_->AddColumn(String(), dtUnknown));
  // Must come before Prepare, so that the description is at hand when it is needed.
  if (fields) loader_->SetTableFields(std::move(fields));
  loader_->Prepare();
  return *loader_;
}

void TYKLoader::RunLoad(const std::function<void()>& fill) {
  CheckTable();
  if (loading_) DatabaseError(u"A load is already running", this);
  TInternalConnection open(*connection_);
  std::unique_ptr<TKXRecordSet> fields;
  // Has to run before loading_ is set, because DescribeColumns refuses to work during a load.
  if (columns_.Count() == 0) fields = DescribeColumns();
  loading_ = true;
  try {
    TKXLoader& loader = PreparedLoader(std::move(fields));
    fill();
    // Called after fill has delivered its last row, to send what is still held.
    loader.DoLoad();
    loader.Finish();
  } catch (...) {
    loading_ = false;
    SetInternalLoader(nullptr);  // rolls back what the failed load sent
    throw;
  }
  loading_ = false;
}

void TYKLoader::PutColumnData(int column, int row, const Variant& value) {
  if (!loading_) DatabaseError(u"PutColumnData is allowed only during a load", this);
  columns_.Items(column);  // the index is checked
  // Only empty text turns into NULL, and only with UseBlankValues off; other values pass
  // unchanged.
  const bool blank = !options_->UseBlankValues() && (value.VarType() == varUString || value.VarType() == varString) &&
                     value.AsString().empty();
  loader_->PutColumnData(column, row, blank ? Null() : value);
}

void TYKLoader::PutColumnData(const String& column, int row, const Variant& value) {
  PutColumnData(columns_.IndexOfExisting(column), row, value);
}

void TYKLoader::Load() {
  if (!OnPutData && !OnGetColumnData) DatabaseError(u"OnPutData or OnGetColumnData must be assigned", this);
  RunLoad([this] { LoadFromEvents(); });
}

void TYKLoader::LoadFromEvents() {
  // OnPutData takes precedence and is called once, supplying every row itself.
  if (OnPutData) return OnPutData(this);
  for (int row = 1;; ++row) {
    for (int i = 0; i < columns_.Count(); ++i) {
      // Reset for each column, so a handler that leaves the value alone loads NULL.
      Variant value = Null();
      bool eof = false;
      OnGetColumnData(this, &columns_[i], row, value, eof);
      // Tested before the value is stored, so whatever the handler set along with isEOF is
      // ignored.
      if (eof) return;
      PutColumnData(i, row, value);
    }
  }
}

void TYKLoader::LoadFromDataSet(TDataSet* dataSet) {
  if (!dataSet) DatabaseError(u"DataSet is not defined", this);
  // Remembers who opened the dataset, so that one already open stays open afterwards.
  const bool opened = !dataSet->Active();
  if (opened) dataSet->Open();
  dataSet->DisableControls();
  const TBookmark position = dataSet->Bookmark();
  try {
    RunLoad([&] {
      std::vector<std::pair<int, TField*>> sources;
      // Matching happens inside the callback because RunLoad may just have created the columns.
      // Columns without a field of their name receive no value.
      for (int i = 0; i < columns_.Count(); ++i)
        if (TField* field = dataSet->FindField(columns_[i].Name())) sources.emplace_back(i, field);
      if (sources.empty()) DatabaseError(u"No field of the dataset matches a column", this);
      const int total = dataSet->RecordCount();
      int reported = -1;
      int row = 0;
      for (dataSet->First(); !dataSet->Eof(); dataSet->Next()) {
        ++row;
        for (const auto& [column, field] : sources) PutColumnData(column, row, field->Value());
        // The 64-bit product avoids overflow: 30,000,000 rows times 100 exceeds an int. Row 1 of 3
        // gives 33; without a usable total it is 100.
        const int percent = total > 0 ? int(int64_t(row) * 100 / total) : 100;
        // Reported only on a change, so a large dataset does not raise the event for each record.
        if (OnProgress && percent != reported) OnProgress(this, percent);
        reported = percent;
      }
    });
  } catch (...) {
    dataSet->EnableControls();
    if (opened) dataSet->Close();
    throw;
  }
  // The position is restored while controls are still disabled, so they do not follow the move.
  if (!position.empty() && dataSet->BookmarkValid(position)) dataSet->GotoBookmark(position);
  dataSet->EnableControls();
  if (opened) dataSet->Close();
}

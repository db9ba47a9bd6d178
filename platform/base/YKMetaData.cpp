/*
 * Fills an in-memory dataset with the rows a connection's metadata provider returns for a kind and
 * a set of restrictions. Opening runs LoadMetaData first and the inherited open second, so the
 * fields and rows are in place when the dataset starts on them. The setters close the dataset
 * before they change what its rows depend on.
 */
#include "base/YKMetaData.h"

TYKMetaData::TYKMetaData(TComponent* owner) : TMemDataSet(owner) {}

TYKMetaData::~TYKMetaData() {
  CloseQuietly();
  SetConnection(nullptr);
}

void TYKMetaData::SetConnection(TCustomYKConnection* connection) {
  if (connection == connection_) return;
  Close();
  if (connection_) connection_->RemoveFreeNotification(this);
  connection_ = connection;
  if (connection_) connection_->FreeNotification(this);
}

void TYKMetaData::Notification(TComponent* component, TOperation operation) {
  if (operation == opRemove && component == connection_) {
    // The connection is being destroyed, so the pointer is just dropped; SetConnection would call
    // back into it.
    CloseQuietly();
    connection_ = nullptr;
  }
  TMemDataSet::Notification(component, operation);
}

void TYKMetaData::SetMetaDataKind(const String& kind) {
  if (kind == kind_) return;
  Close();
  kind_ = kind;
  FieldDefs().SetUpdated(false);
}

void TYKMetaData::SetRestrictions(const TStrings& restrictions) {
  Close();
  restrictions_.Assign(&restrictions);
}

void TYKMetaData::SetRestriction(const String& name, const String& value) {
  Close();
  restrictions_.SetValues(name, value);
}

void TYKMetaData::InternalOpen() {
  LoadMetaData();
  // The layout is the answer's: the definitions are read again at every open.
  FieldDefs().SetUpdated(false);
  TMemDataSet::InternalOpen();
}

void TYKMetaData::LoadMetaData() {
  if (!connection_) Error(u"Connection is not defined");
  if (Trim(kind_).empty()) Error(u"MetaDataKind is not defined");
  TInternalConnection open(*connection_);
  const TMetaDataFactory factory = connection_->GetIMetaDataClass();
  if (!factory) Error(SUnsupportedMetaDataKind);
  std::unique_ptr<TKXMetaData> provider = factory();
  TKXRecordBuffer& source = provider->GetMetaData(connection_->IConnection(), kind_, restrictions_);

  TKXRecordBuffer& rows = Data();
  rows.ClearItems();
  rows.Fields().Clear();
  for (int i = 0; i < source.Fields().Count(); ++i) {
    auto* desc = new TKXFieldDesc(*source.Fields().Items(i));
    // The copied descriptor must not keep pointing at table info of the source, because the rows
    // outlive the provider.
    desc->TableInfo = nullptr;
    rows.Fields().Add(desc);
  }
  rows.InitFields();
  rows.SetToEnd();
  for (int r = 0; r < source.RecordCount(); ++r) {
    std::unique_ptr<uint8_t[]> rec = rows.AllocRecord();
    for (int i = 0; i < rows.Fields().Count(); ++i) {
      const TKXFieldDesc& field = *rows.Fields().Items(i);
      // Own and source fields were added in the same order, so index i means the same column in
      // both.
      PutFieldValue(rows, rec.get(), field, source.GetFieldValue(source.Record(r), *source.Fields().Items(i)));
    }
    rows.InsertItem(rec.get());
    // rec frees only its raw bytes, so values held outside the record are released here.
    rows.FreeComplexFields(rec.get());
  }
}

/*
 * Points an in-memory dataset, a table-type record set and a table-valued parameter object at the
 * same rows. Opening takes an internal connect, lets the record set describe the type, hands the
 * record set's data to the dataset and gives the connect back. FHeld pairs BeginConnection with
 * EndConnection, so a second release does nothing. The type name and provider connection are
 * pushed into the record set whenever they or the record set change.
 */
#include "sqlserver/MSTableData.h"

#include "rtl/RtlScopeGuard.h"
#include "sqlserver/MSDataSet.h"

namespace {
const char16_t* const kUnit = u"MSTableData";
const String SFieldNotFound = u"Field '%s' not found";
const String SNeedBlobType = u"Field is not BLOB";

// The record-layer types whose length and scale are a precision and scale.
bool HasPrecision(int dataType) {
  return dataType == dtInt32 || dataType == dtInt64 || dataType == dtFloat || dataType == dtBCD || dataType == dtFMTBCD;
}
}  // namespace

TMSTableData::TMSTableData(TComponent* owner) : TMemDataSet(owner) {
  // CreateIRecordSet is virtual, but a call from the constructor runs this class's version; an
  // override in a derived class is not reached here.
  FCreatedDesigning = (ComponentState() & csDesigning) != 0;
  SetCachedUpdates(true);
  CreateIRecordSet();
}

TMSTableData::~TMSTableData() {
  // An exception must not leave a destructor, and a failed Close must not keep the steps below
  // from running.
  try {
    Close();
  } catch (...) {
  }
  // The registered callback captures this component, so it has to be gone before the object is.
  if (FConnection) TDBAccessUtils::UnRegisterClient(*FConnection, this);
  if (FTable) FTable->Release();
  FTable = nullptr;
}

void TMSTableData::CreateIRecordSet() { SetIRecordSet(std::make_unique<TTDSTableTypeRecordSet>()); }

void TMSTableData::SetIRecordSet(std::unique_ptr<TTDSTableTypeRecordSet> recordSet) {
  if (FRecordSet) FRecordSet->Close();
  FRecordSet = std::move(recordSet);
  if (!FRecordSet) return;
  // PushConnection reaches the connection through the command and does nothing without one, so the
  // command is made first.
  FRecordSet->CreateCommand();
  PushConnection();
  FRecordSet->SetProp(TTDSTableTypeRecordSet::prTableTypeName, Variant(FTableTypeName));
  // The parameter object was given a plain pointer to the earlier record set, so it is pointed at
  // the new one.
  if (FTable) FTable->SetData(FRecordSet.get());
}

void TMSTableData::PushConnection() {
  if (FRecordSet && FRecordSet->GetCommand())
    FRecordSet->GetCommand()->SetConnection(FConnection ? TDBAccessUtils::GetIConnection(*FConnection) : nullptr);
}

void TMSTableData::SetConnection(TCustomMSConnection* connection) {
  // Setting null over null does not stop here; it only pushes a null connection to the record set
  // again.
  if (connection == FConnection && connection) return;
  if (FConnection) {
    // Closing comes while FConnection is still the old connection, because EndConnection gives a
    // held connect back to whatever FConnection names.
    Disconnect(true);
    TDBAccessUtils::UnRegisterClient(*FConnection, this);
    FConnection->RemoveFreeNotification(this);
  }
  FConnection = connection;
  if (FConnection) {
    TDBAccessUtils::RegisterClient(*FConnection, this, [this](bool connecting) { ConnectChange(connecting); });
    FConnection->FreeNotification(this);
  }
  PushConnection();
}

void TMSTableData::SetTableTypeName(const String& name) {
  // FLoading covers the time inside Loaded, csLoading the time before it.
  if (!FLoading && !(ComponentState() & csLoading)) Close();
  FTableTypeName = MSSQLInfo.NormalizeName(MSSQLInfo.UnQuote(Trim(name)), false);
  if (FRecordSet) FRecordSet->SetProp(TTDSTableTypeRecordSet::prTableTypeName, Variant(FTableTypeName));
}

TMSSQLTableObject* TMSTableData::Table() {
  if (!FTable) {
    FTable = new TMSSQLTableObject;  // the reference this component holds
    FTable->SetData(FRecordSet.get());
  }
  // The name is copied on each call, so after a change of TableTypeName the object carries the new
  // one once Table is called again.
  FTable->TableTypeName = FTableTypeName;
  return FTable;
}

void TMSTableData::Prepare() { DatabaseError(u"Prepare is not supported for data of table type", this); }

void TMSTableData::BeginConnection() {
  if (!FConnection) DatabaseError(SConnectionNotDefined, this);
  TDBAccessUtils::InternalConnect(*FConnection);
  // Set only after the connect succeeded; a connect that raised is not given back.
  FHeld = true;
  PushConnection();
}

void TMSTableData::EndConnection() {
  if (!FConnection || !FHeld) return;
  // Cleared before disconnecting: if that calls back through ConnectChange into CloseCursor, the
  // nested EndConnection returns at once.
  FHeld = false;
  TDBAccessUtils::InternalDisconnect(*FConnection);
}

void TMSTableData::Disconnect(bool close) {
  if (close) {
    Close();
    FieldDefs().SetUpdated(false);
  } else if (FRecordSet && FRecordSet->GetCommand()) {
    FRecordSet->GetCommand()->SetConnection(nullptr);
  }
}

void TMSTableData::ConnectChange(bool connecting) {
  if (connecting) {
    RTL_ASSERT(FConnection != nullptr, kUnit);
    PushConnection();
    return;
  }
  Disconnect(!(FConnection && FConnection->Options().DisconnectedMode()));
}

void TMSTableData::SetActive(bool value) {
  // A table data saved active opens at load only where design connections are kept.
  if ((ComponentState() & csLoading) && !(ComponentState() & csDesigning) && FConnection &&
      !FConnection->Options().KeepDesignConnected())
    return;
  TMemDataSet::SetActive(value);
}

void TMSTableData::Notification(TComponent* component, TOperation operation) {
  TMemDataSet::Notification(component, operation);
  if (operation != opRemove || component != FConnection) return;
  FHeld = false;  // its internal connects go with it
  // Cleared before PushConnection, which then hands the command a null connection.
  FConnection = nullptr;
  PushConnection();
}

void TMSTableData::Loaded() {
  FLoading = true;
  // The flags are reset even when the base Loaded raises; otherwise SetTableTypeName would go on
  // skipping its Close.
  const auto loaded = ScopeExit([this] { FLoading = FCreatedDesigning = false; });
  TMemDataSet::Loaded();
}

void TMSTableData::OpenCursor() {
  if (FTableTypeName.empty()) DatabaseError(u"TableTypeName not defined", this);
  BeginConnection();
  {
    // Covers everything up to the base OpenCursor: on an exception the record set is closed and
    // the connect given back before the error goes on.
    const auto failed = ScopeFail([this] {
      if (FRecordSet->Active()) FRecordSet->Close();
      EndConnection();
    });
    FRecordSet->Close();
    FRecordSet->SetProp(TTDSTableTypeRecordSet::prTableTypeName, Variant(FTableTypeName));
    FRecordSet->Open();
    // The rows change hands while the dataset opens.
    const TDataSetState state = State();
    SetState(dsInactive);
    // The dataset receives the address of the record set's data, so the record set must stay in
    // place while the dataset is open.
    SetData(&FRecordSet->Data());
    SetState(state);
    TMemDataSet::OpenCursor();
  }
  // The dataset stays open without the connect. FHeld is now false, so the EndConnection in
  // CloseCursor has nothing to release.
  EndConnection();
}

void TMSTableData::CloseCursor() {
  // The dataset lets go of its cursor first, since it works on rows that closing the record set
  // affects.
  TMemDataSet::CloseCursor();
  if (FRecordSet) FRecordSet->Close();
  FieldDefs().SetUpdated(false);
  EndConnection();
}

void TMSTableData::InternalOpen() {
  TMemDataSet::InternalOpen();
  for (int i = 0; i < Fields().Count(); ++i) {
    TField* f = Fields().Fields(i);
    const TKXFieldDesc* d = FieldDescOf(*f);
    // Calculated and lookup fields have no column to take a schema collection from, and other
    // types have no use for one.
    if (f->FieldKind() != fkData || !d || d->DataType != dtXML) continue;
    auto* xml = dynamic_cast<TMSXMLField*>(f);
    // GetFieldClass makes this class for ftXML, so an xml column bound to a field of another class
    // trips the assertion.
    RTL_ASSERT(xml != nullptr, kUnit);
    if (const auto* s = dynamic_cast<const TSqlFieldDesc*>(d))
      xml->SetSchemaCollection(s->XMLSchemaCollectionName, s->XMLSchemaCollectionCatalogName,
                               s->XMLSchemaCollectionSchemaName);
  }
}

void TMSTableData::InternalRefresh() {
  BeginConnection();
  {
    // Same pairing as in OpenCursor: the connect is given back on both the failing and the normal
    // path.
    const auto failed = ScopeFail([this] { EndConnection(); });
    TMemDataSet::InternalRefresh();
  }
  EndConnection();
}

void TMSTableData::DataReopen() {
  // The rows belong to the description they were made for: a new description (a column
  // more) means new fields, so the dataset opens again.
  const bool wasActive = Active();
  if (wasActive) Close();
  // Runs for a closed dataset too, so the dataset is open afterwards in either case.
  Open();
}

void TMSTableData::GetFieldType(const TKXFieldDesc& desc, TFieldDef& def) const {
  TMemDataSet::GetFieldType(desc, def);
  // These tests override the base mapping; if both hold, the later one wins and the field is
  // ftXML.
  if (desc.SubDataType == 101) def.DataType = ftUDT;
  if (desc.DataType == dtXML) def.DataType = ftXML;
}

TFieldClass TMSTableData::GetFieldClass(TFieldType type) const {
  if (type == ftXML) return &NewField<TMSXMLField>;
  return TMemDataSet::GetFieldClass(type);
}

const TKXFieldDesc& TMSTableData::Desc(const String& fieldName) const {
  const TKXFieldDesc* d = FRecordSet ? FRecordSet->Data().FindField(fieldName) : nullptr;
  if (!d) throw Exception(Format(SFieldNotFound, {fieldName}));
  return *d;
}

int TMSTableData::GetDataType(const String& fieldName) const { return Desc(fieldName).DataType; }

int TMSTableData::GetFieldPrecision(const String& fieldName) const {
  const TKXFieldDesc& d = Desc(fieldName);
  // A dtBCD column with Length 10 and Scale 2 gives precision 10, and GetFieldScale gives 2. For a
  // type outside HasPrecision both give 0, whatever its Length.
  return HasPrecision(d.DataType) ? d.Length : 0;
}

int TMSTableData::GetFieldScale(const String& fieldName) const {
  const TKXFieldDesc& d = Desc(fieldName);
  return HasPrecision(d.DataType) ? d.Scale : 0;
}

TSharedObject* TMSTableData::GetFieldObject(const String& fieldName) const { return GetFieldObject(Desc(fieldName)); }

TSharedObject* TMSTableData::GetFieldObject(const TKXFieldDesc& desc) const {
  const uint8_t* rec = Active() ? Data().CurrentRecord() : nullptr;
  // Tested before the type, so without a current record even a plain column gives nullptr instead
  // of the error.
  if (!rec) return nullptr;
  RTL_ASSERT(FRecordSet != nullptr, kUnit);
  if (!desc.IsComplex()) DatabaseError(SNeedBlobType, this);
  return TKXRecordBuffer::GetObject(rec, desc);
}

TField* TMSTableData::GetField(const TKXFieldDesc* desc) const {
  RTL_ASSERT(desc != nullptr, kUnit);
  // Matched by column number, not by name; nullptr when the dataset has no field for the column.
  for (int i = 0; i < Fields().Count(); ++i)
    if (Fields().Fields(i)->FieldNo() == desc->FieldNo) return Fields().Fields(i);
  return nullptr;
}

void TMSTableData::AssignTo(TPersistent* dest) const {
  auto* d = dynamic_cast<TMSTableData*>(dest);
  if (!d) return TMemDataSet::AssignTo(dest);
  // Only the connection and type name are copied, not the rows. Setting the type name closes the
  // destination unless it is loading.
  d->SetConnection(FConnection);
  d->SetTableTypeName(FTableTypeName);
}

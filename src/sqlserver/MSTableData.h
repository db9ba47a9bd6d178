// The table data component (part of the MSAccess module): an in-memory dataset whose
// fields are the columns of a user-defined table type on the server. The application
// fills its rows locally and passes them as the value of a table-valued parameter
// (TMSParam::SetAsTable(tableData.Table())); the rows never travel through this
// component itself.
//
// Rules:
// - Open describes the type from the server (the table-type record set), holding the
//   connection only for that; the rows live in the record set's buffer.
// - Cached updates are on: edits stay in the rows until the dataset closes.
// - Setting TableTypeName closes the dataset (not while it is read from a form file).
// - When the connection disconnects the dataset closes, unless the connection's
//   DisconnectedMode is on: then the rows stay.
#pragma once

#include "base/YKMemDataSet.h"
#include "sqlserver/MSAccess.h"
#include "sqlserver/Tds7Classes.h"

class TMSTableData : public TMemDataSet {
  RTL_PUBLISHED(TMSTableData)
 public:
  explicit TMSTableData(TComponent* owner = nullptr);
  ~TMSTableData() override;

  TCustomMSConnection* Connection() const { return FConnection; }
  void SetConnection(TCustomMSConnection* connection);
  const String& TableTypeName() const { return FTableTypeName; }
  void SetTableTypeName(const String& name);
  // The value of a table-valued parameter over these rows (made on first request, the
  // same object afterwards, carrying the current TableTypeName).
  TMSSQLTableObject* Table();

  TCustomMSConnection* UsedConnection() const { return FConnection; }
  // Refused: "Prepare is not supported for data of table type".
  void Prepare();
  // With close: the dataset closes and its field definitions are read again next time;
  // without: only the record set lets the connection go.
  void Disconnect(bool close = true);

  // What the type's description says of a field; SFieldNotFound without description.
  int GetDataType(const String& fieldName) const;
  int GetFieldPrecision(const String& fieldName) const;
  int GetFieldScale(const String& fieldName) const;
  TSharedObject* GetFieldObject(const String& fieldName) const;
  TSharedObject* GetFieldObject(const TKXFieldDesc& desc) const;
  TField* GetField(const TKXFieldDesc* desc) const;
  TFieldClass GetFieldClass(TFieldType type) const override;

  TTDSTableTypeRecordSet* IRecordSet() const { return FRecordSet.get(); }
  // Reads the type's columns again; reopens when the record layout changed.
  void DataReopen();
  void Resync() {
    if (Active()) TDataSet::Resync();
  }
  void SetActive(bool value) override;

 protected:
  void BeginConnection();
  void EndConnection();
  void ConnectChange(bool connecting);
  virtual void CreateIRecordSet();
  virtual void SetIRecordSet(std::unique_ptr<TTDSTableTypeRecordSet> recordSet);

  void OpenCursor() override;
  void CloseCursor() override;
  void InternalOpen() override;
  void InternalRefresh() override;
  void GetFieldType(const TKXFieldDesc& desc, TFieldDef& def) const override;
  void Loaded() override;
  // A connection that goes takes the record set's provider connection with it.
  void Notification(TComponent* component, TOperation operation) override;
  void AssignTo(TPersistent* dest) const override;

 private:
  const TKXFieldDesc& Desc(const String& fieldName) const;
  void PushConnection();

  TCustomMSConnection* FConnection = nullptr;
  String FTableTypeName;
  TMSSQLTableObject* FTable = nullptr;  // one reference held
  std::unique_ptr<TTDSTableTypeRecordSet> FRecordSet;
  bool FCreatedDesigning = false;
  bool FLoading = false;
  bool FHeld = false;  // an internal connect of BeginConnection not yet given back
};

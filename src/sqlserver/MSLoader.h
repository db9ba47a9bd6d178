// The SQL Server loader component: the base loader over the provider's TTDS7Loader,
// with the SQL Server load options (pushed to the provider loader by the bulk-load
// property ids) and columns that carry size, precision, scale and the wide-text flag.
#pragma once

#include <functional>

#include "base/YKLoader.h"
#include "sqlserver/MSAccess.h"

class TMSLoader;

// Whether a loader column of the field type carries a size.
bool LoaderTypeHasSize(TFieldType type);

class TMSColumn : public TYKColumn {
 public:
  using TYKColumn::TYKColumn;

  // A change of type resets the size; the same type again keeps it.
  void SetFieldType(TFieldType value) override;
  // 0 for a type without size.
  int Size() const { return LoaderTypeHasSize(FieldType()) ? FSize : 0; }
  // Stored only for a type with size and a value above 0.
  void SetSize(int value);
  int Precision() const { return FPrecision; }
  void SetPrecision(int value) { FPrecision = value; }
  int Scale() const { return FScale; }
  void SetScale(int value) { FScale = value; }
  bool IsWide() const { return FIsWide; }
  void SetIsWide(bool value) { FIsWide = value; }

 protected:
  void AssignTo(TPersistent* dest) const override;

 private:
  int32_t FSize = 0;
  int32_t FPrecision = 0;
  int32_t FScale = 0;
  bool FIsWide = false;
};

class TMSLoaderOptions : public TYKLoaderOptions {
 public:
  explicit TMSLoaderOptions(TYKLoader* owner) : TYKLoaderOptions(owner) {}

  int RowsPerBatch() const { return FRowsPerBatch; }
  void SetRowsPerBatch(int v) { Change(FRowsPerBatch, v, propRowsPerBatch); }
  int KilobytesPerBatch() const { return FKilobytesPerBatch; }
  void SetKilobytesPerBatch(int v) { Change(FKilobytesPerBatch, v, propKilobytesPerBatch); }
  bool LockTable() const { return FLockTable; }
  void SetLockTable(bool v) { Change(FLockTable, v, propLockTable); }
  bool CheckConstraints() const { return FCheckConstraints; }
  void SetCheckConstraints(bool v) { Change(FCheckConstraints, v, propCheckConstraints); }
  bool KeepIdentity() const { return FKeepIdentity; }
  void SetKeepIdentity(bool v) { Change(FKeepIdentity, v, propKeepIdentity); }
  bool KeepNulls() const { return FKeepNulls; }
  void SetKeepNulls(bool v) { Change(FKeepNulls, v, propKeepNulls); }
  bool FireTrigger() const { return FFireTrigger; }
  void SetFireTrigger(bool v) { Change(FFireTrigger, v, propFireTrigger); }

  // All seven onto a provider loader, in the order 1068, 1069, 1070, 1071, 1066, 1067, 1072.
  void PushAll(TKXLoader& loader) const;

 protected:
  // Into another SQL Server loader's options: RowsPerBatch, KilobytesPerBatch,
  // LockTable, CheckConstraints, KeepIdentity, KeepNulls and FireTrigger, with the
  // base's QuoteNames and UseBlankValues.
  void AssignTo(TPersistent* dest) const override;

 private:
  // Nothing when unchanged; else stored and pushed to an existing provider loader.
  template <class T>
  void Change(T& field, T value, int prop);

  int32_t FRowsPerBatch = 0;
  int32_t FKilobytesPerBatch = 0;
  bool FLockTable = false;
  bool FCheckConstraints = false;
  bool FKeepIdentity = false;
  bool FKeepNulls = false;
  bool FFireTrigger = false;
};

class TMSLoader : public TYKLoader {
  RTL_PUBLISHED(TMSLoader)
 public:
  using TMSPutDataEvent = std::function<void(TMSLoader* sender)>;
  using TMSGetColumnDataEvent =
      std::function<void(TMSLoader* sender, TMSColumn* column, int row, Variant& value, bool& isEOF)>;

  explicit TMSLoader(TComponent* owner = nullptr);

  TMSConnection* Connection() const { return static_cast<TMSConnection*>(TYKLoader::Connection()); }
  void SetConnection(TMSConnection* connection) { TYKLoader::SetConnection(connection); }
  TMSLoaderOptions& Options() const { return static_cast<TMSLoaderOptions&>(BaseOptions()); }
  void SetOptions(const TMSLoaderOptions& v) { Options().Assign(&v); }
  TMSColumn& Column(int index) { return static_cast<TMSColumn&>(Columns()[index]); }

  bool KeepIdentity() const { return Options().KeepIdentity(); }
  void SetKeepIdentity(bool v) { Options().SetKeepIdentity(v); }
  bool KeepNulls() const { return Options().KeepNulls(); }
  void SetKeepNulls(bool v) { Options().SetKeepNulls(v); }

  // The events with this component and its columns typed; assigning routes the base
  // loader's event here, clearing clears it.
  const TMSPutDataEvent& OnPutData() const { return FOnPutData; }
  void SetOnPutData(TMSPutDataEvent event);
  const TMSGetColumnDataEvent& OnGetColumnData() const { return FOnGetColumnData; }
  void SetOnGetColumnData(TMSGetColumnDataEvent event);

 protected:
  // Old form files' "KeepIdentity" and "KeepNulls" go into the options; never written.
  void DefineProperties(TFiler& filer) override;
  TLoaderFactory GetInternalLoaderClass() const override;
  // The base step; then every option is pushed to the new provider loader.
  void SetInternalLoader(std::unique_ptr<TKXLoader> loader) override;
  std::unique_ptr<TYKColumn> GetColumnClass() override { return std::make_unique<TMSColumn>(this); }
  std::unique_ptr<TYKLoaderOptions> CreateOptions() override { return std::make_unique<TMSLoaderOptions>(this); }
  void ReadColumn(TYKColumn& column, const TKXLoaderColumn& source) override;
  void WriteColumn(const TYKColumn& column, TKXLoaderColumn& dest) override;
  // "select top 0 * from" the table, its name parts quoted where needed.
  String TableFieldsSQL() const override;

 private:
  TMSPutDataEvent FOnPutData;
  TMSGetColumnDataEvent FOnGetColumnData;
};

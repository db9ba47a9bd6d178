// The SQL Server bulk loader: the engine's batched INSERT loader with "?" markers,
// identity values kept (SET IDENTITY_INSERT ... ON around the load) or left to the
// server, and the columns the server fills itself (identity, row version, read-only
// fields when asked) left out. Settings by the bulk-load property ids.
#pragma once

#include "sqlserver/MSClasses.h"
#include "tds/TdsLoader.h"

class TTDS7Loader : public TTDSLoader {
 public:
  enum : int {
    prKeepIdentity = propKeepIdentity, prKeepNulls = propKeepNulls, prRowsPerBatch = propRowsPerBatch,
    prKilobytesPerBatch = propKilobytesPerBatch, prLockTable = propLockTable,
    prCheckConstraints = propCheckConstraints, prFireTrigger = propFireTrigger,
  };

  ~TTDS7Loader() override { Abandon(); }

  // The direct provider (prAuto chooses it too); another: "Only Direct supported".
  void Prepare(int rows) override;
  using TTDSLoader::Prepare;
  // The base description, then the wide flag from the field's national subtype.
  void FillColumn(TKXLoaderColumn& column, const TKXFieldDesc& field) override;
  bool SetProp(int prop, const Variant& value) override;
  bool GetProp(int prop, Variant& value) const override;

  bool KeepIdentity() const { return FKeepIdentity; }
  // Whether SET IDENTITY_INSERT is on for the table being loaded.
  bool IdentityInsertSent() const { return FIdentityInsertSent; }

 protected:
  std::unique_ptr<TKXLoaderColumn> GetColumnClass() override { return std::make_unique<TMSLoaderColumn>(); }
  std::unique_ptr<TTDSCommand> CreateLoadCommand() override;
  std::unique_ptr<TSqlRecordSet> CreateFieldSource() override;
  std::unique_ptr<TKXTransaction> CreateLoadTransaction() override;
  const TSQLInfo& SQLInfo() const override { return MSSQLInfo; }
  // Identity fields unless kept, read-only fields when they are skipped, row versions.
  bool MarkOmittedParam(const TKXFieldDesc& field, TKXParam& param) override;
  // On a table with an identity column: SET IDENTITY_INSERT ON (identity kept) or OFF.
  void BeforeLoad() override;
  // SET IDENTITY_INSERT OFF when BeforeLoad sent one.
  void AfterLoad() override;
  String GetParamPlaceholder(const TKXParam&) override { return u"?"; }

 private:
  TMSSQLConnection& Connection() const;
  void SendIdentityInsert(bool on);

  bool FKeepIdentity = false;
  bool FKeepNulls = false;
  int FKilobytesPerBatch = 0;
  bool FLockTable = false;
  bool FCheckConstraints = false;
  bool FFireTrigger = false;
  bool FIdentityInsertSent = false;
};

// The base data-access framework's metadata dataset: a read-only in-memory dataset
// holding what the connection's metadata object answers for a kind (MetaDataKind)
// under name=value restrictions (Restrictions). Stands in for the framework's
// metadata component, with what the SQL Server metadata component builds on.
//
// Opening connects the connection for the request when it is closed (and closes it
// again afterwards), and copies the answer into the dataset's own rows, so the
// dataset needs neither the connection nor the provider object while it is open.
// Changing the kind or the restrictions closes the dataset.
#pragma once

#include "base/YKAccess.h"
#include "base/YKMemDataSet.h"
#include "rtl/RtlStrings.h"

class TYKMetaData : public TMemDataSet {
 public:
  explicit TYKMetaData(TComponent* owner = nullptr);
  ~TYKMetaData() override;

  TCustomYKConnection* Connection() const { return connection_; }
  // Closes the dataset when the connection changes.
  void SetConnection(TCustomYKConnection* connection);
  const String& MetaDataKind() const { return kind_; }
  void SetMetaDataKind(const String& kind);
  // name=value lines; a change made through SetRestrictions closes the dataset.
  const TStrings& Restrictions() const { return restrictions_; }
  void SetRestrictions(const TStrings& restrictions);

  bool CanModify() const override { return false; }

 protected:
  // The restriction line name=value (removed when value is empty); closes the dataset.
  void SetRestriction(const String& name, const String& value);
  String Restriction(const String& name) const { return restrictions_.Values(name); }

  void InternalOpen() override;
  void Notification(TComponent* component, TOperation operation) override;

 private:
  // The answer of the connection's metadata object, copied into the own rows.
  void LoadMetaData();

  TCustomYKConnection* connection_ = nullptr;
  String kind_;
  TStringList restrictions_;
};

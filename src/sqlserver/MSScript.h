// The SQL Server script component: the base script with the T-SQL script processor,
// statements run in a TMSSQL, and the dataset's CommandTimeout kept across each
// statement.
#pragma once

#include "base/YKScript.h"
#include "sqlserver/MSAccess.h"
#include "sqlserver/MSDataSet.h"
#include "sqlserver/MSScriptProcessor.h"

class TMSScript : public TYKScript {
  RTL_PUBLISHED(TMSScript)
 public:
  explicit TMSScript(TComponent* owner = nullptr) : TYKScript(owner) {}

  TCustomMSConnection* Connection() const { return dynamic_cast<TCustomMSConnection*>(TYKScript::Connection()); }
  void SetConnection(TCustomMSConnection* c) { TYKScript::SetConnection(c); }
  TCustomMSDataSet* DataSet() const { return dynamic_cast<TCustomMSDataSet*>(TYKScript::DataSet()); }
  void SetDataSet(TCustomMSDataSet* d) { TYKScript::SetDataSet(d); }

  bool ExecuteNext() override;

 protected:
  TScriptProcessorFactory GetProcessorClass() const override;
  std::unique_ptr<TCustomYKSQL> CreateCommand() override;
};

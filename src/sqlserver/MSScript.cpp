#include "sqlserver/MSScript.h"

#include "sqlserver/MSSQL.h"

namespace {
std::unique_ptr<TYKScriptProcessor> CreateMSProcessor(TYKScript* owner) {
  return std::make_unique<TMSScriptProcessor>(owner);
}
}  // namespace

TScriptProcessorFactory TMSScript::GetProcessorClass() const { return &CreateMSProcessor; }

std::unique_ptr<TCustomYKSQL> TMSScript::CreateCommand() { return std::make_unique<TMSSQL>(); }

bool TMSScript::ExecuteNext() {
  TCustomMSDataSet* d = DataSet();
  const int32_t timeout = d ? d->CommandTimeout() : 0;
  const auto restore = [&] {
    if (d && d->CommandTimeout() != timeout) d->SetCommandTimeout(timeout);
  };
  bool result = false;
  try {
    result = TYKScript::ExecuteNext();
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return result;
}

/*
 * Plugs the T-SQL processor and TMSSQL commands into the base script, and puts the dataset's
 * CommandTimeout back after each statement.
 */
#include "sqlserver/MSScript.h"

#include "rtl/RtlScopeGuard.h"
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
  // Shared by the normal and the failing path; the setter runs only when the statement changed the
  // value.
  const auto restore = [&] {
    if (d && d->CommandTimeout() != timeout) d->SetCommandTimeout(timeout);
  };
  bool result = false;
  {
    const auto failed = ScopeFail(restore);
    result = TYKScript::ExecuteNext();
  }
  restore();
  return result;
}

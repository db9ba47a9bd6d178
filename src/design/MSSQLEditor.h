// The SQL Server statement editors: the parameters tab with SQL Server's data
// and parameter types, the stored-procedure call tab with its "System" filter,
// and the TMSSQL editor with the server-tool buttons. A database error in an
// editor brings the SQL text back into view with the focus on it.
#pragma once

#include "design/MSDesign.h"
#include "ide/YKTabEditorForms.h"
#include "sqlserver/MSDataSet.h"
#include "sqlserver/MSSQL.h"
#include "sqlserver/MSTables.h"

class TMSParamsFrame : public TYKParamsFrame {
 public:
  explicit TMSParamsFrame(TComponent* owner);
};

class TMSSPCallFrame : public TYKSPCallFrame {
 public:
  explicit TMSSPCallFrame(TComponent* owner);
  TCheckBox* cbSystem;

 protected:
  bool ShowAllProc() override { return cbSystem->Checked(); }
  void GetProcNames(TStrings& names, bool all) override;
  String CreateProcCall(const String& name) override;
};

class TMSSQLEditorForm : public TYKSQLEditorForm {
 public:
  explicit TMSSQLEditorForm(TComponent* owner);
  TButton* btQueryAnalyzer;
  TButton* btManagementStudio;
  TMSSQL* LocalMSSQL() const { return static_cast<TMSSQL*>(LocalSQLComponent()); }

 protected:
  std::unique_ptr<TCustomYKSQL> MakeLocalSQL() override;
  void DoInit() override;
  void DoError(const Exception& e) override;
};

class TMSQueryEditorForm : public TYKQueryEditorForm {
 public:
  explicit TMSQueryEditorForm(TComponent* owner);
  TButton* btQueryAnalyzer;
  TButton* btManagementStudio;
  TCustomMSDataSet* LocalMSDataSet() const { return static_cast<TCustomMSDataSet*>(local_); }

 protected:
  std::unique_ptr<TCustomYKDataSet> MakeLocalDataSet() override;
  void DoInit() override;
  void DoError(const Exception& e) override;

 private:
  TCustomYKDataSet* local_ = nullptr;
};

class TMSStoredProcEditorForm : public TYKStoredProcEditorForm {
 public:
  explicit TMSStoredProcEditorForm(TComponent* owner);
  TButton* btnQuertAnalyzer;
  TButton* btManagementStudio;
  TCustomMSStoredProc* LocalStoredProc() const { return local_; }

 protected:
  std::unique_ptr<TCustomYKDataSet> MakeLocalDataSet() override;
  void DoInit() override;
  void DoSave() override;

 private:
  TCustomMSStoredProc* local_ = nullptr;
};

class TMSTableEditorForm : public TYKTableEditorForm {
 public:
  explicit TMSTableEditorForm(TComponent* owner);

 protected:
  std::unique_ptr<TCustomYKDataSet> MakeLocalDataSet() override;
};

class TMSUpdateSQLEditorForm : public TYKUpdateSQLEditorForm {
 public:
  explicit TMSUpdateSQLEditorForm(TComponent* owner);

 protected:
  std::unique_ptr<TCustomYKDataSet> MakeLocalDataSet() override { return std::make_unique<TMSQuery>(nullptr); }
};

// Puts the server-tool buttons right to left from Right on the form's button panel.
void MakeServerToolButtons(TYKEditorForm& form, int right, TButton*& queryAnalyzer, const char16_t* queryAnalyzerName,
                           TButton*& managementStudio, const std::function<void(TServerTool)>& run);
// Shows the buttons for the component's Connection; true when one shows.
bool ShowServerToolButtons(TButton& queryAnalyzer, TButton& managementStudio, const TCustomYKConnection* connection);

namespace MSSQLEditor {
// Shows Form's SQL page and focuses its SQL editor: the database tools' editor
// frame for the memo when they have one, otherwise the memo.
void DoError(TKXTabEditorForm& form);
}  // namespace MSSQLEditor

// Whether a server-tool button shows for a component on Connection (nil: none).
bool ServerToolButtonVisible(TServerTool tool, const TCustomYKConnection* connection);

// Puts the statement editor forms behind their verbs.
void InstallSQLEditorForms();

// The connection editor of TMSConnection (and TMSCompactConnection): the base
// framework's connection editor form with SQL Server's database, port and
// authentication controls, the database tools' existing connections, the
// server-tool buttons and the information shown after a trial connect.
#pragma once

#include "ide/YKEditorForms.h"
#include "sqlserver/MSAccess.h"

class TMSConnectionEditorForm : public TYKConnectionEditorForm {
 public:
  explicit TMSConnectionEditorForm(TComponent* owner);

  TCustomMSConnection* LocalConnection() const {
    return static_cast<TCustomMSConnection*>(TYKConnectionEditorForm::LocalConnection());
  }

  TLabel* lbExisting;
  TComboBox* cbExisting;
  TLabel* lbDatabase;
  TComboBox* edDatabase;
  TLabel* lbPort;
  TEdit* edPort;
  TLabel* lbAuth;
  TComboBox* edAuth;
  TButton* btManagementStudio;
  TButton* btQueryAnalyzer;

 protected:
  void DoInit() override;
  void ConnToControls() override;
  void FillInfo(TCustomYKConnection& connection) override;
  void edServerDropDown(TObject* sender) override;
  TCustomComboBox* GetExistingConnectionComboBox() override { return cbExisting; }

 private:
  void edDatabaseDropDown();
  void edDatabaseChange();
  void edAuthChange();
  void edPortExit();
  void edPortChange();
  void cbExistingChange();
  void AssignDatabase(const String& text);
  // A port text that is no number: back to the port edit, then the error goes on.
  int PortValue(const String& text);
  TMSConnection* MSLocal(int line) const;

  int FCurrItemIndex = -1;
  bool FListGot = false;
  bool FTakingOver = false;
};

// The compact connection's editor: the same form without server, port and authentication.
class TMSCompactConnectionEditorForm : public TMSConnectionEditorForm {
 public:
  explicit TMSCompactConnectionEditorForm(TComponent* owner);
};

// Puts the two forms behind the "Connection Editor..." verbs.
void InstallConnectionEditorForms();

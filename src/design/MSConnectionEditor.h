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
  TButton* btManagementStudio = nullptr;
  TButton* btQueryAnalyzer = nullptr;

 protected:
  void DoInit() override;
  void ConnToControls() override;
  void FillInfo(TCustomYKConnection& connection) override;
  void edServerDropDown(TObject* sender) override;
  TCustomComboBox* GetExistingConnectionComboBox() override { return cbExisting; }
  // The compact provider keeps its database files in the history: the current one first.
  void AddServerToList() override;
  void WndProc(TMessage& message) override;
  // The server-tool buttons on the base's button row.
  void Resize() override;
  // The working copy prompts for no login while the form is open.
  void FormShow(TObject* sender) override;
  void FormCloseQuery(TObject* sender, bool& canClose) override;

 public:
  // Whether Name is Key alone or Key followed by spaces and digits (any letter case).
  static bool IsValidKeyValue(const String& name, const String& key);
  // The compact history's files (value names sorted), then "<Browse...>".
  void GetDatabaseList(TStrings& list);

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

  void WMSetDataBaseText();
  String FDataBaseText;
  int FCurrItemIndex = -1;
  bool FListGot = false;
  bool FTakingOver = false;
};

// The compact connection's editor: the same form without server, port and authentication.
class TMSCompactConnectionEditorForm : public TMSConnectionEditorForm {
 public:
  explicit TMSCompactConnectionEditorForm(TComponent* owner);
};

inline constexpr uint32_t WM_SETDATABASETEXT = WM_USER + 1;  // 0x0401
extern const String SBrowseDatabase;                           // "<Browse...>"

// Puts the two forms behind the "Connection Editor..." verbs.
void InstallConnectionEditorForms();

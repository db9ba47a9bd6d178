// The dump's editor and its table picker: the table names (chosen from the
// connection's tables) and the backup options, the SQL Server ones included
// (TRUNCATE statements, identity insert).
#pragma once

#include "design/MSDesign.h"
#include "ide/YKEditorForms.h"
#include "sqlserver/MSDump.h"

// The table picker: Connection's tables on the left, Names (";" separated) on the right.
class TMSNamesEditorForm : public TYKDualListEditorForm, public TMSNamesEditorIntf {
 public:
  explicit TMSNamesEditorForm(TComponent* owner);

  TMSConnection* Connection() const { return FConnection; }
  void SetConnection(TMSConnection* connection) override { FConnection = connection; }
  String Names() const override { return FNames; }
  void SetNames(const String& names) override { FNames = names; }
  // Without a component of its own the picker edits Connection and Names.
  bool Execute() override;

 protected:
  // Without a connection the form does not open (EAbort).
  void DoInit() override;
  void DoSave() override;
  String GetSrcLabelCaption() override { return u"Available tables"; }
  String GetDestLabelCaption() override { return u"Selected tables"; }
  void GetSrcListItems(TStrings& items) override;
  void GetDstListItems(TStrings& items) override;

 private:
  TMSConnection* FConnection = nullptr;
  String FNames;
};

class TMSDumpEditorForm : public TYKDumpEditorForm {
 public:
  explicit TMSDumpEditorForm(TComponent* owner);
  TMSDump* LocalDump() const { return static_cast<TMSDump*>(TYKDumpEditorForm::LocalDump()); }

  TCheckBox* cbAddDrop;
  TCheckBox* cbIdentityInsert;

 protected:
  void DoInit() override;
  std::unique_ptr<TYKDump> MakeLocalDump() override;
  void GetButtons() override;
  // Without a connection: the database error "Connection not defined".
  void EditTableNames() override;
};

// Puts the editor forms behind their verbs and the table picker behind TMSDump.TableNames.
void InstallDumpEditorForms();

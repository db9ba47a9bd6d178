/*
 * Edits a dump component through a working copy: DoInit fills the controls from the copy, and
 * GetButtons writes the table names and the two SQL Server options back to it. The table picker
 * holds its selection as one string, splits it at ";" for the right-hand list and joins the list
 * again on save. EditTableNames runs that picker on the copy's connection and takes its names over
 * only when it is confirmed.
 */
#include "design/MSDumpEditor.h"

#include "rtl/RtlDB.h"

TMSNamesEditorForm::TMSNamesEditorForm(TComponent* owner) : TYKDualListEditorForm(owner) {
  SetName(u"MSNamesEditorForm");
  SetCaption(u"Table Names");
}

bool TMSNamesEditorForm::Execute() {
  // A picker opened from code has no component, so the form stands in as its own before the
  // inherited Execute runs.
  if (!Component()) SetComponent(this);
  return TYKDualListEditorForm::Execute();
}

void TMSNamesEditorForm::DoInit() {
  // Tested before the inherited start-up because GetSrcListItems uses FConnection without a check
  // of its own.
  if (!FConnection) throw EAbort(u"Operation aborted");
  TYKDualListEditorForm::DoInit();
}

void TMSNamesEditorForm::GetSrcListItems(TStrings& items) { FConnection->GetTableNames(items, false, false); }

void TMSNamesEditorForm::GetDstListItems(TStrings& items) {
  MSSQLInfo.TSQLInfo::NamesFromList(FNames, items, true, u';');
}

void TMSNamesEditorForm::DoSave() {
  TStringList names;
  for (int i = 0; i < DstList->Count(); ++i) names.Add(MSSQLInfo.NormalizeName(DstList->Items()[i]));
  FNames = JoinTableNames(names);
}

TMSDumpEditorForm::TMSDumpEditorForm(TComponent* owner) : TYKDumpEditorForm(owner) {
  SetName(u"MSDumpEditorForm");
  cbAddDrop = Make<TCheckBox>(this, gbBackupOptions, u"cbAddDrop", 8, 68, 200, 17);
  cbAddDrop->SetCaption(u"Add TRUNCATE statements");
  cbAddDrop->SetTabStop(true);
  cbIdentityInsert = Make<TCheckBox>(this, gbBackupOptions, u"cbIdentityInsert", 8, 92, 200, 17);
  cbIdentityInsert->SetCaption(u"Use Identity Insert");
  cbIdentityInsert->SetTabStop(true);
  auto click = [this](TObject*) { SetButtons(); };
  cbGenerateHeader->OnClick = click;
  cbAddDrop->OnClick = click;
  cbIdentityInsert->OnClick = click;
}

std::unique_ptr<TYKDump> TMSDumpEditorForm::MakeLocalDump() {
  auto local = std::make_unique<TMSDump>(nullptr);
  local->Assign(Dump());
  local->SetConnection(static_cast<TMSDump*>(Dump())->Connection());
  return local;
}

void TMSDumpEditorForm::DoInit() {
  TYKDumpEditorForm::DoInit();
  cbTableNames->SetText(LocalDump()->GetTableNames());
  cbAddDrop->SetChecked(LocalDump()->Options().AddDrop());
  cbIdentityInsert->SetChecked(LocalDump()->Options().IdentityInsert());
}

void TMSDumpEditorForm::GetButtons() {
  TYKDumpEditorForm::GetButtons();
  // The counterpart of DoInit: an option shown there has to be written back here, or the user's
  // change is lost.
  LocalDump()->SetTableNames(cbTableNames->Text());
  LocalDump()->Options().SetAddDrop(cbAddDrop->Checked());
  LocalDump()->Options().SetIdentityInsert(cbIdentityInsert->Checked());
}

void TMSDumpEditorForm::EditTableNames() {
  TMSDump* dump = LocalDump();
  // Checked before the picker exists, so the user sees a database error instead of the picker's
  // EAbort.
  if (!dump->Connection()) DatabaseError(SDesignConnectionNotDefined);
  TMSNamesEditorForm picker(nullptr);
  picker.SetDesignUtils(DesignUtils());
  picker.SetConnection(dump->Connection());
  picker.SetNames(dump->GetTableNames());
  if (picker.Execute()) {
    dump->SetTableNames(picker.Names());
    SetModified(true);
  }
  // Runs after a cancel too, so the box shows the names the working copy really holds.
  cbTableNames->SetText(dump->GetTableNames());
  cbTableNames->Repaint();
}

void InstallDumpEditorForms() {
  TMSDumpEditorFormClass.Create = [] { return std::make_unique<TMSDumpEditorForm>(nullptr); };
  TMSNamesEditorFormFactory = [](TYKDesignUtilsClass utils) -> std::unique_ptr<TMSNamesEditorIntf> {
    auto form = std::make_unique<TMSNamesEditorForm>(nullptr);
    form->SetDesignUtils(utils);
    return form;
  };
}

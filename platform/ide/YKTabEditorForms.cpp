/*
 * Runs the tabbed design-time editors: a form makes sheets, frames are put on them, and the frames
 * edit a working copy that DoSave copies into the component. A form that has a working copy must
 * make it in DoInit before it calls the base DoInit, since that one runs the frames' Init, which
 * reads the copy through the form's Local accessors. Control changes go straight into the copy and
 * mark the form modified. Frames learn of each other's changes by running Init again, either when
 * their page is activated or after a generator button has written new text. Handlers that write to
 * the copy must therefore stay quiet while a control is being filled from it.
 */
#include "ide/YKTabEditorForms.h"

#include <algorithm>

#include "ide/YKDesignUtils.h"
#include "rtl/RtlScopeGuard.h"

namespace {

const char16_t* const kUnit = u"YKTabEditorForms";
// The pages take 380 of the 420 pixels of height, which leaves 40 for the button panel; a sheet
// loses another 20 to the tabs and is 360 high.
constexpr int kFormWidth = 560, kFormHeight = 420, kPagesHeight = 380, kTabHeight = 20, kButtonTop = 8;

}  // namespace

// ---------------------------------------------------------------- tab editor
// form

TKXTabEditorForm::TKXTabEditorForm(TComponent* owner) : TYKEditorForm(owner) {
  SetBounds(0, 0, kFormWidth, kFormHeight);
  PageControl = Make<TPageControl>(this, this, u"PageControl", 0, 0, kFormWidth, kPagesHeight);
  // A page change activates the frame now on view. Frames whose Activate calls Init reread the
  // working copy here, so they show what was changed on another page.
  PageControl->OnChange = [this](TObject*) {
    if (TYKFrame* f = ActiveFrame()) f->Activate();
  };
  BtnPanel->SetBounds(0, kPagesHeight, kFormWidth, kFormHeight - kPagesHeight);
  // Both buttons are placed from the right edge: 560 - 168 = 392 for OK and 560 - 84 = 476 for
  // Cancel.
  btOk->SetLeft(kFormWidth - 168);
  btCancel->SetLeft(kFormWidth - 84);
}

// The form owns the sheet and the page control is its parent. A sheet that gets no frame keeps its
// tab hidden, and DoInit passes over it when it picks the first page.
TTabSheet* TKXTabEditorForm::AddSheet(const char16_t* name, const char16_t* caption) {
  TTabSheet* sheet = Make<TTabSheet>(this, PageControl, name, 0, kTabHeight, kFormWidth, kPagesHeight - kTabHeight);
  sheet->SetCaption(caption);
  sheet->SetTabVisible(false);  // shown once a frame is put on it
  return sheet;
}

// The frame must already have the form as its owner, because the search for a free name goes
// through the form's components. Until this call EditorForm() is null, so a frame's constructor
// may use it only inside handlers that run later.
void TKXTabEditorForm::AddTab(TYKFrame* frame, TTabSheet* page) {
  RTL_ASSERT(frame != nullptr && page != nullptr, kUnit);
  frame->form_ = this;
  // A frame class may sit on more than one page: the later ones are numbered.
  String name = frame->baseName_;
  // Three frames with the base name SQLFrame become SQLFrame, SQLFrame2 and SQLFrame3. A name that
  // finds the frame itself counts as free, so the loop also ends for a frame that already bears
  // it.
  for (int n = 2; FindComponent(name) && FindComponent(name) != frame; ++n) name = frame->baseName_ + IntToStr(n);
  frame->SetName(name);
  frame->page_ = page;
  frame->SetParent(page);
  frame->SetBounds(0, 0, page->Width(), page->Height());
  page->SetTabVisible(true);
  // The order of this list matters: DoInit initialises the frames in it, and the first one on a
  // page is the one shown.
  frames_.push_back(frame);
}

// Frames swapped off a page keep their page_, so the parent is compared too; only the frame that
// sits on the page matches. Null when the active page holds no frame.
TYKFrame* TKXTabEditorForm::ActiveFrame() const {
  TTabSheet* page = PageControl->ActivePage();
  for (TYKFrame* f : frames_)
    if (f->page_ == page && f->Parent() == page) return f;
  return nullptr;
}

// The frame must have gone through AddTab, which sets its page_. The other frames of that page
// lose their parent but stay in frames_, so a later call can bring them back.
void TKXTabEditorForm::ActivateFrame(TYKFrame* frame) {
  RTL_ASSERT(frame != nullptr, kUnit);
  // A page holds one frame at a time: the one activated is put (back) on it.
  frame->SetParent(frame->page_);
  for (TYKFrame* f : frames_)
    if (f != frame && f->page_ == frame->page_) f->SetParent(nullptr);
  PageControl->SetActivePage(frame->page_);
  // Called directly, so the frame is activated even when its page was already the active one and
  // only the frame on it changed.
  frame->Activate();
  // The focus is moved only on a form that is showing; before that, DoInit names the control with
  // SetActiveControl instead.
  if (TWinControl* c = frame->FocusControl(); c && Showing()) c->SetFocus();
}

// With frames A and B on page 1 and C on page 2, the search for the first frame on B's page finds
// A, so B is taken off, while A and C find themselves and stay. Frames taken off have been
// initialised as well, and ActivateFrame can show them later.
void TKXTabEditorForm::DoInit() {
  for (TYKFrame* f : frames_) f->Init();
  // The first page with a frame is shown first, each page with its first frame.
  for (TYKFrame* f : frames_)
    if (std::find_if(frames_.begin(), frames_.end(), [f](TYKFrame* g) { return g->page_ == f->page_; }) !=
        std::find(frames_.begin(), frames_.end(), f))
      f->SetParent(nullptr);
  // Pages are tried in page order, not in the order the frames were added, and only those that
  // AddTab made visible count.
  for (int i = 0; i < PageControl->PageCount(); ++i)
    if (PageControl->Pages(i)->TabVisible()) {
      PageControl->SetActivePage(PageControl->Pages(i));
      break;
    }
  if (TYKFrame* f = ActiveFrame(); f && f->FocusControl()) SetActiveControl(f->FocusControl());
}

// DoError sees the exception first, so a derived form can react to it, for example by moving to
// the place of the error. Exceptions of types not derived from Exception pass through without
// DoError.
void TKXTabEditorForm::Guard(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    DoError(e);
    // A bare throw passes on the same exception object, so its derived type is kept for the
    // handlers further out.
    throw;
  }
}

// ---------------------------------------------------------------- SQL frame

TYKSQLFrame::TYKSQLFrame(TComponent* owner) : TYKFrame(owner) {
  SetBaseName(u"SQLFrame");
  meSQL = Make<TMemo>(this, this, u"meSQL", 0, 0, 320, 240);
  meSQL->SetTabStop(true);
  // Each edit goes into the working copy at once, so other frames and the Execute button work with
  // the current text without a separate apply step.
  meSQL->OnChange = [this](TObject*) {
    if (EditorForm()->InInit()) return;
    if (TStrings* sql = EditorForm()->LocalSQL()) sql->SetText(meSQL->Text());
    EditorForm()->SetModified(true);
  };
}

void TYKSQLFrame::Init() {
  // The memo's change handler would write the half-assigned text back into the source.
  if (TStrings* sql = EditorForm()->LocalSQL()) {
    // Init also runs outside DoInit, from the generator buttons, where the handler's InInit check
    // would not hold it back; so the handler is taken off for the assignment and put back after
    // it.
    TNotifyEvent change = std::move(meSQL->OnChange);
    meSQL->Lines().Assign(sql);
    meSQL->OnChange = std::move(change);
  }
}

// ---------------------------------------------------------------- parameters
// frame

TYKParamsFrame::TYKParamsFrame(TComponent* owner) : TYKFrame(owner) {
  SetBaseName(u"ParamsFrame");
  lbParameter = Make<TListBox>(this, this, u"lbParameter", 0, 0, 150, 240);
  lbParameter->SetTabStop(true);
  cbDataType = Make<TComboBox>(this, this, u"cbDataType", 160, 8, 150, 21);
  cbDataType->SetStyle(csDropDownList);
  cbDataType->SetTabStop(true);
  cbParamType = Make<TComboBox>(this, this, u"cbParamType", 160, 36, 150, 21);
  cbParamType->SetStyle(csDropDownList);
  cbParamType->SetTabStop(true);
  edValue = Make<TEdit>(this, this, u"edValue", 160, 64, 150, 21);
  edValue->SetTabStop(true);
  cbNullValue = Make<TCheckBox>(this, this, u"cbNullValue", 160, 92, 150, 17);
  cbNullValue->SetCaption(u"Null value");
  cbNullValue->SetTabStop(true);
  lbParameter->OnClick = [this](TObject*) { ShowParam(); };
  // The combo's index is used directly as an index into dataTypes_, which AddDataType keeps in the
  // same order. While ShowParam fills the controls, showing_ makes the handler return.
  cbDataType->OnChange = [this](TObject*) {
    TParam* p = Selected();
    int i = cbDataType->ItemIndex();
    if (showing_ || !p || i < 0) return;
    const TDataTypeEntry& t = dataTypes_[static_cast<size_t>(i)];
    p->SetDataType(t.FieldType);
    // The type's default is filled in only for a null parameter, so a value already entered
    // survives a change of type.
    if (!t.DefaultValue.empty() && p->IsNull()) p->SetValue(Variant(t.DefaultValue));
    EditorForm()->SetModified(true);
    // The new type may have no value, or a default may just have been set, so the value controls
    // are refreshed.
    ShowParam();
  };
  cbParamType->OnChange = [this](TObject*) {
    TParam* p = Selected();
    int i = cbParamType->ItemIndex();
    if (showing_ || !p || i < 0) return;
    p->SetParamType(paramTypes_[static_cast<size_t>(i)].second);
    EditorForm()->SetModified(true);
  };
  // Text typed here makes the parameter non-null, even when the edit is emptied: the value is then
  // an empty string, not null. Unchecking the box from here does no harm, because its own handler
  // ignores an unchecked box.
  edValue->OnChange = [this](TObject*) {
    TParam* p = Selected();
    if (showing_ || !p) return;
    p->SetValue(Variant(edValue->Text()));
    cbNullValue->SetChecked(false);
    EditorForm()->SetModified(true);
  };
  // Only checking the box acts: it clears the parameter, and ShowParam then empties the edit with
  // the handlers held back.
  cbNullValue->OnClick = [this](TObject*) {
    TParam* p = Selected();
    if (showing_ || !p || !cbNullValue->Checked()) return;
    p->Clear();
    ShowParam();
  };
}

// The entry and the combo item are added together and must stay in step, because handlers and
// ShowParam translate between them by index alone. The same holds for AddParamType.
void TYKParamsFrame::AddDataType(const String& name, TFieldType fieldType, bool numeric, bool hasValue, bool hasSize,
                                 const String& defaultValue) {
  dataTypes_.push_back({name, fieldType, numeric, hasValue, hasSize, defaultValue});
  cbDataType->Items().Add(name);
}

void TYKParamsFrame::AddParamType(const String& name, TParamType paramType) {
  paramTypes_.emplace_back(name, paramType);
  cbParamType->Items().Add(name);
}

// The list box is refilled only by Init, so it can be longer than the parameters now are. With two
// parameters left and index 2 still selected, the range check gives null instead of reading past
// the end.
TParam* TYKParamsFrame::Selected() const {
  TParams* params = EditorForm()->LocalParams();
  int i = lbParameter->ItemIndex();
  if (!params || i < 0 || i >= params->Count()) return nullptr;
  return params->Items(i);
}

void TYKParamsFrame::Init() {
  TParams* params = EditorForm()->LocalParams();
  TStringList names;
  for (int i = 0; params && i < params->Count(); ++i) names.Add(params->Items(i)->Name());
  // Read before the items are replaced, so the selection can be carried over to the new list.
  int keep = lbParameter->ItemIndex();
  lbParameter->Items().Assign(&names);
  // A kept index of 4 with three names becomes 2, and -1 becomes 0. The empty list is handled
  // apart, since clamp needs an upper bound that is not below the lower one.
  lbParameter->SetItemIndex(names.Count() == 0 ? -1 : std::clamp(keep, 0, names.Count() - 1));
  ShowParam();
}

// Brings the controls in line with the selected parameter, or empties and disables the editing
// ones when there is none. Setting the controls can fire their change handlers, and showing_ keeps
// these from writing the shown values back.
void TYKParamsFrame::ShowParam() {
  TParam* p = Selected();
  showing_ = true;
  int type = -1, kind = -1;
  // The loop does not stop at a match, so of several entries with the same field type the last one
  // is selected. Without a match the index stays -1 and the combo shows no choice.
  for (size_t i = 0; p && i < dataTypes_.size(); ++i)
    if (dataTypes_[i].FieldType == p->DataType()) type = static_cast<int>(i);
  for (size_t i = 0; p && i < paramTypes_.size(); ++i)
    if (paramTypes_[i].second == p->ParamType()) kind = static_cast<int>(i);
  cbDataType->SetItemIndex(type);
  cbParamType->SetItemIndex(kind);
  cbDataType->SetEnabled(p != nullptr);
  cbParamType->SetEnabled(p != nullptr);
  // A parameter whose type is not among the offered ones keeps its value editable; only an entry
  // with HasValue false turns the value controls off.
  bool hasValue = p && (type < 0 || dataTypes_[static_cast<size_t>(type)].HasValue);
  edValue->SetEnabled(hasValue);
  cbNullValue->SetEnabled(hasValue);
  // Null and an empty string look the same in the edit, and the check box tells them apart.
  edValue->SetText(p && !p->IsNull() ? VarToStr(p->Value()) : String());
  cbNullValue->SetChecked(p && p->IsNull());
  showing_ = false;
}

// ---------------------------------------------------------------- macros frame

TYKMacrosFrame::TYKMacrosFrame(TComponent* owner) : TYKFrame(owner) {
  SetBaseName(u"MacrosFrame");
  lbMacros = Make<TListBox>(this, this, u"lbMacros", 0, 0, 150, 240);
  lbMacros->SetTabStop(true);
  edValue = Make<TEdit>(this, this, u"edMacroValue", 160, 8, 150, 21);
  edValue->SetTabStop(true);
  // Both handlers below hold a copy of this lookup, which gives null when there are no macros or
  // the index is out of range.
  auto selected = [this]() -> TYKMacro* {
    TYKMacros* m = EditorForm()->LocalMacros();
    int i = lbMacros->ItemIndex();
    return m && i >= 0 && i < m->Count() ? m->Items(i) : nullptr;
  };
  lbMacros->OnClick = [this, selected](TObject*) {
    TYKMacro* m = selected();
    edValue->SetText(m ? m->Value() : String());
  };
  // The comparison does the work of a guard flag: when a click puts the selected macro's own value
  // into the edit, the texts are equal and the form is not marked modified.
  edValue->OnChange = [this, selected](TObject*) {
    if (TYKMacro* m = selected(); m && m->Value() != edValue->Text()) {
      m->SetValue(edValue->Text());
      EditorForm()->SetModified(true);
    }
  };
}

void TYKMacrosFrame::Init() {
  TYKMacros* macros = EditorForm()->LocalMacros();
  TStringList names;
  for (int i = 0; macros && i < macros->Count(); ++i) names.Add(macros->Items(i)->Name());
  lbMacros->Items().Assign(&names);
  // The first macro is selected again on each Init, whatever was selected before. A count above
  // zero also proves that macros is not null for the line below.
  lbMacros->SetItemIndex(names.Count() ? 0 : -1);
  edValue->SetText(names.Count() ? macros->Items(0)->Value() : String());
}

// ----------------------------------------------------------------
// stored-procedure call frame

TYKSPCallFrame::TYKSPCallFrame(TComponent* owner) : TYKFrame(owner) {
  SetBaseName(u"SPCallFrame");
  lbStoredProcName = MakeLabel(this, this, u"lbStoredProcName", u"Stored Proc Name", 8);
  cbStoredProcNameSP = Make<TComboBox>(this, this, u"cbStoredProcNameSP", 96, 8, 344, 21);
  cbStoredProcNameSP->SetTabStop(true);
  btGenerate = Make<TButton>(this, this, u"btGenerate", 96, 40, 75, 25);
  btGenerate->SetCaption(u"Generate");
  btGenerate->SetTabStop(true);
  // The names are fetched on the first drop-down only, so opening the form costs no query.
  // SetListGot(false) makes the next drop-down fetch them again.
  cbStoredProcNameSP->OnDropDown = [this](TObject*) {
    if (listGot_) return;
    TCustomYKConnection* c = EditorForm()->LocalConnection();
    if (!c) DatabaseError(SDesignConnectionNotDefined);
    TStringList names;
    TCursorGuard wait(crSQLWait);
    GetProcNames(names, ShowAllProc());
    // The typed text is saved and put back, since replacing the items could lose it.
    String text = cbStoredProcNameSP->Text();
    cbStoredProcNameSP->Items().Assign(&names);
    cbStoredProcNameSP->SetText(text);
    // Set last, so a missing connection or a failed fetch leaves it false and the next drop-down
    // tries again.
    listGot_ = true;
  };
  btGenerate->OnClick = [this](TObject*) {
    EditorForm()->Guard([this] {
      String name = Trim(cbStoredProcNameSP->Text());
      if (name.empty()) return;
      // The call text is complete before the SQL is touched, so an exception from CreateProcCall
      // leaves the working copy as it was.
      String call = CreateProcCall(name);
      if (TStrings* sql = EditorForm()->LocalSQL()) sql->SetText(call);
      EditorForm()->SetModified(true);
      // The new call's SQL and parameters on their pages.
      for (TYKFrame* f : EditorForm()->Frames())
        if (f != this) f->Init();
    });
  };
}

// ---------------------------------------------------------------- SQL editor
// form

TYKSQLEditorForm::TYKSQLEditorForm(TComponent* owner) : TKXTabEditorForm(owner) {
  SetCaption(u"SQL Editor");
  shSQL = AddSheet(u"shSQL", u"SQL");
  shParameters = AddSheet(u"shParameters", u"Parameters");
  shMacros = AddSheet(u"shMacros", u"Macros");
  shGeneratorSPC = AddSheet(u"shGeneratorSPC", u"Stored Proc Call Generator");
  btExecute = Make<TButton>(this, BtnPanel, u"btExecute", 8, kButtonTop, 75, 25);
  btExecute->SetCaption(u"Execute");
  btExecute->SetTabStop(true);
  // Runs the working copy, not the component, so the current edits can be tried before they are
  // stored with OK.
  btExecute->OnClick = [this](TObject*) {
    Guard([this] {
      TCursorGuard wait(crSQLWait);
      local_->Execute();
    });
  };
}

TYKSQLEditorForm::~TYKSQLEditorForm() = default;

// The LocalSQL, LocalParams, LocalMacros and LocalConnection accessors dereference local_ without
// a check, so it must exist before the base class initialises the frames.
void TYKSQLEditorForm::DoInit() {
  local_ = MakeLocalSQL();
  TKXTabEditorForm::DoInit();
}

// The component must be a TCustomYKSQL; the cast is checked before anything is copied.
void TYKSQLEditorForm::DoSave() {
  auto* sql = dynamic_cast<TCustomYKSQL*>(Component());
  RTL_ASSERT(sql != nullptr, kUnit);
  sql->SQL().Assign(&local_->SQL());
  sql->Params().Assign(&local_->Params());
  sql->Macros().Assign(&local_->Macros());
}

// ---------------------------------------------------------------- update SQL frame

const std::vector<std::pair<String, TStatementType>>& TYKUpdateSQLFrame::StatementTypes() {
  // The position in this table is also the index in cbStatementType, and the save loops of the
  // query and update SQL forms run over it. A kind added here is thus offered and stored without
  // further change to those loops.
  static const std::vector<std::pair<String, TStatementType>> kinds = {
      {u"Insert", stInsert}, {u"Update", stUpdate},   {u"Delete", stDelete},
      {u"Lock", stLock},     {u"Refresh", stRefresh}, {u"RecCount", stRecCount}};
  return kinds;
}

TYKUpdateSQLFrame::TYKUpdateSQLFrame(TComponent* owner) : TYKFrame(owner) {
  SetBaseName(u"UpdateSQLFrame");
  cbStatementType = Make<TComboBox>(this, this, u"cbStatementType", 0, 0, 150, 21);
  cbStatementType->SetStyle(csDropDownList);
  cbStatementType->SetTabStop(true);
  for (const auto& k : StatementTypes()) cbStatementType->Items().Add(k.first);
  cbStatementType->SetItemIndex(0);
  meSQL = Make<TMemo>(this, this, u"meUpdateSQL", 0, 28, 320, 212);
  meSQL->SetTabStop(true);
  // Nothing has to be saved before the switch, since the text of the previous kind went into the
  // working copy as it was typed. Init just loads the text of the kind now chosen.
  cbStatementType->OnChange = [this](TObject*) { Init(); };
  meSQL->OnChange = [this](TObject*) {
    TCustomYKDataSet* ds = EditorForm()->LocalDataSet();
    if (EditorForm()->InInit() || !ds) return;
    ds->UpdateSQL(StatementType()).SetText(meSQL->Text());
    EditorForm()->SetModified(true);
  };
}

// With nothing selected the index is -1, which max turns into 0, so the result is Insert instead
// of a read outside the table.
TStatementType TYKUpdateSQLFrame::StatementType() const {
  return StatementTypes()[static_cast<size_t>(std::max(cbStatementType->ItemIndex(), 0))].second;
}

void TYKUpdateSQLFrame::Init() {
  if (TCustomYKDataSet* ds = EditorForm()->LocalDataSet()) {
    // Init runs on every change of kind and page, when InInit is false. With the handler attached,
    // loading a statement would count as an edit and mark the form modified.
    TNotifyEvent change = std::move(meSQL->OnChange);
    meSQL->Lines().Assign(&ds->UpdateSQL(StatementType()));
    meSQL->OnChange = std::move(change);
  }
}

// ---------------------------------------------------------------- SQL generator frame

TYKSQLGeneratorFrame::TYKSQLGeneratorFrame(TComponent* owner) : TYKFrame(owner) {
  SetBaseName(u"SQLGeneratorFrame");
  int top = 8;
  // Each box moves top down by 24, so the four stand at 8, 32, 56 and 80 and the button lands at
  // 104.
  auto box = [&](const char16_t* name, const char16_t* caption) {
    TCheckBox* b = Make<TCheckBox>(this, this, name, 8, top, 120, 17);
    b->SetCaption(caption);
    b->SetChecked(true);
    b->SetTabStop(true);
    top += 24;
    return b;
  };
  cbInsert = box(u"cbInsert", u"Insert");
  cbUpdate = box(u"cbUpdate", u"Update");
  cbDelete = box(u"cbDelete", u"Delete");
  cbRefresh = box(u"cbRefresh", u"Refresh");
  btGenerate = Make<TButton>(this, this, u"btGenerateSQL", 8, top, 100, 25);
  btGenerate->SetCaption(u"Generate SQL");
  btGenerate->SetTabStop(true);
  btGenerate->OnClick = [this](TObject*) {
    EditorForm()->Guard([this] {
      TCustomYKDataSet* ds = EditorForm()->LocalDataSet();
      if (!ds) return;
      TCursorGuard wait(crSQLWait);
      // The generator works from the fields of the open query.
      bool wasActive = ds->Active();
      // The earlier state is remembered, so a dataset that was already open is not closed at the
      // end.
      if (!wasActive) ds->Open();
      // Design-time statements name every field, not only those of a changed record.
      bool allFields = ds->Options().UpdateAllFields();
      ds->Options().SetUpdateAllFields(true);
      // Only checked kinds are generated; the text of an unchecked kind stays as it is in the
      // working copy.
      for (auto [box, kind] : {std::pair{cbInsert, stInsert}, std::pair{cbUpdate, stUpdate},
                               std::pair{cbDelete, stDelete}, std::pair{cbRefresh, stRefresh}})
        if (box->Checked()) ds->UpdateSQL(kind).SetText(ds->DataSetService().SQLGenerator().GenerateSQL(kind));
      ds->Options().SetUpdateAllFields(allFields);
      if (!wasActive) ds->Close();
      EditorForm()->SetModified(true);
      // The other frames still show the old statements, and their Init loads the generated ones.
      for (TYKFrame* f : EditorForm()->Frames())
        if (f != this) f->Init();
    });
  };
}

// ---------------------------------------------------------------- query editor form

TYKDataSetTabEditorForm::~TYKDataSetTabEditorForm() = default;

// As in the SQL editor form, the working copy comes first, because LocalConnection dereferences
// local_ and the frames read the dataset in Init.
void TYKDataSetTabEditorForm::DoInit() {
  local_ = MakeLocalDataSet();
  TKXTabEditorForm::DoInit();
}

// Gives the component itself, the target of a save, as opposed to LocalDataSet(), which is the
// working copy.
TCustomYKDataSet& TYKDataSetTabEditorForm::EditedDataSet() const {
  auto* ds = dynamic_cast<TCustomYKDataSet*>(Component());
  RTL_ASSERT(ds != nullptr, kUnit);
  return *ds;
}

void TYKDataSetTabEditorForm::DoSave() { AssignRulesAndConditions(*local_, EditedDataSet()); }

TYKQueryEditorForm::TYKQueryEditorForm(TComponent* owner) : TYKDataSetTabEditorForm(owner) {
  SetCaption(u"Query Editor");
  shSQL = AddSheet(u"shSQL", u"SQL");
  shParameters = AddSheet(u"shParameters", u"Parameters");
  shMacros = AddSheet(u"shMacros", u"Macros");
  shGeneratorSPC = AddSheet(u"shGeneratorSPC", u"Stored Proc Call Generator");
  shEditSQL = AddSheet(u"shEditSQL", u"Update SQL");
  shGenerator = AddSheet(u"shGenerator", u"SQL Generator");
  shDataTypeMap = AddSheet(u"shDataTypeMap", u"Data Type Mapping");
  shConditions = AddSheet(u"shConditions", u"Conditions");
}

// The base class stores the rules and conditions, and this adds what the other pages edit.
// Statements are stored for the whole StatementTypes table, RecCount included.
void TYKQueryEditorForm::DoSave() {
  TYKDataSetTabEditorForm::DoSave();
  TCustomYKDataSet& ds = EditedDataSet();
  TCustomYKDataSet& local = *LocalDataSet();
  ds.SQL().Assign(&local.SQL());
  ds.Params().Assign(&local.Params());
  ds.Macros().Assign(&local.Macros());
  for (const auto& k : TYKUpdateSQLFrame::StatementTypes()) ds.UpdateSQL(k.second).Assign(&local.UpdateSQL(k.second));
}

// ---------------------------------------------------------------- data-type map frame

namespace {

// A bound of a rule from its edit: empty for none.
int BoundOf(const TEdit& edit) {
  const String text = Trim(edit.Text());
  if (text.empty()) return -1;
  const int v = StrToInt(text);
  if (v < 0) throw EConvertError(u"'" + text + u"' is not a valid bound: it may not be negative");
  return v;
}

String RangeText(const char16_t* what, int low, int high) {
  // Must come before the test for equal bounds, or two missing bounds would be written as "length
  // -1".
  if (low < 0 && high < 0) return String();
  if (low == high) return String(what) + u" " + IntToStr(low);
  // Bounds 1 and 10 give "length 1..10", a missing low one gives "length ..10", and a missing high
  // one gives "length 1..".
  return String(what) + u" " + (low < 0 ? String() : IntToStr(low)) + u".." + (high < 0 ? String() : IntToStr(high));
}

}  // namespace

const std::vector<std::pair<String, int>>& TYKDataTypeMapFrame::FieldTypes() {
  // The position here is the index in cbFieldType, which AddRule uses to get the type's code;
  // RuleText searches the table the other way, from code to name.
  static const std::vector<std::pair<String, int>> kTypes = {
      {u"String", dtString},      {u"WideString", dtWideString}, {u"FixedChar", dtFixedChar},
      {u"FixedWideChar", dtFixedWideChar}, {u"Int8", dtInt8},    {u"Int16", dtInt16},
      {u"Int32", dtInt32},        {u"Int64", dtInt64},           {u"UInt8", dtUInt8},
      {u"UInt16", dtUInt16},      {u"UInt32", dtUInt32},         {u"UInt64", dtUInt64},
      {u"Single", dtSingle},      {u"Float", dtFloat},           {u"Currency", dtCurrency},
      {u"BCD", dtBCD},            {u"FMTBCD", dtFMTBCD},         {u"Date", dtDate},
      {u"Time", dtTime},          {u"DateTime", dtDateTime},     {u"SQLTimeStamp", dtSQLTimeStamp},
      {u"SQLTimeStampOffset", dtSQLTimeStampOffset}, {u"Boolean", dtBoolean}, {u"Bytes", dtBytes},
      {u"VarBytes", dtVarBytes},  {u"Blob", dtBlob},             {u"Memo", dtMemo},
      {u"WideMemo", dtWideMemo},  {u"Variant", dtVariant},       {u"GUID", dtGuid},
      {u"XML", dtXML},
  };
  return kTypes;
}

// Length and scale are joined by a comma only when both are present, and the brackets are left out
// when neither is. A database type or field type that has no known name is written as its number.
String TYKDataTypeMapFrame::RuleText(const TKXMapRule& rule) {
  const TDBTypeInfo* info = DBTypeInfos().FindByType(rule.DBType);
  String text = info ? info->Name : IntToStr(rule.DBType);
  String ranges = RangeText(u"length", rule.LengthMin, rule.LengthMax);
  const String scale = RangeText(u"scale", rule.ScaleMin, rule.ScaleMax);
  if (!scale.empty()) ranges += (ranges.empty() ? u"" : u", ") + scale;
  if (!ranges.empty()) text += u" (" + ranges + u")";
  String field = IntToStr(rule.FieldType);
  for (const auto& [name, type] : FieldTypes())
    if (type == rule.FieldType) field = name;
  text += u" -> " + field;
  if (rule.IgnoreErrors) text += u", errors ignored";
  return text;
}

TYKDataTypeMapFrame::TYKDataTypeMapFrame(TComponent* owner) : TYKFrame(owner) {
  SetBaseName(u"DataTypeMapFrame");
  lbRules = Make<TListBox>(this, this, u"lbRules", 0, 0, 300, 150);
  lbRules->SetTabStop(true);
  cbDBType = Make<TComboBox>(this, this, u"cbDBType", 0, 160, 120, 21);
  cbDBType->SetStyle(csDropDownList);
  cbDBType->SetTabStop(true);
  edLengthMin = Make<TEdit>(this, this, u"edLengthMin", 128, 160, 40, 21);
  edLengthMax = Make<TEdit>(this, this, u"edLengthMax", 172, 160, 40, 21);
  edScaleMin = Make<TEdit>(this, this, u"edScaleMin", 216, 160, 40, 21);
  edScaleMax = Make<TEdit>(this, this, u"edScaleMax", 260, 160, 40, 21);
  cbFieldType = Make<TComboBox>(this, this, u"cbFieldType", 0, 188, 120, 21);
  cbFieldType->SetStyle(csDropDownList);
  cbFieldType->SetTabStop(true);
  // This list is fixed and is filled once, while cbDBType is filled in Init from the registered
  // database types.
  for (const auto& t : FieldTypes()) cbFieldType->Items().Add(t.first);
  cbIgnoreErrors = Make<TCheckBox>(this, this, u"cbIgnoreErrors", 128, 190, 120, 17);
  cbIgnoreErrors->SetCaption(u"Ignore errors");
  cbIgnoreErrors->SetTabStop(true);
  btAdd = Make<TButton>(this, this, u"btAdd", 310, 0, 75, 25);
  btAdd->SetCaption(u"Add");
  btRemove = Make<TButton>(this, this, u"btRemove", 310, 32, 75, 25);
  btRemove->SetCaption(u"Remove");
  btDescribe = Make<TButton>(this, this, u"btDescribe", 310, 64, 75, 25);
  btDescribe->SetCaption(u"Fields");
  lbFields = Make<TListBox>(this, this, u"lbFields", 390, 0, 150, 210);
  for (TWinControl* c : std::initializer_list<TWinControl*>{edLengthMin, edLengthMax, edScaleMin, edScaleMax, btAdd,
                                                           btRemove, btDescribe})
    c->SetTabStop(true);
  // AddRule throws on incomplete or wrong input, so it runs under Guard and the form's DoError
  // hears of it.
  btAdd->OnClick = [this](TObject*) { EditorForm()->Guard([this] { AddRule(); }); };
  btRemove->OnClick = [this](TObject*) { RemoveRule(); };
  btDescribe->OnClick = [this](TObject*) { EditorForm()->Guard([this] { Describe(); }); };
}

// A plain function that fits TYKDataTypeMapFrameClass, so a derived form can return another maker
// from GetDataTypeMapFrameClass.
TYKDataTypeMapFrame* NewDataTypeMapFrame(TComponent* owner) { return new TYKDataTypeMapFrame(owner); }

// Describe checks the flag as well, so hiding the button is not the only thing that stops it.
void TYKDataTypeMapFrame::SetDescribeFields(bool v) {
  describeFields_ = v;
  btDescribe->SetVisible(v);
  lbFields->SetVisible(v);
}

void TYKDataTypeMapFrame::Init() {
  TStringList names;
  // Of several types with the same name only the one that FindByName returns is listed, because
  // AddRule gets from the chosen text back to the type by that same lookup.
  for (const TDBTypeInfo& info : DBTypeInfos().Items())
    if (names.IndexOf(info.Name) < 0 && DBTypeInfos().FindByName(info.Name) == &info) names.Add(info.Name);
  cbDBType->Items().Assign(&names);
  // Line i of the list stands for rule i of the working copy. RemoveRule deletes by this index, so
  // both must keep the same order.
  TStringList rules;
  if (TCustomYKDataSet* ds = EditorForm()->LocalDataSet())
    for (const TKXMapRule& rule : ds->DataTypeMap().Rules()) rules.Add(RuleText(rule));
  lbRules->Items().Assign(&rules);
  lbRules->SetItemIndex(rules.Count() ? 0 : -1);
}

void TYKDataTypeMapFrame::AddRule() {
  TCustomYKDataSet* ds = EditorForm()->LocalDataSet();
  if (!ds) return;
  if (cbDBType->ItemIndex() < 0) throw EConvertError(u"Choose the database type of the rule");
  if (cbFieldType->ItemIndex() < 0) throw EConvertError(u"Choose the field type of the rule");
  const TDBTypeInfo* info = DBTypeInfos().FindByName(cbDBType->Text());
  RTL_ASSERT(info != nullptr, kUnit);
  // The four bounds are read before the rule is added, so an invalid one throws while the rules
  // and the list are still unchanged.
  const int lengthMin = BoundOf(*edLengthMin), lengthMax = BoundOf(*edLengthMax);
  const int scaleMin = BoundOf(*edScaleMin), scaleMax = BoundOf(*edScaleMax);
  ds->DataTypeMap().AddDBTypeRule(info->DBType, lengthMin, lengthMax, scaleMin, scaleMax,
                                  FieldTypes()[size_t(cbFieldType->ItemIndex())].second, cbIgnoreErrors->Checked());
  // The line is made from the rule as stored, and both are added at the end, which keeps list and
  // rules in step.
  lbRules->Items().Add(RuleText(ds->DataTypeMap().Rules().back()));
  lbRules->SetItemIndex(lbRules->Count() - 1);
  EditorForm()->SetModified(true);
}

void TYKDataTypeMapFrame::RemoveRule() {
  TCustomYKDataSet* ds = EditorForm()->LocalDataSet();
  const int i = lbRules->ItemIndex();
  if (!ds || i < 0 || i >= ds->DataTypeMap().Count()) return;
  ds->DataTypeMap().Delete(i);
  lbRules->Items().Delete(i);
  // The selection moves to the rule that took the removed one's place, or to the new last one:
  // removing index 2 of three gives min(2, 1) = 1. After the only rule is removed it is min(0, -1)
  // = -1, no selection.
  lbRules->SetItemIndex(std::min(i, lbRules->Count() - 1));
  EditorForm()->SetModified(true);
}

void TYKDataTypeMapFrame::Describe() {
  TCustomYKDataSet* ds = EditorForm()->LocalDataSet();
  if (!ds || !describeFields_) return;
  lbFields->Items().Clear();
  // The statement runs with a condition that no row meets: only its columns come.
  const String conditions = ds->FilterSQL();
  // Set up before the condition is replaced, so the working copy is closed and gets its own
  // condition back even when Open throws.
  const auto restore = ScopeExit([&] {
    ds->Close();
    ds->SetFilterSQL(conditions);
  });
  ds->SetFilterSQL(u"0=1");
  ds->Open();
  for (int i = 0; i < ds->Fields().Count(); ++i) {
    const TField* f = ds->Fields()[i];
    const String type = TFieldTypeInfo().ValueName(f->DataType());
    // The prefix of the type's name is dropped for display, so ftString is listed as String.
    lbFields->Items().Add(f->FieldName() + u": " + (type.starts_with(u"ft") ? type.substr(2) : type));
  }
}

// ---------------------------------------------------------------- conditions frame

TYKConditionsFrame::TYKConditionsFrame(TComponent* owner) : TYKFrame(owner) {
  SetBaseName(u"ConditionsFrame");
  lbConditions = Make<TLabel>(this, this, u"lbConditions", 0, 0, 300, 13);
  lbConditions->SetCaption(u"Rows where");
  meConditions = Make<TMemo>(this, this, u"meConditions", 0, 18, 540, 220);
  meConditions->SetTabStop(true);
  // The condition is stored trimmed, so a memo with only blanks means no condition. The memo
  // itself keeps the text as typed.
  meConditions->OnChange = [this](TObject*) {
    TCustomYKDataSet* ds = EditorForm()->LocalDataSet();
    if (EditorForm()->InInit() || !ds) return;
    ds->SetFilterSQL(Trim(meConditions->Text()));
    EditorForm()->SetModified(true);
  };
}

// The handler stays attached here; during DoInit its InInit check keeps the loaded text from
// marking the form modified.
void TYKConditionsFrame::Init() {
  TCustomYKDataSet* ds = EditorForm()->LocalDataSet();
  meConditions->SetText(ds ? ds->FilterSQL() : String());
}

// Replaces both settings in dest. TYKDataSetTabEditorForm::DoSave calls it with the working copy
// as source and the component as dest.
void AssignRulesAndConditions(const TCustomYKDataSet& source, TCustomYKDataSet& dest) {
  dest.DataTypeMap().Assign(&source.DataTypeMap());
  dest.SetFilterSQL(source.FilterSQL());
}

// ---------------------------------------------------------------- table editor form

TYKTableEditorForm::TYKTableEditorForm(TComponent* owner) : TYKDataSetTabEditorForm(owner) {
  SetCaption(u"Table Editor");
  shDataTypeMap = AddSheet(u"shDataTypeMap", u"Data Type Mapping");
  shConditions = AddSheet(u"shConditions", u"Conditions");
}

// ---------------------------------------------------------------- update SQL editor form

TYKUpdateSQLEditorForm::TYKUpdateSQLEditorForm(TComponent* owner) : TKXTabEditorForm(owner) {
  SetCaption(u"Update SQL Editor");
  shEditSQL = AddSheet(u"shEditSQL", u"Update SQL");
  shGenerator = AddSheet(u"shGenerator", u"SQL Generator");
}

TYKUpdateSQLEditorForm::~TYKUpdateSQLEditorForm() = default;

// The component holds only statements, so the working dataset takes its query and connection from
// the dataset the component serves. Without a served dataset it keeps what MakeLocalDataSet gave
// it.
void TYKUpdateSQLEditorForm::DoInit() {
  auto* update = dynamic_cast<TCustomYKUpdateSQL*>(Component());
  RTL_ASSERT(update != nullptr, kUnit);
  local_ = MakeLocalDataSet();
  if (TCustomYKDataSet* served = update->DataSet()) {
    local_->SetConnection(served->Connection());
    local_->SQL().Assign(&served->SQL());
  }
  // RecCount is skipped when loading, and DoSave skips it in the same way.
  for (const auto& k : TYKUpdateSQLFrame::StatementTypes())
    if (k.second != stRecCount) local_->UpdateSQL(k.second).Assign(&update->SQL(k.second));
  // Comes last, so the frames load the statements copied above.
  TKXTabEditorForm::DoInit();
}

// Only the statements go back; the query copied from the served dataset was needed just for
// generating. DoInit has already checked the component's type, which is why a static cast is
// enough.
void TYKUpdateSQLEditorForm::DoSave() {
  auto* update = static_cast<TCustomYKUpdateSQL*>(Component());
  for (const auto& k : TYKUpdateSQLFrame::StatementTypes())
    if (k.second != stRecCount) update->SQL(k.second).Assign(&local_->UpdateSQL(k.second));
}

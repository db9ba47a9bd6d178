// The base framework's editor forms over the form toolkit: the modal editor form
// that a component editor's verb opens (OK stores the result into the component),
// and the connection editor form with its connect page (server, user, password,
// the database tools' existing connections), information page and a working copy
// of the connection that OK copies back. Products derive their forms from these.
#pragma once

#include <memory>

#include "base/YKAccess.h"
#include "ide/YKDesignEditors.h"
#include "os/OsRegistry.h"
#include "ui/UiForms.h"

// A control of class C made with its owner and parent, named and placed.
template <class C>
C* Make(TComponent* owner, TWinControl* parent, const char16_t* name, int left, int top, int width, int height) {
  C* c = new C(owner);
  c->SetName(name);
  c->SetParent(parent);
  c->SetBounds(left, top, width, height);
  return c;
}
// A label in the left column of a row at Top.
TLabel* MakeLabel(TComponent* owner, TWinControl* parent, const char16_t* name, const char16_t* caption, int top);

class TYKEditorForm : public TForm, public TYKEditorFormIntf {
 public:
  explicit TYKEditorForm(TComponent* owner);

  void SetDesignUtils(TYKDesignUtilsClass utils) override { utils_ = utils; }
  TYKDesignUtilsClass DesignUtils() const { return utils_; }
  void SetComponent(TComponent* component) override { component_ = component; }
  TComponent* Component() const { return component_; }
  // DoInit, then the form modally; OK: DoSave. True when saved.
  bool Execute() override;
  bool Modified() const { return modified_; }
  void SetModified(bool v) { modified_ = v; }

  TPanel* BtnPanel;
  TButton* btOk;
  TButton* btCancel;

 protected:
  virtual void DoInit() {}
  virtual void DoSave() {}
  // True while DoInit runs: change handlers then do nothing.
  bool Loading() const { return loading_; }
  void SetLoading(bool v) { loading_ = v; }

 private:
  TYKDesignUtilsClass utils_ = &TYKDesignUtils::Base();
  TComponent* component_ = nullptr;
  bool modified_ = false;
  bool loading_ = false;
};

// Connection states the form shows.
enum TYKConnectState { csIdle, csConnecting };

class TYKConnectionEditorForm : public TYKEditorForm {
 public:
  explicit TYKConnectionEditorForm(TComponent* owner);
  ~TYKConnectionEditorForm() override;

  // The working copy (a connection of the component's class).
  TCustomYKConnection* LocalConnection() const { return local_.get(); }
  TCustomYKConnection* Connection() const { return dynamic_cast<TCustomYKConnection*>(Component()); }
  TYKConnectState ConnectState() const { return state_; }
  // The server history's registry object, open at HistoryKey (current user) from DoInit on.
  TRegistry* Registry() const { return registry_.get(); }
  // "\SOFTWARE\Quarrix\<project>\Connect".
  String HistoryKey() const;

  TPageControl* PageControl = nullptr;
  TTabSheet* shConnect;
  TTabSheet* shInfo;
  TPanel* Panel;
  TLabel* lbVersion;
  TLabel* lbServer;
  TComboBox* edServer;
  TLabel* lbUsername;
  TEdit* edUsername;
  TLabel* lbPassword;
  TEdit* edPassword;
  TButton* btConnect;
  TButton* btDisconnect;
  TMemo* meInfo;

 protected:
  void DoInit() override;
  void DoSave() override;
  virtual void DoSaveConnection();
  // Controls from the working copy.
  virtual void ConnToControls();
  // The information lines after a connect.
  virtual void FillInfo(TCustomYKConnection& connection);
  // The servers the drop-down offers (the base: what was chosen before).
  virtual void AddServerToList();
  virtual void edServerDropDown(TObject* sender);
  virtual TCustomComboBox* GetExistingConnectionComboBox() { return nullptr; }
  // The page control above the button row, the row across the bottom of the form and
  // OK and Cancel at its right end, centred in it.
  void Resize() override;
  // OnShow and OnCloseQuery of the form.
  virtual void FormShow(TObject* sender);
  virtual void FormCloseQuery(TObject* sender, bool& canClose);
  // Selects the existing connection whose parameters match the working copy (none: -1).
  void ChooseExistingConnection();
  void ShowState(TYKConnectState state);
  void PerformConnect();
  void PerformDisconnect();
  // Lines 'Key=Value' of the tools' connection Name.
  void ExistingConnectionParams(const String& name, TStrings& params);

 private:
  std::unique_ptr<TCustomYKConnection> local_;
  std::unique_ptr<TRegistry> registry_;
  TYKConnectState state_ = csIdle;
};

// Two lists: what may be chosen and what is chosen, with buttons that move the
// selected items (or all) between them.
class TYKDualListEditorForm : public TYKEditorForm {
 public:
  explicit TYKDualListEditorForm(TComponent* owner);

  TLabel* lbSource;
  TListBox* SrcList;
  TLabel* lbDest;
  TListBox* DstList;
  TButton* btInclude;
  TButton* btIncludeAll;
  TButton* btExclude;
  TButton* btExcludeAll;

 protected:
  // The base fills the lists (the source without what the destination holds).
  void DoInit() override;
  virtual String GetSrcLabelCaption() { return u"Source"; }
  virtual String GetDestLabelCaption() { return u"Destination"; }
  virtual void GetSrcListItems(TStrings& /*items*/) {}
  virtual void GetDstListItems(TStrings& /*items*/) {}

 private:
  void Move(TListBox& from, TListBox& to, bool all);
};

// The dump's editor: the table names and the backup options, shown from and
// stored into a working copy of the dump that OK copies back.
class TYKDumpEditorForm : public TYKEditorForm {
 public:
  explicit TYKDumpEditorForm(TComponent* owner);

  TLabel* lbTableNames;
  TComboBox* cbTableNames;
  TButton* btTableNames;
  TGroupBox* gbBackupOptions;
  TCheckBox* cbGenerateHeader;
  TCheckBox* cbQuoteNames;

 protected:
  void DoInit() override;
  void DoSave() override;
  // The dump being edited, and the working copy (made by MakeLocalDump).
  class TYKDump* Dump() const;
  class TYKDump* LocalDump() const { return local_.get(); }
  virtual std::unique_ptr<class TYKDump> MakeLocalDump() = 0;
  // Controls into the working copy, and back.
  virtual void GetButtons();
  virtual void SetButtons();
  virtual void EditTableNames() {}

 private:
  std::unique_ptr<class TYKDump> local_;
};

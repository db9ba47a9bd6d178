// The one class body of the SQL Server connect dialogs, TMSConnectDialog (VCL, package
// kvorvcl) and TMSConnectDialogFmx (FireMonkey, package kvorfmx): the Database, Port and
// Authentication options on top of the base dialog's Server, UserName and Password, their
// values carried through Execute and kept in the registry, and the list of the servers
// on the network searched once per dialog. The Flavour names the form
// (static const TClassInfo& FormClass()).
#pragma once

#include <memory>
#include <vector>

#include "base/YKConnectDialog.h"
#include "os/OsRegistry.h"
#include "rtl/RtlFiler.h"
#include "sqlserver/MSAccess.h"
#include "ui/UiControls.h"

// Positions of the options in the form, top to bottom.
enum TMSConnectDialogOrder : int {
  kOrderServer = 0,
  kOrderPort = 1,
  kOrderAuthentication = 2,
  kOrderUserName = 3,
  kOrderPassword = 4,
  kOrderDatabase = 5,
};

inline const String kAuthenticationCaption = u"Authentication";

template <class Flavour>
class TMSConnectDialogBody : public TCustomConnectDialog {
 public:
  explicit TMSConnectDialogBody(TComponent* owner)
      : TCustomConnectDialog(owner),
        serverCache_(std::make_unique<TStringList>()),
        database_(std::make_unique<TConnectDialogOption>(this, okDatabase, kOrderDatabase, true)),
        port_(std::make_unique<TConnectDialogOption>(this, okPort, kOrderPort, false)),
        authentication_(std::make_unique<TConnectDialogOption>(this, okAuthentication, kOrderAuthentication, false)) {
    Server()->SetOrder(kOrderServer);
    UserName()->SetOrder(kOrderUserName);
    Password()->SetOrder(kOrderPassword);
    // The orders above are how the dialog is made, not changes a form file must keep.
    ResetStoredOrders();
    SetLabelSet(lsEnglish);
  }

  TConnectDialogOption* Database() const { return database_.get(); }
  void SetDatabaseOption(const TConnectDialogOption& value) { database_->Assign(&value); }
  TConnectDialogOption* Port() const { return port_.get(); }
  void SetPortOption(const TConnectDialogOption& value) { port_->Assign(&value); }
  TConnectDialogOption* Authentication() const { return authentication_.get(); }
  void SetAuthenticationOption(const TConnectDialogOption& value) { authentication_->Assign(&value); }
  const String& GetDatabaseLabel() const { return database_->Caption(); }
  void SetDatabaseLabel(const String& value) { database_->SetCaption(value); }

  // The dialog's connection as an SQL Server connection; one of another class raises
  // EInvalidCast.
  TCustomMSConnection* GetConnection() const {
    TCustomYKConnection* c = Connection();
    if (!c) return nullptr;
    auto* ms = dynamic_cast<TCustomMSConnection*>(c);
    if (!ms) throw EInvalidCast(u"Invalid class typecast");
    return ms;
  }

  void DefineProperties(TFiler& filer) override {
    TCustomConnectDialog::DefineProperties(filer);
    filer.DefineProperty(
        u"DatabaseLabel", [this](TReader& reader) { database_->SetCaption(reader.ReadString()); }, nullptr, false);
  }

  void SetLabelSet(TLabelSet value) override {
    TCustomConnectDialog::SetLabelSet(value);
    if (!database_) return;  // the base's constructor: the options come later
    TApplyingLabels applying(*this);
    if (value != lsCustom) {
      database_->SetCaption(GetString(ctDatabase));
      port_->SetCaption(GetString(ctPort));
    }
    authentication_->SetCaption(kAuthenticationCaption);
  }

  String GetKeyPath() const override { return u"\\SOFTWARE\\Quarrix\\KVOR\\"; }
  String GetServerStoreName() const override { return u"Server"; }

  void SaveInfoToRegistry(TRegistry& registry) override {
    TCustomConnectDialog::SaveInfoToRegistry(registry);
    TCustomMSConnection* c = GetConnection();
    if (database_->Visible())
      registry.WriteString(kDatabaseValue, c->Database());
    else
      registry.DeleteValue(kDatabaseValue);
    auto* ms = dynamic_cast<TMSConnection*>(c);
    if (!ms) return;
    if (port_->Visible())
      registry.WriteInteger(kPortValue, ms->Port());
    else
      registry.DeleteValue(kPortValue);
    if (authentication_->Visible())
      registry.WriteString(kAuthenticationValue, TMSAuthenticationInfo().ValueName(ms->Authentication()));
    else
      registry.DeleteValue(kAuthenticationValue);
  }

  // Values of the wrong kind and Authentication names that name no member are passed over.
  void LoadInfoFromRegistry(TRegistry& registry) override {
    TCustomConnectDialog::LoadInfoFromRegistry(registry);
    TCustomMSConnection* c = GetConnection();
    if (database_->Visible() && registry.GetDataType(kDatabaseValue) == rdString)
      c->SetDatabase(registry.ReadString(kDatabaseValue));
    auto* ms = dynamic_cast<TMSConnection*>(c);
    if (!ms) return;
    if (port_->Visible() && registry.GetDataType(kPortValue) == rdInteger)
      ms->SetPort(registry.ReadInteger(kPortValue));
    if (authentication_->Visible() && registry.GetDataType(kAuthenticationValue) == rdString) {
      const int value = TMSAuthenticationInfo().ValueOf(registry.ReadString(kAuthenticationValue));
      if (value >= 0) ms->SetAuthentication(static_cast<TMSAuthentication>(value));
    }
  }

  // Besides the base's Server, Username and Password, a cancelled or failed run puts back
  // Database and, for a TMSConnection, Port and Authentication.
  bool Execute() override {
    TCustomMSConnection* c = GetConnection();
    if (!c) DatabaseError(SConnectionNotDefined);
    const String database = c->Database();
    auto* ms = dynamic_cast<TMSConnection*>(c);
    const int32_t port = ms ? ms->Port() : 0;
    const TMSAuthentication authentication = ms ? ms->Authentication() : auServer;
    const auto restore = [&] {
      c->SetDatabase(database);
      if (!ms) return;
      ms->SetPort(port);
      ms->SetAuthentication(authentication);
    };
    bool done = false;
    try {
      done = TCustomConnectDialog::Execute();
    } catch (...) {
      restore();
      throw;
    }
    if (!done) restore();
    return done;
  }

  // The first call searches the network (GetServerList of the SQL Server components);
  // later ones copy what it found.
  void GetServerList(TStrings& list) override {
    if (serverCache_->Count() > 0) {
      list.Assign(serverCache_.get());
      return;
    }
    ::GetServerList(list);
    serverCache_->Assign(&list);
  }

  void GetOptions(std::vector<TConnectDialogOption*>& options, bool ordered = true) override {
    options = {UserName(), Password(), Server(), database_.get(), port_.get(), authentication_.get()};
    TCustomConnectDialog::GetOptions(options, ordered);
  }

 protected:
  const TClassInfo* DefDialogClass() const override { return &Flavour::FormClass(); }

 private:
  static inline const String kDatabaseValue = u"Database";
  static inline const String kPortValue = u"Port";
  static inline const String kAuthenticationValue = u"Authentication";

  void ResetStoredOrders() {
    for (TConnectDialogOption* o : {Server(), UserName(), Password()}) o->MakeDefault();
  }

  std::unique_ptr<TStringList> serverCache_;
  std::unique_ptr<TConnectDialogOption> database_, port_, authentication_;
};

// A dialog of the class, made without owner: what the default-dialog hook answers.
template <class Dialog>
std::unique_ptr<TCustomConnectDialog> MakeConnectDialog(TComponent* owner) {
  return std::make_unique<Dialog>(owner);
}

// A package's module object: its initialization when the package loads, its finalization
// when it unloads.
class TDialogPackageModule {
 public:
  TDialogPackageModule(void (*initialization)(), void (*finalization)()) : finalization_(finalization) {
    initialization();
  }
  ~TDialogPackageModule() { finalization_(); }
  TDialogPackageModule(const TDialogPackageModule&) = delete;
  TDialogPackageModule& operator=(const TDialogPackageModule&) = delete;

 private:
  void (*finalization_)();
};

// What loading a dialog package does: its dialog becomes every connection's default (Always,
// or only while none is), and its class is registered and grouped with its framework's
// controls. Unloading takes the default back only while it is still the package's.
inline void InstallConnectDialog(TConnectDialogClass (*hook)(), bool always, const TClassInfo& dialog,
                                 const TClassInfo& group) {
  if (always || !DefConnectDialogClassProc) DefConnectDialogClassProc = hook;
  RegisterClass(dialog);
  GroupDescendentsWith(dialog, group);
}
inline void UninstallConnectDialog(TConnectDialogClass (*hook)(), const TClassInfo& dialog) {
  if (DefConnectDialogClassProc == hook) DefConnectDialogClassProc = nullptr;
  UnRegisterClass(dialog);
}

// The published properties the SQL Server dialogs add, in the order they are streamed.
#define KVOR_CONNECT_DIALOG_PROPS                                             \
  ObjectProp(u"Database", &Self::Database), ObjectProp(u"Port", &Self::Port), \
      ObjectProp(u"Authentication", &Self::Authentication)

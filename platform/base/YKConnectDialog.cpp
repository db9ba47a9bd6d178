/*
 * Runs a login against one connection: Execute fills it from the registry, shows a form created
 * through its class information, and then either stores the values or puts back the ones the
 * connection had. Loading, saving and restoring all work on connection_, so a connection must be
 * set first. Captions come from fixed tables, one per language. SetLabelSet sends them through the
 * ordinary caption setters, which switch the set to lsCustom unless applyingLabels_ shows that a
 * set is being applied.
 */
#include "base/YKConnectDialog.h"

#include <algorithm>
#include <array>

#include "base/YKAccess.h"
#include "os/OsRegistry.h"
#include "rtl/RtlFiler.h"

const String SConnectionNotDefined = u"Connection not defined";

namespace {

// One text for each number from ctCaption (0) to ctPort (7), which LabelText uses directly as the
// position. A new text needs an entry at the same place in every table; a table left short still
// compiles and ends in null pointers.
constexpr int kLabelTexts = 8;
using TLabelTexts = std::array<const char16_t*, kLabelTexts>;

// Caption, user name, password, server, connect button, cancel button, database, port.
const TLabelTexts kEnglish = {u"Connect", u"Username", u"Password", u"Server", u"Connect", u"Cancel", u"Database",
                              u"Port"};
const TLabelTexts kFrench = {u"Connexion", u"Utilisateur", u"Mot de passe", u"Serveur", u"Connecter", u"Annuler",
                             u"Base de donn\u00e9es", u"Port"};
const TLabelTexts kGerman = {u"Verbinden", u"Benutzername", u"Passwort", u"Server", u"Verbinden", u"Abbrechen",
                             u"Datenbank", u"Port"};
const TLabelTexts kItalian = {u"Connessione", u"Utente", u"Password", u"Server", u"Connetti", u"Annulla", u"Database",
                              u"Porta"};
const TLabelTexts kPortuguese = {u"Conectar", u"Usu\u00e1rio", u"Senha", u"Servidor", u"Conectar", u"Cancelar",
                                 u"Banco de dados", u"Porta"};
const TLabelTexts kSpanish = {u"Conectar", u"Usuario", u"Contrase\u00f1a", u"Servidor", u"Conectar", u"Cancelar",
                              u"Base de datos", u"Puerto"};

// lsEnglish has no case of its own: it shares the default with lsCustom and with values outside
// the enum, so a table is returned for any input.
const TLabelTexts& TextsOf(TLabelSet set) {
  switch (set) {
    case lsFrench: return kFrench;
    case lsGerman: return kGerman;
    case lsItalian: return kItalian;
    case lsPortuguese: return kPortuguese;
    case lsSpanish: return kSpanish;
    default: return kEnglish;
  }
}

// These name registry values and stay the same in every language, although they look like the
// English labels. Changing them would orphan values already stored.
const String kUserNameValue = u"Username";
const String kPasswordValue = u"Password";

}  // namespace

const TEnumInfo& TLabelSetInfo() {
  // Names stand in the order of the enum's values, lsCustom first. The static is built on the
  // first call, so it is ready even for code that runs during static initialization.
  static const TEnumInfo info(u"TLabelSet", {u"lsCustom", u"lsEnglish", u"lsFrench", u"lsGerman", u"lsItalian",
                                              u"lsPortuguese", u"lsSpanish"});
  return info;
}

// ---------------------------------------------------------------- option

TConnectDialogOption::TConnectDialogOption(TCustomConnectDialog* owner, TConnectDialogOptionKind kind, int order,
                                           bool visible)
    : owner_(owner), kind_(kind), order_(order), defaultOrder_(order), visible_(visible), defaultVisible_(visible) {}

// The owner is told even when the text is unchanged, so setting an identical caption also ends in
// lsCustom. An option without an owner just keeps the text.
void TConnectDialogOption::SetCaption(const String& value) {
  caption_ = value;
  if (owner_) owner_->CaptionChanged();
}

// Kind, owner and the recorded defaults stay those of the target. If the user name option (made
// with order 0) is assigned an option of order 1, OrderStored becomes true.
void TConnectDialogOption::Assign(const TPersistent* source) {
  const auto* s = dynamic_cast<const TConnectDialogOption*>(source);
  // A null source fails the cast too and goes to the base class.
  if (!s) return TPersistent::Assign(source);
  // Goes through the setter so that the owner's label set follows; order and visibility have no
  // effect on it.
  SetCaption(s->caption_);
  order_ = s->order_;
  visible_ = s->visible_;
}

RTL_DEFINE_CLASS(TConnectDialogOption, TPersistent, nullptr,
                 StoredWhen(StrProp(u"Caption", &Self::Caption, &Self::SetCaption),
                            [](const TObject* o) {
                              // Under a language set the caption can be rebuilt from LabelSet, so
                              // it is stored only for lsCustom or when no owner could supply it.
                              const auto* option = static_cast<const TConnectDialogOption*>(o);
                              return !option->Owner() || option->Owner()->LabelSet() == lsCustom;
                            }),
                 StoredWhen(NoDefault(IntProp(u"Order", &Self::Order, &Self::SetOrder)),
                            [](const TObject* o) { return static_cast<const TConnectDialogOption*>(o)->OrderStored(); }),
                 StoredWhen(NoDefault(BoolProp(u"Visible", &Self::Visible, &Self::SetVisible)), [](const TObject* o) {
                   return static_cast<const TConnectDialogOption*>(o)->VisibleStored();
                 }))

// ---------------------------------------------------------------- dialog

TCustomConnectDialog::TCustomConnectDialog(TComponent* owner)
    : TComponent(owner),
      server_(std::make_unique<TConnectDialogOption>(this, okServer, 2, true)),
      userName_(std::make_unique<TConnectDialogOption>(this, okUserName, 0, true)),
      password_(std::make_unique<TConnectDialogOption>(this, okPassword, 1, true)) {
  // During construction this runs the version of this class even if a derived class overrides it,
  // so options added by a derived class get no captions here.
  SetLabelSet(lsEnglish);
}

TCustomConnectDialog::~TCustomConnectDialog() { SetConnection(nullptr); }

void TCustomConnectDialog::SetConnection(TCustomYKConnection* connection) {
  if (connection_ == connection) return;
  TCustomYKConnection* old = connection_;
  connection_ = connection;
  // The free notification links the two while either refers to the other.
  if (old && old->ConnectDialog() != this) RemoveFreeNotification(old);
  if (connection_) FreeNotification(connection_);
}

void TCustomConnectDialog::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  // The connection is not owned. Clearing the pointer when it goes away makes a later Execute
  // report a missing connection instead of using a dead object.
  if (operation == opRemove && component == connection_) connection_ = nullptr;
}

// Only the set's name changes, not the other texts: altering one of the six captions of a German
// dialog leaves five German ones under lsCustom.
void TCustomConnectDialog::CaptionChanged() {
  if (!ApplyingLabels()) labelSet_ = lsCustom;
}

void TCustomConnectDialog::SetCaption(const String& value) {
  caption_ = value;
  CaptionChanged();
}

void TCustomConnectDialog::SetConnectButton(const String& value) {
  connectButton_ = value;
  CaptionChanged();
}

void TCustomConnectDialog::SetCancelButton(const String& value) {
  cancelButton_ = value;
  CaptionChanged();
}

void TCustomConnectDialog::SetLabelSet(TLabelSet value) {
  // Must come before the GetString calls below, which pick the table by labelSet_.
  labelSet_ = value;
  if (value == lsCustom) return;
  // Without this guard the first setter would switch labelSet_ to lsCustom and the remaining
  // GetString calls would return English: lsFrench would give "Connexion" followed by "Username".
  TApplyingLabels applying(*this);
  SetCaption(GetString(ctCaption));
  userName_->SetCaption(GetString(ctUserName));
  password_->SetCaption(GetString(ctPassword));
  server_->SetCaption(GetString(ctServer));
  SetConnectButton(GetString(ctConnectButton));
  SetCancelButton(GetString(ctCancelButton));
}

String TCustomConnectDialog::LabelText(TLabelSet set, int index) {
  if (index < 0 || index >= kLabelTexts) return String();
  return TextsOf(set)[static_cast<size_t>(index)];
}

String TCustomConnectDialog::GetString(int index) const { return LabelText(labelSet_, index); }

void TCustomConnectDialog::GetOptions(std::vector<TConnectDialogOption*>& options, bool ordered) {
  // The base options are added only to an empty list, so a derived dialog that fills it must
  // include them itself. The pointers remain owned by the dialog.
  if (options.empty()) options = {userName_.get(), password_.get(), server_.get()};
  if (ordered)
    std::stable_sort(options.begin(), options.end(),
                     [](const TConnectDialogOption* a, const TConnectDialogOption* b) { return a->Order() < b->Order(); });
}

void TCustomConnectDialog::GetServerList(TStrings& list) { list.Clear(); }

String TCustomConnectDialog::GetKeyPath() const { return u"\\SOFTWARE\\Quarrix\\"; }
String TCustomConnectDialog::GetServerStoreName() const { return u"Server"; }
// "Connect" is appended without a separator, so an override of GetKeyPath has to end in a
// backslash.
String TCustomConnectDialog::RegistryKey() const { return GetKeyPath() + u"Connect"; }

void TCustomConnectDialog::SaveInfoToRegistry(TRegistry& registry) {
  if (server_->Visible())
    registry.WriteString(GetServerStoreName(), connection_->Server());
  else
    registry.DeleteValue(GetServerStoreName());
  if (userName_->Visible())
    registry.WriteString(kUserNameValue, connection_->Username());
  else
    registry.DeleteValue(kUserNameValue);
  registry.DeleteValue(kPasswordValue);
}

void TCustomConnectDialog::LoadInfoFromRegistry(TRegistry& registry) {
  // The type is checked before reading, so a value that is not a string leaves the connection's
  // own setting in place.
  const auto stored = [&registry](const String& name) { return registry.GetDataType(name) == rdString; };
  if (server_->Visible() && stored(GetServerStoreName())) connection_->SetServer(registry.ReadString(GetServerStoreName()));
  if (userName_->Visible() && stored(kUserNameValue)) connection_->SetUsername(registry.ReadString(kUserNameValue));
}

int TCustomConnectDialog::ShowForm() {
  // A DialogClass name takes precedence over the class a derived dialog supplies.
  const TClassInfo* formClass = dialogClass_.empty() ? DefDialogClass() : &FindClass(dialogClass_);
  if (!formClass || !formClass->IsComponentClass())
    throw EInvalidOperation(u"The connect dialog " + Name() + u" has no form class");
  // Created without an owner and held here, so the form is destroyed on every way out, exceptions
  // included.
  std::unique_ptr<TComponent> form(formClass->CreateComponent(nullptr));
  auto* modal = dynamic_cast<IConnectDialogForm*>(form.get());
  if (!modal) throw EInvalidOperation(u"Class " + formClass->ClassName() + u" is not a connect form");
  // The concrete form class is unknown here, so the dialog is handed over through the published
  // property, before ShowModal so that the form can use it while running.
  const TPropInfo& dialogProp = GetPropInfo(form.get(), u"ConnectDialog");
  if (!dialogProp.SetObj) throw EPropertyError(u"Property ConnectDialog of " + formClass->ClassName() + u" is read-only");
  dialogProp.SetObj(form.get(), this);
  return modal->ShowModal();
}

bool TCustomConnectDialog::Execute() {
  if (!connection_) DatabaseError(SConnectionNotDefined);
  TCustomYKConnection& c = *connection_;
  // Copies, not references: loading from the registry already overwrites the connection's values
  // before the form appears.
  const String server = c.Server(), username = c.Username(), password = c.Password();
  const auto restore = [&] {
    c.SetServer(server);
    c.SetUsername(username);
    c.SetPassword(password);
  };
  bool done = false;
  try {
    if (storeLogInfo_) {
      TRegistry registry;
      if (registry.OpenKeyReadOnly(RegistryKey())) LoadInfoFromRegistry(registry);
    }
    // Any result other than kConnectFormOk counts as cancelled.
    done = ShowForm() == kConnectFormOk;
  } catch (...) {
    restore();
    throw;
  }
  if (!done) {
    restore();
    return false;
  }
  // Outside the try block: an exception while saving reaches the caller without undoing the
  // accepted values, and a key that cannot be opened still gives true.
  if (storeLogInfo_) {
    TRegistry registry;
    if (registry.OpenKey(RegistryKey(), true)) SaveInfoToRegistry(registry);
  }
  return true;
}

void TCustomConnectDialog::DefineProperties(TFiler& filer) {
  TComponent::DefineProperties(filer);
  // The option pointer is captured by value because the returned reader outlives this call.
  // Reading goes through SetCaption, so an old label also turns the set into lsCustom.
  const auto legacyCaption = [](TConnectDialogOption* option) {
    return [option](TReader& reader) { option->SetCaption(reader.ReadString()); };
  };
  filer.DefineProperty(u"UsernameLabel", legacyCaption(userName_.get()), nullptr, false);
  filer.DefineProperty(u"PasswordLabel", legacyCaption(password_.get()), nullptr, false);
  filer.DefineProperty(u"ServerLabel", legacyCaption(server_.get()), nullptr, false);
}

// The defaults 3, lsEnglish and true repeat the members' initial values and must change together
// with them, or a property left out of a form file would load with a different value.
RTL_DEFINE_CLASS(TCustomConnectDialog, TComponent, nullptr,
                 IntProp(u"Retries", &Self::Retries, &Self::SetRetries, 3),
                 BoolProp(u"SavePassword", &Self::SavePassword, &Self::SetSavePassword),
                 StrProp(u"DialogClass", &Self::DialogClass, &Self::SetDialogClass),
                 StrProp(u"Caption", &Self::Caption, &Self::SetCaption),
                 StrProp(u"ConnectButton", &Self::ConnectButton, &Self::SetConnectButton),
                 StrProp(u"CancelButton", &Self::CancelButton, &Self::SetCancelButton),
                 ObjectProp(u"Server", &Self::Server), ObjectProp(u"UserName", &Self::UserName),
                 ObjectProp(u"Password", &Self::Password),
                 EnumProp(u"LabelSet", TLabelSetInfo(), &Self::LabelSet, &Self::SetLabelSet, lsEnglish),
                 BoolProp(u"StoreLogInfo", &Self::StoreLogInfo, &Self::SetStoreLogInfo, true))

// The base framework's connect dialog: the component a connection shows when it needs
// login values. It owns the Server, UserName and Password options (kind, order in the
// form, visibility, caption), the label sets that give the captions in one language, the
// registry persistence of the last values, the server-list plumbing and the modal run of
// its form. A product derives from it, adds options and names the form class. Stands in
// for the connect-dialog part of the framework's component unit.
#pragma once

#include <memory>
#include <vector>

#include "rtl/RtlStrings.h"
#include "rtl/RtlTypInfo.h"

class TCustomConnectDialog;
class TCustomYKConnection;
class TRegistry;

extern const String SConnectionNotDefined;

// What an option stands for.
enum TConnectDialogOptionKind : int {
  okServer = 0,
  okUserName = 1,
  okPassword = 2,
  okDatabase = 3,
  okPort = 4,
  okReserved = 5,  // no option of this kind is made
  okAuthentication = 6,
};

// The languages of the captions. lsCustom keeps whatever captions were set.
enum TLabelSet : int { lsCustom, lsEnglish, lsFrench, lsGerman, lsItalian, lsPortuguese, lsSpanish };
const TEnumInfo& TLabelSetInfo();

// The numbers of the label texts a label set holds (GetString).
enum TConnectDialogText : int {
  ctCaption = 0,
  ctUserName = 1,
  ctPassword = 2,
  ctServer = 3,
  ctConnectButton = 4,
  ctCancelButton = 5,
  ctDatabase = 6,
  ctPort = 7,
};

// The modal results the dialog reads from its form.
inline constexpr int kConnectFormOk = 1;
inline constexpr int kConnectFormCancel = 2;

// What the dialog needs of its form besides the published ConnectDialog property (which
// the dialog sets before the form is shown): the modal run.
class IConnectDialogForm {
 public:
  virtual int ShowModal() = 0;

 protected:
  ~IConnectDialogForm() = default;
};

// One line of the form: its kind, its position among the others (Order), whether it is
// shown and its caption. Setting the caption from outside a label set makes the dialog's
// label set lsCustom.
class TConnectDialogOption : public TPersistent {
  RTL_PUBLISHED(TConnectDialogOption)
 public:
  TConnectDialogOption(TCustomConnectDialog* owner, TConnectDialogOptionKind kind, int order, bool visible);

  TConnectDialogOptionKind Kind() const { return kind_; }
  int Order() const { return order_; }
  void SetOrder(int value) { order_ = value; }
  bool Visible() const { return visible_; }
  void SetVisible(bool value) { visible_ = value; }
  const String& Caption() const { return caption_; }
  void SetCaption(const String& value);
  TCustomConnectDialog* Owner() const { return owner_; }
  // Caption, Order and Visible of another option.
  void Assign(const TPersistent* source) override;

  // The option as it is now counts as how it was made.
  void MakeDefault() {
    defaultOrder_ = order_;
    defaultVisible_ = visible_;
  }
  // For the form stream: what differs from how the option was made.
  bool OrderStored() const { return order_ != defaultOrder_; }
  bool VisibleStored() const { return visible_ != defaultVisible_; }

 private:
  TCustomConnectDialog* owner_;
  TConnectDialogOptionKind kind_;
  int order_;
  int defaultOrder_;
  bool visible_;
  bool defaultVisible_;
  String caption_;
};

class TCustomConnectDialog : public TComponent {
  RTL_PUBLISHED(TCustomConnectDialog)
 public:
  explicit TCustomConnectDialog(TComponent* owner = nullptr);
  ~TCustomConnectDialog() override;

  // The connection the dialog logs in; set by the connection that shows it.
  TCustomYKConnection* Connection() const { return connection_; }
  void SetConnection(TCustomYKConnection* connection);

  // Connect attempts the form allows before it gives up with Cancel.
  uint16_t Retries() const { return retries_; }
  void SetRetries(uint16_t value) { retries_ = value; }
  // Kept for form files. Passwords are never written to the registry.
  bool SavePassword() const { return savePassword_; }
  void SetSavePassword(bool value) { savePassword_ = value; }
  // The registered class name of the form to show in place of DefDialogClass.
  const String& DialogClass() const { return dialogClass_; }
  void SetDialogClass(const String& value) { dialogClass_ = value; }
  const String& Caption() const { return caption_; }
  void SetCaption(const String& value);
  const String& ConnectButton() const { return connectButton_; }
  void SetConnectButton(const String& value);
  const String& CancelButton() const { return cancelButton_; }
  void SetCancelButton(const String& value);
  TConnectDialogOption* Server() const { return server_.get(); }
  void SetServerOption(const TConnectDialogOption& value) { server_->Assign(&value); }
  TConnectDialogOption* UserName() const { return userName_.get(); }
  void SetUserNameOption(const TConnectDialogOption& value) { userName_->Assign(&value); }
  TConnectDialogOption* Password() const { return password_.get(); }
  void SetPasswordOption(const TConnectDialogOption& value) { password_->Assign(&value); }
  TLabelSet LabelSet() const { return labelSet_; }
  // Any set but lsCustom puts its texts into the captions and buttons.
  virtual void SetLabelSet(TLabelSet value);
  // Whether Execute reads the last values from the registry and writes them back after
  // a login.
  bool StoreLogInfo() const { return storeLogInfo_; }
  void SetStoreLogInfo(bool value) { storeLogInfo_ = value; }

  // Label text Index of the current label set (lsCustom: the English one); "" for an
  // index no set has.
  String GetString(int index) const;
  static String LabelText(TLabelSet set, int index);

  // The options the form lays out: Options as a derived dialog filled it, the base's
  // three (UserName, Password, Server) when it is empty; by Order when Ordered (stable).
  virtual void GetOptions(std::vector<TConnectDialogOption*>& options, bool ordered = true);

  // Reads the last values (when StoreLogInfo), shows the form modally and, after a
  // login, writes the values back. False when the form was cancelled; then, as on an
  // exception, the connection gets back the Server, Username and Password it had.
  // No connection: the database error SConnectionNotDefined.
  virtual bool Execute();

  // The servers the form offers; the base has none.
  virtual void GetServerList(TStrings& list);

  // The registry key (below HKEY_CURRENT_USER) the last values live in, and the value
  // name of the server.
  virtual String GetKeyPath() const;
  virtual String GetServerStoreName() const;
  // The key Execute opens: GetKeyPath followed by "Connect".
  String RegistryKey() const;
  // The base's values: the server under GetServerStoreName and "Username", each written
  // while its option is visible and deleted otherwise; "Password" is deleted (one that an
  // older version left behind). Loading takes the values of visible options that exist
  // as strings and never a password.
  virtual void SaveInfoToRegistry(TRegistry& registry);
  virtual void LoadInfoFromRegistry(TRegistry& registry);

  // Older form files carry the captions as "UsernameLabel", "PasswordLabel" and
  // "ServerLabel": they are read into the options and never written again.
  void DefineProperties(TFiler& filer) override;

  // While a label set is applied: caption changes keep the label set.
  bool ApplyingLabels() const { return applyingLabels_ > 0; }

 protected:
  // The form class shown when DialogClass is empty (a component class whose instances
  // are IConnectDialogForm and publish ConnectDialog); nullptr in the base.
  virtual const TClassInfo* DefDialogClass() const { return nullptr; }
  void Notification(TComponent* component, TOperation operation) override;

  // Raises the label-applying flag for a scope (lowered also on failure).
  class TApplyingLabels {
   public:
    explicit TApplyingLabels(TCustomConnectDialog& d) : d_(d) { ++d_.applyingLabels_; }
    ~TApplyingLabels() { --d_.applyingLabels_; }
    TApplyingLabels(const TApplyingLabels&) = delete;
    TApplyingLabels& operator=(const TApplyingLabels&) = delete;

   private:
    TCustomConnectDialog& d_;
  };

 private:
  friend class TConnectDialogOption;
  void CaptionChanged();
  int ShowForm();

  TCustomYKConnection* connection_ = nullptr;
  uint16_t retries_ = 3;
  bool savePassword_ = false;
  String dialogClass_;
  String caption_, connectButton_, cancelButton_;
  std::unique_ptr<TConnectDialogOption> server_, userName_, password_;
  TLabelSet labelSet_ = lsEnglish;
  bool storeLogInfo_ = true;
  int applyingLabels_ = 0;
};

// Makes a dialog of a class for a connection (the connection's default-dialog hook).
using TConnectDialogClass = std::unique_ptr<TCustomConnectDialog> (*)(TComponent* owner);

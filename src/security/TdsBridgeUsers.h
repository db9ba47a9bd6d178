// User accounts: named accounts with a password (text and SHA-1 hash), an
// optional public key, authentication kinds and channel permissions, held in
// a store's user list and encoded as user records.
#pragma once

#include <memory>

#include "security/TdsBridge.h"

enum TQsSSHChannelPermission : uint8_t { cpPermission0, cpPermission1, cpPermission2, cpPermission3 };
using TQsSSHChannelPermissions = TQsSet<TQsSSHChannelPermission>;
enum TQsUserAuthentication : uint8_t { uaPublicKey, uaMethod1, uaMethod2 };
using TQsUserAuthentications = TQsSet<TQsUserAuthentication>;

// The key of an SSH public-key blob ("ssh-rsa", "ssh-dss", "ecdsa-sha2-*",
// "ssh-ed25519").
void ReadSSHPublicBlob(TQsAsymmetricKey& key, const TBytes& blob);

class TQsUserAccount;
inline constexpr char16_t kUserListKind[] = u"usr";
class TQsUserAccountList : public TQsTypedStoreItemList<TQsUserAccount, kUserListKind> {
 public:
  using TQsTypedStoreItemList::TQsTypedStoreItemList;
};

class TQsUserAccount : public TQsStoreItem, public IQsKeyUser {
 public:
  static constexpr std::u16string_view StaticClassName() { return u"TQsUserAccount"; }
  static constexpr TQsSSHChannelPermissions kAllPermissions{cpPermission0, cpPermission1, cpPermission2,
                                                            cpPermission3};
  explicit TQsUserAccount(TQsUserAccountList* list = nullptr);
  ~TQsUserAccount() override;

  TQsStoreItemClass ItemClass() const override { return TQsStoreItemClass::Of<TQsUserAccount>(); }
  // Renames, then the account is ready (a name is all it needs) and saved.
  void SetName(const String& name) override;
  // Same name, letter case counting.
  bool Equals(const TQsStoreItem* other) const override;

  const String& Attribute1() const { return attribute1_; }
  void SetAttribute1(const String& value) { Set(attribute1_, value); }
  const String& Attribute2() const { return attribute2_; }
  void SetAttribute2(const String& value) { Set(attribute2_, value); }
  const String& ExtData() const { return extData_; }
  void SetExtData(const String& value) { Set(extData_, value); }
  TQsSSHChannelPermissions SSHChannelPermissions() const { return permissions_; }
  void SetSSHChannelPermissions(TQsSSHChannelPermissions value) { Set(permissions_, value); }
  TQsUserAuthentications Authentications() const { return authentications_; }
  // A key exists exactly while uaPublicKey is set.
  void SetAuthentications(TQsUserAuthentications value);
  const String& Password() const { return password_; }
  // Wipes the old text and hash; the hash is the lowercase hex SHA-1 of the
  // UTF-8 bytes (unsalted, as the record format has it).
  void SetPassword(const String& value);
  const String& PasswordHash() const { return passwordHash_; }
  TQsAsymmetricKey* Key() const { return key_.get(); }
  // seKeyAuthNotSupported without uaPublicKey.
  void SetKey(const TQsAsymmetricKey* value);
  TQsUserAccountList* UserList() const { return static_cast<TQsUserAccountList*>(List()); }

  // The user record (version 4); the password text only when encrypted and
  // the store keeps user passwords.
  TBytes BuildRecord(bool encrypted);
  // Versions 1 to 4; the name must be this account's (seWrongDataFormat).
  void ReadRecord(const TBytes& bytes);
  // Kind, private flag and the SSH public-key blob (public keys only here).
  TBytes GetKeyBlob();
  void SetKeyBlob(const TBytes& bytes);

  void KeyChanged(TQsAsymmetricKey&) override { SaveChanges(); }
  bool PinsKeyStorage() const override { return false; }

 protected:
  void AssignItem(const TQsStoreItem* source) override;
  void ClearData() override {}

 private:
  template <class T>
  void Set(T& field, const T& value) {
    if (field == value) return;
    field = value;
    SaveChanges();
  }
  void AlignKey();
  String attribute1_, attribute2_, extData_;
  TQsSSHChannelPermissions permissions_ = kAllPermissions;
  TQsUserAuthentications authentications_;
  String password_, passwordHash_;
  std::unique_ptr<TQsAsymmetricKey> key_;
};

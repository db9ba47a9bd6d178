// The keychain store: keys and certificates in a macOS keychain, reached
// through the Security framework bound by name (TdsCryptoAPIIntf.h). No users
// and no CRLs; keys and certificates cannot be deleted or renamed.
#pragma once

#include "security/TdsBridge.h"
#include "security/TdsBridgeCertificates.h"
#include "security/TdsCryptoAPIIntf.h"

class TQsCryptoAPIStorage : public TQsKeyStore {
 public:
  explicit TQsCryptoAPIStorage(TComponent* owner = nullptr);
  ~TQsCryptoAPIStorage() override;

  // seCryptoAPIStorageNotSupportUsers / seCryptoAPIStorageNotSupportCRLs.
  TQsUserAccountList* Users() override;
  TQsRevocationListCollection* CRLs() override;
  // The lists go, and the keychain is closed until its next use.
  void Invalidate() override;
  // Read-only flag and keychain path.
  void AssignTo(TPersistent* dest) const override;

  // Empty: the user's default keychain, whose path it becomes on first use.
  const String& KeychainPath() const { return keychainPath_; }
  void SetKeychainPath(const String& value);
  // The open keychain, opened first when there is none.
  SecKeychainRef Keychain();

  // Nothing for 0; otherwise EQsError seCSPError with the framework's text
  // for the status (its decimal value when the framework has no text).
  static void CheckSecStatus(OSStatus status);

  TQsCertificate* FindCertificateBySubject(const TQsDistinguishedName*) { return nullptr; }
  // The certificate checked against the first keychain certificate labelled
  // with its issuer's name whose subject is its issuer: csValid, or the
  // highest status found; csUntrustedRoot without one (seInvalidInputArgs
  // for nil).
  TQsCertificateStatus CheckCertificateByIssuer(TQsCertificate* certificate);
  // The key data of a keychain certificate: its identity's private key when
  // the keychain has one, else its public key.
  void CertificateKeyData(SecCertificateRef certificate, TBytes& data, TQsKeyBlobFormat& format,
                          TQsAsymmetricAlgorithm& algorithm, bool& isPublic);

 protected:
  void LoadItem(TQsStoreItem* item) override;
  void SaveItem(TQsStoreItem* item) override;
  // Deleting and renaming are not supported (seInternalError).
  void DeleteItem(TQsStoreItem* item) override;
  void RenameItem(TQsStoreItem* item, const String& newName, bool mustExist) override;
  void GetNames(const TQsStoreItemClass& itemClass, TQsStoredNames& names) override;
  // Clears Keys (which fails on the first key) and invalidates.
  void DeleteAll() override;

 private:
  void OpenKeychain();
  void CloseKeychain();
  String keychainPath_;
  SecKeychainRef keychain_ = nullptr;
};

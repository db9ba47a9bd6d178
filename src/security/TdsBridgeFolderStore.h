// The folder key store: one file per item in one folder, named after the
// item and the extension of its kind; keys and users encrypted with the store
// password (keys as encrypted PKCS#8, users as "QVE2" records). Also the
// process-wide stores: the read-only system root store over the certificate
// folder and the read-only default key store in the user's home folder.
#pragma once

#include "security/TdsBridge.h"

// The process's current directory when the library was loaded; folder
// stores resolve paths that begin with "." against it.
const String& StartDirectory();

class TQsFolderKeyStore : public TQsKeyStore {
 public:
  explicit TQsFolderKeyStore(TComponent* owner = nullptr);

  const String& Password() const { return password_; }
  void SetPassword(const String& value) { password_ = value; }
  TQsSymmetricAlgorithm Algorithm() const { return algorithm_; }
  void SetAlgorithm(TQsSymmetricAlgorithm value) { algorithm_ = value; }
  // The five path properties: trimmed; a change invalidates the lists.
  const String& Path() const { return path_; }
  void SetPath(const String& value) { SetPathProperty(path_, value); }
  const String& KeyExt() const { return keyExt_; }
  void SetKeyExt(const String& value) { SetPathProperty(keyExt_, value); }
  const String& UserExt() const { return userExt_; }
  void SetUserExt(const String& value) { SetPathProperty(userExt_, value); }
  const String& CertificateExt() const { return certificateExt_; }
  void SetCertificateExt(const String& value) { SetPathProperty(certificateExt_, value); }
  const String& CRLExt() const { return crlExt_; }
  void SetCRLExt(const String& value) { SetPathProperty(crlExt_, value); }
  // Another folder store takes read-only flag, algorithm, password and paths.
  void AssignTo(TPersistent* dest) const override;

  // Path, a leading "." resolved against StartDirectory.
  String FullPath() const;
  String ExtensionOf(const TQsStoreItemClass& itemClass) const;
  // The item's file. Names that could leave the folder ("", ".", "..", or
  // holding "/", "\" or NUL) are refused. CreateFolder makes the folder.
  String FileNameOf(const TQsStoreItem* item, bool createFolder) const;
  // Rewrites every stored key and user under the new password.
  void ChangePassword(const String& newPassword);

 protected:
  void LoadItem(TQsStoreItem* item) override;
  void SaveItem(TQsStoreItem* item) override;
  void DeleteItem(TQsStoreItem* item) override;
  void RenameItem(TQsStoreItem* item, const String& newName, bool mustExist) override;
  void GetNames(const TQsStoreItemClass& itemClass, TQsStoredNames& names) override;
  void DeleteAll() override;
  // The file-name part after the item's name ("." and the extension).
  virtual String FileSuffix(const TQsStoreItemClass& itemClass) const;
  // Whether a folder entry's file name is an item of the class; Name: its item
  // name.
  virtual bool MatchFileName(const TQsStoreItemClass& itemClass, const String& fileName, String& name) const;

 private:
  void SetPathProperty(String& field, const String& value);
  String password_;
  TQsSymmetricAlgorithm algorithm_ = sa3DES_CBC;
  String path_ = u".", keyExt_ = u"key", userExt_ = u"usr", certificateExt_ = u"crt", crlExt_ = u"crl";
};

// The trusted roots of a certificate folder laid out as c_rehash and
// update-ca-certificates do: one file per root named "<subject hash>.<n>",
// every n read (roots whose subjects share a hash). Read-only.
class TQsRootFolderStore : public TQsFolderKeyStore {
 public:
  explicit TQsRootFolderStore(const String& path, TComponent* owner = nullptr);

 protected:
  String FileSuffix(const TQsStoreItemClass& itemClass) const override;
  bool MatchFileName(const TQsStoreItemClass& itemClass, const String& fileName, String& name) const override;
};

// The process-wide root store on "/etc/ssl/certs", made on first use from
// any thread. Its certificates are loaded once and stay until the process
// ends; callers look roots up with Certificates()->FindAllBySubject and must
// not change the store's properties.
TQsKeyStore* SystemRootStore();
// The process-wide read-only folder store in "<home>/CRL", made on first use.
TQsFolderKeyStore* DefaultKeyStore();

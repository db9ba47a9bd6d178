// The folder key store, the store records and the process-wide stores.
#include "security/TdsBridgeFolderStore.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/KXBase64.h"
#include "base/KXHash.h"
#include "security/TdsAlgorithmSupport.h"
#include "security/TdsBridgeCertificates.h"
#include "security/TdsBridgeUsers.h"

namespace fs = std::filesystem;

namespace {

// Keeps keys, user accounts, certificates and revocation lists as one file per item in a folder,
// with the item name as file name and the item class as suffix. Saving turns an item into text in
// memory and then writes the file; loading reads the whole file and lets its content choose the
// parser. The folder's password_ and algorithm_ feed both directions, which is why ChangePassword
// has to rewrite files. Two process-wide stores, one for the system root certificates and one
// under the home folder, are made on first use.
constexpr const char16_t* kUnit = u"TdsBridgeFolderStore";
constexpr size_t kDigestSize = 20;

fs::path ToPath(const String& s) { return fs::path(StringToUtf8(s)); }
String FromPath(const fs::path& p) { return Utf8ToString(p.string()); }

// An empty folder stays empty, so the file name that follows is relative to the current directory
// and not to "/".
String WithSeparator(const String& folder) { return folder.empty() || folder.back() == u'/' ? folder : folder + u"/"; }

[[noreturn]] void RaiseOSError(const std::error_code& ec) { throw Exception(Utf8ToString(ec.message())); }

// Item names become file names: nothing that leaves the folder or cuts the
// name.
void CheckItemName(const String& name) {
  if (name.empty()) throw EQsError(seNullName);
  // The length 3 is given because the set ends in a NUL character, which would otherwise be taken
  // for the end of the literal.
  if (name == u"." || name == u".." || name.find_first_of(std::u16string_view(u"/\\\0", 3)) != String::npos)
    throw EQsError(u"Invalid object name \"%s\"", {name}, seInvalidInputArgs);
}

// Changes ASCII letters only; other characters are left as they are.
String LowerCase(String s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}

TBytes Sha1(const TBytes& bytes, size_t count) { return THash_SHA1().ComputeHash(bytes, 0, count); }

TBytes PasswordBytes(const String& password) {
  const std::string utf8 = StringToUtf8(password);
  return TBytes(utf8.begin(), utf8.end());
}

// The record payload ciphered in place. CBC runs over the whole blocks; the
// bytes after them are XORed with the encryption of the last cipher block
// (the IV when there is none), so the payload keeps its length.
void CipherPayload(TQsSymmetricAlgorithm algorithm, const String& password, TBytes& payload, size_t count,
                   bool encrypt) {
  std::unique_ptr<TSymmetricAlgorithm> cipher = TQsKeyStore::StoreRecordCipher(algorithm, password);
  // Modes other than CBC take the full length in one pass and need no handling of a tail.
  if (cipher->Mode() != cmCBC) {
    (encrypt ? cipher->Encryptor() : cipher->Decryptor()).TransformBlock(payload, 0, count);
    return;
  }
  // With 16-byte blocks and a count of 37, whole is 32 and 5 bytes are left for the XOR step.
  const size_t block = cipher->BlockSize(), whole = count - count % block;
  TBytes last(block, 0);
  auto takeLast = [&] {
    if (whole)
      std::copy(payload.begin() + static_cast<ptrdiff_t>(whole - block),
                payload.begin() + static_cast<ptrdiff_t>(whole), last.begin());
  };
  // The last cipher block is needed in both directions. When deciphering it must be saved before
  // the pass below overwrites it; when enciphering it exists only after that pass.
  if (!encrypt) takeLast();
  if (whole) (encrypt ? cipher->Encryptor() : cipher->Decryptor()).TransformBlock(payload, 0, whole);
  if (encrypt) takeLast();
  if (whole == count) return;
  // A single block is to be enciphered on its own, without chaining from the CBC pass.
  cipher->SetMode(cmECB);
  cipher->EncodeBuffer(last.data(), last.data(), block);
  // XOR undoes itself, so this loop serves both directions, provided last holds the same cipher
  // block each time.
  for (size_t i = whole; i < count; ++i) payload[i] ^= last[i - whole];
  WipeBytes(last);
}

// Accepts QVP1, QVP2, QVE1 and QVE2. The third character is E for a ciphered payload, the fourth
// is the version, which decides what the digest covers.
bool IsRecordMagic(const TBytes& bytes) {
  if (bytes.size() < 4 || bytes[0] != 'Q' || bytes[1] != 'V') return false;
  return (bytes[2] == 'P' || bytes[2] == 'E') && (bytes[3] == '1' || bytes[3] == '2');
}

// A key file that is not a store record: PEM (PKCS#8 plain or encrypted,
// SubjectPublicKeyInfo, the traditional unencrypted forms) or DER.
void ImportKeyFile(TQsAsymmetricKey& key, const TBytes& bytes, const String& password) {
  const String text(bytes.begin(), bytes.end());  // one character per byte
  using TImport = void (*)(TQsAsymmetricKey&, const TBytes&, const String&);
  // The functions capture nothing and so convert to plain function pointers, which lets the table
  // be built once.
  static const struct {
    std::u16string_view Label;
    TImport Import;
  } kFormats[] = {
      {u"ENCRYPTED PRIVATE KEY",
       [](TQsAsymmetricKey& k, const TBytes& d, const String& p) { k.ImportEncryptedPKCS8(d, p); }},
      {u"PRIVATE KEY", [](TQsAsymmetricKey& k, const TBytes& d, const String&) { k.ImportPKCS8(d); }},
      {u"PUBLIC KEY", [](TQsAsymmetricKey& k, const TBytes& d, const String&) { k.ImportAlgorithmDER(d, aaEC, true); }},
      {u"RSA PRIVATE KEY",
       [](TQsAsymmetricKey& k, const TBytes& d, const String&) { k.ImportAlgorithmDER(d, aaRSA, false); }},
      {u"DSA PRIVATE KEY",
       [](TQsAsymmetricKey& k, const TBytes& d, const String&) { k.ImportAlgorithmDER(d, aaDSA, false); }},
      {u"EC PRIVATE KEY",
       [](TQsAsymmetricKey& k, const TBytes& d, const String&) { k.ImportAlgorithmDER(d, aaEC, false); }},
  };
  for (const auto& format : kFormats) {
    // An empty body means there is no such block and the next label is tried; the first label that
    // yields a body decides, and its errors are not followed by other attempts.
    const String body = TQsSignedItem::ExtractPEMBody(text, format.Label);
    if (body.empty()) continue;
    TBytes der = TBase64::Decode(body);
    format.Import(key, der, password);
    WipeBytes(der);
    key.CheckNotBroken();
    return;
  }
  // Without a PEM block the bytes are taken as DER: plain PKCS#8, then encrypted PKCS#8, then
  // whatever DetectDER recognises, each only while the key is not ready.
  key.ImportPKCS8(bytes);
  if (!key.Ready()) key.ImportEncryptedPKCS8(bytes, password);
  TQsAsymmetricAlgorithm algorithm;
  bool isPublic;
  if (!key.Ready() && TQsAsymmetricKey::DetectDER(bytes, algorithm, isPublic))
    key.ImportAlgorithmDER(bytes, algorithm, isPublic);
  key.CheckNotBroken();
}

// Payload of a key record: 1, a private flag, the SSH public-key blob.
void ReadKeyPayload(TQsAsymmetricKey& key, const TBytes& payload) {
  if (payload.size() < 2 || payload[0] != 1) throw EQsError(seWrongDataFormat);
  // The private form carries the SSH2 private-key blob, which these records
  // never hold when written here (private keys go out as encrypted PKCS#8).
  if (payload[1] != 0) throw EQsError(seBrokenKey);
  // The blob starts after the two leading bytes, the version and the private flag.
  ReadSSHPublicBlob(key, TBytes(payload.begin() + 2, payload.end()));
  key.CheckNotBroken();
}

void WriteRecord(std::ostream& stream, TBytes payload, TQsSymmetricAlgorithm algorithm, const String& password) {
  TBytes body = payload;
  // The digest is taken over the plain payload and appended after ciphering, so it stands
  // unciphered at the end. A reader has to decipher first and can then tell a wrong password.
  const TBytes digest = Sha1(payload, payload.size());
  if (!password.empty()) CipherPayload(algorithm, password, body, body.size(), true);
  body.insert(body.end(), digest.begin(), digest.end());
  const String text = String(password.empty() ? u"QVP2" : u"QVE2") + TBase64::EncodeToString(body);
  // The four magic characters count towards the first line, which therefore holds 60 characters of
  // base64.
  for (size_t i = 0; i < text.size(); i += 64) TQsStreamLines::WriteLine(stream, text.substr(i, 64));
  // The payload came by value, so this clears the local copy and not the caller's data.
  WipeBytes(payload);
}

// The payload of a "QV.." record, checked and, with a password, deciphered.
TBytes ReadRecordPayload(const TBytes& bytes, TQsSymmetricAlgorithm algorithm, const String& password) {
  // Skips the four magic characters; the caller must have checked them with IsRecordMagic.
  TBytes body = TBase64::Decode(TBytes(bytes.begin() + 4, bytes.end()));
  // The shortest accepted body is 25 bytes: 5 of payload and 20 of digest.
  if (body.size() <= kDigestSize + 4) throw EQsError(seWrongDataFormat);
  const size_t n = body.size() - kDigestSize;
  const bool version2 = bytes[3] == '2';
  auto digestMatches = [&] { return Sha1(body, n) == TBytes(body.begin() + static_cast<ptrdiff_t>(n), body.end()); };
  // In version 1 the digest covers the bytes as stored, so it is compared before deciphering and
  // says nothing about the password.
  if (!version2 && !digestMatches()) throw EQsError(seWrongDataFormat);
  // A record marked P is left as it is even when a password is set. A ciphered version 2 record
  // read without a password stays ciphered and fails the digest check below.
  if (!password.empty() && bytes[2] == 'E') CipherPayload(algorithm, password, body, n, false);
  if (version2 && !digestMatches()) {
    // After a wrong password or damage the deciphered bytes are wiped before the error goes out.
    WipeBytes(body);
    throw EQsError(seWrongDataFormat);
  }
  body.resize(n);
  return body;
}

// Clears the Loading flag on every way out.
class TLoadingScope {
 public:
  explicit TLoadingScope(TQsStoreItem& item) : item_(item) { item_.SetLoading(true); }
  ~TLoadingScope() { item_.SetLoading(false); }
  TLoadingScope(const TLoadingScope&) = delete;
  TLoadingScope& operator=(const TLoadingScope&) = delete;

 private:
  // A reference, so the item must outlive the scope object.
  TQsStoreItem& item_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Records

std::unique_ptr<TSymmetricAlgorithm> TQsKeyStore::StoreRecordCipher(TQsSymmetricAlgorithm algorithm,
                                                                    const String& password) {
  // The key is the SHA-1 digest of the UTF-8 password fitted to the key size: a 16-byte key takes
  // the first 16 of the 20 bytes, a 32-byte key gets 12 zero bytes at the end. Existing records
  // depend on this rule.
  TBytes digest = THash_SHA1().ComputeHash(PasswordBytes(password));
  TBytes key = digest;
  key.resize(static_cast<size_t>(TQsAlgorithmSupport::GetCipherKeySize(algorithm)), 0);
  WipeBytes(digest);
  auto cipher = TQsAlgorithmSupport::CreateCipher(
      algorithm, key, TBytes(static_cast<size_t>(TQsAlgorithmSupport::GetCipherBlockSize(algorithm)), 0));
  WipeBytes(key);
  return cipher;
}

void TQsKeyStore::WriteStoreRecord(std::ostream& stream, TQsStoreItem* item, TQsSymmetricAlgorithm algorithm,
                                   const String& password) {
  RTL_ASSERT(item != nullptr, kUnit);
  // An item without usable data is refused before anything is written.
  if (!item->Ready()) throw EQsError(seObjNotReady, {item->ClassName()});
  if (auto* key = dynamic_cast<TQsAsymmetricKey*>(item)) {
    // A private key goes out in the encrypted form whether or not the password is empty; a public
    // key is written without the password.
    if (key->IsPrivate())
      TQsSignedItem::WritePEM(stream, u"ENCRYPTED PRIVATE KEY", key->EncodeEncryptedPKCS8(password, algorithm));
    else
      TQsSignedItem::WritePEM(stream, u"PUBLIC KEY", key->EncodeSubjectPublicKeyInfo());
  } else if (auto* certificate = dynamic_cast<TQsCertificate*>(item)) {
    certificate->ExportTo(stream, encPEM);
  } else if (auto* crl = dynamic_cast<TQsRevocationList*>(item)) {
    crl->ExportTo(stream, encPEM);
  } else if (auto* user = dynamic_cast<TQsUserAccount*>(item)) {
    // User accounts are the only items written as "QV" records, and BuildRecord is told whether
    // the record will be ciphered.
    WriteRecord(stream, user->BuildRecord(!password.empty()), algorithm, password);
  } else {
    throw EQsError(seInvalidInputArgs);
  }
}

void TQsKeyStore::ReadStoreRecord(std::istream& stream, TQsStoreItem* item, TQsSymmetricAlgorithm algorithm,
                                  const String& password) {
  RTL_ASSERT(item != nullptr, kUnit);
  TBytes bytes = TQsSignedItem::ReadRest(stream);
  if (bytes.size() < 5) throw EQsError(seWrongDataFormat);
  // A load already under way for this item makes the nested call return without touching it.
  if (item->Loading()) return;
  TLoadingScope loading(*item);
  // The source stream has been read to its end, so the importers get a new stream over the same
  // bytes.
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  if (auto* certificate = dynamic_cast<TQsCertificate*>(item)) return certificate->ImportFrom(in, password);
  if (auto* crl = dynamic_cast<TQsRevocationList*>(item)) return crl->ImportFrom(in, password);
  auto* key = dynamic_cast<TQsAsymmetricKey*>(item);
  auto* user = dynamic_cast<TQsUserAccount*>(item);
  if (!key && !user) throw EQsError(seInvalidInputArgs);
  // Cleared before parsing, so that data from an earlier load does not pass for the result of this
  // one.
  item->SetReady(false);
  if (!IsRecordMagic(bytes)) {
    // Keys may come from ordinary key files, but a user account exists only as a record.
    if (!key) throw EQsError(seWrongDataFormat);
    ImportKeyFile(*key, bytes, password);
    WipeBytes(bytes);
    return;
  }
  TBytes payload = ReadRecordPayload(bytes, algorithm, password);
  try {
    if (key)
      ReadKeyPayload(*key, payload);
    else
      user->ReadRecord(payload);
  } catch (...) {
    WipeBytes(payload);
    throw;
  }
  WipeBytes(payload);
}

// ---------------------------------------------------------------------------
// Folder store

const String& StartDirectory() {
  // Read once and then fixed, so later changes of the current directory have no effect. On failure
  // it is empty, and FullPath then returns its path unchanged.
  static const String directory = [] {
    std::error_code ec;
    const fs::path p = fs::current_path(ec);
    return ec ? String() : FromPath(p);
  }();
  return directory;
}

namespace {
// Taken when the library is loaded, as the folder stores expect.
[[maybe_unused]] const String& gStartDirectory = StartDirectory();
}  // namespace

TQsFolderKeyStore::TQsFolderKeyStore(TComponent* owner) : TQsKeyStore(owner) {}

void TQsFolderKeyStore::SetPathProperty(String& field, const String& value) {
  // An equal value returns at once, which spares the store a needless Invalidate.
  if (field == value) return;
  field = Trim(value);
  Invalidate();
}

void TQsFolderKeyStore::AssignTo(TPersistent* dest) const {
  auto* store = dynamic_cast<TQsFolderKeyStore*>(dest);
  if (!store) return TQsKeyStore::AssignTo(dest);
  store->SetReadOnly(ReadOnly());
  // Algorithm and password are copied straight into the fields. Going through ChangePassword would
  // rewrite the files in the target's folder.
  store->algorithm_ = algorithm_;
  store->password_ = password_;
  store->SetPath(path_);
  store->SetKeyExt(keyExt_);
  store->SetUserExt(userExt_);
  store->SetCertificateExt(certificateExt_);
  store->SetCRLExt(crlExt_);
}

String TQsFolderKeyStore::FullPath() const {
  // Only a path that begins with a dot is tied to the start directory: with "/srv/app", "./keys"
  // becomes "/srv/app/./keys". A path such as "keys" is returned as is and follows the current
  // directory.
  if (path_.empty() || path_[0] != u'.' || StartDirectory().empty()) return path_;
  return WithSeparator(StartDirectory()) + path_;
}

String TQsFolderKeyStore::ExtensionOf(const TQsStoreItemClass& itemClass) const {
  if (itemClass == TQsStoreItemClass::Of<TQsAsymmetricKey>()) return keyExt_;
  if (itemClass == TQsStoreItemClass::Of<TQsUserAccount>()) return userExt_;
  if (itemClass == TQsStoreItemClass::Of<TQsCertificate>()) return certificateExt_;
  // The three classes above are ruled out by now, so anything but a revocation list is a
  // programming error.
  RTL_ASSERT(itemClass == TQsStoreItemClass::Of<TQsRevocationList>(), kUnit);
  return crlExt_;
}

String TQsFolderKeyStore::FileSuffix(const TQsStoreItemClass& itemClass) const { return u"." + ExtensionOf(itemClass); }

bool TQsFolderKeyStore::MatchFileName(const TQsStoreItemClass& itemClass, const String& fileName, String& name) const {
  const size_t dot = fileName.rfind(u'.');
  // The file's suffix is lowered before the comparison, so with the extension "key" the file
  // "Server.KEY" gives the name "Server". Only the last dot counts: "a.b.key" gives "a.b".
  if (dot == String::npos || LowerCase(fileName.substr(dot)) != FileSuffix(itemClass)) return false;
  name = fileName.substr(0, dot);
  return true;
}

String TQsFolderKeyStore::FileNameOf(const TQsStoreItem* item, bool createFolder) const {
  // Every path built here passes the name check first, so load, save and delete cannot leave the
  // folder.
  CheckItemName(item->Name());
  const String folder = FullPath();
  if (createFolder && !folder.empty()) {
    std::error_code ec;
    // Creates missing parent folders too, and reports no error when the folder already exists.
    // Only saving asks for this.
    fs::create_directories(ToPath(folder), ec);
    if (ec) RaiseOSError(ec);
  }
  return WithSeparator(folder) + item->Name() + FileSuffix(item->ItemClass());
}

void TQsFolderKeyStore::LoadItem(TQsStoreItem* item) {
  const TBytes bytes = TQsSignedItem::ReadWholeFile(FileNameOf(item, false));
  // No bytes counts as no object, so a zero-length file is reported as not found.
  if (bytes.empty()) throw EQsError(seObjectNotFound);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  ReadStoreRecord(in, item, algorithm_, password_);
}

void TQsFolderKeyStore::SaveItem(TQsStoreItem* item) {
  const String fileName = FileNameOf(item, true);
  std::ostringstream out;
  // The text is complete in memory before the file is opened, so an item that cannot be written
  // leaves an existing file alone.
  WriteStoreRecord(out, item, algorithm_, password_);
  TQsSignedItem::WriteWholeFile(fileName, out.str());
}

void TQsFolderKeyStore::DeleteItem(TQsStoreItem* item) {
  std::error_code ec;
  const fs::path file = ToPath(FileNameOf(item, false));
  // A file that is already gone is not an error; only a failed removal is raised.
  if (fs::exists(file, ec) && !fs::remove(file, ec)) RaiseOSError(ec);
}

void TQsFolderKeyStore::RenameItem(TQsStoreItem* item, const String& newName, bool mustExist) {
  CheckItemName(item->Name());
  CheckItemName(newName);
  const String folder = WithSeparator(FullPath()), suffix = FileSuffix(item->ItemClass());
  const fs::path oldFile = ToPath(folder + item->Name() + suffix), newFile = ToPath(folder + newName + suffix);
  std::error_code ec;
  if (!fs::exists(oldFile, ec)) {
    // With mustExist false, an item that was never saved has nothing to rename and the call ends
    // quietly.
    if (mustExist) throw EQsError(seObjectNotFound);
    return;
  }
  // Checked beforehand because a rename would replace an existing file of that name without
  // asking.
  if (fs::exists(newFile, ec)) throw EQsError(seObjectAlreadyExists, {newName});
  fs::rename(oldFile, newFile, ec);
}

void TQsFolderKeyStore::GetNames(const TQsStoreItemClass& itemClass, TQsStoredNames& names) {
  const String folder = FullPath();
  std::error_code ec;
  const fs::path dir = folder.empty() ? fs::current_path(ec) : ToPath(folder);
  // A folder that does not exist yet simply holds no items.
  if (!fs::is_directory(dir, ec)) return;
  std::vector<String> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    String name;
    if (entry.is_directory(ec) || !MatchFileName(itemClass, FromPath(entry.path().filename()), name)) continue;
    // Names that differ only in case are listed once; whichever the directory yields first is
    // kept.
    if (std::none_of(found.begin(), found.end(), [&](const String& n) { return SameText(n, name); }))
      found.push_back(name);
  }
  // Directory order is unspecified, so sorting gives callers a stable list.
  std::sort(found.begin(), found.end());
  // Only names are listed; the null stands for an item not loaded yet.
  for (String& name : found) names.emplace_back(std::move(name), nullptr);
}

// Goes through the listed names of the four item classes, so files with other suffixes stay, and
// the folder then stays with them.
void TQsFolderKeyStore::DeleteAll() {
  for (const TQsStoreItemClass& itemClass :
       {TQsStoreItemClass::Of<TQsAsymmetricKey>(), TQsStoreItemClass::Of<TQsUserAccount>(),
        TQsStoreItemClass::Of<TQsCertificate>(), TQsStoreItemClass::Of<TQsRevocationList>()}) {
    TQsStoredNames names;
    ListStoredNames(itemClass, names);
    for (const auto& entry : names) {
      std::error_code ec;
      fs::remove(ToPath(WithSeparator(FullPath()) + entry.first + FileSuffix(itemClass)), ec);
    }
  }
  std::error_code ec;
  if (!FullPath().empty()) fs::remove(ToPath(FullPath()), ec);  // only when nothing else is left in it
  Invalidate();
}

void TQsFolderKeyStore::ChangePassword(const String& newPassword) {
  if (ReadOnly()) throw EQsError(seChangingReadOnlyStorage);
  if (newPassword == password_) return;
  // Held for the whole run, because password_ switches between the old and the new value for each
  // file.
  TCriticalSectionGuard guard(Lock());
  const String old = password_, folder = WithSeparator(FullPath());
  std::error_code ec;
  String temp = folder + u"_tmp.obj";
  // Finds a free name: "_tmp.obj", then "_tmp1.obj", "_tmp2.obj" and so on, so that no existing
  // file is overwritten.
  for (int i = 1; fs::exists(ToPath(temp), ec); ++i) temp = folder + u"_tmp" + IntToStr(i) + u".obj";
  // One object per class is reused for all files. Certificates and revocation lists are left out,
  // as they are written without a password.
  TQsAsymmetricKey keyCarrier;
  TQsUserAccount userCarrier;
  try {
    for (TQsStoreItem* carrier : {static_cast<TQsStoreItem*>(&keyCarrier), static_cast<TQsStoreItem*>(&userCarrier)}) {
      TQsStoredNames names;
      ListStoredNames(carrier->ItemClass(), names);
      for (const auto& entry : names) {
        // Loading deciphers with password_, so it must be the old one again after the previous
        // round saved with the new one.
        password_ = old;
        carrier->SetName(entry.first);
        LoadStoredItem(carrier);
        // The file set aside in the previous round is removed only now, after its replacement was
        // saved. At each moment the entry being rewritten still has its old file under the
        // temporary name.
        if (fs::exists(ToPath(temp), ec) && !fs::remove(ToPath(temp), ec)) RaiseOSError(ec);
        fs::rename(ToPath(FileNameOf(carrier, false)), ToPath(temp), ec);
        if (ec) RaiseOSError(ec);
        password_ = newPassword;
        SaveStoredItem(carrier);
      }
    }
  } catch (...) {
    password_ = old;
    throw;
  }
  // Removes the file set aside in the last round, which no later round has cleaned up.
  fs::remove(ToPath(temp), ec);
  password_ = newPassword;
}

// ---------------------------------------------------------------------------
// Root folder store and the process-wide stores

TQsRootFolderStore::TQsRootFolderStore(const String& path, TComponent* owner) : TQsFolderKeyStore(owner) {
  SetPath(path);
  // ChangePassword refuses to work on a read-only store, so the files of this folder are not
  // rewritten by it.
  SetReadOnly(true);
}

String TQsRootFolderStore::FileSuffix(const TQsStoreItemClass& itemClass) const {
  // Certificate names are whole file names ("<hash>.<n>").
  return itemClass == TQsStoreItemClass::Of<TQsCertificate>() ? String() : TQsFolderKeyStore::FileSuffix(itemClass);
}

bool TQsRootFolderStore::MatchFileName(const TQsStoreItemClass& itemClass, const String& fileName, String& name) const {
  if (!(itemClass == TQsStoreItemClass::Of<TQsCertificate>()))
    return TQsFolderKeyStore::MatchFileName(itemClass, fileName, name);
  const size_t dot = fileName.rfind(u'.');
  // Needs text on both sides of the last dot, and the part after it must be all digits:
  // "1a2b3c4d.0" is accepted, "ca.pem" is not.
  if (dot == String::npos || dot == 0 || dot + 1 == fileName.size()) return false;
  if (!std::all_of(fileName.begin() + static_cast<ptrdiff_t>(dot) + 1, fileName.end(),
                   [](char16_t c) { return c >= u'0' && c <= u'9'; }))
    return false;
  // The full name is kept, number included, to match the empty suffix for certificates.
  name = fileName;
  return true;
}

// Both stores live until the process ends (never destroyed, so no other
// object's exit-time destruction can outrun them); C++ makes the first use
// thread-safe.
TQsKeyStore* SystemRootStore() {
  static TQsRootFolderStore* const store = new TQsRootFolderStore(u"/etc/ssl/certs");
  return store;
}

TQsFolderKeyStore* DefaultKeyStore() {
  static TQsFolderKeyStore* const store = [] {
    auto* s = new TQsFolderKeyStore();
    const char* home = std::getenv("HOME");
    // With HOME set to "/home/u" the path is "/home/u/CRL"; without HOME it is just "CRL",
    // relative to the current directory.
    s->SetPath(WithSeparator(home ? Utf8ToString(home) : String()) + u"CRL");
    // Starts read-only, so a caller that wants to change the password must lift this first.
    s->SetReadOnly(true);
    return s;
  }();
  return store;
}

/*
 * Implements a key store on a macOS keychain: it lists, loads and saves keys and certificates,
 * checks a certificate against its issuer and extracts the key behind a certificate. The keychain
 * is opened on first use through Keychain(), which also loads the Security framework, and stays
 * open until the path changes or the store is invalidated or destroyed. Searches go through one
 * helper that walks the items and hands them to a callback. Key material is read through the CSSM
 * key header when that function is bound, otherwise through SecItem queries. Failing framework
 * calls become exceptions in CheckSecStatus, and CoreFoundation references are mostly held in
 * smart pointers so that these exceptions do not leak them.
 */
#include "security/TdsCryptoAPIStorage.h"

#include <cstdlib>
#include <functional>

#include "security/TdsSSLConsts.h"

namespace {

constexpr const char16_t* kUnit = u"TdsCryptoAPIStorage";

// unique_ptr skips its deleter for a null pointer, so CFRelease is not reached with null from
// here.
struct TCFReleaser {
  void operator()(const void* p) const { CFRelease(p); }
};
// The framework's reference types are already pointers; removing that pointer makes get() return
// the reference type itself, such as CFDataRef.
template <class T>
using TCFPtr = std::unique_ptr<std::remove_pointer_t<T>, TCFReleaser>;
// Takes over a reference the caller already owns, as Create and Copy functions return it, and does
// not retain. A borrowed reference must go through CFRetain first, or it is released once too
// often.
template <class T>
TCFPtr<T> Own(T p) {
  return TCFPtr<T>(p);
}
// A plain cast with no check of the object's real type; where that is in doubt, compare
// CFGetTypeID first.
template <class T>
T As(CFTypeRef p) {
  return static_cast<T>(p);
}

[[noreturn]] void NotSupported() { throw EQsError(String(u"Method must be overridden in the inherited class")); }

// CFStringGetLength counts UTF-16 units, the same unit as char16_t, so a character outside the
// basic plane takes two places and the buffer fits exactly.
String Text(CFStringRef s) {
  String out(size_t(CFStringGetLength(s)), u'\0');
  CFStringGetCharacters(s, {0, CFIndex(out.size())}, out.data());
  return out;
}

// Copies, so the result stays valid after the data object is released.
TBytes Bytes(CFDataRef d) { return TBytes(CFDataGetBytePtr(d), CFDataGetBytePtr(d) + CFDataGetLength(d)); }

// The bytes as data, not copied: the data must go before the bytes.
TCFPtr<CFDataRef> Wrap(const TBytes& bytes) {
  // kCFAllocatorNull as the deallocator keeps CoreFoundation from freeing a buffer that belongs to
  // the vector.
  return Own(CFDataCreateWithBytesNoCopy(nullptr, bytes.data(), CFIndex(bytes.size()), kCFAllocatorNull));
}

// CFDictionaryCreate wants two parallel arrays, so the pairs are split with key and value at the
// same index.
TCFPtr<CFDictionaryRef> Dictionary(std::initializer_list<std::pair<CFStringRef, CFTypeRef>> entries) {
  std::vector<const void*> keys, values;
  for (auto& [k, v] : entries) keys.push_back(k), values.push_back(v);
  return Own(CFDictionaryCreate(nullptr, keys.data(), values.data(), CFIndex(keys.size())));
}

// Calls visit with every item of the class (labelled printName, when given)
// until it answers false; the items are released afterwards.
void Search(SecKeychainRef keychain, SecItemClass itemClass, const std::string* printName,
            const std::function<bool(SecKeychainItemRef)>& visit) {
  // Describes an empty filter; it is filled in and passed on only when printName is given. It then
  // points into the caller's string, which must outlive the search.
  TMacKeychainAttribute attribute{kMacAttrPrintName, 0, nullptr};
  TMacKeychainAttributeList attributes{0, &attribute};
  if (printName) {
    attribute.Length = UInt32(printName->size());
    attribute.Data = const_cast<char*>(printName->data());
    attributes.Count = 1;
  }
  SecKeychainSearchRef search = nullptr;
  TQsCryptoAPIStorage::CheckSecStatus(
      SecKeychainSearchCreateFromAttributes(keychain, itemClass, printName ? &attributes : nullptr, &search));
  auto owned = Own(search);
  for (;;) {
    SecKeychainItemRef item = nullptr;
    const OSStatus status = SecKeychainSearchCopyNext(search, &item);
    // The normal end of the walk, also for a search without matches; any other nonzero status
    // raises.
    if (status == kMacStatusItemNotFound) return;
    TQsCryptoAPIStorage::CheckSecStatus(status);
    // Owned before the visit, so the item is released even if the callback throws. A callback that
    // wants to keep the item has to retain it.
    auto held = Own(item);
    if (!visit(item)) return;
  }
}

// The first key item of the class with that print name, or nil.
TCFPtr<SecKeyRef> FindKey(SecKeychainRef keychain, SecItemClass itemClass, const String& name) {
  const std::string printName = StringToUtf8(name);
  TCFPtr<SecKeyRef> found;
  Search(keychain, itemClass, &printName, [&](SecKeychainItemRef item) {
    // Search releases its own reference after the visit, so the result needs one of its own.
    // Answering false ends the walk, which makes the first of several keys with the same name win.
    found = Own(As<SecKeyRef>(CFRetain(item)));
    return false;
  });
  return found;
}

// Requests the print name attribute alone; the null arguments leave out the item class and the
// item's data.
String PrintName(SecKeychainItemRef item) {
  const UInt32 tag = kMacAttrPrintName, format = kMacAttrFormatBlob;
  const TMacKeychainAttributeInfo info{1, &tag, &format};
  TMacKeychainAttributeList* list = nullptr;
  TQsCryptoAPIStorage::CheckSecStatus(SecKeychainItemCopyAttributesAndData(item, &info, nullptr, &list, nullptr, nullptr));
  std::unique_ptr<TMacKeychainAttributeList, decltype(&std::free)> owned(list, &std::free);
  // Checks the shape of the answer before Attributes[0] is read.
  RTL_ASSERT(list && list->Count == 1 && list->Attributes[0].Tag == kMacAttrPrintName, kUnit);
  const TMacKeychainAttribute& a = list->Attributes[0];
  // The length is passed explicitly because the attribute is a counted blob and need not end in a
  // zero.
  return Utf8ToString(std::string(static_cast<const char*>(a.Data), a.Length));
}

// A certificate holding the keychain item (retained) as its context.
std::unique_ptr<TQsCertificate> CertificateOf(SecKeychainItemRef item) {
  auto certificate = std::make_unique<TQsCertificate>();
  auto der = Own(SecCertificateCopyData(As<SecCertificateRef>(item)));
  if (!der) throw EQsError(seNonCertificate);
  // The retained reference and the releasing callback belong together: the item itself is released
  // by Search after the visit, while the certificate may live on in a names list.
  certificate->SetRawData(const_cast<void*>(CFRetain(item)), [](void* p) { CFRelease(p); }, Bytes(der.get()));
  return certificate;
}

// The defaults matter: ReadItemKey sets nothing but Bytes and IsPublic and otherwise reports a
// public RSA key in algorithm DER.
struct TKeyData {
  TBytes Bytes;
  TQsKeyBlobFormat Format = kbfAlgorithmDER;
  TQsAsymmetricAlgorithm Algorithm = aaRSA;
  bool IsPublic = true;
};

// Translates the CSSM header into the store's own terms and raises seWrongDataFormat for a format,
// algorithm or key class outside the ones handled. For example, a PKCS8 header with the RSA
// algorithm and the private class gives kbfPKCS8, aaRSA and IsPublic false.
TKeyData ReadCssmKey(SecKeyRef key) {
  const TMacCssmKey* cssm = nullptr;
  TQsCryptoAPIStorage::CheckSecStatus(SecKeyGetCSSMKey(key, &cssm));
  TKeyData out;
  const TMacCssmKeyHeader& h = cssm->KeyHeader;
  switch (h.Format) {
    case kMacKeyFormatNone: out.Format = kbfWrappedDER; break;
    case kMacKeyFormatPKCS1: out.Format = kbfAlgorithmDER; break;
    case kMacKeyFormatPKCS8: out.Format = kbfPKCS8; break;
    default: throw EQsError(seWrongDataFormat);
  }
  if (h.AlgorithmId != kMacKeyAlgorithmRSA && h.AlgorithmId != kMacKeyAlgorithmDSA) throw EQsError(seWrongDataFormat);
  out.Algorithm = h.AlgorithmId == kMacKeyAlgorithmRSA ? aaRSA : aaDSA;
  if (h.KeyClass != kMacKeyClassPublic && h.KeyClass != kMacKeyClassPrivate) throw EQsError(seWrongDataFormat);
  out.IsPublic = h.KeyClass == kMacKeyClassPublic;
  // With a known format the key bytes lie in the CSSM key itself and are copied out, so the result
  // does not depend on the key reference. For kMacKeyFormatNone they are fetched by a wrapped
  // export below.
  if (h.Format != kMacKeyFormatNone) {
    out.Bytes.assign(cssm->Data, cssm->Data + cssm->Length);
    return out;
  }
  CFDataRef data = nullptr;
  TQsCryptoAPIStorage::CheckSecStatus(SecKeychainItemExport(key, kMacExportWrapped, 0, nullptr, &data));
  // The temporary owner lives to the end of the statement, so the bytes are copied before the data
  // is released.
  out.Bytes = Bytes(Own(data).get());
  return out;
}

// Without key headers: the key's private half when the keychain has one,
// else the key itself, as RSA algorithm DER.
TKeyData ReadItemKey(SecKeyRef key) {
  TKeyData out;
  auto add = Dictionary({{kSecClass.Get(), kSecClassKey.Get()}, {kSecValueRef.Get(), key}});
  SecItemAdd(add.get(), nullptr);  // already there is as good
  // Keeps the private key alive for the second query, since key is redirected to it without a
  // reference of its own.
  TCFPtr<CFTypeRef> privateKey;
  CFTypeRef found = nullptr;
  const OSStatus status = SecItemCopyMatching(Dictionary({{kSecClass.Get(), kSecClassKey.Get()},
                                                          {kSecValueRef.Get(), key},
                                                          {kSecAttrKeyClass.Get(), kSecAttrKeyClassPrivate.Get()},
                                                          {kSecReturnRef.Get(), kCFBooleanTrue}})
                                                  .get(),
                                              &found);
  // Three outcomes: a private key replaces the one passed in, not found leaves the public default,
  // and any other status raises.
  if (status == 0) {
    privateKey = Own(found);
    key = As<SecKeyRef>(found);
    out.IsPublic = false;
  } else if (status != kMacStatusItemNotFound) {
    TQsCryptoAPIStorage::CheckSecStatus(status);
  }
  // The second query fetches the bytes, with the key class that the first one settled on.
  CFTypeRef data = nullptr;
  TQsCryptoAPIStorage::CheckSecStatus(SecItemCopyMatching(
      Dictionary({{kSecClass.Get(), kSecClassKey.Get()},
                  {kSecValueRef.Get(), key},
                  {kSecAttrKeyClass.Get(), out.IsPublic ? kSecAttrKeyClassPublic.Get() : kSecAttrKeyClassPrivate.Get()},
                  {kSecReturnData.Get(), kCFBooleanTrue}})
          .get(),
      &data));
  out.Bytes = Bytes(As<CFDataRef>(Own(data).get()));
  return out;
}

// The choice depends on binding, so the framework must be loaded before the call; an unloaded one
// looks the same as one without SecKeyGetCSSMKey.
TKeyData ReadKeyData(SecKeyRef key) { return Assigned(SecKeyGetCSSMKey) ? ReadCssmKey(key) : ReadItemKey(key); }

// These casts give null for another item type and for a null item, so callers use them as a chain
// of tests that ends in NotSupported.
TQsAsymmetricKey* AsKey(TQsStoreItem* item) { return dynamic_cast<TQsAsymmetricKey*>(item); }
TQsCertificate* AsCertificate(TQsStoreItem* item) { return dynamic_cast<TQsCertificate*>(item); }

}  // namespace

TQsCryptoAPIStorage::TQsCryptoAPIStorage(TComponent* owner) : TQsKeyStore(owner) {}

TQsCryptoAPIStorage::~TQsCryptoAPIStorage() {
  TQsKeyStore::Invalidate();
  CloseKeychain();
}

TQsUserAccountList* TQsCryptoAPIStorage::Users() { throw EQsError(seCryptoAPIStorageNotSupportUsers); }
TQsRevocationListCollection* TQsCryptoAPIStorage::CRLs() { throw EQsError(seCryptoAPIStorageNotSupportCRLs); }

void TQsCryptoAPIStorage::Invalidate() {
  TQsKeyStore::Invalidate();
  CloseKeychain();
}

// Another kind of target is left to the base class. The open keychain is not shared: the target
// gets the path and opens its own. If this store has already resolved the default keychain, the
// target receives that concrete path.
void TQsCryptoAPIStorage::AssignTo(TPersistent* dest) const {
  auto* store = dynamic_cast<TQsCryptoAPIStorage*>(dest);
  if (!store) return TQsKeyStore::AssignTo(dest);
  store->SetReadOnly(ReadOnly());
  store->SetKeychainPath(keychainPath_);
}

// An equal path keeps the open keychain; a new one takes effect at the next Keychain() call. An
// empty path stands for the default keychain, but opening replaces it with the real path, so
// setting it to empty again counts as a change and resolves the default anew.
void TQsCryptoAPIStorage::SetKeychainPath(const String& value) {
  if (value == keychainPath_) return;
  keychainPath_ = value;
  Invalidate();
}

// Opens on demand under the store's lock. OpenKeychain calls CloseKeychain, which takes the lock
// again, so the lock must allow re-entry by the same thread. The result is borrowed: callers must
// not release it, and it ends with CloseKeychain.
SecKeychainRef TQsCryptoAPIStorage::Keychain() {
  TCriticalSectionGuard guard(Lock());
  if (!keychain_) OpenKeychain();
  return keychain_;
}

void TQsCryptoAPIStorage::CloseKeychain() {
  TCriticalSectionGuard guard(Lock());
  CFRelease(keychain_);
  keychain_ = nullptr;
}

void TQsCryptoAPIStorage::OpenKeychain() {
  LoadSecurityFramework();
  CloseKeychain();
  if (keychainPath_.empty()) {
    SecKeychainRef defaultKeychain = nullptr;
    CheckSecStatus(SecKeychainCopyDefault(&defaultKeychain));
    auto owned = Own(defaultKeychain);
    std::string path(128, '\0');
    UInt32 length = UInt32(path.size());
    OSStatus status = SecKeychainGetPath(defaultKeychain, &length, path.data());
    // Retries with the length the first call left behind, plus one. If that was 200, the buffer
    // becomes 201 characters and 201 is passed as its size.
    if (status == kMacStatusBufferTooSmall) {
      path.assign(size_t(length) + 1, '\0');
      length = UInt32(path.size());
      status = SecKeychainGetPath(defaultKeychain, &length, path.data());
    }
    CheckSecStatus(status);
    // Cuts off the unused rest of the buffer; the minimum keeps a reported length beyond the
    // buffer from counting.
    keychainPath_ = Utf8ToString(path.substr(0, std::min<size_t>(length, path.size())));
  }
  SecKeychainRef keychain = nullptr;
  CheckSecStatus(SecKeychainOpen(StringToUtf8(keychainPath_).c_str(), &keychain));
  // Stored only after the status check, so after a failed open the next Keychain() call tries
  // again.
  keychain_ = keychain;
}

// Zero passes; any other status raises seCSPError. The text starts as the decimal number, so -50
// reads "-50", and is replaced when the framework is bound and has a message for it. This also
// works before the framework is loaded, because Assigned is false for a null pointer.
void TQsCryptoAPIStorage::CheckSecStatus(OSStatus status) {
  if (status == 0) return;
  String text = IntToStr(status);
  if (Assigned(SecCopyErrorMessageString))
    if (auto message = Own(SecCopyErrorMessageString(status, nullptr))) text = Text(message.get());
  // The message goes in as an argument, so a percent sign in it is not read as a format.
  throw EQsError(u"%s", {text}, seCSPError);
}

void TQsCryptoAPIStorage::LoadItem(TQsStoreItem* item) {
  if (TQsAsymmetricKey* key = AsKey(item)) {
    // The private key is preferred when a public one has the same name.
    TCFPtr<SecKeyRef> found = FindKey(Keychain(), kMacClassPrivateKey, key->Name());
    if (!found) found = FindKey(Keychain(), kMacClassPublicKey, key->Name());
    // Used to raise: the constant is an error status, so the caller gets the system's own wording.
    if (!found) CheckSecStatus(kMacStatusItemNotFound);
    const TKeyData data = ReadKeyData(found.get());
    TQsKeyAccess::ImportKeyBlob(*key, data.Bytes, data.Format, data.Algorithm, data.IsPublic);
  } else if (TQsCertificate* certificate = AsCertificate(item)) {
    // Nothing is fetched for a certificate. GetNames already creates it with its context, so one
    // without a context did not come from the keychain.
    if (!certificate->Context()) CheckSecStatus(kMacStatusItemNotFound);
  } else {
    NotSupported();
  }
}

void TQsCryptoAPIStorage::SaveItem(TQsStoreItem* item) {
  if (TQsAsymmetricKey* key = AsKey(item)) {
    const TBytes bytes = TQsKeyAccess::ExportKeyBlob(*key);
    if (bytes.empty()) throw EQsError(seBadKeyData, {String(u"the key has no data")});
    if (Assigned(SecKeychainItemImport)) {
      UInt32 format = 0, type = key->IsPrivate() ? kMacItemTypePrivateKey : kMacItemTypePublicKey;
      CFArrayRef items = nullptr;
      CheckSecStatus(
          SecKeychainItemImport(Wrap(bytes).get(), nullptr, &format, &type, 0, nullptr, Keychain(), &items));
      auto owned = Own(items);
      // A zero status alone does not show that a key came in, so the first item's type is checked.
      // The count is tested first because index 0 is invalid in an empty array.
      if (CFArrayGetCount(items) < 1 || CFGetTypeID(CFArrayGetValueAtIndex(items, 0)) != SecKeyGetTypeID())
        throw EQsError(seBadKeyData, {String(u"the keychain imported no key")});
      return;
    }
    // Stored with the key's own class: a public key is no private one.
    CFStringRef keyClass = key->IsPrivate() ? kSecAttrKeyClassPrivate.Get() : kSecAttrKeyClassPublic.Get();
    // Declared after bytes and so destroyed before it, as Wrap requires.
    auto data = Wrap(bytes);
    const OSStatus status =
        SecItemUpdate(Dictionary({{kSecClass.Get(), kSecClassKey.Get()}}).get(),
                      Dictionary({{kSecValueData.Get(), data.get()}, {kSecAttrKeyClass.Get(), keyClass}}).get());
    // A duplicate means the key is stored already and is accepted like a success.
    if (status != kMacStatusDuplicateItem) CheckSecStatus(status);
    CFTypeRef found = nullptr;
    CheckSecStatus(SecItemCopyMatching(Dictionary({{kSecClass.Get(), kSecClassKey.Get()},
                                                   {kSecAttrKeyClass.Get(), keyClass},
                                                   {kSecReturnRef.Get(), kCFBooleanTrue}})
                                           .get(),
                                       &found));
    // The query serves as a check, so the reference it returns is not kept.
    CFRelease(found);
  } else if (TQsCertificate* certificate = AsCertificate(item)) {
    LoadSecurityFramework();
    const TBytes& der = certificate->GetRawData();
    if (der.empty()) throw EQsError(seNonCertificate);
    SecCertificateRef reference = SecCertificateCreateWithData(kCFAllocatorMalloc, Wrap(der).get());
    if (!reference) throw EQsError(seNonCertificate);
    auto owned = Own(reference);
    if (Assigned(SecCertificateCopyCommonName)) {
      CFStringRef commonName = nullptr;
      CheckSecStatus(SecCertificateCopyCommonName(reference, &commonName));
      CFRelease(commonName);
    }
    // Ownership passes to the certificate object, whose callback releases it later. The plain
    // reference stays usable for the call below because the certificate now holds it.
    TQsCertificateAccess::SetCertificateContext(*certificate, const_cast<void*>(static_cast<const void*>(owned.release())),
                                                [](void* p) { CFRelease(p); });
    CheckSecStatus(SecCertificateAddToKeychain(reference, Keychain()));
  } else {
    NotSupported();
  }
}

void TQsCryptoAPIStorage::DeleteItem(TQsStoreItem*) { NotSupported(); }
void TQsCryptoAPIStorage::RenameItem(TQsStoreItem*, const String&, bool) { NotSupported(); }

// Keys are listed by name alone, with no object, and are read later by LoadItem. Public keys come
// before private ones, so a pair sharing one print name appears twice. Certificates are listed by
// subject name together with the finished object.
void TQsCryptoAPIStorage::GetNames(const TQsStoreItemClass& itemClass, TQsStoredNames& names) {
  if (itemClass == TQsStoreItemClass::Of<TQsAsymmetricKey>()) {
    for (SecItemClass keyClass : {kMacClassPublicKey, kMacClassPrivateKey})
      Search(Keychain(), keyClass, nullptr, [&](SecKeychainItemRef item) {
        if (CFGetTypeID(item) == SecKeyGetTypeID()) names.emplace_back(PrintName(item), nullptr);
        // True keeps the search going through the remaining items.
        return true;
      });
  } else if (itemClass == TQsStoreItemClass::Of<TQsCertificate>()) {
    Search(Keychain(), kMacClassCertificate, nullptr, [&](SecKeychainItemRef item) {
      if (CFGetTypeID(item) == SecCertificateGetTypeID()) {
        std::unique_ptr<TQsCertificate> certificate = CertificateOf(item);
        // Read out first, as the certificate is handed over in the next statement.
        String name = certificate->SubjectName();
        names.emplace_back(std::move(name), std::move(certificate));
      }
      return true;
    });
  } else {
    NotSupported();
  }
}

// Clears the key list, then closes the keychain, so the next access opens it again.
void TQsCryptoAPIStorage::DeleteAll() {
  Keys()->ClearItems();
  Invalidate();
}

// Looks in the keychain for the issuer and returns one status for the certificate. Without a
// matching issuer the answer stays csUntrustedRoot.
TQsCertificateStatus TQsCryptoAPIStorage::CheckCertificateByIssuer(TQsCertificate* certificate) {
  if (!certificate) throw EQsError(seInvalidInputArgs);
  const std::string issuerName = StringToUtf8(certificate->IssuerName());
  TQsCertificateStatus result = csUntrustedRoot;
  Search(Keychain(), kMacClassCertificate, &issuerName, [&](SecKeychainItemRef item) {
    std::unique_ptr<TQsCertificate> issuer = CertificateOf(item);
    // The print name merely narrows the search; the full distinguished names must be equal,
    // otherwise the walk goes on to the next candidate.
    if (!certificate->Issuer()->Equals(issuer->Subject())) return true;
    TQsCertificateStatusSet status;
    certificate->VerifyCertificateChain(nullptr, issuer.get(), status);
    result = csValid;
    // Reduces the set to its highest value, counting down from csInvalidSignature. If the set
    // holds both csInvalidSignature and a lower status, csInvalidSignature is returned; with none
    // of them the result is csValid.
    for (int s = csInvalidSignature; s > csValid; --s)
      if (status.Contains(TQsCertificateStatus(s))) {
        result = TQsCertificateStatus(s);
        break;
      }
    // The first issuer with an equal name decides; later ones are not tried.
    return false;
  });
  return result;
}

// Finds the key that belongs to a certificate, preferring the private key, and returns its bytes
// with their description. The output arguments are written at the very end, so an exception before
// that leaves them untouched.
void TQsCryptoAPIStorage::CertificateKeyData(SecCertificateRef certificate, TBytes& data, TQsKeyBlobFormat& format,
                                             TQsAsymmetricAlgorithm& algorithm, bool& isPublic) {
  if (!certificate) throw EQsError(seInvalidInputArgs);
  LoadSecurityFramework();
  TCFPtr<SecKeyRef> key;
  if (Assigned(SecIdentityCreateWithCertificate)) {
    SecIdentityRef identity = nullptr;
    SecKeyRef found = nullptr;
    // Success means the keychain has a matching private key. Any failure is taken as there being
    // none, and the certificate's public key is used.
    if (SecIdentityCreateWithCertificate(Keychain(), certificate, &identity) == 0) {
      auto owned = Own(identity);
      CheckSecStatus(SecIdentityCopyPrivateKey(identity, &found));
    } else {
      CheckSecStatus(SecCertificateCopyPublicKey(certificate, &found));
    }
    key = Own(found);
  } else {
    // Without identity functions the public key is taken from a trust object built for the
    // certificate. The trust is not evaluated here; it serves to get at the key.
    auto policy = Own(SecPolicyCreateBasicX509());
    SecTrustRef trust = nullptr;
    CheckSecStatus(SecTrustCreateWithCertificates(certificate, policy.get(), &trust));
    auto owned = Own(trust);
    key = Own(SecTrustCopyPublicKey(trust));
    if (!key) CheckSecStatus(kMacStatusItemNotFound);
  }
  TKeyData read = ReadKeyData(key.get());
  data = std::move(read.Bytes);
  format = read.Format;
  algorithm = read.Algorithm;
  isPublic = read.IsPublic;
}

// The in-memory keychain behind the Security framework stand-in.
#include "macos/MacSecurity.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "macos/MacObjects.h"

namespace {

// ---------------------------------------------------------------------------
// DER: just enough to label certificates and to tell key kinds apart.

struct TDer {
  UInt8 Tag = 0;
  // Points into the parsed buffer, which must outlive the element; Bytes makes a copy.
  const UInt8* Content = nullptr;
  size_t Length = 0;
};

// The elements inside content; nullopt when the framing is broken.
std::optional<std::vector<TDer>> DerChildren(const UInt8* p, size_t n) {
  // Walks one level only; callers parse an element's content with another call. Empty input gives
  // an empty list, not nullopt. The bytes 02 01 05 02 01 07 give two elements of tag 0x02 and
  // length 1.
  std::vector<TDer> out;
  size_t i = 0;
  while (i < n) {
    if (n - i < 2) return std::nullopt;
    TDer e{p[i], nullptr, 0};
    size_t len = p[i + 1];
    i += 2;
    // Long form: the low seven bits count the length bytes that follow. 82 01 2C has a count of 2
    // and gives 0x012C, or 300. A count of 0 is the indefinite form, which DER does not allow; the
    // limit of 4 keeps the length within 32 bits.
    if (len & 0x80) {
      const size_t count = len & 0x7f;
      if (count == 0 || count > 4 || n - i < count) return std::nullopt;
      len = 0;
      for (size_t k = 0; k < count; ++k) len = len << 8 | p[i++];
    }
    // Compared with what is left, since adding the length to i could wrap around. After this check
    // the content lies inside the buffer.
    if (len > n - i) return std::nullopt;
    e.Content = p + i;
    e.Length = len;
    out.push_back(e);
    i += len;
  }
  return out;
}

// The elements of the one SEQUENCE that the bytes are.
std::optional<std::vector<TDer>> DerSequence(const UInt8* p, size_t n) {
  auto top = DerChildren(p, n);
  // Bytes after the sequence either parse as a second element or break the framing, so both cases
  // are refused.
  if (!top || top->size() != 1 || (*top)[0].Tag != 0x30) return std::nullopt;
  return DerChildren((*top)[0].Content, (*top)[0].Length);
}

TMacBytes Bytes(const TDer& e) { return TMacBytes(e.Content, e.Content + e.Length); }

// A certificate's TBS elements without the optional version.
std::optional<std::vector<TDer>> TbsFields(const TMacBytes& der) {
  auto cert = DerSequence(der.data(), der.size());
  // The three elements are the TBS part, the signature algorithm and the signature; the last two
  // are not examined further.
  if (!cert || cert->size() != 3 || (*cert)[0].Tag != 0x30) return std::nullopt;
  auto tbs = DerChildren((*cert)[0].Content, (*cert)[0].Length);
  if (!tbs) return std::nullopt;
  // Without the version the positions are fixed: serial number 0, signature algorithm 1, issuer 2,
  // validity 3, subject 4, public key info 5. Callers index 4 and 5 directly, so fewer than six
  // elements are refused.
  if (!tbs->empty() && (*tbs)[0].Tag == 0xa0) tbs->erase(tbs->begin());
  if (tbs->size() < 6) return std::nullopt;
  return tbs;
}

// The keychain's label of a certificate: the subject's common name, else its
// first attribute value (as UTF-8 bytes).
std::optional<std::string> SubjectLabel(const TMacBytes& der) {
  auto tbs = TbsFields(der);
  if (!tbs) return std::nullopt;
  // The subject is a sequence of sets of attributes, and each attribute is a pair of type and
  // value, which gives the nested parsing below.
  auto rdns = DerChildren((*tbs)[4].Content, (*tbs)[4].Length);
  if (!rdns) return std::nullopt;
  static const UInt8 kCommonName[] = {0x55, 0x04, 0x03};
  std::optional<std::string> first;
  for (const TDer& rdn : *rdns) {
    auto attributes = DerChildren(rdn.Content, rdn.Length);
    if (!attributes) return std::nullopt;
    for (const TDer& a : *attributes) {
      auto pair = DerChildren(a.Content, a.Length);
      if (!pair || pair->size() != 2) return std::nullopt;
      const std::string value(reinterpret_cast<const char*>((*pair)[1].Content), (*pair)[1].Length);
      // The first common name ends the search at once, so framing errors in later attributes go
      // unnoticed, while one met earlier gives nullopt.
      if ((*pair)[0].Length == 3 && std::memcmp((*pair)[0].Content, kCommonName, 3) == 0) return value;
      if (!first) first = value;
    }
  }
  // A subject without attributes has an empty label, which is different from nullopt for broken
  // DER.
  return first.value_or(std::string());
}

// What a key's algorithm DER is: RSA (2 or 9 INTEGERs), DSA (4 or 6).
std::optional<UInt32> KeyAlgorithm(const TMacBytes& der, bool isPrivate) {
  auto items = DerSequence(der.data(), der.size());
  if (!items) return std::nullopt;
  for (const TDer& e : *items)
    if (e.Tag != 0x02) return std::nullopt;
  // The count must fit the class asked for: nine integers taken as a public key match neither
  // algorithm and give nullopt. The integers' values are not checked.
  const size_t n = items->size();
  if (n == (isPrivate ? 9u : 2u)) return kMacKeyAlgorithmRSA;
  if (n == (isPrivate ? 6u : 4u)) return kMacKeyAlgorithmDSA;
  return std::nullopt;
}

TMacBytes DerElement(UInt8 tag, const TMacBytes& content) {
  TMacBytes out{tag};
  if (content.size() < 0x80) {
    out.push_back(UInt8(content.size()));
  } else {
    TMacBytes length;
    // Builds the length with the most significant byte first and no leading zeros. For 300 bytes
    // it inserts 2C, then 01 in front, so the header is the tag, 82, 01, 2C; 127 bytes take the
    // short form 7F.
    for (size_t n = content.size(); n; n >>= 8) length.insert(length.begin(), UInt8(n));
    out.push_back(UInt8(0x80 | length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The key's DER after its algorithm identifier, as the keychain exports it.
TMacBytes WrappedKey(const TMacBytes& der, UInt32 algorithm) {
  static const TMacBytes kRsa = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};
  static const TMacBytes kDsa = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01};
  TMacBytes content = DerElement(0x30, algorithm == kMacKeyAlgorithmRSA ? kRsa : kDsa);
  // The whole key DER goes into an OCTET STRING behind the algorithm's SEQUENCE. Building runs
  // from the inside out because each header needs the length of its finished content.
  const TMacBytes key = DerElement(0x04, der);
  content.insert(content.end(), key.begin(), key.end());
  return DerElement(0x30, content);
}

// The RSA modulus and exponent, which pair a private key with its public one.
std::optional<std::pair<TMacBytes, TMacBytes>> RsaPublicPart(const TMacBytes& der) {
  auto items = DerSequence(der.data(), der.size());
  if (!items || (items->size() != 2 && items->size() != 9)) return std::nullopt;
  // A private RSA key starts with a version integer, so its modulus and exponent are elements 1
  // and 2; a public key has them at 0 and 1. DSA keys, with 4 or 6 integers, were refused above.
  const size_t at = items->size() == 9 ? 1 : 0;
  return std::pair{Bytes((*items)[at]), Bytes((*items)[at + 1])};
}

// The RSAPublicKey inside a certificate's RSA subject public key info.
std::optional<TMacBytes> CertificateRsaKey(const TMacBytes& der) {
  static const UInt8 kRsaEncryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
  auto tbs = TbsFields(der);
  if (!tbs) return std::nullopt;
  auto spki = DerChildren((*tbs)[5].Content, (*tbs)[5].Length);
  if (!spki || spki->size() != 2 || (*spki)[1].Tag != 0x03 || (*spki)[1].Length < 1) return std::nullopt;
  auto algorithm = DerChildren((*spki)[0].Content, (*spki)[0].Length);
  if (!algorithm || algorithm->empty() || (*algorithm)[0].Length != sizeof kRsaEncryption ||
      std::memcmp((*algorithm)[0].Content, kRsaEncryption, sizeof kRsaEncryption) != 0)
    return std::nullopt;
  // The first content byte of a BIT STRING gives the number of unused bits, so the key's DER
  // starts one byte later. The length check above makes sure that byte exists.
  return TMacBytes((*spki)[1].Content + 1, (*spki)[1].Content + (*spki)[1].Length);
}

}  // namespace

// ---------------------------------------------------------------------------
// Objects

struct MacSecKeychain : MacCFObject {
  // The ids of this file start at 20, apart from 1 to 6 in MacObjects.h, because MacIs tells types
  // apart by id alone.
  static constexpr CFTypeID kTypeId = 20;
  explicit MacSecKeychain(std::string p) : MacCFObject(kTypeId), path(std::move(p)) {}
  // The path is all a keychain object holds. The items live in TKeychains, so two objects with the
  // same path see the same items.
  const std::string path;
};

// Base of what a keychain can hold. It has no kTypeId, so MacAs works only with the derived types.
// Private and public keys share one type id, and itemClass tells them apart.
struct MacSecItem : MacCFObject {
  MacSecItem(CFTypeID id, SecItemClass c, std::string name) : MacCFObject(id), itemClass(c), printName(std::move(name)) {}
  const SecItemClass itemClass;
  const std::string printName;
};

struct MacSecCertificate : MacSecItem {
  static constexpr CFTypeID kTypeId = 21;
  MacSecCertificate(TMacBytes d, std::string label)
      : MacSecItem(kTypeId, kMacClassCertificate, std::move(label)), der(std::move(d)) {}
  const TMacBytes der;
};

struct MacSecKey : MacSecItem {
  static constexpr CFTypeID kTypeId = 22;
  // Private keys keep their bytes out of the header (format none): they
  // leave only through an export.
  MacSecKey(TMacBytes d, UInt32 algorithm, bool isPrivate)
      : MacSecItem(kTypeId, isPrivate ? kMacClassPrivateKey : kMacClassPublicKey,
                   isPrivate ? "Imported Private Key" : "Imported Public Key"),
        der(std::move(d)) {
    cssm.KeyHeader = {isPrivate ? kMacKeyFormatNone : kMacKeyFormatPKCS1, algorithm,
                      isPrivate ? kMacKeyClassPrivate : kMacKeyClassPublic};
    cssm.Length = isPrivate ? 0 : der.size();
    // Points into this object's own der, which is const and cannot move since objects are not
    // copied, so it stays valid as long as the key does.
    cssm.Data = isPrivate ? nullptr : der.data();
  }
  bool IsPrivate() const { return itemClass == kMacClassPrivateKey; }
  const TMacBytes der;
  TMacCssmKey cssm{};
};

struct MacSecIdentity : MacCFObject {
  static constexpr CFTypeID kTypeId = 23;
  // Takes over the caller's reference instead of adding one, so the key must be passed in
  // retained. The certificate it was found by is not kept.
  explicit MacSecIdentity(SecKeyRef k) : MacCFObject(kTypeId), key(k) {}
  ~MacSecIdentity() override { CFRelease(key); }
  SecKeyRef key;  // owned
};

struct MacSecSearch : MacCFObject {
  static constexpr CFTypeID kTypeId = 24;
  MacSecSearch() : MacCFObject(kTypeId) {}
  ~MacSecSearch() override {
    // Items before next were handed out together with their reference; releasing them here as well
    // would take away a reference that the caller owns.
    for (size_t i = next; i < items.size(); ++i) CFRelease(items[i]);
  }
  mutable std::vector<SecKeychainItemRef> items;  // owned from next on
  mutable size_t next = 0;
};

struct MacSecPolicy : MacCFObject {
  static constexpr CFTypeID kTypeId = 25;
  MacSecPolicy() : MacCFObject(kTypeId) {}
};

struct MacSecTrust : MacCFObject {
  static constexpr CFTypeID kTypeId = 26;
  // Takes over a reference to the leaf, which the caller must have retained.
  explicit MacSecTrust(SecCertificateRef c) : MacCFObject(kTypeId), leaf(c) {}
  ~MacSecTrust() override { CFRelease(leaf); }
  SecCertificateRef leaf;  // owned
};

namespace {

// ---------------------------------------------------------------------------
// The keychains: items by path, each item holding one reference.

struct TKeychains {
  // Guards all the other members.
  std::mutex lock;
  std::string defaultPath = "/Users/kvor/Library/Keychains/login.keychain-db";
  std::map<std::string, std::vector<SecKeychainItemRef>> items;
  bool available = true;
  std::set<std::string> hidden;
};

TKeychains& Keychains() {
  static TKeychains* keychains = new TKeychains;  // outlives static destructors
  return *keychains;
}

std::string DefaultPath() {
  // The copy is made under the lock, so a later MacKeychainSetDefaultPath cannot change the string
  // under the caller.
  std::lock_guard guard(Keychains().lock);
  return Keychains().defaultPath;
}

// A keychain's path; nil stands for the default keychain.
std::string PathOf(CFTypeRef keychain) {
  // An object that is not a keychain also gives nil here and therefore selects the default
  // keychain.
  const MacSecKeychain* chain = MacAs<MacSecKeychain>(keychain);
  return chain ? chain->path : DefaultPath();
}

bool SameItem(SecKeychainItemRef a, SecKeychainItemRef b) {
  // Past this check both items are of one type, so the casts of b below cannot give nil. Labels
  // are not compared: the same class and the same DER make a duplicate.
  if (a->typeId != b->typeId || a->itemClass != b->itemClass) return false;
  if (auto* c = MacAs<MacSecCertificate>(a)) return c->der == MacAs<MacSecCertificate>(b)->der;
  return MacAs<MacSecKey>(a)->der == MacAs<MacSecKey>(b)->der;
}

// Adds the item (retained) unless an equal one is there.
OSStatus AddItem(const std::string& path, SecKeychainItemRef item) {
  TKeychains& k = Keychains();
  // Comparing and inserting under one lock keeps two threads from both adding equal items. The
  // callers work out the path beforehand, so DefaultPath has let go of the lock by then. A path
  // seen for the first time gets an empty list; a duplicate is not retained.
  std::lock_guard guard(k.lock);
  auto& list = k.items[path];
  for (SecKeychainItemRef held : list)
    if (SameItem(held, item)) return kMacStatusDuplicateItem;
  list.push_back(static_cast<SecKeychainItemRef>(CFRetain(item)));
  return 0;
}

// A key of the class paired with the reference key (the key itself when it
// is of that class), or without a reference the first of the class.
SecKeyRef PairedKey(const std::string& path, SecKeyRef ref, bool wantPrivate) {
  // The reference key is returned without checking that the keychain holds it. The result is
  // borrowed either way, so callers retain it or copy its bytes.
  if (ref && ref->IsPrivate() == wantPrivate) return ref;
  // Empty for a DSA reference. The loop tests it explicitly because two empty optionals compare
  // equal: without that test, a DSA reference would pair with any DSA key of the wanted class.
  const auto part = ref ? RsaPublicPart(ref->der) : std::nullopt;
  TKeychains& k = Keychains();
  std::lock_guard guard(k.lock);
  for (SecKeychainItemRef item : k.items[path])
    if (auto* key = MacAs<MacSecKey>(item); key && key->IsPrivate() == wantPrivate && (!ref || (part && RsaPublicPart(key->der) == part)))
      return key;
  return nullptr;
}

template <class T>
OSStatus Put(T* out, T value) {
  // The value arrives with one reference, which passes to the caller through out. Without an out
  // pointer nobody would own it, so it is released here.
  if (!out) {
    CFRelease(value);
    return kMacStatusParam;
  }
  *out = value;
  return 0;
}

SecKeyRef PublicKeyOf(SecCertificateRef certificate) {
  // Makes a new key object on each call, owned by the caller and not stored in a keychain. A nil
  // certificate or a key other than RSA gives nil.
  auto rsa = certificate ? CertificateRsaKey(certificate->der) : std::nullopt;
  return rsa ? new MacSecKey(*rsa, kMacKeyAlgorithmRSA, false) : nullptr;
}

CFStringRef Constant(const char16_t* name) { return MacStringCreate(name); }

// ---------------------------------------------------------------------------
// The framework's functions

OSStatus SecCSSMCreateDigestContext(uint64_t, UInt32, uint64_t*) { return kMacStatusUnimplemented; }
OSStatus SecCSSMDeleteContext(uint64_t) { return kMacStatusUnimplemented; }

CFStringRef SecCopyErrorMessageString(OSStatus status, void*) {
  static const std::map<OSStatus, std::u16string> messages = {
      {0, u"No error."},
      {kMacStatusUnimplemented, u"Function or operation not implemented."},
      {kMacStatusParam, u"One or more parameters passed to a function were not valid."},
      {kMacStatusUnknownFormat, u"The item's format is not known to the keychain."},
      {kMacStatusDuplicateItem, u"The specified item already exists in the keychain."},
      {kMacStatusItemNotFound, u"The specified item could not be found in the keychain."},
      {kMacStatusBufferTooSmall, u"The buffer is too small."},
  };
  // A status outside the table gives nil, not a general text.
  auto it = messages.find(status);
  return it == messages.end() ? nullptr : MacStringCreate(it->second);
}

CFDataRef SecCertificateCopyData(SecCertificateRef certificate) {
  return certificate ? MacDataCopy(certificate->der) : nullptr;
}

SecCertificateRef SecCertificateCreateWithData(CFAllocatorRef, CFDataRef data) {
  if (!data) return nullptr;
  TMacBytes der(data->bytes, data->bytes + data->length);
  // Finding the label doubles as the format check: DER whose subject cannot be walked gives no
  // certificate.
  auto label = SubjectLabel(der);
  return label ? new MacSecCertificate(std::move(der), *label) : nullptr;
}

CFStringRef LabelString(SecCertificateRef certificate) {
  std::u16string text;
  // Where char is signed, a byte such as 0xC3 would widen to 0xFFC3 without the cast to unsigned
  // char.
  for (char c : certificate->printName) text += char16_t(static_cast<unsigned char>(c));  // labels of the tests are ASCII
  return MacStringCreate(text);
}

OSStatus SecCertificateCopyCommonName(SecCertificateRef certificate, CFStringRef* commonName) {
  if (!certificate) return kMacStatusParam;
  // The string exists before the out pointer is checked, and Put releases it if that is nil. A
  // subject without a common name yields the fallback label, still with status 0.
  return Put(commonName, LabelString(certificate));
}

CFStringRef SecCertificateCopySubjectSummary(SecCertificateRef certificate) {
  return certificate ? LabelString(certificate) : nullptr;
}

OSStatus SecCertificateCopyPublicKey(SecCertificateRef certificate, SecKeyRef* key) {
  SecKeyRef found = PublicKeyOf(certificate);
  // A nil certificate ends in the same status as one whose key is not RSA.
  return found ? Put(key, found) : kMacStatusUnknownFormat;
}

OSStatus SecKeyGetCSSMKey(SecKeyRef key, const TMacCssmKey** cssmKey) {
  // What is handed out points into the key and adds no reference, so it is valid only while the
  // caller keeps the key.
  if (!key || !cssmKey) return kMacStatusParam;
  *cssmKey = &key->cssm;
  return 0;
}

OSStatus SecIdentityCopyPrivateKey(SecIdentityRef identity, SecKeyRef* key) {
  if (!identity) return kMacStatusParam;
  return Put(key, static_cast<SecKeyRef>(CFRetain(identity->key)));
}

OSStatus SecIdentityCreateWithCertificate(CFTypeRef keychain, SecCertificateRef certificate, SecIdentityRef* identity) {
  // A temporary key, needed only to search by modulus and exponent. PairedKey cannot return it,
  // because a private key is wanted, so it can be released right after the search.
  SecKeyRef publicKey = PublicKeyOf(certificate);
  if (!publicKey) return kMacStatusItemNotFound;
  SecKeyRef privateKey = PairedKey(PathOf(keychain), publicKey, true);
  CFRelease(publicKey);
  if (!privateKey) return kMacStatusItemNotFound;
  // The extra reference is the one the identity releases in its destructor; the keychain keeps its
  // own.
  return Put(identity, static_cast<SecIdentityRef>(new MacSecIdentity(static_cast<SecKeyRef>(CFRetain(privateKey)))));
}

OSStatus SecKeychainItemImport(CFDataRef data, CFStringRef, UInt32* inputFormat, UInt32* itemType, UInt32, const void*,
                               SecKeychainRef keychain, CFArrayRef* items) {
  // The caller must say whether the key is private or public. The format may be nil or 0 and any
  // other value is refused; neither variable is written back.
  if (!data || !itemType || (*itemType != kMacItemTypePrivateKey && *itemType != kMacItemTypePublicKey) ||
      (inputFormat && *inputFormat != 0))
    return kMacStatusParam;
  const bool isPrivate = *itemType == kMacItemTypePrivateKey;
  TMacBytes der(data->bytes, data->bytes + data->length);
  auto algorithm = KeyAlgorithm(der, isPrivate);
  if (!algorithm) return kMacStatusUnknownFormat;
  auto* key = new MacSecKey(std::move(der), *algorithm, isPrivate);
  // The count is 1 after new, 2 once the keychain holds the key, 3 with the returned array, and 2
  // after the release below. A duplicate is not retained, so that release deletes the new key, and
  // items stays unwritten.
  const OSStatus status = AddItem(PathOf(keychain), key);
  if (status == 0 && items) *items = MacArrayCreate({key});
  CFRelease(key);
  return status;
}

OSStatus SecKeychainItemExport(CFTypeRef item, UInt32 format, UInt32, const void*, CFDataRef* data) {
  // Accepts public and private keys alike; an array of keys or a certificate gives nil and is
  // refused.
  const MacSecKey* key = MacAs<MacSecKey>(item);
  if (!key || format != kMacExportWrapped) return kMacStatusParam;
  return Put(data, MacDataCopy(WrappedKey(key->der, key->cssm.KeyHeader.AlgorithmId)));
}

OSStatus SecKeychainCopyDefault(SecKeychainRef* keychain) {
  return Put(keychain, static_cast<SecKeychainRef>(new MacSecKeychain(DefaultPath())));
}

OSStatus SecKeychainOpen(const char* path, SecKeychainRef* keychain) {
  // Nothing checks that a keychain exists at the path; an unknown one just has no items.
  if (!path || !*path) return kMacStatusParam;
  return Put(keychain, static_cast<SecKeychainRef>(new MacSecKeychain(path)));
}

// Length in and out; a short buffer gets the length needed.
OSStatus SecKeychainGetPath(SecKeychainRef keychain, UInt32* length, char* path) {
  if (!keychain || !length || !path) return kMacStatusParam;
  const size_t needed = keychain->path.size();
  // The terminating null needs room but is not counted in the reported length: a path of 10
  // characters needs a *length of at least 11, and 10 is written back on success and on failure.
  if (*length < needed + 1) {
    *length = UInt32(needed);
    return kMacStatusBufferTooSmall;
  }
  std::memcpy(path, keychain->path.c_str(), needed + 1);
  *length = UInt32(needed);
  return 0;
}

// Declared ahead because the query functions below use them before their definitions beside the
// constants.
CFStringRef SecClassKey();
CFStringRef SecAttr(const char16_t* name);

// The queries of keys in the default keychain.
OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result) {
  // Find matches the keys by text, but the values are compared by address. That works because
  // SecAttr returns the same object for a name each time, and MacFrameworkSymbol hands out those
  // very objects.
  if (!query || !result || query->Find(SecAttr(u"class")) != SecClassKey()) return kMacStatusParam;
  const CFTypeRef keyClass = query->Find(SecAttr(u"kcls"));
  SecKeyRef ref = MacAs<MacSecKey>(query->Find(SecAttr(u"v_Ref")));
  // Any class but kcls_public, or none, asks for a private key. Given a public RSA key as v_Ref,
  // this finds its private partner.
  SecKeyRef found = PairedKey(DefaultPath(), ref, keyClass != SecAttr(u"kcls_public"));
  if (!found) return kMacStatusItemNotFound;
  // Data comes first, so a query that asks for both gets the DER bytes. One that asks for neither
  // fails even though a key was found.
  if (query->Find(SecAttr(u"r_Data")) == kCFBooleanTrue) return Put(result, CFTypeRef(MacDataCopy(found->der)));
  if (query->Find(SecAttr(u"r_Ref")) == kCFBooleanTrue) return Put(result, CFRetain(found));
  return kMacStatusParam;
}

OSStatus SecItemAdd(CFDictionaryRef attributes, CFTypeRef*) {
  if (!attributes || attributes->Find(SecAttr(u"class")) != SecClassKey()) return kMacStatusParam;
  const MacSecKey* key = MacAs<MacSecKey>(attributes->Find(SecAttr(u"v_Ref")));
  // The keychain retains the caller's key object itself, not a copy. Certificates go in through
  // SecCertificateAddToKeychain.
  return key ? AddItem(DefaultPath(), key) : kMacStatusParam;
}

// Stores key bytes of the given class in the default keychain.
OSStatus SecItemUpdate(CFDictionaryRef query, CFDictionaryRef attributes) {
  // Only the class is read from the query, which selects no existing item; what is stored comes
  // from the attributes.
  if (!query || !attributes || query->Find(SecAttr(u"class")) != SecClassKey()) return kMacStatusParam;
  const MacCFData* data = MacAs<MacCFData>(attributes->Find(SecAttr(u"v_Data")));
  if (!data) return kMacStatusParam;
  // Unlike in SecItemCopyMatching, a missing class means public here, so private bytes need
  // kcls_private to be recognised.
  const bool isPrivate = attributes->Find(SecAttr(u"kcls")) == SecAttr(u"kcls_private");
  TMacBytes der(data->bytes, data->bytes + data->length);
  auto algorithm = KeyAlgorithm(der, isPrivate);
  if (!algorithm) return kMacStatusUnknownFormat;
  auto* key = new MacSecKey(std::move(der), *algorithm, isPrivate);
  // Bytes already held in the same class give the duplicate status. The release below drops the
  // creation reference in both cases.
  const OSStatus status = AddItem(DefaultPath(), key);
  CFRelease(key);
  return status;
}

OSStatus SecKeychainSearchCreateFromAttributes(CFTypeRef keychain, SecItemClass itemClass,
                                               const TMacKeychainAttributeList* attributes,
                                               SecKeychainSearchRef* search) {
  if (!search) return kMacStatusParam;
  // Stays empty without attributes, and then names are not compared. If several are given, the
  // last one counts.
  std::optional<std::string> printName;
  for (UInt32 i = 0; attributes && i < attributes->Count; ++i) {
    const TMacKeychainAttribute& a = attributes->Attributes[i];
    if (a.Tag != kMacAttrPrintName || (a.Length && !a.Data)) return kMacStatusParam;
    printName = std::string(static_cast<const char*>(a.Data), a.Length);
  }
  // A snapshot with its own references: items added later do not appear in it, and a reset does
  // not take its items away.
  auto* result = new MacSecSearch;
  TKeychains& k = Keychains();
  std::lock_guard guard(k.lock);
  for (SecKeychainItemRef item : k.items[PathOf(keychain)])
    if (item->itemClass == itemClass && (!printName || item->printName == *printName))
      result->items.push_back(static_cast<SecKeychainItemRef>(CFRetain(item)));
  *search = result;
  return 0;
}

OSStatus SecKeychainSearchCopyNext(SecKeychainSearchRef search, SecKeychainItemRef* item) {
  if (!search || !item) return kMacStatusParam;
  // After the last item each further call ends here. Before that, the item's reference passes to
  // the caller, and advancing next keeps the destructor from releasing it.
  if (search->next == search->items.size()) return kMacStatusItemNotFound;
  *item = search->items[search->next++];
  return 0;
}

OSStatus SecKeychainItemCopyAttributesAndData(SecKeychainItemRef item, const TMacKeychainAttributeInfo* info,
                                              SecItemClass* itemClass, TMacKeychainAttributeList** list,
                                              UInt32* length, void** data) {
  if (!item || !info || !list || length || data) return kMacStatusParam;  // no item data here
  // One block holds the list, the attribute array and the names, so a single free releases
  // everything. Two requests for a name of 5 characters add 10 bytes after the two attributes.
  size_t size = sizeof(TMacKeychainAttributeList) + info->Count * sizeof(TMacKeychainAttribute);
  for (UInt32 i = 0; i < info->Count; ++i) {
    // All requests are checked before the allocation, so a refusal leaves nothing to free.
    if (info->Tags[i] != kMacAttrPrintName || info->Formats[i] != kMacAttrFormatBlob) return kMacStatusParam;
    size += item->printName.size();
  }
  auto* block = static_cast<char*>(std::calloc(1, size));
  auto* out = reinterpret_cast<TMacKeychainAttributeList*>(block);
  out->Count = info->Count;
  out->Attributes = reinterpret_cast<TMacKeychainAttribute*>(block + sizeof(TMacKeychainAttributeList));
  char* bytes = block + sizeof(TMacKeychainAttributeList) + info->Count * sizeof(TMacKeychainAttribute);
  for (UInt32 i = 0; i < info->Count; ++i) {
    // Names are copied without a terminating null; readers must go by the attribute's length.
    std::memcpy(bytes, item->printName.data(), item->printName.size());
    out->Attributes[i] = {kMacAttrPrintName, UInt32(item->printName.size()), bytes};
    bytes += item->printName.size();
  }
  if (itemClass) *itemClass = item->itemClass;
  *list = out;
  return 0;
}

OSStatus SecCertificateAddToKeychain(SecCertificateRef certificate, SecKeychainRef keychain) {
  return certificate ? AddItem(PathOf(keychain), certificate) : kMacStatusParam;
}

CFTypeID SecCertificateGetTypeID() { return MacSecCertificate::kTypeId; }
CFTypeID SecKeyGetTypeID() { return MacSecKey::kTypeId; }
SecPolicyRef SecPolicyCreateBasicX509() { return new MacSecPolicy; }

// Certificates: one certificate or an array whose first item is the leaf.
OSStatus SecTrustCreateWithCertificates(CFTypeRef certificates, CFTypeRef, SecTrustRef* trust) {
  // An empty array gives nil, which fails the certificate check below. Entries after the first are
  // not used.
  CFTypeRef leaf = MacIs<MacCFArray>(certificates) ? CFArrayGetValueAtIndex(MacAs<MacCFArray>(certificates), 0)
                                                    : certificates;
  const MacSecCertificate* certificate = MacAs<MacSecCertificate>(leaf);
  if (!certificate) return kMacStatusParam;
  return Put(trust, static_cast<SecTrustRef>(new MacSecTrust(static_cast<SecCertificateRef>(CFRetain(certificate)))));
}

SecKeyRef SecTrustCopyPublicKey(SecTrustRef trust) { return trust ? PublicKeyOf(trust->leaf) : nullptr; }
// Gives no verdict and leaves the result variable unwritten.
OSStatus SecTrustEvaluate(SecTrustRef, UInt32*) { return kMacStatusUnimplemented; }

// ---------------------------------------------------------------------------
// Constants: CFString variables whose text is their value.

CFStringRef SecAttr(const char16_t* name) {
  // Built once on first use and not freed, so each string keeps its address while the process
  // runs. The comparisons by address in the query functions depend on this.
  static std::map<std::u16string, CFStringRef>* constants = [] {
    auto* m = new std::map<std::u16string, CFStringRef>;
    for (const char16_t* v : {u"class", u"keys", u"v_Ref", u"v_Data", u"r_Ref", u"r_Data", u"kcls", u"kcls_public",
                              u"kcls_private"})
      (*m)[v] = Constant(v);
    return m;
  }();
  // Throws for a name missing from the list above, so a new value in kConstants needs an entry
  // there too.
  return constants->at(name);
}
CFStringRef SecClassKey() { return SecAttr(u"keys"); }

struct TConstant {
  const char* Name;
  const char16_t* Value;
  // Nil until MacFrameworkSymbol first looks the constant up.
  CFStringRef Variable;
};
TConstant kConstants[] = {
    {"kSecClass", u"class", nullptr},         {"kSecClassKey", u"keys", nullptr},
    {"kSecValueRef", u"v_Ref", nullptr},      {"kSecValueData", u"v_Data", nullptr},
    {"kSecReturnRef", u"r_Ref", nullptr},     {"kSecReturnData", u"r_Data", nullptr},
    {"kSecAttrKeyClass", u"kcls", nullptr},   {"kSecAttrKeyClassPublic", u"kcls_public", nullptr},
    {"kSecAttrKeyClassPrivate", u"kcls_private", nullptr},
};

#define MAC_EXPORT(name) {#name, reinterpret_cast<void*>(&name)}
// The pointers lose their types here, so a caller must cast each one back to the exact signature.
// The first two are spelled out because their exported names differ from the function names.
const std::pair<const char*, void*> kFunctions[] = {
    {"CSSM_CSP_CreateDigestContext", reinterpret_cast<void*>(&SecCSSMCreateDigestContext)},
    {"CSSM_DeleteContext", reinterpret_cast<void*>(&SecCSSMDeleteContext)},
    MAC_EXPORT(SecCopyErrorMessageString),
    MAC_EXPORT(SecCertificateCopyData),
    MAC_EXPORT(SecCertificateCreateWithData),
    MAC_EXPORT(SecCertificateCopyCommonName),
    MAC_EXPORT(SecCertificateCopySubjectSummary),
    MAC_EXPORT(SecCertificateCopyPublicKey),
    MAC_EXPORT(SecKeyGetCSSMKey),
    MAC_EXPORT(SecIdentityCopyPrivateKey),
    MAC_EXPORT(SecIdentityCreateWithCertificate),
    MAC_EXPORT(SecKeychainItemImport),
    MAC_EXPORT(SecKeychainItemExport),
    MAC_EXPORT(SecKeychainCopyDefault),
    MAC_EXPORT(SecKeychainOpen),
    MAC_EXPORT(SecKeychainGetPath),
    MAC_EXPORT(SecItemCopyMatching),
    MAC_EXPORT(SecItemAdd),
    MAC_EXPORT(SecItemUpdate),
    MAC_EXPORT(SecKeychainSearchCreateFromAttributes),
    MAC_EXPORT(SecKeychainItemCopyAttributesAndData),
    MAC_EXPORT(SecKeychainSearchCopyNext),
    MAC_EXPORT(SecCertificateAddToKeychain),
    MAC_EXPORT(SecCertificateGetTypeID),
    MAC_EXPORT(SecKeyGetTypeID),
    MAC_EXPORT(SecPolicyCreateBasicX509),
    MAC_EXPORT(SecTrustCreateWithCertificates),
    MAC_EXPORT(SecTrustCopyPublicKey),
    MAC_EXPORT(SecTrustEvaluate),
};
#undef MAC_EXPORT

constexpr const char* kFrameworkPath = "/System/Library/Frameworks/Security.framework/Security";
// Only its address matters: it is the one handle that MacFrameworkSymbol accepts.
int frameworkHandle;

}  // namespace

void* MacFrameworkOpen(const char* path) {
  std::lock_guard guard(Keychains().lock);
  // The path must match exactly; another spelling of the same place gives nil. Repeated opens
  // share one handle.
  return Keychains().available && path && std::strcmp(path, kFrameworkPath) == 0 ? &frameworkHandle : nullptr;
}

void* MacFrameworkSymbol(void* handle, const char* name) {
  if (handle != &frameworkHandle || !name) return nullptr;
  {
    std::lock_guard guard(Keychains().lock);
    // Checked before both tables, so functions and constants can be hidden alike. Addresses handed
    // out earlier keep working.
    if (Keychains().hidden.count(name)) return nullptr;
  }
  for (const auto& [n, address] : kFunctions)
    if (std::strcmp(n, name) == 0) return address;
  for (TConstant& c : kConstants)
    if (std::strcmp(c.Name, name) == 0) {
      // The symbol of a constant is a variable, so the caller gets the address of a CFStringRef
      // and must read through it. It is filled first, since it starts as nil.
      c.Variable = SecAttr(c.Value);
      return &c.Variable;
    }
  return nullptr;
}

// The handle is a static address, so nothing is freed and it still resolves symbols after closing.
void MacFrameworkClose(void*) {}

void MacFrameworkSetAvailable(bool available) {
  std::lock_guard guard(Keychains().lock);
  // Affects later opens only; MacFrameworkSymbol does not look at this flag.
  Keychains().available = available;
}

void MacFrameworkHideSymbol(const std::string& name, bool hidden) {
  std::lock_guard guard(Keychains().lock);
  if (hidden)
    Keychains().hidden.insert(name);
  else
    Keychains().hidden.erase(name);
}

void MacKeychainSetDefaultPath(const std::string& path) {
  std::lock_guard guard(Keychains().lock);
  // Keychain objects made earlier keep the old path, while nil keychain arguments follow the new
  // one.
  Keychains().defaultPath = path;
}

void MacKeychainReset() {
  std::map<std::string, std::vector<SecKeychainItemRef>> items;
  {
    std::lock_guard guard(Keychains().lock);
    // The swap empties all keychains in one step under the lock, and the releases run after it is
    // let go. Items still held by callers or searches live on through their own references. The
    // default path, availability and hidden names stay as they are.
    items.swap(Keychains().items);
  }
  for (auto& [path, list] : items)
    for (SecKeychainItemRef item : list) CFRelease(item);
}

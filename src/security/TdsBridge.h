// Keys and key stores: the store item and item-list bases, key stores with
// their lazy lists (the memory store here), and TQsAsymmetricKey, the one key
// type of the library (RSA, DSA, EC over GF(p) and GF(2^m), X25519, Ed25519).
//
// Locking: every item and list of a store shares the store's one re-entrant
// lock, so no two locks of one store can be taken in conflicting orders. A
// list without a store and an item without a list use their own lock. The only
// step that needs two locks, moving an item from one store to another, takes
// both in a fixed (address) order.
#pragma once

#include <atomic>
#include <iosfwd>
#include <memory>
#include <optional>
#include <vector>

#include "base/KXBigInteger.h"
#include "base/KXRandom.h"
#include "rtl/RtlComponent.h"
#include "rtl/RtlStreams.h"
#include "rtl/RtlString.h"
#include "rtl/RtlSync.h"
#include "security/TdsAlgorithms.h"
#include "security/TdsBridgeCurves.h"
#include "security/TdsX509Base.h"

class TQsASN1Node;
class TQsKeyStore;
class TQsStoreItemList;
class TQsStoreItem;

// A class reference for store items: the exact class name, an instance test
// (the class or a descendant) and the parameterless constructor.
struct TQsStoreItemClass {
  std::u16string_view Name;
  bool (*IsInstance)(const TQsStoreItem* item);
  std::unique_ptr<TQsStoreItem> (*Create)();

  bool operator==(const TQsStoreItemClass& other) const { return Name == other.Name; }
  template <class T>
  static TQsStoreItemClass Of() {
    return {T::StaticClassName(), [](const TQsStoreItem* i) { return dynamic_cast<const T*>(i) != nullptr; },
            []() -> std::unique_ptr<TQsStoreItem> { return std::make_unique<T>(nullptr); }};
  }
};

// Names and (for stores that load eagerly) items, as a store lists them.
using TQsStoredNames = std::vector<std::pair<String, std::unique_ptr<TQsStoreItem>>>;

// Holds the lock that currently guards an item (its store's, its list's or its
// own), re-checking after entry that the item did not move meanwhile.
class TQsItemLock {
 public:
  explicit TQsItemLock(const TQsStoreItem& item);
  ~TQsItemLock() { section_->Leave(); }
  TQsItemLock(const TQsItemLock&) = delete;
  TQsItemLock& operator=(const TQsItemLock&) = delete;

 private:
  TCriticalSection* section_;
};

class TQsStoreItem : public TPersistent {
 public:
  explicit TQsStoreItem(TQsStoreItemList* list = nullptr);
  ~TQsStoreItem() override;
  TQsStoreItem(const TQsStoreItem&) = delete;
  TQsStoreItem& operator=(const TQsStoreItem&) = delete;

  // The item's own class.
  virtual TQsStoreItemClass ItemClass() const = 0;
  // An item of the same class: SetReady(false), AssignItem, SaveChanges. Any
  // other source goes to TPersistent (EConvertError).
  void Assign(const TPersistent* source) override;
  // Renames through the list first (seDuplicateObjName ...); exact comparison.
  virtual void SetName(const String& name);
  // Moves the item: a list runs its Add; nil detaches it (the entry stays,
  // not loaded) and the caller owns the item from then on.
  virtual void SetList(TQsStoreItemList* list);
  // Saves through the list when ready, listed, named and not loading.
  virtual void SaveChanges();
  // Same class (or descendant); subclasses compare their data.
  virtual bool Equals(const TQsStoreItem* other) const;

  // True loads the item through its list (seStorageNoSet when that fails or
  // there is no list); false drops the data.
  void SetReady(bool value);
  // SetReady(true), then seObjNotReady "<class> is not ready" when still empty.
  void CheckReady();
  // A new unlisted item of the same class with the same name and data.
  std::unique_ptr<TQsStoreItem> Clone() const;

  const String& Name() const { return name_; }
  bool Ready() const { return ready_; }
  bool Loading() const { return loading_; }
  void SetLoading(bool value) { loading_ = value; }
  TQsStoreItemList* List() const { return list_.load(); }
  // The lock that guards the item now (see TQsItemLock).
  TCriticalSection& CurrentLock() const;

 protected:
  virtual void AssignItem(const TQsStoreItem* source) = 0;
  virtual void ClearData() = 0;
  // Subclasses mark the data complete (or gone) without loading.
  void MarkReady(bool value) { ready_ = value; }

 private:
  friend class TQsStoreItemList;
  mutable TCriticalSection lock_;
  std::atomic<TQsStoreItemList*> list_{nullptr};
  String name_;
  bool ready_ = false;
  bool loading_ = false;
};

class TQsStoreItemList : public TObject {
 public:
  explicit TQsStoreItemList(TQsKeyStore* store);
  ~TQsStoreItemList() override;
  TQsStoreItemList(const TQsStoreItemList&) = delete;
  TQsStoreItemList& operator=(const TQsStoreItemList&) = delete;

  virtual TQsStoreItemClass ItemClass() const = 0;
  virtual String Kind() const = 0;
  // The store's virtual check when there is a store.
  virtual void CheckReadOnly();

  // Takes ownership of Item on success (see the item's SetList for a listed
  // item: its old list keeps a clone under the same name). seInvalidObjectClass,
  // seObjNameMissing, seDuplicateObjName, seStorageNoSet and the store's
  // failures leave Item where it was.
  void Add(TQsStoreItem* item);
  void Add(std::unique_ptr<TQsStoreItem> item);
  // Deletes the item from storage and drops its entry; the caller owns it then
  // (nil when it was not an item of the list).
  std::unique_ptr<TQsStoreItem> Remove(TQsStoreItem* item);
  // Loads the entry's item when it is not loaded; the list keeps owning it.
  TQsStoreItem* GetItem(int index);
  // The item at Index takes Item's data (Assign); seInvalidObjectClass.
  void SetItem(int index, const TQsStoreItem* item);
  int IndexOfItem(const TQsStoreItem* item) const;
  int Count() const;
  // First entry whose name matches ignoring case, loaded; nil when none.
  TQsStoreItem* FindItem(const String& name);
  // FindItem or seObjectNotFound "Object "<name>" not found".
  TQsStoreItem* ItemByName(const String& name);
  void CheckName(const String& name);
  std::vector<String> GetNames() const;
  bool ContainsEqual(const TQsStoreItem* item);
  // Removes (deleting from storage) and frees every item, last first.
  void ClearItems();
  void RenameItem(TQsStoreItem* item, const String& newName);
  // Re-reads the names from the store (not for memory stores).
  void LoadNames();

  TQsKeyStore* Store() const { return store_; }
  TCriticalSection& Lock() const;

  void LoadItem(TQsStoreItem* item);
  void SaveItem(TQsStoreItem* item);
  void DeleteItem(TQsStoreItem* item);

 private:
  friend class TQsStoreItem;
  struct TEntry {
    String Name;
    std::unique_ptr<TQsStoreItem> Item;
  };
  int IndexOfName(const String& name) const;
  void ClearNames();
  // Attaches, or detaches with nil, the item of an entry; the previous one is
  // released to the caller.
  std::unique_ptr<TQsStoreItem> Detach(TEntry& entry);
  TQsKeyStore* const store_;
  mutable TCriticalSection lock_;
  std::vector<TEntry> entries_;
};

// A list of items of one class with a fixed kind text.
template <class T, const char16_t* KindText>
class TQsTypedStoreItemList : public TQsStoreItemList {
 public:
  using TQsStoreItemList::TQsStoreItemList;
  TQsStoreItemClass ItemClass() const override { return TQsStoreItemClass::Of<T>(); }
  String Kind() const override { return KindText; }
  T* Items(int index) { return static_cast<T*>(GetItem(index)); }
  T* FindItem(const String& name) { return static_cast<T*>(TQsStoreItemList::FindItem(name)); }
  T* ItemByName(const String& name) { return static_cast<T*>(TQsStoreItemList::ItemByName(name)); }
};

class TQsAsymmetricKey;
inline constexpr char16_t kKeyListKind[] = u"key";
using TQsAsymmetricKeyList = TQsTypedStoreItemList<TQsAsymmetricKey, kKeyListKind>;
// The other three kinds (TdsBridgeCertificates.h, TdsBridgeUsers.h).
class TQsUserAccountList;
class TQsStoredCertificateList;
class TQsRevocationListCollection;
class TQsPfxReader;
class TSymmetricAlgorithm;

// The four per-kind lists of a store.
enum TQsStoreListKind : uint8_t { lkKeys, lkUsers, lkCertificates, lkCRLs };

class TQsKeyStore : public TComponent {
 public:
  explicit TQsKeyStore(TComponent* owner = nullptr);
  ~TQsKeyStore() override;

  TQsAsymmetricKeyList* Keys() { return ListOf<TQsAsymmetricKeyList>(lkKeys); }
  virtual TQsUserAccountList* Users();
  virtual TQsStoredCertificateList* Certificates();
  virtual TQsRevocationListCollection* CRLs();
  // Takes over the reader's keys, certificates and CRLs that the store does
  // not hold yet, named after their friendly names (TdsBridgePfx.cpp).
  void ImportPKCS12(const String& fileName, const String& password);
  void ImportPKCS12(std::istream& stream, const String& password);
  void ImportPKCS12(TQsPfxReader& reader);
  // Store records (TdsBridgeFolderStore.cpp): keys as PEM (encrypted PKCS#8
  // when private), certificates and CRLs as PEM, users as "QVP2" records or,
  // with a password, "QVE2" ones. Reading also takes "QVP1"/"QVE1" records,
  // and keys in PEM or DER; a wrong password gives seWrongDataFormat.
  static void WriteStoreRecord(std::ostream& stream, TQsStoreItem* item, TQsSymmetricAlgorithm algorithm,
                               const String& password);
  static void ReadStoreRecord(std::istream& stream, TQsStoreItem* item, TQsSymmetricAlgorithm algorithm,
                              const String& password);
  // The record cipher: key from the SHA-1 of the password, zero IV.
  static std::unique_ptr<TSymmetricAlgorithm> StoreRecordCipher(TQsSymmetricAlgorithm algorithm,
                                                                const String& password);
  // Frees the lists and every loaded item; the next use reads the names again.
  virtual void Invalidate();
  virtual void CheckReadOnly();

  // Storage entry points for the lists: the store lock is held while the
  // subclass works; the changing ones refuse a read-only store.
  void LoadStoredItem(TQsStoreItem* item);
  void SaveStoredItem(TQsStoreItem* item);
  void DeleteStoredItem(TQsStoreItem* item);
  void RenameStoredItem(TQsStoreItem* item, const String& newName, bool mustExist);
  void ListStoredNames(const TQsStoreItemClass& itemClass, TQsStoredNames& names);
  void DeleteStorage();

  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  bool StoreUserPasswords() const { return storeUserPasswords_; }
  void SetStoreUserPasswords(bool value) { storeUserPasswords_ = value; }
  TCriticalSection& Lock() const { return lock_; }

 protected:
  virtual void LoadItem(TQsStoreItem* item) = 0;
  virtual void SaveItem(TQsStoreItem* item) = 0;
  virtual void DeleteItem(TQsStoreItem* item) = 0;
  virtual void RenameItem(TQsStoreItem* item, const String& newName, bool mustExist) = 0;
  virtual void GetNames(const TQsStoreItemClass& itemClass, TQsStoredNames& names) = 0;
  virtual void DeleteAll() = 0;
  // The list of a kind, made and filled with names on first use.
  template <class L>
  L* ListOf(TQsStoreListKind kind) {
    TCriticalSectionGuard guard(lock_);
    if (!lists_[kind]) {
      lists_[kind] = std::make_unique<L>(this);
      lists_[kind]->LoadNames();
    }
    return static_cast<L*>(lists_[kind].get());
  }
  // The lists made so far.
  std::vector<TQsStoreItemList*> ExistingLists() const;

 private:
  void RaiseIfReadOnly() const;
  mutable TCriticalSection lock_;
  std::unique_ptr<TQsStoreItemList> lists_[4];
  bool readOnly_ = false;
  bool storeUserPasswords_ = true;
};

// Keeps items in its lists only.
class TQsMemoryKeyStore : public TQsKeyStore {
 public:
  using TQsKeyStore::TQsKeyStore;

 protected:
  // seObjectNotFound: a memory store has nothing to load from.
  void LoadItem(TQsStoreItem* item) override;
  void SaveItem(TQsStoreItem*) override {}
  void DeleteItem(TQsStoreItem*) override {}
  void RenameItem(TQsStoreItem*, const String&, bool) override {}
  void GetNames(const TQsStoreItemClass&, TQsStoredNames&) override {}
  // Empties every list.
  void DeleteAll() override;
};

// ---------------------------------------------------------------------------
// Keys

struct TQsDSAKeyData {
  std::optional<TBigInteger> X, G, P, Q, Y;
};

// A private key has D and always P, Q, U = Q^-1 mod P, DP and DQ.
struct TQsRSAKeyData {
  std::optional<TBigInteger> D, P, Q, U, DP, DQ, PubExp, PubMod;
};

// An object that uses a key (a certificate, a user account): told after the
// key changed and saved; a certificate also pins the key to its list.
class IQsKeyUser {
 public:
  virtual ~IQsKeyUser() = default;
  virtual void KeyChanged(TQsAsymmetricKey& key) = 0;
  virtual bool PinsKeyStorage() const = 0;
};

// The formats of ExportTo (the private form where two are listed):
// kefOpenSSH: OpenSSH public line / traditional PEM; kefPKCS8DER: binary
// PrivateKeyInfo; kefPKCS8PEM: "PRIVATE KEY"; kefPKCS8EncryptedPEM:
// "ENCRYPTED PRIVATE KEY"; kefSSH2: "SSH2 PUBLIC KEY" / "SSH2 ENCRYPTED
// PRIVATE KEY"; kefTraditionalPEM: "RSA PUBLIC KEY", "DSA PUBLIC KEY" or
// "PUBLIC KEY" / traditional PEM. 25519 keys have no traditional form: their
// private kefOpenSSH and kefTraditionalPEM exports are PKCS#8 blocks.
enum TQsKeyExportFormat : uint8_t {
  kefOpenSSH, kefPKCS8DER, kefPKCS8PEM, kefPKCS8EncryptedPEM, kefSSH2, kefTraditionalPEM,
};

// Bare key structures: algorithm-specific DER, PKCS#8 PrivateKeyInfo, RSA or
// DSA in an AlgorithmIdentifier wrapper, CryptoAPI PUBLICKEYBLOB / PRIVATEKEYBLOB.
enum TQsKeyBlobFormat : uint8_t { kbfAlgorithmDER, kbfPKCS8, kbfWrappedDER, kbfCryptoAPI };

// Sizes and offsets of the fields of a CryptoAPI RSA blob of a bit length
// (B = bits / 8, H = bits / 16), and the lengths of the two blob kinds.
struct TQsRSABlobLayout {
  explicit TQsRSABlobLayout(uint32_t bits);
  uint32_t PubExpSize, ModulusSize, Prime1Size, Prime2Size, Exponent1Size, Exponent2Size, CoefficientSize,
      PrivateExponentSize;
  uint32_t PubExpOffset, ModulusOffset, Prime1Offset, Prime2Offset, Exponent1Offset, Exponent2Offset,
      CoefficientOffset, PrivateExponentOffset;
  uint32_t PrivateLength, PublicLength;
};

// The same for a DSS blob (B = bits / 8; Q, X and the seed are 20 bytes).
struct TQsDSABlobLayout {
  explicit TQsDSABlobLayout(uint32_t bits);
  uint32_t PSize, QSize, GSize, XSize, YSize, CounterSize, SeedSize;
  uint32_t POffset, QOffset, GOffset, XYOffset, PrivateCounterOffset, PublicCounterOffset, PrivateSeedOffset,
      PublicSeedOffset;
  uint32_t PrivateLength, PublicLength;
};

// Lines of a key file, as read (without line ends).
using TQsKeyLines = std::vector<String>;

// Writes bytes as lines of at most width characters, each ending in LF; with
// continuation a line cut short ends in "\" (width characters in all).
void WriteWrappedLines(TStream& stream, const TBytes& bytes, int width, bool continuation);
// The text in the default encoding (UTF-8), then LF.
void WriteStreamLine(TStream& stream, std::u16string_view text);
// Base64 of a key file; text that is not Base64 raises seBrokenKey.
TBytes DecodeKeyBase64(std::u16string_view text);

class TQsAsymmetricKey : public TQsStoreItem {
 public:
  static constexpr std::u16string_view StaticClassName() { return u"TQsAsymmetricKey"; }
  explicit TQsAsymmetricKey(TQsAsymmetricKeyList* list = nullptr);
  ~TQsAsymmetricKey() override;

  TQsStoreItemClass ItemClass() const override { return TQsStoreItemClass::Of<TQsAsymmetricKey>(); }
  // seCertStorageCannotBeChanged while a pinning user is linked.
  void SetList(TQsStoreItemList* list) override;
  void SaveChanges() override;
  // Same algorithm and public part; the private parts too when both are private.
  bool Equals(const TQsStoreItem* other) const override;

  // RSA or DSA; BitCount a positive multiple of 128. DSA keys have a 160-bit Q
  // up to 1024 bits and a 256-bit Q above (FIPS 186-4 sizes).
  void GenerateKeyPair(TQsAsymmetricAlgorithm algorithm, int bitCount, IQsRandom* random = nullptr);
  void GenerateECKeyPair(TQsECName curveName, IQsRandom* random = nullptr);

  // Hash haNone signs or verifies the data itself (Ed25519 signs messages).
  TBytes Sign(const TBytes& data, TQsHashAlgorithm hash, TQsPaddingMode padding);
  TBytes SignHash(const TBytes& digest, TQsHashAlgorithm hash, TQsPaddingMode padding);
  bool VerifySign(const TBytes& data, const TBytes& signature, TQsHashAlgorithm hash, TQsPaddingMode padding);
  bool VerifyHashSign(const TBytes& digest, const TBytes& signature, TQsHashAlgorithm hash,
                      TQsPaddingMode padding);
  TBytes Encrypt(const TBytes& data, TQsPaddingMode padding);
  TBytes Decrypt(const TBytes& data, TQsPaddingMode padding);

  // The digest of the key's SSH public-key blob; the text form is lowercase
  // hex pairs joined by ":".
  TBytes GetFingerprint(TQsHashAlgorithm hash);
  String GetFingerprintText(TQsHashAlgorithm hash);
  // The SSH wire form of the public key ("ssh-rsa", e, n; "ssh-dss", p, q, g,
  // y; "ecdsa-sha2-<curve>", curve, point; "ssh-ed25519", point).
  TBytes WriteSSHPublicBlob();

  TQsAsymmetricAlgorithm Algorithm() const { return algorithm_; }
  // Bits: P or the modulus rounded up to bytes; the curve's field bit length.
  int KeySize() const;
  bool IsPrivate() const;
  int ModulusLength() const;
  TQsAsymmetricKeyList* KeyList() const { return static_cast<TQsAsymmetricKeyList*>(List()); }

  // Set (or reached for writing): used as they stand. Never set: a PSS signature
  // takes MGF1 with the signature's own hash and a salt of the hash's length, and
  // a check reads the salt's length from the signature (as openssl does).
  TQsRSAPSSParameters& PSSParameters() {
    pssParametersSet_ = true;
    return pssParameters_;
  }
  void SetPSSParameters(const TQsRSAPSSParameters& value) {
    pssParameters_.Assign(&value);
    pssParametersSet_ = true;
  }
  TQsRSAOAEPParameters& OAEPParameters() { return oaepParameters_; }
  void SetOAEPParameters(const TQsRSAOAEPParameters& value) { oaepParameters_.Assign(&value); }

  void AddLinkedObject(IQsKeyUser* user);
  void RemoveLinkedObject(IQsKeyUser* user);
  [[noreturn]] void RaiseBrokenKey() const;
  void CheckNotBroken() const;

  // DER key structures (TdsBridgeDER.cpp). The importers expect a cleared
  // key and leave it not ready when the bytes are not their structure; a
  // truncated structure raises seWrongDataFormat. The encoders need a ready
  // key (and the private part for the private forms).
  // Which algorithm-specific structure the bytes are: PKCS#1 RSA, a DSA
  // sequence, SEC 1 ECPrivateKey or a SubjectPublicKeyInfo (isPublic, aaEC).
  static bool DetectDER(const TBytes& bytes, TQsAsymmetricAlgorithm& algorithm, bool& isPublic);
  void ImportAlgorithmDER(const TBytes& bytes, TQsAsymmetricAlgorithm algorithm, bool isPublic);
  // RSA or DSA in an AlgorithmIdentifier wrapper (SubjectPublicKeyInfo included).
  void ImportWrappedDER(const TBytes& bytes, bool isPublic);
  void ImportPKCS8(const TBytes& bytes);
  // A wrong password leaves the key not ready, even when it opens the data
  // to noise with a valid padding.
  void ImportEncryptedPKCS8(const TBytes& bytes, std::u16string_view password);
  // parameters: DER EC parameters for a structure that carries none.
  void ImportECPrivateKey(const TBytes& bytes, const TBytes& parameters);
  // An OCTET STRING of the 32 private bytes.
  void Import25519Private(const TBytes& bytes, TQs25519Kind kind);
  void ImportECParameters(const TBytes& bytes);
  // The kind, or the one an ENUMERATED (1 X25519, 2 Ed25519) names.
  void Import25519Parameters(const TBytes& bytes, TQs25519Kind kind);
  void ImportDSAPublicParts(const TBytes& y, const TBytes& parameters);
  void ImportECPublicParts(const TBytes& point, const TBytes& parameters);
  void Import25519PublicParts(const TBytes& point, TQs25519Kind kind);
  // PKCS#1, DSA sequence, SEC 1 or SubjectPublicKeyInfo; 25519: the
  // RFC 8410 SubjectPublicKeyInfo, or the OCTET STRING of the private bytes.
  TBytes EncodeAlgorithmDER(bool isPublic) const;
  // SubjectPublicKeyInfo of every algorithm.
  TBytes EncodeSubjectPublicKeyInfo() const;
  // PrivateKeyInfo; 25519 keys with their RFC 8410 OID.
  TBytes EncodePKCS8() const;
  // PBES2 (PBKDF2-HMAC-SHA1, 2048 iterations) with a cbc cipher that has an OID.
  TBytes EncodeEncryptedPKCS8(std::u16string_view password, TQsSymmetricAlgorithm cipher) const;
  TBytes EncodeECParameters() const;
  TBytes Encode25519Parameters() const;

  // Key files (TdsBridgeFiles.cpp). ImportFrom replaces the key by the one
  // the stream holds from its position (at most 1 MiB is read): PuTTY,
  // OpenSSH public line, PEM and RFC 4716 blocks, binary DER. Any failure
  // leaves the key empty and not ready; no key recognised: seBrokenKey.
  void ImportFrom(TStream& stream, std::u16string_view password, String& comment);
  void ImportFrom(TStream& stream, std::u16string_view password);
  void ImportFrom(const String& fileName, std::u16string_view password, String& comment);
  void ImportFrom(const String& fileName, std::u16string_view password);
  // Checks everything before a byte is written (seKeyNotReady,
  // seNotCompatibleFormat..., seKeyNotPrivate, seCipherNotSupported).
  void ExportTo(TStream& stream, bool publicOnly, std::u16string_view password, TQsSymmetricAlgorithm cipher,
                TQsKeyExportFormat format, std::u16string_view comment);
  void ExportTo(const String& fileName, bool publicOnly, std::u16string_view password, TQsSymmetricAlgorithm cipher,
                TQsKeyExportFormat format, std::u16string_view comment);
  // The Base64 body of the block whose BEGIN line is lines[0], up to the line
  // that starts with endMarker (ignoring case); header lines are skipped, the
  // "Comment:" one read. No END line: seBrokenKey.
  static TBytes ReadPEMBlock(const TQsKeyLines& lines, std::u16string_view endMarker, String& comment);
  // As ReadPEMBlock, decrypted when "Proc-Type: 4,ENCRYPTED" and "DEK-Info: "
  // head the block (the IV must be the cipher's block size in hex: seBrokenKey).
  static TBytes ReadTraditionalPEMBlock(const TQsKeyLines& lines, std::u16string_view password,
                                        std::u16string_view endMarker, String& comment);
  // The two header lines and an empty line; body padded and encrypted in place.
  static void WriteTraditionalPEMEncryption(TStream& stream, std::u16string_view password,
                                            TQsSymmetricAlgorithm cipher, TBytes& body);

  // SSH formats (TdsBridgeSSH.cpp).
  // Replaces the key by the public key of an SSH blob; bytes left: seBrokenKey.
  void ReadSSHPublicBlob(const TBytes& blob);
  // The blob and the comment of an OpenSSH public-key line.
  static TBytes ParseOpenSSHPublicLine(std::u16string_view line, String& comment);
  void WriteOpenSSHPublicLine(TStream& stream, const TBytes& blob, std::u16string_view comment) const;
  // "openssh-key-v1" bodies of RSA and Ed25519 keys; other types leave the
  // key not ready. A wrong password: seWrongDataFormat.
  void ImportOpenSSHPrivate(const TBytes& bytes, std::u16string_view password);
  // "PuTTY-User-Key-File-2"; its MAC is verified and the private part checked
  // against the public one (seBrokenKey). Other versions are refused.
  void ImportPuTTY(const TQsKeyLines& lines, std::u16string_view password, String& comment);
  // "SSH2 ENCRYPTED PRIVATE KEY" bodies (RSA, DSA; 3des-cbc or none).
  void ImportSSH2Private(const TBytes& bytes, std::u16string_view password);
  TBytes EncodeSSH2Private(std::u16string_view password) const;
  TBytes EncodeSSH2Public() { return WriteSSHPublicBlob(); }

  // Bare structures (TdsBridgeBlobs.cpp). ImportKeyBlob clears the key and
  // ends with CheckNotBroken; ExportKeyBlob gives EncodeAlgorithmDER.
  void ImportKeyBlob(const TBytes& bytes, TQsKeyBlobFormat format, TQsAsymmetricAlgorithm algorithm, bool isPublic);
  TBytes ExportKeyBlob() const;
  // A CryptoAPI RSA or DSS key blob (seBrokenKey, seWrongDataFormat).
  void ImportCryptoAPIBlob(const TBytes& bytes);
  void LoadCryptoAPIBlob(const TBytes& bytes);

  const TQsDSAKeyData& DSAData() const { return dsa_; }
  const TQsRSAKeyData& RSAData() const { return rsa_; }
  const TQsECKeyData& ECData() const { return ec_; }

 protected:
  void AssignItem(const TQsStoreItem* source) override;
  void ClearData() override;

  // RSA and DSA primitives (k = ModulusLength).
  static TBytes MGF1(const TBytes& seed, size_t maskLength, TQsHashAlgorithm hash);
  TBytes EncodeEncryptionBlock(const TBytes& message, TQsPaddingMode padding);
  TBytes DecodeEncryptionBlock(const TBytes& block, TQsPaddingMode padding);
  TBytes EncodeSignatureBlock(const TBytes& digest, TQsHashAlgorithm hash, TQsPaddingMode padding);
  bool CheckSignatureBlock(const TBytes& digest, const TBytes& block, TQsHashAlgorithm hash,
                           TQsPaddingMode padding);
  TBytes RSAPublicOperation(const TBytes& data) const;
  // Blinded CRT operation.
  TBytes RSAPrivateOperation(const TBytes& data) const;
  TBytes RSASign(const TBytes& digest, TQsHashAlgorithm hash, TQsPaddingMode padding);
  bool RSAVerify(const TBytes& digest, const TBytes& signature, TQsHashAlgorithm hash, TQsPaddingMode padding);
  TBytes DSASign(const TBytes& digest) const;
  bool DSAVerify(const TBytes& digest, const TBytes& signature) const;
  void GenerateRSA(int bitCount, IQsRandom* random);
  void GenerateDSA(int bitCount, IQsRandom* random);
  void CompleteRSAKeyData();
  void ComputeDSAPublicValue();

 private:
  friend class TQsKeyAccess;
  TBigInteger DSADigest(const TBytes& digest) const;
  void ReadECParameters(TQsASN1Node& node);
  void ImportECPublicKeyInfo(const TBytes& bytes);
  void SetECPublicPoint(const TBytes& point);
  // The SSH blob without the X25519 refusal (fingerprints of every key).
  TBytes SSHPublicBlob();
  // seBrokenKey when the public values are no key (zero modulus, zero prime).
  void CheckPublicValues() const;
  // seBrokenKey unless the public part is the one the private part makes
  // (n = p*q, Y = G^X mod P, Q = dG, the 25519 public value).
  void CheckKeyPair() const;
  void ImportTextKey(const TQsKeyLines& lines, std::u16string_view password, String& comment);
  void ImportBinaryKey(const TBytes& bytes);
  TBytes ExportBody(bool publicOnly, std::u16string_view password, TQsSymmetricAlgorithm cipher,
                    TQsKeyExportFormat format, String& label, bool& traditional) const;
  std::vector<IQsKeyUser*> linkedObjects_;
  TQsAsymmetricAlgorithm algorithm_ = aaRSA;
  TQsRSAPSSParameters pssParameters_;
  bool pssParametersSet_ = false;
  TQsRSAOAEPParameters oaepParameters_;
  TQsDSAKeyData dsa_;
  TQsRSAKeyData rsa_;
  TQsECKeyData ec_;
};

// Access to key operations that are not public, for the TLS client, key
// readers and the keychain store.
class TQsKeyAccess {
 public:
  // Clears the key and takes the given parts (a public key needs only PubMod
  // and PubExp); the key is ready afterwards.
  static void SetRSAKeyData(TQsAsymmetricKey& key, TQsRSAKeyData data);
  // The same for DSA (Y is computed when only X is given) and EC keys.
  static void SetDSAKeyData(TQsAsymmetricKey& key, TQsDSAKeyData data);
  static void SetECKeyData(TQsAsymmetricKey& key, TQsECKeyData data);
  // Completes imported RSA data from D, P, Q and U (seBrokenKey).
  static void CompleteRSAKeyData(TQsAsymmetricKey& key) { key.CompleteRSAKeyData(); }
  static void ImportKeyBlob(TQsAsymmetricKey& key, const TBytes& data, TQsKeyBlobFormat format,
                            TQsAsymmetricAlgorithm algorithm, bool isPublic) {
    key.ImportKeyBlob(data, format, algorithm, isPublic);
  }
  static TBytes ExportKeyBlob(const TQsAsymmetricKey& key) { return key.ExportKeyBlob(); }
  static void ImportCryptoAPIBlob(TQsAsymmetricKey& key, const TBytes& data) { key.LoadCryptoAPIBlob(data); }
  // Under the item lock; SaveChanges afterwards.
  static void ImportSSHPublicBlob(TQsAsymmetricKey& key, const TBytes& data);
  static TBytes ExportSSHPublicBlob(TQsAsymmetricKey& key) { return key.WriteSSHPublicBlob(); }
};

// The odd numbers up to a limit, composites marked.
class TQsPrimeSieve {
 public:
  explicit TQsPrimeSieve(int limit);
  // The number of primes (2 included) plus one.
  int PrimeCount() const;
  // The prime after N; 0 when the sieve ends first.
  int NextPrime(int n) const;

 private:
  bool Composite(int index) const { return (bits_[index / 32] >> (index % 32)) & 1; }
  std::vector<uint32_t> bits_;
  int bitCount_;
};

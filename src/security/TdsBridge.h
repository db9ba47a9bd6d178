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

  TQsRSAPSSParameters& PSSParameters() { return pssParameters_; }
  void SetPSSParameters(const TQsRSAPSSParameters& value) { pssParameters_.Assign(&value); }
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
  std::vector<IQsKeyUser*> linkedObjects_;
  TQsAsymmetricAlgorithm algorithm_ = aaRSA;
  TQsRSAPSSParameters pssParameters_;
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

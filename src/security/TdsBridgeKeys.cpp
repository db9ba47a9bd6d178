// TQsAsymmetricKey: data, copying, comparison, dispatch by algorithm,
// fingerprints and sizes.
#include <algorithm>

#include "security/TdsAlgorithmSupport.h"
#include "security/TdsBridge.h"
#include "security/TdsReaderWriter.h"
#include "security/TdsSSLConsts.h"

namespace {

// With haNone the data passes through unchanged, so Sign and VerifySign then work on the caller's
// bytes as they are, as if SignHash or VerifyHashSign had been called directly.
TBytes Digest(TQsHashAlgorithm hash, const TBytes& data) {
  return hash == haNone ? data : TQsAlgorithmSupport::CreateHash(hash)->ComputeHash(data);
}

// Two absent values count as equal, an absent and a present one as different. The presence test
// comes first, so both sides are dereferenced only when both hold a number.
bool SameValue(const std::optional<TBigInteger>& a, const std::optional<TBigInteger>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

TQsAsymmetricKey::TQsAsymmetricKey(TQsAsymmetricKeyList* list) : TQsStoreItem(list) {}

TQsAsymmetricKey::~TQsAsymmetricKey() { ClearData(); }

// Empties the key numbers of all three algorithms but leaves algorithm_, the curve name and the
// ready state as they were; AssignItem sets these itself right afterwards.
void TQsAsymmetricKey::ClearData() {
  TQsItemLock guard(*this);
  dsa_ = TQsDSAKeyData();
  rsa_ = TQsRSAKeyData();
  ec_.Curve.reset();
  ec_.PublicPoint.reset();
  ec_.PrivateValue.reset();
}

// A null source fails the cast too and is reported as "nil". The curve and the public point are
// cloned, so the two keys share neither object; the plain numbers are copied by value.
void TQsAsymmetricKey::AssignItem(const TQsStoreItem* source) {
  auto* key = dynamic_cast<const TQsAsymmetricKey*>(source);
  if (!key) throw EQsError(seInvalidObjectClass, {String(StaticClassName()), source ? source->ClassName() : u"nil"});
  ClearData();
  algorithm_ = key->algorithm_;
  dsa_ = key->dsa_;
  rsa_ = key->rsa_;
  ec_.CurveName = key->ec_.CurveName;
  if (key->ec_.Curve) ec_.Curve = key->ec_.Curve->Clone();
  if (key->ec_.PublicPoint) ec_.PublicPoint = key->ec_.PublicPoint->Clone();
  ec_.PrivateValue = key->ec_.PrivateValue;
  // The ready state is taken over from the source rather than set to true, so a copy of a key that
  // is not ready is not ready either.
  MarkReady(key->Ready());
}

bool TQsAsymmetricKey::Equals(const TQsStoreItem* other) const {
  auto* key = dynamic_cast<const TQsAsymmetricKey*>(other);
  if (!key) return false;
  // Both keys must be ready before the comparison, because IsPrivate answers false for a key that
  // is not and the private parts would then be skipped.
  const_cast<TQsAsymmetricKey*>(this)->CheckReady();
  const_cast<TQsAsymmetricKey*>(key)->CheckReady();
  if (algorithm_ != key->algorithm_) return false;
  // Private parts count only when both keys have them. A public key therefore equals the full key
  // pair it belongs to, while two pairs must also agree in their private values.
  const bool publicOnly = !(IsPrivate() && key->IsPrivate());
  switch (algorithm_) {
    case aaDSA: {
      const TQsDSAKeyData &a = dsa_, &b = key->dsa_;
      return SameValue(a.G, b.G) && SameValue(a.P, b.P) && SameValue(a.Q, b.Q) && SameValue(a.Y, b.Y) &&
             (publicOnly || SameValue(a.X, b.X));
    }
    case aaRSA: {
      const TQsRSAKeyData &a = rsa_, &b = key->rsa_;
      return SameValue(a.PubExp, b.PubExp) && SameValue(a.PubMod, b.PubMod) &&
             (publicOnly || (SameValue(a.D, b.D) && SameValue(a.P, b.P) && SameValue(a.Q, b.Q) &&
                             SameValue(a.U, b.U)));
    }
    case aaEC: {
      const TQsECKeyData &a = ec_, &b = key->ec_;
      // Unlike SameValue, a missing curve or point makes the keys unequal even when both lack it.
      if (!a.Curve || !b.Curve || !a.PublicPoint || !b.PublicPoint) return false;
      if (!a.Curve->Equals(b.Curve.get()) || !a.PublicPoint->Equals(b.PublicPoint.get())) return false;
      return publicOnly || *a.PrivateValue == *b.PrivateValue;
    }
  }
  return false;
}

// A key user that pins the storage blocks a move to another list, including removal to no list.
// Setting the current list again always gets past this check.
void TQsAsymmetricKey::SetList(TQsStoreItemList* list) {
  if (list != List() && std::any_of(linkedObjects_.begin(), linkedObjects_.end(),
                                    [](IQsKeyUser* u) { return u->PinsKeyStorage(); }))
    throw EQsError(seCertStorageCannotBeChanged);
  TQsStoreItem::SetList(list);
}

void TQsAsymmetricKey::SaveChanges() {
  TQsStoreItem::SaveChanges();
  // Runs over a copy of the links, since a user may add or remove links from within KeyChanged,
  // which would invalidate the iteration. Users hear of the change only after the inherited save
  // has returned without an exception.
  for (IQsKeyUser* user : std::vector<IQsKeyUser*>(linkedObjects_)) user->KeyChanged(*this);
}

// Null and repeated registrations are ignored, so a single RemoveLinkedObject undoes any number of
// adds. The pointers are not owned: a user has to unlink itself before it is destroyed, because
// SetList and SaveChanges call through them.
void TQsAsymmetricKey::AddLinkedObject(IQsKeyUser* user) {
  if (user && std::find(linkedObjects_.begin(), linkedObjects_.end(), user) == linkedObjects_.end())
    linkedObjects_.push_back(user);
}

void TQsAsymmetricKey::RemoveLinkedObject(IQsKeyUser* user) { std::erase(linkedObjects_, user); }

void TQsAsymmetricKey::RaiseBrokenKey() const { throw EQsError(seBrokenKey); }

void TQsAsymmetricKey::CheckNotBroken() const {
  if (!Ready()) RaiseBrokenKey();
}

// ---------------------------------------------------------------------------
// Generation

void TQsAsymmetricKey::GenerateKeyPair(TQsAsymmetricAlgorithm algorithm, int bitCount, IQsRandom* random) {
  if (algorithm != aaDSA && algorithm != aaRSA) throw EQsError(seUseGenerateECMethod);
  // 1024 and 3072 pass; 1000 fails with remainder 104. Zero has remainder 0, hence the separate
  // lower bound.
  if (bitCount < 1 || bitCount % 128 != 0) throw EQsError(seBitCountMultiple);
  IQsRandom& source = RandomSource(random);
  {
    TQsItemLock guard(*this);
    // From here on the old key no longer counts as usable, so an exception during generation does
    // not leave a half-replaced key marked ready. The argument checks come earlier and leave the
    // key untouched.
    SetReady(false);
    if (algorithm == aaRSA)
      GenerateRSA(bitCount, &source);
    else
      GenerateDSA(bitCount, &source);
  }
  // Called after the guard's scope has ended, so this method's lock is not held while the linked
  // users are notified.
  SaveChanges();
}

void TQsAsymmetricKey::GenerateECKeyPair(TQsECName curveName, IQsRandom* random) {
  IQsRandom& source = RandomSource(random);
  {
    TQsItemLock guard(*this);
    SetReady(false);
    ec_.CurveName = curveName;
    ec_.Curve = TQsCurve::CreateNamed(curveName);
    // The curve object must already be in ec_, as it generates the pair into that same structure.
    // Only after it succeeds are the algorithm and the ready state set.
    ec_.Curve->GenerateKeyPair(ec_, &source);
    algorithm_ = aaEC;
    MarkReady(true);
  }
  SaveChanges();
}

// ---------------------------------------------------------------------------
// Dispatch

TBytes TQsAsymmetricKey::Sign(const TBytes& data, TQsHashAlgorithm hash, TQsPaddingMode padding) {
  return SignHash(Digest(hash, data), hash, padding);
}

TBytes TQsAsymmetricKey::SignHash(const TBytes& digest, TQsHashAlgorithm hash, TQsPaddingMode padding) {
  // Has to precede IsPrivate, which is false for a key that is not ready and would lead to a
  // misleading seCannotSignData.
  CheckReady();
  if (!IsPrivate()) throw EQsError(seCannotSignData);
  TQsItemLock guard(*this);
  switch (algorithm_) {
    case aaDSA: return DSASign(digest);
    case aaRSA: return RSASign(digest, hash, padding);
    // EC leaves the switch for the return below it. Hash and padding matter to RSA alone; DSA and
    // EC get just the digest.
    case aaEC: break;
  }
  return ec_.Curve->Sign(digest, *ec_.PrivateValue, ec_.PublicPoint.get());
}

bool TQsAsymmetricKey::VerifySign(const TBytes& data, const TBytes& signature, TQsHashAlgorithm hash,
                                  TQsPaddingMode padding) {
  return VerifyHashSign(Digest(hash, data), signature, hash, padding);
}

bool TQsAsymmetricKey::VerifyHashSign(const TBytes& digest, const TBytes& signature, TQsHashAlgorithm hash,
                                      TQsPaddingMode padding) {
  CheckReady();
  TQsItemLock guard(*this);
  switch (algorithm_) {
    case aaDSA: return DSAVerify(digest, signature);
    case aaRSA: return RSAVerify(digest, signature, hash, padding);
    case aaEC: break;
  }
  return ec_.Curve->Verify(digest, signature, ec_.PublicPoint.get());
}

namespace {

// Only RSA passes, and only with one of the three encryption paddings; signature paddings are
// refused.
void CheckEncryptable(TQsAsymmetricAlgorithm algorithm, TQsPaddingMode padding) {
  if (algorithm == aaDSA) throw EQsError(seDSACannotEncrypt);
  if (algorithm == aaEC) throw EQsError(seECCannotEncrypt);
  if (padding != pmPKCS1Encryption && padding != pmOAEP && padding != pmNone) throw EQsError(seImproperPaddingMode);
}

}  // namespace

TBytes TQsAsymmetricKey::Encrypt(const TBytes& data, TQsPaddingMode padding) {
  CheckReady();
  CheckEncryptable(algorithm_, padding);
  TQsItemLock guard(*this);
  return RSAPublicOperation(EncodeEncryptionBlock(data, padding));
}

TBytes TQsAsymmetricKey::Decrypt(const TBytes& data, TQsPaddingMode padding) {
  CheckReady();
  // Tested before IsPrivate, so a public DSA or EC key reports that its algorithm cannot encrypt
  // rather than that the private part is missing.
  if (algorithm_ == aaDSA) throw EQsError(seDSACannotEncrypt);
  if (algorithm_ == aaEC) throw EQsError(seECCannotEncrypt);
  if (!IsPrivate()) throw EQsError(seCannotDecryptData);
  CheckEncryptable(algorithm_, padding);
  // The ciphertext must fill the modulus exactly, leading zero bytes included: 256 bytes for a
  // 2048-bit key.
  if (data.size() != static_cast<size_t>(ModulusLength()))
    throw EQsError(seErrorEncryptingData, {String(u"Invalid message length")});
  TQsItemLock guard(*this);
  TBytes block = RSAPrivateOperation(data);
  TBytes message = DecodeEncryptionBlock(block, padding);
  // The block still contains the plaintext with its padding, so it is overwritten once the message
  // has been extracted.
  WipeBytes(block);
  return message;
}

// ---------------------------------------------------------------------------
// Fingerprints and sizes

TBytes TQsAsymmetricKey::WriteSSHPublicBlob() {
  CheckReady();
  // "ssh-ed25519" names an Ed25519 key: an X25519 key written so would come
  // back as a different key. X25519 has no SSH key type.
  if (auto* curve = dynamic_cast<const TQs25519Curve*>(ec_.Curve.get());
      algorithm_ == aaEC && curve && curve->Kind() == ckX25519)
    throw EQsError(seUnknownEllipticCurveId);
  return SSHPublicBlob();
}

// Does the encoding without the X25519 check of WriteSSHPublicBlob. GetFingerprint calls this one,
// so an X25519 key is not refused there.
TBytes TQsAsymmetricKey::SSHPublicBlob() {
  CheckReady();
  TQsItemLock guard(*this);
  TQsBinaryWriter w;
  w.WriteString(TQsAlgorithmSupport::SSHKeyTypeName(algorithm_, ec_.CurveName));
  switch (algorithm_) {
    case aaDSA:
      // The order of the numbers is part of the SSH format, as is exponent before modulus for RSA;
      // changing it would alter every fingerprint and make the blob unreadable to others.
      for (auto* v : {&dsa_.P, &dsa_.Q, &dsa_.G, &dsa_.Y}) w.WriteMPInt((*v)->GetBytes());
      break;
    case aaRSA:
      w.WriteMPInt(rsa_.PubExp->GetBytes());
      w.WriteMPInt(rsa_.PubMod->GetBytes());
      break;
    case aaEC:
      // For curve25519 the key type is followed directly by the point; the other curves have their
      // SSH name in between.
      if (ec_.CurveName != curve25519) w.WriteString(TQsCipherSuites::CurveToSSHName(ec_.CurveName));
      w.WriteByteString(ec_.Curve->EncodePoint(ec_.PublicPoint.get()));
      break;
  }
  return w.ToBytes();
}

// Hashes public values only, so a key pair and its public half have the same fingerprint.
TBytes TQsAsymmetricKey::GetFingerprint(TQsHashAlgorithm hash) {
  CheckReady();
  auto hasher = TQsAlgorithmSupport::CreateHash(hash);
  return hasher->ComputeHash(SSHPublicBlob());
}

String TQsAsymmetricKey::GetFingerprintText(TQsHashAlgorithm hash) { return BytesToHex(GetFingerprint(hash), u":"); }

int TQsAsymmetricKey::KeySize() const {
  if (!Ready()) return 0;
  switch (algorithm_) {
    // Rounds up to whole bytes: a 2047-bit number gives 2054 / 8 = 256, times 8 = 2048.
    case aaDSA: return (dsa_.P->BitCount() + 7) / 8 * 8;
    case aaRSA: return (rsa_.PubMod->BitCount() + 7) / 8 * 8;
    case aaEC: break;
  }
  return ec_.Curve->BitSize();
}

// The same rounding as KeySize, but in bytes: 2047 bits give 256. Decrypt compares the ciphertext
// length with this value.
int TQsAsymmetricKey::ModulusLength() const {
  if (!Ready()) return 0;
  switch (algorithm_) {
    case aaDSA: return (dsa_.P->BitCount() + 7) / 8;
    case aaRSA: return (rsa_.PubMod->BitCount() + 7) / 8;
    case aaEC: break;
  }
  return ec_.Curve->Size();
}

bool TQsAsymmetricKey::IsPrivate() const {
  if (!Ready()) return false;
  switch (algorithm_) {
    case aaDSA: return dsa_.X.has_value();
    case aaRSA: return rsa_.D.has_value();
    case aaEC: break;
  }
  return ec_.PrivateValue.has_value();
}

// ---------------------------------------------------------------------------
// TQsKeyAccess

void TQsKeyAccess::SetRSAKeyData(TQsAsymmetricKey& key, TQsRSAKeyData data) {
  // Checked before the key is touched, so rejected data leaves the present key in place. D may be
  // absent, which makes a public key; if it is there, the other private numbers must come with it.
  if (!data.PubMod || !data.PubExp || data.PubMod->Sign() <= 0) throw EQsError(seBrokenKey);
  if (data.D) RTL_ASSERT(data.P && data.Q && data.U && data.DP && data.DQ, u"TdsBridgeKeys");
  TQsItemLock guard(key);
  key.SetReady(false);
  key.rsa_ = std::move(data);
  // The other methods choose by algorithm_ which of the three data structures they read, so it has
  // to change together with the data.
  key.algorithm_ = aaRSA;
  key.MarkReady(true);
}

void TQsKeyAccess::SetDSAKeyData(TQsAsymmetricKey& key, TQsDSAKeyData data) {
  // Either Y or X is enough, since a missing Y is computed below.
  if (!data.P || !data.Q || !data.G || (!data.Y && !data.X)) throw EQsError(seBrokenKey);
  TQsItemLock guard(key);
  key.SetReady(false);
  key.dsa_ = std::move(data);
  key.algorithm_ = aaDSA;
  // Works on the key's own data, so it must follow the move, and it precedes MarkReady so that a
  // ready DSA key set here has its public value.
  if (!key.dsa_.Y) key.ComputeDSAPublicValue();
  key.MarkReady(true);
}

void TQsKeyAccess::SetECKeyData(TQsAsymmetricKey& key, TQsECKeyData data) {
  // The public point is required even when a private value is given; it is not derived here as Y
  // is for DSA.
  if (!data.Curve || !data.PublicPoint) throw EQsError(seBrokenKey);
  TQsItemLock guard(key);
  key.SetReady(false);
  key.ec_ = std::move(data);
  key.algorithm_ = aaEC;
  key.MarkReady(true);
}

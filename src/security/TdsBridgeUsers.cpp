// User accounts and their records.
#include "security/TdsBridgeUsers.h"

#include <algorithm>

#include "base/KXHash.h"
#include "security/TdsCipherSuites.h"
#include "security/TdsReaderWriter.h"

namespace {

// The characters are overwritten first because clear() alone resets the length and can leave the
// old text in the buffer.
void Wipe(String& s) {
  std::fill(s.begin(), s.end(), u'\0');
  s.clear();
}

String Utf8(const TBytes& b) { return Utf8ToString(std::string(b.begin(), b.end())); }

void WriteUtf8(TQsBinaryWriter& w, const String& s) {
  const std::string u = StringToUtf8(s);
  w.WriteByteString(TBytes(u.begin(), u.end()));
}

TBigInteger MPInt(TQsBinaryReader& r) { return TBigInteger(r.ReadString()); }

}  // namespace

// Loads the key through the TQsKeyAccess setters. Type names are matched exactly, and any ECDSA
// curve passes the prefix test, with the curve name inside the blob choosing the curve.
void ReadSSHPublicBlob(TQsAsymmetricKey& key, const TBytes& blob) {
  TQsBinaryReader r(blob);
  const std::string type = [&] {
    const TBytes t = r.ReadString();
    return std::string(t.begin(), t.end());
  }();
  if (type == "ssh-rsa") {
    TQsRSAKeyData data;
    data.PubExp = MPInt(r);
    data.PubMod = MPInt(r);
    TQsKeyAccess::SetRSAKeyData(key, std::move(data));
  } else if (type == "ssh-dss") {
    TQsDSAKeyData data;
    data.P = MPInt(r);
    data.Q = MPInt(r);
    data.G = MPInt(r);
    data.Y = MPInt(r);
    TQsKeyAccess::SetDSAKeyData(key, std::move(data));
  } else if (type == "ssh-ed25519" || type.rfind("ecdsa-sha2-", 0) == 0) {
    TQsECKeyData data;
    if (type == "ssh-ed25519") {
      auto curve = std::make_unique<TQs25519Curve>();
      curve->SetKind(ckEd25519);
      data.CurveName = curve25519;
      data.Curve = std::move(curve);
    } else {
      data.CurveName = TQsCipherSuites::CurveFromSSHName(Utf8(r.ReadString()));
      data.Curve = TQsCurve::CreateNamed(data.CurveName);
    }
    const TBytes point = r.ReadString();
    data.PublicPoint = data.Curve->DecodePoint(point, 0, point.size());
    TQsKeyAccess::SetECKeyData(key, std::move(data));
  } else {
    throw EQsError(seInvalidPublicKeyAlgorithm);
  }
}

namespace {

// BuildRecord writes this number and ReadRecord takes it as the highest it accepts, so a new field
// needs a higher version and a matching condition in ReadRecord.
constexpr uint8_t kRecordVersion = 4;

}  // namespace

TQsUserAccountList* TQsKeyStore::Users() { return ListOf<TQsUserAccountList>(lkUsers); }

TQsUserAccount::TQsUserAccount(TQsUserAccountList* list) : TQsStoreItem(list) {}

// The key goes first, while the account it is linked to is still whole; then the account leaves
// its list and the password texts are wiped.
TQsUserAccount::~TQsUserAccount() {
  key_.reset();
  SetList(nullptr);
  Wipe(password_);
  Wipe(passwordHash_);
}

void TQsUserAccount::SetName(const String& name) {
  if (name == Name()) return;
  TQsStoreItem::SetName(name);
  MarkReady(true);
  SaveChanges();
}

bool TQsUserAccount::Equals(const TQsStoreItem* other) const {
  auto* u = dynamic_cast<const TQsUserAccount*>(other);
  return u && u->Name() == Name();
}

// Makes the key follow the uaPublicKey flag. A key that is already there is kept when the flag
// stays set; a new one starts empty and is linked to the account, so that its changes arrive in
// KeyChanged and are saved.
void TQsUserAccount::AlignKey() {
  if (authentications_.Contains(uaPublicKey) && !key_) {
    key_ = std::make_unique<TQsAsymmetricKey>();
    key_->AddLinkedObject(this);
  } else if (!authentications_.Contains(uaPublicKey)) {
    key_.reset();
  }
}

void TQsUserAccount::SetAuthentications(TQsUserAuthentications value) {
  if (value == authentications_) return;
  authentications_ = value;
  AlignKey();
  SaveChanges();
}

void TQsUserAccount::SetPassword(const String& value) {
  // Also covers a caller passing Password() back in: value then refers to password_ itself, and
  // the wipe below would destroy it before the copy.
  if (value == password_) return;
  Wipe(password_);
  Wipe(passwordHash_);
  password_ = value;
  // An empty password leaves the hash empty too, rather than storing the SHA-1 of nothing.
  if (!value.empty()) {
    const std::string utf8 = StringToUtf8(value);
    TBytes bytes(utf8.begin(), utf8.end());
    passwordHash_ = BytesToHex(THash_SHA1().ComputeHash(bytes));
    WipeBytes(bytes);
  }
  SaveChanges();
}

void TQsUserAccount::SetKey(const TQsAsymmetricKey* value) {
  if (value == key_.get()) return;
  if (!key_) throw EQsError(seKeyAuthNotSupported);
  // Copies into the existing key object, so the link to this account stays in place.
  key_->Assign(value);
  SaveChanges();
}

void TQsUserAccount::AssignItem(const TQsStoreItem* source) {
  auto* u = dynamic_cast<const TQsUserAccount*>(source);
  if (!u)
    throw EQsError(seInvalidObjectClass, {String(StaticClassName()), source ? source->ClassName() : String(u"nil")});
  // The fields are copied directly because each setter would save on its own. SetName comes last,
  // so that a save it triggers sees the complete copy.
  authentications_ = u->authentications_;
  attribute1_ = u->attribute1_;
  attribute2_ = u->attribute2_;
  permissions_ = u->permissions_;
  extData_ = u->extData_;
  password_ = u->password_;
  // Copied rather than recomputed, since an account read from a record without password text has
  // just the hash.
  passwordHash_ = u->passwordHash_;
  AlignKey();
  if (key_ && u->key_ && u->key_->Ready()) key_->Assign(u->key_.get());
  SetName(u->Name());
}

TBytes TQsUserAccount::BuildRecord(bool encrypted) {
  TQsStoreItemList* list = List();
  // An account outside a list or store has no setting to consult and counts as allowed to keep its
  // password text; the encrypted flag still has to be set as well.
  const bool storePasswords = !list || !list->Store() || list->Store()->StoreUserPasswords();
  TQsBinaryWriter w;
  w.WriteByte(kRecordVersion);
  WriteUtf8(w, Name());
  for (TQsUserAuthentication a : {uaPublicKey, uaMethod1, uaMethod2}) w.WriteBoolean(authentications_.Contains(a));
  WriteUtf8(w, attribute1_);
  WriteUtf8(w, attribute2_);
  // A withheld password is written as an empty string, because ReadRecord finds the fields by
  // position.
  WriteUtf8(w, storePasswords && encrypted ? password_ : String());
  WriteUtf8(w, passwordHash_);  // ASCII hex
  // The ready test keeps GetKeyBlob from throwing; a key that is not loaded yet is recorded as
  // absent.
  const bool withKey = authentications_.Contains(uaPublicKey) && key_ && key_->Ready();
  w.WriteBoolean(withKey);
  if (withKey) w.WriteByteString(GetKeyBlob());
  WriteUtf8(w, u"SSHPERMS");
  w.WriteUInt32(permissions_.Bits());
  WriteUtf8(w, u"EXTDATA");
  WriteUtf8(w, extData_);
  return w.ToBytes();
}

void TQsUserAccount::ReadRecord(const TBytes& bytes) {
  // Dropped first, so a record that throws halfway leaves the account not ready.
  MarkReady(false);
  TQsBinaryReader r(bytes);
  const uint8_t version = r.ReadByte();
  if (version < 1 || version > kRecordVersion) throw EQsError(seWrongDataFormat);
  if (Utf8(r.ReadString()) != Name()) throw EQsError(seWrongDataFormat);
  TQsUserAuthentications auth;
  for (TQsUserAuthentication a : {uaPublicKey, uaMethod1, uaMethod2})
    if (r.ReadBoolean()) auth.Include(a);
  authentications_ = auth;
  AlignKey();
  // Version 1 has neither attribute, version 2 has the first, and versions 3 and 4 have both;
  // reading one that is absent would shift every later field.
  if (version >= 2) attribute1_ = Utf8(r.ReadString());
  if (version >= 3) attribute2_ = Utf8(r.ReadString());
  SetPassword(Utf8(r.ReadString()));
  // Must follow SetPassword, which may recompute or wipe the hash. The stored hash counts, because
  // the password text may have been withheld when the record was built.
  if (version >= 2) passwordHash_ = Utf8(r.ReadString());
  if (r.ReadBoolean()) {
    // The blob is read even if it is not going to be used, to bring the reader to the tagged part.
    const TBytes blob = r.ReadString();
    if (authentications_.Contains(uaPublicKey)) SetKeyBlob(blob);
  }
  extData_.clear();
  // A record without a permissions tag gets them all.
  permissions_ = kAllPermissions;
  while (r.Remaining() > 0) {
    const String tag = Utf8(r.ReadString());
    // The mask drops bits that stand for no known permission.
    if (SameText(tag, u"SSHPERMS"))
      permissions_ = TQsSSHChannelPermissions::FromBits(r.ReadUInt32() & kAllPermissions.Bits());
    else if (SameText(tag, u"EXTDATA"))
      extData_ = Utf8(r.ReadString());
  }
  MarkReady(true);
}

TBytes TQsUserAccount::GetKeyBlob() {
  if (!key_ || !key_->Ready()) throw EQsError(seKeyNotReady);
  // Private user keys are kept as their public part: a user record stands
  // for the account's authorised key, never for a secret.
  TQsBinaryWriter w;
  w.WriteByte(1);
  w.WriteBoolean(false);
  // The blob goes in without a length of its own; SetKeyBlob takes everything after the two
  // leading bytes.
  w.WriteBytes(key_->WriteSSHPublicBlob());
  return w.ToBytes();
}

void TQsUserAccount::SetKeyBlob(const TBytes& bytes) {
  // The account must already have a key object; ReadRecord sees to it by calling AlignKey and
  // testing uaPublicKey first.
  RTL_ASSERT(key_ != nullptr, u"TdsBridgeUsers");
  key_->SetReady(false);
  TQsBinaryReader r(bytes);
  const uint8_t kind = r.ReadByte();
  if (kind != 1 && kind != 11) throw EQsError(seWrongDataFormat);
  if (r.ReadBoolean()) throw EQsError(seNotCompatibleFormatWithPublicKeyOnly);
  try {
    ReadSSHPublicBlob(*key_, r.ReadRest());
  } catch (const EQsError& e) {
    // Running out of bytes inside the blob is reported as a broken key; other errors pass through
    // unchanged.
    if (e.ErrorCode() == seUnexpectedEOP) throw EQsError(seBrokenKey);
    throw;
  }
  if (!key_->Ready()) throw EQsError(seBrokenKey);
}

/*
 * Holds algorithm identifiers from ASN.1 structures and turns their OID and parameters into a
 * hash, a padding mode and RSA settings. An edit to an identifier passes through its Change, which
 * checks the read-only flag, applies the new values and then calls AlgorithmChanged. The signature
 * variant uses that hook to look the OID up in a table and, for PSS, to decode the parameters. The
 * PSS and OAEP records share helpers that omit default values when encoding and put them back when
 * decoding. Failures are raised as EQsError.
 */
#include "security/TdsX509Base.h"

#include <algorithm>
#include <climits>

#include "security/TdsAlgorithmSupport.h"
#include "security/TdsCertificateExts.h"
#include "security/TdsOids.h"

// The separator goes in front of each part except the first, so an empty list gives an empty text
// and empty parts still count: "a", "", "b" joined with "," gives "a,,b".
String JoinTexts(const std::vector<String>& parts, std::u16string_view separator) {
  String out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// ---------------------------------------------------------------------------
// TQsOid

TQsOid::TQsOid(std::u16string_view oid) { SetValue(oid); }

// Assign transfers just the OID and its name, so the read-only flag and the event handlers stay
// behind with the original.
std::unique_ptr<TQsCloneableObject> TQsOid::Clone() const {
  auto copy = std::make_unique<TQsOid>();
  copy->Assign(this);
  return copy;
}

void TQsOid::CheckReadOnly() const {
  if (readOnly_) throw EQsError(seChangingReadOnlyObject);
}

// Callers check the read-only flag and skip unchanged values before coming here. An exception from
// OnChanging leaves the old content in place, and one from apply means OnChange is not called.
template <class F>
void TQsOid::Change(F&& apply) {
  if (OnChanging) OnChanging(this);
  apply();
  if (OnChange) OnChange(this);
}

void TQsOid::Assign(const TQsCloneableObject* source) {
  const auto* other = dynamic_cast<const TQsOid*>(source);
  if (!other) RaiseAssignError(source);
  CheckReadOnly();
  // Self-assignment fires no events, but it comes after the read-only check, so a read-only object
  // raises even then.
  if (other == this) return;
  Change([&] {
    // Both fields are copied as they stand instead of deriving the name again, so a name that was
    // set by hand survives the copy.
    value_ = other->value_;
    name_ = other->name_;
  });
}

// Also refreshes the name from the new OID. Setting the value already held fires no events and
// leaves the name alone.
void TQsOid::SetValue(std::u16string_view oid) {
  CheckReadOnly();
  if (oid == value_) return;
  Change([&] {
    value_ = String(oid);
    name_ = OIDToName(oid);
  });
}

void TQsOid::SetName(std::u16string_view name) {
  CheckReadOnly();
  if (name == name_) return;
  Change([&] {
    name_ = String(name);
    String oid = NameToOID(name);
    // A name with no known OID changes the name alone; the previous OID stays.
    if (!oid.empty()) value_ = std::move(oid);
  });
}

// ---------------------------------------------------------------------------
// PSS and OAEP parameters

namespace {

constexpr std::u16string_view kMGF1 = u"1.2.840.113549.1.1.8";

std::unique_ptr<TQsASN1Compiler> BuildParameters(TQsASN1Template id) {
  auto c = std::make_unique<TQsASN1Compiler>();
  if (!c->Build(id)) throw EQsError(seWrongDataFormat);
  return c;
}

std::unique_ptr<TQsASN1Compiler> ParseParameters(TQsASN1Template id, const TBytes& bytes) {
  // Empty input is an error, not a request for defaults: a record made up of defaults arrives as
  // an empty SEQUENCE, 30 00.
  if (bytes.empty()) throw EQsError(seInvalidInputArgs);
  auto c = std::make_unique<TQsASN1Compiler>();
  if (!c->Parse(id, bytes)) throw EQsError(seWrongDataFormat);
  return c;
}

// A digest AlgorithmIdentifier inside the parameters. Readers take NULL and
// absent parameters alike (RFC 4055); PSS digests carry the NULL that RFC
// 4055's identifiers name, as PSS keys and signatures are commonly written,
// OAEP digests none, as CMS writes them.
void SetDigest(TQsASN1Node* identifier, TQsHashAlgorithm hash, bool nullParameters) {
  identifier->FindNode(u"Algorithm")->SetAsOID(TQsAlgorithmSupport::HashAlgorithmToOID(hash));
  if (nullParameters) identifier->FindNode(u"Parameters")->SetEncodedBytes({0x05, 0x00});
}

// The hash and mask generation elements that both parameter records share.
void EncodeDigests(TQsASN1Compiler& c, TQsHashAlgorithm hash, std::u16string_view mgf, TQsHashAlgorithm mgfHash,
                   bool nullParameters) {
  // SHA-1 is the default for both digests and DER leaves defaults out, so nothing is written for
  // it. With SHA-1 as the mask digest the whole mask element is dropped, including the mgf OID.
  if (hash != haSHA1) SetDigest(c.FindNode(u"HashAlgorithm"), hash, nullParameters);
  if (mgfHash != haSHA1) {
    TQsASN1Node* mask = c.FindNode(u"MaskGenAlgorithm");
    mask->FindNode(u"Algorithm")->SetAsOID(mgf);
    SetDigest(mask->FindNode(u"Parameters"), mgfHash, nullParameters);
  }
}

// Mirrors the omission in EncodeDigests: an identifier without an OID stands for SHA-1.
TQsHashAlgorithm DigestOf(TQsASN1Node* identifier) {
  const String oid = identifier->FindNode(u"Algorithm")->AsOID();
  return oid.empty() ? haSHA1 : TQsAlgorithmSupport::HashAlgorithmFromOID(oid);
}

void DecodeDigests(TQsASN1Compiler& c, TQsHashAlgorithm& hash, TQsHashAlgorithm& mgfHash) {
  hash = DigestOf(c.FindNode(u"HashAlgorithm"));
  TQsASN1Node* mask = c.FindNode(u"MaskGenAlgorithm");
  const String mgf = mask->FindNode(u"Algorithm")->AsOID();
  // A missing mask OID means the default, which is MGF1; any other function is refused because
  // nothing here can represent it.
  if (!mgf.empty() && mgf != kMGF1) throw EQsError(seUnknownMGFId);
  mgfHash = DigestOf(mask->FindNode(u"Parameters"));
}

int32_t SmallInteger(const TQsASN1Node* node, int32_t absent) {
  // Clamps before narrowing, so an encoded 3000000000 becomes 2147483647 instead of wrapping to a
  // negative number.
  return node->IsEmpty() ? absent : static_cast<int32_t>(std::min<int64_t>(node->AsInt64(), INT32_MAX));
}

}  // namespace

void TQsRSAPSSParameters::Assign(const TQsRSAPSSParameters* source) {
  if (!source) throw EQsError(seInvalidInputArgs);
  *this = *source;
}

TBytes TQsRSAPSSParameters::Encode() const {
  auto c = BuildParameters(atRSAPSSParams);
  EncodeDigests(*c, HashAlgorithm, MGFAlgorithm, MGFHashAlgorithm, true);
  // 20 is the default salt length and 0 stands for an absent trailer field; Decode uses the same
  // two values for missing elements, so they must change together.
  if (SaltLength != 20) c->FindNode(u"SaltLength")->SetAsInt64(SaltLength);
  if (TrailerField != 0) c->FindNode(u"TrailerField")->SetAsInt64(TrailerField);
  const TBytes encoded = c->Encode();
  // When every element was omitted the result is written as an empty SEQUENCE, because Decode
  // refuses empty input.
  return encoded.empty() ? TBytes{0x30, 0x00} : encoded;
}

void TQsRSAPSSParameters::Decode(const TBytes& bytes) {
  auto c = ParseParameters(atRSAPSSParams, bytes);
  DecodeDigests(*c, HashAlgorithm, MGFHashAlgorithm);
  SaltLength = SmallInteger(c->FindNode(u"SaltLength"), 20);
  TrailerField = SmallInteger(c->FindNode(u"TrailerField"), 0);
}

void TQsRSAOAEPParameters::Assign(const TQsRSAOAEPParameters* source) {
  if (!source) throw EQsError(seInvalidInputArgs);
  // Goes through the setter so that a label hash cached for another algorithm is dropped.
  SetHashAlgorithm(source->hashAlgorithm_);
  MGFAlgorithm = source->MGFAlgorithm;
  MGFHashAlgorithm = source->MGFHashAlgorithm;
}

void TQsRSAOAEPParameters::SetHashAlgorithm(TQsHashAlgorithm value) {
  if (value == hashAlgorithm_) return;
  hashAlgorithm_ = value;
  // The cached label hash belongs to the old algorithm; clearing it makes LabelHash compute it
  // again.
  labelHash_.clear();
}

TBytes TQsRSAOAEPParameters::Encode() const {
  auto c = BuildParameters(atRSAOAEPParams);
  EncodeDigests(*c, hashAlgorithm_, MGFAlgorithm, MGFHashAlgorithm, false);
  const TBytes encoded = c->Encode();
  return encoded.empty() ? TBytes{0x30, 0x00} : encoded;
}

void TQsRSAOAEPParameters::Decode(const TBytes& bytes) {
  auto c = ParseParameters(atRSAOAEPParams, bytes);
  // Decoded into a local first, since the member must be changed through SetHashAlgorithm to keep
  // the label hash in step.
  TQsHashAlgorithm hash = haSHA1;
  DecodeDigests(*c, hash, MGFHashAlgorithm);
  SetHashAlgorithm(hash);
}

// Digest of the empty label, computed on first use and kept until the hash algorithm changes. With
// SHA-256 it is 32 octets long.
TBytes TQsRSAOAEPParameters::LabelHash() {
  if (labelHash_.empty()) {
    if (hashAlgorithm_ == haNone) throw EQsError(seInvalidHashAlgorithm);
    labelHash_ = TQsAlgorithmSupport::CreateHash(hashAlgorithm_)->ComputeHash(TBytes{});
  }
  return labelHash_;
}

// ---------------------------------------------------------------------------
// TQsAlgorithmIdentifier

TQsAlgorithmIdentifier::TQsAlgorithmIdentifier() : algorithm_(std::make_unique<TQsOid>()) {}

std::unique_ptr<TQsCloneableObject> TQsAlgorithmIdentifier::Clone() const {
  auto copy = std::make_unique<TQsAlgorithmIdentifier>();
  copy->Assign(this);
  return copy;
}

void TQsAlgorithmIdentifier::CheckReadOnly() const {
  if (readOnly_) throw EQsError(seChangingReadOnlyObject);
}

// AlgorithmChanged runs once, after apply has finished, so it sees the OID and the parameters
// together. If it raises, the new values are already stored.
template <class F>
void TQsAlgorithmIdentifier::Change(F&& apply) {
  CheckReadOnly();
  apply();
  AlgorithmChanged();
}

void TQsAlgorithmIdentifier::Assign(const TQsCloneableObject* source) {
  const auto* other = dynamic_cast<const TQsAlgorithmIdentifier*>(source);
  if (!other) RaiseAssignError(source);
  Change([&] {
    algorithm_->Assign(other->algorithm_.get());
    parameters_ = other->parameters_;
  });
}

void TQsAlgorithmIdentifier::SetAlgorithm(const TQsOid& oid) {
  Change([&] { algorithm_->Assign(&oid); });
}

void TQsAlgorithmIdentifier::SetParameters(const TBytes& parameters) {
  Change([&] { parameters_ = parameters; });
}

// PKCS #1 asks for an explicit NULL as the parameters of rsaEncryption, hence 05 00 and not an
// empty value.
void TQsAlgorithmIdentifier::SetRSAEncryption() {
  Change([&] {
    algorithm_->SetValue(u"1.2.840.113549.1.1.1");
    parameters_ = {0x05, 0x00};
  });
}

void TQsAlgorithmIdentifier::Clear() {
  Change([&] {
    algorithm_->SetValue(u"");
    parameters_.clear();
  });
}

// The flag is passed on to the owned OID object, which would otherwise still accept changes made
// directly on it.
void TQsAlgorithmIdentifier::SetReadOnly(bool value) {
  readOnly_ = value;
  algorithm_->SetReadOnly(value);
}

// Loading works on a read-only identifier too: the flag is lifted for the change and put back on
// both the normal and the failing path.
void TQsAlgorithmIdentifier::LoadFromNode(TQsASN1Node* node) {
  const bool wasReadOnly = readOnly_;
  SetReadOnly(false);
  try {
    // OID and parameters are set in one Change because a PSS identifier is decoded from its
    // parameters as soon as the hook runs; two separate steps would pair the new OID with the old
    // parameters.
    Change([&] {
      algorithm_->SetValue(node->FindNode(u"Algorithm")->AsOID());
      TQsASN1Node* parameters = node->FindNode(u"Parameters");
      // Absent parameters become an empty array, which stays distinct from an encoded NULL (05
      // 00).
      parameters_ = parameters->IsEmpty() ? TBytes() : parameters->GetEncodedBytes();
    });
  } catch (...) {
    SetReadOnly(wasReadOnly);
    throw;
  }
  SetReadOnly(wasReadOnly);
}

// Derives hash and padding from the OID by exact match: 1.2.840.113549.1.1.11 gives haSHA256 with
// pmPKCS1Signature. An OID without a row raises seUnknownHashAlgorithm before any derived field is
// touched.
void TQsSignatureAlgorithmIdentifier::AlgorithmChanged() {
  struct TRow {
    std::u16string_view Oid;
    TQsHashAlgorithm Hash;
    TQsPaddingMode Padding;
  };
  static constexpr TRow kRows[] = {
      {u"1.3.101.112", haNone, pmNone},                       // Ed25519
      {u"1.3.101.110", haNone, pmNone},                       // X25519
      {u"1.2.840.113549.1.1.5", haSHA1, pmPKCS1Signature},    // sha1WithRSAEncryption
      {u"1.2.840.10040.4.3", haSHA1, pmNone},                 // id-dsa-with-sha1
      {u"1.2.840.10045.4.1", haSHA1, pmNone},                 // ecdsa-with-SHA1
      {u"1.2.840.113549.1.1.10", haSHA1, pmPSS},              // id-RSASSA-PSS
      {u"1.2.840.113549.1.1.11", haSHA256, pmPKCS1Signature}, // sha256WithRSAEncryption
      {u"2.16.840.1.101.3.4.3.2", haSHA256, pmNone},          // id-dsa-with-sha256
      {u"1.2.840.10045.4.3.2", haSHA256, pmNone},             // ecdsa-with-SHA256
      {u"1.2.840.113549.1.1.14", haSHA224, pmPKCS1Signature}, // sha224WithRSAEncryption
      {u"2.16.840.1.101.3.4.3.1", haSHA224, pmNone},          // id-dsa-with-sha224
      {u"1.2.840.10045.4.3.1", haSHA224, pmNone},             // ecdsa-with-SHA224
      {u"1.2.840.113549.1.1.13", haSHA512, pmPKCS1Signature}, // sha512WithRSAEncryption
      {u"1.2.840.10045.4.3.4", haSHA512, pmNone},             // ecdsa-with-SHA512
      {u"1.2.840.113549.1.1.12", haSHA384, pmPKCS1Signature}, // sha384WithRSAEncryption
      {u"1.2.840.10045.4.3.3", haSHA384, pmNone},             // ecdsa-with-SHA384
      {u"1.2.840.113549.1.1.4", haMD5, pmPKCS1Signature},     // md5WithRSAEncryption
      {u"1.2.840.113549.1.1.3", haMD4, pmPKCS1Signature},     // md4WithRSAEncryption
      {u"1.2.840.113549.1.1.2", haMD2, pmPKCS1Signature},     // md2WithRSAEncryption
  };
  const String& oid = Algorithm().Value();
  const auto row = std::find_if(std::begin(kRows), std::end(kRows), [&](const TRow& r) { return r.Oid == oid; });
  if (row == std::end(kRows)) throw EQsError(seUnknownHashAlgorithm);
  // For PSS this is the table's haSHA1 whatever the parameters say; the digest they name is in
  // pss_.
  hashAlgorithm_ = row->Hash;
  paddingMode_ = row->Padding;
  // PSS needs its parameters present, as Decode raises on empty input. Other algorithms reset pss_
  // so that no settings linger from an earlier PSS identifier.
  if (paddingMode_ == pmPSS)
    pss_.Decode(Parameters());
  else
    pss_.SetDefaults();
}

void TQsASN1ObjectLoader::LoadFromNode(TQsAlgorithmIdentifier* identifier, TQsASN1Node* node) {
  identifier->LoadFromNode(node);
}

void TQsASN1ObjectLoader::SetReadOnly(TQsAlgorithmIdentifier* identifier, bool value) { identifier->SetReadOnly(value); }

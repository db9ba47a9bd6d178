// X.509 certificates: parsing, fields, the public key, signatures, PEM.
#include "security/TdsBridgeCertificates.h"

#include <sstream>

#include "base/KXBase64.h"
#include "base/KXHash.h"
#include "rtl/RtlStreams.h"
#include "security/TdsASN1.h"
#include "security/TdsAlgorithmSupport.h"

namespace {

// Loads X.509 certificates and answers questions about them from one parsed tree. SetRawData keeps
// the DER and parses it; names, extensions, the signature algorithm and the public key are then
// built from the tree on first use and dropped together by ClearData. Key returns a live key
// object that is linked back to the certificate, so a change to it arrives in KeyChanged, where it
// is accepted or undone from a snapshot. Signature checks run over the encoded bytes of the signed
// part, with the issuer's key. The PEM and file helpers are shared with the revocation lists.
constexpr const char16_t* kUnit = u"TdsBridgeCertificates";

// The public key of a SubjectPublicKeyInfo's algorithm OID, parameters and
// key bits, through the key's own importers.
void ImportPublicKey(TQsAsymmetricKey& key, std::u16string_view oid, const TBytes& parameters, const TBytes& bits) {
  // RSASSA-PSS keys (1.2.840.113549.1.1.10) are RSA keys restricted to PSS.
  if (oid == u"1.2.840.113549.1.1.1" || oid == u"1.2.840.113549.1.1" || oid == u"1.2.840.113549.1.1.10") {
    key.ImportAlgorithmDER(bits, aaRSA, true);
    // A modulus of zero or below cannot belong to an RSA key, so the key is marked not ready ahead
    // of the final check.
    if (key.Ready() && key.RSAData().PubMod->Sign() <= 0) key.SetReady(false);
  } else if (oid == u"1.2.840.10040.4.1") {
    key.ImportDSAPublicParts(bits, parameters);
  } else if (oid == u"1.2.840.10045.2.1") {
    key.ImportECPublicParts(bits, parameters);
  } else if (oid == u"1.3.101.110" || oid == u"1.3.101.112") {
    key.Import25519PublicParts(bits, oid == u"1.3.101.112" ? ckEd25519 : ckX25519);
  } else {
    throw EQsError(seInvalidPublicKeyAlgorithm);
  }
  key.CheckNotBroken();
}

// X.509 carries DSA signatures as DER {r, s}; the key takes r || s in halves of Q's size.
TBytes DSASignatureFromDER(const TQsAsymmetricKey& key, const TBytes& der) {
  TQsASN1Compiler asn;
  // The empty result for unreadable input is passed on as the signature by VerifySignature.
  if (!asn.Parse(atSignatureRS, der)) return TBytes();
  // Rounded up to whole bytes: a Q of 160 bits gives 20, and one of 161 bits gives 21.
  const size_t half = static_cast<size_t>((key.DSAData().Q->BitCount() + 7) / 8);
  TBytes raw;
  for (std::u16string_view part : {u"R", u"S"}) {
    const TBytes v = asn.FindNode(part)->AsBigInteger();
    // Without this test the unsigned subtraction below would wrap around to a huge padding count.
    if (v.size() > half) return TBytes();
    // Each half is padded with zeros on the left to a fixed width, because the key splits the
    // signature by position. With a half of 20, an R of 19 bytes gets one zero in front and the
    // result is 40 bytes long.
    raw.insert(raw.end(), half - v.size(), 0);
    raw.insert(raw.end(), v.begin(), v.end());
  }
  return raw;
}

}  // namespace

// ---------------------------------------------------------------------------
// PEM and files

TBytes TQsSignedItem::ReadRest(std::istream& stream) {
  std::ostringstream out;
  // Reads from the stream's current position, not from its start.
  out << stream.rdbuf();
  const std::string s = out.str();
  return TBytes(s.begin(), s.end());
}

TBytes TQsSignedItem::ReadWholeFile(const String& fileName) {
  TFileStream file(fileName, fmOpenRead);
  TBytes bytes(static_cast<size_t>(file.Size()));
  if (!bytes.empty()) file.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

void TQsSignedItem::WriteWholeFile(const String& fileName, const std::string& bytes) {
  TFileStream file(fileName, fmCreate);
  if (!bytes.empty()) file.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

String TQsSignedItem::ExtractPEMBody(std::u16string_view text, std::u16string_view label) {
  const String begin = u"-----BEGIN " + String(label) + u"-----";
  const String end = u"-----END " + String(label) + u"-----";
  const size_t b = text.find(begin);
  if (b == std::u16string_view::npos) return String();
  // The search starts at the BEGIN marker, so an END marker before it is not taken. A missing
  // marker gives an empty string, which DecodePEMOrDER reads as no such block.
  const size_t e = text.find(end, b);
  if (e == std::u16string_view::npos) return String();
  std::u16string_view body = text.substr(b + begin.size(), e - b - begin.size());
  // Only the two ends are trimmed; line breaks inside the body are left to the Base64 decoder.
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  while (!body.empty() && blank(body.front())) body.remove_prefix(1);
  while (!body.empty() && blank(body.back())) body.remove_suffix(1);
  return String(body);
}

TBytes TQsSignedItem::DecodePEMOrDER(const TBytes& bytes, std::initializer_list<std::u16string_view> labels) {
  const String text(bytes.begin(), bytes.end());  // one character per byte
  // The order of the labels decides, not the order of blocks in the text. The dashes are part of
  // the marker, so the label CERTIFICATE does not match a block marked X509 CERTIFICATE.
  for (std::u16string_view label : labels) {
    const String body = ExtractPEMBody(text, label);
    if (!body.empty()) return TBase64::Decode(body);
  }
  // Input without a known PEM block is taken to be DER as it stands; whether it really is gets
  // decided by the parser that receives it.
  return bytes;
}

void TQsSignedItem::WritePEM(std::ostream& stream, std::u16string_view label, const TBytes& der) {
  TQsStreamLines::WriteLine(stream, u"-----BEGIN " + String(label) + u"-----");
  const String base64 = TBase64::EncodeToString(der);
  // Base64 goes out in lines of 64 characters, the last one shorter if need be: 100 characters
  // become lines of 64 and 36.
  for (size_t i = 0; i < base64.size(); i += 64) TQsStreamLines::WriteLine(stream, base64.substr(i, 64));
  TQsStreamLines::WriteLine(stream, u"-----END " + String(label) + u"-----");
}

// ---------------------------------------------------------------------------
// Lists

TQsCertificate* TQsStoredCertificateList::FindBySubject(const TQsDistinguishedName* subject) {
  // The lock covers the search only. The pointer returned is the list's own item, so the caller
  // must see to it that the item stays in the list while it is used.
  TCriticalSectionGuard guard(Lock());
  for (int i = 0; i < Count(); ++i)
    if (TQsCertificate* c = Items(i); c->Subject()->Equals(subject)) return c;
  return nullptr;
}

// Several certificates may carry the same subject, for example after a renewal, so this returns
// them all in list order, while FindBySubject stops at the first.
std::vector<TQsCertificate*> TQsStoredCertificateList::FindAllBySubject(const TQsDistinguishedName* subject) {
  TCriticalSectionGuard guard(Lock());
  std::vector<TQsCertificate*> found;
  for (int i = 0; i < Count(); ++i)
    if (TQsCertificate* c = Items(i); c->Subject()->Equals(subject)) found.push_back(c);
  return found;
}

String TQsRevocationListCollection::NameFromURL(const String& url) {
  const std::string utf8 = StringToUtf8(url);
  // Hashing gives a name of fixed length without the special characters of a URL. Changing the
  // hash or the encoding would leave lists stored under the old names unfound.
  return BytesToHex(THash_SHA1().ComputeHash(TBytes(utf8.begin(), utf8.end())));
}

TQsStoredCertificateList* TQsKeyStore::Certificates() { return ListOf<TQsStoredCertificateList>(lkCertificates); }
TQsRevocationListCollection* TQsKeyStore::CRLs() { return ListOf<TQsRevocationListCollection>(lkCRLs); }

// ---------------------------------------------------------------------------
// Certificate

TQsCertificate::TQsCertificate(TQsStoredCertificateList* list) : TQsStoreItem(list) {}

TQsCertificate::~TQsCertificate() {
  ClearData();
  SetList(nullptr);
}

TQsASN1Node* TQsCertificate::Node(std::u16string_view name) {
  CheckReady();
  return tree_->FindNode(name);
}

// Takes over context together with the function that frees it. Both are stored before parsing, so
// the certificate still owns them if the parse throws.
void TQsCertificate::SetRawData(void* context, TContextFree freeContext, const TBytes& der) {
  TQsItemLock guard(*this);
  SetReady(false);
  SetContext(nullptr, nullptr);
  context_ = context;
  freeContext_ = std::move(freeContext);
  der_ = der;
  tree_ = std::make_unique<TQsASN1Compiler>();
  bool parsed = false;
  try {
    // Empty data, a failed parse and an EQsError all lead to seWrongCertContext with the tree
    // dropped.
    parsed = !der_.empty() && tree_->Parse(atCertificate, der_);
  } catch (const EQsError&) {
  }
  if (!parsed) {
    tree_.reset();
    throw EQsError(seWrongCertContext);
  }
  MarkReady(true);
}

void TQsCertificate::SetContext(void* context, TContextFree freeContext) {
  // The previous context is released with the function it came with, so the pair has to be
  // replaced together.
  if (context_ && freeContext_) freeContext_(context_);
  context_ = context;
  freeContext_ = std::move(freeContext);
}

void TQsCertificate::ClearData() {
  TQsItemLock guard(*this);
  SetContext(nullptr, nullptr);
  // The key holds a link back to this certificate, which must be cut before the certificate lets
  // go of the key.
  if (key_) key_->RemoveLinkedObject(this);
  tree_.reset();
  issuer_.reset();
  subject_.reset();
  extensions_.reset();
  signatureAlgorithm_.reset();
  key_.reset();
  keySnapshot_.reset();
  // A value of -1 means not determined yet; IsSelfSigned works it out again for the next data.
  selfSigned_ = -1;
}

void TQsCertificate::AssignItem(const TQsStoreItem* source) {
  auto* c = dynamic_cast<const TQsCertificate*>(source);
  if (!c)
    throw EQsError(seInvalidObjectClass, {String(StaticClassName()), source ? source->ClassName() : String(u"nil")});
  // The context is left out, since two certificates owning one context would free it twice. The
  // copy's key is rebuilt from the DER, so a private part attached to the source does not come
  // along.
  SetRawData(nullptr, nullptr, c->der_);
  MarkReady(c->Ready());
}

bool TQsCertificate::Equals(const TQsStoreItem* other) const {
  auto* c = const_cast<TQsCertificate*>(dynamic_cast<const TQsCertificate*>(other));
  if (!c) return false;
  auto* self = const_cast<TQsCertificate*>(this);
  self->CheckReady();
  c->CheckReady();
  // Two certificates with the same DER still differ if only one has its private key attached.
  return der_ == c->der_ && self->Key()->IsPrivate() == c->Key()->IsPrivate();
}

void TQsCertificate::ImportFrom(std::istream& stream, const String&) {
  // The password parameter is ignored. Saving comes after the parse, so unreadable input throws
  // before anything is saved.
  SetRawData(nullptr, nullptr,
             TQsSignedItem::DecodePEMOrDER(TQsSignedItem::ReadRest(stream), {u"CERTIFICATE", u"X509 CERTIFICATE", u"TRUSTED CERTIFICATE"}));
  SaveChanges();
}

void TQsCertificate::ImportFrom(const String& fileName, const String& password) {
  const TBytes bytes = TQsSignedItem::ReadWholeFile(fileName);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  ImportFrom(in, password);
}

void TQsCertificate::ExportTo(std::ostream& stream, TQsEncoding encoding) {
  if (!Ready()) throw EQsError(seCertificateNotReady);
  if (encoding == encPEM)
    TQsSignedItem::WritePEM(stream, u"CERTIFICATE", der_);
  else
    stream.write(reinterpret_cast<const char*>(der_.data()), static_cast<std::streamsize>(der_.size()));
}

void TQsCertificate::ExportTo(const String& fileName, TQsEncoding encoding) {
  std::ostringstream out;
  ExportTo(out, encoding);
  TQsSignedItem::WriteWholeFile(fileName, out.str());
}

TBytes TQsCertificate::GetFingerprint(TQsHashAlgorithm hash) {
  // The hash covers the complete DER, signature included.
  return TQsAlgorithmSupport::CreateHash(hash)->ComputeHash(der_);
}

String TQsCertificate::GetFingerprintText(TQsHashAlgorithm hash) { return BytesToHex(GetFingerprint(hash), u":"); }

namespace {
// Builds a field on first use, under the item's lock so that two threads do not build it twice. If
// make throws, the field stays empty and the next call tries again. The pointer returned is owned
// by the certificate and ends with ClearData.
template <class T, class Make>
T* Lazy(TQsStoreItem& item, std::unique_ptr<T>& field, Make make) {
  item.CheckReady();
  TQsItemLock guard(item);
  if (!field) field = make();
  return field.get();
}
}  // namespace

TQsDistinguishedName* TQsCertificate::Issuer() {
  return Lazy(*this, issuer_, [&] {
    auto dn = std::make_unique<TQsDistinguishedName>();
    TQsASN1ObjectLoader::LoadFromNode(dn.get(), tree_->FindNode(u"Issuer"));
    return dn;
  });
}

TQsDistinguishedName* TQsCertificate::Subject() {
  return Lazy(*this, subject_, [&] {
    auto dn = std::make_unique<TQsDistinguishedName>();
    TQsASN1ObjectLoader::LoadFromNode(dn.get(), tree_->FindNode(u"Subject"));
    return dn;
  });
}

String TQsCertificate::IssuerName() { return NameToText(Issuer()); }
String TQsCertificate::SubjectName() { return NameToText(Subject()); }
TDateTime TQsCertificate::NotBefore() { return Node(u"NotBefore")->AsDateTime(); }
TDateTime TQsCertificate::NotAfter() { return Node(u"NotAfter")->AsDateTime(); }
String TQsCertificate::SerialNumber() { return Node(u"SerialNumber")->AsString(); }

int TQsCertificate::Version() {
  TQsASN1Node* v = Node(u"Version");
  // The encoded version counts from zero and is absent for version 1, so a stored 2 means version
  // 3.
  return v->IsEmpty() ? 1 : static_cast<int>(v->AsInt64()) + 1;
}

TQsSignatureAlgorithmIdentifier* TQsCertificate::SignatureAlgorithm() {
  return Lazy(*this, signatureAlgorithm_, [&] {
    auto id = std::make_unique<TQsSignatureAlgorithmIdentifier>();
    try {
      // This is the identifier inside the signed part; VerifySignedBy makes sure that the outer
      // one is the same before it is used.
      TQsASN1ObjectLoader::LoadFromNode(id.get(), tree_->FindNode(u"TBSCertificate")->FindNode(u"Signature"));
    } catch (const EQsError& e) {
      // An unknown signature keeps its OID; checks then fail on the hash.
      if (e.ErrorCode() != seUnknownHashAlgorithm) throw;
    }
    return id;
  });
}

TBytes TQsCertificate::SignatureValue() { return Node(u"SignatureValue")->AsBytes(); }

TQsCertificateExtensions* TQsCertificate::Extensions() {
  return Lazy(*this, extensions_, [&] {
    auto list = std::make_unique<TQsCertificateExtensions>();
    TQsASN1Node* node = tree_->FindNode(u"Extensions");
    // A certificate without extensions gets an empty list, so callers can search it without a null
    // check.
    if (!node->IsEmpty()) TQsASN1ObjectLoader::LoadFromNode(list.get(), node);
    return list;
  });
}

String TQsCertificate::SubjectKeyIdentifierText() {
  auto* ski = Extensions()->Find<TQsExtSubjectKeyIdentifier>();
  return ski ? ski->KeyIdentifier() : String();
}

void TQsCertificate::BuildKey() {
  auto key = std::make_unique<TQsAsymmetricKey>();
  TQsASN1Node* info = tree_->FindNode(u"SubjectPublicKeyInfo");
  TQsASN1Node* algorithm = info->FindNode(u"Algorithm");
  TQsASN1Node* parameters = algorithm->FindNode(u"Parameters");
  // The parameters may be absent, as with Ed25519, and are then passed as an empty array. If the
  // import throws, neither the key nor the snapshot has been stored.
  ImportPublicKey(*key, algorithm->FindNode(u"Algorithm")->AsOID(),
                  parameters->IsEmpty() ? TBytes() : parameters->GetEncodedBytes(),
                  info->FindNode(u"SubjectPublicKey")->AsBytes());
  // The snapshot is a separate copy of the key as the certificate states it, and KeyChanged needs
  // it from the moment the key is linked.
  keySnapshot_ = std::make_unique<TQsAsymmetricKey>();
  keySnapshot_->Assign(key.get());
  key->AddLinkedObject(this);
  key_ = std::move(key);
}

TQsAsymmetricKey* TQsCertificate::Key() {
  TQsItemLock guard(*this);
  CheckReady();
  // A key that is no longer ready is thrown away and built again from the certificate. Pointers to
  // the old key that callers have kept are invalid after this, so they should ask Key again.
  if (key_ && !key_->Ready()) {
    key_->RemoveLinkedObject(this);
    key_.reset();
    keySnapshot_.reset();
  }
  if (!key_) BuildKey();
  return key_.get();
}

void TQsCertificate::KeyChanged(TQsAsymmetricKey& key) {
  // The rollback below assigns to the key and so can lead back here; the flag ends that second
  // call. While BuildKey is still at work key_ is null, and there is nothing to guard yet.
  if (restoringKey_ || !key_) return;
  RTL_ASSERT(keySnapshot_ != nullptr, kUnit);
  bool accepted = false;
  try {
    // The one change allowed is to a private key that equals the snapshot, which is how a private
    // key is attached to a certificate. A comparison that throws counts as a refusal.
    accepted = key.IsPrivate() && key.Equals(keySnapshot_.get());
  } catch (...) {
    accepted = false;
  }
  if (!accepted) {
    restoringKey_ = true;
    try {
      key.Assign(keySnapshot_.get());
    } catch (...) {
      // The flag must be reset on this path too, or later changes to the key would go unchecked.
      restoringKey_ = false;
      throw;
    }
    restoringKey_ = false;
    throw EQsError(seCertKeyCannotBeChanged);
  }
  // With the first private key the snapshot becomes private as well, so a later refused change is
  // rolled back to the private key and not to the bare public one.
  if (!keySnapshot_->IsPrivate()) keySnapshot_->Assign(&key);
}

bool TQsCertificate::IsSelfSigned() {
  CheckReady();
  // The cheap name comparison comes first, so the signature is verified only when issuer and
  // subject agree. The answer is cached until ClearData.
  if (selfSigned_ < 0) selfSigned_ = Issuer()->Equals(Subject()) && VerifySignedBy(this) ? 1 : 0;
  return selfSigned_ == 1;
}

void TQsCertificate::GetSignatureHashAndPadding(const TQsSignatureAlgorithmIdentifier& algorithm,
                                                TQsHashAlgorithm& hash, TQsPaddingMode& padding) {
  padding = algorithm.PaddingMode();
  // With PSS the hash is named in the padding's parameters, not by the algorithm identifier
  // itself.
  hash = padding == pmPSS ? algorithm.PSSParameters().HashAlgorithm : algorithm.HashAlgorithm();
}

bool TQsCertificate::VerifySignature(TQsAsymmetricKey& key, const TQsSignatureAlgorithmIdentifier& algorithm,
                                     const TBytes& signed_, const TBytes& signature) {
  TQsHashAlgorithm hash;
  TQsPaddingMode padding;
  GetSignatureHashAndPadding(algorithm, hash, padding);
  // Ed25519 signs the message itself; other keys need a known digest.
  const bool ed25519 = key.Algorithm() == aaEC && key.ECData().CurveName == curve25519;
  if (ed25519 ? algorithm.Algorithm().Value() != u"1.3.101.112" : hash == haNone) return false;
  try {
    // DSA alone needs its signature converted, from DER to the two halves that the key expects.
    if (key.Algorithm() == aaDSA) return key.VerifySign(signed_, DSASignatureFromDER(key, signature), hash, padding);
    if (padding != pmPSS) return key.VerifySign(signed_, signature, ed25519 ? haNone : hash, padding);
    // The PSS parameters go with this call only: a copy of the key takes them.
    std::unique_ptr<TQsStoreItem> copy = key.Clone();
    auto& pssKey = static_cast<TQsAsymmetricKey&>(*copy);
    pssKey.SetPSSParameters(algorithm.PSSParameters());
    return pssKey.VerifySign(signed_, signature, hash, padding);
  } catch (const EQsError&) {
    return false;  // a signature the key cannot even read does not verify
  }
}

bool TQsCertificate::VerifySignedBy(TQsCertificate* issuer) {
  RTL_ASSERT(issuer != nullptr, kUnit);
  CheckReady();
  // RFC 5280 4.1.1.2: the signature field inside the signed part must equal the outer one.
  if (Node(u"TBSCertificate")->FindNode(u"Signature")->GetEncodedBytes() !=
      tree_->FindNode(u"SignatureAlgorithm")->GetEncodedBytes())
    return false;
  // Only the signature is checked here; names, dates and the issuer's right to sign are up to
  // VerifyCertificateChain. The encoded bytes of the signed part are used because the signature
  // was made over exactly these.
  return VerifySignature(*issuer->Key(), *SignatureAlgorithm(), Node(u"TBSCertificate")->GetEncodedBytes(),
                         SignatureValue());
}

bool TQsCertificate::CheckPolicies(const TQsExtCertificatePolicies* subject, const TQsExtCertificatePolicies* issuer) {
  if (!subject || !issuer) return false;
  const TQsPolicyInformationList& held = issuer->Policies();
  auto issuerHas = [&](std::u16string_view oid) {
    for (int i = 0; i < held.Count(); ++i)
      if (held.GetItem(i)->PolicyIdentifier == oid) return true;
    return false;
  };
  // An issuer that holds anyPolicy covers whatever the subject claims.
  if (issuerHas(u"2.5.29.32.0")) return true;
  const TQsPolicyInformationList& wanted = subject->Policies();
  // Every policy of the subject must be held by the issuer: a subject with A and B fails under an
  // issuer with A alone. A subject with no policies passes.
  for (int i = 0; i < wanted.Count(); ++i)
    if (!issuerHas(wanted.GetItem(i)->PolicyIdentifier)) return false;
  return true;
}

String TQsCertificate::NameToText(const TQsDistinguishedName* name) {
  if (!name || name->RDNCount() == 0) return String();
  // Picks the most telling part in a fixed order: common name, organizational unit, organization,
  // then e-mail address. A name with none of these is shown by its first value, and a null or
  // empty name gives an empty string.
  for (std::u16string_view oid : {u"2.5.4.3", u"2.5.4.11", u"2.5.4.10", u"1.2.840.113549.1.9.1"})
    if (int i = name->IndexOf(oid); i >= 0) return name->GetValueAt(i);
  return name->GetValueAt(0);
}

TBytes TQsCertificate::Sign(const TBytes& data, TQsHashAlgorithm hash, TQsPaddingMode padding) {
  // The key built from the certificate is public, so signing needs a private key attached to it
  // first, as KeyChanged allows.
  return Key()->Sign(data, hash, padding);
}
TBytes TQsCertificate::SignHash(const TBytes& digest, TQsHashAlgorithm hash, TQsPaddingMode padding) {
  return Key()->SignHash(digest, hash, padding);
}
bool TQsCertificate::VerifySign(const TBytes& data, const TBytes& signature, TQsHashAlgorithm hash,
                                TQsPaddingMode padding) {
  return Key()->VerifySign(data, signature, hash, padding);
}
bool TQsCertificate::VerifyHashSign(const TBytes& digest, const TBytes& signature, TQsHashAlgorithm hash,
                                    TQsPaddingMode padding) {
  // Takes a finished digest, while VerifySign takes the data itself; hash must name the algorithm
  // that made the digest.
  return Key()->VerifyHashSign(digest, signature, hash, padding);
}
// The padding is fixed here and in Decrypt, and the two must stay the same for one to undo the
// other.
TBytes TQsCertificate::Encrypt(const TBytes& data) { return Key()->Encrypt(data, pmPKCS1Encryption); }
TBytes TQsCertificate::Decrypt(const TBytes& data) { return Key()->Decrypt(data, pmPKCS1Encryption); }

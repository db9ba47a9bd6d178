// Certificate revocation lists and the checks of a certificate against its
// issuer, its CRLs and a chain.
#include <sstream>

#include "base/KXHttp.h"
#include "rtl/RtlStreams.h"
#include "security/TdsASN1.h"
#include "security/TdsBridgeCertificates.h"

namespace {

// Loads revocation lists and judges certificates against an issuer, its CRLs and a whole chain.
// VerifyChain walks from the leaf to the root and hands each neighbouring pair to
// VerifyCertificateChain, which calls VerifyCRLRevocation when a handler is given; that one
// fetches a list for each named distribution point and consults delta lists before the base list.
// Findings are collected in one status set instead of stopping at the first, and revocationReason_
// carries the result of the delta lists over to the base lookup. A list is parsed in two stages:
// SetRawData reads it with the entries left raw, and RevokedCertificates parses it again in full
// on first use.
constexpr const char16_t* kUnit = u"TdsBridgeCRL";

void RequireArgument(const void* p) {
  if (!p) throw EQsError(seInvalidInputArgs);
}

// Asks the handler; an exception counts as no CRL.
TQsRevocationList* AskForCRL(const TQsGetCRLEvent& onGetCRL, TObject* sender, const TQsGeneralNames& names,
                             bool update, bool& failed) {
  TQsRevocationList* crl = nullptr;
  failed = false;
  try {
    onGetCRL(sender, names, update, crl);
  } catch (...) {
    failed = true;
    // The handler may have set its out parameter before it threw, so that pointer is dropped. A
    // pointer that does come back is only borrowed: nothing here deletes it.
    crl = nullptr;
  }
  return crl;
}

// A list is still fresh at the exact moment of NextUpdate.
bool Stale(TQsRevocationList* crl) { return Now() > crl->NextUpdate(); }

// The CRL for a point, fresh if the handler has one: a stale answer is asked
// for again; nil when the handler has none (csCRLNotFound is the caller's).
TQsRevocationList* FreshCRL(const TQsGetCRLEvent& onGetCRL, TObject* sender, const TQsGeneralNames& names) {
  bool failed = false;
  TQsRevocationList* crl = AskForCRL(onGetCRL, sender, names, false, failed);
  // The second answer replaces the first even when it is nil, so a stale list that the handler
  // cannot renew ends up as not found.
  if (crl && Stale(crl)) crl = AskForCRL(onGetCRL, sender, names, true, failed);
  return crl;
}

const TQsExtBasicConstraints* BasicConstraints(TQsCertificate* c) { return c->Extensions()->Find<TQsExtBasicConstraints>(); }

// A certificate without the basic constraints extension does not count as a CA.
bool IsCA(TQsCertificate* c) {
  const TQsExtBasicConstraints* bc = BasicConstraints(c);
  return bc && bc->CA();
}

}  // namespace

// ---------------------------------------------------------------------------
// Entries

std::unique_ptr<TQsCloneableObject> TQsRevokedEntry::Clone() const {
  auto copy = std::make_unique<TQsRevokedEntry>();
  copy->Assign(this);
  return copy;
}

// A null source fails the cast too and ends in RaiseAssignError. Both the still encoded and the
// already decoded extensions are copied, so the copy is at the same stage of decoding as its
// source.
void TQsRevokedEntry::Assign(const TQsCloneableObject* source) {
  auto* e = dynamic_cast<const TQsRevokedEntry*>(source);
  if (!e) RaiseAssignError(source);
  SerialNumber = e->SerialNumber;
  RevocationDate = e->RevocationDate;
  EncodedExtensions = e->EncodedExtensions;
  extensions_.Assign(&e->extensions_);
}

TQsCertificateExtensions* TQsRevokedEntry::Extensions() {
  // Non-empty bytes mean that the extensions are not decoded yet. They are cleared only after a
  // successful load, so an entry with bad extensions throws on every call instead of looking empty
  // the next time.
  if (!EncodedExtensions.empty()) {
    TQsASN1Compiler asn;
    if (!asn.Parse(atExtensions, EncodedExtensions)) throw EQsError(seWrongDataFormat);
    TQsASN1ObjectLoader::LoadFromNode(&extensions_, asn.Root());
    EncodedExtensions.clear();
  }
  return &extensions_;
}

// ---------------------------------------------------------------------------
// Revocation list

TQsRevocationList::TQsRevocationList(TQsRevocationListCollection* list) : TQsStoreItem(list) {}

TQsRevocationList::~TQsRevocationList() {
  ClearData();
  SetList(nullptr);
}

void TQsRevocationList::Parse(TQsASN1Template id) {
  // The old tree is destroyed here, and with it every node pointer taken from it.
  tree_ = std::make_unique<TQsASN1Compiler>();
  bool parsed = false;
  try {
    // Empty input, a parse that returns false and a parse that throws EQsError all end in the same
    // seWrongCRLContext below, with no tree left behind.
    parsed = !der_.empty() && tree_->Parse(id, der_);
  } catch (const EQsError&) {
  }
  if (!parsed) {
    tree_.reset();
    throw EQsError(seWrongCRLContext);
  }
  // The raw template leaves the entries unparsed; a later parse with atCRL clears the flag, so the
  // full parse is done once.
  entriesPending_ = id == atCRLRaw;
}

void TQsRevocationList::SetRawData(const TBytes& der) {
  TQsItemLock guard(*this);
  SetReady(false);
  der_ = der;
  Parse(atCRLRaw);
  signatureAlgorithm_ = std::make_unique<TQsSignatureAlgorithmIdentifier>();
  try {
    TQsASN1ObjectLoader::LoadFromNode(signatureAlgorithm_.get(), tree_->FindNode(u"SignatureAlgorithm"));
  } catch (const EQsError& e) {
    // A list signed with an unknown hash still loads and can be read; any other error ends the
    // import.
    if (e.ErrorCode() != seUnknownHashAlgorithm) throw;
  }
  issuer_ = std::make_unique<TQsDistinguishedName>();
  TQsASN1ObjectLoader::LoadFromNode(issuer_.get(), tree_->FindNode(u"Issuer"));
  // The accessors call CheckReady, so the list is marked ready only once the algorithm and the
  // issuer are loaded.
  MarkReady(true);
}

void TQsRevocationList::ClearData() {
  TQsItemLock guard(*this);
  signatureAlgorithm_.reset();
  issuer_.reset();
  extensions_.reset();
  entries_.reset();
  tree_.reset();
}

void TQsRevocationList::AssignItem(const TQsStoreItem* source) {
  auto* c = dynamic_cast<const TQsRevocationList*>(source);
  if (!c)
    throw EQsError(seInvalidObjectClass, {String(StaticClassName()), source ? source->ClassName() : String(u"nil")});
  // The flag is read before SetRawData because that call marks this list not ready and then ready,
  // which would change the answer if source were this same object.
  const bool ready = c->Ready();
  // The copy is parsed anew from the source's DER and shares no nodes with it. A source with empty
  // DER makes this throw.
  SetRawData(c->der_);
  MarkReady(ready);
}

bool TQsRevocationList::Equals(const TQsStoreItem* other) const {
  auto* c = const_cast<TQsRevocationList*>(dynamic_cast<const TQsRevocationList*>(other));
  if (!c) return false;
  const_cast<TQsRevocationList*>(this)->CheckReady();
  c->CheckReady();
  // Two lists are equal only if their DER is identical byte for byte, so a reissue with the same
  // entries compares as different.
  return der_ == c->der_;
}

void TQsRevocationList::ImportFrom(std::istream& stream, const String&) {
  // The password parameter is ignored. Bad input throws here, before SaveChanges is reached.
  SetRawData(TQsSignedItem::DecodePEMOrDER(TQsSignedItem::ReadRest(stream), {u"X509 CRL", u"CRL"}));
  SaveChanges();
}

void TQsRevocationList::ImportFrom(const String& fileName, const String& password) {
  const TBytes bytes = TQsSignedItem::ReadWholeFile(fileName);
  // The file's bytes go through a stream so that files and streams share one import path.
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  ImportFrom(in, password);
}

void TQsRevocationList::ExportTo(std::ostream& stream, TQsEncoding encoding) {
  if (!Ready()) throw EQsError(seCRLNotReady);
  if (encoding == encPEM)
    TQsSignedItem::WritePEM(stream, u"X509 CRL", der_);
  else
    stream.write(reinterpret_cast<const char*>(der_.data()), static_cast<std::streamsize>(der_.size()));
}

void TQsRevocationList::ExportTo(const String& fileName, TQsEncoding encoding) {
  // The output is built in memory first: if the list is not ready, the exception comes before the
  // target file is created.
  std::ostringstream out;
  ExportTo(out, encoding);
  TQsSignedItem::WriteWholeFile(fileName, out.str());
}

std::unique_ptr<TQsRevocationList> TQsRevocationList::CreateFromURL(const String& url) {
  TKXHttpWebRequest request(url);
  std::unique_ptr<TKXHttpWebResponse> response = request.GetResponse(nullptr);
  std::stringstream body;
  response->ReadToStream(body);
  auto crl = std::make_unique<TQsRevocationList>();
  // The name has to be set before ImportFrom, because the import ends in SaveChanges. It is
  // derived from the URL alone, so the same URL gives the same name each time.
  crl->SetName(TQsRevocationListCollection::NameFromURL(url));
  crl->ImportFrom(body);
  return crl;
}

// The returned node belongs to tree_ and is valid only until the next Parse, which
// RevokedCertificates may trigger.
TQsASN1Node* TQsRevocationList::Node(std::u16string_view name) {
  CheckReady();
  return tree_->FindNode(name);
}

int TQsRevocationList::Version() {
  TQsASN1Node* v = Node(u"Version");
  // The encoded version counts from zero and is left out for version 1: an absent field gives 1
  // and a stored 1 gives 2.
  return v->IsEmpty() ? 1 : static_cast<int>(v->AsInt64()) + 1;
}

TQsDistinguishedName* TQsRevocationList::Issuer() {
  CheckReady();
  return issuer_.get();
}

String TQsRevocationList::IssuerName() { return TQsCertificate::NameToText(Issuer()); }
TDateTime TQsRevocationList::ThisUpdate() { return Node(u"ThisUpdate")->AsDateTime(); }
TDateTime TQsRevocationList::NextUpdate() { return Node(u"NextUpdate")->AsDateTime(); }

TQsSignatureAlgorithmIdentifier* TQsRevocationList::SignatureAlgorithm() {
  CheckReady();
  return signatureAlgorithm_.get();
}

TBytes TQsRevocationList::SignatureValue() { return Node(u"SignatureValue")->AsBytes(); }

TQsCertificateExtensions* TQsRevocationList::CrlExtensions() {
  CheckReady();
  TQsItemLock guard(*this);
  if (!extensions_) {
    // The list is filled before it is stored, so a failed load leaves extensions_ empty and the
    // next call tries again. A CRL without extensions gets an empty list, which lets callers use
    // Find without a null check.
    auto list = std::make_unique<TQsCertificateExtensions>();
    TQsASN1Node* node = tree_->FindNode(u"CrlExtensions");
    if (!node->IsEmpty()) TQsASN1ObjectLoader::LoadFromNode(list.get(), node);
    extensions_ = std::move(list);
  }
  return extensions_.get();
}

void TQsRevocationList::ParseEntries() {
  if (entriesPending_) Parse(atCRL);
}

TQsRevokedEntryList* TQsRevocationList::RevokedCertificates() {
  CheckReady();
  TQsItemLock guard(*this);
  if (!entries_) {
    // This may replace tree_, so the node below must be looked up after it and not before.
    ParseEntries();
    auto list = std::make_unique<TQsRevokedEntryList>();
    TQsASN1Node* node = tree_->FindNode(u"RevokedCertificates");
    for (int i = 0; i < node->GetItemCount(); ++i) {
      TQsASN1Node* item = node->GetItem(i);
      auto entry = std::make_unique<TQsRevokedEntry>();
      entry->SerialNumber = item->FindNode(u"UserCertificate")->AsString();
      entry->RevocationDate = item->FindNode(u"RevocationDate")->AsDateTime();
      // The extensions are kept as bytes here; the entry decodes them when its Extensions method
      // is first called.
      if (TQsASN1Node* ext = item->FindNode(u"CrlEntryExtensions"); !ext->IsEmpty())
        entry->EncodedExtensions = ext->GetEncodedBytes();
      list->Add(std::move(entry));
    }
    entries_ = std::move(list);
  }
  return entries_.get();
}

bool TQsRevocationList::MatchesDistributionPoint(TQsCertificate* certificate, const TQsDistributionPoint* point) {
  RequireArgument(certificate);
  RequireArgument(point);
  auto* idp = CrlExtensions()->Find<TQsExtIssuingDistributionPoint>();
  // Without an issuing distribution point the list has no stated scope, and equal issuer names are
  // enough.
  if (!idp) return certificate->Issuer()->Equals(Issuer());
  const TQsDistinguishedName* expected = certificate->Issuer();
  // An indirect CRL is issued by someone other than the certificate's issuer, so the expected name
  // becomes the first CRLIssuer of the point, if it has one.
  if (idp->IndirectCRL() && point->CRLIssuer.Count() > 0) expected = &point->CRLIssuer.GetItem(0)->DirectoryName();
  if (!expected->Equals(Issuer())) return false;
  // The list's scope must cover this kind of certificate: a list for user certificates says
  // nothing about a CA, a list for CAs nothing about an end user, and a list for attribute
  // certificates nothing about either.
  if (idp->OnlyContainsUserCerts() && IsCA(certificate)) return false;
  if (idp->OnlyContainsCACerts() && !IsCA(certificate)) return false;
  if (idp->OnlyContainsAttributeCerts()) return false;
  const TQsGeneralNames& idpNames = idp->DistributionPointName();
  // A list that names no distribution point of its own matches on issuer and scope alone.
  if (idpNames.Count() == 0) return true;
  auto* cdp = certificate->Extensions()->Find<TQsExtCRLDistributionPoints>();
  if (!cdp) return false;
  const TQsDistributionPointList& points = cdp->DistributionPoints();
  for (int p = 0; p < points.Count(); ++p) {
    const TQsDistributionPoint* dp = points.GetItem(p);
    // A point without a name of its own is compared by its CRL issuer names. One common name
    // between the list and the point is enough.
    const TQsGeneralNames& names = dp->DistributionPointName.Count() > 0 ? dp->DistributionPointName : dp->CRLIssuer;
    for (int i = 0; i < idpNames.Count(); ++i)
      for (int j = 0; j < names.Count(); ++j)
        if (SameText(idpNames.GetItem(i)->Value(), names.GetItem(j)->Value())) return true;
  }
  return false;
}

bool TQsRevocationList::MatchesDeltaCRL(TQsRevocationList* delta) {
  RequireArgument(delta);
  if (!Issuer()->Equals(delta->Issuer())) return false;
  auto* a = CrlExtensions()->Find<TQsExtIssuingDistributionPoint>();
  auto* b = delta->CrlExtensions()->Find<TQsExtIssuingDistributionPoint>();
  // The negations turn the pointers into booleans, so this refuses a pair where only one list has
  // the extension. When both lack it, the comparison goes on.
  if (!a != !b) return false;
  // A delta can amend a base only if both have the same scope, so every field of the extension
  // read here has to agree.
  if (a && (!a->DistributionPointName().Equals(&b->DistributionPointName()) ||
            a->OnlySomeReasons() != b->OnlySomeReasons() || a->IndirectCRL() != b->IndirectCRL() ||
            a->OnlyContainsUserCerts() != b->OnlyContainsUserCerts() ||
            a->OnlyContainsCACerts() != b->OnlyContainsCACerts() ||
            a->OnlyContainsAttributeCerts() != b->OnlyContainsAttributeCerts()))
    return false;
  auto* ka = CrlExtensions()->Find<TQsExtAuthorityKeyIdentifier>();
  auto* kb = delta->CrlExtensions()->Find<TQsExtAuthorityKeyIdentifier>();
  if (!ka != !kb) return false;
  // Both lists must point to the same signing key; two lists without an authority key identifier
  // also match.
  return !ka || (SameText(ka->KeyIdentifier(), kb->KeyIdentifier()) &&
                 SameText(ka->SerialNumber(), kb->SerialNumber()) && ka->Issuer().Equals(&kb->Issuer()));
}

bool TQsRevocationList::IsRevoked(TQsCertificate* certificate, TQsCRLReason& reason) {
  RequireArgument(certificate);
  CheckReady();
  // Set first so that an entry without a reason extension reports unspecified.
  reason = unspecified;
  const String serial = certificate->SerialNumber();
  TQsRevokedEntryList* entries = RevokedCertificates();
  const TQsGeneralNames* issuer = nullptr;  // an indirect CRL's current certificate issuer
  for (int i = 0; i < entries->Count(); ++i) {
    TQsRevokedEntry* entry = entries->GetItem(i);
    TQsCertificateExtensions* ext = entry->Extensions();
    // The certificate issuer stays in force for the entries after it, so it must be read before
    // the serial number is tested. If entry 1 names issuer A, entry 2 names none and entry 3 names
    // B, then entry 2 belongs to A; skipping entry 1 on its serial first would lose that.
    if (auto* ci = ext->Find<TQsExtCertificateIssuer>()) issuer = &ci->CertificateIssuer();
    if (!SameText(entry->SerialNumber, serial)) continue;
    // Serial numbers are unique only within one issuer, so the issuer must match as well. Until an
    // entry names a certificate issuer, entries belong to the issuer of the list.
    if (issuer ? !issuer->ContainsName(certificate->Issuer()) : !certificate->Issuer()->Equals(Issuer())) continue;
    if (auto* r = ext->Find<TQsExtCRLReason>()) reason = r->Reason();
    // The first match decides. An entry with removeFromCRL returns true as well, so callers have
    // to look at the reason before they treat the certificate as revoked.
    return true;
  }
  return false;
}

void TQsRevocationList::VerifyIssuer(TQsCertificate* ca, TQsCertificateStatusSet& status) {
  RequireArgument(ca);
  CheckReady();
  // The three tests are independent and each adds its own status. A CA without a key usage
  // extension passes the second, since the extension limits the key only when present.
  if (!Issuer()->Equals(ca->Subject())) status.Include(csIssuerNotEqualSubject);
  if (auto* ku = ca->Extensions()->Find<TQsExtKeyUsage>(); ku && !ku->KeyUsages().Contains(cRLSign))
    status.Include(csInvalidKeyUsage);
  if (!VerifySignedBy(ca)) status.Include(csInvalidSignature);
}

bool TQsRevocationList::VerifySignedBy(TQsCertificate* certificate) {
  RequireArgument(certificate);
  CheckReady();
  // The algorithm named inside the signed part must equal the outer one byte for byte, parameters
  // included. The outer one is not covered by the signature, yet signatureAlgorithm_ was loaded
  // from it.
  if (Node(u"TBSCertList")->FindNode(u"Signature")->GetEncodedBytes() !=
      tree_->FindNode(u"SignatureAlgorithm")->GetEncodedBytes())
    return false;
  return TQsCertificate::VerifySignature(*certificate->Key(), *signatureAlgorithm_,
                                         Node(u"TBSCertList")->GetEncodedBytes(), SignatureValue());
}

// ---------------------------------------------------------------------------
// Checks

void TQsCertificate::VerifyCertificateChain(const TQsGetCRLEvent& onGetCRL, TQsCertificate* ca,
                                            TQsCertificateStatusSet& status) {
  const TDateTime now = Now();
  // Both ends of the validity period are included, and a certificate that is not valid yet is
  // reported as csExpired too.
  if (now < NotBefore() || now > NotAfter()) status.Include(csExpired);
  if (ca) {
    if (!Issuer()->Equals(ca->Subject())) status.Include(csIssuerNotEqualSubject);
    const TQsExtCertificatePolicies* pending = Extensions()->Find<TQsExtCertificatePolicies>();
    // Only critical policies have to be matched by the CA. From here on, a non-null pending means
    // that such policies still wait for the CA's policy extension.
    if (pending && !pending->Critical()) pending = nullptr;
    bool constraintsSeen = false;
    TQsCertificateExtensions* caExtensions = ca->Extensions();
    for (int i = 0; i < caExtensions->Count(); ++i) {
      TQsCertificateExtension* e = caExtensions->GetItem(i);
      // The cast would also accept a derived class, so the class name is compared to let through
      // only the basic constraints extension itself.
      if (auto* bc = dynamic_cast<TQsExtBasicConstraints*>(e); bc && e->ClassName() == u"TQsExtBasicConstraints") {
        constraintsSeen = true;
        if (!bc->CA()) status.Include(csInvalidBasicConstraints);
      } else if (auto* ku = dynamic_cast<TQsExtKeyUsage*>(e)) {
        if (!ku->KeyUsages().Contains(keyCertSign)) status.Include(csInvalidKeyUsage);
      } else if (auto* cp = dynamic_cast<TQsExtCertificatePolicies*>(e)) {
        if (pending && !CheckPolicies(pending, cp)) status.Include(csInvalidPolicies);
        pending = nullptr;
      }
    }
    // A CA without basic constraints gets the same status as one whose extension says it is not a
    // CA.
    if (!constraintsSeen) status.Include(csInvalidBasicConstraints);
    // Policies still pending mean that the CA has no policy extension at all. That is accepted
    // only for a CA whose issuer and subject are the same, as at a root.
    if (pending && !ca->IsSelfSigned() && !ca->Issuer()->Equals(ca->Subject())) status.Include(csInvalidPolicies);
    if (!VerifySignedBy(ca)) status.Include(csInvalidSignature);
  } else if (IsSelfSigned()) {
    // VerifyChain starts out with csUntrustedRoot, and this is where it is removed: only for a
    // last certificate whose own key verifies its signature. A last certificate that is not
    // self-signed keeps the status and goes on to the checks below.
    status.Exclude(csUntrustedRoot);
    return;
  }
  if (Key()->Algorithm() == aaRSA) {
    TQsHashAlgorithm hash;
    TQsPaddingMode padding;
    GetSignatureHashAndPadding(*SignatureAlgorithm(), hash, padding);
    // haNone stands for a signature whose hash was not recognised, and is reported like the
    // outdated hashes.
    if (hash == haNone || hash == haSHA1 || hash == haMD5 || hash == haMD4 || hash == haMD2)
      status.Include(csInsecureSignature);
  }
  if (onGetCRL) VerifyCRLRevocation(onGetCRL, ca, status);
  // A critical extension outside this list must make the certificate fail, as X.509 requires for
  // extensions that a checker does not process. The comparison is by class name, so a renamed
  // class has to be renamed here too.
  static const std::u16string_view known[] = {u"TQsExtBasicConstraints", u"TQsExtKeyUsage",
                                              u"TQsExtExtendedKeyUsage", u"TQsExtSubjectAlternativeName",
                                              u"TQsExtCertificatePolicies", u"TQsExtCRLDistributionPoints"};
  TQsCertificateExtensions* own = Extensions();
  for (int i = 0; i < own->Count(); ++i) {
    TQsCertificateExtension* e = own->GetItem(i);
    if (e->Critical() && std::find(std::begin(known), std::end(known), e->ClassName()) == std::end(known))
      status.Include(csUnknownCriticalExtension);
  }
}

// Leaves the outcome in revocationReason_ and the findings in status. A certificate without
// distribution points returns early with kNoRevocationReason and no new status.
void TQsCertificate::VerifyCRLRevocation(const TQsGetCRLEvent& onGetCRL, TQsCertificate* ca,
                                         TQsCertificateStatusSet& status) {
  if (!onGetCRL) throw EQsError(seInvalidInputArgs);
  revocationReason_ = kNoRevocationReason;
  auto* cdp = Extensions()->Find<TQsExtCRLDistributionPoints>();
  if (!cdp) return;
  auto* freshest = Extensions()->Find<TQsExtFreshestCRL>();
  const TQsDistributionPointList& points = cdp->DistributionPoints();
  for (int i = 0; i < points.Count(); ++i) {
    // Reset for each point, so a removeFromCRL found through one point does not hide a revocation
    // found through the next.
    revocationReason_ = kNoRevocationReason;
    const TQsDistributionPoint* point = points.GetItem(i);
    if (point->DistributionPointName.Count() == 0) continue;
    TQsRevocationList* crl = FreshCRL(onGetCRL, this, point->DistributionPointName);
    if (!crl) {
      status.Include(csCRLNotFound);
      continue;
    }
    // The handler's second answer may still be stale.
    if (Stale(crl)) status.Include(csCRLIsNotValid);
    if (!crl->MatchesDistributionPoint(this, point)) status.Include(csCRLIsNotValid);
    // The certificate's own freshest CRL points are paired with its distribution points by index;
    // a point without a counterpart just has no delta here.
    if (freshest && i < freshest->DistributionPoints().Count()) {
      const TQsGeneralNames& names = freshest->DistributionPoints().GetItem(i)->DistributionPointName;
      if (names.Count() == 0) {
        status.Include(csCRLIsNotValid);
        continue;
      }
      VerifyDeltaCRL(onGetCRL, names, crl, ca, status);
    }
    // The base list can name delta lists of its own, and all of them are consulted in addition to
    // the certificate's.
    if (auto* crlFreshest = crl->CrlExtensions()->Find<TQsExtFreshestCRL>()) {
      const TQsDistributionPointList& deltas = crlFreshest->DistributionPoints();
      for (int d = 0; d < deltas.Count(); ++d) {
        const TQsGeneralNames& names = deltas.GetItem(d)->DistributionPointName;
        if (names.Count() == 0)
          status.Include(csCRLIsNotValid);
        else
          VerifyDeltaCRL(onGetCRL, names, crl, ca, status);
      }
    }
    if (ca) crl->VerifyIssuer(ca, status);
    TQsCRLReason reason;
    // The deltas have run already, and a removeFromCRL from them must outlive the older base. If
    // the delta says removeFromCRL and the base still lists the certificate, the reason stays
    // removeFromCRL and the certificate is not reported as revoked. In other cases a base entry
    // overwrites the delta's reason.
    if (crl->IsRevoked(this, reason) && revocationReason_ != removeFromCRL) revocationReason_ = reason;
    if (revocationReason_ != kNoRevocationReason && revocationReason_ != removeFromCRL) {
      status.Include(csCertificateIsRevoked);
      // One revocation settles the matter, so the remaining points are not fetched.
      return;
    }
  }
}

void TQsCertificate::VerifyDeltaCRL(const TQsGetCRLEvent& onGetCRL, const TQsGeneralNames& names,
                                    TQsRevocationList* base, TQsCertificate* ca, TQsCertificateStatusSet& status) {
  if (!base || !onGetCRL) throw EQsError(seInvalidInputArgs);
  bool failed = false;
  TQsRevocationList* delta = AskForCRL(onGetCRL, this, names, false, failed);
  // A delta is optional, so having none at the first request is no finding. Below, after a stale
  // answer, a missing one is reported as csCRLNotFound.
  if (!delta) return;
  if (Stale(delta)) {
    delta = AskForCRL(onGetCRL, this, names, true, failed);
    if (!delta) {
      status.Include(csCRLNotFound);
      return;
    }
    if (Stale(delta)) status.Include(csCRLIsNotValid);
  }
  if (!base->MatchesDeltaCRL(delta)) status.Include(csCRLIsNotValid);
  if (ca) delta->VerifyIssuer(ca, status);
  TQsCRLReason reason;
  // Once a delta has said removeFromCRL, later deltas for the same point do not change it.
  if (delta->IsRevoked(this, reason) && revocationReason_ != removeFromCRL) revocationReason_ = reason;
}

void TQsCertificateChain::VerifyChain(const TQsGetCRLEvent& onGetCRL, const std::vector<TQsCertificate*>& chain,
                                      TQsCertificateStatusSet& status) {
  // The caller's earlier findings are discarded. The set starts with csUntrustedRoot, so an empty
  // chain comes back untrusted.
  status = TQsCertificateStatusSet{csUntrustedRoot};
  if (chain.empty()) return;
  // The chain runs from the leaf at index 0 up to the root, each certificate followed by its
  // issuer. Writing i + 1 < size avoids subtracting from an unsigned size; a chain of one skips
  // the loop and is checked only as a last certificate.
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    RTL_ASSERT(chain[i] && chain[i + 1], kUnit);
    chain[i]->VerifyCertificateChain(onGetCRL, chain[i + 1], status);
  }
  chain.back()->VerifyCertificateChain(onGetCRL, nullptr, status);
  // RFC 5280 6.1.4 (m): a CA's pathLenConstraint bounds the intermediate CA
  // certificates below it that are not self-issued.
  for (size_t ca = 2; ca < chain.size(); ++ca) {
    const TQsExtBasicConstraints* bc = BasicConstraints(chain[ca]);
    if (!bc || !bc->HasPathLenConstraint()) continue;
    int intermediates = 0;
    for (size_t j = 1; j < ca; ++j)
      if (!chain[j]->Issuer()->Equals(chain[j]->Subject())) ++intermediates;
    if (intermediates > bc->PathLenConstraint()) status.Include(csInvalidBasicConstraints);
  }
}

/*
 * Turns the encoded values of certificate and CRL extensions into typed fields and, for many of
 * them, into display text. A Decode method parses the value against an ASN.1 template, looks up
 * nodes by name and copies their contents out; ToString works from the decoded fields alone. The
 * nodes belong to the parser object, which therefore has to live until the copying is done. Lists
 * are cleared before parsing, so a value that does not fit its template raises
 * seWrongExtensionData and leaves them empty instead of stale. The item classes clone themselves
 * by making an empty object and calling Assign on it.
 */
#include "security/TdsCertificateExtTypes.h"

#include <climits>

namespace {

// The extension's own template over its raw value; a mismatch is a malformed extension.
std::unique_ptr<TQsASN1Compiler> ParseExtension(TQsASN1Template id, const TBytes& value) {
  // The caller takes ownership and must hold on to the result for as long as it uses nodes found
  // in it.
  auto compiler = std::make_unique<TQsASN1Compiler>();
  if (!compiler->Parse(id, value)) throw EQsError(seWrongExtensionData);
  return compiler;
}

String BoolText(bool value) { return value ? u"True" : u"False"; }

// Names from a DistributionPointName CHOICE (resolved): full names as they
// are, a name relative to the CRL issuer as one "Relative Name".
void ReadDistributionPointName(TQsASN1Node* node, TQsGeneralNames& names) {
  // An absent name leaves the list as it was; nothing is cleared here, so callers pass a new or an
  // emptied list.
  if (node->IsEmpty()) return;
  if (node->Name() == u"FullName") return names.LoadFromNode(node);
  if (node->Name() == u"NameRelativeToCRLIssuer") {
    TQsRelativeDistinguishedName rdn;
    rdn.LoadFromNode(node);
    names.Add(std::make_unique<TQsGeneralName>(u"Relative Name", rdn.ToString()));
  }
}

void ReadAccessDescriptions(TQsASN1Node* root, TQsAccessDescriptionList& list) {
  list.Clear();
  for (int i = 0; i < root->GetItemCount(); ++i) {
    auto description = std::make_unique<TQsAccessDescription>();
    // The raw pointer stays valid after the move, because the list takes over the same heap
    // object. Adding before filling means the list already owns the item if a later read throws.
    TQsAccessDescription* added = description.get();
    list.Add(std::move(description));
    TQsASN1Node* item = root->GetItem(i);
    added->AccessMethod.SetValue(item->FindNode(u"AccessMethod")->AsOID());
    added->AccessLocation.LoadFromNode(item->FindNode(u"AccessLocation"));
  }
}

String AccessDescriptionsText(const TQsAccessDescriptionList& list, std::u16string_view title) {
  std::vector<String> parts;
  for (int i = 0; i < list.Count(); ++i) {
    const TQsAccessDescription* d = list.GetItem(i);
    // Entries are numbered from 1, so the first begins "[1]Authority Info Access" and gives the
    // method's name with its dotted OID in brackets.
    parts.push_back(u"[" + IntToStr(i + 1) + u"]" + String(title) + u" \r\n" + u"Access Method=" +
                    d->AccessMethod.Name() + u" (" + d->AccessMethod.Value() + u"); \r\n" +
                    u"Alternative Name: " + d->AccessLocation.ToString());
  }
  return JoinTexts(parts, u"; \r\n");
}

// The flags of a BIT STRING's content, first octet's top bit first, as bits
// of a set whose value n is flag number n.
uint32_t BitFlags(const TBytes& bits, int count) {
  // Byte A0 is 1010 0000, which sets flags 0 and 2 and gives 5. Flag 8 is the top bit of the
  // second byte. Encoders drop trailing zero bits, so flags beyond the last byte count as clear,
  // and the size test ends the loop there.
  uint32_t out = 0;
  for (int n = 0; n < count && static_cast<size_t>(n / 8) < bits.size(); ++n)
    if (bits[static_cast<size_t>(n / 8)] & (0x80 >> (n % 8))) out |= 1u << n;
  return out;
}

template <class E>
String SetText(TQsSet<E> set, int count, String (*text)(E)) {
  // Texts come out in the order of the enum's numbers; count has to be one more than the highest
  // member, or the last ones would be missing.
  std::vector<String> parts;
  for (int n = 0; n < count; ++n)
    if (set.Contains(static_cast<E>(n))) parts.push_back(text(static_cast<E>(n)));
  return JoinTexts(parts, u", ");
}

}  // namespace

String KeyUsageToText(TQsKeyUsage usage) {
  // Indexed by the enum value, so the order of the texts must follow TQsKeyUsage from its first
  // member to decipherOnly.
  static constexpr std::u16string_view kTexts[] = {
      u"Digital Signature", u"Non-Repudiation", u"Key Encipherment", u"Data Encipherment", u"Key Agreement",
      u"Certificate Signing", u"CRL Signing", u"Encipher Only", u"Decipher Only"};
  RTL_ASSERT(usage <= decipherOnly, u"TdsCertificateExtTypes");
  return String(kTexts[usage]);
}

// ---------------------------------------------------------------------------
// Items

std::unique_ptr<TQsCloneableObject> TQsPolicyInformation::Clone() const {
  auto copy = std::make_unique<TQsPolicyInformation>();
  copy->Assign(this);
  return copy;
}

void TQsPolicyInformation::Assign(const TQsCloneableObject* source) {
  const auto* other = dynamic_cast<const TQsPolicyInformation*>(source);
  // A null source and one of another class both end here, as dynamic_cast gives null for either.
  // RaiseAssignError must not return, because the lines after it dereference other.
  if (!other) RaiseAssignError(source);
  PolicyIdentifier = other->PolicyIdentifier;
  Qualifiers = other->Qualifiers;
}

TQsPolicyMapping::TQsPolicyMapping(std::u16string_view issuerDomainPolicy, std::u16string_view subjectDomainPolicy)
    : IssuerDomainPolicy(issuerDomainPolicy), SubjectDomainPolicy(subjectDomainPolicy) {}

std::unique_ptr<TQsCloneableObject> TQsPolicyMapping::Clone() const {
  auto copy = std::make_unique<TQsPolicyMapping>();
  copy->Assign(this);
  return copy;
}

void TQsPolicyMapping::Assign(const TQsCloneableObject* source) {
  const auto* other = dynamic_cast<const TQsPolicyMapping*>(source);
  if (!other) RaiseAssignError(source);
  IssuerDomainPolicy.Assign(&other->IssuerDomainPolicy);
  SubjectDomainPolicy.Assign(&other->SubjectDomainPolicy);
}

std::unique_ptr<TQsCloneableObject> TQsDistributionPoint::Clone() const {
  auto copy = std::make_unique<TQsDistributionPoint>();
  copy->Assign(this);
  return copy;
}

void TQsDistributionPoint::Assign(const TQsCloneableObject* source) {
  const auto* other = dynamic_cast<const TQsDistributionPoint*>(source);
  if (!other) RaiseAssignError(source);
  // Stops before the two name lists would be assigned from themselves.
  if (other == this) return;
  DistributionPointName.Assign(&other->DistributionPointName);
  Reasons = other->Reasons;
  CRLIssuer.Assign(&other->CRLIssuer);
}

void TQsDistributionPoint::ReadReasons(TQsASN1Node* node, TQsCRLReasons& reasons) {
  // Emptied first, so an absent field gives no reasons instead of those of an earlier decode. As
  // an example, byte 60 sets flags 1 and 2; BitFlags returns 6, and the shift makes it 3, the
  // enum's members 0 and 1.
  reasons = {};
  if (!node || node->IsEmpty()) return;
  // ReasonFlags bit 0 is unused; bits 1..8 are keyCompromise .. aACompromise.
  reasons = TQsCRLReasons::FromBits(BitFlags(node->AsBytes(), 9) >> 1);
}

String TQsDistributionPoint::ReasonsToText(TQsCRLReasons reasons) {
  // unspecified serves as the enum's last member here; a reason added after it would not be
  // listed.
  return SetText(reasons, unspecified + 1, &CRLReasonToText);
}

std::unique_ptr<TQsCloneableObject> TQsAccessDescription::Clone() const {
  auto copy = std::make_unique<TQsAccessDescription>();
  copy->Assign(this);
  return copy;
}

void TQsAccessDescription::Assign(const TQsCloneableObject* source) {
  const auto* other = dynamic_cast<const TQsAccessDescription*>(source);
  if (!other) RaiseAssignError(source);
  AccessMethod.Assign(&other->AccessMethod);
  AccessLocation.Assign(&other->AccessLocation);
}

// ---------------------------------------------------------------------------
// Extensions

void TQsExtBasicConstraints::Decode(const TBytes& value) {
  // The older extension marks a CA in a bit string and the current one in a BOOLEAN, so the OID
  // selects both the template and the way of reading it.
  const bool old = ExtnID().Value() == u"2.5.29.10";
  auto c = ParseExtension(old ? atBasicConstraintsOld : atBasicConstraints, value);
  if (old) {
    const TBytes subjectType = c->FindNode(u"SubjectType")->AsBytes();
    // The first flag is the top bit of the first byte; the empty test keeps the index in range and
    // makes an empty bit string mean "not a CA".
    ca_ = !subjectType.empty() && (subjectType[0] & 0x80);
  } else {
    TQsASN1Node* ca = c->FindNode(u"CA");
    // CA defaults to false and is normally left out for end entities, so an empty node is an
    // answer and not an error.
    ca_ = !ca->IsEmpty() && ca->AsBoolean();
  }
  TQsASN1Node* len = c->FindNode(u"Len");
  // Kept apart from the number because 0 is a real limit, namely no further intermediate CA, while
  // an absent field means no limit. A length of 5000000000 ends up as 2147483647.
  hasPathLen_ = !len->IsEmpty();
  // A constraint beyond 32 bits is as good as none; it must not wrap to a small or negative one.
  pathLen_ = hasPathLen_ ? static_cast<int32_t>(std::min<int64_t>(len->AsInt64(), INT32_MAX)) : 0;
}

String TQsExtBasicConstraints::ToString() const {
  return u"Subject Type=" + String(ca_ ? u"CA" : u"End Entity") + u"; Path Length Constraint=" +
         (hasPathLen_ ? IntToStr(pathLen_) : String(u"None"));
}

void TQsExtKeyUsage::Decode(const TBytes& value) {
  auto c = ParseExtension(atBitStringData, value);
  // Nine flags are read, the last of them in a second byte. The common CA value 06 is 0000 0110,
  // which sets flags 5 and 6: Certificate Signing and CRL Signing.
  usages_ = TQsKeyUsageFlags::FromBits(BitFlags(c->FindNode(u"Data")->AsBytes(), decipherOnly + 1));
}

String TQsExtKeyUsage::ToString() const { return SetText(usages_, decipherOnly + 1, &KeyUsageToText); }

void TQsExtExtendedKeyUsage::Decode(const TBytes& value) {
  purposes_.Clear();
  auto c = ParseExtension(atExtendedKeyUsage, value);
  TQsASN1Node* usage = c->FindNode(u"Usage");
  for (int i = 0; i < usage->GetItemCount(); ++i)
    purposes_.Add(std::make_unique<TQsOid>(usage->GetItem(i)->FindNode(u"ID")->AsOID()));
}

String TQsExtExtendedKeyUsage::ToString() const {
  std::vector<String> parts;
  // Each purpose is shown as its name with the dotted OID in brackets, so one without a familiar
  // name can still be identified.
  for (int i = 0; i < purposes_.Count(); ++i)
    parts.push_back(purposes_.GetItem(i)->Name() + u" (" + purposes_.GetItem(i)->Value() + u")");
  return JoinTexts(parts, u", ");
}

void TQsExtSubjectKeyIdentifier::Decode(const TBytes& value) {
  auto c = ParseExtension(atOctetStringData, value);
  keyIdentifier_ = BytesToHex(c->FindNode(u"Data")->AsBytes());
}

void TQsExtAuthorityKeyIdentifier::Decode(const TBytes& value) {
  issuer_.Clear();
  const bool current = ExtnID().Value() == u"2.5.29.35";
  auto c = ParseExtension(current ? atAuthorityKeyIdentifier : atAuthorityKeyIdentifierOld, value);
  TQsASN1Node* keyId = c->FindNode(u"KeyID");
  // All three parts of this extension are optional; an absent one becomes an empty text, which
  // also replaces the value of an earlier decode.
  keyIdentifier_ = keyId->IsEmpty() ? String() : BytesToHex(keyId->AsBytes());
  TQsASN1Node* serial = c->FindNode(u"SerialNumber");
  serialNumber_ = serial->IsEmpty() ? String() : serial->AsString();
  TQsASN1Node* issuer = c->FindNode(u"Issuer");
  // The current form ends here; the loop below is for the older one.
  if (current) return issuer_.LoadFromNode(issuer);
  for (int i = 0; i < issuer->GetItemCount(); ++i) {
    auto name = std::make_unique<TQsGeneralName>();
    TQsGeneralName* added = name.get();
    issuer_.Add(std::move(name));
    TQsDistinguishedName dn;
    TQsASN1ObjectLoader::LoadFromNode(&dn, issuer->GetItem(i)->FindNode(u"DirectoryName"));
    *added = TQsGeneralName(u"", dn.ToString());
    // Has to come after the assignment above, which replaces the whole object and would discard a
    // directory name set earlier.
    added->SetDirectoryName(dn);
  }
}

String TQsExtAuthorityKeyIdentifier::ToString() const {
  // The key identifier line is present even when it is empty, whereas issuer and serial number
  // appear if they were given.
  String text = u"KeyID=" + keyIdentifier_;
  if (issuer_.Count() > 0) text += u"; \r\nCertificate Issuer: \r\n" + issuer_.ToString();
  if (!serialNumber_.empty()) text += u"; \r\nCertificate SerialNumber=" + serialNumber_;
  return text;
}

void TQsExtCertificatePolicies::Decode(const TBytes& value) {
  policies_.Clear();
  auto c = ParseExtension(atCertificatePolicies, value);
  TQsASN1Node* policies = c->FindNode(u"Policies");
  // Two nested lists: each policy has an OID and any number of qualifiers, and a policy without
  // qualifiers simply skips the inner loop.
  for (int i = 0; i < policies->GetItemCount(); ++i) {
    auto policy = std::make_unique<TQsPolicyInformation>();
    TQsPolicyInformation* added = policy.get();
    policies_.Add(std::move(policy));
    TQsASN1Node* item = policies->GetItem(i);
    added->PolicyIdentifier = item->FindNode(u"Identifier")->AsOID();
    TQsASN1Node* qualifiers = item->FindNode(u"Qualifiers");
    for (int k = 0; k < qualifiers->GetItemCount(); ++k) {
      TQsASN1Node* q = qualifiers->GetItem(k);
      TQsPolicyQualifierInfo info;
      info.QualifierId = q->FindNode(u"QualifierId")->AsOID();
      TQsASN1Node* qualifier = q->FindNode(u"Qualifier");
      // The qualifier's OID fixes what its value must be: this one, the CPS pointer, needs a URI
      // and the next, the user notice, needs a UserNotice. A value of the other kind or any
      // further OID rejects the whole extension.
      if (info.QualifierId == u"1.3.6.1.5.5.7.2.1") {
        if (qualifier->Name() != u"CPSuri") throw EQsError(seWrongExtensionData);
        info.CPSuri = qualifier->AsString();
      } else if (info.QualifierId == u"1.3.6.1.5.5.7.2.2" && qualifier->Name() == u"UserNotice") {
        TQsASN1Node* organization = qualifier->FindNode(u"Organization");
        TQsASN1Node* explicitText = qualifier->FindNode(u"ExplicitText");
        // Both parts of a user notice are optional, and an absent one becomes an empty text.
        info.Organization = organization->IsEmpty() ? String() : organization->AsString();
        info.ExplicitText = explicitText->IsEmpty() ? String() : explicitText->AsString();
      } else {
        throw EQsError(seWrongExtensionData);
      }
      added->Qualifiers.push_back(std::move(info));
    }
  }
}

String TQsExtCertificatePolicies::ToString() const {
  std::vector<String> parts;
  for (int i = 0; i < policies_.Count(); ++i) {
    const TQsPolicyInformation* p = policies_.GetItem(i);
    const String number = IntToStr(i + 1);
    String text = u"[" + number + u"]Certificate Policy: \r\nPolicy Identifier=" + TQsOid(p->PolicyIdentifier).Name();
    // Qualifiers are numbered within their policy, so the second one of the first policy is headed
    // "[1,2]Policy Qualifier Info".
    for (size_t j = 0; j < p->Qualifiers.size(); ++j) {
      const TQsPolicyQualifierInfo& q = p->Qualifiers[j];
      text += u"; \r\n[" + number + u"," + IntToStr(static_cast<int64_t>(j + 1)) +
              u"]Policy Qualifier Info: \r\nPolicy Qualifier Id=" + TQsOid(q.QualifierId).Name() + u"; Qualifier: ";
      if (q.QualifierId == u"1.3.6.1.5.5.7.2.1") {
        text += q.CPSuri;
      } else if (q.QualifierId == u"1.3.6.1.5.5.7.2.2") {
        // The organization is left out when empty, but the explicit text keeps its label in either
        // case.
        if (!q.Organization.empty()) text += u"Organization=" + q.Organization + u"; ";
        text += u"Explicit Text=" + q.ExplicitText;
      }
    }
    parts.push_back(std::move(text));
  }
  return JoinTexts(parts, u"; \r\n");
}

void TQsExtPolicyMappings::Decode(const TBytes& value) {
  mappings_.Clear();
  auto c = ParseExtension(atPolicyMappings, value);
  TQsASN1Node* mappings = c->FindNode(u"PolicyMappings");
  for (int i = 0; i < mappings->GetItemCount(); ++i) {
    TQsASN1Node* item = mappings->GetItem(i);
    // Order matters: the issuer's policy is the first argument and the subject's equivalent the
    // second, and swapping them would turn the mapping round.
    mappings_.Add(std::make_unique<TQsPolicyMapping>(item->FindNode(u"IssuerDomainPolicy")->AsOID(),
                                                     item->FindNode(u"SubjectDomainPolicy")->AsOID()));
  }
}

String TQsExtPolicyMappings::ToString() const {
  std::vector<String> parts;
  for (int i = 0; i < mappings_.Count(); ++i)
    parts.push_back(u"Issuer Domain Policy=" + mappings_.GetItem(i)->IssuerDomainPolicy.Name() +
                    u", Subject Domain Policy=" + mappings_.GetItem(i)->SubjectDomainPolicy.Name());
  return JoinTexts(parts, u"; \r\n");
}

void TQsExtGeneralNames::Decode(const TBytes& value) {
  names_.Clear();
  auto c = ParseExtension(atGeneralNames, value);
  names_.LoadFromNode(c->FindNode(u"GeneralNames"));
}

void TQsExtSubjectDirectoryAttributes::Decode(const TBytes& value) {
  attributes_.Clear();
  // RFC 5280 4.2.1.8: a SEQUENCE OF Attribute (the built-in template reads a SET OF).
  static const std::unique_ptr<TQsASN1Node> kTemplate =
      CompileASN1Template("\"Attributes\" SEQ[] {SEQ {\"Type\" OID, \"Values\" SET[] {\"Value\" ANY}}}");
  TQsASN1Compiler c;
  // Parsed directly, because ParseExtension takes the built-in template numbers and this template
  // is compiled here. Being static, it is compiled on the first call and reused afterwards.
  if (!c.Parse(*kTemplate, value)) throw EQsError(seWrongExtensionData);
  TQsASN1ObjectLoader::LoadFromNode(&attributes_, c.FindNode(u"Attributes"));
}

String TQsExtSubjectDirectoryAttributes::ToString() const {
  std::vector<String> parts;
  for (int i = 0; i < attributes_.Count(); ++i) {
    const TQsAttribute* a = attributes_.GetItem(i);
    std::vector<String> values;
    // An attribute may have several values; they are joined with commas behind its name, while
    // attributes are separated by line breaks.
    for (int k = 0; k < a->ValueCount(); ++k) values.push_back(a->GetValue(k)->ValueText());
    parts.push_back(a->AttrType().Name() + u": " + JoinTexts(values, u", "));
  }
  return JoinTexts(parts, u"; \r\n");
}

void TQsExtCRLDistributionPoints::Decode(const TBytes& value) {
  points_.Clear();
  auto c = ParseExtension(atCRLDistributionPoints, value);
  TQsASN1Node* points = c->FindNode(u"CRLDistributionPoints");
  for (int i = 0; i < points->GetItemCount(); ++i) {
    auto point = std::make_unique<TQsDistributionPoint>();
    TQsDistributionPoint* added = point.get();
    points_.Add(std::move(point));
    TQsASN1Node* item = points->GetItem(i);
    // Name, reasons and CRL issuer are each optional. The point is new, so whatever is absent
    // stays empty.
    ReadDistributionPointName(item->FindNode(u"DistributionPoint"), added->DistributionPointName);
    TQsDistributionPoint::ReadReasons(item->FindNode(u"Reasons"), added->Reasons);
    added->CRLIssuer.LoadFromNode(item->FindNode(u"CRLIssuer"));
  }
}

String TQsExtCRLDistributionPoints::ToString() const {
  std::vector<String> parts;
  for (int i = 0; i < points_.Count(); ++i) {
    const TQsDistributionPoint* p = points_.GetItem(i);
    String text = u"[" + IntToStr(i + 1) + u"]CRL Distribution Point \r\n";
    // The three texts are built first, so that an empty one can be left out together with its
    // label.
    const String names = p->DistributionPointName.ToString();
    const String reasons = TQsDistributionPoint::ReasonsToText(p->Reasons);
    const String issuer = p->CRLIssuer.ToString();
    if (!names.empty()) text += u"Distribution Point Name: \r\n" + names;
    if (!reasons.empty()) text += u"; \r\nCRL Reasons=" + reasons;
    if (!issuer.empty()) text += u"; \r\nCRL Issuer: \r\n" + issuer;
    parts.push_back(std::move(text));
  }
  return JoinTexts(parts, u"; \r\n");
}

void TQsExtAuthorityInfoAccess::Decode(const TBytes& value) {
  // ReadAccessDescriptions clears the list too, but it runs after the parse; clearing here leaves
  // the list empty when the parse throws.
  descriptions_.Clear();
  // The temporary parser lives until the end of this full statement, so its nodes stay valid
  // during the call. Storing the node pointer in a variable and using it in a later statement
  // would leave it dangling.
  ReadAccessDescriptions(ParseExtension(atAuthorityInfoAccess, value)->FindNode(u"AuthorityInfoAccess"),
                         descriptions_);
}

String TQsExtAuthorityInfoAccess::ToString() const {
  return AccessDescriptionsText(descriptions_, u"Authority Info Access");
}

void TQsExtSubjectInfoAccess::Decode(const TBytes& value) {
  descriptions_.Clear();
  ReadAccessDescriptions(ParseExtension(atSubjectInfoAccess, value)->FindNode(u"SubjectInfoAccess"), descriptions_);
}

String TQsExtSubjectInfoAccess::ToString() const { return AccessDescriptionsText(descriptions_, u"Subject Info Access"); }

void TQsExtCRLNumber::Decode(const TBytes& value) {
  // Kept as text because CRL numbers may be as long as 20 octets, more than a 64-bit integer
  // holds.
  number_ = ParseExtension(atCRLNumber, value)->FindNode(u"CRLNumber")->AsString();
}

void TQsExtDeltaCRLIndicator::Decode(const TBytes& value) {
  // The delta indicator has the same syntax as the CRL number, a single INTEGER, so it shares that
  // template; its number names the base CRL that the delta builds on.
  number_ = ParseExtension(atCRLNumber, value)->FindNode(u"CRLNumber")->AsString();
}

void TQsExtIssuingDistributionPoint::Decode(const TBytes& value) {
  pointName_.Clear();
  auto c = ParseExtension(atIssuingDistributionPoint, value);
  ReadDistributionPointName(c->FindNode(u"DistributionPoint"), pointName_);
  // ReadReasons empties the set itself, so the reasons need no clearing beforehand as the names
  // do.
  TQsDistributionPoint::ReadReasons(c->FindNode(u"OnlySomeReasons"), onlySomeReasons_);
  // The flags default to false and are omitted when false, so an empty node reads as false.
  const auto flag = [&](std::u16string_view name) {
    TQsASN1Node* node = c->FindNode(name);
    return !node->IsEmpty() && node->AsBoolean();
  };
  indirectCRL_ = flag(u"IndirectCRL");
  onlyUserCerts_ = flag(u"OnlyContainsUserCerts");
  onlyCACerts_ = flag(u"OnlyContainsCACerts");
  onlyAttributeCerts_ = flag(u"OnlyContainsAttributeCerts");
}

String TQsExtIssuingDistributionPoint::ToString() const {
  String text = u"Issuing CRL Distribution Point \r\n";
  const String names = pointName_.ToString();
  const String reasons = TQsDistributionPoint::ReasonsToText(onlySomeReasons_);
  if (!names.empty()) text += u"Distribution Point Name: \r\n" + names + u"\r\n";
  // The flags are printed whether set or not, unlike the names and reasons, which are left out
  // when empty.
  text += u"Only Contains User Certs=" + BoolText(onlyUserCerts_) + u"; \r\n";
  text += u"Only Contains CA Certs=" + BoolText(onlyCACerts_) + u"; \r\n";
  if (!reasons.empty()) text += u"Only Some Reasons=" + reasons + u"; \r\n";
  text += u"Indirect CRL=" + BoolText(indirectCRL_) + u"; \r\n";
  return text + u"Only Contains Attribute Certs=" + BoolText(onlyAttributeCerts_);
}

void TQsExtCRLReason::Decode(const TBytes& value) {
  // Maps the CRLReason code to the enum, whose numbering differs: it follows the ReasonFlags bits
  // and starts with keyCompromise. The standard leaves code 7 unused, so it maps to unspecified.
  static constexpr TQsCRLReason kByCode[] = {unspecified,          keyCompromise,   cACompromise,
                                             affiliationChanged,   superseded,      cessationOfOperation,
                                             certificateHold,      unspecified,     removeFromCRL,
                                             privilegeWithdrawn,   aACompromise};
  const TBytes content =
      TQsASN1ValueReader::Content(ParseExtension(atCRLReason, value)->FindNode(u"CRLReason")->Data());
  // The known codes fit in one byte, and other lengths become -1. Code 10 gives aACompromise, the
  // last entry; 11 and above, like -1, fall back to unspecified instead of raising an error.
  const int code = content.size() == 1 ? content[0] : -1;
  reason_ = code >= 0 && code < static_cast<int>(std::size(kByCode)) ? kByCode[code] : unspecified;
}

void TQsExtInvalidityDate::Decode(const TBytes& value) {
  date_ = ParseExtension(atInvalidityDate, value)->FindNode(u"InvalidityDate")->AsDateTime();
}

void TQsExtCertificateIssuer::Decode(const TBytes& value) {
  issuer_.Clear();
  issuer_.LoadFromNode(ParseExtension(atCertificateIssuer, value)->FindNode(u"CertificateIssuer"));
}

void TQsExtSCTList::Decode(const TBytes& value) {
  timestamps_.Clear();
  // The timestamp list is not ASN.1 itself but a TLS-style structure wrapped in an OCTET STRING,
  // so that wrapper is removed here and the list does its own parsing.
  timestamps_.Parse(ParseExtension(atOctetStringExt, value)->Root()->AsBytes());
}

/*
 * Turns the extension nodes of a parsed certificate, CRL or CRL entry into typed objects, and
 * reads the binary list of signed certificate timestamps. TQsCertificateExtensions::LoadFromNode
 * refuses repeated OIDs and asks MakeExtension for each object, which a table of OIDs maps to a
 * class whose constructor decodes at once. An OID without a row becomes a plain extension that
 * keeps its raw bytes. For timestamps, the list's Parse cuts the data into items by their length
 * prefixes, and each item's Parse stays within the bounds it is given.
 */
#include "security/TdsCertificateExts.h"

#include <functional>
#include <set>

#include "security/TdsAlgorithmSupport.h"
#include "security/TdsCertificateExtTypes.h"

// ---------------------------------------------------------------------------
// TQsCertificateExtension

TQsCertificateExtension::TQsCertificateExtension(std::u16string_view oid, bool critical, const TBytes& value)
    : extnID_(std::make_unique<TQsOid>(oid)), critical_(critical), extnValue_(value) {}

// Builds the base class, so a typed class needs its own override or its copies would lose their
// type and decoded fields.
std::unique_ptr<TQsCloneableObject> TQsCertificateExtension::Clone() const {
  return std::make_unique<TQsCertificateExtension>(extnID_->Value(), critical_, extnValue_);
}

void TQsCertificateExtension::Assign(const TQsCloneableObject* source) {
  // A null source also ends in RaiseAssignError, which must not return because other is used
  // below. Any extension type is accepted as the source.
  const auto* other = dynamic_cast<const TQsCertificateExtension*>(source);
  if (!other) RaiseAssignError(source);
  if (other == this) return;
  extnID_->Assign(other->extnID_.get());
  critical_ = other->critical_;
  extnValue_ = other->extnValue_;
  // Virtual, so a typed target rebuilds its fields from the new raw value. If it throws, the OID,
  // flag and value have already been replaced.
  Decode(extnValue_);
}

String TQsCertificateExtension::ToString() const { return BytesToHex(extnValue_); }

// ---------------------------------------------------------------------------
// Factory

namespace {

using TExtensionMaker = std::function<std::unique_ptr<TQsCertificateExtension>(std::u16string_view, bool, const TBytes&)>;

template <class T>
TExtensionMaker Maker() {
  return [](std::u16string_view oid, bool critical, const TBytes& value) {
    return std::make_unique<T>(oid, critical, value);
  };
}

struct TExtensionRow {
  // A view without its own storage; the rows use string literals, which live as long as the
  // program.
  std::u16string_view Oid;
  TExtensionMaker Make;
};

const std::vector<TExtensionRow>& ExtensionRows() {
  // Built on the first call and only read afterwards; the language makes that first initialization
  // thread-safe.
  static const std::vector<TExtensionRow> rows = {
      {u"2.5.29.10", Maker<TQsExtBasicConstraintsOld>()},
      {u"2.5.29.19", Maker<TQsExtBasicConstraints>()},
      {u"2.5.29.15", Maker<TQsExtKeyUsage>()},
      {u"2.5.29.37", Maker<TQsExtExtendedKeyUsage>()},
      {u"2.5.29.14", Maker<TQsExtSubjectKeyIdentifier>()},
      {u"2.5.29.35", Maker<TQsExtAuthorityKeyIdentifier>()},
      {u"2.5.29.1", Maker<TQsExtAuthorityKeyIdentifier>()},
      {u"2.5.29.17", Maker<TQsExtSubjectAlternativeName>()},
      {u"2.5.29.18", Maker<TQsExtIssuerAlternativeName>()},
      {u"2.5.29.9", Maker<TQsExtSubjectDirectoryAttributes>()},
      {u"2.5.29.32", Maker<TQsExtCertificatePolicies>()},
      {u"2.5.29.33", Maker<TQsExtPolicyMappings>()},
      {u"2.5.29.31", Maker<TQsExtCRLDistributionPoints>()},
      {u"2.5.29.46", Maker<TQsExtFreshestCRL>()},
      {u"1.3.6.1.5.5.7.1.1", Maker<TQsExtAuthorityInfoAccess>()},
      {u"1.3.6.1.5.5.7.1.11", Maker<TQsExtSubjectInfoAccess>()},
      {u"2.5.29.20", Maker<TQsExtCRLNumber>()},
      {u"2.5.29.27", Maker<TQsExtDeltaCRLIndicator>()},
      {u"2.5.29.28", Maker<TQsExtIssuingDistributionPoint>()},
      {u"2.5.29.21", Maker<TQsExtCRLReason>()},
      {u"2.5.29.24", Maker<TQsExtInvalidityDate>()},
      {u"2.5.29.29", Maker<TQsExtCertificateIssuer>()},
      {u"1.3.6.1.4.1.11129.2.4.2", Maker<TQsExtSCTList>()},
  };
  return rows;
}

std::unique_ptr<TQsCertificateExtension> MakeExtension(std::u16string_view oid, bool critical, const TBytes& value) {
  for (const auto& row : ExtensionRows())
    if (row.Oid == oid) return row.Make(oid, critical, value);
  // An unknown critical extension is not refused here. It keeps its flag, so the caller can
  // decide.
  return std::make_unique<TQsCertificateExtension>(oid, critical, value);
}

}  // namespace

// Compares exact class names, so a subclass does not match its base. The first match is returned
// and stays owned by the list; null means none.
TQsCertificateExtension* TQsCertificateExtensions::FindByClass(const TQsClassRef& extensionClass) const {
  for (int i = 0; i < Count(); ++i)
    if (GetItem(i)->ClassName() == extensionClass.Name) return GetItem(i);
  return nullptr;
}

void TQsCertificateExtensions::LoadFromNode(TQsASN1Node* node) {
  Clear();
  // Extensions are optional, so a missing node gives an empty list.
  if (!node) return;
  std::set<String> seen;
  for (int i = 0; i < node->GetItemCount(); ++i) {
    TQsASN1Node* item = node->GetItem(i);
    const String oid = item->FindNode(u"ExtnID")->AsOID();
    TQsASN1Node* critical = item->FindNode(u"Critical");
    if (!seen.insert(oid).second) throw EQsError(seReceivedExtensionDuplicated, {oid});
    // DER omits a false flag, so an empty node means not critical and is tested before AsBoolean.
    Add(MakeExtension(oid, !critical->IsEmpty() && critical->AsBoolean(),
                      item->FindNode(u"ExtnValue")->AsBytes()));
  }
}

// ---------------------------------------------------------------------------
// CRL reasons

String CRLReasonToText(TQsCRLReason reason) {
  static constexpr std::u16string_view kTexts[] = {
      u"Key Compromise",       u"CA Compromise",    u"Affiliation Changed", u"Superseded",
      u"Cessation Of Operation", u"Certificate Hold", u"Privilege Withdrawn", u"AA Compromise",
      u"Remove From CRL",      u"Unspecified"};
  RTL_ASSERT(reason <= unspecified, u"TdsCertificateExts");
  // The table follows the enumeration and not the X.509 codes: "Certificate Hold" is at index 5,
  // though its code is 6.
  return String(kTexts[reason]);
}

// ---------------------------------------------------------------------------
// Signed Certificate Timestamps

namespace {
// Does no bounds check, so callers must check first; a count above 8 would lose the top octets.
// The octets 01 02 give 1 * 256 + 2 = 258.
uint64_t BigEndian(const TBytes& bytes, size_t at, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[at + static_cast<size_t>(i)];
  return value;
}

// count octets at position must lie before end.
void Need(size_t position, size_t count, size_t end) {
  // Subtracts instead of adding position and count, which could wrap. The first test keeps the
  // subtraction from wrapping when position has passed end.
  if (position > end || end - position < count) throw EQsError(seWrongExtensionData);
}
}  // namespace

std::unique_ptr<TQsCloneableObject> TQsSignedCertificateTimestamp::Clone() const {
  // Copying goes through Assign, so a new field has to be added there alone.
  auto copy = std::make_unique<TQsSignedCertificateTimestamp>();
  copy->Assign(this);
  return copy;
}

void TQsSignedCertificateTimestamp::Assign(const TQsCloneableObject* source) {
  const auto* other = dynamic_cast<const TQsSignedCertificateTimestamp*>(source);
  if (!other) RaiseAssignError(source);
  Version = other->Version;
  LogID = other->LogID;
  Timestamp = other->Timestamp;
  HashAlgorithm = other->HashAlgorithm;
  SignatureAlgorithm = other->SignatureAlgorithm;
  Signature = other->Signature;
}

void TQsSignedCertificateTimestamp::Parse(const TBytes& bytes, size_t position, size_t end) {
  RTL_ASSERT(end <= bytes.size(), u"TdsCertificateExts");
  size_t p = position;
  Need(p, 1, end);
  Version = bytes[p];
  // Other versions may have another layout, so only Version is set; the list still skips the item
  // by its length.
  if (Version != 0) return;
  // version, log id, timestamp, extensions length
  Need(p, 43, end);
  LogID.assign(bytes.begin() + static_cast<std::ptrdiff_t>(p + 1), bytes.begin() + static_cast<std::ptrdiff_t>(p + 33));
  // Milliseconds since 1970 become days, and 25569 is the day number of 1 January 1970 in
  // TDateTime. For example, 1500000000000 gives 17361.11 + 25569 = 42930.11, which is 14 July
  // 2017, 02:40 UTC, before the local offset is added.
  Timestamp = static_cast<double>(BigEndian(bytes, p + 33, 8)) / 86400000.0 + 25569.0 + LocalUtcOffsetDays();
  // Skips the extensions unread: a length of 5 moves p by 48. This may pass end, which the next
  // check catches.
  p += 43 + BigEndian(bytes, p + 41, 2);
  Need(p, 4, end);
  static constexpr TQsHashAlgorithm kHashes[] = {haNone, haMD5, haSHA1, haSHA224, haSHA256, haSHA384, haSHA512};
  // The octet is a TLS hash code: 4 gives haSHA256, and 7 or more gives haNone.
  HashAlgorithm = bytes[p] < std::size(kHashes) ? kHashes[bytes[p]] : haNone;
  SignatureAlgorithm = bytes[p + 1] == 2 ? aaDSA : bytes[p + 1] == 3 ? aaEC : aaRSA;
  p += 2;
  const size_t length = BigEndian(bytes, p, 2);
  if (length == 0) throw EQsError(seWrongExtensionData);
  Need(p + 2, length, end);
  Signature.assign(bytes.begin() + static_cast<std::ptrdiff_t>(p + 2),
                   bytes.begin() + static_cast<std::ptrdiff_t>(p + 2 + length));
}

String TQsSignedCertificateTimestamp::ToString() const {
  // Version 1 is encoded as 0, hence the added 1.
  return u"v" + IntToStr(Version + 1) + u"\r\n" + BytesToHex(LogID) + u"\r\n" + DateTimeToStr(Timestamp) + u"\r\n" +
         TQsAlgorithmSupport::HashAlgorithmToName(HashAlgorithm) + u"\r\n" +
         TQsAlgorithmSupport::AsymmetricAlgorithmToText(SignatureAlgorithm) + u"\r\n" + BytesToHex(Signature) + u"\r\n";
}

void TQsSignedCertificateTimestampList::Parse(const TBytes& bytes) {
  Clear();
  if (bytes.size() < 2) throw EQsError(seWrongExtensionData);
  const size_t total = BigEndian(bytes, 0, 2);
  // The prefix must cover exactly the rest: with one item of 119 octets, total is 121 and the size
  // 123.
  if (total < 2 || bytes.size() != total + 2) throw EQsError(seWrongExtensionData);
  size_t position = 2;
  while (position + 1 < bytes.size()) {
    const size_t length = BigEndian(bytes, position, 2);
    position += 2;
    if (length == 0 || bytes.size() - position < length) throw EQsError(seWrongExtensionData);
    auto timestamp = std::make_unique<TQsSignedCertificateTimestamp>();
    TQsSignedCertificateTimestamp* added = timestamp.get();
    Add(std::move(timestamp));
    // The list already owns the item, so if this throws, the partly read item remains in it.
    added->Parse(bytes, position, position + length);
    position += length;
  }
  // An odd octet after the last item belongs to no item.
  if (position != bytes.size()) throw EQsError(seWrongExtensionData);
}

String TQsSignedCertificateTimestampList::ToString() const {
  String text;
  // Each item's text already ends in a line break, so this one leaves a blank line between items.
  for (int i = 0; i < Count(); ++i) text += GetItem(i)->ToString() + u"\r\n";
  return text;
}

// ---------------------------------------------------------------------------
// TQsASN1ObjectLoader

void TQsASN1ObjectLoader::LoadFromNode(TQsDistinguishedName* name, TQsASN1Node* node) { name->LoadFromNode(node); }
void TQsASN1ObjectLoader::LoadFromNode(TQsAttributeList* list, TQsASN1Node* node) { list->LoadFromNode(node); }
// Overloads are chosen by the static type of the first argument, which must not be null.
void TQsASN1ObjectLoader::LoadFromNode(TQsCertificateExtensions* list, TQsASN1Node* node) {
  list->LoadFromNode(node);
}

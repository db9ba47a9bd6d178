// The typed certificate, CRL and CRL-entry extensions: each decodes its raw
// value when made and renders a display text. Nothing here encodes.
#pragma once

#include <memory>
#include <vector>

#include "security/TdsCertificateExts.h"

// The order is that of the named bits in the X.509 KeyUsage BIT STRING, digitalSignature being bit
// 0 and decipherOnly bit 8, which falls in a second octet. Keep the order when editing the list.
enum TQsKeyUsage : uint8_t {
  digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment, keyAgreement,
  keyCertSign, cRLSign, encipherOnly, decipherOnly,
};
using TQsKeyUsageFlags = TQsSet<TQsKeyUsage>;
String KeyUsageToText(TQsKeyUsage usage);

// ---------------------------------------------------------------------------
// Items

struct TQsPolicyQualifierInfo {
  String QualifierId;  // dotted OID
  // In X.509 a qualifier is either a pointer to a practice statement, which has a URI, or a user
  // notice, which has an organization and a text. Expect some of these strings to be empty.
  String CPSuri;
  String Organization;
  String ExplicitText;
};

// One policy of the certificate policies extension. The qualifiers are plain structs held by
// value, so copying the vector copies them whole and leaves no ownership to manage.
class TQsPolicyInformation : public TQsCloneableObject {
 public:
  QS_CLASS_NAME(TQsPolicyInformation)
  std::unique_ptr<TQsCloneableObject> Clone() const override;
  void Assign(const TQsCloneableObject* source) override;
  String PolicyIdentifier;  // dotted OID
  std::vector<TQsPolicyQualifierInfo> Qualifiers;
};

// One pair of equivalent policies. The direction matters: X.509 states that the subject CA's
// domain treats its own policy as equal to the one of the issuer's domain, so the two OIDs must
// not be swapped.
class TQsPolicyMapping : public TQsCloneableObject {
 public:
  QS_CLASS_NAME(TQsPolicyMapping)
  TQsPolicyMapping() = default;
  TQsPolicyMapping(std::u16string_view issuerDomainPolicy, std::u16string_view subjectDomainPolicy);
  std::unique_ptr<TQsCloneableObject> Clone() const override;
  void Assign(const TQsCloneableObject* source) override;
  TQsOid IssuerDomainPolicy;
  TQsOid SubjectDomainPolicy;
};

// One place where revocation data can be fetched. The freshest CRL extension uses the same items,
// because its class derives from TQsExtCRLDistributionPoints.
class TQsDistributionPoint : public TQsCloneableObject {
 public:
  QS_CLASS_NAME(TQsDistributionPoint)
  std::unique_ptr<TQsCloneableObject> Clone() const override;
  void Assign(const TQsCloneableObject* source) override;
  // Reasons of a ReasonFlags BIT STRING node (absent or empty: none).
  static void ReadReasons(TQsASN1Node* node, TQsCRLReasons& reasons);
  // Display texts in enumeration order joined with ", ".
  static String ReasonsToText(TQsCRLReasons reasons);

  TQsGeneralNames DistributionPointName;
  // An empty set does not tell an absent field from an empty one. In X.509 an absent field means
  // that the CRL covers every reason, so empty must not be taken as "covers nothing".
  TQsCRLReasons Reasons;
  // X.509 fills this in when somebody other than the certificate issuer signs the CRL; empty
  // therefore points back to the certificate issuer.
  TQsGeneralNames CRLIssuer;
};

// One entry of the authority or subject information access extension: the method OID says what is
// offered, and the location says where.
class TQsAccessDescription : public TQsCloneableObject {
 public:
  QS_CLASS_NAME(TQsAccessDescription)
  std::unique_ptr<TQsCloneableObject> Clone() const override;
  void Assign(const TQsCloneableObject* source) override;
  TQsOid AccessMethod;
  TQsGeneralName AccessLocation;
};

using TQsPolicyInformationList = TQsX509List<TQsPolicyInformation>;
using TQsPolicyMappingList = TQsX509List<TQsPolicyMapping>;
using TQsDistributionPointList = TQsX509List<TQsDistributionPoint>;
using TQsAccessDescriptionList = TQsX509List<TQsAccessDescription>;

// ---------------------------------------------------------------------------
// Extensions. Each constructor takes (OID, critical flag, raw value) and decodes.

#define QS_EXTENSION(Name, Base)                                                                   \
  QS_CLASS_NAME(Name)                                                                              \
  Name(std::u16string_view oid, bool critical, const TBytes& value) : Base(oid, critical, value) { \
    Decode(value);                                                                                 \
  }

// 2.5.29.19. The obsolete 2.5.29.10 is read into TQsExtBasicConstraintsOld, a
// subclass, so that FindByClass of this class finds the current form alone.
class TQsExtBasicConstraints : public TQsTypedExtension<TQsExtBasicConstraints> {
 public:
  // The macro's constructor calls Decode in its own body, after the default member initializers
  // below have run. Called from a base constructor instead, Decode would not reach this override,
  // and the initializers would then wipe its results. TQsCertificateExtension::Assign calls Decode
  // again on an object that is already filled, so every Decode in these classes has to start by
  // resetting its fields.
  QS_EXTENSION(TQsExtBasicConstraints, TQsTypedExtension)
  void Decode(const TBytes& value) override;
  String ToString() const override;
  bool CA() const { return ca_; }
  // Needed to tell a limit of 0 from no limit, since pathLen_ is 0 in both cases. In X.509 a limit
  // of 0 means that no further intermediate CA certificate may follow.
  bool HasPathLenConstraint() const { return hasPathLen_; }
  int32_t PathLenConstraint() const { return pathLen_; }

 private:
  bool ca_ = false;
  bool hasPathLen_ = false;
  int32_t pathLen_ = 0;
};

// 2.5.29.10, decoded for display only.
class TQsExtBasicConstraintsOld : public TQsTypedExtension<TQsExtBasicConstraintsOld, TQsExtBasicConstraints> {
 public:
  // The class has its own name because FindByClass compares names exactly. The inherited
  // constructor decodes while the base part is being built, so a field with an initializer added
  // here would be set after decoding and lose anything decoded into it.
  QS_CLASS_NAME(TQsExtBasicConstraintsOld)
  using TQsTypedExtension::TQsTypedExtension;
};

// Holds the permitted key uses as a set, so that a caller can test one flag without knowing the
// bit layout of the encoded value.
class TQsExtKeyUsage : public TQsTypedExtension<TQsExtKeyUsage> {
 public:
  QS_EXTENSION(TQsExtKeyUsage, TQsTypedExtension)
  void Decode(const TBytes& value) override;
  String ToString() const override;
  TQsKeyUsageFlags KeyUsages() const { return usages_; }

 private:
  TQsKeyUsageFlags usages_;
};

// Keeps the purposes as OIDs rather than as an enumeration, so purposes that this code has no name
// for can be held too.
class TQsExtExtendedKeyUsage : public TQsTypedExtension<TQsExtExtendedKeyUsage> {
 public:
  QS_EXTENSION(TQsExtExtendedKeyUsage, TQsTypedExtension)
  void Decode(const TBytes& value) override;
  String ToString() const override;
  const TQsOidList& Purposes() const { return purposes_; }

 private:
  TQsOidList purposes_;
};

// Both the display text and the accessor return the one stored string, so a change to its format
// shows in the display and reaches code that compares identifiers.
class TQsExtSubjectKeyIdentifier : public TQsTypedExtension<TQsExtSubjectKeyIdentifier> {
 public:
  QS_EXTENSION(TQsExtSubjectKeyIdentifier, TQsTypedExtension)
  void Decode(const TBytes& value) override;
  String ToString() const override { return keyIdentifier_; }
  const String& KeyIdentifier() const { return keyIdentifier_; }

 private:
  String keyIdentifier_;
};

// 2.5.29.35 and the old 2.5.29.1.
class TQsExtAuthorityKeyIdentifier : public TQsTypedExtension<TQsExtAuthorityKeyIdentifier> {
 public:
  // The factory makes this class for both OIDs. The duplicate check works on OIDs, so a
  // certificate may carry both forms, and FindByClass then returns whichever stands first.
  QS_EXTENSION(TQsExtAuthorityKeyIdentifier, TQsTypedExtension)
  void Decode(const TBytes& value) override;
  String ToString() const override;
  // Each of the three parts is optional in X.509, so a caller must be ready for an empty
  // identifier, serial number or issuer.
  const String& KeyIdentifier() const { return keyIdentifier_; }
  const String& SerialNumber() const { return serialNumber_; }
  const TQsGeneralNames& Issuer() const { return issuer_; }

 private:
  String keyIdentifier_;
  // Text rather than an integer, because X.509 serial numbers may take up to 20 octets and would
  // not fit in 64 bits.
  String serialNumber_;
  TQsGeneralNames issuer_;
};

// Each policy owns its qualifiers, so this list is the only place to look for a policy's statement
// URI or notice text.
class TQsExtCertificatePolicies : public TQsTypedExtension<TQsExtCertificatePolicies> {
 public:
  QS_EXTENSION(TQsExtCertificatePolicies, TQsTypedExtension)
  void Decode(const TBytes& value) override;
  String ToString() const override;
  const TQsPolicyInformationList& Policies() const { return policies_; }

 private:
  TQsPolicyInformationList policies_;
};

// The pairs stay in a list rather than a map, as X.509 lets one issuer policy map to several
// subject policies.
class TQsExtPolicyMappings : public TQsTypedExtension<TQsExtPolicyMappings> {
 public:
  QS_EXTENSION(TQsExtPolicyMappings, TQsTypedExtension)
  void Decode(const TBytes& value) override;
  String ToString() const override;
  const TQsPolicyMappingList& Mappings() const { return mappings_; }

 private:
  TQsPolicyMappingList mappings_;
};

// Shared decoding and text for the alternative name extensions. The factory has no row for this
// class itself, so searching a loaded list for it by class finds nothing; search for one of the
// subclasses.
class TQsExtGeneralNames : public TQsTypedExtension<TQsExtGeneralNames> {
 public:
  QS_EXTENSION(TQsExtGeneralNames, TQsTypedExtension)
  void Decode(const TBytes& value) override;
  String ToString() const override { return names_.ToString(); }
  const TQsGeneralNames& Names() const { return names_; }

 private:
  TQsGeneralNames names_;
};

// Differs from its base in the class name alone, which is what lets FindByClass tell subject names
// from issuer names.
class TQsExtSubjectAlternativeName : public TQsTypedExtension<TQsExtSubjectAlternativeName, TQsExtGeneralNames> {
 public:
  QS_CLASS_NAME(TQsExtSubjectAlternativeName)
  using TQsTypedExtension::TQsTypedExtension;
};

class TQsExtIssuerAlternativeName : public TQsTypedExtension<TQsExtIssuerAlternativeName, TQsExtGeneralNames> {
 public:
  QS_CLASS_NAME(TQsExtIssuerAlternativeName)
  using TQsTypedExtension::TQsTypedExtension;
};

// The attributes describe the subject beyond its distinguished name and are read into the general
// attribute list type.
class TQsExtSubjectDirectoryAttributes : public TQsTypedExtension<TQsExtSubjectDirectoryAttributes> {
 public:
  QS_EXTENSION(TQsExtSubjectDirectoryAttributes, TQsTypedExtension)
  void Decode(const TBytes& value) override;
  String ToString() const override;
  const TQsAttributeList& Attributes() const { return attributes_; }

 private:
  TQsAttributeList attributes_;
};

class TQsExtCRLDistributionPoints : public TQsTypedExtension<TQsExtCRLDistributionPoints> {
 public:
  QS_EXTENSION(TQsExtCRLDistributionPoints, TQsTypedExtension)
  void Decode(const TBytes& value) override;
  String ToString() const override;
  const TQsDistributionPointList& DistributionPoints() const { return points_; }

 private:
  TQsDistributionPointList points_;
};

// Has the same syntax as the CRL distribution points but names the places of delta CRLs. Because
// class names are compared exactly, a search for TQsExtCRLDistributionPoints does not return this
// one.
class TQsExtFreshestCRL : public TQsTypedExtension<TQsExtFreshestCRL, TQsExtCRLDistributionPoints> {
 public:
  QS_CLASS_NAME(TQsExtFreshestCRL)
  using TQsTypedExtension::TQsTypedExtension;
};

class TQsExtAuthorityInfoAccess : public TQsTypedExtension<TQsExtAuthorityInfoAccess> {
 public:
  QS_EXTENSION(TQsExtAuthorityInfoAccess, TQsTypedExtension)
  void Decode(const TBytes& value) override;
  String ToString() const override;
  const TQsAccessDescriptionList& AccessDescriptions() const { return descriptions_; }

 private:
  TQsAccessDescriptionList descriptions_;
};

// Stands beside TQsExtAuthorityInfoAccess without deriving from it, and declares its own Decode
// and ToString. A change to one class does not carry over to the other.
class TQsExtSubjectInfoAccess : public TQsTypedExtension<TQsExtSubjectInfoAccess> {
 public:
  QS_EXTENSION(TQsExtSubjectInfoAccess, TQsTypedExtension)
  void Decode(const TBytes& value) override;
  String ToString() const override;
  const TQsAccessDescriptionList& AccessDescriptions() const { return descriptions_; }

 private:
  TQsAccessDescriptionList descriptions_;
};

class TQsExtCRLNumber : public TQsTypedExtension<TQsExtCRLNumber> {
 public:
  QS_EXTENSION(TQsExtCRLNumber, TQsTypedExtension)
  void Decode(const TBytes& value) override;
  String ToString() const override { return u"CRL Number: " + number_; }
  const String& CRLNumber() const { return number_; }

 private:
  // Text, because CRL numbers may be up to 20 octets long. Comparing two of them as strings need
  // not give their numeric order.
  String number_;
};

class TQsExtDeltaCRLIndicator : public TQsTypedExtension<TQsExtDeltaCRLIndicator> {
 public:
  QS_EXTENSION(TQsExtDeltaCRLIndicator, TQsTypedExtension)
  void Decode(const TBytes& value) override;
  String ToString() const override { return u"Base CRL Number: " + number_; }
  // The number of the complete CRL that the delta builds on, not the delta's own number, which is
  // in TQsExtCRLNumber.
  const String& BaseCRLNumber() const { return number_; }

 private:
  String number_;
};

class TQsExtIssuingDistributionPoint : public TQsTypedExtension<TQsExtIssuingDistributionPoint> {
 public:
  QS_EXTENSION(TQsExtIssuingDistributionPoint, TQsTypedExtension)
  void Decode(const TBytes& value) override;
  String ToString() const override;
  const TQsGeneralNames& DistributionPointName() const { return pointName_; }
  // As with TQsDistributionPoint::Reasons, an empty set stands for no restriction in X.509 terms
  // when the field is absent.
  TQsCRLReasons OnlySomeReasons() const { return onlySomeReasons_; }
  bool IndirectCRL() const { return indirectCRL_; }
  bool OnlyContainsUserCerts() const { return onlyUserCerts_; }
  bool OnlyContainsCACerts() const { return onlyCACerts_; }
  bool OnlyContainsAttributeCerts() const { return onlyAttributeCerts_; }

 private:
  TQsGeneralNames pointName_;
  TQsCRLReasons onlySomeReasons_;
  // The four flags start as false because DER leaves out a field that equals its default, and
  // false is the X.509 default of each.
  bool indirectCRL_ = false;
  bool onlyUserCerts_ = false;
  bool onlyCACerts_ = false;
  bool onlyAttributeCerts_ = false;
};

class TQsExtCRLReason : public TQsTypedExtension<TQsExtCRLReason> {
 public:
  QS_EXTENSION(TQsExtCRLReason, TQsTypedExtension)
  void Decode(const TBytes& value) override;
  String ToString() const override { return u"CRL Reason: " + CRLReasonToText(reason_); }
  TQsCRLReason Reason() const { return reason_; }

 private:
  // The enumerator is not the X.509 code: unspecified is the last one here, while its code is 0.
  // Decode therefore has to translate codes and cannot simply cast them.
  TQsCRLReason reason_ = unspecified;
};

class TQsExtInvalidityDate : public TQsTypedExtension<TQsExtInvalidityDate> {
 public:
  QS_EXTENSION(TQsExtInvalidityDate, TQsTypedExtension)
  void Decode(const TBytes& value) override;
  String ToString() const override { return u"Invalidity Date: " + DateTimeToStr(date_); }
  // Local time.
  TDateTime InvalidityDate() const { return date_; }

 private:
  // Zero is the TDateTime origin, 30 December 1899, and not the Unix epoch.
  TDateTime date_ = 0;
};

// Belongs to entries of an indirect CRL. In X.509 an entry without it takes over the issuer of the
// entry before it, so code walking the entries has to carry the last issuer along.
class TQsExtCertificateIssuer : public TQsTypedExtension<TQsExtCertificateIssuer> {
 public:
  QS_EXTENSION(TQsExtCertificateIssuer, TQsTypedExtension)
  void Decode(const TBytes& value) override;
  String ToString() const override { return u"Certificate Issuer: \r\n" + issuer_.ToString(); }
  const TQsGeneralNames& CertificateIssuer() const { return issuer_; }

 private:
  TQsGeneralNames issuer_;
};

class TQsExtSCTList : public TQsTypedExtension<TQsExtSCTList> {
 public:
  QS_EXTENSION(TQsExtSCTList, TQsTypedExtension)
  void Decode(const TBytes& value) override;
  String ToString() const override { return timestamps_.ToString(); }
  const TQsSignedCertificateTimestampList& Timestamps() const { return timestamps_; }

 private:
  // Its Parse expects the bare list, beginning with the two-octet total length, so the DER OCTET
  // STRING around it has to be removed first.
  TQsSignedCertificateTimestampList timestamps_;
};

#undef QS_EXTENSION

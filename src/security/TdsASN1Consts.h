// Vocabulary of the ASN.1 engine shared by the template compiler, the nodes
// and the codec: element types with their universal identifier octets, sets
// of types, node status flags and the built-in template numbers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

// One value per template keyword, in keyword-table order.
enum TQsASN1DataType : uint8_t {
  dtAny,
  dtArray,
  dtChoice,
  dtBool,
  dtInt,
  dtBit,
  dtOctStr,
  dtNull,
  dtOID,
  dtEnum,
  dtUTF8Str,
  dtNumericStr,
  dtPrintableStr,
  dtTeletexStr,
  dtVideotexStr,
  dtIA5Str,
  dtGraphicStr,
  dtVisibleStr,
  dtGeneralStr,
  dtUniversalStr,
  dtBMPStr,
  dtUTCTime,
  dtGenTime,
  dtSeq,
  dtSet,
  dtNoType  // 25: an identifier octet that no keyword stands for
};

constexpr int kASN1DataTypeCount = 25;

struct TQsASN1TypeInfo {
  std::string_view Keyword;
  uint8_t Identifier;  // universal identifier octet; 0x3F: none of its own
};

// Indexed by TQsASN1DataType (dtAny .. dtSet).
extern const TQsASN1TypeInfo ASN1TypeInfos[kASN1DataTypeCount];

// The first type whose identifier equals the octet (0x3F gives dtAny);
// dtNoType when none does.
TQsASN1DataType ASN1TypeOfIdentifier(uint8_t identifier);
// dtUTF8Str .. dtBMPStr.
constexpr bool IsASN1StringType(TQsASN1DataType t) { return t >= dtUTF8Str && t <= dtBMPStr; }
constexpr bool IsASN1TimeType(TQsASN1DataType t) { return t == dtUTCTime || t == dtGenTime; }

// Set of TQsASN1DataType (the types a collapsed CHOICE accepts).
class TQsASN1DataTypes {
 public:
  constexpr TQsASN1DataTypes() = default;
  constexpr bool Contains(TQsASN1DataType t) const { return t < 32 && (bits_ >> t & 1u) != 0; }
  constexpr void Include(TQsASN1DataType t) { bits_ |= 1u << t; }
  constexpr bool IsEmpty() const { return bits_ == 0; }
  constexpr void Clear() { bits_ = 0; }
  constexpr bool operator==(const TQsASN1DataTypes&) const = default;

 private:
  uint32_t bits_ = 0;
};

// Node status flags, bit 0 first.
enum TQsLexemStatus : uint8_t {
  lsRaw,       // a complete encoding was set and is written unchanged
  lsEmpty,     // no value yet
  lsImplicit,  // the tag replaces the universal identifier
  lsOptional,
  lsArray      // SEQUENCE OF, SET OF or ARRAY[]
};

class TQsLexemStatuses {
 public:
  constexpr TQsLexemStatuses() = default;
  constexpr TQsLexemStatuses(std::initializer_list<TQsLexemStatus> flags) {
    for (auto f : flags) Include(f);
  }
  constexpr bool Contains(TQsLexemStatus s) const { return (bits_ >> s & 1u) != 0; }
  constexpr void Include(TQsLexemStatus s) { bits_ = static_cast<uint8_t>(bits_ | 1u << s); }
  constexpr void Exclude(TQsLexemStatus s) { bits_ = static_cast<uint8_t>(bits_ & ~(1u << s)); }
  constexpr bool operator==(const TQsLexemStatuses&) const = default;

 private:
  uint8_t bits_ = 0;
};

// The built-in templates.
enum TQsASN1Template : uint8_t {
  atCertificate,
  atSignatureRS,
  atParametersEnum,
  atECParameters,
  atRSAPublicKey,
  atRSAPrivateKey,
  atDSAPublicKey,
  atDSAPrivateKey,
  atSubjectPublicKeyInfo,
  atOctetString,
  atECPrivateKey,  // 10
  atPKCS8RSAPrivateKey,
  atPKCS8DSAPrivateKey,
  atPKCS8Ed25519PrivateKey,
  atPKCS8ECPrivateKey,
  atPBES2EncryptedPrivateKeyInfo,
  atRSAOAEPParams,
  atRSAPSSParams,
  atAttributeTypeAndValue,
  atAttribute,
  atRelativeDistinguishedName,  // 20
  atName,
  atIssuerAndSerialNumber,
  atSubjectKeyIdentifierTag0,
  atRecipientKeyIdentifier,
  atOriginatorPublicKey,
  atAttributesArray,
  atSignerInfo,
  atSignedData,
  atKeyTransRecipientInfo,
  atKeyAgreeRecipientInfo,  // 30
  atKEKRecipientInfo,
  atPasswordRecipientInfo,
  atEnvelopedData,
  atNames,
  atECDomainParameters,
  atRSAPublicBlob,
  atRSAPublicKeyInfo,
  atDSAPublicKeyInfo,
  atRSAPrivateBlob,
  atDSAPrivateBlob,  // 40
  atDSAPublicValue,
  atDSAParameters,
  atPrivateKeyInfo,
  atDSAPrivateValue,
  atEncryptedPrivateKeyInfo,
  atPBES2Parameters,
  atPBEParameters,
  atPKCS12PBEParameters,
  atBasicConstraintsOld,
  atBasicConstraints,  // 50
  atBitStringData,
  atExtendedKeyUsage,
  atOctetStringData,
  atCertificatePolicies,
  atPolicyMappings,
  atGeneralNames,
  atSubjectDirectoryAttributes,
  atCRLDistributionPoints,
  atAuthorityInfoAccess,
  atSubjectInfoAccess,  // 60
  atCRLNumber,
  atIssuingDistributionPoint,
  atCRLReason,
  atInvalidityDate,
  atCertificateIssuer,
  atOctetStringExt,
  atCRL,
  atCRLRaw,
  atExtensions,
  atAuthorityKeyIdentifier,  // 70
  atAuthorityKeyIdentifierOld,
  atAttributeSet,
  atAttributeSetTag0,
  atAttributeSetTag1,
  atPFX,
  atAuthenticatedSafe,
  atEncryptedData,
  atSafeContents,
  atBag
};

constexpr int kASN1TemplateCount = 80;

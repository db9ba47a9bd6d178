// TLS and key vocabularies as constant tables: the cipher suites with the
// parameters that drive key derivation and record protection, the named
// curves with their domain parameters, the TLS named-group codes and the
// signature schemes, with the lookups between codes, names and rows.
// Every table is constant: lookups are safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/KXCipher.h"
#include "base/KXHash.h"
#include "rtl/RtlString.h"
#include "security/TdsAlgorithms.h"

// A class reference of the framework's ciphers: the class name and its
// constructor (none for the abstract TSymmetricAlgorithm).
struct TSymmetricAlgorithmClass {
  std::u16string_view Name;
  std::unique_ptr<TSymmetricAlgorithm> (*Constructor)();

  // A new object of the class; the abstract class raises seInvalidCipherAlgorithm.
  std::unique_ptr<TSymmetricAlgorithm> Create() const;
  bool operator==(const TSymmetricAlgorithmClass& other) const { return Name == other.Name; }

  template <class T>
  static constexpr TSymmetricAlgorithmClass Of(std::u16string_view name) {
    return {name, [] { return std::unique_ptr<TSymmetricAlgorithm>(std::make_unique<T>()); }};
  }
};

inline constexpr TSymmetricAlgorithmClass CipherClass_Abstract{u"TSymmetricAlgorithm", nullptr};
inline constexpr auto CipherClass_1DES = TSymmetricAlgorithmClass::Of<TCipher_1DES>(u"TCipher_1DES");
inline constexpr auto CipherClass_3DES = TSymmetricAlgorithmClass::Of<TCipher_3DES>(u"TCipher_3DES");
inline constexpr auto CipherClass_Blowfish = TSymmetricAlgorithmClass::Of<TCipher_Blowfish>(u"TCipher_Blowfish");
inline constexpr auto CipherClass_Rijndael = TSymmetricAlgorithmClass::Of<TCipher_Rijndael>(u"TCipher_Rijndael");
inline constexpr auto CipherClass_Cast128 = TSymmetricAlgorithmClass::Of<TCipher_Cast128>(u"TCipher_Cast128");
inline constexpr auto CipherClass_RC2 = TSymmetricAlgorithmClass::Of<TCipher_RC2>(u"TCipher_RC2");
inline constexpr auto CipherClass_RC4 = TSymmetricAlgorithmClass::Of<TCipher_RC4>(u"TCipher_RC4");

// ---------------------------------------------------------------------------
// Cipher suites

enum TQsCipherSuite : uint8_t {
  csNONE,
  csRSA_RC4_40_MD5, csRSA_RC4_128_MD5, csRSA_RC4_128_SHA, csRSA_DES_40_CBC_SHA,
  csRSA_DES_56_CBC_SHA, csRSA_3DES_168_CBC_SHA, csRSA_AES_128_CBC_SHA, csRSA_AES_256_CBC_SHA,
  csRSA_AES_128_CBC_SHA256, csRSA_AES_256_CBC_SHA256, csRSA_AES_128_GCM_SHA256,
  csRSA_AES_256_GCM_SHA384,
  csDHE_RSA_DES_56_CBC_SHA, csDHE_RSA_3DES_168_CBC_SHA, csDHE_RSA_AES_128_CBC_SHA,
  csDHE_RSA_AES_256_CBC_SHA, csDHE_RSA_AES_128_CBC_SHA256, csDHE_RSA_AES_256_CBC_SHA256,
  csDHE_RSA_AES_128_GCM_SHA256, csDHE_RSA_AES_256_GCM_SHA384,
  csECDHE_RSA_RC4_128_CBC_SHA, csECDHE_RSA_3DES_168_CBC_SHA, csECDHE_RSA_AES_128_CBC_SHA,
  csECDHE_RSA_AES_256_CBC_SHA, csECDHE_RSA_AES_128_CBC_SHA256, csECDHE_RSA_AES_256_CBC_SHA384,
  csECDHE_RSA_AES_128_GCM_SHA256, csECDHE_RSA_AES_256_GCM_SHA384,
  csECDHE_ECDSA_RC4_128_SHA, csECDHE_ECDSA_3DES_168_CBC_SHA, csECDHE_ECDSA_AES_128_CBC_SHA,
  csECDHE_ECDSA_AES_256_CBC_SHA, csECDHE_ECDSA_AES_128_CBC_SHA256,
  csECDHE_ECDSA_AES_256_CBC_SHA384, csECDHE_ECDSA_AES_128_GCM_SHA256,
  csECDHE_ECDSA_AES_256_GCM_SHA384,
  csAES_128_GCM_SHA256, csAES_256_GCM_SHA384,
};
inline constexpr size_t kCipherSuiteCount = 39;

struct TCipherDefinition {
  TSymmetricAlgorithmClass CipherAlgorithmClass;
  TCipherMode CipherMode;     // cmECB (0) is the stream of RC4
  int KeyMaterialLength;      // octets taken from the key block per direction
  int ExpandedKeyLength;      // octets of the final key (export suites expand 5 octets)
  TQsHashAlgorithm HashAlgorithm;  // record MAC and PRF
  bool Exportable;
  // The protocol versions that define the suite.
  TQsSSLProtocols SupportedProtocols;
};

extern const std::array<TCipherDefinition, kCipherSuiteCount> CipherSuiteTable;
extern const std::array<uint16_t, kCipherSuiteCount> CipherSuiteCodes;
extern const std::array<std::u16string_view, kCipherSuiteCount> CipherSuiteNames;

// ---------------------------------------------------------------------------
// Named curves

enum TQsECName : uint8_t {
  secp160r1, secp160r2, secp160k1, secp192r1, secp192k1, secp224r1, secp224k1, secp256r1,
  secp256k1, secp384r1, secp521r1,
  sect163r1, sect163r2, sect163k1, sect193r1, sect193r2, sect233r1, sect233k1, sect239k1,
  sect283r1, sect283k1, sect409r1, sect409k1, sect571r1, sect571k1,
  curve25519,
};
inline constexpr size_t kECNameCount = 26;

// Which curve implementation a row is built with.
enum TQsCurveClass : uint8_t { ccPrimeCurve, ccBinaryCurve, cc25519Curve };

// Numbers are upper-case hexadecimal without leading zeros. p of a binary
// curve is its reduction polynomial as a bit mask. The 25519 row holds
// p = 2^255 - 19, the Montgomery a = 486662, b = 0, the base point of the
// twisted Edwards form and its prime order.
struct TQsECParameters {
  TQsECName ECName;
  TQsCurveClass CryptographyClass;
  int Size;  // octets of a field element
  std::u16string_view p, a, b, Gx, Gy, n;
  std::u16string_view OID;
  std::u16string_view SSHName;  // empty for curves without one
};

extern const std::array<TQsECParameters, kECNameCount> ECCurveTable;

// The 26 curves in row order, then ffdhe2048 ... ffdhe8192 (256 ... 260).
inline constexpr size_t kNamedGroupCount = 31;
extern const std::array<uint16_t, kNamedGroupCount> NamedGroupCodes;

// ---------------------------------------------------------------------------
// Signature schemes

struct TTLSSignatureAndHashAlgorithm {
  TQsHashAlgorithm Hash;
  TQsAsymmetricAlgorithm Signature;
  TQsPaddingMode Padding;
  TQsPaddingMode KeyPadding;  // the padding the certificate's key must be registered for
};

inline constexpr size_t kSignatureSchemeCount = 15;
inline constexpr uint8_t kNoSignatureScheme = 255;
extern const std::array<uint16_t, kSignatureSchemeCount> SignatureSchemeCodes;
extern const std::array<std::u16string_view, kSignatureSchemeCount> SignatureSchemeNames;
extern const std::array<TTLSSignatureAndHashAlgorithm, kSignatureSchemeCount> SignatureSchemes;

// ---------------------------------------------------------------------------
// Lookups. Positions are octet indexes into the array; a code needs two octets
// there (first octet high), else seInvalidInputArgs. Suite and curve values
// outside their enumerations raise seInvalidCipherAlgorithm and
// seInvalidEllipticCurveName.

class TQsCipherSuites {
 public:
  // csNONE for a code of no suite.
  static TQsCipherSuite CipherSuiteFromBytes(const TBytes& bytes, size_t position);
  static void CipherSuiteToBytes(TQsCipherSuite suite, TBytes& bytes, size_t position);
  static String CipherSuiteName(TQsCipherSuite suite);
  static const TCipherDefinition& Definition(TQsCipherSuite suite);
  // "-" read as "_", case ignored; no match raises seInvalidCipherAlgorithm.
  static TQsCipherSuite CipherSuiteFromName(std::u16string_view name);

  // The row of the code, kNoSignatureScheme when none.
  static uint8_t SignatureSchemeFromBytes(const TBytes& bytes, size_t position);

  // Only the curves count; any other code raises seInvalidEllipticCurveName.
  static TQsECName NamedGroupFromBytes(const TBytes& bytes, size_t position);
  static void NamedGroupToBytes(TQsECName curve, TBytes& bytes, size_t position);

  static const TQsECParameters& Curve(TQsECName curve);
  // Exact comparison; no match raises seUnknownEllipticCurveId.
  static TQsECName CurveFromOID(std::u16string_view oid);
  static String CurveToOID(TQsECName curve);
  static TQsECName CurveFromSSHName(std::u16string_view name);
  static String CurveToSSHName(TQsECName curve);
};

// The key material of one connection state: the ciphers and MACs of both
// directions, which it owns, and the implicit nonces of AEAD suites.
struct TQsTLSKeySet {
  std::unique_ptr<TSymmetricAlgorithm> ClientWriteCipher;
  std::unique_ptr<TSymmetricAlgorithm> ServerWriteCipher;
  std::unique_ptr<TKeyedHashAlgorithm> ClientWriteMAC;  // HMAC, or the SSL 3.0 MAC
  std::unique_ptr<TKeyedHashAlgorithm> ServerWriteMAC;
  TBytes ClientWriteNonce;
  TBytes ServerWriteNonce;
};

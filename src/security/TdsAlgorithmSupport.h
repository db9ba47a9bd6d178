// The algorithm factory: cipher, hash and HMAC objects of the base framework
// made from the library's algorithm enumerations, their sizes, and the
// conversions of each enumeration to and from its protocol names (SSH-style,
// compared exactly) and its object identifiers (dotted text, compared exactly).
// Stateless: every operation is safe from any thread. Failures are EQsError,
// raised before any object is made.
#pragma once

#include <memory>
#include <string_view>

#include "base/KXCipher.h"
#include "base/KXHash.h"
#include "rtl/RtlString.h"
#include "security/TdsAlgorithms.h"
#include "security/TdsCipherSuites.h"

class TQsAlgorithmSupport {
 public:
  // Objects; the caller owns them. Out-of-range values raise the error named.

  // Mode CBC for the -cbc values, CTR for the -ctr ones; then the key and the IV
  // are set (the framework's failures on them go on unchanged). seInvalidCipherAlgorithm.
  static std::unique_ptr<TSymmetricAlgorithm> CreateCipher(TQsSymmetricAlgorithm algorithm, const TBytes& key,
                                                           const TBytes& iv);
  // Only the mode is set. seInvalidCipherAlgorithm.
  static std::unique_ptr<TSymmetricAlgorithm> CreateCipherForMode(TQsCipherAlgorithm algorithm, TCipherMode mode);
  // haNone raises seInvalidHashAlgorithm too.
  static std::unique_ptr<THashAlgorithm> CreateHash(TQsHashAlgorithm algorithm);
  // An HMAC owning a new hash of its digest. seInvalidHashAlgorithm.
  static std::unique_ptr<THMAC> CreateHMAC(TQsHMACAlgorithm algorithm, const TBytes& key);

  // Sizes in octets. Blowfish takes 16 octets in CBC and 32 in CTR (the SSH names).
  static int GetCipherKeySize(TQsSymmetricAlgorithm algorithm);
  static int GetCipherBlockSize(TQsSymmetricAlgorithm algorithm);
  // 0 for haNone.
  static int GetHashSize(TQsHashAlgorithm algorithm);
  static int GetHMACSize(TQsHMACAlgorithm algorithm);

  // Names: "aes128-cbc", "SHA256", "hmac-sha2-256", "RSA", "zlib",
  // "ecdh-sha2-nistp256"... Both directions raise the same error.
  static String SymmetricAlgorithmToName(TQsSymmetricAlgorithm algorithm);  // seInvalidCipherAlgorithm
  static TQsSymmetricAlgorithm SymmetricAlgorithmFromName(std::u16string_view name);
  static String HashAlgorithmToName(TQsHashAlgorithm algorithm);  // seInvalidHashAlgorithm
  static TQsHashAlgorithm HashAlgorithmFromName(std::u16string_view name);
  static String HMACAlgorithmToName(TQsHMACAlgorithm algorithm);  // seInvalidHashAlgorithm
  static TQsHMACAlgorithm HMACAlgorithmFromName(std::u16string_view name);
  static String AsymmetricAlgorithmToText(TQsAsymmetricAlgorithm algorithm);  // seInvalidPublicKeyAlgorithm
  static TQsAsymmetricAlgorithm AsymmetricAlgorithmFromText(std::u16string_view text);
  static String CompressionAlgorithmToName(TQsCompressionAlgorithm algorithm);  // seInvalidCompressionAlgorithm
  static TQsCompressionAlgorithm CompressionAlgorithmFromName(std::u16string_view name);
  static String KeyExchangeAlgorithmToName(TQsKeyExchangeAlgorithm algorithm);  // seInvalidKeyExchangeAlgorithm
  static TQsKeyExchangeAlgorithm KeyExchangeAlgorithmFromName(std::u16string_view name);

  // SSH public-key names; other algorithm values raise seInvalidPublicKeyAlgorithm.
  // "ssh-dss", "ssh-rsa", "ecdsa".
  static String PublicKeyAlgorithmToSSHName(TQsAsymmetricAlgorithm algorithm);
  // "ssh-dss", "ssh-rsa", "ecdsa-sha2-<curve's SSH name>", or "ssh-ed25519";
  // an EC curve without an SSH name raises seUnknownEllipticCurveId.
  static String SSHKeyTypeName(TQsAsymmetricAlgorithm algorithm, TQsECName curve);
  // The signature names the key type can make, in order of preference, joined by ",".
  static String SignatureAlgorithmNames(TQsAsymmetricAlgorithm algorithm);
  // A key name or a signature name; any name beginning with "ecdsa" is EC.
  static TQsAsymmetricAlgorithm PublicKeyAlgorithmFromSSHName(std::u16string_view name);
  // SHA-1 for DSA and RSA; for EC by the field size (none for curve25519).
  static TQsHashAlgorithm HashForKey(TQsAsymmetricAlgorithm algorithm, TQsECName curve);
  // The digest of an SSH signature name; SHA-1 for any name not listed.
  static TQsHashAlgorithm HashFromSignatureName(std::u16string_view name);

  // Object identifiers. An empty text is haNone / sgNone.
  static TQsHashAlgorithm HashAlgorithmFromOID(std::u16string_view oid);  // seUnknownHashAlgorithm
  static String HashAlgorithmToOID(TQsHashAlgorithm algorithm);           // haNone too
  static TQsSignatureAlgorithm SignatureAlgorithmFromOID(std::u16string_view oid);  // seUnknownSignatureAlgorithm
  // The RSA and DSA values only; sgNone and the ECDSA values raise seUnknownSignatureAlgorithm.
  static String SignatureAlgorithmToOID(TQsSignatureAlgorithm algorithm);
  // The digest the signature algorithm names; haNone when it names none.
  static TQsHashAlgorithm HashOfSignatureAlgorithm(TQsSignatureAlgorithm algorithm);
  // The ciphers of password-based key encryption: aes128/192/256-cbc and 3des-cbc.
  static TQsSymmetricAlgorithm CipherFromOID(std::u16string_view oid);  // seCipherNotSupported
  static String CipherToOID(TQsSymmetricAlgorithm algorithm);
};

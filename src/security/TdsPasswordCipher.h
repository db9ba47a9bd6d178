// Password-based key derivation (EVP_BytesToKey, PBKDF2, the PKCS#12 KDF,
// bcrypt_pbkdf) and the ciphers of password-encrypted private keys (PBES1,
// PBES2, PKCS#12 PBE). Stateless: class methods only, safe from any thread.
// Every intermediate buffer holding password or key bytes is wiped.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/KXCipher.h"
#include "base/KXRandom.h"
#include "rtl/RtlString.h"
#include "security/TdsAlgorithms.h"

// The PKCS#12 diversifier ID is the value + 1.
enum TQsPkcs12KeyPurpose : uint8_t { kpKey, kpIV, kpMAC };

class TQsPasswordCipher {
 public:
  static constexpr int kPBES2Iterations = 2048;

  // Password as UTF-8; at most 8 salt bytes are used. appendDigest false is
  // OpenSSL's order (digest || data), true the SSH2 one (data || digest).
  // haNone: seInvalidHashAlgorithm.
  static TBytes BytesToKey(TQsHashAlgorithm hash, std::u16string_view password, const TBytes& salt, int keyLength,
                           int count, bool appendDigest);
  // RFC 8018 PBKDF2; the text form takes the password as UTF-8.
  static TBytes PBKDF2(std::u16string_view password, const TBytes& salt, int keyLength, int iterations,
                       TQsHMACAlgorithm prf = hmSHA1);
  static TBytes PBKDF2(const TBytes& password, const TBytes& salt, int keyLength, int iterations,
                       TQsHMACAlgorithm prf = hmSHA1);
  // RFC 7292 appendix B.2; password as UTF-16 big-endian with a two-byte
  // terminator (none for an empty password). A purpose outside the three
  // values raises ArgumentException "KeyPurpose".
  static TBytes PKCS12KDF(TQsHashAlgorithm hash, std::u16string_view password, const TBytes& salt,
                          TQsPkcs12KeyPurpose purpose, int iterations, int keyLength);
  // OpenBSD's bcrypt_pbkdf (OpenSSH private keys); password as UTF-8.
  static TBytes BcryptPBKDF(std::u16string_view password, const TBytes& salt, int keyLength, int rounds);
  // One bcrypt round over the SHA-512 digests of password and salt: 32 bytes.
  static TBytes BcryptHash(const TBytes& sha2pass, const TBytes& sha2salt);

  // The keyed, unused cipher of an encryption scheme: oid is the
  // AlgorithmIdentifier's OID, parameters the DER of its parameters. nullptr
  // for a scheme outside the tables or parameters that do not fit it.
  // PBES2 ciphers other than aes128/192/256-cbc and des-ede3-cbc, and PBKDF2
  // PRFs other than hmacWithSHA1 to hmacWithSHA512: seCipherNotSupported.
  static std::unique_ptr<TSymmetricAlgorithm> DecryptPKCS8(std::u16string_view oid, const TBytes& parameters,
                                                           std::u16string_view password);

  // The plain PrivateKeyInfo of an EncryptedPrivateKeyInfo (DER). Empty when
  // the structure or its scheme is not recognised, or the padding of a block
  // cipher is wrong (a wrong password, as a rule).
  static TBytes DecryptPrivateKeyInfo(const TBytes& encrypted, std::u16string_view password);
  // A PBES2 EncryptedPrivateKeyInfo (DER) of plain: PBKDF2 with HMAC-SHA1,
  // 2048 iterations, salt and IV of the block size drawn from random, PKCS#7
  // padding. Ciphers without a PBES2 OID: seCipherNotSupported.
  static TBytes EncryptPrivateKeyInfo(const TBytes& plain, std::u16string_view password,
                                      TQsSymmetricAlgorithm cipher, IQsRandom& random);
};

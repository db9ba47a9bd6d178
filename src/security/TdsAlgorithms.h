// Algorithm vocabularies of the security library: the enumerations stored in
// tables and options, their set types, and the TLS protocol versions. The
// values are fixed; other tables store and compare them as numbers.
#pragma once

#include <cstdint>
#include <initializer_list>

// A set of values of a small enumeration (at most 32 values), as one bit mask:
// bit n stands for the value n.
template <class E>
class TQsSet {
 public:
  constexpr TQsSet() = default;
  constexpr TQsSet(std::initializer_list<E> values) {
    for (E v : values) Include(v);
  }
  static constexpr TQsSet FromBits(uint32_t bits) {
    TQsSet s;
    s.bits_ = bits;
    return s;
  }
  constexpr uint32_t Bits() const { return bits_; }
  constexpr bool Contains(E v) const { return (bits_ & Bit(v)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr TQsSet& Include(E v) {
    bits_ |= Bit(v);
    return *this;
  }
  constexpr TQsSet& Exclude(E v) {
    bits_ &= ~Bit(v);
    return *this;
  }
  constexpr TQsSet operator|(TQsSet other) const { return FromBits(bits_ | other.bits_); }
  constexpr TQsSet operator&(TQsSet other) const { return FromBits(bits_ & other.bits_); }
  constexpr bool operator==(const TQsSet&) const = default;

 private:
  static constexpr uint32_t Bit(E v) { return static_cast<unsigned>(v) < 32 ? 1u << static_cast<unsigned>(v) : 0; }
  uint32_t bits_ = 0;
};

// SSH-style cipher choices: the cipher and its mode.
enum TQsSymmetricAlgorithm : uint8_t {
  sa3DES_CBC, saBlowfish_CBC, saAES128_CBC, saAES192_CBC, saAES256_CBC, saCast128_CBC,
  sa3DES_CTR, saBlowfish_CTR, saAES128_CTR, saAES192_CTR, saAES256_CTR, saCast128_CTR,
};
// Ciphers without a mode (the mode is chosen apart).
enum TQsCipherAlgorithm : uint8_t {
  caDES, ca3DES, caBlowfish, caAES128, caAES192, caAES256, caCast128, caRC2, caRC4,
};
enum TQsHashAlgorithm : uint8_t {
  haNone, haSHA1, haSHA256, haSHA512, haSHA224, haSHA384, haMD5, haMD4, haMD2,
};
enum TQsHMACAlgorithm : uint8_t {
  hmSHA1, hmSHA256, hmSHA512, hmSHA224, hmSHA384, hmMD5,
};
// EC keys include the keys of the 25519 curve.
enum TQsAsymmetricAlgorithm : uint8_t { aaDSA, aaRSA, aaEC };
// coZLibDelayed: compression that starts after user authentication (SSH).
enum TQsCompressionAlgorithm : uint8_t { coNone, coZLib, coZLibDelayed };
enum TQsKeyExchangeAlgorithm : uint8_t {
  keDHGroup1SHA1, keDHGroup14SHA1, keDHGroupExchangeSHA1, keDHGroupExchangeSHA256,
  keECDHNistP256, keECDHNistP384, keECDHNistP521, keCurve25519SHA256,
};
enum TQsSignatureAlgorithm : uint8_t {
  sgNone, sgRSAEncryption, sgRSAPSS, sgSHA1RSA, sgSHA256RSA, sgSHA224RSA, sgSHA512RSA,
  sgSHA384RSA, sgMD5RSA, sgMD4RSA, sgMD2RSA, sgDSA, sgSHA1DSA, sgSHA256DSA, sgSHA224DSA,
  sgSHA1ECDSA, sgSHA224ECDSA, sgSHA256ECDSA, sgSHA384ECDSA, sgSHA512ECDSA,
};
// pmNone: no padding scheme (DSA, ECDSA, EdDSA).
enum TQsPaddingMode : uint8_t { pmPKCS1Signature, pmPKCS1Encryption, pmOAEP, pmPSS, pmNone };

using TQsSymmetricAlgorithms = TQsSet<TQsSymmetricAlgorithm>;
using TQsHashAlgorithms = TQsSet<TQsHashAlgorithm>;
using TQsHMACAlgorithms = TQsSet<TQsHMACAlgorithm>;
using TQsKeyExchangeAlgorithms = TQsSet<TQsKeyExchangeAlgorithm>;
using TQsAsymmetricAlgorithms = TQsSet<TQsAsymmetricAlgorithm>;
using TQsCompressionAlgorithms = TQsSet<TQsCompressionAlgorithm>;

// TLS protocol versions; as a set, bit 0 is TLS 1.0 ... bit 4 SSL 3.0.
enum TQsSSLProtocol : uint8_t { spTls1, spTls11, spTls12, spTls13, spSsl3 };
using TQsSSLProtocols = TQsSet<TQsSSLProtocol>;

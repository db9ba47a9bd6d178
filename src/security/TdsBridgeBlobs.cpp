// Bare key structures: algorithm-specific DER, PKCS#8 and wrapped DER by a
// kind the caller names, and CryptoAPI PUBLICKEYBLOB / PRIVATEKEYBLOB of RSA
// and DSS keys.
#include <cstdint>

#include "security/TdsBridge.h"
#include "security/TdsSSLConsts.h"

namespace {

// Turns bare key bytes into key objects and back. ImportKeyBlob sends the bytes to the importer
// for the named format, while ImportCryptoAPIBlob decodes a CryptoAPI blob itself: it checks the
// header, derives field offsets from the bit length, then reads little-endian numbers into the RSA
// or DSA data. ImportKeyBlob and LoadCryptoAPIBlob first mark the key not ready and clear it when
// an import throws, so a key becomes ready only after a complete import.
constexpr uint8_t kPublicKeyBlob = 6;
constexpr uint8_t kPrivateKeyBlob = 7;
constexpr uint32_t kAlgRSASign = 0x2400, kAlgRSAKeyX = 0xA400, kAlgDSS = 0x2200;
constexpr uint32_t kMagicRSA1 = 0x31415352, kMagicRSA2 = 0x32415352;
constexpr uint32_t kMagicDSS1 = 0x31535344, kMagicDSS2 = 0x32535344;
// Bit lengths beyond this are no CryptoAPI key (its RSA limit is 16384).
constexpr uint32_t kMaxBlobBits = 16384;

// The caller must have checked that offset + 3 lies inside bytes. Each byte is widened to uint32_t
// before its shift, since shifting a promoted int by 24 could run into the sign bit.
uint32_t LE32(const TBytes& bytes, size_t offset) {
  return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16 |
         uint32_t(bytes[offset + 3]) << 24;
}

// An unsigned little-endian number of the blob (the layout was checked).
TBigInteger LEInt(const TBytes& bytes, size_t offset, size_t size) {
  return TBigInteger::GetBigIntegerLE(TBytes(bytes.begin() + long(offset), bytes.begin() + long(offset + size)));
}

}  // namespace

TQsRSABlobLayout::TQsRSABlobLayout(uint32_t bits) {
  // For 2048 bits, b is 256 and h is 128: the modulus starts at 20, the primes at 276 and 404, the
  // exponents at 532 and 660, the coefficient at 788 and the private exponent at 916, which makes
  // 1172 bytes. Both divisions are exact only for multiples of 16.
  const uint32_t b = bits / 8, h = bits / 16;
  PubExpSize = 4, ModulusSize = b, Prime1Size = h, Prime2Size = h, Exponent1Size = h, Exponent2Size = h,
  CoefficientSize = h, PrivateExponentSize = b;
  PubExpOffset = 16, ModulusOffset = 20, Prime1Offset = 20 + b, Prime2Offset = 20 + b + h,
  Exponent1Offset = 20 + b + 2 * h, Exponent2Offset = 20 + b + 3 * h, CoefficientOffset = 20 + b + 4 * h,
  PrivateExponentOffset = 20 + b + 5 * h;
  PrivateLength = 20 + 2 * b + 5 * h, PublicLength = 20 + b;
}

TQsDSABlobLayout::TQsDSABlobLayout(uint32_t bits) {
  const uint32_t b = bits / 8;
  PSize = b, QSize = 20, GSize = b, XSize = 20, YSize = b, CounterSize = 4, SeedSize = 20;
  // X and Y share XYOffset, but X takes 20 bytes and Y takes b, so the counter and seed sit at
  // different places in the two blob kinds. For 1024 bits XYOffset is 292; the private counter
  // follows at 312 and the public one at 420, with total lengths 336 and 444.
  POffset = 16, QOffset = 16 + b, GOffset = 36 + b, XYOffset = 36 + 2 * b, PrivateCounterOffset = 56 + 2 * b,
  PublicCounterOffset = 36 + 3 * b, PrivateSeedOffset = 60 + 2 * b, PublicSeedOffset = 40 + 3 * b;
  PrivateLength = 80 + 2 * b, PublicLength = 60 + 3 * b;
}

void TQsAsymmetricKey::ImportKeyBlob(const TBytes& bytes, TQsKeyBlobFormat format, TQsAsymmetricAlgorithm algorithm,
                                     bool isPublic) {
  TQsItemLock guard(*this);
  SetReady(false);
  try {
    switch (format) {
      case kbfAlgorithmDER: ImportAlgorithmDER(bytes, algorithm, isPublic); break;
      case kbfPKCS8: ImportPKCS8(bytes); break;
      case kbfWrappedDER: ImportWrappedDER(bytes, isPublic); break;
      case kbfCryptoAPI: ImportCryptoAPIBlob(bytes); break;
      default: throw EQsError(seWrongDataFormat);
    }
    CheckNotBroken();
  } catch (...) {
    // The original exception goes on to the caller once the partly imported numbers are dropped.
    ClearData();
    MarkReady(false);
    throw;
  }
}

TBytes TQsAsymmetricKey::ExportKeyBlob() const {
  if (!Ready()) throw EQsError(seKeyNotReady);
  // The argument asks for the public form, so a key with a private part is exported with it.
  return EncodeAlgorithmDER(!IsPrivate());
}

void TQsAsymmetricKey::LoadCryptoAPIBlob(const TBytes& bytes) {
  TQsItemLock guard(*this);
  SetReady(false);
  try {
    ImportCryptoAPIBlob(bytes);
  } catch (...) {
    ClearData();
    throw;
  }
}

void TQsAsymmetricKey::ImportCryptoAPIBlob(const TBytes& bytes) {
  // The fixed header is 16 bytes and the last LE32 below reads bytes 12 to 15, so anything shorter
  // is refused before the first access.
  if (bytes.size() <= 15) RaiseBrokenKey();
  const uint8_t type = bytes[0];
  if (type != kPublicKeyBlob && type != kPrivateKeyBlob) throw EQsError(seWrongDataFormat);
  const bool isPrivate = type == kPrivateKeyBlob;
  const uint32_t algId = LE32(bytes, 4), magic = LE32(bytes, 8), bits = LE32(bytes, 12);
  if (algId != kAlgRSASign && algId != kAlgRSAKeyX && algId != kAlgDSS) throw EQsError(seWrongDataFormat);
  const bool rsa = algId != kAlgDSS;
  // The magic has to agree with both the blob type and the algorithm: a private blob with an RSA
  // algorithm id must carry kMagicRSA2, and a public one kMagicRSA1.
  if (magic != (rsa ? (isPrivate ? kMagicRSA2 : kMagicRSA1) : (isPrivate ? kMagicDSS2 : kMagicDSS1)))
    RaiseBrokenKey();
  // The layout's sizes come from the bit length: bound it, and make sure the
  // blob holds every field, before anything is read.
  if (bits == 0 || bits > kMaxBlobBits || bits % (rsa ? 16 : 8) != 0) RaiseBrokenKey();
  // ImportKeyBlob and LoadCryptoAPIBlob already hold this lock when they get here, so it must be
  // one that the same thread can take twice.
  TQsItemLock guard(*this);
  if (rsa) {
    const TQsRSABlobLayout layout(bits);
    // Only a blob that is too short is refused; bytes beyond the layout's length are ignored.
    if (bytes.size() < (isPrivate ? layout.PrivateLength : layout.PublicLength)) RaiseBrokenKey();
    algorithm_ = aaRSA;
    rsa_ = TQsRSAKeyData();
    // Going through int64_t keeps an exponent of 0x80000000 or more positive.
    rsa_.PubExp = TBigInteger(int64_t(LE32(bytes, layout.PubExpOffset)));
    rsa_.PubMod = LEInt(bytes, layout.ModulusOffset, layout.ModulusSize);
    CheckPublicValues();
    if (isPrivate) {
      // Exponent1 and Exponent2 of the blob are not read. CompleteRSAKeyData runs once P, Q, U and
      // D are in place, and the pair check comes after it.
      rsa_.P = LEInt(bytes, layout.Prime1Offset, layout.Prime1Size);
      rsa_.Q = LEInt(bytes, layout.Prime2Offset, layout.Prime2Size);
      rsa_.U = LEInt(bytes, layout.CoefficientOffset, layout.CoefficientSize);
      rsa_.D = LEInt(bytes, layout.PrivateExponentOffset, layout.PrivateExponentSize);
      CompleteRSAKeyData();
      CheckKeyPair();
    }
  } else {
    const TQsDSABlobLayout layout(bits);
    if (bytes.size() < (isPrivate ? layout.PrivateLength : layout.PublicLength)) RaiseBrokenKey();
    algorithm_ = aaDSA;
    dsa_ = TQsDSAKeyData();
    dsa_.P = LEInt(bytes, layout.POffset, layout.PSize);
    dsa_.Q = LEInt(bytes, layout.QOffset, layout.QSize);
    dsa_.G = LEInt(bytes, layout.GOffset, layout.GSize);
    CheckPublicValues();
    if (isPrivate) {
      // A private DSS blob holds X where a public one holds Y, so the public value has to be
      // computed from the parameters and X.
      dsa_.X = LEInt(bytes, layout.XYOffset, layout.XSize);
      ComputeDSAPublicValue();
    } else {
      dsa_.Y = LEInt(bytes, layout.XYOffset, layout.YSize);
    }
  }
  MarkReady(true);
}

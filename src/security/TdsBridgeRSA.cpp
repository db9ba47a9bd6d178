// RSA (PKCS #1 v2.2: v1.5 and OAEP encryption, v1.5 and PSS signatures,
// blinded CRT private operation, key generation) and DSA (FIPS 186-4
// signatures and key generation).
#include <array>

#include "security/TdsAlgorithmSupport.h"
#include "security/TdsBridge.h"
#include "security/TdsSSLConsts.h"

namespace {

// Implements RSA and DSA on big integers, from padding a message or digest to the modular
// arithmetic and back. RSASign builds a block, runs the private operation on it and passes the
// result through RSAVerify before returning it. RSAVerify applies the public operation and leaves
// the recovered block to CheckSignatureBlock, so the encoding and checking halves must agree on
// every offset. The methods share the key parts in rsa_ and dsa_, which generation or loading has
// to fill first. A small prime sieve at the end speeds up the search for DSA primes.
const TBytes kSHA1Prefix{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const TBytes kMD2Prefix{0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
// SHA-2 prefixes differ only in the OID's last byte and the digest length.
TBytes SHA2Prefix(uint8_t oidLast, uint8_t length) {
  // The outer length covers the 17 prefix bytes after it plus the digest: for SHA-256, 0x11 + 32 =
  // 0x31, or 49.
  return {0x30, uint8_t(0x11 + length), 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
          0x03, 0x04, 0x02, oidLast, 0x05, 0x00, 0x04, length};
}
TBytes MDPrefix(uint8_t oidLast) {
  TBytes p = kMD2Prefix;
  // Index 13 is the last OID byte. The length bytes stay as they are because MD2, MD4 and MD5 all
  // give 16-byte digests.
  p[13] = oidLast;
  return p;
}

// The DER DigestInfo header of RFC 8017 9.2 note 1; empty for haNone.
TBytes DigestInfoPrefix(TQsHashAlgorithm hash) {
  switch (hash) {
    // With no hash named, the caller's bytes are signed as they stand, without a header.
    case haNone: return {};
    case haSHA1: return kSHA1Prefix;
    case haSHA256: return SHA2Prefix(1, 32);
    case haSHA384: return SHA2Prefix(2, 48);
    case haSHA512: return SHA2Prefix(3, 64);
    case haSHA224: return SHA2Prefix(4, 28);
    case haMD2: return kMD2Prefix;
    case haMD4: return MDPrefix(4);
    case haMD5: return MDPrefix(5);
  }
  throw EQsError(seInvalidHashAlgorithm);
}

[[noreturn]] void RaiseEncrypting(std::u16string_view reason) {
  throw EQsError(seErrorEncryptingData, {String(reason)});
}

[[noreturn]] void RaiseCorrupt() { throw EQsError(seIPCorruptData); }

// Hashes the parts as if they were one concatenated array, which spares the callers a joined copy.
TBytes Hash(TQsHashAlgorithm hash, std::initializer_list<const TBytes*> parts) {
  auto h = TQsAlgorithmSupport::CreateHash(hash);
  for (const TBytes* p : parts) h->TransformBlock(*p, 0, p->size());
  h->TransformFinalBlock(nullptr, 0);
  return h->Hash();
}

// The mask must fit: offset + mask.size() may not exceed target.size(), and nothing here checks
// it.
void XorInto(TBytes& target, size_t offset, const TBytes& mask) {
  for (size_t i = 0; i < mask.size(); ++i) target[offset + i] ^= mask[i];
}

// Constant-time comparison of equal-length byte ranges.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

}  // namespace

// Hashes the seed followed by a four-byte counter, most significant byte first, and joins the
// results until the mask is long enough. With SHA-1 and a length of 107, six blocks give 120 bytes
// and the last 13 are cut off.
TBytes TQsAsymmetricKey::MGF1(const TBytes& seed, size_t maskLength, TQsHashAlgorithm hash) {
  TBytes mask;
  TBytes counter(4);
  for (uint32_t c = 0; mask.size() < maskLength; ++c) {
    for (int i = 0; i < 4; ++i) counter[i] = uint8_t(c >> (24 - 8 * i));
    TBytes block = Hash(hash, {&seed, &counter});
    mask.insert(mask.end(), block.begin(), block.end());
  }
  mask.resize(maskLength);
  return mask;
}

// ---------------------------------------------------------------------------
// Encryption blocks

TBytes TQsAsymmetricKey::EncodeEncryptionBlock(const TBytes& m, TQsPaddingMode padding) {
  // Lays out a block exactly as long as the modulus. Both padded forms start with a zero byte,
  // which keeps the block's number below the modulus as the RSA operations demand.
  IQsRandom& random = RandomSource(nullptr);
  const size_t k = static_cast<size_t>(ModulusLength());
  switch (padding) {
    case pmPKCS1Encryption: {
      // The 11 bytes are 0, 2, the closing zero and at least eight bytes of padding.
      if (k < m.size() + 11) RaiseEncrypting(u"Message too long");
      TBytes ps(k - m.size() - 3);
      random.RandomBytes(ps);
      for (auto& b : ps)
        while (b == 0) random.Random(&b, 1);
      TBytes block{0, 2};
      block.insert(block.end(), ps.begin(), ps.end());
      block.push_back(0);
      block.insert(block.end(), m.begin(), m.end());
      return block;
    }
    case pmOAEP: {
      const TBytes& lHash = oaepParameters_.LabelHash();
      const size_t hLen = lHash.size();
      // A 256-byte modulus with a 32-byte label hash leaves room for 190 message bytes.
      if (k < m.size() + 2 * hLen + 2) RaiseEncrypting(u"Message too long");
      TBytes db(k - hLen - 1, 0);
      std::copy(lHash.begin(), lHash.end(), db.begin());
      // The 1 marks where the message begins. With a 223-byte db and 10 message bytes it goes to
      // index 212, and the zeros before it reach back to the label hash.
      db[db.size() - m.size() - 1] = 1;
      std::copy(m.begin(), m.end(), db.end() - static_cast<std::ptrdiff_t>(m.size()));
      TBytes seed(hLen);
      random.RandomBytes(seed);
      // The order matters: db is masked with the plain seed, then the seed with the masked db.
      // Decoding undoes the two steps in reverse.
      XorInto(db, 0, MGF1(seed, db.size(), oaepParameters_.MGFHashAlgorithm));
      XorInto(seed, 0, MGF1(db, hLen, oaepParameters_.MGFHashAlgorithm));
      TBytes block{0};
      block.insert(block.end(), seed.begin(), seed.end());
      block.insert(block.end(), db.begin(), db.end());
      return block;
    }
    default:
      // Without padding nothing is filled in, so the data must already be as long as the modulus.
      if (m.size() != k) RaiseEncrypting(u"Invalid message length");
      return m;
  }
}

TBytes TQsAsymmetricKey::DecodeEncryptionBlock(const TBytes& em, TQsPaddingMode padding) {
  switch (padding) {
    case pmPKCS1Encryption: {
      if (em.size() < 12 || em[0] != 0 || em[1] != 2) RaiseCorrupt();
      // The search starts after the two header bytes. An index of 10 or more leaves at least eight
      // padding bytes, at 2 to 9.
      auto zero = std::find(em.begin() + 2, em.end(), 0);
      // At least eight bytes of padding (RFC 8017 7.2.2 step 3).
      if (zero == em.end() || zero - em.begin() < 10) RaiseCorrupt();
      return TBytes(zero + 1, em.end());
    }
    case pmOAEP: {
      const TBytes& lHash = oaepParameters_.LabelHash();
      const size_t hLen = lHash.size();
      // This minimum leaves db at least one byte longer than the label hash, so the slices and the
      // comparison below stay in range.
      if (em.size() < 2 * hLen + 2) RaiseCorrupt();
      TBytes seed(em.begin() + 1, em.begin() + 1 + static_cast<std::ptrdiff_t>(hLen));
      TBytes db(em.begin() + 1 + static_cast<std::ptrdiff_t>(hLen), em.end());
      // The seed comes back first, from the still masked db; only then can it unmask db.
      XorInto(seed, 0, MGF1(db, hLen, oaepParameters_.MGFHashAlgorithm));
      XorInto(db, 0, MGF1(seed, db.size(), oaepParameters_.MGFHashAlgorithm));
      // One verdict for every format fault, so that none is told apart.
      bool good = em[0] == 0 && SameBytes(db.data(), lHash.data(), hLen);
      // The scan starts behind the label hash and stops at the first non-zero byte, which must be
      // the 1 before the message.
      size_t one = hLen;
      while (one < db.size() && db[one] == 0) ++one;
      // The bounds test comes before the read, as a db with only zeros after the label hash leaves
      // one at its end.
      good = good && one < db.size() && db[one] == 1;
      if (!good) RaiseCorrupt();
      return TBytes(db.begin() + static_cast<std::ptrdiff_t>(one) + 1, db.end());
    }
    default: return em;
  }
}

// ---------------------------------------------------------------------------
// Signature blocks. PSS uses emBits = modBits - 1 and emLen = ceil(emBits / 8)
// (RFC 8017 9.1): a modulus of 8n + 1 bits has a block one byte shorter than
// the modulus, sent with a leading zero byte.

TBytes TQsAsymmetricKey::EncodeSignatureBlock(const TBytes& digest, TQsHashAlgorithm hash, TQsPaddingMode padding) {
  // Builds the block RSASign feeds to the private operation. Every mode other than
  // pmPKCS1Signature is laid out as PSS, so callers have to refuse unsuitable modes beforehand.
  IQsRandom& random = RandomSource(nullptr);
  const size_t k = static_cast<size_t>(ModulusLength());
  if (padding == pmPKCS1Signature) {
    TBytes t = DigestInfoPrefix(hash);
    t.insert(t.end(), digest.begin(), digest.end());
    if (k < t.size() + 11) RaiseEncrypting(u"Message too long");
    // For a 256-byte modulus and SHA-256, t has 19 + 32 = 51 bytes, so this part has 205: 0, 1,
    // then 202 bytes of 0xFF and the closing 0.
    TBytes block(k - t.size(), 0xFF);
    block[0] = 0;
    block[1] = 1;
    block.back() = 0;
    block.insert(block.end(), t.begin(), t.end());
    return block;
  }
  // PSS hashes the digest again together with the salt, so it can't work without a named hash.
  if (hash == haNone) throw EQsError(seInvalidHashAlgorithm);
  const size_t emBits = static_cast<size_t>(rsa_.PubMod->BitCount() - 1), emLen = (emBits + 7) / 8;
  const size_t hLen = digest.size();
  // Unless parameters were set, the salt is as long as the digest and the mask uses the
  // signature's own hash.
  const int saltLength = pssParametersSet_ ? pssParameters_.SaltLength : static_cast<int>(hLen);
  const TQsHashAlgorithm mgfHash = pssParametersSet_ ? pssParameters_.MGFHashAlgorithm : hash;
  // SHA-512 with a 64-byte salt needs 130 bytes, so a 1024-bit modulus with its 128-byte block is
  // refused.
  if (saltLength < 0 || emLen < static_cast<size_t>(saltLength) + hLen + 2) RaiseEncrypting(u"Invalid salt length");
  TBytes salt(static_cast<size_t>(saltLength));
  random.RandomBytes(salt);
  const TBytes zeros(8, 0);
  // The salt goes into the hash and also, masked, into db, from where the checker recovers it.
  const TBytes h = Hash(hash, {&zeros, &digest, &salt});
  TBytes db(emLen - hLen - 1, 0);
  // With emLen 256 and 32 bytes each of hash and salt, db has 223 bytes and the 1 sits at index
  // 190.
  db[db.size() - salt.size() - 1] = 1;
  std::copy(salt.begin(), salt.end(), db.end() - static_cast<std::ptrdiff_t>(salt.size()));
  XorInto(db, 0, MGF1(h, db.size(), mgfHash));
  // Clears the bits above emBits so that the number stays below the modulus. A 2048-bit key has
  // emBits 2047 and a mask of 0x7F.
  db[0] &= uint8_t(0xFF >> (8 * emLen - emBits));
  // Adds the leading zero byte when the block is one byte shorter than the modulus, and nothing
  // otherwise.
  TBytes block(k - emLen, 0);
  block.insert(block.end(), db.begin(), db.end());
  block.insert(block.end(), h.begin(), h.end());
  block.push_back(0xBC);
  return block;
}

bool TQsAsymmetricKey::CheckSignatureBlock(const TBytes& digest, const TBytes& em, TQsHashAlgorithm hash,
                                           TQsPaddingMode padding) {
  if (padding == pmPKCS1Signature) {
    // A block without the expected frame raises, while a well-framed one holding another digest
    // merely returns false; callers must expect both.
    if (em.size() < 12 || em[0] != 0 || em[1] != 1) RaiseCorrupt();
    size_t i = 2;
    while (i < em.size() && em[i] == 0xFF) ++i;
    if (i == em.size() || em[i] != 0) RaiseCorrupt();
    TBytes t = DigestInfoPrefix(hash);
    t.insert(t.end(), digest.begin(), digest.end());
    // The rest has to be exactly as long as the expected value, so no extra bytes can hide behind
    // the digest.
    return em.size() - i - 1 == t.size() && SameBytes(em.data() + i + 1, t.data(), t.size());
  }
  if (hash == haNone) throw EQsError(seInvalidHashAlgorithm);
  const size_t emBits = static_cast<size_t>(rsa_.PubMod->BitCount() - 1), emLen = (emBits + 7) / 8;
  const size_t hLen = digest.size();
  // Without this the lengths of the slices below would wrap around, being unsigned.
  if (emLen < hLen + 2) RaiseCorrupt();
  // The bytes above emLen must be zero.
  for (size_t i = 0; i + emLen < em.size(); ++i)
    if (em[i]) return false;
  const TBytes e(em.end() - static_cast<std::ptrdiff_t>(emLen), em.end());
  // Covers the bits the encoder cleared: 0x80 for a 2048-bit modulus, and 0 when emBits fills
  // whole bytes.
  const uint8_t topMask = uint8_t(0xFF << (8 - (8 * emLen - emBits)));
  if (e.back() != 0xBC || (8 * emLen > emBits && (e[0] & topMask))) return false;
  TBytes db(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(emLen - hLen - 1));
  const TBytes h(e.begin() + static_cast<std::ptrdiff_t>(emLen - hLen - 1), e.end() - 1);
  XorInto(db, 0, MGF1(h, db.size(), pssParametersSet_ ? pssParameters_.MGFHashAlgorithm : hash));
  // Unmasking fills the cleared top bits with mask bits; they must go before db is tested for
  // leading zeros.
  db[0] &= uint8_t(0xFF >> (8 * emLen - emBits));
  size_t sLen;
  if (pssParametersSet_) {
    // With parameters set the salt length is fixed: the 1 must stand at exactly this distance from
    // the end. For the sizes 256, 32 and 32, that is index 190 again.
    sLen = static_cast<size_t>(std::max(pssParameters_.SaltLength, 0));
    if (emLen < sLen + hLen + 2) RaiseCorrupt();
    const size_t zeros = emLen - hLen - sLen - 2;
    for (size_t i = 0; i < zeros; ++i)
      if (db[i]) return false;
    if (db[zeros] != 1) return false;
  } else {
    // The salt runs from the first 1 after the zeros to the end of DB.
    size_t one = 0;
    while (one < db.size() && db[one] == 0) ++one;
    if (one == db.size() || db[one] != 1) return false;
    sLen = db.size() - one - 1;
  }
  const TBytes salt(db.end() - static_cast<std::ptrdiff_t>(sLen), db.end());
  const TBytes pad(8, 0);
  // Repeats the encoder's hash with the recovered salt; the signature fits only if the result
  // equals the h it carried.
  const TBytes expected = Hash(hash, {&pad, &digest, &salt});
  return expected == h;
}

// ---------------------------------------------------------------------------
// RSA operations

TBytes TQsAsymmetricKey::RSAPublicOperation(const TBytes& data) const {
  const TBigInteger& n = *rsa_.PubMod;
  const TBigInteger c(data);
  // The number must be below the modulus, since larger values would be reduced and give the same
  // result as a smaller one.
  if (c >= n) throw EQsError(seErrorEncryptingData, {String(u"Invalid message length")});
  return c.ModPow(*rsa_.PubExp, n).GetBytes(static_cast<size_t>(ModulusLength()));
}

// Computes data^D mod n from two half-size powers, modulo P and modulo Q, which is much faster
// than one full-size power.
TBytes TQsAsymmetricKey::RSAPrivateOperation(const TBytes& data) const {
  const TQsRSAKeyData& k = rsa_;
  // P, Q and U have to belong together, with U the inverse of Q modulo P. GenerateRSA and
  // CompleteRSAKeyData both set the key up that way.
  RTL_ASSERT(k.D && k.P && k.Q && k.U && k.DP && k.DQ, u"TdsBridgeRSA");
  const TBigInteger& n = *k.PubMod;
  const TBigInteger c(data);
  if (c >= n) throw EQsError(seErrorEncryptingData, {String(u"Invalid message length")});
  // Blinding: work on c * r^e and strip r afterwards, so that the time taken
  // says nothing about the input the caller chose.
  TBigInteger r;
  // The factor r must be invertible modulo n to be stripped later, so zero, values not below n and
  // values sharing a factor with n are drawn again.
  do r = TBigInteger::GenRandomBits(n.BitCount(), &RandomSource(nullptr));
  while (r.Sign() <= 0 || r >= n || r.gcd(n) != 1);
  // Raising c * r^e to the private exponent gives c^d * r, so one multiplication by the inverse of
  // r removes the blinding.
  const TBigInteger blinded = c.ModMul(r.ModPow(*k.PubExp, n), n);
  const TBigInteger m1 = blinded.ModPow(*k.DP, *k.P), m2 = blinded.ModPow(*k.DQ, *k.Q);
  // Joins the halves. With P 11, Q 3, U 4 and D 7, a blinded value of 2 gives m1 = 7 and m2 = 2,
  // so h = 4 * 5 mod 11 = 9 and m2 + 9 * 3 = 29, which is 2^7 mod 33.
  const TBigInteger h = k.U->ModMul(m1.Minus(m2), *k.P);
  const TBigInteger m = m2.Add(h.Mul(*k.Q)).ModMul(r.ModInverse(n), n);
  return m.GetBytes(static_cast<size_t>(ModulusLength()));
}

TBytes TQsAsymmetricKey::RSASign(const TBytes& digest, TQsHashAlgorithm hash, TQsPaddingMode padding) {
  if (padding != pmPKCS1Signature && padding != pmPSS) throw EQsError(seImproperPaddingMode);
  const TBytes s = RSAPrivateOperation(EncodeSignatureBlock(digest, hash, padding));
  // If one CRT half went wrong, the faulty signature could reveal a prime factor of the modulus,
  // so the result is verified before it leaves.
  if (!RSAVerify(digest, s, hash, padding))
    throw EQsError(seErrorSigningData, {String(u"Signature check failed")});
  return s;
}

bool TQsAsymmetricKey::RSAVerify(const TBytes& digest, const TBytes& signature, TQsHashAlgorithm hash,
                                 TQsPaddingMode padding) {
  if (padding != pmPKCS1Signature && padding != pmPSS) throw EQsError(seImproperPaddingMode);
  if (signature.size() != static_cast<size_t>(ModulusLength())) return false;
  // Tested here so that an oversized signature counts as not matching, where RSAPublicOperation
  // would throw.
  if (TBigInteger(signature) >= *rsa_.PubMod) return false;
  return CheckSignatureBlock(digest, RSAPublicOperation(signature), hash, padding);
}

// Draws prime pairs until one passes all tests, and writes to rsa_ only then, so rejected pairs
// leave the key untouched.
void TQsAsymmetricKey::GenerateRSA(int bitCount, IQsRandom* random) {
  const TBigInteger e(65537);
  for (;;) {
    const TBigInteger p = TBigInteger::GenPseudoPrime(bitCount / 2, 64, random);
    const TBigInteger q = TBigInteger::GenPseudoPrime(bitCount - bitCount / 2, 64, random);
    // Two 1024-bit primes can have a product of only 2047 bits; such a pair is dropped, as are
    // equal primes.
    if (p == q || p.Mul(q).BitCount() != bitCount) continue;
    const TBigInteger phi = p.Minus(1).Mul(q.Minus(1));
    // The private exponent is the inverse of e modulo phi and exists only when the two share no
    // factor.
    if (e.gcd(phi) != 1) continue;
    TQsRSAKeyData& k = rsa_;
    k.PubExp = e;
    k.PubMod = p.Mul(q);
    k.D = e.ModInverse(phi);
    k.P = p;
    k.Q = q;
    k.U = q.ModInverse(p);
    k.DP = k.D->Mod_(p.Minus(1));
    k.DQ = k.D->Mod_(q.Minus(1));
    algorithm_ = aaRSA;
    MarkReady(true);
    return;
  }
}

// Brings loaded key parts into the form RSAPrivateOperation needs and derives DP and DQ from them,
// replacing any values already there.
void TQsAsymmetricKey::CompleteRSAKeyData() {
  TQsRSAKeyData& k = rsa_;
  if (!k.D || !k.P || !k.Q || !k.U) RaiseBrokenKey();
  try {
    if (*k.U != k.Q->ModInverse(*k.P)) {
      // Some keys store the primes the other way round. With P 3, Q 11 and U 4, U isn't the
      // inverse of 11 modulo 3, which is 2, but it is that of 3 modulo 11, so the primes are
      // swapped.
      if (*k.U != k.P->ModInverse(*k.Q)) RaiseBrokenKey();
      std::swap(k.P, k.Q);
    }
  } catch (const EArgumentException&) {
    // A missing inverse means the primes share a factor or are otherwise unusable, so it is
    // reported as a broken key.
    RaiseBrokenKey();
  }
  // Must follow the swap, since each exponent belongs to its own prime.
  k.DP = k.D->Mod_(k.P->Minus(1));
  k.DQ = k.D->Mod_(k.Q->Minus(1));
}

// ---------------------------------------------------------------------------
// DSA

TBigInteger TQsAsymmetricKey::DSADigest(const TBytes& digest) const {
  // FIPS 186-4 4.6: the leftmost min(N, outlen) bits of the digest.
  const int excess = static_cast<int>(8 * digest.size()) - dsa_.Q->BitCount();
  const TBigInteger h(digest);
  // A 32-byte digest with a 160-bit Q is shifted right by 96 bits; a digest no longer than Q is
  // used whole.
  return excess > 0 ? h.Shr_(excess) : h;
}

// Returns r and s side by side in fields of equal width, the layout DSAVerify splits in the
// middle.
TBytes TQsAsymmetricKey::DSASign(const TBytes& digest) const {
  const TQsDSAKeyData& k = dsa_;
  const TBigInteger& q = *k.Q;
  const TBigInteger h = DSADigest(digest);
  // Each half holds a number below Q, and at least half the digest's length.
  const size_t half = std::max(digest.size(), static_cast<size_t>((q.BitCount() + 7) / 8));
  IQsRandom& random = RandomSource(nullptr);
  for (;;) {
    const TBigInteger nonce = TBigInteger::GenRandomBits(q.BitCount(), &random);
    // Values outside 1 to Q - 1 are redrawn, not reduced, because a reduction would favour small
    // nonces and a biased nonce gives away the private key over many signatures.
    if (nonce.Sign() <= 0 || nonce >= q) continue;
    const TBigInteger r = k.G->ModPow(nonce, *k.P).Mod_(q);
    // DSAVerify refuses a zero r or s, so either one starts over with a fresh nonce.
    if (r.IsZero()) continue;
    const TBigInteger s = nonce.ModInverse(q).ModMul(h.Add(k.X->ModMul(r, q)), q);
    if (s.IsZero()) continue;
    TBytes sig = r.GetBytes(half), sb = s.GetBytes(half);
    sig.insert(sig.end(), sb.begin(), sb.end());
    return sig;
  }
}

bool TQsAsymmetricKey::DSAVerify(const TBytes& digest, const TBytes& signature) const {
  const TQsDSAKeyData& k = dsa_;
  const TBigInteger& q = *k.Q;
  const size_t half = signature.size() / 2;
  // An empty signature or one of odd length can't be split into halves and doesn't match.
  if (half == 0 || signature.size() % 2) return false;
  const TBigInteger r(signature, 0, half), s(signature, half, half);
  // The range test comes before the inversion: with Q prime, every s from 1 to Q - 1 has an
  // inverse.
  if (r.Sign() <= 0 || r >= q || s.Sign() <= 0 || s >= q) return false;
  const TBigInteger w = s.ModInverse(q);
  const TBigInteger u1 = DSADigest(digest).ModMul(w, q), u2 = r.ModMul(w, q);
  // As Y is G^X, the product equals G^(w * (h + X * r)), which is G to the signer's nonce; reduced
  // modulo Q it must give r again.
  const TBigInteger v = k.G->ModPow(u1, *k.P).ModMul(k.Y->ModPow(u2, *k.P), *k.P).Mod_(q);
  return v == r;
}

void TQsAsymmetricKey::ComputeDSAPublicValue() {
  // Q isn't needed for the public value and isn't checked here.
  if (!dsa_.X || !dsa_.G || !dsa_.P) RaiseBrokenKey();
  dsa_.Y = dsa_.G->ModPow(*dsa_.X, *dsa_.P);
}

namespace {

// P of PBits bits with Q | P - 1, Q of QBits bits: a sieve over X + j*2Q.
void GenerateDSAPrimes(int pBits, int qBits, IQsRandom* random, TBigInteger& p, TBigInteger& q) {
  // Built once and kept for later calls. The list starts at 3, since every candidate is odd by
  // construction.
  static const std::vector<int> smallPrimes = [] {
    TQsPrimeSieve sieve(16000);
    std::vector<int> primes;
    for (int n = sieve.NextPrime(2); n; n = sieve.NextPrime(n)) primes.push_back(n);
    return primes;
  }();
  q = TBigInteger::GenPseudoPrime(qBits, 50, random);
  const TBigInteger q2 = q.Mul(2);
  std::vector<int> inc(smallPrimes.size()), res(smallPrimes.size());
  // Remainders of the step 2Q: moving to the next candidate then costs one small addition per
  // prime, not a big division.
  for (size_t i = 0; i < smallPrimes.size(); ++i) inc[i] = static_cast<int>(q2.Mod_(smallPrimes[i]).ToInt64());
  for (;;) {
    TBigInteger x = TBigInteger::GenRandomBits(pBits, random);
    x.SetBit(pBits - 1);
    // Rounds down to a multiple of 2Q and adds 1, which makes Q divide x - 1. With Q 5 and x 137,
    // x becomes 131.
    x = x.Minus(x.Mod_(q2)).Add(1);
    // The rounding can take x below the wanted bit length; then a new start is drawn.
    if (x.BitCount() < pBits) continue;
    for (size_t i = 0; i < smallPrimes.size(); ++i) res[i] = static_cast<int>(x.Mod_(smallPrimes[i]).ToInt64());
    for (int j = 0; j < (1 << 24); ++j) {
      bool survives = true;
      for (size_t i = 0; i < smallPrimes.size(); ++i) {
        // Every remainder is advanced even once the candidate has failed, because the next j
        // builds on them. For prime 7 with remainder 3 and step 5 it becomes 1.
        if (j) res[i] = (res[i] + inc[i]) % smallPrimes[i];
        survives = survives && res[i] != 0;
      }
      if (!survives) continue;
      TBigInteger candidate = x.Add(q2.Mul(j));
      // Larger j only makes the candidate larger, so this start is used up.
      if (candidate.BitCount() > pBits) break;
      // The costly primality test runs only on candidates without a small prime factor.
      if (candidate.IsProbablePrime(50)) {
        p = std::move(candidate);
        return;
      }
    }
  }
}

}  // namespace

void TQsAsymmetricKey::GenerateDSA(int bitCount, IQsRandom* random) {
  // FIPS 186-4 sizes: (1024, 160), (2048, 256), (3072, 256); below 512 bits
  // there is no sound Q.
  if (bitCount < 512) throw EQsError(seBitCountMultiple);
  const int qBits = bitCount <= 1024 ? 160 : 256;
  TBigInteger p, q;
  GenerateDSAPrimes(bitCount, qBits, random, p, q);
  // Divides without remainder, because P was built so that Q divides P - 1.
  const TBigInteger e = p.Minus(1).Div_(q);
  TBigInteger g;
  // Raising to (P - 1) / Q gives a number whose order divides the prime Q, so anything but 1 has
  // order exactly Q. Results of 0 and 1 are drawn again.
  do g = TBigInteger::GenRandomBits(p.BitCount(), random).Mod_(p).ModPow(e, p);
  while (g <= 1);
  TBigInteger x;
  do x = TBigInteger::GenRandomBits(q.BitCount(), random);
  while (x <= 1 || x >= q.Minus(1));
  // Computed before the moves below, which leave p and g unusable.
  dsa_.Y = g.ModPow(x, p);
  dsa_.P = std::move(p);
  dsa_.Q = std::move(q);
  dsa_.G = std::move(g);
  dsa_.X = std::move(x);
  algorithm_ = aaDSA;
  MarkReady(true);
}

// ---------------------------------------------------------------------------
// TQsPrimeSieve: bit i stands for 2i + 3.

TQsPrimeSieve::TQsPrimeSieve(int limit) {
  // Keeps the word count below from going negative for tiny limits.
  limit = std::max(limit, 4);
  // A word covers 64 consecutive numbers, as only the odd ones get a bit. Rounding down can leave
  // the top below the limit: 16000 gives 249 words, and the last bit stands for 15937.
  const int words = (limit - 3) / 64;
  bits_.assign(static_cast<size_t>(words), 0);
  bitCount_ = 32 * words;
  for (int i = 0; i * i <= bitCount_; ++i) {
    if (i >= bitCount_ || Composite(i)) continue;
    const int p = 2 * i + 3;
    // Index 3i + 3 stands for 3p, and a step of p in the index is 2p in value, so only odd
    // multiples are marked. For i = 1, p is 5 and the indexes 6 and 11 stand for 15 and 25.
    for (int j = 3 * i + 3; j < bitCount_; j += p) bits_[static_cast<size_t>(j / 32)] |= 1u << (j % 32);
  }
}

int TQsPrimeSieve::PrimeCount() const {
  int count = 2;
  for (int i = 0; i < bitCount_; ++i) count += !Composite(i);
  return count;
}

int TQsPrimeSieve::NextPrime(int n) const {
  if (n < 2) return 2;
  // Needed because the index formula would start at 5 for n = 2 and miss 3.
  if (n == 2) return 3;
  // Starts at the first odd number above n, for even n too: 8 gives index 3, which is 9, and the
  // search ends at 11.
  for (int a = (n - 3) / 2 + 1; a < bitCount_; ++a)
    if (!Composite(a)) return 2 * a + 3;
  // Zero says the sieve holds no larger prime; GenerateDSAPrimes ends its loop on it.
  return 0;
}

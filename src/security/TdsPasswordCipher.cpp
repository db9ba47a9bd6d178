// Password-based key derivation and the ciphers of encrypted private keys.
#include "security/TdsPasswordCipher.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/KXCancellation.h"
#include "base/KXHash.h"
#include "security/TdsASN1.h"
#include "security/TdsAlgorithmSupport.h"
#include "security/TdsSSLConsts.h"

namespace {

// Iteration counts beyond this are refused on reading: a file could
// otherwise hold the process for hours.
constexpr int64_t kMaxIterations = 10'000'000;

// Wiped when it goes out of scope.
struct TSecret {
  TBytes Bytes;
  TSecret() = default;
  explicit TSecret(TBytes bytes) : Bytes(std::move(bytes)) {}
  // Declaring these also suppresses the implicit moves, so a secret stays with the one object that
  // wipes it.
  TSecret(const TSecret&) = delete;
  TSecret& operator=(const TSecret&) = delete;
  ~TSecret() { WipeBytes(Bytes); }
};

// The intermediate string is zeroed here; the returned bytes belong to the caller, who has to wipe
// them.
TBytes Utf8Bytes(std::u16string_view text) {
  std::string utf8 = StringToUtf8(text);
  TBytes bytes(utf8.begin(), utf8.end());
  std::fill(utf8.begin(), utf8.end(), '\0');
  return bytes;
}

// Appends at most count bytes and fewer when from is shorter. The derivations rely on this to cut
// their last digest to the length still wanted.
void Append(TBytes& to, const TBytes& from, size_t count) {
  to.insert(to.end(), from.begin(), from.begin() + static_cast<std::ptrdiff_t>(std::min(count, from.size())));
}

void PutBE32(TBytes& to, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) to.push_back(static_cast<uint8_t>(value >> shift));
}

// x hashed count times, at least once.
TBytes HashRepeated(THashAlgorithm& hash, const TBytes& x, int count) {
  TBytes result = hash.ComputeHash(x);
  // Starts at 1 because one hash is already done: a count of 1, 0 or less gives that single hash.
  for (int i = 1; i < count; ++i) {
    TBytes next = hash.ComputeHash(result);
    // Wiped before the assignment, which would otherwise release the old digest with its contents.
    WipeBytes(result);
    result = std::move(next);
  }
  return result;
}

bool ValidIterations(int64_t iterations) { return iterations >= 1 && iterations <= kMaxIterations; }

// Keys cipher with key and iv (iv empty for a stream cipher) and wipes the key.
std::unique_ptr<TSymmetricAlgorithm> KeyedCipher(TQsCipherAlgorithm algorithm, TCipherMode mode, TBytes& key,
                                                 const TBytes& iv) {
  std::unique_ptr<TSymmetricAlgorithm> cipher = TQsAlgorithmSupport::CreateCipherForMode(algorithm, mode);
  cipher->SetKey(key);
  WipeBytes(key);
  cipher->Set_IV(iv);
  return cipher;
}

// ---------------------------------------------------------------------------
// Schemes

constexpr std::u16string_view kPBES2 = u"1.2.840.113549.1.5.13";
constexpr std::u16string_view kPBES1Prefix = u"1.2.840.113549.1.5.";
constexpr std::u16string_view kPKCS12Prefix = u"1.2.840.113549.1.12.1.";

// The digest for BytesToKey and the cipher to run in CBC mode. Key and IV are 8 bytes each for
// every row, so no lengths are kept.
struct TPBES1Row {
  std::u16string_view OID;
  TQsHashAlgorithm Hash;
  TQsCipherAlgorithm Cipher;
};
constexpr std::array<TPBES1Row, 6> kPBES1{{
    {u"1.2.840.113549.1.5.1", haMD2, caDES},
    {u"1.2.840.113549.1.5.4", haMD2, caRC2},
    {u"1.2.840.113549.1.5.3", haMD5, caDES},
    {u"1.2.840.113549.1.5.6", haMD5, caRC2},
    {u"1.2.840.113549.1.5.10", haSHA1, caDES},
    {u"1.2.840.113549.1.5.11", haSHA1, caRC2},
}};

// Lengths are in bytes. An IVLength of 0 marks a stream cipher, for which no IV is derived; 16 key
// bytes for ca3DES mean two-key triple DES.
struct TPKCS12Row {
  std::u16string_view OID;
  TQsCipherAlgorithm Cipher;
  TCipherMode Mode;
  int KeyLength, IVLength;
};
constexpr std::array<TPKCS12Row, 6> kPKCS12{{
    {u"1.2.840.113549.1.12.1.1", caRC4, cmECB, 16, 0},
    {u"1.2.840.113549.1.12.1.2", caRC4, cmECB, 5, 0},
    {u"1.2.840.113549.1.12.1.3", ca3DES, cmCBC, 24, 8},
    {u"1.2.840.113549.1.12.1.4", ca3DES, cmCBC, 16, 8},
    {u"1.2.840.113549.1.12.1.5", caRC2, cmCBC, 16, 8},
    {u"1.2.840.113549.1.12.1.6", caRC2, cmCBC, 5, 8},
}};

// PBKDF2 pseudo-random functions (RFC 8018 appendix B.1.2).
struct TPrfRow {
  std::u16string_view OID;
  TQsHMACAlgorithm HMAC;
};
constexpr std::array<TPrfRow, 5> kPrfs{{
    {u"1.2.840.113549.2.7", hmSHA1},
    {u"1.2.840.113549.2.8", hmSHA224},
    {u"1.2.840.113549.2.9", hmSHA256},
    {u"1.2.840.113549.2.10", hmSHA384},
    {u"1.2.840.113549.2.11", hmSHA512},
}};

// The pointer refers into the table passed in; the tables here are static, so it stays valid.
// nullptr means that the identifier has no row.
template <class Row, size_t N>
const Row* FindRow(const std::array<Row, N>& rows, std::u16string_view oid) {
  for (const Row& row : rows)
    if (row.OID == oid) return &row;
  return nullptr;
}

// Salt and iteration count of the PBES1 and PKCS#12 parameters.
bool ReadSaltAndIterations(TQsASN1Template id, const TBytes& parameters, TBytes& salt, int& iterations) {
  TQsASN1Compiler asn;
  if (!asn.Parse(id, parameters)) return false;
  const int64_t iters = asn.FindNode(u"Iters")->AsInt64();
  // The range is checked on the 64-bit value, so the cast to int below cannot truncate. On failure
  // salt and iterations keep what the caller put there.
  if (!ValidIterations(iters)) return false;
  salt = asn.FindNode(u"Salt")->AsBytes();
  iterations = static_cast<int>(iters);
  return true;
}

std::unique_ptr<TSymmetricAlgorithm> PBES2Cipher(const TBytes& parameters, std::u16string_view password) {
  TQsASN1Compiler asn;
  if (!asn.Parse(atPBES2Parameters, parameters)) return nullptr;
  const TQsSymmetricAlgorithm algorithm = TQsAlgorithmSupport::CipherFromOID(asn.FindNode(u"Algo")->AsOID());
  // The PRF field is optional, and HMAC-SHA1 is the default when it is absent.
  // EncryptPrivateKeyInfo relies on this default.
  TQsHMACAlgorithm prf = hmSHA1;
  TQsASN1Node* prfNode = asn.FindNode(u"Prf");
  if (!prfNode->IsEmpty()) {
    const TPrfRow* row = FindRow(kPrfs, prfNode->FindNode(u"Algorithm")->AsOID());
    if (!row) throw EQsError(seCipherNotSupported);
    prf = row->HMAC;
  }
  const int keySize = TQsAlgorithmSupport::GetCipherKeySize(algorithm);
  TQsASN1Node* keyLength = asn.FindNode(u"KeyLength");
  // The key length is optional too and only confirms what the cipher implies: 16 given for a
  // cipher with a 32-byte key is refused.
  if (!keyLength->IsEmpty() && keyLength->AsInt64() != keySize) return nullptr;
  const int64_t iterations = asn.FindNode(u"Iters")->AsInt64();
  const TBytes iv = asn.FindNode(u"IV")->AsBytes();
  // Both checks come before PBKDF2, so a bad count or an IV of the wrong size costs no derivation.
  if (!ValidIterations(iterations) ||
      iv.size() != static_cast<size_t>(TQsAlgorithmSupport::GetCipherBlockSize(algorithm)))
    return nullptr;
  TSecret key(TQsPasswordCipher::PBKDF2(password, asn.FindNode(u"Salt")->AsBytes(), keySize,
                                        static_cast<int>(iterations), prf));
  return TQsAlgorithmSupport::CreateCipher(algorithm, key.Bytes, iv);
}

std::unique_ptr<TSymmetricAlgorithm> PBES1Cipher(const TPBES1Row& row, const TBytes& parameters,
                                                 std::u16string_view password) {
  TBytes salt;
  int iterations = 0;
  if (!ReadSaltAndIterations(atPBEParameters, parameters, salt, iterations)) return nullptr;
  // One digest covers all 16 bytes: MD2 and MD5 give exactly 16, SHA-1 gives 20 and is cut.
  // BytesToKey therefore never chains digests here, and the appendDigest argument has no effect.
  TSecret derived(TQsPasswordCipher::BytesToKey(row.Hash, password, salt, 16, iterations, false));
  // The first half is the key, the second half the IV.
  TBytes key(derived.Bytes.begin(), derived.Bytes.begin() + 8);
  const TBytes iv(derived.Bytes.begin() + 8, derived.Bytes.end());
  return KeyedCipher(row.Cipher, cmCBC, key, iv);
}

std::unique_ptr<TSymmetricAlgorithm> PKCS12Cipher(const TPKCS12Row& row, const TBytes& parameters,
                                                  std::u16string_view password) {
  TBytes salt;
  int iterations = 0;
  if (!ReadSaltAndIterations(atPKCS12PBEParameters, parameters, salt, iterations)) return nullptr;
  // Key and IV come from the same password, salt and count; only the purpose keeps the two outputs
  // apart.
  TBytes key = TQsPasswordCipher::PKCS12KDF(haSHA1, password, salt, kpKey, iterations, row.KeyLength);
  const TBytes iv = row.IVLength > 0
                        ? TQsPasswordCipher::PKCS12KDF(haSHA1, password, salt, kpIV, iterations, row.IVLength)
                        : TBytes();
  return KeyedCipher(row.Cipher, row.Mode, key, iv);
}

// substr shortens itself to the text, so a text shorter than the prefix compares unequal instead
// of raising.
bool StartsWith(std::u16string_view text, std::u16string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// ---------------------------------------------------------------------------
// Derivations

TBytes TQsPasswordCipher::BytesToKey(TQsHashAlgorithm hash, std::u16string_view password, const TBytes& salt,
                                     int keyLength, int count, bool appendDigest) {
  // Builds a chain of digests: the first is over password and salt, each later one over the
  // previous digest together with password and salt. With MD5, a 24-byte key takes all 16 bytes of
  // the first digest and 8 of the second.
  std::unique_ptr<THashAlgorithm> h = TQsAlgorithmSupport::CreateHash(hash);
  TSecret data(Utf8Bytes(password));
  Append(data.Bytes, salt, 8);
  // A count below 1 would hand out the password itself as key: hash once.
  TSecret x(HashRepeated(*h, data.Bytes, count));
  TBytes out;
  // A zero or negative length becomes 0 and gives an empty result; without this the cast would
  // turn -1 into a huge size.
  const size_t wanted = keyLength > 0 ? static_cast<size_t>(keyLength) : 0;
  Append(out, x.Bytes, wanted);
  while (out.size() < wanted) {
    TSecret input;
    if (appendDigest) {
      input.Bytes = data.Bytes;
      input.Bytes.insert(input.Bytes.end(), x.Bytes.begin(), x.Bytes.end());
    } else {
      input.Bytes = x.Bytes;
      input.Bytes.insert(input.Bytes.end(), data.Bytes.begin(), data.Bytes.end());
    }
    // The previous digest is already part of input, so it can be wiped before its buffer is
    // replaced.
    WipeBytes(x.Bytes);
    x.Bytes = HashRepeated(*h, input.Bytes, count);
    Append(out, x.Bytes, wanted - out.size());
  }
  return out;
}

TBytes TQsPasswordCipher::PBKDF2(std::u16string_view password, const TBytes& salt, int keyLength, int iterations,
                                 TQsHMACAlgorithm prf) {
  TSecret bytes(Utf8Bytes(password));
  return PBKDF2(bytes.Bytes, salt, keyLength, iterations, prf);
}

TBytes TQsPasswordCipher::PBKDF2(const TBytes& password, const TBytes& salt, int keyLength, int iterations,
                                 TQsHMACAlgorithm prf) {
  // Keyed with the password once; every block and iteration below reuses this object.
  std::unique_ptr<THMAC> hmac = TQsAlgorithmSupport::CreateHMAC(prf, password);
  const size_t wanted = keyLength > 0 ? static_cast<size_t>(keyLength) : 0;
  TBytes out;
  TSecret block;
  // Blocks are numbered from 1, and the number enters the hash behind the salt. With HMAC-SHA1, a
  // 32-byte key takes 20 bytes of block 1 and 12 of block 2.
  for (uint32_t i = 1; out.size() < wanted; ++i) {
    TSecret u(salt);
    PutBE32(u.Bytes, i);
    u.Bytes = hmac->ComputeHash(u.Bytes);
    // block collects the XOR of all iterations, while u carries the latest value into the next
    // one.
    block.Bytes = u.Bytes;
    // Starts at 2 because the first iteration is done above; a count of 1 or less leaves just that
    // one.
    for (int j = 2; j <= iterations; ++j) {
      u.Bytes = hmac->ComputeHash(u.Bytes);
      for (size_t k = 0; k < block.Bytes.size(); ++k) block.Bytes[k] ^= u.Bytes[k];
    }
    Append(out, block.Bytes, wanted - out.size());
  }
  return out;
}

TBytes TQsPasswordCipher::PKCS12KDF(TQsHashAlgorithm hash, std::u16string_view password, const TBytes& salt,
                                    TQsPkcs12KeyPurpose purpose, int iterations, int keyLength) {
  if (purpose > kpMAC) throw ArgumentException(u"KeyPurpose");
  std::unique_ptr<THashAlgorithm> h = TQsAlgorithmSupport::CreateHash(hash);
  const size_t u = static_cast<size_t>(h->HashSize());
  // v is the input block size of the hash, u its digest size: SHA-1 has u = 20 and v = 64, SHA-512
  // has u = 64 and v = 128.
  const size_t v = u <= 32 ? 64 : 128;
  // Repeats source up to the next multiple of v: with v = 64, 8 bytes become 64 and 70 become 128.
  // An empty source stays empty rather than growing to a block, which also avoids a division by
  // zero in the index.
  const auto fill = [v](const TBytes& source) {
    TBytes filled;
    if (source.empty()) return filled;
    const size_t length = v * ((source.size() + v - 1) / v);
    for (size_t i = 0; i < length; ++i) filled.push_back(source[i % source.size()]);
    return filled;
  };
  TSecret passwordBytes;
  if (!password.empty()) {
    // "ab" becomes 00 61 00 62, and the terminator adds 00 00.
    for (char16_t c : password) {
      passwordBytes.Bytes.push_back(static_cast<uint8_t>(c >> 8));
      passwordBytes.Bytes.push_back(static_cast<uint8_t>(c));
    }
    passwordBytes.Bytes.insert(passwordBytes.Bytes.end(), 2, 0);
  }
  TSecret i(fill(salt));
  {
    TSecret p(fill(passwordBytes.Bytes));
    // Salt first, then password. Both parts are multiples of v, so the update loop below can step
    // through whole blocks.
    i.Bytes.insert(i.Bytes.end(), p.Bytes.begin(), p.Bytes.end());
  }
  const size_t wanted = keyLength > 0 ? static_cast<size_t>(keyLength) : 0;
  TBytes out;
  while (out.size() < wanted) {
    // The purpose fills a whole block in front of salt and password: kpKey gives bytes of 1, kpIV
    // of 2, kpMAC of 3.
    TSecret d(TBytes(v, static_cast<uint8_t>(purpose + 1)));
    d.Bytes.insert(d.Bytes.end(), i.Bytes.begin(), i.Bytes.end());
    TSecret a(HashRepeated(*h, d.Bytes, iterations));
    Append(out, a.Bytes, wanted - out.size());
    // The update only prepares a further digest, so it is skipped once enough bytes exist. A
    // 24-byte key under SHA-1 needs one update: 20 bytes, then 4.
    if (out.size() >= wanted) break;
    // Ij := (Ij + B + 1) mod 2^(8v), B being A repeated to v bytes.
    for (size_t block = 0; block < i.Bytes.size(); block += v) {
      // The initial carry is the "+ 1" of the formula. The blocks are big-endian numbers, so the
      // addition runs from the last byte: FF + 01 + 1 is 101 hex, which stores 01 and carries 1. A
      // carry out of the first byte is dropped, which is the modulo.
      unsigned carry = 1;
      for (size_t k = v; k-- > 0;) {
        carry += i.Bytes[block + k] + a.Bytes[k % u];
        i.Bytes[block + k] = static_cast<uint8_t>(carry);
        carry >>= 8;
      }
    }
  }
  return out;
}

TBytes TQsPasswordCipher::BcryptHash(const TBytes& sha2pass, const TBytes& sha2salt) {
  // "OxychromaticBlowfishSwatDynamite" as little-endian words.
  static constexpr char kMagic[] = "OxychromaticBlowfishSwatDynamite";
  TBytes data(32);
  // Reverses each group of four characters: k = 0 reads index 3, k = 1 index 2, k = 4 index 7, so
  // "Oxyc" is stored as "cyxO".
  for (size_t k = 0; k < 32; ++k) data[k] = static_cast<uint8_t>(kMagic[(k & ~size_t{3}) + 3 - (k & 3)]);
  TCipher_BlowfishLE blowfish;
  blowfish.InitEx(sha2salt, sha2pass);
  for (int r = 0; r < 64; ++r) {
    // Salt before password, in every round: each expansion builds on the state left by the last,
    // so another order would give other keys.
    blowfish.ExpandKey(sha2salt);
    blowfish.ExpandKey(sha2pass);
  }
  // Encrypts the same 32 bytes in place, each pass working on the output of the one before.
  for (int r = 0; r < 64; ++r) blowfish.EncodeBuffer(data.data(), data.data(), data.size());
  return data;
}

TBytes TQsPasswordCipher::BcryptPBKDF(std::u16string_view password, const TBytes& salt, int keyLength,
                                      int rounds) {
  // No rounds would give an all-zero key.
  if (rounds < 1) throw EQsError(seInvalidInputArgs);
  if (keyLength <= 0) return TBytes();
  const std::unique_ptr<THashAlgorithm> sha512 = TQsAlgorithmSupport::CreateHash(haSHA512);
  TSecret sha2pass;
  {
    TSecret passwordBytes(Utf8Bytes(password));
    // The password is hashed once and the digest serves every block and round.
    sha2pass.Bytes = sha512->ComputeHash(passwordBytes.Bytes);
  }
  const size_t length = static_cast<size_t>(keyLength);
  // The number of 32-byte blocks, rounded up: 48 key bytes need 2.
  const size_t stride = (length + 31) / 32;
  TBytes key(length);
  for (size_t b = 1; b <= stride; ++b) {
    // The first salt of a block is the caller's salt followed by the block number, counted from 1,
    // which makes the blocks differ.
    TBytes countSalt = salt;
    PutBE32(countSalt, static_cast<uint32_t>(b));
    TSecret result(BcryptHash(sha2pass.Bytes, sha512->ComputeHash(countSalt)));
    TSecret out(result.Bytes);
    for (int r = 1; r < rounds; ++r) {
      // Later rounds take the previous result as their salt; out gathers the XOR of all of them.
      result.Bytes = BcryptHash(sha2pass.Bytes, sha512->ComputeHash(result.Bytes));
      for (size_t k = 0; k < out.Bytes.size(); ++k) out.Bytes[k] ^= result.Bytes[k];
    }
    // Blocks are interleaved, not joined: for 48 bytes, block 1 fills positions 0, 2, 4 to 46 and
    // block 2 fills 1, 3, 5 to 47. Since length is at most 32 * stride, k stays below 32.
    for (size_t k = 0; (b - 1) + k * stride < length; ++k) key[(b - 1) + k * stride] = out.Bytes[k];
  }
  return key;
}

// ---------------------------------------------------------------------------
// Encrypted private keys

std::unique_ptr<TSymmetricAlgorithm> TQsPasswordCipher::DecryptPKCS8(std::u16string_view oid,
                                                                     const TBytes& parameters,
                                                                     std::u16string_view password) {
  // Must come before the prefix test: the PBES2 identifier also starts with kPBES1Prefix and would
  // be looked up in the PBES1 table, which has no row for it.
  if (oid == kPBES2) return PBES2Cipher(parameters, password);
  if (StartsWith(oid, kPBES1Prefix)) {
    const TPBES1Row* row = FindRow(kPBES1, oid);
    return row ? PBES1Cipher(*row, parameters, password) : nullptr;
  }
  if (StartsWith(oid, kPKCS12Prefix)) {
    const TPKCS12Row* row = FindRow(kPKCS12, oid);
    return row ? PKCS12Cipher(*row, parameters, password) : nullptr;
  }
  return nullptr;
}

TBytes TQsPasswordCipher::DecryptPrivateKeyInfo(const TBytes& encrypted, std::u16string_view password) {
  TQsASN1Compiler asn;
  if (!asn.Parse(atEncryptedPrivateKeyInfo, encrypted)) return TBytes();
  TQsASN1Node* scheme = asn.FindNode(u"EncryptionAlgorithm");
  const std::unique_ptr<TSymmetricAlgorithm> cipher = DecryptPKCS8(
      scheme->FindNode(u"Algorithm")->AsOID(), scheme->FindNode(u"Parameters")->GetEncodedBytes(), password);
  if (!cipher) return TBytes();
  TBytes data = asn.FindNode(u"EncryptedData")->AsBytes();
  const size_t block = cipher->BlockSize();
  // Decryption works on whole blocks. The test for empty data also guarantees a last byte for the
  // padding check.
  if (data.empty() || data.size() % block != 0) return TBytes();
  cipher->Decryptor().TransformBlock(data, 0, data.size());
  if (block > 1) {
    // PKCS#7 padding: n bytes of value n, 1 <= n <= block.
    const size_t n = data.back();
    // The range is checked before the loop: data holds at least one block here, so n <= block
    // keeps the index from running below 0.
    bool valid = n >= 1 && n <= block;
    for (size_t k = 1; valid && k <= n; ++k) valid = data[data.size() - k] == n;
    if (!valid) {
      WipeBytes(data);
      return TBytes();
    }
    // Shrinking a vector leaves the cut bytes in its storage, so they are cleared first.
    std::fill(data.end() - static_cast<std::ptrdiff_t>(n), data.end(), 0);
    data.resize(data.size() - n);
  }
  return data;
}

TBytes TQsPasswordCipher::EncryptPrivateKeyInfo(const TBytes& plain, std::u16string_view password,
                                                TQsSymmetricAlgorithm cipher, IQsRandom& random) {
  const String oid = TQsAlgorithmSupport::CipherToOID(cipher);
  const size_t block = static_cast<size_t>(TQsAlgorithmSupport::GetCipherBlockSize(cipher));
  TBytes data = plain;
  // Between 1 and block, never 0: with 16-byte blocks, 30 bytes get 2 and 32 get a full 16. The
  // reader can therefore take the last byte as a count in every case.
  const size_t n = block - data.size() % block;
  data.insert(data.end(), n, static_cast<uint8_t>(n));
  TBytes salt(block), iv(block);
  random.RandomBytes(salt);
  random.RandomBytes(iv);
  {
    // Uses the default PRF, HMAC-SHA1, which is why no Prf is set below. The enclosing scope wipes
    // the key before the structure is built.
    TSecret key(PBKDF2(password, salt, TQsAlgorithmSupport::GetCipherKeySize(cipher), kPBES2Iterations));
    // Works in place, so from here on data holds the ciphertext that goes into EncryptedData.
    TQsAlgorithmSupport::CreateCipher(cipher, key.Bytes, iv)->Encryptor().TransformBlock(data, 0, data.size());
  }
  TQsASN1Compiler asn;
  asn.Build(atPBES2EncryptedPrivateKeyInfo);
  asn.FindNode(u"Salt")->SetAsBytes(salt);
  // Has to be the count used for the derivation above, or the reader would derive another key.
  asn.FindNode(u"Iters")->SetAsInt64(kPBES2Iterations);
  asn.FindNode(u"Algo")->SetAsOID(oid);
  asn.FindNode(u"IV")->SetAsBytes(iv);
  asn.FindNode(u"EncryptedData")->SetAsBytes(data);
  return asn.Encode();
}

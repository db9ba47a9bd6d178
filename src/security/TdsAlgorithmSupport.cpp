/*
 * Translates the library's algorithm enumerations into framework objects, sizes, protocol names
 * and object identifiers, and back. Each enumeration handled here has a constant table whose row
 * number is the enumeration's value: RowOf goes from value to row, while ValueOf searches one
 * column and turns the row number back into the value. Most public methods only choose a table, a
 * column and an error code for these two. HMAC creation and sizes take a second step, through the
 * digest named in the HMAC row to the hash table. The tables never change, so no call depends on
 * an earlier one.
 */
#include "security/TdsAlgorithmSupport.h"

#include <array>

#include "security/TdsSSLConsts.h"

namespace {

// Every vocabulary below is one table indexed by the enumeration's value.
template <class E, class Row, size_t N>
const Row& RowOf(const std::array<Row, N>& table, E value, TQsErrorCode code) {
  // The enumerations are unsigned bytes, so one upper bound is enough: with 12 rows, 11 is the
  // last value accepted and 12 raises the caller's code before the table is touched.
  if (static_cast<size_t>(value) >= N) throw EQsError(code);
  return table[value];
}

// Inverse of RowOf. The member pointer picks the column, so the same search serves names and
// object identifiers. The comparison is exact, and when two rows hold equal text the lower value
// wins. E appears only in the result, so the caller must spell it out.
template <class E, class Row, size_t N, class Key>
E ValueOf(const std::array<Row, N>& table, Key Row::*field, std::u16string_view text, TQsErrorCode code) {
  for (size_t i = 0; i < N; ++i)
    if (table[i].*field == text) return static_cast<E>(i);
  throw EQsError(code);
}

// Gives the hash classes creation functions of one signature, so that THashRow can hold them as
// plain pointers.
template <class T>
std::unique_ptr<THashAlgorithm> NewHash() {
  return std::make_unique<T>();
}

// KeySize is in octets and is only reported by GetCipherKeySize; CreateCipher does not compare the
// key with it.
struct TSymmetricRow {
  std::u16string_view Name;
  TSymmetricAlgorithmClass Class;
  TCipherMode Mode;
  int KeySize;
  std::u16string_view OID;  // password-based key encryption's, where it has one
};
// Rows must stay in the order of TQsSymmetricAlgorithm, the CBC half first: saAES128_CTR is 8 and
// must find aes128-ctr in row 8. A row inserted in the middle would silently give later values the
// wrong cipher.
const std::array<TSymmetricRow, 12> kSymmetric{{
    {u"3des-cbc", CipherClass_3DES, cmCBC, 24, u"1.2.840.113549.3.7"},
    {u"blowfish-cbc", CipherClass_Blowfish, cmCBC, 16, u""},
    {u"aes128-cbc", CipherClass_Rijndael, cmCBC, 16, u"2.16.840.1.101.3.4.1.2"},
    {u"aes192-cbc", CipherClass_Rijndael, cmCBC, 24, u"2.16.840.1.101.3.4.1.22"},
    {u"aes256-cbc", CipherClass_Rijndael, cmCBC, 32, u"2.16.840.1.101.3.4.1.42"},
    {u"cast128-cbc", CipherClass_Cast128, cmCBC, 16, u""},
    {u"3des-ctr", CipherClass_3DES, cmCTR, 24, u""},
    {u"blowfish-ctr", CipherClass_Blowfish, cmCTR, 32, u""},
    {u"aes128-ctr", CipherClass_Rijndael, cmCTR, 16, u""},
    {u"aes192-ctr", CipherClass_Rijndael, cmCTR, 24, u""},
    {u"aes256-ctr", CipherClass_Rijndael, cmCTR, 32, u""},
    {u"cast128-ctr", CipherClass_Cast128, cmCTR, 16, u""},
}};

// Indexed by TQsCipherAlgorithm. Values 3 to 5, the three AES sizes, share one class, so the
// object made does not show which size was asked for; that has to come from the key set later.
const std::array<TSymmetricAlgorithmClass, 9> kCipherClasses{
    CipherClass_1DES,     CipherClass_3DES,    CipherClass_Blowfish, CipherClass_Rijndael, CipherClass_Rijndael,
    CipherClass_Rijndael, CipherClass_Cast128, CipherClass_RC2,      CipherClass_RC4,
};

// Create is null where there is no hash to make, so it must be tested before the call, as
// CreateHash and GetHashSize do.
struct THashRow {
  std::u16string_view Name;
  std::u16string_view OID;
  std::unique_ptr<THashAlgorithm> (*Create)();
};
// The order follows TQsHashAlgorithm, not the digest length: SHA512 is value 3, ahead of SHA224 at
// 4.
const std::array<THashRow, 9> kHashes{{
    {u"NONE", u"", nullptr},
    {u"SHA1", u"1.3.14.3.2.26", NewHash<THash_SHA1>},
    {u"SHA256", u"2.16.840.1.101.3.4.2.1", NewHash<THash_SHA2_256>},
    {u"SHA512", u"2.16.840.1.101.3.4.2.3", NewHash<THash_SHA2_512>},
    {u"SHA224", u"2.16.840.1.101.3.4.2.4", NewHash<THash_SHA2_224>},
    {u"SHA384", u"2.16.840.1.101.3.4.2.2", NewHash<THash_SHA2_384>},
    {u"MD5", u"1.2.840.113549.2.5", NewHash<THash_MD5>},
    {u"MD4", u"1.2.840.113549.2.4", NewHash<THash_MD4>},
    {u"MD2", u"1.2.840.113549.2.2", NewHash<THash_MD2>},
}};

// Holds only the digest, so that HMAC creation and size both come from the hash table.
struct THMACRow {
  std::u16string_view Name;
  TQsHashAlgorithm Hash;
};
const std::array<THMACRow, 6> kHMACs{{
    {u"hmac-sha1", haSHA1},
    {u"hmac-sha2-256", haSHA256},
    {u"hmac-sha2-512", haSHA512},
    {u"hmac-sha2-224", haSHA224},
    {u"hmac-sha2-384", haSHA384},
    {u"hmac-md5", haMD5},
}};

// SSHName is the general name of the key type; for EC the full name depends on the curve and is
// built by SSHKeyTypeName. SignatureNames is handed out whole, so the order inside the text is the
// order callers see.
struct TAsymmetricRow {
  std::u16string_view Text;
  std::u16string_view SSHName;
  std::u16string_view SignatureNames;
};
const std::array<TAsymmetricRow, 3> kAsymmetric{{
    {u"DSA", u"ssh-dss", u"ssh-dss"},
    {u"RSA", u"ssh-rsa", u"rsa-sha2-256,rsa-sha2-512,ssh-rsa"},
    {u"EC", u"ecdsa", u"ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256"},
}};

// A row with a single column, because ValueOf needs a member pointer to search by.
struct TNameRow {
  std::u16string_view Name;
};
const std::array<TNameRow, 3> kCompressions{{{u"none"}, {u"zlib"}, {u"zlib@openssh.com"}}};
// The length is written by hand: raising it without adding a row still compiles and gives the last
// value an empty name.
const std::array<TNameRow, 8> kKeyExchanges{{
    {u"diffie-hellman-group1-sha1"},
    {u"diffie-hellman-group14-sha1"},
    {u"diffie-hellman-group-exchange-sha1"},
    {u"diffie-hellman-group-exchange-sha256"},
    {u"ecdh-sha2-nistp256"},
    {u"ecdh-sha2-nistp384"},
    {u"ecdh-sha2-nistp521"},
    {u"curve25519-sha256"},
}};

struct TSignatureRow {
  std::u16string_view OID;
  TQsHashAlgorithm Hash;
  bool Writable;  // SignatureAlgorithmToOID gives it
};
// The ECDSA identifiers work in one direction: SignatureAlgorithmFromOID accepts them, while
// Writable stops SignatureAlgorithmToOID from giving them out.
const std::array<TSignatureRow, 20> kSignatures{{
    {u"", haNone, false},
    {u"1.2.840.113549.1.1.1", haNone, true},
    {u"1.2.840.113549.1.1.10", haNone, true},
    {u"1.2.840.113549.1.1.5", haSHA1, true},
    {u"1.2.840.113549.1.1.11", haSHA256, true},
    {u"1.2.840.113549.1.1.14", haSHA224, true},
    {u"1.2.840.113549.1.1.13", haSHA512, true},
    {u"1.2.840.113549.1.1.12", haSHA384, true},
    {u"1.2.840.113549.1.1.4", haMD5, true},
    {u"1.2.840.113549.1.1.3", haMD4, true},
    {u"1.2.840.113549.1.1.2", haMD2, true},
    {u"1.2.840.10040.4.1", haNone, true},
    {u"1.2.840.10040.4.3", haSHA1, true},
    {u"2.16.840.1.101.3.4.3.2", haSHA256, true},
    {u"2.16.840.1.101.3.4.3.1", haSHA224, true},
    {u"1.2.840.10045.4.1", haNone, false},
    {u"1.2.840.10045.4.3.1", haNone, false},
    {u"1.2.840.10045.4.3.2", haNone, false},
    {u"1.2.840.10045.4.3.3", haNone, false},
    {u"1.2.840.10045.4.3.4", haNone, false},
}};

const TAsymmetricRow& Asymmetric(TQsAsymmetricAlgorithm algorithm) {
  return RowOf(kAsymmetric, algorithm, seInvalidPublicKeyAlgorithm);
}

}  // namespace

// ---- Objects and sizes ----

std::unique_ptr<TSymmetricAlgorithm> TQsAlgorithmSupport::CreateCipher(TQsSymmetricAlgorithm algorithm,
                                                                       const TBytes& key, const TBytes& iv) {
  const TSymmetricRow& row = RowOf(kSymmetric, algorithm, seInvalidCipherAlgorithm);
  std::unique_ptr<TSymmetricAlgorithm> cipher = row.Class.Create();
  // The mode comes from the table and is set before the key and the IV. If a later step throws,
  // the unique_ptr frees the half-prepared cipher.
  cipher->SetMode(row.Mode);
  cipher->SetKey(key);
  cipher->Set_IV(iv);
  return cipher;
}

std::unique_ptr<TSymmetricAlgorithm> TQsAlgorithmSupport::CreateCipherForMode(TQsCipherAlgorithm algorithm,
                                                                              TCipherMode mode) {
  // The caller still has to set a key, and an IV where the mode uses one, before the cipher can
  // work.
  std::unique_ptr<TSymmetricAlgorithm> cipher = RowOf(kCipherClasses, algorithm, seInvalidCipherAlgorithm).Create();
  cipher->SetMode(mode);
  return cipher;
}

std::unique_ptr<THashAlgorithm> TQsAlgorithmSupport::CreateHash(TQsHashAlgorithm algorithm) {
  const THashRow& row = RowOf(kHashes, algorithm, seInvalidHashAlgorithm);
  // haNone has a row, so RowOf lets it through; without this test the next line would call a null
  // pointer.
  if (!row.Create) throw EQsError(seInvalidHashAlgorithm);
  return row.Create();
}

// Two lookups: hmSHA256 is 1, row 1 names haSHA256, and CreateHash makes the object whose
// ownership passes to the THMAC.
std::unique_ptr<THMAC> TQsAlgorithmSupport::CreateHMAC(TQsHMACAlgorithm algorithm, const TBytes& key) {
  return std::make_unique<THMAC>(CreateHash(RowOf(kHMACs, algorithm, seInvalidHashAlgorithm).Hash), key);
}

int TQsAlgorithmSupport::GetCipherKeySize(TQsSymmetricAlgorithm algorithm) {
  return RowOf(kSymmetric, algorithm, seInvalidCipherAlgorithm).KeySize;
}

// Asks a temporary cipher, without key or mode, that is freed at the end of the statement; each
// call therefore costs an object creation.
int TQsAlgorithmSupport::GetCipherBlockSize(TQsSymmetricAlgorithm algorithm) {
  return static_cast<int>(RowOf(kSymmetric, algorithm, seInvalidCipherAlgorithm).Class.Create()->BlockSize());
}

// An out-of-range value still raises, because RowOf runs before the null test. Otherwise a
// temporary hash object gives the size.
int TQsAlgorithmSupport::GetHashSize(TQsHashAlgorithm algorithm) {
  return RowOf(kHashes, algorithm, seInvalidHashAlgorithm).Create ? CreateHash(algorithm)->HashSize() : 0;
}

// An HMAC is as long as its digest, so hmac-sha2-256 gives 32.
int TQsAlgorithmSupport::GetHMACSize(TQsHMACAlgorithm algorithm) {
  return GetHashSize(RowOf(kHMACs, algorithm, seInvalidHashAlgorithm).Hash);
}

// ---- Names ----

String TQsAlgorithmSupport::SymmetricAlgorithmToName(TQsSymmetricAlgorithm algorithm) {
  return String(RowOf(kSymmetric, algorithm, seInvalidCipherAlgorithm).Name);
}
TQsSymmetricAlgorithm TQsAlgorithmSupport::SymmetricAlgorithmFromName(std::u16string_view name) {
  return ValueOf<TQsSymmetricAlgorithm>(kSymmetric, &TSymmetricRow::Name, name, seInvalidCipherAlgorithm);
}

String TQsAlgorithmSupport::HashAlgorithmToName(TQsHashAlgorithm algorithm) {
  return String(RowOf(kHashes, algorithm, seInvalidHashAlgorithm).Name);
}
TQsHashAlgorithm TQsAlgorithmSupport::HashAlgorithmFromName(std::u16string_view name) {
  return ValueOf<TQsHashAlgorithm>(kHashes, &THashRow::Name, name, seInvalidHashAlgorithm);
}

String TQsAlgorithmSupport::HMACAlgorithmToName(TQsHMACAlgorithm algorithm) {
  return String(RowOf(kHMACs, algorithm, seInvalidHashAlgorithm).Name);
}
TQsHMACAlgorithm TQsAlgorithmSupport::HMACAlgorithmFromName(std::u16string_view name) {
  return ValueOf<TQsHMACAlgorithm>(kHMACs, &THMACRow::Name, name, seInvalidHashAlgorithm);
}

String TQsAlgorithmSupport::AsymmetricAlgorithmToText(TQsAsymmetricAlgorithm algorithm) {
  return String(Asymmetric(algorithm).Text);
}
TQsAsymmetricAlgorithm TQsAlgorithmSupport::AsymmetricAlgorithmFromText(std::u16string_view text) {
  return ValueOf<TQsAsymmetricAlgorithm>(kAsymmetric, &TAsymmetricRow::Text, text, seInvalidPublicKeyAlgorithm);
}

String TQsAlgorithmSupport::CompressionAlgorithmToName(TQsCompressionAlgorithm algorithm) {
  return String(RowOf(kCompressions, algorithm, seInvalidCompressionAlgorithm).Name);
}
TQsCompressionAlgorithm TQsAlgorithmSupport::CompressionAlgorithmFromName(std::u16string_view name) {
  return ValueOf<TQsCompressionAlgorithm>(kCompressions, &TNameRow::Name, name, seInvalidCompressionAlgorithm);
}

String TQsAlgorithmSupport::KeyExchangeAlgorithmToName(TQsKeyExchangeAlgorithm algorithm) {
  return String(RowOf(kKeyExchanges, algorithm, seInvalidKeyExchangeAlgorithm).Name);
}
TQsKeyExchangeAlgorithm TQsAlgorithmSupport::KeyExchangeAlgorithmFromName(std::u16string_view name) {
  return ValueOf<TQsKeyExchangeAlgorithm>(kKeyExchanges, &TNameRow::Name, name, seInvalidKeyExchangeAlgorithm);
}

// ---- SSH public-key names ----

String TQsAlgorithmSupport::PublicKeyAlgorithmToSSHName(TQsAsymmetricAlgorithm algorithm) {
  return String(Asymmetric(algorithm).SSHName);
}

// The curve matters only for EC; for DSA and RSA it is not looked at, so its value makes no
// difference.
String TQsAlgorithmSupport::SSHKeyTypeName(TQsAsymmetricAlgorithm algorithm, TQsECName curve) {
  if (algorithm != aaEC) return String(Asymmetric(algorithm).SSHName);
  const std::u16string_view name = TQsCipherSuites::Curve(curve).SSHName;
  if (name.empty()) throw EQsError(seUnknownEllipticCurveId);
  // The curve25519 entry already holds the complete key type name, while the others hold only a
  // suffix: nistp256 becomes ecdsa-sha2-nistp256.
  return curve == curve25519 ? String(name) : u"ecdsa-sha2-" + String(name);
}

String TQsAlgorithmSupport::SignatureAlgorithmNames(TQsAsymmetricAlgorithm algorithm) {
  return String(Asymmetric(algorithm).SignatureNames);
}

// The RSA signature names lead to the same key type because they differ only in digest. The prefix
// test takes both the bare name given by PublicKeyAlgorithmToSSHName and the full names that
// include a curve.
TQsAsymmetricAlgorithm TQsAlgorithmSupport::PublicKeyAlgorithmFromSSHName(std::u16string_view name) {
  if (name == u"ssh-dss") return aaDSA;
  if (name == u"ssh-rsa" || name == u"rsa-sha2-256" || name == u"rsa-sha2-512") return aaRSA;
  if (name == u"curve25519-sha256" || name == u"ssh-ed25519" || name.starts_with(u"ecdsa")) return aaEC;
  throw EQsError(seInvalidPublicKeyAlgorithm);
}

TQsHashAlgorithm TQsAlgorithmSupport::HashForKey(TQsAsymmetricAlgorithm algorithm, TQsECName curve) {
  if (algorithm != aaEC) {
    // Called only for its range check; the row is not used.
    Asymmetric(algorithm);
    return haSHA1;
  }
  if (curve == curve25519) return haNone;
  // Size is in octets, so a 521-bit field held in 66 octets counts as 528 and gets SHA-512. 48
  // octets give 384 and SHA-384; 32 give 256 and SHA-256.
  const int bits = TQsCipherSuites::Curve(curve).Size * 8;
  return bits > 384 ? haSHA512 : bits < 257 ? haSHA256 : haSHA384;
}

TQsHashAlgorithm TQsAlgorithmSupport::HashFromSignatureName(std::u16string_view name) {
  if (name == u"rsa-sha2-256" || name == u"ecdsa-sha2-nistp256") return haSHA256;
  if (name == u"ecdsa-sha2-nistp384") return haSHA384;
  if (name == u"rsa-sha2-512" || name == u"ecdsa-sha2-nistp521") return haSHA512;
  // ssh-rsa and ssh-dss end here together with unknown names, so the result does not prove that
  // the name was recognized.
  return haSHA1;
}

// ---- Object identifiers ----

TQsHashAlgorithm TQsAlgorithmSupport::HashAlgorithmFromOID(std::u16string_view oid) {
  return ValueOf<TQsHashAlgorithm>(kHashes, &THashRow::OID, oid, seUnknownHashAlgorithm);
}

String TQsAlgorithmSupport::HashAlgorithmToOID(TQsHashAlgorithm algorithm) {
  const THashRow& row = RowOf(kHashes, algorithm, seUnknownHashAlgorithm);
  // haNone passes RowOf because it has a row, and is stopped here for want of an identifier.
  if (row.OID.empty()) throw EQsError(seUnknownHashAlgorithm);
  return String(row.OID);
}

TQsSignatureAlgorithm TQsAlgorithmSupport::SignatureAlgorithmFromOID(std::u16string_view oid) {
  return ValueOf<TQsSignatureAlgorithm>(kSignatures, &TSignatureRow::OID, oid, seUnknownSignatureAlgorithm);
}

String TQsAlgorithmSupport::SignatureAlgorithmToOID(TQsSignatureAlgorithm algorithm) {
  const TSignatureRow& row = RowOf(kSignatures, algorithm, seUnknownSignatureAlgorithm);
  if (!row.Writable) throw EQsError(seUnknownSignatureAlgorithm);
  return String(row.OID);
}

// Unlike RowOf this does not throw: a value beyond the table gives haNone, the same answer as a
// row without a digest.
TQsHashAlgorithm TQsAlgorithmSupport::HashOfSignatureAlgorithm(TQsSignatureAlgorithm algorithm) {
  return static_cast<size_t>(algorithm) < kSignatures.size() ? kSignatures[algorithm].Hash : haNone;
}

TQsSymmetricAlgorithm TQsAlgorithmSupport::CipherFromOID(std::u16string_view oid) {
  // Some rows have no identifier, and ValueOf would match empty text to the first of them.
  // Refusing it here keeps a missing identifier from selecting a cipher.
  if (oid.empty()) throw EQsError(seCipherNotSupported);
  return ValueOf<TQsSymmetricAlgorithm>(kSymmetric, &TSymmetricRow::OID, oid, seCipherNotSupported);
}

String TQsAlgorithmSupport::CipherToOID(TQsSymmetricAlgorithm algorithm) {
  const TSymmetricRow& row = RowOf(kSymmetric, algorithm, seCipherNotSupported);
  // A valid cipher without an identifier raises the same error as a value outside the table.
  if (row.OID.empty()) throw EQsError(seCipherNotSupported);
  return String(row.OID);
}

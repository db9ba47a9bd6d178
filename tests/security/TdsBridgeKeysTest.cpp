// Keys against openssl and ssh-keygen: RSA paddings both ways, DSA and ECDSA
// on every curve both ways, ECDH, fingerprints, generated keys checked.
#include <gtest/gtest.h>

#include "KeyTestUtil.h"
#include "security/TdsAlgorithmSupport.h"
#include "security/TdsSSLConsts.h"
#include "../PeerTestUtil.h"

using namespace keytest;

namespace {

// These names go straight into openssl command lines. Values not listed, haNone among them, fall
// back to md5, so a new hash in a test table needs its own case here.
const char* DigestName(TQsHashAlgorithm h) {
  switch (h) {
    case haSHA1: return "sha1";
    case haSHA224: return "sha224";
    case haSHA256: return "sha256";
    case haSHA384: return "sha384";
    case haSHA512: return "sha512";
    default: return "md5";
  }
}

// One RSA key of openssl for the padding tests.
class TRSAKeyTest : public ::testing::Test {
 protected:
  // The key is generated once for the whole suite because RSA generation is slow. The tests share
  // it and change its padding parameters, so a test that does so has to put the defaults back
  // before it ends.
  static void SetUpTestSuite() {
    dir = new sectest::TempDir;
    key = OpenSSLKey(*dir, "rsa.pem", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048", aaRSA).release();
    WriteText(*dir / "msg", "the message to sign or to hide");
  }
  static void TearDownTestSuite() {
    delete key;
    delete dir;
  }
  std::string Path(const std::string& name) const { return (*dir / name).string(); }
  static sectest::TempDir* dir;
  static TQsAsymmetricKey* key;
};
sectest::TempDir* TRSAKeyTest::dir;
TQsAsymmetricKey* TRSAKeyTest::key;

struct TEncCase {
  TQsPaddingMode Padding;
  TQsHashAlgorithm Oaep, Mgf;
  const char* Options;
};

TEST_F(TRSAKeyTest, EncryptionBothWaysWithOpenSSL) {
  // The rows with different label and mask hashes, such as SHA-384 with SHA-1, catch code that
  // uses one of the two for both.
  const TEncCase cases[] = {
      {pmPKCS1Encryption, haSHA1, haSHA1, "-pkeyopt rsa_padding_mode:pkcs1"},
      {pmOAEP, haSHA1, haSHA1, "-pkeyopt rsa_padding_mode:oaep"},
      {pmOAEP, haSHA256, haSHA256, "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256"},
      {pmOAEP, haSHA384, haSHA1, "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha384 -pkeyopt rsa_mgf1_md:sha1"},
      {pmOAEP, haSHA512, haSHA256, "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha512 -pkeyopt rsa_mgf1_md:sha256"},
  };
  const TBytes message = Bytes("the message to sign or to hide");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Options);
    key->OAEPParameters().SetHashAlgorithm(c.Oaep);
    key->OAEPParameters().MGFHashAlgorithm = c.Mgf;
    sectest::WriteFile(*dir / "ours.bin", key->Encrypt(message, c.Padding));
    EXPECT_EQ(Must("openssl pkeyutl -decrypt -inkey " + Path("rsa.pem") + " " + c.Options + " -in " + Path("ours.bin")),
              "the message to sign or to hide");
    Must("openssl pkeyutl -encrypt -inkey " + Path("rsa.pem") + " " + c.Options + " -in " + Path("msg") + " -out " +
         Path("theirs.bin"));
    EXPECT_EQ(key->Decrypt(sectest::ReadFile(*dir / "theirs.bin"), c.Padding), message);
  }
  key->SetOAEPParameters(TQsRSAOAEPParameters());
}

TEST_F(TRSAKeyTest, EncryptionLimitsAndCorruptBlocks) {
  // 2048 bits: PKCS #1 v1.5 takes k - 11 bytes, OAEP/SHA-1 k - 42.
  EXPECT_NO_THROW(key->Encrypt(TBytes(245, 1), pmPKCS1Encryption));
  // With k = 256 the limits are 256 - 11 = 245 and 256 - 42 = 214, where 42 is two 20-byte SHA-1
  // digests plus 2. Each limit is tried at the last length that fits and one byte beyond.
  EXPECT_EQ(CodeOf([] { key->Encrypt(TBytes(246, 1), pmPKCS1Encryption); }), seErrorEncryptingData);
  EXPECT_NO_THROW(key->Encrypt(TBytes(214, 1), pmOAEP));
  EXPECT_EQ(CodeOf([] { key->Encrypt(TBytes(215, 1), pmOAEP); }), seErrorEncryptingData);
  EXPECT_EQ(CodeOf([] { key->Decrypt(TBytes(255, 1), pmPKCS1Encryption); }), seErrorEncryptingData);
  EXPECT_EQ(CodeOf([] { key->Encrypt(TBytes(1, 1), pmPSS); }), seImproperPaddingMode);
  // A raw block without the zero separator, and one under another OAEP label hash.
  TBytes raw(256, 0x5A);
  // The leading zero keeps the number below the modulus, and 00 02 is the start of an encryption
  // block. The 0x5A filling has no zero byte, so the search for the end of the padding finds
  // nothing.
  raw[0] = 0;
  raw[1] = 2;
  const TBytes noSeparator = key->Encrypt(raw, pmNone);
  EXPECT_EQ(CodeOf([&] { key->Decrypt(noSeparator, pmPKCS1Encryption); }), seIPCorruptData);
  key->OAEPParameters().SetHashAlgorithm(haSHA256);
  const TBytes other = key->Encrypt(Bytes("x"), pmOAEP);
  // Back to SHA-1 before decrypting, so the digest of the label in the block no longer matches.
  // This is also the default that later tests on the shared key expect.
  key->OAEPParameters().SetHashAlgorithm(haSHA1);
  EXPECT_EQ(CodeOf([&] { key->Decrypt(other, pmOAEP); }), seIPCorruptData);
}

TEST_F(TRSAKeyTest, SignaturesBothWaysWithOpenSSL) {
  struct TSigCase {
    TQsPaddingMode Padding;
    TQsHashAlgorithm Hash;
    int Salt;
  } cases[] = {{pmPKCS1Signature, haSHA1, 0},   {pmPKCS1Signature, haSHA256, 0}, {pmPKCS1Signature, haSHA384, 0},
               {pmPKCS1Signature, haSHA512, 0}, {pmPKCS1Signature, haSHA224, 0}, {pmPKCS1Signature, haMD5, 0},
               {pmPSS, haSHA256, 32},           {pmPSS, haSHA256, 0},            {pmPSS, haSHA1, 20},
               {pmPSS, haSHA512, 64},           {pmPSS, haSHA384, 10}};
  const TBytes message = Bytes("the message to sign or to hide");
  for (const auto& c : cases) {
    const std::string md = DigestName(c.Hash);
    std::string opts = " -digest " + md;
    if (c.Padding == pmPSS)
      opts += " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:" + std::to_string(c.Salt) +
              " -pkeyopt rsa_mgf1_md:" + md;
    SCOPED_TRACE(opts);
    key->PSSParameters().SaltLength = c.Salt;
    key->PSSParameters().MGFHashAlgorithm = c.Hash;
    const TBytes sig = key->Sign(message, c.Hash, c.Padding);
    ASSERT_EQ(sig.size(), 256u);
    sectest::WriteFile(*dir / "sig", sig);
    Must("openssl pkeyutl -verify -rawin -inkey " + Path("rsa.pem") + opts + " -in " + Path("msg") + " -sigfile " +
         Path("sig"));
    Must("openssl pkeyutl -sign -rawin -inkey " + Path("rsa.pem") + opts + " -in " + Path("msg") + " -out " +
         Path("theirs"));
    EXPECT_TRUE(key->VerifySign(message, sectest::ReadFile(*dir / "theirs"), c.Hash, c.Padding));
    // A signature that does not match is an answer, not an error: VerifySign returns false without
    // throwing.
    EXPECT_FALSE(key->VerifySign(Bytes("another message"), sig, c.Hash, c.Padding));
  }
  key->SetPSSParameters(TQsRSAPSSParameters());
}

// A key whose PSS parameters were never set signs as openssl's defaults do (MGF1 of the
// signature's hash, a salt of its length) and reads the salt length from the signature.
TEST_F(TRSAKeyTest, PSSDefaultsMatchOpenSSL) {
  const TBytes message = Bytes("the message to sign or to hide");
  for (TQsHashAlgorithm hash : {haSHA256, haSHA384, haSHA512}) {
    const std::string md = DigestName(hash);
    SCOPED_TRACE(md);
    // The shared key will not do here, because other tests have assigned its PSS parameters; a
    // fresh import has them untouched.
    TQsAsymmetricKey fresh;
    fresh.ImportFrom(Utf8ToString(Path("rsa.pem")), u"");
    sectest::WriteFile(*dir / "sig", fresh.Sign(message, hash, pmPSS));
    Must("openssl pkeyutl -verify -rawin -inkey " + Path("rsa.pem") + " -digest " + md +
         " -pkeyopt rsa_padding_mode:pss -in " + Path("msg") + " -sigfile " + Path("sig"));
    // The check above leaves the salt length to openssl. This one fixes it at the digest length,
    // so a salt of another size would fail.
    Must("openssl dgst -" + md + " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest -prverify " +
         Path("rsa.pem") + " -signature " + Path("sig") + " " + Path("msg"));
    // openssl's own defaults (a salt as long as the key allows) and a digest-long salt.
    for (const char* salt : {"", " -sigopt rsa_pss_saltlen:digest"}) {
      Must("openssl dgst -" + md + " -sigopt rsa_padding_mode:pss" + salt + " -sign " + Path("rsa.pem") + " -out " +
           Path("theirs") + " " + Path("msg"));
      EXPECT_TRUE(fresh.VerifySign(message, sectest::ReadFile(*dir / "theirs"), hash, pmPSS)) << salt;
    }
    EXPECT_FALSE(fresh.VerifySign(Bytes("another message"), sectest::ReadFile(*dir / "theirs"), hash, pmPSS));
  }
}

TEST_F(TRSAKeyTest, PublicKeyFromModulusAndExponent) {
  TQsAsymmetricKey pub;
  // The fields are d, p, q, q^-1 mod p, d mod p-1, d mod q-1, e and n. Leaving the first six empty
  // makes a public key.
  TQsKeyAccess::SetRSAKeyData(pub, {{}, {}, {}, {}, {}, {}, key->RSAData().PubExp, key->RSAData().PubMod});
  // A public key equals the private key it belongs to, in both directions, so Equals goes by the
  // public values.
  EXPECT_TRUE(pub.Equals(key));
  EXPECT_TRUE(key->Equals(&pub));
  EXPECT_FALSE(pub.IsPrivate());
  EXPECT_EQ(key->Decrypt(pub.Encrypt(Bytes("abc"), pmOAEP), pmOAEP), Bytes("abc"));
  EXPECT_TRUE(pub.VerifySign(Bytes("m"), key->Sign(Bytes("m"), haSHA256, pmPKCS1Signature), haSHA256, pmPKCS1Signature));
  EXPECT_EQ(CodeOf([&] { pub.Decrypt(TBytes(256), pmOAEP); }), seCannotDecryptData);
  EXPECT_EQ(CodeOf([&] { pub.SignHash(TBytes(32), haSHA256, pmPSS); }), seCannotSignData);
  // A block after the public operation that starts 0x00 0x02 is malformed.
  TBytes block(256, 0x33);
  block[0] = 0;
  block[1] = 2;
  // The raw private operation makes a value that the public operation turns back into this block,
  // since (block^d)^e = block mod n. A signature block should start 00 01, so the padding check
  // fails with an error instead of returning false.
  const TBytes fake = key->Decrypt(block, pmNone);  // block^d
  EXPECT_EQ(CodeOf([&] { pub.VerifyHashSign(TBytes(32), fake, haSHA256, pmPKCS1Signature); }), seIPCorruptData);
}

// A 2049-bit modulus: the PSS block is one byte shorter than the modulus.
TEST_F(TRSAKeyTest, PSSWithModulusOfOneBitOverBytes) {
  // openssl rounds key sizes to bytes: the key is made here from two primes.
  auto odd = std::make_unique<TQsAsymmetricKey>();
  // Two 1025-bit primes multiply to 2049 or 2050 bits, so the loop repeats until the modulus has
  // exactly 2049. It also needs e prime to phi, or the inverse for d would not exist.
  for (;;) {
    const TBigInteger p = TBigInteger::GenPseudoPrime(1025, 64, nullptr), q = TBigInteger::GenPseudoPrime(1025, 64, nullptr);
    const TBigInteger n = p.Mul(q), phi = p.Minus(1).Mul(q.Minus(1)), e(65537);
    if (n.BitCount() != 2049 || e.gcd(phi) != 1) continue;
    const TBigInteger d = e.ModInverse(phi);
    TQsKeyAccess::SetRSAKeyData(*odd, {d, p, q, q.ModInverse(p), d.Mod_(p.Minus(1)), d.Mod_(q.Minus(1)), e, n});
    break;
  }
  WriteText(*dir / "rsa2049.pem", KeyToPEM(*odd));
  odd->PSSParameters().MGFHashAlgorithm = haSHA256;
  odd->PSSParameters().SaltLength = 32;
  const TBytes message = Bytes("the message to sign or to hide");
  // 2049 bits take 257 bytes, while PSS encodes into 2049 - 1 = 2048 bits, which is 256 bytes.
  // Code that takes the block length from the modulus length fails here and passes with the
  // 2048-bit key.
  sectest::WriteFile(*dir / "sig", odd->Sign(message, haSHA256, pmPSS));
  const std::string opts = " -digest sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32";
  Must("openssl pkeyutl -verify -rawin -inkey " + Path("rsa2049.pem") + opts + " -in " + Path("msg") + " -sigfile " +
       Path("sig"));
  Must("openssl pkeyutl -sign -rawin -inkey " + Path("rsa2049.pem") + opts + " -in " + Path("msg") + " -out " +
       Path("theirs"));
  EXPECT_TRUE(odd->VerifySign(message, sectest::ReadFile(*dir / "theirs"), haSHA256, pmPSS));
}

TEST_F(TRSAKeyTest, CompleteRSAKeyDataSwapsOrRefuses) {
  const TQsRSAKeyData& d = key->RSAData();
  TQsAsymmetricKey swapped;
  // The primes and their exponents change places, but the coefficient stays q^-1 mod p of the
  // original pair. It therefore fits the primes only in the other order, and completing the data
  // must swap them back, which the check of P confirms.
  TQsKeyAccess::SetRSAKeyData(swapped, {d.D, d.Q, d.P, d.Q->ModInverse(*d.P), d.DQ, d.DP, d.PubExp, d.PubMod});
  TQsKeyAccess::CompleteRSAKeyData(swapped);
  EXPECT_EQ(*swapped.RSAData().P, *d.P);
  EXPECT_TRUE(swapped.Equals(key));
  TQsAsymmetricKey broken;
  // 12345 is the coefficient of neither order of the primes, so there is nothing to swap into
  // place and the key is refused.
  TQsKeyAccess::SetRSAKeyData(broken, {d.D, d.P, d.Q, TBigInteger(12345), d.DP, d.DQ, d.PubExp, d.PubMod});
  EXPECT_EQ(CodeOf([&] { TQsKeyAccess::CompleteRSAKeyData(broken); }), seBrokenKey);
}

// Signing with every Weierstrass curve and DSA, checked by openssl dgst, and back.
TEST(TECKeyTest, SignaturesOnEveryCurveBothWays) {
  // Name differs from the enumerator where openssl uses the X9.62 name, as in prime256v1 for
  // secp256r1. The hashes are mixed so that digests are both longer and shorter than the order:
  // SHA-256 is cut on secp160r2, SHA-512 fits whole on secp521r1.
  struct TCurveCase {
    TQsECName Curve;
    const char* Name;
    TQsHashAlgorithm Hash;
  } cases[] = {{secp160r1, "secp160r1", haSHA1},     {secp160r2, "secp160r2", haSHA256},
               {secp160k1, "secp160k1", haSHA1},     {secp192r1, "prime192v1", haSHA256},
               {secp192k1, "secp192k1", haSHA224},   {secp224r1, "secp224r1", haSHA224},
               {secp224k1, "secp224k1", haSHA256},   {secp256r1, "prime256v1", haSHA512},
               {secp256k1, "secp256k1", haSHA256},   {secp384r1, "secp384r1", haSHA384},
               {secp521r1, "secp521r1", haSHA512},   {sect163r1, "sect163r1", haSHA256},
               {sect163r2, "sect163r2", haSHA1},     {sect163k1, "sect163k1", haSHA256},
               {sect193r1, "sect193r1", haSHA256},   {sect193r2, "sect193r2", haSHA224},
               {sect233r1, "sect233r1", haSHA256},   {sect233k1, "sect233k1", haSHA256},
               {sect239k1, "sect239k1", haSHA256},   {sect283r1, "sect283r1", haSHA384},
               {sect283k1, "sect283k1", haSHA256},   {sect409r1, "sect409r1", haSHA512},
               {sect409k1, "sect409k1", haSHA384},   {sect571r1, "sect571r1", haSHA512},
               {sect571k1, "sect571k1", haSHA512}};
  sectest::TempDir dir;
  WriteText(dir / "msg", "a message for every curve");
  const TBytes message = Bytes("a message for every curve");
  const auto path = [&](const std::string& n) { return (dir / n).string(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string md = std::string(" -") + DigestName(c.Hash);
    // Theirs, verified by us.
    auto theirs = OpenSSLKey(dir, "ec.pem", std::string("openssl ecparam -genkey -noout -name ") + c.Name, aaEC);
    ASSERT_TRUE(theirs->Ready());
    Must("openssl dgst" + md + " -sign " + path("ec.pem") + " -out " + path("sig") + " " + path("msg"));
    EXPECT_TRUE(theirs->VerifySign(message, sectest::ReadFile(dir / "sig"), c.Hash, pmNone));
    EXPECT_FALSE(theirs->VerifySign(Bytes("a message for any curve"), sectest::ReadFile(dir / "sig"), c.Hash, pmNone));
    // Ours, verified by openssl, and our key checked by openssl.
    TQsAsymmetricKey ours;
    ours.GenerateECKeyPair(c.Curve);
    EXPECT_EQ(ours.KeySize(), theirs->KeySize());
    WriteText(dir / "ours.pem", KeyToPEM(ours));
    Must("openssl pkey -check -noout -in " + path("ours.pem"));
    sectest::WriteFile(dir / "oursig", ours.Sign(message, c.Hash, pmNone));
    Must("openssl dgst" + md + " -prverify " + path("ours.pem") + " -signature " + path("oursig") + " " + path("msg"));
    // The same key through both libraries: ECDH agrees.
    Must("openssl pkey -in " + path("ec.pem") + " -pubout -out " + path("ecpub.pem"));
    Must("openssl pkey -in " + path("ours.pem") + " -pubout -out " + path("ourspub.pem"));
    // openssl multiplies our public point by its private value, while ScalarMultiply below does
    // the reverse with the other halves. Both give the point a*b*G, and its x coordinate is the
    // shared secret.
    Must("openssl pkeyutl -derive -inkey " + path("ec.pem") + " -peerkey " + path("ourspub.pem") + " -out " +
         path("shared"));
    auto product = ours.ECData().Curve->ScalarMultiply(theirs->ECData().PublicPoint.get(), *ours.ECData().PrivateValue);
    // X is read without dividing by Z, so this holds only while ScalarMultiply returns its result
    // with an affine X.
    const auto& x = *static_cast<const TQsProjectivePoint&>(*product).X;
    EXPECT_EQ(Hex(ours.ECData().Curve->FieldElementBytes(x)), Hex(sectest::ReadFile(dir / "shared")));
  }
}

TEST(TECKeyTest, KeySizesAndEncoding) {
  TQsAsymmetricKey k;
  // An uncompressed point is one tag byte and two coordinates of whole bytes: 163 bits round up to
  // 21 bytes, so 1 + 2 * 21 = 43, and 521 bits to 66, so 133. curve25519 points are a bare 32
  // bytes.
  for (auto [curve, bits, encoded] : {std::tuple{sect163k1, 163, 43u}, {secp384r1, 384, 97u}, {secp521r1, 521, 133u},
                                      {sect571r1, 571, 145u}, {curve25519, 256, 32u}}) {
    k.GenerateECKeyPair(curve);
    EXPECT_EQ(k.KeySize(), bits);
    EXPECT_EQ(k.ECData().Curve->EncodePoint(k.ECData().PublicPoint.get()).size(), encoded);
  }
  auto p256 = TQsCurve::CreateNamed(secp256r1);
  auto& w = static_cast<TQsWeierstrassCurve&>(*p256);
  const TBytes g = w.EncodePoint(&w.G);
  EXPECT_TRUE(w.DecodePoint(g, 0, g.size())->Equals(&w.G));
  TBytes off = g;
  // Changing the last bit of y leaves a point off the curve, which decoding has to notice by
  // checking the equation.
  off.back() ^= 1;
  EXPECT_EQ(CodeOf([&] { w.DecodePoint(off, 0, off.size()); }), seWrongECPointFormat);
  // 33 bytes with a leading 2 are the length and tag of a compressed P-256 point, a form that
  // DecodePoint refuses.
  TBytes compressed(g.begin(), g.begin() + 33);
  compressed[0] = 2;
  EXPECT_EQ(CodeOf([&] { w.DecodePoint(compressed, 0, compressed.size()); }), seWrongECPointFormat);
  EXPECT_EQ(CodeOf([&] { w.DecodePoint(g, 10, g.size()); }), seWrongECPointFormat);
  auto inf = w.DecodePoint(TBytes{0}, 0, 1);
  EXPECT_EQ(w.EncodePoint(inf.get()), TBytes{0});
  // N * G is the point at infinity. ScalarMultiply raises an error for it, although DecodePoint
  // can return that point.
  EXPECT_EQ(CodeOf([&] { w.ScalarMultiply(&w.G, TBigInteger(*w.N)); }), sePointInfinitive);
  EXPECT_TRUE(w.ScalarMultiply(&w.G, TBigInteger(1))->Equals(&w.G));
  EXPECT_TRUE(p256->Equals(TQsCurve::CreateNamed(secp256r1).get()));
  EXPECT_FALSE(p256->Equals(TQsCurve::CreateNamed(secp256k1).get()));
}

// Digest longer than the order: the leftmost bits count (SEC 1), as openssl takes them.
TEST(TECKeyTest, SignatureRangeAndInfinity) {
  TQsAsymmetricKey k;
  k.GenerateECKeyPair(secp256r1);
  auto& w = static_cast<const TQsWeierstrassCurve&>(*k.ECData().Curve);
  const TBytes digest(32, 0x42);
  auto der = [](const TBigInteger& r, const TBigInteger& s) { return Tlv(0x30, Cat({Int(r), Int(s)})); };
  // r and s must lie in 1 to N - 1. Values outside that range make the signature false, while
  // bytes that are not DER raise an error.
  EXPECT_FALSE(k.VerifyHashSign(digest, der(0, 1), haNone, pmNone));
  EXPECT_FALSE(k.VerifyHashSign(digest, der(*w.N, 1), haNone, pmNone));
  EXPECT_FALSE(k.VerifyHashSign(digest, der(1, *w.N), haNone, pmNone));
  EXPECT_EQ(CodeOf([&] { k.VerifyHashSign(digest, Bytes("not der"), haNone, pmNone); }), seWrongDataFormat);
  // u1*G + u2*Q at infinity: Q = G, e = N - r gives u1 + u2 = 0 (mod N): false, no error.
  TQsAsymmetricKey gKey;
  TQsECKeyData data;
  data.CurveName = secp256r1;
  data.Curve = TQsCurve::CreateNamed(secp256r1);
  data.PublicPoint = w.G.Clone();
  TQsKeyAccess::SetECKeyData(gKey, std::move(data));
  const TBigInteger r(5);
  // With r = 5, s = 7 and e = N - 5, u1 = e / s and u2 = r / s add up to N / 7, which is 0 mod N.
  // As Q is G, the sum is the point at infinity whatever s is, and it has no x coordinate to
  // compare with r.
  const TBytes e = w.N->Minus(r).GetBytes(32);
  EXPECT_FALSE(gKey.VerifyHashSign(e, der(r, 7), haNone, pmNone));
}

TEST(TDSAKeyTest, SignaturesBothWaysAndRangeChecks) {
  sectest::TempDir dir;
  WriteText(dir / "msg", "a message for dsa");
  const TBytes message = Bytes("a message for dsa");
  const auto path = [&](const std::string& n) { return (dir / n).string(); };
  auto theirs = OpenSSLKey(dir, "dsa.pem",
                           "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -pkeyopt dsa_paramgen_q_bits:256 -out " +
                               path("params.pem") + " && openssl genpkey -paramfile " + path("params.pem"),
                           aaDSA);
  ASSERT_EQ(theirs->DSAData().Q->BitCount(), 256);
  // openssl signs DER r, s; ours is r || s: convert through our ECDSA-style DER reader.
  for (auto hash : {haSHA256, haSHA512, haSHA1}) {
    SCOPED_TRACE(DigestName(hash));
    const std::string md = std::string(" -") + DigestName(hash);
    Must("openssl dgst" + md + " -sign " + path("dsa.pem") + " -out " + path("sig") + " " + path("msg"));
    auto rs = Elements(Content(sectest::ReadFile(dir / "sig")));
    // Each half is as wide as the digest but at least the 32 bytes of Q: 32 for SHA-256, 64 for
    // SHA-512, and max(20, 32) = 32 for SHA-1.
    const size_t half = std::max<size_t>(TQsAlgorithmSupport::GetHashSize(hash), 32);
    TBytes raw = TBigInteger(rs[0].second).GetBytes(half), s = TBigInteger(rs[1].second).GetBytes(half);
    raw.insert(raw.end(), s.begin(), s.end());
    EXPECT_TRUE(theirs->VerifySign(message, raw, hash, pmNone));
    const TBytes ours = theirs->Sign(message, hash, pmNone);
    // Signing twice must give different results, since each DSA signature needs a fresh random
    // nonce; repeating one for different messages under the same key gives away the private value.
    EXPECT_NE(ours, theirs->Sign(message, hash, pmNone));
    const size_t h = ours.size() / 2;
    sectest::WriteFile(dir / "oursig", Tlv(0x30, Cat({Int(TBigInteger(ours, 0, h)), Int(TBigInteger(ours, h, h))})));
    Must("openssl dgst" + md + " -prverify " + path("dsa.pem") + " -signature " + path("oursig") + " " + path("msg"));
  }
  // r = 1, s = 0 and r, s = Q verify nothing.
  TBytes forged(64, 0);
  forged[31] = 1;
  EXPECT_FALSE(theirs->VerifySign(message, forged, haSHA256, pmNone));
  TBytes atQ = theirs->DSAData().Q->GetBytes(32);
  atQ.insert(atQ.end(), atQ.begin(), atQ.end());
  EXPECT_FALSE(theirs->VerifySign(message, atQ, haSHA256, pmNone));
}

TEST(TKeyGenerationTest, GeneratedKeysPassOpenSSLCheck) {
  sectest::TempDir dir;
  struct TGenCase {
    TQsAsymmetricAlgorithm Algorithm;
    int Bits;
  } cases[] = {{aaRSA, 1024}, {aaRSA, 2048}, {aaDSA, 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Bits);
    TQsAsymmetricKey key;
    key.GenerateKeyPair(c.Algorithm, c.Bits);
    EXPECT_EQ(key.KeySize(), c.Bits);
    WriteText(dir / "gen.pem", KeyToPEM(key));
    Must("openssl pkey -check -noout -in " + (dir / "gen.pem").string());
    if (c.Algorithm == aaDSA) {
      const TQsDSAKeyData& d = key.DSAData();
      // A 1024-bit P goes with a 160-bit Q. P = 1 mod 2Q, checked next, means that Q divides P - 1
      // and that P is odd.
      EXPECT_EQ(d.Q->BitCount(), 160);
      EXPECT_EQ(d.P->Mod_(d.Q->Mul(2)), 1);
      EXPECT_TRUE(*d.X > 1 && *d.X < d.Q->Minus(1));
    }
    EXPECT_TRUE(key.VerifySign(Bytes("m"), key.Sign(Bytes("m"), haSHA256, c.Algorithm == aaRSA ? pmPSS : pmNone),
                               haSHA256, c.Algorithm == aaRSA ? pmPSS : pmNone));
  }
  TQsAsymmetricKey k;
  // 1000 is a whole number of bytes and still refused, so being divisible by 8 is not enough.
  EXPECT_EQ(CodeOf([&] { k.GenerateKeyPair(aaRSA, 1000); }), seBitCountMultiple);
  EXPECT_EQ(CodeOf([&] { k.GenerateKeyPair(aaEC, 256); }), seUseGenerateECMethod);
}

TEST(TKeyFingerprintTest, MatchesSshKeygen) {
  if (!sectest::HaveTool("ssh-keygen")) KVOR_PEER_MISSING() << "ssh-keygen missing";
  sectest::TempDir dir;
  const std::string gens[] = {"openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024",
                              "openssl ecparam -genkey -noout -name prime256v1",
                              "openssl ecparam -genkey -noout -name secp521r1"};
  const TQsAsymmetricAlgorithm algs[] = {aaRSA, aaEC, aaEC};
  for (int i = 0; i < 3; ++i) {
    auto key = OpenSSLKey(dir, "k" + std::to_string(i) + ".pem", gens[i], algs[i]);
    const std::string pem = (dir / ("k" + std::to_string(i) + ".pem")).string();
    // ssh-keygen refuses a private key file that others can read.
    Must("chmod 600 " + pem);
    const std::string md5 = Must("ssh-keygen -l -E md5 -f " + pem);
    EXPECT_NE(md5.find("MD5:" + StringToUtf8(key->GetFingerprintText(haMD5))), std::string::npos) << md5;
    const std::string sha = Must("ssh-keygen -l -E sha256 -f " + pem);
    // ssh-keygen prints the digest without base64 padding. 32 bytes encode to 44 characters of
    // which the last is =, so 43 remain to compare.
    std::string b64 = StringToUtf8(TBase64::EncodeToString(key->GetFingerprint(haSHA256)));
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    EXPECT_NE(sha.find("SHA256:" + b64), std::string::npos) << sha;
  }
  TQsAsymmetricKey ed;
  ed.GenerateECKeyPair(curve25519);
  // 16 bytes as two hex digits each with a colon between them: 32 + 15 = 47.
  EXPECT_EQ(ed.GetFingerprintText(haMD5).size(), 47u);
  EXPECT_EQ(CodeOf([&] { ed.GetFingerprint(haNone); }), seInvalidHashAlgorithm);
}

TEST(TKeyCopyTest, AssignEqualsAndClasses) {
  TQsAsymmetricKey ec, copy;
  ec.GenerateECKeyPair(sect233k1);
  copy.Assign(&ec);
  EXPECT_TRUE(copy.Equals(&ec));
  // The copy needs its own curve object; with a shared one, a change such as SetKind on one key
  // would reach the other.
  EXPECT_NE(copy.ECData().Curve.get(), ec.ECData().Curve.get());
  TQsAsymmetricKey other;
  other.GenerateECKeyPair(sect233k1);
  EXPECT_FALSE(other.Equals(&ec));
  TQsAsymmetricKey notReady;
  EXPECT_EQ(CodeOf([&] { notReady.Sign(Bytes("m"), haSHA256, pmNone); }), seStorageNoSet);
  EXPECT_EQ(CodeOf([&] { ec.Encrypt(Bytes("m"), pmOAEP); }), seECCannotEncrypt);
}

// RFC 8032 test 1 and RFC 7748 6.1 through the key's curve object.
TEST(TCurve25519KeyTest, RFCVectorsThroughTheCurve) {
  TQs25519Curve curve;
  // SetKind comes before DerivePublicPoint because the kind decides how the seed becomes a public
  // point. The second curve object below is left at its default kind, which matches the X25519
  // vector.
  curve.SetKind(ckEd25519);
  const T32BytesField seed(HexToBytes(u"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  auto pub = curve.DerivePublicPoint(seed);
  EXPECT_EQ(Hex(curve.EncodePoint(pub.get())), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const TBytes sig = curve.Sign(TBytes(), seed, pub.get());
  EXPECT_EQ(Hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(curve.Verify(TBytes(), sig, pub.get()));
  EXPECT_FALSE(curve.Verify(TBytes{0}, sig, pub.get()));
  TQs25519Curve x;
  const T32BytesField alice(HexToBytes(u"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  EXPECT_EQ(Hex(x.EncodePoint(x.DerivePublicPoint(alice).get())),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(CodeOf([&] { x.DecodePoint(TBytes(33), 0, 33); }), seWrongECPointFormat);
  // Multiplying the zero u coordinate gives zero again. The curve returns it as an ordinary
  // result, without raising an error.
  auto zero = x.DecodePoint(TBytes(32), 0, 32);
  EXPECT_EQ(x.EncodePoint(x.ScalarMultiply(zero.get(), alice).get()), TBytes(32));
  // A field built from 31 bytes comes out as 32 zero bytes; the short input is neither padded nor
  // met with an exception.
  EXPECT_EQ(T32BytesField(TBytes(31, 7)).GetBytes(), TBytes(32));
}

TEST(TCurve25519KeyTest, KeysWithOpenSSL) {
  sectest::TempDir dir;
  const auto path = [&](const std::string& n) { return (dir / n).string(); };
  WriteText(dir / "msg", "an ed25519 message");
  TQsAsymmetricKey ed;
  ed.GenerateECKeyPair(curve25519);
  auto& curve = const_cast<TQs25519Curve&>(static_cast<const TQs25519Curve&>(*ed.ECData().Curve));
  // A generated curve25519 key has the default kind, so its public point is not the one Ed25519
  // derives from the same 32 bytes. The lines below keep the private value and derive the point
  // again under the new kind; without that the check by openssl would fail.
  curve.SetKind(ckEd25519);
  TQsECKeyData d;
  d.CurveName = curve25519;
  d.Curve = curve.Clone();
  const auto& privateValue = ed.ECData().PrivateValue;
  ASSERT_TRUE(privateValue.has_value());
  d.PrivateValue = privateValue;
  d.PublicPoint = curve.DerivePublicPoint(std::get<T32BytesField>(*privateValue));
  TQsKeyAccess::SetECKeyData(ed, std::move(d));
  WriteText(dir / "ed.pem", KeyToPEM(ed));
  Must("openssl pkey -check -noout -in " + path("ed.pem"));
  // haNone because Ed25519 takes the whole message and hashes it internally; -rawin hands openssl
  // the same unhashed message.
  sectest::WriteFile(dir / "sig", ed.Sign(Bytes("an ed25519 message"), haNone, pmNone));
  Must("openssl pkeyutl -verify -rawin -inkey " + path("ed.pem") + " -in " + path("msg") + " -sigfile " + path("sig"));
  TQsAsymmetricKey copy;
  copy.Assign(&ed);
  // Both kinds share the name curve25519, so Assign has to carry the kind along or the copy would
  // treat the key as X25519.
  EXPECT_EQ(static_cast<const TQs25519Curve&>(*copy.ECData().Curve).Kind(), ckEd25519);
  // X25519 against openssl derive.
  TQsAsymmetricKey a, b;
  a.GenerateECKeyPair(curve25519);
  b.GenerateECKeyPair(curve25519);
  WriteText(dir / "a.pem", KeyToPEM(a));
  WriteText(dir / "b.pem", KeyToPEM(b));
  Must("openssl pkey -in " + path("b.pem") + " -pubout -out " + path("bpub.pem"));
  Must("openssl pkeyutl -derive -inkey " + path("a.pem") + " -peerkey " + path("bpub.pem") + " -out " + path("s"));
  // For X25519 the encoded product is the shared secret itself: a's private value times b's public
  // point, the same pair that openssl was given.
  const TBytes ours = a.ECData().Curve->EncodePoint(
      a.ECData().Curve->ScalarMultiply(b.ECData().PublicPoint.get(), *a.ECData().PrivateValue).get());
  EXPECT_EQ(ours, sectest::ReadFile(dir / "s"));
}

}  // namespace

// Raw and CryptoAPI key blobs: openssl's MSBLOB files read as the keys
// openssl sees, bare DER structures by kind, and damaged blobs refused
// before any arithmetic.
#include <gtest/gtest.h>

#include <string>

#include "QsErrorTestUtil.h"
#include "SecurityTestUtil.h"
#include "security/TdsBridge.h"

namespace {

using sectest::RaisesQsError;

// The keys are made once for the whole suite and shared through dir_, since finding RSA primes and
// DSA parameters is slow. Tests read these files and change copies in memory; only out.der is
// rewritten.
class KeyBlobs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new sectest::TempDir;
    Run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem"
        " && openssl rsa -in rsa.pem -outform MSBLOB -out rsa.blob"
        " && openssl rsa -in rsa.pem -pubout -outform MSBLOB -out rsapub.blob"
        " && openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024"
        " -pkeyopt dsa_paramgen_q_bits:160 -out dsa.param"
        " && openssl genpkey -paramfile dsa.param -out dsa.pem"
        " && openssl dsa -in dsa.pem -outform MSBLOB -out dsa.blob"
        " && openssl dsa -in dsa.pem -pubout -outform MSBLOB -out dsapub.blob");
  }
  static void TearDownTestSuite() { delete dir_; }
  // Runs inside the shared directory, so commands can use bare file names. The parentheses make
  // the redirection cover the whole chain of commands.
  static std::string Run(const std::string& command) {
    return sectest::Run("(cd " + dir_->path().string() + " && " + command + ") 2>/dev/null");
  }
  static TBytes File(const std::string& name) { return sectest::ReadFile(*dir_ / name); }
  // Each call overwrites out.der, which works because the content is read back before the next
  // command runs.
  static TBytes Der(const std::string& args) {
    Run("openssl " + args + " -outform DER -out out.der");
    return File("out.der");
  }
  static sectest::TempDir* dir_;
};
sectest::TempDir* KeyBlobs::dir_ = nullptr;

TEST_F(KeyBlobs, OpensslBlobs) {
  // The sizes follow from 1024 bits. RSA private is 20 header octets, a 128-octet modulus, five
  // 64-octet values and a 128-octet exponent, 596 in all; RSA public is 20 + 128 = 148. DSA
  // private is 16 + 128 + 20 + 128 + 20 + 24 = 336, and DSA public has a 128-octet value in place
  // of the 20-octet secret, giving 444.
  const struct {
    const char* Blob;
    const char* Pem;
    size_t Size;
    bool Private;
  } cases[] = {{"rsa.blob", "rsa.pem", 596, true},
               {"rsapub.blob", "rsa.pem", 148, false},
               {"dsa.blob", "dsa.pem", 336, true},
               {"dsapub.blob", "dsa.pem", 444, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Blob);
    const TBytes blob = File(c.Blob);
    ASSERT_EQ(blob.size(), c.Size);
    TQsAsymmetricKey key;
    TQsKeyAccess::ImportCryptoAPIBlob(key, blob);
    EXPECT_EQ(key.IsPrivate(), c.Private);
    EXPECT_EQ(key.EncodeSubjectPublicKeyInfo(), Der(std::string("pkey -pubout -in ") + c.Pem));
    if (c.Private) {
      EXPECT_EQ(key.ExportKeyBlob(), Der(std::string("pkey -traditional -in ") + c.Pem));
    }
  }
  // ALG_ID key exchange (openssl's) or signature: both RSA. Wrong CRT
  // exponents are recomputed, not read.
  TBytes blob = File("rsa.blob");
  TQsAsymmetricKey exchange, signature, badExponents;
  TQsKeyAccess::ImportCryptoAPIBlob(exchange, blob);
  // The ALG_ID is little-endian at offset 4, so octet 5 is its high part: A4 for key exchange, 24
  // for signature.
  blob[5] = 0x24;
  TQsKeyAccess::ImportCryptoAPIBlob(signature, blob);
  EXPECT_TRUE(signature.Equals(&exchange));
  const TQsRSABlobLayout layout(1024);
  // The two CRT exponents lie side by side with equal size, so twice the first size damages both,
  // 128 octets here.
  for (uint32_t i = 0; i < 2 * layout.Exponent1Size; ++i) blob[layout.Exponent1Offset + i] ^= 0x5A;
  TQsKeyAccess::ImportCryptoAPIBlob(badExponents, blob);
  // The private DER contains both exponents, so equal encodings prove that the damaged values were
  // not used.
  EXPECT_EQ(badExponents.EncodeAlgorithmDER(false), exchange.EncodeAlgorithmDER(false));
  EXPECT_EQ(layout.PrivateLength, 596u);
  EXPECT_EQ(TQsDSABlobLayout(1024).PublicLength, 444u);
}

TEST_F(KeyBlobs, DamagedBlobsRefused) {
  const TBytes good = File("rsa.blob");
  // Returns a copy of the good blob with some octets overwritten, so each case differs from a
  // working key in one place.
  const auto with = [&](size_t offset, std::initializer_list<uint8_t> bytes) {
    TBytes b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + long(offset));
    return b;
  };
  const TBytes shortBlob(good.begin(), good.begin() + 15);
  const TBytes truncated(good.begin(), good.end() - 1);
  TBytes mismatched = good;
  mismatched[30] ^= 1;  // the modulus no longer p * q
  // A 256-bit public blob whose modulus is zero.
  TBytes zeroModulus{6, 2, 0, 0, 0, 0xA4, 0, 0, 'R', 'S', 'A', '1', 0, 1, 0, 0, 1, 0, 1, 0};
  // The 20 header octets announce 256 bits, and resize fills the 32 modulus octets with zeros. The
  // length is therefore right and only the value is wrong.
  zeroModulus.resize(20 + 32);
  // Offsets are 0 for the type, 4 for the ALG_ID, 8 for the magic and 12 for the little-endian bit
  // length. So {0, 8, 0, 0} is 2048, more than this blob holds, and {0x08, 0x04, 0, 0} is 1032,
  // whose half is not a whole number of octets.
  const struct {
    const char* Name;
    TBytes Blob;
    TQsErrorCode Code;
  } cases[] = {
      {"15 bytes", shortBlob, seBrokenKey},
      {"type 8", with(0, {8}), seWrongDataFormat},
      {"ALG_ID", with(4, {0x00, 0x66}), seWrongDataFormat},
      {"RSA1 in a private blob", with(8, {'R', 'S', 'A', '1'}), seBrokenKey},
      {"DSS magic for RSA", with(8, {'D', 'S', 'S', '2'}), seBrokenKey},
      {"bit length 0", with(12, {0, 0, 0, 0}), seBrokenKey},
      {"bit length 2^32 - 16", with(12, {0xF0, 0xFF, 0xFF, 0xFF}), seBrokenKey},
      {"bit length 2048", with(12, {0, 8, 0, 0}), seBrokenKey},
      {"odd bit length", with(12, {0x08, 0x04, 0, 0}), seBrokenKey},
      {"truncated", truncated, seBrokenKey},
      {"private part of another key", mismatched, seBrokenKey},
      {"zero modulus", zeroModulus, seBrokenKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TQsAsymmetricKey key;
    // The key starts out usable, so Ready() being false afterwards shows that a refused import
    // drops the old key too.
    key.GenerateECKeyPair(secp256r1);
    EXPECT_TRUE(RaisesQsError([&] { TQsKeyAccess::ImportCryptoAPIBlob(key, c.Blob); }, c.Code));
    EXPECT_FALSE(key.Ready());
  }
}

// Bare DER by kind, and the refusals of the blob entry points.
TEST_F(KeyBlobs, DERBlobs) {
  TQsAsymmetricKey reference;
  TQsKeyAccess::ImportCryptoAPIBlob(reference, File("rsa.blob"));
  const struct {
    const char* Args;
    TQsKeyBlobFormat Format;
    bool Public;
  } cases[] = {{"pkey -traditional -in rsa.pem", kbfAlgorithmDER, false},
               {"rsa -RSAPublicKey_out -in rsa.pem", kbfAlgorithmDER, true},
               {"pkcs8 -topk8 -nocrypt -in rsa.pem", kbfPKCS8, false},
               {"pkey -pubout -in rsa.pem", kbfWrappedDER, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args);
    TQsAsymmetricKey key;
    ASSERT_NO_THROW(TQsKeyAccess::ImportKeyBlob(key, Der(c.Args), c.Format, aaRSA, c.Public));
    EXPECT_EQ(key.IsPrivate(), !c.Public);
    EXPECT_TRUE(key.Equals(&reference));
    // The export follows what the key holds: private DER after a private import, public DER after
    // a public one.
    EXPECT_EQ(TQsKeyAccess::ExportKeyBlob(key), reference.EncodeAlgorithmDER(c.Public));
  }
  TQsAsymmetricKey key;
  EXPECT_TRUE(RaisesQsError([&] { TQsKeyAccess::ExportKeyBlob(key); }, seKeyNotReady));
  EXPECT_TRUE(RaisesQsError(
      [&] { key.ImportKeyBlob(reference.EncodePKCS8(), static_cast<TQsKeyBlobFormat>(4), aaRSA, false); },
      seWrongDataFormat));
  // 05 00 is a well-formed DER NULL, so it is refused for its kind and not for bad encoding.
  EXPECT_TRUE(RaisesQsError([&] { key.ImportKeyBlob(TBytes{0x05, 0x00}, kbfPKCS8, aaRSA, false); }, seBrokenKey));
  EXPECT_FALSE(key.Ready());
}

}  // namespace

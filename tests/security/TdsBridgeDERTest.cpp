// DER key structures against the ones openssl writes: every structure read,
// and written back byte for byte; encrypted PKCS#8 both ways.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "QsErrorTestUtil.h"
#include "SecurityTestUtil.h"
#include "base/KXRandom.h"
#include "security/TdsBridge.h"
#include "security/TdsPasswordCipher.h"
#include "security/TdsUtils.h"

namespace {

using sectest::RaisesQsError;

struct TKeyCase {
  const char* Name;
  const char* Generate;  // openssl command writing PEM to stdout
};

const TKeyCase kKeys[] = {
    {"rsa", "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024"},
    {"dsa", "genpkey -paramfile {dir}/dsa.param"},
    {"ec-named", "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
    {"ec-explicit", "ecparam -name prime256v1 -param_enc explicit -genkey -noout"},
    {"ec-binary-explicit", "ecparam -name sect163k1 -param_enc explicit -genkey -noout"},
    {"ec-binary-named", "ecparam -name sect233r1 -genkey -noout"},
    {"x25519", "genpkey -algorithm X25519"},
    {"ed25519", "genpkey -algorithm Ed25519"},
};

class DERKeys : public ::testing::TestWithParam<TKeyCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new sectest::TempDir;
    sectest::Run("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out " +
                 (*dir_ / "dsa.param").string() + " 2>/dev/null");
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    std::string command = GetParam().Generate;
    const size_t at = command.find("{dir}");
    if (at != std::string::npos) command.replace(at, 5, dir_->path().string());
    key_ = (*dir_ / (std::string(GetParam().Name) + ".pem")).string();
    sectest::Run("openssl " + command + " -out " + key_ + " 2>/dev/null");
  }
  // DER openssl writes from the key with the options.
  static TBytes Openssl(const std::string& args) {
    const std::string out = (*dir_ / "out.der").string();
    std::filesystem::remove(out);
    sectest::Run("openssl " + args + " -outform DER -out " + out + " 2>/dev/null");
    return sectest::ReadFile(out);
  }
  bool Is25519() const { return std::string(GetParam().Name).find("25519") != std::string::npos; }

  static sectest::TempDir* dir_;
  std::string key_;
};
sectest::TempDir* DERKeys::dir_ = nullptr;

TEST_P(DERKeys, PKCS8AndSubjectPublicKeyInfoRoundTrip) {
  const TBytes pkcs8 = Openssl("pkcs8 -topk8 -nocrypt -in " + key_);
  ASSERT_FALSE(pkcs8.empty());
  TQsAsymmetricKey key;
  key.ImportPKCS8(pkcs8);
  ASSERT_TRUE(key.Ready());
  ASSERT_TRUE(key.IsPrivate());
  EXPECT_EQ(key.EncodePKCS8(), pkcs8);

  const TBytes spki = Openssl("pkey -pubout -in " + key_);
  EXPECT_EQ(key.EncodeSubjectPublicKeyInfo(), spki);
  // A binary SubjectPublicKeyInfo of any algorithm is recognised and read.
  TQsAsymmetricAlgorithm algorithm = aaDSA;
  bool isPublic = false;
  ASSERT_TRUE(TQsAsymmetricKey::DetectDER(spki, algorithm, isPublic));
  TQsAsymmetricKey pub;
  pub.ImportAlgorithmDER(spki, algorithm, isPublic);
  ASSERT_TRUE(pub.Ready());
  EXPECT_FALSE(pub.IsPrivate());
  EXPECT_EQ(pub.Algorithm(), key.Algorithm());
  EXPECT_TRUE(pub.Equals(&key));
  EXPECT_EQ(pub.EncodeSubjectPublicKeyInfo(), spki);
  if (key.Algorithm() == aaEC) {
    // The 25519 kind survives both forms.
    const auto* a = dynamic_cast<const TQs25519Curve*>(key.ECData().Curve.get());
    const auto* b = dynamic_cast<const TQs25519Curve*>(pub.ECData().Curve.get());
    ASSERT_EQ(a == nullptr, !Is25519());
    if (a) {
      EXPECT_EQ(a->Kind(), std::string(GetParam().Name) == "x25519" ? ckX25519 : ckEd25519);
      EXPECT_EQ(b->Kind(), a->Kind());
    }
  }
}

TEST_P(DERKeys, TraditionalStructuresRoundTrip) {
  if (Is25519()) GTEST_SKIP() << "no traditional form";
  const TBytes traditional = Openssl("pkey -traditional -in " + key_);
  ASSERT_FALSE(traditional.empty());
  TQsAsymmetricAlgorithm algorithm = aaDSA;
  bool isPublic = true;
  ASSERT_TRUE(TQsAsymmetricKey::DetectDER(traditional, algorithm, isPublic));
  EXPECT_FALSE(isPublic);
  TQsAsymmetricKey key;
  key.ImportAlgorithmDER(traditional, algorithm, false);
  ASSERT_TRUE(key.Ready());
  EXPECT_EQ(key.EncodeAlgorithmDER(false), traditional);
  if (key.Algorithm() == aaRSA) {
    const TBytes pkcs1 = Openssl("rsa -RSAPublicKey_out -in " + key_);
    EXPECT_EQ(key.EncodeAlgorithmDER(true), pkcs1);
    TQsAsymmetricKey pub;
    ASSERT_TRUE(TQsAsymmetricKey::DetectDER(pkcs1, algorithm, isPublic));
    EXPECT_TRUE(isPublic);
    pub.ImportAlgorithmDER(pkcs1, algorithm, isPublic);
    EXPECT_TRUE(pub.Equals(&key));
  }
}

TEST_P(DERKeys, EncryptedPKCS8BothWays) {
  const TBytes pkcs8 = Openssl("pkcs8 -topk8 -nocrypt -in " + key_);
  const TBytes encrypted = Openssl("pkcs8 -topk8 -v2 aes-256-cbc -v2prf hmacWithSHA256 -passout pass:k3y -in " + key_);
  TQsAsymmetricKey key;
  key.ImportEncryptedPKCS8(encrypted, u"k3y");
  ASSERT_TRUE(key.Ready());
  EXPECT_EQ(key.EncodePKCS8(), pkcs8);
  TQsAsymmetricKey wrong;
  wrong.ImportEncryptedPKCS8(encrypted, u"other");
  EXPECT_FALSE(wrong.Ready());

  const std::string ours = (*dir_ / "ours.der").string();
  sectest::WriteFile(ours, key.EncodeEncryptedPKCS8(u"s\u00e9same", sa3DES_CBC));
  EXPECT_EQ(Openssl("pkcs8 -topk8 -nocrypt -inform DER -passin pass:s\u00e9same -in " + ours), pkcs8);
}

INSTANTIATE_TEST_SUITE_P(Openssl, DERKeys, ::testing::ValuesIn(kKeys),
                         [](const auto& info) {
                           std::string name = info.param.Name;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// The older 25519 SubjectPublicKeyInfo (1.3.101.100 with an ENUMERATED kind)
// is still read; 1.3.101.112 without parameters is Ed25519.
TEST(TQsAsymmetricKeyDER, Old25519PublicKeyForm) {
  TQsAsymmetricKey x;
  x.ImportPKCS8(HexToBytes(u"302e020100300506032b656e04220420" u"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_TRUE(x.Ready());
  const TBytes point = x.ECData().Curve->EncodePoint(x.ECData().PublicPoint.get());
  // RFC 7748's Alice.
  EXPECT_EQ(BytesToHex(point), u"8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  for (const auto& [prefix, kind] : std::map<std::u16string, TQs25519Kind>{
           {u"302d300806032b65640a0101032100", ckX25519}, {u"302d300806032b65640a0102032100", ckEd25519}}) {
    TQsAsymmetricKey pub;
    pub.ImportAlgorithmDER(HexToBytes(prefix + BytesToHex(point)), aaEC, true);
    ASSERT_TRUE(pub.Ready());
    EXPECT_EQ(dynamic_cast<const TQs25519Curve&>(*pub.ECData().Curve).Kind(), kind);
  }
  TQsAsymmetricKey bad;
  EXPECT_TRUE(RaisesQsError(
      [&] { bad.ImportAlgorithmDER(HexToBytes(u"302d300806032b65640a0103032100" + BytesToHex(point)), aaEC, true); },
      seUnknownECParametersFormat));
  // A 31-byte private value is no 25519 key.
  TQsAsymmetricKey shortKey;
  shortKey.Import25519Private(HexToBytes(u"041f" + std::u16string(62, u'1')), ckX25519);
  EXPECT_FALSE(shortKey.Ready());
}

// An ECPrivateKey without parameters needs them from outside.
TEST(TQsAsymmetricKeyDER, ECPrivateKeyWithoutParameters) {
  TQsAsymmetricKey key;
  key.GenerateECKeyPair(secp256r1);
  TQsAsymmetricKey reread;
  // The PKCS#8 form carries the parameters outside the ECPrivateKey.
  reread.ImportPKCS8(key.EncodePKCS8());
  ASSERT_TRUE(reread.Ready());
  EXPECT_TRUE(reread.Equals(&key));
  TQsAsymmetricKey bare;
  const TBytes sec1 = HexToBytes(u"30250201010420" + BytesToHex(std::get<TBigInteger>(*key.ECData().PrivateValue).GetBytes(32)));
  EXPECT_TRUE(RaisesQsError([&] { bare.ImportECPrivateKey(sec1, TBytes()); }, seUnknownECParametersFormat));
  TQsAsymmetricKey withParams;
  withParams.ImportECPrivateKey(sec1, key.EncodeECParameters());
  ASSERT_TRUE(withParams.Ready());
  EXPECT_TRUE(withParams.Equals(&key));
}

// A wrong password that still ends in valid padding yields noise; noise that
// does not decode leaves the key not ready like any other wrong password.
TEST(TQsAsymmetricKeyDER, EncryptedPKCS8NoiseUnderValidPadding) {
  // An openssl key (sect163k1, aes-256-cbc, password "k3y") that "other"
  // opens to noise with a valid final padding byte.
  const TBytes openssl = HexToBytes(
      u"3082016d305706092a864886f70d01050d304a302906092a864886f70d01050c301c04080801e9d84098b53102020800"
      u"300c06082a864886f70d02090500301d060960864801650304012a04109882eedbb33074077420b745e0b8a1db048201"
      u"1070ee4c6a135c5d15ee34a4a40925ccf3f864a4dcfa5f7ddc714dcf5537aeed67f5cc112460cb542a99371bf896a6c3"
      u"a979618ff69cb25c0884ade6315cd1c0a283f1085484432dddff71e2c8392d0eeb2f9950b3558aad92cd5255eab2a1d1"
      u"d98723431ccb22bee48535ef762cbee9b45c6d24c86dcddb1238744b5c3d1794ea205e010d03da0d6078484b30fb7331"
      u"84c155704bca02f8fb2678537d54ff418fe9c22150ed41d4426d52cf9e303506ca0cb13c7c4645381b4d77d934a9cd3d"
      u"4acbd99a947646c1fe81e588868b44fe71ae9e0e136740715b25fae23d60318d3f9b6eca36aa404ef69b79bd4b1a5eae"
      u"1bfb4b0f571f30b22f2db13399a20468d756795b2444891126bb3259780b2dfaa8");
  TQsAsymmetricKey right;
  right.ImportEncryptedPKCS8(openssl, u"k3y");
  EXPECT_TRUE(right.Ready());
  ASSERT_FALSE(TQsPasswordCipher::DecryptPrivateKeyInfo(openssl, u"other").empty());
  TQsAsymmetricKey wrong;
  EXPECT_NO_THROW(wrong.ImportEncryptedPKCS8(openssl, u"other"));
  EXPECT_FALSE(wrong.Ready());

  // Plain texts the decoder refuses as truncated: whatever the password
  // opened, the key stays not ready. Other faults are still reported.
  const struct {
    std::u16string Plain;
    TQsErrorCode Raised;  // by ImportPKCS8 on the plain text
    bool Propagates;
  } kCases[] = {
      {u"308301", seWrongDataFormat, false},
      {u"30890102030405060708090a", seWrongDataFormat, false},
      {u"97fc2583af465abec29dc2781aa2b849", seWrongDataFormat, false},
      {u"301d020100300e06072a8648ce3d020106032a030404083006020101040101", seUnknownEllipticCurveId, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Plain.begin(), c.Plain.end()));
    const TBytes plain = HexToBytes(c.Plain);
    TQsAsymmetricKey direct;
    EXPECT_TRUE(RaisesQsError([&] { direct.ImportPKCS8(plain); }, c.Raised));
    const TBytes encrypted = TQsPasswordCipher::EncryptPrivateKeyInfo(plain, u"pw", saAES256_CBC, OSRandom());
    TQsAsymmetricKey key;
    if (c.Propagates)
      EXPECT_TRUE(RaisesQsError([&] { key.ImportEncryptedPKCS8(encrypted, u"pw"); }, c.Raised));
    else
      EXPECT_NO_THROW(key.ImportEncryptedPKCS8(encrypted, u"pw"));
    EXPECT_FALSE(key.Ready());
  }
}

}  // namespace

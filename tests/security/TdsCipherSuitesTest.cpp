/*
 * Checks the library's tables of cipher suites, named groups, signature schemes and curves against
 * outside references. Helpers run openssl or python through a shell, parse the printed text into
 * maps, and the tests compare each table row with the matching entry; what openssl may lack comes
 * from constants typed in here. Expected properties are derived from standard names, so a wrong
 * row cannot agree with itself. Many loops use the enum ordinal as table index, so the name lists
 * here must keep the enum's order. The conversion methods are then tested by round trips, short
 * buffers and bad names. The tests share no mutable state and can run in any order, but need
 * openssl and python3 on the machine.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "QsErrorTestUtil.h"
#include "SecurityTestUtil.h"
#include "security/TdsCipherSuites.h"

using sectest::RaisesQsError;

namespace {

std::string Narrow(std::u16string_view s) { return StringToUtf8(s); }

// Protocol versions in order of age, for "defined from ... to ...".
constexpr TQsSSLProtocol kByAge[] = {spSsl3, spTls1, spTls11, spTls12, spTls13};

// Turns a version string into an index of kByAge, so that a range of versions can be walked by
// counting. A string outside the map makes at() throw, which fails the test instead of guessing an
// age.
int AgeOf(const std::string& openSslVersion) {
  static const std::map<std::string, int> ages{
      {"SSLv3", 0}, {"TLSv1", 1}, {"TLSv1.1", 2}, {"TLSv1.2", 3}, {"TLSv1.3", 4}};
  return ages.at(openSslVersion);
}

struct TStandardSuite {
  std::string name;
  // Has to be one of the keys of AgeOf.
  std::string minVersion;  // as openssl prints it
};

// Suites that openssl no longer carries, and those of RFC 8422 and 8446, with
// their registered names and the first version that defines them (RFC 2246,
// 4346, 4492, 5246, 5469, 8422, 8446).
const std::map<uint16_t, TStandardSuite> kRfcSuites{
    {0x0003, {"TLS_RSA_EXPORT_WITH_RC4_40_MD5", "SSLv3"}},
    {0x0004, {"TLS_RSA_WITH_RC4_128_MD5", "SSLv3"}},
    {0x0005, {"TLS_RSA_WITH_RC4_128_SHA", "SSLv3"}},
    {0x0008, {"TLS_RSA_EXPORT_WITH_DES40_CBC_SHA", "SSLv3"}},
    {0x0009, {"TLS_RSA_WITH_DES_CBC_SHA", "SSLv3"}},
    {0x000A, {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", "SSLv3"}},
    {0x0015, {"TLS_DHE_RSA_WITH_DES_CBC_SHA", "SSLv3"}},
    {0x0016, {"TLS_DHE_RSA_WITH_3DES_EDE_CBC_SHA", "SSLv3"}},
    {0xC007, {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", "TLSv1"}},
    {0xC008, {"TLS_ECDHE_ECDSA_WITH_3DES_EDE_CBC_SHA", "TLSv1"}},
    {0xC009, {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "TLSv1"}},
    {0xC00A, {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "TLSv1"}},
    {0xC011, {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", "TLSv1"}},
    {0xC012, {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "TLSv1"}},
    {0xC013, {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "TLSv1"}},
    {0xC014, {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "TLSv1"}},
    {0x1301, {"TLS_AES_128_GCM_SHA256", "TLSv1.3"}},
    {0x1302, {"TLS_AES_256_GCM_SHA384", "TLSv1.3"}},
};

// code -> standard name and first version, from openssl.
std::map<uint16_t, TStandardSuite> OpenSslSuites() {
  std::map<uint16_t, TStandardSuite> suites;
  // ALL leaves out the suites without encryption, and COMPLEMENTOFALL adds them back. Error output
  // is dropped, so if openssl cannot run the map stays empty, and the caller has to check for
  // that.
  std::istringstream out(sectest::Run("openssl ciphers -V -stdname ALL:COMPLEMENTOFALL 2>/dev/null"));
  // A line such as "0xC0,0x2F - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 -
  // ECDHE-RSA-AES128-GCM-SHA256 TLSv1.2 Kx=..." yields C0, 2F, the standard name and TLSv1.2. The
  // openssl name between the last two is matched but not kept.
  const std::regex line(R"(^\s*0x([0-9A-F]{2}),0x([0-9A-F]{2}) - (\S+)\s+- \S+\s+(\S+))");
  std::smatch m;
  for (std::string l; std::getline(out, l);)
    if (std::regex_search(l, m, line))
      suites[static_cast<uint16_t>(std::stoi(m[1].str() + m[2].str(), nullptr, 16))] = {m[3], m[4]};
  return suites;
}

// What a registered suite name says about the suite.
struct TExpectedSuite {
  TSymmetricAlgorithmClass cipher;
  TCipherMode mode;
  // Both in bytes. They differ for export suites: RC4_40 has 5 bytes of key material, expanded to
  // a 16 byte key.
  int keyMaterial, expandedKey;
  TQsHashAlgorithm hash;
  bool exportable;
  std::string keyExchange;  // "RSA", "ECDHE_ECDSA", ... ("" for TLS 1.3)
  // An index into kByAge, like the result of AgeOf.
  int lastAge;              // newest version that defines the suite
};

// Splits the name with one regular expression and looks the cipher part up in a table. A name it
// cannot read is reported as a test failure and gives an empty result, so the comparisons that
// follow still run.
TExpectedSuite FromStandardName(const std::string& name) {
  struct TCipherToken {
    const char* token;
    TSymmetricAlgorithmClass cipher;
    TCipherMode mode;
    int keyMaterial, expandedKey, lastAge;
  };
  // Tokens are compared whole, so DES_CBC does not match 3DES_EDE_CBC and the order of rows is
  // free. The last number is the newest version for the cipher: export ciphers end at TLS 1.0 (1),
  // single DES at TLS 1.1 (2), the others at TLS 1.2 (3).
  static const TCipherToken ciphers[] = {
      {"RC4_40", CipherClass_RC4, cmECB, 5, 16, 1},         {"RC4_128", CipherClass_RC4, cmECB, 16, 16, 3},
      {"DES40_CBC", CipherClass_1DES, cmCBC, 5, 8, 1},      {"DES_CBC", CipherClass_1DES, cmCBC, 8, 8, 2},
      {"3DES_EDE_CBC", CipherClass_3DES, cmCBC, 24, 24, 3}, {"AES_128_CBC", CipherClass_Rijndael, cmCBC, 16, 16, 3},
      {"AES_256_CBC", CipherClass_Rijndael, cmCBC, 32, 32, 3}, {"AES_128_GCM", CipherClass_Rijndael, cmGCM, 16, 16, 3},
      {"AES_256_GCM", CipherClass_Rijndael, cmGCM, 32, 32, 3},
  };
  static const std::map<std::string, TQsHashAlgorithm> hashes{
      {"MD5", haMD5}, {"SHA", haSHA1}, {"SHA256", haSHA256}, {"SHA384", haSHA384}};
  // TLS_RSA_EXPORT_WITH_RC4_40_MD5 gives RSA, EXPORT_, RC4_40 and MD5. The first group is lazy so
  // that EXPORT_ lands in its own group and not in the key exchange. The whole part up to WITH_ is
  // optional, because TLS 1.3 names such as TLS_AES_128_GCM_SHA256 have none.
  const std::regex shape(R"(^TLS_(?:(\w+?)_(EXPORT_)?WITH_)?(\w+)_(MD5|SHA|SHA256|SHA384)$)");
  std::smatch m;
  // This failure does not stop the function. The groups are then unmatched and equal no token, so
  // control reaches the second failure below.
  if (!std::regex_match(name, m, shape)) ADD_FAILURE() << name;
  for (const TCipherToken& c : ciphers)
    if (m[3] == c.token) {
      // AES_128_GCM and AES_256_GCM serve both TLS 1.2 and 1.3 suites, so the table's limit of 3
      // is right only when a key exchange is named. Without one the suite belongs to TLS 1.3, age
      // 4.
      const bool tls13 = !m[1].matched;
      return {c.cipher, c.mode, c.keyMaterial, c.expandedKey, hashes.at(m[4]), m[2].matched, m[1],
              tls13 ? 4 : c.lastAge};
    }
  ADD_FAILURE() << "no cipher in " << name;
  return {};
}

// The key exchange part of one of our names: what stands before the cipher.
std::string KeyExchangeOf(std::u16string_view ours) {
  // The added underscore lets a name that begins with its cipher match at position 0, which means
  // no key exchange. For ECDHE_RSA_AES_128_GCM_SHA256 the token _AES_ is found at 10, and the 9
  // characters after the underscore are ECDHE_RSA.
  const std::string s = "_" + Narrow(ours);
  size_t cipher = s.size();
  // A token that is absent gives npos, the largest size_t, so the minimum ignores it.
  for (const char* token : {"_RC4_", "_DES_", "_3DES_", "_AES_"}) cipher = std::min(cipher, s.find(token));
  return cipher == 0 ? std::string() : s.substr(1, cipher - 1);
}

TBytes Bytes(std::initializer_list<uint8_t> b) { return TBytes(b); }

}  // namespace

// Every suite against its registered code point and name (openssl, else the
// RFC table): cipher, mode, key lengths, MAC hash, export grade and the
// protocol versions that define it.
TEST(TQsCipherSuites, SuitesMatchTheRegisteredCodePoints) {
  const auto openssl = OpenSslSuites();
  ASSERT_FALSE(openssl.empty()) << "openssl ciphers gave nothing";
  // Where openssl still knows a suite, the typed table has to agree with it, which guards the
  // entries that are used on their own when openssl lacks them.
  for (const auto& [code, rfc] : kRfcSuites)
    if (auto it = openssl.find(code); it != openssl.end()) {
      EXPECT_EQ(it->second.name, rfc.name) << code;
    }

  EXPECT_EQ(CipherSuiteCodes[csNONE], 0);
  // Starts at 1 because csNONE has no registered suite to compare with; its row is checked after
  // the loop.
  for (size_t i = 1; i < kCipherSuiteCount; ++i) {
    const uint16_t code = CipherSuiteCodes[i];
    auto it = openssl.find(code);
    // openssl wins over the typed table. A code found in neither makes at() throw and fails the
    // test, so a new suite unknown to openssl needs an entry in kRfcSuites.
    const TStandardSuite& standard = it != openssl.end() ? it->second : kRfcSuites.at(code);
    SCOPED_TRACE(standard.name);
    const TExpectedSuite want = FromStandardName(standard.name);
    const TCipherDefinition& have = CipherSuiteTable[i];
    EXPECT_EQ(have.CipherAlgorithmClass.Name, want.cipher.Name);
    EXPECT_EQ(have.CipherMode, want.mode);
    EXPECT_EQ(have.KeyMaterialLength, want.keyMaterial);
    EXPECT_EQ(have.ExpandedKeyLength, want.expandedKey);
    EXPECT_EQ(have.HashAlgorithm, want.hash);
    EXPECT_EQ(have.Exportable, want.exportable);
    std::string keyExchange = KeyExchangeOf(CipherSuiteNames[i]);
    EXPECT_EQ(keyExchange, want.keyExchange);

    // All versions from the first to the last that define the suite. TLS_RSA_WITH_DES_CBC_SHA runs
    // from age 0 to 2, so SSL 3, TLS 1.0 and TLS 1.1.
    TQsSSLProtocols defined;
    for (int age = AgeOf(standard.minVersion); age <= want.lastAge; ++age) defined.Include(kByAge[age]);
    // A subset test: the row may allow fewer versions than the standards define, but none outside
    // them.
    EXPECT_EQ((have.SupportedProtocols & defined), have.SupportedProtocols)
        << "allowed in versions that do not define it: " << have.SupportedProtocols.Bits();
    // An empty set would pass the subset test unnoticed. Here it is required for ECDHE with RC4,
    // which stays in the table without any version, and refused for every other suite.
    const bool ecdheRc4 = want.keyExchange.starts_with("ECDHE") && want.cipher == CipherClass_RC4;
    EXPECT_EQ(have.SupportedProtocols.Empty(), ecdheRc4);
  }
  // The null suite is never negotiated.
  EXPECT_TRUE(CipherSuiteTable[csNONE].SupportedProtocols.Empty());
  EXPECT_TRUE(RaisesQsError([] { CipherSuiteTable[csNONE].CipherAlgorithmClass.Create(); }, seInvalidCipherAlgorithm));
}

TEST(TQsCipherSuites, SuiteCodesAndNamesBothWays) {
  EXPECT_EQ(TQsCipherSuites::CipherSuiteFromBytes(Bytes({0xC0, 0x2F}), 0), csECDHE_RSA_AES_128_GCM_SHA256);
  // A code without a suite gives csNONE and no exception; only a bad position or a short buffer
  // raises.
  EXPECT_EQ(TQsCipherSuites::CipherSuiteFromBytes(Bytes({0x00, 0xFF}), 0), csNONE);
  EXPECT_EQ(TQsCipherSuites::CipherSuiteFromBytes(Bytes({0x99, 0x13, 0x02}), 1), csAES_256_GCM_SHA384);
  // Each case leaves fewer than two bytes to read. With size_t(-1) a check written as position + 2
  // <= length would wrap round to 1 and pass, so this case guards against that form.
  for (const auto& [bytes, position] : std::vector<std::pair<TBytes, size_t>>{
           {{0x13}, 0}, {{}, 0}, {{0x13, 0x01}, 1}, {{0x13, 0x01}, 2}, {{0x13, 0x01}, size_t(-1)}})
    EXPECT_TRUE(RaisesQsError([&] { TQsCipherSuites::CipherSuiteFromBytes(bytes, position); }, seInvalidInputArgs));

  for (size_t i = 0; i < kCipherSuiteCount; ++i) {
    const auto suite = static_cast<TQsCipherSuite>(i);
    // The filler byte in front shows that writing at position 1 leaves position 0 alone.
    TBytes wire(3, 0xEE);
    TQsCipherSuites::CipherSuiteToBytes(suite, wire, 1);
    EXPECT_EQ(wire[0], 0xEE);
    // csNONE is left out of the wire round trip but still has to survive the one by name.
    if (suite != csNONE) {
      EXPECT_EQ(TQsCipherSuites::CipherSuiteFromBytes(wire, 1), suite);
    }
    EXPECT_EQ(TQsCipherSuites::CipherSuiteFromName(TQsCipherSuites::CipherSuiteName(suite)), suite);
  }
  TBytes small(1);
  EXPECT_TRUE(RaisesQsError([&] { TQsCipherSuites::CipherSuiteToBytes(csRSA_AES_128_CBC_SHA, small, 0); }, seInvalidInputArgs));

  // Lower case and hyphens are accepted in place of upper case and underscores.
  EXPECT_EQ(TQsCipherSuites::CipherSuiteFromName(u"ecdhe-rsa-aes-128-gcm-sha256"), csECDHE_RSA_AES_128_GCM_SHA256);
  // A name cut short and the standard TLS_ form are both refused: lookup needs the complete name
  // in the library's own style.
  for (std::u16string_view bad : {u"", u"ECDHE_RSA_AES_128_GCM", u"TLS_AES_128_GCM_SHA256"})
    EXPECT_TRUE(RaisesQsError([&] { TQsCipherSuites::CipherSuiteFromName(bad); }, seInvalidCipherAlgorithm));
  EXPECT_TRUE(RaisesQsError([] { TQsCipherSuites::CipherSuiteName(static_cast<TQsCipherSuite>(39)); }, seInvalidCipherAlgorithm));
}

// Registered TLS supported-group codes (RFC 4492 for the binary and small prime
// curves, RFC 8422 and 8446 for the rest, RFC 7919 for the finite-field groups).
TEST(TQsCipherSuites, NamedGroupsMatchTheRegistry) {
  const std::map<std::string, uint16_t> registry{
      {"sect163k1", 1},   {"sect163r1", 2},   {"sect163r2", 3},   {"sect193r1", 4},    {"sect193r2", 5},
      {"sect233k1", 6},   {"sect233r1", 7},   {"sect239k1", 8},   {"sect283k1", 9},    {"sect283r1", 10},
      {"sect409k1", 11},  {"sect409r1", 12},  {"sect571k1", 13},  {"sect571r1", 14},   {"secp160k1", 15},
      {"secp160r1", 16},  {"secp160r2", 17},  {"secp192k1", 18},  {"secp192r1", 19},   {"secp224k1", 20},
      {"secp224r1", 21},  {"secp256k1", 22},  {"secp256r1", 23},  {"secp384r1", 24},   {"secp521r1", 25},
      {"x25519", 29},     {"ffdhe2048", 256}, {"ffdhe3072", 257}, {"ffdhe4096", 258},  {"ffdhe6144", 259},
      {"ffdhe8192", 260},
  };
  // In the order of TQsECName, since the loop uses the position as the enum value. A curve added
  // to the enum needs its name at the same place here.
  static const char* curveNames[kECNameCount] = {
      "secp160r1", "secp160r2", "secp160k1", "secp192r1", "secp192k1", "secp224r1", "secp224k1",
      "secp256r1", "secp256k1", "secp384r1", "secp521r1", "sect163r1", "sect163r2", "sect163k1",
      "sect193r1", "sect193r2", "sect233r1", "sect233k1", "sect239k1", "sect283r1", "sect283k1",
      "sect409r1", "sect409k1", "sect571r1", "sect571k1", "x25519"};
  for (size_t i = 0; i < kECNameCount; ++i) {
    SCOPED_TRACE(curveNames[i]);
    EXPECT_EQ(ECCurveTable[i].ECName, i);
    EXPECT_EQ(NamedGroupCodes[i], registry.at(curveNames[i]));
    TBytes wire(2);
    TQsCipherSuites::NamedGroupToBytes(static_cast<TQsECName>(i), wire, 0);
    EXPECT_EQ(TQsCipherSuites::NamedGroupFromBytes(wire, 0), i);
  }
  const char* ffdhe[] = {"ffdhe2048", "ffdhe3072", "ffdhe4096", "ffdhe6144", "ffdhe8192"};
  // The finite-field groups follow the curves in NamedGroupCodes, so ffdhe2048 sits at index
  // kECNameCount.
  for (size_t i = 0; i < std::size(ffdhe); ++i) EXPECT_EQ(NamedGroupCodes[kECNameCount + i], registry.at(ffdhe[i]));

  EXPECT_EQ(TQsCipherSuites::NamedGroupFromBytes(Bytes({0x00, 0x17}), 0), secp256r1);
  // 0x0100 is 256, the code of ffdhe2048. It is a registered group but no curve, so this curve
  // lookup raises. An unknown cipher suite, by contrast, gives csNONE.
  EXPECT_TRUE(RaisesQsError([] { TQsCipherSuites::NamedGroupFromBytes(Bytes({0x01, 0x00}), 0); }, seInvalidEllipticCurveName));
  EXPECT_TRUE(RaisesQsError([] { TQsCipherSuites::NamedGroupFromBytes(Bytes({0x00}), 0); }, seInvalidInputArgs));
  TBytes small(1);
  EXPECT_TRUE(RaisesQsError([&] { TQsCipherSuites::NamedGroupToBytes(secp256r1, small, 0); }, seInvalidInputArgs));
}

// RFC 8446's signature schemes; hash, key type and paddings follow from the name.
TEST(TQsCipherSuites, SignatureSchemesMatchRfc8446) {
  const std::map<std::string, uint16_t> rfc8446{
      {"rsa_pkcs1_sha256", 0x0401}, {"rsa_pkcs1_sha384", 0x0501}, {"rsa_pkcs1_sha512", 0x0601},
      {"ecdsa_secp256r1_sha256", 0x0403}, {"ecdsa_secp384r1_sha384", 0x0503},
      {"ecdsa_secp521r1_sha512", 0x0603}, {"rsa_pss_rsae_sha256", 0x0804}, {"rsa_pss_rsae_sha384", 0x0805},
      {"rsa_pss_rsae_sha512", 0x0806}, {"ed25519", 0x0807}, {"ed448", 0x0808},
      {"rsa_pss_pss_sha256", 0x0809}, {"rsa_pss_pss_sha384", 0x080a}, {"rsa_pss_pss_sha512", 0x080b},
      {"rsa_pkcs1_sha1", 0x0201}, {"ecdsa_sha1", 0x0203},
  };
  // Keyed by the last part of the scheme name. ed25519 stands here whole because it has no
  // separate hash.
  const std::map<std::string, TQsHashAlgorithm> hashes{
      {"sha1", haSHA1}, {"sha256", haSHA256}, {"sha384", haSHA384}, {"sha512", haSHA512}, {"ed25519", haNone}};
  for (size_t i = 0; i < kSignatureSchemeCount; ++i) {
    const std::string name = Narrow(SignatureSchemeNames[i]);
    SCOPED_TRACE(name);
    EXPECT_EQ(SignatureSchemeCodes[i], rfc8446.at(name));
    const TTLSSignatureAndHashAlgorithm& s = SignatureSchemes[i];
    // For a name without an underscore rfind gives npos, and adding 1 wraps to 0, so ed25519 is
    // looked up as a whole.
    EXPECT_EQ(s.Hash, hashes.at(name.substr(name.rfind('_') + 1)));
    const bool rsa = name.starts_with("rsa_");
    EXPECT_EQ(s.Signature, rsa ? aaRSA : aaEC);
    // Padding is that of the signature, KeyPadding that of the key. rsa_pss_rsae_sha256 expects
    // PSS with a PKCS1 key, rsa_pss_pss_sha256 expects PSS for both, and rsa_pkcs1_sha256 leaves
    // the key padding at pmNone.
    EXPECT_EQ(s.Padding, !rsa ? pmNone : name.starts_with("rsa_pss") ? pmPSS : pmPKCS1Signature);
    EXPECT_EQ(s.KeyPadding, name.starts_with("rsa_pss_pss") ? pmPSS : name.starts_with("rsa_pss_rsae") ? pmPKCS1Signature : pmNone);
    TBytes wire{static_cast<uint8_t>(SignatureSchemeCodes[i] >> 8), static_cast<uint8_t>(SignatureSchemeCodes[i])};
    EXPECT_EQ(TQsCipherSuites::SignatureSchemeFromBytes(wire, 0), i);
  }
  // The result is an index into SignatureSchemes, not the wire code, so moving rows of that table
  // changes this number.
  EXPECT_EQ(TQsCipherSuites::SignatureSchemeFromBytes(Bytes({0x08, 0x07}), 0), 12);
  // ed448 is registered but not offered by the table; it gives the "none" value without an
  // exception.
  EXPECT_EQ(TQsCipherSuites::SignatureSchemeFromBytes(Bytes({0x08, 0x08}), 0), kNoSignatureScheme);
  EXPECT_TRUE(RaisesQsError([] { TQsCipherSuites::SignatureSchemeFromBytes(Bytes({0x08}), 0); }, seInvalidInputArgs));
}

namespace {

// Brings openssl's hex into the form the curve table uses: upper case, no leading zeros, and "0"
// for zero. "00fc" becomes "FC".
String Trimmed(std::string hex) {
  const size_t first = hex.find_first_not_of('0');
  hex = first == std::string::npos ? "0" : hex.substr(first);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return Utf8ToString(hex);
}

struct TOpenSslCurve {
  // Hex as Trimmed returns it. For a binary curve p holds the reduction polynomial.
  String p, a, b, gx, gy, n;
  int fieldBits = 0;
};

// The domain of every curve, printed by openssl with explicit parameters.
std::map<std::string, TOpenSslCurve> OpenSslCurves(const std::vector<std::string>& names) {
  // One shell command covers all curves. The echoed "===" line before each one tells the parser
  // whose output follows.
  std::string command;
  for (const std::string& n : names)
    command += "echo '=== " + n + "'; openssl ecparam -name " + n + " -param_enc explicit -text -noout 2>&1; ";
  std::istringstream out(sectest::Run(command));
  std::map<std::string, TOpenSslCurve> curves;
  std::map<std::string, std::string> fields;
  std::string curve, field;
  // Stores the fields gathered so far under the current curve. It runs when the next header
  // appears and once more after the last line; at the very first header there is no curve yet and
  // it does nothing.
  auto finish = [&] {
    if (curve.empty()) return;
    TOpenSslCurve c;
    const std::string p = fields.count("Prime") ? fields["Prime"] : fields["Polynomial"];
    c.p = Trimmed(p);
    c.a = Trimmed(fields["A"]);
    c.b = Trimmed(fields["B"]);
    std::string g = fields["Generator (uncompressed)"];
    if (g.size() > 2) {
      g = g.substr(2);  // the 04 prefix
      // X and Y have equal, fixed width, so the halves are cut first and trimmed afterwards.
      // Trimming the whole point first could shift the middle.
      c.gx = Trimmed(g.substr(0, g.size() / 2));
      c.gy = Trimmed(g.substr(g.size() / 2));
    }
    c.n = Trimmed(fields["Order"]);
    const String trimmedP = c.p;
    int bits = static_cast<int>(trimmedP.size()) * 4;
    // Starts from four bits a digit and takes off the leading zero bits of the top digit. The
    // prime of secp521r1 has 131 digits and begins with 1: 524 bits, less 3 for doubling 1 up to
    // 8, gives 521.
    for (int d = std::stoi(std::string(1, static_cast<char>(trimmedP[0])), nullptr, 16); d < 8; d <<= 1) --bits;
    c.fieldBits = fields.count("Prime") ? bits : bits - 1;  // a polynomial's degree
    curves[curve] = c;
    // Digits are appended to the fields, so leftovers would run into the next curve's values.
    fields.clear();
  };
  // Cofactor and Seed are not used, but have to be recognised: otherwise the indented hex lines
  // under Seed would be appended to Order.
  const std::regex label(R"(^(Prime|Polynomial|A|B|Generator \(uncompressed\)|Order|Cofactor|Seed):\s*(.*)$)");
  std::smatch m;
  for (std::string line; std::getline(out, line);) {
    if (line.starts_with("=== ")) {
      finish();
      curve = line.substr(4);
      field.clear();
    } else if (std::regex_match(line, m, label)) {
      field = m[1];
      const std::string rest = m[2];
      std::smatch v;
      // Small values stand on the label's own line, as in "1 (0x1)", and the hex in brackets is
      // taken. Clearing the field then keeps later indented lines out of it.
      if (std::regex_search(rest, v, std::regex(R"(\(0x([0-9a-f]+)\))"))) {
        fields[field] = v[1];
        field.clear();
      } else if (!rest.empty()) {
        // A plain decimal number without brackets is converted to hex, to match the other fields.
        std::ostringstream hex;
        hex << std::hex << std::stoull(rest);
        fields[field] = hex.str();
        field.clear();
      }
    } else if (!field.empty() && line.starts_with(" ")) {
      // Long values follow their label on several indented lines; the colons and spaces between
      // the digits are dropped.
      for (char c : line)
        if (std::isxdigit(static_cast<unsigned char>(c))) fields[field] += c;
    }
  }
  finish();
  return curves;
}

}  // namespace

// The Weierstrass and binary curve domains against openssl, the 25519 row
// against RFC 7748 and 8032 (computed by python), OIDs against openssl's names.
TEST(TQsCipherSuites, CurveDomainsMatchOpenSsl) {
  // Our names, openssl's where it differs.
  std::vector<std::string> names = {
      "secp160r1", "secp160r2", "secp160k1", "prime192v1", "secp192k1", "secp224r1", "secp224k1",
      "prime256v1", "secp256k1", "secp384r1", "secp521r1", "sect163r1", "sect163r2", "sect163k1",
      "sect193r1", "sect193r2", "sect233r1", "sect233k1", "sect239k1", "sect283r1", "sect283k1",
      "sect409r1", "sect409k1", "sect571r1", "sect571k1"};
  const auto openssl = OpenSslCurves(names);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const TQsECParameters& row = ECCurveTable[i];
    ASSERT_TRUE(openssl.count(names[i]));
    const TOpenSslCurve& c = openssl.at(names[i]);
    // Relies on the enum listing all prime curves up to secp521r1 before the binary ones.
    EXPECT_EQ(row.CryptographyClass, i <= secp521r1 ? ccPrimeCurve : ccBinaryCurve);
    EXPECT_EQ(String(row.p), c.p);
    EXPECT_EQ(String(row.a), c.a);
    EXPECT_EQ(String(row.b), c.b);
    EXPECT_EQ(String(row.Gx), c.gx);
    EXPECT_EQ(String(row.Gy), c.gy);
    EXPECT_EQ(String(row.n), c.n);
    // Whole bytes, rounded up: 163 bits give 21 and 521 bits give 66.
    EXPECT_EQ(row.Size, (c.fieldBits + 7) / 8);
  }

  // The assert proves that the typed base point lies on the Edwards curve; if it fails nothing is
  // printed and the comparison below fails too. The row mixes two forms of the curve: a is the
  // Montgomery coefficient 486662, while Gx and Gy are Edwards coordinates.
  const std::string python = sectest::Run(
      "python3 -c \"p=2**255-19; d=-121665*pow(121666,-1,p)%p; "
      "x=15112221349535400772501151409588531511454012693041857206046113283949847762202; "
      "y=46316835694926478169428394003475163141307993866256225615783033603165251855960; "
      "assert (-x*x+y*y-1-d*x*x*y*y)%p==0; "
      "print('%X %X %X %X %X'%(p,486662,x,y,2**252+27742317777372353535851937790883648493))\"");
  const TQsECParameters& x = ECCurveTable[curve25519];
  EXPECT_EQ(Narrow(x.p) + " " + Narrow(x.a) + " " + Narrow(x.Gx) + " " + Narrow(x.Gy) + " " + Narrow(x.n) + "\n", python);
  EXPECT_EQ(x.b, u"0");
  EXPECT_EQ(x.Size, 32);
  EXPECT_EQ(x.CryptographyClass, cc25519Curve);

  std::string command;
  for (const TQsECParameters& row : ECCurveTable) command += "openssl asn1parse -genstr OID:" + Narrow(row.OID) + "; ";
  std::istringstream oids(sectest::Run(command));
  size_t row = 0;
  // Output lines are paired with table rows by position, so each OID must print exactly one line.
  // The name is the text after its last colon.
  for (std::string line; std::getline(oids, line) && row < kECNameCount; ++row) {
    const std::string expected = row == curve25519 ? "X25519" : row < names.size() ? names[row] : "";
    EXPECT_EQ(line.substr(line.rfind(':') + 1), expected) << Narrow(ECCurveTable[row].OID);
  }
  // Catches output that ends early, which the loop alone would accept.
  EXPECT_EQ(row, kECNameCount);
}

TEST(TQsCipherSuites, CurvesByOidAndSshName) {
  for (size_t i = 0; i < kECNameCount; ++i) {
    const auto curve = static_cast<TQsECName>(i);
    // As every curve has to come back as itself, this also shows that no two curves share an OID.
    EXPECT_EQ(TQsCipherSuites::CurveFromOID(TQsCipherSuites::CurveToOID(curve)), curve);
    const String ssh = TQsCipherSuites::CurveToSSHName(curve);
    // An empty name means that the curve has no SSH name, as with secp256k1 below.
    if (!ssh.empty()) {
      EXPECT_EQ(TQsCipherSuites::CurveFromSSHName(ssh), curve);
    }
  }
  EXPECT_EQ(TQsCipherSuites::CurveFromSSHName(u"nistp256"), secp256r1);
  EXPECT_EQ(TQsCipherSuites::CurveFromSSHName(u"ssh-ed25519"), curve25519);
  EXPECT_EQ(TQsCipherSuites::CurveToSSHName(secp256k1), u"");
  // SSH names are matched exactly, with no folding of case or trimming of blanks, unlike cipher
  // suite names.
  for (std::u16string_view bad : {u"", u"NISTP256", u"nistp256 "})
    EXPECT_TRUE(RaisesQsError([&] { TQsCipherSuites::CurveFromSSHName(bad); }, seUnknownEllipticCurveId));
  // A mere prefix of an OID, or a curve's OID with one more number at the end, must not match.
  for (std::u16string_view bad : {u"", u"1.3.132.0", u"1.2.840.10045.3.1.7.1"})
    EXPECT_TRUE(RaisesQsError([&] { TQsCipherSuites::CurveFromOID(bad); }, seUnknownEllipticCurveId));
  // The curves have ordinals 0 to 25, so 26 is the first value past the end.
  EXPECT_TRUE(RaisesQsError([] { TQsCipherSuites::CurveToOID(static_cast<TQsECName>(26)); }, seInvalidEllipticCurveName));
}

// Wycheproof vectors for RSA, DSA, ECDSA and ECDH: the JSON files are
// flattened by python3 into one line per case; each family is one table.
#include <gtest/gtest.h>

#include <sstream>

#include "KeyTestUtil.h"
#include "security/TdsSSLConsts.h"

namespace {

// Runs signature, decryption and key agreement cases against the verdicts of the vector files.
// Cases passes the files matching a prefix to the python3 script and splits each output line into
// fields; a test builds a key from fixed field positions and hands a closure to Expect, which
// compares its outcome with the last field. The field positions are a contract with the script, so
// both must change together.
const std::filesystem::path kVectors = std::filesystem::path(KVOR_SHARED_DIR) / "vectors" / "wycheproof";

// A name outside the table gives haNone, which the RSA decryption cases below replace with SHA-1.
TQsHashAlgorithm HashOf(const std::string& name) {
  for (auto [n, h] : {std::pair{"sha1", haSHA1}, {"sha224", haSHA224}, {"sha256", haSHA256}, {"sha384", haSHA384},
                      {"sha512", haSHA512}})
    if (name == n) return h;
  return haNone;
}

// Fields are separated by blanks, so an absent or empty value is written as "-" to keep its place.
TBytes H(const std::string& hex) { return hex == "-" ? TBytes() : HexToBytes(Utf8ToString(hex)); }
// An absent number becomes nullopt, which differs from a number that is zero.
std::optional<TBigInteger> N(const std::string& hex) {
  if (hex == "-") return std::nullopt;
  return TBigInteger(H(hex));
}

TQsECName CurveOf(const std::string& name) {
  // SSH names are tried first, skipping curves without an OID; the table then catches names such
  // as secp256r1 that are spelled differently there. An unknown curve throws, so it cannot pass as
  // a rejected case.
  for (int i = 0; i < 25; ++i)
    if (StringToUtf8(TQsCipherSuites::Curve(TQsECName(i)).OID) != "" &&
        name == StringToUtf8(TQsCipherSuites::CurveToSSHName(TQsECName(i))))
      return TQsECName(i);
  static const std::pair<const char*, TQsECName> names[] = {{"secp256r1", secp256r1}, {"secp256k1", secp256k1},
                                                            {"secp384r1", secp384r1}, {"secp521r1", secp521r1},
                                                            {"sect283k1", sect283k1}};
  for (auto [n, c] : names)
    if (name == n) return c;
  throw std::runtime_error("curve " + name);
}

// Cases of the files matching the prefix, one vector of fields per case.
std::vector<std::vector<std::string>> Cases(const std::string& prefix) {
  std::string files;
  for (auto& entry : std::filesystem::directory_iterator(kVectors)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) files += " " + entry.path().string();
  }
  int status = 0;
  const std::string out = sectest::Run("python3 " KVOR_SOURCE_DIR "/tests/security/data/wycheproof_flatten.py" + files, &status);
  EXPECT_EQ(status, 0);
  std::vector<std::vector<std::string>> cases;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    cases.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
  }
  // A prefix that yields no cases fails here; otherwise the calling loop would run zero times and
  // pass.
  EXPECT_FALSE(cases.empty()) << prefix;
  return cases;
}

// The verdict must match: "valid" true, "invalid" false, "acceptable" either.
void Expect(const std::vector<std::string>& c, const std::function<bool()>& check) {
  bool ok;
  // A library exception counts as a rejection, the same as a false result.
  try {
    ok = check();
  } catch (const Exception&) {
    ok = false;
  }
  const std::string& result = c.back();
  // The check has already run by now, so an acceptable case still shows a crash or a foreign
  // exception.
  if (result == "acceptable") return;
  std::string line;
  // Fields are cut to 40 characters to keep the failure message readable.
  for (auto& w : c) line += w.substr(0, 40) + " ";
  EXPECT_EQ(ok, result == "valid") << line;
}

TEST(TWycheproof, Rsa) {
  for (const auto& c : Cases("rsa_")) {
    TQsAsymmetricKey key;
    TQsKeyAccess::SetRSAKeyData(key, {N(c[3]), N(c[4]), N(c[5]), N(c[8]), N(c[6]), N(c[7]), N(c[2]), N(c[1])});
    const std::string& op = c[9];
    const TQsHashAlgorithm hash = HashOf(c[10]), mgf = HashOf(c[11]);
    const TBytes msg = H(c[13]), data = H(c[14]);
    if (op == "oaep" || op == "pkcs1") {
      if (c[15] != "-") continue;  // OAEP labels are not supported
      key.OAEPParameters().SetHashAlgorithm(hash == haNone ? haSHA1 : hash);
      key.OAEPParameters().MGFHashAlgorithm = mgf == haNone ? haSHA1 : mgf;
      Expect(c, [&] { return key.Decrypt(data, op == "oaep" ? pmOAEP : pmPKCS1Encryption) == msg; });
    } else {
      key.PSSParameters().MGFHashAlgorithm = mgf;
      key.PSSParameters().SaltLength = std::stoi(c[12]);
      Expect(c, [&] { return key.VerifySign(msg, data, hash, op == "pss" ? pmPSS : pmPKCS1Signature); });
    }
  }
}

TEST(TWycheproof, Dsa) {
  for (const auto& c : Cases("dsa_")) {
    TQsAsymmetricKey key;
    TQsKeyAccess::SetDSAKeyData(key, {std::nullopt, N(c[3]), N(c[1]), N(c[2]), N(c[4])});
    // BAD is a marker and no hex signature; testing it first keeps it away from H and counts the
    // case as rejected.
    Expect(c, [&] { return c[7] != "BAD" && key.VerifySign(H(c[6]), H(c[7]), HashOf(c[5]), pmNone); });
  }
}

TEST(TWycheproof, Ecdsa) {
  for (const auto& c : Cases("ecdsa_")) {
    TQsAsymmetricKey key;
    TQsECKeyData data;
    data.CurveName = CurveOf(c[1]);
    data.Curve = TQsCurve::CreateNamed(data.CurveName);
    const TBytes point = H(c[2]);
    // The point is decoded outside Expect, so a public key that fails to decode fails the test
    // instead of passing as an invalid signature.
    data.PublicPoint = data.Curve->DecodePoint(point, 0, point.size());
    TQsKeyAccess::SetECKeyData(key, std::move(data));
    Expect(c, [&] { return key.VerifySign(H(c[4]), H(c[5]), HashOf(c[3]), pmNone); });
  }
}

TEST(TWycheproof, Ecdh) {
  for (const auto& c : Cases("ecdh_")) {
    const TQsECName name = CurveOf(c[1]);
    auto curve = TQsCurve::CreateNamed(name);
    const std::string oid = keytest::Hex(keytest::Content(keytest::Oid(StringToUtf8(TQsCipherSuites::CurveToOID(name)))));
    Expect(c, [&] {
      // A key naming another curve is rejected before its point is decoded on this one.
      if (c[2] != oid) return false;
      const TBytes point = H(c[3]);
      auto peer = curve->DecodePoint(point, 0, point.size());
      auto product = curve->ScalarMultiply(peer.get(), TBigInteger(H(c[4])));
      // The shared secret is the X coordinate alone, written as a field element so that leading
      // zeros count in the comparison.
      return curve->FieldElementBytes(*static_cast<const TQsProjectivePoint&>(*product).X) == H(c[5]);
    });
  }
}

}  // namespace

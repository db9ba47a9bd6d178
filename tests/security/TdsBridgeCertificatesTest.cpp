// Certificates against openssl: fields, self-signature for every key kind,
// PEM handling, the system roots, and the signature-algorithm rules.
#include <gtest/gtest.h>

#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "QsErrorTestUtil.h"
#include "X509TestUtil.h"
#include "rtl/RtlDateTime.h"
#include "security/TdsBridgeCertificates.h"

using namespace x509test;

namespace {

// For text output only: trimming could cut a final 0A or 20 octet from binary data.
std::string OpenSsl(const std::string& args) { return Trim(sectest::Run("openssl " + args + " 2>/dev/null")); }

// "2026-12-21 15:21:09Z" of a local date-time.
std::string IsoUtc(TDateTime local) {
  // A TDateTime counts days in floating point, so a whole second may be stored slightly low. Half
  // a millisecond is added before decoding, as otherwise 15:21:09 could come out as 15:21:08.
  const TDateTimeParts p = DecodeDateTime(local - LocalUtcOffsetDays() + 0.5 / 86400000.0);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02dZ", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                p.Second);
  return text;
}

std::unique_ptr<TQsCertificate> Load(const fs::path& pem) {
  auto c = std::make_unique<TQsCertificate>();
  c->ImportFrom(Utf8ToString(pem.string()));
  return c;
}

std::string Upper(std::string s) {
  // The cast keeps a negative char away from toupper, whose behaviour is undefined for such
  // values.
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// openssl prints the serial's value; SerialNumber gives the INTEGER's content
// octets, with the zero octet in front that a value with its top bit set needs
// (one random openssl serial in 256 has it).
std::string WithSignOctet(std::string serialLine) {
  // Points just past the equals sign. Without one, npos + 1 is 0 and the line is examined from its
  // start; the length check below covers an empty line.
  const size_t at = serialLine.find('=') + 1;
  // A first hex digit of 8 or more means the top bit is set, so "serial=F14E" becomes
  // "serial=00F14E" and "serial=714E" stays as it is.
  if (at < serialLine.size() && std::string_view("89ABCDEF").find(serialLine[at]) != std::string_view::npos)
    serialLine.insert(at, "00");
  return serialLine;
}

struct TKeyCase {
  const char* Name;
  const char* NewKey;  // openssl req -newkey argument and options
};

class TQsCertificateKinds : public ::testing::TestWithParam<TKeyCase> {};

TEST_P(TQsCertificateKinds, FieldsAndSelfSignatureAgreeWithOpenSsl) {
  sectest::TempDir dir;
  const fs::path pem = dir / "c.pem", key = dir / "k.pem";
  // DSA keys need their parameters in a file before openssl req can create the key, so this step
  // must come first.
  if (std::string(GetParam().Name) == "dsa")
    sectest::Run("openssl dsaparam -out " + Quote(dir / "p.pem") + " 2048 2>/dev/null");
  std::string newKey = GetParam().NewKey;
  // The @ in the dsa case stands for the parameter file, whose path is known only once the
  // temporary directory exists.
  if (auto at = newKey.find("@"); at != std::string::npos) newKey.replace(at, 1, (dir / "p.pem").string());
  OpenSsl("req -x509 -newkey " + newKey + " -nodes -keyout " + Quote(key) + " -out " + Quote(pem) +
          " -days 30 -subj '/O=Kvor Test/CN=" + GetParam().Name + " root'");
  // The errors of openssl are hidden, so a failed command is caught here and not as a confusing
  // parse error in Load.
  ASSERT_TRUE(fs::exists(pem));
  auto c = Load(pem);
  const std::string x = "x509 -in " + Quote(pem) + " -noout ";
  EXPECT_EQ(OpenSsl(x + "-fingerprint -sha1"), "sha1 Fingerprint=" + Upper(Text(c->GetFingerprintText(haSHA1))));
  EXPECT_EQ(WithSignOctet(OpenSsl(x + "-serial")), "serial=" + Upper(Text(c->SerialNumber())));
  EXPECT_EQ(OpenSsl(x + "-startdate -dateopt iso_8601"), "notBefore=" + IsoUtc(c->NotBefore()));
  EXPECT_EQ(OpenSsl(x + "-enddate -dateopt iso_8601"), "notAfter=" + IsoUtc(c->NotAfter()));
  // The subject also holds an O part, so this shows that SubjectName gives the common name alone.
  EXPECT_EQ(Text(c->SubjectName()), std::string(GetParam().Name) + " root");
  EXPECT_EQ(c->Version(), 3);
  EXPECT_TRUE(c->IsSelfSigned());
  TQsCertificateStatusSet status;
  // A chain of one self-signed certificate; an empty status set means that no problem was
  // reported.
  TQsCertificateChain::VerifyChain(nullptr, {c.get()}, status);
  EXPECT_TRUE(status.Empty());

  // A signature made by openssl verifies under the certificate's key (the
  // DSA and PSS forms of the key API differ from X.509's; the self-signature covers them).
  if (std::string(GetParam().Name) == "dsa" || std::string(GetParam().Name) == "rsa-pss") return;
  sectest::WriteFile(dir / "m.bin", TBytes{'k', 'v', 'o', 'r'});
  const bool ed = std::string(GetParam().Name) == "ed25519";
  // Ed25519 signs the message itself, not a digest made beforehand. It therefore needs pkeyutl
  // with -rawin, and haNone below, while the other keys sign a SHA-256 digest.
  sectest::Run("openssl " + std::string(ed ? "pkeyutl -sign -rawin -inkey " : "dgst -sha256 -sign ") + Quote(key) +
               " -out " + Quote(dir / "s.bin") + (ed ? " -in " : " ") + Quote(dir / "m.bin") + " 2>/dev/null");
  const TBytes sig = sectest::ReadFile(dir / "s.bin");
  const TQsPaddingMode padding = pmPKCS1Signature;
  EXPECT_TRUE(c->VerifySign(TBytes{'k', 'v', 'o', 'r'}, sig, ed ? haNone : haSHA256, padding));
  // One letter of the message differs, so a method that accepted every signature would fail here.
  EXPECT_FALSE(c->VerifySign(TBytes{'k', 'v', 'o', 'R'}, sig, ed ? haNone : haSHA256, padding));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, TQsCertificateKinds,
    ::testing::Values(TKeyCase{"rsa", "rsa:2048"}, TKeyCase{"rsa-pss", "rsa-pss -pkeyopt rsa_keygen_bits:2048"},
                      TKeyCase{"ecdsa", "ec -pkeyopt ec_paramgen_curve:P-384"}, TKeyCase{"ed25519", "ed25519"},
                      TKeyCase{"dsa", "dsa:@"}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in parameter names, so "rsa-pss"
      // becomes "rsa_pss".
      std::string n = info.param.Name;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

// Serials as the INTEGER's content octets: the zero octet in front of a value
// with its top bit set is kept, and a value below 0x80 in its first octet has none.
TEST(TQsCertificate, SerialNumberIsTheContentOctets) {
  sectest::TempDir dir;
  // The first two serials differ only in the leading digit: F1 has its top bit set and needs the
  // 00 in front, 71 does not. 0A shows that openssl's leading zero digit for a small value is
  // matched.
  for (const auto& [serial, text] : std::vector<std::pair<std::string, std::string>>{
           {"0xF14EA3E7180716A201AA5B097037E0568441B4", "00F14EA3E7180716A201AA5B097037E0568441B4"},
           {"0x714EA3E7180716A201AA5B097037E0568441B4", "714EA3E7180716A201AA5B097037E0568441B4"},
           {"0x0A", "0A"}}) {
    SCOPED_TRACE(serial);
    const fs::path pem = dir / "c.pem";
    OpenSsl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + Quote(dir / "k.pem") +
            " -out " + Quote(pem) + " -days 1 -subj /CN=serial -set_serial " + serial);
    auto c = Load(pem);
    EXPECT_EQ(Upper(Text(c->SerialNumber())), text);
    EXPECT_EQ(WithSignOctet(OpenSsl("x509 -in " + Quote(pem) + " -noout -serial")), "serial=" + text);
  }
}

TEST(TQsCertificate, RsaEncryptionOpensWithOpenSsl) {
  sectest::TempDir dir;
  OpenSsl("req -x509 -newkey rsa:2048 -nodes -keyout " + Quote(dir / "k.pem") + " -out " + Quote(dir / "c.pem") +
          " -days 1 -subj /CN=enc");
  auto c = Load(dir / "c.pem");
  sectest::WriteFile(dir / "e.bin", c->Encrypt(TBytes{'s', 'e', 'c', 'r', 'e', 't'}));
  // pkeyutl is given no padding option and so expects PKCS#1 v1.5, which Encrypt must therefore
  // produce by default.
  EXPECT_EQ(OpenSsl("pkeyutl -decrypt -inkey " + Quote(dir / "k.pem") + " -in " + Quote(dir / "e.bin")), "secret");
}

TEST(TQsCertificate, EverySystemRootParsesAndIsSelfSigned) {
  const auto roots = SystemCertificates();
  // Without this check an empty list would let the loop below pass without testing anything.
  ASSERT_FALSE(roots.empty());
  for (const fs::path& root : roots) {
    SCOPED_TRACE(root.string());
    auto c = Load(root);
    EXPECT_TRUE(c->IsSelfSigned());
    EXPECT_EQ(c->Issuer()->Equals(c->Subject()), true);
  }
}

TEST(TQsCertificate, PemArmourAndExport) {
  sectest::TempDir dir;
  OpenSsl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + Quote(dir / "k.pem") +
          " -out " + Quote(dir / "c.pem") + " -days 1 -subj /CN=pem");
  const TBytes pem = sectest::ReadFile(dir / "c.pem");
  auto c = Load(dir / "c.pem");
  // Export: openssl's own PEM text, and DER as openssl writes it.
  std::ostringstream out;
  c->ExportTo(out, encPEM);
  // The comparison is octet by octet, so line length, line ends and the final newline must match
  // openssl's as well.
  EXPECT_EQ(out.str(), std::string(pem.begin(), pem.end()));
  std::ostringstream der;
  c->ExportTo(der, encDER);
  // Calls Run directly because the OpenSsl helper trims its result, and a DER signature may really
  // end in 0A or 20.
  EXPECT_EQ(der.str(), sectest::Run("openssl x509 -in " + Quote(dir / "c.pem") + " -outform DER"));

  // Other armour labels and leading text.
  std::string text(pem.begin(), pem.end());
  std::string trusted = text;
  // 17 and 15 are the lengths of the replaced labels "BEGIN CERTIFICATE" and "END CERTIFICATE".
  // The base64 body stays the same, so the same DER must come out.
  trusted.replace(trusted.find("BEGIN CERTIFICATE"), 17, "BEGIN TRUSTED CERTIFICATE");
  trusted.replace(trusted.find("END CERTIFICATE"), 15, "END TRUSTED CERTIFICATE");
  for (const std::string& input : {trusted, "Subject: pem\nsome text\n" + text}) {
    std::istringstream in(input);
    TQsCertificate other;
    other.ImportFrom(in);
    EXPECT_EQ(other.GetRawData(), c->GetRawData());
  }
  // A file with only a private key is taken as DER and refused.
  const TBytes keyPem = sectest::ReadFile(dir / "k.pem");
  std::istringstream key(std::string(keyPem.begin(), keyPem.end()));
  TQsCertificate none;
  EXPECT_TRUE(sectest::RaisesQsError([&] { none.ImportFrom(key); }, seWrongCertContext));
  // The failed import has left the object empty, so exporting it is refused as well.
  EXPECT_TRUE(sectest::RaisesQsError([&] { std::ostringstream o; none.ExportTo(o, encPEM); }, seCertificateNotReady));
}

TEST(TQsCertificate, OuterSignatureAlgorithmMustMatchTheSignedOne) {
  sectest::TempDir dir;
  OpenSsl("req -x509 -newkey rsa:2048 -sha256 -nodes -keyout " + Quote(dir / "k.pem") + " -out " +
          Quote(dir / "c.pem") + " -days 1 -subj /CN=alg");
  auto c = Load(dir / "c.pem");
  ASSERT_TRUE(c->IsSelfSigned());
  // sha256WithRSAEncryption (..01 01 0b) outside becomes sha384WithRSAEncryption (..0c):
  // the signed part is unchanged and its signature still valid.
  TBytes der = c->GetRawData();
  const TBytes oid = HexToBytes(u"2a864886f70d01010b");
  // The identifier occurs first inside the signed part and again after it. find_end takes the last
  // occurrence, which is the outer one.
  auto last = std::find_end(der.begin(), der.end(), oid.begin(), oid.end());
  ASSERT_NE(last, der.end());
  // Changing the last octet keeps all lengths, so the DER still parses and the refusal comes from
  // the comparison of the two algorithms.
  last[oid.size() - 1] = 0x0c;
  TQsCertificate changed;
  changed.SetRawData(nullptr, nullptr, der);
  EXPECT_FALSE(changed.VerifySignedBy(c.get()));
  EXPECT_FALSE(changed.IsSelfSigned());
  // openssl refuses it too.
  sectest::WriteFile(dir / "m.der", der);
  // Converted to PEM first, as the verify command below is handed PEM files.
  OpenSsl("x509 -inform DER -in " + Quote(dir / "m.der") + " -out " + Quote(dir / "m.pem"));
  int status = 0;
  sectest::Run("openssl verify -CAfile " + Quote(dir / "c.pem") + " " + Quote(dir / "m.pem") + " >/dev/null 2>&1",
               &status);
  EXPECT_NE(status, 0);
}

TEST(TQsCertificate, PssVerificationLeavesTheIssuerKeyAlone) {
  sectest::TempDir dir;
  OpenSsl("req -x509 -newkey rsa:2048 -nodes -keyout " + Quote(dir / "ca.key") + " -out " + Quote(dir / "ca.pem") +
          " -days 1 -subj /CN=ca");
  OpenSsl("req -newkey rsa:2048 -nodes -keyout " + Quote(dir / "l.key") + " -out " + Quote(dir / "l.csr") +
          " -subj /CN=leaf");
  // The leaf is signed with SHA-384 and a 48-octet salt, both different from the PSS defaults of
  // SHA-1 and 20, so traces left on the issuer key would be visible.
  OpenSsl("x509 -req -in " + Quote(dir / "l.csr") + " -CA " + Quote(dir / "ca.pem") + " -CAkey " +
          Quote(dir / "ca.key") + " -CAcreateserial -days 1 -sha384 -sigopt rsa_padding_mode:pss -sigopt " +
          "rsa_pss_saltlen:48 -out " + Quote(dir / "l.pem"));
  auto ca = Load(dir / "ca.pem");
  auto leaf = Load(dir / "l.pem");
  EXPECT_EQ(leaf->SignatureAlgorithm()->PaddingMode(), pmPSS);
  EXPECT_TRUE(leaf->VerifySignedBy(ca.get()));
  // Still the defaults after verifying the leaf: its 48 and SHA-384 must apply to that one check
  // and not be stored in the key of the issuer.
  EXPECT_EQ(ca->Key()->PSSParameters().SaltLength, 20);
  EXPECT_EQ(ca->Key()->PSSParameters().HashAlgorithm, haSHA1);
}

TEST(TQsCertificate, ContextIsReleasedOnReplaceAndClear) {
  sectest::TempDir dir;
  OpenSsl("req -x509 -newkey ed25519 -nodes -keyout " + Quote(dir / "k.pem") + " -out " + Quote(dir / "c.pem") +
          " -days 1 -subj /CN=ctx");
  auto c = Load(dir / "c.pem");
  std::vector<intptr_t> freed;
  // Records the context instead of releasing anything. The contexts are plain numbers cast to
  // pointers, so they must not be dereferenced.
  auto release = [&](void* p) { freed.push_back(reinterpret_cast<intptr_t>(p)); };
  c->SetRawData(reinterpret_cast<void*>(1), release, c->GetRawData());
  // Setting context 2 must release context 1 at once, and exactly one time.
  TQsCertificateAccess::SetCertificateContext(*c, reinterpret_cast<void*>(2), release);
  EXPECT_EQ(freed, std::vector<intptr_t>{1});
  c->SetReady(false);
  // Clearing the certificate releases the context it still holds. The full list also shows that
  // context 1 was not released twice.
  EXPECT_EQ(freed, (std::vector<intptr_t>{1, 2}));
}

}  // namespace

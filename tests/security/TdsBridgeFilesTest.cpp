// Key files: every file openssl writes is recognised and imported, our
// exports are read back by openssl and by ourselves, and the envelope and
// traditional-PEM rules hold on damaged input.
#include <gtest/gtest.h>

#include <string>

#include "KeyTestUtil.h"
#include "QsErrorTestUtil.h"
#include "SecurityTestUtil.h"
#include "base/KXBase64.h"
#include "security/TdsBridge.h"
#include "security/TdsUtils.h"

namespace {

using keytest::ImportCode;
using sectest::RaisesQsError;
using sectest::Slurp;

class KeyFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new sectest::TempDir;
    const std::string d = dir_->path().string();
    sectest::Run("(cd " + d +
                 " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem"
                 " && openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsa.param"
                 " && openssl genpkey -paramfile dsa.param -out dsa.pem"
                 " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out ec.pem"
                 " && openssl genpkey -algorithm X25519 -out x25519.pem"
                 " && openssl genpkey -algorithm Ed25519 -out ed25519.pem) 2>/dev/null");
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string Path(const std::string& name) { return (*dir_ / name).string(); }
  // openssl's SubjectPublicKeyInfo of a key file.
  static TBytes OpensslSPKI(const std::string& file, const std::string& options = "") {
    const std::string out = Path("spki.der");
    std::filesystem::remove(out);
    sectest::Run("openssl pkey " + options + " -in " + file + " -pubout -outform DER -out " + out + " 2>/dev/null");
    return sectest::ReadFile(out);
  }
  static sectest::TempDir* dir_;
};
sectest::TempDir* KeyFiles::dir_ = nullptr;

// Every kind of file openssl writes: the key read is the one openssl sees.
TEST_F(KeyFiles, ImportsWhatOpensslWrites) {
  struct TCase {
    const char* Base;
    const char* Command;  // writes {out} from {in}
    bool Private;
    const char* Password;
  };
  const TCase cases[] = {
      {"rsa", "openssl pkey -in {in} -out {out}", true, ""},
      {"rsa", "openssl pkey -in {in} -traditional -out {out}", true, ""},
      {"rsa", "openssl pkey -in {in} -traditional -aes256 -passout pass:s3cret -out {out}", true, "s3cret"},
      {"rsa", "openssl pkey -in {in} -traditional -des3 -passout pass:s3cret -out {out}", true, "s3cret"},
      {"rsa", "openssl rsa -in {in} -RSAPublicKey_out -out {out}", false, ""},
      {"rsa", "openssl pkey -in {in} -pubout -out {out}", false, ""},
      {"rsa", "openssl pkey -in {in} -pubout -outform DER -out {out}", false, ""},
      {"rsa", "openssl pkcs8 -topk8 -nocrypt -in {in} -outform DER -out {out}", true, ""},
      {"rsa", "openssl pkey -in {in} -traditional -outform DER -out {out}", true, ""},
      {"rsa", "openssl pkcs8 -topk8 -in {in} -v2 aes-128-cbc -passout pass:pw -out {out}", true, "pw"},
      {"dsa", "openssl pkey -in {in} -traditional -aes128 -passout pass:s3cret -out {out}", true, "s3cret"},
      {"dsa", "openssl pkey -in {in} -pubout -out {out}", false, ""},
      {"dsa", "openssl pkey -in {in} -pubout -outform DER -out {out}", false, ""},
      {"dsa", "openssl pkey -in {in} -traditional -outform DER -out {out}", true, ""},
      {"ec", "openssl pkey -in {in} -traditional -aes256 -passout pass:s3cret -out {out}", true, "s3cret"},
      {"ec", "openssl ecparam -name prime256v1 -genkey -out {out}", true, ""},
      {"ec", "openssl ecparam -name sect283k1 -genkey -param_enc explicit -out {out}", true, ""},
      {"ec", "openssl pkey -in {in} -pubout -out {out}", false, ""},
      {"ec", "openssl pkcs8 -topk8 -nocrypt -in {in} -outform DER -out {out}", true, ""},
      {"x25519", "openssl pkey -in {in} -out {out}", true, ""},
      {"ed25519", "openssl pkey -in {in} -pubout -out {out}", false, ""},
      {"ed25519", "openssl pkcs8 -topk8 -in {in} -v2 aes-256-cbc -passout pass:pw -out {out}", true, "pw"},
  };
  int n = 0;
  for (const TCase& c : cases) {
    std::string command = c.Command;
    const bool fresh = command.find("{in}") == std::string::npos;
    const std::string out = Path("case" + std::to_string(n++));
    command.replace(command.find("{out}"), 5, out);
    if (size_t at = command.find("{in}"); at != std::string::npos) command.replace(at, 4, Path(std::string(c.Base) + ".pem"));
    SCOPED_TRACE(command);
    sectest::Run(command + " 2>/dev/null");
    TQsAsymmetricKey key;
    ASSERT_NO_THROW(key.ImportFrom(Utf8ToString(out), Utf8ToString(c.Password)));
    EXPECT_EQ(key.IsPrivate(), c.Private);
    // A file made from a base key holds that key; a fresh one is asked of openssl.
    EXPECT_EQ(key.EncodeSubjectPublicKeyInfo(), OpensslSPKI(fresh ? out : Path(std::string(c.Base) + ".pem")));
  }
}

// Our exports in every format are read by openssl, and by us as the same
// key of the same kind (25519 keys included).
TEST_F(KeyFiles, ExportsReadBackByOpensslAndUs) {
  struct TFormat {
    TQsKeyExportFormat Format;
    bool PublicOnly;
    const char16_t* Password;
    TQsSymmetricAlgorithm Cipher;
    const char* Options;  // openssl pkey options for reading it
  };
  const TFormat formats[] = {
      {kefPKCS8PEM, false, u"", sa3DES_CBC, ""},
      {kefPKCS8DER, false, u"", sa3DES_CBC, "-inform DER"},
      {kefPKCS8EncryptedPEM, false, u"p\u00e4ss", saAES256_CBC, "-passin pass:p\u00e4ss"},
      {kefTraditionalPEM, false, u"", sa3DES_CBC, ""},
      {kefTraditionalPEM, false, u"pw", saAES128_CBC, "-passin pass:pw"},
      {kefOpenSSH, false, u"pw", sa3DES_CBC, "-passin pass:pw"},
      {kefTraditionalPEM, true, u"", sa3DES_CBC, "-pubin"},
  };
  for (const char* base : {"rsa", "dsa", "ec", "x25519", "ed25519"}) {
    TQsAsymmetricKey key;
    key.ImportFrom(Utf8ToString(Path(std::string(base) + ".pem")), u"");
    const TBytes spki = OpensslSPKI(Path(std::string(base) + ".pem"));
    for (const TFormat& f : formats) {
      SCOPED_TRACE(std::string(base) + " format " + std::to_string(f.Format) + (f.PublicOnly ? " public" : ""));
      const std::string out = Path("export");
      key.ExportTo(Utf8ToString(out), f.PublicOnly, f.Password, f.Cipher, f.Format, u"");
      // openssl reads the DSA public key only as a SubjectPublicKeyInfo.
      if (!(f.PublicOnly && std::string(base) == "dsa")) {
        const bool rsaPublic = f.PublicOnly && std::string(base) == "rsa";
        const std::string out2 = Path("spki2.der");
        std::filesystem::remove(out2);
        sectest::Run(std::string(rsaPublic ? "openssl rsa -RSAPublicKey_in" : "openssl pkey") + " " + f.Options +
                     " -in " + out + " -pubout -outform DER -out " + out2 + " 2>/dev/null");
        EXPECT_EQ(sectest::ReadFile(out2), spki);
      }
      TQsAsymmetricKey back;
      ASSERT_NO_THROW(back.ImportFrom(Utf8ToString(out), f.Password));
      EXPECT_EQ(back.IsPrivate(), !f.PublicOnly);
      EXPECT_TRUE(back.Equals(&key));
      if (auto* curve = dynamic_cast<const TQs25519Curve*>(key.ECData().Curve.get()); curve && key.Algorithm() == aaEC) {
        EXPECT_EQ(dynamic_cast<const TQs25519Curve&>(*back.ECData().Curve).Kind(), curve->Kind());
      }
    }
  }
}

// The DEK-Info line: its IV is one cipher block of hex digits.
TEST_F(KeyFiles, DEKInfoIsChecked) {
  TQsAsymmetricKey key;
  key.ImportFrom(Utf8ToString(Path("rsa.pem")), u"");
  TStringStream stream;
  key.ExportTo(stream, false, u"pw", saAES128_CBC, kefTraditionalPEM, u"");
  const std::string good = StringToUtf8(stream.DataString());
  const size_t at = good.find("DEK-Info: "), end = good.find('\n', at);
  const std::string iv = good.substr(good.find(',', at) + 1, end - good.find(',', at) - 1);
  ASSERT_EQ(iv.size(), 32u);
  const struct {
    std::string Line;
    TQsErrorCode Code;
  } cases[] = {
      {"DEK-Info: AES-128-CBC," + iv, seSuccess},
      {"DEK-Info: AES-128-CBC, " + iv + " ", seSuccess},
      {"DEK-Info: AES-128-CBC,00", seBrokenKey},
      {"DEK-Info: AES-128-CBC," + iv.substr(0, 31), seBrokenKey},
      {"DEK-Info: AES-128-CBC," + iv + "00", seBrokenKey},
      {"DEK-Info: AES-128-CBC," + iv.substr(0, 30) + "zz", seBrokenKey},
      {"DEK-Info: AES-128-CBC", seBrokenKey},
      {"DEK-Info: BF-CBC," + iv.substr(0, 16), seCipherNotSupported},
      {"DEK-Info: aes-128-cbc," + iv, seCipherNotSupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    TQsAsymmetricKey other;
    EXPECT_EQ(ImportCode(other, good.substr(0, at) + c.Line + good.substr(end), u"pw"), c.Code);
    EXPECT_EQ(other.Ready(), c.Code == seSuccess);
  }
  TQsAsymmetricKey wrong;
  EXPECT_NE(ImportCode(wrong, good, u"other"), seSuccess);
  EXPECT_FALSE(wrong.Ready());
}

// Envelope rules: text before the marker, missing END lines, headers and
// comments, a stream at its end.
TEST_F(KeyFiles, EnvelopeRules) {
  const std::string pem = Slurp(Path("rsa.pem"));
  TStringStream pub;
  TQsAsymmetricKey key;
  key.ImportFrom(Utf8ToString(Path("rsa.pem")), u"");
  key.ExportTo(pub, true, u"", sa3DES_CBC, kefTraditionalPEM, u"");
  const std::string rsaPublic = StringToUtf8(pub.DataString());
  const std::string body = rsaPublic.substr(rsaPublic.find('\n') + 1, rsaPublic.find("-----END") - rsaPublic.find('\n') - 1);
  const struct {
    std::string Text;
    TQsErrorCode Code;
  } cases[] = {
      {"Some text first\r\n" + pem, seSuccess},
      {pem.substr(0, pem.find("-----END")), seBrokenKey},
      {pem.substr(0, pem.find("-----END")) + "-----END PRIVATE KEY----- and more\n", seSuccess},
      {"-----BEGIN RSA PUBLIC KEY-----\r\nX-Note: a\\\n  continued header\n" + body + "-----END RSA PUBLIC KEY-----", seSuccess},
      // A BEGIN line with a trailing space is no marker; nothing else matches.
      {"-----BEGIN PRIVATE KEY----- \n" + pem.substr(pem.find('\n') + 1), seBrokenKey},
      {"-----BEGIN RSA PUBLIC KEY-----\n!!!!\n-----END RSA PUBLIC KEY-----\n", seBrokenKey},
      {"-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n" + pem, seBrokenKey},
      {"plain garbage", seBrokenKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TQsAsymmetricKey k;
    EXPECT_EQ(ImportCode(k, c.Text), c.Code);
    EXPECT_EQ(k.Ready(), c.Code == seSuccess);
  }
  // A "Comment:" header continued over lines; its quotation marks stay.
  String comment;
  TQsAsymmetricKey k;
  TStringStream withComment(Utf8ToString("---- BEGIN SSH2 PUBLIC KEY ----\nComment: \"a long\\\n comment\"\n" +
                                         StringToUtf8(TBase64::EncodeToString(key.WriteSSHPublicBlob())) +
                                         "\n---- END SSH2 PUBLIC KEY ----\n"));
  k.ImportFrom(withComment, u"", comment);
  EXPECT_EQ(comment, u"\"a long comment\"");
  EXPECT_TRUE(k.Equals(&key));

  TStringStream empty;
  try {
    k.ImportFrom(empty, u"");
    FAIL();
  } catch (const EQsError& e) {
    EXPECT_EQ(e.ErrorCode(), seBrokenKey);
    EXPECT_EQ(e.Message(), u"Key is broken: Stream.Position = Stream.Size");
  }
  EXPECT_FALSE(k.Ready());
}

// Export refusals come before any byte is written.
TEST_F(KeyFiles, ExportChecks) {
  TQsAsymmetricKey rsa, ec, pub, empty;
  rsa.ImportFrom(Utf8ToString(Path("rsa.pem")), u"");
  ec.ImportFrom(Utf8ToString(Path("ec.pem")), u"");
  pub.ImportAlgorithmDER(rsa.EncodeAlgorithmDER(true), aaRSA, true);
  const struct {
    TQsAsymmetricKey* Key;
    TQsKeyExportFormat Format;
    bool PublicOnly;
    const char16_t* Password;
    TQsSymmetricAlgorithm Cipher;
    const char16_t* Comment;
    TQsErrorCode Code;
  } cases[] = {
      {&empty, kefPKCS8PEM, false, u"", sa3DES_CBC, u"", seKeyNotReady},
      {&rsa, kefPKCS8PEM, true, u"", sa3DES_CBC, u"", seNotCompatibleFormatWithPublicKeyOnly},
      {&rsa, kefOpenSSH, true, u"pw", sa3DES_CBC, u"", seNotCompatibleFormatWithPassphrase},
      {&pub, kefPKCS8PEM, false, u"", sa3DES_CBC, u"", seKeyNotPrivate},
      {&rsa, kefPKCS8DER, false, u"pw", sa3DES_CBC, u"", seNotCompatibleFormatWithPassphrase},
      {&rsa, kefPKCS8PEM, false, u"", sa3DES_CBC, u"note", seNotCompatibleFormatWithComment},
      // A public key PEM block has no header lines: a "Comment:" in it would make it unreadable.
      {&rsa, kefTraditionalPEM, true, u"", sa3DES_CBC, u"note", seNotCompatibleFormatWithComment},
      {&rsa, kefPKCS8EncryptedPEM, false, u"pw", saAES128_CTR, u"", seCipherNotSupported},
      {&rsa, kefTraditionalPEM, false, u"pw", saBlowfish_CBC, u"", seCipherNotSupported},
      {&ec, kefSSH2, false, u"", sa3DES_CBC, u"", seNotCompatibleFormatWithECKey},
      {&rsa, kefSSH2, false, u"pw", saAES256_CBC, u"", seCipherNotSupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.Code));
    TStringStream out;
    EXPECT_TRUE(RaisesQsError([&] { c.Key->ExportTo(out, c.PublicOnly, c.Password, c.Cipher, c.Format, c.Comment); },
                              c.Code));
    EXPECT_EQ(out.Size(), 0);
  }
}

// Shapes of the written files.
TEST_F(KeyFiles, WrittenShapes) {
  TQsAsymmetricKey rsa;
  rsa.ImportFrom(Utf8ToString(Path("rsa.pem")), u"");
  const auto exported = [&](TQsKeyExportFormat format, bool publicOnly, std::u16string_view password,
                            TQsSymmetricAlgorithm cipher, std::u16string_view comment) {
    TStringStream out;
    rsa.ExportTo(out, publicOnly, password, cipher, format, comment);
    return StringToUtf8(out.DataString());
  };
  const std::string des = exported(kefTraditionalPEM, false, u"pw", sa3DES_CBC, u"");
  EXPECT_NE(des.find("\nProc-Type: 4,ENCRYPTED\nDEK-Info: DES-EDE3-CBC,"), std::string::npos);
  const size_t iv = des.find(',', des.find("DEK-Info")) + 1;
  EXPECT_EQ(des.find('\n', iv) - iv, 16u);
  EXPECT_EQ(des.substr(des.find('\n', iv), 2), "\n\n");
  const std::string line = exported(kefOpenSSH, true, u"", sa3DES_CBC, u"");
  EXPECT_EQ(line.substr(0, 8), "ssh-rsa ");
  EXPECT_EQ(line.substr(line.size() - 2), " \n");
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  const std::string der = exported(kefPKCS8DER, false, u"", sa3DES_CBC, u"");
  EXPECT_EQ(der.find("-----"), std::string::npos);
  const std::string ssh2 = exported(kefSSH2, false, u"", sa3DES_CBC, u"my key");
  EXPECT_EQ(ssh2.substr(0, 42), "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----");
  EXPECT_NE(ssh2.find("\nComment: my key\n"), std::string::npos);
  for (size_t at = ssh2.find('\n'); at + 1 < ssh2.size(); at = ssh2.find('\n', at + 1))
    EXPECT_LE(ssh2.find('\n', at + 1) - at - 1, 70u);

  // Wrapped lines: exactly width fits one line; continuation cuts at width - 1.
  const struct {
    std::string Text;
    bool Continuation;
    std::string Expected;
  } wraps[] = {{"", false, ""},
               {"abcd", false, "abcd\n"},
               {"abcde", false, "abcd\ne\n"},
               {"abcdefg", true, "abc\\\ndefg\n"},
               {"abcdefgh", true, "abc\\\ndef\\\ngh\n"}};
  for (const auto& w : wraps) {
    TStringStream out;
    WriteWrappedLines(out, TBytes(w.Text.begin(), w.Text.end()), 4, w.Continuation);
    EXPECT_EQ(StringToUtf8(out.DataString()), w.Expected);
  }
}

}  // namespace

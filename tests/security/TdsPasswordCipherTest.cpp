// Password-based derivations against RFC 6070 and Wycheproof vectors, openssl
// and ssh-keygen; encrypted PKCS#8 keys that openssl writes and reads.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "QsErrorTestUtil.h"
#include "SecurityTestUtil.h"
#include "base/KXBase64.h"
#include "base/KXCancellation.h"
#include "security/TdsASN1.h"
#include "security/TdsAlgorithmSupport.h"
#include "security/TdsPasswordCipher.h"
#include "security/TdsUtils.h"
#include "../PeerTestUtil.h"

namespace {

using sectest::RaisesQsError;

const std::filesystem::path kVectors = std::filesystem::path(KVOR_SHARED_DIR) / "vectors" / "wycheproof";

TBytes Hex(const std::string& hex) { return HexToBytes(Utf8ToString(hex)); }
// Copies the characters as they are, for salts and expected values that need no text conversion.
TBytes Bytes(const std::string& text) { return TBytes(text.begin(), text.end()); }
// Upper case, as openssl and the scripts print it.
std::string ToHex(const TBytes& bytes) {
  std::string hex = StringToUtf8(BytesToHex(bytes));
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  for (std::string field; std::getline(stream, field, separator);) fields.push_back(field);
  // getline yields nothing after a final separator, so the empty last field is added by hand: "a|"
  // gives "a" and "", two fields. An empty line gives no fields. Without this, a vector whose last
  // column is empty would fail the size checks.
  if (!line.empty() && line.back() == separator) fields.emplace_back();
  return fields;
}

// One line per test of a Wycheproof file: the named fields joined by "|".
std::vector<std::vector<std::string>> WycheproofTests(const std::string& file, const std::string& fields) {
  // A field absent from a test prints as an empty string, so the column count stays the same for
  // every line. The script sits in double quotes on the shell's command line and therefore uses
  // only single quotes itself.
  const std::string script =
      "import json,sys\n"
      "d=json.load(open(sys.argv[1]))\n"
      "for g in d['testGroups']:\n"
      "  for t in g['tests']:\n"
      "    print('|'.join(str(t.get(f,'')) for f in sys.argv[2].split(',')))\n";
  std::vector<std::vector<std::string>> tests;
  // The field list is one comma-separated argument without spaces; the columns come back in the
  // order asked for, and the tests index them by that position.
  std::stringstream out(sectest::Run("python3 -c \"" + script + "\" " + (kVectors / file).string() + " " + fields));
  for (std::string line; std::getline(out, line);) tests.push_back(Split(line, '|'));
  return tests;
}

// The text of password bytes, when they are UTF-8 that comes back unchanged.
bool Utf8Password(const TBytes& bytes, String& text) {
  // Bytes that are not valid UTF-8 don't survive the round trip, and the caller then skips the
  // String overload. The text is assigned even when the result is false.
  const std::string utf8(bytes.begin(), bytes.end());
  text = Utf8ToString(utf8);
  return StringToUtf8(text) == utf8;
}

// ---------------------------------------------------------------------------
// PBKDF2

struct TPbkdf2File {
  const char* File;
  TQsHMACAlgorithm Prf;
};

class PBKDF2Vectors : public ::testing::TestWithParam<TPbkdf2File> {};

// RFC 6070 is part of the SHA-1 file (flag Rfc6070).
TEST_P(PBKDF2Vectors, DerivesTheExpectedKeys) {
  const auto tests = WycheproofTests(GetParam().File, "tcId,password,salt,iterationCount,dkLen,dk,result");
  // An empty list would let the loop pass without testing anything.
  ASSERT_FALSE(tests.empty());
  for (const auto& t : tests) {
    ASSERT_EQ(t.size(), 7u);
    const int iterations = std::stoi(t[3]);
    if (iterations > 1'000'000) continue;  // minutes under the sanitizers
    const TBytes password = Hex(t[1]);
    const TBytes dk = TQsPasswordCipher::PBKDF2(password, Hex(t[2]), std::stoi(t[4]), iterations, GetParam().Prf);
    // Compares two truth values, so a vector marked other than "valid" passes only if the derived
    // key differs from the listed one.
    EXPECT_EQ(dk == Hex(t[5]), t[6] == "valid") << "tcId " << t[0];
    String text;
    // The String overload must agree with the byte overload whatever the vector's verdict, so it
    // is compared with dk and not with the file's key.
    if (Utf8Password(password, text)) {
      EXPECT_EQ(TQsPasswordCipher::PBKDF2(text, Hex(t[2]), std::stoi(t[4]), iterations, GetParam().Prf), dk)
          << "tcId " << t[0];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Wycheproof, PBKDF2Vectors,
                         ::testing::Values(TPbkdf2File{"pbkdf2_hmacsha1_test.json", hmSHA1},
                                           TPbkdf2File{"pbkdf2_hmacsha256_test.json", hmSHA256}));

TEST(TQsPasswordCipher, PBKDF2AgainstPythonForEveryPrf) {
  // 150 bytes need several PBKDF2 blocks with each of these PRFs: SHA-512 gives 64 + 64 + 22
  // bytes, while MD5 needs ten blocks of 16 and cuts the last. Both the block counter and the
  // final truncation are exercised.
  const struct {
    TQsHMACAlgorithm Prf;
    const char* Name;
  } prfs[] = {{hmSHA224, "sha224"}, {hmSHA384, "sha384"}, {hmSHA512, "sha512"}, {hmMD5, "md5"}};
  for (const auto& p : prfs) {
    // The doubled backslash leaves the escape for Python to decode, and encode() turns the letter
    // into the UTF-8 bytes C3 A4. The String overload must make the same bytes from its password.
    const std::string expected = sectest::Run(std::string("python3 -c \"import hashlib;print(hashlib.pbkdf2_hmac('") +
                                     p.Name + "', 'p\\u00e4ss'.encode(), b'NaCl', 3, 150).hex().upper())\"");
    // Python's print ends the line, so the newline is added here instead of being cut from the
    // output.
    EXPECT_EQ(ToHex(TQsPasswordCipher::PBKDF2(u"p\u00e4ss", Bytes("NaCl"), 150, 3, p.Prf)) + "\n", expected)
        << p.Name;
  }
}

// ---------------------------------------------------------------------------
// BytesToKey

TEST(TQsPasswordCipher, BytesToKeyIsOpenSslsEvpBytesToKey) {
  // Length is the key plus the IV of the cipher in the same row: 32 + 16 for aes-256-cbc, 16 + 16
  // for aes-128-cbc and 24 + 8 for des-ede3-cbc.
  const struct {
    TQsHashAlgorithm Hash;
    const char* Md;
    const char* Cipher;
    int Length;  // key and IV
  } cases[] = {{haMD5, "md5", "aes-256-cbc", 48}, {haSHA256, "sha256", "aes-128-cbc", 32},
               {haSHA1, "sha1", "des-ede3-cbc", 32}};
  // Must stay equal to the -S argument of the openssl command below.
  const TBytes salt = Hex("0102030405060708");
  for (const auto& c : cases) {
    // "key=<hex>" and "iv =<hex>" lines.
    const std::string out = sectest::Run(std::string("openssl enc -") + c.Cipher + " -P -md " + c.Md +
                                " -S 0102030405060708 -pass pass:s3cret 2>/dev/null");
    // Returns the text between the name and the end of its line, or an empty string if the name is
    // missing. For "key=AB" and a newline at index 6 the length is 6 - 0 - 4 = 2, which gives
    // "AB".
    const auto field = [&out](const std::string& name) {
      const size_t at = out.find(name);
      return at == std::string::npos ? std::string() : out.substr(at + name.size(), out.find('\n', at) - at - name.size());
    };
    // One derivation covers both values: the key is the front of the output and the IV follows
    // directly, so the two printed fields are joined before comparing.
    EXPECT_EQ(ToHex(TQsPasswordCipher::BytesToKey(c.Hash, u"s3cret", salt, c.Length, 1, false)),
              field("key=") + field("iv =")) << c.Md;
  }
  // At most 8 salt bytes count.
  EXPECT_EQ(TQsPasswordCipher::BytesToKey(haMD5, u"pw", Hex("0102030405060708AABBCCDDEEFF0011"), 32, 1, false),
            TQsPasswordCipher::BytesToKey(haMD5, u"pw", salt, 32, 1, false));
}

TEST(TQsPasswordCipher, BytesToKeyAppendingTheDigestIsTheSsh2Form) {
  // MD5(P) || MD5(P || MD5(P)) || MD5(P || MD5(P || MD5(P)))[0..7]
  const std::string expected = sectest::Run(
      "python3 -c \"import hashlib;p=b'pass';a=hashlib.md5(p).digest();b=hashlib.md5(p+a).digest();"
      "c=hashlib.md5(p+b).digest();print((a+b+c)[:40].hex().upper())\"");
  // The 40 bytes are two whole MD5 digests and 8 bytes of a third. With the last argument true,
  // the previous digest follows the password; with false it goes in front, as a+d in the next
  // script shows.
  EXPECT_EQ(ToHex(TQsPasswordCipher::BytesToKey(haMD5, u"pass", TBytes(), 40, 1, true)) + "\n", expected);
  // Count 3 hashes every step three times.
  const std::string counted = sectest::Run(
      "python3 -c \"import hashlib;h=lambda x:hashlib.sha1(x).digest();d=b'pw'+bytes(range(8));"
      "a=h(h(h(d)));b=h(h(h(a+d)));print((a+b)[:24].hex().upper())\"");
  // SHA-1 gives 20 bytes, so 24 take the first digest and 4 bytes of the second. Each of the two
  // is hashed three times, and the second starts from the finished first one.
  EXPECT_EQ(ToHex(TQsPasswordCipher::BytesToKey(haSHA1, u"pw", Hex("0001020304050607"), 24, 3, false)) + "\n",
            counted);
  // Without a hash there is nothing to derive with, and the call must raise an error instead of
  // returning bytes.
  EXPECT_TRUE(RaisesQsError([] { TQsPasswordCipher::BytesToKey(haNone, u"pw", TBytes(), 16, 1, false); },
                            seInvalidHashAlgorithm));
  // No iterations would hand out the password itself.
  EXPECT_NE(TQsPasswordCipher::BytesToKey(haMD5, u"0123456789abcdef", TBytes(), 16, 0, false),
            Bytes("0123456789abcdef"));
}

// ---------------------------------------------------------------------------
// PKCS#12 KDF: the integrity MAC of PFX files openssl writes, recomputed.

TEST(TQsPasswordCipher, PKCS12KDFRecomputesTheMacOfOpenSslPfxFiles) {
  sectest::TempDir dir;
  // One certificate and key serve all the MAC algorithms; only the PFX wrapped around them
  // changes.
  sectest::Run("openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=kdf -keyout " + (dir / "k.pem").string() + " -out " +
      (dir / "c.pem").string() + " 2>/dev/null");
  const struct {
    const char* Mac;
    TQsHashAlgorithm Hash;
  } cases[] = {{"sha1", haSHA1}, {"sha256", haSHA256}, {"sha384", haSHA384}, {"sha512", haSHA512}};
  for (const auto& c : cases) {
    const std::string pfx = (dir / (std::string(c.Mac) + ".pfx")).string();
    // The non-ASCII letter makes the password conversion part of the test: PKCS#12 derives from
    // big-endian UTF-16 with a terminating zero, not from UTF-8.
    sectest::Run(std::string("openssl pkcs12 -export -macalg ") + c.Mac + " -maciter -passout pass:p\u00e4ss -in " +
        (dir / "c.pem").string() + " -inkey " + (dir / "k.pem").string() + " -out " + pfx + " 2>/dev/null");
    // content|digest|salt|iterations of the PFX's authSafe and macData.
    const std::string fields = sectest::Run(
        "python3 -c \"import sys\n"
        "d=open(sys.argv[1],'rb').read()\n"
        "def tlv(b,i):\n"
        "  t=b[i];l=b[i+1];i+=2\n"
        "  if l&0x80:\n"
        "    n=l&0x7f;l=int.from_bytes(b[i:i+n],'big');i+=n\n"
        "  return t,i,l\n"
        "def kids(b,i,l):\n"
        "  r=[];e=i+l\n"
        "  while i<e:\n"
        "    t,s,n=tlv(b,i);r.append((t,s,n));i=s+n\n"
        "  return r\n"
        "t,s,l=tlv(d,0);top=kids(d,s,l)\n"
        "ci=kids(d,top[1][1],top[1][2]);t,s,l=tlv(d,ci[1][1]);content=d[s:s+l]\n"
        "md=kids(d,top[2][1],top[2][2]);di=kids(d,md[0][1],md[0][2])\n"
        "digest=d[di[1][1]:di[1][1]+di[1][2]];salt=d[md[1][1]:md[1][1]+md[1][2]]\n"
        "it=int.from_bytes(d[md[2][1]:md[2][1]+md[2][2]],'big')\n"
        "print('|'.join([content.hex(),digest.hex(),salt.hex(),str(it)]))\n"
        "\" " +
        pfx);
    // The script walks the DER by position: top[1] is authSafe and top[2] is macData, whose
    // children are the digest info, the salt and the iteration count. It prints the content of the
    // inner octet string without tag and length, because the MAC covers just those bytes.
    const auto f = Split(fields.substr(0, fields.find('\n')), '|');
    ASSERT_EQ(f.size(), 4u) << c.Mac << ": " << fields;
    // The MAC key is as long as the digest, for example 20 bytes for SHA-1 and 48 for SHA-384.
    const int size = TQsAlgorithmSupport::GetHashSize(c.Hash);
    const TBytes key = TQsPasswordCipher::PKCS12KDF(c.Hash, u"p\u00e4ss", Hex(f[2]), kpMAC, std::stoi(f[3]), size);
    THMAC mac(TQsAlgorithmSupport::CreateHash(c.Hash), key);
    // A wrong password encoding, purpose, iteration count or key length would change the key and
    // so the MAC, which makes this one comparison cover the whole derivation.
    EXPECT_EQ(mac.ComputeHash(Hex(f[0])), Hex(f[1])) << c.Mac;
  }
}

TEST(TQsPasswordCipher, PKCS12KDFPurposeOutOfRange) {
  try {
    // The cast builds a purpose outside the enumeration's meaningful values. The exception's
    // message is expected to be the parameter's name alone.
    TQsPasswordCipher::PKCS12KDF(haSHA1, u"pw", TBytes(8), static_cast<TQsPkcs12KeyPurpose>(3), 1, 8);
    FAIL() << "no exception";
  } catch (const ArgumentException& e) {
    EXPECT_EQ(e.Message(), u"KeyPurpose");
  }
}

// ---------------------------------------------------------------------------
// bcrypt_pbkdf

TEST(TQsPasswordCipher, BcryptPBKDFKnownAnswer) {
  // The vector published with OpenBSD's bcrypt_pbkdf ports.
  EXPECT_EQ(ToHex(TQsPasswordCipher::BcryptPBKDF(u"password", Bytes("salt"), 32, 4)),
            "5BBF0CC293587F1C3635555C27796598D47E579071BF427E9D8FBE842ABA34D9");
  // Zero rounds must be refused as invalid input rather than produce a key.
  EXPECT_TRUE(RaisesQsError([] { TQsPasswordCipher::BcryptPBKDF(u"pw", Bytes("salt"), 32, 0); },
                            seInvalidInputArgs));
}

// The key and IV of an OpenSSH key that ssh-keygen encrypted open its
// private section: the two check words agree.
TEST(TQsPasswordCipher, BcryptPBKDFOpensSshKeygenKeys) {
  if (!sectest::HaveTool("ssh-keygen")) KVOR_PEER_MISSING() << "ssh-keygen absent";
  sectest::TempDir dir;
  const std::string file = (dir / "id").string();
  // The single quotes keep the password with its space as one shell argument. Three KDF rounds
  // keep the test quick, and the script reads the count back from the file instead of assuming it.
  sectest::Run("ssh-keygen -q -t ed25519 -a 3 -N 'pa ss\u00e9' -C t -f " + file + " >/dev/null 2>&1");
  // cipher|salt|rounds|first 16 encrypted bytes
  const std::string fields = sectest::Run(
      "python3 -c \"import sys,base64,struct\n"
      "t=open(sys.argv[1]).read().split('\\n')\n"
      "b=base64.b64decode(''.join(l for l in t if l and not l.startswith('-----')))\n"
      "i=len(b'openssh-key-v1')+1\n"
      "def s(i):\n"
      "  n=struct.unpack('>I',b[i:i+4])[0];return b[i+4:i+4+n],i+4+n\n"
      "c,i=s(i);k,i=s(i);o,i=s(i);i+=4;p,i=s(i);e,i=s(i)\n"
      "salt=o[4:4+struct.unpack('>I',o[:4])[0]];r=struct.unpack('>I',o[-4:])[0]\n"
      "print('|'.join([c.decode(),salt.hex(),str(r),e[:16].hex()]))\n"
      "\" " +
      file);
  // After the magic text and its zero byte, 15 bytes in all, the script reads strings with a
  // 4-byte big-endian length: cipher, KDF name, KDF options, then past the 4-byte key count the
  // public key and the encrypted section. The options hold the salt as such a string and end with
  // the rounds.
  const auto f = Split(fields.substr(0, fields.find('\n')), '|');
  ASSERT_EQ(f.size(), 4u) << fields;
  ASSERT_EQ(f[0], "aes256-ctr");
  // 48 bytes are the 32-byte AES-256 key followed by the 16-byte initial counter, split in that
  // order below.
  const TBytes keyIV = TQsPasswordCipher::BcryptPBKDF(u"pa ss\u00e9", Hex(f[1]), 48, std::stoi(f[2]));
  auto cipher = TQsAlgorithmSupport::CreateCipher(saAES256_CTR, TBytes(keyIV.begin(), keyIV.begin() + 32),
                                                  TBytes(keyIV.begin() + 32, keyIV.end()));
  TBytes head = Hex(f[3]);
  // Decrypts in place. CTR mode needs no padding or later data, so the first 16 bytes are enough
  // to reach both check words.
  cipher->Decryptor().TransformBlock(head, 0, head.size());
  // The private section begins with the same random 32-bit number twice. A wrong key or IV would
  // leave two unrelated values here, equal only by a chance of about one in four billion.
  EXPECT_EQ(TBytes(head.begin(), head.begin() + 4), TBytes(head.begin() + 4, head.begin() + 8));
}

// ---------------------------------------------------------------------------
// Encrypted PKCS#8

class EncryptedPKCS8 : public ::testing::Test {
 protected:
  // The key is generated once for the suite. The directory has to exist first, since Path
  // dereferences dir_ and the openssl helper writes there.
  static void SetUpTestSuite() {
    dir_ = new sectest::TempDir;
    sectest::Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + Path("key.pem") + " 2>/dev/null");
    plain_ = new TBytes(Openssl("pkcs8 -topk8 -nocrypt -in " + Path("key.pem")));
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete dir_;
  }
  static std::string Path(const std::string& name) { return (*dir_ / name).string(); }
  // Deletes the output after reading it, so that a later command that fails can't hand back the
  // previous result. Callers take empty bytes as a sign that openssl produced nothing.
  static TBytes Openssl(const std::string& args) {
    sectest::Run("openssl " + args + " -outform DER -out " + Path("out.der") + " 2>/dev/null");
    TBytes out = sectest::ReadFile(Path("out.der"));
    std::filesystem::remove(Path("out.der"));
    return out;
  }
  // The key encrypted by openssl pkcs8 with the given scheme options.
  static TBytes Encrypted(const std::string& options) {
    // The old schemes need the legacy provider, and naming any provider stops openssl from loading
    // the default one by itself, so both are listed.
    return Openssl("pkcs8 -topk8 -provider legacy -provider default -in " + Path("key.pem") + " " + options +
                   " -passout pass:p\u00e4ssword");
  }
  // Pointers, because the objects are made in SetUpTestSuite and deleted in TearDownTestSuite, not
  // during static initialization and exit.
  static sectest::TempDir* dir_;
  static TBytes* plain_;
};
sectest::TempDir* EncryptedPKCS8::dir_ = nullptr;
TBytes* EncryptedPKCS8::plain_ = nullptr;

TEST_F(EncryptedPKCS8, OpensWhatOpenSslEncrypts) {
  // Guards the comparisons below: with an empty plain key, an empty result would count as a
  // correct decryption.
  ASSERT_FALSE(plain_->empty());
  const std::vector<std::string> schemes = {
      "-v1 PBE-MD5-DES", "-v1 PBE-SHA1-RC2-64", "-v1 PBE-SHA1-3DES", "-v1 PBE-SHA1-2DES", "-v1 PBE-SHA1-RC4-128",
      "-v1 PBE-SHA1-RC2-40", "-v1 PBE-SHA1-RC2-128", "-v1 PBE-SHA1-RC4-40", "-v1 PBE-MD5-RC2-64",
      "-v1 PBE-SHA1-DES", "-v2 aes-128-cbc", "-v2 aes-192-cbc", "-v2 des-ede3-cbc",
      "-v2 aes-256-cbc -v2prf hmacWithSHA1", "-v2 aes-256-cbc -v2prf hmacWithSHA224",
      "-v2 aes-256-cbc -v2prf hmacWithSHA256", "-v2 aes-256-cbc -v2prf hmacWithSHA384",
      "-v2 aes-256-cbc -v2prf hmacWithSHA512", "-v2 aes-128-cbc -iter 1"};
  for (const std::string& scheme : schemes) {
    const TBytes encrypted = Encrypted(scheme);
    ASSERT_FALSE(encrypted.empty()) << scheme;
    EXPECT_EQ(TQsPasswordCipher::DecryptPrivateKeyInfo(encrypted, u"p\u00e4ssword"), *plain_) << scheme;
    // A wrong password must not raise, but what comes back is left open: a stream cipher such as
    // RC4 has no padding to reveal the mistake. The test therefore asks only for different bytes.
    EXPECT_NE(TQsPasswordCipher::DecryptPrivateKeyInfo(encrypted, u"wrong"), *plain_) << scheme;
  }
}

TEST_F(EncryptedPKCS8, OpenSslOpensWhatWeEncrypt) {
  for (TQsSymmetricAlgorithm cipher : {saAES128_CBC, saAES192_CBC, saAES256_CBC, sa3DES_CBC}) {
    const TBytes encrypted = TQsPasswordCipher::EncryptPrivateKeyInfo(*plain_, u"p\u00e4ssword", cipher, OSRandom());
    sectest::WriteFile(Path("ours.der"), encrypted);
    // openssl decrypts the file and writes the key again as unencrypted DER, so equality shows
    // that it accepted the scheme, the parameters and the padding.
    EXPECT_EQ(Openssl("pkcs8 -topk8 -nocrypt -inform DER -in " + Path("ours.der") + " -passin pass:p\u00e4ssword"), *plain_)
        << static_cast<int>(cipher);
    // Salt and IV of the block size, 2048 iterations, no PRF written.
    TQsASN1Compiler asn;
    ASSERT_TRUE(asn.Parse(atPBES2EncryptedPrivateKeyInfo, encrypted));
    // The block size is 8 bytes for triple DES and 16 for the AES ciphers.
    const size_t block = cipher == sa3DES_CBC ? 8 : 16;
    EXPECT_EQ(asn.FindNode(u"Salt")->AsBytes().size(), block);
    EXPECT_EQ(asn.FindNode(u"IV")->AsBytes().size(), block);
    EXPECT_EQ(asn.FindNode(u"Iters")->AsInt64(), 2048);
    // A PBES2 structure without a PRF means HMAC-SHA1, so openssl opening the file above also
    // shows that the key was derived with that default.
    EXPECT_TRUE(asn.FindNode(u"Prf")->IsEmpty());
    EXPECT_EQ(TQsPasswordCipher::DecryptPrivateKeyInfo(encrypted, u"p\u00e4ssword"), *plain_);
  }
  // A whole block of padding after a text of whole blocks.
  const TBytes sixteen(16, 0x30);
  // The plain text needn't be a real key here: 16 bytes plus a full padding block make the 32
  // bytes expected below.
  const TBytes encrypted = TQsPasswordCipher::EncryptPrivateKeyInfo(sixteen, u"pw", saAES128_CBC, OSRandom());
  TQsASN1Compiler asn;
  ASSERT_TRUE(asn.Parse(atPBES2EncryptedPrivateKeyInfo, encrypted));
  EXPECT_EQ(asn.FindNode(u"EncryptedData")->AsBytes().size(), 32u);
  EXPECT_TRUE(RaisesQsError(
      [&] { TQsPasswordCipher::EncryptPrivateKeyInfo(sixteen, u"pw", saBlowfish_CBC, OSRandom()); },
      seCipherNotSupported));
}

TEST_F(EncryptedPKCS8, RefusesSchemesItCannotRun) {
  for (const std::string scheme : {"-v2 camellia-128-cbc", "-v2 des-cbc", "-v2 aes-128-cbc -v2prf hmacWithSHA512-224"}) {
    const TBytes encrypted = Encrypted(scheme);
    if (encrypted.empty()) continue;  // this openssl does not offer it
    // A structure that parses but names an unsupported cipher or PRF must raise, which sets it
    // apart from a wrong password, where bytes come back.
    EXPECT_TRUE(RaisesQsError([&] { TQsPasswordCipher::DecryptPrivateKeyInfo(encrypted, u"p\u00e4ssword"); },
                              seCipherNotSupported))
        << scheme;
  }
}

// PBES2 parameters built by hand: PRF, key length, IV and iteration count.
TEST(TQsPasswordCipher, DecryptPKCS8ChecksThePBES2Parameters) {
  // A null prf and a keyLength of 0 leave those optional fields unset, so one helper builds both
  // full and minimal structures. The salt is fixed at eight bytes of 1, and the expected cipher
  // below repeats it.
  const auto params = [](const char16_t* prf, int64_t keyLength, size_t ivLength, int64_t iterations) {
    TQsASN1Compiler asn;
    asn.Build(atPBES2Parameters);
    asn.FindNode(u"Salt")->SetAsBytes(TBytes(8, 1));
    asn.FindNode(u"Iters")->SetAsInt64(iterations);
    if (keyLength) asn.FindNode(u"KeyLength")->SetAsInt64(keyLength);
    if (prf) {
      asn.FindNode(u"Prf")->FindNode(u"Algorithm")->SetAsOID(prf);
      // 05 00 is the DER encoding of NULL, the usual parameters of an HMAC identifier.
      asn.FindNode(u"Prf")->FindNode(u"Parameters")->SetEncodedBytes(TBytes{0x05, 0x00});
    }
    asn.FindNode(u"Algo")->SetAsOID(u"2.16.840.1.101.3.4.1.2");  // aes128-cbc
    asn.FindNode(u"IV")->SetAsBytes(TBytes(ivLength, 2));
    return asn.Encode();
  };
  const std::u16string_view pbes2 = u"1.2.840.113549.1.5.13";
  // hmacWithSHA256 keys the cipher with that PRF's key.
  auto cipher = TQsPasswordCipher::DecryptPKCS8(pbes2, params(u"1.2.840.113549.2.9", 16, 16, 5), u"pw");
  ASSERT_TRUE(cipher);
  // The reference cipher is assembled by hand from the same inputs: password, salt, 16 key bytes,
  // 5 iterations and an IV of 2s.
  auto expected = TQsAlgorithmSupport::CreateCipher(
      saAES128_CBC, TQsPasswordCipher::PBKDF2(u"pw", TBytes(8, 1), 16, 5, hmSHA256), TBytes(16, 2));
  // Two blocks instead of one: the first depends on key and IV, the second also on the chaining
  // between blocks. Both buffers are encrypted in place and must end up equal.
  TBytes a(32, 7), b(32, 7);
  cipher->Encryptor().TransformBlock(a, 0, a.size());
  expected->Encryptor().TransformBlock(b, 0, b.size());
  EXPECT_EQ(a, b);
  EXPECT_EQ(cipher->Mode(), cmCBC);
  // hmacWithMD5 (not a PBKDF2 PRF) and an unknown OID are refused.
  for (const char16_t* prf : {u"1.2.840.113549.2.5", u"1.2.3.4"})
    EXPECT_TRUE(RaisesQsError([&] { TQsPasswordCipher::DecryptPKCS8(pbes2, params(prf, 0, 16, 5), u"pw"); },
                              seCipherNotSupported));
  // Parameters that do not fit: another key length, a short IV, no or too many iterations.
  EXPECT_FALSE(TQsPasswordCipher::DecryptPKCS8(pbes2, params(nullptr, 32, 16, 5), u"pw"));
  // Leaving the PRF and key length out here makes the IV of 1 byte the only misfit; the next two
  // calls do the same for the iteration count.
  EXPECT_FALSE(TQsPasswordCipher::DecryptPKCS8(pbes2, params(nullptr, 0, 1, 5), u"pw"));
  EXPECT_FALSE(TQsPasswordCipher::DecryptPKCS8(pbes2, params(nullptr, 0, 16, 0), u"pw"));
  // 2^40 fits the ASN.1 integer but not a 32-bit int, so the count has to be checked before it is
  // narrowed.
  EXPECT_FALSE(TQsPasswordCipher::DecryptPKCS8(pbes2, params(nullptr, 0, 16, 1LL << 40), u"pw"));
  // Unknown schemes and mismatched parameters give nothing.
  EXPECT_FALSE(TQsPasswordCipher::DecryptPKCS8(u"1.2.840.113549.1.5.99", params(nullptr, 0, 16, 5), u"pw"));
  EXPECT_FALSE(TQsPasswordCipher::DecryptPKCS8(u"1.2.3", params(nullptr, 0, 16, 5), u"pw"));
  // This identifier belongs to an older PBES1 scheme, whose parameters are just a salt and an
  // iteration count, so the PBES2 structure doesn't fit it.
  EXPECT_FALSE(TQsPasswordCipher::DecryptPKCS8(u"1.2.840.113549.1.5.3", params(nullptr, 0, 16, 5), u"pw"));
  // The reverse case: the right scheme with a bare NULL instead of its parameter sequence.
  EXPECT_FALSE(TQsPasswordCipher::DecryptPKCS8(pbes2, TBytes{0x05, 0x00}, u"pw"));
}

// Wycheproof PBES2 (AES-128-CBC): the PBES2 structure of each vector opens
// its ciphertext to the message.
struct TPbes2File {
  // PrfOID and Prf must describe the same function, as the test uses the first inside the encoded
  // structure and the second in a direct PBKDF2 call.
  const char* File;
  const char16_t* PrfOID;
  TQsHMACAlgorithm Prf;
};

class PBES2Vectors : public ::testing::TestWithParam<TPbes2File> {};

TEST_P(PBES2Vectors, OpenTheCiphertexts) {
  const auto tests = WycheproofTests(GetParam().File, "tcId,password,salt,iterationCount,iv,msg,ct,result");
  ASSERT_FALSE(tests.empty());
  for (const auto& t : tests) {
    ASSERT_EQ(t.size(), 8u);
    const TBytes password = Hex(t[1]), salt = Hex(t[2]), iv = Hex(t[4]), msg = Hex(t[5]), ct = Hex(t[6]);
    const int iterations = std::stoi(t[3]);
    const bool valid = t[7] == "valid";
    String text;
    // DecryptPrivateKeyInfo is given its password as text, so vectors with other bytes skip this
    // half and are covered by the direct derivation below.
    if (Utf8Password(password, text)) {
      TQsASN1Compiler asn;
      asn.Build(atPBES2EncryptedPrivateKeyInfo);
      asn.FindNode(u"Salt")->SetAsBytes(salt);
      asn.FindNode(u"Iters")->SetAsInt64(iterations);
      asn.FindNode(u"Prf")->FindNode(u"Algorithm")->SetAsOID(GetParam().PrfOID);
      asn.FindNode(u"Prf")->FindNode(u"Parameters")->SetEncodedBytes(TBytes{0x05, 0x00});
      asn.FindNode(u"Algo")->SetAsOID(u"2.16.840.1.101.3.4.1.2");
      asn.FindNode(u"IV")->SetAsBytes(iv);
      asn.FindNode(u"EncryptedData")->SetAsBytes(ct);
      const TBytes opened = TQsPasswordCipher::DecryptPrivateKeyInfo(asn.Encode(), text);
      // Here the padding is removed by the library, so the whole result is compared. A vector not
      // marked "valid" must give something other than its message.
      EXPECT_EQ(opened == msg, valid) << "tcId " << t[0];
    }
    // Any password bytes: the key derived from them.
    auto cipher = TQsAlgorithmSupport::CreateCipher(
        saAES128_CBC, TQsPasswordCipher::PBKDF2(password, salt, 16, iterations, GetParam().Prf), iv);
    // The transform works in place, so it gets a copy of the ciphertext.
    TBytes data = ct;
    cipher->Decryptor().TransformBlock(data, 0, data.size());
    // TransformBlock leaves the padding on, so only the first msg.size() bytes are compared: a
    // 16-byte message arrives as 32 bytes, the last 16 of them padding.
    EXPECT_EQ(TBytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(msg.size())) == msg, valid)
        << "tcId " << t[0];
  }
}

// Each row pairs a vector file with its PRF in both forms; .2.7 is HMAC-SHA1 and .2.9 is
// HMAC-SHA256.
INSTANTIATE_TEST_SUITE_P(
    Wycheproof, PBES2Vectors,
    ::testing::Values(TPbes2File{"pbes2_hmacsha1_aes_128_test.json", u"1.2.840.113549.2.7", hmSHA1},
                      TPbes2File{"pbes2_hmacsha256_aes_128_test.json", u"1.2.840.113549.2.9", hmSHA256}));

}  // namespace

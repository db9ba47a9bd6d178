// SSH and PuTTY key formats against ssh-keygen and puttygen: their files are
// read as the keys the tools see, ours are read back by the tools, and damaged
// or mismatched files are refused.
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

void Put(const std::filesystem::path& path, const std::string& text) {
  sectest::WriteFile(path, TBytes(text.begin(), text.end()));
}

// "type base64" of an OpenSSH public line, without the comment.
std::string TypeAndBlob(const std::string& line) {
  // The second space ends the base64 text: in "ssh-rsa AAAA a comment" the spaces are at 7 and 12,
  // and substr(0, 12) leaves "ssh-rsa AAAA". With fewer than two spaces find gives npos and the
  // whole line stays, whose line break the loop below then removes.
  const size_t second = line.find(' ', line.find(' ') + 1);
  std::string out = line.substr(0, second);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string PublicLine(TQsAsymmetricKey& key, std::u16string_view comment = u"") {
  TStringStream out;
  key.ExportTo(out, true, u"", sa3DES_CBC, kefOpenSSH, comment);
  return StringToUtf8(out.DataString());
}

// The key of an OpenSSH public line.
std::unique_ptr<TQsAsymmetricKey> FromLine(const std::string& line) {
  // The result has a public half only. The tests compare it with keys read from private files, so
  // the tool's view of a key is the measure for what our reader made of it.
  auto key = std::make_unique<TQsAsymmetricKey>();
  String comment;
  key->ReadSSHPublicBlob(TQsAsymmetricKey::ParseOpenSSHPublicLine(Utf8ToString(TypeAndBlob(line)), comment));
  return key;
}

// The tools run inside dir_ with plain file names, while the library gets full names from Path.
// puttygen takes passphrases from files, so SetUp writes one for pw and an empty one for
// unencrypted keys.
class SSHKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    Put(dir_ / "pass", "pw");
    Put(dir_ / "empty", "");
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Run(const std::string& command) const {
    return sectest::Run("cd " + dir_.path().string() + " && " + command + " 2>/dev/null");
  }
  sectest::TempDir dir_;
};

// ssh-keygen's files: OpenSSH private keys (RSA and Ed25519; ECDSA is not
// read in that format), traditional PEM from -m PEM, public lines and their
// RFC 4716 form.
TEST_F(SSHKeys, SshKeygenFiles) {
  const struct {
    const char* Args;
    const char* Passphrase;
    TQsErrorCode Code;
  } cases[] = {
      {"-t rsa -b 1024", "", seSuccess},
      {"-t rsa -b 1024", "s3cret", seSuccess},
      {"-t ed25519", "", seSuccess},
      {"-t ed25519", "s3cret", seSuccess},
      {"-t ecdsa -b 256", "", seBrokenKey},
      {"-t ecdsa -b 384 -m PEM", "s3cret", seSuccess},
      {"-t ecdsa -b 521 -m PEM", "", seSuccess},
      {"-t rsa -b 1024 -m PEM", "s3cret", seSuccess},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args + std::string(" ") + c.Passphrase);
    // Files are named k0, k1 and so on in table order; the check after the loop relies on k1 being
    // a key with a passphrase.
    const std::string file = "k" + std::to_string(n++);
    Run(std::string("ssh-keygen -q ") + c.Args + " -N '" + c.Passphrase + "' -C 'a comment' -f " + file);
    // ssh-keygen derives the public line from the private file, which also shows that the tool
    // itself can open it with this passphrase.
    const std::string line = Run("ssh-keygen -y -P '" + std::string(c.Passphrase) + "' -f " + file);
    ASSERT_FALSE(line.empty());
    auto expected = FromLine(line);
    TQsAsymmetricKey key;
    EXPECT_EQ(ImportCode(key, Slurp(Path(file)), Utf8ToString(c.Passphrase)), c.Code);
    if (c.Code != seSuccess) continue;
    EXPECT_TRUE(key.IsPrivate());
    EXPECT_TRUE(key.Equals(expected.get()));
    if (*c.Passphrase) {
      TQsAsymmetricKey wrong;
      // Any error will do: what a wrong key decrypts to is arbitrary, and so is the place where
      // reading fails. The key must not become ready all the same.
      EXPECT_NE(ImportCode(wrong, Slurp(Path(file)), u"wrong"), seSuccess);
      EXPECT_FALSE(wrong.Ready());
    }
    // The .pub line, and its RFC 4716 form, with their comments.
    String comment;
    TQsAsymmetricKey pub, ssh2;
    pub.ImportFrom(Utf8ToString(Path(file + ".pub")), u"", comment);
    EXPECT_EQ(comment, u"a comment");
    EXPECT_TRUE(pub.Equals(&key));
    Put(dir_ / "rfc4716", Run("ssh-keygen -e -m RFC4716 -f " + file + ".pub"));
    ssh2.ImportFrom(Utf8ToString(Path("rfc4716")), u"", comment);
    EXPECT_TRUE(ssh2.Equals(&key));
    EXPECT_FALSE(comment.empty());
  }
  TQsAsymmetricKey noPassword;
  EXPECT_EQ(ImportCode(noPassword, Slurp(Path("k1"))), seInternalError);
}

// Our files read by ssh-keygen: the encrypted traditional PEM and the SSH2
// public form.
TEST_F(SSHKeys, OurFilesReadBySshKeygen) {
  for (const char* type : {"rsa", "ec", "ed25519"}) {
    SCOPED_TRACE(type);
    TQsAsymmetricKey key;
    // RSA and P-256 keys are generated by the library. The Ed25519 one comes from ssh-keygen,
    // where the comma expression runs the tool first and then yields the path.
    if (std::string(type) == "rsa")
      key.GenerateKeyPair(aaRSA, 1024);
    else if (std::string(type) == "ec")
      key.GenerateECKeyPair(secp256r1);
    else
      key.ImportFrom(Utf8ToString((Run("ssh-keygen -q -t ed25519 -N '' -f ed"), Path("ed"))), u"");
    const std::string line = PublicLine(key);
    // ssh-keygen reads no PEM form of Ed25519 keys (openssl does, see the key file tests).
    if (std::string(type) != "ed25519") {
      key.ExportTo(Utf8ToString(Path("ours")), false, u"s3cret", saAES128_CBC, kefOpenSSH, u"");
      // ssh-keygen refuses a private key file that others may read.
      Run("chmod 600 ours");
      EXPECT_EQ(TypeAndBlob(Run("ssh-keygen -y -P s3cret -f ours")), TypeAndBlob(line));
    }
    key.ExportTo(Utf8ToString(Path("ours.ssh2")), true, u"", sa3DES_CBC, kefSSH2, u"mine");
    EXPECT_EQ(TypeAndBlob(Run("ssh-keygen -i -m RFC4716 -f ours.ssh2")), TypeAndBlob(line));
  }
}

// puttygen's version 2 files of every key type, with and without passphrase.
TEST_F(SSHKeys, PuTTYFiles) {
  int n = 0;
  for (const char* type : {"rsa -b 1024", "dsa -b 1024", "ecdsa -b 256", "ecdsa -b 521", "ed25519"}) {
    for (const char* passfile : {"empty", "pass"}) {
      SCOPED_TRACE(std::string(type) + " " + passfile);
      const std::string file = "p" + std::to_string(n++) + ".ppk";
      // Version 2 is asked for explicitly because puttygen may write version 3, which the reader
      // refuses.
      Run(std::string("puttygen -t ") + type + " -C 'putty key' --ppk-param version=2 --new-passphrase " + passfile +
          " -o " + file);
      const std::string text = Slurp(Path(file));
      ASSERT_EQ(text.substr(0, 21), "PuTTY-User-Key-File-2");
      auto expected = FromLine(Run("puttygen " + file + " --old-passphrase " + passfile + " -O public-openssh"));
      const std::u16string password = std::string(passfile) == "pass" ? u"pw" : u"";
      TQsAsymmetricKey key;
      String comment;
      TStringStream stream(Utf8ToString(text));
      key.ImportFrom(stream, password, comment);
      EXPECT_TRUE(key.IsPrivate());
      EXPECT_TRUE(key.Equals(expected.get()));
      EXPECT_EQ(comment, u"putty key");
      // The key signs what its public half verifies.
      const TBytes message{1, 2, 3};
      // Ed25519 keys appear as aaEC on curve25519 and sign the message itself, so no hash is
      // named; the other types sign a SHA-256 digest.
      const TQsHashAlgorithm hash = key.ECData().CurveName == curve25519 && key.Algorithm() == aaEC ? haNone : haSHA256;
      // expected was built from the public line alone, so a good signature proves that the private
      // half was read correctly, which comparing with a public key cannot show.
      EXPECT_TRUE(expected->VerifySign(message, key.Sign(message, hash, pmPKCS1Signature), hash, pmPKCS1Signature));

      // A changed comment or a wrong password fails the MAC.
      std::string changed = text;
      // Both comments have nine characters, so the file keeps its shape and just the MAC no longer
      // fits.
      changed.replace(changed.find("putty key"), 9, "other key");
      TQsAsymmetricKey tampered;
      EXPECT_EQ(ImportCode(tampered, changed, password), seBrokenKey);
      if (!password.empty()) {
        TQsAsymmetricKey wrong, none;
        EXPECT_EQ(ImportCode(wrong, text, u"wrong"), seBrokenKey);
        EXPECT_EQ(ImportCode(none, text), seInternalError);
      }
    }
  }
}

// Damaged PuTTY files: line counts, another key's public half under a valid
// MAC, the unsupported version 3.
TEST_F(SSHKeys, PuTTYFilesRefused) {
  Run("puttygen -t rsa -b 1024 --ppk-param version=2 --new-passphrase empty -o a.ppk");
  Run("puttygen -t rsa -b 1024 --ppk-param version=2 --new-passphrase empty -o b.ppk");
  // No version is named here, so puttygen uses its default, version 3.
  Run("puttygen -t rsa -b 1024 --new-passphrase empty -o v3.ppk");
  const std::string a = Slurp(Path("a.ppk")), b = Slurp(Path("b.ppk"));
  // Gives the start and length of the public section, header line included, so that replacing it
  // moves the line count together with the base64 text.
  const auto publicLines = [](const std::string& text) {
    const size_t at = text.find("Public-Lines");
    return std::make_pair(at, text.find("Private-Lines") - at);
  };
  // a's private part with b's public one, MAC made anew by python.
  std::string mixed = a;
  mixed.replace(publicLines(a).first, publicLines(a).second, b.substr(publicLines(b).first, publicLines(b).second));
  Put(dir_ / "mixed.ppk", mixed);
  // The script splits the file into headers and decoded base64 sections, then computes HMAC-SHA-1
  // over key type, encryption, comment, public and private parts, each preceded by a 4-byte
  // big-endian length. The MAC key is the SHA-1 of the fixed label with no passphrase after it,
  // and the encryption is fixed as none, so it fits unencrypted files only.
  const std::string script =
      "import base64,hashlib,hmac,struct,sys\n"
      "t=open(sys.argv[1]).read().split('\\n')\n"
      "v={};i=0\n"
      "while i<len(t):\n"
      " k,_,x=t[i].partition(': ')\n"
      " if k in('Public-Lines','Private-Lines'):\n"
      "  n=int(x);v[k]=base64.b64decode(''.join(t[i+1:i+1+n]));i+=n\n"
      " else: v[k]=x\n"
      " i+=1\n"
      "s=lambda b:struct.pack('>I',len(b))+b\n"
      "d=s(v['PuTTY-User-Key-File-2'].encode())+s(b'none')+s(v['Comment'].encode())+s(v['Public-Lines'])+s(v['Private-Lines'])\n"
      "m=hmac.new(hashlib.sha1(b'putty-private-key-file-mac-key').digest(),d,hashlib.sha1).hexdigest()\n"
      "print('\\n'.join(l if not l.startswith('Private-MAC') else 'Private-MAC: '+m for l in t))\n";
  Put(dir_ / "mac.py", script);
  const std::string remade = Run("python3 mac.py mixed.ppk");
  ASSERT_NE(remade.find("Private-MAC: "), std::string::npos);
  // The MAC script agrees with puttygen on the file it wrote.
  Put(dir_ / "same.ppk", Run("python3 mac.py a.ppk"));
  TQsAsymmetricKey same;
  // If the script's MAC were wrong, mixed.ppk would be refused for its MAC and would say nothing
  // about the mismatched halves.
  EXPECT_EQ(ImportCode(same, Slurp(Path("same.ppk"))), seSuccess);

  std::string zeroLines = a, textLines = a, tooMany = a;
  // 14 is the length of "Public-Lines: ", so the digit after it is replaced. One character is
  // enough: a 1024-bit public part has about 150 bytes, which is about 200 base64 characters or 4
  // lines of 64.
  zeroLines.replace(zeroLines.find("Public-Lines: ") + 14, 1, "0");
  textLines.replace(textLines.find("Public-Lines: ") + 14, 1, "x");
  tooMany.replace(tooMany.find("Private-Lines: ") + 15, 2, "99");
  // The ssh-foo text ends after its first line, so the unknown type must be noticed before the
  // missing headers. Version 3 counts as a wrong format and not as a broken key.
  const struct {
    std::string Text;
    TQsErrorCode Code;
  } cases[] = {{remade, seBrokenKey},
               {zeroLines, seBrokenKey},
               {textLines, seBrokenKey},
               {tooMany, seBrokenKey},
               {"PuTTY-User-Key-File-2: ssh-foo\n", seUnknownAlgorithm},
               {Slurp(Path("v3.ppk")), seWrongDataFormat}};
  for (const auto& c : cases) {
    TQsAsymmetricKey key;
    EXPECT_EQ(ImportCode(key, c.Text), c.Code) << c.Text;
    EXPECT_FALSE(key.Ready());
  }
  TQsAsymmetricKey v3;
  // The table has already checked the error code; this load looks at the message, which must name
  // the version found.
  try {
    TStringStream stream(Utf8ToString(Slurp(Path("v3.ppk"))));
    v3.ImportFrom(stream, u"");
  } catch (const EQsError& e) {
    EXPECT_NE(e.Message().find(u"PuTTY-User-Key-File-3"), String::npos);
    EXPECT_NE(e.Message().find(u"not supported"), String::npos);
  }
}

// SSH2 (ssh.com) private keys: puttygen's read by us, ours by puttygen.
TEST_F(SSHKeys, SSH2PrivateKeys) {
  for (const char* type : {"rsa -b 1024", "dsa -b 1024"}) {
    SCOPED_TRACE(type);
    Run(std::string("puttygen -t ") + type + " --ppk-param version=2 --new-passphrase pass -o k.ppk");
    // The same key in two formats: k.ppk, whose reading PuTTYFiles covers, is the reference for
    // the ssh.com file.
    Run("puttygen k.ppk --old-passphrase pass --new-passphrase pass -O private-sshcom -o k.ssh2");
    TQsAsymmetricKey theirs, fromPPK;
    fromPPK.ImportFrom(Utf8ToString(Path("k.ppk")), u"pw");
    theirs.ImportFrom(Utf8ToString(Path("k.ssh2")), u"pw");
    EXPECT_TRUE(theirs.IsPrivate());
    EXPECT_TRUE(theirs.Equals(&fromPPK));
    TQsAsymmetricKey wrong;
    EXPECT_NE(ImportCode(wrong, Slurp(Path("k.ssh2")), u"wrong"), seSuccess);

    for (const char16_t* password : {u"", u"pw"}) {
      theirs.ExportTo(Utf8ToString(Path("ours.ssh2")), false, password, sa3DES_CBC, kefSSH2, u"");
      const std::string passfile = *password ? "pass" : "empty";
      EXPECT_EQ(TypeAndBlob(Run("puttygen ours.ssh2 --old-passphrase " + passfile + " -O public-openssh")),
                TypeAndBlob(PublicLine(theirs)));
      TQsAsymmetricKey back;
      back.ImportFrom(Utf8ToString(Path("ours.ssh2")), password);
      EXPECT_TRUE(back.Equals(&theirs));
      EXPECT_EQ(back.Algorithm() == aaRSA ? *back.RSAData().U : TBigInteger(0),
                theirs.Algorithm() == aaRSA ? *theirs.RSAData().U : TBigInteger(0));
      // Body: "none" unpadded, or "3des-cbc" with whole 8-byte blocks.
      const TBytes body = theirs.EncodeSSH2Private(password);
      const std::string text(body.begin(), body.end());
      EXPECT_NE(text.find(*password ? "3des-cbc" : "none"), std::string::npos);
      // Bytes 4 to 7 hold the big-endian length of the whole body, the first 8 bytes included: 0,
      // 0, 2, 90 would mean 2 * 256 + 90 = 602. The cast comes before the shift so that it is done
      // in size_t.
      const size_t total = (size_t(body[4]) << 24) | (size_t(body[5]) << 16) | (size_t(body[6]) << 8) | body[7];
      EXPECT_EQ(total, body.size());
      if (*password) {
        // After the 8 characters of the cipher name come 4 bytes of length; what is left is the
        // encrypted part, which 3DES in CBC mode fills in blocks of 8.
        EXPECT_EQ((body.size() - (text.find("3des-cbc") + 8) - 4) % 8, 0u);
      }
    }
  }
  // A private part that does not belong to the public one is refused.
  TQsAsymmetricKey a, b;
  a.GenerateKeyPair(aaRSA, 512);
  b.GenerateKeyPair(aaRSA, 512);
  TQsRSAKeyData mixed = a.RSAData();
  // The key keeps its private values but takes the other key's modulus, so its two halves
  // contradict each other.
  mixed.PubMod = b.RSAData().PubMod;
  TQsKeyAccess::SetRSAKeyData(a, mixed);
  TQsAsymmetricKey dsa;
  dsa.GenerateKeyPair(aaDSA, 512);
  TQsDSAKeyData wrongY = dsa.DSAData();
  wrongY.Y = wrongY.Y->Add(1);
  TQsKeyAccess::SetDSAKeyData(dsa, wrongY);
  for (TQsAsymmetricKey* key : {&a, &dsa}) {
    TQsAsymmetricKey back;
    // Writing and reading use the same password, so decryption succeeds and seBrokenKey comes from
    // comparing the halves.
    EXPECT_TRUE(RaisesQsError([&] { back.ImportSSH2Private(key->EncodeSSH2Private(u"pw"), u"pw"); }, seBrokenKey));
    EXPECT_FALSE(back.Ready());
  }
}

// Public blobs and lines.
TEST_F(SSHKeys, PublicBlobsAndLines) {
  TQsAsymmetricKey rsa, x25519, ed25519;
  rsa.GenerateKeyPair(aaRSA, 512);
  x25519.GenerateECKeyPair(curve25519);
  Run("ssh-keygen -q -t ed25519 -N '' -C '' -f ed");
  ed25519.ImportFrom(Utf8ToString(Path("ed")), u"");

  // An X25519 key has no SSH form: "ssh-ed25519" would name another key.
  EXPECT_TRUE(RaisesQsError([&] { x25519.WriteSSHPublicBlob(); }, seUnknownEllipticCurveId));
  TStringStream out;
  EXPECT_TRUE(RaisesQsError([&] { x25519.ExportTo(out, true, u"", sa3DES_CBC, kefOpenSSH, u""); },
                            seUnknownEllipticCurveId));
  // The refusal has to come before the first byte is written.
  EXPECT_EQ(out.Size(), 0);
  EXPECT_EQ(x25519.GetFingerprint(haSHA256).size(), 32u);

  TQsAsymmetricKey edBack;
  TQsKeyAccess::ImportSSHPublicBlob(edBack, TQsKeyAccess::ExportSSHPublicBlob(ed25519));
  // Kind tells Ed25519 from X25519, which both use curve25519; the reference cast throws if the
  // curve has another class.
  EXPECT_EQ(dynamic_cast<const TQs25519Curve&>(*edBack.ECData().Curve).Kind(), ckEd25519);
  EXPECT_EQ(TypeAndBlob(PublicLine(edBack)), TypeAndBlob(Slurp(Path("ed.pub"))));

  TBytes trailing = rsa.WriteSSHPublicBlob();
  trailing.push_back(0);
  TQsAsymmetricKey k;
  EXPECT_TRUE(RaisesQsError([&] { k.ReadSSHPublicBlob(trailing); }, seBrokenKey));
  // trailing is one byte too long, so cutting 3 removes that byte and the last 2 of the modulus,
  // whose length field then promises more than is there.
  EXPECT_TRUE(RaisesQsError([&] { k.ReadSSHPublicBlob(TBytes(trailing.begin(), trailing.end() - 3)); },
                            seUnexpectedEOP));

  const std::string b64 = StringToUtf8(TBase64::EncodeToString(rsa.WriteSSHPublicBlob()));
  // The type word is matched without regard to case and does not decide the key type: the third
  // line says ecdsa-sha2-nistp256 but its blob is RSA, and RSA is what must come out.
  const struct {
    std::string Line;
    const char16_t* Comment;
  } lines[] = {{"ssh-rsa " + b64, u""},
               {"SSH-RSA " + b64 + " two words here", u"two words here"},
               {"ecdsa-sha2-nistp256 " + b64 + " ", u""}};
  for (const auto& l : lines) {
    // Starts non-empty so that lines without a comment prove it is cleared.
    String comment = u"stale";
    TQsAsymmetricKey key;
    TStringStream stream(Utf8ToString(l.Line));
    key.ImportFrom(stream, u"", comment);
    EXPECT_EQ(key.Algorithm(), aaRSA);
    EXPECT_TRUE(key.Equals(&rsa));
    EXPECT_EQ(comment, l.Comment);
  }
}

}  // namespace

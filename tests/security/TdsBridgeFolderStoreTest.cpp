// Folder key store and store records: records against openssl's triple DES,
// right, wrong and empty passwords, files that openssl reads, refused item
// names, and the root store over a copy of the system certificate folder.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "QsErrorTestUtil.h"
#include "X509TestUtil.h"
#include "base/KXBase64.h"
#include "base/KXHash.h"
#include "security/TdsBridgeCertificates.h"
#include "security/TdsBridgeFolderStore.h"
#include "security/TdsBridgeUsers.h"

using namespace x509test;

namespace {

std::string Hex(const TBytes& b) { return StringToUtf8(BytesToHex(b)); }

String PathText(const fs::path& p) { return Utf8ToString(p.string()); }

// The password is the same for each account made here. After the password change below, alice's
// hash is compared with that of an account named x, so the hash may not come to depend on the
// name.
std::unique_ptr<TQsUserAccount> User(const String& name) {
  auto u = std::make_unique<TQsUserAccount>();
  u->SetName(name);
  u->SetPassword(u"secret");
  u->SetAttribute1(u"first");
  return u;
}

std::string Record(TQsStoreItem* item, const String& password) {
  std::ostringstream out;
  TQsKeyStore::WriteStoreRecord(out, item, sa3DES_CBC, password);
  return out.str();
}

void ReadRecord(const std::string& text, TQsStoreItem* item, const String& password) {
  std::istringstream in(text);
  TQsKeyStore::ReadStoreRecord(in, item, sa3DES_CBC, password);
}

// The record key: SHA-1 of the password, zero-extended to 24 bytes.
std::string RecordKeyHex(const std::string& password) {
  // SHA-1 gives 20 bytes and three-key triple DES takes 24, so the last four bytes of the key are
  // zero.
  TBytes key = THash_SHA1().ComputeHash(TBytes(password.begin(), password.end()));
  key.resize(24, 0);
  return Hex(key);
}

TEST(TQsStoreRecord, RightWrongAndEmptyPasswords) {
  // The last row is the odd one: a record written with an empty password is stored plain, so
  // reading it with a password still succeeds.
  struct TCase {
    const char16_t* Write;
    const char16_t* Read;
    bool Reads;
  } cases[] = {{u"pw", u"pw", true}, {u"pw", u"bad", false}, {u"pw", u"", false}, {u"", u"", true}, {u"", u"pw", true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Write) + " / " + StringToUtf8(c.Read));
    auto user = User(u"bob");
    const std::string text = Record(user.get(), c.Write);
    EXPECT_EQ(text.substr(0, 4), String(c.Write).empty() ? "QVP2" : "QVE2");
    std::istringstream lines(text);
    // The tag counts towards the first line: 4 tag characters and 60 of base64 make 64, which puts
    // the first line break at index 64.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 64u);
    EXPECT_EQ(text.substr(64, 1), "\n");
    TQsUserAccount back;
    back.SetName(u"bob");
    if (!c.Reads) {
      EXPECT_TRUE(sectest::RaisesQsError([&] { ReadRecord(text, &back, c.Read); }, seWrongDataFormat));
      EXPECT_FALSE(back.Ready());
      continue;
    }
    ReadRecord(text, &back, c.Read);
    EXPECT_EQ(back.Attribute1(), u"first");
    EXPECT_EQ(back.PasswordHash(), user->PasswordHash());
    // The password text travels only in encrypted records.
    EXPECT_EQ(back.Password(), String(c.Write).empty() ? String() : user->Password());
  }
}

TEST(TQsStoreRecord, CipherAgreesWithOpenSsl) {
  sectest::TempDir dir;
  auto user = User(u"carol");
  // A payload of whole blocks, so that openssl's CBC covers all of it.
  while (user->BuildRecord(true).size() % 8 != 0) user->SetExtData(user->ExtData() + u"x");
  // Taken after the padding loop, since ExtData is part of the payload and Record below must
  // encrypt these same bytes.
  const TBytes payload = user->BuildRecord(true);
  const std::string text = Record(user.get(), u"pw");
  TBytes oneLine;
  for (char ch : text.substr(4))
    if (ch != '\n') oneLine.push_back(static_cast<uint8_t>(ch));
  const TBytes body = TBase64::Decode(oneLine);
  sectest::WriteFile(dir / "plain.bin", payload);
  // The record uses CBC with a zero IV. Without -nopad openssl would append a block of padding to
  // the whole-block payload, and the size check below would fail.
  const std::string enc = "openssl enc -des-ede3-cbc -nopad -K " + RecordKeyHex("pw") + " -iv 0000000000000000 ";
  sectest::Run(enc + "-in " + Quote(dir / "plain.bin") + " -out " + Quote(dir / "enc.bin"));
  const TBytes encrypted = sectest::ReadFile(dir / "enc.bin");
  ASSERT_EQ(encrypted.size(), payload.size());
  EXPECT_EQ(Hex(TBytes(body.begin(), body.begin() + static_cast<ptrdiff_t>(payload.size()))), Hex(encrypted));
  // The body is the ciphertext followed by a 20-byte SHA-1 of the plain payload. A wrong password
  // yields other plain bytes, so this digest can expose it.
  EXPECT_EQ(Hex(TBytes(body.end() - 20, body.end())), Hex(THash_SHA1().ComputeHash(payload)));

  // A version 1 record (digest of the stored bytes) made from openssl's bytes:
  // it reads with the password; with none the digest passes and the payload
  // fails.
  TBytes v1 = encrypted;
  const TBytes digest = THash_SHA1().ComputeHash(encrypted);
  v1.insert(v1.end(), digest.begin(), digest.end());
  const std::string record1 = "QVE1" + StringToUtf8(TBase64::EncodeToString(v1));
  TQsUserAccount back;
  back.SetName(u"carol");
  ReadRecord(record1, &back, u"pw");
  EXPECT_EQ(back.ExtData(), user->ExtData());
  TQsUserAccount plain;
  plain.SetName(u"carol");
  EXPECT_ANY_THROW(ReadRecord(record1, &plain, u""));
  EXPECT_FALSE(plain.Ready());

  // Payloads that end in a partial block keep their length and read back.
  for (int extra = 0; extra < 8; ++extra) {
    // ExtData grows by one character a round. From a payload of whole blocks, at one byte a
    // character, the remainders run 1, 2 and so on to 7 and then back to 0.
    user->SetExtData(user->ExtData() + u"y");
    TQsUserAccount again;
    again.SetName(u"carol");
    ReadRecord(Record(user.get(), u"pw"), &again, u"pw");
    EXPECT_EQ(again.ExtData(), user->ExtData());
  }
}

class TQsFolderStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    sectest::Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + Quote(dir_ / "k.pem") + " -out " +
                 Quote(dir_ / "c.pem") + " -days 10 -subj '/CN=store test' 2>/dev/null");
    ASSERT_TRUE(fs::exists(dir_ / "c.pem"));
    store_.SetPath(PathText(dir_ / "store"));
    store_.SetPassword(u"pw");
  }
  // Declared before store_ and so destroyed after it, which keeps the folder alive as long as the
  // store that points into it.
  sectest::TempDir dir_;
  TQsFolderKeyStore store_;
};

TEST_F(TQsFolderStoreFixture, ItemsPersistAndOpenSslReadsTheKeys) {
  auto key = std::make_unique<TQsAsymmetricKey>();
  {
    fs::create_directories(dir_ / "store");
    fs::copy_file(dir_ / "k.pem",
                  dir_ / "store" / "imported.key");  // a plain PKCS#8 file
    // Assign makes a separate copy, so renaming it to server below does not touch the listed item.
    // The lookup also shows that a file put there by hand is listed under its name without the
    // extension.
    key->Assign(store_.Keys()->ItemByName(u"imported"));
    ASSERT_TRUE(key->IsPrivate());
  }
  key->SetName(u"server");
  // Add takes over the object, hence release. No save call follows: adding is what writes the
  // file.
  store_.Keys()->Add(key.release());
  auto certificate = std::make_unique<TQsCertificate>();
  certificate->ImportFrom(PathText(dir_ / "c.pem"));
  certificate->SetName(u"server");
  store_.Certificates()->Add(certificate.release());
  store_.Users()->Add(User(u"alice").release());

  const std::string keyFile = Quote(dir_ / "store" / "server.key");
  EXPECT_NE(sectest::Run("head -1 " + keyFile), "");
  const std::string modulus = "openssl rsa -noout -modulus -in " + Quote(dir_ / "k.pem");
  EXPECT_EQ(sectest::Run("openssl rsa -noout -modulus -passin pass:pw -in " + keyFile + " 2>/dev/null"),
            sectest::Run(modulus));
  EXPECT_EQ(Trim(sectest::Run("head -c 4 " + Quote(dir_ / "store" / "alice.usr"))), "QVE2");

  // A second store over the folder lists and loads everything.
  TQsFolderKeyStore again;
  again.SetPath(store_.Path());
  again.SetPassword(u"pw");
  EXPECT_EQ(again.Keys()->GetNames(), (std::vector<String>{u"imported", u"server"}));
  EXPECT_TRUE(again.Keys()->ItemByName(u"server")->Equals(store_.Keys()->ItemByName(u"server")));
  EXPECT_EQ(again.Certificates()->ItemByName(u"server")->SubjectName(), u"store test");
  EXPECT_EQ(again.Users()->ItemByName(u"alice")->Password(), u"secret");
  TQsFolderKeyStore wrong;
  wrong.SetPath(store_.Path());
  wrong.SetPassword(u"nope");
  // The two kinds report a wrong password differently: a key as broken, a user record as badly
  // formatted.
  EXPECT_TRUE(sectest::RaisesQsError([&] { wrong.Keys()->ItemByName(u"server"); }, seBrokenKey));
  EXPECT_TRUE(sectest::RaisesQsError([&] { wrong.Users()->ItemByName(u"alice"); }, seWrongDataFormat));

  // A new password rewrites keys and users; nothing temporary stays behind.
  store_.ChangePassword(u"new");
  EXPECT_EQ(sectest::Run("openssl rsa -noout -modulus -passin pass:new -in " + keyFile + " 2>/dev/null"),
            sectest::Run(modulus));
  // openssl prints no modulus when it cannot decrypt the key. This also proves the file is
  // encrypted, since a plain key would open with either password.
  EXPECT_EQ(sectest::Run("openssl rsa -noout -modulus -passin pass:pw -in " + keyFile + " 2>/dev/null"), "");
  EXPECT_FALSE(fs::exists(dir_ / "store" / "_tmp.obj"));
  TQsFolderKeyStore renewed;
  renewed.SetPath(store_.Path());
  renewed.SetPassword(u"new");
  EXPECT_EQ(renewed.Users()->ItemByName(u"alice")->PasswordHash(), User(u"x")->PasswordHash());
}

TEST_F(TQsFolderStoreFixture, NamesThatWouldLeaveTheFolderAreRefused) {
  // The last name holds a NUL character; its length is given because the string would otherwise
  // end after the a.
  const String bad[] = {u".", u"..", u"../evil", u"a/b", u"/abs", u"a\\b", String(u"a\0b", 3)};
  for (const String& name : bad) {
    SCOPED_TRACE(StringToUtf8(name));
    auto c = std::make_unique<TQsCertificate>();
    c->ImportFrom(PathText(dir_ / "c.pem"));
    c->SetName(name);
    // The pointer is lent with get, not released: a refused Add must leave the object to the
    // caller, or it would be freed twice.
    EXPECT_TRUE(sectest::RaisesQsError([&] { store_.Certificates()->Add(c.get()); }, seInvalidInputArgs));
  }
  auto c = std::make_unique<TQsCertificate>();
  c->ImportFrom(PathText(dir_ / "c.pem"));
  c->SetName(u"good");
  TQsCertificate* listed = c.get();
  store_.Certificates()->Add(c.release());
  // The name of a listed item decides its file, so SetName needs the same check as Add. The raw
  // pointer stays usable because the list now holds the object.
  EXPECT_TRUE(sectest::RaisesQsError([&] { listed->SetName(u"../moved"); }, seInvalidInputArgs));
  // The full file list shows that no refused name left a file, inside the store or beside it, and
  // that good kept its name.
  EXPECT_EQ(Trim(sectest::Run("cd " + Quote(dir_.path()) + " && find . -type f | sort | tr '\\n' ' '")),
            "./c.pem ./k.pem ./store/good.crt");
}

TEST(TQsFolderKeyStore, PathsAndProcessStores) {
  TQsFolderKeyStore store;
  // Outer blanks are trimmed, but the ./ is kept: the result joins the start directory, a slash
  // and ./sub.
  store.SetPath(u"  ./sub ");
  EXPECT_EQ(store.FullPath(), StartDirectory() + u"/./sub");
  EXPECT_TRUE(DefaultKeyStore()->ReadOnly());
  EXPECT_EQ(DefaultKeyStore()->Path(), Utf8ToString(std::getenv("HOME")) + u"/CRL");
  EXPECT_TRUE(SystemRootStore()->ReadOnly());
  TQsCertificate* root = SystemRootStore()->Certificates()->Items(0);
  auto copy = std::make_unique<TQsCertificate>();
  copy->Assign(root);
  copy->SetName(u"mine");
  EXPECT_TRUE(
      sectest::RaisesQsError([&] { SystemRootStore()->Certificates()->Add(copy.get()); }, seChangingReadOnlyStorage));
}

TEST(TQsRootFolderStore, EveryHashFileOfACopyOfTheSystemFolder) {
  sectest::TempDir dir;
  sectest::Run("cp -L /etc/ssl/certs/*.[0-9] " + Quote(dir.path()) + " 2>/dev/null");
  // Two roots with one subject: their files are <hash>.0 and <hash>.1.
  for (const char* n : {"0", "1"}) {
    // Each round makes a new key under the same subject, so both certificates have the same
    // subject hash and the suffix alone tells the files apart.
    sectest::Run(
        "openssl req -x509 -newkey ec -pkeyopt "
        "ec_paramgen_curve:P-256 -nodes -keyout /dev/null -out " +
        Quote(dir / "twin.pem") + " -days 10 -subj '/CN=Kvor Twin Root' 2>/dev/null");
    const std::string hash = Trim(sectest::Run("openssl x509 -hash -noout -in " + Quote(dir / "twin.pem")));
    fs::rename(dir / "twin.pem", dir / (hash + "." + n));
  }
  // Other files are no roots.
  sectest::Run("cp /etc/ssl/certs/ca-certificates.crt " + Quote(dir.path()) + " 2>/dev/null");
  // LC_ALL=C makes the shell sort the names by byte value, the order GetNames is expected to
  // return. Each line is the file name, a blank and the hash openssl computes.
  const std::string expected = Trim(sectest::Run("cd " + Quote(dir.path()) +
                                                 " && export LC_ALL=C && for f in *.[0-9]*; do echo "
                                                 "\"$f $(openssl x509 -hash -noout -in $f)\"; done"));
  TQsRootFolderStore store(PathText(dir.path()));
  std::string listed;
  for (const String& name : store.Certificates()->GetNames()) {
    const String hash = name.substr(0, name.rfind(u'.'));
    listed += (listed.empty() ? "" : "\n") + StringToUtf8(name) + " " +
              StringToUtf8(hash);  // the file's name part is its subject hash
  }
  EXPECT_EQ(listed, expected);
  TQsCertificate* twin = nullptr;
  for (int i = 0; i < store.Certificates()->Count() && !twin; ++i)
    if (store.Certificates()->Items(i)->SubjectName() == u"Kvor Twin Root") twin = store.Certificates()->Items(i);
  ASSERT_NE(twin, nullptr);
  const std::vector<TQsCertificate*> both = store.Certificates()->FindAllBySubject(twin->Subject());
  ASSERT_EQ(both.size(), 2u);
  // Distinct names show that the two results are the two files and not one item found twice.
  EXPECT_NE(both[0]->Name(), both[1]->Name());
  EXPECT_TRUE(both[0]->IsSelfSigned() && both[1]->IsSelfSigned());
}

TEST(TQsSystemRootStoreThreads, FirstUseFromManyThreads) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and no lock is needed; join
  // comes before the results are read.
  std::vector<size_t> found(4);
  for (size_t i = 0; i < found.size(); ++i)
    threads.emplace_back([&found, i] {
      TQsStoredCertificateList* roots = SystemRootStore()->Certificates();
      found[i] = roots->FindAllBySubject(roots->Items(0)->Subject()).size();
    });
  for (std::thread& t : threads) t.join();
  for (size_t n : found) EXPECT_GE(n, 1u);
}

}  // namespace

// The keychain store against the in-memory stand-in of the Security
// framework; keys and certificates made by openssl, key data compared with
// openssl's view of the same files.
#include <gtest/gtest.h>

#include "QsErrorTestUtil.h"
#include "X509TestUtil.h"
#include "security/TdsCryptoAPIStorage.h"
#include "security/TdsSSLConsts.h"

using namespace x509test;

namespace {

// The key and certificate files are made once for the suite and only read by the tests. Keychain
// contents, hidden functions and the loaded framework are global state, so they are put back
// around each test.
class TQsCryptoAPIStorageFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new sectest::TempDir;
    const std::string d = Quote(dir_->path());
    int status = 0;
    // With set -e the subshell stops at the first command that fails, so the one status covers
    // them all. The root and fake certificates have the same subject but different keys, and leaf
    // is signed by root. The two .rsa files hold the leaf's private and public key in PKCS#1 form.
    sectest::Run("cd " + d + R"X( && (set -e
      printf '[req]\ndistinguished_name=dn\n[dn]\n[ca]\nbasicConstraints=critical,CA:true\nkeyUsage=keyCertSign,cRLSign\n' > x.cnf
      openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 5 -subj /CN=KeychainRoot -config x.cnf -extensions ca
      openssl req -x509 -newkey rsa:2048 -nodes -keyout fake.key -out fake.pem -days 5 -subj /CN=KeychainRoot -config x.cnf -extensions ca
      openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=KeychainLeaf
      openssl x509 -req -in leaf.csr -CA root.pem -CAkey root.key -set_serial 7 -days 5 -sha256 -out leaf.pem
      openssl rsa -in leaf.key -traditional -out leaf.rsa
      openssl rsa -in leaf.key -pubout -RSAPublicKey_out -out leafpub.rsa) 2>&1)X",
                 &status);
    ASSERT_EQ(status, 0);
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    MacKeychainReset();
    MacKeychainSetDefaultPath("/Users/kvor/Library/Keychains/login.keychain-db");
  }
  void TearDown() override {
    // Functions are made visible again before the framework is unloaded, so the next test binds a
    // complete set.
    for (const char* name : hidden_) MacFrameworkHideSymbol(name, false);
    MacFrameworkSetAvailable(true);
    UnloadSecurityFramework();
    MacKeychainReset();
  }
  // Binds the framework again without these functions.
  void Hide(std::initializer_list<const char*> names) {
    // The names are remembered for TearDown. Only the pointers are kept, so callers must pass
    // string literals or other text that outlives the test.
    for (const char* name : names) MacFrameworkHideSymbol(name, true), hidden_.push_back(name);
    UnloadSecurityFramework();
  }

  // The name set here is a local label. It differs from the certificate's subject, which makes it
  // visible below which of the two the keychain lists.
  static std::unique_ptr<TQsCertificate> Cert(const std::string& name) {
    auto c = std::make_unique<TQsCertificate>();
    c->ImportFrom(PathText(*dir_ / (name + ".pem")));
    c->SetName(Utf8ToString(name));
    return c;
  }
  static std::unique_ptr<TQsAsymmetricKey> Key(const std::string& file, const char16_t* name) {
    auto k = std::make_unique<TQsAsymmetricKey>();
    k->ImportFrom(PathText(*dir_ / file), u"");
    k->SetName(name);
    return k;
  }
  // Builds the same text that openssl prints for -modulus, a prefix and upper-case hex, so that
  // both sides compare as plain strings.
  static std::string Modulus(const TQsAsymmetricKey& key) {
    return "Modulus=" + StringToUtf8(UpperCase(BytesToHex(key.RSAData().PubMod->GetBytes())));
  }
  static std::string OpenSslModulus(const std::string& file) {
    return Trim(sectest::Run("openssl rsa -noout -modulus -in " + Quote(*dir_ / file) + " 2>/dev/null"));
  }
  static String PathText(const fs::path& p) { return Utf8ToString(p.string()); }

  static inline sectest::TempDir* dir_ = nullptr;
  std::vector<const char*> hidden_;
};

TEST_F(TQsCryptoAPIStorageFixture, KeychainPathListsAndReopening) {
  // The second path is 227 characters long, against 47 for the first. A path cut off at a short
  // buffer would fail the comparison below.
  for (const std::string& path : {std::string("/Users/kvor/Library/Keychains/login.keychain-db"),
                                  "/Volumes/" + std::string(200, 'k') + "/login.keychain-db"}) {
    SCOPED_TRACE(path.size());
    MacKeychainSetDefaultPath(path);
    TQsCryptoAPIStorage store;
    // The path stays empty until Keychain() opens the default keychain and so finds out where it
    // is.
    EXPECT_EQ(store.KeychainPath(), u"");
    SecKeychainRef first = store.Keychain();
    EXPECT_EQ(StringToUtf8(store.KeychainPath()), path);
    // The same path keeps the keychain open; another one closes it.
    store.SetKeychainPath(store.KeychainPath());
    EXPECT_EQ(store.Keychain(), first);
    // The extra reference keeps the first keychain alive after the store closes it. Without it the
    // new keychain could be placed at the same address, and the comparison of the two pointers
    // would fail by chance.
    CFRetain(first);
    store.SetKeychainPath(u"/tmp/other.keychain");
    EXPECT_NE(store.Keychain(), first);
    CFRelease(first);
  }
  TQsCryptoAPIStorage store;
  EXPECT_TRUE(sectest::RaisesQsError([&] { store.Users(); }, seCryptoAPIStorageNotSupportUsers));
  EXPECT_TRUE(sectest::RaisesQsError([&] { store.CRLs(); }, seCryptoAPIStorageNotSupportCRLs));
  EXPECT_EQ(store.Keys()->Count(), 0);
  EXPECT_EQ(store.Certificates()->Count(), 0);
  TQsCryptoAPIStorage copy;
  store.SetReadOnly(true);
  copy.Assign(&store);
  EXPECT_TRUE(copy.ReadOnly());
  EXPECT_EQ(copy.KeychainPath(), store.KeychainPath());
}

TEST_F(TQsCryptoAPIStorageFixture, CertificatesSavedListedAndRefusedTwice) {
  {
    // This store is gone before the next one reads, so the names below come from the keychain and
    // not from a list kept in memory.
    TQsCryptoAPIStorage store;
    store.Certificates()->Add(Cert("root").release());
    store.Certificates()->Add(Cert("leaf").release());
  }
  TQsCryptoAPIStorage store;
  // The names are the common names of the subjects, not the labels "root" and "leaf" given by
  // Cert(), and they come in the order of saving.
  EXPECT_EQ(store.Certificates()->GetNames(), (std::vector<String>{u"KeychainRoot", u"KeychainLeaf"}));
  TQsCertificate* listed = store.Certificates()->ItemByName(u"KeychainLeaf");
  EXPECT_EQ(listed->GetRawData(), Cert("leaf")->GetRawData());
  EXPECT_NE(listed->Context(), nullptr);
  // The keychain refuses a second copy with its own message.
  auto again = Cert("leaf");
  // With a new name, the refusal must rest on the certificate itself and not on its name.
  again->SetName(u"again");
  try {
    // The unique_ptr stays the owner here, because Add is expected to throw. The successful calls
    // above hand the object over with release().
    store.Certificates()->Add(again.get());
    ADD_FAILURE() << "saved twice";
  } catch (const EQsError& e) {
    EXPECT_EQ(e.ErrorCode(), seCSPError);
    EXPECT_NE(e.Message().find(u"already exists"), String::npos);
  }
  // Nothing is deleted or renamed.
  EXPECT_TRUE(sectest::RaisesQsError([&] { store.Certificates()->Remove(listed).reset(); }, seInternalError));
  // Another path is another keychain.
  TQsCryptoAPIStorage other;
  other.SetKeychainPath(u"/tmp/other.keychain");
  EXPECT_EQ(other.Certificates()->Count(), 0);
}

TEST_F(TQsCryptoAPIStorageFixture, KeysSavedAndLoadedAsOpenSslSeesThem) {
  struct TCase {
    const char* Name;
    std::initializer_list<const char*> Hidden;  // without key headers and item import
  };
  // The first case runs with the whole framework bound. The second hides two functions, so the
  // store has to save and load the same keys by another route with the same result.
  for (const TCase& c : {TCase{"headers", {}}, TCase{"items", {"SecKeyGetCSSMKey", "SecKeychainItemImport"}}}) {
    SCOPED_TRACE(c.Name);
    // Keys saved by the previous case would otherwise be listed again or refused as duplicates.
    MacKeychainReset();
    Hide(c.Hidden);
    {
      TQsCryptoAPIStorage store;
      store.Keys()->Add(Key("leaf.rsa", u"mine").release());
      store.Keys()->Add(Key("leafpub.rsa", u"public").release());
    }
    TQsCryptoAPIStorage store;
    // The keychain names imported keys itself: public keys first.
    EXPECT_EQ(store.Keys()->GetNames(), (std::vector<String>{u"Imported Public Key", u"Imported Private Key"}));
    TQsAsymmetricKey* privateKey = store.Keys()->Items(1);
    EXPECT_TRUE(privateKey->IsPrivate());
    EXPECT_EQ(Modulus(*privateKey), OpenSslModulus("leaf.key"));
    // A matching modulus would not tell a private key from a public one, so the private exponent
    // is compared too.
    EXPECT_EQ(privateKey->RSAData().D->GetBytes(), Key("leaf.rsa", u"x")->RSAData().D->GetBytes());
    TQsAsymmetricKey* publicKey = store.Keys()->Items(0);
    EXPECT_EQ(Modulus(*publicKey), OpenSslModulus("leaf.key"));
    // In the first case nothing is hidden and the listed key must be public. In the second, two
    // names are hidden and it must come back as private.
    EXPECT_EQ(publicKey->IsPrivate(), c.Hidden.size() != 0);  // the item query finds the private half
    // The functions are restored inside the loop so that the store after it works with the full
    // framework. Clearing hidden_ leaves TearDown nothing to repeat.
    for (const char* h : hidden_) MacFrameworkHideSymbol(h, false);
    hidden_.clear();
    UnloadSecurityFramework();
  }
  // Clearing keys fails on the first key: the keychain deletes nothing.
  TQsCryptoAPIStorage full;
  // The keys of the last case are still in the keychain, because it is reset only at the start of
  // a round. An empty keychain would give DeleteStorage nothing to fail on.
  EXPECT_TRUE(sectest::RaisesQsError([&] { full.DeleteStorage(); }, seInternalError));
}

TEST_F(TQsCryptoAPIStorageFixture, LoadingAKeyByAnUnknownNameFailsWithTheFrameworksError) {
  TQsCryptoAPIStorage store;
  store.Keys()->Add(Key("leaf.rsa", u"mine").release());
  TQsCryptoAPIStorage reader;
  auto key = std::make_unique<TQsAsymmetricKey>();
  key->SetName(u"Not In The Keychain");
  EXPECT_TRUE(sectest::RaisesQsError([&] { reader.LoadStoredItem(key.get()); }, seCSPError));
  // The key was saved as "mine", but it can only be found under the name the keychain gave it.
  key->SetName(u"Imported Private Key");
  reader.LoadStoredItem(key.get());
  EXPECT_EQ(Modulus(*key), OpenSslModulus("leaf.key"));
}

TEST_F(TQsCryptoAPIStorageFixture, CertificateCheckedByItsIssuerInTheKeychain) {
  TQsCryptoAPIStorage store;
  auto leaf = Cert("leaf");
  // The keychain is still empty, so no issuer is found.
  EXPECT_EQ(store.CheckCertificateByIssuer(leaf.get()), csUntrustedRoot);
  EXPECT_TRUE(sectest::RaisesQsError([&] { store.CheckCertificateByIssuer(nullptr); }, seInvalidInputArgs));
  // A root of the same name with another key does not sign the leaf.
  store.Certificates()->Add(Cert("fake").release());
  EXPECT_EQ(store.CheckCertificateByIssuer(leaf.get()), csInvalidSignature);
  MacKeychainReset();
  // The keychain was emptied without the store's knowledge. Invalidate must come before the next
  // use, so that the store doesn't go on with a list that still holds the fake root.
  store.Invalidate();
  store.Certificates()->Add(Cert("root").release());
  EXPECT_EQ(store.CheckCertificateByIssuer(leaf.get()), csValid);
  int status = 0;
  // openssl has to agree that root signed leaf, which guards against a csValid that rests on badly
  // made test files.
  sectest::Run("openssl verify -CAfile " + Quote(*dir_ / "root.pem") + " " + Quote(*dir_ / "leaf.pem") + " >/dev/null",
               &status);
  EXPECT_EQ(status, 0);
}

TEST_F(TQsCryptoAPIStorageFixture, CertificateKeyDataFromIdentityOrPublicKey) {
  TQsCryptoAPIStorage store;
  store.Certificates()->Add(Cert("leaf").release());
  // No reference is added here, so this one relies on the listed certificate staying alive in the
  // store.
  auto reference = static_cast<SecCertificateRef>(store.Certificates()->Items(0)->Context());
  // Reads the key data for the certificate, checks its modulus in either case and returns whether
  // the private half came with it.
  auto read = [&] {
    TBytes data;
    TQsKeyBlobFormat format;
    TQsAsymmetricAlgorithm algorithm;
    bool isPublic = false;
    store.CertificateKeyData(reference, data, format, algorithm, isPublic);
    TQsAsymmetricKey key;
    // Format, algorithm and isPublic describe the bytes in data, so all four outputs of one call
    // have to be passed on together.
    TQsKeyAccess::ImportKeyBlob(key, data, format, algorithm, isPublic);
    EXPECT_EQ(Modulus(key), OpenSslModulus("leaf.key"));
    return key.IsPrivate();
  };
  // Only the certificate is stored so far, so there is no identity and just the public key can be
  // read. Once the matching private key is added, the same call finds both halves.
  EXPECT_FALSE(read());
  store.Keys()->Add(Key("leaf.rsa", u"mine").release());
  EXPECT_TRUE(read());
  Hide({"SecIdentityCreateWithCertificate"});
  EXPECT_FALSE(read());  // through a trust object: the public key only
}

TEST_F(TQsCryptoAPIStorageFixture, MissingFrameworkAndFunctions) {
  struct TCase {
    std::initializer_list<const char*> Hidden;
    bool Available;
    const char16_t* Message;
  };
  for (const TCase& c : {TCase{{}, false, u"Cannot load /System/Library/Frameworks/Security.framework/Security"},
                         TCase{{"SecKeychainOpen"}, true, u"Function is not linked"}}) {
    SCOPED_TRACE(StringToUtf8(c.Message));
    MacFrameworkSetAvailable(c.Available);
    // Hide also unloads the framework, even with an empty list, so the next call has to load it
    // again and meets the availability set just before.
    Hide(c.Hidden);
    TQsCryptoAPIStorage store;
    try {
      store.Keychain();
      ADD_FAILURE() << "opened";
    } catch (const Exception& e) {
      // The catch would take derived classes as well, so the class name is compared to make sure
      // that it is the plain Exception.
      EXPECT_EQ(e.ClassName(), u"Exception");
      EXPECT_EQ(e.Message(), c.Message);
    }
    MacFrameworkSetAvailable(true);
  }
  // Without the framework's messages a status is shown as its number.
  Hide({"SecCopyErrorMessageString"});
  // Hide only unloads. The function pointers are examined directly below, so the framework has to
  // be bound explicitly first.
  LoadSecurityFramework();
  // A function that can't be found leaves its own pointer unassigned, while the others are still
  // bound.
  EXPECT_FALSE(Assigned(SecCopyErrorMessageString));
  EXPECT_TRUE(Assigned(SecKeychainGetPath));
  try {
    TQsCryptoAPIStorage::CheckSecStatus(-25300);
  } catch (const EQsError& e) {
    EXPECT_EQ(e.Message(), u"-25300");
    EXPECT_EQ(e.ErrorCode(), seCSPError);
  }
}

}  // namespace

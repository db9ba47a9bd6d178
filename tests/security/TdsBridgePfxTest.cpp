// PKCS#12 files made by openssl pkcs12 -export: defaults, legacy ciphers, no
// MAC, SHA-512 MAC, friendly names and a CA chain, read and imported into a store.
#include <gtest/gtest.h>

#include <sstream>

#include "KeyTestUtil.h"
#include "QsErrorTestUtil.h"
#include "X509TestUtil.h"
#include "security/TdsBridgePfx.h"

using namespace x509test;

namespace {

String PathText(const fs::path& p) { return Utf8ToString(p.string()); }

// SetUp runs before each test, so every test gets its own directory with a CA certificate and a
// leaf signed by that CA. Export then packs the leaf into a .p12 file with the options a case
// needs.
class TQsPfxFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The redirection sits in the middle of the command line, which the shell allows: -x509 and
    // the file names appended after it still reach openssl.
    const std::string req = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes 2>/dev/null ";
    sectest::Run(req + "-x509 -days 10 -subj '/CN=Pfx CA' -keyout " + Quote(dir_ / "ca.key") + " -out " +
                 Quote(dir_ / "ca.pem"));
    sectest::Run("openssl req -newkey rsa:2048 -nodes -subj '/CN=Pfx Leaf' -keyout " + Quote(dir_ / "leaf.key") +
                 " -out " + Quote(dir_ / "leaf.csr") + " 2>/dev/null");
    sectest::Run("openssl x509 -req -days 10 -in " + Quote(dir_ / "leaf.csr") + " -CA " + Quote(dir_ / "ca.pem") +
                 " -CAkey " + Quote(dir_ / "ca.key") + " -set_serial 7 -out " + Quote(dir_ / "leaf.pem") +
                 " 2>/dev/null");
    // openssl's messages are discarded, so a failed step shows here: leaf.pem needs the CA files
    // and the request made before it.
    ASSERT_TRUE(fs::exists(dir_ / "leaf.pem"));
  }
  // The password is pw for every file. The path comes back even if openssl failed, so a caller
  // that depends on the file must check that it exists.
  fs::path Export(const std::string& name, const std::string& options) {
    const fs::path out = dir_ / (name + ".p12");
    sectest::Run("openssl pkcs12 -export -in " + Quote(dir_ / "leaf.pem") + " -inkey " + Quote(dir_ / "leaf.key") +
                 " -passout pass:pw " + options + " -out " + Quote(out) + " 2>/dev/null");
    return out;
  }
  std::string ModulusOf(const fs::path& key) {
    return Trim(sectest::Run("openssl rsa -noout -modulus -in " + Quote(key) + " 2>/dev/null"));
  }
  sectest::TempDir dir_;
};

TEST_F(TQsPfxFixture, OpenSslExportsReadAndLink) {
  struct TCase {
    const char* Name;
    std::string Options;
    size_t Certificates;
    const char16_t* FriendlyName;
  } cases[] = {
      {"defaults", "", 1, u""},
      {"legacy", "-legacy", 1, u""},
      {"nomac", "-nomac", 1, u""},
      {"sha512", "-macalg sha512", 1, u""},
      {"named", "-name 'Leaf Key'", 1, u"Leaf Key"},
      {"chain", "-certfile " + Quote(dir_ / "ca.pem"), 2, u""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path file = Export(c.Name, c.Options);
    ASSERT_TRUE(fs::exists(file));
    TQsPfxReader reader;
    reader.LoadFromFile(PathText(file), u"pw");
    ASSERT_EQ(reader.Keys.size(), 1u);
    ASSERT_EQ(reader.Certificates.size(), c.Certificates);
    EXPECT_EQ(reader.Keys[0]->FriendlyName, c.FriendlyName);
    auto* key = static_cast<TQsAsymmetricKey*>(reader.Keys[0]->Item.get());
    EXPECT_TRUE(key->IsPrivate());
    // Both sides are compared as text, so the hex is made upper case, and a leading zero byte from
    // GetBytes would break the match.
    EXPECT_EQ("Modulus=" + StringToUtf8(UpperCase(BytesToHex(key->RSAData().PubMod->GetBytes()))),
              ModulusOf(dir_ / "leaf.key"));
    // The leaf takes the key; the CA certificate (no local key id) keeps its public key.
    for (auto& bag : reader.Certificates) {
      auto* certificate = static_cast<TQsCertificate*>(bag->Item.get());
      // Comparing the two truth values checks both directions: the leaf must be private and Pfx CA
      // must not be.
      EXPECT_EQ(certificate->Key()->IsPrivate(), certificate->SubjectName() == u"Pfx Leaf");
    }
  }
}

TEST_F(TQsPfxFixture, WrongPasswordsAndBrokenFiles) {
  TQsPfxReader reader;
  EXPECT_TRUE(
      sectest::RaisesQsError([&] { reader.LoadFromFile(PathText(Export("mac", "")), u"bad"); }, sePKCS12DataBroken));
  EXPECT_TRUE(reader.Keys.empty() && reader.Certificates.empty());
  // Without a MAC a wrong password shows as contents that do not parse.
  try {
    reader.LoadFromFile(PathText(Export("nomac", "-nomac")), u"bad");
    ADD_FAILURE() << "loaded with a wrong password";
  } catch (const EQsError& e) {
    // The salt is random for each export, so the wrong key yields different garbage from run to
    // run and parsing may stop at either point.
    EXPECT_TRUE(e.ErrorCode() == seWrongPKCS12Context || e.ErrorCode() == seBrokenKey) << e.ErrorCode();
  }
  TBytes bytes = sectest::ReadFile(Export("cut", ""));
  // An empty stream, a cut inside the headers, one in the middle, and one that lacks just the last
  // byte, where the outer length reaches one byte past the end.
  for (size_t size : {size_t{0}, size_t{10}, bytes.size() / 2, bytes.size() - 1}) {
    std::istringstream in(std::string(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(size)));
    EXPECT_ANY_THROW(reader.LoadFromStream(in, u"pw")) << size;
  }
  // A stream left at its end (just written) is read from the start.
  std::istringstream whole(std::string(bytes.begin(), bytes.end()));
  whole.seekg(0, std::ios::end);
  reader.LoadFromStream(whole, u"pw");
  EXPECT_EQ(reader.Certificates.size(), 1u);
}

// A MAC-less file whose one certificate bag sits inside `levels` safe
// contents bags, built by hand as a hostile sender would.
TBytes NestedPfx(const TBytes& certificate, int levels) {
  using keytest::Cat, keytest::Oid, keytest::Tlv;
  const std::string data = "1.2.840.113549.1.7.1";
  // The innermost bag: the certificate bag type, then in [0] the X.509 certificate type and the
  // DER bytes in an OCTET STRING.
  TBytes bag = Tlv(0x30, Cat({Oid("1.2.840.113549.1.12.10.1.3"),
                              Tlv(0xA0, Tlv(0x30, Cat({Oid("1.2.840.113549.1.9.22.1"),
                                                       Tlv(0xA0, Tlv(0x04, certificate))})))}));
  // Each round makes the bag so far the sole entry of a new safe contents bag: the inner 0x30 is
  // the list of bags, 0xA0 the explicit [0] value. With levels 0 the certificate bag stays as it
  // is.
  for (int i = 0; i < levels; ++i)
    bag = Tlv(0x30, Cat({Oid("1.2.840.113549.1.12.10.1.6"), Tlv(0xA0, Tlv(0x30, bag))}));
  // The list of contents has one plain data entry, whose OCTET STRING holds the list of bags.
  // Nothing is encrypted, so the password given to the reader has nothing to decrypt.
  const TBytes safe = Tlv(0x30, Tlv(0x30, Cat({Oid(data), Tlv(0xA0, Tlv(0x04, Tlv(0x30, bag)))})));
  return Tlv(0x30, Cat({Tlv(0x02, {3}), Tlv(0x30, Cat({Oid(data), Tlv(0xA0, Tlv(0x04, safe))}))}));
}

TEST_F(TQsPfxFixture, NestedSafeContentsAreBounded) {
  const TBytes certificate = PemToDer(dir_ / "leaf.pem", dir_);
  // 8 is the deepest nesting the reader accepts and 9 the first it refuses; 3000 checks that the
  // limit still answers with an error code far beyond that edge.
  for (int levels : {0, 2, 8, 9, 3000}) {
    SCOPED_TRACE(levels);
    const TBytes bytes = NestedPfx(certificate, levels);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    TQsPfxReader reader;
    const TQsErrorCode code = keytest::CodeOf([&] { reader.LoadFromStream(in, u"pw"); });
    if (levels <= 8) {
      ASSERT_EQ(code, seSuccess);
      ASSERT_EQ(reader.Certificates.size(), 1u);
      EXPECT_EQ(static_cast<TQsCertificate*>(reader.Certificates[0]->Item.get())->SubjectName(), u"Pfx Leaf");
    } else {
      EXPECT_EQ(code, seWrongPKCS12Context);
      EXPECT_TRUE(reader.Certificates.empty());
    }
  }
}

TEST_F(TQsPfxFixture, ImportIntoAStoreNamesAndSkipsEquals) {
  TQsMemoryKeyStore store;
  const String file = PathText(Export("chain", "-certfile " + Quote(dir_ / "ca.pem")));
  store.ImportPKCS12(file, u"pw");
  EXPECT_EQ(store.Keys()->GetNames(), std::vector<String>{u"key0"});
  EXPECT_EQ(store.Certificates()->GetNames(), (std::vector<String>{u"crt0", u"crt1"}));
  // The same file again adds nothing; a friendly name that is taken gets a counter.
  store.ImportPKCS12(file, u"pw");
  EXPECT_EQ(store.Certificates()->Count(), 2);
  // This needs a fresh key pair, since an entry equal to a stored one would be skipped and its
  // name, key0 like the first key's, would never clash.
  sectest::Run("openssl req -x509 -newkey rsa:2048 -nodes -days 5 -subj '/CN=Other' -keyout " + Quote(dir_ / "o.key") +
               " -out " + Quote(dir_ / "o.pem") + " 2>/dev/null");
  sectest::Run("openssl pkcs12 -export -in " + Quote(dir_ / "o.pem") + " -inkey " + Quote(dir_ / "o.key") +
               " -name key0 -passout pass:pw -out " + Quote(dir_ / "o.p12") + " 2>/dev/null");
  store.ImportPKCS12(PathText(dir_ / "o.p12"), u"pw");
  // key1 also proves that the second import of the chain file added no key, or that name would
  // have been taken already.
  EXPECT_EQ(store.Keys()->GetNames(), (std::vector<String>{u"key0", u"key1"}));
}

}  // namespace

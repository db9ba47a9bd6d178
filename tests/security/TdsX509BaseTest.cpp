// OIDs, algorithm identifiers and signature algorithms, PSS and OAEP
// parameters, against what openssl writes.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "security/TdsAlgorithmSupport.h"

#include "X509TestUtil.h"
#include "security/TdsCertificateExts.h"
#include "../PeerTestUtil.h"

using namespace x509test;

namespace {

// The spaces have to go first, because HexToBytes stops converting at a blank.
TBytes Hex(const std::string& text) { return HexToBytes(RemoveSpaces(AsciiToString(text))); }

// The DER element at an offset that openssl asn1parse reports for the line
// matching pattern, or the element following it (next = true).
TBytes ElementAt(const fs::path& der, const std::string& pattern, bool next) {
  std::istringstream in(sectest::Run("openssl asn1parse -inform DER -in " + Quote(der)));
  // Captures the offset, the header length and the content length of an element; output lines of
  // any other form are skipped.
  static const std::regex line(R"(^\s*(\d+):d=\d+\s+hl=(\d+)\s+l=\s*(\d+))");
  const TBytes all = sectest::ReadFile(der);
  bool found = false;
  for (std::string s; std::getline(in, s);) {
    std::smatch m;
    if (!std::regex_search(s, m, line)) continue;
    // With next set, a match only marks the line, and the line after it is taken. Without it the
    // matching line itself is returned.
    if (found || (!next && s.find(pattern) != std::string::npos)) {
      // The element runs over header and content: offset 4 with hl=2 and l=13 gives the 15 bytes
      // from 4 to 18.
      const size_t at = std::stoul(m[1]), size = std::stoul(m[2]) + std::stoul(m[3]);
      return TBytes(all.begin() + static_cast<std::ptrdiff_t>(at), all.begin() + static_cast<std::ptrdiff_t>(at + size));
    }
    found = s.find(pattern) != std::string::npos;
  }
  // Nothing matched, or the match was the last element while the following one was wanted.
  return {};
}

// Loads the SignatureAlgorithm node of a PEM certificate into a new identifier that the caller
// owns. EXPECT is used because ASSERT needs a function returning void, so a failed parse is
// recorded but does not stop here.
std::unique_ptr<TQsSignatureAlgorithmIdentifier> SignatureOf(const fs::path& pem, const sectest::TempDir& dir) {
  TParsedCertificate cert(PemToDer(pem, dir));
  EXPECT_TRUE(cert.Ok);
  auto id = std::make_unique<TQsSignatureAlgorithmIdentifier>();
  TQsASN1ObjectLoader::LoadFromNode(id.get(), cert.Node(u"SignatureAlgorithm"));
  return id;
}

// Turns an outcome into a value that can be compared: the code of a thrown EQsError, or seSuccess
// when nothing was thrown. Exceptions of other types pass through.
template <class F>
TQsErrorCode ErrorOf(F&& f) {
  try {
    f();
  } catch (const EQsError& e) {
    return e.ErrorCode();
  }
  return seSuccess;
}

}  // namespace

TEST(TQsOid, ValueNameEventsAndReadOnly) {
  TQsOid oid(u"2.5.4.3");
  EXPECT_EQ(oid.Name(), u"CN");
  std::vector<std::string> events;
  // The handlers record the value at the moment they run: the first still sees the old OID, the
  // second already the new one.
  TQsASN1ObjectLoader::SetOnChanging(&oid, [&](TQsOid* s) { events.push_back("changing " + Text(s->Value())); });
  TQsASN1ObjectLoader::SetOnChange(&oid, [&](TQsOid* s) { events.push_back("change " + Text(s->Value())); });
  oid.SetValue(u"2.5.4.3");  // unchanged: no event
  EXPECT_TRUE(events.empty());
  oid.SetValue(u"1.2.3.4");
  EXPECT_EQ(oid.Name(), u"1.2.3.4");  // unknown: the dotted value
  EXPECT_EQ(events, (std::vector<std::string>{"changing 2.5.4.3", "change 1.2.3.4"}));
  oid.SetName(u"no such name");  // the name alone changes
  EXPECT_EQ(oid.Value(), u"1.2.3.4");
  EXPECT_EQ(oid.Name(), u"no such name");
  // A known name, found here in lower case, also moves the value. The name keeps the spelling that
  // was given, as the copy below shows.
  oid.SetName(u"cn");
  EXPECT_EQ(oid.Value(), u"2.5.4.3");
  TQsOid copy;
  copy.Assign(&oid);
  EXPECT_EQ(copy.Name(), u"cn");
  // The flag is set through the loader class. From here on both SetValue and Assign are refused,
  // even though the source is valid.
  TQsASN1ObjectLoader::SetReadOnly(&oid, true);
  EXPECT_EQ(ErrorOf([&] { oid.SetValue(u"1.2"); }), seChangingReadOnlyObject);
  EXPECT_EQ(ErrorOf([&] { oid.Assign(&copy); }), seChangingReadOnlyObject);
  // The copy did not become read-only, so this error comes from the null source alone.
  EXPECT_EQ(ErrorOf([&] { copy.Assign(nullptr); }), seAssignError);
  EXPECT_EQ(oid.Value(), u"2.5.4.3");
}

TEST(TQsSignatureAlgorithmIdentifier, OpensslSignatures) {
  if (!sectest::HaveTool("openssl")) KVOR_PEER_MISSING() << "no openssl";
  // Rows without PSS expect the default PSS parameters, SHA-1 and salt 20. In PSS rows the
  // identifier's own digest reads haSHA1 whatever was used for signing; the real digest is found
  // in the PSS parameters.
  struct {
    const char* key;  // openssl req -newkey argument
    const char* options;
    TQsHashAlgorithm hash;
    TQsPaddingMode padding;
    TQsHashAlgorithm pssHash;
    int32_t salt;
  } cases[] = {
      {"rsa:1024", "-sha1", haSHA1, pmPKCS1Signature, haSHA1, 20},
      {"rsa:1024", "-sha224", haSHA224, pmPKCS1Signature, haSHA1, 20},
      {"rsa:1024", "-sha256", haSHA256, pmPKCS1Signature, haSHA1, 20},
      {"rsa:1024", "-sha384", haSHA384, pmPKCS1Signature, haSHA1, 20},
      {"rsa:1024", "-sha512", haSHA512, pmPKCS1Signature, haSHA1, 20},
      {"rsa:1024", "-sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32", haSHA1, pmPSS, haSHA256, 32},
      {"rsa:1024", "-sha384 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20", haSHA1, pmPSS, haSHA384, 20},
      {"ec -pkeyopt ec_paramgen_curve:P-256", "-sha1", haSHA1, pmNone, haSHA1, 20},
      {"ec -pkeyopt ec_paramgen_curve:P-256", "-sha224", haSHA224, pmNone, haSHA1, 20},
      {"ec -pkeyopt ec_paramgen_curve:P-256", "-sha384", haSHA384, pmNone, haSHA1, 20},
      {"ec -pkeyopt ec_paramgen_curve:P-256", "-sha512", haSHA512, pmNone, haSHA1, 20},
      {"dsa:", "-sha256", haSHA256, pmNone, haSHA1, 20},
      {"ed25519", "", haNone, pmNone, haSHA1, 20},
  };
  sectest::TempDir dir;
  // DSA keys need a parameter file. It is made once, before the loop, and its path is appended to
  // the "dsa:" entry below because the directory is known only at run time.
  sectest::Run("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out " +
               Quote(dir / "dsa.pem") + " 2>/dev/null");
  for (const auto& c : cases) {
    std::string key = c.key;
    if (key == "dsa:") key += (dir / "dsa.pem").string();
    SCOPED_TRACE(key + " " + c.options);
    const fs::path pem = dir / "c.pem";
    int status = 0;
    // With -nodes the new key is stored unencrypted, so openssl does not stop to ask for a
    // passphrase.
    sectest::Run("openssl req -x509 -newkey " + key + " -nodes -keyout " + Quote(dir / "k.pem") + " -out " +
                     Quote(pem) + " -days 1 -subj /CN=S " + c.options + " 2>&1",
                 &status);
    ASSERT_EQ(status, 0);
    auto id = SignatureOf(pem, dir);
    EXPECT_EQ(id->HashAlgorithm(), c.hash);
    EXPECT_EQ(id->PaddingMode(), c.padding);
    EXPECT_EQ(id->PSSParameters().HashAlgorithm, c.pssHash);
    // The mask digest follows the signing digest here, as no separate one is passed to openssl.
    EXPECT_EQ(id->PSSParameters().MGFHashAlgorithm, c.pssHash);
    EXPECT_EQ(id->PSSParameters().SaltLength, c.salt);
    // The parameters as the certificate carries them encode back the same.
    if (c.padding == pmPSS) {
      EXPECT_EQ(id->PSSParameters().Encode(), id->Parameters());
    }
    // A clone is a plain identifier with the same OID and parameters.
    auto clone = id->Clone();
    EXPECT_EQ(clone->ClassName(), u"TQsAlgorithmIdentifier");
    EXPECT_EQ(static_cast<TQsAlgorithmIdentifier*>(clone.get())->Parameters(), id->Parameters());
  }
}

TEST(TQsSignatureAlgorithmIdentifier, UnknownAndSpecialOids) {
  TQsSignatureAlgorithmIdentifier id;
  // A new identifier has no digest but already reports PKCS #1 signature padding.
  EXPECT_EQ(id.HashAlgorithm(), haNone);
  EXPECT_EQ(id.PaddingMode(), pmPKCS1Signature);
  // ECDSA with SHA-256. This sets the digest and the padding pmNone that the failing call after it
  // must leave alone.
  id.SetAlgorithm(TQsOid(u"1.2.840.10045.4.3.2"));
  EXPECT_EQ(id.HashAlgorithm(), haSHA256);
  // rsaEncryption names no signature: refused after storing, digest and padding kept.
  EXPECT_EQ(ErrorOf([&] { id.SetRSAEncryption(); }), seUnknownHashAlgorithm);
  EXPECT_EQ(id.Algorithm().Value(), u"1.2.840.113549.1.1.1");
  EXPECT_EQ(id.HashAlgorithm(), haSHA256);
  EXPECT_EQ(id.PaddingMode(), pmNone);
  // Clear and an unlisted OID end in the same error as rsaEncryption, so a caller of this class
  // has to expect an exception even from Clear.
  EXPECT_EQ(ErrorOf([&] { id.Clear(); }), seUnknownHashAlgorithm);
  EXPECT_EQ(ErrorOf([&] { id.SetAlgorithm(TQsOid(u"1.2.3.4")); }), seUnknownHashAlgorithm);
  id.SetAlgorithm(TQsOid(u"1.3.101.110"));  // X25519
  EXPECT_EQ(id.HashAlgorithm(), haNone);
  EXPECT_EQ(id.PaddingMode(), pmNone);
  // Setting a signature OID again after the failures works normally, so a refused value does not
  // block the identifier.
  id.SetAlgorithm(TQsOid(u"1.2.840.113549.1.1.2"));  // MD2 is listed
  EXPECT_EQ(id.HashAlgorithm(), haMD2);
  // PSS without parameters.
  EXPECT_EQ(ErrorOf([&] { id.SetAlgorithm(TQsOid(u"1.2.840.113549.1.1.10")); }), seInvalidInputArgs);

  // A read-only identifier refuses changes but is still loaded, and stays read-only.
  TQsAlgorithmIdentifier plain;
  // The plain identifier accepts rsaEncryption, unlike the signature class above, and fills in the
  // parameters 05 00, a DER NULL.
  plain.SetRSAEncryption();
  EXPECT_EQ(plain.Parameters(), Hex("05 00"));
  TQsASN1ObjectLoader::SetReadOnly(&plain, true);
  EXPECT_EQ(ErrorOf([&] { plain.Clear(); }), seChangingReadOnlyObject);
  EXPECT_EQ(ErrorOf([&] { plain.SetParameters({}); }), seChangingReadOnlyObject);
  EXPECT_EQ(ErrorOf([&] { plain.Assign(&id); }), seChangingReadOnlyObject);
  TQsASN1Compiler c;
  // A minimal public key structure: the 18 bytes (0x12) inside are 15 for the algorithm, made of
  // the PSS OID and its parameters, and 3 for an empty bit string.
  ASSERT_TRUE(c.Parse(atSubjectPublicKeyInfo,
                      Hex("30 12 30 0d 06 09 2a 86 48 86 f7 0d 01 01 0a 30 00 03 01 00")));
  // (parameters: an empty PSS SEQUENCE)
  TQsASN1ObjectLoader::LoadFromNode(&plain, c.FindNode(u"Algorithm"));
  EXPECT_EQ(plain.Algorithm().Value(), u"1.2.840.113549.1.1.10");
  EXPECT_EQ(plain.Parameters(), Hex("30 00"));
  EXPECT_TRUE(plain.ReadOnly());
  // The flag must also cover the OID held inside, or the algorithm could still be changed through
  // it.
  EXPECT_TRUE(plain.Algorithm().ReadOnly());
}

TEST(TQsRSAPSSParameters, EncodingsOfOpensslKeys) {
  if (!sectest::HaveTool("openssl")) KVOR_PEER_MISSING() << "no openssl";
  // Digest and mask digest differ in some rows, so mixing up the two fields would be noticed. Salt
  // 0 must stay 0 and not fall back to the default 20.
  struct {
    const char* md;
    const char* mgf;
    int salt;
  } cases[] = {{"sha1", "sha1", 20}, {"sha256", "sha256", 32}, {"sha512", "sha256", 64}, {"sha384", "sha1", 20},
               {"sha224", "sha224", 0}};
  sectest::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.md) + "/" + c.mgf + "/" + std::to_string(c.salt));
    int status = 0;
    sectest::Run("openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_pss_keygen_md:" +
                     std::string(c.md) + " -pkeyopt rsa_pss_keygen_mgf1_md:" + c.mgf +
                     " -pkeyopt rsa_pss_keygen_saltlen:" + std::to_string(c.salt) + " -out " + Quote(dir / "k.pem") +
                     " 2>&1 && openssl pkey -in " + Quote(dir / "k.pem") + " -pubout -outform DER -out " +
                     Quote(dir / "p.der"),
                 &status);
    ASSERT_EQ(status, 0);
    // In the key, the parameters are the element right after the rsassaPss OID, hence the search
    // for the following one.
    const TBytes params = ElementAt(dir / "p.der", "rsassaPss", true);
    TQsRSAPSSParameters p;
    p.Decode(params);
    EXPECT_EQ(TQsAlgorithmSupport::HashAlgorithmToName(p.HashAlgorithm),
              UpperCase(AsciiToString(c.md)));
    EXPECT_EQ(TQsAlgorithmSupport::HashAlgorithmToName(p.MGFHashAlgorithm), UpperCase(AsciiToString(c.mgf)));
    EXPECT_EQ(p.SaltLength, c.salt);
    // Zero means that no trailer field was present, and Encode then writes none.
    EXPECT_EQ(p.TrailerField, 0);
    // Equal bytes also show that fields with default values are left out in the same way as
    // openssl does it.
    EXPECT_EQ(p.Encode(), params);
  }
}

TEST(TQsRSAPSSParameters, DefaultsAndFailures) {
  // A new object holds only defaults, and these are not written, which leaves an empty SEQUENCE.
  TQsRSAPSSParameters p;
  EXPECT_EQ(p.Encode(), Hex("30 00"));
  // These values are set so that decoding an empty SEQUENCE has something to undo: absent fields
  // must return to SHA-1 and 20, not keep what was there.
  p.HashAlgorithm = haSHA256;
  p.SaltLength = 99;
  p.Decode(Hex("30 00"));
  EXPECT_EQ(p.HashAlgorithm, haSHA1);
  EXPECT_EQ(p.SaltLength, 20);
  EXPECT_EQ(p.MGFAlgorithm, u"1.2.840.113549.1.1.8");
  // A trailer value other than 0 is written: tag a3 with an INTEGER 1, five bytes in all inside
  // the SEQUENCE.
  p.TrailerField = 1;
  EXPECT_EQ(p.Encode(), Hex("30 05 a3 03 02 01 01"));
  EXPECT_EQ(ErrorOf([&] { p.Assign(nullptr); }), seInvalidInputArgs);
  // In the last two rows the OID bytes 2a 03 stand for 1.2.3, since 0x2a = 42 = 1 * 40 + 2. The
  // outer tag selects the field: a0 holds the digest, a1 the mask generation.
  struct {
    const char* bytes;
    TQsErrorCode error;
  } failures[] = {
      {"", seInvalidInputArgs},
      {"04 00", seWrongDataFormat},
      // mask generation 1.2.3
      {"30 08 a1 06 30 04 06 02 2a 03", seUnknownMGFId},
      // digest 1.2.3
      {"30 08 a0 06 30 04 06 02 2a 03", seUnknownHashAlgorithm},
  };
  // PSS and OAEP parameters have the same first two fields, so the same bytes must fail in both
  // classes with the same code.
  for (const auto& f : failures) {
    EXPECT_EQ(ErrorOf([&] { TQsRSAPSSParameters().Decode(Hex(f.bytes)); }), f.error) << f.bytes;
    EXPECT_EQ(ErrorOf([&] { TQsRSAOAEPParameters().Decode(Hex(f.bytes)); }), f.error) << f.bytes;
  }
}

TEST(TQsRSAOAEPParameters, CmsEncodingAndLabelHash) {
  if (!sectest::HaveTool("openssl")) KVOR_PEER_MISSING() << "no openssl";
  sectest::TempDir dir;
  int status = 0;
  // Encrypting a short message for a fresh certificate makes openssl write OAEP parameters into
  // the CMS structure, from which they are cut out below.
  sectest::Run("openssl req -x509 -newkey rsa:1024 -nodes -keyout " + Quote(dir / "k.pem") + " -out " +
                   Quote(dir / "c.pem") + " -days 1 -subj /CN=R 2>&1 && printf hi > " + Quote(dir / "m.txt") +
                   " && openssl cms -encrypt -in " + Quote(dir / "m.txt") + " -recip " + Quote(dir / "c.pem") +
                   " -keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha256 -keyopt rsa_mgf1_md:sha256 -outform DER"
                   " -out " + Quote(dir / "m.der") + " 2>&1",
               &status);
  ASSERT_EQ(status, 0);
  const TBytes params = ElementAt(dir / "m.der", "rsaesOaep", true);
  // ElementAt returns nothing if the OID is not listed, and the decoding would then fail with a
  // less helpful error.
  ASSERT_FALSE(params.empty());
  TQsRSAOAEPParameters p;
  p.Decode(params);
  EXPECT_EQ(p.HashAlgorithm(), haSHA256);
  EXPECT_EQ(p.MGFHashAlgorithm, haSHA256);
  EXPECT_EQ(p.Encode(), params);

  // The -r option prints the digest first on the line, and cut and tr leave only the hex digits.
  const auto emptyDigest = [](const char* md) {
    return Hex(sectest::Run(std::string("printf '' | openssl dgst -") + md + " -r | cut -d' ' -f1 | tr -d '\\n'"));
  };
  // No label was set, so the label hash is the digest of no input at all.
  EXPECT_EQ(p.LabelHash(), emptyDigest("sha256"));
  // The label hash must follow the new digest and not stay at the earlier SHA-256 value. The mask
  // digest is a separate field and remains SHA-256.
  p.SetHashAlgorithm(haSHA1);
  EXPECT_EQ(p.LabelHash(), emptyDigest("sha1"));
  // SHA-1 digest, SHA-256 mask: the mask generation element alone.
  EXPECT_EQ(p.Encode(), Hex("30 1c a1 1a 30 18 06 09 2a 86 48 86 f7 0d 01 01 08 30 0b 06 09 60 86 48 01 65 03 04 02 01"));
  TQsRSAOAEPParameters q;
  // Comparing the encodings covers the digest and the mask digest at once, which differ at this
  // point.
  q.Assign(&p);
  EXPECT_EQ(q.Encode(), p.Encode());
}

// The ASN.1 engine against real encodings made or read by openssl: system
// certificates, CRLs, keys, PKCS #8 and PKCS #12 files, and a bounded
// mutation run over certificates.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <regex>
#include <sstream>

#include "SecurityTestUtil.h"
#include "X509TestUtil.h"
#include "security/TdsASN1.h"
#include "../PeerTestUtil.h"

namespace {

namespace fs = std::filesystem;

using x509test::Quote;
using x509test::SystemCertificates;

// The exit status is not passed on and the error output is dropped, so a failed command mostly
// shows up as an empty result, which the caller has to check.
TBytes ToDer(const std::string& command) {
  const std::string out = sectest::Run(command + " 2>/dev/null");
  return TBytes(out.begin(), out.end());
}

std::string UpperHex(const TBytes& b) { return StringToUtf8(UpperCase(BytesToHex(b))); }

// AsDateTime gives local time, so it is turned back to UTC before it is compared with openssl. In
// the pattern nn stands for minutes, because mm is the month. A result looks like "2049-12-31
// 23:59:59Z".
std::string IsoUtc(const TQsASN1Node* node) {
  return StringToUtf8(FormatDateTime(u"yyyy-mm-dd hh:nn:ss", LocalToUniversalTime(node->AsDateTime()))) + "Z";
}

// Fills a built tree with the values of a parsed one through the typed
// setters, so that encoding it must give the parsed octets back.
void CopyValues(TQsASN1Node* from, TQsASN1Node* to) {
  // An element absent from the parsed tree stays unset in the built one, so an OPTIONAL that was
  // left out is left out again when encoding.
  if (from->IsEmpty()) return;
  if (from->GetItemCount() > 0) {
    // The items of the built array exist only after SetItemCount; then both trees have the same
    // shape and are walked by index.
    to->SetItemCount(from->GetItemCount());
    for (int i = 0; i < from->GetItemCount(); ++i)
      for (int k = 0; k < from->ChildCount(); ++k) CopyValues(from->GetItem(i)->Children(k), to->GetItem(i)->Children(k));
    return;
  }
  if (from->SelectedIndex() >= 0) {
    // The alternative has to be selected before values go in: Encode raises
    // seChoiceLexemNotDefined for a CHOICE without one, and GetActual on the built side must lead
    // to the same alternative as on the parsed side.
    to->SelectChoice(from->GetActual()->Name());
    return CopyValues(from->GetActual(), to->GetActual());
  }
  if (from->ChildCount() > 0) {
    for (int k = 0; k < from->ChildCount(); ++k) CopyValues(from->Children(k), to->Children(k));
    return;
  }
  // A tagged ANY holds the inner element whole; it is set as an encoding.
  if (to->DataType() == dtAny && to->Identifier() != 0xFF) return to->SetEncodedBytes(from->AsBytes());
  const TQsASN1DataType type = from->DataType();
  // A node that accepts several types, such as CHOICE {UTCTIME, GENTIME}, has the type that was
  // met only on the parsed side. It is carried over first because the setters below write
  // according to the node's type.
  if (to->DataType() != type) to->SetDataType(type);
  const TBytes content = from->AsBytes();
  if (type == dtBool) {
    to->SetAsBoolean(from->AsBoolean());
  } else if (type == dtInt && !content.empty() && !(content[0] & 0x80)) {
    // Only non-negative values come here. The setter takes a magnitude and puts 00 before a set
    // top bit, so content 0081 is read as 81 and written as 0081 again, but a negative FF would
    // turn into 00FF. Negative values go to the plain octet branch at the end.
    to->SetAsBigInteger(from->AsBigInteger());
  } else if (type == dtOID) {
    to->SetAsOID(from->AsOID());
  } else if (IsASN1TimeType(type)) {
    to->SetAsDateTime(from->AsDateTime());
  } else if (type == dtUTF8Str || type == dtBMPStr || type == dtUniversalStr) {
    to->SetAsWideString(from->AsWideString());
  } else if (type == dtBit && TQsASN1ValueReader::Content(from->Data()).at(0) == 0) {
    // The first content octet of a BIT STRING counts the unused bits of the last one. Zero goes
    // through the typed setter; for anything else, such as 0302 0780 with seven unused bits, the
    // whole encoding is copied below so that the count is kept.
    to->SetAsBytes(from->AsBytes());
  } else if (type == dtBit) {
    to->SetEncodedBytes(from->GetEncodedBytes());
  } else if (type != dtNull) {
    // What remains is set as raw content, octet strings and negative integers among them. NULL has
    // no content and needs no call.
    to->SetAsBytes(content);
  }
}

// Both trees come from the same template, so the top-level children pair up by index. The
// comparison is octet for octet and therefore holds only for input that is already DER; a longer
// length form or an indefinite length would come back shorter.
void ExpectRoundTrip(TQsASN1Template id, TQsASN1Compiler& parsed, const TBytes& der) {
  TQsASN1Compiler built;
  built.Build(id);
  for (int k = 0; k < parsed.Tree()->ChildCount(); ++k) CopyValues(parsed.Tree()->Children(k), built.Tree()->Children(k));
  EXPECT_EQ(built.Encode(), der);
}

// "offset:d=depth hl=h l=n" lines of openssl asn1parse.
struct TAsn1Line {
  // The offset is that of the tag octet. The header counts tag and length octets and the length
  // counts content only, so a whole element takes header + length octets.
  int64_t offset, depth, header, length;
};
std::vector<TAsn1Line> Asn1Parse(const fs::path& der) {
  std::vector<TAsn1Line> out;
  std::istringstream in(sectest::Run("openssl asn1parse -inform DER -in " + Quote(der)));
  // A line "    4:d=1  hl=4 l= 500 cons: SEQUENCE" yields {4, 1, 4, 500}. Lines of another shape
  // are passed over, for example an indefinite length, which is printed as l=inf.
  static const std::regex line(R"(^\s*(\d+):d=(\d+)\s+hl=(\d+)\s+l=\s*(\d+))");
  std::smatch m;
  for (std::string s; std::getline(in, s);)
    if (std::regex_search(s, m, line)) out.push_back({std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3]), std::stoll(m[4])});
  return out;
}

// Returns the rest of the line after the first "key=", or an empty string if there is none. On a
// last line without a newline the end is npos; the count is then still past the end of the text
// and substr stops there.
std::string Field(const std::string& text, const std::string& key) {
  const size_t at = text.find(key + "=");
  if (at == std::string::npos) return {};
  const size_t end = text.find('\n', at);
  return text.substr(at + key.size() + 1, end - at - key.size() - 1);
}

}  // namespace

TEST(TQsASN1OpenSsl, SystemCertificatesMatchOpenssl) {
  const auto certs = SystemCertificates();
  if (certs.empty() || !sectest::HaveTool("openssl")) KVOR_PEER_MISSING() << "no system certificates or openssl";
  sectest::TempDir dir;
  for (const auto& pem : certs) {
    SCOPED_TRACE(pem.string());
    const fs::path derPath = dir / "c.der";
    // The DER goes to a file because Asn1Parse reads it by path further down. Each certificate
    // overwrites the one before.
    sectest::Run("openssl x509 -in " + Quote(pem) + " -outform DER -out " + Quote(derPath));
    const TBytes der = sectest::ReadFile(derPath);
    TQsASN1Compiler c;
    ASSERT_TRUE(c.Parse(atCertificate, der));
    const std::string info = sectest::Run("openssl x509 -in " + Quote(pem) +
                                 " -noout -serial -dates -dateopt iso_8601 -ext subjectKeyIdentifier 2>/dev/null");
    // openssl prints the serial without the 00 sign octet, and AsBigInteger drops it too: content
    // 0081 compares as 81.
    EXPECT_EQ(UpperHex(c.FindNode(u"SerialNumber")->AsBigInteger()), Field(info, "serial"));
    EXPECT_EQ(IsoUtc(c.FindNode(u"NotBefore")), Field(info, "notBefore"));
    EXPECT_EQ(IsoUtc(c.FindNode(u"NotAfter")), Field(info, "notAfter"));

    // Issuer and subject lie where openssl sees them: the fourth and sixth
    // elements of the to-be-signed part (one fewer without a version).
    std::vector<TAsn1Line> tbs;
    // Depth 0 is the certificate and depth 1 its three parts, so depth 2 holds the fields of the
    // to-be-signed part. The fields of the signature algorithm also have depth 2 but come later
    // and do not shift the indexes.
    for (const auto& l : Asn1Parse(derPath))
      if (l.depth == 2) tbs.push_back(l);
    // With a version the fields run version, serial, algorithm, issuer, validity, subject, which
    // puts issuer at 3 and subject at 5. Version 1 certificates omit the field, and the indexes
    // become 2 and 4.
    const size_t first = c.FindNode(u"Version")->IsEmpty() ? 0 : 1;
    ASSERT_GT(tbs.size(), first + 4);
    for (auto [name, index] : {std::pair{u"Issuer", first + 2}, std::pair{u"Subject", first + 4}}) {
      const TQsASN1Node* node = c.FindNode(name);
      // Offsets on both sides count from the first octet of the certificate, so they can be
      // compared directly.
      EXPECT_EQ(node->Data().Offset, tbs[index].offset);
      EXPECT_EQ(node->GetEncodedBytes().size(), static_cast<size_t>(tbs[index].header + tbs[index].length));
    }

    // The subject key identifier extension, decoded with its own template.
    const size_t ski = info.find("Subject Key Identifier");
    TQsASN1Node* exts = c.FindNode(u"Extensions");
    for (int i = 0; i < exts->GetItemCount(); ++i) {
      if (exts->GetItem(i)->FindNode(u"ExtnID")->AsOID() != u"2.5.29.14") continue;
      ASSERT_NE(ski, std::string::npos);
      TQsASN1Compiler value;
      // The extension value is an OCTET STRING whose content is again an encoding, here another
      // OCTET STRING, so it takes a second Parse to reach the identifier itself.
      ASSERT_TRUE(value.Parse(atOctetStringData, exts->GetItem(i)->FindNode(u"ExtnValue")->AsBytes()));
      // The identifier is on the line after the heading. Cutting out that line and removing blanks
      // and colons turns "    0A:1B" into "0A1B".
      std::string expected = info.substr(info.find('\n', ski) + 1);
      expected = std::regex_replace(expected.substr(0, expected.find('\n')), std::regex("[ :]"), "");
      EXPECT_EQ(UpperHex(value.FindNode(u"Data")->AsBytes()), expected);
    }
    ExpectRoundTrip(atCertificate, c, der);
  }
}

TEST(TQsASN1OpenSsl, CrlFromOpensslCa) {
  if (!sectest::HaveTool("openssl")) KVOR_PEER_MISSING();
  sectest::TempDir dir;
  const std::string d = Quote(dir.path());
  // The steps are joined by &&, so the first failure ends the chain and shows in the status. The
  // CA issues one certificate with serial 01 and revokes it with a reason; the reason code is an
  // entry extension, which requires a version 2 CRL.
  const std::string setup =
      "cd " + d + " && mkdir -p db && touch db/index && echo 1000 > db/crlnumber && "
      "printf '[ca]\\ndefault_ca=c\\n[c]\\ndir=.\\ndatabase=db/index\\ncrlnumber=db/crlnumber\\n"
      "default_md=sha256\\ndefault_crl_days=30\\ncertificate=ca.pem\\nprivate_key=ca.key\\n"
      "new_certs_dir=.\\nserial=db/serial\\npolicy=p\\n[p]\\ncommonName=supplied\\n' > ca.cnf && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=TestCA -days 30 && "
      "openssl req -newkey rsa:2048 -nodes -keyout u.key -out u.csr -subj /CN=User && echo 01 > db/serial && "
      "openssl ca -batch -config ca.cnf -in u.csr -out u.pem -days 10 && "
      "openssl ca -config ca.cnf -revoke u.pem -crl_reason keyCompromise && "
      "openssl ca -config ca.cnf -gencrl -out crl.pem && openssl crl -in crl.pem -outform DER -out crl.der";
  int status = 0;
  // The parentheses make the redirection cover all steps, not just the last one.
  sectest::Run("(" + setup + ") >/dev/null 2>&1", &status);
  ASSERT_EQ(status, 0);
  const TBytes der = sectest::ReadFile(dir / "crl.der");
  for (TQsASN1Template id : {atCRL, atCRLRaw}) {
    TQsASN1Compiler c;
    ASSERT_TRUE(c.Parse(id, der));
    // Versions are encoded one lower than they are called, so 1 means version 2.
    EXPECT_EQ(c.FindNode(u"Version")->AsInt64(), 1);
    EXPECT_FALSE(c.FindNode(u"NextUpdate")->IsEmpty());
    ExpectRoundTrip(id, c, der);
  }
  TQsASN1Compiler c;
  c.Parse(atCRL, der);
  TQsASN1Node* revoked = c.FindNode(u"RevokedCertificates");
  ASSERT_EQ(revoked->GetItemCount(), 1);
  // The issued certificate took its number from db/serial, which was set to 01; openssl is asked
  // below to confirm it.
  EXPECT_EQ(revoked->GetItem(0)->FindNode(u"UserCertificate")->AsInt64(), 1);
  const std::string serial = sectest::Run("openssl x509 -in " + Quote(dir / "u.pem") + " -noout -serial");
  EXPECT_EQ(serial, "serial=01\n");
}

TEST(TQsASN1OpenSsl, KeysFromGenpkey) {
  if (!sectest::HaveTool("openssl")) KVOR_PEER_MISSING();
  sectest::TempDir dir;
  // pkcs8 is the template with the algorithm fixed to one key kind, traditional the one for the
  // bare key structure. An empty traditionalCommand marks a kind with no traditional form, and the
  // loop leaves that case after the public key.
  struct Case {
    const char* name;
    std::string generate;  // openssl arguments after genpkey
    TQsASN1Template pkcs8, traditional;
    std::string traditionalCommand;
  } cases[] = {
      {"rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024", atPKCS8RSAPrivateKey, atRSAPrivateKey,
       "openssl rsa -traditional"},
      {"dsa", "-paramfile dsa.param", atPKCS8DSAPrivateKey, atDSAPrivateKey, "openssl dsa"},
      {"ec-named", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", atPKCS8ECPrivateKey, atECPrivateKey,
       "openssl ec"},
      {"ec-explicit", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256 -pkeyopt ec_param_enc:explicit",
       atPKCS8ECPrivateKey, atECPrivateKey, "openssl ec"},
      {"ed25519", "-algorithm ED25519", atPKCS8Ed25519PrivateKey, atPKCS8Ed25519PrivateKey, ""},
  };
  // DSA keys are generated from a parameter file, so it must exist before the loop reaches the dsa
  // case.
  sectest::Run("cd " + Quote(dir.path()) + " && openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 "
      "-out dsa.param 2>/dev/null");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = Quote(dir / (std::string(c.name) + ".pem"));
    // The cd lets the dsa case find dsa.param by its bare name.
    sectest::Run("cd " + Quote(dir.path()) + " && openssl genpkey " + c.generate + " -out " + key + " 2>/dev/null");
    const TBytes pkcs8 = ToDer("openssl pkcs8 -topk8 -nocrypt -in " + key + " -outform DER");
    ASSERT_FALSE(pkcs8.empty());
    // The same octets have to fit both the template of their key kind and the general one, and
    // come back unchanged from each.
    for (TQsASN1Template id : {c.pkcs8, atPrivateKeyInfo}) {
      TQsASN1Compiler p;
      ASSERT_TRUE(p.Parse(id, pkcs8)) << id;
      ExpectRoundTrip(id, p, pkcs8);
    }
    TQsASN1Compiler wrong;  // the fixed algorithm OID selects the key kind
    // RSA keys are tried against the DSA template and the other kinds against the RSA one. A
    // different OID is a mismatch, so Parse returns false and does not raise.
    EXPECT_FALSE(wrong.Parse(c.pkcs8 == atPKCS8RSAPrivateKey ? atPKCS8DSAPrivateKey : atPKCS8RSAPrivateKey, pkcs8));

    const TBytes spki = ToDer("openssl pkey -in " + key + " -pubout -outform DER");
    TQsASN1Compiler s;
    ASSERT_TRUE(s.Parse(atSubjectPublicKeyInfo, spki));
    ExpectRoundTrip(atSubjectPublicKeyInfo, s, spki);
    if (c.traditionalCommand.empty()) continue;
    const TBytes traditional = ToDer(c.traditionalCommand + " -in " + key + " -outform DER");
    TQsASN1Compiler t;
    ASSERT_TRUE(t.Parse(c.traditional, traditional));
    ExpectRoundTrip(c.traditional, t, traditional);
    if (c.traditional == atECPrivateKey) {
      const bool named = std::string(c.name) == "ec-named";
      // The two EC cases use the same curve and differ only in whether it is given by OID or by
      // its explicit parameters, so each must select its own alternative.
      EXPECT_EQ(t.FindNode(u"Params")->GetActual()->Name(), named ? u"Named" : u"Specified");
      if (named) {
        EXPECT_EQ(t.FindNode(u"Named")->AsOID(), u"1.2.840.10045.3.1.7");
      }
    }
  }
}

TEST(TQsASN1OpenSsl, EncryptedPkcs8AndPkcs12) {
  if (!sectest::HaveTool("openssl")) KVOR_PEER_MISSING();
  sectest::TempDir dir;
  const std::string d = Quote(dir.path());
  int status = 0;
  // The PRF is named because hmacWithSHA1 is the default in PBKDF2 parameters and DER leaves
  // defaults out; with SHA-256 the Prf element is present and can be checked.
  sectest::Run("(cd " + d + " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out k.pem && "
      "openssl pkcs8 -topk8 -in k.pem -v2 aes-256-cbc -v2prf hmacWithSHA256 -passout pass:pw -outform DER -out k8.der && "
      "openssl req -x509 -key k.pem -out c.pem -subj /CN=P12 -days 5 && "
      "openssl pkcs12 -export -inkey k.pem -in c.pem -passout pass:pw -out k.p12) >/dev/null 2>&1",
      &status);
  ASSERT_EQ(status, 0);
  const TBytes k8 = sectest::ReadFile(dir / "k8.der");
  TQsASN1Compiler e;
  ASSERT_TRUE(e.Parse(atPBES2EncryptedPrivateKeyInfo, k8));
  // The search starts at Prf because FindNode returns the first match, and from the top that could
  // be another Algorithm.
  EXPECT_EQ(e.FindNode(u"Prf")->FindNode(u"Algorithm")->AsOID(), u"1.2.840.113549.2.9");  // hmacWithSHA256
  EXPECT_EQ(e.FindNode(u"Algo")->AsOID(), u"2.16.840.1.101.3.4.1.42");
  EXPECT_EQ(e.FindNode(u"IV")->AsBytes().size(), 16u);
  ExpectRoundTrip(atPBES2EncryptedPrivateKeyInfo, e, k8);
  TQsASN1Compiler any;
  ASSERT_TRUE(any.Parse(atEncryptedPrivateKeyInfo, k8));
  TQsASN1Compiler params;
  // The general template leaves the algorithm parameters undecoded. They are taken with their
  // header, since the second Parse expects a complete element.
  ASSERT_TRUE(params.Parse(atPBES2Parameters, any.FindNode(u"Parameters")->GetEncodedBytes()));
  EXPECT_GT(params.FindNode(u"Iters")->AsInt64(), 0);

  const TBytes p12 = sectest::ReadFile(dir / "k.p12");
  TQsASN1Compiler pfx;
  ASSERT_TRUE(pfx.Parse(atPFX, p12));
  EXPECT_EQ(pfx.FindNode(u"Version")->AsInt64(), 3);
  EXPECT_EQ(pfx.FindNode(u"ContentType")->AsOID(), u"1.2.840.113549.1.7.1");
  ExpectRoundTrip(atPFX, pfx, p12);
  TQsASN1Compiler safe;
  // The content type is plain data, so the octets inside are the encoding of the next layer and
  // are parsed on their own.
  ASSERT_TRUE(safe.Parse(atAuthenticatedSafe, pfx.FindNode(u"Content")->AsBytes()));
  TQsASN1Node* safes = safe.FindNode(u"AuthSafes");
  ASSERT_EQ(safes->GetItemCount(), 2);  // encrypted certificates, shrouded key
  int encrypted = 0;
  for (int i = 0; i < safes->GetItemCount(); ++i) {
    TQsASN1Node* info = safes->GetItem(i);
    // This OID marks encrypted data. It is decoded only down to the ciphertext, as nothing is
    // decrypted here.
    if (info->FindNode(u"ContentType")->AsOID() == u"1.2.840.113549.1.7.6") {
      TQsASN1Compiler data;
      ASSERT_TRUE(data.Parse(atEncryptedData, info->FindNode(u"Content")->AsBytes()));
      EXPECT_FALSE(data.FindNode(u"EncryptedContent")->IsEmpty());
      ++encrypted;
    } else {
      TQsASN1Compiler bags;
      ASSERT_TRUE(bags.Parse(atSafeContents, info->FindNode(u"Content")->AsBytes()));
      // The OID is that of a shrouded key bag: the key is encrypted inside the bag, so the layer
      // around it can be read without the password.
      EXPECT_EQ(bags.FindNode(u"SafeBags")->GetItem(0)->FindNode(u"BagID")->AsOID(), u"1.2.840.113549.1.12.10.1.2");
    }
  }
  // With two entries in all, one encrypted entry means that the branch with the key bag also ran
  // once.
  EXPECT_EQ(encrypted, 1);
}

// Truncations, flipped bits and inserted octets over real certificates: Parse
// returns or raises EQsError, within a bounded number of cases and time.
TEST(TQsASN1OpenSsl, MutatedCertificatesNeverCrash) {
  auto certs = SystemCertificates();
  if (certs.empty() || !sectest::HaveTool("openssl")) KVOR_PEER_MISSING();
  certs.resize(std::min<size_t>(certs.size(), 8));
  // The seed is fixed and mt19937 is defined exactly by the standard, so the same certificates
  // give the same mutations as long as the deadline does not cut in.
  std::mt19937 random(1234);
  // One deadline serves all certificates; once it has passed, those left get no cases. At most 8 *
  // 500 = 4000 mutations are made, each parsed with three templates.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int cases = 0;
  for (const auto& pem : certs) {
    const TBytes der = ToDer("openssl x509 -in " + Quote(pem) + " -outform DER");
    for (int i = 0; i < 500 && std::chrono::steady_clock::now() < deadline; ++i, ++cases) {
      TBytes m = der;
      // The index is below the size, so a truncation drops at least one octet and with index 0
      // leaves nothing. A flip keeps the size, and an insertion shifts the tail so that the
      // enclosing lengths no longer cover it.
      const size_t at = random() % m.size();
      switch (i % 3) {
        case 0: m.resize(at); break;
        case 1: m[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
        default: m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(random())); break;
      }
      for (TQsASN1Template id : {atCertificate, atCRL, atPFX}) {
        // Only EQsError is caught. Any other exception leaves the loop and fails the test.
        try {
          TQsASN1Compiler c;
          if (c.Parse(id, m) && id == atCertificate) {
            // A mutated certificate can still fit the template, so values are read as well to
            // cover the conversions after a successful Parse.
            c.FindNode(u"Subject")->GetEncodedBytes();
            c.FindNode(u"SerialNumber")->AsString();
          }
        } catch (const EQsError&) {
        }
      }
    }
  }
  EXPECT_GT(cases, 0);
}

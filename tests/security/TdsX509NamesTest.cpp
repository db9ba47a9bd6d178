// Names against openssl (system certificates and certificates made here with
// multi-valued, UTF-8 and escaped RDNs), their encodings byte for byte, and
// the lookup, equality and text rules.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "X509TestUtil.h"
#include "security/TdsCertificateExts.h"
#include "../PeerTestUtil.h"

using namespace x509test;

namespace {

// RFC 2253 text with numeric types, as openssl -nameopt RFC2253,-esc_msb,oid prints it.
std::string Rfc2253(const TQsDistinguishedName& dn) {
  std::string out;
  for (int r = dn.RDNCount() - 1; r >= 0; --r) {
    const TQsRelativeDistinguishedName* rdn = dn.GetRDN(r);
    if (!out.empty()) out += ",";
    // openssl reverses the attributes of a multi-valued RDN too.
    for (int i = rdn->AttributeCount() - 1; i >= 0; --i) {
      const TQsAttributeTypeAndValue* a = rdn->GetAttribute(i);
      if (i + 1 < rdn->AttributeCount()) out += "+";
      out += Text(a->AttrType().Value()) + "=";
      if (!IsASN1StringType(a->DataType())) {
        // A value that is not a string type is shown as '#' and the hex of its DER element:
        // identifier, length, contents. The length is written as one byte, the DER short form,
        // which covers values of up to 127 bytes.
        out += "#" + Text(UpperCase(BytesToHex(TBytes{ASN1TypeInfos[a->DataType()].Identifier,
                                                      static_cast<uint8_t>(a->Value().size())}) +
                                    BytesToHex(a->Value())));
        continue;
      }
      const std::string v = Text(a->ValueText());
      for (size_t k = 0; k < v.size(); ++k) {
        const char c = v[k];
        if (std::string(",+\"\\<>;").find(c) != std::string::npos || (k == 0 && (c == '#' || c == ' ')) ||
            (k + 1 == v.size() && c == ' '))
          out += '\\';
        // Without the cast, UTF-8 bytes such as 0xC3 would be negative where char is signed and
        // would be taken for control characters. They must pass through raw, since openssl is run
        // with -esc_msb. A line feed becomes \0A.
        if (static_cast<unsigned char>(c) < 0x20) {
          char hex[4];
          std::snprintf(hex, sizeof hex, "\\%02X", static_cast<unsigned char>(c));
          out += hex;
        } else {
          out += c;
        }
      }
    }
  }
  return out;
}

std::map<std::string, std::string> OpensslNames(const fs::path& pem) {
  std::map<std::string, std::string> out;
  std::istringstream in(sectest::Run("openssl x509 -in " + Quote(pem) +
                                     " -noout -subject -issuer -nameopt RFC2253,-esc_msb,oid 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

void CheckNames(const fs::path& pem, const TBytes& der) {
  TParsedCertificate cert(der);
  ASSERT_TRUE(cert.Ok);
  // Not const, because operator[] below inserts missing keys: if openssl printed nothing, the
  // comparison is against an empty string and fails for a name that has attributes.
  auto expected = OpensslNames(pem);
  for (const char* which : {"subject", "issuer"}) {
    SCOPED_TRACE(which);
    TQsASN1Node* node = cert.Node(std::string(which) == "subject" ? u"Subject" : u"Issuer");
    TQsDistinguishedName dn;
    TQsASN1ObjectLoader::LoadFromNode(&dn, node);
    EXPECT_EQ(Rfc2253(dn), expected[which]);
    // The encoding is the certificate's own, and reads back equal.
    const TBytes encoded = dn.Encode();
    EXPECT_EQ(encoded, node->GetEncodedBytes());
    TQsASN1Compiler again;
    // The bytes are now a bare Name instead of a whole certificate, so they are parsed with the
    // atName template.
    ASSERT_TRUE(again.Parse(atName, encoded));
    TQsDistinguishedName reread;
    TQsASN1ObjectLoader::LoadFromNode(&reread, again.Root());
    EXPECT_TRUE(reread.Equals(&dn));
    EXPECT_EQ(reread.ToString(), dn.ToString());
  }
}

// Builds a name from nested lists: the outer list holds the RDNs in encoding order, the inner ones
// the attributes of one RDN as OID and value. The values all become UTF8String; a test that needs
// another type adds the attribute itself.
TQsDistinguishedName MakeDN(std::initializer_list<std::initializer_list<std::pair<const char16_t*, const char16_t*>>> rdns) {
  TQsDistinguishedName dn;
  for (const auto& rdn : rdns) {
    TQsRelativeDistinguishedName* added = dn.AddRDN();
    for (const auto& [oid, value] : rdn) added->Add(std::make_unique<TQsAttributeTypeAndValue>(oid, value, dtUTF8Str));
  }
  return dn;
}

}  // namespace

TEST(TQsDistinguishedNameOpenSsl, SystemCertificateNamesMatchOpenssl) {
  const auto certs = SystemCertificates();
  if (certs.empty() || !sectest::HaveTool("openssl")) KVOR_PEER_MISSING() << "no system certificates or openssl";
  sectest::TempDir dir;
  for (const auto& pem : certs) {
    SCOPED_TRACE(pem.string());
    CheckNames(pem, PemToDer(pem, dir));
  }
}

TEST(TQsDistinguishedNameOpenSsl, MadeNamesMatchOpenssl) {
  if (!sectest::HaveTool("openssl")) KVOR_PEER_MISSING() << "no openssl";
  // These texts pass through C++, the shell's double quotes and openssl's own unescaping. "Ex\\,
  // \\\"Q\\\" Inc" ends up as the value Ex, "Q" Inc, and "A\\\\+B" as A+B, where the backslash
  // openssl receives keeps the plus from starting a new attribute.
  const char* subjects[] = {
      "/C=US/O=Example/CN=Example CA",
      "/CN=Ex CA+OU=Unit+O=Org/CN=Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC/O=Ex\\, \\\"Q\\\" Inc",
      "/DC=com/DC=example/emailAddress=ops@example.com/serialNumber=42/L=#Town /ST=A\\\\+B",
  };
  for (const char* subject : subjects) {
    SCOPED_TRACE(subject);
    sectest::TempDir dir;
    // With -multivalue-rdn an unescaped '+' in the subject joins attributes into one RDN, so the
    // second subject begins with an RDN of three attributes.
    const fs::path pem = MakeCertificate(dir, "[ext]\nbasicConstraints = CA:FALSE\n", subject, "-multivalue-rdn");
    ASSERT_FALSE(pem.empty());
    sectest::Run("openssl x509 -in " + Quote(pem) + " -outform DER -out " + Quote(dir / "c.der"));
    CheckNames(pem, sectest::ReadFile(dir / "c.der"));
  }
}

TEST(TQsDistinguishedName, LookupsAndTexts) {
  TQsDistinguishedName dn = MakeDN({{{u"2.5.4.6", u"US"}}, {{u"2.5.4.10", u"Example"}}, {{u"2.5.4.3", u"Example CA"}}});
  EXPECT_EQ(dn.ToString(), u"C=US; O=Example; CN=Example CA");
  // A lookup takes the short name in either case or the dotted OID.
  EXPECT_EQ(dn.GetValue(u"cn"), u"Example CA");
  EXPECT_EQ(dn.GetValue(u"2.5.4.3"), u"Example CA");
  EXPECT_EQ(dn.IndexOf(u"CN"), 2);
  // IndexOf reports a missing type as -1, while GetValue further down throws for the same type.
  EXPECT_EQ(dn.IndexOf(u"OU"), -1);
  EXPECT_EQ(dn.GetNameAt(1), u"O");
  // 3 is the first index past the three entries, and -1 is what IndexOf returns for a missing
  // type.
  for (int bad : {3, 5, -1}) {
    try {
      dn.GetNameAt(bad);
      ADD_FAILURE() << bad;
    } catch (const EQsError&) {
      ADD_FAILURE() << "not a list error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), Format(SListIndexOutOfBounds, {bad}));
    }
  }
  try {
    dn.GetValue(u"OU");
    ADD_FAILURE();
  } catch (const EQsError& e) {
    EXPECT_EQ(e.ErrorCode(), seDistinguishedNameNotFound);
    EXPECT_EQ(e.Message(), u"Distinguished name OU not found");
  }
  // An unknown type shows its dotted OID.
  EXPECT_EQ(MakeDN({{{u"1.2.3.4.5", u"x"}}}).ToString(), u"1.2.3.4.5=x");
  EXPECT_EQ(TQsDistinguishedName().ToString(), u"");
  EXPECT_EQ(TQsDistinguishedName().Encode(), (TBytes{0x30, 0x00}));
  // Clone is deep.
  auto copy = dn.Clone();
  // Were the RDNs shared with the copy, this deletion would take C=US out of its text as well.
  dn.GetRDN(0)->Delete(0);
  EXPECT_EQ(static_cast<TQsDistinguishedName*>(copy.get())->ToString(), u"C=US; O=Example; CN=Example CA");
}

TEST(TQsDistinguishedName, EqualityRules) {
  struct {
    TQsDistinguishedName a, b;
    bool equal;
  } cases[] = {
      // attributes of one RDN in either order
      {MakeDN({{{u"2.5.4.3", u"A"}, {u"2.5.4.10", u"O"}}}), MakeDN({{{u"2.5.4.10", u"O"}, {u"2.5.4.3", u"A"}}}), true},
      // RDNs in another order
      {MakeDN({{{u"2.5.4.3", u"A"}}, {{u"2.5.4.10", u"O"}}}), MakeDN({{{u"2.5.4.10", u"O"}}, {{u"2.5.4.3", u"A"}}}), false},
      // two values of one type, either order
      {MakeDN({{{u"2.5.4.11", u"X"}, {u"2.5.4.11", u"Y"}}}), MakeDN({{{u"2.5.4.11", u"Y"}, {u"2.5.4.11", u"X"}}}), true},
      // a repeated value is not matched twice against one
      {MakeDN({{{u"2.5.4.3", u"A"}, {u"2.5.4.3", u"A"}}}), MakeDN({{{u"2.5.4.3", u"A"}, {u"2.5.4.10", u"A"}}}), false},
      {MakeDN({{{u"2.5.4.3", u"A"}}}), MakeDN({{{u"2.5.4.3", u"a"}}}), false},
      {TQsDistinguishedName(), TQsDistinguishedName(), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(Text(c.a.ToString()) + " / " + Text(c.b.ToString()));
    // Both directions are checked because a one-sided search can miss a difference: for {CN=A,
    // CN=A} against {CN=A, O=A}, both left values find a match, but O=A finds none on the left.
    EXPECT_EQ(c.a.Equals(&c.b), c.equal);
    EXPECT_EQ(c.b.Equals(&c.a), c.equal);
  }
  EXPECT_FALSE(cases[0].a.Equals(nullptr));
}

TEST(TQsDistinguishedName, BuiltNameEncodesAsOpensslReadsIt) {
  if (!sectest::HaveTool("openssl")) KVOR_PEER_MISSING() << "no openssl";
  // The contents of the CN attribute take 11 bytes (5 for the OID, 6 for the value with its
  // two-byte ë) and those of O take 10. Sorting by encoding would therefore put O first, which
  // lets the last check tell the order of adding from a sorted one.
  TQsDistinguishedName dn = MakeDN({{{u"2.5.4.6", u"US"}}, {{u"2.5.4.3", u"Zo\u00eb"}, {u"2.5.4.10", u"Org"}}});
  dn.GetRDN(0)->Add(std::make_unique<TQsAttributeTypeAndValue>(u"2.5.4.5", u"42", dtPrintableStr));
  sectest::TempDir dir;
  sectest::WriteFile(dir / "n.der", dn.Encode());
  const std::string parsed = sectest::Run("openssl asn1parse -inform DER -in " + Quote(dir / "n.der"));
  // "Zo" stops before the ë, so the match does not depend on how openssl prints non-ASCII text. US
  // is expected as UTF8STRING because MakeDN uses that type.
  for (const char* expected : {"SET", "countryName", "UTF8STRING        :US", "serialNumber", "PRINTABLESTRING   :42",
                               "UTF8STRING        :Zo", "organizationName", "UTF8STRING        :Org"})
    EXPECT_NE(parsed.find(expected), std::string::npos) << expected << "\n" << parsed;
  // The attributes of an RDN stay in their order.
  EXPECT_LT(parsed.find("commonName"), parsed.find("organizationName"));
}

TEST(TQsAttribute, EncodeLoadAndAssign) {
  TQsAttributeList list;
  auto attribute = std::make_unique<TQsAttribute>(u"1.2.840.113549.1.9.3");
  // The contents bytes of OID 1.2.3: 0x2A is 42 = 40 * 1 + 2, giving 1.2, and 0x03 follows as it
  // is.
  attribute->AddValue(TBytes{0x2A, 0x03}, dtOID);
  // Added in reverse order, so that the sorting of the encoded set shows when it is read back: the
  // tag 0x06 of the OID precedes 0x0C of UTF8String, and the two texts, equal in length, are
  // ordered by 'a' and 'b'.
  attribute->AddValue(u"b text", dtUTF8Str);
  attribute->AddValue(u"a text", dtUTF8Str);
  list.Add(std::move(attribute));
  // Both refusals must leave the list as it was; the counts after reading it back (one attribute,
  // three values) depend on that.
  EXPECT_THROW(list.GetItem(0)->AddValue(std::unique_ptr<TQsAttributeTypeAndValue>()), EQsError);
  EXPECT_THROW(list.SetItem(0, nullptr), EQsError);
  const TBytes encoded = list.Encode();
  TQsASN1Compiler c;
  ASSERT_TRUE(c.Parse(atAttributeSet, encoded));
  TQsAttributeList back;
  TQsASN1ObjectLoader::LoadFromNode(&back, c.Root());
  ASSERT_EQ(back.Count(), 1);
  const TQsAttribute* a = back.GetItem(0);
  EXPECT_EQ(a->AttrType().Value(), u"1.2.840.113549.1.9.3");
  ASSERT_EQ(a->ValueCount(), 3);
  // The SET OF values in DER order: OID first, then the texts sorted.
  EXPECT_EQ(a->GetValue(0)->ValueText(), u"1.2.3");
  EXPECT_EQ(a->GetValue(1)->ValueText(), u"a text");
  EXPECT_EQ(a->GetValue(2)->ValueText(), u"b text");
  EXPECT_EQ(a->GetValue(2)->AttrType().Value(), a->AttrType().Value());
  TQsAttribute copy;
  copy.Assign(a);
  EXPECT_EQ(copy.ValueCount(), 3);
  EXPECT_THROW(copy.Assign(nullptr), EQsError);
  // An object of another class is refused just like null.
  EXPECT_THROW(copy.Assign(a->GetValue(0)), EQsError);
}

TEST(TQsGeneralName, EqualityAndTexts) {
  const TQsGeneralName dns(u"DNSName", u"server01"), mail(u"Rfc822Name", u"SERVER01"), dns2(u"DNSName", u"SERVER01");
  EXPECT_FALSE(dns.Equals(&mail));  // another kind of name
  // Values of this kind compare without regard to case, unlike the attribute values of a
  // distinguished name, where A and a differ.
  EXPECT_TRUE(dns.Equals(&dns2));
  EXPECT_FALSE(dns.Equals(static_cast<const TQsGeneralName*>(nullptr)));
  EXPECT_EQ(dns.ToString(), u"DNSName=server01");

  TQsDistinguishedName empty;
  TQsGeneralNames names;
  names.Add(dns.Clone());
  // A name of another kind has an empty directory name; it is no match for an empty DN.
  EXPECT_FALSE(names.ContainsName(&empty));
  EXPECT_FALSE(names.ContainsName(nullptr));
  TQsDistinguishedName dn = MakeDN({{{u"2.5.4.3", u"CA"}}});
  auto dir = std::make_unique<TQsGeneralName>(u"DirectoryName", dn.ToString());
  // The text passed to the constructor is not the structured name; this call supplies the DN that
  // ContainsName is to find below.
  dir->SetDirectoryName(dn);
  EXPECT_EQ(dir->ToString(), u"Directory Address: CN=CA");
  names.Add(std::move(dir));
  EXPECT_TRUE(names.ContainsName(&dn));
  // The kind is matched without regard to case, and the result is the list's own item, not a copy.
  EXPECT_EQ(names.FindByChoiceName(u"directoryname"), names.GetItem(1));
  EXPECT_EQ(names.FindByChoiceName(u"URL"), nullptr);
  EXPECT_EQ(names.ToString(), u"DNSName=server01; Directory Address: CN=CA");
  // The separator depends on the kind: ": " for these three, "=" for URL, and the bare value when
  // the kind is empty.
  for (auto [choice, text] : {std::pair{u"OtherName", u"OtherName: v"}, {u"EdiPartyName", u"EdiPartyName: v"},
                              {u"Relative Name", u"Relative Name: v"}, {u"", u"v"}, {u"URL", u"URL=v"}})
    EXPECT_EQ(TQsGeneralName(choice, u"v").ToString(), text);

  // An absent optional GeneralNames node leaves the list as it was.
  TQsASN1Compiler c;
  // A SEQUENCE of 3 bytes holding just the element with context tag 0 and the value 07, so the
  // optional issuer is absent.
  ASSERT_TRUE(c.Parse(atAuthorityKeyIdentifier, TBytes{0x30, 0x03, 0x80, 0x01, 0x07}));
  names.LoadFromNode(c.FindNode(u"Issuer"));
  EXPECT_EQ(names.Count(), 2);
}

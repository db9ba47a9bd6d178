// Extensions of system certificates and of certificates made here, compared
// with openssl's reading of them; the factory's rules; edge cases of the
// typed decoders and of the SCT list parser.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "X509TestUtil.h"
#include "security/TdsCertificateExtTypes.h"
#include "../PeerTestUtil.h"

using namespace x509test;

namespace {

// Checks decoded certificate and CRL extensions against openssl's text output and against
// handwritten DER. For the comparison, AsOpenssl rebuilds openssl's wording from the decoded
// fields, OpensslExtensions parses the tool's real output into texts by title, and
// CompareWithOpenssl matches the two through kOpensslTitles. Parts that are not compared are
// replaced by the same placeholder on both sides, so those two functions must change together. The
// handwritten cases go through Wrap, ExtensionsOf and LoadList, or straight into the constructor
// of a typed extension, which decodes the value and raises EQsError on bad data.
std::string Colons(const String& lowerHex) {
  std::string out;
  const std::string hex = Text(UpperCase(lowerHex));
  for (size_t i = 0; i < hex.size(); i += 2) out += (i ? ":" : "") + hex.substr(i, 2);
  return out;
}

// "7f 00 00 01" as openssl prints an IP address.
std::string IpText(const String& blankHex) {
  const TBytes b = HexToBytes(RemoveSpaces(blankHex));
  std::string out;
  // Four octets are IPv4 and print in decimal; other lengths are read as 16-bit groups.
  if (b.size() == 4) {
    for (size_t i = 0; i < 4; ++i) out += (i ? "." : "") + std::to_string(b[i]);
  } else {
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
      char group[8];
      // Groups print without leading zeros and without the "::" shortening, so 2001:db8::1 becomes
      // 2001:DB8:0:0:0:0:0:1. The longest group, a colon and four digits, fits the buffer together
      // with its terminator.
      std::snprintf(group, sizeof group, "%s%X", i ? ":" : "", b[i] << 8 | b[i + 1]);
      out += group;
    }
  }
  return out;
}

// Joins the attributes in their stored order, as in /C=US/O=Dir Org/CN=Dir Name. STREET is put in
// lower case to match openssl's spelling.
std::string OnelineDN(const TQsDistinguishedName& dn) {
  std::string out;
  for (int i = 0; i < dn.AttributeCount(); ++i) {
    const std::string name = Text(dn.GetNameAt(i));
    out += "/" + (name == "STREET" ? std::string("street") : name) + "=" + Text(dn.GetValueAt(i));
  }
  return out;
}

std::string OpensslName(const TQsGeneralName& n) {
  // Choices that need nothing but a prefix are listed here. A choice name that is neither here nor
  // handled below makes at() throw, so a new kind of name cannot slip by unnoticed.
  static const std::map<String, std::string> prefixes = {
      {u"DNSName", "DNS:"}, {u"Rfc822Name", "email:"}, {u"URL", "URI:"}, {u"RegisteredID", "Registered ID:"}};
  if (n.ChoiceName() == u"IPAddress") return "IP Address:" + IpText(n.Value());
  // A name without a choice is treated as a directory name too.
  if (n.ChoiceName() == u"DirectoryName" || n.ChoiceName().empty()) return "DirName:" + OnelineDN(n.DirectoryName());
  // The value of an other name is not compared; OpensslExtensions puts in the same placeholder.
  if (n.ChoiceName() == u"OtherName") return "othername: <skipped>";
  return prefixes.at(n.ChoiceName()) + Text(n.Value());
}

// The separator goes between names and never at the ends: subject alternative names use ", ",
// while distribution points use a line break with two blanks of indentation.
std::string OpensslNames(const TQsGeneralNames& names, const std::string& separator) {
  std::string out;
  for (int i = 0; i < names.Count(); ++i) out += (i ? separator : "") + OpensslName(*names.GetItem(i));
  return out;
}

// Gives the long name openssl prints for a known OID. An OID outside the table stays dotted, so
// 1.2.3.4.5 among the key purposes comes out unchanged.
std::string OidName(const String& oid) {
  static const std::map<String, std::string> names = {
      {u"1.3.6.1.5.5.7.3.1", "TLS Web Server Authentication"}, {u"1.3.6.1.5.5.7.3.2", "TLS Web Client Authentication"},
      {u"1.3.6.1.5.5.7.3.3", "Code Signing"}, {u"1.3.6.1.5.5.7.3.4", "E-mail Protection"},
      {u"1.3.6.1.5.5.7.3.8", "Time Stamping"}, {u"1.3.6.1.5.5.7.3.9", "OCSP Signing"},
      {u"1.3.6.1.5.5.7.48.1", "OCSP"}, {u"1.3.6.1.5.5.7.48.2", "CA Issuers"}, {u"2.5.29.32.0", "X509v3 Any Policy"}};
  const auto found = names.find(oid);
  return found == names.end() ? Text(oid) : found->second;
}

// The text openssl x509 -ext prints under the extension's title, built from
// our decoded fields; empty for the extensions not compared.
std::string AsOpenssl(const TQsCertificateExtension& e) {
  // The first cast that succeeds decides the format. An extension matching none of the branches
  // leaves the text empty.
  std::string out;
  if (auto* bc = dynamic_cast<const TQsExtBasicConstraints*>(&e)) {
    out = bc->CA() ? "CA:TRUE" : "CA:FALSE";
    // The path length is printed just when the constraint is present, so an absent one and
    // pathlen:0 stay distinct.
    if (bc->HasPathLenConstraint()) out += ", pathlen:" + std::to_string(bc->PathLenConstraint());
  } else if (auto* ku = dynamic_cast<const TQsExtKeyUsage*>(&e)) {
    // Three usages are worded differently by openssl. They are replaced inside the joined text,
    // which leaves the order and the commas untouched.
    String text = ku->ToString();
    for (auto [ours, theirs] : {std::pair{u"Certificate Signing", u"Certificate Sign"}, {u"CRL Signing", u"CRL Sign"},
                                {u"Non-Repudiation", u"Non Repudiation"}})
      text = StringReplaceAll(text, ours, theirs);
    out = Text(text);
  } else if (auto* eku = dynamic_cast<const TQsExtExtendedKeyUsage*>(&e)) {
    for (int i = 0; i < eku->Purposes().Count(); ++i) out += (i ? ", " : "") + OidName(eku->Purposes().GetItem(i)->Value());
  } else if (auto* ski = dynamic_cast<const TQsExtSubjectKeyIdentifier*>(&e)) {
    out = Colons(ski->KeyIdentifier());
  } else if (auto* aki = dynamic_cast<const TQsExtAuthorityKeyIdentifier*>(&e)) {
    // openssl names the key id only beside issuer or serial.
    const bool more = aki->Issuer().Count() || !aki->SerialNumber().empty();
    // A key identifier alone prints as AB:CD, but as keyid:AB:CD once an issuer or a serial number
    // follows on the next lines.
    if (!aki->KeyIdentifier().empty()) out = (more ? "keyid:" : "") + Colons(aki->KeyIdentifier());
    if (aki->Issuer().Count()) out += "\n" + OpensslNames(aki->Issuer(), "\n");
    // openssl drops the sign octet of the serial number.
    String serial = aki->SerialNumber();
    // The length test keeps a serial of a single 00 octet whole, while 00ff loses its first octet
    // and prints as FF.
    if (serial.size() > 2 && StartsText(u"00", serial)) serial.erase(0, 2);
    if (!serial.empty()) out += "\nserial:" + Colons(serial);
  } else if (auto* gn = dynamic_cast<const TQsExtGeneralNames*>(&e)) {
    out = OpensslNames(gn->Names(), ", ");
  } else if (auto* dp = dynamic_cast<const TQsExtCRLDistributionPoints*>(&e)) {
    // Each distribution point gets its own Full Name heading with its names indented by two blanks
    // below it, the depth that remains after OpensslExtensions has removed the common indentation.
    for (int i = 0; i < dp->DistributionPoints().Count(); ++i)
      out += (i ? "\n" : "") + std::string("Full Name:\n  ") +
             OpensslNames(dp->DistributionPoints().GetItem(i)->DistributionPointName, "\n  ");
  } else if (auto* aia = dynamic_cast<const TQsExtAuthorityInfoAccess*>(&e)) {
    for (int i = 0; i < aia->AccessDescriptions().Count(); ++i) {
      const TQsAccessDescription* d = aia->AccessDescriptions().GetItem(i);
      out += (i ? "\n" : "") + OidName(d->AccessMethod.Value()) + " - " + OpensslName(d->AccessLocation);
    }
  } else if (auto* cp = dynamic_cast<const TQsExtCertificatePolicies*>(&e)) {
    for (int i = 0; i < cp->Policies().Count(); ++i) {
      const TQsPolicyInformation* p = cp->Policies().GetItem(i);
      out += (i ? "\n" : "") + std::string("Policy: ") + OidName(p->PolicyIdentifier);
      // Qualifiers print in stored order. One with a CPS address yields a single line; a user
      // notice yields a heading and then just the parts it has.
      for (const auto& q : p->Qualifiers) {
        if (!q.CPSuri.empty()) out += "\n  CPS: " + Text(q.CPSuri);
        if (q.QualifierId == u"1.3.6.1.5.5.7.2.2") {
          out += "\n  User Notice:";
          // The notice numbers belong to the organization's reference, so their placeholder
          // appears together with the organization. A notice with nothing but an explicit text
          // prints neither line.
          if (!q.Organization.empty()) out += "\n    Organization: " + Text(q.Organization) + "\n    Numbers: <skipped>";
          if (!q.ExplicitText.empty()) out += "\n    Explicit Text: " + Text(q.ExplicitText);
        }
      }
    }
  }
  return out;
}

// openssl's texts of the extensions, by title ("X509v3 Key Usage"), the lines
// without their common indentation; "Numbers:" and other names elided.
std::map<std::string, std::string> OpensslExtensions(const fs::path& pem) {
  // Error output is dropped so that messages of the tool cannot be mistaken for extension text.
  std::istringstream in(sectest::Run("openssl x509 -in " + Quote(pem) +
                                     " -noout -ext basicConstraints,keyUsage,extendedKeyUsage,subjectKeyIdentifier,"
                                     "authorityKeyIdentifier,subjectAltName,issuerAltName,crlDistributionPoints,"
                                     "authorityInfoAccess,certificatePolicies 2>/dev/null"));
  std::map<std::string, std::string> out;
  // Points at the text being collected inside the map. Later insertions do not move the elements
  // of a std::map, so the pointer stays good.
  std::string* current = nullptr;
  int indent = -1;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != ' ') {
      // A line starting in the first column is a title. Cutting at the colon turns "X509v3 Key
      // Usage: critical" into "X509v3 Key Usage", so the critical flag takes no part in this
      // comparison. The indentation is measured afresh for the next block.
      current = &out[line.substr(0, line.find(':'))];
      indent = -1;
      continue;
    }
    // Indented text ahead of the first title belongs to no extension.
    if (!current) continue;
    // A blank line has no such position and gives -1 after the conversion, so it neither fixes the
    // indentation nor loses characters below.
    const int lead = static_cast<int>(line.find_first_not_of(' '));
    if (indent < 0) indent = lead;
    // Removes at most the indentation of the block's first line and never more blanks than the
    // line has. With 16 measured, a line indented by 18 keeps 2, which preserves the nesting under
    // Full Name or Policy.
    line = line.substr(static_cast<size_t>(std::max(0, std::min(lead, indent))));
    // The rest of the line is cut off, since AsOpenssl writes this fixed text in place of the
    // numbers.
    if (line.find("Numbers:") != std::string::npos) line = line.substr(0, line.find("Numbers:")) + "Numbers: <skipped>";
    // The pattern stops at a comma, so names after the other name on the same line are still
    // compared.
    line = std::regex_replace(line, std::regex("othername: [^,]*"), "othername: <skipped>");
    while (!line.empty() && line.back() == ' ') line.pop_back();
    *current += (current->empty() ? "" : "\n") + line;
  }
  return out;
}

// Keys are the exact class names, and they decide what gets compared. A class without an entry is
// skipped, so a new branch in AsOpenssl has no effect until its class is added here.
const std::map<String, std::string> kOpensslTitles = {
    {u"TQsExtBasicConstraints", "X509v3 Basic Constraints"},
    {u"TQsExtKeyUsage", "X509v3 Key Usage"},
    {u"TQsExtExtendedKeyUsage", "X509v3 Extended Key Usage"},
    {u"TQsExtSubjectKeyIdentifier", "X509v3 Subject Key Identifier"},
    {u"TQsExtAuthorityKeyIdentifier", "X509v3 Authority Key Identifier"},
    {u"TQsExtSubjectAlternativeName", "X509v3 Subject Alternative Name"},
    {u"TQsExtIssuerAlternativeName", "X509v3 Issuer Alternative Name"},
    {u"TQsExtCRLDistributionPoints", "X509v3 CRL Distribution Points"},
    {u"TQsExtAuthorityInfoAccess", "Authority Information Access"},
    {u"TQsExtCertificatePolicies", "X509v3 Certificate Policies"},
};

// Fills a new list from the Extensions node of an already parsed certificate. Decoding errors are
// raised to the caller.
std::unique_ptr<TQsCertificateExtensions> LoadExtensions(TParsedCertificate& cert) {
  auto list = std::make_unique<TQsCertificateExtensions>();
  TQsASN1ObjectLoader::LoadFromNode(list.get(), cert.Node(u"Extensions"));
  return list;
}

// Every compared extension of the certificate reads as openssl reads it; the
// number of extensions compared goes to compared.
void CompareWithOpenssl(const fs::path& pem, const TQsCertificateExtensions& list, int* compared = nullptr) {
  auto texts = OpensslExtensions(pem);
  for (int i = 0; i < list.Count(); ++i) {
    const TQsCertificateExtension* e = list.GetItem(i);
    const auto title = kOpensslTitles.find(e->ClassName());
    // Generic and untitled classes are skipped here and do not raise the count.
    if (title == kOpensslTitles.end()) continue;
    SCOPED_TRACE(title->second);
    // A title openssl did not print gives an empty string, so the difference shows up as a failed
    // comparison with both texts.
    const std::string expected = texts[title->second];
    std::string ours = AsOpenssl(*e);
    // openssl leaves some explicit texts of user notices out (BMPString ones).
    if (expected.find("Explicit Text:\n") != std::string::npos || expected.ends_with("Explicit Text:"))
      ours = std::regex_replace(ours, std::regex("Explicit Text: [^\n]*"), "Explicit Text:");
    EXPECT_EQ(ours, expected);
    // The count lets a caller prove that comparisons really took place, because skipped extensions
    // leave no other trace.
    if (compared) ++*compared;
  }
}

// Twelve extensions, ten of which have an openssl title; nameConstraints and 1.2.3.4.5.6 have none
// and load as the generic class. The test below addresses extensions, alternative names and policy
// qualifiers by position, so the order of the lines and of the names within them matters.
const char kAllExtensions[] = R"([ext]
subjectAltName = DNS:server01.example.com, IP:127.0.0.1, IP:2001:db8::1, email:ops@example.com, URI:https://example.com/x, RID:1.2.3.4, dirName:dir_sect, otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@example.com
keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment, keyCertSign, cRLSign, decipherOnly
extendedKeyUsage = serverAuth, clientAuth, codeSigning, 1.2.3.4.5
basicConstraints = critical, CA:TRUE, pathlen:3
nameConstraints = permitted;DNS:.example.com
crlDistributionPoints = URI:http://crl.example.com/a.crl, URI:ldap://ldap.example.com/cn=crl
authorityInfoAccess = OCSP;URI:http://ocsp.example.com, caIssuers;URI:http://ca.example.com/ca.cer
certificatePolicies = 2.5.29.32.0, @pol
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always, issuer:always
issuerAltName = DNS:issuer.example.com, email:ca@example.com
1.2.3.4.5.6 = critical, ASN1:UTF8String:hello
[dir_sect]
C = US
O = Dir Org
CN = Dir Name
[pol]
policyIdentifier = 1.3.6.1.4.1.99.1
CPS.1 = "http://cps.example.com"
userNotice.1 = @notice
userNotice.2 = @bare
[notice]
explicitText = "Notice text"
organization = "Notice Org"
noticeNumbers = 1, 2
[bare]
explicitText = "Bare"
)";

// Blanks are allowed anywhere in the text, which lets the cases below group their octets for
// reading.
TBytes Hex(const char* text) { return HexToBytes(RemoveSpaces(AsciiToString(text))); }

// Puts a tag and a one-octet length before the content, so Wrap(0x04, 05 00) is 04 02 05 00. The
// short length form is the only one written, which limits the content to 127 octets.
TBytes Wrap(uint8_t tag, const TBytes& content) {
  TBytes out{tag, static_cast<uint8_t>(content.size())};
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// An Extensions SEQUENCE of the given hex-coded Extension elements.
TBytes ExtensionsOf(const std::vector<const char*>& items) {
  // The pieces are joined as text before conversion, and their order is kept, which the factory
  // cases rely on.
  std::string all;
  for (const char* item : items) all += item;
  return Wrap(0x30, Hex(all.c_str()));
}

// One non-critical extension of the OID with the raw value.
TBytes ExtensionsOf(const char* oid, const TBytes& value) {
  TBytes item = Wrap(0x06, TQsASN1ValueWriter::TextToOID(AsciiToString(oid)));
  const TBytes octets = Wrap(0x04, value);
  item.insert(item.end(), octets.begin(), octets.end());
  return Wrap(0x30, Wrap(0x30, item));
}

// Loads into the caller's list rather than returning one, so that a caller catching an error can
// still see what was loaded before it. A parse that returns false is recorded as a test failure
// and ends the helper.
void LoadList(TQsCertificateExtensions& list, const TBytes& der) {
  TQsASN1Compiler compiler;
  ASSERT_TRUE(compiler.Parse(atExtensions, der));
  TQsASN1ObjectLoader::LoadFromNode(&list, compiler.Root());
}

}  // namespace

// Makes one certificate with the extensions above, compares it with openssl and then checks what
// openssl cannot show: generic values, display texts and copying.
TEST(TQsCertificateExtensionsOpenSsl, MadeCertificateMatchesOpenssl) {
  if (!sectest::HaveTool("openssl")) KVOR_PEER_MISSING() << "no openssl";
  sectest::TempDir dir;
  const fs::path pem = MakeCertificate(dir, kAllExtensions, "/CN=Test/O=Example");
  ASSERT_FALSE(pem.empty());
  TParsedCertificate cert(PemToDer(pem, dir));
  ASSERT_TRUE(cert.Ok);
  auto list = LoadExtensions(cert);
  ASSERT_EQ(list->Count(), 12);
  int compared = 0;
  CompareWithOpenssl(pem, *list, &compared);
  // Ten of twelve have a title. Without this check, extensions falling back to the generic class
  // would be skipped and the comparison would still pass.
  EXPECT_EQ(compared, 10);

  // Find matches the exact class. Typed extensions come earlier in the list, yet asking for the
  // base class returns the first generic one, the name constraints at index 4.
  auto* unknown = list->Find<TQsCertificateExtension>();
  ASSERT_NE(unknown, nullptr);  // name constraints: not a typed class
  EXPECT_EQ(unknown->ExtnID().Value(), u"2.5.29.30");
  EXPECT_FALSE(unknown->Critical());
  // The custom extension stands last in the configuration. Its raw value is the content of the
  // OCTET STRING: tag 0c for UTF8String, length 05 and the letters of hello.
  const TQsCertificateExtension* last = list->GetItem(11);
  EXPECT_EQ(last->ClassName(), u"TQsCertificateExtension");
  EXPECT_TRUE(last->Critical());
  EXPECT_EQ(last->ExtnValue(), Hex("0c 05 68 65 6c 6c 6f"));
  EXPECT_EQ(last->ToString(), u"0c0568656c6c6f");

  // The display texts of our own.
  EXPECT_EQ(list->Find<TQsExtBasicConstraints>()->ToString(), u"Subject Type=CA; Path Length Constraint=3");
  // These texts use the library's own wording, such as Certificate Signing, which AsOpenssl
  // translates for the comparison.
  EXPECT_EQ(list->Find<TQsExtKeyUsage>()->ToString(),
            u"Digital Signature, Non-Repudiation, Key Encipherment, Certificate Signing, CRL Signing, Decipher Only");
  // Names keep the order of the configuration line: 0 is the DNS name, 1 the IPv4 address, 6 the
  // directory name and 7 the other name, which makes the eight that the clone is checked for.
  const auto* san = list->Find<TQsExtSubjectAlternativeName>();
  EXPECT_EQ(san->Names().GetItem(0)->ToString(), u"DNSName=server01.example.com");
  EXPECT_EQ(san->Names().GetItem(1)->ToString(), u"IPAddress=7f 00 00 01");
  EXPECT_EQ(san->Names().GetItem(6)->ToString(), u"Directory Address: C=US; O=Dir Org; CN=Dir Name");
  EXPECT_EQ(san->Names().GetItem(7)->ChoiceName(), u"OtherName");
  EXPECT_TRUE(StartsText(u"1.3.6.1.4.1.311.20.2.3=", san->Names().GetItem(7)->Value()));
  const auto* policies = list->Find<TQsExtCertificatePolicies>();
  // Policy 1 is the one from the pol section. Its qualifiers are the CPS address, the full notice
  // and the bare notice, so index 2 has an explicit text but no organization.
  EXPECT_EQ(policies->Policies().GetItem(1)->Qualifiers.at(2).Organization, u"");
  const String policyText = policies->ToString();
  // The numbers shown count from one: [2,1] is the first qualifier of the second policy.
  EXPECT_NE(policyText.find(u"[2,1]Policy Qualifier Info: \r\nPolicy Qualifier Id="), String::npos);
  EXPECT_NE(policyText.find(u"Qualifier: Organization=Notice Org; Explicit Text=Notice text"), String::npos);
  EXPECT_NE(policyText.find(u"Qualifier: Explicit Text=Bare"), String::npos);
  const auto* aia = list->Find<TQsExtAuthorityInfoAccess>();
  EXPECT_TRUE(StartsText(u"[1]Authority Info Access \r\nAccess Method=", aia->ToString()));
  EXPECT_NE(aia->ToString().find(u"(1.3.6.1.5.5.7.48.1); \r\nAlternative Name: URL=http://ocsp.example.com"),
            String::npos);
  EXPECT_EQ(list->Find<TQsExtCRLDistributionPoints>()->ToString(),
            u"[1]CRL Distribution Point \r\nDistribution Point Name: \r\nURL=http://crl.example.com/a.crl; \r\n"
            u"[2]CRL Distribution Point \r\nDistribution Point Name: \r\nURL=ldap://ldap.example.com/cn=crl");

  // Clones decode anew; Assign re-decodes; a list copy keeps the classes.
  auto clone = list->Find<TQsExtSubjectAlternativeName>()->Clone();
  EXPECT_EQ(clone->ClassName(), u"TQsExtSubjectAlternativeName");
  // Clone returns a base class pointer, so the names are reached through a cast; the class name
  // checked just before makes that cast valid.
  EXPECT_EQ(static_cast<TQsExtGeneralNames*>(clone.get())->Names().Count(), 8);
  TQsCertificateExtensions copy;
  copy.Assign(list.get());
  // Index 3 holds the basic constraints, so equal class names show that the copy stays typed
  // instead of turning generic.
  EXPECT_EQ(copy.GetItem(3)->ClassName(), list->GetItem(3)->ClassName());
  EXPECT_THROW(clone->Assign(nullptr), EQsError);
}

TEST(TQsCertificateExtensionsOpenSsl, SystemCertificatesMatchOpenssl) {
  const auto certs = SystemCertificates();
  if (certs.empty() || !sectest::HaveTool("openssl")) KVOR_PEER_MISSING() << "no system certificates or openssl";
  sectest::TempDir dir;
  for (const auto& pem : certs) {
    SCOPED_TRACE(pem.string());
    TParsedCertificate cert(PemToDer(pem, dir));
    ASSERT_TRUE(cert.Ok);
    std::unique_ptr<TQsCertificateExtensions> list;
    // An extension that fails to decode is reported under its certificate's path, and the loop
    // goes on, so one run lists each such certificate.
    try {
      list = LoadExtensions(cert);
    } catch (const EQsError& e) {
      ADD_FAILURE() << Text(e.Message());
      continue;
    }
    CompareWithOpenssl(pem, *list);
  }
}

// Checks which lists the factory accepts: old and current basic constraints may stand together,
// and an unknown critical extension loads, but a repeated extension or a typed value that does not
// decode is refused.
TEST(TQsCertificateExtensions, FactoryRules) {
  const char* oldCA = "30 0e 06 03 55 1d 0a 04 07 30 05 03 03 07 80 00";   // 2.5.29.10 SubjectType CA
  const char* notCA = "30 0c 06 03 55 1d 13 01 01 ff 04 02 30 00";         // 2.5.29.19 critical, CA:FALSE
  const char* badKU = "30 09 06 03 55 1d 0f 04 02 05 00";                  // key usage holding a NULL
  const char* unknown = "30 0c 06 03 2a 03 04 01 01 ff 04 02 05 00";       // 1.2.3.4 critical
  // Refused rows need their bad item in second place, because the handler expects exactly one
  // loaded extension. In the last row the unknown one loads, the key usage raises the error and
  // the third item is never reached.
  struct {
    std::vector<const char*> items;
    int count;            // -1: refused
    TQsErrorCode error;
  } cases[] = {
      {{oldCA, notCA}, 2, seSuccess},
      {{notCA, unknown}, 2, seSuccess},
      {{notCA, notCA}, -1, seReceivedExtensionDuplicated},
      {{unknown, badKU, notCA}, -1, seWrongExtensionData},
  };
  for (const auto& c : cases) {
    TQsCertificateExtensions list;
    try {
      LoadList(list, ExtensionsOf(c.items));
      // For a row that should be refused this compares with -1, so a list accepted by mistake
      // fails here.
      EXPECT_EQ(list.Count(), c.count);
    } catch (const EQsError& e) {
      EXPECT_EQ(c.count, -1);
      EXPECT_EQ(e.ErrorCode(), c.error);
      EXPECT_EQ(list.Count(), 1);  // what came before stays
    }
  }
  // Only the current form decides: the old one is found by its own class alone.
  TQsCertificateExtensions list;
  LoadList(list, ExtensionsOf({oldCA, notCA, unknown}));
  ASSERT_NE(list.Find<TQsExtBasicConstraints>(), nullptr);
  // The old form says CA and the current one says not. Each answer comes from its own object, so
  // neither overrides the other.
  EXPECT_FALSE(list.Find<TQsExtBasicConstraints>()->CA());
  EXPECT_TRUE(list.Find<TQsExtBasicConstraintsOld>()->CA());
  EXPECT_EQ(list.Find<TQsExtBasicConstraintsOld>()->ToString(), u"Subject Type=CA; Path Length Constraint=None");
  EXPECT_EQ(list.Find<TQsCertificateExtension>()->ExtnID().Value(), u"1.2.3.4");
  EXPECT_TRUE(list.Find<TQsCertificateExtension>()->Critical());
  // A class that is not in the list gives a null pointer, so callers have to test the result
  // before using it.
  EXPECT_EQ(list.Find<TQsExtKeyUsage>(), nullptr);
}

TEST(TQsTypedExtensions, DecodesAndTexts) {
  using TMake = std::function<String(const TBytes&)>;
  // The pointer argument is always null and never followed; it merely carries the class to the
  // generic lambda. The result builds that class from a value and returns its text, which lets one
  // table hold rows of different classes.
  auto text = [](auto* tag, const char* oid) -> TMake {
    using T = std::remove_pointer_t<decltype(tag)>;
    return [oid](const TBytes& v) { return T(AsciiToString(oid), false, v).ToString(); };
  };
  // Integers are signed and big-endian. The path length 01 00 00 is 65536, and 01 00 00 00 01 is
  // 4294967297, which is held at 2147483647 instead of wrapping to 1. CRL reasons 7 and 11 have no
  // text of their own and read as Unspecified.
  struct {
    TMake make;
    // In a BIT STRING the octet after the length counts unused bits, and bit 0 is the highest. So
    // 03 02 05 a0 sets bits 0 and 2, Digital Signature and Key Encipherment, while 03 03 07 00 80
    // sets bit 8, Decipher Only.
    const char* value;
    const char16_t* expected;
  } cases[] = {
      {text((TQsExtBasicConstraints*)nullptr, "2.5.29.19"), "30 06 01 01 ff 02 01 00", u"Subject Type=CA; Path Length Constraint=0"},
      {text((TQsExtBasicConstraints*)nullptr, "2.5.29.19"), "30 00", u"Subject Type=End Entity; Path Length Constraint=None"},
      {text((TQsExtBasicConstraints*)nullptr, "2.5.29.19"), "30 08 01 01 ff 02 03 01 00 00",
       u"Subject Type=CA; Path Length Constraint=65536"},
      // a constraint beyond 32 bits is not wrapped into a small one
      {text((TQsExtBasicConstraints*)nullptr, "2.5.29.19"), "30 0a 01 01 ff 02 05 01 00 00 00 01",
       u"Subject Type=CA; Path Length Constraint=2147483647"},
      {text((TQsExtKeyUsage*)nullptr, "2.5.29.15"), "03 02 05 a0", u"Digital Signature, Key Encipherment"},
      {text((TQsExtKeyUsage*)nullptr, "2.5.29.15"), "03 03 07 00 80", u"Decipher Only"},
      {text((TQsExtCRLReason*)nullptr, "2.5.29.21"), "0a 01 07", u"CRL Reason: Unspecified"},
      {text((TQsExtCRLReason*)nullptr, "2.5.29.21"), "0a 01 0b", u"CRL Reason: Unspecified"},
      {text((TQsExtCRLReason*)nullptr, "2.5.29.21"), "0a 01 09", u"CRL Reason: Privilege Withdrawn"},
      {text((TQsExtCRLReason*)nullptr, "2.5.29.21"), "0a 01 01", u"CRL Reason: Key Compromise"},
      {text((TQsExtCRLNumber*)nullptr, "2.5.29.20"), "02 02 00 ff", u"CRL Number: 00FF"},
      {text((TQsExtDeltaCRLIndicator*)nullptr, "2.5.29.27"), "02 01 05", u"Base CRL Number: 05"},
      {text((TQsExtAuthorityKeyIdentifier*)nullptr, "2.5.29.35"), "30 00", u"KeyID="},
      {text((TQsExtAuthorityKeyIdentifier*)nullptr, "2.5.29.35"), "30 07 80 01 ab 82 02 01 02",
       u"KeyID=ab; \r\nCertificate SerialNumber=0102"},
      // old form: the issuer's bare name
      {text((TQsExtAuthorityKeyIdentifier*)nullptr, "2.5.29.1"), "30 12 a1 10 30 0e 31 0c 30 0a 06 03 55 04 03 0c 03 43 41 31",
       u"KeyID=; \r\nCertificate Issuer: \r\nCN=CA1"},
      {text((TQsExtSubjectKeyIdentifier*)nullptr, "2.5.29.14"), "04 03 01 ab ff", u"01abff"},
      {text((TQsExtExtendedKeyUsage*)nullptr, "2.5.29.37"), "30 05 06 03 2a 03 04", u"1.2.3.4 (1.2.3.4)"},
      {text((TQsExtPolicyMappings*)nullptr, "2.5.29.33"), "30 0a 30 08 06 02 2a 03 06 02 2a 04",
       u"Issuer Domain Policy=1.2.3, Subject Domain Policy=1.2.4"},
      {text((TQsExtCertificateIssuer*)nullptr, "2.5.29.29"), "30 05 82 03 61 2e 62", u"Certificate Issuer: \r\nDNSName=a.b"},
      // a distribution point named relative to the CRL issuer, with reasons
      {text((TQsExtCRLDistributionPoints*)nullptr, "2.5.29.31"),
       "30 18 30 16 a0 10 a1 0e 30 0c 06 03 55 04 03 0c 05 43 52 4c 20 31 81 02 01 42",
       u"[1]CRL Distribution Point \r\nDistribution Point Name: \r\nRelative Name: CN=CRL 1; \r\nCRL Reasons=Key Compromise, Certificate Hold"},
      {text((TQsExtIssuingDistributionPoint*)nullptr, "2.5.29.28"), "30 03 81 01 ff",
       u"Issuing CRL Distribution Point \r\nOnly Contains User Certs=True; \r\nOnly Contains CA Certs=False; \r\n"
       u"Indirect CRL=False; \r\nOnly Contains Attribute Certs=False"},
      {text((TQsExtSubjectDirectoryAttributes*)nullptr, "2.5.29.9"), "30 10 30 0e 06 03 55 04 03 31 07 0c 01 61 0c 02 62 63",
       u"CN: a, bc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Decoding happens in the constructor inside make, so an error is charged to this row and the
    // remaining rows still run.
    try {
      EXPECT_EQ(c.make(Hex(c.value)), c.expected);
    } catch (const EQsError& e) {
      ADD_FAILURE() << Text(e.Message());
    }
  }

  // Old basic constraints: a SubjectType BIT STRING whose first byte is 80 reads CA.
  EXPECT_TRUE(TQsExtBasicConstraintsOld(u"2.5.29.10", false, Hex("30 04 03 02 07 80")).CA());

  // The extension list around each value is well formed and just the value is bad. The first two
  // rows hold the wrong type, a NULL for a BIT STRING and an INTEGER for a SEQUENCE; 03 05 00 80
  // announces five octets and has two.
  const struct {
    const char* oid;
    const char* value;
  } malformed[] = {
      {"2.5.29.15", "05 00"},
      {"2.5.29.19", "02 01 01"},
      {"2.5.29.15", "03 05 00 80"},  // truncated
      // a policy qualifier that is neither CPS nor user notice
      {"2.5.29.32", "30 13 30 11 06 02 2a 03 30 0b 30 09 06 08 2b 06 01 05 05 07 02 03"},
      // a CPS qualifier that is not an IA5 URI
      {"2.5.29.32", "30 12 30 10 06 02 2a 03 30 0a 30 08 06 08 2b 06 01 05 05 07 02 01"},
  };
  for (const auto& m : malformed) {
    SCOPED_TRACE(m.value);
    TQsCertificateExtensions list;
    // These go through the list rather than a constructor, which shows that the factory passes the
    // error on instead of falling back to the generic class.
    EXPECT_THROW(LoadList(list, ExtensionsOf(m.oid, Hex(m.value))), EQsError);
  }
}

TEST(TQsDistributionPoint, ReasonFlags) {
  // Bits count from the highest, so 42, binary 01000010, sets 1 and 6: Key Compromise and
  // Certificate Hold. Bit 0 alone and an empty BIT STRING both give an empty text.
  struct {
    const char* bits;
    const char16_t* text;
  } cases[] = {{"03 02 01 42", u"Key Compromise, Certificate Hold"},
               {"03 02 07 80", u""},
               {"03 03 07 01 80", u"Privilege Withdrawn, AA Compromise"},
               {"03 01 00", u""}};
  for (const auto& c : cases) {
    TQsASN1Compiler compiler;
    ASSERT_TRUE(compiler.Parse(atBitStringData, Hex(c.bits)));
    TQsCRLReasons reasons{unspecified};
    TQsDistributionPoint::ReadReasons(compiler.Root(), reasons);
    EXPECT_EQ(TQsDistributionPoint::ReasonsToText(reasons), c.text) << c.bits;
  }
}

TEST(TQsExtSCTList, ParsesAndRefusesMalformedLists) {
  // One v1 SCT: version, log id, timestamp 2021-01-01T00:00:00Z, no extensions,
  // SHA-256 / ECDSA, a 2-octet signature.
  std::string sct = "00" + std::string(64, 'a') + "00 00 01 76 bb 3e 70 00" + "00 00" + "04 03 00 02 ca fe";
  // Each item gets a two-octet length, the list gets another, and an OCTET STRING header goes
  // around it. For items of 49 and 3 octets the size is 51 + 5 = 56, so the text begins 04 3a 00
  // 38 00 31. A totalDelta changes the list length alone, which makes it disagree with the octets
  // that follow.
  auto list = [](const std::vector<std::string>& items, int totalDelta = 0) {
    // Built as hex text: item lengths, then the list length and the OCTET STRING around it.
    const auto prefix = [](size_t n, int octets) {
      char text[8];
      std::snprintf(text, sizeof text, octets == 2 ? "%04zx" : "%02zx", n);
      return std::string(text);
    };
    std::string body;
    size_t size = 0;
    for (const auto& item : items) {
      // The length is taken from the converted octets, since the item's text holds two digits per
      // octet and some blanks.
      const size_t n = Hex(item.c_str()).size();
      body += prefix(n, 2) + item;
      // The two extra octets are the item's own length prefix, which the list length includes.
      size += n + 2;
    }
    return Hex((prefix(0x04, 1) + prefix(size + 2, 1) + prefix(size + static_cast<size_t>(totalDelta), 2) + body).c_str());
  };
  // The second item is far too short for a version 1 timestamp, yet the list is accepted because
  // its version octet differs and the rest is not decoded.
  TQsExtSCTList ok(u"1.3.6.1.4.1.11129.2.4.2", false, list({sct, "01 ff ff"}));
  ASSERT_EQ(ok.Timestamps().Count(), 2);
  const TQsSignedCertificateTimestamp* first = ok.Timestamps().GetItem(0);
  // The 64 letters a in the text are hex digits and make 32 octets of AA.
  EXPECT_EQ(first->LogID, TBytes(32, 0xAA));
  EXPECT_EQ(first->HashAlgorithm, haSHA256);
  EXPECT_EQ(first->SignatureAlgorithm, aaEC);
  EXPECT_EQ(first->Signature, Hex("ca fe"));
  // The timestamp is held in local time, so it is converted back to UTC; the expected text then
  // holds in any time zone.
  EXPECT_EQ(FormatDateTime(u"yyyy-mm-dd hh:nn:ss", LocalToUniversalTime(first->Timestamp)), u"2021-01-01 00:00:00");
  // Version holds the raw octet. Version 1 of the format is encoded as 0 and displayed as v1, so
  // the octet 1 marks a later version.
  EXPECT_EQ(ok.Timestamps().GetItem(1)->Version, 1);
  EXPECT_TRUE(StartsText(u"v1\r\naaaa", ok.ToString()));

  // Cuts off the signature length and its two octets, then puts a zero length there: the structure
  // stays complete but the signature is empty.
  const std::string noSignature = sct.substr(0, sct.size() - std::string(" 00 02 ca fe").size()) + " 00 00";
  // Removes the last octet, a blank and two digits. The list helper computes the outer lengths
  // from the shortened item, so just the inner signature length of 2 is wrong.
  const std::string truncated = sct.substr(0, sct.size() - 3);
  // The extensions claim nine octets where six remain in the item. In the list below another item
  // follows, so the octets exist and the claim can be caught only by checking against the end of
  // the item itself.
  const std::string extensionsPastEnd = "00" + std::string(64, 'a') + "00 00 01 76 bb 3e 70 00" + "00 09" + "04 03 00 02 ca fe";
  // The first two have a list length one too large and one too small. Near the end come an empty
  // item and an OCTET STRING of one octet, too short to hold the list length.
  for (const TBytes& bad : {list({sct}, 1), list({sct}, -1), list({noSignature}), list({truncated}),
                            list({extensionsPastEnd, sct}), list({""}), TBytes{0x04, 0x01, 0x00}}) {
    SCOPED_TRACE(Text(BytesToHex(bad)));
    try {
      TQsExtSCTList sctList(u"1.3.6.1.4.1.11129.2.4.2", false, bad);
      // Reached just when the constructor did not raise, which means a malformed list got through.
      ADD_FAILURE() << "accepted";
    } catch (const EQsError& e) {
      EXPECT_EQ(e.ErrorCode(), seWrongExtensionData);
    }
  }
}

// Has openssl issue a CRL with two revoked entries, then compares the list's own extensions and
// those of each entry with openssl's text of the same file.
TEST(TQsCertificateExtensionsOpenSsl, CrlAndEntryExtensionsMatchOpenssl) {
  if (!sectest::HaveTool("openssl")) KVOR_PEER_MISSING() << "no openssl";
  sectest::TempDir dir;
  const auto write = [&](const char* name, const std::string& text) {
    sectest::WriteFile(dir / name, TBytes(text.begin(), text.end()));
  };
  // Two revoked serials: key compromise with a compromise time, and a hold.
  write("index.txt",
        "R\t301231000000Z\t240101000000Z,keyTime,20231201000000Z\t0A\tunknown\t/CN=x\n"
        "R\t301231000000Z\t240102000000Z,certificateHold\t0B\tunknown\t/CN=y\n");
  // The number stays below 10 on purpose of the check further down, where hex and decimal digits
  // have to agree.
  write("crlnumber", "05\n");
  write("ca.cnf",
        "[ca]\ndefault_ca = c\n[c]\ndatabase = index.txt\ncrlnumber = crlnumber\ncertificate = ca.pem\n"
        "private_key = ca.key\ndefault_md = sha256\ndefault_crl_days = 5\ncrl_extensions = crlext\n"
        "[crlext]\nauthorityKeyIdentifier = keyid\nissuingDistributionPoint = critical, @idp\n"
        "[idp]\nfullname = URI:http://crl.example.com/ca.crl\nonlysomereasons = keyCompromise, CACompromise\n"
        "onlyuser = TRUE\n");
  int status = 0;
  // The configuration names its files relatively, so the commands run inside the temporary
  // directory. They are chained because the CRL needs the new key and certificate, and a failing
  // step gives the status checked next.
  sectest::Run("cd " + Quote(dir.path()) +
                   " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
                   " -days 10 -subj /CN=CRL-CA && openssl ca -gencrl -config ca.cnf -out crl.pem"
                   " && openssl crl -in crl.pem -outform DER -out crl.der 2>&1",
               &status);
  ASSERT_EQ(status, 0);
  // The text is printed from the same DER file that is parsed below, so both readings start from
  // identical octets.
  const std::string text = sectest::Run("openssl crl -in " + Quote(dir / "crl.der") + " -inform DER -noout -text");
  const TBytes der = sectest::ReadFile(dir / "crl.der");
  TQsASN1Compiler crl;
  ASSERT_TRUE(crl.Parse(atCRL, der));

  TQsCertificateExtensions list;
  TQsASN1ObjectLoader::LoadFromNode(&list, crl.FindNode(u"CrlExtensions"));
  // The authority key identifier and the issuing distribution point come from the crlext section;
  // the third is the CRL number.
  ASSERT_EQ(list.Count(), 3);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(CRL Number: *\n *(\d+))")));
  // CRLNumber returns hex text, as 00FF in the cases above, while openssl's number is matched in
  // decimal. The 05 written to the crlnumber file reads as 5 either way.
  EXPECT_EQ(StrToInt(list.Find<TQsExtCRLNumber>()->CRLNumber()), std::stoi(m[1]));
  const auto* idp = list.Find<TQsExtIssuingDistributionPoint>();
  ASSERT_NE(idp, nullptr);
  EXPECT_TRUE(idp->Critical());
  EXPECT_EQ(idp->OnlyContainsUserCerts(), text.find("Only User Certificates") != std::string::npos);
  EXPECT_FALSE(idp->OnlyContainsCACerts());
  // The reason names and their separator match openssl's wording, so the joined text can be
  // searched for as a whole.
  EXPECT_NE(text.find(Text(TQsDistributionPoint::ReasonsToText(idp->OnlySomeReasons()))), std::string::npos);
  EXPECT_EQ(idp->DistributionPointName().ToString(), u"URL=http://crl.example.com/ca.crl");
  EXPECT_EQ(idp->ToString(),
            u"Issuing CRL Distribution Point \r\nDistribution Point Name: \r\nURL=http://crl.example.com/ca.crl\r\n"
            u"Only Contains User Certs=True; \r\nOnly Contains CA Certs=False; \r\n"
            u"Only Some Reasons=Key Compromise, CA Compromise; \r\nIndirect CRL=False; \r\n"
            u"Only Contains Attribute Certs=False");

  // The entries: reason and invalidity date as openssl prints them.
  std::vector<std::string> reasons;
  // Captures the line after each heading. Matches come in the order of the entries, which lets the
  // loop pair them by index.
  const std::regex reasonLine(R"(CRL Reason Code: *\n *([^\n]+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), reasonLine); it != std::sregex_iterator(); ++it)
    reasons.push_back((*it)[1]);
  TQsASN1Node* revoked = crl.FindNode(u"RevokedCertificates");
  ASSERT_EQ(revoked->GetItemCount(), 2);
  // Both counts are fixed before the loop, since it indexes the nodes and the reasons together.
  ASSERT_EQ(reasons.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    TQsASN1Compiler entry;
    // The entry's extensions are encoded again and parsed on their own as an Extensions value,
    // whose root is then loaded as for a certificate.
    ASSERT_TRUE(entry.Parse(atExtensions, revoked->GetItem(i)->FindNode(u"CrlEntryExtensions")->GetEncodedBytes()));
    TQsCertificateExtensions entryList;
    TQsASN1ObjectLoader::LoadFromNode(&entryList, entry.Root());
    EXPECT_EQ(Text(CRLReasonToText(entryList.Find<TQsExtCRLReason>()->Reason())), reasons[static_cast<size_t>(i)]);
    // The first entry was revoked with a compromise time and so carries an invalidity date; the
    // hold has none.
    if (i == 0) {
      const auto* date = entryList.Find<TQsExtInvalidityDate>();
      ASSERT_NE(date, nullptr);
      // The search covers openssl's exact spacing, including the indentation and the two blanks
      // before a one-digit day.
      EXPECT_NE(text.find("Invalidity Date: \n                Dec  1 00:00:00 2023 GMT"), std::string::npos);
      // The date is held in local time as well, so it goes back to UTC before being compared with
      // the GMT text.
      EXPECT_EQ(FormatDateTime(u"yyyy-mm-dd hh:nn:ss", LocalToUniversalTime(date->InvalidityDate())),
                u"2023-12-01 00:00:00");
    }
  }
}

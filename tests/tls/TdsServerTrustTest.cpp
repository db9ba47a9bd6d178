// The trust decision over real chains made by openssl: a CA in the roots
// folder issues the server's certificate; wrong hosts, expired certificates,
// unknown roots and key usages that do not fit the key exchange are refused.
#include <gtest/gtest.h>

#include "TlsPeerUtil.h"
#include "TlsTestUtil.h"
#include "security/TdsBridgeFolderStore.h"
#include "tls/TdsServerTrust.h"
#include "../PeerTestUtil.h"

using namespace tlstest;
using sectest::RaisesQsError;

namespace {

// Rows fill these fields by position. The last three have defaults and may be left off, but a row
// that sets NoServerName has to spell out CommonName and Impostor as well.
struct TTrustCase {
  const char* Name;
  // Text for openssl's extension file, one setting per line, each ended by a newline.
  const char* Extensions;  // of the server's certificate
  // With 0 the certificate ends at the moment it is issued, which is how the expired case is made.
  int Days;
  bool RootKnown;
  const char* Host;
  const char* Cipher;  // openssl's name of the one suite the server takes
  TQsErrorCode Error;
  const char* CommonName = "server.test";  // of the server's certificate
  bool Impostor = false;  // another root of the same subject, another key, sorts first
  bool NoServerName = false;  // no server_name sent: the host comes from the options alone
};

class TQsServerTrustTest : public ::testing::TestWithParam<TTrustCase> {};

}  // namespace

// Each case issues a fresh leaf from its own root, starts a TLS 1.2 server that takes one suite,
// and connects. Either Connect throws the expected code, or a line is sent through the connection
// to show that the keys work.
TEST_P(TQsServerTrustTest, ChainAgainstTheRootsFolder) {
  const TTrustCase& c = GetParam();
  TServerCredentials ca(std::string("ca-") + c.Name, "rsa:2048", "/CN=Test Root " + std::string(c.Name));
  const std::filesystem::path dir = ca.Dir, roots = dir / "roots";
  std::filesystem::create_directories(roots);
  // Only this copy makes the root known. The server sends the same root in its chain in every
  // case, so UntrustedRoot shows that a root received from the peer counts for nothing.
  if (c.RootKnown) std::filesystem::copy_file(ca.Cert, roots / "0a1b2c3d.0");
  // The second root has the same subject and a name that sorts first, but another key. A search
  // that stopped at the first matching subject would fail to verify the leaf, so the store has to
  // offer further candidates.
  if (c.Impostor) {
    TServerCredentials impostor(std::string("impostor-") + c.Name, "rsa:2048", "/CN=Test Root " + std::string(c.Name));
    std::filesystem::copy_file(impostor.Cert, roots / "00000000.0");
  }
  const std::string d = dir.string();
  sectest::Run("openssl req -newkey rsa:2048 -nodes -keyout " + d + "/leaf.key -out " + d +
               "/leaf.csr -subj /CN=" + c.CommonName + " 2>/dev/null");
  // strlen leaves out the terminating zero, which does not belong in the file.
  sectest::WriteFile(dir / "ext", TBytes(c.Extensions, c.Extensions + strlen(c.Extensions)));
  sectest::Run("openssl x509 -req -in " + d + "/leaf.csr -CA " + ca.Cert + " -CAkey " + ca.Key +
               " -CAcreateserial -days " + std::to_string(c.Days) + " -out " + d + "/leaf.pem -extfile " + d +
               "/ext 2>/dev/null");
  // Certificate times have whole seconds, so waiting a little over one second is enough to pass an
  // end time equal to the time of issue.
  if (c.Days == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past its notAfter
  const int port = FreePort();
  // With -rev the server sends each line back reversed, and -naccept 1 ends it after a single
  // connection.
  TServerProcess server("openssl s_server -accept " + std::to_string(port) + " -cert " + d + "/leaf.pem -key " + d +
                        "/leaf.key -cert_chain " + ca.Cert + " -rev -naccept 1 -tls1_2 -cipher " + c.Cipher);
  TClientSocket socket(port);
  ASSERT_TRUE(socket.Connected());
  // The client offers both suites and the server's single one decides. That choice fixes the key
  // exchange, and with it the key usage the certificate must allow.
  TClientSetup setup({spTls12}, {csECDHE_RSA_AES_128_GCM_SHA256, csRSA_AES_128_GCM_SHA256},
                     Utf8ToString(c.Host));
  if (c.NoServerName) {
    // Runs from the end, because deleting an entry moves the later ones down and a forward loop
    // would skip one.
    for (int i = setup.Client.Count() - 1; i >= 0; --i)
      if (setup.Client.Items(i)->GetKind() == ekServerName) setup.Client.Delete(i);
    // With the extension gone, this is the only place the trust check can take the host from.
    setup.Options.HostName = Utf8ToString(c.Host);
  }
  TQsRootFolderStore rootStore(Utf8ToString(roots.string()));
  TQsCertificateServerTrust trust(&rootStore);
  TQsTLSConnection connection(&setup.Options, &trust);
  socket.Bind(connection);
  if (c.Error != seSuccess) {
    // The refusal has to come out of Connect itself, before application data can be sent.
    EXPECT_TRUE(RaisesQsError([&] { connection.Connect(); }, c.Error));
    return;
  }
  connection.Connect();
  ASSERT_NE(connection.ServerCertificate(), nullptr);
  const std::string line = "trusted\n";
  // Eight bytes, the newline included. The server waits for the end of the line before it answers.
  connection.WriteApplicationData(reinterpret_cast<const uint8_t*>(line.data()), 0, 8);
  uint8_t buffer[64];
  int32_t n = 0;
  // A read may return 0 when a record brought no application data, so it is repeated up to 20
  // times until some arrives.
  for (int i = 0; i < 20 && n == 0; ++i) n = connection.ReadApplicationData(buffer, 0, sizeof buffer);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n)), "detsurt\n");
}

INSTANTIATE_TEST_SUITE_P(
    Chains, TQsServerTrustTest,
    ::testing::Values(
        TTrustCase{"Valid", "subjectAltName=DNS:server.test\nkeyUsage=digitalSignature,keyEncipherment\n", 2, true,
                   "server.test", "ECDHE-RSA-AES128-GCM-SHA256", seSuccess},
        TTrustCase{"RootBehindAnImpostor", "subjectAltName=DNS:server.test\n", 2, true, "server.test",
                   "ECDHE-RSA-AES128-GCM-SHA256", seSuccess, "server.test", true},
        TTrustCase{"WildcardSan", "subjectAltName=DNS:*.other.test,DNS:*.server.test\n", 2, true, "db.server.test",
                   "ECDHE-RSA-AES128-GCM-SHA256", seSuccess},
        TTrustCase{"OtherHost", "subjectAltName=DNS:server.test\n", 2, true, "other.test",
                   "ECDHE-RSA-AES128-GCM-SHA256", seInvalidSubjectName},
        TTrustCase{"Expired", "subjectAltName=DNS:server.test\n", 0, true, "server.test",
                   "ECDHE-RSA-AES128-GCM-SHA256", seCertNotValidityPeriod},
        TTrustCase{"UntrustedRoot", "subjectAltName=DNS:server.test\n", 2, false, "server.test",
                   "ECDHE-RSA-AES128-GCM-SHA256", seCertNotTrusted},
        // RSA key exchange needs keyEncipherment, ECDHE needs digitalSignature.
        TTrustCase{"RsaKeyExchangeWithKeyEncipherment", "subjectAltName=DNS:server.test\nkeyUsage=keyEncipherment\n", 2,
                   true, "server.test", "AES128-GCM-SHA256", seSuccess},
        TTrustCase{"EcdheWithoutDigitalSignature", "subjectAltName=DNS:server.test\nkeyUsage=keyEncipherment\n", 2,
                   true, "server.test", "ECDHE-RSA-AES128-GCM-SHA256", seCertKeyUsageNotValid},
        // Extended key usage binds whether or not it is critical.
        TTrustCase{"EkuWithoutServerAuth", "subjectAltName=DNS:server.test\nextendedKeyUsage=clientAuth\n", 2, true,
                   "server.test", "ECDHE-RSA-AES128-GCM-SHA256", seCertKeyUsageNotValid},
        TTrustCase{"EkuServerAuth", "subjectAltName=DNS:server.test\nextendedKeyUsage=clientAuth,serverAuth\n", 2, true,
                   "server.test", "ECDHE-RSA-AES128-GCM-SHA256", seSuccess},
        TTrustCase{"EkuAnyExtendedKeyUsage", "subjectAltName=DNS:server.test\nextendedKeyUsage=anyExtendedKeyUsage\n",
                   2, true, "server.test", "ECDHE-RSA-AES128-GCM-SHA256", seSuccess},
        // Without server_name the host connected to is still checked.
        TTrustCase{"NoServerNameOtherHost", "subjectAltName=DNS:server.test\n", 2, true, "other.test",
                   "ECDHE-RSA-AES128-GCM-SHA256", seInvalidSubjectName, "server.test", false, true},
        TTrustCase{"NoServerNameSameHost", "subjectAltName=DNS:server.test\n", 2, true, "server.test",
                   "ECDHE-RSA-AES128-GCM-SHA256", seSuccess, "server.test", false, true},
        TTrustCase{"CriticalEkuWithoutServerAuth", "subjectAltName=DNS:server.test\nextendedKeyUsage=critical,clientAuth\n",
                   2, true, "server.test", "ECDHE-RSA-AES128-GCM-SHA256", seCertKeyUsageNotValid},
        // An address literal is matched against the iPAddress entries by their octets only.
        TTrustCase{"IPv4San", "subjectAltName=DNS:server.test,IP:127.0.0.1\n", 2, true, "127.0.0.1",
                   "ECDHE-RSA-AES128-GCM-SHA256", seSuccess},
        TTrustCase{"IPv6San", "subjectAltName=IP:2001:db8::1\n", 2, true, "2001:0db8:0:0::1",
                   "ECDHE-RSA-AES128-GCM-SHA256", seSuccess},
        TTrustCase{"OtherIPv4", "subjectAltName=IP:127.0.0.2\n", 2, true, "127.0.0.1", "ECDHE-RSA-AES128-GCM-SHA256",
                   seInvalidSubjectName},
        TTrustCase{"IPv4MappedIsNotIPv4", "subjectAltName=IP:127.0.0.1\n", 2, true, "::ffff:127.0.0.1",
                   "ECDHE-RSA-AES128-GCM-SHA256", seInvalidSubjectName},
        TTrustCase{"IPv4InDnsName", "subjectAltName=DNS:127.0.0.1\n", 2, true, "127.0.0.1",
                   "ECDHE-RSA-AES128-GCM-SHA256", seInvalidSubjectName},
        TTrustCase{"IPv4InCommonName", "keyUsage=digitalSignature\n", 2, true, "127.0.0.1",
                   "ECDHE-RSA-AES128-GCM-SHA256", seInvalidSubjectName, "127.0.0.1"},
        // A DNS host still falls back to the common name when there is no DNS name.
        TTrustCase{"DnsHostWithOnlyAnAddressSan", "subjectAltName=IP:127.0.0.1\n", 2, true, "server.test",
                   "ECDHE-RSA-AES128-GCM-SHA256", seSuccess}),
    [](const ::testing::TestParamInfo<TTrustCase>& info) { return std::string(info.param.Name); });

// Calls the comparison directly, without a certificate or a connection. The host comes first and
// the certificate's name second; a star has a meaning only in the second, and an empty name
// matches no host.
TEST(TQsServerTrust, MatchHostName) {
  struct TCase {
    const char16_t* Host;
    const char16_t* Pattern;
    bool Match;
  } cases[] = {
      {u"db.example.com", u"db.example.com", true},
      {u"DB.Example.COM", u"db.example.com", true},
      {u"db.example.com", u"*.example.com", true},
      {u"a.db.example.com", u"*.example.com", false},  // one label only
      {u"example.com", u"*.com", false},               // not a whole registered domain
      {u"db.example.com", u"d*.example.com", false},   // a star inside a label is literal
      {u"db.example.com", u"db.*.com", false},         // only the leftmost label
      {u"db.example.com", u"db.ex?mple.com", false},   // no other masks
      {u"10.0.0.1", u"*.0.0.1", false},                // no wildcard for addresses
      {u"10.0.0.1", u"10.0.0.1", true},
      {u"db.example.com", u"", false},
  };
  for (const TCase& c : cases) EXPECT_EQ(MatchHostName(c.Host, c.Pattern), c.Match) << StringToUtf8(c.Host) << " " << StringToUtf8(c.Pattern);
}

// openssl s_server's trace of the ClientHello shows whether a server_name
// went out: never for an address host, whose certificate is still checked
// against the address.
TEST(TQsServerTrust, AddressHostsSendNoServerName) {
  if (!sectest::HaveTool("openssl")) KVOR_PEER_MISSING();
  struct TCase {
    const char* Host;
    const char* Names;  // the certificate's subjectAltName
    // Whether the server's trace must show a server_name. The last row expects none and also a
    // refusal, so leaving the name out does not switch off the address check.
    bool NameSent;
    TQsErrorCode Error;
  } cases[] = {
      {"localhost", "DNS:localhost", true, seSuccess},
      {"127.0.0.1", "IP:127.0.0.1", false, seSuccess},
      {"::1", "IP:::1", false, seSuccess},
      {"127.0.0.1", "IP:127.0.0.2", false, seInvalidSubjectName},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Host + std::string(" ") + c.Names);
    // Self-signed, with the one name of this case. In IP:::1 the first colon ends the prefix and
    // ::1 is the address.
    TServerCredentials credentials("sni", "rsa:2048", "/CN=sni", std::string("-addext subjectAltName=") + c.Names);
    const std::filesystem::path trace = credentials.Dir / "trace.txt";
    const int port = FreePort();
    // The -trace option prints the handshake messages it receives, and the second argument names
    // the file that collects the output.
    TServerProcess server("openssl s_server -accept " + std::to_string(port) + " -cert " + credentials.Cert +
                              " -key " + credentials.Key + " -trace -rev -naccept 1 -tls1_2",
                          trace.string());
    {
      TClientSocket socket(port);
      ASSERT_TRUE(socket.Connected());
      TClientSetup setup({spTls12}, {csECDHE_RSA_AES_128_GCM_SHA256}, Utf8ToString(c.Host));
      setup.Options.TrustSelfSignedCertificate = true;
      TQsCertificateServerTrust trust;
      TQsTLSConnection connection(&setup.Options, &trust);
      socket.Bind(connection);
      if (c.Error == seSuccess) {
        connection.Connect();
        EXPECT_EQ(EchoReversed(connection, "sni"), "ins\n");
        // The connection and the socket end with this block, before the trace is read, while the
        // server object lives on until the end of the round.
        connection.Close();
      } else {
        EXPECT_TRUE(RaisesQsError([&] { connection.Connect(); }, c.Error));
      }
    }
    // The trace is complete once s_server has written the ClientHello's last extension.
    auto text = [&] {
      const TBytes bytes = sectest::ReadFile(trace);
      return std::string(bytes.begin(), bytes.end());
    };
    // Waits at most 250 times 20 ms, five seconds. The absence of server_name means something only
    // once a later extension is in the file; otherwise an unfinished trace would look like a name
    // that was not sent.
    for (int i = 0; i < 250 && text().find("supported_groups") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(text().find("supported_groups"), std::string::npos) << text();
    // Compares two truth values, so a name that is wrongly sent fails the test just as a missing
    // one does.
    EXPECT_EQ(text().find("extension_type=server_name") != std::string::npos, c.NameSent) << text();
  }
}

namespace {

// A root, an intermediate and two leaves for server.test (one revoked in the
// intermediate's CRL), made with openssl ca.
const char* kIntermediateScript = R"(set -e
cd "$1"
cat > ca.cnf <<END
[any]
commonName = supplied
[req]
distinguished_name = dn
[dn]
[x_root]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
[x_leaf]
basicConstraints = CA:false
keyUsage = digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:server.test
crlDistributionPoints = URI:http://crl.test/inter.crl
END
mkca() {
  touch $1.idx; echo 1000 > $1.crlnum
  printf '[ca_%s]\ndatabase = %s.idx\nnew_certs_dir = .\nserial = %s.srl\ncrlnumber = %s.crlnum\ndefault_md = sha256\npolicy = any\ncopy_extensions = none\ndefault_days = 30\ndefault_crl_days = 7\nunique_subject = no\n' $1 $1 $1 $1 >> ca.cnf
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key -out $1.csr -subj "/CN=$2" -config ca.cnf 2>/dev/null
  if [ "$3" = self ]; then
    openssl x509 -req -in $1.csr -signkey $1.key -days 30 -extfile ca.cnf -extensions x_$4 -out $1.pem 2>/dev/null
  else
    openssl ca -batch -config ca.cnf -name ca_$3 -cert $3.pem -keyfile $3.key -in $1.csr -out $1.pem -extensions x_$4 -rand_serial -notext 2>/dev/null
  fi
}
mkca root "Trust Root" self root
mkca inter "Trust Inter" root root
mkca leaf server.test inter leaf
mkca revoked server.test inter leaf
openssl ca -config ca.cnf -name ca_inter -cert inter.pem -keyfile inter.key -revoke revoked.pem -crl_reason keyCompromise 2>/dev/null
openssl ca -config ca.cnf -name ca_inter -cert inter.pem -keyfile inter.key -gencrl -out inter.crl 2>/dev/null
mkdir roots trusted
cp root.pem roots/0a0b0c0d.0
cp inter.pem trusted/0a0b0c0e.0
)";

}  // namespace

// The intermediate comes from the server or from the caller's TrustedStorage;
// without either the chain does not reach a root. OnGetCRL is asked for the
// leaf's CRL, and a revoked leaf is refused.
TEST(TQsServerTrust, IntermediatesAndRevocation) {
  if (!sectest::HaveTool("openssl")) GTEST_SKIP();
  // The process id keeps parallel runs apart. Anything left under the same name is deleted first,
  // because the script's mkdir would stop at folders that already exist.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tls-inter-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  sectest::WriteFile(dir / "mk.sh", TBytes(kIntermediateScript, kIntermediateScript + strlen(kIntermediateScript)));
  // The script changes into the folder given as its argument and stops at the first failing
  // command. Its error output is mostly discarded, so the presence of the CRL, one of the last
  // things made, stands for the success of the steps before it.
  sectest::Run("sh " + (dir / "mk.sh").string() + " " + dir.string());
  ASSERT_TRUE(std::filesystem::exists(dir / "inter.crl"));
  TQsRevocationList crl;
  // One list serves all the cases. It is issued by the intermediate and names the revoked leaf
  // only.
  crl.ImportFrom(Utf8ToString((dir / "inter.crl").string()));
  struct TCase {
    const char* Name;
    const char* Leaf;
    // Three switches: the server sends the intermediate, the client has it in TrustedStorage, and
    // the client installs the CRL callback.
    bool SendIntermediate, Trusted, AskCRL;
    TQsErrorCode Error;
  } cases[] = {
      {"ChainFromServer", "leaf", true, false, false, seSuccess},
      {"MissingIntermediate", "leaf", false, false, false, seCertNotTrusted},
      {"IntermediateFromTrustedStorage", "leaf", false, true, false, seSuccess},
      {"NotRevoked", "leaf", true, false, true, seSuccess},
      {"Revoked", "revoked", true, false, true, seCertificateIsRevoked},
      {"RevokedUnasked", "revoked", true, false, false, seSuccess},
  };
  const std::string d = dir.string();
  TQsRootFolderStore rootStore(Utf8ToString(d + "/roots"));
  // Holds the intermediate, not the root. It helps to complete a chain, which must still end in
  // the other store.
  TQsRootFolderStore trustedStore(Utf8ToString(d + "/trusted"));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int port = FreePort();
    // Without -cert_chain the server is given only its leaf, and the client has to find the
    // intermediate elsewhere. The suite is an ECDSA one because the script makes elliptic-curve
    // keys.
    TServerProcess server("openssl s_server -accept " + std::to_string(port) + " -cert " + d + "/" + c.Leaf +
                          ".pem -key " + d + "/" + c.Leaf + ".key " +
                          (c.SendIntermediate ? "-cert_chain " + d + "/inter.pem " : std::string()) +
                          "-rev -naccept 1 -tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256");
    TClientSocket socket(port);
    ASSERT_TRUE(socket.Connected());
    TClientSetup setup({spTls12}, {csECDHE_ECDSA_AES_128_GCM_SHA256}, u"server.test");
    // Set before the connection is built and only for the case that needs it, so
    // MissingIntermediate differs from it in this one option.
    if (c.Trusted) setup.Options.TrustedStorage = &trustedStore;
    int asked = 0;
    if (c.AskCRL)
      setup.Options.OnGetCRL = [&](TObject*, const TQsGeneralNames& point, bool, TQsRevocationList*& out) {
        ++asked;
        if (point.Count() > 0 && point.GetItem(0)->Value() == u"http://crl.test/inter.crl") out = &crl;
      };
    TQsCertificateServerTrust trust(&rootStore);
    TQsTLSConnection connection(&setup.Options, &trust);
    socket.Bind(connection);
    if (c.Error == seSuccess) {
      connection.Connect();
      EXPECT_EQ(EchoReversed(connection, "chain"), "niahc\n");
      connection.Close();
    } else {
      // The revoked leaf is otherwise valid for this host, so the callback's list alone turns it
      // down. Without the callback the same leaf is accepted, as RevokedUnasked shows.
      EXPECT_TRUE(RaisesQsError([&] { connection.Connect(); }, c.Error));
    }
    // Guards against a success that never looked at the list: in NotRevoked the callback must have
    // been called at least once. Where none was installed the counter stays 0.
    EXPECT_EQ(asked > 0, c.AskCRL);
  }
  std::filesystem::remove_all(dir);
}

// A scripted hostile server (hostile_server.py) on loopback: every attack
// ends the handshake with the error named, and the client tells the server
// with a fatal alert.
#include <gtest/gtest.h>

#include "TlsPeerUtil.h"
#include "TlsTestUtil.h"
#include "../PeerTestUtil.h"

using namespace tlstest;
using sectest::RaisesQsError;

namespace {

struct TAttack {
  const char* Scenario;
  TQsErrorCode Error;
  const char* Report;  // what the server heard back
};

// Runs one scenario against a client of these protocols and suites: the
// handshake must fail with Error, the connection stays unusable, and the
// result is the server's report.
const TServerCredentials& RSACredentials() {
  static TServerCredentials credentials("hostile", "rsa:2048", "/CN=localhost");
  return credentials;
}

const TServerCredentials& P256Credentials() {
  static TServerCredentials credentials("hostile-p256", "ec -pkeyopt ec_paramgen_curve:P-256", "/CN=localhost");
  return credentials;
}

std::string RunScenario(const char* scenario, TQsSSLProtocols protocols, const std::vector<TQsCipherSuite>& suites,
                        TQsErrorCode error, const std::function<void(TClientSetup&)>& adjust = nullptr,
                        const TServerCredentials& credentials = RSACredentials()) {
  const int port = FreePort();
  const std::string report = (credentials.Dir / (std::string(scenario) + ".txt")).string();
  const std::string der = (credentials.Dir / "cert.der").string();
  const std::string prime = ToHex(FFDHEPrime(ffdhe2048).GetBytes());
  {
    TServerProcess server("python3 " KVOR_SOURCE_DIR "/tests/tls/hostile_server.py " + std::to_string(port) + " " +
                          scenario + " " + der + " " + report + " " + prime);
    {
      TClientSocket socket(port);
      EXPECT_TRUE(socket.Connected());
      if (!socket.Connected()) return "";
      TClientSetup setup(protocols, suites);
      if (adjust) adjust(setup);
      TPinnedTrust trust(credentials, u"localhost");
      TQsTLSConnection connection(&setup.Options, &trust);
      socket.Bind(connection);
      EXPECT_TRUE(RaisesQsError([&] { connection.Connect(); }, error));
      // A connection that failed is not used again.
      uint8_t b[4];
      EXPECT_TRUE(RaisesQsError([&] { connection.ReadApplicationData(b, 0, 4); }, seConnectionClosed));
    }  // the socket closes: the server writes its report
    for (int i = 0; i < 100 && !std::filesystem::exists(report); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  TBytes heard = sectest::ReadFile(report);
  return std::string(heard.begin(), heard.end());
}

bool HasPythonCryptography() { return system("python3 -c 'import cryptography' 2>/dev/null") == 0; }

class TQsTLSHostileServerTest : public ::testing::TestWithParam<TAttack> {};

}  // namespace

TEST_P(TQsTLSHostileServerTest, AttackIsRefused) {
  if (!HasPythonCryptography()) KVOR_PEER_MISSING() << "no python3-cryptography";
  const TAttack& a = GetParam();
  const std::vector<TQsCipherSuite> suites = {csAES_128_GCM_SHA256, csECDHE_RSA_AES_128_GCM_SHA256,
                                              csDHE_RSA_AES_128_GCM_SHA256, csRSA_AES_128_GCM_SHA256};
  EXPECT_EQ(RunScenario(a.Scenario, {spTls12, spTls13}, suites, a.Error), std::string(a.Report) + "\n");
}

// Export RSA, offered only when the caller lists an export suite: the
// premaster goes under the server's signed temporary key (the server stops
// after reading it), and a temporary key below 1024 bits is refused.
TEST(TQsTLSHostileServerExportTest, TemporaryRSAKey) {
  if (!HasPythonCryptography()) KVOR_PEER_MISSING() << "no python3-cryptography";
  const struct {
    const char* Scenario;
    TQsErrorCode Error;
    const char* Report;
  } cases[] = {
      {"export_rsa", seSocketNotConnected, "premaster 48 version 0301"},
      {"export_rsa_512", seErrorServerKeyExchangePublicKey, "alert 2 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Scenario);
    EXPECT_EQ(RunScenario(c.Scenario, {spTls1}, {csRSA_DES_40_CBC_SHA}, c.Error), std::string(c.Report) + "\n");
  }
}

// The server ends the handshake early or drags it out: Connect ends with a clear
// error, and the whole handshake keeps to the options' Timeout.
TEST(TQsTLSHostileServerEndTest, CloseNotifyAndTrickle) {
  if (!HasPythonCryptography()) GTEST_SKIP() << "no python3-cryptography";
  const std::vector<TQsCipherSuite> suites = {csECDHE_RSA_AES_128_GCM_SHA256};
  EXPECT_EQ(RunScenario("close_notify_in_handshake", {spTls12}, suites, seConnectionClosed), "alert 2 40\n");
  const auto started = std::chrono::steady_clock::now();
  RunScenario("trickle", {spTls12}, suites, seConnectionTimeout, [](TClientSetup& s) { s.Options.Timeout = 1000; });
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

// RFC 7627 5.3: a session made with the extended master secret is resumed only with it.
TEST(TQsTLSHostileServerEndTest, ResumptionKeepsTheExtendedMasterSecret) {
  if (!HasPythonCryptography()) GTEST_SKIP() << "no python3-cryptography";
  TQsTLSSessionInfo saved;
  saved.CipherSuite = csECDHE_RSA_AES_128_GCM_SHA256;
  saved.Protocol = spTls12;
  saved.SetSessionId(TBytes(32, 7));
  saved.SetMasterSecret(TBytes(48, 9));
  saved.SetResumable(true);
  saved.ExtendedMasterSecret = true;
  EXPECT_EQ(RunScenario("resume_without_ems", {spTls12}, {csECDHE_RSA_AES_128_GCM_SHA256}, seErrorHandshakeProcedure,
                        [&](TClientSetup& s) { s.Options.SessionInfo = &saved; }),
            "alert 2 40\n");
}

// Below TLS 1.3 the suite names the certificate's key type: an EC key under an
// ECDHE_RSA suite, or an RSA key under an ECDHE_ECDSA suite, is refused.
TEST(TQsTLSHostileServerKeyTypeTest, CertificateKeyMatchesSuite) {
  if (!HasPythonCryptography()) GTEST_SKIP() << "no python3-cryptography";
  const TServerCredentials& p256 = P256Credentials();
  const std::vector<TQsCipherSuite> suites = {csECDHE_RSA_AES_128_GCM_SHA256, csECDHE_ECDSA_AES_128_GCM_SHA256};
  EXPECT_EQ(RunScenario("ecdhe_rsa_suite", {spTls12}, suites, seInvalidPublicKeyAlgorithm, nullptr, p256),
            "alert 2 43\n");
  EXPECT_EQ(RunScenario("ecdhe_ecdsa_suite", {spTls12}, suites, seInvalidPublicKeyAlgorithm), "alert 2 43\n");
}

// TLS 1.3 CertificateVerify: never PKCS #1 v1.5, only a scheme this client offered,
// and ECDSA only with the certificate's own curve.
TEST(TQsTLSHostileServerSchemeTest, CertificateVerifySchemes) {
  if (!HasPythonCryptography()) GTEST_SKIP() << "no python3-cryptography";
  const TServerCredentials& p256 = P256Credentials();
  const std::vector<TQsCipherSuite> suites = {csAES_128_GCM_SHA256};
  EXPECT_EQ(RunScenario("tls13_cv_rsa_pkcs1", {spTls13}, suites, seInvalidSignatureSchemeAlgorithm), "sealed alert\n");
  EXPECT_EQ(RunScenario("tls13_cv_not_offered", {spTls13}, suites, seInvalidSignatureSchemeAlgorithm,
                        [](TClientSetup& s) {
                          auto* list = s.Client.FindByClass<TQsTLSSignatureAlgorithmsExtension>();
                          list->Clear();
                          list->AddRow(7);  // rsa_pss_rsae_sha384 only
                        }),
            "sealed alert\n");
  EXPECT_EQ(RunScenario("tls13_cv_other_curve", {spTls13}, suites,
                        seCertificateNotCorrespondToRequiredSignatureAlgorithms, nullptr, p256),
            "sealed alert\n");
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, TQsTLSHostileServerTest,
    ::testing::Values(TAttack{"ccs_after_hello", seUnexpectedPacketType, "alert 2 10"},
                      TAttack{"key_exchange_for_rsa", seErrorServerKeyExchangeNonExportable, "alert 2 40"},
                      TAttack{"ccs_after_certificate", seUnexpectedPacketType, "alert 2 10"},
                      TAttack{"no_key_exchange_ecdhe", seUnexpectedPacketType, "alert 2 10"},
                      TAttack{"no_key_exchange_dhe", seUnexpectedPacketType, "alert 2 10"},
                      TAttack{"dhe_ys_0", seInvalidMessage, "alert 2 50"},
                      TAttack{"dhe_ys_1", seInvalidMessage, "alert 2 50"},
                      TAttack{"dhe_ys_p_minus_1", seInvalidMessage, "alert 2 50"},
                      TAttack{"dhe_g_1", seInvalidMessage, "alert 2 50"},
                      TAttack{"plaintext_application_data", seErrorHandshakeProcedure, "alert 2 40"},
                      TAttack{"finished_before_key_exchange", seUnexpectedPacketType, "alert 2 10"},
                      TAttack{"server_hello_not_first", seUnexpectedPacketType, "alert 2 10"},
                      TAttack{"suite_not_offered", seVerifyEncAlgFailed, "alert 2 40"},
                      TAttack{"session_id_too_long", seInvalidMessage, "alert 2 50"},
                      TAttack{"downgrade_sentinel", seIllegalRandomParameter, "alert 2 40"},
                      TAttack{"truncated_certificate", seInvalidMessage, "alert 2 50"},
                      TAttack{"fatal_alert", seFailureAlert, "no alert"},
                      TAttack{"tls13_finished_without_certificate", seUnexpectedPacketType, "sealed alert"},
                      TAttack{"tls13_finished_without_certificate_verify", seUnexpectedPacketType, "sealed alert"},
                      TAttack{"tls13_finished_after_request_only", seUnexpectedPacketType, "sealed alert"}),
    [](const ::testing::TestParamInfo<TAttack>& info) { return std::string(info.param.Scenario); });

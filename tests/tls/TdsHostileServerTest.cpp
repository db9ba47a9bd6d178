// A scripted hostile server (hostile_server.py) on loopback: every attack
// ends the handshake with the error named, and the client tells the server
// with a fatal alert.
#include <gtest/gtest.h>

#include "TlsPeerUtil.h"

using namespace tlstest;
using sectest::RaisesQsError;

namespace {

struct TAttack {
  const char* Scenario;
  TQsErrorCode Error;
  const char* Report;  // what the server heard back
};

class TQsTLSHostileServerTest : public ::testing::TestWithParam<TAttack> {};

}  // namespace

TEST_P(TQsTLSHostileServerTest, AttackIsRefused) {
  if (system("python3 -c 'import cryptography' 2>/dev/null") != 0) GTEST_SKIP() << "no python3-cryptography";
  static TServerCredentials credentials("hostile", "rsa:2048", "/CN=localhost");
  const TAttack& a = GetParam();
  const int port = FreePort();
  const std::string report = (credentials.Dir / (std::string(a.Scenario) + ".txt")).string();
  const std::string der = (credentials.Dir / "cert.der").string();
  const std::string prime = ToHex(FFDHEPrime(ffdhe2048).GetBytes());
  {
    TServerProcess server("python3 " KVOR_SOURCE_DIR "/tests/tls/hostile_server.py " + std::to_string(port) + " " +
                          a.Scenario + " " + der + " " + report + " " + prime);
    {
    TClientSocket socket(port);
    ASSERT_TRUE(socket.Connected());
    std::vector<TQsCipherSuite> suites = {csAES_128_GCM_SHA256, csECDHE_RSA_AES_128_GCM_SHA256,
                                          csDHE_RSA_AES_128_GCM_SHA256, csRSA_AES_128_GCM_SHA256};
    TClientSetup setup({spTls12, spTls13}, suites);
    TPinnedTrust trust(credentials, u"localhost");
    TQsTLSConnection connection(&setup.Options, &trust);
    socket.Bind(connection);
    EXPECT_TRUE(RaisesQsError([&] { connection.Connect(); }, a.Error));
    // A connection that failed is not used again.
    uint8_t b[4];
    EXPECT_TRUE(RaisesQsError([&] { connection.ReadApplicationData(b, 0, 4); }, seConnectionClosed));
    }  // the socket closes: the server writes its report
    for (int i = 0; i < 100 && !std::filesystem::exists(report); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  TBytes heard = sectest::ReadFile(report);
  EXPECT_EQ(std::string(heard.begin(), heard.end()), std::string(a.Report) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, TQsTLSHostileServerTest,
    ::testing::Values(TAttack{"ccs_after_hello", seUnexpectedPacketType, "alert 2 10"},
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

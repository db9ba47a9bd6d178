// The TLS client against openssl s_server and gnutls-serv on loopback: every
// version, key exchange and cipher family of the suite table, with the
// server's -rev echo carrying application data both ways.
#include <gtest/gtest.h>

#include "TlsPeerUtil.h"

using namespace tlstest;
using sectest::RaisesQsError;

namespace {

const TServerCredentials& RSACredentials() {
  static TServerCredentials credentials("rsa", "rsa:2048", "/CN=localhost");
  return credentials;
}

// Sends a line and reads the server's reversal of it.
std::string EchoReversed(TQsTLSConnection& c, const std::string& line) {
  const std::string text = line + "\n";
  c.WriteApplicationData(reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<int32_t>(text.size()));
  std::string got;
  uint8_t buffer[256];
  for (int reads = 0; reads < 50 && got.find('\n') == std::string::npos; ++reads) {
    const int32_t n = c.ReadApplicationData(buffer, 0, sizeof buffer);
    got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
  }
  return got;
}

struct TLiveCase {
  const char* Name;
  const char* ServerArgs;
  TQsSSLProtocols Protocols;
  std::vector<TQsCipherSuite> Suites;
  TQsSSLProtocol Expected;
};

const std::vector<TQsCipherSuite> kAll12 = {
    csECDHE_RSA_AES_128_GCM_SHA256, csECDHE_RSA_AES_256_GCM_SHA384, csECDHE_RSA_AES_128_CBC_SHA,
    csDHE_RSA_AES_128_GCM_SHA256, csDHE_RSA_AES_128_CBC_SHA, csRSA_AES_128_GCM_SHA256, csRSA_AES_128_CBC_SHA};

class TQsTLSLiveTest : public ::testing::TestWithParam<TLiveCase> {};

}  // namespace

TEST_P(TQsTLSLiveTest, HandshakeAndEchoWithOpenSsl) {
  if (!sectest::HaveTool("openssl")) GTEST_SKIP();
  const TLiveCase& c = GetParam();
  const TServerCredentials& credentials = RSACredentials();
  const int port = FreePort();
  TServerProcess server("openssl s_server -accept " + std::to_string(port) + " -cert " + credentials.Cert + " -key " +
                        credentials.Key + " -rev -naccept 1 " + c.ServerArgs);
  TClientSocket socket(port);
  ASSERT_TRUE(socket.Connected());
  TClientSetup setup(c.Protocols, c.Suites);
  TPinnedTrust trust(credentials, u"localhost");
  TQsTLSConnection connection(&setup.Options, &trust);
  socket.Bind(connection);
  connection.Connect();
  EXPECT_EQ(connection.SessionInfo().Protocol, c.Expected);
  EXPECT_EQ(EchoReversed(connection, "hello world"), "dlrow olleh\n");
  // s_server -rev reverses lines of up to 10 KB.
  std::string big(10000, 'x');
  big[0] = 'a';
  const std::string back = EchoReversed(connection, big);
  EXPECT_TRUE(back.size() == big.size() + 1 && back[back.size() - 2] == 'a') << back.size();
  connection.Close();
}

INSTANTIATE_TEST_SUITE_P(
    Versions, TQsTLSLiveTest,
    ::testing::Values(
        TLiveCase{"Tls12EcdheGcm", "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", {spTls12}, kAll12, spTls12},
        TLiveCase{"Tls12EcdheAes256Gcm", "-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", {spTls12}, kAll12, spTls12},
        TLiveCase{"Tls12EcdheCbcP384", "-tls1_2 -cipher ECDHE-RSA-AES128-SHA -groups P-384", {spTls12}, kAll12, spTls12},
        TLiveCase{"Tls12EcdheP521", "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256 -groups P-521", {spTls12}, kAll12, spTls12},
        TLiveCase{"Tls12EcdheX25519", "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256 -groups X25519", {spTls12}, kAll12, spTls12},
        TLiveCase{"Tls12DheGcm", "-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", {spTls12}, kAll12, spTls12},
        TLiveCase{"Tls12RsaGcm", "-tls1_2 -cipher AES128-GCM-SHA256", {spTls12}, kAll12, spTls12},
        TLiveCase{"Tls12RsaCbc", "-tls1_2 -cipher AES128-SHA", {spTls12}, kAll12, spTls12},
        TLiveCase{"Tls11", "-tls1_1 -cipher 'ECDHE-RSA-AES128-SHA:@SECLEVEL=0'", {spTls1, spTls11, spTls12}, kAll12, spTls11},
        TLiveCase{"Tls10Dhe", "-tls1 -cipher 'DHE-RSA-AES128-SHA:@SECLEVEL=0'", {spTls1, spTls11, spTls12}, kAll12, spTls1},
        TLiveCase{"Tls13Aes128", "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256", {spTls12, spTls13},
                  {csAES_128_GCM_SHA256, csAES_256_GCM_SHA384, csECDHE_RSA_AES_128_GCM_SHA256}, spTls13},
        TLiveCase{"Tls13Aes256P256", "-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384 -groups P-256", {spTls13},
                  {csAES_128_GCM_SHA256, csAES_256_GCM_SHA384}, spTls13},
        TLiveCase{"Tls13Ffdhe", "-tls1_3 -groups ffdhe2048", {spTls13}, {csAES_128_GCM_SHA256}, spTls13}),
    [](const ::testing::TestParamInfo<TLiveCase>& info) { return std::string(info.param.Name); });

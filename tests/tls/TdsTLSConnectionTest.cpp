// The connection's checks before the handshake and how transport failures
// reach the caller.
#include <gtest/gtest.h>

#include "TlsPeerUtil.h"
#include "TlsTestUtil.h"
#include "../PeerTestUtil.h"

using namespace tlstest;
using sectest::RaisesQsError;

// Each row breaks one precondition of Connect and names the error it must raise. OnSend is
// attached in every row and counts its calls, so a zero count shows that the refusal came before
// the hello.
TEST(TQsTLSConnection, SetupIsCheckedBeforeAnyByteIsSent) {
  struct TCase {
    bool Receive;
    TQsSSLProtocols Protocols;
    std::vector<TQsCipherSuite> Suites;
    TQsErrorCode Error;
  } cases[] = {
      {false, {spTls12}, {csRSA_AES_128_GCM_SHA256}, seInvalidInputArgs},
      {true, {}, {csRSA_AES_128_GCM_SHA256}, seNormalConnectionIsNotSupported},
      {true, {spTls12}, {}, seInvalidCipherAlgorithm},
      {true, {spTls13}, {csRSA_AES_128_CBC_SHA}, seInvalidCipherAlgorithm},  // no suite of the versions
  };
  for (const TCase& c : cases) {
    // The row with no protocols still builds its setup with TLS 1.2, and the next line then puts
    // the empty set into the options. Connect therefore meets the empty set itself.
    TClientSetup setup(c.Protocols.Empty() ? TQsSSLProtocols{spTls12} : c.Protocols, c.Suites);
    setup.Options.Protocols = c.Protocols;
    TQsTLSConnection connection(&setup.Options);
    int sent = 0;
    connection.OnSend = [&](const uint8_t*, int32_t) { ++sent; };
    // The first row leaves OnReceive unset, which is the fault it tests. In the others a stub that
    // returns nothing is enough, because no row gets as far as reading.
    if (c.Receive) connection.OnReceive = [](TBytes&, int32_t, int32_t) { return 0; };
    EXPECT_TRUE(RaisesQsError([&] { connection.Connect(); }, c.Error));
    EXPECT_EQ(sent, 0);
  }
}

TEST(TQsTLSConnection, TransportFailuresReachTheCaller) {
  TClientSetup setup({spTls12}, {csECDHE_RSA_AES_128_GCM_SHA256});
  {
    // A send that fails is not a write that succeeded.
    TQsTLSConnection connection(&setup.Options);
    // The callback throws a plain Exception, but the handler below accepts only EQsError. The
    // connection has to convert the failure and keep its message, or the test fails.
    connection.OnSend = [](const uint8_t*, int32_t) { throw Exception(u"link down"); };
    connection.OnReceive = [](TBytes&, int32_t, int32_t) { return 0; };
    try {
      connection.Connect();
      ADD_FAILURE() << "no exception";
    } catch (const EQsError& e) {
      EXPECT_EQ(e.Message(), u"link down");
    }
    uint8_t b[1];
    // The failed Connect leaves the connection closed, so a later write raises instead of
    // appearing to succeed.
    EXPECT_TRUE(RaisesQsError([&] { connection.WriteApplicationData(b, 0, 1); }, seConnectionClosed));
  }
  {
    TQsTLSConnection connection(&setup.Options);
    connection.OnSend = [](const uint8_t*, int32_t) {};
    // Sending works here, but a receive that returns 0 bytes means the peer is gone. Connect must
    // report that and not wait for a server hello.
    connection.OnReceive = [](TBytes&, int32_t, int32_t) { return 0; };
    try {
      connection.Connect();
      ADD_FAILURE() << "no exception";
    } catch (const EQsError& e) {
      EXPECT_EQ(e.ErrorCode(), seSocketNotConnected);
      EXPECT_EQ(e.Message(), u"Socket not connected");
    }
  }
}

// gnutls-serv with the 3DES suites the SQL Server provider offers.
TEST(TQsTLSConnection, TripleDesWithGnuTls) {
  if (!sectest::HaveTool("gnutls-serv")) KVOR_PEER_MISSING();
  static TServerCredentials credentials("gnutls", "rsa:2048", "/CN=localhost");
  // A priority string starting from NONE enables just what it lists, so each server has one
  // version and one key exchange. The client offers three versions but a single suite, and the
  // last row must settle on TLS 1.0.
  struct TCase {
    const char* Priority;
    TQsCipherSuite Suite;
  } cases[] = {
      {"NONE:+VERS-TLS1.2:+3DES-CBC:+SHA1:+RSA:+COMP-NULL:+SIGN-ALL:%COMPAT", csRSA_3DES_168_CBC_SHA},
      {"NONE:+VERS-TLS1.2:+3DES-CBC:+SHA1:+ECDHE-RSA:+COMP-NULL:+SIGN-ALL:+GROUP-ALL:%COMPAT",
       csECDHE_RSA_3DES_168_CBC_SHA},
      {"NONE:+VERS-TLS1.0:+3DES-CBC:+SHA1:+DHE-RSA:+COMP-NULL:+SIGN-ALL:+GROUP-ALL:%COMPAT",
       csDHE_RSA_3DES_168_CBC_SHA},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Priority);
    const int port = FreePort();
    TServerProcess server("gnutls-serv --echo -p " + std::to_string(port) + " --x509certfile " + credentials.Cert +
                          " --x509keyfile " + credentials.Key + " --priority '" + c.Priority + "'");
    TClientSocket socket(port);
    ASSERT_TRUE(socket.Connected());
    TClientSetup setup({spTls1, spTls11, spTls12}, {c.Suite});
    setup.Options.DisableEmptyFragment = false;  // the 1/n-1 split of CBC records
    TPinnedTrust trust(credentials, u"localhost");
    TQsTLSConnection connection(&setup.Options, &trust);
    socket.Bind(connection);
    connection.Connect();
    EXPECT_EQ(connection.SessionInfo().CipherSuite, c.Suite);
    // Where the split applies, these 11 bytes leave as records of 1 and 10 bytes, so the echo may
    // come back in pieces.
    const std::string text = "triple des\n";
    connection.WriteApplicationData(reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<int32_t>(text.size()));
    std::string got;
    uint8_t buffer[64];
    // Reads are gathered until the whole text is back. The limit of 20 turns a run of empty or
    // short reads into a failed comparison instead of an endless loop.
    for (int i = 0; i < 20 && got.size() < text.size(); ++i) {
      const int32_t n = connection.ReadApplicationData(buffer, 0, sizeof buffer);
      got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    }
    EXPECT_EQ(got, text);
  }
}

// Handshakes after the first, against openssl s_server on loopback:
// renegotiation started by either side, a session resumed by its id, and
// client certificates the server verifies (-Verify) against its own CA file.
#include <gtest/gtest.h>

#include <fstream>

#include "TlsPeerUtil.h"
#include "TlsTestUtil.h"
#include "security/TdsBridgeCertificates.h"
#include "../PeerTestUtil.h"

using namespace tlstest;
using sectest::RaisesQsError;

namespace {

// Made on the first call and shared by the tests of this process, so openssl generates the server
// key once. The static lives to process exit, when its destructor removes the folder, along with
// the logs that the tests put in Dir.
const TServerCredentials& ServerCredentials() {
  static TServerCredentials credentials("session", "rsa:2048", "/CN=localhost");
  return credentials;
}

// The result is run by a shell, so args may carry shell quoting, as in 'AES128-SHA:@SECLEVEL=0'.
std::string ServerCommand(int port, const std::string& args) {
  const TServerCredentials& c = ServerCredentials();
  return "openssl s_server -accept " + std::to_string(port) + " -cert " + c.Cert + " -key " + c.Key + " " + args;
}

// A file that does not exist yet reads as an empty string, and each call opens it anew. The
// polling loops below rely on both: they may start before the server has written anything and
// still see text added later.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Protocols is the client's offer and may be wider than what ServerArgs accepts. Name becomes the
// suffix of the gtest name, so it must stay unique and alphanumeric.
struct TRenegotiationCase {
  const char* Name;
  const char* ServerArgs;
  TQsSSLProtocols Protocols;
};

class TQsTLSRenegotiationTest : public ::testing::TestWithParam<TRenegotiationCase> {};

}  // namespace

// The client renegotiates twice; data goes both ways before and after, and
// the server keeps the suite. A full handshake inside the first (no
// resumption) carries an RSA premaster of the renegotiating ClientHello's version.
TEST_P(TQsTLSRenegotiationTest, ClientRenegotiates) {
  if (!sectest::HaveTool("openssl")) KVOR_PEER_MISSING();
  const TRenegotiationCase& c = GetParam();
  const int port = FreePort();
  // s_server declines a renegotiation the client starts unless -client_renegotiation is given;
  // DeclinedByTheServer below leaves it out for that reason.
  TServerProcess server(ServerCommand(port, std::string("-rev -naccept 1 -client_renegotiation ") + c.ServerArgs));
  TClientSocket socket(port);
  ASSERT_TRUE(socket.Connected());
  // Both suites are offered in every case and the server's -cipher picks one, so the suite
  // comparison in the loop checks a negotiated value rather than the only possible one.
  TClientSetup setup(c.Protocols, {csRSA_AES_128_CBC_SHA, csECDHE_RSA_AES_128_GCM_SHA256});
  TPinnedTrust trust(ServerCredentials(), u"localhost");
  // The connection gets pointers to the options and the trust, so both are declared before it and
  // are destroyed after it.
  TQsTLSConnection connection(&setup.Options, &trust);
  socket.Bind(connection);
  connection.Connect();
  const TQsCipherSuite suite = connection.SessionInfo().CipherSuite;
  EXPECT_EQ(EchoReversed(connection, "before"), "erofeb\n");
  // Two rounds, because the second renegotiation must present the verify data of the first one, no
  // longer that of the initial handshake. A client that failed to update it would pass the first
  // round and fail the second.
  for (const char* line : {"first", "second"}) {
    connection.Renegotiate();
    // Renegotiate runs the handshake to its end before it returns, with no read needed from the
    // caller.
    EXPECT_FALSE(connection.Handshake().IsHandshaking());
    EXPECT_EQ(connection.SessionInfo().CipherSuite, suite);
    std::string reversed(line);
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(EchoReversed(connection, line), reversed + "\n");
  }
  connection.Close();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, TQsTLSRenegotiationTest,
    ::testing::Values(
        TRenegotiationCase{"Tls12Resumed", "-tls1_2 -cipher AES128-SHA", {spTls12}},
        TRenegotiationCase{"Tls12Full", "-tls1_2 -cipher AES128-SHA -no_resumption_on_reneg", {spTls12}},
        TRenegotiationCase{"Tls11FullRsaUnderTls12Offer",
                           "-tls1_1 -cipher 'AES128-SHA:@SECLEVEL=0' -no_resumption_on_reneg", {spTls11, spTls12}},
        TRenegotiationCase{"Tls12EcdheFull", "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256 -no_resumption_on_reneg",
                           {spTls12}}),
    [](const ::testing::TestParamInfo<TRenegotiationCase>& info) { return std::string(info.param.Name); });

// s_server's "R" command sends a HelloRequest; the client answers it while it reads.
TEST(TQsTLSRenegotiation, ServerHelloRequestIsAnswered) {
  if (!sectest::HaveTool("openssl")) KVOR_PEER_MISSING();
  const int port = FreePort();
  const std::string log = (ServerCredentials().Dir / "hello-request.txt").string();
  // Without -rev, s_server takes commands and text from its stdin and prints what the client
  // sends. Hence the pipe (true) for the input and the log file for the output.
  TServerProcess server(ServerCommand(port, "-tls1_2 -naccept 1"), log, true);
  TClientSocket socket(port);
  ASSERT_TRUE(socket.Connected());
  TClientSetup setup({spTls12}, {csECDHE_RSA_AES_128_GCM_SHA256});
  TPinnedTrust trust(ServerCredentials(), u"localhost");
  TQsTLSConnection connection(&setup.Options, &trust);
  socket.Bind(connection);
  connection.Connect();
  ASSERT_TRUE(server.Input("R\n"));
  uint8_t buffer[64];
  int reads = 0;
  // The read comes before the test because IsHandshaking is still false until the HelloRequest has
  // been read; a plain while loop would end at once. At most 20 reads are made.
  do connection.ReadApplicationData(buffer, 0, sizeof buffer);
  while (connection.Handshake().IsHandshaking() && ++reads < 20);
  // This also holds when no HelloRequest ever arrived, so it proves a renegotiation only together
  // with the extension check that follows.
  EXPECT_FALSE(connection.Handshake().IsHandshaking());
  // A renegotiation ran to its end (the extension now carries the verify data of the last one).
  EXPECT_TRUE(setup.Client.FindByClass<TQsTLSRenegotiationInfoExtension>()->Renegotiating());
  ASSERT_TRUE(server.Input("after\n"));
  std::string got;
  // The line may arrive in several pieces, and a read may bring no application data, so the pieces
  // are gathered until the newline.
  for (reads = 0; reads < 20 && got.find('\n') == std::string::npos; ++reads) {
    const int32_t n = connection.ReadApplicationData(buffer, 0, sizeof buffer);
    got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "after\n");
  const std::string ping = "ping\n";
  connection.WriteApplicationData(reinterpret_cast<const uint8_t*>(ping.data()), 0, static_cast<int32_t>(ping.size()));
  // The server writes its log in its own time: poll for up to 100 x 20 ms, about 2 seconds.
  for (int i = 0; i < 100 && ReadText(log).find("ping") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(ReadText(log).find("ping"), std::string::npos) << ReadText(log);
}

// A server without RFC 5746 (no renegotiation_info in its ServerHello) gets no renegotiation.
TEST(TQsTLSRenegotiation, RefusedWithoutSecureRenegotiation) {
  if (!sectest::HaveTool("openssl")) KVOR_PEER_MISSING();
  const int port = FreePort();
  TServerProcess server(ServerCommand(port, "-tls1_2 -rev -naccept 1"));
  TClientSocket socket(port);
  ASSERT_TRUE(socket.Connected());
  TClientSetup setup({spTls12}, {csECDHE_RSA_AES_128_GCM_SHA256});
  // Runs from the last entry down, so a deletion does not shift those still to be visited. With
  // the extension gone from the ClientHello, the server sends none back, and an ordinary s_server
  // behaves like one without RFC 5746.
  for (int i = setup.Client.Count() - 1; i >= 0; --i)
    if (setup.Client.Items(i)->GetKind() == ekRenegotiationInfo) setup.Client.Delete(i);
  TPinnedTrust trust(ServerCredentials(), u"localhost");
  TQsTLSConnection connection(&setup.Options, &trust);
  socket.Bind(connection);
  connection.Connect();
  // The code differs from the seRenegotiationDenied of the next test, which tells a refusal by the
  // client itself from one by the server.
  EXPECT_TRUE(RaisesQsError([&] { connection.Renegotiate(); }, seInternalError));
}

// A server that declines (a no_renegotiation warning) ends the attempt instead of leaving it waiting.
TEST(TQsTLSRenegotiation, DeclinedByTheServer) {
  if (!sectest::HaveTool("openssl")) KVOR_PEER_MISSING();
  const int port = FreePort();
  TServerProcess server(ServerCommand(port, "-tls1_2 -rev -naccept 1"));
  TClientSocket socket(port);
  ASSERT_TRUE(socket.Connected());
  TClientSetup setup({spTls12}, {csECDHE_RSA_AES_128_GCM_SHA256});
  TPinnedTrust trust(ServerCredentials(), u"localhost");
  TQsTLSConnection connection(&setup.Options, &trust);
  socket.Bind(connection);
  connection.Connect();
  EXPECT_TRUE(RaisesQsError([&] { connection.Renegotiate(); }, seRenegotiationDenied));
}

// The second connection offers the first one's session id and master secret;
// s_server resumes it (its statistics count a cache hit), so no certificate comes again.
TEST(TQsTLSResumption, SessionIdResumesAndAFreshServerDoesNot) {
  if (!sectest::HaveTool("openssl")) KVOR_PEER_MISSING();
  const int port = FreePort();
  const std::string log = (ServerCredentials().Dir / "resume.txt").string();
  // -no_ticket makes the server keep sessions in its own cache, to be found by id. -naccept 2 lets
  // it end after both rounds, which is when it prints its statistics.
  TServerProcess server(ServerCommand(port, "-tls1_2 -no_ticket -rev -naccept 2"), log);
  // Lives outside the loop to carry the session from one connection to the next. It is empty in
  // round 0, so that round makes a full handshake.
  TQsTLSSessionInfo saved;
  TPinnedTrust trust(ServerCredentials(), u"localhost");
  for (int round = 0; round < 2; ++round) {
    TClientSocket socket(port);
    ASSERT_TRUE(socket.Connected());
    TClientSetup setup({spTls12}, {csECDHE_RSA_AES_128_GCM_SHA256, csRSA_AES_128_CBC_SHA});
    setup.Options.SessionInfo = &saved;
    TQsTLSConnection connection(&setup.Options, &trust);
    socket.Bind(connection);
    connection.Connect();
    // Round 0 must have a certificate (false == false), round 1 must have none (true == true).
    EXPECT_EQ(connection.ServerCertificate() == nullptr, round == 1);
    EXPECT_EQ(EchoReversed(connection, "resume"), "emuser\n");
    // Stops here if the session cannot be offered again, since the next round would then test
    // nothing.
    ASSERT_TRUE(connection.SessionInfo().Resumable());
    // A server that resumes repeats the offered id. The comparison must come before the Assign
    // below, which would make both sides equal.
    if (round == 1) {
      EXPECT_EQ(connection.SessionInfo().SessionId(), saved.SessionId());
    }
    saved.Assign(connection.SessionInfo());
    connection.Close();
  }
  // s_server's statistics, written when it ends after its second connection.
  for (int i = 0; i < 100 && ReadText(log).find("session cache hits") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The leading space matters: without it "11 session cache hits" would match too.
  EXPECT_NE(ReadText(log).find(" 1 session cache hits"), std::string::npos) << ReadText(log);

  // A server that does not know the session answers with a full handshake.
  const int other = FreePort();
  // A new process starts with an empty session cache, so the id in saved, valid for the first
  // server, means nothing to it.
  TServerProcess fresh(ServerCommand(other, "-tls1_2 -no_ticket -rev -naccept 1"));
  TClientSocket socket(other);
  ASSERT_TRUE(socket.Connected());
  TClientSetup setup({spTls12}, {csECDHE_RSA_AES_128_GCM_SHA256});
  setup.Options.SessionInfo = &saved;
  TQsTLSConnection connection(&setup.Options, &trust);
  socket.Bind(connection);
  connection.Connect();
  EXPECT_NE(connection.ServerCertificate(), nullptr);
  EXPECT_NE(connection.SessionInfo().SessionId(), saved.SessionId());
  EXPECT_EQ(EchoReversed(connection, "full"), "lluf\n");
}

namespace {

// KeyArgs goes to openssl's -newkey and decides the client's key type; the server's key is RSA in
// every case.
struct TClientCertificateCase {
  const char* Name;
  const char* KeyArgs;
  const char* ServerArgs;
  TQsSSLProtocols Protocols;
  std::vector<TQsCipherSuite> Suites;
};

class TQsTLSClientCertificateTest : public ::testing::TestWithParam<TClientCertificateCase> {};

}  // namespace

// s_server -Verify fails the handshake unless a certificate its CA file holds
// comes with a CertificateVerify made by its key: RSA and the EC curves, each
// signing with the scheme of its own curve under TLS 1.3.
TEST_P(TQsTLSClientCertificateTest, ServerVerifiesTheClient) {
  if (!sectest::HaveTool("openssl")) KVOR_PEER_MISSING();
  const TClientCertificateCase& c = GetParam();
  // The certificate is self-signed, so the same file later serves as the server's CA file.
  TServerCredentials client(std::string("client-") + c.Name, c.KeyArgs, "/CN=client");
  TQsCertificate certificate;
  certificate.ImportFrom(Utf8ToString(client.Cert));
  // The certificate file holds only the public key; the private key for the CertificateVerify is
  // added from its own file. The password is empty because the key is written unencrypted.
  certificate.Key()->ImportFrom(Utf8ToString(client.Key), u"");
  for (bool offer : {true, false}) {
    const int port = FreePort();
    // -Verify demands a certificate, and -verify_return_error turns a failed verification into a
    // failed handshake instead of a message in the output.
    TServerProcess server(ServerCommand(port, std::string("-rev -naccept 1 -verify_return_error -Verify 1 -verifyCAfile ") +
                                                  client.Cert + " " + c.ServerArgs));
    TClientSocket socket(port);
    ASSERT_TRUE(socket.Connected());
    TClientSetup setup(c.Protocols, c.Suites);
    int requests = 0;
    // The callback lends a pointer to the local certificate, which outlives both connections. When
    // nothing is offered, chosen stays as it came in.
    setup.Options.OnCertificateRequest = [&](const void*, TQsCertificate*& chosen) {
      ++requests;
      if (offer) chosen = &certificate;
    };
    TPinnedTrust trust(ServerCredentials(), u"localhost");
    TQsTLSConnection connection(&setup.Options, &trust);
    socket.Bind(connection);
    if (offer) {
      connection.Connect();
      EXPECT_EQ(EchoReversed(connection, "client"), "tneilc\n");
    } else {
      // Without a certificate the server ends the handshake with an alert.
      EXPECT_TRUE(RaisesQsError([&] {
        // Under TLS 1.3 the client finishes before the server has judged its certificate, so
        // Connect may succeed and the alert arrive with the first read. Both calls are therefore
        // inside the check.
        connection.Connect();
        EchoReversed(connection, "client");
      }, seFailureAlert));
    }
    // Counted in both runs: the failing one must also have been asked, or its alert would have
    // another cause.
    EXPECT_EQ(requests, 1);
  }
}

// The RSA in the ECDHE_RSA suites names the server's key, so Tls12EcP256 can use one with an EC
// client key.
INSTANTIATE_TEST_SUITE_P(
    Keys, TQsTLSClientCertificateTest,
    ::testing::Values(
        TClientCertificateCase{"Tls12Rsa", "rsa:2048", "-tls1_2", {spTls12}, {csECDHE_RSA_AES_128_GCM_SHA256}},
        TClientCertificateCase{"Tls12RsaKeyExchange", "rsa:2048", "-tls1_2 -cipher AES128-SHA", {spTls12},
                               {csRSA_AES_128_CBC_SHA}},
        TClientCertificateCase{"Tls11Rsa", "rsa:2048", "-tls1_1 -cipher 'ECDHE-RSA-AES128-SHA:@SECLEVEL=0'",
                               {spTls11}, {csECDHE_RSA_AES_128_CBC_SHA}},
        TClientCertificateCase{"Tls12EcP256", "ec -pkeyopt ec_paramgen_curve:P-256", "-tls1_2", {spTls12},
                               {csECDHE_RSA_AES_128_GCM_SHA256}},
        TClientCertificateCase{"Tls13Rsa", "rsa:2048", "-tls1_3", {spTls13}, {csAES_128_GCM_SHA256}},
        TClientCertificateCase{"Tls13EcP256", "ec -pkeyopt ec_paramgen_curve:P-256", "-tls1_3", {spTls13},
                               {csAES_128_GCM_SHA256}},
        TClientCertificateCase{"Tls13EcP384", "ec -pkeyopt ec_paramgen_curve:P-384", "-tls1_3", {spTls13},
                               {csAES_128_GCM_SHA256}},
        TClientCertificateCase{"Tls13EcP521", "ec -pkeyopt ec_paramgen_curve:P-521", "-tls1_3", {spTls13},
                               {csAES_128_GCM_SHA256}}),
    [](const ::testing::TestParamInfo<TClientCertificateCase>& info) { return std::string(info.param.Name); });

// TLS 1.3 post-handshake authentication: s_server's "c" command asks after the
// handshake; the client answers with its certificate, CertificateVerify and
// Finished, and s_server verifies the certificate against its CA file.
TEST(TQsTLSPostHandshakeAuth, AnswersALateCertificateRequest) {
  if (!sectest::HaveTool("openssl")) GTEST_SKIP();
  TServerCredentials client("client-posthandshake", "ec -pkeyopt ec_paramgen_curve:P-256", "/CN=late client");
  TQsCertificate certificate;
  certificate.ImportFrom(Utf8ToString(client.Cert));
  certificate.Key()->ImportFrom(Utf8ToString(client.Key), u"");
  const int port = FreePort();
  const std::string output = (client.Dir / "server.txt").string();
  // There is no -Verify here, so the handshake itself asks for no certificate and requests is
  // still 0 after Connect.
  TServerProcess server(ServerCommand(port, "-tls1_3 -naccept 1 -verify_return_error -verifyCAfile " + client.Cert),
                        output, true);
  TClientSocket socket(port);
  ASSERT_TRUE(socket.Connected());
  TClientSetup setup({spTls13}, {csAES_128_GCM_SHA256});
  // A TLS 1.3 server may ask after the handshake only if the ClientHello carried this extension,
  // and TClientSetup does not add it.
  setup.Client.Add(std::make_unique<TQsTLSPostHandshakeAuthExtension>());
  int requests = 0;
  setup.Options.OnCertificateRequest = [&](const void*, TQsCertificate*& chosen) {
    ++requests;
    chosen = &certificate;
  };
  TPinnedTrust trust(ServerCredentials(), u"localhost");
  TQsTLSConnection connection(&setup.Options, &trust);
  socket.Bind(connection);
  connection.Connect();
  EXPECT_EQ(requests, 0);
  ASSERT_TRUE(server.Input("c\n"));
  uint8_t buffer[256];
  // The request is handled inside a read. Other messages, such as session tickets, may come first,
  // so up to 10 reads are allowed.
  for (int reads = 0; reads < 10 && requests == 0; ++reads) connection.ReadApplicationData(buffer, 0, sizeof buffer);
  EXPECT_EQ(requests, 1);
  // Sent after the certificate answer, so once this line shows in the output the server has
  // already processed that answer, and the two checks on the text below are not premature.
  const std::string line = "after the request\n";
  connection.WriteApplicationData(reinterpret_cast<const uint8_t*>(line.data()), 0, static_cast<int32_t>(line.size()));
  std::string text;
  for (int i = 0; i < 100 && text.find("after the request") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = ReadText(output);
  }
  EXPECT_NE(text.find("after the request"), std::string::npos) << text;
  // "late client" is the subject's common name, which s_server prints with the certificate it
  // received.
  EXPECT_NE(text.find("late client"), std::string::npos) << text;
  EXPECT_EQ(text.find("error"), std::string::npos) << text;
  connection.Close();
}

// The interop matrix: the TLS client against openssl s_server and gnutls-serv
// on loopback, TLS 1.0 to 1.3, RSA, ECDSA P-256 and P-384 and Ed25519
// certificates, every key exchange, GCM and CBC, with a megabyte of text each
// way checked byte for byte (s_server -rev reverses lines, gnutls-serv echoes).
#include <gtest/gtest.h>

#include <random>

#include "TlsPeerUtil.h"
#include "TlsTestUtil.h"

using namespace tlstest;

namespace {

// Credentials() turns each value into a certificate and key pair. Its switch sends a value without
// its own case to the Ed25519 pair, so a new kind added here needs a case there too.
enum TKey { kRSA, kP256, kP384, kEd25519 };

// All four pairs are function-local statics, so the first call builds them all, whatever key it
// asks for. Later cases reuse them, and the returned reference stays valid until the program
// exits.
const TServerCredentials& Credentials(TKey key) {
  static TServerCredentials rsa("matrix-rsa", "rsa:2048", "/CN=localhost");
  static TServerCredentials p256("matrix-p256", "ec -pkeyopt ec_paramgen_curve:P-256", "/CN=localhost");
  static TServerCredentials p384("matrix-p384", "ec -pkeyopt ec_paramgen_curve:P-384", "/CN=localhost");
  static TServerCredentials ed25519("matrix-ed25519", "ed25519", "/CN=localhost");
  switch (key) {
    case kRSA: return rsa;
    case kP256: return p256;
    case kP384: return p384;
    default: return ed25519;
  }
}

// With this set the client offers TLS 1.0 to 1.3 at once, so a case against a 1.2-only server also
// tests that the client settles for the lower version.
const TQsSSLProtocols kEvery = {spTls1, spTls11, spTls12, spTls13};

// Every case offers this whole list, and the server's options narrow the choice to one suite. A
// suite named as a case's Suite must therefore be in here, or the handshake could not end with it.
const std::vector<TQsCipherSuite> kSuites = {
    csAES_128_GCM_SHA256, csAES_256_GCM_SHA384, csECDHE_ECDSA_AES_128_GCM_SHA256, csECDHE_ECDSA_AES_256_GCM_SHA384,
    csECDHE_ECDSA_AES_128_CBC_SHA, csECDHE_ECDSA_AES_256_CBC_SHA, csECDHE_ECDSA_AES_256_CBC_SHA384,
    csECDHE_RSA_AES_128_GCM_SHA256, csECDHE_RSA_AES_256_GCM_SHA384, csECDHE_RSA_AES_128_CBC_SHA,
    csECDHE_RSA_AES_256_CBC_SHA, csECDHE_RSA_AES_128_CBC_SHA256, csDHE_RSA_AES_128_GCM_SHA256,
    csDHE_RSA_AES_256_CBC_SHA256, csDHE_RSA_AES_128_CBC_SHA, csRSA_AES_256_GCM_SHA384, csRSA_AES_128_CBC_SHA};

// Cases fill this by position, so the order of the fields must match the initializers in the table
// below.
struct TMatrixCase {
  const char* Name;
  // Picks the tool looked for, the command line and the exchange function, which must agree
  // because the two servers answer differently.
  bool GnuTls;
  TKey Key;
  const char* ServerArgs;  // s_server options or gnutls-serv's priority string
  // What the client offers; ServerArgs limits the server's side on its own.
  TQsSSLProtocols Protocols;
  TQsSSLProtocol Expected;
  TQsCipherSuite Suite;
};

class TQsTLSInteropMatrix : public ::testing::TestWithParam<TMatrixCase> {};

constexpr size_t kMegabyte = 1 << 20;

// Lines of printable bytes for s_server -rev (it turns each line around).
void ExchangeReversedLines(TQsTLSConnection& c, std::mt19937& random) {
  // With the newline a line takes 8192 bytes, so a megabyte is 1048576 / 8192 = 128 round trips.
  constexpr size_t kLine = 8191;
  std::string line(kLine, ' ');
  for (size_t sent = 0; sent < kMegabyte; sent += kLine + 1) {
    // The values run from '!' (33) to '~' (126), so no random byte is a newline that would cut the
    // line in two.
    for (char& ch : line) ch = static_cast<char>('!' + random() % 94);
    const std::string back = EchoReversed(c, line);
    // The reply is the reversed line and one byte more for its newline. The size has to be checked
    // first, since the comparison below reads kLine bytes from back without knowing where it ends.
    ASSERT_EQ(back.size(), kLine + 1);
    ASSERT_TRUE(std::equal(line.rbegin(), line.rend(), back.begin()));
  }
}

// Chunks for gnutls-serv --echo, each read back whole before the next (it echoes
// text: printable bytes, a newline at the end).
void ExchangeEchoedChunks(TQsTLSConnection& c, std::mt19937& random) {
  // 1048576 / 4096 makes 256 chunks, each one written and echoed before the next is sent.
  constexpr size_t kChunk = 4096;
  TBytes chunk(kChunk), back(kChunk);
  for (size_t sent = 0; sent < kMegabyte; sent += kChunk) {
    for (uint8_t& b : chunk) b = static_cast<uint8_t>('!' + random() % 94);
    // Replaces the last random byte, so the chunk stays 4096 bytes long and ends its line.
    chunk.back() = '\n';
    c.WriteApplicationData(chunk.data(), 0, static_cast<int32_t>(kChunk));
    size_t got = 0;
    // A read may bring only part of the echo, so each one continues at offset got and asks for no
    // more than the rest. The cap of 200 reads ends the loop if reads keep returning nothing; the
    // size check then fails.
    for (int reads = 0; reads < 200 && got < kChunk; ++reads)
      got += static_cast<size_t>(
          c.ReadApplicationData(back.data(), static_cast<int32_t>(got), static_cast<int32_t>(kChunk - got)));
    ASSERT_EQ(got, kChunk);
    ASSERT_EQ(back, chunk);
  }
}

}  // namespace

TEST_P(TQsTLSInteropMatrix, MegabyteEachWay) {
  const TMatrixCase& c = GetParam();
  // Skips before any credentials, port or process is made, so a machine without the tool reports
  // the case as skipped, not failed.
  if (!sectest::HaveTool(c.GnuTls ? "gnutls-serv" : "openssl")) GTEST_SKIP();
  const TServerCredentials& credentials = Credentials(c.Key);
  const int port = FreePort();
  // The gnutls priority is quoted as a single argument, while the openssl string is appended bare
  // because it may hold several options and brings its own quotes where needed. With -naccept 1
  // s_server ends after one connection.
  const std::string command =
      c.GnuTls ? "gnutls-serv --echo -p " + std::to_string(port) + " --x509certfile " + credentials.Cert +
                     " --x509keyfile " + credentials.Key + " --priority '" + c.ServerArgs + "'"
               : "openssl s_server -accept " + std::to_string(port) + " -cert " + credentials.Cert + " -key " +
                     credentials.Key + " -rev -naccept 1 " + c.ServerArgs;
  // Locals are destroyed in reverse order, so the server declared here outlives the socket and the
  // connection.
  TServerProcess server(command);
  TClientSocket socket(port);
  ASSERT_TRUE(socket.Connected());
  // The options and the trust object are passed to the connection by address, so both are declared
  // before it and outlive it.
  TClientSetup setup(c.Protocols, kSuites);
  TPinnedTrust trust(credentials, u"localhost");
  TQsTLSConnection connection(&setup.Options, &trust);
  // The connection needs its transport before Connect can exchange handshake messages.
  socket.Bind(connection);
  connection.Connect();
  // A wrong version or suite is recorded without stopping the test, so the transfer still runs.
  EXPECT_EQ(connection.SessionInfo().Protocol, c.Expected);
  EXPECT_EQ(connection.SessionInfo().CipherSuite, c.Suite);
  // An ASSERT that fails inside an exchange function returns only from that function, so Close
  // below still runs.
  std::mt19937 random(static_cast<unsigned>(port));
  if (c.GnuTls)
    ExchangeEchoedChunks(connection, random);
  else
    ExchangeReversedLines(connection, random);
  connection.Close();
}

// The lambda makes Name the end of the test's name, as in
// Peers/TQsTLSInteropMatrix.MegabyteEachWay/OpenSslTls13Rsa. Names must be unique and hold only
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Peers, TQsTLSInteropMatrix,
    ::testing::Values(
        // openssl: TLS 1.3 with every certificate kind, a client of every version.
        TMatrixCase{"OpenSslTls13Rsa", false, kRSA, "-tls1_3", kEvery, spTls13, csAES_128_GCM_SHA256},
        TMatrixCase{"OpenSslTls13P256", false, kP256, "-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384", kEvery,
                    spTls13, csAES_256_GCM_SHA384},
        TMatrixCase{"OpenSslTls13P384", false, kP384, "-tls1_3", kEvery, spTls13, csAES_128_GCM_SHA256},
        TMatrixCase{"OpenSslTls13Ed25519", false, kEd25519, "-tls1_3", kEvery, spTls13, csAES_128_GCM_SHA256},
        TMatrixCase{"OpenSslTls13Only", false, kRSA, "-tls1_3", {spTls13}, spTls13, csAES_128_GCM_SHA256},
        // openssl: 1.2-only servers, each key exchange and both cipher families.
        TMatrixCase{"OpenSslTls12EcdheRsaGcm", false, kRSA, "-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", kEvery,
                    spTls12, csECDHE_RSA_AES_256_GCM_SHA384},
        TMatrixCase{"OpenSslTls12EcdheRsaCbc", false, kRSA, "-tls1_2 -cipher ECDHE-RSA-AES128-SHA256", kEvery,
                    spTls12, csECDHE_RSA_AES_128_CBC_SHA256},
        TMatrixCase{"OpenSslTls12EcdsaP256Gcm", false, kP256, "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256",
                    kEvery, spTls12, csECDHE_ECDSA_AES_128_GCM_SHA256},
        TMatrixCase{"OpenSslTls12EcdsaP384Cbc", false, kP384, "-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384", kEvery,
                    spTls12, csECDHE_ECDSA_AES_256_CBC_SHA384},
        TMatrixCase{"OpenSslTls12DheRsaCbc", false, kRSA, "-tls1_2 -cipher DHE-RSA-AES256-SHA256", kEvery, spTls12,
                    csDHE_RSA_AES_256_CBC_SHA256},
        TMatrixCase{"OpenSslTls12DheRsaGcm", false, kRSA, "-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", {spTls12},
                    spTls12, csDHE_RSA_AES_128_GCM_SHA256},
        TMatrixCase{"OpenSslTls12RsaGcm", false, kRSA, "-tls1_2 -cipher AES256-GCM-SHA384", kEvery, spTls12,
                    csRSA_AES_256_GCM_SHA384},
        TMatrixCase{"OpenSslTls12RsaCbc", false, kRSA, "-tls1_2 -cipher AES128-SHA", {spTls12}, spTls12,
                    csRSA_AES_128_CBC_SHA},
        // openssl 3 keeps TLS 1.0 and 1.1 behind security level 0.
        TMatrixCase{"OpenSslTls11EcdheRsaCbc", false, kRSA, "-tls1_1 -cipher 'ECDHE-RSA-AES256-SHA:@SECLEVEL=0'",
                    kEvery, spTls11, csECDHE_RSA_AES_256_CBC_SHA},
        TMatrixCase{"OpenSslTls10EcdsaCbc", false, kP256, "-tls1 -cipher 'ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0'",
                    kEvery, spTls1, csECDHE_ECDSA_AES_128_CBC_SHA},
        TMatrixCase{"OpenSslTls10DheCbc", false, kRSA, "-tls1 -cipher 'DHE-RSA-AES128-SHA:@SECLEVEL=0'",
                    {spTls1}, spTls1, csDHE_RSA_AES_128_CBC_SHA},
        // gnutls-serv.
        TMatrixCase{"GnuTlsTls13Rsa", true, kRSA, "NORMAL:-VERS-ALL:+VERS-TLS1.3", kEvery, spTls13,
                    csAES_128_GCM_SHA256},
        TMatrixCase{"GnuTlsTls13Ed25519", true, kEd25519, "NORMAL:-VERS-ALL:+VERS-TLS1.3", kEvery, spTls13,
                    csAES_128_GCM_SHA256},
        TMatrixCase{"GnuTlsTls13P384", true, kP384, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM", kEvery,
                    spTls13, csAES_256_GCM_SHA384},
        TMatrixCase{"GnuTlsTls12EcdsaP256Gcm", true, kP256,
                    "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM", kEvery, spTls12,
                    csECDHE_ECDSA_AES_128_GCM_SHA256},
        TMatrixCase{"GnuTlsTls12EcdheRsaCbc", true, kRSA,
                    "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-CBC:-MAC-ALL:+SHA1:-KX-ALL:+ECDHE-RSA", kEvery,
                    spTls12, csECDHE_RSA_AES_128_CBC_SHA},
        TMatrixCase{"GnuTlsTls12DheRsaGcm", true, kRSA,
                    "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM:-KX-ALL:+DHE-RSA", kEvery, spTls12,
                    csDHE_RSA_AES_128_GCM_SHA256},
        TMatrixCase{"GnuTlsTls12RsaGcm", true, kRSA,
                    "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-GCM:-KX-ALL:+RSA", kEvery, spTls12,
                    csRSA_AES_256_GCM_SHA384}),
    [](const ::testing::TestParamInfo<TMatrixCase>& info) { return std::string(info.param.Name); });

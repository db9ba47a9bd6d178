// The TLS client against openssl s_server and gnutls-serv on loopback: every
// version, key exchange and cipher family of the suite table, with the
// server's -rev echo carrying application data both ways.
#include <gtest/gtest.h>

#include "TlsPeerUtil.h"
#include "TlsTestUtil.h"
#include "../PeerTestUtil.h"

using namespace tlstest;
using sectest::RaisesQsError;

namespace {

// The function-local static is built on the first call and returned by reference afterwards, so
// the parameterised cases and the capture test share one certificate and one working directory.
const TServerCredentials& RSACredentials() {
  static TServerCredentials credentials("rsa", "rsa:2048", "/CN=localhost");
  return credentials;
}

// One row narrows the server through ServerArgs, widens or narrows the client's offer through
// Protocols and Suites, and names the version that must come out. Name becomes the suffix of the
// generated test name, so it has to be unique and made of letters and digits.
struct TLiveCase {
  const char* Name;
  const char* ServerArgs;
  TQsSSLProtocols Protocols;
  std::vector<TQsCipherSuite> Suites;
  TQsSSLProtocol Expected;
};

// The client offers all of these in the plain TLS 1.2 rows and the server's -cipher option leaves
// one usable. A completed handshake is therefore what shows that the row's suite works, since the
// test compares the protocol and not the suite.
const std::vector<TQsCipherSuite> kAll12 = {
    csECDHE_RSA_AES_128_GCM_SHA256, csECDHE_RSA_AES_256_GCM_SHA384, csECDHE_RSA_AES_128_CBC_SHA,
    csDHE_RSA_AES_128_GCM_SHA256, csDHE_RSA_AES_128_CBC_SHA, csRSA_AES_128_GCM_SHA256, csRSA_AES_128_CBC_SHA};

class TQsTLSLiveTest : public ::testing::TestWithParam<TLiveCase> {};

}  // namespace

TEST_P(TQsTLSLiveTest, HandshakeAndEchoWithOpenSsl) {
  if (!sectest::HaveTool("openssl")) KVOR_PEER_MISSING();
  const TLiveCase& c = GetParam();
  const TServerCredentials& credentials = RSACredentials();
  const int port = FreePort();
  // -naccept 1 ends the server after one connection, so each case needs its own process and port.
  // The row's own arguments go last.
  TServerProcess server("openssl s_server -accept " + std::to_string(port) + " -cert " + credentials.Cert + " -key " +
                        credentials.Key + " -rev -naccept 1 " + c.ServerArgs);
  TClientSocket socket(port);
  ASSERT_TRUE(socket.Connected());
  // The connection receives the addresses of setup.Options and trust. Both are declared before it
  // so that, destroyed in reverse order, they outlive it.
  TClientSetup setup(c.Protocols, c.Suites);
  TPinnedTrust trust(credentials, u"localhost");
  TQsTLSConnection connection(&setup.Options, &trust);
  // The transport has to be attached before Connect, which sends and reads the whole handshake
  // through it.
  socket.Bind(connection);
  connection.Connect();
  EXPECT_EQ(connection.SessionInfo().Protocol, c.Expected);
  // The server reverses the text of a line but leaves the newline at its end, hence a newline in
  // the expected reply that the argument does not show.
  EXPECT_EQ(EchoReversed(connection, "hello world"), "dlrow olleh\n");
  if (c.Expected == spTls13) {
    // Both directions move to new keys; the server answers the request with its own update.
    connection.UpdateKeys();
    EXPECT_EQ(EchoReversed(connection, "after update"), "etadpu retfa\n");
  }
  // s_server -rev reverses lines of up to 10 KB.
  std::string big(10000, 'x');
  // The single 'a' marks the start of the line. After reversal it must be the last character
  // before the newline: 10000 bytes go out, 10001 come back, and index 9999 holds the 'a'.
  big[0] = 'a';
  const std::string back = EchoReversed(connection, big);
  // The size is compared first, so a short or empty reply fails there and the index back.size() -
  // 2 is not evaluated with a wrapped value.
  EXPECT_TRUE(back.size() == big.size() + 1 && back[back.size() - 2] == 'a') << back.size();
  connection.Close();
}

// Each server accepts less than the client offers, so the result shows the negotiation: in Tls11
// the client offers 1.0 to 1.2 and must settle on 1.1, not on its own highest. SECLEVEL=0 is
// needed because OpenSSL's higher levels refuse these old versions. With -stateless the server
// first answers with a retry request carrying a cookie, so the client has to send a second hello
// that returns it.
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
        // A client of 1.2 and 1.3 offers both in supported_versions: a 1.2-only server takes 1.2.
        TLiveCase{"Tls12OnlyServerWith13Client", "-tls1_2", {spTls12, spTls13},
                  {csAES_128_GCM_SHA256, csECDHE_RSA_AES_128_GCM_SHA256}, spTls12},
        TLiveCase{"Tls11OnlyServerWith13Client", "-tls1_1 -cipher 'DEFAULT:@SECLEVEL=0'", {spTls1, spTls11, spTls12, spTls13},
                  {csAES_128_GCM_SHA256, csECDHE_RSA_AES_128_CBC_SHA}, spTls11},
        TLiveCase{"Tls13Aes128", "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256", {spTls12, spTls13},
                  {csAES_128_GCM_SHA256, csAES_256_GCM_SHA384, csECDHE_RSA_AES_128_GCM_SHA256}, spTls13},
        TLiveCase{"Tls13Aes256P256", "-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384 -groups P-256", {spTls13},
                  {csAES_128_GCM_SHA256, csAES_256_GCM_SHA384}, spTls13},
        TLiveCase{"Tls13StatelessCookie", "-tls1_3 -stateless", {spTls13}, {csAES_128_GCM_SHA256}, spTls13},
        TLiveCase{"Tls13Ffdhe", "-tls1_3 -groups ffdhe2048", {spTls13}, {csAES_128_GCM_SHA256}, spTls13}),
    [](const ::testing::TestParamInfo<TLiveCase>& info) { return std::string(info.param.Name); });

namespace {

// The bytes both ways as a pcap (client 127.0.0.1:50000 to the server on 443).
std::string WriteCapture(const TClientSocket& socket, const std::filesystem::path& dir) {
  std::string text;
  // Writes one packet in the text form text2pcap reads: a direction line, then rows of a hex
  // offset and up to 16 bytes. Offsets restart at zero for each packet, which is what separates
  // packets. A packet of 20 bytes gives row 000000 with 16 bytes and row 000010 with 4.
  auto dump = [&](const TBytes& bytes, const char* direction) {
    text += direction;
    text += "\n";
    for (size_t i = 0; i < bytes.size(); i += 16) {
      char offset[32];
      snprintf(offset, sizeof offset, "%06zx", i);
      text += offset;
      for (size_t j = i; j < std::min(bytes.size(), i + 16); ++j) text += " " + ToHex(TBytes{bytes[j]});
      text += "\n";
    }
  };
  // Consecutive chunks of one side form one segment, in wire order.
  TBytes segment;
  bool client = true;
  // The loop runs one step past the last chunk so that the final segment is flushed too. The end
  // test stands first in the condition, and the break comes before Flow[i] is read again, so the
  // extra step does not index past the end.
  for (size_t i = 0; i <= socket.Flow.size(); ++i) {
    if (i == socket.Flow.size() || socket.Flow[i].first != client) {
      // A long segment is cut into packets of at most 1400 bytes: 3000 bytes give 1400, 1400 and
      // 200. An empty segment, as when the server's bytes come first, writes nothing.
      for (size_t at = 0; at < segment.size(); at += 1400)
        dump(TBytes(segment.begin() + static_cast<ptrdiff_t>(at),
                    segment.begin() + static_cast<ptrdiff_t>(std::min(segment.size(), at + 1400))),
             client ? "O" : "I");
      segment.clear();
      if (i == socket.Flow.size()) break;
      client = socket.Flow[i].first;
    }
    segment.insert(segment.end(), socket.Flow[i].second.begin(), socket.Flow[i].second.end());
  }
  // The names are fixed, so a second call with the same directory overwrites the first capture.
  // The caller must finish with one pcap before making the next.
  const std::string txt = (dir / "capture.txt").string(), pcap = (dir / "capture.pcap").string();
  sectest::WriteFile(txt, TBytes(text.begin(), text.end()));
  // The ports are given as seen from the server, and -D swaps them for packets marked O. Port 443
  // stands in for the random listening port so that tshark dissects the stream as TLS.
  sectest::Run("text2pcap -D -T 443,50000 -4 127.0.0.2,127.0.0.1 " + txt + " " + pcap + " 2>/dev/null");
  return pcap;
}

}  // namespace

// tshark decrypts every record of both directions with the client's key log.
TEST(TQsTLSConnectionCapture, KeyLogDecryptsEveryRecord) {
  if (!sectest::HaveTool("tshark") || !sectest::HaveTool("text2pcap")) KVOR_PEER_MISSING() << "no tshark";
  const TServerCredentials& credentials = RSACredentials();
  // The trailing 20s are the Finished messages, which travel encrypted, so they appear in Types
  // only when the key log fits. In the TLS 1.3 row everything after 1,2 is encrypted.
  struct TCase {
    const char* Args;
    TQsSSLProtocols Protocols;
    std::vector<TQsCipherSuite> Suites;
    const char* Types;  // handshake types tshark must see, in order
  } cases[] = {
      {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", {spTls12}, kAll12, "1,2,11,12,14,16,20,20"},
      {"-tls1_2 -cipher DHE-RSA-AES128-SHA", {spTls12}, kAll12, "1,2,11,12,14,16,20,20"},
      {"-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384", {spTls13}, {csAES_256_GCM_SHA384}, "1,2,8,11,15,20,20,4,4"},  // the two tickets after the handshake
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args);
    const int port = FreePort();
    // -no_ticket keeps a type 4 message out of the TLS 1.2 lists. A TLS 1.3 server still sends its
    // two, as the last row expects.
    TServerProcess server("openssl s_server -accept " + std::to_string(port) + " -cert " + credentials.Cert +
                          " -key " + credentials.Key + " -rev -naccept 1 -no_ticket " + c.Args);
    TClientSocket socket(port);
    ASSERT_TRUE(socket.Connected());
    TClientSetup setup(c.Protocols, c.Suites);
    TPinnedTrust trust(credentials, u"localhost");
    TQsTLSConnection connection(&setup.Options, &trust);
    std::string keyLog;
    // Set before Connect because the handshake secrets are reported while it runs. The lines
    // arrive without a line end, which the key log file needs.
    connection.OnKeyLog = [&](const std::string& line) { keyLog += line + "\n"; };
    socket.Bind(connection);
    connection.Connect();
    EXPECT_EQ(EchoReversed(connection, "secret payload"), "daolyap terces\n");
    const std::filesystem::path keys = credentials.Dir / "keylog.txt";
    sectest::WriteFile(keys, TBytes(keyLog.begin(), keyLog.end()));
    const std::string pcap = WriteCapture(socket, credentials.Dir);
    // occurrence=a prints every handshake message of a packet rather than one, joined by commas,
    // and desegmenting joins records that were split over several packets.
    const std::string fields = "tshark -r " + pcap + " -o tls.keylog_file:" + keys.string() +
                               " -o tls.desegment_ssl_records:TRUE -T fields -E occurrence=a -E aggregator=,";
    // Packets without a handshake message print blank lines. Turning line ends into commas and
    // squeezing repeats makes one list of it: "1", "2,11", "", "20" becomes "1,2,11,20,", and the
    // stray commas at the ends are trimmed below.
    std::string types = sectest::Run(fields + " -e tls.handshake.type 2>/dev/null | tr '\\n' ',' | tr -s ','");
    while (!types.empty() && (types.back() == ',' || types.back() == '\n')) types.pop_back();
    if (!types.empty() && types.front() == ',') types.erase(0, 1);
    EXPECT_EQ(types, c.Types);
    // The application data reads back in the clear, both ways, and no record stays sealed.
    const std::string open = "tshark -r " + pcap + " -o tls.keylog_file:" + keys.string();
    // The text column of the hex dump shows the newline as a dot. Fourteen letters and the newline
    // make 15 bytes, which fit one 16-byte row, so the search text is not broken across rows.
    const std::string hex = sectest::Run(open + " -x 2>/dev/null");
    EXPECT_NE(hex.find("secret payload."), std::string::npos);
    EXPECT_NE(hex.find("daolyap terces."), std::string::npos);
    // A sealed TLS 1.3 record shows no inner content type; a sealed TLS 1.2 Finished
    // shows as an encrypted handshake message.
    const std::string tree = sectest::Run(open + " -V 2>/dev/null");
    auto count = [&](const std::string& what) {
      size_t n = 0;
      for (size_t at = tree.find(what); at != std::string::npos; at = tree.find(what, at + 1)) ++n;
      return n;
    };
    // In the TLS 1.2 rows the record type is in the open and this comparison says little; the
    // check on the next line covers them.
    EXPECT_EQ(count("Opaque Type:"), count("[Content Type:"));
    EXPECT_EQ(count("Encrypted Handshake Message"), 0u);
  }
}

// Encrypted logins through the library's own TLS client against the test server: full
// and login-only encryption, the server's certificate checked against a test CA (valid,
// for another host, expired, from another root; TrustServerCertificate on and off), a
// large result and a cancel over TLS, and handshakes with servers that stall or answer
// garbage. What goes over the wire is checked with tshark, and tedious logs in at the
// same server as a control.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "../tds/TdsCapture.h"
#include "Tds7ServerTestUtil.h"
#include "security/TdsBridgeCertificates.h"
#include "security/TdsSSLConsts.h"
#include "sqlserver/Tds7Consts.h"
#include "sqlserver/Tds7TlsBridge.h"
#include "tls/TdsServerTrust.h"
#include "../PeerTestUtil.h"

namespace {

// A test CA and server certificates made with the openssl CLI, once per process.
const std::string& CertificateDir() {
  static const std::string dir = [] {
    char dirTemplate[] = "/tmp/kvor-tls7-XXXXXX";
    const std::string d = mkdtemp(dirTemplate);
    const std::string o = "cd " + d + " && openssl ";
    Shell(o + "req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=kvor test CA' 2>&1");
    Shell(o + "req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 2 "
              "-subj '/CN=other CA' 2>&1");
    auto leaf = [&](const std::string& name, const std::string& cn, const std::string& san, const std::string& ca,
                    const std::string& validity) {
      std::ofstream(d + "/" + name + ".ext") << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
      Shell(o + "req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + cn +
            " 2>&1");
      Shell(o + "x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -out " +
            name + ".pem -extfile " + name + ".ext " + validity + " 2>&1");
    };
    leaf("valid", "localhost", "DNS:localhost", "ca", "-days 2");
    leaf("wronghost", "elsewhere.invalid", "DNS:elsewhere.invalid", "ca", "-days 2");
    leaf("untrusted", "localhost", "DNS:localhost", "other-ca", "-days 2");
    leaf("expired", "localhost", "DNS:localhost", "ca", "-days 0");  // notAfter: now
    leaf("address", "localhost", "DNS:localhost,IP:127.0.0.1", "ca", "-days 2");
    leaf("addressasname", "127.0.0.1", "DNS:127.0.0.1", "ca", "-days 2");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));    // past it
    return d;
  }();
  return dir;
}

// The library's TLS client with the test CA as its only root, for the life of the object.
class TTestCaTrust {
 public:
  TTestCaTrust() {
    auto ca = std::make_unique<TQsCertificate>();
    ca->ImportFrom(Utf8ToString(CertificateDir() + "/ca.pem"));
    ca->SetName(u"ca");
    roots_.Certificates()->Add(ca.release());
    SetTds7TlsFactory(Tds7LibraryTlsFactory(&trust_));
  }
  ~TTestCaTrust() { SetTds7TlsFactory(Tds7LibraryTlsFactory()); }

 private:
  TQsMemoryKeyStore roots_;
  TQsCertificateServerTrust trust_{&roots_};
};

std::string ServerConfig(const std::string& encryption, const std::string& certificate) {
  const std::string d = CertificateDir();
  return R"({"encryption": ")" + encryption + R"(", "certificate": ")" + d + "/" + certificate +
         R"(.pem", "key": ")" + d + "/" + certificate +
         R"(.key", "generated_results": [{"sql": "SELECT big", "rows": 20000, "columns": [{"name": "n", "type": "int"}, {"name": "s", "type": "nvarchar", "length": 60}]}]})";
}

TTDSLoginInfo TlsLogin(bool trustServerCertificate = false) {
  TTDSLoginInfo login = DefaultLogin();
  login.HostName = u"localhost";  // the name the certificates carry; the transport goes to 127.0.0.1
  login.TrustServerCertificate = trustServerCertificate;
  return login;
}

int ScalarInt(TBatchContext& ctx, const String& sql) {
  auto results = ctx.Run(sql);
  if (results.empty() || results[0].Rows.empty()) return -1;
  return ctx.Codec().ValueToVariant(results[0].Columns[0], results[0].Rows[0][0]).AsInteger();
}

bool HaveOpenssl() { return !Shell("command -v openssl").empty(); }

struct TEncryptionCase {
  const char* Encryption;  // the server's setting
  bool Encrypt;            // the client's request
  TTDS7EncryptionAnswer Answer;
  TTDS7TlsMode ModeAfterLogin;
};

class TTDS7TlsLogin : public ::testing::TestWithParam<TEncryptionCase> {};

}  // namespace

TEST_P(TTDS7TlsLogin, LogsInAndQueries) {
  if (!HaveOpenssl()) KVOR_PEER_MISSING() << "openssl missing";
  const TEncryptionCase& c = GetParam();
  TTestCaTrust trust;
  TTestServer server(ServerConfig(c.Encryption, "valid"));
  ASSERT_NE(server.Port(), 0);
  TTDS7Protocol p;
  Login(p, server.Port(), TlsLogin(), c.Encrypt);
  EXPECT_TRUE(p.LoggedIn());
  EXPECT_EQ(p.EncryptionAnswer(), c.Answer);
  EXPECT_EQ(p.TlsMode(), c.ModeAfterLogin);
  TBatchContext ctx(&p);
  EXPECT_EQ(ScalarInt(ctx, u"SELECT 41 + 1"), 42);
  p.Disconnect();
}

INSTANTIATE_TEST_SUITE_P(
    Settings, TTDS7TlsLogin,
    ::testing::Values(TEncryptionCase{"off", false, eaLoginOnly, tmPlain}, TEncryptionCase{"off", true, eaOn, tmTls},
                      TEncryptionCase{"on", false, eaOn, tmTls}, TEncryptionCase{"required", false, eaOn, tmTls},
                      TEncryptionCase{"required", true, eaOn, tmTls}),
    [](const auto& info) {
      return std::string(info.param.Encryption) + (info.param.Encrypt ? "_ClientEncrypts" : "_ClientPlain");
    });

// tshark decodes the session: TLS handshake records inside PRELOGIN packets (type 0x12),
// then the SQL batch readable with login-only encryption (TLS dropped after LOGIN7) and
// nowhere in the clear with full encryption.
TEST(TTDS7TlsWire, TlsInsidePreloginThenAsNegotiated) {
  if (!HaveOpenssl()) KVOR_PEER_MISSING() << "openssl missing";
  TTestCaTrust trust;
  for (const auto& [encryption, plainAfterLogin] : {std::pair{"off", true}, std::pair{"required", false}}) {
    SCOPED_TRACE(encryption);
    TTestServer server(ServerConfig(encryption, "valid"));
    ASSERT_NE(server.Port(), 0);
    TCapture capture(server.Port());
    if (!capture.Ready()) GTEST_SKIP() << "capturing on the loopback interface is not permitted here";
    {
      TTDS7Protocol p;
      Login(p, server.Port(), TlsLogin());
      ASSERT_EQ(p.TlsMode(), plainAfterLogin ? tmPlain : tmTls);
      TBatchContext ctx(&p);
      EXPECT_EQ(ScalarInt(ctx, u"SELECT 41 + 1"), 42);
      p.Disconnect();
    }
    capture.Stop();
    // One line per TCP segment: TDS packet types; TLS handshake message types; SQL text.
    const std::string decoded = capture.Decode("-e tds.type -e tls.handshake.type -e tds.query");
    bool tlsInPrelogin = false, batchSeen = false;
    std::stringstream lines(decoded);
    for (std::string line; std::getline(lines, line);) {
      const size_t a = line.find(';'), b = line.find(';', a + 1);
      ASSERT_NE(b, std::string::npos) << line;
      tlsInPrelogin |= line.substr(0, a) == "18" && b > a + 1;
      batchSeen |= line.substr(b + 1).find("SELECT 41 + 1") != std::string::npos;
    }
    EXPECT_TRUE(tlsInPrelogin) << decoded;
    EXPECT_EQ(batchSeen, plainAfterLogin) << decoded;
  }
}

// Control: tedious logs in at the server the full-encryption tests use, so a failure of
// ours against a server tedious accepts shows.
TEST(TTDS7TlsControl, TediousLogsInWithEncryptionRequired) {
  if (!HaveOpenssl()) KVOR_PEER_MISSING() << "openssl missing";
  const std::string peers = std::string(KVOR_SOURCE_DIR) + "/tools/tdsserver/peers";
  if (Shell("cd " + peers + " && node -e \"require('tedious')\" 2>&1 && echo ok").find("ok") == std::string::npos)
    KVOR_PEER_MISSING() << "node or tedious missing";
  TTestServer server(ServerConfig("required", "valid"));
  ASSERT_NE(server.Port(), 0);
  const std::string job = R"({"port": )" + std::to_string(server.Port()) +
                          R"(, "user": "test", "password": "Test-Passw0rd", "encrypt": true, "trust": true, )"
                          R"("steps": [{"batch": "SELECT 41 + 1"}]})";
  const std::string out = Shell("cd " + peers + " && node client.js '" + job + "' 2>&1");
  EXPECT_NE(out.find(R"("connected":true)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("rows":[[42]])"), std::string::npos) << out;
}

namespace {

struct TCertificateCase {
  const char* Certificate;
  TQsErrorCode Error;  // with TrustServerCertificate off
};

class TTDS7TlsCertificate : public ::testing::TestWithParam<TCertificateCase> {};

}  // namespace

// A certificate that fails is refused unless TrustServerCertificate is on; a login-only
// handshake (the client asked for no encryption) does not validate it.
TEST_P(TTDS7TlsCertificate, RefusedUnlessTrusted) {
  if (!HaveOpenssl()) KVOR_PEER_MISSING() << "openssl missing";
  const TCertificateCase& c = GetParam();
  if (!std::ifstream(CertificateDir() + "/" + c.Certificate + ".pem")) KVOR_PEER_MISSING() << "openssl made no certificate";
  TTestCaTrust trust;
  TTestServer server(ServerConfig("off", c.Certificate));
  ASSERT_NE(server.Port(), 0);
  {
    TTDS7Protocol p;
    try {
      Login(p, server.Port(), TlsLogin(), true);
      ADD_FAILURE() << "certificate accepted";
    } catch (const EQsError& e) {
      EXPECT_EQ(e.ErrorCode(), c.Error) << StringToUtf8(e.Message());
    }
    EXPECT_FALSE(p.LoggedIn());
    EXPECT_EQ(p.TlsMode(), tmPlain);
  }
  for (const bool encrypt : {true, false}) {
    TTDS7Protocol p;
    Login(p, server.Port(), TlsLogin(encrypt), encrypt);
    EXPECT_TRUE(p.LoggedIn());
    TBatchContext ctx(&p);
    EXPECT_EQ(ScalarInt(ctx, u"SELECT 7"), 7);
  }
}

INSTANTIATE_TEST_SUITE_P(Certificates, TTDS7TlsCertificate,
                         ::testing::Values(TCertificateCase{"wronghost", seInvalidSubjectName},
                                           TCertificateCase{"expired", seCertNotValidityPeriod},
                                           TCertificateCase{"untrusted", seCertNotTrusted}),
                         [](const auto& info) { return std::string(info.param.Certificate); });

// Reached by an address, the server must carry it in an IP address entry of its certificate;
// the same text as a DNS name or common name does not stand for it.
TEST(TTDS7TlsCertificate, AddressHostNeedsAnAddressEntry) {
  if (!HaveOpenssl()) KVOR_PEER_MISSING() << "openssl missing";
  TTestCaTrust trust;
  for (const auto& [certificate, accepted] : {std::pair{"address", true}, std::pair{"addressasname", false}}) {
    SCOPED_TRACE(certificate);
    TTestServer server(ServerConfig("off", certificate));
    ASSERT_NE(server.Port(), 0);
    TTDSLoginInfo login = TlsLogin();
    login.HostName = u"127.0.0.1";
    TTDS7Protocol p;
    try {
      Login(p, server.Port(), login, true);
      EXPECT_TRUE(accepted) << "certificate accepted";
    } catch (const EQsError& e) {
      EXPECT_FALSE(accepted) << StringToUtf8(e.Message());
      EXPECT_EQ(e.ErrorCode(), seInvalidSubjectName);
    }
    EXPECT_EQ(p.LoggedIn(), accepted);
  }
}

// The system's roots do not hold the test CA.
TEST(TTDS7TlsTrust, TestCaUnknownToTheSystemRoots) {
  if (!HaveOpenssl()) KVOR_PEER_MISSING() << "openssl missing";
  TTestServer server(ServerConfig("on", "valid"));
  ASSERT_NE(server.Port(), 0);
  TTDS7Protocol p;
  try {
    Login(p, server.Port(), TlsLogin());
    ADD_FAILURE() << "certificate accepted";
  } catch (const EQsError& e) {
    EXPECT_EQ(e.ErrorCode(), seCertNotTrusted);
  }
}

// 20000 rows across many TLS records, then a cancelled WAITFOR, then the session still works.
TEST(TTDS7TlsSession, LargeResultAndCancel) {
  if (!HaveOpenssl()) KVOR_PEER_MISSING() << "openssl missing";
  TTestCaTrust trust;
  TTestServer server(ServerConfig("required", "valid"));
  ASSERT_NE(server.Port(), 0);
  TTDS7Protocol p;
  Login(p, server.Port(), TlsLogin());
  ASSERT_EQ(p.TlsMode(), tmTls);
  TBatchContext ctx(&p);
  auto results = ctx.Run(u"SELECT big");
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].Rows.size(), 20000u);
  for (size_t row : {size_t(0), size_t(12345), size_t(19999)}) {
    EXPECT_EQ(ctx.Codec().ValueToVariant(results[0].Columns[0], results[0].Rows[row][0]).AsInteger(), int(row + 1));
    EXPECT_EQ(ctx.Codec().ValueToVariant(results[0].Columns[1], results[0].Rows[row][1]).AsString(),
              u"row " + IntToStr(int(row + 1)));
  }

  ctx.ResetResults();
  ctx.SetCommandText(u"WAITFOR DELAY '00:01:00'; SELECT 1");
  ctx.ExecuteBatch(false);
  ctx.SendAttention();
  ctx.BeginResponse();
  while (!(ctx.LastPacket() && !ctx.Reader().HasData())) ctx.ProcessResponse();
  EXPECT_TRUE(ctx.DoneStatus() & TDS_DONE_ATTN);
  EXPECT_EQ(ScalarInt(ctx, u"SELECT 5"), 5);
  p.Disconnect();
}

namespace {

// A server that answers PRELOGIN with encryption on, then either stalls (sleeps longer
// than any time-out of the test) or sends a PRELOGIN packet of garbage as its first
// handshake record.
class THandshakePeer : public TScratchProcess {
 public:
  explicit THandshakePeer(const std::string& behaviour) : TScratchProcess("tlspeer") {
    if (Dir().empty()) return;
    std::ofstream(Dir() + "/peer.py") << R"(import socket, struct, sys, time
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)
open(sys.argv[1] + '/port.tmp', 'w').write(str(s.getsockname()[1]))
import os; os.rename(sys.argv[1] + '/port.tmp', sys.argv[1] + '/port')
c, _ = s.accept()
def packet(t, payload):
    return struct.pack('>BBHHBB', t, 1, 8 + len(payload), 0, 1, 0) + payload
def read_message():
    while True:
        h = c.recv(8, socket.MSG_WAITALL)
        if len(h) < 8: return
        n = struct.unpack('>H', h[2:4])[0]
        c.recv(n - 8, socket.MSG_WAITALL)
        if h[1] & 1: return
read_message()
options = bytes([0, 0, 11, 0, 6, 1, 0, 17, 0, 1, 0xFF]) + bytes([16, 0, 0, 0, 0, 0]) + bytes([1])
c.sendall(packet(4, options))
read_message()  # ClientHello
if sys.argv[2] == 'garbage':
    c.sendall(packet(0x12, b'\x47\x45\x54 / HTTP/1.1\r\n\r\n' * 4))
time.sleep(30)
)";
    Start("python3 " + Dir() + "/peer.py " + Dir() + " " + behaviour + " >/dev/null 2>&1 & echo $! >" + Dir() + "/pid",
          200, std::chrono::milliseconds(25));
  }
};

String HandshakeFailure(const std::string& behaviour) {
  THandshakePeer peer(behaviour);
  if (peer.Port() == 0) return u"no peer";
  TTDS7Protocol p;
  p.CreateTransport(u"127.0.0.1", peer.Port(), ivIPv4);
  p.SetConnectTimeout(1);
  p.SetReceiveTimeout(120);  // longer than the peer lives: only the connection time-out ends a stall
  try {
    p.Connect(TlsLogin(), true, [](int code, const String& message, TObject*) { throw ETDSError(code, message); },
              [](const std::vector<TTDSMessageInfo>&, TObject*) {}, nullptr);
  } catch (const Exception& e) {
    EXPECT_EQ(p.TlsMode(), tmPlain);
    EXPECT_EQ(p.Transport() ? p.Transport()->ReceiveTimeout() : 120, 120);  // put back
    return e.Message();
  }
  return u"no failure";
}

}  // namespace

TEST(TTDS7TlsHandshake, StallingServerTimesOut) {
  const String message = HandshakeFailure("stall");
  EXPECT_NE(message.find(u"timed out"), String::npos) << StringToUtf8(message);
}

TEST(TTDS7TlsHandshake, GarbageIsAClearError) {
  // Refused at the first record header, without waiting for the time-out.
  EXPECT_EQ(HandshakeFailure("garbage"), u"Protocol error: unknown message type");
}

namespace {

// The library's connection answering 0 ("a record without data") before every read
// that has data, as it does for empty fragments or tickets.
class TEmptyRecordConnection final : public TTds7TlsConnection {
 public:
  explicit TEmptyRecordConnection(std::unique_ptr<TTds7TlsConnection> inner) : inner_(std::move(inner)) {
    inner_->OnSend = [this](const uint8_t* bytes, int count) { OnSend(bytes, count); };
    inner_->OnReceive = [this](uint8_t* buffer, int offset, int count) { return OnReceive(buffer, offset, count); };
    inner_->OnClose = [this](TTds7TlsConnection*) { OnClose(this); };
  }
  void Connect() override { inner_->Connect(); }
  int WriteApplicationData(const uint8_t* buffer, int offset, int count) override {
    return inner_->WriteApplicationData(buffer, offset, count);
  }
  int ReadApplicationData(uint8_t* buffer, int offset, int count) override {
    if ((empty_ = !empty_)) return 0;
    return inner_->ReadApplicationData(buffer, offset, count);
  }

 private:
  std::unique_ptr<TTds7TlsConnection> inner_;
  bool empty_ = false;
};

}  // namespace

TEST(TTDS7TlsSession, RecordsWithoutDataAreReadPast) {
  if (!HaveOpenssl()) KVOR_PEER_MISSING() << "openssl missing";
  TTestCaTrust trust;
  TTds7TlsFactory factory = Tds7TlsFactory();
  factory.CreateConnection = [create = factory.CreateConnection](TTds7TlsOptions& options) {
    return std::unique_ptr<TTds7TlsConnection>(std::make_unique<TEmptyRecordConnection>(create(options)));
  };
  SetTds7TlsFactory(factory);
  TTestServer server(ServerConfig("on", "valid"));
  ASSERT_NE(server.Port(), 0);
  TTDS7Protocol p;
  Login(p, server.Port(), TlsLogin());
  TBatchContext ctx(&p);
  EXPECT_EQ(ctx.Run(u"SELECT big").at(0).Rows.size(), 20000u);
  p.Disconnect();
}

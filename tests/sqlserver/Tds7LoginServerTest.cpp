// Logging in to the test server (tools/tdsserver) at every TDS version, and the ways a
// login fails: a wrong password, encryption asked of a server without it, an instance
// mismatch, and login-only encryption while no TLS client is installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "sqlserver/Tds7Protocol.h"
#include "tds/TdsErrors.h"

namespace {

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// tools/tdsserver on a free loopback port with a JSON configuration, for the life of the object.
class TTestServer {
 public:
  explicit TTestServer(const std::string& config, const std::string& setup = "") {
    char dirTemplate[] = "/tmp/kvor-login-XXXXXX";
    dir_ = mkdtemp(dirTemplate);
    if (!setup.empty()) Shell("cd " + dir_ + " && " + setup);
    std::ofstream(dir_ + "/config.json") << config;
    const std::string cmd = std::string("python3 ") + KVOR_SOURCE_DIR + "/tools/tdsserver/tdsserver.py --host 127.0.0.1" +
                            " --port 0 --config " + dir_ + "/config.json --ready-file " + dir_ + "/port --pid-file " +
                            dir_ + "/pid >" + dir_ + "/log 2>&1 &";
    if (system(cmd.c_str()) != 0) return;
    for (int i = 0; i < 600 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream(dir_ + "/port") >> port_;
    }
    std::ifstream(dir_ + "/pid") >> pid_;
  }
  ~TTestServer() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    Shell("rm -rf " + dir_);
  }
  int Port() const { return port_; }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

TTDSLoginInfo DefaultLogin() {
  TTDSLoginInfo l;
  l.UserName = u"test";
  l.Password = u"Test-Passw0rd";
  l.AppName = u"kvor-login-test";
  l.HostName = u"127.0.0.1";
  return l;
}

// Connects as the connector does: server errors become one ETDSError.
void Login(TTDS7Protocol& p, int port, const TTDSLoginInfo& login, bool encrypt = false) {
  p.CreateTransport(u"127.0.0.1", port, ivIPv4);
  p.SetConnectTimeout(10);
  p.SetReceiveTimeout(20);
  p.Connect(
      login, encrypt, [](int code, const String& message, TObject*) { throw ETDSError(code, message); },
      [](const std::vector<TTDSMessageInfo>& errors, TObject*) {
        int highest = 0;
        std::unique_ptr<ETDSError> e = MessagesToTDSError(errors, highest);
        if (highest >= 11) throw ETDSError(*e);
      },
      nullptr);
}

TEST(TTDS7LoginServer, EveryVersion) {
  struct TCase {
    const char* ServerVersion;
    uint32_t Requested;
    uint32_t Negotiated;
  };
  const TCase cases[] = {
      {"7.4", TDS7Version74, TDS7Version74},  {"7.3", TDS7Version74, TDS7Version73B},
      {"7.2", TDS7Version74, TDS7Version72},  {"7.1", TDS7Version74, TDS7Version71},
      {"7.0", TDS7Version74, TDS7Version70},  {"7.4", TDS7Version71, TDS7Version71},
      {"7.4", TDS7Version70, TDS7Version70},  // no PRELOGIN at 7.0
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.ServerVersion) + " asked " + std::to_string(c.Requested));
    TTestServer server(std::string(R"({"tds_version": ")") + c.ServerVersion + R"("})");
    ASSERT_NE(server.Port(), 0);
    TTDS7Protocol p;
    p.SetTdsVersion(c.Requested);
    std::vector<Variant> version, database;
    p.OnServerVersion = [&](const std::vector<Variant>& v) { version = v; };
    p.OnDatabaseChange = [&](const std::vector<Variant>& v) { database = v; };
    TTDSLoginInfo login = DefaultLogin();
    login.Database = u"master";
    Login(p, server.Port(), login);
    EXPECT_TRUE(p.LoggedIn());
    EXPECT_TRUE(p.LoginComplete());
    EXPECT_EQ(p.TdsVersion(), c.Negotiated);
    ASSERT_EQ(version.size(), 4u);
    EXPECT_EQ(VarToStr(version[0]), u"Microsoft SQL Server");
    EXPECT_EQ(VarToStr(version[1]), u"15.0.2000");
    ASSERT_EQ(database.size(), 2u);
    EXPECT_EQ(VarToStr(database[0]), u"master");
    EXPECT_EQ(p.PacketSize(), 4096);
    if (c.Negotiated >= TDS7Version71) {
      // The server's collation 0x0409 with the flags 0xD0: code page 1252.
      EXPECT_EQ(p.ServerCollation().Low, 0x0409);
      EXPECT_EQ(p.ServerCollation().High, 0x00D0);
      EXPECT_EQ(p.GetCodePage(), 1252);
    }
    p.Disconnect();
  }
}

TEST(TTDS7LoginServer, Failures) {
  TTestServer server("{}");
  ASSERT_NE(server.Port(), 0);
  {
    TTDS7Protocol p;
    TTDSLoginInfo login = DefaultLogin();
    login.Password = u"wrong";
    try {
      Login(p, server.Port(), login);
      ADD_FAILURE() << "wrong password accepted";
    } catch (const ETDSError& e) {
      EXPECT_EQ(e.ErrorCode(), 18456);
      EXPECT_EQ(e.Message(), u"Login failed for user 'test'.");
    }
    EXPECT_FALSE(p.LoggedIn());
  }
  {
    TTDS7Protocol p;
    try {
      Login(p, server.Port(), DefaultLogin(), true);
      ADD_FAILURE() << "encryption not refused";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), u"SQL Server does not support encryption");
    }
  }
  {
    TTDS7Protocol p;
    TTDSLoginInfo login = DefaultLogin();
    login.InstanceName = u"OTHER";
    try {
      Login(p, server.Port(), login);
      ADD_FAILURE() << "instance mismatch not reported";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(),
                u"Connection terminated due to INSTOPT: Server reported instance name mismatch for OTHER");
    }
  }
}

TEST(TTDS7LoginServer, ChangePassword) {
  TTestServer server("{}");
  ASSERT_NE(server.Port(), 0);
  {
    TTDS7Protocol p;
    p.SetNewPassword(u"N3w-Passw0rd");
    Login(p, server.Port(), DefaultLogin());
    EXPECT_TRUE(p.LoggedIn());
  }
  TTDS7Protocol p;
  TTDSLoginInfo login = DefaultLogin();
  login.Password = u"N3w-Passw0rd";
  Login(p, server.Port(), login);
  EXPECT_TRUE(p.LoggedIn());
}

TEST(TTDS7LoginServer, LoginOnlyEncryptionNeedsTheTlsClient) {
  if (Shell("command -v openssl").empty()) GTEST_SKIP() << "openssl missing";
  ASSERT_FALSE(Tds7TlsFactory().Assigned());
  TTestServer server(R"({"encryption": "off", "certificate": "cert.pem", "key": "key.pem"})",
                     "openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
                     "-subj /CN=localhost >/dev/null 2>&1");
  ASSERT_NE(server.Port(), 0);
  TTDS7Protocol p;
  try {
    Login(p, server.Port(), DefaultLogin());
    ADD_FAILURE() << "login without TLS";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"TLS client is not available");
  }
  EXPECT_EQ(p.EncryptionAnswer(), eaLoginOnly);
  EXPECT_EQ(p.TlsMode(), tmPlain);
}

}  // namespace

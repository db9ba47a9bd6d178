// Logging in to the test server (tools/tdsserver) at every TDS version, and the ways a
// login fails: a wrong password, encryption asked of a server without it, an instance
// mismatch, and login-only encryption while the TLS client is removed.
#include <gtest/gtest.h>

#include "Tds7ServerTestUtil.h"
#include "../PeerTestUtil.h"

namespace {

// Each row starts a server of its own at ServerVersion and asks for Requested; the lower of the
// two must win. A 7.3 server asked for 7.4 leaves the client at 7.3B, and a 7.4 server asked for
// 7.1 leaves it at 7.1.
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
    // Both handlers must be in place before Login, because the checks read what they stored during
    // it. They write to this iteration's locals by reference, so they hold only while the
    // iteration runs.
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
    // Collations came with 7.1, so the 7.0 row skips these checks. The version constants grow with
    // the version, which makes a plain numeric comparison enough.
    if (c.Negotiated >= TDS7Version71) {
      // The server's collation 0x0409 with the flags 0xD0: code page 1252.
      EXPECT_EQ(p.ServerCollation().Low, 0x0409);
      EXPECT_EQ(p.ServerCollation().High, 0x00D0);
      EXPECT_EQ(p.GetCodePage(), 1252);
    }
    p.Disconnect();
  }
}

// The three blocks share one server but each has its own protocol object, so a failed login leaves
// nothing behind for the next. ADD_FAILURE is reached only if Login returns without throwing.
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
      // The server's own error number and text have to arrive unchanged in the exception.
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

// The first login still authenticates with the old password and carries the new one along; the
// second, on a fresh connection, succeeds only if the server has stored the change. The test has
// its own server, so the changed password cannot upset other tests.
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
  if (Shell("command -v openssl").empty()) KVOR_PEER_MISSING() << "openssl missing";
  ASSERT_TRUE(Tds7TlsFactory().Assigned());  // the library's own client
  // The factory is shared by the whole process, so it is kept here and put back after the login
  // attempt.
  const TTds7TlsFactory installed = Tds7TlsFactory();
  SetTds7TlsFactory({});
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
  SetTds7TlsFactory(installed);
  // The server's answer was already read when the login stopped, hence eaLoginOnly, but no TLS was
  // started, so the mode is still plain.
  EXPECT_EQ(p.EncryptionAnswer(), eaLoginOnly);
  EXPECT_EQ(p.TlsMode(), tmPlain);
}

}  // namespace

// The provider connection against the test server: the after-connect SET batch as the
// server receives it, ping, validity, the edition query, database changes, password
// changes and a SET batch the server refuses; its settings by property id; and the SQL
// Server identifier rules.
#include <gtest/gtest.h>

#include "Tds7ServerSuite.h"
#include "rtl/RtlStrings.h"
#include "sqlserver/MSClasses.h"
#include "sqlserver/MSConsts.h"
#include "sqlserver/Tds7Classes.h"
#include "sqlserver/Tds7Requests.h"
#include "tds/TdsErrors.h"

namespace {

// ---------------------------------------------------------------- against the server

TEST(TMSSQLConnectionServer, AfterConnectSetBatch) {
  // Expected is the whole text of the batch, so a case fails on a missing statement, an extra one
  // or a changed order. The second and fourth cases show the order: the quoted identifier line,
  // then the lock time-out, then the isolation level, each ended by a carriage return alone.
  struct TCase {
    const char* Name;
    bool QuotedIdentifier;
    bool SetLockTimeout;
    int DefaultLockTimeout;
    int Isolation;
    const char16_t* Expected;
  };
  // The first case keeps a lock time-out of 2000 with its flag off and expects no LOCK_TIMEOUT
  // line, while the last has the flag on with 0 and expects SET LOCK_TIMEOUT 0. The flag decides
  // whether the line is sent, not the value. Read committed adds no isolation line either.
  const TCase cases[] = {
      {"defaults", true, false, 2000, ilReadCommitted, u"SET NO_BROWSETABLE ON;\r"},
      {"quoted off, lock time-out", false, true, 5000, ilReadCommitted,
       u"SET NO_BROWSETABLE ON;\rSET QUOTED_IDENTIFIER OFF;\rSET LOCK_TIMEOUT 5000;\r"},
      {"serializable", true, false, 2000, ilIsolated,
       u"SET NO_BROWSETABLE ON;\rSET TRANSACTION ISOLATION LEVEL SERIALIZABLE;\r"},
      {"all", false, true, 0, ilReadUncommitted,
       u"SET NO_BROWSETABLE ON;\rSET QUOTED_IDENTIFIER OFF;\rSET LOCK_TIMEOUT 0;\r"
       u"SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED;\r"},
  };
  // Each case starts its own server, because Batches() is compared as a whole and would otherwise
  // still hold the batches of the cases before.
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TMSTestServer server;
    ASSERT_NE(server.Port(), 0);
    TMSSQLConnection c;
    PointAtTestServer(c, server.Port());
    c.Options.QuotedIdentifier = k.QuotedIdentifier;
    c.Options.SetLockTimeout = k.SetLockTimeout;
    c.Options.DefaultLockTimeout = k.DefaultLockTimeout;
    c.SetIsolationLevel(k.Isolation);  // disconnected: only stored
    c.Connect(String());
    EXPECT_TRUE(c.GetConnected());
    c.Disconnect();
    // The list has exactly one element: the settings must travel together in one batch, and
    // Disconnect must not send a batch of its own.
    EXPECT_EQ(server.Batches(), std::vector<String>{k.Expected});
  }
}

// Every call here is checked twice, by its own result and by its trace in the batch list at the
// end. Inserting, removing or moving a call that talks to the server therefore means changing the
// expected list too.
TEST(TMSSQLConnectionServer, PingValidityEditionAndVersions) {
  TMSTestServer server;
  ASSERT_NE(server.Port(), 0);
  TMSSQLConnection c;
  PointAtTestServer(c, server.Port());
  c.Connect(String());
  c.Ping();
  EXPECT_TRUE(c.CheckIsValid());
  // This is the first call that needs the edition, so the query goes out here. IsSQLAzureEdition
  // then answers from the stored text, which is why the expected list holds one edition query for
  // both calls.
  EXPECT_EQ(c.GetServerEdition(), u"Developer Edition (64-bit)");
  EXPECT_FALSE(c.IsSQLAzureEdition());
  EXPECT_EQ(c.GetServerVersion(), u"15.0.2000");
  EXPECT_EQ(c.GetServerVersionFull(), u"Microsoft SQL Server 15.0.2000");
  EXPECT_EQ(c.ServerMajorVer(), 15);
  EXPECT_EQ(c.GetClientVersion(), u"7.4");
  EXPECT_EQ(c.Options.LocaleIdentifier, 1033u);
  // The connection lock is re-entrant: a request while this thread holds it.
  c.Connector()->Protocol().Lock();
  // With a lock that is not re-entrant, this ping would wait for the very thread that is running
  // it and the test would hang.
  c.Ping();
  c.Connector()->Protocol().Unlock();
  // A second connect reuses the connector; the edition is asked again.
  c.Disconnect();
  // While disconnected the answer is false without a request: the list below has no second check
  // batch between the second SELECT 1 and the SET batch of the new connect.
  EXPECT_FALSE(c.CheckIsValid());
  c.Connect(String());
  EXPECT_EQ(c.GetServerEdition(), u"Developer Edition (64-bit)");
  const std::vector<String> batches = server.Batches();
  // In order: connect, ping, validity check, edition, the ping under the lock, second connect,
  // edition again. The last entry shows that the stored edition does not outlive the connection it
  // was read from.
  const std::vector<String> expected = {u"SET NO_BROWSETABLE ON;\r",
                                        u"SELECT 1",
                                        u"/* Check connection */",
                                        u"SELECT CAST(SERVERPROPERTY('EDITION') AS VARCHAR(128))",
                                        u"SELECT 1",
                                        u"SET NO_BROWSETABLE ON;\r",
                                        u"SELECT CAST(SERVERPROPERTY('EDITION') AS VARCHAR(128))"};
  EXPECT_EQ(batches, expected);
}

// Runs the connection's own requests, those not made through a command, with multiple active
// result sets on. They have to go through a session of the multiplexer, and they have to find a
// new one after a reconnect.
TEST(TMSSQLConnectionServer, OwnBatchesInAnSmpSessionUnderMars) {
  TMSTestServer server;
  ASSERT_NE(server.Port(), 0);
  TMSSQLConnection c;
  PointAtTestServer(c, server.Port());
  c.Options.MultipleActiveResultSets = true;
  c.Connect(String());
  // Without this check the test could pass on a plain connection, where the requests below would
  // work just as well and prove nothing about sessions.
  ASSERT_NE(c.Connector()->Protocol().SmpMultiplexer(), nullptr);
  c.Ping();
  EXPECT_EQ(c.GetServerEdition(), u"Developer Edition (64-bit)");
  c.SetDatabase(u"master");
  EXPECT_TRUE(c.CheckIsValid());
  c.Disconnect();
  c.Connect(String());  // a new transport, new sessions
  c.Ping();
}

// The script makes the server answer the SET batch with an error, so the login itself succeeds and
// the connect fails one step later. The connection must then undo the login instead of staying
// half open.
TEST(TMSSQLConnectionServer, SetBatchFailureLeavesDisconnected) {
  TMSTestServer server(R"js({"scripts": [{"sql": "SET NO_BROWSETABLE ON;", "match": "prefix",
      "tokens": [{"error": {"number": 50000, "state": 1, "class": 16, "text": "no settings"}},
                 {"done": {"status": 2}}]}]})js");
  ASSERT_NE(server.Port(), 0);
  TMSSQLConnection c;
  PointAtTestServer(c, server.Port());
  // A try block instead of EXPECT_THROW, because the number and the text of the error are checked
  // as well. ADD_FAILURE catches the case where nothing is thrown, which would otherwise pass
  // unnoticed.
  try {
    c.Connect(String());
    ADD_FAILURE() << "connected although the SET batch failed";
  } catch (const ETDSError& e) {
    EXPECT_EQ(e.ErrorCode(), 50000);
    EXPECT_EQ(e.Message(), u"no settings");
  }
  EXPECT_FALSE(c.GetConnected());
  // The connector object is still there after the failure, but its transport must be gone.
  // GetConnected alone would not show a connection left open underneath.
  EXPECT_EQ(c.Connector()->Protocol().Transport(), nullptr);
}

// The error sits in the middle of the response: a result with two rows comes before it and another
// result after it. ExecuteSQL has to read past the first result to find the error, and the rest
// must be consumed or dropped, or the next request would read the row holding 3 as its own answer.
TEST(TMSSQLConnectionServer, FailedBatchLeavesNothingForTheNext) {
  TMSTestServer server(R"js({"scripts": [{"sql": "SELECT broken",
      "tokens": [{"result": {"columns": [{"name": "a", "type": "int"}], "rows": [[1], [2]]}},
                 {"done": {"status": 17, "count": 2}},
                 {"error": {"number": 50001, "state": 1, "class": 16, "text": "broken"}},
                 {"result": {"columns": [{"name": "b", "type": "int"}], "rows": [[3]]}},
                 {"done": {"status": 18, "count": 1}}]}]})js");
  ASSERT_NE(server.Port(), 0);
  TMSSQLConnection c;
  PointAtTestServer(c, server.Port());
  c.Connect(String());
  try {
    c.ExecuteSQL(u"SELECT broken");
    ADD_FAILURE() << "the error was lost";
  } catch (const ETDSError& e) {
    EXPECT_EQ(e.ErrorCode(), 50001);
  }
  // The two requests after the failure are the real check: a leftover token from the broken batch
  // would give a wrong edition text or make the ping fail.
  EXPECT_EQ(c.GetServerEdition(), u"Developer Edition (64-bit)");
  c.Ping();
}

// Covers the ways a database name reaches the server: in the login when set before connecting, and
// as a quoted USE batch afterwards. A refused name must leave CurrentDatabase as it was.
TEST(TMSSQLConnectionServer, SetDatabaseQuotesTheName) {
  TMSTestServer server;
  ASSERT_NE(server.Port(), 0);
  TMSSQLConnection c;
  PointAtTestServer(c, server.Port());
  c.SetDatabase(u"testdb");  // disconnected: stored, goes into the login
  c.Connect(String());
  c.SetDatabase(u"master");
  EXPECT_EQ(c.CurrentDatabase(), u"master");
  // A name with a bracket and a statement after it stays one identifier.
  EXPECT_THROW(c.SetDatabase(u"x]; SELECT 2; --"), ETDSError);
  EXPECT_EQ(c.CurrentDatabase(), u"master");
  c.Ping();
  // An empty name is refused on the client. No batch follows the SELECT 1 of the ping in the
  // expected list, so nothing was sent for it.
  try {
    c.SetDatabase(String());
    ADD_FAILURE() << "empty database accepted while connected";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), SWrongDatabaseName);
  }
  // The edition is asked once, to know whether USE can be sent.
  const std::vector<String> expected = {u"SET NO_BROWSETABLE ON;\r",
                                        u"SELECT CAST(SERVERPROPERTY('EDITION') AS VARCHAR(128))", u"USE [master]",
                                        u"USE [x]]; SELECT 2; --]", u"SELECT 1"};
  // The closing bracket in the hostile name is doubled, so x]; SELECT 2; -- arrives as [x]];
  // SELECT 2; --], a single identifier. The server finds no such database and reports an error
  // instead of running the second statement.
  EXPECT_EQ(server.Batches(), expected);
  // The login carried the database set before connecting.
  const auto messages = server.Received();
  // Records that a login message was seen at all. Without it, the loop would pass on an empty list
  // or on one with no message of type 0x10.
  bool login = false;
  for (const auto& m : messages) {
    if (m.Type != 0x10) continue;
    login = true;
    // The payload is viewed as 16-bit units to search for UTF-16 text. The name is therefore found
    // only where it starts at an even byte offset, and the division drops an odd last byte.
    const std::u16string payload(reinterpret_cast<const char16_t*>(m.Payload.data()), m.Payload.size() / 2);
    EXPECT_NE(payload.find(u"testdb"), std::u16string::npos);
  }
  EXPECT_TRUE(login);
}

// The scripted answer to the edition query makes the connection take the server for SQL Azure,
// where it changes the database by logging in again. Counting login messages shows which calls did
// so: one for the connect, two after the password change, still two after the refused change,
// three after the accepted one.
TEST(TMSSQLConnectionServer, AzureDatabaseChangeLogsInAgainUnlessInTransaction) {
  TMSTestServer server(R"js({"scripts": [{"sql": "SELECT CAST(SERVERPROPERTY('EDITION') AS VARCHAR(128))",
      "tokens": [{"result": {"columns": [{"name": "", "type": "varchar", "length": 128}], "rows": [["SQL Azure"]]}},
                 {"done": {"status": 16, "count": 1}}]}]})js");
  ASSERT_NE(server.Port(), 0);
  TMSSQLConnection c;
  PointAtTestServer(c, server.Port());
  c.Connect(String());
  EXPECT_TRUE(c.IsSQLAzureEdition());
  // After a password change the re-login below uses the new password.
  c.ChangePassword(u"New-Passw0rd");
  EXPECT_TRUE(c.GetConnected());
  EXPECT_EQ(server.Count(0x10), 2);
  c.SetInTransaction(true);
  try {
    c.SetDatabase(u"master");
    ADD_FAILURE() << "database changed inside a transaction";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), SAzureChangeDatabaseInTransaction);
  }
  // The refusal has to come before anything is closed: a new login here would have ended the
  // session, and an open transaction with it.
  EXPECT_EQ(server.Count(0x10), 2);
  c.SetInTransaction(false);
  c.SetDatabase(u"master");
  EXPECT_TRUE(c.GetConnected());
  EXPECT_EQ(c.CurrentDatabase(), u"master");
  EXPECT_EQ(server.Count(0x10), 3);  // another login instead of USE
  for (const String& b : server.Batches()) EXPECT_EQ(b.find(u"USE"), String::npos);
  c.Ping();
}

// The server keeps the changed password for the rest of the test, so the order matters: first the
// change, then a refused change, then two new connections that show which password the server now
// accepts.
TEST(TMSSQLConnectionServer, ChangePassword) {
  TMSTestServer server;
  ASSERT_NE(server.Port(), 0);
  {
    TMSSQLConnection c;
    PointAtTestServer(c, server.Port());
    c.ChangePassword(u"New-Passw0rd");  // the first connect of the connection
    EXPECT_FALSE(c.GetConnected());     // it was not connected before
    EXPECT_EQ(c.Password(), u"New-Passw0rd");
    EXPECT_TRUE(c.Options.OldPassword.empty());
    c.Connect(String());  // a plain login with the new password
    c.Ping();
    // A wrong current password: refused, the password restored.
    c.SetPassword(u"wrong");
    // The new password must not stay stored after a refusal, or the next connect would use one the
    // server never took. The connection also ends up disconnected, although its ping succeeded
    // just before.
    EXPECT_THROW(c.ChangePassword(u"Other-Passw0rd"), ETDSError);
    EXPECT_EQ(c.Password(), u"wrong");
    EXPECT_TRUE(c.Options.OldPassword.empty());
    EXPECT_FALSE(c.GetConnected());
  }
  // The old connection uses the password PointAtTestServer gives by default and is refused, while
  // the fresh one passes the new password. Together they prove that the change happened on the
  // server and not just in the first object.
  TMSSQLConnection old;
  PointAtTestServer(old, server.Port());
  EXPECT_THROW(old.Connect(String()), ETDSError);
  TMSSQLConnection fresh;
  PointAtTestServer(fresh, server.Port(), u"New-Passw0rd");
  fresh.Connect(String());
  EXPECT_TRUE(fresh.GetConnected());
}

// ---------------------------------------------------------------- settings

TEST(TMSSQLConnection, Defaults) {
  TMSSQLConnection c;
  EXPECT_EQ(c.Provider(), prAuto);
  EXPECT_EQ(c.Port(), 1433);
  EXPECT_EQ(c.Connector(), nullptr);
  const TMSSQLConnectionOptions& o = c.Options;
  EXPECT_EQ(o.ConnectionTimeout, 15);
  EXPECT_EQ(o.DefaultLockTimeout, 2000);
  EXPECT_EQ(o.PacketSize, 4096);
  EXPECT_EQ(o.LocaleIdentifier, 1033u);
  EXPECT_TRUE(o.QuotedIdentifier && o.AutoTranslate && o.WideMemos && o.MultipleConnections && o.ForceCreateDatabase);
  EXPECT_EQ(o.Authentication, auServer);
  EXPECT_EQ(o.InitMode, imReadWrite);
}

// SetProp accepts every id in the table, but GetProp answers only some of them. For the others it
// returns false although the value was stored, so those are checked through Options after the
// loop.
TEST(TMSSQLConnection, PropertyIdsRoundTrip) {
  struct TCase {
    int Id;
    Variant Value;
    bool Answered;  // false: GetProp leaves the id to the base connection
  };
  const TCase cases[] = {
      {propConnectionTimeout, Variant(30), true},        {propMultipleConnections, Variant(false), true},
      {propAuthentication, Variant(int(auWindows)), true}, {propLanguage, Variant(String(u"Deutsch")), true},
      {propEncrypt, Variant(true), true},                {propNetworkLibrary, Variant(String(u"dbmssocn")), true},
      {propPacketSize, Variant(8000), true},             {propBCDPrecision, Variant(18), false},
      {propBCDScale, Variant(4), false},                 {propApplicationName, Variant(String(u"app")), true},
      {propWorkstationID, Variant(String(u"ws")), true}, {propAutoTranslate, Variant(false), true},
      {propPersistSecurityInfo, Variant(true), true},    {propInitialFileName, Variant(String(u"f.mdf")), true},
      {propMultipleActiveResultSets, Variant(true), true}, {propOldPassword, Variant(String(u"secret")), false},
      {propMaxDatabaseSize, Variant(256), true},         {propFailoverPartner, Variant(String(u"p")), true},
      {propTrustServerCertificate, Variant(true), true}, {propTempFileDirectory, Variant(String(u"/tmp")), false},
      {propTempFileMaxSize, Variant(64), false},         {propDefaultLockEscalation, Variant(50), false},
      {propDefaultLockTimeout, Variant(5000), true},     {propAutoShrinkThreshold, Variant(10), false},
      {propMaxBufferSize, Variant(1024), false},         {propFlushInterval, Variant(5), false},
      {propTransactionCommitMode, Variant(int(cmSynchCommit)), false}, {propLockTimeout, Variant(100), false},
      {propLockEscalation, Variant(10), false},          {propInitMode, Variant(int(imExclusive)), false},
      {propWideMemos, Variant(false), false},            {propCompactVersion, Variant(int(cv35)), false},
      {propSetLockTimeout, Variant(true), true},         {propNativeClientVersion, Variant(int(nc2012)), false},
      {propLocaleIdentifier, Variant(int64_t(1031)), false}, {propForceCreateDatabase, Variant(false), true},
      {propApplicationIntent, Variant(int(aiReadOnly)), true}, {propMultiSubnetFailover, Variant(true), true},
      {propQuotedIdentifier, Variant(false), true},      {propDatabase, Variant(String(u"db1")), true},
      {propPort, Variant(1500), true},                   {propIPVersion, Variant(int(ivIPv6)), true},
      {propProvider, Variant(int(prDirect)), true},      {propUsername, Variant(String(u"u")), true},
      {propPassword, Variant(String(u"pw")), true},      {propServer, Variant(String(u"h\\i")), true},
  };
  // One connection serves all cases, so the values add up. The checks after the loop rely on this,
  // and a new case that writes the same option would change what they see.
  TMSSQLConnection c;
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Id);
    EXPECT_TRUE(c.SetProp(k.Id, k.Value));
    // The start value 12345 occurs in no case, so a GetProp that returns true without writing its
    // result fails the comparison below.
    Variant got = Variant(12345);
    EXPECT_EQ(c.GetProp(k.Id, got), k.Answered);
    if (!k.Answered) continue;
    // Compared as text because the type may differ between what was set and what is returned; the
    // type has its own check below.
    EXPECT_EQ(VarToStr(got), VarToStr(k.Value));
    // Integers and ordinals as 32-bit integers, Booleans as Booleans, texts as strings.
    const TVarType expected = VarIsStr(k.Value) ? varUString : k.Value.VarType() == varBoolean ? varBoolean : varInteger;
    EXPECT_EQ(got.VarType(), expected);
  }
  // The stored values the ids that GetProp leaves to the base wrote.
  EXPECT_EQ(c.Options.BCDPrecision, 18);
  EXPECT_EQ(c.Options.OldPassword, u"secret");
  EXPECT_EQ(c.Options.LocaleIdentifier, 1031u);
  EXPECT_EQ(c.Options.CompactVersion, cv35);
  EXPECT_FALSE(c.Options.WideMemos);
  // The server name was set as one text, h\i, and is split at the backslash into the host h and
  // the instance i.
  EXPECT_EQ(c.Host(), u"h");
  EXPECT_EQ(c.InstanceName(), u"i");
  // An ordinal outside its enumeration is refused and leaves the value.
  EXPECT_THROW(c.SetProp(propApplicationIntent, Variant(7)), EConvertError);
  EXPECT_EQ(c.Options.ApplicationIntent, aiReadOnly);
  // An unknown id is reported by the return value, not by an exception, unlike a bad value for a
  // known id.
  EXPECT_FALSE(c.SetProp(9999, Variant(1)));
  Variant v;
  EXPECT_FALSE(c.GetProp(9999, v));
}

TEST(TMSSQLConnection, ProviderAndServerName) {
  TMSSQLConnection c;
  for (TMSProvider p : {prSQL, prNativeClient, prCompact, prMSOLEDB, prAuto}) {
    if (p == prAuto) continue;
    try {
      c.SetProp(propProvider, Variant(int(p)));
      ADD_FAILURE() << "provider " << int(p) << " accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), SOnlyDirectModeSupported);
    }
  }
  // Checked after all the refused providers: each SetProp must throw before it stores anything, so
  // the default is still in place.
  EXPECT_EQ(c.Provider(), prAuto);
  const struct {
    const char16_t* Server;
    const char16_t* Host;
    const char16_t* Instance;
  } names[] = {{u"srv\\SQLEXPRESS", u"srv", u"SQLEXPRESS"}, {u"srv\\a\\b", u"srv", u"a\\b"}, {u"srv", u"srv", u""}};
  // The split is at the first backslash only, so srv\a\b gives the host srv and the instance a\b.
  // The last name has none and must clear the instance left by the one before. Server() joins the
  // parts back into the text that was set.
  for (const auto& n : names) {
    c.SetServer(n.Server);
    EXPECT_EQ(c.Host(), n.Host);
    EXPECT_EQ(c.InstanceName(), n.Instance);
    EXPECT_EQ(c.Server(), n.Server);
  }
  // Assign copies the settings, not the connection.
  c.Options.PacketSize = 8000;
  c.SetPort(1500);
  TMSSQLConnection copy;
  copy.Assign(c);
  EXPECT_EQ(copy.Host(), u"srv");
  EXPECT_EQ(copy.Port(), 1500);
  EXPECT_EQ(copy.Options.PacketSize, 8000);
  EXPECT_FALSE(copy.GetConnected());
}

TEST(TMSSQLConnection, QuotedIdentifierChangeWhileDisconnectedOnlyStores) {
  TMSSQLConnection c;
  EXPECT_TRUE(c.SetProp(propQuotedIdentifier, Variant(true)));  // unchanged: nothing runs
  EXPECT_TRUE(c.SetProp(propQuotedIdentifier, Variant(false)));
  EXPECT_FALSE(c.Options.QuotedIdentifier);
  // A level that means no change has no SET statement, so asking for its text throws instead of
  // returning an empty string.
  EXPECT_THROW(MSIsolationLevelSQL(ilUnchanged), Exception);
}

// ---------------------------------------------------------------- SQL Server info

TEST(TMSSQLInfo, QuoteAndUnQuote) {
  // Quote leaves a name alone only if it is already a well-formed quoted identifier. In the fifth
  // case the bracket after x is not doubled, so the whole text counts as a raw name: both closing
  // brackets are doubled and one pair is put around it, which gives the three brackets at the end.
  const struct {
    const char16_t* Name;
    const char16_t* Quoted;
  } cases[] = {
      {u"a", u"[a]"},
      {u"a]b", u"[a]]b]"},
      {u"[a]", u"[a]"},
      {u"[a]]b]", u"[a]]b]"},
      // Brackets at both ends do not make a name quoted when a bracket inside is lone.
      {u"[x]; DROP DATABASE y; --]", u"[[x]]; DROP DATABASE y; --]]]"},
      {u"", u"[]"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(MSSQLInfo.Quote(k.Name), k.Quoted) << StringToUtf8(k.Name);
    // Quoting twice must equal quoting once, so callers may pass a name without knowing whether it
    // is quoted already.
    EXPECT_EQ(MSSQLInfo.Quote(MSSQLInfo.Quote(k.Name)), k.Quoted);
  }
  // The outer pair goes and each doubled closing character inside becomes one again, for brackets
  // and for double quotes alike.
  EXPECT_EQ(MSSQLInfo.UnQuote(u"[a]]b]"), u"a]b");
  EXPECT_EQ(MSSQLInfo.UnQuote(u"\"a\"\"b\""), u"a\"b");
  EXPECT_EQ(MSSQLInfo.UnQuote(u"[a]b]"), u"[a]b]");  // not a quoted identifier
  EXPECT_EQ(MSSQLInfo.UnQuote(u"plain"), u"plain");
  EXPECT_TRUE(MSSQLInfo.IsQuoted(u"[a]"));
  EXPECT_TRUE(MSSQLInfo.IsQuoted(u"\"a\""));
  EXPECT_FALSE(MSSQLInfo.IsQuoted(u"["));
  EXPECT_FALSE(MSSQLInfo.IsQuoted(u"[a"));
  EXPECT_EQ(MSSQLInfo.ProcedureOverloadSeparator(), u";");
  EXPECT_EQ(MSQuotedLiteral(u"it's"), u"'it''s'");
}

TEST(TMSSQLInfo, NamesAndLists) {
  // Names are split from the right: the last part is the object, the one before it the owner, and
  // all the rest the database. So srv.db.s.t gives the database srv.db. A dot inside brackets does
  // not split, and the parts keep their quotes.
  const struct {
    const char16_t* Name;
    const char16_t* Database;
    const char16_t* Owner;
    const char16_t* Object;
    const char16_t* Normalized;
  } names[] = {
      {u"t", u"", u"", u"t", u"t"},
      {u"dbo.[my table]", u"", u"dbo", u"[my table]", u"dbo.[my table]"},
      {u"db.[sch.x].t", u"db", u"[sch.x]", u"t", u"db.[sch.x].t"},
      {u"srv.db.s.t", u"srv.db", u"s", u"t", u"srv.db.s.t"},
      {u"[dbo].\"t\"", u"", u"[dbo]", u"\"t\"", u"dbo.t"},
      {u"[a]]b].c", u"", u"[a]]b]", u"c", u"[a]]b].c"},
  };
  for (const auto& n : names) {
    // The outputs start with a text no case expects, so a part missing from the name must be set
    // to empty and not merely left untouched.
    String db = u"x", owner = u"x", object = u"x";
    MSSQLInfo.SplitObjectName(n.Name, db, owner, object);
    EXPECT_EQ(db, n.Database) << StringToUtf8(n.Name);
    EXPECT_EQ(owner, n.Owner);
    EXPECT_EQ(object, n.Object);
    // Normalizing removes quotes that are not needed, so [dbo]."t" becomes dbo.t, but keeps them
    // where the bare name would not parse, as with the blank in [my table]. The second argument
    // below forces brackets on every part.
    EXPECT_EQ(MSSQLInfo.NormalizeName(n.Name), n.Normalized);
  }
  EXPECT_EQ(MSSQLInfo.NormalizeName(u"dbo.t", true), u"[dbo].[t]");
  TStringList list;
  MSSQLInfo.NamesFromList(u" a , [b,c] ,,dbo.[d e]", list, true, u';');  // "," whatever is asked
  // The text splits into four entries, one of them empty between the two adjacent commas and
  // therefore skipped. The comma inside [b,c] belongs to the name. ASSERT stops the test here,
  // before the indexing below could run past a shorter list.
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list[0], u"a");
  EXPECT_EQ(list[1], u"[b,c]");
  EXPECT_EQ(list[2], u"dbo.[d e]");
  TStringList plain;
  plain.Add(u"a");
  plain.Add(u"b c");
  // By default only a name that needs quotes gets them, here the one with a blank; the third
  // argument quotes all. The separator is used as given, unlike in NamesFromList.
  EXPECT_EQ(MSSQLInfo.NamesToList(plain, u","), u"a,[b c]");
  EXPECT_EQ(MSSQLInfo.NamesToList(plain, u";", true), u"[a];[b c]");
}

}  // namespace

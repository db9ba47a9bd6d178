// The connection component over a recording provider connection that never opens a
// socket: the order in which settings reach the provider, what each option setter does
// while connected and while not, the connection-string ids, assignment, the SQL
// monitor's current-monitor rule and the transaction classes.
#include <gtest/gtest.h>

#include <functional>

#include "sqlserver/MSAccess.h"
#include "sqlserver/MSConnectionPool.h"
#include "sqlserver/MSSQLMonitor.h"
#include "sqlserver/MSTransaction.h"
#include "sqlserver/Tds7Requests.h"
#include "sqlserver/Tds7Transaction.h"

namespace {

// One SetProp call as the provider connection received it. The tests compare the order of these
// records as well as their values.
struct TPush {
  int Id;
  Variant Value;
};
// A global, because the component creates its provider connection through a factory and the test
// has no way to hand it a list. While it is null, outside the fixture's tests, nothing is
// recorded.
std::vector<TPush>* gPushes = nullptr;

// Records every SetProp; connects without a server (so settings of an open connection,
// which the provider would send to the server, are only recorded).
class TRecordingConnection : public TMSSQLConnection {
 public:
  // Records first, then decides. While closed, the base class also gets the value, so it can be
  // read back from the provider later. While open, the call just reports success, because the base
  // class would try to send the change to a server.
  bool SetProp(int prop, const Variant& value) override {
    if (gPushes) gPushes->push_back({prop, value});
    return GetConnected() || TMSSQLConnection::SetProp(prop, value);
  }
  // Answers the database query with a fixed name, playing the part of a server that reports its
  // current database. Other properties are read from the base class.
  bool GetProp(int prop, Variant& value) const override {
    if (prop != propDatabase) return TMSSQLConnection::GetProp(prop, value);
    value = Variant(String(u"serverdb"));
    return true;
  }
  // Connecting and disconnecting only flip the state flag, which is what SetProp above tests.
  void Connect(const String&) override { SetConnected(true); }
  void Disconnect() override { SetConnected(false); }
};

// A real TMSConnection whose factory supplies the recording provider. The login prompt is on by
// default, so it is switched off here to let Connect run without a login handler.
class TFakeMSConnection : public TMSConnection {
 public:
  TFakeMSConnection() { SetLoginPrompt(false); }
  TConnectionFactory GetIConnectionClass() const override {
    return MakeProviderObject<TRecordingConnection, TKXConnection>;
  }
};

// Points the global recorder at this test's own list and detaches it afterwards. The list gathers
// pushes from every recording connection made in the test, so tests that loop over cases clear it
// between them.
class TMSConnectionFake : public ::testing::Test {
 protected:
  void SetUp() override { gPushes = &pushes_; }
  void TearDown() override { gPushes = nullptr; }
  std::vector<int> Ids() const {
    std::vector<int> ids;
    for (const TPush& p : pushes_) ids.push_back(p.Id);
    return ids;
  }
  std::vector<TPush> pushes_;
};

// Compares the complete list, so a missing, extra, repeated or swapped push fails. A new setting
// that is pushed on connecting has to be added here at its proper place.
TEST_F(TMSConnectionFake, ConnectPushesEverySettingInOrder) {
  TFakeMSConnection c;
  c.SetDatabase(u"db1");
  c.Connect();
  const std::vector<int> expected = {
      propUsername, propPassword, propServer,
      // the SQL Server base settings
      propDatabase, propQuotedIdentifier, propEncrypt, propProvider, propIPVersion, propCompactVersion,
      propNativeClientVersion, propSetLockTimeout, propDefaultLockTimeout, propForceCreateDatabase,
      propIsolationLevel,
      // TMSConnection's own
      propAuthentication, propPort, propConnectionTimeout, propLanguage, propPersistSecurityInfo,
      propAutoTranslate, propNetworkLibrary, propApplicationName, propWorkstationID, propPacketSize,
      propInitialFileName, propMultipleActiveResultSets, propFailoverPartner, propTrustServerCertificate,
      propApplicationIntent, propMultipleConnections, propMultiSubnetFailover,
      // after the provider connection is prepared
      propAutoCommit, propWideMemos,
      // SetIConnection pushes the database again to the new provider connection
      propDatabase};
  EXPECT_EQ(Ids(), expected);
  // Index 3 is the first propDatabase, after username, password and server; the second one is the
  // last entry of the list.
  EXPECT_EQ(pushes_[3].Value.AsString(), u"db1");
  EXPECT_EQ(c.Database(), u"db1");
}

// No database was set, so after connecting the property takes the provider's answer, the fixed
// "serverdb" of the recording connection.
TEST_F(TMSConnectionFake, EmptyDatabaseShowsTheServersAfterConnect) {
  TFakeMSConnection c;
  c.Connect();
  EXPECT_EQ(c.Database(), u"serverdb");
}

// A timeout of 0 or -5 means that no timeout is set: propSetLockTimeout goes out as false and
// propDefaultLockTimeout is left out. With the default of 2000 both are pushed, as the ordered
// list above shows.
TEST_F(TMSConnectionFake, LockTimeoutBelowOnePushesOnlyTheSwitch) {
  for (int timeout : {0, -5}) {
    TFakeMSConnection c;
    c.Options().SetDefaultLockTimeout(timeout);
    c.Connect();
    const std::vector<int> ids = Ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), propDefaultLockTimeout), 0) << timeout;
    auto it = std::find_if(pushes_.begin(), pushes_.end(), [](const TPush& p) { return p.Id == propSetLockTimeout; });
    ASSERT_NE(it, pushes_.end());
    EXPECT_FALSE(it->Value.AsBoolean());
    // Both rounds share one list; without this the second round would find the first round's
    // switch and test that instead.
    pushes_.clear();
  }
}

// Each option once with a value other than its default: with the inactive guard a
// change while connected fails and keeps the value; without it the id is pushed at
// once; while disconnected the change is stored and pushed to the kept provider.
TEST_F(TMSConnectionFake, OptionGuardsPerConnectedState) {
  // One option: how to change it, how to see that it changed, the id expected at the provider, and
  // whether a change is refused while connected. Change has to pick a value other than the
  // default, or Changed would be true before anything happened.
  struct TCase {
    const char* Name;
    std::function<void(TMSConnection&)> Change;
    std::function<bool(TMSConnection&)> Changed;
    int Id;
    bool Guarded;
  };
  using C = TMSConnection;
  // The numbers are chosen to differ from the defaults: 500 against a lock timeout of 2000, 8192
  // against a packet size of 4096. The timeout also stays above zero, since otherwise its own id
  // would not be pushed.
  const TCase cases[] = {
      {"QuotedIdentifier", [](C& c) { c.Options().SetQuotedIdentifier(false); },
       [](C& c) { return !c.Options().QuotedIdentifier(); }, propQuotedIdentifier, false},
      {"UseWideMemos", [](C& c) { c.Options().SetUseWideMemos(false); },
       [](C& c) { return !c.Options().UseWideMemos(); }, propWideMemos, false},
      {"ForceCreateDatabase", [](C& c) { c.Options().SetForceCreateDatabase(false); },
       [](C& c) { return !c.Options().ForceCreateDatabase(); }, propForceCreateDatabase, false},
      {"Encrypt", [](C& c) { c.Options().SetEncrypt(true); }, [](C& c) { return c.Options().Encrypt(); },
       propEncrypt, true},
      {"Provider", [](C& c) { c.Options().SetProvider(prDirect); },
       [](C& c) { return c.Options().Provider() == prDirect; }, propProvider, true},
      {"IPVersion", [](C& c) { c.Options().SetIPVersion(TIPVersion(1)); },
       [](C& c) { return c.Options().IPVersion() == TIPVersion(1); }, propIPVersion, true},
      {"NativeClientVersion", [](C& c) { c.Options().SetNativeClientVersion(nc2012); },
       [](C& c) { return c.Options().NativeClientVersion() == nc2012; }, propNativeClientVersion, true},
      {"DefaultLockTimeout", [](C& c) { c.Options().SetDefaultLockTimeout(500); },
       [](C& c) { return c.Options().DefaultLockTimeout() == 500; }, propDefaultLockTimeout, true},
      {"Language", [](C& c) { c.Options().SetLanguage(u"Deutsch"); },
       [](C& c) { return c.Options().Language() == u"Deutsch"; }, propLanguage, true},
      {"PersistSecurityInfo", [](C& c) { c.Options().SetPersistSecurityInfo(true); },
       [](C& c) { return c.Options().PersistSecurityInfo(); }, propPersistSecurityInfo, true},
      {"AutoTranslate", [](C& c) { c.Options().SetAutoTranslate(false); },
       [](C& c) { return !c.Options().AutoTranslate(); }, propAutoTranslate, true},
      {"NetworkLibrary", [](C& c) { c.Options().SetNetworkLibrary(u"dbmssocn"); },
       [](C& c) { return c.Options().NetworkLibrary() == u"dbmssocn"; }, propNetworkLibrary, true},
      {"ApplicationName", [](C& c) { c.Options().SetApplicationName(u"app"); },
       [](C& c) { return c.Options().ApplicationName() == u"app"; }, propApplicationName, true},
      {"WorkstationID", [](C& c) { c.Options().SetWorkstationID(u"ws"); },
       [](C& c) { return c.Options().WorkstationID() == u"ws"; }, propWorkstationID, true},
      {"PacketSize", [](C& c) { c.Options().SetPacketSize(8192); },
       [](C& c) { return c.Options().PacketSize() == 8192; }, propPacketSize, true},
      {"InitialFileName", [](C& c) { c.Options().SetInitialFileName(u"f.mdf"); },
       [](C& c) { return c.Options().InitialFileName() == u"f.mdf"; }, propInitialFileName, true},
      {"MultipleActiveResultSets", [](C& c) { c.Options().SetMultipleActiveResultSets(true); },
       [](C& c) { return c.Options().MultipleActiveResultSets(); }, propMultipleActiveResultSets, true},
      {"FailoverPartner", [](C& c) { c.Options().SetFailoverPartner(u"mirror"); },
       [](C& c) { return c.Options().FailoverPartner() == u"mirror"; }, propFailoverPartner, true},
      {"TrustServerCertificate", [](C& c) { c.Options().SetTrustServerCertificate(true); },
       [](C& c) { return c.Options().TrustServerCertificate(); }, propTrustServerCertificate, true},
      {"ApplicationIntent", [](C& c) { c.Options().SetApplicationIntent(aiReadOnly); },
       [](C& c) { return c.Options().ApplicationIntent() == aiReadOnly; }, propApplicationIntent, true},
      {"MultipleConnections", [](C& c) { c.Options().SetMultipleConnections(false); },
       [](C& c) { return !c.Options().MultipleConnections(); }, propMultipleConnections, true},
      {"MultiSubnetFailover", [](C& c) { c.Options().SetMultiSubnetFailover(true); },
       [](C& c) { return c.Options().MultiSubnetFailover(); }, propMultiSubnetFailover, true},
  };
  for (const TCase& t : cases) {
    for (bool connected : {true, false}) {
      SCOPED_TRACE(std::string(t.Name) + (connected ? " connected" : " disconnected"));
      TFakeMSConnection c;
      // Connects in both rounds, because the provider connection is created by connecting. The
      // disconnected round then closes it and tests a provider that is kept, not one that never
      // existed.
      c.Connect();
      if (!connected) c.Disconnect();
      pushes_.clear();
      if (connected && t.Guarded) {
        // The guard has to fire before anything is stored or pushed: the old value is still there
        // and the provider heard nothing.
        EXPECT_THROW(t.Change(c), EDatabaseError);
        EXPECT_FALSE(t.Changed(c));
        EXPECT_TRUE(pushes_.empty());
      } else {
        t.Change(c);
        EXPECT_TRUE(t.Changed(c));
        EXPECT_EQ(c.Connected(), connected);
        const std::vector<int> ids = Ids();
        // Searches for the id instead of comparing the whole list, so a setter may push related
        // ids along with its own.
        EXPECT_NE(std::find(ids.begin(), ids.end(), t.Id), ids.end());
        pushes_.clear();
        t.Change(c);  // unchanged: nothing is pushed
        EXPECT_TRUE(pushes_.empty());
      }
    }
  }
}

// Settings of the connection itself are never refused while connected. A new port or
// authentication closes the session, while the other three leave it open; in each case exactly one
// id reaches the provider.
TEST_F(TMSConnectionFake, ConnectionSettingsThatDisconnectAndThoseThatDoNot) {
  struct TCase {
    const char* Name;
    std::function<void(TMSConnection&)> Change;
    int Id;
    bool StaysConnected;
  };
  const TCase cases[] = {
      {"Port", [](TMSConnection& c) { c.SetPort(1500); }, propPort, false},
      {"Authentication", [](TMSConnection& c) { c.SetAuthentication(auWindows); }, propAuthentication, false},
      {"ConnectionTimeout", [](TMSConnection& c) { c.SetConnectionTimeout(30); }, propConnectionTimeout, true},
      {"Database", [](TMSConnection& c) { c.SetDatabase(u"other"); }, propDatabase, true},
      {"IsolationLevel", [](TMSConnection& c) { c.SetIsolationLevel(ilSnapshot); }, propIsolationLevel, true},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    TFakeMSConnection c;
    c.Connect();
    pushes_.clear();
    t.Change(c);
    EXPECT_EQ(c.Connected(), t.StaysConnected);
    EXPECT_EQ(Ids(), std::vector<int>{t.Id});
  }
  // This component was never connected. The isolation level must still reach its default
  // transaction, which keeps no separate value of its own in this case.
  TFakeMSConnection c;
  c.SetIsolationLevel(ilRepeatableRead);
  EXPECT_EQ(c.DefaultTransaction().IsolationLevel(), ilRepeatableRead);
}

TEST_F(TMSConnectionFake, ProviderOtherThanDirectIsRefusedEvenUnchanged) {
  TFakeMSConnection c;
  for (TMSProvider p : {prSQL, prNativeClient, prCompact, prMSOLEDB}) {
    // EDatabaseError has to be caught before its base class Exception, or the general handler
    // would accept it too. The refusal is meant to be a plain exception, unlike the database error
    // raised by the guard for changes while connected.
    try {
      c.Options().SetProvider(p);
      ADD_FAILURE() << int(p);
    } catch (const EDatabaseError&) {
      ADD_FAILURE() << "a plain exception is expected";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), u"Only Direct mode is supported");
    }
    // A refused provider leaves the stored value at its default.
    EXPECT_EQ(c.Options().Provider(), prAuto);
  }
}

// Uses the plain component and never connects, so these are the values set by construction alone.
// Form files usually leave out properties equal to their default, so changing one here can change
// what saved forms mean.
TEST_F(TMSConnectionFake, DefaultsOfThePublishedProperties) {
  TMSConnection c;
  const TMSConnectionOptions& o = c.Options();
  EXPECT_EQ(c.Authentication(), auServer);
  EXPECT_EQ(c.Port(), 1433);
  EXPECT_EQ(c.ConnectionTimeout(), 15);
  EXPECT_TRUE(c.LoginPrompt());
  EXPECT_TRUE(c.AutoCommit());
  EXPECT_FALSE(c.Pooling());
  EXPECT_EQ(c.IsolationLevel(), ilReadCommitted);
  EXPECT_TRUE(o.QuotedIdentifier() && o.UseWideMemos() && o.ForceCreateDatabase() && o.AutoTranslate() &&
              o.MultipleConnections() && o.KeepDesignConnected() && o.UuidWithBraces());
  EXPECT_FALSE(o.Encrypt() || o.PersistSecurityInfo() || o.MultipleActiveResultSets() ||
               o.TrustServerCertificate() || o.MultiSubnetFailover() || o.DisconnectedMode() || o.LocalFailover());
  EXPECT_EQ(o.DefaultLockTimeout(), 2000);
  EXPECT_EQ(o.PacketSize(), 4096);
  EXPECT_EQ(o.Provider(), prAuto);
  EXPECT_EQ(o.NumericType(), ntFloat);
  EXPECT_EQ(c.ConnectDialogClass(), nullptr);
  EXPECT_EQ(c.DefaultTableSchema(), u"dbo");
}

// The numeric type and the two BCD switches are one state seen in two ways, and at most one switch
// is on. ntFloat comes last to show that both are cleared after ntFmtBCD had set one.
TEST_F(TMSConnectionFake, NumericTypeIsTheBcdOptions) {
  TMSConnection c;
  for (TYKNumericType t : {ntBCD, ntFmtBCD, ntFloat}) {
    c.Options().SetNumericType(t);
    EXPECT_EQ(c.Options().NumericType(), t);
    EXPECT_EQ(c.Options().EnableBCD(), t == ntBCD);
    EXPECT_EQ(c.Options().EnableFMTBCD(), t == ntFmtBCD);
  }
}

// Assignment skips two options on purpose: b keeps its own "b.mdf", and MultipleActiveResultSets
// stays off although a has it on. A lock timeout of 0 is copied as a real value, not taken as
// unset.
TEST_F(TMSConnectionFake, OptionsAssignmentLeavesFileNameAndMarsAlone) {
  TMSConnection a, b;
  a.Options().SetApplicationName(u"app");
  a.Options().SetPacketSize(8192);
  a.Options().SetDefaultLockTimeout(0);
  a.Options().SetInitialFileName(u"a.mdf");
  a.Options().SetMultipleActiveResultSets(true);
  b.Options().SetInitialFileName(u"b.mdf");
  b.SetOptions(a.Options());
  EXPECT_EQ(b.Options().ApplicationName(), u"app");
  EXPECT_EQ(b.Options().PacketSize(), 8192);
  EXPECT_EQ(b.Options().DefaultLockTimeout(), 0);
  EXPECT_EQ(b.Options().InitialFileName(), u"b.mdf");
  EXPECT_FALSE(b.Options().MultipleActiveResultSets());

  a.SetDatabase(u"db");
  a.SetPort(1500);
  a.SetConnectionTimeout(40);
  a.SetServer(u"host");
  // Assigning the whole component also copies what lies outside the options: database, port,
  // timeout and server.
  TMSConnection d;
  d.Assign(&a);
  EXPECT_EQ(d.Database(), u"db");
  EXPECT_EQ(d.Port(), 1500);
  EXPECT_EQ(d.ConnectionTimeout(), 40);
  EXPECT_EQ(d.Server(), u"host");
}

TEST_F(TMSConnectionFake, ConnectionStringReadsAndWritesTheProperties) {
  TMSConnection c;
  // The password stands in quotes because it contains a semicolon, which would otherwise end the
  // value: it must be read as p;w and not cut to p.
  c.SetConnectString(
      u"Data Source=srv;Port=1500;User ID=sa;Password=\"p;w\";Initial Catalog=db;Application Name=app;"
      u"MultipleActiveResultSets=True;Packet Size=8192;Connection Timeout=40;Failover Partner=mirror;"
      u"Pooling=True;Max Pool Size=7");
  EXPECT_EQ(c.Server(), u"srv");
  EXPECT_EQ(c.Port(), 1500);
  EXPECT_EQ(c.Username(), u"sa");
  EXPECT_EQ(c.Password(), u"p;w");
  EXPECT_EQ(c.Database(), u"db");
  EXPECT_EQ(c.Options().ApplicationName(), u"app");
  EXPECT_TRUE(c.Options().MultipleActiveResultSets());
  EXPECT_EQ(c.Options().PacketSize(), 8192);
  EXPECT_EQ(c.ConnectionTimeout(), 40);
  EXPECT_EQ(c.Options().FailoverPartner(), u"mirror");
  EXPECT_TRUE(c.Pooling());
  EXPECT_EQ(c.PoolingOptions().MaxPoolSize, 7);
  // Written back and read into another component, every value survives.
  TMSConnection d;
  // The string written by c must quote the password again for d to read it. It contains the
  // password at all only because c has not logged in yet.
  d.SetConnectString(c.ConnectString());
  EXPECT_EQ(d.ConnectString(), c.ConnectString());
  EXPECT_EQ(d.Password(), u"p;w");
  EXPECT_EQ(d.Port(), 1500);
  EXPECT_EQ(d.Options().FailoverPartner(), u"mirror");
}

// Unless PersistSecurityInfo is on, the connection string read back once the component
// has logged in leaves the password out (the rest of the text unchanged); the component
// itself keeps the password for the next login, and a string set explicitly is parsed with
// its password and shows it again until the next login.
TEST_F(TMSConnectionFake, PasswordLeavesTheConnectionStringAfterLoginUnlessPersisted) {
  // Runs the same steps with and without Persist Security Info, so the two outcomes differ only
  // through that setting.
  for (const bool persist : {false, true}) {
    SCOPED_TRACE(persist ? "persisted" : "not persisted");
    const String withPassword = String(u"Data Source=srv;User ID=sa;Password=Secret1;Initial Catalog=db") +
                                (persist ? u";Persist Security Info=True" : u"");
    TFakeMSConnection c;
    c.SetConnectString(withPassword);
    // The expected text starts from what the component writes, not from the input, since the
    // writer may order or spell the keys differently.
    const String fullText = c.ConnectString();
    ASSERT_NE(fullText.find(u"Password=Secret1"), String::npos);  // not logged in yet
    c.Connect();
    String expected = fullText;
    // Removing the pair together with the semicolon before it gives exactly the text expected
    // after login, so no other part may change.
    if (!persist) expected = StringReplaceAll(expected, u";Password=Secret1", u"");
    EXPECT_EQ(c.ConnectString(), expected);
    EXPECT_EQ(c.ConnectString().find(u"Secret1") == String::npos, !persist);
    c.Disconnect();
    EXPECT_EQ(c.ConnectString(), expected);  // also after the session ends
    EXPECT_EQ(c.Password(), u"Secret1");
    c.Connect();  // the next login still has the password
    ASSERT_NE(c.MSConnection(), nullptr);
    // Reads the password from the provider connection. The push arrives while it is still closed,
    // so the recording class passes it on to the base class, which keeps it.
    EXPECT_EQ(c.MSConnection()->Password(), u"Secret1");
    c.Disconnect();
    // An explicit string (here the one read back) is parsed as given.
    c.SetConnectString(c.ConnectString());
    // Without persistence the string read back has no password, and setting it clears the stored
    // one: a key missing from the string does not keep its earlier value.
    EXPECT_EQ(c.Password(), persist ? u"Secret1" : u"");
    c.SetConnectString(withPassword);
    EXPECT_EQ(c.Password(), u"Secret1");
    // Setting a string explicitly makes the password visible again, although this component has
    // already logged in twice.
    EXPECT_EQ(c.ConnectString(), fullText);
  }
}

// Every row of the option table, set to a value other than its default: read back from
// the connection string by a second component, in AssignTo's copy, in the pool key when
// the row says so, and pushed on connecting when the row says so.
TEST_F(TMSConnectionFake, EveryOptionRowReachesWhatItsRowNames) {
  // Makes SetConnectionParameters callable from the test, which uses it to fill a pool key without
  // opening a pooled connection.
  class TProbe : public TFakeMSConnection {
   public:
    using TMSConnection::SetConnectionParameters;
  };
  // Picks a value that differs from the row's default: a boolean is inverted, a string becomes
  // "opt1", and a number goes up by one, so a packet size of 4096 becomes 4097. The provider is an
  // exception, because values other than Direct can be refused by its setter.
  const auto otherValue = [](const TMSConnectionOption& o) {
    if (o.Id == propProvider) return Variant(int32_t(prDirect));
    switch (o.Type) {
      case cptBoolean: return Variant(!o.Default.AsBoolean());
      case cptString: return Variant(String(u"opt1"));
      default: return Variant(int32_t(o.Default.AsInteger() + 1));
    }
  };
  // Compares as text, so a value still matches when it comes back as a different variant type,
  // such as a number read from a string.
  const auto same = [](const Variant& a, const Variant& b) { return VarToStr(a) == VarToStr(b); };
  TProbe plain;
  TMSConnectionParameters plainKey;
  // The key of an untouched component is the baseline. Each round below starts with a fresh
  // component, so a difference from this key can come only from the one option changed.
  plain.SetConnectionParameters(plainKey);
  for (const TMSConnectionOption& o : MSConnectionOptions()) {
    SCOPED_TRACE(StringToUtf8(o.Name));
    TProbe c;
    ASSERT_TRUE(c.Options().HasOption(o));
    EXPECT_TRUE(same(c.Options().OptionValue(o), o.Default));
    // The published default is the row's: every published option but a text has one.
    if (const TPropInfo* p = c.Options().ClassInfo()->FindProperty(o.Name)) {
      // A text option must have no published default, and any other must have one; an option that
      // is not published is skipped.
      ASSERT_EQ(p->Default.has_value(), o.Type != cptString);
      if (p->Default) {
        EXPECT_EQ(*p->Default, o.Type == cptBoolean ? int64_t(o.Default.AsBoolean()) : int64_t(o.Default.AsInteger()));
      }
    }
    const Variant value = otherValue(o);
    c.Options().SetOptionValue(o, value);
    EXPECT_TRUE(same(c.Options().OptionValue(o), value));
    // A row without a key has no place in the connection string, so there is nothing to write or
    // read back.
    if (o.Key) {
      EXPECT_NE(c.ConnectString().find(String(o.Key) + u"="), String::npos) << StringToUtf8(c.ConnectString());
      TMSConnection read;
      read.SetConnectString(c.ConnectString());
      EXPECT_TRUE(same(read.Options().OptionValue(o), value));
    }
    TMSConnection copy;
    copy.Assign(&c);
    // An option not marked as assigned must stay at its default in the copy, so the flag is tested
    // in both directions.
    EXPECT_TRUE(same(copy.Options().OptionValue(o), o.Assigned ? value : o.Default));
    TMSConnectionParameters key;
    c.SetConnectionParameters(key);
    // Holds both ways: an option marked for the pool key must make the keys differ, and one that
    // is not marked must leave them equal, so that pooled connections can still be shared.
    EXPECT_EQ(!key.Equals(plainKey), o.PoolKey);
    pushes_.clear();
    c.Connect();
    const auto pushed = std::find_if(pushes_.begin(), pushes_.end(), [&o](const TPush& p) { return p.Id == o.Id; });
    // Also fails when an option marked as not pushed reaches the provider. The value is compared
    // only when a push was found.
    ASSERT_EQ(pushed != pushes_.end(), o.Push != opNotPushed);
    if (pushed != pushes_.end()) {
      EXPECT_TRUE(same(pushed->Value, value));
    }
    c.Disconnect();
  }
}

TEST_F(TMSConnectionFake, PoolKeyCarriesWhatChangesAnOpenConnection) {
  class TKeyProbe : public TMSConnection {
   public:
    using TMSConnection::SetConnectionParameters;
  } c;
  c.Options().SetMultipleActiveResultSets(true);
  c.Options().SetDefaultLockTimeout(700);
  c.Options().SetFailoverPartner(u"mirror");
  c.SetDatabase(u"db");
  TMSConnectionParameters p;
  c.SetConnectionParameters(p);
  EXPECT_TRUE(p.MultipleActiveResultSets);
  EXPECT_EQ(p.DefaultLockTimeout, 700);
  // The test never sets this switch; it follows from the timeout of 700 being above zero.
  EXPECT_TRUE(p.SetLockTimeout);
  EXPECT_EQ(p.FailoverPartner, u"mirror");
  EXPECT_EQ(p.Database, u"db");
  TMSConnectionParameters other;
  // The copy must equal the source, and changing a single field must then break the equality. A
  // field left out of Equals would let connections with different settings share a pool entry.
  p.AssignTo(other);
  EXPECT_TRUE(other.Equals(p));
  other.FailoverPartner = u"elsewhere";
  EXPECT_FALSE(other.Equals(p));
}

// Turns the prompt back on, which the fake component had switched off. The handler changes both
// strings by reference, and finding "secret" in the push shows that it ran before the settings
// were sent to the provider.
TEST_F(TMSConnectionFake, LoginPromptAsksOnLoginBeforeConnecting) {
  TFakeMSConnection c;
  c.SetLoginPrompt(true);
  c.OnLogin = [](TCustomYKConnection&, String& user, String& password) {
    user = u"asked";
    password = u"secret";
  };
  c.Connect();
  EXPECT_EQ(c.Username(), u"asked");
  auto it = std::find_if(pushes_.begin(), pushes_.end(), [](const TPush& p) { return p.Id == propPassword; });
  ASSERT_NE(it, pushes_.end());
  EXPECT_EQ(it->Value.AsString(), u"secret");
}

// Internal connects are counted. After two of them the first disconnect leaves the session open
// and the second closes it. If the user had already called Connect, an internal pair leaves that
// session alone.
TEST_F(TMSConnectionFake, InternalConnectsCloseOnlyWhatTheyOpened) {
  TFakeMSConnection c;
  TDBAccessUtils::InternalConnect(c);
  TDBAccessUtils::InternalConnect(c);
  TDBAccessUtils::InternalDisconnect(c);
  EXPECT_TRUE(c.Connected());
  TDBAccessUtils::InternalDisconnect(c);
  EXPECT_FALSE(c.Connected());
  c.Connect();
  TDBAccessUtils::InternalConnect(c);
  TDBAccessUtils::InternalDisconnect(c);
  EXPECT_TRUE(c.Connected());
  // The pairs are balanced at this point, so one more disconnect has no matching connect and fails
  // an assertion instead of closing the user's session.
  EXPECT_THROW(TDBAccessUtils::InternalDisconnect(c), EAssertionFailed);
}

TEST_F(TMSConnectionFake, ClientsHearOfConnectsAndDisconnects) {
  TFakeMSConnection c;
  TObject client;
  std::vector<bool> heard;
  // The client's address is the key under which the callback is later removed. The callback
  // receives true for a connect and false for a disconnect.
  TDBAccessUtils::RegisterClient(c, &client, [&heard](bool connecting) { heard.push_back(connecting); });
  c.Connect();
  c.Disconnect();
  TDBAccessUtils::UnRegisterClient(c, &client);
  // Not heard, because the client was removed just before, so the list ends with the earlier
  // disconnect.
  c.Connect();
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
}

// ---------------------------------------------------------------- monitor and transactions

TEST(TMSSQLMonitorCurrent, InfoMessagesGoToTheFirstMonitorUntilItIsFreed) {
  // The user and server are set only because the monitor adds them to each message, as u@s;
  // nothing is connected here.
  TMSConnection c;
  c.SetUsername(u"u");
  c.SetServer(u"s");
  std::vector<std::string> seen;
  // The monitor created first becomes the current one, and creating the second does not replace
  // it. The prefixes 1 and 2 in the handlers show which of them received a message.
  auto first = std::make_unique<TMSSQLMonitor>();
  auto second = std::make_unique<TMSSQLMonitor>();
  first->OnSQL = [&seen](TObject*, const String& text, TYKTraceFlag) { seen.push_back("1 " + StringToUtf8(text)); };
  second->OnSQL = [&seen](TObject*, const String& text, TYKTraceFlag) { seen.push_back("2 " + StringToUtf8(text)); };
  EYKError info(5701, u"Changed database context to 'db'.");
  c.DoInfoMessage(info);
  // Switching off the flag silences the current monitor without passing the message on to the
  // second one.
  first->SetTraceFlags(first->TraceFlags() & ~SetOf(tfMessage));
  c.DoInfoMessage(info);  // not shown: the message flag is off
  // Freeing the current monitor leaves none current, although the second still exists, so the next
  // message is dropped.
  first.reset();
  c.DoInfoMessage(info);  // no current monitor until one is made current again
  // Being switched on again is what makes the second monitor current; going inactive first makes
  // that a real change of state.
  second->SetActive(false);
  second->SetActive(true);
  c.DoInfoMessage(info);
  // Four messages were sent and two were seen: the first by monitor 1 and the last by monitor 2.
  EXPECT_EQ(seen, (std::vector<std::string>{"1 Info Message: Changed database context to 'db'.: u@s",
                                            "2 Info Message: Changed database context to 'db'.: u@s"}));
  EXPECT_EQ(second->GetParamDataType(ftMSXML), u"XML");
  EXPECT_EQ(second->GetParamDataType(ftMSUDT), u"UDT");
  EXPECT_EQ(second->GetCaption(), u"KVOR");
  EXPECT_EQ(second->TraceFlags(), 1643u);
  EXPECT_EQ(second->Options(), 15u);
}

// The transaction type decides which provider transaction is created: type 0 supplies a factory
// for the TDS 7 class, while type 1 returns no factory, which callers must expect.
TEST(TMSTransactionClass, TypeChoosesTheProviderTransaction) {
  TCustomMSTransaction custom;
  EXPECT_EQ(custom.TransactionType(), 0);
  ASSERT_NE(custom.GetITransactionClass(), nullptr);
  // The second pair of brackets calls the returned factory. The object it makes is temporary and
  // lives to the end of this expression, long enough for the cast.
  EXPECT_NE(dynamic_cast<TTDS7Transaction*>(custom.GetITransactionClass()().get()), nullptr);
  TMSTransaction t;
  EXPECT_EQ(t.TransactionType(), 1);
  EXPECT_EQ(t.GetITransactionClass(), nullptr);
  EXPECT_EQ(t.DefaultCloseAction(), taRollback);
  EXPECT_EQ(t.IsolationLevel(), ilReadCommitted);
  t.SetIsolationLevel(ilSnapshot);
  EXPECT_EQ(t.IsolationLevel(), ilSnapshot);
  // The setter accepts this value without complaint; the assertion comes only when the level is
  // read back.
  t.SetIsolationLevel(TKXIsolationLevel(ilUnchanged));
  EXPECT_THROW(t.IsolationLevel(), EAssertionFailed);
  EXPECT_THROW(t.StartTransaction(), EDatabaseError);  // no connection
}

}  // namespace

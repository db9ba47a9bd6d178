#include "tds/TdsClasses.h"

#include <gtest/gtest.h>

#include "TdsTestPeer.h"

namespace {

TTDSMessageInfo Msg(int number, uint8_t cls, const String& text) {
  TTDSMessageInfo m;
  m.Number = number;
  m.Class = cls;
  m.Message = text;
  m.LineNumber = 4;
  return m;
}

// A port nobody listens on.
int ClosedPort() {
  TKXVioTcp listener(u"", u"127.0.0.1", 0, ivIPv4);
  listener.Bind();
  return listener.LocalPort();
}

}  // namespace

// A failed connect leaves no transport, and reaches the caller as an ETDSError with
// client code -1 and the failure's message.
TEST(TdsConnector, FailedConnectIsAConnectionError) {
  TKXConnection connection;
  auto c = TTDSConnector::Create<TTestConnector>(&connection);
  c->LoginInfo().Port = ClosedPort();
  try {
    c->Connect();
    FAIL();
  } catch (const ETDSError& e) {
    EXPECT_EQ(e.TdsErrorCode(), -1);
    EXPECT_EQ(e.ErrorCode(), 0);
    EXPECT_TRUE(e.IsFatalError());
    EXPECT_FALSE(e.Message().empty());
  }
  EXPECT_EQ(c->Protocol().Transport(), nullptr);
}

TEST(TdsConnector, ErrorsOfAResponse) {
  TKXConnection connection;
  std::vector<String> infos;
  connection.OnInfoMessage = [&](EYKError& e) { infos.push_back(e.Message()); };
  auto c = TTDSConnector::Create<TTestConnector>(&connection);
  // Class 10 and below: joined, to the info-message callback, not raised.
  c->DoErrors({Msg(1, 5, u"a"), Msg(2, 10, u"b")}, nullptr);
  EXPECT_EQ(infos, std::vector<String>{u"b\r\na"});
  // The handler clears Fail: a silent abort instead of the error.
  connection.OnError = [](EYKError& e, bool& fail) {
    EXPECT_EQ(e.Message(), u"y\r\nx");
    fail = false;
  };
  EXPECT_THROW(c->DoErrors({Msg(3, 11, u"x"), Msg(4, 20, u"y")}, nullptr), EAbort);
  connection.OnError = [](EYKError&, bool&) {};
  try {
    c->DoErrors({Msg(3, 11, u"x"), Msg(4, 20, u"y")}, nullptr);
    FAIL();
  } catch (const ETDSError& e) {
    EXPECT_EQ(e.ErrorCode(), 3);
    EXPECT_EQ(e.SeverityClass(), 11);
    EXPECT_EQ(e.LineNumber(), 4);
    // A copy for another thread keeps every field, the class with it.
    auto copy = c->CloneException(e);
    auto* tds = dynamic_cast<ETDSError*>(copy.get());
    ASSERT_NE(tds, nullptr);
    EXPECT_EQ(tds->SeverityClass(), 11);
    EXPECT_EQ(tds->LineNumber(), 4);
    EXPECT_EQ(tds->Message(), e.Message());
  }
  // A client-side error with code 0 is a message; another code is raised.
  c->DoError(0, u"note", nullptr);
  EXPECT_EQ(infos.back(), u"note");
  connection.OnError = nullptr;
  EXPECT_THROW(c->DoError(10054, u"reset", nullptr), ETDSError);
  EXPECT_THROW(c->DoErrors({}, nullptr), EAssertionFailed);
}

TEST(TdsConnector, VersionsAndServerIdentity) {
  TKXConnection connection;
  auto c = TTDSConnector::Create<TTestConnector>(&connection);
  c->Protocol().SetVersion(0x0702);
  EXPECT_EQ(c->GetClientVersion(), u"7.2");
  EXPECT_EQ(c->GetClientMajorVersion(), 7);
  c->DoServerVersion({Variant(u"Microsoft SQL Server"), Variant(u"16.0.4095"), Variant(16), Variant(0)});
  EXPECT_EQ(c->ServerProductName(), u"Microsoft SQL Server");
  EXPECT_EQ(c->ServerVersion(), u"16.0.4095");
  EXPECT_EQ(c->ServerMajorVersion(), 16);
  EXPECT_THROW(c->DoServerVersion({Variant(1)}), EAssertionFailed);
}

// A connection joined to another leaves the shared transport open on disconnect.
TEST(TdsConnector, DisconnectOfAJoinedConnectionKeepsTheTransport) {
  TLoopbackPeer peer([](TKXVioTcp& conn) { TLoopbackPeer::ReadAll(conn); });
  TKXConnection connection;
  auto c = TTDSConnector::Create<TTestConnector>(&connection);
  c->LoginInfo().Port = peer.Port();
  c->Connect();
  connection.SetNativeConnection(false);
  c->Disconnect();
  EXPECT_NE(c->Protocol().Transport(), nullptr);
  connection.SetNativeConnection(true);
  c->Disconnect();
  EXPECT_EQ(c->Protocol().Transport(), nullptr);
}

/*
 * Tests of server and client errors: which ones count as fatal, how an error is copied for another
 * thread, how a server name and port are split, and how the errors of one response become a single
 * exception. The tests share no state. Each builds its input in memory and needs no server.
 */
#include "tds/TdsErrors.h"

#include <thread>

#include <gtest/gtest.h>

TEST(ETDSError, FatalAndKeyViolation) {
  // The fatal threshold lies between classes 19 and 20. The client error below is fatal although
  // its class is never set.
  ETDSError server(547, u"x");
  server.SetSeverityClass(20);
  EXPECT_TRUE(server.IsFatalError());
  server.SetSeverityClass(19);
  EXPECT_FALSE(server.IsFatalError());
  ETDSError client(0, u"lost");
  EXPECT_EQ(client.ErrorSource(), 1);
  EXPECT_EQ(client.TdsErrorCode(), 0);
  EXPECT_TRUE(client.IsFatalError());
  EXPECT_TRUE(ETDSError(2627, u"").IsKeyViolation());
  EXPECT_FALSE(ETDSError(2601, u"").IsKeyViolation());
}

// A fatal server error copied for another thread stays fatal and keeps its position.
TEST(ETDSErrorThreads, CloneKeepsEveryField) {
  ETDSError e(50000, u"boom");
  e.SetSeverityClass(21);
  e.SetState(3);
  e.SetLineNumber(17);
  e.SetServerName(u"srv");
  e.SetProcName(u"p");
  e.SetTdsErrorCode(-1);
  std::unique_ptr<Exception> copy;
  // The join comes before copy is read, so the two threads never touch it at once.
  std::thread([&] { copy = CloneTDSException(e); }).join();
  auto* c = dynamic_cast<ETDSError*>(copy.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Message(), u"boom");
  EXPECT_EQ(c->ErrorCode(), 50000);
  EXPECT_EQ(c->SeverityClass(), 21);
  EXPECT_TRUE(c->IsFatalError());
  EXPECT_EQ(c->State(), 3);
  EXPECT_EQ(c->LineNumber(), 17);
  EXPECT_EQ(c->ServerName(), u"srv");
  EXPECT_EQ(c->ProcName(), u"p");
  EXPECT_EQ(c->TdsErrorCode(), -1);
  // Another exception type comes back as a plain Exception with just its message checked.
  auto plain = CloneTDSException(EConvertError(u"bad"));
  EXPECT_EQ(plain->ClassName(), u"Exception");
  EXPECT_EQ(plain->Message(), u"bad");
}

TEST(ETDSError, ParseServerName) {
  struct Case {
    const char16_t* in;
    const char16_t* server;
    int port;
  } cases[] = {
      {u"TCP:srv1,1444", u"srv1", 1444},     {u"srv1,1444", u"srv1", 1444},
      {u"tcp:host\\inst,1500", u"host\\inst", 1500}, {u"host", u"host", 7},
      {u"TCP host", u"TCP host", 7},         {u"10.1.2.3,1500", u"10.1.2.3", 1500},
      {u"10.1.2.3", u"10.1.2.3", 7},         {u"[fe80::1],1500", u"fe80::1", 1500},
      {u"tcp:[::1]", u"::1", 7},             {u"[::1", u"[::1", 7},
      {u"srv . corp , 99", u"srv.corp", 99}, {u"srv,abc", u"srv", 7},
      {u"srv,70000", u"srv", 7},             {u",5", u",5", 7},
      {u"tcp:", u"", 7},
  };
  for (const Case& c : cases) {
    String server = c.in;
    // Port 7 appears in no input, so finding it afterwards shows that the port was left alone.
    // "srv,70000" still loses its suffix, while ",5" has no name before the comma and stays whole.
    int port = 7;
    ParseServerName(server, port);
    EXPECT_EQ(server, c.server) << StringToUtf8(c.in);
    EXPECT_EQ(port, c.port) << StringToUtf8(c.in);
  }
}

namespace {
struct Msg {
  int32_t Number, LineNumber;
  uint8_t State, Class;
  String Message, ServerName, ProcName;
};
}  // namespace

TEST(ETDSError, ErrorsOfOneResponseJoinLatestFirst) {
  std::vector<Msg> errors = {{208, 3, 1, 14, u"A", u"srv", u"p"}, {547, 9, 2, 16, u"B", u"srv", u"q"},
                             {50000, 1, 1, 11, u"C", u"", u""}};
  int highest = 0;
  auto e = MessagesToTDSError(errors, highest);
  EXPECT_EQ(e->Message(), u"C\r\nB\r\nA");
  // Number, class, line and procedure come from the first error, 208, but highest is taken over
  // the three: max(14, 16, 11) = 16.
  EXPECT_EQ(e->ErrorCode(), 208);
  EXPECT_EQ(e->SeverityClass(), 14);
  EXPECT_EQ(e->LineNumber(), 3);
  EXPECT_EQ(e->ProcName(), u"p");
  EXPECT_EQ(highest, 16);
  EXPECT_THROW(MessagesToTDSError(std::vector<Msg>{}, highest), EAssertionFailed);
}

// The Service Broker component: its statement texts byte for byte, dialogs, messages of
// every validation kind, ends with and without error (once each, also when a conversation
// is ended from its own end-dialog event), the broker object lists, the listening thread
// (messages on the main thread, stop by ATTENTION within a bound, its failure reported on
// the main thread), against the test server.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "MSComponentTestUtil.h"
#include "MSTestServer.h"
#include "base/KXThreads.h"
#include "sqlserver/MSServiceBroker.h"

namespace {

// A fixed handle lets the expected statement text spell the same digits. It stands for no dialog
// at the server, so conversations built on it here are local objects only.
const TGUID kHandle = StringToGUID(u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}");

TEST(TMSServiceBroker, ReceiveStatements) {
  TMSServiceBroker owner;
  // A conversation is needed for the WHERE form only: its handle goes into the text.
  auto* c = new TMSConversation(&owner, kHandle, true, u"far");
  // The texts are compared as whole strings, so the order of the columns and each blank count. A
  // column added to the RECEIVE list must be added here at the same place.
  const String cols =
      u"message_body, status, queuing_order, conversation_group_id, conversation_handle, message_sequence_number, "
      u"service_contract_name, service_contract_id, message_type_name, message_type_id, validation FROM ";
  // The handle is written into the literal without its braces and in upper case.
  const String where = u" WHERE conversation_handle = CONVERT(uniqueidentifier, '6F9619FF-8B86-D011-B42D-00C04FC964FF')";
  // FetchRows 0 leaves out TOP, and Wait -1 gives a plain RECEIVE. From Wait 0 on, the statement
  // is wrapped in WAITFOR, so 0 gives "TIMEOUT 0" and not the bare form. The name "q" stays bare,
  // while "my queue" needs brackets for its blank. The last case combines the three options with
  // the largest 32-bit timeout.
  struct TCase {
    String Queue;
    bool Conversation;
    int FetchRows, Wait;
    String Expected;
  } cases[] = {
      {u"q", false, 0, -1, u"RECEIVE " + cols + u"q"},
      {u"q", false, 5, -1, u"RECEIVE TOP(5) " + cols + u"q"},
      {u"q", true, 0, -1, u"RECEIVE " + cols + u"q" + where},
      {u"q", false, 0, 0, u"WAITFOR (RECEIVE " + cols + u"q), TIMEOUT 0"},
      {u"my queue", true, 3, 2147483647, u"WAITFOR (RECEIVE TOP(3) " + cols + u"[my queue]" + where + u"), TIMEOUT 2147483647"},
  };
  for (const TCase& t : cases)
    EXPECT_EQ(TMSServiceBroker::ReceiveSQL(t.Queue, t.Conversation ? c : nullptr, t.FetchRows, t.Wait), t.Expected)
        << StringToUtf8(t.Expected);
}

// The queue name is the service name plus "_QUEUE", and it is spelled in two ways: as a literal in
// the existence check and as an identifier in the CREATE.
TEST(TMSServiceBroker, ServerObjectStatementsShareTheQueueSpelling) {
  EXPECT_EQ(TMSServiceBroker::CreateServerObjectsSQL(u"S", u"C"),
            u"IF NOT EXISTS (SELECT * FROM sys.service_queues WHERE name = 'S_QUEUE') CREATE QUEUE S_QUEUE\r\n"
            u"IF NOT EXISTS (SELECT * FROM sys.services WHERE name = 'S') CREATE SERVICE S ON QUEUE S_QUEUE([C])");
  // In a literal the apostrophe is doubled ('O''Neil svc_QUEUE'), in an identifier it stays single
  // inside brackets ([O'Neil svc_QUEUE]). A closing bracket is doubled only in the identifier, so
  // a]b becomes [a]]b].
  EXPECT_EQ(TMSServiceBroker::CreateServerObjectsSQL(u"O'Neil svc", u"a]b"),
            u"IF NOT EXISTS (SELECT * FROM sys.service_queues WHERE name = 'O''Neil svc_QUEUE') CREATE QUEUE "
            u"[O'Neil svc_QUEUE]\r\n"
            u"IF NOT EXISTS (SELECT * FROM sys.services WHERE name = 'O''Neil svc') CREATE SERVICE [O'Neil svc] ON "
            u"QUEUE [O'Neil svc_QUEUE]([a]]b])");
  // The drop names the queue as the create made it (a case-sensitive database tells
  // "_Queue" from "_QUEUE").
  EXPECT_EQ(TMSServiceBroker::DropServerObjectsSQL(u"S"),
            u"IF EXISTS (SELECT * FROM sys.services WHERE name = 'S') DROP SERVICE S\r\n"
            u"IF EXISTS (SELECT * FROM sys.service_queues WHERE name = 'S_QUEUE') DROP QUEUE S_QUEUE");
}


// The order matters: a contract names existing message types, and a service names an existing
// queue and contract. SENT BY ANY lets both ends of a dialog send each type.
const char16_t* const kObjects =
    u"CREATE MESSAGE TYPE [kv/xml] VALIDATION = WELL_FORMED_XML; "
    u"CREATE MESSAGE TYPE [kv/empty] VALIDATION = EMPTY; "
    u"CREATE MESSAGE TYPE [kv/none] VALIDATION = NONE; "
    u"CREATE CONTRACT [kv/contract] ([kv/xml] SENT BY ANY, [kv/empty] SENT BY ANY, [kv/none] SENT BY ANY); "
    u"CREATE QUEUE InitQ; CREATE QUEUE TargetQ; "
    u"CREATE SERVICE InitSvc ON QUEUE InitQ ([kv/contract]); "
    u"CREATE SERVICE TargetSvc ON QUEUE TargetQ ([kv/contract])";

// Both ends of a dialog live in one test: init_ talks over ci_, target_ over ct_. The queues are
// made once for the suite, so a test that left a message in TargetQ would hand it to the next
// test's first Receive.
class TMSServiceBrokerServer : public TServerSuite<TMSTestServer> {
 protected:
  // gtest runs this once for each suite, and so again for the thread suite derived from this
  // class.
  static void SetUpTestSuite() {
    StartServer("{}");
    TMSConnection c;
    PointAtTestServer(c, server_->Port());
    c.ExecSQL(kObjects);
  }
  void SetUp() override {
    for (TMSConnection* c : {&ci_, &ct_}) PointAtTestServer(*c, server_->Port());
    init_.SetConnection(&ci_);
    init_.SetService(u"InitSvc");
    target_.SetConnection(&ct_);
    target_.SetService(u"TargetSvc");
    // Receive waits up to two seconds for a message to arrive. Tests shorten this where they
    // expect none, so as not to sit out the full wait.
    target_.SetWaitTimeout(2000);
  }
  // Members are destroyed in reverse order, so the brokers go while their connections still exist.
  // Keep the connections declared first.
  TMSConnection ci_, ct_;
  TMSServiceBroker init_, target_;
};

// Four messages go through one dialog, one from each way of sending, and must come out in the
// order sent with sequence numbers 0 to 3. A fifth, malformed one then takes the error path back
// to the sender.
TEST_F(TMSServiceBrokerServer, MessagesOfEveryValidationKind) {
  int begun = 0;
  // The target learns of the dialog from its first message. The counter is checked after the first
  // and after the fourth Receive, and must be 1 both times.
  target_.OnBeginConversation = [&](TObject*, TMSConversation* c) {
    ++begun;
    EXPECT_FALSE(c->IsInitiator());
  };
  TMSConversation* c = init_.BeginDialog(u"TargetSvc", u"", false, nullptr, 0, u"kv/contract");
  ASSERT_EQ(init_.ConversationCount(), 1);
  EXPECT_TRUE(c->IsInitiator());
  EXPECT_EQ(c->FarService(), u"TargetSvc");
  c->Send(String(u"<order id=\"7\"><item>t\u00e9a</item></order>"), u"kv/xml");
  c->SendEmpty(u"kv/empty");
  c->Send(TBytes{0, 1, 2, 0xFF}, u"kv/none");
  // In code page 1252 the last letter is the single byte E9. The target must get that byte back
  // unchanged, not a converted text.
  c->Send(AnsiString("caf\xe9", 1252), u"kv/none");

  ASSERT_TRUE(target_.Receive());
  TMSMessage* m = target_.CurrentMessage();
  EXPECT_EQ(m->MessageType(), u"kv/xml");
  EXPECT_EQ(m->Validation(), mvXML);
  EXPECT_EQ(m->ServiceContractName(), u"kv/contract");
  EXPECT_EQ(m->MessageSequenceNumber(), 0);
  EXPECT_EQ(m->AsWideString(), u"<order id=\"7\"><item>t\u00e9a</item></order>");
  // The XML body is flattened in document order, attributes after their element: order has no text
  // of its own and gives an empty value, then id gives 7 and item its text.
  const std::vector<String> names = {u"order", u"id", u"item"}, values = {u"", u"7", u"t\u00e9a"};
  ASSERT_EQ(m->GetParams().Count(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m->GetParams()[i], names[size_t(i)]);
    EXPECT_EQ(m->GetParamValues()[i], values[size_t(i)]);
  }
  // This is the target's own object for the dialog, not the initiator's c. Later messages of the
  // dialog must point to the same object, and it is ended separately below.
  TMSConversation* seen = m->Conversation();
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(begun, 1);

  ASSERT_TRUE(target_.Receive());
  m = target_.CurrentMessage();
  EXPECT_EQ(m->Validation(), mvEmpty);
  EXPECT_TRUE(m->IsEmpty());
  EXPECT_TRUE(m->AsBytes().empty());
  EXPECT_EQ(m->Conversation(), seen);
  EXPECT_THROW(m->GetParams(), EAssertionFailed);  // not XML

  ASSERT_TRUE(target_.Receive());
  m = target_.CurrentMessage();
  EXPECT_EQ(m->Validation(), mvNone);
  EXPECT_EQ(m->AsBytes(), (TBytes{0, 1, 2, 0xFF}));
  ASSERT_TRUE(target_.Receive());
  EXPECT_EQ(target_.CurrentMessage()->AsAnsiString().Bytes, "caf\xe9");
  EXPECT_EQ(target_.CurrentMessage()->MessageSequenceNumber(), 3);
  EXPECT_EQ(begun, 1);

  // A body its type refuses never reaches the target: the sender hears of it.
  c->Send(String(u"<not closed"), u"kv/xml");
  target_.SetWaitTimeout(200);
  EXPECT_FALSE(target_.Receive());
  String why;
  int code = 0;
  // The handler runs inside init_.Receive, when the Error message is taken from the initiator's
  // queue, so why and code are filled once that call returns.
  init_.OnEndConversation = [&](TObject*, TMSConversation*, const String& text, int number) {
    why = text;
    code = number;
  };
  init_.SetWaitTimeout(2000);
  ASSERT_TRUE(init_.Receive());
  EXPECT_EQ(init_.CurrentMessage()->MessageType(), SErrorMessageType);
  // The code arrives with its sign. This one comes from the server, unlike the 42 that the next
  // test passes to EndConversationWithError itself.
  EXPECT_EQ(code, -9615);
  EXPECT_NE(why.find(u"kv/xml"), String::npos);
  // Do not use c after this call: the conversation leaves the broker's list and is freed. The
  // other end keeps its own object, which needs an end of its own.
  c->EndConversation(true);
  EXPECT_EQ(init_.ConversationCount(), 0);
  EXPECT_FALSE(init_.Receive());  // the Error message was dropped with its conversation
  EXPECT_EQ(init_.CurrentMessage(), nullptr);
  seen->EndConversation(true);
  EXPECT_EQ(target_.ConversationCount(), 0);
}

// The plain end and the error end run in turn on the same two brokers, so anything left over from
// the first round would show in the second.
TEST_F(TMSServiceBrokerServer, EndsWithAndWithoutErrorFireOnce) {
  struct TEnd {
    TMSConversation* Conversation;
    String Text;
    int Code;
  };
  std::vector<TEnd> ends;
  target_.OnEndConversation = [&](TObject*, TMSConversation* c, const String& text, int code) {
    ends.push_back({c, text, code});
  };
  for (bool withError : {false, true}) {
    ends.clear();
    TMSConversation* c = init_.BeginDialog(u"TargetSvc", u"", false, TGUID(), 0, u"kv/contract");
    // A message is sent before the end so that the target has two things to receive. The first
    // gives the conversation pointer, with which the one reported by the end event is compared.
    c->SendEmpty(u"kv/empty");
    if (withError)
      c->EndConversationWithError(u"stock <low>", 42);
    else
      c->EndConversation();
    // The initiator's conversation is gone at once, without waiting for the target to answer.
    EXPECT_EQ(init_.ConversationCount(), 0);
    ASSERT_TRUE(target_.Receive());
    TMSConversation* far = target_.CurrentMessage()->Conversation();
    ASSERT_TRUE(target_.Receive());
    EXPECT_EQ(target_.CurrentMessage()->MessageType(), withError ? SErrorMessageType : SEndDialogMessageType);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].Conversation, far);
    // The angle brackets test the way through the XML body of the error message: the text must
    // come out as it went in.
    EXPECT_EQ(ends[0].Text, withError ? u"stock <low>" : u"");
    EXPECT_EQ(ends[0].Code, withError ? 42 : 0);
    // Ending the conversation from its end notice: once freed, once notified.
    far->EndConversation();
    EXPECT_EQ(ends.size(), 1u);
    EXPECT_EQ(target_.ConversationCount(), 0);
    // The end message is still the current one, but its link to the freed conversation has been
    // cleared, so it leaves no dangling pointer.
    EXPECT_EQ(target_.CurrentMessage()->Conversation(), nullptr);
    target_.SetWaitTimeout(0);
    EXPECT_FALSE(target_.Receive());  // drops the end message: nothing is freed twice
    target_.SetWaitTimeout(2000);
  }
}

// The handler ends the conversation while Receive is still at work on it. Receive must therefore
// return normally, with the message delivered and the conversation gone from the list.
TEST_F(TMSServiceBrokerServer, EndingFromItsOwnEndEvent) {
  int fired = 0;
  target_.OnEndConversation = [&](TObject*, TMSConversation* c, const String&, int) {
    ++fired;
    c->EndConversation();  // fires nothing more, frees the conversation once
  };
  TMSConversation* c = init_.BeginDialog(u"TargetSvc", u"", false, nullptr, 0, u"kv/contract");
  c->SendEmpty(u"kv/empty");
  c->EndConversation();
  ASSERT_TRUE(target_.Receive());
  ASSERT_TRUE(target_.Receive());
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(target_.ConversationCount(), 0);
  target_.SetWaitTimeout(0);
  EXPECT_FALSE(target_.Receive());
}

TEST_F(TMSServiceBrokerServer, NamesGroupsAndServerObjects) {
  TStringList names;
  init_.GetServiceNames(names);
  EXPECT_GE(names.IndexOf(u"InitSvc"), 0);
  EXPECT_GE(names.IndexOf(u"TargetSvc"), 0);
  init_.GetMessageTypeNames(names);
  EXPECT_GE(names.IndexOf(SEndDialogMessageType), 0);
  EXPECT_GE(names.IndexOf(u"kv/xml"), 0);
  init_.GetContractNames(names);
  EXPECT_GE(names.IndexOf(u"kv/contract"), 0);
  init_.GetQueueNames(names);
  EXPECT_GE(names.IndexOf(u"TargetQ"), 0);
  // Only the service name was set, so the queue name has to come from the server's catalog.
  EXPECT_EQ(target_.Queue(), u"TargetQ");

  TMSConversation* a = init_.BeginDialog(u"TargetSvc", u"testdb", false, nullptr, 600, u"kv/contract");
  // Passing a as the related conversation puts b into a's group. Setting a new group id below then
  // moves b alone.
  TMSConversation* b = init_.BeginDialog(u"TargetSvc", u"", false, a, 0, u"kv/contract");
  EXPECT_FALSE(a->GroupId().IsEmpty());
  EXPECT_EQ(a->GroupId(), b->GroupId());
  EXPECT_EQ(a->ContractName(), u"kv/contract");
  EXPECT_EQ(a->GetTransmissionStatus(), u"");
  a->BeginTimer(600);
  const TGUID group = CreateGUID();
  b->SetGroupId(group);
  EXPECT_EQ(b->GroupId(), group);
  a->EndConversation(true);
  b->EndConversation(true);
  EXPECT_FALSE(ci_.Connected());  // the dialogs' holds were given back

  TMSServiceBroker own;
  own.SetConnection(&ci_);
  // The apostrophe takes the quoting of the create and drop statements through a real run at the
  // server.
  own.SetService(u"Own'Svc");
  own.CreateServerObjects(u"DEFAULT");
  own.CreateServerObjects(u"DEFAULT");  // present: nothing made twice
  EXPECT_EQ(own.Queue(), u"Own'Svc_QUEUE");
  own.DropServerObjects();
  own.GetQueueNames(names);
  EXPECT_LT(names.IndexOf(u"Own'Svc_QUEUE"), 0);
  own.GetServiceNames(names);
  EXPECT_LT(names.IndexOf(u"Own'Svc"), 0);
}

// The service can't be changed while a conversation is open. After the end even a name that the
// server doesn't have is accepted, as setting it does not look for the service.
TEST_F(TMSServiceBrokerServer, ServiceChangeWithOpenConversations) {
  TMSConversation* c = init_.BeginDialog(u"TargetSvc", u"", false, nullptr, 0, u"kv/contract");
  EXPECT_THROW(init_.SetService(u"Other"), EDatabaseError);
  EXPECT_THROW(TMSServiceBroker().BeginDialog(u"TargetSvc", u"", false, nullptr), Exception);
  c->EndConversation(true);
  init_.SetService(u"Other");
}

// The session id must be asked for again after a reconnect. The comparison relies on the test
// server giving the second session another number.
TEST(TMSServiceBroker, SpidDoesNotOutliveItsSession) {
  TMSTestServer server;
  TMSConnection c;
  PointAtTestServer(c, server.Port());
  c.Connect();
  const int first = c.GetSPID();
  EXPECT_EQ(first, c.ExecSQL(u"SET :Result = @@SPID").AsInteger());
  c.Disconnect();
  c.Connect();
  EXPECT_NE(c.GetSPID(), first);
  EXPECT_EQ(c.GetSPID(), c.ExecSQL(u"SET :Result = @@SPID").AsInteger());
}

// ---------------------------------------------------------------- the listening thread

class TMSServiceBrokerThreads : public TMSServiceBrokerServer {};

TEST_F(TMSServiceBrokerThreads, ListensReceivesAndStopsWithinABound) {
  std::vector<String> got;
  // One notification stands for one message, so the handler calls Receive once. The handler runs
  // on the main thread, and so it gets its turn only while the test pumps.
  target_.SetOnMessage([&](TObject* sender) {
    EXPECT_TRUE(TKXDispatcher::IsMainThread());
    auto* b = static_cast<TMSServiceBroker*>(sender);
    ASSERT_TRUE(b->Receive());
    got.push_back(b->CurrentMessage()->AsWideString());
  });
  target_.SetAsyncNotification(true);
  // While listening, a change of the handler is refused, and so is a Receive limited to one
  // conversation.
  EXPECT_THROW(target_.SetOnMessage(nullptr), EDatabaseError);
  auto* listed = new TMSConversation(&target_, kHandle, false, u"far");  // freed with the broker
  EXPECT_THROW(target_.Receive(listed), Exception);
  TMSConversation* c = init_.BeginDialog(u"TargetSvc", u"", false, nullptr, 0, u"kv/contract");
  for (const char16_t* body : {u"one", u"two", u"three"}) c->Send(String(body), u"kv/none");
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 3; }));
  EXPECT_EQ(got, (std::vector<String>{u"one", u"two", u"three"}));

  // The thread waits in its WAITFOR on the server: the stop breaks it (ATTENTION).
  const auto before = std::chrono::steady_clock::now();
  target_.SetAsyncNotification(false);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  EXPECT_FALSE(target_.AsyncNotification());
  EXPECT_FALSE(ct_.Connected());
  c->EndConversation(true);
}

TEST_F(TMSServiceBrokerThreads, MessagesWaitWithoutAHandler) {
  target_.SetAsyncNotification(true);
  TMSConversation* c = init_.BeginDialog(u"TargetSvc", u"", false, nullptr, 0, u"kv/contract");
  c->Send(String(u"a"), u"kv/none");
  c->Send(String(u"b"), u"kv/none");
  // Receive only serves the list the thread fills, in arrival order.
  for (const char16_t* body : {u"a", u"b"}) {
    // The condition has a side effect: the call that returns true has already taken the message,
    // which the next line then reads.
    ASSERT_TRUE(PumpUntil([&] { return target_.Receive(); }));
    EXPECT_EQ(target_.CurrentMessage()->AsWideString(), body);
  }
  target_.SetAsyncNotification(false);
  c->EndConversation(true);
}

TEST_F(TMSServiceBrokerThreads, FailureStopsListeningOnTheMainThread) {
  TMSServiceBroker own;
  // The broker borrows ci_, so the last check can see that the failed thread gave its connection
  // back.
  own.SetConnection(&ci_);
  own.SetService(u"Doomed");
  own.CreateServerObjects(u"DEFAULT");
  own.SetAsyncNotification(true);
  // The queue goes while the thread waits on it: its receive fails.
  TMSConnection other;
  PointAtTestServer(other, server_->Port());
  other.ExecSQL(u"DROP SERVICE Doomed; DROP QUEUE Doomed_QUEUE");
  bool reported = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // WaitAndProcess throws the thread's failure here. Other exceptions do not end the loop: only a
  // message that names the queue counts, and after ten seconds the test fails.
  while (!reported && std::chrono::steady_clock::now() < end) {
    try {
      TKXDispatcher::WaitAndProcess(20);
    } catch (const Exception& e) {
      reported = e.Message().find(u"Doomed_QUEUE") != String::npos;
    }
  }
  EXPECT_TRUE(reported);
  // Nobody switched the notification off: the failure itself did.
  EXPECT_FALSE(own.AsyncNotification());
  EXPECT_FALSE(ci_.Connected());
}

}  // namespace

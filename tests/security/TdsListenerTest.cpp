/*
 * Runs a TQsListenerThread against real loopback sockets and checks its life cycle: start, accept,
 * failing handlers, termination and failures during construction. LoggingEvents supplies handlers
 * that write into a TListenerLog, Listen starts a thread with them, and ConnectAndRead plays the
 * client. Control passes from a client's connect to OnAccept on the listener's thread, which
 * greets the client and keeps the connection in the log. The checks read the log without its lock,
 * so they have to come after the listener was freed or waited for.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "security/TdsUtils.h"

namespace {

// What the handlers saw, filled on the listener's thread.
struct TListenerLog {
  std::mutex lock;
  int starts = 0;
  int stops = 0;
  std::vector<String> errors;
  std::vector<std::unique_ptr<TKXVioTcp>> accepted;
};

// The handlers hold a reference to the log, so the log must outlive the listener. The tests
// declare it first, which makes it the last of the two to be destroyed.
TQsListenerEvents LoggingEvents(TListenerLog& log) {
  TQsListenerEvents e;
  e.OnStart = [&log](TQsListenerThread*) { std::lock_guard<std::mutex> g(log.lock); ++log.starts; };
  e.OnStop = [&log](TQsListenerThread*) { std::lock_guard<std::mutex> g(log.lock); ++log.stops; };
  e.OnAccept = [&log](TQsListenerThread*, std::unique_ptr<TKXVioTcp> c) {
    // The greeting tells the client that its connection reached this handler; a connection
    // completed only by the system's backlog would stay silent.
    const uint8_t hello = 0x5A;
    c->Write(&hello, 0, 1);
    std::lock_guard<std::mutex> g(log.lock);
    log.accepted.push_back(std::move(c));
  };
  e.OnError = [&log](TQsListenerThread*, const std::exception& x) {
    std::lock_guard<std::mutex> g(log.lock);
    log.errors.push_back(Utf8ToString(x.what()));
  };
  return e;
}

std::unique_ptr<TQsListenerThread> Listen(const TQsListenerEvents& events) {
  // Port 0 lets the system pick a free port, so tests don't collide; clients ask the transport for
  // the number.
  return std::make_unique<TQsListenerThread>(events, u"127.0.0.1", 0, ivIPv4, 5, true, 8);
}

// Connects to the listener and returns the first byte it sends (-1 for none).
int ConnectAndRead(TQsListenerThread& listener, std::unique_ptr<TKXVioTcp>& client) {
  client = std::make_unique<TKXVioTcp>(u"127.0.0.1", String(), listener.Transport()->LocalPort());
  client->SetConnectionTimeout(5);
  client->SetReceiveTimeout(5);
  client->Connect();
  uint8_t b = 0;
  // The byte widens to int, so even 0xFF comes back as 255 and can't be mistaken for -1.
  return client->Read(&b, 0, 1) == 1 ? b : -1;
}

}  // namespace

TEST(TQsListenerThreads, AcceptsLoopbackConnectionsAndStopsWhenFreed) {
  TListenerLog log;
  auto listener = Listen(LoggingEvents(log));
  std::vector<std::unique_ptr<TKXVioTcp>> clients(3);
  for (auto& client : clients) EXPECT_EQ(ConnectAndRead(*listener, client), 0x5A);
  // Freed while blocked in its unlimited wait: the close wakes it.
  listener.reset();
  EXPECT_EQ(log.starts, 1);
  EXPECT_EQ(log.stops, 1);
  EXPECT_EQ(log.accepted.size(), 3u);
  EXPECT_TRUE(log.errors.empty());
  // The accepted connections belong to the handler and stay usable.
  const uint8_t ping = 7;
  ASSERT_EQ(clients[0]->Write(&ping, 0, 1), 1);
  uint8_t got = 0;
  // Clients connect one at a time and wait for the greeting, so accepted[0] is the other end of
  // clients[0].
  log.accepted[0]->SetReceiveTimeout(5);
  EXPECT_EQ(log.accepted[0]->Read(&got, 0, 1), 1);
  EXPECT_EQ(got, ping);
}

TEST(TQsListenerThreads, TerminateEndsTheLoopAndClosesTheTransport) {
  TListenerLog log;
  auto listener = Listen(LoggingEvents(log));
  listener->Terminate();
  listener->WaitFor();
  EXPECT_TRUE(listener->Finished());
  EXPECT_FALSE(listener->Transport()->Connected());
  EXPECT_EQ(log.stops, 1);
  EXPECT_EQ(listener->FatalException(), nullptr);
}

TEST(TQsListenerThreads, TerminationQueryAtStartAcceptsNothing) {
  TListenerLog log;
  TQsListenerEvents events = LoggingEvents(log);
  // Set before the thread is created, so that the first query already answers true.
  events.OnTerminationQuery = [](TQsListenerThread*) { return true; };
  auto listener = Listen(events);
  listener->WaitFor();
  EXPECT_TRUE(listener->Finished());
  EXPECT_FALSE(listener->Transport()->Connected());
  EXPECT_EQ(log.starts, 1);
  EXPECT_EQ(log.stops, 1);
  EXPECT_TRUE(log.accepted.empty());
}

TEST(TQsListenerThreads, FailingRoundGoesToOnErrorAndTheLoopGoesOn) {
  TListenerLog log;
  TQsListenerEvents events = LoggingEvents(log);
  // A copy is needed because OnAccept is replaced below; calling events.OnAccept from the new
  // handler would call itself.
  auto accept = events.OnAccept;
  int rounds = 0;  // listener thread only
  events.OnAccept = [&](TQsListenerThread* t, std::unique_ptr<TKXVioTcp> c) {
    // Throwing before the greeting destroys the connection during unwinding, so the first client
    // reads no byte.
    if (rounds++ == 0) throw std::runtime_error("handler failed");
    accept(t, std::move(c));
  };
  auto listener = Listen(events);
  std::unique_ptr<TKXVioTcp> first, second;
  EXPECT_EQ(ConnectAndRead(*listener, first), -1);  // dropped with the failed round
  EXPECT_EQ(ConnectAndRead(*listener, second), 0x5A);
  listener.reset();
  ASSERT_EQ(log.errors.size(), 1u);
  EXPECT_EQ(log.errors[0], u"handler failed");
  EXPECT_EQ(log.accepted.size(), 1u);
}

TEST(TQsListenerThreads, ExceptionLeavingTheBodyStillRunsOnStop) {
  TListenerLog log;
  TQsListenerEvents events = LoggingEvents(log);
  // This replaces the counting OnStart, so only stops is meaningful in this test.
  events.OnStart = [](TQsListenerThread*) { throw Exception(u"no start"); };
  auto listener = Listen(events);
  listener->WaitFor();
  EXPECT_EQ(log.stops, 1);
  ASSERT_NE(listener->FatalException(), nullptr);
  try {
    std::rethrow_exception(listener->FatalException());
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"no start");
  }
}

TEST(TQsListenerThreads, SetupFailuresLeaveTheConstructor) {
  TListenerLog log;
  auto listener = Listen(LoggingEvents(log));
  // The first listener stays alive to keep this port occupied, which makes the second bind fail.
  const int port = listener->Transport()->LocalPort();
  EXPECT_THROW(TQsListenerThread(TQsListenerEvents(), u"127.0.0.1", port, ivIPv4, 0, false, 1),
               SocketException);
  EXPECT_THROW(TQsListenerThread(TQsListenerEvents(), u"no.such.host.invalid", 0, ivIPv4, 0, false, 1),
               SocketException);
}

/*
 * Checks, without a network, the values a TLS connection is set up and resumed with, and the
 * result object of asynchronous calls. Protocol sets are turned into hello version words and back,
 * and compression methods into wire bytes. Options and sessions are copied and then changed on one
 * side, which shows what a copy shares and what it owns. The last test completes results from
 * other threads and probes the lock from outside, because the thread that holds a critical section
 * can enter it again.
 */
#include <gtest/gtest.h>

#include <thread>

#include "TlsTestUtil.h"
#include "rtl/RtlComponent.h"
#include "tls/TdsSSLTypes.h"

using sectest::RaisesQsError;
using H = TQsTLSProtocolHelper;

namespace {

// Four members give four set bits, 1 + 2 + 4 + 16 = 23, so a change of the enum's order that moves
// one of them shows up in the first check below.
const TQsSSLProtocols kProvider = {spTls1, spTls11, spTls12, spSsl3};

TEST(TTLSProtocolHelper, VersionWordsAndSets) {
  EXPECT_EQ(kProvider.Bits(), 23u);
  struct TCase {
    TQsSSLProtocols Set;
    uint16_t HelloVersion;
    TQsSSLProtocol Lowest, Highest;
  };
  // The words hold the major version in the low byte and the minor in the high byte: TLS 1.1 is
  // 3,2 on the wire and 0x0203 here. A set with only TLS 1.3 still says 0x0303, as its hello keeps
  // the 1.2 word. The empty set yields 0x0003, yet spTls13 as both lowest and highest.
  const TCase cases[] = {
      {{spTls13}, 0x0303, spTls13, spTls13},
      {{spSsl3}, 0x0003, spSsl3, spSsl3},
      {{}, 0x0003, spTls13, spTls13},
      {kProvider, 0x0303, spSsl3, spTls12},
      {{spTls11, spTls1}, 0x0203, spTls1, spTls11},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(H::ClientHelloVersion(c.Set), c.HelloVersion) << c.Set.Bits();
    EXPECT_EQ(H::LowestEnabledProtocol(c.Set), c.Lowest) << c.Set.Bits();
    EXPECT_EQ(H::HighestEnabledProtocol(c.Set), c.Highest) << c.Set.Bits();
  }
  // The 1.2 word counts as enabled for a set of only TLS 1.3, while 0x0403 is refused even when
  // 1.3 is in the set, since 1.3 is agreed in an extension and not in this field.
  EXPECT_TRUE(H::IsProtocolEnabled({spTls13}, 0x0303));
  EXPECT_FALSE(H::IsProtocolEnabled({spTls13, spTls12}, 0x0403));
  EXPECT_TRUE(H::IsProtocolEnabled(kProvider, 0x0003));
  EXPECT_FALSE(H::IsProtocolEnabled({spTls12}, 0x0203));
  const std::pair<uint16_t, TQsSSLProtocol> words[] = {
      {0x0003, spSsl3}, {0x0103, spTls1}, {0x0203, spTls11}, {0x0303, spTls12}, {0x0403, spTls13}, {0x0002, spSsl3}};
  for (auto [word, protocol] : words) EXPECT_EQ(H::ProtocolFromVersionWord(word), protocol) << word;
  EXPECT_EQ(H::VersionCode(0x0303), 33);
}

TEST(TTLSCompressionHelper, WireBytes) {
  // The second argument is an index into the bytes: index 1 of {0, 1} reads the 1. An unknown
  // method and an index past the end raise different errors.
  EXPECT_EQ(TQsTLSCompressionHelper::CompressionFromWire({0, 1}, 1), coZLibDelayed);
  EXPECT_EQ(TQsTLSCompressionHelper::CompressionFromWire({0}, 0), coNone);
  EXPECT_TRUE(RaisesQsError([] { TQsTLSCompressionHelper::CompressionFromWire({2}, 0); },
                            seInvalidCompressionAlgorithm));
  EXPECT_TRUE(RaisesQsError([] { TQsTLSCompressionHelper::CompressionFromWire({0}, 1); }, seInvalidInputArgs));
  EXPECT_EQ(TQsTLSCompressionHelper::ClientHelloCompressionList(coNone), TBytes({0}));
  EXPECT_EQ(TQsTLSCompressionHelper::ClientHelloCompressionList(coZLib), TBytes({0, 1}));
}

TEST(TTLSOptions, DefaultsAndSharedReferences) {
  TQsTLSOptions options;
  EXPECT_TRUE(options.CipherSuites().empty());
  EXPECT_TRUE(options.Protocols.Empty());
  EXPECT_EQ(options.MinDHEKeyLength, 1024);
  EXPECT_EQ(options.ConnectionEnd, 1);
  TQsTLSExtensionList client, server;
  // The options keep bare pointers to these lists and do not own them. Assign copies the pointers,
  // so an extension added through the copy appears in client, whereas the suites are copied by
  // value and survive the clearing of the caller's vector.
  options.ClientHelloExtensions = &client;
  options.ServerHelloExtensions = &server;
  std::vector<TQsCipherSuite> suites = {csRSA_AES_128_CBC_SHA, csECDHE_RSA_AES_256_GCM_SHA384};
  options.SetCipherSuites(suites);
  suites.clear();
  TQsTLSOptions copy;
  copy.Assign(options);
  EXPECT_EQ(copy.CipherSuites().size(), 2u);
  copy.ClientHelloExtensions->Add(std::make_unique<TQsTLSExtendedMasterSecretExtension>());
  EXPECT_EQ(client.Count(), 1);
}

TEST(TTLSSessionInfo, NotResumableWipesSecrets) {
  TQsTLSSessionInfo session;
  session.SetMasterSecret(TBytes(48, 7));
  session.SetSessionId(TBytes(32, 1));
  auto ticket = std::make_unique<TQsTLSSessionTicket>();
  ticket->SetTicket({1, 2});
  ticket->Extensions.Add(std::make_unique<TQsTLSEarlyDataExtension>());
  session.Tickets().Add(std::move(ticket));
  session.SetResumable(true);
  TQsTLSSessionInfo copy;
  copy.Assign(session);
  EXPECT_TRUE(copy.Resumable());
  ASSERT_EQ(copy.Tickets().Count(), 1);
  // Assign clones the tickets: the objects differ while their bytes and extensions match, so each
  // session can drop its own.
  EXPECT_NE(copy.Tickets().Items(0), session.Tickets().Items(0));
  EXPECT_EQ(copy.Tickets().Items(0)->Ticket, TBytes({1, 2}));
  EXPECT_EQ(copy.Tickets().Items(0)->Extensions.Count(), 1);
  EXPECT_EQ(copy.MasterSecret(), TBytes(48, 7));
  // Turning resumption off erases the master secret and the tickets but keeps the 32-byte session
  // id.
  session.SetResumable(false);
  EXPECT_TRUE(session.MasterSecret().empty());
  EXPECT_EQ(session.Tickets().Count(), 0);
  EXPECT_EQ(session.SessionId().size(), 32u);
  EXPECT_THROW(session.Tickets().Items(0), Exception);
}

}  // namespace

// Notify completes once: the callback runs once, inside the creator's lock, and
// the wait handle is signalled whether it was asked for before or after.
TEST(TAsyncResultThreads, NotifyOnceAndWaitHandle) {
  TCriticalSection lock;
  TObject state;
  int calls = 0;
  bool locked = false;
  auto result = TAsyncResult::Create(
      [&](const std::shared_ptr<IQsAsyncResult>& r) {
        ++calls;
        EXPECT_TRUE(r->get_IsCompleted());
        EXPECT_EQ(r->get_AsyncState(), &state);
        // The attempt needs another thread, as the notifying one would get in again. Joining
        // inside the callback makes sure the lock is sampled while the callback still runs.
        std::thread other([&] { locked = !lock.TryEnter(); });
        other.join();
      },
      &state, &lock);
  EXPECT_FALSE(result->get_IsCompleted());
  TEvent& before = result->get_AsyncWaitHandle();
  EXPECT_EQ(before.WaitFor(0), wrTimeout);
  std::thread notifier([&] { result->Notify(std::make_exception_ptr(Exception(u"failed"))); });
  EXPECT_EQ(before.WaitFor(5000), wrSignaled);
  // The signal alone does not show that the callback has returned, so the thread is joined before
  // calls and locked are read.
  notifier.join();
  // Later calls change nothing: the count stays at 1, and passing no error does not replace the
  // stored one, which RaiseLastError still throws.
  result->Notify();
  result->Notify(nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(locked);
  EXPECT_THROW(result->RaiseLastError(), Exception);
  EXPECT_NO_THROW(result->RaiseLastError());  // cleared by the first

  // A handle first asked for after completion comes signalled; a failing callback
  // leaves the lock free and the result completed.
  auto failing = TAsyncResult::Create([](const std::shared_ptr<IQsAsyncResult>&) { throw Exception(u"callback"); },
                                      nullptr, &lock);
  EXPECT_THROW(failing->Notify(nullptr), Exception);
  EXPECT_TRUE(failing->get_IsCompleted());
  EXPECT_EQ(failing->get_AsyncWaitHandle().WaitFor(0), wrSignaled);
  bool free = false;
  // Tried from a second thread, because this one could re-enter a lock it had failed to release.
  // The thread that enters also leaves.
  std::thread other([&] {
    free = lock.TryEnter();
    if (free) lock.Leave();
  });
  other.join();
  EXPECT_TRUE(free);
}

// Reading ahead against Python's ssl module (OpenSSL) on loopback: the plaintext, a bad
// record, a cut record and a close_notify reach the reader in order and as the reader's own
// reading reports them; the helper keeps no more than its limit; a connection freed with
// the helper waiting on a silent server goes at once.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <thread>

#include "TlsPeerUtil.h"
#include "../security/QsErrorTestUtil.h"

using namespace tlstest;
using sectest::RaisesQsError;

namespace {

const TServerCredentials& Credentials() {
  static TServerCredentials credentials("readahead", "rsa:2048", "/CN=localhost");
  return credentials;
}

std::vector<uint8_t> Pattern(int size) {
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) bytes[size_t(i)] = uint8_t(i * 7 % 251);
  return bytes;
}

// A client of stream_server.py; the server starts with the object.
class TStreamPeer {
 public:
  TStreamPeer(const char* scenario, int size)
      : port_(FreePort()),
        server_("python3 " KVOR_SOURCE_DIR "/tests/tls/stream_server.py " + std::to_string(port_) + " " +
                Credentials().Cert + " " + Credentials().Key + " " + scenario + " " + std::to_string(size)),
        socket_(port_, true),
        setup_({spTls12}, {csECDHE_RSA_AES_128_GCM_SHA256}),
        trust_(Credentials(), u"localhost"),
        connection_(std::make_unique<TQsTLSConnection>(&setup_.Options, &trust_)) {
    socket_.Bind(*connection_);
    connection_->OnPoll = [fd = socket_.Fd()](int32_t milliseconds) {
      pollfd p{fd, POLLIN, 0};
      return ::poll(&p, 1, milliseconds) > 0;
    };
    connection_->OnClose = [this](TQsTLSConnection*) { closeNotified_ = true; };
  }
  bool Connected() const { return socket_.Connected(); }
  TQsTLSConnection& Connection() { return *connection_; }
  void Free() { connection_.reset(); }
  bool CloseNotified() const { return closeNotified_; }
  // As the SQL Server connection does: a close_notify raises.
  void RaiseOnClose() {
    connection_->OnClose = [this](TQsTLSConnection*) {
      closeNotified_ = true;
      throw Exception(u"closed by the peer");
    };
  }

 private:
  int port_;
  TServerProcess server_;
  TClientSocket socket_;
  TClientSetup setup_;
  TPinnedTrust trust_;
  std::unique_ptr<TQsTLSConnection> connection_;
  bool closeNotified_ = false;
};

struct TOutcome {
  std::vector<uint8_t> Data;
  std::optional<TQsErrorCode> Error;  // the failure that ended the reading
  std::optional<String> Message;      // the message of the exception that ended it
  bool CloseNotified = false;
};

// Reads in small pieces until a failure, or until a read after a close_notify gives nothing.
// raiseOnClose: OnClose raises, as the SQL Server connection's does.
TOutcome ReadToTheEnd(const char* scenario, int size, bool readAhead, bool raiseOnClose = false) {
  TOutcome out;
  TStreamPeer peer(scenario, size);
  EXPECT_TRUE(peer.Connected());
  if (!peer.Connected()) return out;
  if (raiseOnClose) peer.RaiseOnClose();
  peer.Connection().Connect();
  peer.Connection().SetReadAhead(readAhead);
  uint8_t buffer[3000];
  try {
    for (int reads = 0; reads < 100000; ++reads) {
      const int32_t n = peer.Connection().ReadApplicationData(buffer, 0, sizeof buffer);
      out.Data.insert(out.Data.end(), buffer, buffer + n);
      if (n == 0 && peer.CloseNotified()) break;
    }
  } catch (const Exception& e) {
    if (const auto* qs = dynamic_cast<const EQsError*>(&e)) out.Error = qs->ErrorCode();
    out.Message = e.Message();
  }
  out.CloseNotified = peer.CloseNotified();
  return out;
}

// Each ending after 1 MB of plaintext, with the helper and without it (the reader's own
// reading, the reference): all the plaintext first, then the same ending.
TEST(TQsTLSReadAheadThreads, EndingsComeAfterThePlaintextAsWithoutTheHelper) {
  struct TCase {
    const char* Scenario;
    std::optional<TQsErrorCode> Error;
    bool CloseNotified;
  };
  const TCase cases[] = {
      {"corrupt", seCorruptMessage, false},
      {"cut", seSocketNotConnected, false},
      {"close_notify", std::nullopt, true},
  };
  constexpr int kSize = 1 << 20;
  const std::vector<uint8_t> expected = Pattern(kSize);
  for (const TCase& c : cases) {
    for (const bool readAhead : {false, true}) {
      SCOPED_TRACE(std::string(c.Scenario) + (readAhead ? ", reading ahead" : ", reading itself"));
      const TOutcome out = ReadToTheEnd(c.Scenario, kSize, readAhead);
      EXPECT_TRUE(out.Data == expected) << out.Data.size() << " bytes";
      // After a close_notify the reader's own reading goes on to the closed socket.
      if (c.Error || readAhead) {
        EXPECT_EQ(out.Error, c.Error);
      }
      EXPECT_EQ(out.CloseNotified, c.CloseNotified);
    }
  }
}

// A close_notify that arrives with the last plaintext, to a connection whose OnClose raises:
// every byte is read before the close is raised, reading ahead or not.
TEST(TQsTLSReadAheadThreads, PlaintextBeforeARaisingCloseIsReadFirst) {
  for (const int size : {100, 1 << 20}) {
    for (const bool readAhead : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (readAhead ? " bytes, reading ahead" : " bytes, reading itself"));
      const TOutcome out = ReadToTheEnd("close_notify", size, readAhead, true);
      EXPECT_EQ(out.Message, String(u"closed by the peer"));
      EXPECT_TRUE(out.Data == Pattern(size)) << out.Data.size() << " bytes";
    }
  }
}

// A reader that stops reading: the helper fills up to its limit (and at most one receive
// more) and waits; the rest arrives intact once the reader goes on. Freed while the helper
// polls a server that sends nothing more, the connection goes without waiting for it.
TEST(TQsTLSReadAheadThreads, BoundedWhileTheReaderPausesAndFreedAtOnce) {
  constexpr int kSize = 8 << 20;
  TStreamPeer peer("wait", kSize);
  ASSERT_TRUE(peer.Connected());
  TQsTLSConnection& c = peer.Connection();
  c.Connect();
  c.SetReadAhead(true);
  std::vector<uint8_t> got(static_cast<size_t>(kSize));
  int32_t at = c.ReadApplicationData(got.data(), 0, 1);
  int32_t mostKept = 0;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    mostKept = std::max(mostKept, c.AvailableBytes());
  }
  EXPECT_GE(mostKept, TQsTLSConnection::kReadAheadLimit) << "the helper read nothing ahead";
  EXPECT_LE(mostKept, TQsTLSConnection::kReadAheadLimit + TQsTLSConnection::kReadAheadChunk);
  while (at < kSize) {
    const int32_t n = c.ReadApplicationData(got.data(), at, kSize - at);
    ASSERT_GT(n, 0);
    at += n;
  }
  EXPECT_TRUE(got == Pattern(kSize));
  EXPECT_EQ(c.AvailableBytes(), 0);
  const auto start = std::chrono::steady_clock::now();
  peer.Free();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Switched off between two reads, the reader reads itself again from where the helper
// stopped; a write goes out while the helper waits for bytes.
TEST(TQsTLSReadAheadThreads, SwitchedOffTheReaderGoesOnWhereTheHelperStopped) {
  constexpr int kSize = 1 << 20;
  TStreamPeer peer("wait", kSize);
  ASSERT_TRUE(peer.Connected());
  TQsTLSConnection& c = peer.Connection();
  c.Connect();
  TClientSetup setup({spTls12}, {});
  TQsTLSConnection unpolled(&setup.Options);
  EXPECT_TRUE(RaisesQsError([&] { unpolled.SetReadAhead(true); }, seInvalidInputArgs));  // no OnPoll
  std::vector<uint8_t> got(static_cast<size_t>(kSize));
  int32_t at = 0;
  for (int round = 0; at < kSize; ++round) {
    c.SetReadAhead(round % 2 == 0);
    const int32_t n = c.ReadApplicationData(got.data(), at, std::min(kSize - at, 70000));
    ASSERT_GT(n, 0);
    at += n;
    const uint8_t note[] = {'.'};
    c.WriteApplicationData(note, 0, 1);
  }
  EXPECT_TRUE(got == Pattern(kSize));
}

// A close_notify the helper has seen is still reported after reading ahead is switched off:
// the kept plaintext first, then the close (not the closed socket behind it).
TEST(TQsTLSReadAheadThreads, ACloseSeenAheadIsReportedAfterSwitchingOff) {
  constexpr int kSize = 100;
  TStreamPeer peer("close_notify", kSize);
  ASSERT_TRUE(peer.Connected());
  TQsTLSConnection& c = peer.Connection();
  c.Connect();
  c.SetReadAhead(true);
  std::vector<uint8_t> got(static_cast<size_t>(kSize));
  int32_t at = c.ReadApplicationData(got.data(), 0, 1);
  ASSERT_EQ(at, 1);
  // The helper takes the rest and the close_notify behind it, and the server closes the socket.
  for (int i = 0; i < 100 && c.AvailableBytes() < kSize - 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  c.SetReadAhead(false);
  while (at < kSize) {
    const int32_t n = c.ReadApplicationData(got.data(), at, kSize - at);
    ASSERT_GT(n, 0);
    at += n;
  }
  EXPECT_TRUE(got == Pattern(kSize));
  EXPECT_FALSE(peer.CloseNotified());
  EXPECT_EQ(c.ReadApplicationData(got.data(), 0, kSize), 0);
  EXPECT_TRUE(peer.CloseNotified());
}

}  // namespace

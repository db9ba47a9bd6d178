#include "tds/TdsSMPProtocol.h"

#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/KXSockets.h"

namespace {

TBytes Bytes(const std::string& s) { return TBytes(s.begin(), s.end()); }

// One SMP packet as the peer sends it; lengthDelta spoils the length field.
TBytes Packet(uint8_t flags, uint16_t sid, uint32_t seq, uint32_t window, const TBytes& payload = {},
              int64_t lengthDelta = 0, uint8_t smid = SMP_SMID) {
  TSmpHeader h{smid, flags, sid, static_cast<uint32_t>(SMP_HEADER_SIZE + payload.size() + lengthDelta), seq,
               window};
  TBytes out(SMP_HEADER_SIZE);
  h.Encode(out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TBytes Cut(TBytes bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

struct TWritten {
  TSmpHeader Header;
  TBytes Payload;
  size_t ReadPosition;  // peer bytes the multiplexer had read when it wrote this packet
};

// A peer scripted in memory: the multiplexer reads the queued bytes (and sees a
// graceful close after them) and every packet it writes is recorded.
class TScriptedPeer {
 public:
  TScriptedPeer()
      : mux([this](const uint8_t* b, int o, int n) { return Write(b, o, n); },
            [this](uint8_t* b, int o, int n) { return Read(b, o, n); }) {}

  void Queue(const TBytes& bytes) { in.insert(in.end(), bytes.begin(), bytes.end()); }
  std::string ReceiveText(int sid, int count) {
    std::string s(count, '\0');
    int n = mux.Receive(sid, reinterpret_cast<uint8_t*>(s.data()), 0, count);
    s.resize(n);
    return s;
  }
  void SendText(int sid, const std::string& s) {
    mux.Send(sid, reinterpret_cast<const uint8_t*>(s.data()), 0, static_cast<int>(s.size()));
  }

  TBytes in;
  size_t pos = 0;
  int readLimit = 1 << 30;  // bytes handed out per read
  int writeShortBy = 0;
  std::vector<TWritten> written;
  TSmpMultiplexer mux;

 private:
  int Write(const uint8_t* b, int o, int n) {
    EXPECT_GE(n, SMP_HEADER_SIZE);
    TSmpHeader h = TSmpHeader::Decode(b + o);
    EXPECT_EQ(h.Length, static_cast<uint32_t>(n));
    written.push_back({h, TBytes(b + o + SMP_HEADER_SIZE, b + o + n), pos});
    return n - writeShortBy;
  }
  int Read(uint8_t* b, int o, int n) {
    int k = static_cast<int>(std::min<size_t>({static_cast<size_t>(n), in.size() - pos, size_t(readLimit)}));
    std::copy(in.begin() + pos, in.begin() + pos + k, b + o);
    pos += k;
    return k;
  }
};

void ExpectHeader(const TSmpHeader& h, uint8_t flags, uint16_t sid, uint32_t length, uint32_t seq, uint32_t window) {
  EXPECT_EQ(h.Smid, SMP_SMID);
  EXPECT_EQ(h.Flags, flags);
  EXPECT_EQ(h.Sid, sid);
  EXPECT_EQ(h.Length, length);
  EXPECT_EQ(h.SequenceNumber, seq);
  EXPECT_EQ(h.Window, window);
}

template <class F>
String SmpErrorOf(F f) {
  try {
    f();
  } catch (const ESmpError& e) {
    EXPECT_EQ(e.ClassName(), u"ESmpError");
    return e.Message();
  }
  return u"(no error)";
}

}  // namespace

TEST(TSmpHeader, LittleEndianLayout) {
  TSmpHeader h{SMP_SMID, SMP_DATA, 0x0201, 0x06050403, 0x0A090807, 0x0E0D0C0B};
  uint8_t b[16];
  h.Encode(b);
  const uint8_t expected[16] = {0x53, 8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  EXPECT_EQ(0, memcmp(b, expected, 16));
  TSmpHeader back = TSmpHeader::Decode(b);
  ExpectHeader(back, SMP_DATA, 0x0201, 0x06050403, 0x0A090807, 0x0E0D0C0B);
}

TEST(TSmpMultiplexer, CallbacksMustBeAssigned) {
  auto w = [](const uint8_t*, int, int n) { return n; };
  auto r = [](uint8_t*, int, int) { return 0; };
  EXPECT_EQ(SmpErrorOf([&] { TSmpMultiplexer m(nullptr, r); }), u"Invalid data callback methods");
  EXPECT_EQ(SmpErrorOf([&] { TSmpMultiplexer m(w, nullptr); }), u"Invalid data callback methods");
}

// SYN headers, the lowest free id, and a peer FIN answered and the session dropped.
TEST(TSmpMultiplexer, OpensLowestFreeSessionId) {
  TScriptedPeer p;
  EXPECT_EQ(p.mux.OpenSession(), 0);
  EXPECT_EQ(p.mux.OpenSession(), 1);
  EXPECT_EQ(p.mux.OpenSession(), 2);
  ASSERT_EQ(p.written.size(), 3u);
  for (uint16_t i = 0; i < 3; ++i) ExpectHeader(p.written[i].Header, SMP_SYN, i, 16, 0, 4);

  p.Queue(Packet(SMP_FIN, 1, 0, 4));
  EXPECT_EQ(p.ReceiveText(1, 10), "");  // the peer closed: answered, then dropped
  ASSERT_EQ(p.written.size(), 4u);
  ExpectHeader(p.written[3].Header, SMP_FIN, 1, 16, 0, 4);
  EXPECT_EQ(p.mux.SessionCount(), 2);
  EXPECT_EQ(SmpErrorOf([&] { p.SendText(1, "x"); }), u"Session ID is not found");
  EXPECT_EQ(p.mux.OpenSession(), 1);  // sessions 0 and 2 are open
  EXPECT_EQ(p.mux.OpenSession(), 3);
}

TEST(TSmpMultiplexer, FifthDataWaitsForTheWindow) {
  TScriptedPeer p;
  int sid = p.mux.OpenSession();
  p.Queue(Packet(SMP_ACK, 0, 0, 5));
  for (int i = 1; i <= 5; ++i) p.SendText(sid, std::string(i, char('a' + i)));
  ASSERT_EQ(p.written.size(), 6u);
  for (uint32_t i = 1; i <= 5; ++i) {
    const TWritten& w = p.written[i];
    ExpectHeader(w.Header, SMP_DATA, 0, 16 + i, i, 4);
    EXPECT_EQ(w.Payload, TBytes(i, uint8_t('a' + i)));
    EXPECT_EQ(w.ReadPosition, i < 5 ? 0u : 16u) << "DATA " << i;
  }
  p.SendText(sid, "");  // nothing to send: no packet
  EXPECT_EQ(p.written.size(), 6u);
}

// Partial reads keep the rest; payloads come out oldest first; every second
// Receive with data advertises the window.
TEST(TSmpMultiplexer, ReceiveBuffersAndAcknowledges) {
  TScriptedPeer p;
  p.readLimit = 3;  // the transport hands out a few bytes at a time
  int sid = p.mux.OpenSession();
  p.Queue(Packet(SMP_DATA, 0, 1, 4, Bytes("hello")));
  EXPECT_EQ(p.ReceiveText(sid, 2), "he");
  EXPECT_EQ(p.written.size(), 1u);  // window 5: not yet due
  EXPECT_EQ(p.ReceiveText(sid, 2), "ll");
  ASSERT_EQ(p.written.size(), 2u);
  ExpectHeader(p.written[1].Header, SMP_ACK, 0, 16, 0, 6);
  p.Queue(Packet(SMP_DATA, 0, 2, 6, Bytes("")));
  p.Queue(Packet(SMP_DATA, 0, 3, 6, Bytes("world")));
  EXPECT_EQ(p.ReceiveText(sid, 10), "o");
  EXPECT_EQ(p.ReceiveText(sid, 10), "world");  // the empty DATA counted but delivered nothing
  ASSERT_EQ(p.written.size(), 3u);
  ExpectHeader(p.written[2].Header, SMP_ACK, 0, 16, 0, 8);
  // Our DATA carries the window too.
  p.SendText(sid, "q");
  ExpectHeader(p.written[3].Header, SMP_DATA, 0, 17, 1, 8);
}

// A Receive on one session stores DATA of another; what arrived before the
// peer's FIN is still read after it, then 0.
TEST(TSmpMultiplexer, OtherSessionsDataIsKeptUntilRead) {
  TScriptedPeer p;
  int a = p.mux.OpenSession(), b = p.mux.OpenSession();
  p.Queue(Packet(SMP_DATA, 0, 1, 4, Bytes("abc")));
  p.Queue(Packet(SMP_DATA, 0, 2, 4, Bytes("def")));
  p.Queue(Packet(SMP_FIN, 0, 2, 4));
  p.Queue(Packet(SMP_DATA, 1, 1, 4, Bytes("xyz")));
  EXPECT_EQ(p.ReceiveText(b, 100), "xyz");
  EXPECT_EQ(p.mux.SessionState(a), ssClosed);
  ExpectHeader(p.written[2].Header, SMP_FIN, 0, 16, 0, 4);
  EXPECT_EQ(p.ReceiveText(a, 100), "abc");
  EXPECT_EQ(p.ReceiveText(a, 100), "def");
  EXPECT_EQ(p.ReceiveText(a, 100), "");
  EXPECT_EQ(p.mux.SessionCount(), 1);
  EXPECT_EQ(p.written.size(), 3u);  // no ACK on a closed session
}

TEST(TSmpMultiplexer, ClosingSessions) {
  TScriptedPeer p;
  int a = p.mux.OpenSession(), b = p.mux.OpenSession(), c = p.mux.OpenSession();
  p.mux.CloseSession(a);
  ExpectHeader(p.written.back().Header, SMP_FIN, 0, 16, 0, 4);
  EXPECT_EQ(p.mux.SessionState(a), ssFinSent);
  EXPECT_EQ(SmpErrorOf([&] { p.mux.CloseSession(a); }), u"Session is not established");
  EXPECT_EQ(SmpErrorOf([&] { p.SendText(a, "x"); }), u"Session is not established");
  // The peer's answering FIN ends the session; its id is free again.
  p.Queue(Packet(SMP_FIN, 0, 0, 4));
  p.Queue(Packet(SMP_DATA, 1, 1, 4, Bytes("b")));
  EXPECT_EQ(p.ReceiveText(b, 1), "b");
  EXPECT_EQ(SmpErrorOf([&] { p.mux.SessionState(a); }), u"Session ID is not found");
  // Closing all: FIN for the open ones only, never an exception.
  p.mux.CloseSession(c);
  size_t before = p.written.size();
  p.mux.CloseAllSessions();
  ASSERT_EQ(p.written.size(), before + 1);
  ExpectHeader(p.written.back().Header, SMP_FIN, 1, 16, 0, 5);
  EXPECT_EQ(p.mux.SessionCount(), 0);
  EXPECT_EQ(SmpErrorOf([&] { p.mux.CloseSession(-1); }), u"Session ID is not found");
}

TEST(TSmpMultiplexer, WriteFailuresRaiseAndCloseAllStaysQuiet) {
  TScriptedPeer p;
  int sid = p.mux.OpenSession();
  p.mux.OpenSession();
  p.writeShortBy = 1;
  EXPECT_EQ(SmpErrorOf([&] { p.SendText(sid, "abc"); }), u"Write error");
  EXPECT_EQ(SmpErrorOf([&] { p.mux.OpenSession(); }), u"Write error");  // the stream is broken
  size_t before = p.written.size();
  p.mux.CloseAllSessions();
  EXPECT_EQ(p.written.size(), before);
  EXPECT_EQ(p.mux.SessionCount(), 0);
}

TEST(TSmpMultiplexer, SessionLimit) {
  TScriptedPeer p;
  for (int i = 0; i < 0xFFFF; ++i) ASSERT_EQ(p.mux.OpenSession(), i);
  EXPECT_EQ(SmpErrorOf([&] { p.mux.OpenSession(); }),
            u"The number of open sessions for the connection is exceeded");
  p.written.clear();
  p.mux.CloseAllSessions();
  EXPECT_EQ(p.written.size(), 0xFFFFu);
}

// What a peer can send wrong. Sessions 0 and 1 are open; the test reads session
// 1 until something fails, so packets of session 0 are stored on the way.
TEST(TSmpMultiplexer, ProcessPacketFailures) {
  struct Case {
    const char* name;
    std::vector<TBytes> packets;
    const char16_t* error;
  } cases[] = {
      {"bad signature byte", {Packet(SMP_DATA, 1, 1, 4, Bytes("x"), 0, 0x54)}, u"SMID is not valid"},
      {"DATA length below 16", {Packet(SMP_DATA, 1, 1, 4, {}, -1)}, u"Length is not valid"},
      {"DATA longer than a packet", {Packet(SMP_DATA, 1, 1, 4, {}, 513)}, u"Length is not valid"},
      {"DATA length of 4 GB", {Packet(SMP_DATA, 1, 1, 4, {}, 0xFFFFFFF0ll)}, u"Length is not valid"},
      {"ACK with a payload", {Packet(SMP_ACK, 1, 0, 4, Bytes("x"))}, u"Length is not valid"},
      {"FIN with a payload", {Packet(SMP_FIN, 1, 0, 4, Bytes("x"))}, u"Length is not valid"},
      {"unknown session", {Packet(SMP_DATA, 7, 1, 4, Bytes("x"))}, u"Session ID is not found"},
      {"ACK for an unknown session", {Packet(SMP_ACK, 2, 0, 4)}, u"Session ID is not found"},
      {"DATA skipping a number", {Packet(SMP_DATA, 1, 2, 4, Bytes("x"))}, u"Sequence number is not valid"},
      {"DATA repeated", {Packet(SMP_DATA, 1, 1, 4, Bytes("x")), Packet(SMP_DATA, 1, 1, 4, Bytes("x"))},
       u"Sequence number is not valid"},
      {"DATA beyond the window",
       {Packet(SMP_DATA, 0, 1, 4, Bytes("a")), Packet(SMP_DATA, 0, 2, 4, Bytes("b")),
        Packet(SMP_DATA, 0, 3, 4, Bytes("c")), Packet(SMP_DATA, 0, 4, 4, Bytes("d")),
        Packet(SMP_DATA, 0, 5, 4, Bytes("e"))},
       u"Sequence number is not valid"},
      {"ACK counting DATA never sent", {Packet(SMP_ACK, 1, 1, 4)}, u"Sequence number is not valid"},
      {"window moving back", {Packet(SMP_ACK, 1, 0, 6), Packet(SMP_ACK, 1, 0, 5)}, u"HighWaterForSend is not valid"},
      {"FIN twice", {Packet(SMP_FIN, 0, 0, 4), Packet(SMP_FIN, 0, 0, 4)}, u"Session is not established"},
      {"DATA after FIN", {Packet(SMP_FIN, 0, 0, 4), Packet(SMP_DATA, 0, 1, 4, Bytes("x"))},
       u"Session is not established"},
      {"SYN from the peer", {Packet(SMP_SYN, 1, 0, 4)}, u"Flag is not valid"},
      {"two flags at once", {Packet(SMP_DATA | SMP_ACK, 1, 1, 4, Bytes("x"))}, u"Flag is not valid"},
      {"no flag", {Packet(0, 1, 0, 4)}, u"Flag is not valid"},
      {"header cut short", {Cut(Packet(SMP_ACK, 1, 0, 4), 10)}, u"Read error"},
      {"payload cut short", {Packet(SMP_DATA, 1, 1, 4, Bytes("abc"), 5)}, u"Read error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedPeer p;
    p.mux.SetPacketSize(512);
    p.mux.OpenSession();
    int b = p.mux.OpenSession();
    for (const TBytes& packet : c.packets) p.Queue(packet);
    String error = SmpErrorOf([&] {
      for (int i = 0; i < 10; ++i) p.ReceiveText(b, 100);
    });
    EXPECT_EQ(error, c.error);
    // The stream is out of step: later calls fail the same way, without reading.
    size_t read = p.pos, sent = p.written.size();
    EXPECT_EQ(SmpErrorOf([&] { p.ReceiveText(b, 100); }), c.error);
    EXPECT_EQ(SmpErrorOf([&] { p.SendText(b, "x"); }), c.error);
    EXPECT_EQ(SmpErrorOf([&] { p.mux.OpenSession(); }), c.error);
    EXPECT_EQ(p.pos, read);
    EXPECT_EQ(p.written.size(), sent);
    p.mux.CloseAllSessions();
  }
}

// ---------------------------------------------------------------------------
// Against the test server's SMP implementation on a loopback socket.

namespace {

class TEchoPeer {
 public:
  TEchoPeer() {
    std::string cmd = std::string("python3 ") + KVOR_SOURCE_DIR + "/tests/tds/smp_echo_peer.py " + KVOR_SOURCE_DIR +
                      "/tools/tdsserver";
    pipe_ = popen(cmd.c_str(), "r");
    int port = 0;
    if (!pipe_ || fscanf(pipe_, "%d", &port) != 1) throw Exception(u"echo peer did not start");
    vio.reset(new TKXVioTcp(u"127.0.0.1", String(), port, ivIPv4));
    vio->SetReceiveTimeout(30);
    vio->Connect();
    mux.reset(new TSmpMultiplexer([this](const uint8_t* b, int o, int n) { return vio->Write(b, o, n); },
                                  [this](uint8_t* b, int o, int n) { return vio->Read(b, o, n); }));
  }
  ~TEchoPeer() {
    mux->CloseAllSessions();
    vio->Close();
    ExitStatus();
  }
  int ExitStatus() {
    int status = pipe_ ? pclose(pipe_) : -1;
    pipe_ = nullptr;
    return status;
  }

  // Sends text in the session and reads its echo back.
  void Send(int sid, const std::string& s) {
    mux->Send(sid, reinterpret_cast<const uint8_t*>(s.data()), 0, static_cast<int>(s.size()));
  }
  std::string Echo(int sid, size_t length) {
    std::string got(length, '\0');
    for (size_t n = 0; n < length;) {
      int k = mux->Receive(sid, reinterpret_cast<uint8_t*>(got.data()), static_cast<int>(n),
                           static_cast<int>(length - n));
      if (k == 0) return got.substr(0, n) + "(closed)";
      n += k;
    }
    return got;
  }

  std::unique_ptr<TKXVioTcp> vio;
  std::unique_ptr<TSmpMultiplexer> mux;

 private:
  FILE* pipe_ = nullptr;
};

std::string Message(int session, int i) {
  std::string s = "s" + std::to_string(session) + "#" + std::to_string(i) + ":";
  s.append(static_cast<size_t>(i * 97 % 3000), static_cast<char>('a' + (session * 7 + i) % 26));
  return s;
}

}  // namespace

// Two sessions interleaved on one thread: each sends more packets than the
// window holds before anything is read, so the peer's replies to one session
// pile up while the other is read, and both wait for ACKs.
TEST(TSmpMultiplexerLoopback, InterleavedSessionsAgainstTheServersSmp) {
  TEchoPeer peer;
  int a = peer.mux->OpenSession(), b = peer.mux->OpenSession();
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 6; ++i) {
      peer.Send(a, Message(a, round * 6 + i));
      peer.Send(b, Message(b, round * 6 + i));
    }
    for (int i = 0; i < 6; ++i) {
      std::string m = Message(b, round * 6 + i);
      ASSERT_EQ(peer.Echo(b, m.size()), m);
    }
    for (int i = 0; i < 6; ++i) {
      std::string m = Message(a, round * 6 + i);
      ASSERT_EQ(peer.Echo(a, m.size()), m);
    }
  }
  // Closing one session: the peer answers our FIN and the id is reused.
  peer.mux->CloseSession(a);
  peer.Send(b, "ping");
  EXPECT_EQ(peer.Echo(b, 4), "ping");
  EXPECT_EQ(peer.mux->OpenSession(), a);
  peer.Send(a, "again");
  EXPECT_EQ(peer.Echo(a, 5), "again");
  peer.mux->CloseAllSessions();
  peer.vio->Close();
  EXPECT_EQ(peer.ExitStatus(), 0);  // the peer saw no protocol error
}

// Two threads, one session each, at once: whoever waits reads for both.
TEST(TSmpMultiplexerThreads, TwoThreadsTwoSessions) {
  TEchoPeer peer;
  int sids[2] = {peer.mux->OpenSession(), peer.mux->OpenSession()};
  std::string failures[2];
  auto run = [&](int t) {
    try {
      for (int i = 0; i < 150; ++i) {
        // Bursts of up to three messages before reading their echoes.
        int burst = i % 3 + 1;
        for (int k = 0; k < burst; ++k) peer.Send(sids[t], Message(sids[t], i * 3 + k));
        for (int k = 0; k < burst; ++k) {
          std::string m = Message(sids[t], i * 3 + k);
          if (peer.Echo(sids[t], m.size()) != m) {
            failures[t] = "echo " + std::to_string(i) + " differs";
            return;
          }
        }
      }
    } catch (const Exception& e) {
      failures[t] = StringToUtf8(e.Message());
    }
  };
  std::thread first(run, 0), second(run, 1);
  first.join();
  second.join();
  EXPECT_EQ(failures[0], "");
  EXPECT_EQ(failures[1], "");
  peer.mux->CloseAllSessions();
  peer.vio->Close();
  EXPECT_EQ(peer.ExitStatus(), 0);
}

// Disconnecting while two threads wait for their sessions: the sessions are
// closed (the peer answers the FINs), then the transport; neither thread hangs.
// The one waiting for the other's read returns 0 or the connection's error.
TEST(TSmpMultiplexerThreads, CloseAllWhileThreadsWait) {
  TEchoPeer peer;
  int a = peer.mux->OpenSession(), b = peer.mux->OpenSession();
  std::string results[2];
  auto wait = [&](int i, int sid) {
    try {
      results[i] = peer.Echo(sid, 1);
    } catch (const ESmpError& e) {
      results[i] = "error: " + StringToUtf8(e.Message());
    }
  };
  std::thread ta(wait, 0, a), tb(wait, 1, b);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  peer.mux->CloseAllSessions();
  peer.vio->Close();
  ta.join();
  tb.join();
  for (const std::string& r : results) EXPECT_TRUE(r == "(closed)" || r.rfind("error: ", 0) == 0) << r;
  EXPECT_EQ(peer.mux->SessionCount(), 0);
}

// Sockets against loopback peers made here with plain POSIX calls. No traffic
// leaves 127.0.0.0/8 and ::1.
#include "base/KXSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Taken from the steady clock, so a change of the system time cannot distort the time-out checks.
double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// An owned raw descriptor of the test's own peers.
struct Fd {
  // -1 stands for "owns nothing"; the destructor closes only values from 0 up, and a moved-from Fd
  // is set back to -1.
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  // Swaps instead of closing: the old descriptor moves into the right-hand object and is closed
  // when that one dies. Assigning a temporary, as in p.peer = Fd(), therefore closes the peer's
  // end within that statement, which is how the tests hang up.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A socket bound to the loopback address of the family, port chosen by the system.
Fd BoundLoopback(int family, int type, int& port) {
  Fd s(::socket(family, type, 0));
  EXPECT_GE(s.fd, 0);
  // Large enough for either family. Zeroing it also leaves the port at 0, which makes bind pick a
  // free one.
  sockaddr_storage a{};
  socklen_t len;
  if (family == AF_INET6) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    len = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(a);
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof a4;
  }
  EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
  // Reads the address back, since the chosen port is known only after bind.
  EXPECT_EQ(getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                  : reinterpret_cast<sockaddr_in&>(a).sin_port);
  return s;
}

// A listening TCP peer on loopback.
struct Listener {
  // Must stay declared before fd: members are initialised in this order, and the initialiser of fd
  // writes the chosen port into this one. The other way round, the default 0 would overwrite it.
  int port = 0;
  Fd fd;
  // The backlog can be set so that a test can fill the accept queue; ConnectTimesOut passes 0.
  explicit Listener(int family = AF_INET, int backlog = 8) : fd(BoundLoopback(family, SOCK_STREAM, port)) {
    EXPECT_EQ(::listen(fd.fd, backlog), 0);
  }
  // Blocks until a client is in the queue. The caller owns the result, which holds -1 if accept
  // failed.
  Fd Accept() const { return Fd(::accept(fd.fd, nullptr, nullptr)); }
};

// Expects one blocking send to take everything. MSG_NOSIGNAL turns a vanished receiver into a
// failed assertion instead of a SIGPIPE that would end the test program.
void SendAll(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Loops because TCP may deliver the bytes in pieces. A result shorter than count means that the
// other side closed or that recv failed.
std::string ReceiveExactly(int fd, size_t count) {
  std::string out(count, '\0');
  size_t got = 0;
  while (got < count) {
    ssize_t n = ::recv(fd, out.data() + got, count - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Makes a single Read, so the result may be shorter than count. End of stream (0) and failure (-1)
// both come back as an empty string; tests that must tell them apart call Read themselves.
std::string ReadString(TKXVioTcp& vio, int count) {
  std::vector<uint8_t> buf(static_cast<size_t>(count));
  int n = vio.Read(buf.data(), 0, count);
  return n > 0 ? std::string(buf.begin(), buf.begin() + n) : std::string();
}

int WriteString(TKXVioTcp& vio, const std::string& s) {
  return vio.Write(reinterpret_cast<const uint8_t*>(s.data()), 0, static_cast<int>(s.size()));
}

// A client connected to a fresh IPv4 loopback listener, with the peer's end accepted.
struct Pair {
  // The order of the members matters: the port of listener is needed to construct vio, and on
  // destruction both connected ends go before the listener.
  Listener listener;
  TKXVioTcp vio;
  Fd peer;
  Pair() : vio(u"127.0.0.1", String(), listener.port, ivIPv4) {
    // Connect can finish before Accept is called, because the kernel completes the handshake for a
    // listening socket on its own. One thread is therefore enough to build both ends.
    vio.Connect();
    peer = listener.Accept();
  }
};

// The code must match exactly, the text need only occur somewhere in the message. Exceptions of
// other types are not caught here.
void ExpectSocketError(const std::function<void()>& call, int code, const char* text) {
  try {
    call();
    ADD_FAILURE() << "no SocketException";
  } catch (const SocketException& e) {
    EXPECT_EQ(e.ErrorCode(), code) << e.what();
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    EXPECT_EQ(e.ClassName(), u"SocketException");
  }
}

// ---- connecting ----

struct Route {
  const char16_t* host;
  TIPVersion version;
  // Family the peer listens on. It is kept apart from version because ivIPBoth does not say which
  // family the connection will end up using.
  int listenFamily;
};

// Runs the exchange below once for each Route in the instantiation.
class TKXVioTcpRoute : public testing::TestWithParam<Route> {};

TEST_P(TKXVioTcpRoute, ExchangesBytesBothWays) {
  const Route& r = GetParam();
  Listener listener(r.listenFamily);
  TKXVioTcp vio(r.host, String(), listener.port, r.version);
  vio.SetConnectionTimeout(5);
  vio.Connect();
  EXPECT_TRUE(vio.Connected());
  Fd peer = listener.Accept();
  EXPECT_EQ(WriteString(vio, "PRELOGIN"), 8);
  EXPECT_EQ(ReceiveExactly(peer.fd, 8), "PRELOGIN");
  SendAll(peer.fd, "reply");
  EXPECT_EQ(ReadString(vio, 64), "reply");
  // Successful calls leave no error behind, so a caller may test the code after a read.
  EXPECT_EQ(vio.LastErrorCode(), 0);
}

// "localhost" with both versions may resolve to ::1 first (refused here) and then to 127.0.0.1.
INSTANTIATE_TEST_SUITE_P(Loopback, TKXVioTcpRoute,
                         testing::Values(Route{u"127.0.0.1", ivIPv4, AF_INET}, Route{u"localhost", ivIPv4, AF_INET},
                                         Route{u"localhost", ivIPBoth, AF_INET}, Route{u"::1", ivIPv6, AF_INET6},
                                         Route{u"[::1]", ivIPv6, AF_INET6}, Route{u"[::1]", ivIPBoth, AF_INET6}));

TEST(TKXVioTcp, RefusedConnectionGivesCodeAndText) {
  for (int family : {AF_INET, AF_INET6}) {
    int port = 0;
    // The socket has to live through the whole loop body. Once released, the port could go to a
    // process that does listen, and the connect would succeed.
    Fd bound = BoundLoopback(family, SOCK_STREAM, port);  // holds the port, never listens
    TKXVioTcp vio(family == AF_INET ? u"127.0.0.1" : u"::1", String(), port, family == AF_INET ? ivIPv4 : ivIPv6);
    vio.SetConnectionTimeout(5);
    ExpectSocketError([&] { vio.Connect(); }, ECONNREFUSED, "Connection refused");
    EXPECT_FALSE(vio.Connected());
  }
}

TEST(TKXVioTcp, IPVersionLimitsTheAddressFamilies) {
  // Both listeners are up, so the failures below come from the version setting and not from a
  // refused connection. Each case pairs an address of one family with the version of the other.
  Listener v6(AF_INET6);
  Listener v4(AF_INET);
  for (auto [host, version, port] : {std::tuple{u"::1", ivIPv4, v6.port}, std::tuple{u"127.0.0.1", ivIPv6, v4.port}}) {
    TKXVioTcp vio(host, String(), port, version);
    try {
      vio.Connect();
      ADD_FAILURE() << "connected across address families";
    } catch (const SocketException& e) {
      // EAI_ADDRFAMILY is a resolver code, not an errno value: ErrorCode carries either kind,
      // depending on the step that failed.
      EXPECT_EQ(e.ErrorCode(), EAI_ADDRFAMILY) << e.what();
      EXPECT_NE(std::string(e.what()).find("Cannot resolve host"), std::string::npos) << e.what();
    }
  }
}

TEST(TKXVioTcp, InvalidPortIsRefusedBeforeAnyTraffic) {
  // 70000 does not fit the 16 bits of a port. Cut down silently it would become 70000 - 65536 =
  // 4464, and the connect would go to an unrelated port.
  TKXVioTcp vio(u"127.0.0.1", String(), 70000, ivIPv4);
  ExpectSocketError([&] { vio.Connect(); }, EINVAL, "Invalid port 70000");
}

// A listener whose accept queue is full drops further SYNs, so a connect hangs.
TEST(TKXVioTcp, ConnectTimesOut) {
  Listener listener(AF_INET, 0);
  std::vector<Fd> fillers;
  bool hanging = false;
  // Opens connections that nobody accepts until one gets stuck. A non-blocking socket becomes
  // writable once its connect has finished or failed, so poll returning 0 after 300 ms means that
  // the handshake got no answer and the queue is full.
  for (int i = 0; i < 16 && !hanging; ++i) {
    Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(listener.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{c.fd, POLLOUT, 0};
    hanging = ::poll(&p, 1, 300) == 0;
    // Kept open to the end of the test, so that the queue is still full when vio connects.
    fillers.push_back(std::move(c));
  }
  // With room left in the queue the connect below would succeed and the time-out would not be
  // tested.
  ASSERT_TRUE(hanging) << "could not fill the accept queue";

  TKXVioTcp vio(u"127.0.0.1", String(), listener.port, ivIPv4);
  vio.SetConnectionTimeout(1);
  auto start = Clock::now();
  ExpectSocketError([&] { vio.Connect(); }, ETIMEDOUT, "timed out after 1 seconds");
  // The lower bound leaves some slack for timer rounding. The upper one tells the one-second limit
  // from the kernel's own, much longer connect time-out.
  EXPECT_GE(SecondsSince(start), 0.9);
  EXPECT_LT(SecondsSince(start), 10);
  EXPECT_FALSE(vio.Connected());
}

// ---- reading and writing ----

TEST(TKXVioTcp, GracefulCloseReadsRestThenZero) {
  Pair p;
  SendAll(p.peer.fd, "abc");
  // Closing right after the send does not discard what was sent: the bytes arrive first and the
  // end of the stream after them.
  p.peer = Fd();
  EXPECT_EQ(ReadString(p.vio, 64), "abc");
  uint8_t b[8];
  // 0 together with error code 0 is the orderly end. A time-out or a failure gives -1 and a code
  // instead.
  EXPECT_EQ(p.vio.Read(b, 0, 8), 0);
  EXPECT_EQ(p.vio.LastErrorCode(), 0);
  EXPECT_EQ(p.vio.LastErrorMessage(), u"");
}

TEST(TKXVioTcp, ReadTimesOutAndStaysUsable) {
  Pair p;
  p.vio.SetReceiveTimeout(1);
  uint8_t b[8];
  auto start = Clock::now();
  EXPECT_EQ(p.vio.Read(b, 0, 8), -1);
  EXPECT_GE(SecondsSince(start), 0.9);
  EXPECT_EQ(p.vio.LastErrorCode(), ETIMEDOUT);
  EXPECT_EQ(p.vio.LastErrorMessage(), u"Read timed out after 1 seconds");
  // The connection survives; the next read clears the error; a later close reads as graceful.
  SendAll(p.peer.fd, "late");
  // Takes two of the four bytes; the other two must wait for the next read and not be lost.
  EXPECT_EQ(ReadString(p.vio, 2), "la");
  EXPECT_EQ(p.vio.LastErrorCode(), 0);
  EXPECT_EQ(ReadString(p.vio, 8), "te");
  p.peer = Fd();
  EXPECT_EQ(p.vio.Read(b, 0, 8), 0);
  EXPECT_EQ(p.vio.LastErrorCode(), 0);
}

TEST(TKXVioTcp, ReadHonoursOffset) {
  Pair p;
  SendAll(p.peer.fd, "xy");
  uint8_t b[4] = {'-', '-', '-', '-'};
  // The offset counts from the start of the buffer and the count from the offset, so the first two
  // bytes keep their dashes.
  EXPECT_EQ(p.vio.Read(b, 2, 2), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), "--xy");
}

TEST(TKXVioTcp, WriteTimesOutOnAPeerThatDoesNotRead) {
  Pair p;
  p.vio.SetSendTimeout(1);
  // 64 MiB is meant to exceed what the socket buffers of both ends hold, so that Write must stall
  // with part of the data sent.
  std::vector<uint8_t> big(64 << 20, 0x5A);
  auto start = Clock::now();
  int n = p.vio.Write(big.data(), 0, static_cast<int>(big.size()));
  EXPECT_GE(SecondsSince(start), 0.9);
  // A write that times out returns the bytes already taken, not -1. Callers have to compare the
  // count with what they asked for and then look at the error code.
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<int>(big.size()));
  EXPECT_EQ(p.vio.LastErrorCode(), ETIMEDOUT);
  EXPECT_EQ(p.vio.LastErrorMessage(), u"Write timed out after 1 seconds");
}

// A reset peer: reads report the error, writes return short, and no SIGPIPE kills the process.
TEST(TKXVioTcp, ResetPeerFailsReadAndWrite) {
  Pair p;
  // Linger switched on with a time of 0 makes close send a reset instead of the orderly end that
  // the other tests see.
  linger hard{1, 0};
  ASSERT_EQ(setsockopt(p.peer.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  p.peer = Fd();
  uint8_t b[8];
  EXPECT_EQ(p.vio.Read(b, 0, 8), -1);
  EXPECT_EQ(p.vio.LastErrorCode(), ECONNRESET);
  EXPECT_EQ(p.vio.LastErrorMessage(), u"Connection reset by peer");
  // Which code a send reports depends on whether the kernel has already handed out the reset, so
  // both pass. Repeating it shows that the connection stays failed.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(WriteString(p.vio, "after reset"), 0);
    EXPECT_TRUE(p.vio.LastErrorCode() == EPIPE || p.vio.LastErrorCode() == ECONNRESET) << p.vio.LastErrorCode();
  }
}

TEST(TKXVioTcp, UnopenedOrClosedSocketIsNotConnected) {
  // Never connected, so the port number plays no part.
  TKXVioTcp fresh(u"127.0.0.1", String(), 1, ivIPv4);
  Pair closed;
  closed.vio.Close();
  closed.vio.Close();  // twice is harmless
  // A socket that was never opened and one that was closed must behave alike.
  for (TKXVioTcp* vio : {&fresh, &closed.vio}) {
    uint8_t b[4] = {};
    EXPECT_FALSE(vio->Connected());
    EXPECT_EQ(vio->Read(b, 0, 4), -1);
    EXPECT_EQ(vio->LastErrorCode(), ENOTCONN);
    EXPECT_EQ(vio->LastErrorMessage(), u"Socket not connected");
    // Write returns 0 where Read returns -1: it counts bytes, and the failure shows only in
    // LastErrorCode. SetSocketOption, which has no such result, throws.
    EXPECT_EQ(vio->Write(b, 0, 4), 0);
    EXPECT_EQ(vio->LastErrorCode(), ENOTCONN);
    EXPECT_FALSE(vio->WaitForData(0));
    ExpectSocketError([&] { vio->SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, 1); }, ENOTCONN, "Socket not connected");
  }
  // The peer of the closed one sees an orderly end.
  EXPECT_EQ(ReceiveExactly(closed.peer.fd, 1), "");
}

TEST(TKXVioTcp, WaitForDataSeesDataAndPeerClose) {
  Pair p;
  EXPECT_FALSE(p.vio.WaitForData(50));
  SendAll(p.peer.fd, "z");
  EXPECT_TRUE(p.vio.WaitForData(1000));
  EXPECT_EQ(ReadString(p.vio, 4), "z");
  p.peer = Fd();
  // True means that a read would not block, not that bytes are there: after a close the next Read
  // returns 0.
  EXPECT_TRUE(p.vio.WaitForData(1000));
}

// ---- server side ----

TEST(TKXVioTcp, ListensAndAccepts) {
  // The empty address with ivIPBoth appears twice, once for each client family, to show that one
  // listening socket serves both.
  for (auto [bind, version, family] : {std::tuple{u"127.0.0.1", ivIPv4, AF_INET}, std::tuple{u"::1", ivIPv6, AF_INET6},
                                       std::tuple{u"", ivIPBoth, AF_INET}, std::tuple{u"", ivIPBoth, AF_INET6}}) {
    TKXVioTcp server;
    server.SetBindAddress(bind);
    // Port 0 lets the system choose; LocalPort gives the real number after Bind.
    server.SetPort(0);
    server.SetIPVersion(version);
    server.SetReceiveTimeout(1);
    server.Bind();
    server.SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, 1);
    server.Listen(4);
    const int port = server.LocalPort();
    ASSERT_GT(port, 0);
    // On a listening socket, "data" is a waiting connection: false here, true once the client has
    // connected.
    EXPECT_FALSE(server.WaitForData(0));

    TKXVioTcp client(family == AF_INET ? u"127.0.0.1" : u"::1", String(), port, family == AF_INET ? ivIPv4 : ivIPv6);
    client.Connect();
    EXPECT_TRUE(server.WaitForData(1000));
    std::unique_ptr<TKXVioTcp> accepted = server.Accept();
    EXPECT_EQ(accepted->Host(), family == AF_INET ? (version == ivIPBoth ? u"::ffff:127.0.0.1" : u"127.0.0.1") : u"::1");
    // The accepted connection takes over the listener's receive time-out set above.
    EXPECT_EQ(accepted->ReceiveTimeout(), 1);
    EXPECT_EQ(WriteString(client, "ping"), 4);
    EXPECT_EQ(ReadString(*accepted, 8), "ping");
    EXPECT_EQ(WriteString(*accepted, "pong"), 4);
    EXPECT_EQ(ReadString(client, 8), "pong");
  }
}

TEST(TKXVioTcp, AcceptTimesOutAndBindReportsAddressInUse) {
  // The second argument is the address to bind, the first the host to connect to, which a server
  // leaves empty.
  TKXVioTcp server(String(), u"127.0.0.1", 0, ivIPv4);
  server.SetReceiveTimeout(1);
  server.Bind();
  server.Listen(1);
  ExpectSocketError([&] { server.Accept(); }, ETIMEDOUT, "Accept timed out after 1 seconds");

  // Asks for the port that server is still listening on.
  TKXVioTcp second(String(), u"127.0.0.1", server.LocalPort(), ivIPv4);
  ExpectSocketError([&] { second.Bind(); }, EADDRINUSE, "Address already in use");
  EXPECT_FALSE(second.Connected());
}

// ---- UDP ----

TEST(TKXVioUdp, SendsAndReadsWithTheSendersHost) {
  for (auto [host, version, family, sender] : {std::tuple{u"127.0.0.1", ivIPv4, AF_INET, u"127.0.0.1"},
                                               std::tuple{u"localhost", ivIPv4, AF_INET, u"127.0.0.1"},
                                               std::tuple{u"::1", ivIPv6, AF_INET6, u"::1"}}) {
    int port = 0;
    Fd peer = BoundLoopback(family, SOCK_DGRAM, port);
    TKXVioUdp udp(host, port, version);
    udp.SetReceiveTimeout(1);
    udp.CreateSocket();
    // A name is resolved to its numeric form, so "localhost" can be compared with the sender of an
    // answer further down.
    EXPECT_EQ(udp.TargetAddress(), sender);
    const uint8_t request = 0x03;
    EXPECT_EQ(udp.Write(&request, 0, 1), 1);

    sockaddr_storage from{};
    socklen_t len = sizeof from;
    char got[16];
    // The client's port was chosen by the system; the peer learns it from this datagram and
    // replies to it.
    ASSERT_EQ(::recvfrom(peer.fd, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &len), 1);
    EXPECT_EQ(got[0], 0x03);
    const std::string reply = "\x05\x10\x00ServerName;H;";
    ASSERT_EQ(::sendto(peer.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len),
              static_cast<ssize_t>(reply.size()));

    uint8_t buf[64] = {};
    String fromHost;
    // Offset 1 and count 63 together just fit the 64 bytes of buf.
    EXPECT_EQ(udp.ReadFrom(buf, 1, 63, fromHost), static_cast<int>(reply.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 1, reply.size()), reply);
    EXPECT_EQ(fromHost, sender);
    EXPECT_EQ(fromHost, udp.TargetAddress());
  }
}

TEST(TKXVioUdp, SilentPeerTimesOutWithZero) {
  int port = 0;
  Fd peer = BoundLoopback(AF_INET, SOCK_DGRAM, port);
  TKXVioUdp udp(u"127.0.0.1", port, ivIPv4);
  udp.SetReceiveTimeout(1);
  udp.CreateSocket();
  uint8_t buf[8];
  // Filled beforehand to show that a time-out clears the sender instead of leaving an old one.
  String fromHost = u"stale";
  auto start = Clock::now();
  // Silence is an ordinary result for a datagram socket: 0, where the TCP Read gives -1 and
  // ETIMEDOUT.
  EXPECT_EQ(udp.ReadFrom(buf, 0, 8, fromHost), 0);
  EXPECT_GE(SecondsSince(start), 0.9);
  EXPECT_EQ(fromHost, u"");
}

// Only the set-up of a broadcast: no datagram may leave loopback here.
TEST(TKXVioUdp, EmptyHostTargetsTheIPv4Broadcast) {
  TKXVioUdp udp(String(), 1434, ivIPv4);
  udp.SetBroadcast(true);
  udp.CreateSocket();
  EXPECT_TRUE(udp.Broadcast());
  EXPECT_EQ(udp.TargetAddress(), u"255.255.255.255");

  // IPv6 has no broadcast, so an empty host cannot be served under ivIPv6 and creation fails.
  TKXVioUdp v6(String(), 1434, ivIPv6);
  ExpectSocketError([&] { v6.CreateSocket(); }, EAFNOSUPPORT, "Broadcast needs IPv4");
}

TEST(TKXVioUdp, NotCreatedOrUnresolvable) {
  TKXVioUdp udp(u"127.0.0.1", 1434, ivIPv4);
  uint8_t b[1] = {3};
  String fromHost;
  // Unlike the TCP class, which returns a count and keeps the error, the UDP calls throw on a
  // socket that was not created.
  ExpectSocketError([&] { udp.Write(b, 0, 1); }, ENOTCONN, "Socket not connected");
  ExpectSocketError([&] { udp.ReadFrom(b, 0, 1, fromHost); }, ENOTCONN, "Socket not connected");
  TKXVioUdp wrongFamily(u"::1", 1434, ivIPv4);
  ExpectSocketError([&] { wrongFamily.CreateSocket(); }, EAI_ADDRFAMILY, "Cannot resolve host \"::1\"");
}

// ---- threads ----

// The engine's background reader blocks in Read without a time-out; closing the
// transport from the foreground must wake it, at whatever moment the close comes.
TEST(TKXVioTcpThreads, CloseUnblocksRead) {
  // With 0 the close may come before the reader has entered Read, with 200 most likely while it is
  // blocked. The outcome must be the same for each.
  for (int delayMs : {0, 1, 5, 50, 200}) {
    Pair p;
    // The peer sends nothing, so a 1 left here would mean that Read never delivered its result.
    int result = 1;
    int code = 0;
    std::thread reader([&] {
      uint8_t b[16];
      result = p.vio.Read(b, 0, 16);
      code = p.vio.LastErrorCode();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    p.vio.Close();
    reader.join();
    EXPECT_EQ(result, -1) << delayMs;
    EXPECT_EQ(code, ENOTCONN) << delayMs;
    EXPECT_FALSE(p.vio.Connected());
  }
}

TEST(TKXVioTcpThreads, CloseUnblocksWriteAndWaitForData) {
  Pair p;
  TKXVioTcp server(String(), u"127.0.0.1", 0, ivIPv4);
  server.Bind();
  server.Listen(1);
  // Both results start at values that the checks at the end would not accept as proof of a proper
  // return or would tell apart from one.
  bool readable = true;
  int written = -1;
  std::vector<uint8_t> big(64 << 20, 1);
  // -1 waits without limit, so nothing but Close can end this call.
  std::thread waiter([&] { readable = server.WaitForData(-1); });
  std::thread writer([&] { written = p.vio.Write(big.data(), 0, static_cast<int>(big.size())); });
  // Gives both threads time to block: one without a client to accept, the other because the peer
  // never reads.
  std::this_thread::sleep_for(100ms);
  server.Close();
  p.vio.Close();
  waiter.join();
  writer.join();
  EXPECT_FALSE(readable);
  EXPECT_LT(written, static_cast<int>(big.size()));
  EXPECT_EQ(p.vio.LastErrorCode(), ENOTCONN);
}

// A peer that sends one byte at a time: each Read returns what has come, none times out.
TEST(TKXVioTcpThreads, DribblingPeer) {
  Pair p;
  const std::string message = "0123456789abcdef";
  std::thread peer([&] {
    for (char c : message) {
      SendAll(p.peer.fd, std::string(1, c));
      std::this_thread::sleep_for(20ms);
    }
    p.peer = Fd();
  });
  // The limit holds for a single Read, and the gaps are only about 20 ms.
  p.vio.SetReceiveTimeout(2);
  std::string got;
  uint8_t b[64];
  int n;
  while ((n = p.vio.Read(b, 0, sizeof b)) > 0) got.append(reinterpret_cast<char*>(b), static_cast<size_t>(n));
  peer.join();
  // The loop ended because the peer closed after its last byte, not through an error.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(p.vio.LastErrorCode(), 0);
  EXPECT_EQ(got, message);
}

// Background reading and foreground writing on one connection at once (an echo peer).
TEST(TKXVioTcpThreads, ReadAndWriteConcurrently) {
  Pair p;
  constexpr int kTotal = 1 << 20;
  // Sends back whatever arrives until recv reports the end or an error.
  std::thread echo([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(p.peer.fd, buf, sizeof buf, 0)) > 0) SendAll(p.peer.fd, std::string(buf, static_cast<size_t>(n)));
  });
  std::vector<uint8_t> out(kTotal);
  // The pattern shows bytes that are lost or moved: neighbours differ by 7 modulo 256, so index 37
  // holds 259 - 256 = 3, and values repeat only every 256 places.
  for (int i = 0; i < kTotal; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> in(kTotal);
  // Has to read while Write is still running. Otherwise the echoed bytes could fill the buffers,
  // the echo thread would stop receiving, and Write would stall as well.
  std::thread reader([&] {
    int got = 0;
    while (got < kTotal) {
      int n = p.vio.Read(in.data(), got, kTotal - got);
      if (n <= 0) break;
      got += n;
    }
  });
  EXPECT_EQ(p.vio.Write(out.data(), 0, kTotal), kTotal);
  // All echoed bytes must be in before the shutdown. That in turn ends the echo thread's recv,
  // without which its join would wait forever.
  reader.join();
  ::shutdown(p.peer.fd, SHUT_RDWR);
  echo.join();
  EXPECT_EQ(in, out);
}

}  // namespace

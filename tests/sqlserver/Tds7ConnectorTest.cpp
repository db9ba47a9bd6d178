// The TDS 7 connector's login record: host, instance and port resolution with a SQL
// Server Browser responder on the loopback interface (a match, other instances only,
// silence, replies from another address), the transport settings, the password change
// and the locale identifier taken from the server's collation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "sqlserver/MSClasses.h"
#include "sqlserver/Tds7Classes.h"
#include "sqlserver/Tds7Consts.h"

namespace {

// Returns -1 when the socket cannot be created or bound. Port 0 lets the system pick a free port,
// which keeps parallel runs from colliding.
int BoundUdpSocket(const char* address, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  // The 50 ms receive timeout keeps a waiting recvfrom() from blocking for good, so the serving
  // loop can look at its stop flag.
  timeval tv{0, 50000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// A SQL Server Browser on 127.0.0.1: answers every request with reply (nothing when
// empty), sent from 127.0.0.1 or, with fromOther, from 127.0.0.2.
class TBrowserResponder {
 public:
  // The sockets and the port are set up before the thread starts, because Serve() reads them
  // without a lock. The constructor does not report a failed bind; callers check Ready().
  TBrowserResponder(std::string reply, bool fromOther) : reply_(std::move(reply)) {
    fd_ = BoundUdpSocket("127.0.0.1", 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // The port was chosen by the system, so it has to be read back before a connection can be
    // pointed at it.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Without fromOther both members hold the same descriptor, which the destructor must close
    // only once.
    sender_ = fromOther ? BoundUdpSocket("127.0.0.2", 0) : fd_;
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread is joined before the descriptors are closed, since it may still be using them. The
  // wait is short: an idle recvfrom() returns after its timeout and the loop then sees stop_.
  ~TBrowserResponder() {
    stop_ = true;
    thread_.join();
    if (sender_ != fd_) close(sender_);
    close(fd_);
  }
  int Port() const { return port_; }
  int Requests() const { return requests_; }
  bool Ready() const { return fd_ >= 0 && sender_ >= 0; }

 private:
  void Serve() {
    while (!stop_) {
      uint8_t request[64];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A timeout returns -1 and lands here too, leading back to the stop_ check. Only a datagram
      // of exactly one byte, 0x03, counts as a request.
      if (n != 1 || request[0] != 0x03) continue;
      // Counted before the empty-reply check, so a silent responder still shows that it was asked,
      // and before the reply is sent, so the count is up to date once the client has its answer.
      ++requests_;
      if (reply_.empty()) continue;
      // The text is preceded by 0x05 and its length in two bytes, low byte first. kExpress has 85
      // characters, so its header is 05 55 00.
      std::string datagram = "\x05";
      datagram += char(reply_.size() & 0xFF);
      datagram += char(reply_.size() >> 8);
      datagram += reply_;
      sendto(sender_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::string reply_;
  int fd_ = -1;
  int sender_ = -1;
  int port_ = 0;
  // Both atomics are shared between the serving thread and the test's thread, which reads the
  // count while the responder is still running.
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const std::string kExpress = "ServerName;KVOR;InstanceName;SQLEXPRESS;IsClustered;No;Version;15.0.2000.5;tcp;1500;;";
// SQLEXPRESS is listed here, but with a named pipe and no tcp entry, so there is no port to take;
// 1600 belongs to the other instance.
const std::string kOthers =
    "ServerName;KVOR;InstanceName;OTHER;IsClustered;No;Version;15.0.2000.5;tcp;1600;;"
    "ServerName;KVOR;InstanceName;SQLEXPRESS;IsClustered;No;Version;15.0.2000.5;np;\\\\KVOR\\pipe\\sql\\query;;";
// The wanted instance comes second and in lower case, so the lookup must ignore case and must not
// take the first tcp port it meets.
const std::string kSeveral = "ServerName;KVOR;InstanceName;OTHER;IsClustered;No;Version;15.0;tcp;1600;;"
                             "ServerName;KVOR;InstanceName;sqlexpress;IsClustered;No;Version;15.0;tcp;1500;;";

std::unique_ptr<TTDS7Connector> MakeConnector(TMSSQLConnection& c) { return TTDSConnector::Create<TTDS7Connector>(&c); }

// Creating the connector already resolves the server name, so the login record and the request
// count can be checked without connecting.
TEST(TTDS7ConnectorBrowserThreads, HostInstanceAndPort) {
  struct TCase {
    const char* Name;
    std::string Reply;
    bool FromOther;
    const char16_t* Server;
    int Port;
    const char16_t* Host;
    const char16_t* Instance;
    int ExpectedPort;
    int Requests;  // -1: at least 2
  };
  // The browser is asked only when an instance is named, the port is the default 1433 and the text
  // carries no port of its own. An unreadable port, as in ",abc", leaves 1433. Silence costs one
  // request, while replies from a foreign address are not accepted and the count reaches 16.
  const TCase cases[] = {
      {"default port asks", kExpress, false, u"127.0.0.1\\SQLEXPRESS", 1433, u"127.0.0.1", u"SQLEXPRESS", 1500, 1},
      {"several instances", kSeveral, false, u"127.0.0.1\\SQLEXPRESS", 1433, u"127.0.0.1", u"SQLEXPRESS", 1500, 1},
      {"(local) asks localhost", kExpress, false, u"(LOCAL)\\SQLEXPRESS", 1433, u"localhost", u"SQLEXPRESS", 1500, 1},
      {"port in the instance", kExpress, false, u"127.0.0.1\\SQLEXPRESS,1700", 1433, u"127.0.0.1", u"SQLEXPRESS", 1700,
       0},
      {"explicit port", kExpress, false, u"127.0.0.1\\SQLEXPRESS", 1800, u"127.0.0.1", u"SQLEXPRESS", 1800, 0},
      {"port after the host", kExpress, false, u"127.0.0.1,1900", 1433, u"127.0.0.1", u"", 1900, 0},
      {"invalid instance port", kExpress, false, u"127.0.0.1\\,abc", 1433, u"127.0.0.1", u"", 1433, 0},
      {"dot is localhost", kExpress, false, u".", 1433, u"localhost", u"", 1433, 0},
      {"other instances only", kOthers, false, u"127.0.0.1\\SQLEXPRESS", 1433, u"127.0.0.1", u"SQLEXPRESS", 1433, 1},
      {"silence", "", false, u"127.0.0.1\\SQLEXPRESS", 1433, u"127.0.0.1", u"SQLEXPRESS", 1433, 1},
      {"replies from another address", kExpress, true, u"127.0.0.1\\SQLEXPRESS", 1433, u"127.0.0.1", u"SQLEXPRESS",
       1433, 16},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    // A new responder for each case starts the request count at zero.
    TBrowserResponder browser(k.Reply, k.FromOther);
    ASSERT_TRUE(browser.Ready());
    TMSSQLConnection c;
    // Must be set before the connector is made, because the lookup happens during creation.
    c.SetBrowserPort(browser.Port());
    c.SetServer(k.Server);
    c.SetPort(k.Port);
    auto connector = MakeConnector(c);
    const TTDSLoginInfo& l = connector->LoginInfo();
    EXPECT_EQ(l.HostName, k.Host);
    EXPECT_EQ(l.InstanceName, k.Instance);
    EXPECT_EQ(l.Port, k.ExpectedPort);
    EXPECT_EQ(browser.Requests(), k.Requests);
  }
}

// The same connection options are read at two points: the login fields when the connector is
// created, the packet size when the transport is.
TEST(TTDS7Connector, LoginRecordAndTransportSettings) {
  // The login's domain is expected to come from this environment variable, so it is fixed here
  // whatever the machine has set.
  setenv("USERDOMAIN", "KVORDOM", 1);
  TMSSQLConnection c;
  c.SetServer(u"127.0.0.1");
  c.SetUsername(u"sa");
  c.SetPassword(u"pw");
  c.SetCurrentDatabase(u"db1");
  c.Options.ApplicationName = u"app";
  c.Options.MultipleActiveResultSets = true;
  c.Options.ApplicationIntent = aiReadOnly;
  c.Options.TrustServerCertificate = true;
  // Deliberately above what the protocol accepts: 16384 is expected after CreateTransport(),
  // whereas the later 8000 passes unchanged.
  c.Options.PacketSize = 32767;
  c.Options.Encrypt = true;
  c.Options.MultipleConnections = false;
  auto connector = MakeConnector(c);
  const TTDSLoginInfo& l = connector->LoginInfo();
  EXPECT_EQ(l.UserName, u"sa");
  EXPECT_EQ(l.Password, u"pw");
  EXPECT_EQ(l.AppName, u"app");
  EXPECT_EQ(l.Database, u"db1");
  EXPECT_EQ(l.Domain, u"KVORDOM");
  EXPECT_TRUE(l.MarsEnabled && l.ReadOnlyIntent && l.TrustServerCertificate);
  EXPECT_FALSE(l.IntegratedSecurity);
  EXPECT_TRUE(l.Language.empty());
  EXPECT_TRUE(connector->NewPassword().empty());
  EXPECT_TRUE(connector->GetEncrypt());
  EXPECT_FALSE(connector->MultipleConnectionsSupported());

  connector->CreateTransport();
  TTDS7Protocol& p = connector->TDS7Protocol();
  EXPECT_EQ(p.PacketSize(), 16384);
  EXPECT_EQ(p.GetConnectTimeout(), 15);
  EXPECT_EQ(p.ClientInterfaceName(), u"ODBC");
  c.Options.PacketSize = 8000;
  // A second call applies the changed option, and the reference p taken after the first call is
  // still the protocol object in use.
  connector->CreateTransport();
  EXPECT_EQ(p.PacketSize(), 8000);

  // The locale identifier is the low 20 bits of the collation's first three bytes.
  const struct {
    // The bytes are read low byte first: 07 04 1D gives 0x1D0407, whose low 20 bits are 0xD0407.
    // For 09 04 D0 the mask drops the D and leaves 0x00409.
    TBytes Collation;
    uint32_t Lcid;
  } collations[] = {{{0x09, 0x04, 0xD0, 0x00, 0x34}, 0x0409}, {{0x07, 0x04, 0x1D, 0x00, 0x00}, 0xD0407}};
  for (const auto& k : collations) {
    p.OnCollationChange({BytesToVariant(k.Collation), BytesToVariant(TBytes(5))});
    EXPECT_EQ(c.Options.LocaleIdentifier, k.Lcid);
  }
  // A collation of one byte is too short to hold an identifier, so the value from the previous
  // call stays.
  p.OnCollationChange({BytesToVariant({0x09}), BytesToVariant(TBytes(5))});
  EXPECT_EQ(c.Options.LocaleIdentifier, 0xD0407u);
  // A missing argument and a value that is not binary are both treated as programming errors, not
  // as a collation to ignore.
  EXPECT_THROW(p.OnCollationChange({}), EAssertionFailed);
  EXPECT_THROW(p.OnCollationChange({Variant(1)}), EAssertionFailed);

  // A password change: the login uses the old one and carries the new one.
  c.Options.OldPassword = u"old";
  // Reads the options again into the same login record, so the reference l sees the change. With
  // an old password set, that one logs in and the ordinary password becomes the new one.
  connector->InitConnectionSettings();
  EXPECT_EQ(l.Password, u"old");
  EXPECT_EQ(connector->NewPassword(), u"pw");
  c.Options.OldPassword.clear();
  connector->InitConnectionSettings();
  EXPECT_EQ(l.Password, u"pw");
  EXPECT_TRUE(connector->NewPassword().empty());
}

// The refusal has to come before any network traffic. The server name would otherwise trigger a
// lookup, so zero requests proves the order.
TEST(TTDS7Connector, WindowsAuthenticationRefusedBeforeTheBrowser) {
  TBrowserResponder browser(kExpress, false);
  TMSSQLConnection c;
  c.SetBrowserPort(browser.Port());
  c.SetServer(u"127.0.0.1\\SQLEXPRESS");
  c.Options.Authentication = auWindows;
  try {
    MakeConnector(c);
    ADD_FAILURE() << "Windows authentication accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), SWindowsAuthenticationNotSupported);
  }
  EXPECT_EQ(browser.Requests(), 0);
}

// The function edits both arguments in place: it cuts the text at the comma and writes the port.
TEST(TTDS7Connector, InstancePortText) {
  const struct {
    const char16_t* Instance;
    const char16_t* Cut;
    int Port;
  } cases[] = {{u"SQLEXPRESS,1500", u"SQLEXPRESS", 1500}, {u",abc", u"", 0}, {u"A", u"A", 7}, {u"A,", u"A", 0}};
  for (const auto& k : cases) {
    String instance = k.Instance;
    // Starting at 7 tells an untouched port from one set to zero: "A" leaves 7, while "A," and
    // ",abc" give 0.
    int port = 7;
    TTDS7Connector::ParseInstancePort(instance, port);
    EXPECT_EQ(instance, k.Cut);
    EXPECT_EQ(port, k.Port);
  }
}

}  // namespace

// SQL Browser requests against responders on loopback only: scripted ones made here with
// plain POSIX sockets, and the test server's Browser. Nothing is broadcast beyond 127.0.0.1.
#include "sqlserver/MSServerEnumerator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BrowserResponder.h"
#include "sqlserver/MSPropIds.h"

namespace {

using namespace std::chrono_literals;

// Copies the list into UTF-8 strings in list order, so one EXPECT_EQ checks content, order and
// count together.
std::vector<std::string> Names(const TStrings& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(StringToUtf8(list[i]));
  return out;
}

// The list goes in holding "stale", which no expected result contains, so each caller also checks
// that GetServerList replaces old entries instead of appending to them.
std::vector<std::string> Enumerate(int port) {
  TMSServerEnumerator e;
  e.SetBrowserHost(u"127.0.0.1");
  e.SetBrowserPort(port);
  TStringList list;
  list.Add(u"stale");
  e.GetServerList(list);
  return Names(list);
}

// Names come out in upper case, and an MSSQLSERVER instance in any case is reduced to the host
// alone. "Host" with "mssqlserver" and "HOST" with "MSSQLServer" therefore both give HOST, which
// is listed once. A record cut off after the instance name gives no name and no error.
TEST(BrowserReply, NamesOfRecords) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {Record("host", "MSSQLSERVER", "1433") + Record("host", "SQLEXPRESS", "1500"), {"HOST", "HOST\\SQLEXPRESS"}},
      {Record("Host", "mssqlserver", "1433") + Record("HOST", "MSSQLServer", "1433"), {"HOST"}},
      {"ServerName;short;InstanceName;X;;", {}},
      {"garbage without records", {}},
      {"", {}},
      {Record("a", "b", "1"), {"A\\B"}},
  };
  for (const Case& c : cases) {
    TStringList names;
    TMSServerEnumerator::AddReplyNames(Utf8ToString(c.text), names);
    EXPECT_EQ(Names(names), c.names) << c.text;
  }
}

// Field names and values alternate, so values sit at odd indexes: 1 is the host and 9 the port.
// The host stays "h2" here, as the upper-casing belongs to AddReplyNames.
TEST(BrowserReply, RecordsKeepTheirFields) {
  const auto records = SplitBrowserRecords(Utf8ToString(Record("h", "I", "1500") + Record("h2", "J", "1600")));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].size(), 12u);
  EXPECT_EQ(records[0][9], u"1500");
  EXPECT_EQ(records[1][1], u"h2");
  EXPECT_EQ(records[1][9], u"1600");
}

// The request number n starts at 0. Requests 1 and 2 add a late host and a case variant of a known
// instance, so the result shows that later replies are merged, duplicates dropped and ALPHA sorted
// ahead of BETA although it arrived after it.
TEST(ServerEnumerator, MergesRepliesOfAllAttempts) {
  Responder browser([](int n) {
    std::vector<std::string> answer = {Reply(Record("beta", "MSSQLSERVER", "1433") + Record("beta", "SQLEXPRESS", "1500"))};
    if (n == 1) answer.push_back(Reply(Record("ALPHA", "MSSQLSERVER", "1433")));
    if (n == 2) answer.push_back(Reply(Record("Beta", "sqlexpress", "1500")));
    return answer;
  });
  EXPECT_EQ(Enumerate(browser.Port()), (std::vector<std::string>{"ALPHA", "BETA", "BETA\\SQLEXPRESS"}));
  EXPECT_EQ(browser.Requests(), 3);
}

TEST(ServerEnumerator, CompactProviderSendsNothing) {
  Responder browser([](int) { return std::vector<std::string>{Reply(Record("h", "MSSQLSERVER", "1433"))}; });
  TMSServerEnumerator e;
  EXPECT_TRUE(e.SetProp(propProvider, static_cast<int>(_prCompact)));
  EXPECT_FALSE(e.SetProp(propServer, String(u"x")));
  e.SetBrowserHost(u"127.0.0.1");
  e.SetBrowserPort(browser.Port());
  TStringList list;
  list.Add(u"stale");
  e.GetServerList(list);
  EXPECT_EQ(list.Count(), 0);
  // Leaves time for a datagram already sent to be counted; without the wait, a zero could just
  // mean it was read too early.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(browser.Requests(), 0);
}

TEST(ServerEnumerator, EndlessRepliesEndTheEnumeration) {
  Responder browser([](int) { return std::vector<std::string>{Reply(Record("h", "MSSQLSERVER", "1433"))}; }, true);
  EXPECT_EQ(Enumerate(browser.Port()), std::vector<std::string>{"H"});
}

TEST(BrowserLookup, PortOfTheInstance) {
  struct Case {
    const char* name;
    std::vector<std::string> answer;
    const char* instance;
    // 0 stands for an instance that no reply listed, which is a normal result and not an
    // exception.
    int port;
  } cases[] = {
      {"second record", {Reply(Record("h", "MSSQLSERVER", "1433") + Record("h", "SQLEXPRESS", "1500"))}, "sqlexpress", 1500},
      {"default instance", {Reply(Record("h", "MSSQLSERVER", "1444"))}, "", 1444},
      {"not listed", {Reply(Record("h", "OTHER", "1500"))}, "SQLEXPRESS", 0},
      {"other sender first", {"OTHER:" + Reply(Record("x", "SQLEXPRESS", "9")), Reply(Record("h", "SQLEXPRESS", "1501"))},
       "SQLEXPRESS", 1501},
      {"no records then records", {Reply("nothing here"), Reply(Record("h", "SQLEXPRESS", "1502"))}, "SQLEXPRESS", 1502},
      {"header only", {Reply("")}, "SQLEXPRESS", 0},
  };
  for (const Case& c : cases) {
    Responder browser([&c](int n) {
      // Requests beyond the script get no datagram, so the lookup has to give up by itself. The
      // cases with two datagrams reach 1501 and 1502 only if it asks again after a first reply it
      // cannot use.
      return n < static_cast<int>(c.answer.size()) ? std::vector<std::string>{c.answer[n]} : std::vector<std::string>{};
    });
    // One datagram per request: the n-th request gets the n-th scripted datagram.
    EXPECT_EQ(LookupBrowserPort(u"127.0.0.1", Utf8ToString(c.instance), ivIPv4, browser.Port()), c.port) << c.name;
  }
}

// A listed instance whose port is not a number from the valid range raises, which keeps a
// malformed reply distinct from the 0 of an unlisted instance.
TEST(BrowserLookup, BadPortTextsRaise) {
  for (const char* port : {"abc", "70000", "-1"}) {
    Responder browser([port](int) { return std::vector<std::string>{Reply(Record("h", "SQLEXPRESS", port))}; });
    EXPECT_THROW(LookupBrowserPort(u"127.0.0.1", u"SQLEXPRESS", ivIPv4, browser.Port()), EConvertError) << port;
  }
}

// The test server with its Browser on a free UDP port, instance SQLEXPRESS.
class TestServerBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/enumtest-" + std::to_string(getpid());
    ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "'").c_str()), 0);
    // The temporary stream is closed at the end of this statement, so the configuration is
    // complete on disk before the server starts.
    std::ofstream(dir_ + "/config.json") << R"({"browser_port": 0, "instance": "SQLEXPRESS"})";
    const std::string command = "python3 '" KVOR_SOURCE_DIR "/tools/tdsserver/tdsserver.py' --host 127.0.0.1 --port 0 "
                                "--ready-file '" + dir_ + "/port' --pid-file '" + dir_ + "/pid' --config '" + dir_ +
                                "/config.json' </dev/null >/dev/null 2>'" + dir_ + "/log' &";
    // The command runs in the background, so a zero status says nothing about the server being up;
    // the loop below finds that out.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::regex browserLine("browser on UDP port ([0-9]+)");
    // Polls for at most 300 x 50 ms, about 15 seconds, and stops once both ports are known.
    for (int i = 0; i < 300 && (tcpPort_ == 0 || browserPort_ == 0); ++i) {
      std::this_thread::sleep_for(50ms);
      std::ifstream portFile(dir_ + "/port");
      portFile >> tcpPort_;
      // Made anew each round, because inserting a missing or empty log sets the stream's fail bit,
      // which would block later rounds.
      std::stringstream log;
      log << std::ifstream(dir_ + "/log").rdbuf();
      std::smatch m;
      const std::string text = log.str();
      if (std::regex_search(text, m, browserLine)) browserPort_ = std::stoi(m[1]);
    }
    ASSERT_GT(tcpPort_, 0);
    ASSERT_GT(browserPort_, 0);
  }
  void TearDown() override {
    int pid = 0;
    std::ifstream(dir_ + "/pid") >> pid;
    // With no pid file, pid stays 0, and kill(0, ...) would signal this test's own process group.
    if (pid > 0) ::kill(pid, SIGTERM);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string dir_;
  int tcpPort_ = 0;
  int browserPort_ = 0;
};

// The expected port is the one the server wrote to its ready file, so the Browser's answer is
// checked against a second source.
TEST_F(TestServerBrowser, LookupAndEnumeration) {
  EXPECT_EQ(LookupBrowserPort(u"127.0.0.1", u"sqlexpress", ivIPv4, browserPort_), tcpPort_);
  EXPECT_EQ(LookupBrowserPort(u"127.0.0.1", u"MSSQLSERVER", ivIPv4, browserPort_), 0);
  EXPECT_EQ(Enumerate(browserPort_), std::vector<std::string>{"KVORTEST\\SQLEXPRESS"});
}

}  // namespace

// The test server (tools/tdsserver) for the tests that talk to it: a server process on a
// free loopback port, logins as the connector makes them, and a command context that
// sends plain SQL batches and collects what comes back.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sqlserver/Tds7Protocol.h"
#include "tds/TdsErrors.h"

inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// tools/tdsserver on a free loopback port with a JSON configuration, for the life of the
// object; extra: more command-line options (--record DIR).
class TTestServer {
 public:
  explicit TTestServer(const std::string& config, const std::string& setup = "", const std::string& extra = "") {
    char dirTemplate[] = "/tmp/kvor-tds7-XXXXXX";
    dir_ = mkdtemp(dirTemplate);
    if (!setup.empty()) Shell("cd " + dir_ + " && " + setup);
    std::ofstream(dir_ + "/config.json") << config;
    const std::string cmd = std::string("python3 ") + KVOR_SOURCE_DIR + "/tools/tdsserver/tdsserver.py --host 127.0.0.1" +
                            " --port 0 --config " + dir_ + "/config.json --ready-file " + dir_ + "/port --pid-file " +
                            dir_ + "/pid " + extra + " >" + dir_ + "/log 2>&1 &";
    if (system(cmd.c_str()) != 0) return;
    for (int i = 0; i < 600 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream(dir_ + "/port") >> port_;
    }
    std::ifstream(dir_ + "/pid") >> pid_;
  }
  ~TTestServer() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    Shell("rm -rf " + dir_);
  }
  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

inline TTDSLoginInfo DefaultLogin() {
  TTDSLoginInfo l;
  l.UserName = u"test";
  l.Password = u"Test-Passw0rd";
  l.AppName = u"kvor-login-test";
  l.HostName = u"127.0.0.1";
  return l;
}

// Connects as the connector does: server errors become one ETDSError.
inline void Login(TTDS7Protocol& p, int port, const TTDSLoginInfo& login, bool encrypt = false) {
  p.CreateTransport(u"127.0.0.1", port, ivIPv4);
  p.SetConnectTimeout(10);
  p.SetReceiveTimeout(20);
  p.Connect(
      login, encrypt, [](int code, const String& message, TObject*) { throw ETDSError(code, message); },
      [](const std::vector<TTDSMessageInfo>& errors, TObject*) {
        int highest = 0;
        std::unique_ptr<ETDSError> e = MessagesToTDSError(errors, highest);
        if (highest >= 11) throw ETDSError(*e);
      },
      nullptr);
}

// A context that sends its command text as a SQL batch (ALL_HEADERS from TDS 7.2 on,
// with the protocol's transaction descriptor) and reads every result of the response.
class TBatchContext : public TTDS7CommandContext {
 public:
  using TTDS7CommandContext::TTDS7CommandContext;

  void ExecuteBatch(bool) override {
    TTDSPacketWriter& w = Writer();
    w.Clear();
    w.Skip(TDSHeaderSize);
    if (Protocol7().TdsVersion() >= TDS7Version72) {
      w.WriteUInt32(22);
      w.WriteUInt32(18);
      w.WriteUInt16(2);
      w.WriteUInt64(Protocol7().TransactionDescriptor());
      w.WriteUInt32(1);
    }
    w.WriteWideChars(CommandText());
    SendMessage(TDS_SQL_BATCH, 0);
  }
  void ExecuteProcByName(const String&) override {}
  void ExecutePreparedRpc(int, int32_t&) override {}

  struct TResult {
    std::vector<TTDSColumnInfo> Columns;
    std::vector<std::vector<TTDSValue>> Rows;
  };
  // Sends sql and reads the whole response: the results that have rows.
  std::vector<TResult> Run(const String& sql) {
    std::vector<TResult> results;
    ResetResults();
    SetCommandText(sql);
    ExecuteBatch(false);
    BeginResponse();
    for (;;) {
      if (RowTokenCurrent()) {
        TResult r{Columns(), {}};
        std::vector<TTDSValue> values(Columns().size());
        while (FetchRow(values, false)) r.Rows.push_back(values);
        results.push_back(std::move(r));
      }
      if (LastPacket() && !Reader().HasData()) break;
      ProcessResponse();
    }
    return results;
  }
};

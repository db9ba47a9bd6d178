// The test server (tools/tdsserver) for the tests that talk to it: a server process on a
// free loopback port, logins as the connector makes them, and a command context that
// sends plain SQL batches and collects what comes back.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../tds/TdsTestServer.h"
#include "sqlserver/Tds7Protocol.h"
#include "tds/TdsErrors.h"

// The server with a JSON configuration, for the life of the object.
using TTestServer = TTdsTestServer;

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

// The peers' reading: row and column name to (tedious text, tsql text).
inline std::map<std::pair<int, std::string>, std::pair<std::string, std::string>> PeerValues(int port, const std::string& sql) {
  std::map<std::pair<int, std::string>, std::pair<std::string, std::string>> out;
  std::istringstream in(Shell("python3 " KVOR_SOURCE_DIR "/tests/sqlserver/peer_values.py " + std::to_string(port) +
                              " '" + sql + "'"));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string s; std::getline(fields, s, '\t');) f.push_back(s);
    while (f.size() < 4) f.emplace_back();
    out[{std::stoi(f[0]), f[1]}] = {f[2], f[3]};
  }
  return out;
}

inline bool HavePeers() {
  return !Shell("command -v tsql").empty() &&
         !Shell("ls " KVOR_SOURCE_DIR "/tools/tdsserver/peers/node_modules/tedious 2>/dev/null").empty();
}

// Quickstart: log in to a SQL Server (the test server of tools/tdsserver will do), create
// a table, insert rows, select them and print them.
//
//   quickstart HOST PORT [USER PASSWORD]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <vector>

#include "sqlserver/Tds7Protocol.h"
#include "tds/TdsErrors.h"

namespace {

// A command context that sends its text as one SQL batch. The requests of the library's
// commands do more (parameters, RPC, prepared statements); a batch is all this needs.
class TQuickBatch : public TTDS7CommandContext {
 public:
  using TTDS7CommandContext::TTDS7CommandContext;

  void ExecuteBatch(bool) override {
    TTDSPacketWriter& w = Writer();
    w.Clear();
    w.Skip(TDSHeaderSize);
    if (Protocol7().TdsVersion() >= TDS7Version72) {
      // ALL_HEADERS: the transaction descriptor header alone.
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

  // Runs sql; prints the rows of its results, tab-separated, with a header line.
  void Run(const String& sql) {
    ResetResults();
    SetCommandText(sql);
    ExecuteBatch(false);
    BeginResponse();
    for (;;) {
      if (RowTokenCurrent()) {
        for (size_t i = 0; i < Columns().size(); ++i) std::cout << (i ? "\t" : "") << StringToUtf8(Columns()[i].Name);
        std::cout << "\n";
        std::vector<TTDSValue> values(Columns().size());
        while (FetchRow(values, false)) {
          for (size_t i = 0; i < values.size(); ++i) {
            const Variant v = Codec().ValueToVariant(Columns()[i], values[i]);
            std::cout << (i ? "\t" : "") << (v.IsNull() ? "NULL" : StringToUtf8(v.AsString()));
          }
          std::cout << "\n";
        }
      }
      if (LastPacket() && !Reader().HasData()) break;
      ProcessResponse();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::cerr << "usage: quickstart HOST PORT [USER PASSWORD]\n";
    return 2;
  }
  TTDSLoginInfo login;
  login.HostName = Utf8ToString(argv[1]);
  login.UserName = argc == 5 ? Utf8ToString(argv[3]) : u"test";
  login.Password = argc == 5 ? Utf8ToString(argv[4]) : u"Test-Passw0rd";
  login.AppName = u"kvor-quickstart";
  try {
    TTDS7Protocol protocol;
    protocol.CreateTransport(login.HostName, std::atoi(argv[2]), ivIPv4);
    protocol.SetConnectTimeout(10);
    protocol.SetReceiveTimeout(30);
    auto onErrors = [](const std::vector<TTDSMessageInfo>& errors, TObject*) {
      int highest = 0;
      std::unique_ptr<ETDSError> e = MessagesToTDSError(errors, highest);
      if (highest >= 11) throw ETDSError(*e);
    };
    protocol.Connect(
        login, false, [](int code, const String& message, TObject*) { throw ETDSError(code, message); }, onErrors,
        nullptr);
    std::cout << "connected, TDS version 0x" << std::hex << protocol.TdsVersion() << std::dec << "\n";
    TQuickBatch batch(&protocol);
    batch.Run(u"CREATE TABLE quickstart_people (id int PRIMARY KEY, name nvarchar(50), born date)");
    batch.Run(
        u"INSERT INTO quickstart_people VALUES (1, N'Ada Lovelace', '1815-12-10'), "
        u"(2, N'Alan Turing', '1912-06-23'), (3, N'Grace Hopper', '1906-12-09')");
    std::cout << batch.RowsAffected() << " rows inserted\n";
    batch.Run(u"SELECT id, name, born FROM quickstart_people ORDER BY id");
    batch.Run(u"DROP TABLE quickstart_people");
    protocol.Disconnect();
  } catch (const Exception& e) {
    std::cerr << "quickstart: " << StringToUtf8(e.Message()) << "\n";
    return 1;
  }
  return 0;
}

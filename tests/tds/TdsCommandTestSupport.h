// TDS commands and record sets against the test server (tools/tdsserver): a provider
// connection and connector over the TDS 7 login, and a small test-only context that
// sends SQL batches (through the TDS 7 request builder) and reads INTN result sets,
// messages, DONE and ENVCHANGE tokens. It stands in for the TDS 7 command context.
#pragma once

#include <cstring>
#include <set>

#include "TdsTestPeer.h"
#include "TdsTokenLoopContext.h"
#include "sqlserver/Tds7Protocol.h"
#include "sqlserver/Tds7Requests.h"
#include "tds/TdsClasses.h"

// Reads what the tests' statements answer: INTN and FLTN columns and rows, INFO and ERROR,
// ENVCHANGE (to the protocol), ORDER, RETURNSTATUS and the DONE tokens.
class TTestTds7Context : public TTestTokenLoopContext {
 public:
  using TTestTokenLoopContext::TTestTokenLoopContext;

  TTDS7Protocol& Protocol7() const { return *static_cast<TTDS7Protocol*>(Protocol()); }

  void ExecuteBatch(bool) override {
    TTDS7Requests requests(Writer());
    requests.TdsVersion = Protocol7().TdsVersion();
    requests.TransactionDescriptor = Protocol7().TransactionDescriptor();
    SendMessage(requests.ExecuteBatch(CommandText()), 0);
    ++Requests;
    BeginResponse();
  }
  void ExecuteProcByName(const String&) override { throw Exception(u"not used by these tests"); }
  void ExecutePreparedRpc(int, int32_t&) override { throw Exception(u"not used by these tests"); }

  void ProcessToken(bool& done) override {
    TTDSPacketReader& r = Reader();
    const uint8_t token = CurrentToken();
    switch (token) {
      case TDS_TOKEN_COLMETADATA:
        ReadColumns();
        return;
      case TDS_TOKEN_ROW:
      case TDS_TOKEN_NBCROW: return ReadRowToken(done);
      case TDS_TOKEN_INFO:
      case TDS_TOKEN_ERROR:
      case TDS_TOKEN_ENVCHANGE:
      case 0xA9: {  // ORDER
        const uint16_t length = r.ReadUInt16();
        r.SetTokenEnd(r.GetPosition() + length);
        if (token == TDS_TOKEN_ENVCHANGE)
          Protocol7().ProcessEnvChange(r);
        else if (token != 0xA9)
          ReadMessageToken();
        r.SkipToTokenEnd();
        return;
      }
      case TDS_TOKEN_RETURNSTATUS:
        returnStatus_ = r.ReadInt32();
        return;
      case TDS_TOKEN_DONE:
      case TDS_TOKEN_DONEPROC:
      case TDS_TOKEN_DONEINPROC: return ReadDoneToken(done);
      default:
        throw Exception(Format(u"Unknown Token %.2X", {int(token)}));
    }
  }

  // With MARS on, requests and attentions go out on an SMP session of the context's own,
  // taken on its first message and kept until it is bound again; the session is free
  // again when its response has arrived.
  void SetProtocol(TTDSProtocol* protocol) override {
    TTDSCommandContext::SetProtocol(protocol);
    slot_ = nullptr;
  }
  void WriteMessage(uint8_t type, uint8_t status, TTDSPacketWriter& writer) override {
    if (!Protocol()->GetMarsEnabled()) return TTDSCommandContext::WriteMessage(type, status, writer);
    if (!slot_) slot_ = &Protocol7().AcquireSmpSession();
    slot_->Free = false;
    Sessions.insert(slot_->SessionId);
    Protocol7().WriteMessage(type, status, writer, slot_->SessionId);
  }
  void ReadPacketHeader(int& length, bool& endOfMessage) override {
    if (!slot_) return TTDSCommandContext::ReadPacketHeader(length, endOfMessage);
    uint8_t type = 0;
    Protocol7().ReadPacketHeader(type, length, endOfMessage, slot_->SessionId);
  }
  void ReadPacketData(uint8_t* dest, int count, bool endOfMessage) override {
    if (!slot_) return TTDSCommandContext::ReadPacketData(dest, count, endOfMessage);
    Protocol7().ReadPacketData(dest, count, endOfMessage, slot_->SessionId);
    slot_->Free = endOfMessage;
  }

  int Requests = 0;
  int Acknowledgements = 0;
  std::set<int> Sessions;  // the SMP sessions the context has sent on

 private:
  TTDS7SmpSessionSlot* slot_ = nullptr;

  void CheckColumnType(const TTDSColumnInfo& c) override {
    if (c.TypeByte != TDS_INTNTYPE && c.TypeByte != TDS_FLTNTYPE)
      throw Exception(u"the test context reads INTN and FLTN columns only");
  }
  void DoneRead(uint8_t, uint16_t status, uint16_t, int64_t) override {
    if (status & TDS_DONE_ATTN) ++Acknowledgements;
  }
};

class TTestCommand : public TTDSCommand {
 public:
  TTestTds7Context& Ctx() { return static_cast<TTestTds7Context&>(Context()); }
  using TTDSCommand::Executor;
  // The connection the last request went out on.
  TKXConnection* RanOn = nullptr;

 protected:
  void ExecuteRequest() override {
    RanOn = GetConnection();
    Context().SetCommandText(SQL());
    Context().ExecuteBatch(DescribeOnly());
  }
  int GetPrepareProcId() override { return TTDS7Requests::SpPrepare; }
  int GetUnprepareProcId() override { return TTDS7Requests::SpUnprepare; }
  std::unique_ptr<TTDSCommandContext> GetContextClass() override {
    return std::make_unique<TTestTds7Context>(nullptr, std::make_unique<TTDS7PacketWriter>());
  }
};

// A record set of INTN columns (4-byte ones as 32-bit, 8-byte ones as 64-bit integers)
// and FLTN columns (as 8-byte floats, REAL included).
class TTestRecordSet : public TTDSRecordSet {
 public:
  TTestCommand& Cmd() { return static_cast<TTestCommand&>(*TdsCommand()); }
  std::unique_ptr<TSqlCommand> GetCommandClass() override { return std::make_unique<TTestCommand>(); }
  bool IsWideField(const TKXFieldDesc&) override { return false; }
  int Records() { return Data().RecordCount(); }
  int32_t IntAt(int record, int field = 0) {
    const TKXFieldDesc& f = *Data().Fields().Items(field);
    int32_t v;
    std::memcpy(&v, TKXRecordBuffer::FieldData(Data().Record(record), f), 4);
    return v;
  }
  double DoubleAt(int record, int field) {
    const TKXFieldDesc& f = *Data().Fields().Items(field);
    double v;
    std::memcpy(&v, TKXRecordBuffer::FieldData(Data().Record(record), f), 8);
    return v;
  }

 protected:
  void CreateColumnFieldDesc(std::unique_ptr<TKXFieldDesc>& field, int columnIndex) override {
    const TTDSColumnInfo& c = TdsCommand()->Context().Columns()[columnIndex];
    field->Name = c.Name;
    const bool real = c.TypeByte == TDS_FLTNTYPE || c.TypeByte == TDS_FLT4TYPE || c.TypeByte == TDS_FLT8TYPE;
    field->DataType = real ? dtFloat : c.Length == 8 ? dtInt64 : dtInt32;
    field->ColumnIndex = columnIndex;
  }
};

class TServerConnection;

class TServerConnector : public TTDSConnector {
 public:
  std::unique_ptr<TTDSProtocol> CreateProtocol() override { return std::make_unique<TTDS7Protocol>(); }
  TIPVersion GetIPVersion() override { return ivIPv4; }
  void InitConnectionSettings() override {}
  void SetDatabase(const String&) override {}
  bool MultipleConnectionsSupported() override;
  std::unique_ptr<TKXConnection> CreateConnection() override;

 protected:
  friend class TTDSConnector;
  using TTDSConnector::TTDSConnector;
};

// A provider connection to the test server.
class TServerConnection : public TKXConnection {
 public:
  TServerConnection(int port, bool multipleConnections, bool mars = false)
      : port_(port), multipleConnections_(multipleConnections), mars_(mars) {}
  ~TServerConnection() override { Disconnect(); }

  TKXConnector* GetConnector() const override { return connector_.get(); }
  void Connect(const String& = String()) override {
    connector_ = TTDSConnector::Create<TServerConnector>(this);
    TTDSLoginInfo& l = connector_->LoginInfo();
    l.UserName = u"test";
    l.Password = u"Test-Passw0rd";
    l.AppName = u"kvor-command-test";
    l.HostName = u"127.0.0.1";
    l.Port = port_;
    l.MarsEnabled = mars_;
    connector_->CreateTransport();
    connector_->Protocol().SetConnectTimeout(10);
    connector_->Protocol().SetReceiveTimeout(20);
    connector_->Connect();
    ++Connects;
  }
  void Disconnect() override {
    if (connector_) connector_->Disconnect();
  }
  void Assign(const TKXConnection& source) override {
    const auto& s = static_cast<const TServerConnection&>(source);
    port_ = s.port_;
    multipleConnections_ = s.multipleConnections_;
    mars_ = s.mars_;
  }
  bool MultipleConnections() const { return multipleConnections_; }
  TTDSProtocol& Protocol() const { return connector_->Protocol(); }

  int Connects = 0;

 private:
  int port_;
  bool multipleConnections_;
  bool mars_;
  std::unique_ptr<TServerConnector> connector_;
};

inline bool TServerConnector::MultipleConnectionsSupported() {
  return static_cast<TServerConnection*>(Connection())->MultipleConnections();
}
inline std::unique_ptr<TKXConnection> TServerConnector::CreateConnection() {
  return std::make_unique<TServerConnection>(0, false);
}

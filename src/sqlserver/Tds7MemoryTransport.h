// A TDS 7 connection served from memory: a recorded server response read through the
// protocol object with no socket, no receive thread and no login. The decode benchmark
// and the response fuzz target use it.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "sqlserver/Tds7Classes.h"
#include "sqlserver/Tds7Protocol.h"

// Serves the response bytes as the transport would, from the start again on Rewind and
// on every request written.
class TMemoryProtocol : public TTDS7Protocol {
 public:
  explicit TMemoryProtocol(std::vector<uint8_t> bytes, uint32_t tdsVersion = TDS7Version74,
                           int packetSize = 4096)
      : bytes_(std::move(bytes)) {
    SetTdsVersion(tdsVersion);
    SetPacketSize(packetSize);
    SetLoginComplete(true);
  }
  ~TMemoryProtocol() override { Shutdown(); }
  void Rewind() { pos_ = 0; }
  int ReadTransport(uint8_t* buffer, int offset, int count) override {
    const int n = int(std::min<size_t>(size_t(count), bytes_.size() - pos_));
    if (n > 0) std::memcpy(buffer + offset, bytes_.data() + pos_, size_t(n));
    pos_ += size_t(n);
    return n;
  }
  int WriteTransport(const uint8_t*, int, int count) override {
    Rewind();
    return count;
  }
  // Logged in already: only the callbacks are taken.
  void Connect(const TTDSLoginInfo&, bool, TTDSErrorEvent onError, TTDSErrorsEvent onErrors,
               TTDSInfoEvent onInfo) override {
    OnError = std::move(onError);
    OnErrors = std::move(onErrors);
    OnInfo = std::move(onInfo);
  }
  // The bytes read as the response to an (empty) LOGIN7 message.
  void ReadLogin() {
    SetLoginComplete(false);
    LoginContext().BeginMessage();
    LoginContext().Send(TDS_LOGIN7);
    ReadLoginResponse();
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

// The token loop with no requests of its own.
class TMemoryDecodeContext : public TTDS7CommandContext {
 public:
  using TTDS7CommandContext::TTDS7CommandContext;
  void ExecuteBatch(bool) override {}
  void ExecuteProcByName(const String&) override {}
  void ExecutePreparedRpc(int, int32_t&) override {}

  // Every row of the response into values; the rows read.
  int64_t ReadAll(std::vector<TTDSValue>& values) {
    ResetResults();
    SetLastPacket(false);  // as sending a request does
    BeginResponse();
    int64_t rows = 0;
    for (;;) {
      if (RowTokenCurrent()) {
        values.resize(Columns().size());
        while (FetchRow(values, false)) ++rows;
      }
      if (LastPacket() && !Reader().HasData()) return rows;
      ProcessResponse();
    }
  }
};

// A connector whose protocol object serves the response: logged in without a login,
// every request answered by the same bytes.
class TMemoryConnector : public TTDSConnector {
 public:
  std::unique_ptr<TTDSProtocol> CreateProtocol() override {
    return std::make_unique<TMemoryProtocol>(bytes_, tdsVersion_, packetSize_);
  }
  TIPVersion GetIPVersion() override { return ivIPv4; }
  void InitConnectionSettings() override {}
  void SetDatabase(const String&) override {}
  // Settings go to an unconnected socket; nothing is sent through it.
  void CreateTransport() override { Protocol().CreateTransport(u"127.0.0.1", 0, ivIPv4); }
  void Disconnect() override {}
  std::unique_ptr<TKXConnection> CreateConnection() override;

 protected:
  friend class TTDSConnector;
  TMemoryConnector(TKXConnection* owner, std::vector<uint8_t> bytes, uint32_t tdsVersion, int packetSize)
      : TTDSConnector(owner), bytes_(std::move(bytes)), tdsVersion_(tdsVersion), packetSize_(packetSize) {}

 private:
  std::vector<uint8_t> bytes_;
  uint32_t tdsVersion_;
  int packetSize_;
};

class TMemoryConnection : public TKXConnection {
 public:
  explicit TMemoryConnection(std::vector<uint8_t> bytes = {}, uint32_t tdsVersion = TDS7Version74,
                             int packetSize = 4096)
      : bytes_(std::move(bytes)), tdsVersion_(tdsVersion), packetSize_(packetSize) {}
  TKXConnector* GetConnector() const override { return connector_.get(); }
  void Connect(const String& = String()) override {
    connector_ = TTDSConnector::Create<TMemoryConnector>(this, bytes_, tdsVersion_, packetSize_);
    connector_->Connect();
    SetConnected(true);
  }
  void Disconnect() override { SetConnected(false); }
  void Assign(const TKXConnection&) override {}

 private:
  std::vector<uint8_t> bytes_;
  uint32_t tdsVersion_;
  int packetSize_;
  std::unique_ptr<TMemoryConnector> connector_;
};

inline std::unique_ptr<TKXConnection> TMemoryConnector::CreateConnection() {
  return std::make_unique<TMemoryConnection>();
}

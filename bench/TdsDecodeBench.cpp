// Decoding only: a recorded response (the fetch benchmark's, kept by `kvor_bench floor ...
// FILE`; KVOR_BENCH_RESPONSE names the file) read from memory, no socket and no receive
// thread: through the TDS 7 token loop into values (BM_DecodeRecordedResponse), and through
// a TTDS7RecordSet's column plan into records, block by block, each block dropped as
// `kvor_bench recordset-stream` does (BM_RecordSetFromRecordedResponse). tools/bench.sh
// runs them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "sqlserver/Tds7Classes.h"
#include "sqlserver/Tds7Protocol.h"

namespace {

// Serves the recorded bytes as the transport would, from the start again on Rewind.
class TMemoryProtocol : public TTDS7Protocol {
 public:
  explicit TMemoryProtocol(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
    SetTdsVersion(TDS7Version74);
    SetPacketSize(4096);
    SetLoginComplete(true);
  }
  ~TMemoryProtocol() override { Shutdown(); }
  void Rewind() { pos_ = 0; }
  int ReadTransport(uint8_t* buffer, int offset, int count) override {
    const int n = int(std::min<size_t>(size_t(count), bytes_.size() - pos_));
    std::memcpy(buffer + offset, bytes_.data() + pos_, size_t(n));
    pos_ += size_t(n);
    return n;
  }
  // A request written: its response is the recording, from the start.
  int WriteTransport(const uint8_t*, int, int count) override {
    Rewind();
    return count;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

// The token loop with no requests of its own.
class TDecodeContext : public TTDS7CommandContext {
 public:
  using TTDS7CommandContext::TTDS7CommandContext;
  void ExecuteBatch(bool) override {}
  void ExecuteProcByName(const String&) override {}
  void ExecutePreparedRpc(int, int32_t&) override {}

  // Every row of the response; the rows read.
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

// The recorded response; empty when KVOR_BENCH_RESPONSE names none.
std::vector<uint8_t> RecordedResponse() {
  const char* path = std::getenv("KVOR_BENCH_RESPONSE");
  std::ifstream in(path ? path : "", std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void CountRows(benchmark::State& state, int64_t rows) {
  state.SetItemsProcessed(rows);
  state.counters["ns/row"] =
      benchmark::Counter(double(rows), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DecodeRecordedResponse(benchmark::State& state) {
  std::vector<uint8_t> bytes = RecordedResponse();
  if (bytes.empty()) return state.SkipWithError("KVOR_BENCH_RESPONSE names no recorded response");
  TMemoryProtocol protocol{std::move(bytes)};
  TDecodeContext ctx(&protocol);
  ctx.SetNoBackgroundRead(true);
  std::vector<TTDSValue> values;
  int64_t rows = 0;
  for (auto _ : state) {
    protocol.Rewind();
    rows += ctx.ReadAll(values);
  }
  CountRows(state, rows);
}
BENCHMARK(BM_DecodeRecordedResponse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A connector whose protocol object serves the recording: logged in without a login, every
// request answered by the recorded response.
class TMemoryConnector : public TTDSConnector {
 public:
  std::unique_ptr<TTDSProtocol> CreateProtocol() override {
    return std::make_unique<TMemoryProtocol>(RecordedResponse());
  }
  TIPVersion GetIPVersion() override { return ivIPv4; }
  void InitConnectionSettings() override {}
  void SetDatabase(const String&) override {}
  // Settings go to an unconnected socket; nothing is sent through it.
  void CreateTransport() override { Protocol().CreateTransport(u"127.0.0.1", 0, ivIPv4); }
  void Connect() override { CreateTransport(); }
  void Disconnect() override {}
  std::unique_ptr<TKXConnection> CreateConnection() override;

 protected:
  friend class TTDSConnector;
  using TTDSConnector::TTDSConnector;
};

class TMemoryConnection : public TKXConnection {
 public:
  TKXConnector* GetConnector() const override { return connector_.get(); }
  void Connect(const String& = String()) override {
    connector_ = TTDSConnector::Create<TMemoryConnector>(this);
    connector_->Connect();
    SetConnected(true);
  }
  void Disconnect() override { SetConnected(false); }
  void Assign(const TKXConnection&) override {}

 private:
  std::unique_ptr<TMemoryConnector> connector_;
};

std::unique_ptr<TKXConnection> TMemoryConnector::CreateConnection() { return std::make_unique<TMemoryConnection>(); }

void BM_RecordSetFromRecordedResponse(benchmark::State& state) {
  if (RecordedResponse().empty()) return state.SkipWithError("KVOR_BENCH_RESPONSE names no recorded response");
  TMemoryConnection connection;
  connection.Connect();
  int64_t rows = 0;
  for (auto _ : state) {
    TTDS7RecordSet rs;
    rs.CreateCommand();
    rs.GetCommand()->SetConnection(&connection);
    rs.GetCommand()->SetSQL(u"SELECT * FROM bench_rows");
    rs.SetFetchAllSwitch(false);
    rs.Open();
    do {
      rows += rs.Data().RecordCount();
      rs.Data().ClearItems();
    } while (rs.Fetch());
    rs.Close();
  }
  CountRows(state, rows);
}
BENCHMARK(BM_RecordSetFromRecordedResponse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// Decoding only: a recorded response (the fetch benchmark's, kept by `kvor_bench floor ...
// FILE`; KVOR_BENCH_RESPONSE names the file) read from memory through the TDS 7 token loop,
// every row's values decoded, no socket and no receive thread. tools/bench.sh runs it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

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
  int WriteTransport(const uint8_t*, int, int count) override { return count; }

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

void BM_DecodeRecordedResponse(benchmark::State& state) {
  const char* path = std::getenv("KVOR_BENCH_RESPONSE");
  std::ifstream in(path ? path : "", std::ios::binary);
  if (!in) return state.SkipWithError("KVOR_BENCH_RESPONSE names no recorded response");
  TMemoryProtocol protocol{std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {})};
  TDecodeContext ctx(&protocol);
  ctx.SetNoBackgroundRead(true);
  std::vector<TTDSValue> values;
  int64_t rows = 0;
  for (auto _ : state) {
    protocol.Rewind();
    rows += ctx.ReadAll(values);
  }
  state.SetItemsProcessed(rows);
  state.counters["ns/row"] =
      benchmark::Counter(double(rows), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeRecordedResponse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

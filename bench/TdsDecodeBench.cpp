// Decoding only: a recorded response (the fetch benchmark's, kept by `kvor_bench floor ...
// FILE`; KVOR_BENCH_RESPONSE names the file) read from memory, no socket and no receive
// thread: through the TDS 7 token loop into values (BM_DecodeRecordedResponse), and through
// a TTDS7RecordSet's column plan into records, block by block, each block dropped as
// `kvor_bench recordset-stream` does (BM_RecordSetFromRecordedResponse). tools/bench.sh
// runs them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "sqlserver/Tds7MemoryTransport.h"

namespace {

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
  TMemoryDecodeContext ctx(&protocol);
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

void BM_RecordSetFromRecordedResponse(benchmark::State& state) {
  if (RecordedResponse().empty()) return state.SkipWithError("KVOR_BENCH_RESPONSE names no recorded response");
  TMemoryConnection connection(RecordedResponse());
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

// Fuzz target for what a server sends. The first three bytes choose how the rest is read:
//   byte 0, bits 0-1: the reader: 0 the TDS 7 token loop into values, 1 a TTDS7RecordSet
//     opened and fetched block by block (FetchAll off), each record's values read back,
//     2 the response to LOGIN7, 3 a PRELOGIN reply;
//   byte 0, bit 2: the rest is a packet stream as sent (headers included); else it is the
//     payload of one message, cut into packets of the packet size by the harness;
//   byte 1: the packet size; byte 2: the TDS version.
// Any exception is a clear refusal; a crash, a sanitizer report, a hang or a huge
// allocation is a finding.
//
// Built with -DKVOR_LIBFUZZER=ON under clang it is a libFuzzer target; otherwise it is a
// driver that replays the files of the directories given (KVOR_FUZZ_VERBOSE=1: says why an
// input was refused).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "sqlserver/Tds7MemoryTransport.h"

namespace {

constexpr int kPacketSizes[] = {512, 513, 600, 1000, 4096, 8000, 16384, 32767};
constexpr uint32_t kVersions[] = {TDS7Version74, TDS7Version73B, TDS7Version73A,
                                  TDS7Version72, TDS7Version71,  TDS7Version70};

// The payload as one message of tabular-result packets.
std::vector<uint8_t> Packetize(const uint8_t* data, size_t size, int packetSize) {
  const size_t chunk = size_t(packetSize) - 8;
  std::vector<uint8_t> out;
  size_t pos = 0;
  do {
    const size_t n = std::min(chunk, size - pos);
    const bool last = pos + n == size;
    const size_t total = n + 8;
    const uint8_t header[8] = {0x04, uint8_t(last ? 1 : 0), uint8_t(total >> 8), uint8_t(total), 0, 0, 1, 0};
    out.insert(out.end(), header, header + 8);
    out.insert(out.end(), data + pos, data + pos + n);
    pos += n;
  } while (pos < size);
  return out;
}

void Listen(TTDSProtocol& protocol) {
  protocol.OnError = [](int code, const String& message, TObject*) {
    throw Exception(message + u" (" + IntToStr(code) + u")");
  };
  protocol.OnErrors = [](const std::vector<TTDSMessageInfo>&, TObject*) { throw Exception(u"server errors"); };
  protocol.OnInfo = [](const TTDSMessageInfo&, TObject*) {};
}

void ReadTokens(std::vector<uint8_t> bytes, uint32_t version, int packetSize) {
  TMemoryProtocol protocol(std::move(bytes), version, packetSize);
  Listen(protocol);
  TMemoryDecodeContext ctx(&protocol);
  ctx.SetNoBackgroundRead(true);
  std::vector<TTDSValue> values;
  ctx.ReadAll(values);
}

void ReadRecordSet(std::vector<uint8_t> bytes, uint32_t version, int packetSize) {
  TMemoryConnection connection(std::move(bytes), version, packetSize);
  connection.Connect();
  TTDS7RecordSet rs;
  rs.CreateCommand();
  rs.GetCommand()->SetConnection(&connection);
  rs.GetCommand()->SetSQL(u"SELECT * FROM t");
  rs.SetFetchAllSwitch(false);
  rs.Open();
  do {
    // Every value of the block read back, as a dataset would, then the block dropped.
    TKXRecordBuffer& data = rs.Data();
    for (int r = 0; r < data.RecordCount(); ++r)
      for (int f = 0; f < data.Fields().Count(); ++f) data.GetFieldValue(data.Record(r), *data.Fields().Items(f));
    data.ClearItems();
  } while (rs.Fetch());
  rs.Close();
}

void ReadLogin(std::vector<uint8_t> bytes, uint32_t version, int packetSize) {
  TMemoryProtocol protocol(std::move(bytes), version, packetSize);
  Listen(protocol);
  protocol.ReadLogin();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int mode = data[0] & 3;
  const bool raw = (data[0] & 4) != 0;
  const int packetSize = kPacketSizes[data[1] % std::size(kPacketSizes)];
  const uint32_t version = kVersions[data[2] % std::size(kVersions)];
  data += 3;
  size -= 3;
  try {
    if (mode == 3) {
      Tds7ReadPreloginReply(data, size);
      return 0;
    }
    std::vector<uint8_t> bytes = raw ? std::vector<uint8_t>(data, data + size) : Packetize(data, size, packetSize);
    if (mode == 0) ReadTokens(std::move(bytes), version, packetSize);
    if (mode == 1) ReadRecordSet(std::move(bytes), version, packetSize);
    if (mode == 2) ReadLogin(std::move(bytes), version, packetSize);
  } catch (const std::exception& e) {
    if (std::getenv("KVOR_FUZZ_VERBOSE")) std::printf("refused: %s\n", e.what());
  }
  return 0;
}

#ifndef KVOR_LIBFUZZER
namespace {
void Replay(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
}  // namespace

// Replays the files given and those under the directories given.
int main(int argc, char** argv) {
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::filesystem::is_regular_file(argv[i])) {
      Replay(argv[i]);
      ++count;
      continue;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i])) {
      if (!entry.is_regular_file()) continue;
      Replay(entry.path());
      ++count;
    }
  }
  std::printf("replayed %d inputs\n", count);
  return count > 0 ? 0 : 1;
}
#endif

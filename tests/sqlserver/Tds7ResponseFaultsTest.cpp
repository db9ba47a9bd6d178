// Responses the fuzz target found faults with, as named cases: a record set read from
// memory (no server) meets a broken response and must refuse it cleanly.
#include <gtest/gtest.h>

#include "sqlserver/Tds7MemoryTransport.h"

namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(uint8_t(v));
  return out;
}

// One tabular-result message of a single packet.
std::vector<uint8_t> Message(const std::vector<uint8_t>& payload) {
  const size_t total = payload.size() + 8;
  std::vector<uint8_t> out = Bytes({0x04, 0x01, int(total >> 8), int(total & 0xFF), 0, 0, 1, 0});
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void OpenRecordSet(std::vector<uint8_t> response) {
  TMemoryConnection connection(std::move(response));
  connection.Connect();
  TTDS7RecordSet rs;
  rs.CreateCommand();
  rs.GetCommand()->SetConnection(&connection);
  rs.GetCommand()->SetSQL(u"SELECT b, i FROM t");
  rs.SetFetchAllSwitch(false);
  EXPECT_THROW(rs.Open(), std::exception);
  EXPECT_EQ(rs.Data().RecordCount(), 0);
}

// A row cut off after its varbinary(max) value: the blob the unfinished record took is
// released with the refused row (the sanitizer build reports it as leaked otherwise).
TEST(TTDS7ResponseFaults, RowCutOffAfterBlobReleasesIt) {
  const std::vector<uint8_t> tokens = Bytes({
      0x81, 0x02, 0x00,                                      // COLMETADATA, 2 columns
      0, 0, 0, 0, 0x01, 0x00, 0xA5, 0xFF, 0xFF, 0x01, 'b', 0,  // b varbinary(max)
      0, 0, 0, 0, 0x01, 0x00, 0x26, 0x04, 0x01, 'i', 0,        // i int
      0xD1,                                                  // ROW
      2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0xCA, 0xFE, 0, 0, 0, 0,  // b: 2 bytes in one chunk
      0x04, 0x01,                                            // i: 4 bytes announced, 1 sent
  });
  OpenRecordSet(Message(tokens));
}

}  // namespace

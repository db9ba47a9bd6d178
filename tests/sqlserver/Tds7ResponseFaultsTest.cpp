// Responses the fuzz target found faults with, as named cases: a record set read from
// memory (no server) meets a broken response and must refuse it cleanly.
#include <gtest/gtest.h>

#include "sqlserver/Tds7MemoryTransport.h"
#include "tds/TdsErrors.h"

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

// Responses that end early or carry a token out of place: each is a protocol error of
// its own class (never an assertion, never a short result taken for whole), and the
// connection it came on is broken.
TEST(TTDS7ResponseFaults, CutOrMisplacedTokensBreakTheConnection) {
  const std::vector<uint8_t> meta = Bytes({0x81, 0x01, 0x00, 0, 0, 0, 0, 0x01, 0x00, 0x38, 0x01, 'i', 0});  // i int
  const std::vector<uint8_t> row = Bytes({0xD1, 7, 0, 0, 0});
  const std::vector<uint8_t> doneMore = Bytes({0xFD, 0x11, 0, 0xC1, 0, 1, 0, 0, 0, 0, 0, 0, 0});
  const std::vector<uint8_t> done = Bytes({0xFD, 0x10, 0, 0xC1, 0, 1, 0, 0, 0, 0, 0, 0, 0});
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Tokens;
    const char16_t* Text;
  };
  const TCase cases[] = {
      {"rows without their DONE", join({meta, row, row}), u"Unexpected end of TDS response"},
      {"a DONE that promises more", join({meta, row, doneMore}), u"Unexpected end of TDS response"},
      {"a value cut off", join({meta, row, Bytes({0xD1, 7, 0})}), u"Unexpected end of TDS response"},
      {"COLINFO where DONE was due", join({meta, row, Bytes({0xA5, 0x03, 0x00, 5, 1, 0})}), u"COLINFO"},
      {"COLINFO longer than its length", join({meta, row, Bytes({0xA5, 0x01, 0x00, 1, 1, 0x20, 1, 'a', 0}), done}),
       u"longer than its length"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TMemoryConnection connection(Message(k.Tokens));
    connection.Connect();
    TTDS7RecordSet rs;
    rs.CreateCommand();
    rs.GetCommand()->SetConnection(&connection);
    rs.GetCommand()->SetSQL(u"SELECT i FROM t");
    String error;
    try {
      rs.Open();
      rs.FetchAll();
    } catch (const ETDSProtocolError& e) {
      error = e.Message();
    }
    EXPECT_NE(error.find(k.Text), String::npos) << StringToUtf8(error);
    EXPECT_TRUE(static_cast<TTDSConnector*>(connection.GetConnector())->Protocol().Broken());
    EXPECT_NO_THROW(rs.Close());
  }
}

}  // namespace

// Integer, float and bit columns of the fixed-length types (NOT NULL columns: no length
// prefix) and of their nullable forms, read from memory into a record set's records, with
// the response cut into two packets at every byte so that each value and each row token
// also lies across a packet boundary. The wire bytes are written out by hand, little-endian.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "sqlserver/Tds7MemoryTransport.h"

namespace {

using TBytes8 = std::vector<uint8_t>;

void Append(TBytes8& out, std::initializer_list<int> values) {
  for (int v : values) out.push_back(uint8_t(v));
}

template <class T>
void AppendLE(TBytes8& out, T value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof value);
  for (size_t i = 0; i < sizeof value; ++i) out.push_back(uint8_t(bits >> (8 * i)));
}

// The payload cut at `at` into two tabular-result packets (the whole of it in one when
// at is 0).
TBytes8 Packets(const TBytes8& payload, size_t at) {
  TBytes8 out;
  auto packet = [&](size_t from, size_t to, bool last) {
    const size_t total = to - from + 8;
    Append(out, {0x04, last ? 1 : 0, int(total >> 8), int(total & 0xFF), 0, 0, 1, 0});
    out.insert(out.end(), payload.begin() + long(from), payload.begin() + long(to));
  };
  if (at == 0) {
    packet(0, payload.size(), true);
  } else {
    packet(0, at, false);
    packet(at, payload.size(), true);
  }
  return out;
}

struct TRow {
  uint8_t Tiny;
  int16_t Small;
  int32_t Int;
  int64_t Big;
  double Float;
  bool Bit;
};

// Twelve columns: the six fixed-length types, then their nullable forms.
TBytes8 Response(const TRow (&rows)[2]) {
  TBytes8 p;
  Append(p, {0x81, 12, 0});
  const char names[] = "tsibfxTSIBFX";
  const int fixedTypes[] = {0x30, 0x34, 0x38, 0x7F, 0x3E, 0x32};
  const int nullable[][2] = {{0x26, 1}, {0x26, 2}, {0x26, 4}, {0x26, 8}, {0x6D, 8}, {0x68, 1}};
  for (int c = 0; c < 12; ++c) {
    Append(p, {0, 0, 0, 0, c < 6 ? 0x00 : 0x01, 0x00});  // user type; flags: nullable or not
    if (c < 6)
      Append(p, {fixedTypes[c]});
    else
      Append(p, {nullable[c - 6][0], nullable[c - 6][1]});
    Append(p, {1, names[c], 0});
  }
  for (int r = 0; r < 2; ++r) {
    const TRow& row = rows[r];
    p.push_back(0xD1);
    auto values = [&](bool prefixed) {
      auto put = [&](auto v) {
        if (prefixed) p.push_back(uint8_t(sizeof v));
        AppendLE(p, v);
      };
      put(row.Tiny);
      put(row.Small);
      put(row.Int);
      put(row.Big);
      put(row.Float);
      put(uint8_t(row.Bit));
    };
    values(false);
    if (r == 0)
      values(true);
    else
      for (int c = 0; c < 6; ++c) p.push_back(0);  // the nullable columns NULL
  }
  Append(p, {0xFD, 0x10, 0, 0xC1, 0, 2, 0, 0, 0, 0, 0, 0, 0});
  return p;
}

TEST(TTDS7FixedColumns, FixedAndNullableFormsAtEveryPacketCut) {
  const TRow rows[2] = {
      {255, std::numeric_limits<int16_t>::min(), std::numeric_limits<int32_t>::min(),
       std::numeric_limits<int64_t>::max(), -1.5, true},
      {0, 1, std::numeric_limits<int32_t>::max(), std::numeric_limits<int64_t>::min(), 1e300, false},
  };
  const TBytes8 payload = Response(rows);
  for (size_t at = 0; at < payload.size(); ++at) {
    SCOPED_TRACE("cut at byte " + std::to_string(at));
    TMemoryConnection connection(Packets(payload, at));
    connection.Connect();
    TTDS7RecordSet rs;
    rs.CreateCommand();
    rs.GetCommand()->SetConnection(&connection);
    rs.GetCommand()->SetSQL(u"SELECT * FROM t");
    rs.Open();
    rs.FetchAll();
    auto& data = rs.Data();
    ASSERT_EQ(data.RecordCount(), 2);
    ASSERT_EQ(data.Fields().Count(), 12);
    for (int r = 0; r < 2; ++r) {
      const uint8_t* rec = data.Record(r);
      const TRow& row = rows[r];
      for (int half = 0; half < 2; ++half) {
        auto value = [&](int c) { return data.GetFieldValue(rec, *data.Fields().Items(6 * half + c)); };
        if (r == 1 && half == 1) {
          for (int c = 0; c < 6; ++c) EXPECT_TRUE(value(c).IsNull()) << c;
          continue;
        }
        EXPECT_EQ(value(0).AsInt64(), row.Tiny);
        EXPECT_EQ(value(1).AsInt64(), row.Small);
        EXPECT_EQ(value(2).AsInt64(), row.Int);
        EXPECT_EQ(value(3).AsInt64(), row.Big);
        EXPECT_EQ(value(4).AsDouble(), row.Float);
        EXPECT_EQ(value(5).AsBoolean(), row.Bit);
      }
    }
    rs.Close();
  }
}

}  // namespace

// Rows for table-valued parameters as the application adds them, and the TVP value of
// a request next to the one tedious sent for the same rows.
#pragma once

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../tds/TdsTestServer.h"
#include "base/KXRecordBuffer.h"

// Writes a field of fixed size as the record buffer lays it out (unaligned: memcpy);
// text goes through PutText/PutWideText, which keep its length.
inline void PutField(TKXRecordBuffer& d, uint8_t* rec, int field, const void* data, size_t size) {
  const TKXFieldDesc& f = *d.Fields().Items(field);
  std::memcpy(TKXRecordBuffer::FieldData(rec, f), data, size);
  TKXRecordBuffer::SetNull(rec, f, false);
}

// Rows of an int field and a national string field (nullptr: null).
inline void AddTvpRows(TKXRecordBuffer& d, const std::vector<std::pair<int32_t, const char16_t*>>& rows) {
  for (const auto& [v, s] : rows) {
    std::unique_ptr<uint8_t[]> rec = d.AllocRecord();
    PutField(d, rec.get(), 0, &v, 4);
    if (s) {
      const TKXFieldDesc& f = *d.Fields().Items(1);
      TKXRecordBuffer::PutWideText(d.StringHeap(), rec.get(), f, s);
      TKXRecordBuffer::SetNull(rec.get(), f, false);
    }
    d.SetToEnd();
    d.InsertItem(rec.get());
    d.FreeComplexFields(rec.get());
  }
}

// The TVP value (from its type byte to the end of the request, where it is the last
// parameter) of the request in the tedious recording named name; empty without one.
inline std::string TediousTvp(const std::string& name) {
  std::ifstream in(KVOR_TEDIOUS_REQUESTS);
  std::string n, hex;
  int type;
  while (in >> n >> type >> hex)
    if (n == name) return hex;
  return {};
}
// From the TVP's type byte and empty database name on, for a type in schema dbo.
inline std::string TvpPart(const std::string& hex) {
  const size_t at = hex.rfind("f30003640062006f00");
  return at == std::string::npos ? std::string() : hex.substr(at);
}

// What we send for dbo.KvList (v int, s nvarchar(10)) with the rows {1, "one"}, {2, null}:
// column 1: user type, flags, INTN 4, no name; column 2: NVARCHAR(10) with collation, no
// name; no order columns; two rows; the end token.
inline const std::string kKvListTvp = "f30003640062006f00064b0076004c006900730074000200"
                                      "00000000" "0580" "260400"
                                      "00000000" "0580" "e71400" "0904000168" "00"
                                      "00" "010401000000" "06006f006e006500" "010402000000" "ffff" "00";

// tedious sends the same but with column flags 0000 and the collation as five zero bytes
// (ours, on purpose, are the nullable flags and LCID 1033 with sort id 0x68); SQL Server
// takes both.
inline std::string AsTediousSendsIt(std::string ours) {
  for (size_t at = ours.find("0580"); at != std::string::npos; at = ours.find("0580", at)) ours.replace(at, 4, "0000");
  if (const size_t at = ours.find("0904000168"); at != std::string::npos) ours.replace(at, 10, "0000000000");
  return ours;
}

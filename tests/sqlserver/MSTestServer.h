// The test server with what its clients sent (its --record directory) cut into messages.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <string>
#include <vector>

#include "Tds7ServerTestUtil.h"

// The directory the server records into, made before the server starts.
struct TRecordDir {
  TRecordDir() {
    char dirTemplate[] = "/tmp/kvor-record-XXXXXX";
    Path = mkdtemp(dirTemplate);
  }
  ~TRecordDir() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
  std::string Path;
};

class TMSTestServer : private TRecordDir, public TTestServer {
 public:
  explicit TMSTestServer(const std::string& config = "{}") : TTestServer(config, "", "--record " + Path) {}

  struct TMessage {
    uint8_t Type;
    std::vector<uint8_t> Payload;
  };
  // The messages every connection so far sent, connection by connection (in the order
  // of their record files' names, which carry the SPID).
  std::vector<TMessage> Received() const {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Path, ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<TMessage> out;
    for (const std::string& f : files) {
      std::ifstream in(f, std::ios::binary);
      const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      bool open = false;
      for (size_t pos = 0; pos + 8 <= data.size();) {
        const size_t length = size_t(data[pos + 2]) << 8 | data[pos + 3];
        if (length < 8 || pos + length > data.size()) break;
        if (!open) out.push_back(TMessage{data[pos], {}});
        out.back().Payload.insert(out.back().Payload.end(), data.begin() + pos + 8, data.begin() + pos + length);
        open = (data[pos + 1] & 1) == 0;
        pos += length;
      }
    }
    return out;
  }
  // The texts of the SQL batches received (ALL_HEADERS, where sent, passed over).
  std::vector<String> Batches() const {
    std::vector<String> out;
    for (const TMessage& m : Received()) {
      if (m.Type != 1 || m.Payload.size() < 4) continue;
      uint32_t headers = m.Payload[0] | m.Payload[1] << 8 | m.Payload[2] << 16 | uint32_t(m.Payload[3]) << 24;
      if (headers > m.Payload.size()) headers = 0;  // TDS 7.0 and 7.1 send no ALL_HEADERS
      String text;
      for (size_t i = headers; i + 1 < m.Payload.size(); i += 2) text += char16_t(m.Payload[i] | m.Payload[i + 1] << 8);
      out.push_back(text);
    }
    return out;
  }
  // The INSERT statements the server received in RPC requests (sp_executesql's
  // statement, read as UTF-16 from "INSERT INTO" to the first character that is not
  // printable text), each with the number of its row value groups.
  std::vector<std::pair<String, int>> Inserts() const {
    static const std::string head = [] {
      std::string h;
      for (char ch : std::string("INSERT INTO")) h += ch, h += '\0';
      return h;
    }();
    std::vector<std::pair<String, int>> out;
    for (const auto& m : Received()) {
      if (m.Type != 3) continue;
      const std::string bytes(m.Payload.begin(), m.Payload.end());
      const size_t at = bytes.find(head);
      if (at == std::string::npos) continue;
      String text;
      for (size_t i = at; i + 1 < bytes.size(); i += 2) {
        const char16_t ch = char16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8);
        if (ch < 0x20 || ch > 0x7e) break;
        text += ch;
      }
      int groups = 1;
      for (size_t p = text.find(u"),("); p != String::npos; p = text.find(u"),(", p + 1)) ++groups;
      out.emplace_back(text, groups);
    }
    return out;
  }
  int Count(uint8_t type) const {
    int n = 0;
    for (const TMessage& m : Received()) n += m.Type == type;
    return n;
  }
};

// The test server with what its clients sent (its --record directory) cut into messages.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

// A self-signed certificate for localhost (cert.pem) and its key (key.pem) in a directory of
// their own, made once per test process and removed at its end.
struct TLocalhostCertificate : TRecordDir {
  TLocalhostCertificate() {
    RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + Path + "/key.pem -out " + Path +
               "/cert.pem -days 2 -subj /CN=localhost 2>&1");
  }
};
inline const std::string& LocalhostCertificateDir() {
  static const TLocalhostCertificate certificate;
  return certificate.Path;
}

class TMSTestServer : private TRecordDir, public TTestServer {
 public:
  explicit TMSTestServer(const std::string& config = "{}") : TTestServer(config, "", "--record " + Path) {}

  struct TMessage {
    uint8_t Type;
    std::vector<uint8_t> Payload;
  };
  // The messages every connection so far sent, connection by connection (in the order
  // of their record files' names, which carry the SPID); under MARS, session by session
  // (the SMP DATA payloads of each session put together).
  std::vector<TMessage> Received() const {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Path, ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<TMessage> out;
    for (const std::string& f : files) {
      std::ifstream in(f, std::ios::binary);
      const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (const std::vector<uint8_t>& stream : TdsStreams(data)) {
        bool open = false;
        for (size_t pos = 0; pos + 8 <= stream.size();) {
          const size_t length = size_t(stream[pos + 2]) << 8 | stream[pos + 3];
          if (length < 8 || pos + length > stream.size()) break;
          if (!open) out.push_back(TMessage{stream[pos], {}});
          out.back().Payload.insert(out.back().Payload.end(), stream.begin() + pos + 8, stream.begin() + pos + length);
          open = (stream[pos + 1] & 1) == 0;
          pos += length;
        }
      }
    }
    return out;
  }
  // A connection's bytes as TDS streams: what came before MARS first, then each SMP
  // session's DATA payloads in session order.
  static std::vector<std::vector<uint8_t>> TdsStreams(const std::vector<uint8_t>& data) {
    constexpr uint8_t smid = 0x53, dataFlag = 0x08;
    constexpr size_t smpHeader = 16, tdsHeader = 8;
    std::vector<std::vector<uint8_t>> streams(1);
    std::map<int, size_t> sessions;
    for (size_t pos = 0; pos + tdsHeader <= data.size();) {
      size_t length = size_t(data[pos + 2]) << 8 | data[pos + 3];
      if (data[pos] == smid) {
        if (pos + smpHeader > data.size()) break;
        length = data[pos + 4] | data[pos + 5] << 8 | data[pos + 6] << 16 | size_t(data[pos + 7]) << 24;
        if (length < smpHeader || pos + length > data.size()) break;
        if (data[pos + 1] == dataFlag) {
          const int sid = data[pos + 2] | data[pos + 3] << 8;
          auto [at, added] = sessions.emplace(sid, streams.size());
          if (added) streams.emplace_back();
          streams[at->second].insert(streams[at->second].end(), data.begin() + pos + smpHeader,
                                     data.begin() + pos + length);
        }
      } else {
        if (length < tdsHeader || pos + length > data.size()) break;
        streams[0].insert(streams[0].end(), data.begin() + pos, data.begin() + pos + length);
      }
      pos += length;
    }
    return streams;
  }
  // The RPC requests received that call a procedure by its id (7 sp_cursorfetch, 1
  // sp_cursor, 15 sp_unprepare ...), ALL_HEADERS passed over where sent.
  int ProcCalls(uint16_t procId) const {
    int n = 0;
    for (const TMessage& m : Received()) {
      if (m.Type != 3 || m.Payload.size() < 8) continue;
      const auto& p = m.Payload;
      uint32_t at = p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
      if (at + 4 > p.size()) at = 0;  // no ALL_HEADERS
      n += p[at] == 0xFF && p[at + 1] == 0xFF && (p[at + 2] | p[at + 3] << 8) == procId;
    }
    return n;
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
  // The SMP sessions clients opened (SYN) and closed (FIN) on the wire, and the most
  // that were open at one time on one connection.
  struct TSmpSessions {
    int Opened = 0, Closed = 0, Peak = 0;
  };
  TSmpSessions SmpSessions() const {
    constexpr uint8_t smid = 0x53, syn = 0x01, fin = 0x04;
    constexpr size_t smpHeader = 16, tdsHeader = 8;
    TSmpSessions out;
    for (const auto& e : std::filesystem::directory_iterator(Path)) {
      std::ifstream in(e.path(), std::ios::binary);
      const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      int open = 0;
      for (size_t pos = 0; pos + tdsHeader <= data.size();) {
        size_t length = size_t(data[pos + 2]) << 8 | data[pos + 3];  // before MARS: TDS packets
        if (data[pos] == smid) {
          if (pos + smpHeader > data.size()) break;
          length = data[pos + 4] | data[pos + 5] << 8 | data[pos + 6] << 16 | size_t(data[pos + 7]) << 24;
          if (length < smpHeader) break;
          if (data[pos + 1] == syn) ++out.Opened, ++open;
          if (data[pos + 1] == fin) ++out.Closed, --open;
          out.Peak = std::max(out.Peak, open);
        }
        if (length < tdsHeader) break;
        pos += length;
      }
    }
    return out;
  }
  // The bytes every client so far sent (TLS removed).
  uintmax_t ReceivedBytes() const {
    uintmax_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(Path)) n += e.file_size();
    return n;
  }
  int Count(uint8_t type) const {
    int n = 0;
    for (const TMessage& m : Received()) n += m.Type == type;
    return n;
  }
};

// A scripts entry of the server's configuration: sql answers one int column "i" holding
// 0 .. rows - 1 and its DONE, of which the server sends what fills whole packets, then
// nothing for stallSeconds unless an ATTENTION comes (the rest and DONE+ATTN then follow).
inline std::string StalledRowsScript(const std::string& sql, int rows, int stallSeconds) {
  std::string values;
  for (int i = 0; i < rows; ++i) values += (i ? ",[" : "[") + std::to_string(i) + "]";
  return R"({"sql": ")" + sql + R"(", "fault": {"stall": )" + std::to_string(stallSeconds) +
         R"(}, "tokens": [{"result": {"columns": [{"name": "i", "type": "int"}], "rows": [)" + values +
         R"(]}}, {"done": {"status": 16, "curcmd": 193, "count": )" + std::to_string(rows) + "}}]}";
}

// What the test server received, as tshark's TDS dissector decodes it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "MSTestServer.h"

namespace tdswire {

// A received message as hex TDS packets of at most 4096 bytes, the last marked.
inline std::string Packets(const TMSTestServer::TMessage& m) {
  std::string s;
  const size_t room = 4096 - 8;
  uint8_t id = 1;
  for (size_t pos = 0; pos == 0 || pos < m.Payload.size(); pos += room) {
    const size_t n = std::min(room, m.Payload.size() - pos);
    const bool last = pos + n >= m.Payload.size();
    std::vector<uint8_t> b = {m.Type, uint8_t(last ? 1 : 0), uint8_t((n + 8) >> 8), uint8_t(n + 8), 0, 0, id++, 0};
    b.insert(b.end(), m.Payload.begin() + long(pos), m.Payload.begin() + long(pos + n));
    s += Hex(b);
  }
  return s;
}

// One line a message of what tshark decodes of the messages.
inline std::vector<std::string> Decode(const std::vector<TMSTestServer::TMessage>& messages, const std::string& fields) {
  const std::string in = "/tmp/kvor_wire_" + std::to_string(getpid()) + ".hex";
  {
    std::ofstream f(in);
    for (const auto& m : messages) f << Packets(m) << "\n";
  }
  const std::string out = Shell("python3 " KVOR_SOURCE_DIR "/tests/sqlserver/tds_pcap.py " + fields + " < " + in);
  std::remove(in.c_str());
  std::vector<std::string> lines;
  // tshark answers one line a segment; a message's fields come on its last one.
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    if (out[start] != '\n' && out[start] != ';') lines.push_back(out.substr(start, end - start));
  return lines;
}

}  // namespace tdswire

// tools/tdsserver on a free loopback port for the life of the object, with a JSON
// configuration, and what its clients sent (its --record directory) cut into messages.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "rtl/RtlString.h"

class TMSTestServer {
 public:
  explicit TMSTestServer(const std::string& config = "{}") {
    char dirTemplate[] = "/tmp/kvor-provider-XXXXXX";
    dir_ = mkdtemp(dirTemplate);
    std::ofstream(dir_ + "/config.json") << config;
    const std::string cmd = std::string("python3 ") + KVOR_SOURCE_DIR +
                            "/tools/tdsserver/tdsserver.py --host 127.0.0.1 --port 0 --config " + dir_ +
                            "/config.json --ready-file " + dir_ + "/port --pid-file " + dir_ + "/pid --record " +
                            dir_ + "/record >" + dir_ + "/log 2>&1 &";
    if (system(cmd.c_str()) != 0) return;
    for (int i = 0; i < 600 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream(dir_ + "/port") >> port_;
    }
    std::ifstream(dir_ + "/pid") >> pid_;
  }
  ~TMSTestServer() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int Port() const { return port_; }

  struct TMessage {
    uint8_t Type;
    std::vector<uint8_t> Payload;
  };
  // The messages every connection so far sent, connection by connection (in the order
  // of their record files' names, which carry the SPID).
  std::vector<TMessage> Received() const {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/record", ec)) files.push_back(e.path());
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
  // The texts of the SQL batches received (ALL_HEADERS passed over).
  std::vector<String> Batches() const {
    std::vector<String> out;
    for (const TMessage& m : Received()) {
      if (m.Type != 1 || m.Payload.size() < 4) continue;
      const uint32_t headers = m.Payload[0] | m.Payload[1] << 8 | m.Payload[2] << 16 | uint32_t(m.Payload[3]) << 24;
      String text;
      for (size_t i = headers; i + 1 < m.Payload.size(); i += 2) text += char16_t(m.Payload[i] | m.Payload[i + 1] << 8);
      out.push_back(text);
    }
    return out;
  }
  int Count(uint8_t type) const {
    int n = 0;
    for (const TMessage& m : Received()) n += m.Type == type;
    return n;
  }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

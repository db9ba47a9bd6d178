// Helpers of the crypto tests: hex text and running outside reference tools
// (python3, openssl) at test time.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "rtl/RtlString.h"

namespace crypto_test {

inline std::string Hex(const TBytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {digits[c >> 4], digits[c & 15]};
  return s;
}

inline TBytes Unhex(std::string_view s) {
  TBytes b;
  if (s == "-") return b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return b;
}

inline TBytes Bytes(std::string_view s) { return TBytes(s.begin(), s.end()); }

// A file that is removed at the end of the scope.
class TTempFile {
 public:
  explicit TTempFile(const TBytes& content = {}) {
    char name[] = "/tmp/kxcryptoXXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
  }
  ~TTempFile() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Standard output of a shell command (ADD_FAILURE when it fails).
inline std::string Run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  int status = pclose(pipe);
  if (status != 0) ADD_FAILURE() << command << " exited with " << status;
  return out;
}

// Runs a python3 script (given as text) and answers its output split in lines.
inline std::vector<std::string> RunPython(const std::string& script, const std::string& args = "") {
  TTempFile file(Bytes(script));
  std::istringstream out(Run("python3 " + file.Path() + " " + args));
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

inline std::vector<std::string> Split(const std::string& line) {
  std::istringstream in(line);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

inline std::string WycheproofFile(const std::string& name) {
  return std::string(KVOR_SHARED_DIR) + "/vectors/wycheproof/" + name;
}

// A Wycheproof file flattened to one line per test: the named fields in hex
// ("-" when empty), then the result ("valid", "invalid" or "acceptable").
inline std::vector<std::vector<std::string>> WycheproofTests(const std::string& name,
                                                               const std::string& fields) {
  static const char* script = R"(
import json, sys
data = json.load(open(sys.argv[1]))
fields = sys.argv[2].split(',')
for group in data['testGroups']:
    for t in group['tests']:
        print(' '.join([t[f] or '-' for f in fields] + [t['result']]))
)";
  std::vector<std::vector<std::string>> tests;
  for (auto& line : RunPython(script, WycheproofFile(name) + " " + fields)) tests.push_back(Split(line));
  EXPECT_FALSE(tests.empty()) << name;
  return tests;
}

}  // namespace crypto_test

// Shell commands and the test server (tools/tdsserver) as a process of the tests: the
// server runs on a free loopback port in a scratch directory of its own for the life
// of the object, or of a test suite.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Standard output of a shell command, as it came.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Standard output of a shell command without its trailing line ends.
inline std::string RunCommand(const std::string& cmd) {
  std::string out = Shell(cmd);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Bytes as lower-case hex digits, as outside tools take them on their command line.
inline std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

// The server with a JSON configuration; setup: a shell command run in the scratch
// directory before the server starts (certificates, say); extra: more command-line
// options (--record DIR). Port() is 0 when the server did not come up.
class TTdsTestServer {
 public:
  explicit TTdsTestServer(const std::string& config = "{}", const std::string& setup = "",
                          const std::string& extra = "") {
    char dirTemplate[] = "/tmp/kvor-tds-XXXXXX";
    if (!mkdtemp(dirTemplate)) return;
    dir_ = dirTemplate;
    if (!setup.empty()) Shell("cd " + dir_ + " && " + setup);
    std::ofstream(dir_ + "/config.json") << config;
    const std::string cmd = std::string("python3 ") + KVOR_SOURCE_DIR + "/tools/tdsserver/tdsserver.py --host 127.0.0.1" +
                            " --port 0 --config " + dir_ + "/config.json --ready-file " + dir_ + "/port --pid-file " +
                            dir_ + "/pid " + extra + " >" + dir_ + "/log 2>&1 &";
    if (system(cmd.c_str()) != 0) return;
    for (int i = 0; i < 600 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream(dir_ + "/port") >> port_;
    }
    std::ifstream(dir_ + "/pid") >> pid_;
  }
  ~TTdsTestServer() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (!dir_.empty()) Shell("rm -rf " + dir_);
  }
  TTdsTestServer(const TTdsTestServer&) = delete;
  TTdsTestServer& operator=(const TTdsTestServer&) = delete;

  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  // What the server wrote to its standard output and error.
  std::string Log() const { return RunCommand("cat " + dir_ + "/log"); }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// One server (TTdsTestServer or a class derived from it) for all the tests of a suite:
// started before the first test, stopped after the last. A suite with a configuration
// of its own starts it in a SetUpTestSuite of its own: StartServer(kConfig).
template <class Server>
class TServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartServer("{}"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static void StartServer(const std::string& config) { server_ = new Server(config); }

  static inline Server* server_ = nullptr;
};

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

// A process of the tests in a scratch directory of its own (/tmp/kvor-NAME-XXXXXX):
// Start runs a shell command that starts it in the background and waits until it has
// written its port to DIR/port; it writes its pid to DIR/pid. The process is stopped
// (SIGTERM) and the directory removed with the object. Port() is 0 when it did not
// come up.
class TScratchProcess {
 public:
  explicit TScratchProcess(const std::string& name) {
    std::string dirTemplate = "/tmp/kvor-" + name + "-XXXXXX";
    if (mkdtemp(dirTemplate.data())) dir_ = dirTemplate;
  }
  ~TScratchProcess() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (!dir_.empty()) Shell("rm -rf " + dir_);
  }
  TScratchProcess(const TScratchProcess&) = delete;
  TScratchProcess& operator=(const TScratchProcess&) = delete;

  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }

 protected:
  // Polls for the port every interval, at most tries times.
  void Start(const std::string& cmd, int tries, std::chrono::milliseconds interval) {
    if (dir_.empty() || system(cmd.c_str()) != 0) return;
    for (int i = 0; i < tries && port_ == 0; ++i) {
      std::this_thread::sleep_for(interval);
      std::ifstream(dir_ + "/port") >> port_;
    }
    std::ifstream(dir_ + "/pid") >> pid_;
  }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// The server with a JSON configuration; setup: a shell command run in the scratch
// directory before the server starts (certificates, say); extra: more command-line
// options (--record DIR).
class TTdsTestServer : public TScratchProcess {
 public:
  explicit TTdsTestServer(const std::string& config = "{}", const std::string& setup = "",
                          const std::string& extra = "")
      : TScratchProcess("tds") {
    if (Dir().empty()) return;
    if (!setup.empty()) Shell("cd " + Dir() + " && " + setup);
    std::ofstream(Dir() + "/config.json") << config;
    Start(std::string("python3 ") + KVOR_SOURCE_DIR + "/tools/tdsserver/tdsserver.py --host 127.0.0.1 --port 0 --config " +
              Dir() + "/config.json --ready-file " + Dir() + "/port --pid-file " + Dir() + "/pid " + extra + " >" +
              Dir() + "/log 2>&1 &",
          600, std::chrono::milliseconds(50));
  }

  // What the server wrote to its standard output and error.
  std::string Log() const { return RunCommand("cat " + Dir() + "/log"); }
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

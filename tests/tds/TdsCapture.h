// A live loopback capture for the tests that check what goes over the wire.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "TdsTestPeer.h"

// A loopback capture of one TCP port with dumpcap, decoded afterwards by tshark.
class TCapture {
 public:
  explicit TCapture(int port) : port_(port) {
    const std::string base = "/tmp/kvor_tds_" + std::to_string(getpid()) + "_" + std::to_string(port);
    file_ = base + ".pcapng";
    log_ = base + ".log";
    const std::string pid = RunCommand("sh -c 'dumpcap -q -i lo -f \"tcp port " + std::to_string(port) + "\" -w " + file_ +
                                " >" + log_ + " 2>&1 & echo $!'");
    pid_ = std::atoi(pid.c_str());
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      std::ifstream in(log_);
      std::stringstream s;
      s << in.rdbuf();
      if (s.str().find("Capturing on") != std::string::npos) {
        ready_ = true;
        break;
      }
      if (kill(pid_, 0) != 0) break;
      usleep(50000);
    }
  }
  ~TCapture() {
    Stop();
    if (getenv("KVOR_KEEP_CAPTURE")) return;
    std::remove(file_.c_str());
    std::remove(log_.c_str());
  }
  bool Ready() const { return ready_; }
  void Stop() {
    if (pid_ <= 0) return;
    usleep(1000000);  // let the last segments reach the capture, also on a loaded machine
    kill(pid_, SIGINT);
    for (int i = 0; i < 100 && kill(pid_, 0) == 0; ++i) usleep(50000);
    pid_ = 0;
  }
  std::string Decode(const std::string& fields) const {
    return RunCommand("tshark -r " + file_ + " -d tcp.port==" + std::to_string(port_) + ",tds -Y tds -T fields -E separator=';' -E aggregator=, " +
               fields + " 2>/dev/null");
  }

 private:
  int port_;
  int pid_ = 0;
  bool ready_ = false;
  std::string file_, log_;
};

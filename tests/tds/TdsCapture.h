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
    // dumpcap names the interface before it opens it, and the file once the
    // interface is open with its filter in place: from then on it captures. That
    // may take a while on a loaded machine.
    ready_ = PollUntil([&] {
      std::ifstream in(log_);
      std::stringstream s;
      s << in.rdbuf();
      return s.str().find("\nFile: ") != std::string::npos;
    });
  }
  ~TCapture() {
    Stop();
    if (getenv("KVOR_KEEP_CAPTURE")) return;
    std::remove(file_.c_str());
    std::remove(log_.c_str());
  }
  bool Ready() const { return ready_; }
  // Call once the client has closed the connection: the capture ends when it
  // holds the client's FIN (or RST), so every segment sent before it (the server's
  // answers the client waited for included) is in the file. Then dumpcap is
  // stopped and the file complete.
  void Stop() {
    if (pid_ <= 0) return;
    if (ready_)
      PollUntil([&] {
        return !RunCommand("tshark -r " + file_ + " -Y 'tcp.dstport==" + std::to_string(port_) +
                           " && (tcp.flags.fin==1 || tcp.flags.reset==1)' -T fields -e frame.number 2>/dev/null")
                    .empty();
      });
    kill(pid_, SIGINT);
    PollUntil([&] { return kill(pid_, 0) != 0; });
    pid_ = 0;
  }
  std::string Decode(const std::string& fields) const {
    return RunCommand("tshark -r " + file_ + " -d tcp.port==" + std::to_string(port_) + ",tds -Y tds -T fields -E separator=';' -E aggregator=, " +
               fields + " 2>/dev/null");
  }

 private:
  // Polls for what dumpcap shows in its files, or its end; false when that
  // has not come within a minute, or dumpcap has ended before it.
  template <class TCondition>
  bool PollUntil(TCondition done) const {
    for (int i = 0; i < 1200; ++i) {
      if (done()) return true;
      if (kill(pid_, 0) != 0) return false;
      usleep(50000);
    }
    return false;
  }

  int port_;
  int pid_ = 0;
  bool ready_ = false;
  std::string file_, log_;
};

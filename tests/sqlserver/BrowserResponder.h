// A SQL Browser stand-in on loopback for the tests that enumerate servers: reply datagrams
// and instance records as the Browser sends them, and a responder that answers scripted
// datagrams and counts the requests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

inline std::string Reply(const std::string& text) {
  std::string d = {'\x05', static_cast<char>(text.size() & 0xFF), static_cast<char>(text.size() >> 8)};
  return d + text;
}

inline std::string Record(const std::string& server, const std::string& instance, const std::string& port) {
  return "ServerName;" + server + ";InstanceName;" + instance + ";IsClustered;No;Version;15.0.2000.5;tcp;" + port +
         ";;";
}

inline int BoundUdp(const char* address, int& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A Browser stand-in on 127.0.0.1: for the n-th request (from 0) it sends the datagrams
// answer(n) gives (one starting with "OTHER:" goes out from 127.0.0.2, without the prefix);
// with flood set it sends the last answer again every 200 ms until stopped.
class Responder {
 public:
  explicit Responder(std::function<std::vector<std::string>(int)> answer, bool flood = false)
      : answer_(std::move(answer)), flood_(flood) {
    fd_ = BoundUdp("127.0.0.1", port_);
    int otherPort = 0;
    other_ = BoundUdp("127.0.0.2", otherPort);
    thread_ = std::thread([this] { Run(); });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(other_);
  }
  int Port() const { return port_; }
  int Requests() const { return requests_; }

 private:
  void Run() {
    std::vector<std::string> last;
    sockaddr_in peer{};
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) {
        if (flood_ && !last.empty()) Send(last, peer);
        continue;
      }
      char buf[64];
      socklen_t len = sizeof peer;
      if (::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len) < 1 || buf[0] != 0x03) continue;
      last = answer_(requests_++);
      Send(last, peer);
    }
  }
  void Send(const std::vector<std::string>& datagrams, const sockaddr_in& peer) {
    for (const std::string& d : datagrams) {
      const bool other = d.rfind("OTHER:", 0) == 0;
      const std::string bytes = other ? d.substr(6) : d;
      ::sendto(other ? other_ : fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
               sizeof peer);
    }
  }

  std::function<std::vector<std::string>(int)> answer_;
  bool flood_;
  int fd_ = -1;
  int other_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Loopback TLS servers for the client tests and benchmarks: openssl s_server
// and gnutls-serv started on a free port and stopped by their pid, a TCP
// socket to them, and a trust that pins the server's certificate (the chain
// verification of the certificate code is tested there). No gtest in here:
// the benchmarks include it too.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../security/SecurityTestUtil.h"
#include "tls/TdsServerTrust.h"
#include "tls/TdsTLSConnection.h"

extern char** environ;

namespace tlstest {

// A port below the kernel's ephemeral range (32768 and up): a port the kernel handed out
// could be handed out again, to another test's server or to any outgoing connection, before
// the peer that is to listen on it binds it. Random, free when checked, and reserved across
// the test processes ctest runs side by side: a marker file made exclusively keeps another
// process from picking the same port in the time before the peer listens on it (markers
// older than a few minutes are stale and taken over).
inline int FreePort() {
  static std::mt19937 pick{std::random_device{}()};
  const std::filesystem::path markers = std::filesystem::temp_directory_path() / "tlstest-ports";
  std::error_code ignored;
  std::filesystem::create_directories(markers, ignored);
  for (;;) {
    const int port = 20000 + int(pick() % 12000);
    const std::string marker = (markers / std::to_string(port)).string();
    int fd = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) {
      struct stat st {};
      if (stat(marker.c_str(), &st) != 0 || time(nullptr) - st.st_mtime < 300) continue;
      unlink(marker.c_str());
      fd = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      if (fd < 0) continue;
    }
    close(fd);
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (free) return port;
  }
}

// A command run through "sh -c exec ..." so that the pid is the server's own.
// Output: a file for its stdout and stderr (empty: none kept). WithInput: its
// stdin is a pipe that Input writes to (s_server's line commands).
class TServerProcess {
 public:
  explicit TServerProcess(const std::string& command, const std::string& output = "", bool withInput = false) {
    const std::string exec = "exec " + command + " >" + (output.empty() ? "/dev/null" : output) + " 2>&1";
    const char* argv[] = {"sh", "-c", exec.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (withInput && pipe(fds) == 0) {
      posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
      posix_spawn_file_actions_addclose(&actions, fds[1]);
      input_ = fds[1];
    }
    if (posix_spawn(&pid_, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    if (fds[0] >= 0) close(fds[0]);
  }
  ~TServerProcess() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;
  bool Input(const std::string& text) {
    return input_ >= 0 && write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
};

// A connected loopback socket; retries while the server starts. ForBench: small
// writes go out at once (TCP_NODELAY) and Flow keeps nothing.
class TClientSocket {
 public:
  explicit TClientSocket(int port, bool forBench = false) : keepFlow_(!forBench) {
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      const int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        fd_ = s;
        timeval tv{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const int one = 1;
        if (forBench) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      } else {
        close(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  ~TClientSocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Binds a connection's callbacks; Flow keeps every byte for a capture.
  void Bind(TQsTLSConnection& c) {
    c.OnSend = [this](const uint8_t* data, int32_t count) {
      if (keepFlow_) Flow.emplace_back(true, TBytes(data, data + count));
      if (send(fd_, data, static_cast<size_t>(count), MSG_NOSIGNAL) != count) throw Exception(u"send failed");
    };
    c.OnReceive = [this](TBytes& buffer, int32_t offset, int32_t count) -> int32_t {
      const ssize_t n = recv(fd_, buffer.data() + offset, static_cast<size_t>(count), 0);
      if (n > 0 && keepFlow_) Flow.emplace_back(false, TBytes(buffer.data() + offset, buffer.data() + offset + n));
      return static_cast<int32_t>(n);
    };
  }
  // Every chunk in wire order; true for the client's.
  std::vector<std::pair<bool, TBytes>> Flow;

 private:
  bool keepFlow_;
  int fd_ = -1;
};

// A key and a self-signed certificate for it, made by openssl in a temp folder.
struct TServerCredentials {
  std::filesystem::path Dir;
  std::string Cert, Key;
  TBytes DER;
  TBigInteger Modulus;

  TServerCredentials(const std::string& name, const std::string& keyArgs, const std::string& subject,
                     const std::string& extraArgs = "") {
    Dir = std::filesystem::temp_directory_path() / ("tlsclient-" + name + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(Dir);
    Cert = (Dir / "cert.pem").string();
    Key = (Dir / "key.pem").string();
    sectest::Run("openssl req -x509 -newkey " + keyArgs + " -nodes -keyout " + Key + " -out " + Cert +
                 " -days 2 -subj '" + subject + "' " + extraArgs + " 2>/dev/null");
    sectest::Run("openssl x509 -in " + Cert + " -outform DER -out " + (Dir / "cert.der").string());
    DER = sectest::ReadFile(Dir / "cert.der");
    std::string modulus = sectest::Run("openssl x509 -noout -modulus -in " + Cert + " 2>/dev/null");
    const size_t eq = modulus.find('=');
    if (modulus.find("No modulus") == std::string::npos && eq != std::string::npos) {  // RSA keys only
      modulus = modulus.substr(eq + 1);
      while (!modulus.empty() && !isxdigit(static_cast<unsigned char>(modulus.back()))) modulus.pop_back();
      Modulus = TBigInteger(String(modulus.begin(), modulus.end()), 16);
    }
  }
  ~TServerCredentials() { std::filesystem::remove_all(Dir); }
};

class TPinnedCertificate : public IQsTLSCertificate {
 public:
  TPinnedCertificate(const TBytes& der, const TBigInteger& modulus) : der_(der) {
    TQsRSAKeyData data;
    data.PubMod = modulus;
    data.PubExp = TBigInteger(65537);
    TQsKeyAccess::SetRSAKeyData(key_, std::move(data));
  }
  TBytes DER() const override { return der_; }
  TQsAsymmetricKey& Key() const override { return key_; }
  bool SignedWithPSS() const override { return false; }

 private:
  TBytes der_;
  mutable TQsAsymmetricKey key_;
};

// Trusts exactly one certificate, for one host name.
class TPinnedTrust : public IQsTLSServerTrust {
 public:
  TPinnedTrust(const TServerCredentials& credentials, String host) : credentials_(credentials), host_(std::move(host)) {}
  std::unique_ptr<IQsTLSCertificate> Accept(const std::vector<TBytes>& chain, const String& hostName, TQsTLSKeyUsage,
                                            const TQsTLSOptions&) override {
    if (chain.empty() || chain[0] != credentials_.DER) throw EQsError(seCertNotTrusted);
    if (!MatchHostName(hostName, host_)) throw EQsError(seInvalidSubjectName);
    if (credentials_.Modulus.BitCount() == 0) {  // not RSA: the certificate's own key
      auto certificate = std::make_unique<TQsCertificate>();
      std::istringstream stream(std::string(chain[0].begin(), chain[0].end()));
      certificate->ImportFrom(stream);
      return std::make_unique<TQsTLSX509Certificate>(std::move(certificate));
    }
    return std::make_unique<TPinnedCertificate>(credentials_.DER, credentials_.Modulus);
  }

 private:
  const TServerCredentials& credentials_;
  String host_;
};

// Options and extension lists of one client.
struct TClientSetup {
  TQsTLSExtensionList Client, Server;
  TQsTLSOptions Options;
  TClientSetup(TQsSSLProtocols protocols, std::vector<TQsCipherSuite> suites, const String& host = u"localhost") {
    Client.Add(TQsTLSSignatureAlgorithmsExtension::CreateDefault());
    Client.Add(std::make_unique<TQsTLSRenegotiationInfoExtension>());
    Client.Add(std::make_unique<TQsTLSExtendedMasterSecretExtension>());
    auto name = std::make_unique<TQsTLSServerNameExtension>();
    name->HostNames().push_back(host);
    Client.Add(std::move(name));
    Options.Protocols = protocols;
    Options.SetCipherSuites(suites);
    Options.DisableEmptyFragment = true;
    Options.ClientHelloExtensions = &Client;
    Options.ServerHelloExtensions = &Server;
  }
};

// Sends a line and reads what comes back up to a newline (s_server -rev: the reversal).
inline std::string EchoReversed(TQsTLSConnection& c, const std::string& line) {
  const std::string text = line + "\n";
  c.WriteApplicationData(reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<int32_t>(text.size()));
  std::string got;
  uint8_t buffer[256];
  for (int reads = 0; reads < 50 && got.find('\n') == std::string::npos; ++reads) {
    const int32_t n = c.ReadApplicationData(buffer, 0, sizeof buffer);
    got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
  }
  return got;
}

}  // namespace tlstest

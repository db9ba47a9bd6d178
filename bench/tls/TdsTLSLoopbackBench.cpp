// Our TLS client against `openssl s_server` on loopback: full handshakes per
// second (a new TCP connection each, no resumption) and the throughput of
// application data sent with AES-128-GCM, for TLS 1.2 (ECDHE-RSA) and TLS
// 1.3 (X25519), RSA-2048 server key. Set beside `openssl s_time` and
// `openssl s_client` against the same server (run_openssl.sh, README.md).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "tls/TdsServerTrust.h"
#include "tls/TdsTLSConnection.h"

extern char** environ;

namespace {

std::string Run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// openssl s_server with a fresh RSA-2048 key for "localhost", serving until
// the bench ends; stopped by its own pid.
class TOpenSSLServer {
 public:
  TOpenSSLServer() {
    dir_ = std::filesystem::temp_directory_path() / ("tlsbench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
    Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
        " -days 2 -subj /CN=localhost 2>/dev/null");
    Run("openssl x509 -in " + cert + " -outform DER -out " + (dir_ / "cert.der").string());
    std::ifstream der(dir_ / "cert.der", std::ios::binary);
    DER.assign(std::istreambuf_iterator<char>(der), {});
    Port = FreePort();
    const std::string exec = "exec openssl s_server -quiet -no_dhe -accept " + std::to_string(Port) + " -cert " +
                             cert + " -key " + key + " -groups X25519:P-256 >/dev/null 2>&1";
    const char* argv[] = {"sh", "-c", exec.c_str(), nullptr};
    // Its stdin stays open: at end of input s_server would end the connection.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (pipe(fds) == 0) {
      posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
      posix_spawn_file_actions_addclose(&actions, fds[1]);
      input_ = fds[1];
    }
    if (posix_spawn(&pid_, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    if (fds[0] >= 0) close(fds[0]);
  }
  ~TOpenSSLServer() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  int Port = 0;
  TBytes DER;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = 0;
  int input_ = -1;
};

TOpenSSLServer& Server() {
  static TOpenSSLServer server;
  return server;
}

// Trusts the one certificate of the bench server.
class TBenchTrust final : public IQsTLSServerTrust {
 public:
  std::unique_ptr<IQsTLSCertificate> Accept(const std::vector<TBytes>& chain, const String& hostName,
                                            TQsTLSKeyUsage, const TQsTLSOptions&) override {
    if (chain.empty() || chain[0] != Server().DER || hostName != u"localhost") throw EQsError(seCertNotTrusted);
    auto certificate = std::make_unique<TQsCertificate>();
    certificate->SetRawData(nullptr, nullptr, chain[0]);
    return std::make_unique<TQsTLSX509Certificate>(std::move(certificate));
  }
};

// A TCP connection to the server; retries while it starts.
class TSocket {
 public:
  TSocket() {
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      const int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(Server().Port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        fd_ = s;
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      } else {
        close(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  ~TSocket() {
    if (fd_ >= 0) close(fd_);
  }
  void Bind(TQsTLSConnection& c) {
    c.OnSend = [this](const uint8_t* data, int32_t count) {
      if (send(fd_, data, static_cast<size_t>(count), MSG_NOSIGNAL) != count) throw Exception(u"send failed");
    };
    c.OnReceive = [this](TBytes& buffer, int32_t offset, int32_t count) -> int32_t {
      return static_cast<int32_t>(recv(fd_, buffer.data() + offset, static_cast<size_t>(count), 0));
    };
  }

 private:
  int fd_ = -1;
};

// Options of one client: the extensions the provider sends and a server name.
struct TBenchClient {
  TQsTLSExtensionList Client, Server;
  TQsTLSOptions Options;
  explicit TBenchClient(TQsSSLProtocol protocol) {
    Client.Add(TQsTLSSignatureAlgorithmsExtension::CreateDefault());
    Client.Add(std::make_unique<TQsTLSRenegotiationInfoExtension>());
    Client.Add(std::make_unique<TQsTLSExtendedMasterSecretExtension>());
    auto name = std::make_unique<TQsTLSServerNameExtension>();
    name->HostNames().push_back(u"localhost");
    Client.Add(std::move(name));
    Options.Protocols = {protocol};
    Options.SetCipherSuites({protocol == spTls13 ? csAES_128_GCM_SHA256 : csECDHE_RSA_AES_128_GCM_SHA256});
    Options.DisableEmptyFragment = true;
    Options.ClientHelloExtensions = &Client;
    Options.ServerHelloExtensions = &Server;
  }
};

TQsSSLProtocol ProtocolOf(const benchmark::State& state) { return state.range(0) == 13 ? spTls13 : spTls12; }

void BM_FullHandshake(benchmark::State& state) {
  TBenchTrust trust;
  for (auto _ : state) {
    TBenchClient client(ProtocolOf(state));
    TSocket socket;
    TQsTLSConnection connection(&client.Options, &trust);
    socket.Bind(connection);
    connection.Connect();
    connection.Close();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Writes of 16 KB (one full record each) to a server that discards them.
void BM_SendAes128Gcm(benchmark::State& state) {
  TBenchTrust trust;
  TBenchClient client(ProtocolOf(state));
  TSocket socket;
  TQsTLSConnection connection(&client.Options, &trust);
  socket.Bind(connection);
  connection.Connect();
  const TBytes data(16384, 'x');
  for (auto _ : state) connection.WriteApplicationData(data.data(), 0, static_cast<int32_t>(data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  connection.Close();
}

BENCHMARK(BM_FullHandshake)->Arg(12)->Arg(13)->ArgName("tls")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SendAes128Gcm)->Arg(12)->Arg(13)->ArgName("tls")->UseRealTime();

}  // namespace

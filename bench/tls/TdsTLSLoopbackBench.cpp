// Our TLS client against `openssl s_server` on loopback: full handshakes per
// second (a new TCP connection each, no resumption) and the throughput of
// application data sent with AES-128-GCM, for TLS 1.2 (ECDHE-RSA) and TLS
// 1.3 (X25519), RSA-2048 server key. Set beside `openssl s_time` and
// `openssl s_client` against the same server (run_openssl.sh, README.md).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "../../tests/tls/TlsPeerUtil.h"
#include "tls/TdsServerTrust.h"
#include "tls/TdsTLSConnection.h"

namespace {

// openssl s_server with a fresh RSA-2048 key for "localhost", serving until
// the bench ends; stopped by its own pid. Its stdin stays open: at end of
// input s_server would end the connection.
struct TOpenSSLServer {
  tlstest::TServerCredentials Credentials{"bench", "rsa:2048", "/CN=localhost"};
  int Port = tlstest::FreePort();
  tlstest::TServerProcess Process{"openssl s_server -quiet -no_dhe -accept " + std::to_string(Port) + " -cert " +
                                      Credentials.Cert + " -key " + Credentials.Key + " -groups X25519:P-256",
                                  "", true};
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
    if (chain.empty() || chain[0] != Server().Credentials.DER || hostName != u"localhost") throw EQsError(seCertNotTrusted);
    auto certificate = std::make_unique<TQsCertificate>();
    certificate->SetRawData(nullptr, nullptr, chain[0]);
    return std::make_unique<TQsTLSX509Certificate>(std::move(certificate));
  }
};

// The options of one client: the extensions the provider sends and a server name.
struct TBenchClient : tlstest::TClientSetup {
  explicit TBenchClient(TQsSSLProtocol protocol)
      : TClientSetup({protocol}, {protocol == spTls13 ? csAES_128_GCM_SHA256 : csECDHE_RSA_AES_128_GCM_SHA256}) {}
};

// A TCP connection to the server; retries while it starts.
struct TSocket : tlstest::TClientSocket {
  TSocket() : TClientSocket(Server().Port, true) {}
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

// The record layer sealing and opening application data with AES-GCM in
// memory, TLS 1.2 and TLS 1.3, for record sizes up to the 16 KB maximum.
// Set beside `openssl speed -evp aes-128-gcm` (see README.md and run_gcm.sh). Beside
// the record layer: the cipher object alone (SealGCM and OpenGCM in place) and Nettle's
// gcm_aes128 called directly, the bound of the dependency's own code.
#include <benchmark/benchmark.h>
#include <nettle/gcm.h>

#include <memory>
#include <vector>

#include "base/KXCipher.h"
#include "tls/TdsLayers.h"
#include "tls/TdsReceiveBuffer.h"

namespace {

// The handshake as the record layer needs it once keys are in place.
class TBenchHandshake final : public IQsTLSRecordHandshake {
 public:
  TBenchHandshake(TQsSSLProtocol protocol) : protocol_(protocol) {}
  TQsSSLProtocol CurrentProtocol() const override { return protocol_; }
  uint16_t VersionWord() const override { return 0x0303; }
  TQsCompressionAlgorithm NegotiatedCompression() const override { return coNone; }
  bool IsHandshaking() const override { return false; }
  void SetHandshaking(bool) override {}
  void BuildClientHello() override {}
  void Renegotiate() override {}
  void SendCloseNotify() override {}
  int ProcessChangeCipherSpec(TQsTLSRecordBuffer&) override { return kRecordStateNone; }
  int ProcessHandshakeRecord(TQsTLSRecordBuffer&) override { return kRecordStateData; }
  int ProcessAlert(TQsTLSRecordBuffer&) override { return kRecordStateData; }

 private:
  TQsSSLProtocol protocol_;
};

std::unique_ptr<TQsTLSRecordLayer> MakeLayer(TQsSSLProtocol protocol) {
  return std::make_unique<TQsTLSRecordLayer>(nullptr, [protocol](TQsTLSRecordLayer&, TQsTLSOptions*) {
    return std::unique_ptr<IQsTLSRecordHandshake>(std::make_unique<TBenchHandshake>(protocol));
  });
}

std::unique_ptr<TSymmetricAlgorithm> Aes128Gcm() {
  auto c = std::make_unique<TCipher_Rijndael>();
  c->SetMode(cmGCM);
  c->SetKey(TBytes(16, 0x11));
  return c;
}

// A writer and a reader that share one direction's keys: TLS 1.2 takes the
// 4-byte salt (the rest of the nonce travels in the record), TLS 1.3 the
// whole 12-byte IV.
struct TRecordPair {
  std::unique_ptr<TQsTLSRecordLayer> Writer, Reader;
  TQsTLSRecordBuffer Buffer;
  TQsReceiveBuffer Received{18432};

  explicit TRecordPair(TQsSSLProtocol protocol) : Writer(MakeLayer(protocol)), Reader(MakeLayer(protocol)) {
    const TBytes salt(protocol == spTls13 ? 12 : 4, 0x33);
    TBytes nonce = salt;
    nonce.resize(12, 0);
    Writer->SetWriteKeys(Aes128Gcm(), salt, nullptr);
    Reader->SetReadKeys(Aes128Gcm(), nonce, nullptr);
  }
  // The protected records of one write, taken out of the writer's pipe.
  TBytes Seal(const TBytes& data) {
    Writer->SendRecords(nullptr, 0, data.data(), static_cast<int32_t>(data.size()), kContentApplicationData);
    TQsReadResult result;
    if (!Writer->PipeReader()->TryRead(result) || !result.Buffer) return {};
    TBytes bytes = result.Buffer->ToArray();
    Writer->PipeReader()->AdvanceTo(result.Buffer->End());
    return bytes;
  }
  // Opens the records and takes the plaintext out; its length.
  int32_t Open(const TBytes& records, TBytes& plain) {
    Buffer.Append(records.data(), static_cast<int32_t>(records.size()));
    int32_t missing = 0;
    Reader->ParseRecords(Buffer, Received, missing);
    const int32_t n = Received.DataLength();
    Received.Read(plain.data(), 0, n);
    return n;
  }
};

TQsSSLProtocol ProtocolOf(const benchmark::State& state) { return state.range(0) == 13 ? spTls13 : spTls12; }

void BM_SealAes128Gcm(benchmark::State& state) {
  TRecordPair pair(ProtocolOf(state));
  const TBytes data(static_cast<size_t>(state.range(1)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(pair.Seal(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

void BM_OpenAes128Gcm(benchmark::State& state) {
  TRecordPair pair(ProtocolOf(state));
  const TBytes data(static_cast<size_t>(state.range(1)), 0x5a);
  TBytes plain(data.size());
  // Records are sealed ahead in batches, in sequence, outside the timing.
  std::vector<TBytes> batch;
  size_t next = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < 256; ++i) batch.push_back(pair.Seal(data));
      next = 0;
      state.ResumeTiming();
    }
    if (pair.Open(batch[next++], plain) != state.range(1)) state.SkipWithError("record not opened");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

// One message in place per iteration, the nonce, additional data and tag of a TLS 1.2 record.
struct TBareGcm {
  uint8_t Nonce[12] = {0x33, 0x33, 0x33, 0x33};
  uint8_t AAD[13] = {};
  uint8_t Tag[16] = {};
  TBytes Data;
  explicit TBareGcm(int64_t size) : Data(static_cast<size_t>(size), 0x5a) {}
};

void BM_CipherSealGcm(benchmark::State& state) {
  auto cipher = Aes128Gcm();
  TBareGcm m(state.range(0));
  for (auto _ : state) {
    cipher->SealGCM(m.Nonce, sizeof m.Nonce, m.AAD, sizeof m.AAD, m.Data.data(), m.Data.size(), m.Tag);
    benchmark::DoNotOptimize(m.Tag);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_CipherOpenGcm(benchmark::State& state) {
  auto cipher = Aes128Gcm();
  TBareGcm m(state.range(0));
  const TBytes plain = m.Data;
  for (auto _ : state) {
    state.PauseTiming();
    m.Data = plain;
    cipher->SealGCM(m.Nonce, sizeof m.Nonce, m.AAD, sizeof m.AAD, m.Data.data(), m.Data.size(), m.Tag);
    state.ResumeTiming();
    if (!cipher->OpenGCM(m.Nonce, sizeof m.Nonce, m.AAD, sizeof m.AAD, m.Data.data(), m.Data.size(), m.Tag))
      state.SkipWithError("tag mismatch");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_NettleGcmAes128(benchmark::State& state) {
  gcm_aes128_ctx ctx;
  const TBytes key(16, 0x11);
  gcm_aes128_set_key(&ctx, key.data());
  TBareGcm m(state.range(0));
  for (auto _ : state) {
    gcm_aes128_set_iv(&ctx, sizeof m.Nonce, m.Nonce);
    gcm_aes128_update(&ctx, sizeof m.AAD, m.AAD);
    gcm_aes128_encrypt(&ctx, m.Data.size(), m.Data.data(), m.Data.data());
    gcm_aes128_digest(&ctx, sizeof m.Tag, m.Tag);
    benchmark::DoNotOptimize(m.Tag);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void FullRecord(benchmark::internal::Benchmark* b) { b->Arg(16384)->ArgName("bytes"); }

BENCHMARK(BM_CipherSealGcm)->Apply(FullRecord);
BENCHMARK(BM_CipherOpenGcm)->Apply(FullRecord);
BENCHMARK(BM_NettleGcmAes128)->Apply(FullRecord);

// The sizes of `openssl speed`: 16, 64, 256, 1024, 8192 and 16384 bytes.
void Sizes(benchmark::internal::Benchmark* b) {
  for (int protocol : {12, 13})
    for (int size : {16, 64, 256, 1024, 8192, 16384}) b->Args({protocol, size});
  b->ArgNames({"tls", "bytes"});
}

BENCHMARK(BM_SealAes128Gcm)->Apply(Sizes);
BENCHMARK(BM_OpenAes128Gcm)->Apply(Sizes);

}  // namespace

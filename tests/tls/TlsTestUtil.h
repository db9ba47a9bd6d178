// Helpers of the TLS tests: a handshake stand-in for the record layer, the
// SSL 3.0 pad MAC, hex and the python record builder.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../security/QsErrorTestUtil.h"
#include "../security/SecurityTestUtil.h"
#include "tls/TdsLayers.h"

namespace tlstest {

// Pairs of hex digits; spaces are skipped.
inline TBytes Hex(std::string hex) {
  std::erase(hex, ' ');
  TBytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string ToHex(const TBytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The handshake as the record layer sees it: fixed protocol and version,
// records it is handed kept as (type, content).
class TFakeHandshake : public IQsTLSRecordHandshake {
 public:
  TQsSSLProtocol Protocol = spTls12;
  uint16_t Version = 0x0303;
  TQsCompressionAlgorithm Compression = coNone;
  bool Handshaking = true;
  std::vector<std::pair<uint8_t, TBytes>> Received;

  TQsSSLProtocol CurrentProtocol() const override { return Protocol; }
  uint16_t VersionWord() const override { return Version; }
  TQsCompressionAlgorithm NegotiatedCompression() const override { return Compression; }
  bool IsHandshaking() const override { return Handshaking; }
  void SetHandshaking(bool value) override { Handshaking = value; }
  void BuildClientHello() override {}
  void Renegotiate() override {}
  void SendCloseNotify() override {}
  int ProcessChangeCipherSpec(TQsTLSRecordBuffer& record) override {
    Keep(record);
    return kRecordStateNone;
  }
  int ProcessHandshakeRecord(TQsTLSRecordBuffer& record) override {
    Keep(record);
    return kRecordStateData;
  }
  // A close_notify (level, description 0) stops the parse.
  int ProcessAlert(TQsTLSRecordBuffer& record) override {
    Keep(record);
    return record.PlaintextLength == 2 && record.Plaintext()[record.ReadPosition + 1] == 0 ? kRecordStateCloseNotify
                                                                                           : kRecordStateData;
  }

 private:
  void Keep(TQsTLSRecordBuffer& record) {
    const uint8_t* p = record.Plaintext() + record.ReadPosition;
    Received.emplace_back(record.ContentType, TBytes(p, p + record.PlaintextLength));
  }
};

// A record layer over a fake handshake that the test can reach.
struct TLayerFixture {
  TFakeHandshake* Handshake = nullptr;
  int HandshakesMade = 0;  // by the layer's factory: its constructor, then each Reset
  std::unique_ptr<TQsTLSRecordLayer> Layer;
  TQsTLSRecordBuffer Buffer;
  TQsReceiveBuffer Received{18432};

  explicit TLayerFixture(TQsSSLProtocol protocol = spTls12, uint16_t version = 0x0303) {
    Layer = std::make_unique<TQsTLSRecordLayer>(nullptr, [this, protocol, version](TQsTLSRecordLayer&, TQsTLSOptions*) {
      auto h = std::make_unique<TFakeHandshake>();
      h->Protocol = protocol;
      h->Version = version;
      Handshake = h.get();
      ++HandshakesMade;
      return std::unique_ptr<IQsTLSRecordHandshake>(std::move(h));
    });
  }
  // Everything queued in the pipe, consumed.
  TBytes Output() {
    TQsReadResult result;
    if (!Layer->PipeReader()->TryRead(result) || !result.Buffer) return {};
    TBytes bytes = result.Buffer->ToArray();
    Layer->PipeReader()->AdvanceTo(result.Buffer->End());
    return bytes;
  }
  int Parse(const TBytes& bytes, int32_t* missing = nullptr) {
    Buffer.Append(bytes.data(), static_cast<int32_t>(bytes.size()));
    int32_t m = 0;
    int state = Layer->ParseRecords(Buffer, Received, m);
    if (missing) *missing = m;
    return state;
  }
  TBytes ReadAll() {
    TBytes out(static_cast<size_t>(Received.DataLength()));
    Received.Read(out.data(), 0, static_cast<int32_t>(out.size()));
    return out;
  }
};

// Runs tests/tls/tls_record.py with the JSON parameters; the record as bytes.
inline TBytes PythonRecord(const std::string& json) {
  sectest::TempDir dir;
  auto input = dir / "params.json";
  sectest::WriteFile(input, TBytes(json.begin(), json.end()));
  int status = 0;
  std::string out = sectest::Run("python3 " KVOR_SOURCE_DIR "/tests/tls/tls_record.py < " + input.string(), &status);
  EXPECT_EQ(status, 0) << json;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return Hex(out);
}

}  // namespace tlstest

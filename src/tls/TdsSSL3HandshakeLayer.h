// The SSL 3.0 protocol layer (RFC 6101): its key generator, Finished and key block.
#pragma once

#include <memory>

#include "tls/TdsMD5SHA1CSP.h"
#include "tls/TdsProtocolLayer.h"

// The SSL 3.0 expansion of a secret; 416 bytes at most.
class TQsSSL3KeyGenerator final : public TQsBlockStream {
 public:
  // Randoms: client then server, 64 bytes (seInvalidInputArgs); KeepOrder
  // false seeds with server then client.
  TQsSSL3KeyGenerator(const TBytes& secret, const TBytes& randoms, bool keepOrder);
  ~TQsSSL3KeyGenerator() override;

 protected:
  // A 27th block is seSsl3PsepdoRandomError.
  TBytes NextBlock() override;

 private:
  TBytes secret_, seed_;
  int blockNumber_ = 1;
  std::unique_ptr<THashAlgorithm> md5_, sha1_;
};

class TQsSSL3ProtocolLayer final : public TQsTLSProtocolLayer {
 public:
  using TQsTLSProtocolLayer::TQsTLSProtocolLayer;
  // Suites whose MAC is neither MD5 nor SHA-1 are seInvalidCipherAlgorithm.
  std::unique_ptr<TQsTLSKeySet> DeriveKeys(const TCipherDefinition& suite, int connectionEnd) override;
  void DeriveMasterSecret(const TBytes& secret, const TBytes& seed, std::string_view label) override;
  TBytes ComputeFinished() override;
  void VerifyFinished(const uint8_t* bytes, int32_t count) override;
  std::unique_ptr<THashAlgorithm> CreateTranscriptHash() override;
  TQsSSLProtocol Protocol() const override { return spSsl3; }
  uint16_t VersionWord() const override { return 0x0003; }

 private:
  TBytes FinishedValue(const char* sender);
};

// The TLS 1.0, 1.1 and 1.2 protocol layers and their pseudo-random functions
// (RFC 2246 5, RFC 5246 5).
#pragma once

#include <memory>
#include <string_view>

#include "tls/TdsProtocolLayer.h"

// P_hash as an output stream.
class TQsTLSPHash final : public TQsBlockStream {
 public:
  // No hash or an empty seed: seInvalidInputArgs.
  TQsTLSPHash(std::unique_ptr<THashAlgorithm> hash, const TBytes& secret, const TBytes& seed);
  ~TQsTLSPHash() override;

 protected:
  TBytes NextBlock() override;

 private:
  std::unique_ptr<THMAC> hmac_;
  TBytes seed_;
  TBytes a_;
};

class TQsTLSPRF {
 public:
  virtual ~TQsTLSPRF() = default;
  virtual TBytes GetBytes(int32_t count) = 0;

 protected:
  // Label followed by seed; an empty label is seInvalidInputArgs.
  static TBytes LabelSeed(std::string_view label, const TBytes& seed);
};

// P_MD5 XOR P_SHA-1 over the two halves of the secret.
class TQsTLS10PRF final : public TQsTLSPRF {
 public:
  TQsTLS10PRF(const TBytes& secret, std::string_view label, const TBytes& seed, TQsHashAlgorithm hash);
  TBytes GetBytes(int32_t count) override;

 private:
  std::unique_ptr<TQsTLSPHash> md5_, sha1_;
};

// P_SHA384 for SHA-384 suites, P_SHA256 for every other.
class TQsTLS12PRF final : public TQsTLSPRF {
 public:
  TQsTLS12PRF(const TBytes& secret, std::string_view label, const TBytes& seed, TQsHashAlgorithm hash);
  TBytes GetBytes(int32_t count) override;

 private:
  std::unique_ptr<TQsTLSPHash> stream_;
};

using TQsTLSPRFClass = std::unique_ptr<TQsTLSPRF> (*)(const TBytes& secret, std::string_view label,
                                                      const TBytes& seed, TQsHashAlgorithm hash);

class TQsTLS1xProtocolLayer : public TQsTLSProtocolLayer {
 public:
  using TQsTLSProtocolLayer::TQsTLSProtocolLayer;
  std::unique_ptr<TQsTLSKeySet> DeriveKeys(const TCipherDefinition& suite, int connectionEnd) override;
  void DeriveMasterSecret(const TBytes& secret, const TBytes& seed, std::string_view label) override;
  TBytes ComputeFinished() override;
  void VerifyFinished(const uint8_t* bytes, int32_t count) override;
  virtual TQsTLSPRFClass PRFClass() const = 0;

 private:
  TBytes PRF(const TBytes& secret, std::string_view label, const TBytes& seed, int32_t count) const;
  TBytes FinishedValue(std::string_view label);
};

class TQsTLS10ProtocolLayer : public TQsTLS1xProtocolLayer {
 public:
  using TQsTLS1xProtocolLayer::TQsTLS1xProtocolLayer;
  std::unique_ptr<THashAlgorithm> CreateTranscriptHash() override;
  TQsSSLProtocol Protocol() const override { return spTls1; }
  uint16_t VersionWord() const override { return 0x0103; }
  TQsTLSPRFClass PRFClass() const override;
};

class TQsTLS11ProtocolLayer final : public TQsTLS10ProtocolLayer {
 public:
  using TQsTLS10ProtocolLayer::TQsTLS10ProtocolLayer;
  TQsSSLProtocol Protocol() const override { return spTls11; }
  uint16_t VersionWord() const override { return 0x0203; }
};

class TQsTLS12ProtocolLayer final : public TQsTLS1xProtocolLayer {
 public:
  using TQsTLS1xProtocolLayer::TQsTLS1xProtocolLayer;
  std::unique_ptr<THashAlgorithm> CreateTranscriptHash() override;
  TQsSSLProtocol Protocol() const override { return spTls12; }
  uint16_t VersionWord() const override { return 0x0303; }
  TQsTLSPRFClass PRFClass() const override;
  void ParseSignatureAlgorithms(const TQsTLSHandshakeMessage& message, int32_t& position) override;
  TBytes BuildCertificateVerify(const IQsTLSCertificate& certificate, bool client) override;
  void VerifyServerKeyExchange(const TQsTLSHandshakeMessage& message, int32_t paramsLength,
                               const IQsTLSCertificate* serverCertificate) override;
  // Rows of SignatureSchemes in the peer's order.
  const std::vector<uint8_t>& PeerSignatureSchemes() const { return peerSchemes_; }

 private:
  std::vector<uint8_t> peerSchemes_;
};

// PSS parameters of a key for a scheme's hash: MGF1 with it, salt of its length.
void SetSchemePSS(TQsAsymmetricKey& key, TQsHashAlgorithm hash);

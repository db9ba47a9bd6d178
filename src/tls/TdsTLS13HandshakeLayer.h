// The TLS 1.3 protocol layer: the key schedule of RFC 8446 7 over HKDF
// (RFC 5869), record keys, Finished, CertificateVerify, the transcript
// restart after a HelloRetryRequest and key updates.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "tls/TdsProtocolLayer.h"

// HKDF-Expand as an output stream (at most 255 blocks).
class TQsHKDFExpander final : public TQsBlockStream {
 public:
  // No hash or an empty key: seInvalidInputArgs.
  TQsHKDFExpander(std::unique_ptr<THashAlgorithm> hash, const TBytes& prk, const TBytes& info);
  ~TQsHKDFExpander() override;

 protected:
  TBytes NextBlock() override;

 private:
  std::unique_ptr<THMAC> hmac_;
  TBytes info_;      // with the counter byte last
  TBytes previous_;  // T(i-1)
};

class TQsTLS13ProtocolLayer final : public TQsTLSProtocolLayer {
 public:
  using TQsTLSProtocolLayer::TQsTLSProtocolLayer;
  ~TQsTLS13ProtocolLayer() override;

  // Label of 1 to 249 characters, context of at most 255 bytes, else seInvalidInputArgs.
  TBytes HkdfExpandLabel(const TBytes& secret, std::string_view label, const TBytes& context, int32_t length) const;
  TBytes HkdfExtract(const TBytes& salt, const TBytes& inputKeyMaterial) const;
  TBytes DeriveSecret(const TBytes& secret, std::string_view label, const TBytes& transcriptHash) const;
  const TBytes& EmptyHash();
  int32_t HashLength() const;

  void ResetTranscript() override;
  std::unique_ptr<TQsTLSKeySet> DeriveKeys(const TCipherDefinition& suite, int connectionEnd) override;
  void DeriveEarlySecret() override;
  void DeriveHandshakeSecret(const TBytes& sharedSecret) override;
  void DeriveApplicationSecrets() override;
  void UpdateWriteSecret() override;
  void UpdateReadSecret() override;
  void DeriveMasterSecret(const TBytes&, const TBytes&, std::string_view) override {}
  // Stores the context and the server's signature_algorithms; no authority list.
  bool ParseCertificateRequest(const TQsTLSHandshakeMessage& message, std::vector<TBytes>& authorities) override;
  TBytes BuildCertificateBody(const IQsTLSCertificate* certificate) override;
  TBytes BuildCertificateVerify(const IQsTLSCertificate& certificate, bool client) override;
  void VerifyServerKeyExchange(const TQsTLSHandshakeMessage&, int32_t, const IQsTLSCertificate*) override {
    throw EQsError(seUnexpectedPacketType);  // TLS 1.3 has no ServerKeyExchange
  }
  void VerifyCertificateVerify(const TQsTLSHandshakeMessage& message, const IQsTLSCertificate* serverCertificate,
                               bool client) override;
  TBytes ComputeFinished() override;
  void VerifyFinished(const uint8_t* bytes, int32_t count) override;
  void ProcessNewSessionTicket(const TQsTLSHandshakeMessage& message, TQsTLSSessionInfo& session) override;
  std::unique_ptr<THashAlgorithm> CreateTranscriptHash() override;
  TQsSSLProtocol Protocol() const override { return spTls13; }
  uint16_t VersionWord() const override { return 0x0303; }

  // The secrets, for key logs and tests.
  const TBytes& ClientHandshakeTrafficSecret() const { return clientHandshake_; }
  const TBytes& ServerHandshakeTrafficSecret() const { return serverHandshake_; }
  const TBytes& ClientTrafficSecret() const { return clientInUse_; }
  const TBytes& ServerTrafficSecret() const { return serverInUse_; }
  const TBytes& EarlySecret() const { return early_; }
  const TBytes& HandshakeSecret() const { return handshake_; }
  const TBytes& ExporterMasterSecret() const { return exporter_; }
  const TBytes& ResumptionMasterSecret() const { return resumption_; }
  const TBytes& BinderKey() const { return binder_; }
  const TBytes& ClientEarlyTrafficSecret() const { return clientEarly_; }
  const TBytes& EarlyExporterMasterSecret() const { return earlyExporter_; }

 private:
  TQsHashAlgorithm Hash() const;
  TBytes Zeros() const { return TBytes(static_cast<size_t>(HashLength()), 0); }
  TBytes FinishedValue(const TBytes& base);
  TBytes SignedContent(bool clientSigns);
  static void Replace(TBytes& target, TBytes value);

  TBytes emptyHash_, early_, binder_, resumptionBinder_, clientEarly_, earlyExporter_, handshake_;
  TBytes clientInUse_, serverInUse_, clientHandshake_, serverHandshake_, clientApplication_, serverApplication_;
  TBytes exporter_, resumption_, requestContext_;
  std::vector<uint8_t> requestSchemes_;
};

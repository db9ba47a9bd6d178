// The per-version rules of a client handshake: transcript, master secret,
// record keys, Finished and the signatures of ServerKeyExchange and
// CertificateVerify. TQsTLSProtocolLayer is the base the SSL 3.0, TLS 1.0 to
// 1.2 and TLS 1.3 layers derive from; the handshake keeps exactly one.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/KXHash.h"
#include "rtl/RtlString.h"
#include "security/TdsBridge.h"
#include "security/TdsCipherSuites.h"
#include "tls/TdsLayers.h"
#include "tls/TdsSSLTypes.h"

// What a layer reads of its handshake.
class IQsTLSLayerHost {
 public:
  virtual ~IQsTLSLayerHost() = default;
  virtual const TBytes& ClientRandom() const = 0;
  virtual const TBytes& ServerRandom() const = 0;
  // Both sides agreed on extended_master_secret.
  virtual bool ExtendedMasterSecret() const = 0;
  virtual TQsTLSSessionInfo& SessionInfo() = 0;
};

// What the layers need of a certificate: its DER, its key and whether the
// certificate itself is signed with RSASSA-PSS.
class IQsTLSCertificate {
 public:
  virtual ~IQsTLSCertificate() = default;
  virtual TBytes DER() const = 0;
  virtual TQsAsymmetricKey& Key() const = 0;
  virtual bool SignedWithPSS() const = 0;
};

// An output stream of blocks that a derivation makes one at a time (P_hash,
// HKDF-Expand, the SSL 3.0 generator); successive reads continue it.
class TQsBlockStream {
 public:
  virtual ~TQsBlockStream() { WipeBytes(block_); }
  // A negative count is seInvalidInputArgs.
  TBytes GetBytes(int32_t count);

 protected:
  // The next block; its failures end the stream.
  virtual TBytes NextBlock() = 0;

 private:
  TBytes block_;
  size_t position_ = 0;
};

// The body of a handshake message.
inline const uint8_t* MessageBody(const TQsTLSHandshakeMessage& m) { return m.Data.data() + m.Offset; }
// Big-endian reads inside a body; a read past Length is seInvalidMessage.
uint32_t ReadBodyBE(const TQsTLSHandshakeMessage& m, int32_t position, int width);
// Constant-time comparison of Count bytes.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t count);

class TQsTLSProtocolLayer {
 public:
  explicit TQsTLSProtocolLayer(IQsTLSLayerHost& host) : host_(host) {}
  virtual ~TQsTLSProtocolLayer();
  TQsTLSProtocolLayer(const TQsTLSProtocolLayer&) = delete;
  TQsTLSProtocolLayer& operator=(const TQsTLSProtocolLayer&) = delete;

  // A layer of class L that continues Source's handshake: same host, a copy
  // of the transcript and the master secret. Null is seInvalidInputArgs.
  template <class L>
  static std::unique_ptr<L> CreateFrom(const TQsTLSProtocolLayer* source) {
    if (!source) throw EQsError(seInvalidInputArgs);
    auto layer = std::make_unique<L>(source->host_);
    layer->CopyFrom(*source);
    return layer;
  }

  virtual void ResetTranscript() {}
  // The record keys of the negotiated suite. ConnectionEnd is not used.
  virtual std::unique_ptr<TQsTLSKeySet> DeriveKeys(const TCipherDefinition& suite, int connectionEnd) = 0;
  virtual void DeriveEarlySecret() {}
  virtual void DeriveHandshakeSecret(const TBytes& /*sharedSecret*/) {}
  virtual void DeriveApplicationSecrets() {}
  virtual void UpdateWriteSecret() {}
  virtual void UpdateReadSecret() {}
  virtual void DeriveMasterSecret(const TBytes& secret, const TBytes& seed, std::string_view label) = 0;
  // Fills Authorities with the DER names of the request; false when the
  // request admits no certificate type this client has (no rsa_sign).
  virtual bool ParseCertificateRequest(const TQsTLSHandshakeMessage& message, std::vector<TBytes>& authorities);
  virtual void ParseSignatureAlgorithms(const TQsTLSHandshakeMessage& /*message*/, int32_t& /*position*/) {}
  // Null: an empty certificate list.
  virtual TBytes BuildCertificateBody(const IQsTLSCertificate* certificate);
  virtual TBytes BuildCertificateVerify(const IQsTLSCertificate& certificate, bool client);
  // ParamsLength: the key-exchange parameters at the start of the body.
  virtual void VerifyServerKeyExchange(const TQsTLSHandshakeMessage& message, int32_t paramsLength,
                                       const IQsTLSCertificate* serverCertificate);
  virtual void VerifyCertificateVerify(const TQsTLSHandshakeMessage& /*message*/,
                                       const IQsTLSCertificate* /*serverCertificate*/, bool /*client*/) {}
  virtual TBytes ComputeFinished() = 0;
  virtual void VerifyFinished(const uint8_t* bytes, int32_t count) = 0;
  virtual void ProcessNewSessionTicket(const TQsTLSHandshakeMessage& message, TQsTLSSessionInfo& session);
  virtual std::unique_ptr<THashAlgorithm> CreateTranscriptHash() = 0;
  virtual TQsSSLProtocol Protocol() const = 0;
  virtual uint16_t VersionWord() const = 0;

  // Header and body.
  void AddMessage(const TQsTLSHandshakeMessage& message);
  void AppendTranscript(const uint8_t* bytes, int32_t count);
  TBytes TranscriptHash();
  const uint8_t* Transcript() const { return transcript_.data(); }
  int32_t TranscriptLength() const { return transcriptLength_; }
  // Extended master secret: seed = transcript hash, else the randoms.
  void ComputeMasterSecret(const TBytes& premasterSecret);
  void SetMasterSecret(const TBytes& secret);
  const TBytes& MasterSecret() const { return masterSecret_; }
  TQsCipherSuite CipherSuite() const { return host_.SessionInfo().CipherSuite; }
  const TCipherDefinition& SuiteDefinition() const { return TQsCipherSuites::Definition(CipherSuite()); }
  // Client random then server random; seInvalidInputArgs unless 64 bytes.
  TBytes Randoms() const;
  void ClearSecrets();

 protected:
  // An empty master secret (no key exchange happened) is seInvalidInputArgs.
  const TBytes& RequireMasterSecret() const;
  void ClearTranscript();
  IQsTLSLayerHost& host_;
  TBytes masterSecret_;

 private:
  void CopyFrom(const TQsTLSProtocolLayer& source);
  TBytes transcript_;
  int32_t transcriptLength_ = 0;
  std::unique_ptr<THashAlgorithm> transcriptHash_;
};

// The cipher objects of one suite with their keys (mode set, IV set unless GCM).
std::unique_ptr<TSymmetricAlgorithm> CreateSuiteCipher(const TCipherDefinition& suite, const TBytes& key,
                                                       const TBytes& iv);
// The IV length of a suite's records: 0 stream, 4 GCM (the implicit nonce), else the block.
int SuiteIVLength(const TCipherDefinition& suite);
// Wipes every array given.
void WipeAll(std::initializer_list<TBytes*> arrays);

// Key material that overwrites itself when it goes, also when an exception
// passes: premaster and shared secrets, key blocks, derived secrets.
class TQsSecretBytes : public TBytes {
 public:
  TQsSecretBytes() = default;
  explicit TQsSecretBytes(size_t count) : TBytes(count) {}
  TQsSecretBytes(TBytes&& bytes) : TBytes(std::move(bytes)) {}  // takes a secret over
  TQsSecretBytes(const TQsSecretBytes&) = default;
  TQsSecretBytes(TQsSecretBytes&&) = default;
  TQsSecretBytes& operator=(TBytes&& bytes) {
    Wipe();
    TBytes::operator=(std::move(bytes));
    return *this;
  }
  TQsSecretBytes& operator=(const TQsSecretBytes& other) {
    if (this != &other) {
      Wipe();
      TBytes::operator=(other);
    }
    return *this;
  }
  ~TQsSecretBytes() { Wipe(); }

 private:
  // The whole buffer: bytes an erase moved past the end are still in it.
  void Wipe() {
    TBytes::resize(capacity());
    WipeBytes(*this);
  }
};

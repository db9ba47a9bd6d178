// The client side of the TLS handshake, SSL 3.0 to TLS 1.3, as a chain of
// explicit states: each state names the handshake messages (and whether a
// ChangeCipherSpec) it accepts, so a message out of order never reaches the
// code that relies on the steps before it. The version rules live in the
// protocol layers; trust in the server's chain behind IQsTLSServerTrust.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "rtl/RtlSync.h"
#include "tls/TdsKeyExchange.h"
#include "tls/TdsLayers.h"
#include "tls/TdsProtocolLayer.h"
#include "tls/TdsSSLTypes.h"

enum class TQsHandshakeState : uint8_t {
  ExpectServerHello,
  // TLS 1.0 to 1.2, SSL 3.0
  ExpectCertificate,
  ExpectServerKeyExchange,
  // RSA key exchange of an export suite: a temporary RSA key may come first.
  ExpectExportKeyExchangeOrRequestOrDone,
  ExpectCertificateRequestOrDone,
  ExpectServerHelloDone,
  ExpectTicketOrChangeCipherSpec,
  ExpectChangeCipherSpec,
  ExpectFinished,
  // TLS 1.3
  ExpectEncryptedExtensions,
  ExpectCertificateOrRequest,
  ExpectCertificate13,
  ExpectCertificateVerify,
  ExpectFinished13,
  Connected,
};

class TQsTLSClientHandshake final : public IQsTLSRecordHandshake, public IQsTLSLayerHost {
 public:
  // Trust null refuses every server that is to be validated.
  TQsTLSClientHandshake(TQsTLSRecordLayer& recordLayer, TQsTLSOptions* options, IQsTLSServerTrust* trust);
  ~TQsTLSClientHandshake() override;

  // Record layer side.
  TQsSSLProtocol CurrentProtocol() const override { return layer_->Protocol(); }
  uint16_t VersionWord() const override { return layer_->VersionWord(); }
  TQsCompressionAlgorithm NegotiatedCompression() const override { return session_.CompressionAlgorithm; }
  bool IsHandshaking() const override { return inProgress_; }
  // The record layer's HandshakeDoneEvent follows: reset while handshaking, set after.
  void SetHandshaking(bool value) override;
  void BuildClientHello() override;
  // TLS 1.3: a KeyUpdate that asks for one; below, a new handshake under the
  // current keys, only with a server of secure renegotiation (RFC 5746).
  void Renegotiate() override;
  void SendCloseNotify() override;
  int ProcessChangeCipherSpec(TQsTLSRecordBuffer& record) override;
  int ProcessHandshakeRecord(TQsTLSRecordBuffer& record) override;
  int ProcessAlert(TQsTLSRecordBuffer& record) override;

  // Layer side.
  const TBytes& ClientRandom() const override { return clientRandom_; }
  const TBytes& ServerRandom() const override { return serverRandom_; }
  bool ExtendedMasterSecret() const override { return extendedMasterSecret_; }
  TQsTLSSessionInfo& SessionInfo() override { return session_; }

  TQsHandshakeState State() const { return state_; }
  const IQsTLSCertificate* ServerCertificate() const { return serverCertificate_.get(); }
  TQsTLSProtocolLayer& Layer() const { return *layer_; }
  void SendKeyUpdate(bool requestUpdate);
  String ServerName() const;
  // NSS key log lines (SSLKEYLOGFILE format) for a debugging owner; unset: none made.
  std::function<void(const std::string& line)> OnKeyLog;

 private:
  // One message, dispatched by the state; After runs once it is in the transcript.
  void ProcessMessage(const TQsTLSHandshakeMessage& m);
  void AfterMessage(const TQsTLSHandshakeMessage& m);
  [[noreturn]] static void Unexpected();
  void Expect(TQsHandshakeState state) const;

  void ProcessServerHello(const TQsTLSHandshakeMessage& m);
  // TLS 1.3: the CertificateVerify's scheme against the rules, the offer and the key.
  void CheckCertificateVerifyScheme(const TQsTLSHandshakeMessage& m) const;
  void CheckServerExtensions(bool helloRetry);
  void SelectTLS13(const TQsTLSHandshakeMessage& m);
  void PrepareHelloRetry();
  void ProcessServerKeyShare();
  void ProcessEncryptedExtensions(const TQsTLSHandshakeMessage& m);
  void ProcessCertificate(const TQsTLSHandshakeMessage& m);
  void ProcessServerKeyExchange(const TQsTLSHandshakeMessage& m);
  void ProcessCertificateRequest(const TQsTLSHandshakeMessage& m);
  void ProcessServerHelloDone(const TQsTLSHandshakeMessage& m);
  void ProcessServerFinished(const TQsTLSHandshakeMessage& m);
  void ProcessNewSessionTicket(const TQsTLSHandshakeMessage& m);
  void ProcessKeyUpdate(const TQsTLSHandshakeMessage& m);

  void PrepareGroupExtensions(const std::vector<TQsCipherSuite>& offered);
  void SendClientFlight();
  // Certificate (false) or CertificateVerify (true) when the server asked for one.
  void SendClientCertificate(bool verify);
  // seInternalError "Renegotiation is denied" unless the server has RFC 5746.
  void CheckSecureRenegotiation() const;
  TBytes ClientKeyExchange();
  void SendMessage(uint8_t type, TBytes body, bool transcript = true);
  void SendFinished();
  void SendChangeCipherSpec();
  void InstallTLS13Keys(bool write, bool read);
  void FinishHandshake();
  TQsTLSKeySet& KeySet();
  void Log(const char* label, const TBytes& secret) const;
  bool KeyExchangeIsDHE() const;
  bool KeyExchangeIsECDHE() const;
  bool TLS13Enabled() const;

  TQsTLSRecordLayer& recordLayer_;
  TQsTLSOptions* options_;
  IQsTLSServerTrust* trust_;
  std::unique_ptr<TQsTLSProtocolLayer> layer_;
  TQsTLSSessionInfo session_;
  TQsHandshakeState state_ = TQsHandshakeState::ExpectServerHello;
  bool inProgress_ = true;
  bool extendedMasterSecret_ = false;
  bool helloRetryReceived_ = false;
  bool certificateRequested_ = false;
  // TLS 1.3: a CertificateRequest after the handshake waits for its answer.
  bool postHandshakeRequest_ = false;
  bool finishedSent_ = false;
  // Suite, compression and version are fixed: after a ServerHello, or by a resumable session.
  bool sessionEstablished_ = false;
  uint8_t keyUpdateRequested_ = 0;
  uint16_t clientHelloVersion_ = 0;
  TBytes clientRandom_, serverRandom_, pending_;
  std::unique_ptr<TQsTLSKeySet> keySet_;
  std::unique_ptr<IQsTLSCertificate> serverCertificate_;
  // Chosen by the options' OnCertificateRequest; refers to the application's certificate.
  std::unique_ptr<IQsTLSCertificate> clientCertificate_;
  TBytes dhPrime_, dhGenerator_, dhServerPublic_;
  std::unique_ptr<TQsECDHEKeyPair> ecdheKey_;
  // Export suites: the server's temporary RSA key, which the premaster goes under.
  std::unique_ptr<TQsAsymmetricKey> serverTempRSAKey_;
  std::unique_ptr<IQsKeySharePeerPoint> serverPoint_;
  // Close state: sent, received.
  TCriticalSection closeLock_;
  bool closeSent_ = false, closeReceived_ = false;
};

// Host against the pattern: same label count, a lone "*" only as the whole
// leftmost label of the pattern, every other label equal (case ignored);
// no wildcard matches an IP address.
bool MatchHostName(const String& host, const String& pattern);

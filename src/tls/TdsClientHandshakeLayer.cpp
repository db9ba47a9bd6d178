/*
 * Runs the client side of a TLS handshake, SSL 3.0 to TLS 1.3, as a state machine driven by
 * incoming records. Records are joined into messages; each message is checked against state_,
 * consumed, added to the transcript and then answered, and that order must hold because signatures
 * and Finished values hash the transcript. What differs by version sits behind layer_, which is
 * replaced once the server's choice is known. session_ carries suite, compression, version and
 * master secret into renegotiation and resumption, and derived keys go to the record layer. A
 * broken rule raises EQsError.
 */
#include "tls/TdsClientHandshakeLayer.h"

#include <algorithm>
#include <ctime>

#include "base/KXRandom.h"
#include "security/TdsAlgorithmSupport.h"
#include "security/TdsSSLConsts.h"
#include "tls/TdsSSL3HandshakeLayer.h"
#include "tls/TdsServerTrust.h"
#include "tls/TdsTLS13HandshakeLayer.h"
#include "tls/TdsTLS1HandshakeLayer.h"

namespace {

// Message type codes of the TLS standards. ClientHello and EndOfEarlyData are here for the record
// boundary check in ProcessHandshakeRecord; as incoming messages they fall to the default case of
// ProcessMessage and are refused.
enum : uint8_t {
  kHelloRequest = 0, kClientHello = 1, kServerHello = 2, kNewSessionTicket = 4, kEndOfEarlyData = 5,
  kEncryptedExtensions = 8, kCertificate = 11, kServerKeyExchange = 12, kCertificateRequest = 13,
  kServerHelloDone = 14, kCertificateVerify = 15, kClientKeyExchange = 16, kFinished = 20, kKeyUpdate = 24,
};

// RFC 8446 4.1.3: the random of a HelloRetryRequest.
const uint8_t kHelloRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                       0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                       0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// The 24-bit length field could announce up to 16,777,215 bytes, so the bytes held for an
// incomplete message are bounded here, at 1,048,576.
constexpr size_t kMaxPendingHandshake = 1 << 20;
// A server sends this as a warning when it declines a ClientHello on a running connection.
// ProcessAlert turns it into a failure in spite of the warning level.
constexpr uint8_t kAlertNoRenegotiation = 100;

// Appends the low width bytes of value, most significant first: 300 at width 2 gives 01 2C. Higher
// bits are dropped without an error, so the value must fit the width.
void Put(TBytes& out, uint32_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The length prefix has the same limit as Put: at width 1 the bytes may number at most 255, at
// width 2 at most 65,535.
void PutVector(TBytes& out, const TBytes& bytes, int width) {
  Put(out, static_cast<uint32_t>(bytes.size()), width);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A length-prefixed field of a body at Position, which moves past it.
TBytes ReadVector(const TQsTLSHandshakeMessage& m, int32_t& position, int width) {
  // The length is compared with what remains after the prefix, not added to position, so a huge
  // value cannot overflow the sum. With a 10-byte body, position 2 and width 1, a length byte of 8
  // fails because 7 bytes remain.
  const int32_t length = static_cast<int32_t>(ReadBodyBE(m, position, width));
  position += width;
  if (length > m.Length - position) throw EQsError(seInvalidMessage);
  const uint8_t* p = MessageBody(m) + position;
  position += length;
  return TBytes(p, p + length);
}

// Two lowercase digits for each byte, leading zero kept: 0x0A becomes "0a". Log uses it for the
// random and the secret.
std::string HexText(const TBytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Both ends are included. The test rests on the order of the enumerators, so a suite inserted at
// the wrong place in the enum would be given the wrong key exchange or key type.
bool IsSuiteIn(TQsCipherSuite suite, TQsCipherSuite from, TQsCipherSuite to) { return suite >= from && suite <= to; }

// With from null the layer starts with an empty transcript. Passing from is for a change of
// version in mid-handshake, when the ClientHello is already in the transcript and the new layer
// has to continue from it.
std::unique_ptr<TQsTLSProtocolLayer> LayerFor(TQsSSLProtocol protocol, IQsTLSLayerHost& host,
                                              const TQsTLSProtocolLayer* from) {
  switch (protocol) {
    case spSsl3: return from ? TQsTLSProtocolLayer::CreateFrom<TQsSSL3ProtocolLayer>(from)
                             : std::make_unique<TQsSSL3ProtocolLayer>(host);
    case spTls1: return from ? TQsTLSProtocolLayer::CreateFrom<TQsTLS10ProtocolLayer>(from)
                             : std::make_unique<TQsTLS10ProtocolLayer>(host);
    case spTls11: return from ? TQsTLSProtocolLayer::CreateFrom<TQsTLS11ProtocolLayer>(from)
                              : std::make_unique<TQsTLS11ProtocolLayer>(host);
    case spTls12: return from ? TQsTLSProtocolLayer::CreateFrom<TQsTLS12ProtocolLayer>(from)
                              : std::make_unique<TQsTLS12ProtocolLayer>(host);
    case spTls13: return from ? TQsTLSProtocolLayer::CreateFrom<TQsTLS13ProtocolLayer>(from)
                              : std::make_unique<TQsTLS13ProtocolLayer>(host);
  }
  RTL_ASSERT(false, u"TdsLayers");
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------

TQsTLSClientHandshake::TQsTLSClientHandshake(TQsTLSRecordLayer& recordLayer, TQsTLSOptions* options,
                                             IQsTLSServerTrust* trust)
    : recordLayer_(recordLayer), options_(options), trust_(trust) {
  // The other methods use options_ without a check. trust_ may be null at this point;
  // ProcessCertificate then refuses whatever the server presents.
  if (!options_) throw EQsError(seInvalidInputArgs);
  InstallKeyShareCurves();
  // A provisional choice: this layer records the first ClientHello, and ProcessServerHello
  // replaces it when the server picks another version.
  layer_ = LayerFor(TQsTLSProtocolHelper::LowestEnabledProtocol(options_->Protocols), *this, nullptr);
  // A session of an earlier connection, offered for resumption by its id.
  TQsTLSSessionInfo* saved = options_->SessionInfo;
  // The id is needed because a server accepts resumption by echoing it, and the master secret
  // because the short handshake has no key exchange. TLS 1.3 is left out since it resumes by
  // pre-shared key, not by id. When a condition fails, a full handshake follows.
  if (saved && saved->Resumable() && saved->Protocol != spTls13 && !saved->SessionId().empty() &&
      !saved->MasterSecret().empty() && options_->Protocols.Contains(saved->Protocol)) {
    session_.Assign(*saved);
    // From here BuildClientHello offers the one suite of the session, and ProcessServerHello holds
    // the server to it even when the server answers with a full handshake.
    sessionEstablished_ = true;
    layer_ = LayerFor(session_.Protocol, *this, nullptr);
  }
}

TQsTLSClientHandshake::~TQsTLSClientHandshake() {
  WipeAll({&clientRandom_, &serverRandom_, &dhServerPublic_});
}

// The event is signalled while no handshake runs, so a thread waiting on it is held back during
// one. A repeated value leaves it alone: the second ClientHello after a HelloRetryRequest passes
// true again.
void TQsTLSClientHandshake::SetHandshaking(bool value) {
  if (value == inProgress_) return;
  inProgress_ = value;
  if (value)
    recordLayer_.HandshakeDoneEvent().ResetEvent();
  else
    recordLayer_.HandshakeDoneEvent().SetEvent();
}

void TQsTLSClientHandshake::Unexpected() { throw EQsError(seUnexpectedPacketType); }

// Handlers call this before they touch the message, so one that arrives out of turn raises before
// it changes the session or the keys.
void TQsTLSClientHandshake::Expect(TQsHandshakeState state) const {
  if (state_ != state) Unexpected();
}

bool TQsTLSClientHandshake::TLS13Enabled() const { return options_->Protocols.Contains(spTls13); }

// Meaningful once ProcessServerHello has stored the suite. Below TLS 1.3, a suite that is neither
// in this range nor in the ECDHE range is handled as RSA key exchange.
bool TQsTLSClientHandshake::KeyExchangeIsDHE() const {
  return IsSuiteIn(session_.CipherSuite, csDHE_RSA_DES_56_CBC_SHA, csDHE_RSA_AES_256_GCM_SHA384);
}

bool TQsTLSClientHandshake::KeyExchangeIsECDHE() const {
  return IsSuiteIn(session_.CipherSuite, csECDHE_RSA_RC4_128_CBC_SHA, csECDHE_ECDSA_AES_256_GCM_SHA384);
}

// The name ProcessCertificate hands to the trust check. When server_name holds several names the
// last one counts.
String TQsTLSClientHandshake::ServerName() const {
  if (auto* ext = options_->ClientHelloExtensions->FindByClass<TQsTLSServerNameExtension>())
    if (!ext->HostNames().empty()) return ext->HostNames().back();
  // No server_name sent (an address, or a caller that sends none): the host connected to.
  return options_->HostName;
}

// Checks the two scheme bytes at the start of a TLS 1.3 CertificateVerify; the signature itself is
// left to layer_->VerifyCertificateVerify, which runs afterwards. The scheme must be known,
// allowed for handshakes, offered by this client, and suited to the certificate's key.
void TQsTLSClientHandshake::CheckCertificateVerifyScheme(const TQsTLSHandshakeMessage& m) const {
  if (m.Length < 2 || !serverCertificate_) throw EQsError(seInvalidMessage);
  // The row is an index into SignatureSchemes; the offered list holds the same indexes, which is
  // why they can be compared directly below.
  const uint8_t row = TQsCipherSuites::SignatureSchemeFromBytes(TBytes(MessageBody(m), MessageBody(m) + 2), 0);
  if (row == kNoSignatureScheme) throw EQsError(seInvalidSignatureSchemeAlgorithm);
  // RFC 8446 4.4.3: PKCS #1 v1.5 and SHA-1 never sign a handshake; 4.2.3: only a scheme
  // this client offered, and an ECDSA scheme only with its own curve.
  const TTLSSignatureAndHashAlgorithm& s = SignatureSchemes[row];
  // An RSA key therefore has to sign with PSS. A PKCS #1 scheme may well be in the offered list,
  // because it remains valid for signatures inside certificates, and is still refused here.
  if (s.Padding == pmPKCS1Signature || s.Hash == haSHA1) throw EQsError(seInvalidSignatureSchemeAlgorithm);
  // Without the extension in the list there is nothing to compare with, and the checks of padding,
  // hash and key decide alone.
  if (auto* offered = options_->ClientHelloExtensions->FindByClass<TQsTLSSignatureAlgorithmsExtension>()) {
    bool found = false;
    for (int i = 0; i < offered->Count() && !found; ++i) found = offered->Items(i) == row;
    if (!found) throw EQsError(seInvalidSignatureSchemeAlgorithm);
  }
  TQsAsymmetricKey& key = serverCertificate_->Key();
  if (s.Signature != key.Algorithm()) throw EQsError(seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  if (key.Algorithm() == aaEC) {
    // These are positions in SignatureSchemes, so reordering that table means changing them too. A
    // P-256 key with the P-384 scheme fails as 4 against 3. A curve not listed leaves own at
    // kNoSignatureScheme, which row cannot equal after the test above, so it is refused.
    constexpr uint8_t kRowP256 = 3, kRowP384 = 4, kRowP521 = 5, kRowEd25519 = 12;
    uint8_t own = kNoSignatureScheme;
    switch (key.ECData().CurveName) {
      case secp256r1: own = kRowP256; break;
      case secp384r1: own = kRowP384; break;
      case secp521r1: own = kRowP521; break;
      case curve25519: own = kRowEd25519; break;
      default: break;
    }
    if (row != own) throw EQsError(seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  }
}

// One line of the key log format that protocol analysers read: label, client random, secret. The
// client random is what ties the secret to a captured connection. The receiver of OnKeyLog can
// decrypt the traffic, and with no receiver set nothing is formatted.
void TQsTLSClientHandshake::Log(const char* label, const TBytes& secret) const {
  if (OnKeyLog) OnKeyLog(std::string(label) + " " + HexText(clientRandom_) + " " + HexText(secret));
}

// The message enters the transcript before it is sent, so the next Finished or signature computed
// covers it. KeyUpdate passes false, since TLS 1.3 keeps it out of the transcript.
void TQsTLSClientHandshake::SendMessage(uint8_t type, TBytes body, bool transcript) {
  TQsTLSHandshakeMessage m(type, std::move(body));
  if (transcript) layer_->AddMessage(m);
  recordLayer_.SendHandshakeMessage(m);
}

// ---------------------------------------------------------------------------
// ClientHello

void TQsTLSClientHandshake::PrepareGroupExtensions(const std::vector<TQsCipherSuite>& offered) {
  TQsTLSExtensionList& list = *options_->ClientHelloExtensions;
  // Every suite from this enumerator to the end of the enum counts as needing groups, so the enum
  // order matters here as well.
  const bool ec = std::any_of(offered.begin(), offered.end(), [](TQsCipherSuite s) { return s >= csECDHE_RSA_RC4_128_CBC_SHA; });
  auto remove = [&](TQsTLSExtensionKind kind) {
    // Runs from the end so that a deletion does not shift items still to be visited.
    for (int i = list.Count() - 1; i >= 0; --i)
      if (list.Items(i)->GetKind() == kind) list.Delete(i);
  };
  if (!ec) {
    remove(ekECPointFormats);
    remove(ekSupportedGroups);
    return;
  }
  if (!list.FindByClass<TQsTLSECPointFormatsExtension>()) list.Add(std::make_unique<TQsTLSECPointFormatsExtension>());
  // Replaces whatever formats a caller set: ProcessServerKeyExchange accepts points of
  // uncompressed length and no other for these curves.
  list.FindByClass<TQsTLSECPointFormatsExtension>()->SetFormats({pfUncompressed});
  // Groups already in the list stay as they are, whether set by a caller or narrowed by
  // PrepareHelloRetry. The return also skips the key share below, so whoever set the groups
  // decides on the shares too.
  if (list.FindByClass<TQsTLSSupportedGroupsExtension>()) return;
  auto groups = std::make_unique<TQsTLSSupportedGroupsExtension>();
  // The order states preference. curve25519 leads, and it is also the group for which the key
  // share below is made in advance.
  for (TQsECName c : {curve25519, secp384r1, secp256r1, secp256k1, secp521r1, sect571r1, sect571k1, sect409r1,
                      sect409k1, sect283r1, sect283k1, secp224r1, secp224k1})
    groups->AddCurve(c);
  if (TLS13Enabled()) {
    for (TQsFFDHEGroup g : {ffdhe2048, ffdhe3072, ffdhe4096, ffdhe6144, ffdhe8192}) groups->AddFFDHE(g);
    // A share for the first group up front spares the HelloRetryRequest round trip.
    if (!list.FindByClass<TQsTLSKeyShareExtension>()) {
      auto share = std::make_unique<TQsTLSKeyShareExtension>();
      share->AddCurve(curve25519);
      list.Add(std::move(share));
    }
  }
  list.Add(std::move(groups));
}

// Serves three cases: the first ClientHello of a connection, the second one after a
// HelloRetryRequest, and a renegotiation from Connected. It builds the body in wire order, sends
// it and waits for a ServerHello.
void TQsTLSClientHandshake::BuildClientHello() {
  // A first ClientHello also starts in ExpectServerHello, so the flag is what tells a retry from
  // it. In a retry the random and the session id must be those of the first ClientHello (RFC 8446
  // 4.1.2), and the layer must stay because it holds the transcript.
  const bool retry = state_ == TQsHandshakeState::ExpectServerHello && helloRetryReceived_;
  const bool renegotiation = state_ == TQsHandshakeState::Connected;
  if (!retry && !renegotiation && state_ != TQsHandshakeState::ExpectServerHello) Unexpected();
  if (!options_->ClientHelloExtensions) throw EQsError(seInvalidInputArgs);
  TQsTLSExtensionList& list = *options_->ClientHelloExtensions;
  SetHandshaking(true);
  std::vector<TQsCipherSuite> offered;
  if (sessionEstablished_) {
    // A renegotiation, a resumption or the second ClientHello of TLS 1.3:
    // the session fixes suite, compression and version.
    offered.push_back(session_.CipherSuite);
    if (!retry) {
      // Leftovers of the previous handshake. finishedSent_ left true, for instance, would make
      // FinishHandshake of a resumed session skip this side's ChangeCipherSpec and Finished, and
      // an old certificateRequested_ would send a Certificate nobody asked for.
      finishedSent_ = certificateRequested_ = extendedMasterSecret_ = false;
      clientCertificate_.reset();
      // A fresh transcript; the master secret comes back only if the server resumes.
      layer_ = LayerFor(session_.Protocol, *this, nullptr);
      clientHelloVersion_ = layer_->VersionWord();
      keySet_.reset();
      PrepareGroupExtensions(offered);
    }
  } else {
    // A cookie is an echo of one received in a HelloRetryRequest, so a first ClientHello has none
    // to send.
    if (list.FindByClass<TQsTLSCookieExtension>()) throw EQsError(seCookiesInInitialClientHello);
    // Keeps a suite when at least one of its protocols is enabled: with TLS 1.2 alone enabled, a
    // suite defined for TLS 1.3 only is dropped.
    for (TQsCipherSuite s : options_->CipherSuites())
      if (!(TQsCipherSuites::Definition(s).SupportedProtocols & options_->Protocols).Empty()) offered.push_back(s);
    if (offered.empty()) throw EQsError(seInvalidCipherAlgorithm);
    clientHelloVersion_ = TQsTLSProtocolHelper::ClientHelloVersion(options_->Protocols);
    if (TLS13Enabled()) {
      // TLS 1.3 does not resume by id, but a non-empty id makes the exchange look like a TLS 1.2
      // resumption to middleboxes (RFC 8446 D.4). The server has to echo it, which
      // ProcessServerHello checks.
      TBytes id(32);
      OSRandom().RandomBytes(id);
      session_.SetSessionId(id);
      if (!list.FindByClass<TQsTLSSupportedVersionsExtension>()) {
        // Every enabled version, highest first: a server without TLS 1.3 picks from the rest.
        auto versions = std::make_unique<TQsTLSSupportedVersionsExtension>();
        versions->SetVersions(options_->Protocols);
        list.Add(std::move(versions));
      }
    }
    PrepareGroupExtensions(offered);
  }
  if (!retry) {
    // Four bytes of Unix time, most significant first, then 28 random bytes. A time of 0x65A0B1C2
    // gives 65 A0 B1 C2.
    clientRandom_.assign(32, 0);
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    for (int i = 0; i < 4; ++i) clientRandom_[static_cast<size_t>(i)] = static_cast<uint8_t>(now >> (24 - 8 * i));
    OSRandom().Random(clientRandom_.data() + 4, 28);
  }
  TBytes body;
  // Version words keep the major number in the low byte, so the halves are swapped for the wire:
  // TLS 1.0 is 0x0103 here, becomes 0x0301 and is written 03 01.
  Put(body, static_cast<uint32_t>((clientHelloVersion_ & 0xFF) << 8 | clientHelloVersion_ >> 8), 2);
  body.insert(body.end(), clientRandom_.begin(), clientRandom_.end());
  PutVector(body, session_.SessionId(), 1);
  TBytes suites;
  for (TQsCipherSuite s : offered) Put(suites, CipherSuiteCodes[s], 2);
  PutVector(body, suites, 2);
  PutVector(body, TQsTLSCompressionHelper::ClientHelloCompressionList(
                      sessionEstablished_ ? session_.CompressionAlgorithm : options_->CompressionAlgorithm), 1);
  const TBytes extensions = list.Encode();
  body.insert(body.end(), extensions.begin(), extensions.end());
  SendMessage(kClientHello, std::move(body));
  state_ = TQsHandshakeState::ExpectServerHello;
}

void TQsTLSClientHandshake::CheckSecureRenegotiation() const {
  auto* info = options_->ClientHelloExtensions->FindByClass<TQsTLSRenegotiationInfoExtension>();
  // Without RFC 5746 a man in the middle could splice his own handshake in front of ours.
  if (!info || !info->SecureRenegotiation()) throw EQsError(u"Renegotiation is denied", {}, seInternalError);
}

// Asks for fresh keys on an established connection. TLS 1.3 has no renegotiation, so there a
// KeyUpdate that also asks the server to update takes its place. While a handshake runs the call
// does nothing.
void TQsTLSClientHandshake::Renegotiate() {
  if (inProgress_) return;
  if (CurrentProtocol() == spTls13) return SendKeyUpdate(true);
  if (state_ != TQsHandshakeState::Connected) Unexpected();
  CheckSecureRenegotiation();
  // Must come before BuildClientHello, which encodes the extension list: the renegotiation_info
  // sent has to be that of a renegotiation, not of a first handshake.
  options_->ClientHelloExtensions->FindByClass<TQsTLSRenegotiationInfoExtension>()->SetRenegotiating(true);
  BuildClientHello();
}

// ---------------------------------------------------------------------------
// Records

int TQsTLSClientHandshake::ProcessHandshakeRecord(TQsTLSRecordBuffer& record) {
  if (record.PlaintextLength == 0) throw EQsError(seInvalidMessage);
  recordLayer_.LockWrite();
  // A destructor releases the lock because the handlers report failure by exception.
  struct TUnlock {
    TQsTLSRecordLayer& Layer;
    ~TUnlock() { Layer.UnlockWrite(); }
  } unlock{recordLayer_};
  const size_t pendingLength = pending_.size();
  TBytes data = std::move(pending_);
  pending_.clear();
  const uint8_t* plain = record.Plaintext() + record.ReadPosition;
  data.insert(data.end(), plain, plain + record.PlaintextLength);
  size_t position = 0;
  bool first = true;
  while (data.size() - position >= 4) {
    // A header is one type byte and a 24-bit length: 0B 00 01 2C announces a Certificate of 300
    // bytes. If fewer than 304 bytes are there, the loop ends and the bytes wait for the next
    // record.
    const size_t length = static_cast<size_t>(data[position + 1]) << 16 | data[position + 2] << 8 | data[position + 3];
    if (length > data.size() - position - 4) break;
    const uint8_t type = data[position];
    // Keys change around the messages tested next, so each of them must be the first in its record
    // with no bytes held over; otherwise data from before and after a key change could be mixed.
    // Finished may follow other messages in its record, but not in a call that began with held
    // bytes.
    const bool startsRecord = first && pendingLength == 0;
    if ((type == kClientHello || type == kServerHello || type == kEndOfEarlyData || type == kKeyUpdate) &&
        !startsRecord)
      Unexpected();
    if (type == kFinished && pendingLength > 0) Unexpected();
    TQsTLSHandshakeMessage m(type, data, static_cast<int32_t>(position + 4), static_cast<int32_t>(length));
    // A Finished or CertificateVerify covers the messages before it, so it is verified while the
    // transcript does not yet contain it. The protocol is read again after this call, because a
    // ServerHello may just have changed it.
    ProcessMessage(m);
    // HelloRequest, and TLS 1.3's NewSessionTicket and KeyUpdate, stay out
    // of the transcript (RFC 5246 7.4.1.1, RFC 8446 4.4.1).
    const bool post13 = CurrentProtocol() == spTls13 && (type == kNewSessionTicket || type == kKeyUpdate);
    if (type != kHelloRequest && !post13) layer_->AddMessage(m);
    AfterMessage(m);
    position += 4 + length;
    first = false;
  }
  pending_.assign(data.begin() + static_cast<ptrdiff_t>(position), data.end());
  // A message still incomplete past 1 MB is no handshake message a client takes.
  if (pending_.size() > kMaxPendingHandshake) throw EQsError(seInvalidMessageLength);
  return kRecordStateData;
}

// The receiving half: checks the order, validates and stores, and sends nothing. Replies belong to
// AfterMessage, which runs once the message is in the transcript.
void TQsTLSClientHandshake::ProcessMessage(const TQsTLSHandshakeMessage& m) {
  switch (m.Type) {
    case kHelloRequest:
      // During a handshake it changes nothing (RFC 5246 7.4.1.1); afterwards it
      // starts a renegotiation, which only a server of RFC 5746 gets.
      if (m.Length != 0) throw EQsError(seInvalidMessage);
      if (CurrentProtocol() == spTls13) throw EQsError(seRenegotiationDenied);
      if (state_ == TQsHandshakeState::Connected) CheckSecureRenegotiation();
      return;
    case kServerHello: return ProcessServerHello(m);
    case kNewSessionTicket: return ProcessNewSessionTicket(m);
    case kEncryptedExtensions: return ProcessEncryptedExtensions(m);
    case kCertificate: return ProcessCertificate(m);
    case kServerKeyExchange: return ProcessServerKeyExchange(m);
    case kCertificateRequest: return ProcessCertificateRequest(m);
    case kServerHelloDone: return ProcessServerHelloDone(m);
    case kCertificateVerify:
      // ProcessCertificate sets this state under TLS 1.3 alone, so a server of a lower version
      // cannot bring a CertificateVerify in here.
      Expect(TQsHandshakeState::ExpectCertificateVerify);
      CheckCertificateVerifyScheme(m);
      layer_->VerifyCertificateVerify(m, serverCertificate_.get(), true);
      state_ = TQsHandshakeState::ExpectFinished13;
      return;
    case kFinished: return ProcessServerFinished(m);
    case kKeyUpdate: return ProcessKeyUpdate(m);
    default: Unexpected();
  }
}

// The sending half of a message's handling. Types without a case need no reply.
void TQsTLSClientHandshake::AfterMessage(const TQsTLSHandshakeMessage& m) {
  switch (m.Type) {
    case kHelloRequest:
      if (state_ == TQsHandshakeState::Connected) Renegotiate();
      return;
    case kServerHello:
      if (CurrentProtocol() != spTls13) return;
      // ProcessServerHello sets this flag anew for each ServerHello. It is true just for a
      // HelloRetryRequest, which calls for a second ClientHello; the ServerHello that follows
      // clears it and brings the server's key share.
      if (helloRetryReceived_)
        BuildClientHello();
      else
        ProcessServerKeyShare();
      return;
    case kServerHelloDone: return SendClientFlight();
    case kCertificateRequest:
      // RFC 8446 4.6.2: Certificate, CertificateVerify when one was chosen, and
      // Finished under the current client application secret.
      if (postHandshakeRequest_) {
        postHandshakeRequest_ = false;
        SendClientCertificate(false);
        SendClientCertificate(true);
        // Cleared after both calls, since SendClientCertificate sends nothing while it is false.
        // The Finished comes last because it covers the certificate messages just sent.
        certificateRequested_ = false;
        SendMessage(kFinished, layer_->ComputeFinished());
      }
      return;
    case kFinished: return FinishHandshake();
    case kKeyUpdate:
      // The reply passes false, so it does not ask for an update in return; two peers that each
      // asked again would never stop.
      if (keyUpdateRequested_ == 1) SendKeyUpdate(false);
      return;
    default: return;
  }
}

int TQsTLSClientHandshake::ProcessChangeCipherSpec(TQsTLSRecordBuffer& record) {
  if (record.PlaintextLength != 1 || record.Plaintext()[record.ReadPosition] != 1) throw EQsError(seInvalidMessage);
  if (CurrentProtocol() == spTls13) {
    // Middlebox compatibility (RFC 8446 D.4): only during the handshake, and ignored.
    if (state_ == TQsHandshakeState::Connected || (state_ == TQsHandshakeState::ExpectServerHello && !helloRetryReceived_))
      Unexpected();
    return kRecordStateNone;
  }
  // Only once this client sent its Finished after a full key exchange: a
  // ChangeCipherSpec anywhere else would install keys from no secret.
  if (state_ != TQsHandshakeState::ExpectChangeCipherSpec && state_ != TQsHandshakeState::ExpectTicketOrChangeCipherSpec)
    Unexpected();
  // In a full handshake this takes the half that SendChangeCipherSpec left in the cached set. In a
  // resumption the server switches first, and the set is derived here from the session's master
  // secret.
  TQsTLSKeySet& keys = KeySet();
  recordLayer_.SetReadKeys(std::move(keys.ServerWriteCipher), keys.ServerWriteNonce, std::move(keys.ServerWriteMAC));
  state_ = TQsHandshakeState::ExpectFinished;
  return kRecordStateNone;
}

// An alert is two bytes, level and description. Level 2 is fatal and raises with the description
// code. Among warnings, a refused renegotiation and close_notify (0) are acted on and the rest are
// passed over.
int TQsTLSClientHandshake::ProcessAlert(TQsTLSRecordBuffer& record) {
  if (record.PlaintextLength != 2) throw EQsError(seInvalidMessage);
  const uint8_t* alert = record.Plaintext() + record.ReadPosition;
  if (alert[0] == 2) throw EQsError(seFailureAlert, {static_cast<int>(alert[1])});
  // no_renegotiation answers our ClientHello: waiting on would hang.
  if (alert[1] == kAlertNoRenegotiation && inProgress_ && state_ == TQsHandshakeState::ExpectServerHello)
    throw EQsError(seRenegotiationDenied);
  if (alert[1] != 0) return kRecordStateData;
  // close_notify before the handshake ended: nothing more comes, and waiting would hang.
  if (inProgress_) throw EQsError(u"The server closed the connection during the TLS handshake", {}, seConnectionClosed);
  {
    // The block ends the guard before SendCloseNotify takes the same lock.
    TCriticalSectionGuard guard(closeLock_);
    closeReceived_ = true;
  }
  SendCloseNotify();
  return kRecordStateCloseNotify;
}

// Sends close_notify at most once. The flag is set under the lock before the send, so of two
// threads closing together one returns early, and the lock is not held during the write.
void TQsTLSClientHandshake::SendCloseNotify() {
  {
    TCriticalSectionGuard guard(closeLock_);
    if (closeSent_) return;
    closeSent_ = true;
  }
  const uint8_t alert[2] = {1, 0};
  recordLayer_.SendRecords(nullptr, 0, alert, 2, kContentAlert);
}

// ---------------------------------------------------------------------------
// ServerHello

void TQsTLSClientHandshake::ProcessServerHello(const TQsTLSHandshakeMessage& m) {
  Expect(TQsHandshakeState::ExpectServerHello);
  if (!options_->ServerHelloExtensions) throw EQsError(seInvalidInputArgs);
  // The shortest ServerHello has 38 bytes: version 2, random 32, id length 1, suite 2, compression
  // 1. This test also covers the fixed reads up to offset 34 below.
  if (m.Length <= 37) throw EQsError(seInvalidMessage);
  const uint8_t* body = MessageBody(m);
  // The major number goes into the low byte, as in VersionWord: 03 01 on the wire becomes 0x0103.
  const uint16_t serverVersion = static_cast<uint16_t>(body[0] | body[1] << 8);
  // A HelloRetryRequest has the type and layout of a ServerHello and is recognised by this fixed
  // random. One is allowed in a handshake; a second is refused.
  const bool retry = std::equal(body + 2, body + 34, kHelloRetryRandom);
  if (retry && helloRetryReceived_) Unexpected();
  helloRetryReceived_ = retry;
  serverRandom_.assign(body + 2, body + 34);
  int32_t position = 34;
  const TBytes sessionId = ReadVector(m, position, 1);
  if (sessionId.size() > 32) throw EQsError(seInvalidMessage);
  // The end is capped at the body's length so that the copy cannot run past it. In a 38-byte body
  // with a 3-byte id, position is 38 and the copy is empty, which the next line refuses.
  const TBytes suiteCode(body + position, body + std::min(position + 2, m.Length));
  if (suiteCode.size() < 2 || m.Length < position + 3) throw EQsError(seInvalidMessage);
  const TQsCipherSuite suite = TQsCipherSuites::CipherSuiteFromBytes(suiteCode, 0);
  // This is the configured list, which may hold suites that BuildClientHello filtered out. Those
  // belong to no enabled protocol and fail the SupportedProtocols test further down.
  const auto& offered = options_->CipherSuites();
  if (suite == csNONE || std::find(offered.begin(), offered.end(), suite) == offered.end())
    throw EQsError(seVerifyEncAlgFailed);
  const TQsCompressionAlgorithm compression =
      TQsTLSCompressionHelper::CompressionFromWire(TBytes(body + position + 2, body + position + 3), 0);
  // No compression is acceptable on a first handshake whatever was asked for, while an established
  // session must get exactly its own algorithm back.
  const TQsCompressionAlgorithm asked = sessionEstablished_ ? session_.CompressionAlgorithm : options_->CompressionAlgorithm;
  if (compression != coNone && asked == coNone) throw EQsError(seVerifyCompressAlgFailed);
  // A renegotiation, a resumption and the ServerHello after a HelloRetryRequest keep the session's suite.
  if (sessionEstablished_ && (session_.CipherSuite != suite || session_.CompressionAlgorithm != compression))
    throw EQsError(session_.CipherSuite != suite ? seVerifyEncAlgFailed : seVerifyCompressAlgFailed);
  session_.CipherSuite = suite;
  session_.CompressionAlgorithm = compression;
  position += 3;
  TQsTLSExtensionList& server = *options_->ServerHelloExtensions;
  // Extensions of a HelloRetryRequest or an earlier handshake must not count as part of this
  // ServerHello.
  server.Clear();
  if (position < m.Length) {
    const TBytes rest(body + position, body + m.Length);
    server.Decode(rest, 0, static_cast<int32_t>(rest.size()));
  }
  // Has to run before the master secret checks below, because it sets extendedMasterSecret_ when
  // the server agreed to that extension.
  CheckServerExtensions(retry);
  // Once secure renegotiation is established, each later ServerHello must carry the extension
  // again (RFC 5746).
  if (auto* info = options_->ClientHelloExtensions->FindByClass<TQsTLSRenegotiationInfoExtension>())
    if (info->SecureRenegotiation() && !server.FindByClass<TQsTLSRenegotiationInfoExtension>())
      throw EQsError(seRenegotiationDenied);

  if (!TQsTLSProtocolHelper::IsProtocolEnabled(options_->Protocols, serverVersion) ||
      (sessionEstablished_ && session_.Protocol != spTls13 && serverVersion != layer_->VersionWord()))
    throw EQsError(seNotAgreeOnProtocol);
  TQsSSLProtocol protocol = TQsTLSProtocolHelper::ProtocolFromVersionWord(serverVersion);
  if (protocol == spTls13) protocol = spTls12;  // 03 03 on the wire; supported_versions says more
  // The version field cannot express TLS 1.3, so the presence of this extension selects it, and
  // SelectTLS13 refuses an extension that does not name TLS 1.3.
  if (server.FindByClass<TQsTLSSupportedVersionsExtension>()) {
    SelectTLS13(m);
    protocol = spTls13;
  } else if (layer_->Protocol() != protocol) {
    auto next = LayerFor(protocol, *this, layer_.get());
    layer_ = std::move(next);
  }
  session_.Protocol = protocol;
  // RFC 8446 4.1.3 downgrade sentinels.
  static const uint8_t downgrade[7] = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44};
  const uint8_t* tail = serverRandom_.data() + 24;
  // A server that supports a higher version marks its random when it settles for a lower one: last
  // byte 1 for TLS 1.2, 0 below that. If this client had the higher version enabled, its offer did
  // not arrive intact. With the marker and 1 under TLS 1.2, a client with TLS 1.3 enabled refuses,
  // while one limited to TLS 1.2 goes on.
  if (std::equal(tail, tail + 7, downgrade) &&
      ((TLS13Enabled() && protocol == spTls12 && tail[7] <= 1) ||
       (options_->Protocols.Contains(spTls12) && protocol < spTls12 && tail[7] == 0)))
    throw EQsError(seIllegalRandomParameter);
  // Suite and version are chosen in separate fields, so a TLS 1.3 suite could come with TLS 1.2;
  // the pair is checked once both are known.
  if (!TQsCipherSuites::Definition(suite).SupportedProtocols.Contains(protocol))
    throw EQsError(seInvalidCipherAlgorithm);
  if (protocol != spTls13) {
    // The server resumes when it echoes the id of a session this client offered.
    const bool resumed = sessionEstablished_ && !sessionId.empty() && sessionId == session_.SessionId() &&
                         !session_.MasterSecret().empty();
    // After the comparison above, which needs the id this client offered. An empty id from the
    // server means the session cannot be offered again, and FinishHandshake then does not store
    // it.
    session_.SetSessionId(sessionId);
    // RFC 7627 5.3: a resumption keeps the session's master secret derivation either way.
    if (resumed && session_.ExtendedMasterSecret != extendedMasterSecret_)
      throw EQsError(u"The resumed session changes its extended master secret", {}, seErrorHandshakeProcedure);
    session_.ExtendedMasterSecret = extendedMasterSecret_;
    if (resumed) {
      // A resumption has no certificate and no key exchange, so the stored master secret is what
      // KeySet derives keys from, and the server's ChangeCipherSpec may come next.
      layer_->SetMasterSecret(session_.MasterSecret());
      state_ = TQsHandshakeState::ExpectTicketOrChangeCipherSpec;
    } else {
      // Set again by FinishHandshake, so a session whose handshake broke off is not offered later.
      session_.SetResumable(false);
      state_ = TQsHandshakeState::ExpectCertificate;
    }
  } else if (!retry) {
    // The server must echo the random id of the ClientHello. A HelloRetryRequest skips this
    // branch, and state_ stays at ExpectServerHello as BuildClientHello needs for a retry.
    if (sessionId != session_.SessionId()) throw EQsError(seIllegalSessionIDParameter);
    state_ = TQsHandshakeState::ExpectEncryptedExtensions;
  }
  // Set after a HelloRetryRequest too: the second ClientHello then offers the one suite the server
  // picked, and the next ServerHello must name it again.
  sessionEstablished_ = true;
}

// A server may answer just the extensions the client sent. The exception is a cookie in a
// HelloRetryRequest, which is copied into the client's list so that the second ClientHello returns
// it.
void TQsTLSClientHandshake::CheckServerExtensions(bool helloRetry) {
  TQsTLSExtensionList& client = *options_->ClientHelloExtensions;
  TQsTLSExtensionList& server = *options_->ServerHelloExtensions;
  for (int i = 0; i < server.Count(); ++i) {
    TQsTLSExtension& e = *server.Items(i);
    const TQsTLSExtensionKind kind = e.GetKind();
    if (kind == ekUnknown) throw EQsError(seUnknownExtensionClass, {IntToStr(e.GetType())});
    if (kind == ekCookie) {
      if (!helloRetry) throw EQsError(seUnsupportedExtension, {e.ClassName()});
      if (client.FindByClass<TQsTLSCookieExtension>()) throw EQsError(seCookiesInInitialClientHello);
      auto copy = e.Create();
      copy->Assign(e);
      client.Add(std::move(copy));
      continue;
    }
    bool offered = false;
    for (int j = 0; j < client.Count(); ++j) offered = offered || client.Items(j)->GetKind() == kind;
    // These three kinds are a client's to send, so a server's copy is refused even when the client
    // offered the same kind.
    if (!offered || kind == ekSignatureAlgorithms || kind == ekSignatureAlgorithmsCert || kind == ekPostHandshakeAuth)
      throw EQsError(seUnsupportedExtension, {e.ClassName()});
    if (kind == ekExtendedMasterSecret) extendedMasterSecret_ = true;
    if (kind == ekRenegotiationInfo)
      client.FindByClass<TQsTLSRenegotiationInfoExtension>()->CheckReceived(
          static_cast<TQsTLSRenegotiationInfoExtension&>(e));
  }
}

void TQsTLSClientHandshake::SelectTLS13(const TQsTLSHandshakeMessage&) {
  TQsTLSExtensionList& server = *options_->ServerHelloExtensions;
  if (!server.FindByClass<TQsTLSSupportedVersionsExtension>()->Versions().Contains(spTls13))
    throw EQsError(seWrongExtensionData);
  if (server.FindByClass<TQsTLSRenegotiationInfoExtension>()) throw EQsError(seRenegotiationDenied);
  if (layer_->Protocol() != spTls13) layer_ = LayerFor(spTls13, *this, layer_.get());
  if (helloRetryReceived_) {
    // RFC 8446 4.4.1 replaces the first ClientHello in the transcript by a message holding its
    // hash. This runs before ProcessHandshakeRecord adds the HelloRetryRequest, which has to
    // follow that message.
    layer_->ResetTranscript();
    PrepareHelloRetry();
  } else {
    // The first step of the TLS 1.3 key schedule; the handshake secret builds on it. After a retry
    // it runs when the real ServerHello arrives.
    layer_->DeriveEarlySecret();
  }
}

// Rewrites the client's group and key share lists to the one group the server asked for. A retry
// without a key share, for example one that just sets a cookie, leaves both as they were.
void TQsTLSClientHandshake::PrepareHelloRetry() {
  auto* share = options_->ServerHelloExtensions->FindByClass<TQsTLSKeyShareExtension>();
  if (!share) return;
  if (share->Count() != 1) throw EQsError(seVerifyKeyExAlgFailed);
  const uint8_t group = share->Groups(0);
  TQsTLSExtensionList& client = *options_->ClientHelloExtensions;
  auto* groups = client.FindByClass<TQsTLSSupportedGroupsExtension>();
  if (!groups) {
    client.Add(std::make_unique<TQsTLSSupportedGroupsExtension>());
    groups = client.FindByClass<TQsTLSSupportedGroupsExtension>();
  }
  groups->Clear();
  groups->AddGroup(group);
  auto* own = client.FindByClass<TQsTLSKeyShareExtension>();
  if (!own) {
    client.Add(std::make_unique<TQsTLSKeyShareExtension>());
    own = client.FindByClass<TQsTLSKeyShareExtension>();
  }
  // RFC 8446 4.1.4: a retry must ask for a group this client has not already shared.
  for (int i = 0; i < own->Count(); ++i)
    if (own->Groups(i) == group) throw EQsError(seIllegalKeyShareParameters);
  own->Clear();
  own->AddGroup(group);
}

// Finds this client's private key for the group the server chose, computes the shared secret and
// switches both directions to handshake keys. It is called from AfterMessage because the traffic
// secrets hash the transcript up to and including the ServerHello.
void TQsTLSClientHandshake::ProcessServerKeyShare() {
  auto* own = options_->ClientHelloExtensions->FindByClass<TQsTLSKeyShareExtension>();
  auto* server = options_->ServerHelloExtensions->FindByClass<TQsTLSKeyShareExtension>();
  if (!own || !server || server->Count() != 1) throw EQsError(seIllegalKeyShareParameters);
  int index = -1;
  for (int i = 0; i < own->Count(); ++i)
    if (own->Groups(i) == server->Groups(0)) index = i;
  if (index < 0) throw EQsError(seIllegalKeyShareParameters);
  TQsSecretBytes shared;
  // Curves and finite field groups share one range of numbers: from kFFDHEGroupBase on, the
  // difference is the TQsFFDHEGroup value, and below it the group is a curve.
  if (server->Groups(0) >= kFFDHEGroupBase) {
    if (!server->PublicValues(0) || !own->Exponents(index)) throw EQsError(seIllegalKeyShareParameters);
    shared = FiniteFieldSharedSecret(*server->PublicValues(0), *own->Exponents(index),
                                     FFDHEPrime(static_cast<TQsFFDHEGroup>(server->Groups(0) - kFFDHEGroupBase)),
                                     seWrongExtensionData);
  } else {
    auto* pair = dynamic_cast<const TQsECDHEKeyPair*>(own->KeyPairs(index));
    if (!pair || !server->PeerPoints(0)) throw EQsError(seIllegalKeyShareParameters);
    shared = pair->SharedSecret(*server->PeerPoints(0));
  }
  layer_->DeriveHandshakeSecret(shared);
  // The cast holds because SelectTLS13 installed a TLS 1.3 layer before AfterMessage came here.
  auto& l13 = static_cast<TQsTLS13ProtocolLayer&>(*layer_);
  Log("CLIENT_HANDSHAKE_TRAFFIC_SECRET", l13.ClientHandshakeTrafficSecret());
  Log("SERVER_HANDSHAKE_TRAFFIC_SECRET", l13.ServerHandshakeTrafficSecret());
  InstallTLS13Keys(true, true);
}

// Derives keys from the layer's current traffic secrets, so those must be advanced first. A
// KeyUpdate replaces one direction, since the other keeps its key and record count; the unused
// half is dropped. No MAC is passed because TLS 1.3 suites authenticate by AEAD.
void TQsTLSClientHandshake::InstallTLS13Keys(bool write, bool read) {
  auto keys = layer_->DeriveKeys(TQsCipherSuites::Definition(session_.CipherSuite), options_->ConnectionEnd);
  if (write) recordLayer_.SetWriteKeys(std::move(keys->ClientWriteCipher), keys->ClientWriteNonce, nullptr);
  if (read) recordLayer_.SetReadKeys(std::move(keys->ServerWriteCipher), keys->ServerWriteNonce, nullptr);
}

void TQsTLSClientHandshake::ProcessEncryptedExtensions(const TQsTLSHandshakeMessage& m) {
  Expect(TQsHandshakeState::ExpectEncryptedExtensions);
  const TBytes body(MessageBody(m), MessageBody(m) + m.Length);
  TQsTLSExtensionList& server = *options_->ServerHelloExtensions;
  TQsTLSExtensionList received;
  received.Decode(body, 0, static_cast<int32_t>(body.size()));
  for (int i = 0; i < received.Count(); ++i) {
    auto copy = received.Items(i)->Create();
    copy->Assign(*received.Items(i));
    server.Add(std::move(copy));
  }
  // The list now holds the extensions of the ServerHello and these together, so both are checked.
  // With false, a cookie is refused here.
  CheckServerExtensions(false);
  state_ = TQsHandshakeState::ExpectCertificateOrRequest;
}

// ---------------------------------------------------------------------------
// Certificates and key exchange

void TQsTLSClientHandshake::ProcessCertificate(const TQsTLSHandshakeMessage& m) {
  const bool tls13 = CurrentProtocol() == spTls13;
  // Under TLS 1.3 the certificate may come straight after EncryptedExtensions or after a
  // CertificateRequest, hence the two states.
  if (!(tls13 ? state_ == TQsHandshakeState::ExpectCertificateOrRequest || state_ == TQsHandshakeState::ExpectCertificate13
              : state_ == TQsHandshakeState::ExpectCertificate))
    Unexpected();
  if (m.Length < 3) throw EQsError(seInvalidMessage);
  int32_t position = 0;
  // The request context of TLS 1.3, read to move past it.
  if (tls13) ReadVector(m, position, 1);
  const int32_t listLength = static_cast<int32_t>(ReadBodyBE(m, position, 3));
  position += 3;
  if (listLength > m.Length - position) throw EQsError(seInvalidMessage);
  const int32_t end = position + listLength;
  std::vector<TBytes> chain;
  while (end - position >= 3) {
    chain.push_back(ReadVector(m, position, 3));
    // ReadVector checks against the end of the message, so a certificate that runs past the end of
    // the list alone is caught here.
    if (position > end) throw EQsError(seInvalidMessage);
    // In TLS 1.3 each certificate is followed by its own extensions, which are skipped.
    if (tls13) ReadVector(m, position, 2);
  }
  if (chain.empty()) throw EQsError(sePeerCertificateNotReceived);
  // With RSA key exchange the server's key decrypts the premaster secret; otherwise it signs. The
  // trust check is told which key usage the certificate must allow.
  const bool rsaKeyExchange = !tls13 && !KeyExchangeIsDHE() && !KeyExchangeIsECDHE();
  if (!trust_) throw EQsError(seCertNotTrusted);
  serverCertificate_ =
      trust_->Accept(chain, ServerName(), rsaKeyExchange ? kuKeyEncipherment : kuDigitalSignature, *options_);
  TQsAsymmetricKey& key = serverCertificate_->Key();
  if (key.Algorithm() == aaDSA) throw EQsError(seInvalidPublicKeyAlgorithm);
  // Below TLS 1.3 the suite names the key: ECDSA suites take an EC (or Ed25519)
  // key, every other suite an RSA key.
  if (!tls13 && (key.Algorithm() == aaEC) !=
                    IsSuiteIn(session_.CipherSuite, csECDHE_ECDSA_RC4_128_SHA, csECDHE_ECDSA_AES_256_GCM_SHA384))
    throw EQsError(seInvalidPublicKeyAlgorithm);
  if (key.Algorithm() == aaRSA && key.KeySize() < 1024) throw EQsError(seErrorPublicKeyLength);
  // A temporary key from an earlier handshake would otherwise be preferred to the new
  // certificate's key in ClientKeyExchange.
  serverTempRSAKey_.reset();
  // A DHE or ECDHE suite must be followed by ServerKeyExchange, an export RSA suite may be, and a
  // plain RSA suite must not be; the three states express this.
  if (tls13)
    state_ = TQsHandshakeState::ExpectCertificateVerify;
  else if (!rsaKeyExchange)
    state_ = TQsHandshakeState::ExpectServerKeyExchange;
  else
    state_ = TQsCipherSuites::Definition(session_.CipherSuite).Exportable
                 ? TQsHandshakeState::ExpectExportKeyExchangeOrRequestOrDone
                 : TQsHandshakeState::ExpectCertificateRequestOrDone;
}

// Reads the server's temporary key in the layout of the suite's key exchange, then verifies the
// signature over it.
void TQsTLSClientHandshake::ProcessServerKeyExchange(const TQsTLSHandshakeMessage& m) {
  const bool rsaKeyExchange = !KeyExchangeIsDHE() && !KeyExchangeIsECDHE();
  if (state_ == TQsHandshakeState::ExpectCertificateRequestOrDone && rsaKeyExchange &&
      !TQsCipherSuites::Definition(session_.CipherSuite).Exportable)
    throw EQsError(seErrorServerKeyExchangeNonExportable);
  if (state_ != TQsHandshakeState::ExpectExportKeyExchangeOrRequestOrDone)
    Expect(TQsHandshakeState::ExpectServerKeyExchange);
  int32_t position = 0;
  if (rsaKeyExchange) {
    TQsRSAKeyData data;
    data.PubMod = TBigInteger(ReadVector(m, position, 2));
    data.PubExp = TBigInteger(ReadVector(m, position, 2));
    // Below 1024 bits the temporary key is too weak to carry the premaster.
    if (data.PubMod->BitCount() <= 1023 || data.PubExp->BitCount() < 2) throw EQsError(seErrorServerKeyExchangePublicKey);
    serverTempRSAKey_ = std::make_unique<TQsAsymmetricKey>();
    TQsKeyAccess::SetRSAKeyData(*serverTempRSAKey_, std::move(data));
  } else if (KeyExchangeIsDHE()) {
    // Prime, generator and the server's public value, each with a two-byte length. They are kept
    // for ClientKeyExchange, which runs after ServerHelloDone.
    dhPrime_ = ReadVector(m, position, 2);
    dhGenerator_ = ReadVector(m, position, 2);
    dhServerPublic_ = ReadVector(m, position, 2);
    const TBigInteger p(dhPrime_), g(dhGenerator_), y(dhServerPublic_);
    // The 7 bits allow for leading zeros in the top byte. With a minimum of 1024, p needs 1017
    // bits and 128 bytes, which a 128-byte number with a nonzero first byte meets.
    if (p.BitCount() < options_->MinDHEKeyLength - 7 || dhPrime_.size() < static_cast<size_t>(options_->MinDHEKeyLength / 8))
      throw EQsError(seErrorDiffieHelmanKeyLength);
    // An even p, or g or Ys outside 2..p-2, gives a secret an attacker knows.
    if (!p.GetBytes().empty() && (p.GetBytes().back() & 1) == 0) throw EQsError(seInvalidMessage);
    if (!InOpenGroupRange(g, p) || !InOpenGroupRange(y, p)) throw EQsError(seInvalidMessage);
  } else {
    if (m.Length <= 4) throw EQsError(seInvalidMessage);
    // 3 stands for a named curve; a curve given by explicit parameters is refused.
    if (MessageBody(m)[0] != 3) throw EQsError(seECurveDomainTypeNotSupported);
    const TQsECName curve = TQsCipherSuites::NamedGroupFromBytes(TBytes(MessageBody(m) + 1, MessageBody(m) + 3), 0);
    position = 3;
    const TBytes point = ReadVector(m, position, 1);
    const size_t size = static_cast<size_t>(TQsCipherSuites::Curve(curve).Size);
    // An uncompressed point is one marker byte and two coordinates, 65 bytes for secp256r1.
    // curve25519 sends a single coordinate of 32 bytes.
    if (point.size() != (curve == curve25519 ? size : 2 * size + 1)) throw EQsError(seInvalidMessage);
    // This side's key pair is made on the server's curve; its public half goes out in
    // ClientKeyExchange.
    ecdheKey_ = std::make_unique<TQsECDHEKeyPair>(curve);
    serverPoint_ = ecdheKey_->Decode(point.data(), point.size());
  }
  // position is the end of the parameters, which tells the layer what the signature covers and
  // where it starts. The values were stored unverified, but they are not used before
  // ServerHelloDone, and a failure here prevents reaching it.
  layer_->VerifyServerKeyExchange(m, position, serverCertificate_.get());
  state_ = TQsHandshakeState::ExpectCertificateRequestOrDone;
}

// Lets the application choose a certificate and notes that a reply is due. Within a handshake the
// reply goes out with the client's other messages; after it, AfterMessage replies at once.
void TQsTLSClientHandshake::ProcessCertificateRequest(const TQsTLSHandshakeMessage& m) {
  // TLS 1.3 after Finished: a post-handshake request, only when this client offered it.
  const bool postHandshake = CurrentProtocol() == spTls13 && state_ == TQsHandshakeState::Connected;
  if (postHandshake) {
    if (!options_->ClientHelloExtensions->FindByClass<TQsTLSPostHandshakeAuthExtension>()) Unexpected();
  } else if (CurrentProtocol() == spTls13)
    Expect(TQsHandshakeState::ExpectCertificateOrRequest);
  else if (state_ != TQsHandshakeState::ExpectCertificateRequestOrDone &&
           state_ != TQsHandshakeState::ExpectExportKeyExchangeOrRequestOrDone)
    Unexpected();
  std::vector<TBytes> authorities;
  // TLS 1.3 names no certificate types: any certificate with a scheme the server lists may answer.
  const bool admitted = layer_->ParseCertificateRequest(m, authorities) || CurrentProtocol() == spTls13;
  clientCertificate_.reset();
  TQsCertificate* chosen = nullptr;
  // Without a callback, or when the request admits no certificate, chosen stays null and the reply
  // is a Certificate message built for none.
  if (admitted && options_->OnCertificateRequest) options_->OnCertificateRequest(&authorities, chosen);
  if (chosen) {
    clientCertificate_ = std::make_unique<TQsTLSX509Certificate>(*chosen);
    // CertificateVerify needs the private key, so its absence is reported here, before a reply is
    // sent.
    if (!clientCertificate_->Key().IsPrivate()) throw EQsError(seCannotSignData);
  }
  // Set even when no certificate was chosen, because the server expects a Certificate message
  // either way.
  certificateRequested_ = true;
  if (postHandshake) {
    postHandshakeRequest_ = true;
    return;
  }
  state_ = CurrentProtocol() == spTls13 ? TQsHandshakeState::ExpectCertificate13
                                        : TQsHandshakeState::ExpectServerHelloDone;
}

// ServerKeyExchange of an export suite and CertificateRequest are optional, so three states may
// lead here. The reply is sent by AfterMessage.
void TQsTLSClientHandshake::ProcessServerHelloDone(const TQsTLSHandshakeMessage& m) {
  if (state_ != TQsHandshakeState::ExpectCertificateRequestOrDone && state_ != TQsHandshakeState::ExpectServerHelloDone &&
      state_ != TQsHandshakeState::ExpectExportKeyExchangeOrRequestOrDone)
    Unexpected();
  if (m.Length != 0) throw EQsError(seInvalidMessage);
}

// Makes the premaster secret by the suite's key exchange, sends the public part and derives the
// master secret. Returns the body it sent.
TBytes TQsTLSClientHandshake::ClientKeyExchange() {
  // Wiped on every way out, a failed send or encryption too.
  TBytes body;
  TQsSecretBytes premaster;
  if (KeyExchangeIsDHE()) {
    const TBigInteger p(dhPrime_), g(dhGenerator_), y(dhServerPublic_);
    TQsSecretBytes random(p.BitCount() < 2048 ? 64 : 128);
    OSRandom().RandomBytes(random);
    // Clears the top bit and makes the first byte nonzero: 0x00 becomes 0x01 and 0xFF becomes
    // 0x7F. A 64-byte exponent thus has 505 to 511 bits and cannot come out short.
    random[0] = static_cast<uint8_t>((random[0] >> 1) | 1);
    const TBigInteger x(random);
    // The public value is padded to the length of the prime as the server sent it.
    PutVector(body, g.ModPow(x, p).GetBytes(dhPrime_.size()), 2);
    // RFC 5246 8.1.2: the leading zero bytes of Z are stripped.
    premaster = FiniteFieldSharedSecret(y, x, p, seInvalidMessage);
    premaster.erase(premaster.begin(), std::find_if(premaster.begin(), premaster.end(), [](uint8_t b) { return b != 0; }));
  } else if (KeyExchangeIsECDHE()) {
    RTL_ASSERT(ecdheKey_ != nullptr && serverPoint_ != nullptr, u"TDS/Source/TdsClientHandshakeLayer");
    PutVector(body, ecdheKey_->PublicShare(), 1);
    premaster = ecdheKey_->SharedSecret(*serverPoint_);
  } else {
    if (!serverCertificate_) throw EQsError(seServerCertificateNotReceived);
    // 48 bytes: two of version, 46 random. The server can compare the version with the ClientHello
    // it saw, so a changed offer shows.
    premaster.resize(48);
    OSRandom().RandomBytes(premaster);
    // The version this ClientHello offered (RFC 5246 7.4.7.1).
    premaster[0] = static_cast<uint8_t>(clientHelloVersion_);
    premaster[1] = static_cast<uint8_t>(clientHelloVersion_ >> 8);
    TQsAsymmetricKey& key = serverTempRSAKey_ ? *serverTempRSAKey_ : serverCertificate_->Key();
    const TBytes encrypted = key.Encrypt(premaster, pmPKCS1Encryption);
    // SSL 3.0 sends the encrypted secret without a length prefix; TLS 1.0 and later put two bytes
    // of length before it.
    if (CurrentProtocol() == spSsl3)
      body = encrypted;
    else
      PutVector(body, encrypted, 2);
  }
  // Sent before the master secret is computed, because the extended master secret hashes the
  // transcript up to and including this message (RFC 7627).
  SendMessage(kClientKeyExchange, body);
  layer_->ComputeMasterSecret(premaster);
  Log("CLIENT_RANDOM", layer_->MasterSecret());
  return body;
}

// The order is fixed by the protocol: CertificateVerify signs what precedes it, ClientKeyExchange
// included, and ChangeCipherSpec needs the master secret that ClientKeyExchange derived.
void TQsTLSClientHandshake::SendClientFlight() {
  SendClientCertificate(false);
  ClientKeyExchange();
  SendClientCertificate(true);
  SendChangeCipherSpec();
  SendFinished();
  const bool cbc = TQsCipherSuites::Definition(session_.CipherSuite).CipherMode == cmCBC;
  if (cbc && !options_->DisableEmptyFragment) recordLayer_.SendRecords(nullptr, 0, nullptr, 0, kContentApplicationData);
  state_ = TQsHandshakeState::ExpectTicketOrChangeCipherSpec;
}

// Called twice, for Certificate and later for CertificateVerify, since other messages may lie
// between. With no certificate chosen, the first is still sent and the second left out.
void TQsTLSClientHandshake::SendClientCertificate(bool verify) {
  if (!certificateRequested_) return;
  if (!verify)
    SendMessage(kCertificate, layer_->BuildCertificateBody(clientCertificate_.get()));
  else if (clientCertificate_)
    SendMessage(kCertificateVerify, layer_->BuildCertificateVerify(*clientCertificate_, true));
}

// One derivation yields the keys of both directions, and each ChangeCipherSpec moves its half out,
// so a half can be taken once. The master secret must be set first; FinishHandshake drops the set
// so that the next handshake derives its own.
TQsTLSKeySet& TQsTLSClientHandshake::KeySet() {
  if (!keySet_)
    keySet_ = layer_->DeriveKeys(TQsCipherSuites::Definition(session_.CipherSuite), options_->ConnectionEnd);
  return *keySet_;
}

// The ChangeCipherSpec itself goes out under the old keys, and the switch follows at once, so
// Finished is the first record under the new ones.
void TQsTLSClientHandshake::SendChangeCipherSpec() {
  const uint8_t one = 1;
  recordLayer_.SendRecords(nullptr, 0, &one, 1, kContentChangeCipherSpec);
  TQsTLSKeySet& keys = KeySet();
  recordLayer_.SetWriteKeys(std::move(keys.ClientWriteCipher), keys.ClientWriteNonce, std::move(keys.ClientWriteMAC));
}

void TQsTLSClientHandshake::SendFinished() {
  // Computed before SendMessage adds this Finished to the transcript, as it must not cover itself.
  // The value is also kept for renegotiation_info, which proves in a later handshake that both
  // belong to one connection.
  const TBytes verify = layer_->ComputeFinished();
  if (auto* info = options_->ClientHelloExtensions->FindByClass<TQsTLSRenegotiationInfoExtension>())
    info->SetClientVerifyData(verify, 0, static_cast<int32_t>(verify.size()));
  SendMessage(kFinished, verify);
  finishedSent_ = true;
}

void TQsTLSClientHandshake::ProcessServerFinished(const TQsTLSHandshakeMessage& m) {
  // TLS 1.3: only after the server proved its key with CertificateVerify
  // (this client offers no PSK, so there is no other way to authenticate).
  Expect(CurrentProtocol() == spTls13 ? TQsHandshakeState::ExpectFinished13 : TQsHandshakeState::ExpectFinished);
  if (auto* info = options_->ClientHelloExtensions->FindByClass<TQsTLSRenegotiationInfoExtension>())
    info->SetServerVerifyData(m.Data, m.Offset, m.Length);
  layer_->VerifyFinished(MessageBody(m), m.Length);
}

// Completes either kind of handshake once the server's Finished is verified and in the transcript,
// then discards the key exchange values.
void TQsTLSClientHandshake::FinishHandshake() {
  if (CurrentProtocol() == spTls13) {
    // Derived now because the application secrets cover the transcript up to the server's Finished
    // and no further. The client's remaining messages still go out under the handshake keys, so
    // the new keys are installed last.
    layer_->DeriveApplicationSecrets();
    auto& l13 = static_cast<TQsTLS13ProtocolLayer&>(*layer_);
    Log("CLIENT_TRAFFIC_SECRET_0", l13.ClientTrafficSecret());
    Log("SERVER_TRAFFIC_SECRET_0", l13.ServerTrafficSecret());
    Log("EXPORTER_SECRET", l13.ExporterMasterSecret());
    SendClientCertificate(false);
    SendClientCertificate(true);
    SendFinished();
    InstallTLS13Keys(true, true);
  } else {
    // An abbreviated handshake: the server's Finished came first.
    if (!finishedSent_) {
      SendChangeCipherSpec();
      SendFinished();
    }
    // A session with an id can be resumed by a later connection (SessionInfo).
    if (!session_.SessionId().empty()) {
      session_.SetMasterSecret(layer_->MasterSecret());
      session_.SetResumable(true);
    }
  }
  // Private values of this key exchange are not kept past the handshake, and a renegotiation has
  // to make its own.
  keySet_.reset();
  ecdheKey_.reset();
  serverPoint_.reset();
  serverTempRSAKey_.reset();
  WipeAll({&dhServerPublic_});
  SetHandshaking(false);
  state_ = TQsHandshakeState::Connected;
}

// Below TLS 1.3 a ticket comes before the server's ChangeCipherSpec, once at most, since the state
// then moves on. Under TLS 1.3 tickets come after the handshake, and the state stays Connected, so
// there may be several.
void TQsTLSClientHandshake::ProcessNewSessionTicket(const TQsTLSHandshakeMessage& m) {
  if (CurrentProtocol() == spTls13) {
    Expect(TQsHandshakeState::Connected);
  } else {
    if (state_ != TQsHandshakeState::ExpectTicketOrChangeCipherSpec) Unexpected();
    if (!options_->ClientHelloExtensions->FindByClass<TQsTLSSessionTicketExtension>())
      throw EQsError(seSessionTicketDenied);
    state_ = TQsHandshakeState::ExpectChangeCipherSpec;
  }
  layer_->ProcessNewSessionTicket(m, session_);
}

// The server's next record is already under its new key, so the read keys change here, before
// another record is handled. The value 1 asks this side to update too, which AfterMessage does.
void TQsTLSClientHandshake::ProcessKeyUpdate(const TQsTLSHandshakeMessage& m) {
  if (CurrentProtocol() != spTls13) Unexpected();
  Expect(TQsHandshakeState::Connected);
  if (m.Length != 1 || MessageBody(m)[0] > 1) throw EQsError(seInvalidMessage);
  keyUpdateRequested_ = MessageBody(m)[0];
  layer_->UpdateReadSecret();
  InstallTLS13Keys(false, true);
}

// The KeyUpdate goes out under the old key and the write secret advances after it; the other way
// round the server could not decrypt the message.
void TQsTLSClientHandshake::SendKeyUpdate(bool requestUpdate) {
  if (CurrentProtocol() != spTls13 || state_ != TQsHandshakeState::Connected) Unexpected();
  SendMessage(kKeyUpdate, TBytes{static_cast<uint8_t>(requestUpdate ? 1 : 0)}, false);
  layer_->UpdateWriteSecret();
  InstallTLS13Keys(true, false);
}

// ---------------------------------------------------------------------------

namespace {

// Splits at each dot and keeps empty labels: "a..b" gives "a", "" and "b", a trailing dot gives a
// last empty label, and an empty text gives one empty label.
std::vector<String> Labels(const String& text) {
  std::vector<String> out;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find(u'.', start);
    out.push_back(text.substr(start, dot == String::npos ? String::npos : dot - start));
    if (dot == String::npos) return out;
    start = dot + 1;
  }
}

// Folds ASCII letters alone; other characters must be identical. Host names in certificates are
// ASCII, with international names in encoded form.
bool SameText(const String& a, const String& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

// Compares label by label, so a wildcard stands for exactly one label: "db.example.com" matches
// "*.example.com", but "a.db.example.com" has four labels against three and does not.
bool MatchHostName(const String& host, const String& pattern) {
  if (host.empty() || pattern.empty()) return false;
  const std::vector<String> h = Labels(host), p = Labels(pattern);
  if (h.size() != p.size()) return false;
  for (size_t i = 0; i < h.size(); ++i) {
    // A host with an empty label, such as one ending in a dot, matches nothing, not even an
    // identical pattern.
    if (h[i].empty()) return false;
    if (i == 0 && p[i] == u"*" && h.size() > 2 && !IsIPAddress(host)) continue;
    if (!SameText(h[i], p[i])) return false;
  }
  return true;
}

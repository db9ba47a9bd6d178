/*
 * Runs the TLS 1.3 key schedule and builds or checks the handshake messages that depend on it,
 * writing with the client secrets and reading with the server ones. The stages go in order:
 * DeriveEarlySecret, DeriveHandshakeSecret, DeriveApplicationSecrets; the last two throw when the
 * secret of the stage before is absent and wipe it once used. clientInUse_ and serverInUse_ carry
 * the current traffic secrets, and DeriveKeys turns them into record ciphers and nonces, so it has
 * to run again after a stage or key update. Secrets, Finished and CertificateVerify use the
 * transcript as it stands at the call, so messages must be appended in step with these calls.
 */
#include "tls/TdsTLS13HandshakeLayer.h"

#include "security/TdsAlgorithmSupport.h"
#include "security/TdsSSLConsts.h"
#include "tls/TdsTLS1HandshakeLayer.h"

TQsHKDFExpander::TQsHKDFExpander(std::unique_ptr<THashAlgorithm> hash, const TBytes& prk, const TBytes& info) {
  if (!hash || prk.empty()) throw EQsError(seInvalidInputArgs);
  hmac_ = std::make_unique<THMAC>(std::move(hash), prk);
  info_ = info;
  // The counter starts at 0 and is raised before use, so the first block is made with 1, as
  // HKDF-Expand requires.
  info_.push_back(0);
}

TQsHKDFExpander::~TQsHKDFExpander() { WipeAll({&info_, &previous_}); }

TBytes TQsHKDFExpander::NextBlock() {
  // The counter is one byte, and a step past 255 would wrap to 0 and then repeat earlier counter
  // values. With SHA-256 the stream therefore ends after 255 * 32 = 8160 bytes.
  if (info_.back() == 255) throw EQsError(seInvalidInputArgs);
  ++info_.back();
  // Each block is HMAC(previous block, info, counter). For the first block previous_ is empty and
  // adds nothing.
  hmac_->TransformBlock(previous_.data(), previous_.size());
  hmac_->TransformFinalBlock(info_.data(), info_.size());
  // The old block is an input to the MAC above, so it can be wiped only now, and must be before
  // the assignment lets go of its bytes.
  WipeBytes(previous_);
  previous_ = hmac_->Hash();
  return previous_;
}

// ---------------------------------------------------------------------------

TQsTLS13ProtocolLayer::~TQsTLS13ProtocolLayer() {
  // A new member that holds a secret must be added to this list. emptyHash_ and requestContext_
  // are absent because they hold no key material.
  WipeAll({&early_, &binder_, &resumptionBinder_, &clientEarly_, &earlyExporter_, &handshake_, &clientInUse_,
           &serverInUse_, &clientHandshake_, &serverHandshake_, &clientApplication_, &serverApplication_, &exporter_,
           &resumption_});
}

// Wipes the old bytes first, since a plain move could release them unwiped. Taking value by value
// matters: callers pass results computed from target itself, as UpdateWriteSecret does, and these
// are complete before the wipe.
void TQsTLS13ProtocolLayer::Replace(TBytes& target, TBytes value) {
  WipeBytes(target);
  target = std::move(value);
}

TQsHashAlgorithm TQsTLS13ProtocolLayer::Hash() const {
  // Every hash other than SHA-384 maps to SHA-256, so secrets, Finished values and the transcript
  // hash are 48 or 32 bytes long.
  return SuiteDefinition().HashAlgorithm == haSHA384 ? haSHA384 : haSHA256;
}

int32_t TQsTLS13ProtocolLayer::HashLength() const { return TQsAlgorithmSupport::GetHashSize(Hash()); }

std::unique_ptr<THashAlgorithm> TQsTLS13ProtocolLayer::CreateTranscriptHash() {
  return TQsAlgorithmSupport::CreateHash(Hash());
}

const TBytes& TQsTLS13ProtocolLayer::EmptyHash() {
  // Computed once and then kept, so the first call must come after the cipher suite is settled.
  if (emptyHash_.empty()) emptyHash_ = TQsAlgorithmSupport::CreateHash(Hash())->ComputeHash(TBytes());
  return emptyHash_;
}

TBytes TQsTLS13ProtocolLayer::HkdfExpandLabel(const TBytes& secret, std::string_view label, const TBytes& context,
                                              int32_t length) const {
  // The limit of 249 comes from the one-byte length field, which also counts the six characters of
  // the "tls13 " prefix: 6 + 249 = 255.
  if (label.empty() || label.size() > 249 || context.size() > 255 || length < 0 || length > 0xFFFF)
    throw EQsError(seInvalidInputArgs);
  // Layout: output length in two bytes, label length, prefixed label, context length, context. For
  // "key" with 16 bytes and no context this gives 00 10, 09, "tls13 key", 00. The output length is
  // part of the input, so asking for a different length changes all of the output, not just its
  // end.
  TBytes info{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
              static_cast<uint8_t>(6 + label.size()), 't', 'l', 's', '1', '3', ' '};
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return TQsHKDFExpander(TQsAlgorithmSupport::CreateHash(Hash()), secret, info).GetBytes(length);
}

TBytes TQsTLS13ProtocolLayer::HkdfExtract(const TBytes& salt, const TBytes& inputKeyMaterial) const {
  // The salt is the HMAC key and the input key material is the message; swapping the two gives a
  // different secret.
  return THMAC(TQsAlgorithmSupport::CreateHash(Hash()), salt).ComputeHash(inputKeyMaterial);
}

TBytes TQsTLS13ProtocolLayer::DeriveSecret(const TBytes& secret, std::string_view label,
                                           const TBytes& transcriptHash) const {
  // Takes the finished hash of the transcript, not the messages. Callers pass EmptyHash() where
  // the schedule binds a secret to no messages.
  return HkdfExpandLabel(secret, label, transcriptHash, HashLength());
}

// ---------------------------------------------------------------------------
// Key schedule

void TQsTLS13ProtocolLayer::DeriveEarlySecret() {
  // No pre-shared key is mixed in, so zeros of hash length stand in for it as the RFC lays down.
  Replace(early_, HkdfExtract(Zeros(), Zeros()));
  const TBytes th = TranscriptHash();
  Replace(binder_, DeriveSecret(early_, "ext binder", EmptyHash()));
  Replace(resumptionBinder_, DeriveSecret(early_, "res binder", EmptyHash()));
  Replace(clientEarly_, DeriveSecret(early_, "c e traffic", th));
  Replace(earlyExporter_, DeriveSecret(early_, "e exp master", th));
}

void TQsTLS13ProtocolLayer::DeriveHandshakeSecret(const TBytes& sharedSecret) {
  // early_ is emptied at the end of this method, so a second call needs DeriveEarlySecret again.
  if (early_.empty() || sharedSecret.empty()) throw EQsError(seInvalidInputArgs);
  const TQsSecretBytes derived = DeriveSecret(early_, "derived", EmptyHash());
  Replace(handshake_, HkdfExtract(derived, sharedSecret));
  // For the peer to reach the same secrets, the transcript must end with ServerHello here.
  const TBytes th = TranscriptHash();
  Replace(clientHandshake_, DeriveSecret(handshake_, "c hs traffic", th));
  Replace(serverHandshake_, DeriveSecret(handshake_, "s hs traffic", th));
  // The handshake secrets are held twice: the in-use copies move on to the application stage,
  // while clientHandshake_ and serverHandshake_ remain for the Finished messages.
  clientInUse_ = clientHandshake_;
  serverInUse_ = serverHandshake_;
  Replace(early_, TBytes());
}

void TQsTLS13ProtocolLayer::DeriveApplicationSecrets() {
  if (handshake_.empty()) throw EQsError(seInvalidInputArgs);
  const TQsSecretBytes derived = DeriveSecret(handshake_, "derived", EmptyHash());
  SetMasterSecret(HkdfExtract(derived, Zeros()));
  const TBytes th = TranscriptHash();
  Replace(clientApplication_, DeriveSecret(masterSecret_, "c ap traffic", th));
  Replace(serverApplication_, DeriveSecret(masterSecret_, "s ap traffic", th));
  Replace(exporter_, DeriveSecret(masterSecret_, "exp master", th));
  Replace(resumption_, DeriveSecret(masterSecret_, "res master", th));
  // Only the in-use secrets switch here. clientHandshake_ stays, so ComputeFinished can still make
  // the client Finished with the handshake secret after this call.
  Replace(clientInUse_, clientApplication_);
  Replace(serverInUse_, serverApplication_);
  Replace(handshake_, TBytes());
}

void TQsTLS13ProtocolLayer::UpdateWriteSecret() {
  if (clientApplication_.empty()) throw EQsError(seUnexpectedPacketType);
  // The new secret is derived from the current one alone, so updates form a chain and both peers
  // must make the same number of them. The record keys change only when DeriveKeys runs next.
  Replace(clientApplication_, HkdfExpandLabel(clientApplication_, "traffic upd", {}, HashLength()));
  Replace(clientInUse_, clientApplication_);
}

void TQsTLS13ProtocolLayer::UpdateReadSecret() {
  if (serverApplication_.empty()) throw EQsError(seUnexpectedPacketType);
  Replace(serverApplication_, HkdfExpandLabel(serverApplication_, "traffic upd", {}, HashLength()));
  Replace(serverInUse_, serverApplication_);
}

std::unique_ptr<TQsTLSKeySet> TQsTLS13ProtocolLayer::DeriveKeys(const TCipherDefinition& suite, int) {
  // The key derivation here serves GCM suites only, and needs one of the later two stages to have
  // filled the in-use secrets.
  if (suite.CipherMode != cmGCM || clientInUse_.empty() || serverInUse_.empty()) throw EQsError(seInvalidInputArgs);
  const TQsSecretBytes clientKey = HkdfExpandLabel(clientInUse_, "key", {}, suite.KeyMaterialLength);
  const TQsSecretBytes serverKey = HkdfExpandLabel(serverInUse_, "key", {}, suite.KeyMaterialLength);
  auto keys = std::make_unique<TQsTLSKeySet>();
  // The ciphers get no IV, because the 12-byte base nonces travel separately in the key set. After
  // an update of one direction, the other direction comes out with the same key and nonce as
  // before, so its record numbering must not start again.
  keys->ClientWriteCipher = CreateSuiteCipher(suite, clientKey, {});
  keys->ServerWriteCipher = CreateSuiteCipher(suite, serverKey, {});
  keys->ClientWriteNonce = HkdfExpandLabel(clientInUse_, "iv", {}, 12);
  keys->ServerWriteNonce = HkdfExpandLabel(serverInUse_, "iv", {}, 12);
  return keys;
}

void TQsTLS13ProtocolLayer::ResetTranscript() {
  // The hash has to be taken before the transcript is cleared. The first ClientHello is then
  // replaced by a synthetic message of type 254 with a three-byte length; for SHA-256 the header
  // is FE 00 00 20.
  const TBytes h = TranscriptHash();
  ClearTranscript();
  const uint8_t header[4] = {254, 0, 0, static_cast<uint8_t>(h.size())};
  AppendTranscript(header, 4);
  AppendTranscript(h.data(), static_cast<int32_t>(h.size()));
}

// ---------------------------------------------------------------------------
// Finished

TBytes TQsTLS13ProtocolLayer::FinishedValue(const TBytes& base) {
  if (base.empty()) throw EQsError(seInvalidInputArgs);
  const TQsSecretBytes key = HkdfExpandLabel(base, "finished", {}, HashLength());
  // The MAC covers the transcript up to this call, so the Finished message being made or checked
  // must not have been appended yet.
  return THMAC(TQsAlgorithmSupport::CreateHash(Hash()), key).ComputeHash(TranscriptHash());
}

TBytes TQsTLS13ProtocolLayer::ComputeFinished() {
  // Prefers the handshake secret, as clientInUse_ may already hold the application secret. Once it
  // is wiped below, a further call uses clientInUse_.
  TBytes value = FinishedValue(clientHandshake_.empty() ? clientInUse_ : clientHandshake_);
  Replace(clientHandshake_, TBytes());
  return value;
}

void TQsTLS13ProtocolLayer::VerifyFinished(const uint8_t* bytes, int32_t count) {
  // The comparison below reads as many bytes as the expected value has, so the length must match
  // first.
  if (count != HashLength()) throw EQsError(seInvalidMessage);
  const TBytes expected = FinishedValue(serverHandshake_.empty() ? serverInUse_ : serverHandshake_);
  // Dropped before the comparison, so the handshake secret is gone even when the check fails.
  Replace(serverHandshake_, TBytes());
  if (!SameBytes(expected.data(), bytes, expected.size())) throw EQsError(seHashVerificationNotCorrespond);
}

// ---------------------------------------------------------------------------
// Certificates

TBytes TQsTLS13ProtocolLayer::SignedContent(bool clientSigns) {
  // 64 spaces, the context string, a zero byte and the transcript hash: 64 + 33 + 1 + 32 = 130
  // bytes with SHA-256. The differing strings keep a signature made by one side from passing as
  // the other's.
  TBytes content(64, 0x20);
  const std::string_view context =
      clientSigns ? "TLS 1.3, client CertificateVerify" : "TLS 1.3, server CertificateVerify";
  content.insert(content.end(), context.begin(), context.end());
  content.push_back(0);
  const TBytes th = TranscriptHash();
  content.insert(content.end(), th.begin(), th.end());
  return content;
}

namespace {

// These are indexes into SignatureSchemes and SignatureSchemeCodes, so they must follow the order
// of those tables.
constexpr uint8_t kRowEcdsaP256 = 3, kRowEcdsaP384 = 4, kRowEcdsaP521 = 5, kRowRsaePss256 = 6, kRowPssPss256 = 9,
                  kRowEd25519 = 12;

// The scheme a key signs with: the curve's own ECDSA scheme (RFC 8446 4.2.3
// binds each to its curve), Ed25519, or RSA-PSS as the certificate's own padding.
uint8_t OwnScheme(const IQsTLSCertificate& certificate) {
  TQsAsymmetricKey& key = certificate.Key();
  // An RSA key gets exactly one row, so a request that lists only other RSA schemes makes
  // BuildCertificateVerify throw.
  if (key.Algorithm() == aaRSA) return certificate.SignedWithPSS() ? kRowPssPss256 : kRowRsaePss256;
  if (key.Algorithm() != aaEC) throw EQsError(seCannotSignData);
  switch (key.ECData().CurveName) {
    case secp256r1: return kRowEcdsaP256;
    case secp384r1: return kRowEcdsaP384;
    case secp521r1: return kRowEcdsaP521;
    case curve25519: return kRowEd25519;
    default: throw EQsError(seCertificateNotCorrespondToCertificateRequest);
  }
}

}  // namespace

bool TQsTLS13ProtocolLayer::ParseCertificateRequest(const TQsTLSHandshakeMessage& message,
                                                    std::vector<TBytes>& authorities) {
  authorities.clear();
  // The first byte is the context length and must leave the context inside the body: with a body
  // of 10 bytes, 9 is accepted and 10 is not. The length test comes first so that this byte
  // exists.
  if (message.Length < 3 || MessageBody(message)[0] >= message.Length) throw EQsError(seInvalidMessage);
  const uint8_t* body = MessageBody(message);
  requestContext_.assign(body + 1, body + 1 + body[0]);
  const TBytes rest(body + 1 + body[0], body + message.Length);
  TQsTLSExtensionList extensions;
  extensions.Decode(rest, 0, static_cast<int32_t>(rest.size()));
  // Cleared even when the extension is absent, so schemes of an earlier request do not linger. An
  // empty list makes BuildCertificateVerify skip its check.
  requestSchemes_.clear();
  if (auto* schemes = extensions.FindByClass<TQsTLSSignatureAlgorithmsExtension>())
    for (int i = 0; i < schemes->Count(); ++i) requestSchemes_.push_back(schemes->Items(i));
  return false;
}

TBytes TQsTLS13ProtocolLayer::BuildCertificateBody(const IQsTLSCertificate* certificate) {
  TBytes out{static_cast<uint8_t>(requestContext_.size())};
  out.insert(out.end(), requestContext_.begin(), requestContext_.end());
  if (!certificate) {
    // Without a certificate the message is still sent, with a list of length zero after the echoed
    // context.
    out.insert(out.end(), {0, 0, 0});
    return out;
  }
  const TBytes der = certificate->DER();
  const size_t n = der.size();
  // The list length comes first, then the certificate length. The extra 5 is the three-byte
  // certificate length plus the two-byte empty extension block: for 1000 bytes of DER the fields
  // are 1005 and 1000.
  for (size_t value : {n + 5, n})
    out.insert(out.end(), {static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
                           static_cast<uint8_t>(value)});
  out.insert(out.end(), der.begin(), der.end());
  out.insert(out.end(), {0, 0});
  return out;
}

TBytes TQsTLS13ProtocolLayer::BuildCertificateVerify(const IQsTLSCertificate& certificate, bool client) {
  const uint8_t row = OwnScheme(certificate);
  if (!requestSchemes_.empty() &&
      std::find(requestSchemes_.begin(), requestSchemes_.end(), row) == requestSchemes_.end())
    throw EQsError(seCertificateNotCorrespondToCertificateRequest);
  const TTLSSignatureAndHashAlgorithm& s = SignatureSchemes[row];
  TQsAsymmetricKey& key = certificate.Key();
  // Salt length and MGF hash reach the signer through the key's own parameters, so they must be
  // set before Sign.
  if (s.Padding == pmPSS) SetSchemePSS(key, s.Hash);
  const TBytes signature = key.Sign(SignedContent(client), s.Hash, s.Padding);
  TBytes out{static_cast<uint8_t>(SignatureSchemeCodes[row] >> 8), static_cast<uint8_t>(SignatureSchemeCodes[row]),
             static_cast<uint8_t>(signature.size() >> 8), static_cast<uint8_t>(signature.size())};
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

void TQsTLS13ProtocolLayer::VerifyCertificateVerify(const TQsTLSHandshakeMessage& message,
                                                    const IQsTLSCertificate* serverCertificate, bool client) {
  if (message.Length <= 3) throw EQsError(seInvalidMessage);
  if (!serverCertificate) throw EQsError(seServerCertificateNotReceived);
  const uint8_t* body = MessageBody(message);
  const uint8_t row = TQsCipherSuites::SignatureSchemeFromBytes(TBytes(body, body + 2), 0);
  if (row == kNoSignatureScheme) throw EQsError(seInvalidSignatureSchemeAlgorithm);
  const int32_t length = static_cast<int32_t>(ReadBodyBE(message, 2, 2));
  // The signature has to fill the body exactly after two bytes of scheme and two of length.
  if (length == 0 || length != message.Length - 4) throw EQsError(seInvalidMessage);
  const TTLSSignatureAndHashAlgorithm& s = SignatureSchemes[row];
  TQsAsymmetricKey& key = serverCertificate->Key();
  // The scheme is the peer's choice, so it must fit the key type of the certificate before that
  // key is used.
  if (s.Signature != key.Algorithm()) throw EQsError(seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  if (s.Padding == pmPSS) SetSchemePSS(key, s.Hash);
  // The peer signs as the server: the context is the other side's.
  if (!key.VerifySign(SignedContent(!client), TBytes(body + 4, body + 4 + length), s.Hash, s.Padding))
    throw EQsError(seHashVerificationNotCorrespond);
}

void TQsTLS13ProtocolLayer::ProcessNewSessionTicket(const TQsTLSHandshakeMessage& message,
                                                    TQsTLSSessionInfo& session) {
  if (message.Length <= 12) throw EQsError(seInvalidMessage);
  const uint8_t* body = MessageBody(message);
  auto ticket = std::make_unique<TQsTLSSessionTicket>();
  ticket->Lifetime = ReadBodyBE(message, 0, 4);
  ticket->AgeAdd = ReadBodyBE(message, 4, 4);
  // Lifetime and age take bytes 0 to 7, then come the nonce, the ticket and the extensions, each
  // behind its length. With an 8-byte nonce the ticket length is at 8 + 1 + 8 = 17, and a 100-byte
  // ticket ends at 17 + 2 + 100 = 119.
  int32_t position = 8;
  const int32_t nonce = static_cast<int32_t>(ReadBodyBE(message, position, 1));
  if (nonce > message.Length - position - 1) throw EQsError(seInvalidMessage);
  ticket->Nonce.assign(body + position + 1, body + position + 1 + nonce);
  position += 1 + nonce;
  const int32_t length = static_cast<int32_t>(ReadBodyBE(message, position, 2));
  if (length > message.Length - position - 2) throw EQsError(seInvalidMessage);
  ticket->Ticket.assign(body + position + 2, body + position + 2 + length);
  position += 2 + length;
  const TBytes rest(body + position, body + message.Length);
  ticket->Extensions.Decode(rest, 0, static_cast<int32_t>(rest.size()));
  session.Tickets().Add(std::move(ticket));
  session.SetMasterSecret(masterSecret_);
}

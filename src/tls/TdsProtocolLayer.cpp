/*
 * Collects handshake messages into one growing transcript, derives the master secret from its hash
 * or from the two randoms, and parses, builds and verifies messages for protocols below TLS 1.3.
 * Messages enter through AddMessage, and hashes and signatures cover whatever has been added by
 * then, so the order of calls matters. The master secret must be in place before an SSL 3.0
 * certificate verify is built or a session ticket is stored.
 */
#include "tls/TdsProtocolLayer.h"

#include <cstring>

#include "security/TdsAlgorithmSupport.h"
#include "security/TdsSSLConsts.h"
#include "tls/TdsMD5SHA1CSP.h"

// Throws seInvalidMessage unless all width bytes lie in the body. Comparing position with Length -
// width avoids the overflow that position + width could cause. Bytes 01 02 give 258.
uint32_t ReadBodyBE(const TQsTLSHandshakeMessage& m, int32_t position, int width) {
  if (position < 0 || width > m.Length || position > m.Length - width) throw EQsError(seInvalidMessage);
  uint32_t value = 0;
  for (int i = 0; i < width; ++i) value = value << 8 | MessageBody(m)[position + i];
  return value;
}

// Visits all count bytes even after a mismatch, so the running time does not tell where the arrays
// differ. Both must hold count bytes.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t count) {
  uint8_t diff = 0;
  for (size_t i = 0; i < count; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

// Successive calls continue one byte stream: with 20-byte blocks, GetBytes(48) takes 20, 20 and 8
// bytes, and the next call starts at byte 8 of the third block. NextBlock must not return an empty
// block, or the loop would not end.
TBytes TQsBlockStream::GetBytes(int32_t count) {
  if (count < 0) throw EQsError(seInvalidInputArgs);
  TBytes out;
  // Reserving up front keeps the vector from reallocating and leaving unwiped copies of the output
  // in freed memory.
  out.reserve(static_cast<size_t>(count));
  while (out.size() < static_cast<size_t>(count)) {
    if (position_ == block_.size()) {
      TBytes next = NextBlock();
      WipeBytes(block_);
      block_ = std::move(next);
      position_ = 0;
    }
    const size_t n = std::min(static_cast<size_t>(count) - out.size(), block_.size() - position_);
    out.insert(out.end(), block_.begin() + static_cast<ptrdiff_t>(position_),
               block_.begin() + static_cast<ptrdiff_t>(position_ + n));
    position_ += n;
  }
  return out;
}

void WipeAll(std::initializer_list<TBytes*> arrays) {
  for (TBytes* a : arrays) WipeBytes(*a);
}

int SuiteIVLength(const TCipherDefinition& suite) {
  if (suite.CipherMode == cmECB) return 0;
  // The fixed part of the nonce in TLS 1.2; the rest varies with each record.
  if (suite.CipherMode == cmGCM) return 4;
  return static_cast<int>(suite.CipherAlgorithmClass.Create()->BlockSize());
}

std::unique_ptr<TSymmetricAlgorithm> CreateSuiteCipher(const TCipherDefinition& suite, const TBytes& key,
                                                       const TBytes& iv) {
  auto cipher = suite.CipherAlgorithmClass.Create();
  cipher->SetMode(suite.CipherMode);
  cipher->SetKey(key);
  // In the other modes the iv argument is ignored.
  if (suite.CipherMode == cmCBC) cipher->Set_IV(iv);
  return cipher;
}

// ---------------------------------------------------------------------------

TQsTLSProtocolLayer::~TQsTLSProtocolLayer() { ClearSecrets(); }

// Appends to the transcript already held here, but replaces the master secret.
void TQsTLSProtocolLayer::CopyFrom(const TQsTLSProtocolLayer& source) {
  AppendTranscript(source.transcript_.data(), source.transcriptLength_);
  masterSecret_ = source.masterSecret_;
}

void TQsTLSProtocolLayer::AddMessage(const TQsTLSHandshakeMessage& message) {
  AppendTranscript(message.Header, 4);
  AppendTranscript(MessageBody(message), message.Length);
}

// The vector's size is the capacity and transcriptLength_ the used part. A full 8192-byte buffer
// grows to 12288 for 100 more bytes, but to 14192 for 6000 more.
void TQsTLSProtocolLayer::AppendTranscript(const uint8_t* bytes, int32_t count) {
  if (count <= 0) return;
  const size_t needed = static_cast<size_t>(transcriptLength_) + static_cast<size_t>(count);
  if (needed > transcript_.size()) {
    size_t capacity = transcript_.empty() ? 8192 : transcript_.size() + transcript_.size() / 2;
    if (capacity < needed) capacity = needed;
    TBytes grown(capacity);
    if (transcriptLength_ > 0) std::memcpy(grown.data(), transcript_.data(), static_cast<size_t>(transcriptLength_));
    WipeBytes(transcript_);
    transcript_ = std::move(grown);
  }
  std::memcpy(transcript_.data() + transcriptLength_, bytes, static_cast<size_t>(count));
  transcriptLength_ += count;
}

// Hashes the used part from the start on each call, so it can be taken mid-handshake while
// messages are still being added. The hash object is created on first use and kept.
TBytes TQsTLSProtocolLayer::TranscriptHash() {
  if (!transcriptHash_) transcriptHash_ = CreateTranscriptHash();
  return transcriptHash_->ComputeHash(transcript_.data(), static_cast<size_t>(transcriptLength_));
}

void TQsTLSProtocolLayer::ComputeMasterSecret(const TBytes& premasterSecret) {
  if (premasterSecret.empty()) throw EQsError(seInvalidInputArgs);
  // The extended form binds the secret to the transcript, so this must run once the client key
  // exchange has been added and before any later message is.
  if (host_.ExtendedMasterSecret())
    DeriveMasterSecret(premasterSecret, TranscriptHash(), "extended master secret");
  else
    DeriveMasterSecret(premasterSecret, Randoms(), "master secret");
}

// The old secret is wiped first, so the argument must not be masterSecret_ itself.
void TQsTLSProtocolLayer::SetMasterSecret(const TBytes& secret) {
  WipeBytes(masterSecret_);
  masterSecret_ = secret;
}

const TBytes& TQsTLSProtocolLayer::RequireMasterSecret() const {
  if (masterSecret_.empty()) throw EQsError(seInvalidInputArgs);
  return masterSecret_;
}

// Client random first, then server random; both peers must use this order. The size check catches
// a random that has not been set yet.
TBytes TQsTLSProtocolLayer::Randoms() const {
  TBytes r = host_.ClientRandom();
  r.insert(r.end(), host_.ServerRandom().begin(), host_.ServerRandom().end());
  if (r.size() != 64) throw EQsError(seInvalidInputArgs);
  return r;
}

void TQsTLSProtocolLayer::ClearTranscript() {
  WipeBytes(transcript_);
  transcriptLength_ = 0;
}

void TQsTLSProtocolLayer::ClearSecrets() {
  ClearTranscript();
  WipeBytes(masterSecret_);
  masterSecret_.clear();
}

// ---------------------------------------------------------------------------
// Messages below TLS 1.3

bool TQsTLSProtocolLayer::ParseCertificateRequest(const TQsTLSHandshakeMessage& message,
                                                  std::vector<TBytes>& authorities) {
  authorities.clear();
  if (message.Length == 0) throw EQsError(seInvalidMessage);
  const uint8_t* body = MessageBody(message);
  const int32_t types = body[0];
  // Keeps the type bytes 1 to types inside the body for the loop below.
  if (types >= message.Length) throw EQsError(seInvalidMessage);
  bool rsaSign = false;
  // Type 1 is rsa_sign, the only certificate type accepted here.
  for (int32_t i = 1; i <= types; ++i) rsaSign = rsaSign || body[i] == 1;
  int32_t position = 1 + types;
  ParseSignatureAlgorithms(message, position);
  // The value is dropped; the call only checks that the field is present, and the loop runs to the
  // end of the message instead.
  ReadBodyBE(message, position, 2);  // the total length of the authorities
  position += 2;
  while (position + 1 < message.Length) {
    const int32_t length = static_cast<int32_t>(ReadBodyBE(message, position, 2));
    position += 2;
    if (length == 0) break;
    if (length > message.Length - position) throw EQsError(seInvalidMessage);
    authorities.emplace_back(body + position, body + position + length);
    position += length;
  }
  if (!rsaSign) authorities.clear();
  return rsaSign;
}

namespace {

// Writes the low width bytes, highest first: 300 in width 3 becomes 00 01 2C.
void PutBE(TBytes& out, uint32_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The digest signed below TLS 1.2: MD5 and SHA-1 for RSA keys; the SHA-1
// half alone for DSA and ECDSA keys (RFC 2246 7.4.3, RFC 4492 5.4).
TBytes LegacySignedDigest(TQsMD5SHA1Hash& hash, const uint8_t* data, size_t count, TQsAsymmetricAlgorithm key,
                          TQsHashAlgorithm& digestHash) {
  // The result is 16 bytes of MD5 followed by 20 of SHA-1, so erasing the first 16 leaves the
  // SHA-1 half. haNone marks the joined pair, which is no single hash.
  TBytes digest = hash.ComputeHash(data, count);
  digestHash = haNone;
  if (key != aaRSA) {
    digest.erase(digest.begin(), digest.begin() + 16);
    digestHash = haSHA1;
  }
  return digest;
}

}  // namespace

TBytes TQsTLSProtocolLayer::BuildCertificateBody(const IQsTLSCertificate* certificate) {
  TBytes out;
  // An empty certificate list: just its 3-byte length of zero.
  if (!certificate) return TBytes{0, 0, 0};
  const TBytes der = certificate->DER();
  // The list length counts the certificate's own 3-byte length: a 500-byte certificate gives 503,
  // then 500.
  PutBE(out, static_cast<uint32_t>(der.size() + 3), 3);
  PutBE(out, static_cast<uint32_t>(der.size()), 3);
  out.insert(out.end(), der.begin(), der.end());
  return out;
}

// Signs the transcript as it stands, so this message itself must be added only after its body is
// built.
TBytes TQsTLSProtocolLayer::BuildCertificateVerify(const IQsTLSCertificate& certificate, bool /*client*/) {
  TQsMD5SHA1Hash hash;
  if (Protocol() == spSsl3) {
    hash.Protocol = spSsl3;
    hash.SetMasterSecret(RequireMasterSecret());
  }
  TQsAsymmetricKey& key = certificate.Key();
  TQsHashAlgorithm digestHash;
  const TBytes digest = LegacySignedDigest(hash, transcript_.data(), static_cast<size_t>(transcriptLength_),
                                           key.Algorithm(), digestHash);
  const TBytes signature = key.SignHash(digest, digestHash, pmPKCS1Signature);
  TBytes out;
  PutBE(out, static_cast<uint32_t>(signature.size()), 2);
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

void TQsTLSProtocolLayer::VerifyServerKeyExchange(const TQsTLSHandshakeMessage& message, int32_t paramsLength,
                                                  const IQsTLSCertificate* serverCertificate) {
  if (!serverCertificate) throw EQsError(seServerCertificateNotReceived);
  // The signature length follows the parameters. This read also proves that paramsLength is not
  // negative and fits the body, which the subtraction and the copy below rely on.
  const int32_t length = static_cast<int32_t>(ReadBodyBE(message, paramsLength, 2));
  if (length > message.Length - paramsLength - 2) throw EQsError(seInvalidMessage);
  // The signature covers both randoms before the parameters, which ties it to this handshake.
  TBytes signed_ = Randoms();
  signed_.insert(signed_.end(), MessageBody(message), MessageBody(message) + paramsLength);
  TQsMD5SHA1Hash hash;
  TQsAsymmetricKey& key = serverCertificate->Key();
  TQsHashAlgorithm digestHash;
  const TBytes digest = LegacySignedDigest(hash, signed_.data(), signed_.size(), key.Algorithm(), digestHash);
  const uint8_t* sig = MessageBody(message) + paramsLength + 2;
  if (!key.VerifyHashSign(digest, TBytes(sig, sig + length), digestHash, pmPKCS1Signature))
    throw EQsError(seHashVerificationNotCorrespond);
}

void TQsTLSProtocolLayer::ProcessNewSessionTicket(const TQsTLSHandshakeMessage& message,
                                                  TQsTLSSessionInfo& session) {
  // A 4-byte lifetime and a 2-byte ticket length come first, so a 192-byte ticket needs a Length
  // of exactly 198.
  if (message.Length <= 5) throw EQsError(seInvalidMessage);
  const uint32_t lifetime = ReadBodyBE(message, 0, 4);
  const int32_t length = static_cast<int32_t>(ReadBodyBE(message, 4, 2));
  if (message.Length != 6 + length) throw EQsError(seInvalidMessage);
  auto ticket = std::make_unique<TQsTLSSessionTicket>();
  ticket->Lifetime = lifetime;
  ticket->Ticket.assign(MessageBody(message) + 6, MessageBody(message) + 6 + length);
  session.Tickets().Add(std::move(ticket));
  // Resuming with the ticket needs the secret of the session that issued it.
  session.SetMasterSecret(masterSecret_);
}

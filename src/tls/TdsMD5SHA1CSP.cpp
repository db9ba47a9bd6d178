/*
 * Feeds the same bytes to an MD5 and a SHA-1 object and joins the digests, and builds the nested
 * SSL 3.0 digests on one hash object used twice. SSL3FinishHandshakeHash adds secret and pad after
 * the messages, while TQsSSL3MAC puts them before the data. Both count on the hash taking new
 * input right after TransformFinalBlock, with no Initialize between the two passes. For spSsl3 the
 * master secret has to be set before the digest is taken.
 */
#include "tls/TdsMD5SHA1CSP.h"

#include "security/TdsAlgorithmSupport.h"
#include "security/TdsSSLConsts.h"

int SSL3PadLength(TQsHashAlgorithm hash) {
  RTL_ASSERT(hash == haMD5 || hash == haSHA1, u"TdsMD5SHA1CSP");
  return hash == haMD5 ? 48 : 40;
}

namespace {

void FeedPad(THashAlgorithm& h, uint8_t value, int length) {
  const TBytes pad(static_cast<size_t>(length), value);
  h.TransformBlock(pad.data(), pad.size());
}

}  // namespace

TBytes SSL3FinishHandshakeHash(THashAlgorithm& running, TQsHashAlgorithm hash, const TBytes& masterSecret) {
  if (masterSecret.empty()) throw EQsError(seInvalidInputArgs);
  const int pad = SSL3PadLength(hash);
  running.TransformBlock(masterSecret.data(), masterSecret.size());
  FeedPad(running, 0x36, pad);
  running.TransformFinalBlock(nullptr, 0);
  // Copied out before the outer pass, which runs on the same object and replaces its digest.
  TBytes inner = running.Hash();
  running.TransformBlock(masterSecret.data(), masterSecret.size());
  FeedPad(running, 0x5C, pad);
  running.TransformFinalBlock(inner.data(), inner.size());
  WipeBytes(inner);
  return running.Hash();
}

TQsMD5SHA1Hash::TQsMD5SHA1Hash()
    : md5_(TQsAlgorithmSupport::CreateHash(haMD5)), sha1_(TQsAlgorithmSupport::CreateHash(haSHA1)) {}

TQsMD5SHA1Hash::~TQsMD5SHA1Hash() { WipeBytes(masterSecret_); }

void TQsMD5SHA1Hash::SetMasterSecret(const TBytes& secret) {
  WipeBytes(masterSecret_);
  masterSecret_ = secret;
}

void TQsMD5SHA1Hash::Initialize() {
  md5_->Initialize();
  sha1_->Initialize();
}

void TQsMD5SHA1Hash::HashCore(const uint8_t* data, size_t count) {
  md5_->TransformBlock(data, count);
  sha1_->TransformBlock(data, count);
}

TBytes TQsMD5SHA1Hash::HashFinal() {
  TBytes result;
  if (Protocol == spSsl3) {
    // Throws if no master secret was set. MD5 gives the first 16 bytes and SHA-1 the next 20,
    // which makes 36.
    result = SSL3FinishHandshakeHash(*md5_, haMD5, masterSecret_);
    TBytes s = SSL3FinishHandshakeHash(*sha1_, haSHA1, masterSecret_);
    result.insert(result.end(), s.begin(), s.end());
  } else {
    md5_->TransformFinalBlock(nullptr, 0);
    sha1_->TransformFinalBlock(nullptr, 0);
    result = md5_->Hash();
    result.insert(result.end(), sha1_->Hash().begin(), sha1_->Hash().end());
  }
  return result;
}

TQsSSL3MAC::TQsSSL3MAC(TQsHashAlgorithm hash, const TBytes& secret)
    : inner_(TQsAlgorithmSupport::CreateHash(hash)), padLength_(SSL3PadLength(hash)) {
  if (secret.empty()) throw EQsError(seInvalidInputArgs);
  SetKey(secret);
}

void TQsSSL3MAC::Initialize() {
  inner_->Initialize();
  started_ = false;
}

void TQsSSL3MAC::Start() {
  // Secret and pad go in once per message. HashFinal calls Start as well, so a message without
  // data still gets them.
  if (started_) return;
  inner_->TransformBlock(key_.data(), key_.size());
  FeedPad(*inner_, 0x36, padLength_);
  started_ = true;
}

void TQsSSL3MAC::HashCore(const uint8_t* data, size_t count) {
  Start();
  inner_->TransformBlock(data, count);
}

TBytes TQsSSL3MAC::HashFinal() {
  Start();
  inner_->TransformFinalBlock(nullptr, 0);
  TBytes innerDigest = inner_->Hash();
  inner_->TransformBlock(key_.data(), key_.size());
  FeedPad(*inner_, 0x5C, padLength_);
  inner_->TransformFinalBlock(innerDigest.data(), innerDigest.size());
  started_ = false;
  return inner_->Hash();
}

/*
 * Derives SSL 3.0 secrets by nesting SHA-1 inside MD5 and uses them for the master secret, the
 * record keys and the Finished values. The generator yields a continuous byte stream, so the order
 * in which DeriveKeys reads it decides which bytes become which key. The master secret must be set
 * before keys or Finished values are asked for. Finished also depends on the transcript as it
 * stands at the moment of the call.
 */
#include "tls/TdsSSL3HandshakeLayer.h"

#include "security/TdsAlgorithmSupport.h"
#include "security/TdsSSLConsts.h"

TQsSSL3KeyGenerator::TQsSSL3KeyGenerator(const TBytes& secret, const TBytes& randoms, bool keepOrder)
    : secret_(secret), md5_(TQsAlgorithmSupport::CreateHash(haMD5)), sha1_(TQsAlgorithmSupport::CreateHash(haSHA1)) {
  // The size is tested first because the halves are cut at byte 32.
  if (randoms.size() != 64) throw EQsError(seInvalidInputArgs);
  seed_ = keepOrder ? randoms : TBytes(randoms.begin() + 32, randoms.end());
  if (!keepOrder) seed_.insert(seed_.end(), randoms.begin(), randoms.begin() + 32);
}

TQsSSL3KeyGenerator::~TQsSSL3KeyGenerator() { WipeAll({&secret_, &seed_}); }

// Block n is MD5(secret + SHA1(salt + secret + seed)), where the salt is the nth letter written n
// times: "A", "BB", "CCC". Each block gives 16 bytes, and the letters run out after 26.
TBytes TQsSSL3KeyGenerator::NextBlock() {
  if (blockNumber_ > 26) throw EQsError(seSsl3PsepdoRandomError);
  const TBytes salt(static_cast<size_t>(blockNumber_), static_cast<uint8_t>('A' + blockNumber_ - 1));
  sha1_->TransformBlock(salt.data(), salt.size());
  sha1_->TransformBlock(secret_.data(), secret_.size());
  sha1_->TransformFinalBlock(seed_.data(), seed_.size());
  md5_->TransformBlock(secret_.data(), secret_.size());
  md5_->TransformFinalBlock(sha1_->Hash().data(), sha1_->Hash().size());
  ++blockNumber_;
  return md5_->Hash();
}

// ---------------------------------------------------------------------------

void TQsSSL3ProtocolLayer::DeriveMasterSecret(const TBytes& secret, const TBytes& seed, std::string_view) {
  // Three 16-byte blocks make the 48 bytes. The seed keeps client before server here, while
  // DeriveKeys swaps them; the label plays no part in SSL 3.0.
  SetMasterSecret(TQsSSL3KeyGenerator(secret, seed, true).GetBytes(48));
}

namespace {

// The parts are hashed in the order given. Length must not exceed the 16 bytes of an MD5 digest.
TBytes MD5Of(std::initializer_list<const TBytes*> parts, size_t length) {
  auto md5 = TQsAlgorithmSupport::CreateHash(haMD5);
  for (const TBytes* p : parts) md5->TransformBlock(p->data(), p->size());
  md5->TransformFinalBlock(nullptr, 0);
  return TBytes(md5->Hash().begin(), md5->Hash().begin() + static_cast<ptrdiff_t>(length));
}

}  // namespace

std::unique_ptr<TQsTLSKeySet> TQsSSL3ProtocolLayer::DeriveKeys(const TCipherDefinition& suite, int) {
  if (suite.HashAlgorithm != haMD5 && suite.HashAlgorithm != haSHA1) throw EQsError(seInvalidCipherAlgorithm);
  if (suite.CipherMode == cmGCM) throw EQsError(seInvalidCipherAlgorithm);
  TBytes randoms = Randoms();
  const TBytes client(randoms.begin(), randoms.begin() + 32), server(randoms.begin() + 32, randoms.end());
  const int ivLength = SuiteIVLength(suite);
  const int macLength = TQsAlgorithmSupport::GetHashSize(suite.HashAlgorithm);
  TQsSSL3KeyGenerator generator(RequireMasterSecret(), randoms, false);
  // The reads must stay in this order: both MAC secrets, both keys, both IVs, client before
  // server. Declarators are evaluated left to right, so sharing a line keeps that order. With a
  // 20-byte MAC, 16-byte keys and 8-byte IVs, 88 bytes are drawn.
  TQsSecretBytes clientMAC = generator.GetBytes(macLength), serverMAC = generator.GetBytes(macLength);
  TQsSecretBytes clientKey = generator.GetBytes(suite.KeyMaterialLength);
  TQsSecretBytes serverKey = generator.GetBytes(suite.KeyMaterialLength);
  TQsSecretBytes clientIV = generator.GetBytes(ivLength), serverIV = generator.GetBytes(ivLength);
  if (suite.Exportable) {
    // Export suites hash their short key material with the randoms to reach the full key length,
    // each side putting its own random first. Their IVs come from the randoms alone and replace
    // those just read.
    const size_t keyLength = static_cast<size_t>(suite.ExpandedKeyLength), iv = static_cast<size_t>(ivLength);
    clientKey = MD5Of({&clientKey, &client, &server}, keyLength);
    serverKey = MD5Of({&serverKey, &server, &client}, keyLength);
    clientIV = MD5Of({&client, &server}, iv);
    serverIV = MD5Of({&server, &client}, iv);
  }
  auto keys = std::make_unique<TQsTLSKeySet>();
  keys->ClientWriteCipher = CreateSuiteCipher(suite, clientKey, clientIV);
  keys->ServerWriteCipher = CreateSuiteCipher(suite, serverKey, serverIV);
  keys->ClientWriteMAC = std::make_unique<TQsSSL3MAC>(suite.HashAlgorithm, clientMAC);
  keys->ServerWriteMAC = std::make_unique<TQsSSL3MAC>(suite.HashAlgorithm, serverMAC);
  return keys;
}

std::unique_ptr<THashAlgorithm> TQsSSL3ProtocolLayer::CreateTranscriptHash() {
  auto hash = std::make_unique<TQsMD5SHA1Hash>();
  hash->Protocol = spSsl3;
  // Takes the master secret as it stands, without the test for an empty one that FinishedValue
  // makes through RequireMasterSecret.
  hash->SetMasterSecret(masterSecret_);
  return hash;
}

// Hashes the stored transcript afresh with the four sender characters after it, so the transcript
// itself stays unchanged. The result is 36 bytes: 16 of MD5 and 20 of SHA-1.
TBytes TQsSSL3ProtocolLayer::FinishedValue(const char* sender) {
  TQsMD5SHA1Hash hash;
  hash.Protocol = spSsl3;
  hash.SetMasterSecret(RequireMasterSecret());
  hash.TransformBlock(Transcript(), static_cast<size_t>(TranscriptLength()));
  hash.TransformFinalBlock(reinterpret_cast<const uint8_t*>(sender), 4);
  return hash.Hash();
}

TBytes TQsSSL3ProtocolLayer::ComputeFinished() { return FinishedValue("CLNT"); }

// This side is the client, so the peer's value is computed with the server's sender text. The
// length is tested before 36 bytes are read through the raw pointer.
void TQsSSL3ProtocolLayer::VerifyFinished(const uint8_t* bytes, int32_t count) {
  if (count != 36) throw EQsError(seInvalidMessage);
  const TBytes expected = FinishedValue("SRVR");
  if (!SameBytes(expected.data(), bytes, 36)) throw EQsError(seHashVerificationNotCorrespond);
}

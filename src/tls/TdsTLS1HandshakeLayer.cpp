/*
 * Derives secrets, record keys and Finished values for TLS 1.0 to 1.2, and handles the signatures
 * of TLS 1.2. The stream P_hash is the base: the TLS 1.0 PRF combines two of them and the TLS 1.2
 * PRF wraps one. Each protocol layer names its PRF through PRFClass, and the shared layer code
 * calls it without knowing the version. DeriveMasterSecret must come before DeriveKeys and the
 * Finished methods, which require the master secret. In TLS 1.2, ParseSignatureAlgorithms records
 * the peer's schemes, from which BuildCertificateVerify later chooses.
 */
#include "tls/TdsTLS1HandshakeLayer.h"

#include <cstring>

#include "security/TdsAlgorithmSupport.h"
#include "security/TdsSSLConsts.h"
#include "tls/TdsMD5SHA1CSP.h"

TQsTLSPHash::TQsTLSPHash(std::unique_ptr<THashAlgorithm> hash, const TBytes& secret, const TBytes& seed) {
  // Only the seed must not be empty. An empty secret is legitimate: DeriveKeys passes one for the
  // IV block of exportable suites.
  if (!hash || seed.empty()) throw EQsError(seInvalidInputArgs);
  hmac_ = std::make_unique<THMAC>(std::move(hash), secret);
  seed_ = seed;
  // This is A(1), the HMAC of the seed; the seed itself counts as A(0).
  a_ = hmac_->ComputeHash(seed_);
}

TQsTLSPHash::~TQsTLSPHash() { WipeAll({&seed_, &a_}); }

TBytes TQsTLSPHash::NextBlock() {
  // Output block i is HMAC(A(i), seed), and A(i+1) is HMAC(A(i)). The same HMAC object serves
  // both, so the block is fetched before the next A is computed.
  hmac_->TransformBlock(a_.data(), a_.size());
  hmac_->TransformFinalBlock(seed_.data(), seed_.size());
  TBytes block = hmac_->Hash();
  TBytes next = hmac_->ComputeHash(a_);
  WipeBytes(a_);
  a_ = std::move(next);
  return block;
}

TBytes TQsTLSPRF::LabelSeed(std::string_view label, const TBytes& seed) {
  if (label.empty()) throw EQsError(seInvalidInputArgs);
  // Label and seed are joined with no separator, length or terminating zero, as the PRF definition
  // has it.
  TBytes out(label.begin(), label.end());
  out.insert(out.end(), seed.begin(), seed.end());
  return out;
}

TQsTLS10PRF::TQsTLS10PRF(const TBytes& secret, std::string_view label, const TBytes& seed, TQsHashAlgorithm) {
  TBytes labelSeed = LabelSeed(label, seed);
  // Rounds up, so with an odd length both halves share the middle byte: 5 bytes give bytes 0 to 2
  // and 2 to 4, while 48 bytes split cleanly into 24 and 24. The hash argument is ignored because
  // this PRF is fixed to MD5 and SHA-1.
  const size_t half = (secret.size() + 1) / 2;
  TBytes s1(secret.begin(), secret.begin() + static_cast<ptrdiff_t>(half));
  TBytes s2(secret.end() - static_cast<ptrdiff_t>(half), secret.end());
  md5_ = std::make_unique<TQsTLSPHash>(TQsAlgorithmSupport::CreateHash(haMD5), s1, labelSeed);
  sha1_ = std::make_unique<TQsTLSPHash>(TQsAlgorithmSupport::CreateHash(haSHA1), s2, labelSeed);
  WipeAll({&s1, &s2, &labelSeed});
}

TBytes TQsTLS10PRF::GetBytes(int32_t count) {
  // Both streams advance by the same count, so successive calls stay in step and continue the
  // output. DeriveKeys depends on this to cut one key block into pieces.
  TBytes out = md5_->GetBytes(count);
  TBytes other = sha1_->GetBytes(count);
  for (size_t i = 0; i < out.size(); ++i) out[i] ^= other[i];
  WipeBytes(other);
  return out;
}

TQsTLS12PRF::TQsTLS12PRF(const TBytes& secret, std::string_view label, const TBytes& seed,
                         TQsHashAlgorithm hash) {
  TBytes labelSeed = LabelSeed(label, seed);
  // A suite whose own hash is SHA-1 still gets SHA-256 here; its hash then serves only for the
  // record MAC.
  stream_ = std::make_unique<TQsTLSPHash>(TQsAlgorithmSupport::CreateHash(hash == haSHA384 ? haSHA384 : haSHA256),
                                          secret, labelSeed);
  WipeBytes(labelSeed);
}

TBytes TQsTLS12PRF::GetBytes(int32_t count) { return stream_->GetBytes(count); }

namespace {

// Gives both PRF types one function signature, since a constructor's address cannot be taken.
// PRFClass can then return a plain function pointer.
template <class P>
std::unique_ptr<TQsTLSPRF> MakePRF(const TBytes& secret, std::string_view label, const TBytes& seed,
                                   TQsHashAlgorithm hash) {
  return std::make_unique<P>(secret, label, seed, hash);
}

TBytes Concat(const TBytes& a, const TBytes& b) {
  TBytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

TBytes TQsTLS1xProtocolLayer::PRF(const TBytes& secret, std::string_view label, const TBytes& seed,
                                  int32_t count) const {
  // Builds a fresh PRF for each call, so the output starts at the first byte every time. Code that
  // needs consecutive pieces must keep one PRF object instead.
  return PRFClass()(secret, label, seed, SuiteDefinition().HashAlgorithm)->GetBytes(count);
}

void TQsTLS1xProtocolLayer::DeriveMasterSecret(const TBytes& secret, const TBytes& seed, std::string_view label) {
  // The master secret is 48 bytes in these versions whatever the suite. Label and seed come from
  // the caller.
  SetMasterSecret(PRF(secret, label, seed, 48));
}

std::unique_ptr<TQsTLSKeySet> TQsTLS1xProtocolLayer::DeriveKeys(const TCipherDefinition& suite, int) {
  const TBytes randoms = Randoms();
  const TBytes& client = host_.ClientRandom();
  const TBytes& server = host_.ServerRandom();
  const bool gcm = suite.CipherMode == cmGCM;
  const int ivLength = SuiteIVLength(suite);
  const int macLength = gcm ? 0 : TQsAlgorithmSupport::GetHashSize(suite.HashAlgorithm);

  // The RFC puts the server random first for the key expansion, unlike the master secret, where
  // the client random leads.
  const TBytes seed = Concat(server, client);
  auto prf = PRFClass()(RequireMasterSecret(), "key expansion", seed, suite.HashAlgorithm);
  // The order of these reads is the key block layout: MACs, keys, IVs, client before server in
  // each pair. Declarators are initialised left to right, so the pairs are read in that order too.
  // With a 20-byte MAC and a 16-byte key, the client key is bytes 40 to 55 and the IVs start at
  // byte 72. GCM suites have a MAC length of 0, so their keys start at byte 0.
  TQsSecretBytes clientMAC = prf->GetBytes(macLength), serverMAC = prf->GetBytes(macLength);
  TQsSecretBytes clientKey = prf->GetBytes(suite.KeyMaterialLength), serverKey = prf->GetBytes(suite.KeyMaterialLength);
  TQsSecretBytes clientIV = prf->GetBytes(ivLength), serverIV = prf->GetBytes(ivLength);
  // For these suites the key block yields only short keys, which are stretched to
  // ExpandedKeyLength with the randoms as seed.
  if (suite.Exportable) {
    auto expand = [&](TQsSecretBytes& key, std::string_view label) {
      key = PRFClass()(key, label, randoms, suite.HashAlgorithm)->GetBytes(suite.ExpandedKeyLength);
    };
    expand(clientKey, "client write key");
    expand(serverKey, "server write key");
    // These IVs replace the ones cut from the key block. They come from the randoms alone, with an
    // empty secret, and both are read from one stream, client first.
    auto ivBlock = PRFClass()(TBytes(), "IV block", randoms, suite.HashAlgorithm);
    clientIV = ivBlock->GetBytes(ivLength);
    serverIV = ivBlock->GetBytes(ivLength);
  }
  auto keys = std::make_unique<TQsTLSKeySet>();
  keys->ClientWriteCipher = CreateSuiteCipher(suite, clientKey, clientIV);
  keys->ServerWriteCipher = CreateSuiteCipher(suite, serverKey, serverIV);
  // GCM authenticates records itself, so the IVs are kept as nonces and no MAC is set up. Other
  // suites get an HMAC for each direction.
  if (gcm) {
    keys->ClientWriteNonce = clientIV;
    keys->ServerWriteNonce = serverIV;
  } else {
    keys->ClientWriteMAC = std::make_unique<THMAC>(TQsAlgorithmSupport::CreateHash(suite.HashAlgorithm), clientMAC);
    keys->ServerWriteMAC = std::make_unique<THMAC>(TQsAlgorithmSupport::CreateHash(suite.HashAlgorithm), serverMAC);
  }
  return keys;
}

TBytes TQsTLS1xProtocolLayer::FinishedValue(std::string_view label) {
  // Uses the transcript at the time of the call, so the Finished message being made or checked
  // must not be in it yet. The value is 12 bytes in these versions.
  return PRF(RequireMasterSecret(), label, TranscriptHash(), 12);
}

TBytes TQsTLS1xProtocolLayer::ComputeFinished() { return FinishedValue("client finished"); }

void TQsTLS1xProtocolLayer::VerifyFinished(const uint8_t* bytes, int32_t count) {
  // Checked first because the comparison reads 12 bytes.
  if (count != 12) throw EQsError(seInvalidMessage);
  const TBytes expected = FinishedValue("server finished");
  if (!SameBytes(expected.data(), bytes, 12)) throw EQsError(seHashVerificationNotCorrespond);
}

std::unique_ptr<THashAlgorithm> TQsTLS10ProtocolLayer::CreateTranscriptHash() {
  // The suite has no say here, and the TLS 1.1 layer inherits this hash.
  return std::make_unique<TQsMD5SHA1Hash>();
}

TQsTLSPRFClass TQsTLS10ProtocolLayer::PRFClass() const { return &MakePRF<TQsTLS10PRF>; }

std::unique_ptr<THashAlgorithm> TQsTLS12ProtocolLayer::CreateTranscriptHash() {
  // The same choice as in TQsTLS12PRF; the two must agree, since the Finished value runs this
  // transcript hash through that PRF.
  return TQsAlgorithmSupport::CreateHash(SuiteDefinition().HashAlgorithm == haSHA384 ? haSHA384 : haSHA256);
}

TQsTLSPRFClass TQsTLS12ProtocolLayer::PRFClass() const { return &MakePRF<TQsTLS12PRF>; }

// ---------------------------------------------------------------------------
// Signatures of TLS 1.2

void SetSchemePSS(TQsAsymmetricKey& key, TQsHashAlgorithm hash) {
  // Writes into the key itself, so the values stay there until the next call. The callers
  // therefore set them right before each PSS signature or check.
  TQsRSAPSSParameters& p = key.PSSParameters();
  p.HashAlgorithm = hash;
  p.MGFHashAlgorithm = hash;
  p.SaltLength = TQsAlgorithmSupport::GetHashSize(hash);
}

void TQsTLS12ProtocolLayer::ParseSignatureAlgorithms(const TQsTLSHandshakeMessage& message, int32_t& position) {
  const int32_t length = static_cast<int32_t>(ReadBodyBE(message, position, 2));
  position += 2;
  // Keeps the loop below inside the message.
  if (length > message.Length - position) throw EQsError(seInvalidMessage);
  if (length == 0) return;
  const TBytes body(MessageBody(message), MessageBody(message) + message.Length);
  peerSchemes_.clear();
  for (int32_t i = 0; i < length / 2; ++i, position += 2) {
    const uint8_t row = TQsCipherSuites::SignatureSchemeFromBytes(body, static_cast<size_t>(position));
    // Pairs without a known row are dropped, while the order of the rest is kept as the peer's
    // preference.
    if (row != kNoSignatureScheme) peerSchemes_.push_back(row);
  }
  // Skips the odd byte so that the caller's position lands at the end of the list: a length of 5
  // gives two pairs and one byte more.
  position += length % 2;
}

TBytes TQsTLS12ProtocolLayer::BuildCertificateVerify(const IQsTLSCertificate& certificate, bool) {
  TQsAsymmetricKey& key = certificate.Key();
  const TQsPaddingMode ownPadding = certificate.SignedWithPSS() ? pmPSS : pmPKCS1Signature;
  // The first row in the peer's order that fits the key wins. A row fits when its key type matches
  // and its KeyPadding is either pmNone or the padding of the certificate. With no fit, or no
  // schemes recorded, the method throws.
  for (uint8_t row : peerSchemes_) {
    const TTLSSignatureAndHashAlgorithm& s = SignatureSchemes[row];
    if (s.Signature != key.Algorithm() || !(s.KeyPadding == pmNone || s.KeyPadding == ownPadding)) continue;
    if (s.Padding == pmPSS) SetSchemePSS(key, s.Hash);
    // Signs the raw handshake messages rather than their running hash, because the scheme's hash
    // can differ from the suite's. The transcript must therefore be kept in full up to this point.
    const TBytes signature = key.Sign(TBytes(Transcript(), Transcript() + TranscriptLength()), s.Hash, s.Padding);
    TBytes out{static_cast<uint8_t>(SignatureSchemeCodes[row] >> 8), static_cast<uint8_t>(SignatureSchemeCodes[row]),
               static_cast<uint8_t>(signature.size() >> 8), static_cast<uint8_t>(signature.size())};
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
  }
  throw EQsError(seCertificateNotCorrespondToCertificateRequest);
}

void TQsTLS12ProtocolLayer::VerifyServerKeyExchange(const TQsTLSHandshakeMessage& message, int32_t paramsLength,
                                                    const IQsTLSCertificate* serverCertificate) {
  if (!serverCertificate) throw EQsError(seServerCertificateNotReceived);
  // The signature block follows the parameters: two bytes of scheme, two of length, then the
  // signature. With 69 bytes of parameters these start at 69, 71 and 73. The 4 ensures that both
  // fields are present before they are read.
  if (paramsLength < 0 || message.Length < paramsLength + 4) throw EQsError(seInvalidMessage);
  const uint8_t* body = MessageBody(message);
  const uint8_t row = TQsCipherSuites::SignatureSchemeFromBytes(TBytes(body + paramsLength, body + paramsLength + 2), 0);
  if (row == kNoSignatureScheme) throw EQsError(seInvalidSignatureSchemeAlgorithm);
  const TTLSSignatureAndHashAlgorithm& s = SignatureSchemes[row];
  TQsAsymmetricKey& key = serverCertificate->Key();
  if (s.Signature != key.Algorithm()) throw EQsError(seHashVerificationNotCorrespond);
  const int32_t length = static_cast<int32_t>(ReadBodyBE(message, paramsLength + 2, 2));
  if (length > message.Length - paramsLength - 4) throw EQsError(seInvalidMessage);
  // The signature covers the randoms followed by the parameters, which ties the parameters to this
  // handshake and keeps a signature from another one from matching.
  TBytes signed_ = Randoms();
  signed_.insert(signed_.end(), body, body + paramsLength);
  if (s.Padding == pmPSS) SetSchemePSS(key, s.Hash);
  const uint8_t* sig = body + paramsLength + 4;
  if (!key.VerifySign(signed_, TBytes(sig, sig + length), s.Hash, s.Padding))
    throw EQsError(seHashVerificationNotCorrespond);
}

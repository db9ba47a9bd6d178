// TLS 1.0 to 1.2 layers: the PRFs against `openssl kdf TLS1-PRF`, master
// secret, key block and Finished against PRF output of openssl, and the
// ServerKeyExchange and CertificateVerify signatures.
#include <gtest/gtest.h>

#include "TdsLayerTestUtil.h"
#include "security/TdsAlgorithmSupport.h"
#include "tls/TdsMD5SHA1CSP.h"
#include "tls/TdsTLS1HandshakeLayer.h"

using namespace tlstest;
using sectest::RaisesQsError;

namespace {

std::string HexOf(std::string_view text) { return ToHex(TBytes(text.begin(), text.end())); }

// PRF(secret, label, seed) of Count bytes as openssl computes it.
TBytes OpenSslPRF(const std::string& digest, const TBytes& secret, std::string_view label, const TBytes& seed,
                  size_t count) {
  // The TLS PRF runs over label and seed joined together, so the label goes in as the first part
  // of hexseed and needs no option of its own.
  const std::string out = sectest::Run("openssl kdf -keylen " + std::to_string(count) + " -kdfopt digest:" + digest +
                                       " -kdfopt hexsecret:" + ToHex(secret) + " -kdfopt hexseed:" + HexOf(label) +
                                       ToHex(seed) + " TLS1-PRF");
  std::string hex;
  // openssl prints byte pairs separated by colons. Keeping just the hex digits drops the colons
  // and the line end.
  for (char c : out)
    if (isxdigit(static_cast<unsigned char>(c))) hex += c;
  return Hex(hex);
}

// Hash is what the PRF class is given and Digest is what openssl is told to use. They are separate
// because the class may map one hash to another, as the SHA-1 row for TLS 1.2 shows.
struct TPRFCase {
  TQsTLSPRFClass Make;
  TQsHashAlgorithm Hash;
  const char* Digest;
  size_t SecretLength;
};

class TQsTLSPRFTest : public ::testing::TestWithParam<TPRFCase> {};

// Plain functions with a common signature, so that a table row can name the PRF class to
// construct.
std::unique_ptr<TQsTLSPRF> Tls10(const TBytes& s, std::string_view l, const TBytes& seed, TQsHashAlgorithm h) {
  return std::make_unique<TQsTLS10PRF>(s, l, seed, h);
}
std::unique_ptr<TQsTLSPRF> Tls12(const TBytes& s, std::string_view l, const TBytes& seed, TQsHashAlgorithm h) {
  return std::make_unique<TQsTLS12PRF>(s, l, seed, h);
}

}  // namespace

TEST_P(TQsTLSPRFTest, AgreesWithOpenSslAndStreams) {
  const TPRFCase& c = GetParam();
  const TBytes secret = Pattern(c.SecretLength, 7), seed = Pattern(64, 0x80);
  // 200 is no multiple of 16, 32 or 48, so the output ends inside a block for MD5, SHA-256 and
  // SHA-384.
  const TBytes expected = OpenSslPRF(c.Digest, secret, "key expansion", seed, 200);
  ASSERT_EQ(expected.size(), 200u);
  EXPECT_EQ(ToHex(c.Make(secret, "key expansion", seed, c.Hash)->GetBytes(200)), ToHex(expected));
  // 10 + 0 + 190 bytes read piecewise are the same stream.
  auto prf = c.Make(secret, "key expansion", seed, c.Hash);
  // 10 bytes is less than one block of any digest here, so the PRF has to keep the unused part of
  // a block for the next read. The empty read in between must not move the position.
  TBytes pieces = prf->GetBytes(10);
  EXPECT_TRUE(prf->GetBytes(0).empty());
  TBytes rest = prf->GetBytes(190);
  pieces.insert(pieces.end(), rest.begin(), rest.end());
  EXPECT_EQ(ToHex(pieces), ToHex(expected));
  // An empty label is refused on construction, before GetBytes is called.
  EXPECT_TRUE(RaisesQsError([&] { c.Make(secret, "", seed, c.Hash); }, seInvalidInputArgs));
  EXPECT_TRUE(RaisesQsError([&] { prf->GetBytes(-1); }, seInvalidInputArgs));
}

// The TLS 1.0 PRF splits the secret into two halves, one for MD5 and one for SHA-1. A length of 47
// gives halves of 24 bytes that both contain byte 23, counted from zero. The TLS 1.2 PRF does not
// split, so its odd length of 33 is an ordinary key.
INSTANTIATE_TEST_SUITE_P(Table, TQsTLSPRFTest,
                         ::testing::Values(TPRFCase{Tls10, haSHA1, "MD5-SHA1", 48},
                                           TPRFCase{Tls10, haSHA1, "MD5-SHA1", 47},  // odd: the middle byte twice
                                           TPRFCase{Tls12, haSHA1, "SHA256", 48},   // SHA-1 suites use SHA-256
                                           TPRFCase{Tls12, haSHA256, "SHA256", 33},
                                           TPRFCase{Tls12, haSHA384, "SHA384", 48}));

// ---------------------------------------------------------------------------

namespace {

// Host is declared before Layer, which keeps a reference to it. The suite is set once both exist
// and can still be followed by other changes to Host, such as EMS, before the layer derives
// anything.
template <class L>
struct TProtocolFixture {
  TFakeLayerHost Host;
  L Layer{Host};
  TProtocolFixture(TQsCipherSuite suite) { Host.Session.CipherSuite = suite; }
};

// Encrypts one zero block with a cipher of the suite keyed as given.
TBytes EncryptZeros(TSymmetricAlgorithm& cipher) {
  // With CBC the first block of output depends on the key and the IV, and the second also on the
  // chaining. Encrypting advances the cipher's state, so two ciphers compare equal only from the
  // same starting point.
  TBytes block(cipher.BlockSize() * 2, 0);
  cipher.EncodeBuffer(block.data(), block.data(), block.size());
  return block;
}

}  // namespace

// Tls12 selects the layer class and, with it, the PRF digest that openssl has to use.
struct TKeyBlockCase {
  TQsCipherSuite Suite;
  bool Tls12;
};

class TQsTLS1xKeyBlockTest : public ::testing::TestWithParam<TKeyBlockCase> {};

// Recomputes the master secret and the key block with openssl and cuts the block by hand, then
// compares each piece with what the layer derived. MAC keys and nonces are compared directly,
// cipher keys through their ciphertext.
TEST_P(TQsTLS1xKeyBlockTest, MasterSecretAndKeyBlockAsOpenSslPRF) {
  const TKeyBlockCase& c = GetParam();
  TFakeLayerHost host;
  host.Session.CipherSuite = c.Suite;
  std::unique_ptr<TQsTLS1xProtocolLayer> layer;
  if (c.Tls12)
    layer = std::make_unique<TQsTLS12ProtocolLayer>(host);
  else
    layer = std::make_unique<TQsTLS11ProtocolLayer>(host);
  const TCipherDefinition& suite = TQsCipherSuites::Definition(c.Suite);
  // Below TLS 1.2 the digest does not depend on the suite. From TLS 1.2 on it is SHA-256 unless
  // the suite names SHA-384.
  const std::string digest = !c.Tls12 ? "MD5-SHA1" : suite.HashAlgorithm == haSHA384 ? "SHA384" : "SHA256";
  const TBytes premaster = Pattern(48, 3);
  // Client random first for the master secret. The key block further down takes the server random
  // first, and swapping either order gives entirely different bytes.
  TBytes randoms = host.Client;
  randoms.insert(randoms.end(), host.Server.begin(), host.Server.end());
  layer->ComputeMasterSecret(premaster);
  EXPECT_EQ(ToHex(layer->MasterSecret()), ToHex(OpenSslPRF(digest, premaster, "master secret", randoms, 48)));

  TBytes serverClient = host.Server;
  serverClient.insert(serverClient.end(), host.Client.begin(), host.Client.end());
  const bool gcm = suite.CipherMode == cmGCM;
  // The MAC key is as long as the hash, 20 bytes for SHA-1 and 32 for SHA-256. GCM suites have
  // none, so their key block starts with the cipher keys.
  const size_t mac = gcm ? 0 : static_cast<size_t>(TQsAlgorithmSupport::GetHashSize(suite.HashAlgorithm));
  const size_t key = static_cast<size_t>(suite.KeyMaterialLength), iv = static_cast<size_t>(SuiteIVLength(suite));
  const TBytes block =
      OpenSslPRF(digest, layer->MasterSecret(), "key expansion", serverClient, 2 * (mac + key + iv));
  // Copies a slice without a bounds check, so offset + count must stay within the block.
  auto at = [&](size_t offset, size_t count) { return TBytes(block.begin() + offset, block.begin() + offset + count); };

  // Needs the master secret computed above, since an empty one is refused.
  auto keys = layer->DeriveKeys(suite, 1);
  // The block holds client then server for each kind: MAC keys, cipher keys, IVs. With a 20-byte
  // MAC key and a 16-byte cipher key, the client key starts at 40, the server key at 56 and the
  // client IV at 72.
  const TBytes clientKey = at(2 * mac, key), serverKey = at(2 * mac + key, key);
  const TBytes clientIV = at(2 * (mac + key), iv), serverIV = at(2 * (mac + key) + iv, iv);
  if (gcm) {
    EXPECT_FALSE(keys->ClientWriteMAC);
    // For GCM the IV part of the block is the fixed part of the nonce, which the layer keeps
    // beside the cipher.
    EXPECT_EQ(ToHex(keys->ClientWriteNonce), ToHex(clientIV));
    EXPECT_EQ(ToHex(keys->ServerWriteNonce), ToHex(serverIV));
  } else {
    EXPECT_EQ(ToHex(keys->ClientWriteMAC->Key()), ToHex(at(0, mac)));
    EXPECT_EQ(ToHex(keys->ServerWriteMAC->Key()), ToHex(at(mac, mac)));
    EXPECT_TRUE(keys->ClientWriteNonce.empty());
    // A fresh reference cipher is made for each direction, because the key and IV differ.
    auto own = CreateSuiteCipher(suite, clientKey, clientIV);
    EXPECT_EQ(ToHex(EncryptZeros(*keys->ClientWriteCipher)), ToHex(EncryptZeros(*own)));
    own = CreateSuiteCipher(suite, serverKey, serverIV);
    EXPECT_EQ(ToHex(EncryptZeros(*keys->ServerWriteCipher)), ToHex(EncryptZeros(*own)));
  }
}

// The first three rows run the older PRF with AES, 3DES and RC4. The last three cover TLS 1.2 with
// a CBC suite and with both GCM digests, the final one being what reaches the SHA-384 choice.
INSTANTIATE_TEST_SUITE_P(Suites, TQsTLS1xKeyBlockTest,
                         ::testing::Values(TKeyBlockCase{csRSA_AES_128_CBC_SHA, false},
                                           TKeyBlockCase{csRSA_3DES_168_CBC_SHA, false},
                                           TKeyBlockCase{csRSA_RC4_128_SHA, false},
                                           TKeyBlockCase{csRSA_AES_256_CBC_SHA256, true},
                                           TKeyBlockCase{csECDHE_RSA_AES_128_GCM_SHA256, true},
                                           TKeyBlockCase{csECDHE_RSA_AES_256_GCM_SHA384, true}));

TEST(TQsTLS1xProtocolLayer, ExtendedMasterSecretSeedsWithTheTranscript) {
  // Two layers with the same suite and premaster secret, whose transcripts will differ in their
  // last byte.
  TProtocolFixture<TQsTLS12ProtocolLayer> a(csRSA_AES_128_GCM_SHA256), b(csRSA_AES_128_GCM_SHA256);
  // The flag is read through the host, so it has to be set before ComputeMasterSecret.
  a.Host.EMS = b.Host.EMS = true;
  a.Layer.AddMessage(Message(1, "0102"));
  b.Layer.AddMessage(Message(1, "0103"));
  const TBytes premaster = Pattern(48);
  a.Layer.ComputeMasterSecret(premaster);
  b.Layer.ComputeMasterSecret(premaster);
  EXPECT_NE(a.Layer.MasterSecret(), b.Layer.MasterSecret());
  // The seed is the transcript hash in place of the two randoms. No message may be added between
  // ComputeMasterSecret and this line, or the hash would no longer be the one that was used.
  EXPECT_EQ(ToHex(a.Layer.MasterSecret()),
            ToHex(OpenSslPRF("SHA256", premaster, "extended master secret", a.Layer.TranscriptHash(), 48)));
}

TEST(TQsTLS1xProtocolLayer, FinishedAsOpenSslPRFAndChecked) {
  TProtocolFixture<TQsTLS12ProtocolLayer> f(csECDHE_RSA_AES_256_GCM_SHA384);
  // Set directly, so that Finished can be tested without a key exchange.
  f.Layer.SetMasterSecret(Pattern(48, 9));
  f.Layer.AddMessage(Message(1, "00112233"));
  const TBytes hash = f.Layer.TranscriptHash();
  // The transcript hash follows the suite, so it is 48 bytes for SHA-384.
  EXPECT_EQ(hash.size(), 48u);
  // The layer signs off with the client label and checks the peer with the server label, so its
  // own value would not pass as the server's. Either way 12 bytes of PRF output are used.
  EXPECT_EQ(ToHex(f.Layer.ComputeFinished()), ToHex(OpenSslPRF("SHA384", Pattern(48, 9), "client finished", hash, 12)));
  const TBytes server = OpenSslPRF("SHA384", Pattern(48, 9), "server finished", hash, 12);
  f.Layer.VerifyFinished(server.data(), 12);
  TBytes wrong = server;
  // The last of the 12 bytes is changed, so a comparison that stopped early would miss it.
  wrong[11] ^= 1;
  EXPECT_TRUE(RaisesQsError([&] { f.Layer.VerifyFinished(wrong.data(), 12); }, seHashVerificationNotCorrespond));
  // The length is checked before the contents. The buffer holds 12 bytes, so a count of 13 has to
  // be refused without reading them.
  for (int32_t count : {11, 13})
    EXPECT_TRUE(RaisesQsError([&] { f.Layer.VerifyFinished(wrong.data(), count); }, seInvalidMessage));

  TProtocolFixture<TQsTLS10ProtocolLayer> g(csRSA_AES_128_CBC_SHA);
  g.Layer.AddMessage(Message(1, "00"));
  // TLS 1.0 joins an MD5 and a SHA-1 hash: 16 + 20 = 36 bytes.
  EXPECT_EQ(g.Layer.TranscriptHash().size(), 36u);
}

TEST(TQsTLS1xProtocolLayer, NothingDerivesFromAnEmptyMasterSecret) {
  // A ChangeCipherSpec before any key exchange must not yield keys anyone can compute.
  TProtocolFixture<TQsTLS12ProtocolLayer> f(csRSA_AES_128_GCM_SHA256);
  const TCipherDefinition& suite = TQsCipherSuites::Definition(csRSA_AES_128_GCM_SHA256);
  EXPECT_TRUE(RaisesQsError([&] { f.Layer.DeriveKeys(suite, 1); }, seInvalidInputArgs));
  EXPECT_TRUE(RaisesQsError([&] { f.Layer.ComputeFinished(); }, seInvalidInputArgs));
  // An empty premaster secret is refused too, otherwise it would lead to a master secret that
  // depends on public values alone.
  EXPECT_TRUE(RaisesQsError([&] { f.Layer.ComputeMasterSecret(TBytes()); }, seInvalidInputArgs));
  f.Host.Server.resize(31);
  // A master secret is now present, so the server random of 31 bytes instead of 32 is what
  // DeriveKeys refuses.
  f.Layer.SetMasterSecret(Pattern(48));
  EXPECT_TRUE(RaisesQsError([&] { f.Layer.DeriveKeys(suite, 1); }, seInvalidInputArgs));
}

TEST(TQsTLS1xProtocolLayer, TranscriptCarriesOverToAnotherVersion) {
  TProtocolFixture<TQsTLS10ProtocolLayer> f(csRSA_AES_128_CBC_SHA);
  const TBytes big = Pattern(9000);
  f.Layer.AddMessage(TQsTLSHandshakeMessage(1, big));
  f.Layer.SetMasterSecret(Pattern(48));
  // The new layer starts with the transcript and master secret of the old one. This lets the
  // version change after messages have been recorded without losing the bytes that Finished will
  // hash.
  auto next = TQsTLSProtocolLayer::CreateFrom<TQsTLS12ProtocolLayer>(&f.Layer);
  // 9000 body bytes and the 4-byte message header, which the comparison below skips.
  ASSERT_EQ(next->TranscriptLength(), 9004);
  EXPECT_EQ(TBytes(next->Transcript() + 4, next->Transcript() + 9004), big);
  EXPECT_EQ(next->MasterSecret(), Pattern(48));
  EXPECT_TRUE(RaisesQsError([] { TQsTLSProtocolLayer::CreateFrom<TQsTLS12ProtocolLayer>(nullptr); },
                            seInvalidInputArgs));
  // Clearing covers the transcript as well as the secrets, so the layer cannot continue the same
  // handshake afterwards.
  f.Layer.ClearSecrets();
  EXPECT_EQ(f.Layer.TranscriptLength(), 0);
  EXPECT_TRUE(f.Layer.MasterSecret().empty());
}

TEST(TQsTLS1xProtocolLayer, CertificateRequestBodies) {
  // Body holds a counted list of certificate types, for TLS 1.2 a list of signature schemes, and
  // then a list of names. The last two have two-byte lengths. In the second row the name list
  // length 8 is 2 + 3 for the first name and 2 + 1 for the second.
  struct TCase {
    const char* Body;
    bool Tls12;
    // True when the request offers type 01, rsa_sign. Without it the names are not collected, even
    // though the third row contains one.
    bool Result;
    size_t Names;
    TQsErrorCode Error;
  } cases[] = {
      {"01 01 0000", false, true, 0, seSuccess},
      {"02 4001 0008 0003 aabbcc 0001 dd", false, true, 2, seSuccess},
      {"01 40 0005 0003 aabbcc", false, false, 0, seSuccess},  // no rsa_sign: no list
      {"01 01 0004 0804 0403 0000", true, true, 0, seSuccess},
      {"01 01 0005 0003 aabb", false, false, 0, seInvalidMessage},  // a name past the body
      {"05 01", false, false, 0, seInvalidMessage},                 // types past the body
      {"01 01 0010 0804", true, false, 0, seInvalidMessage},        // schemes past the body
  };
  // Each case gets a new host and layer, so schemes parsed in one row cannot affect the next.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Body);
    TFakeLayerHost host;
    std::unique_ptr<TQsTLSProtocolLayer> layer;
    if (c.Tls12)
      layer = std::make_unique<TQsTLS12ProtocolLayer>(host);
    else
      layer = std::make_unique<TQsTLS10ProtocolLayer>(host);
    std::vector<TBytes> names;
    const TQsTLSHandshakeMessage m = Message(13, c.Body);
    if (c.Error != seSuccess) {
      EXPECT_TRUE(RaisesQsError([&] { layer->ParseCertificateRequest(m, names); }, c.Error));
      // When parsing raises there is no result to compare, so Result and Names in the error rows
      // go unused.
      continue;
    }
    EXPECT_EQ(layer->ParseCertificateRequest(m, names), c.Result);
    EXPECT_EQ(names.size(), c.Names);
  }
}

TEST(TQsTLS1xProtocolLayer, NewSessionTicketBody) {
  TProtocolFixture<TQsTLS12ProtocolLayer> f(csRSA_AES_128_GCM_SHA256);
  // The ticket is stored together with the layer's master secret, which a resumed session needs,
  // so one has to exist before the message is processed.
  f.Layer.SetMasterSecret(Pattern(48));
  TQsTLSSessionInfo session;
  // The TLS 1.2 body has no age offset or nonce: lifetime 0x0e10 = 3600 seconds, then a ticket
  // with a two-byte length.
  f.Layer.ProcessNewSessionTicket(Message(4, "00000e10 0003 aabbcc"), session);
  ASSERT_EQ(session.Tickets().Count(), 1);
  EXPECT_EQ(session.Tickets().Items(0)->Lifetime, 3600u);
  EXPECT_EQ(ToHex(session.Tickets().Items(0)->Ticket), "aabbcc");
  EXPECT_EQ(session.MasterSecret(), Pattern(48));
  // The length field is cut, then the ticket claims 4 bytes with 3 present, then it claims 2 and
  // leaves one over. Trailing bytes are an error just as missing ones are.
  for (const char* bad : {"00000e10 00", "00000e10 0004 aabbcc", "00000e10 0002 aabbcc"})
    EXPECT_TRUE(RaisesQsError([&] { f.Layer.ProcessNewSessionTicket(Message(4, bad), session); }, seInvalidMessage));
}

// ---------------------------------------------------------------------------
// Signatures

namespace {

// Supplies a fresh key and a stub DER, enough for the signature code. The key is mutable because
// the const Key() returns a reference through which callers change its PSS settings.
class TKeyCertificate : public IQsTLSCertificate {
 public:
  // An EC key is always on P-256 here. pss affects just what SignedWithPSS reports, not the key
  // that is generated.
  TKeyCertificate(TQsAsymmetricAlgorithm algorithm, bool pss = false) : pss_(pss) {
    if (algorithm == aaEC)
      key_.GenerateECKeyPair(secp256r1);
    else
      key_.GenerateKeyPair(algorithm, 1024);
  }
  TBytes DER() const override { return {0x30, 0x00}; }
  TQsAsymmetricKey& Key() const override { return key_; }
  bool SignedWithPSS() const override { return pss_; }

 private:
  mutable TQsAsymmetricKey key_;
  bool pss_;
};

// A ServerKeyExchange of Params, the scheme code (TLS 1.2 only) and Signature.
TQsTLSHandshakeMessage KeyExchange(const TBytes& params, const TBytes& scheme, const TBytes& signature) {
  // The signature part directly follows params, so the receiver has to be told where params end.
  // Below TLS 1.2 an empty scheme leaves the signature length as the next field.
  TBytes body = params;
  body.insert(body.end(), scheme.begin(), scheme.end());
  body.push_back(static_cast<uint8_t>(signature.size() >> 8));
  body.push_back(static_cast<uint8_t>(signature.size()));
  body.insert(body.end(), signature.begin(), signature.end());
  return {12, body};
}

}  // namespace

TEST(TQsTLS1xProtocolLayer, ServerKeyExchangeSignatures) {
  // A named curve (03), secp256r1 (0017) and a point length of 0x41 = 65. With the point, params
  // is 4 + 65 = 69 bytes. The point is a filler pattern, which is enough because the signature
  // covers it as plain bytes.
  TBytes params = Hex("03 0017 41");
  const TBytes point = Pattern(65);
  params.insert(params.end(), point.begin(), point.end());
  TFakeLayerHost host;
  // The signature covers client random, server random and params, in that order, which ties the
  // parameters to this handshake.
  TBytes signed_ = host.Client;
  signed_.insert(signed_.end(), host.Server.begin(), host.Server.end());
  signed_.insert(signed_.end(), params.begin(), params.end());

  TKeyCertificate rsa(aaRSA), ec(aaEC);
  TQsTLS12ProtocolLayer tls12(host);
  SetSchemePSS(rsa.Key(), haSHA256);
  const TBytes pss = rsa.Key().Sign(signed_, haSHA256, pmPSS);
  tls12.VerifyServerKeyExchange(KeyExchange(params, Hex("0804"), pss), static_cast<int32_t>(params.size()), &rsa);
  // The scheme supplies the hash: 0503 verifies with SHA-384 although the key is on P-256, since
  // TLS 1.2 does not bind this code to a curve.
  const TBytes ecdsa = ec.Key().Sign(signed_, haSHA384, pmNone);
  tls12.VerifyServerKeyExchange(KeyExchange(params, Hex("0503"), ecdsa), static_cast<int32_t>(params.size()), &ec);

  const int32_t p = static_cast<int32_t>(params.size());
  EXPECT_TRUE(RaisesQsError([&] { tls12.VerifyServerKeyExchange(KeyExchange(params, Hex("0804"), pss), p, nullptr); },
                            seServerCertificateNotReceived));
  EXPECT_TRUE(RaisesQsError([&] { tls12.VerifyServerKeyExchange(KeyExchange(params, Hex("0403"), pss), p, &rsa); },
                            seHashVerificationNotCorrespond));  // an EC scheme for an RSA key
  EXPECT_TRUE(RaisesQsError([&] { tls12.VerifyServerKeyExchange(KeyExchange(params, Hex("0999"), pss), p, &rsa); },
                            seInvalidSignatureSchemeAlgorithm));
  TBytes bad = pss;
  bad[5] ^= 1;
  EXPECT_TRUE(RaisesQsError([&] { tls12.VerifyServerKeyExchange(KeyExchange(params, Hex("0804"), bad), p, &rsa); },
                            seHashVerificationNotCorrespond));
  TQsTLSHandshakeMessage cut = KeyExchange(params, Hex("0804"), pss);
  // The declared length drops by one while the signature length inside stays, so the signature
  // would run past the end of the message.
  cut.Length -= 1;
  EXPECT_TRUE(RaisesQsError([&] { tls12.VerifyServerKeyExchange(cut, p, &rsa); }, seInvalidMessage));

  // Below TLS 1.2: MD5 and SHA-1 for RSA, SHA-1 alone for ECDSA.
  TQsTLS10ProtocolLayer tls10(host);
  TQsMD5SHA1Hash both;
  const TBytes digest = both.ComputeHash(signed_);
  // The 36-byte digest is signed as it is. haNone stands for no single hash, since the input is
  // MD5 and SHA-1 joined.
  const TBytes rsaLegacy = rsa.Key().SignHash(digest, haNone, pmPKCS1Signature);
  tls10.VerifyServerKeyExchange(KeyExchange(params, {}, rsaLegacy), p, &rsa);
  const TBytes sha1 = TQsAlgorithmSupport::CreateHash(haSHA1)->ComputeHash(signed_);
  tls10.VerifyServerKeyExchange(KeyExchange(params, {}, ec.Key().SignHash(sha1, haSHA1, pmNone)), p, &ec);
  // The same joined digest signed with the EC key is refused, because the check for ECDSA uses
  // SHA-1 alone.
  EXPECT_TRUE(RaisesQsError([&] { tls10.VerifyServerKeyExchange(KeyExchange(params, {}, ec.Key().SignHash(digest, haNone, pmNone)), p, &ec); },
                            seHashVerificationNotCorrespond));
}

TEST(TQsTLS1xProtocolLayer, CertificateVerifyPicksTheServersScheme) {
  TFakeLayerHost host;
  TQsTLS12ProtocolLayer layer(host);
  layer.AddMessage(Message(1, "0102"));
  std::vector<TBytes> names;
  TKeyCertificate rsa(aaRSA);
  // Only unknown codes: nothing fits.
  layer.ParseCertificateRequest(Message(13, "01 01 0004 0999 0a0a 0000"), names);
  // Having no common scheme raises an error instead of falling back to a scheme the server did not
  // list.
  EXPECT_TRUE(RaisesQsError([&] { layer.BuildCertificateVerify(rsa, true); },
                            seCertificateNotCorrespondToCertificateRequest));
  // ecdsa first, then rsa_pss_pss (the certificate is not PSS-signed), then rsa_pss_rsae_sha384.
  layer.ParseCertificateRequest(Message(13, "01 01 0006 0403 0809 0805 0000"), names);
  const TBytes body = layer.BuildCertificateVerify(rsa, true);
  // Scheme 0805, then the length 0x0080 = 128 bytes, which is the size of a 1024-bit RSA
  // signature.
  EXPECT_EQ(ToHex(TBytes(body.begin(), body.begin() + 4)), "08050080");
  // TLS 1.2 signs the messages themselves under the hash of the chosen scheme, here SHA-384, while
  // the suite's hash is separate. The layer therefore has to keep the raw transcript and not just
  // a running hash.
  const TBytes transcript(layer.Transcript(), layer.Transcript() + layer.TranscriptLength());
  EXPECT_TRUE(rsa.Key().VerifySign(transcript, TBytes(body.begin() + 4, body.end()), haSHA384, pmPSS));

  TQsTLS10ProtocolLayer legacy(host);
  legacy.AddMessage(Message(1, "0102"));
  TKeyCertificate ec(aaEC);
  const TBytes ecBody = legacy.BuildCertificateVerify(ec, true);
  // The hash is taken over header and body, so the type 01 and length 000002 are written out in
  // front of 0102.
  const TBytes sha1 = TQsAlgorithmSupport::CreateHash(haSHA1)->ComputeHash(Hex("01000002 0102"));
  // Without a scheme code the signature starts at offset 2, right after its length.
  EXPECT_TRUE(ec.Key().VerifyHashSign(sha1, TBytes(ecBody.begin() + 2, ecBody.end()), haSHA1, pmNone));
  EXPECT_EQ(ToHex(legacy.BuildCertificateBody(nullptr)), "000000");
  // Unlike in TLS 1.3 there is no context and no extensions: the list length 5 is 3 for the
  // certificate length and 2 for the DER.
  EXPECT_EQ(ToHex(legacy.BuildCertificateBody(&ec)), "000005" "000002" "3000");
}

// TLS 1.3 layer: the key schedule against RFC 8448's trace and python's
// HKDF, record keys, Finished, CertificateVerify and the transcript restart.
#include <gtest/gtest.h>

#include <map>

#include "TdsLayerTestUtil.h"
#include "security/TdsAlgorithmSupport.h"
#include "tls/TdsTLS13HandshakeLayer.h"
#include "tls/TdsTLS1HandshakeLayer.h"

using namespace tlstest;
using sectest::RaisesQsError;

namespace {

// Host is declared ahead of Layer because Layer is built from a reference to it. The constructor
// body stores the suite after Layer already exists, so the suite has to be in place before the
// first message or derivation, not before construction.
struct TTls13Fixture {
  TFakeLayerHost Host;
  TQsTLS13ProtocolLayer Layer{Host};
  explicit TTls13Fixture(TQsCipherSuite suite = csAES_128_GCM_SHA256) { Host.Session.CipherSuite = suite; }
};

// Runs the Python script and turns its name=value lines into a map. sh and sf are raw transcript
// bytes, not hashes. None of the byte arguments may be empty, since an empty one leaves just
// blanks on the command line and the later arguments move up one place.
std::map<std::string, std::string> PythonSchedule(const std::string& hash, const TBytes& shared, const TBytes& sh,
                                                  const TBytes& sf, int keyLength) {
  const std::string out = sectest::Run("python3 " KVOR_SOURCE_DIR "/tests/tls/tls13_schedule.py " + hash + " " +
                                       ToHex(shared) + " " + ToHex(sh) + " " + ToHex(sf) + " " +
                                       std::to_string(keyLength));
  std::map<std::string, std::string> values;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // The last line may lack a newline. It then ends at out.size(), and start becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    const size_t eq = line.find('=');
    // Lines without an equals sign are skipped, so a run that prints no values gives an empty map
    // for the caller to assert on.
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return values;
}

}  // namespace

// RFC 8448 3 (simple 1-RTT handshake): the secrets that the transcript does not enter.
TEST(TQsTLS13ProtocolLayer, Rfc8448KeyScheduleTrace) {
  struct TRow {
    const char* Name;
    const char* Value;
  };
  // The rows follow the order of the chain: each "derived" value is the salt with which the next
  // secret is extracted.
  const TRow rows[] = {
      {"early secret", "33ab8fdebe2bde2377d006321373a2e8941cd3ed2b2017eee1d84434338dfa86"},
      {"derived (early)", "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba"},
      {"handshake secret", "1dc5e52bcb060486164940bdc47d66a9be4c19b60d299f366ce82b5904c87aca"},
      {"derived (handshake)", "43de77e0c77713859a944db9db2590b53190a65b3ee2e4f12dd7a0bb7ce254b4"},
      {"master secret", "18db1a5f662e4b5596f1c8aa5c2255d93cab033c884b66108ec42da368962069"},
  };
  const TBytes shared = Hex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d");
  TTls13Fixture f;
  // The body is arbitrary. The traffic secrets that depend on it are not compared in this test.
  f.Layer.AddMessage(Message(1, "00"));
  f.Layer.DeriveEarlySecret();
  std::map<std::string, std::string> got;
  got["early secret"] = ToHex(f.Layer.EarlySecret());
  // This has to be read before DeriveHandshakeSecret, which empties EarlySecret. The same holds
  // below for HandshakeSecret and DeriveApplicationSecrets.
  got["derived (early)"] = ToHex(f.Layer.DeriveSecret(f.Layer.EarlySecret(), "derived", f.Layer.EmptyHash()));
  f.Layer.DeriveHandshakeSecret(shared);
  EXPECT_TRUE(f.Layer.EarlySecret().empty());  // wiped once the handshake secret exists
  got["handshake secret"] = ToHex(f.Layer.HandshakeSecret());
  got["derived (handshake)"] = ToHex(f.Layer.DeriveSecret(f.Layer.HandshakeSecret(), "derived", f.Layer.EmptyHash()));
  f.Layer.DeriveApplicationSecrets();
  got["master secret"] = ToHex(f.Layer.MasterSecret());
  EXPECT_TRUE(f.Layer.HandshakeSecret().empty());
  // A name missing from got yields an empty string, so a mistyped row fails instead of being
  // passed over.
  for (const TRow& r : rows) EXPECT_EQ(got[r.Name], r.Value) << r.Name;
}

// Hash is the digest name handed to the script and has to match the hash of Suite, otherwise the
// two schedules differ from the first extract on.
struct TScheduleCase {
  TQsCipherSuite Suite;
  const char* Hash;
};

class TQsTLS13ScheduleTest : public ::testing::TestWithParam<TScheduleCase> {};

// Plays the server's flight in protocol order and copies the transcript at the points where
// secrets are taken. The order matters twice: secrets bind the transcript as it stands when they
// are derived, and later steps wipe earlier secrets.
TEST_P(TQsTLS13ScheduleTest, AgreesWithPythonHKDF) {
  TTls13Fixture f(GetParam().Suite);
  const TCipherDefinition& suite = TQsCipherSuites::Definition(GetParam().Suite);
  const TBytes shared = Pattern(32, 0x40);
  f.Layer.AddMessage(Message(1, "0303aabbcc"));
  f.Layer.AddMessage(Message(2, "0303ddeeff"));
  // The transcript through ServerHello, copied now because later messages are appended to the same
  // transcript.
  const TBytes sh(f.Layer.Transcript(), f.Layer.Transcript() + f.Layer.TranscriptLength());
  f.Layer.DeriveEarlySecret();
  f.Layer.DeriveHandshakeSecret(shared);
  f.Layer.AddMessage(Message(8, "0000"));
  f.Layer.AddMessage(Message(11, "00000000"));
  // The transcript that the server Finished covers, which ends just before the Finished message
  // itself.
  const TBytes sf(f.Layer.Transcript(), f.Layer.Transcript() + f.Layer.TranscriptLength());
  auto expected = PythonSchedule(GetParam().Hash, shared, sh, sf, suite.KeyMaterialLength);
  ASSERT_FALSE(expected.empty());
  // Two messages were added since DeriveHandshakeSecret, yet these secrets still match sh, because
  // they were computed at that call.
  EXPECT_EQ(ToHex(f.Layer.ClientHandshakeTrafficSecret()), expected["c_hs"]);
  EXPECT_EQ(ToHex(f.Layer.ServerHandshakeTrafficSecret()), expected["s_hs"]);
  // A mismatch is reported by raising, so returning is the success. The handshake traffic secret
  // is read above because a successful check wipes it.
  f.Layer.VerifyFinished(Hex(expected["s_finished"]).data(), f.Layer.HashLength());
  EXPECT_TRUE(f.Layer.ServerHandshakeTrafficSecret().empty());
  // Finished enters the transcript after its check, since its MAC is computed over the messages
  // before it.
  f.Layer.AddMessage(Message(20, expected["s_finished"]));
  f.Layer.DeriveApplicationSecrets();
  // The application secrets hash the transcript through the server Finished.
  expected = PythonSchedule(GetParam().Hash, shared, sh,
                            TBytes(f.Layer.Transcript(), f.Layer.Transcript() + f.Layer.TranscriptLength()),
                            suite.KeyMaterialLength);
  EXPECT_EQ(ToHex(f.Layer.MasterSecret()), expected["master"]);
  EXPECT_EQ(ToHex(f.Layer.ClientTrafficSecret()), expected["c_ap"]);
  EXPECT_EQ(ToHex(f.Layer.ServerTrafficSecret()), expected["s_ap"]);
  EXPECT_EQ(ToHex(f.Layer.ExporterMasterSecret()), expected["exp"]);
  EXPECT_EQ(ToHex(f.Layer.ResumptionMasterSecret()), expected["res"]);
  // 32 bytes for the SHA-256 suite and 48 for the SHA-384 one.
  EXPECT_EQ(f.Layer.ClientTrafficSecret().size(), static_cast<size_t>(f.Layer.HashLength()));
  auto keys = f.Layer.DeriveKeys(suite, 1);
  EXPECT_EQ(ToHex(keys->ClientWriteNonce), expected["c_ap_iv"]);
  EXPECT_EQ(keys->ServerWriteNonce.size(), 12u);
  // GCM authenticates by itself, so there is no separate record MAC.
  EXPECT_FALSE(keys->ClientWriteMAC);
  // The key: a GCM seal with it equals one with the python key.
  auto own = CreateSuiteCipher(suite, Hex(expected["c_ap_key"]), {});
  // Both ciphers get the same nonce, which leaves the key as the one thing that can make their
  // output differ.
  for (TSymmetricAlgorithm* c : {keys->ClientWriteCipher.get(), own.get()}) c->Set_IV(keys->ClientWriteNonce);
  TBytes a(16, 0), b(16, 0);
  keys->ClientWriteCipher->EncodeBuffer(a.data(), a.data(), a.size());
  own->EncodeBuffer(b.data(), b.data(), b.size());
  EXPECT_EQ(a, b);
  // Replaces the client traffic secret by its successor, so it runs after the checks that need the
  // first one.
  f.Layer.UpdateWriteSecret();
  EXPECT_EQ(ToHex(f.Layer.ClientTrafficSecret()), expected["c_ap_upd"]);
}

INSTANTIATE_TEST_SUITE_P(Suites, TQsTLS13ScheduleTest,
                         ::testing::Values(TScheduleCase{csAES_128_GCM_SHA256, "sha256"},
                                           TScheduleCase{csAES_256_GCM_SHA384, "sha384"}));

// In the HKDF label structure both the label and the context carry a one-byte length, and the
// label includes the six characters "tls13 ". A label of 249 gives 255 and fits, while 250 gives
// 256 and does not. The context has no prefix, so its limit is 255 itself.
TEST(TQsTLS13ProtocolLayer, ExpandLabelLimits) {
  TTls13Fixture f;
  const TBytes secret = Pattern(32);
  EXPECT_EQ(f.Layer.HkdfExpandLabel(secret, std::string(249, 'a'), {}, 32).size(), 32u);
  EXPECT_TRUE(RaisesQsError([&] { f.Layer.HkdfExpandLabel(secret, std::string(250, 'a'), {}, 32); }, seInvalidInputArgs));
  EXPECT_TRUE(RaisesQsError([&] { f.Layer.HkdfExpandLabel(secret, "", {}, 32); }, seInvalidInputArgs));
  EXPECT_EQ(f.Layer.HkdfExpandLabel(secret, "key", TBytes(255), 16).size(), 16u);
  EXPECT_TRUE(RaisesQsError([&] { f.Layer.HkdfExpandLabel(secret, "key", TBytes(256), 16); }, seInvalidInputArgs));
  // A missing hash and an empty key are each refused in the constructor, before any output is
  // asked for.
  EXPECT_TRUE(RaisesQsError([] { TQsHKDFExpander(nullptr, Pattern(32), {}); }, seInvalidInputArgs));
  EXPECT_TRUE(RaisesQsError([] { TQsHKDFExpander(TQsAlgorithmSupport::CreateHash(haSHA256), {}, {}); },
                            seInvalidInputArgs));
  // 255 blocks at most.
  TQsHKDFExpander expander(TQsAlgorithmSupport::CreateHash(haSHA256), secret, {});
  // The block counter is one byte, so SHA-256 can give 255 * 32 = 8160 bytes. The expander keeps
  // its position between calls, and the single byte asked for next would need block 256.
  EXPECT_EQ(expander.GetBytes(255 * 32).size(), 255u * 32);
  EXPECT_TRUE(RaisesQsError([&] { expander.GetBytes(1); }, seInvalidInputArgs));
}

TEST(TQsTLS13ProtocolLayer, HelloRetryRestartsTheTranscript) {
  TTls13Fixture f;
  f.Layer.AddMessage(Message(1, "0303aabb"));
  // Hashed by hand over the whole message: type 01, the three-byte length 000004 and the four body
  // bytes.
  const TBytes first = TQsAlgorithmSupport::CreateHash(haSHA256)->ComputeHash(Hex("01000004 0303aabb"));
  f.Layer.ResetTranscript();
  // The first ClientHello is replaced by a synthetic message of type fe: a header of 4 bytes with
  // length 0x20 and the 32-byte hash, 36 in total.
  ASSERT_EQ(f.Layer.TranscriptLength(), 36);
  EXPECT_EQ(ToHex(TBytes(f.Layer.Transcript(), f.Layer.Transcript() + 36)), "fe000020" + ToHex(first));
}

TEST(TQsTLS13ProtocolLayer, FinishedAfterTheHandshakeUsesTheApplicationSecret) {
  TTls13Fixture f;
  f.Layer.AddMessage(Message(1, "00"));
  f.Layer.DeriveEarlySecret();
  f.Layer.DeriveHandshakeSecret(Pattern(32));
  // ComputeFinished uses the client handshake secret while there is one and wipes it. The second
  // call below therefore falls through to the client application secret.
  const TBytes first = f.Layer.ComputeFinished();
  EXPECT_TRUE(f.Layer.ClientHandshakeTrafficSecret().empty());
  f.Layer.DeriveApplicationSecrets();
  const TBytes second = f.Layer.ComputeFinished();
  TBytes key = f.Layer.HkdfExpandLabel(f.Layer.ClientTrafficSecret(), "finished", {}, 32);
  EXPECT_EQ(second, THMAC(TQsAlgorithmSupport::CreateHash(haSHA256), key).ComputeHash(f.Layer.TranscriptHash()));
  // No message was added between the two calls, so the difference comes from the secret alone.
  EXPECT_NE(first, second);
  // The length is checked before the MAC: 31 bytes is a malformed message, while 32 bytes with the
  // client's value is a failed verification against the server's secret.
  EXPECT_TRUE(RaisesQsError([&] { f.Layer.VerifyFinished(second.data(), 31); }, seInvalidMessage));
  EXPECT_TRUE(RaisesQsError([&] { f.Layer.VerifyFinished(second.data(), 32); }, seHashVerificationNotCorrespond));
  // A layer with no traffic secret yields no record keys, whichever suite is passed.
  TTls13Fixture fresh;
  EXPECT_TRUE(RaisesQsError([&] { fresh.Layer.DeriveKeys(TQsCipherSuites::Definition(csAES_128_GCM_SHA256), 1); },
                            seInvalidInputArgs));
  EXPECT_TRUE(RaisesQsError([&] { fresh.Layer.DeriveKeys(TQsCipherSuites::Definition(csRSA_AES_128_CBC_SHA), 1); },
                            seInvalidInputArgs));
}

// ---------------------------------------------------------------------------

namespace {

// A certificate reduced to what the layer uses: a generated key and a stub DER, 30 00, which is an
// empty SEQUENCE. The key is mutable because Key() is const but hands out a modifiable reference.
class TKeyCertificate : public IQsTLSCertificate {
 public:
  explicit TKeyCertificate(TQsECName curve) { key_.GenerateECKeyPair(curve); }
  // 1024 bits is enough for PSS with SHA-256 and a salt as long as the hash: 32 + 32 + 2 = 66 of
  // 128 bytes. SHA-512 would need 130 and not fit.
  TKeyCertificate() { key_.GenerateKeyPair(aaRSA, 1024); }
  TBytes DER() const override { return {0x30, 0x00}; }
  TQsAsymmetricKey& Key() const override { return key_; }
  bool SignedWithPSS() const override { return false; }

 private:
  mutable TQsAsymmetricKey key_;
};

// CertificateRequest with an empty context and a signature_algorithms of Schemes.
TQsTLSHandshakeMessage Request(const std::string& schemes) {
  const TBytes list = Hex(schemes);
  TBytes body{0};
  const size_t n = list.size();
  // The lengths nest outwards from the list: list n, extension data n + 2, extension block n + 6,
  // with 13 as the extension type. For "0403" the body is 00 0008 000d 0004 0002 0403.
  for (size_t v : {n + 6, size_t{13}, n + 2, n}) {
    body.push_back(static_cast<uint8_t>(v >> 8));
    body.push_back(static_cast<uint8_t>(v));
  }
  body.insert(body.end(), list.begin(), list.end());
  return {13, body};
}

}  // namespace

TEST(TQsTLS13ProtocolLayer, CertificateVerifySignsWithTheCurvesScheme) {
  TTls13Fixture f;
  f.Layer.AddMessage(Message(1, "00"));
  std::vector<TBytes> names;
  // False does not mean that parsing failed: the schemes read here decide the signature below.
  EXPECT_FALSE(f.Layer.ParseCertificateRequest(Request("0403 0503 0804"), names));
  TKeyCertificate p384(secp384r1);
  // 0403 is listed first, but it belongs to P-256, so the P-384 key has to take 0503.
  const TBytes body = f.Layer.BuildCertificateVerify(p384, true);
  EXPECT_EQ(ToHex(TBytes(body.begin(), body.begin() + 2)), "0503");
  // The signed content is 64 spaces, the context string, a zero byte and the transcript hash: 64 +
  // 33 + 1 + 32 = 130 bytes.
  TBytes content(64, 0x20);
  const std::string context = "TLS 1.3, client CertificateVerify";
  content.insert(content.end(), context.begin(), context.end());
  content.push_back(0);
  const TBytes th = f.Layer.TranscriptHash();
  content.insert(content.end(), th.begin(), th.end());
  // The signature starts at offset 4, after the scheme and its two-byte length. SHA-384 comes from
  // the scheme, while the transcript hash inside content is the suite's SHA-256.
  EXPECT_TRUE(p384.Key().VerifySign(content, TBytes(body.begin() + 4, body.end()), haSHA384, pmNone));

  // A server that listed only P-256 gets no P-384 signature.
  f.Layer.ParseCertificateRequest(Request("0403"), names);
  EXPECT_TRUE(RaisesQsError([&] { f.Layer.BuildCertificateVerify(p384, true); },
                            seCertificateNotCorrespondToCertificateRequest));
}

TEST(TQsTLS13ProtocolLayer, ServerCertificateVerifyChecks) {
  TTls13Fixture f;
  f.Layer.AddMessage(Message(1, "00"));
  TKeyCertificate rsa;
  TBytes content(64, 0x20);
  const std::string context = "TLS 1.3, server CertificateVerify";
  content.insert(content.end(), context.begin(), context.end());
  content.push_back(0);
  const TBytes th = f.Layer.TranscriptHash();
  content.insert(content.end(), th.begin(), th.end());
  // The key's PSS settings have to be in place before Sign is called with pmPSS.
  SetSchemePSS(rsa.Key(), haSHA256);
  const TBytes signature = rsa.Key().Sign(content, haSHA256, pmPSS);
  // Wraps a scheme and signature into a CertificateVerify body. The transcript does not change
  // between calls, so one signature serves all the cases.
  auto verify = [&](const std::string& scheme, TBytes sig) {
    TBytes body = Hex(scheme);
    body.push_back(static_cast<uint8_t>(sig.size() >> 8));
    body.push_back(static_cast<uint8_t>(sig.size()));
    body.insert(body.end(), sig.begin(), sig.end());
    f.Layer.VerifyCertificateVerify(TQsTLSHandshakeMessage(15, body), &rsa, true);
  };
  verify("0804", signature);
  TBytes bad = signature;
  // The length stays right, so what fails is the signature check itself.
  bad[0] ^= 0x80;
  EXPECT_TRUE(RaisesQsError([&] { verify("0804", bad); }, seHashVerificationNotCorrespond));
  // 0807 is a known scheme, Ed25519, that an RSA key cannot use. 0999 below is not a known code
  // and raises a different error.
  EXPECT_TRUE(RaisesQsError([&] { verify("0807", signature); },
                            seCertificateNotCorrespondToRequiredSignatureAlgorithms));
  EXPECT_TRUE(RaisesQsError([&] { verify("0999", signature); }, seInvalidSignatureSchemeAlgorithm));
  EXPECT_TRUE(RaisesQsError([&] { verify("0804", {}); }, seInvalidMessage));
  // The body ends inside the signature length. The next case is well formed, with one signature
  // byte, so the null certificate is what raises there.
  EXPECT_TRUE(RaisesQsError([&] { f.Layer.VerifyCertificateVerify(Message(15, "080400"), &rsa, true); },
                            seInvalidMessage));
  EXPECT_TRUE(RaisesQsError([&] { f.Layer.VerifyCertificateVerify(Message(15, "08040001aa"), nullptr, true); },
                            seServerCertificateNotReceived));
}

TEST(TQsTLS13ProtocolLayer, CertificateBodiesAndTickets) {
  TTls13Fixture f;
  // A null certificate still gives a valid message: an empty context and a certificate list of
  // length zero.
  EXPECT_EQ(ToHex(f.Layer.BuildCertificateBody(nullptr)), "00000000");
  std::vector<TBytes> names;
  f.Layer.ParseCertificateRequest(Message(13, "02abcd 000a 000d 0006 0004 0403 0804"), names);
  TKeyCertificate ec(secp256r1);
  // The context abcd from the request is echoed. The list length 7 is 3 for the certificate
  // length, 2 for the DER and 2 for the empty extensions.
  EXPECT_EQ(ToHex(f.Layer.BuildCertificateBody(&ec)), "02abcd" "000007" "000002" "3000" "0000");
  // The context claims 5 bytes and 2 follow.
  EXPECT_TRUE(RaisesQsError([&] { f.Layer.ParseCertificateRequest(Message(13, "05abcd"), names); }, seInvalidMessage));

  TQsTLSSessionInfo session;
  // Lifetime 0x1c20 = 7200 seconds, the age offset, a nonce of 2 bytes, a ticket of 3 bytes and no
  // extensions.
  f.Layer.ProcessNewSessionTicket(Message(4, "00001c20 01020304 02aabb 0003 ddeeff 0000"), session);
  ASSERT_EQ(session.Tickets().Count(), 1);
  const TQsTLSSessionTicket& t = *session.Tickets().Items(0);
  EXPECT_EQ(t.Lifetime, 7200u);
  EXPECT_EQ(t.AgeAdd, 0x01020304u);
  EXPECT_EQ(ToHex(t.Nonce), "aabb");
  EXPECT_EQ(ToHex(t.Ticket), "ddeeff");
  // The first nonce is cut short, and the second ticket claims 9 bytes with 5 left. In the third
  // the nonce length 9 swallows exactly the remaining 9 bytes, which leaves no room for a ticket
  // length.
  for (const char* bad : {"00001c20 01020304 02aa", "00001c20 01020304 01aa 0009 ddeeff 0000",
                          "00001c20 01020304 09aabb 0003 ddeeff 0000"})
    EXPECT_TRUE(RaisesQsError([&] { f.Layer.ProcessNewSessionTicket(Message(4, bad), session); }, seInvalidMessage))
        << bad;
}

// SSL 3.0 layer: key generator, master secret, key block, Finished and the
// record MAC against python's hashlib, and the combined MD5/SHA-1 hash.
#include <gtest/gtest.h>

#include "TdsLayerTestUtil.h"
#include "tls/TdsSSL3HandshakeLayer.h"

using namespace tlstest;
using sectest::RaisesQsError;

namespace {

// Runs python3 with hashlib imported and the helpers of RFC 6101 defined.
std::string Python(const std::string& expression) {
  // The program sits in double quotes for the shell, so expressions must use single quotes. gen
  // hashes with the prefixes A, BB, CCC and so on up to 26 letters, 16 bytes each; fin joins a
  // 16-byte MD5 and a 20-byte SHA-1 part.
  const std::string prelude =
      "import hashlib;"
      "md5=lambda *p: hashlib.md5(b''.join(p)).digest();"
      "sha=lambda *p: hashlib.sha1(b''.join(p)).digest();"
      "gen=lambda s,seed,n: b''.join(md5(s, sha(bytes([65+i])*(i+1), s, seed)) for i in range(26))[:n];"
      "fin=lambda m,t,snd: md5(m, b'\\x5c'*48, md5(t, snd, m, b'\\x36'*48)) + sha(m, b'\\x5c'*40, sha(t, snd, m, b'\\x36'*40));"
      "h=bytes.fromhex;";
  // print ends with a line break, which has to go before the hex is compared or cut by position.
  std::string out = sectest::Run("python3 -c \"" + prelude + "print((" + expression + ").hex())\"");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

TEST(TQsSSL3ProtocolLayer, KeyGeneratorAndMasterSecret) {
  const TBytes secret = Pattern(48, 1), randoms = Pattern(64, 0x50);
  TQsSSL3KeyGenerator generator(secret, randoms, true);
  // 100 is six rounds of 16 plus 4 bytes, so the second call must continue inside a round.
  // Together they take 26 * 16 = 416 bytes, all there is; one more byte raises the error.
  TBytes all = generator.GetBytes(100);
  const TBytes rest = generator.GetBytes(316);
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(ToHex(all), Python("gen(h('" + ToHex(secret) + "'), h('" + ToHex(randoms) + "'), 416)"));
  EXPECT_TRUE(RaisesQsError([&] { generator.GetBytes(1); }, seSsl3PsepdoRandomError));
  EXPECT_TRUE(RaisesQsError([&] { TQsSSL3KeyGenerator(secret, Pattern(63), true); }, seInvalidInputArgs));

  TFakeLayerHost host;
  host.Session.CipherSuite = csRSA_AES_256_CBC_SHA;
  TQsSSL3ProtocolLayer layer(host);
  // The master secret takes the client random first, while the key block in the next test takes
  // the server random first. Swapping either order gives different keys.
  layer.ComputeMasterSecret(secret);
  EXPECT_EQ(ToHex(layer.MasterSecret()),
            Python("gen(h('" + ToHex(secret) + "'), h('" + ToHex(host.Client) + ToHex(host.Server) + "'), 48)"));
}

TEST(TQsSSL3ProtocolLayer, KeyBlockFinishedAndMAC) {
  TFakeLayerHost host;
  host.Session.CipherSuite = csRSA_AES_256_CBC_SHA;
  TQsSSL3ProtocolLayer layer(host);
  const TBytes master = Pattern(48, 9);
  layer.SetMasterSecret(master);
  layer.AddMessage(Message(1, "0300aabb"));
  const std::string m = "h('" + ToHex(master) + "')";
  // 20 + 20 + 32 + 32 + 16 + 16 = 136 bytes from server random then client random.
  const std::string block = Python("gen(" + m + ", h('" + ToHex(host.Server) + ToHex(host.Client) + "'), 136)");
  auto keys = layer.DeriveKeys(TQsCipherSuites::Definition(csRSA_AES_256_CBC_SHA), 1);
  // Two hex digits per byte: the MAC keys are at 0 and 40, the client's cipher key at 80, the
  // server's at 144 and the client's IV at 208.
  EXPECT_EQ(ToHex(keys->ClientWriteMAC->Key()), block.substr(0, 40));
  EXPECT_EQ(ToHex(keys->ServerWriteMAC->Key()), block.substr(40, 40));
  auto own = CreateSuiteCipher(TQsCipherSuites::Definition(csRSA_AES_256_CBC_SHA), Hex(block.substr(80, 64)),
                               Hex(block.substr(208, 32)));
  // The cipher's key and IV are compared through their effect: 32 equal input bytes, two AES
  // blocks, must encrypt to the same output.
  TBytes a(32, 0), b(32, 0);
  keys->ClientWriteCipher->EncodeBuffer(a.data(), a.data(), a.size());
  own->EncodeBuffer(b.data(), b.data(), b.size());
  EXPECT_EQ(a, b);

  // Message type 1, a three-byte length of 4, then the body given to AddMessage above.
  const std::string transcript = "h('010000040300aabb')";
  EXPECT_EQ(ToHex(layer.ComputeFinished()), Python("fin(" + m + ", " + transcript + ", b'CLNT')"));
  const TBytes server = Hex(Python("fin(" + m + ", " + transcript + ", b'SRVR')"));
  layer.VerifyFinished(server.data(), 36);
  // A Finished of the wrong length is an invalid message; one of 36 bytes with a single changed
  // bit fails the hash check instead.
  EXPECT_TRUE(RaisesQsError([&] { layer.VerifyFinished(server.data(), 12); }, seInvalidMessage));
  TBytes wrong = server;
  wrong[0] ^= 1;
  EXPECT_TRUE(RaisesQsError([&] { layer.VerifyFinished(wrong.data(), 36); }, seHashVerificationNotCorrespond));

  // The record MAC: seq 8 bytes, type, length, data.
  TKeyedHashAlgorithm& mac = *keys->ClientWriteMAC;
  mac.Initialize();
  // Sequence number 1, type 0x17, length 3 and the text abc. The protocol version is not part of
  // the input, unlike in the TLS record MAC.
  const TBytes record = Hex("0000000000000001 17 0003 616263");
  mac.TransformFinalBlock(record.data(), record.size());
  const std::string k = "h('" + block.substr(0, 40) + "')";
  EXPECT_EQ(ToHex(mac.Hash()), Python("sha(" + k + ", b'\\x5c'*40, sha(" + k + ", b'\\x36'*40, h('" + ToHex(record) + "')))"));
}

TEST(TQsSSL3ProtocolLayer, RefusesSuitesSSL3CannotRun) {
  TFakeLayerHost host;
  TQsSSL3ProtocolLayer layer(host);
  // Set beforehand so that the suite is what DeriveKeys refuses.
  layer.SetMasterSecret(Pattern(48));
  for (TQsCipherSuite s : {csRSA_AES_128_CBC_SHA256, csRSA_AES_128_GCM_SHA256, csECDHE_RSA_AES_256_CBC_SHA384}) {
    host.Session.CipherSuite = s;
    EXPECT_TRUE(RaisesQsError([&] { layer.DeriveKeys(TQsCipherSuites::Definition(s), 1); }, seInvalidCipherAlgorithm));
  }
  // The counterpart that must work: the same layer derives keys for an MD5 suite, whose MAC is 16
  // bytes long.
  host.Session.CipherSuite = csRSA_RC4_128_MD5;
  auto keys = layer.DeriveKeys(TQsCipherSuites::Definition(csRSA_RC4_128_MD5), 1);
  EXPECT_EQ(keys->ClientWriteMAC->HashSize(), 16);
}

TEST(TQsMD5SHA1Hash, PlainModeIsMD5ThenSHA1) {
  TQsMD5SHA1Hash hash;
  const TBytes abc{'a', 'b', 'c'};
  EXPECT_EQ(ToHex(hash.ComputeHash(abc)), Python("md5(b'abc') + sha(b'abc')"));
  // 16 bytes of MD5 followed by 20 of SHA-1.
  EXPECT_EQ(hash.HashSize(), 36);
  EXPECT_TRUE(RaisesQsError([] { TQsSSL3MAC(haSHA1, TBytes()); }, seInvalidInputArgs));
}

// X25519 and Ed25519 against the RFC 7748 and RFC 8032 vectors, the Wycheproof
// files and keys and signatures made by openssl at test time.
#include "security/TdsEC25519.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SecurityTestUtil.h"
#include "../PeerTestUtil.h"

namespace {

// Takes two digits a byte, so an odd last digit is dropped. Writing the bound as i + 1 < size
// keeps it correct for an empty string, where size - 1 would wrap around.
TBytes FromHex(const std::string& hex) {
  TBytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    // The high half of the byte comes first, so 0x4c gives "4c". Lower case matches the spelling
    // of the vectors, which are compared as text.
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}
std::string ToHex(const TBytes& b) { return ToHex(b.data(), b.size()); }
std::string ToHex(const TQsBytes32& b) { return ToHex(b.data(), b.size()); }

// Short input is filled up with zero bytes at the end, which is the high end of a little-endian
// number. So "09" becomes the number 9, the base point of X25519. Input beyond 32 bytes is cut
// off.
TQsBytes32 Bytes32(const std::string& hex) {
  const TBytes b = FromHex(hex);
  TQsBytes32 out{};
  std::copy_n(b.begin(), std::min<size_t>(32, b.size()), out.begin());
  return out;
}

TQsBytes32 X25519(const std::string& scalar, const std::string& u) {
  TQsBytes32 r;
  X25519ScalarMult(r, Bytes32(scalar), Bytes32(u));
  return r;
}

// The test groups of a Wycheproof file, one test a line: the fields named, in
// hex, "-" standing for an empty value.
std::vector<std::vector<std::string>> Wycheproof(const std::string& file, const std::string& groupField,
                                                 const std::string& testFields) {
  // Each row starts with the result and the test number, then the group's public key if asked for,
  // then the test fields in the order given. groupField works only as a switch: whatever text it
  // holds, the script reads publicKey.pk.
  const std::string script =
      "import json,sys\n"
      "d=json.load(open(sys.argv[1]))\n"
      "for g in d['testGroups']:\n"
      "  for t in g['tests']:\n"
      "    v=[t['result'],str(t['tcId'])]+([g['publicKey']['pk']] if sys.argv[2] else [])\n"
      "    v+=[t[f] for f in sys.argv[3].split(',')]\n"
      "    print(' '.join(x or '-' for x in v))\n";
  sectest::TempDir dir;
  const TBytes text(script.begin(), script.end());
  sectest::WriteFile(dir / "flat.py", text);
  // The quotes around groupField keep an empty value as an argument of its own. Without them it
  // would vanish, and the list of test fields would move into its place.
  const std::string out = sectest::Run("python3 " + (dir / "flat.py").string() + " " KVOR_SHARED_DIR
                                       "/vectors/wycheproof/" + file + " '" + groupField + "' " + testFields);
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> row;
    // Splitting at white space would lose an empty column and shift those after it, so the "-" is
    // turned back into an empty string only once the row is split.
    for (std::string f; fields >> f;) row.push_back(f == "-" ? "" : f);
    rows.push_back(row);
  }
  return rows;
}

// ---------------------------------------------------------------------------
// X25519

TEST(TEC25519X25519, Rfc7748Vectors) {
  struct Case {
    const char *scalar, *u, *result;
  } const cases[] = {
      // section 5.2
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // section 6.1: both public keys and the shared secret
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a", "09",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb", "09",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  // The last three vectors belong together: two private keys times the base point 9 give the
  // public keys, and the first private key times the second public key gives the shared secret.
  for (const Case& c : cases) EXPECT_EQ(ToHex(X25519(c.scalar, c.u)), c.result) << c.scalar;
}

TEST(TEC25519X25519, Rfc7748Iterated) {
  // The scalar and the u-coordinate both start as 9. After a round the old scalar becomes the
  // u-coordinate and the result becomes the scalar, so a single wrong bit carries through to the
  // end.
  TQsBytes32 k = Bytes32("09"), u = k;
  for (int i = 1; i <= 1000; ++i) {
    // The result goes to a separate variable because the old k is still needed for u.
    TQsBytes32 next;
    X25519ScalarMult(next, k, u);
    u = k;
    k = next;
    // The value after one round tells an error in the basic multiplication from one that appears
    // only with later inputs.
    if (i == 1) {
      EXPECT_EQ(ToHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(ToHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// Every case, valid and acceptable alike (twists, non-canonical and low-order
// u-coordinates with their all-zero results), gives the file's shared secret.
TEST(TEC25519X25519, Wycheproof) {
  const auto rows = Wycheproof("x25519_test.json", "", "private,public,shared");
  // If python or the vector file is missing there are no rows, and the loop would pass without
  // testing anything.
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    // Without a group key the five columns are result, test number, private, public and shared.
    ASSERT_EQ(row.size(), 5u);
    // X25519ScalarMult reports no failure, so a case marked invalid could not be checked by
    // comparing results. This line makes such a case stand out.
    EXPECT_NE(row[0], "invalid") << "tcId " << row[1];
    EXPECT_EQ(ToHex(X25519(row[2], row[3])), row[4]) << "tcId " << row[1];
  }
}

TEST(TEC25519X25519, TopBitOfUIgnored) {
  const std::string scalar = "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4";
  const std::string u = "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c";
  std::string high = u;
  // Characters 62 and 63 are the last byte, the most significant one in little-endian order. Its
  // top bit is bit 255, which lies outside the 255-bit coordinate and is masked by RFC 7748.
  high.replace(62, 2, "cc");  // 0x4c | 0x80
  EXPECT_EQ(ToHex(X25519(scalar, high)), ToHex(X25519(scalar, u)));
}

// The result may be written over either input.
TEST(TEC25519X25519, ResultAliasesInput) {
  const TQsBytes32 scalar = Bytes32("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  const TQsBytes32 u = Bytes32("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  const std::string expected = "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552";
  // The function takes its inputs by reference, so here the output shares storage with one of
  // them. Writing part of the result before both inputs are fully read would change the outcome.
  TQsBytes32 inOut = u;
  X25519ScalarMult(inOut, scalar, inOut);
  EXPECT_EQ(ToHex(inOut), expected);
  inOut = scalar;
  X25519ScalarMult(inOut, inOut, u);
  EXPECT_EQ(ToHex(inOut), expected);
}

// Public keys and shared secrets of keys made by openssl.
TEST(TEC25519X25519, AgainstOpenssl) {
  if (!sectest::HaveTool("openssl")) KVOR_PEER_MISSING() << "openssl not installed";
  sectest::TempDir dir;
  auto raw = [&](const std::string& args) {  // the last 32 bytes of a DER key
    const std::string der = sectest::Run("openssl pkey -outform DER " + args);
    // For these keys the DER forms of both the private and the public key end with the raw 32
    // bytes. If openssl fails and gives less, a zero key is returned rather than reading before
    // the start of the buffer, and the comparisons below fail.
    return der.size() < 32 ? TQsBytes32{} : Bytes32(ToHex(reinterpret_cast<const uint8_t*>(der.data()) + der.size() - 32, 32));
  };
  for (const char* name : {"a", "b"}) {
    sectest::Run("openssl genpkey -algorithm x25519 -out " + (dir / name).string() + ".pem");
    sectest::Run("openssl pkey -pubout -in " + (dir / name).string() + ".pem -out " + (dir / name).string() + ".pub");
  }
  const TQsBytes32 aPriv = raw("-in " + (dir / "a.pem").string());
  const TQsBytes32 aPub = raw("-pubin -in " + (dir / "a.pub").string());
  const TQsBytes32 bPub = raw("-pubin -in " + (dir / "b.pub").string());
  TQsBytes32 pub, shared;
  // A public key is the private scalar times the base point, whose u-coordinate is 9.
  X25519ScalarMult(pub, aPriv, Bytes32("09"));
  EXPECT_EQ(ToHex(pub), ToHex(aPub));
  X25519ScalarMult(shared, aPriv, bPub);
  const std::string derived = sectest::Run("openssl pkeyutl -derive -inkey " + (dir / "a.pem").string() +
                                           " -peerkey " + (dir / "b.pub").string());
  // The derived secret is raw binary and may contain zero bytes, so it is converted by its length
  // and not as a C string.
  EXPECT_EQ(ToHex(shared), ToHex(TBytes(derived.begin(), derived.end())));
}

// ---------------------------------------------------------------------------
// Ed25519

struct SignCase {
  // All four are hex text. The seed is the 32-byte private key before hashing, and the signature
  // is 64 bytes, the point R followed by the scalar S.
  const char *seed, *publicKey, *message, *signature;
};

// RFC 8032 section 7.1: TEST 1 (the empty message), 2, 3 and SHA(abc).
const SignCase kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(TEC25519Ed25519, Rfc8032Vectors) {
  for (const SignCase& c : kRfc8032) {
    TQsBytes32 pub;
    Ed25519PublicKey(Bytes32(c.seed), pub);
    EXPECT_EQ(ToHex(pub), c.publicKey);
    const TBytes message = FromHex(c.message);
    // Ed25519 takes its nonce from the key and the message and not from a random source, so a
    // signature can be compared byte for byte.
    const TBytes signature = Ed25519Sign(message, Bytes32(c.seed), pub);
    EXPECT_EQ(ToHex(signature), c.signature);
    EXPECT_TRUE(Ed25519Verify(message, signature, pub));
    // The empty message has no last byte to change, and calling back() on it would be undefined.
    if (!message.empty()) {
      TBytes other = message;
      other.back() ^= 1;
      EXPECT_FALSE(Ed25519Verify(other, signature, pub));
    }
  }
}

// Every case: "valid" verifies, "invalid" (S not below L, bad encodings,
// truncated or padded signatures, ...) does not.
TEST(TEC25519Ed25519, Wycheproof) {
  const auto rows = Wycheproof("ed25519_test.json", "pk", "msg,sig");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    // The columns are result, test number, public key, message and signature.
    ASSERT_EQ(row.size(), 5u);
    // The signature is passed at whatever length the file gives, so truncated and padded ones
    // reach the length check. The key goes through Bytes32, which always makes 32 bytes.
    EXPECT_EQ(Ed25519Verify(FromHex(row[3]), FromHex(row[4]), Bytes32(row[2])), row[0] == "valid")
        << "tcId " << row[1];
  }
}

TEST(TEC25519Ed25519, MalformedSignaturesAndKeys) {
  const SignCase& c = kRfc8032[2];
  const TBytes message = FromHex(c.message);
  const TBytes good = FromHex(c.signature);
  const TQsBytes32 pub = Bytes32(c.publicKey);
  // The unchanged signature must verify first. Only then do the refusals below show the effect of
  // the single change made in each.
  ASSERT_TRUE(Ed25519Verify(message, good, pub));

  TBytes shortSig(good.begin(), good.end() - 1), longSig = good;
  longSig.push_back(0);
  EXPECT_FALSE(Ed25519Verify(message, shortSig, pub));
  EXPECT_FALSE(Ed25519Verify(message, longSig, pub));
  EXPECT_FALSE(Ed25519Verify(message, TBytes(), pub));
  // S fills bytes 32 to 63 in little-endian order, so byte 63 is its top byte. L is slightly above
  // 2^252, so a valid S has at most 0x10 there, and setting any of these three bits makes it too
  // large.
  for (uint8_t bit : {0x20, 0x40, 0x80}) {
    TBytes sig = good;
    sig[63] |= bit;
    EXPECT_FALSE(Ed25519Verify(message, sig, pub)) << int(bit);
  }

  // S + L (still below 2^253) is the same scalar modulo L, but not canonical.
  const uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  TBytes plusL = good;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // Adds with carry from the lowest byte up. The first step is 0x18 + 0xed = 0x105, which stores
    // 0x05 and carries 1; the next is 0xff + 0xd3 + 1 = 0x1d3, which stores 0xd3 and carries 1
    // again.
    carry += plusL[32 + i] + order[i];
    plusL[32 + i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  // The top byte becomes 0x0a + 0x10 = 0x1a, so its three highest bits are still clear. A test of
  // those bits alone would let this S pass, and the refusal has to come from a comparison with L.
  ASSERT_LT(plusL[63], 0x20);
  EXPECT_FALSE(Ed25519Verify(message, plusL, pub));

  // Public keys that are no point: y = 2 has no x; y = p is not canonical;
  // y = 1 with the sign bit would be x = 0 with sign 1.
  TQsBytes32 noPoint = Bytes32("02"), notCanonical = Bytes32("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
             negativeZero = Bytes32("01");
  // The top bit of byte 31 holds the sign of x, and the other 255 bits hold y. This sets the sign
  // and leaves y = 1.
  negativeZero[31] = 0x80;
  for (const TQsBytes32& key : {noPoint, notCanonical, negativeZero})
    EXPECT_FALSE(Ed25519Verify(message, good, key)) << ToHex(key);
}

// Keys and signatures of openssl: the same public key, byte-identical
// signatures, and each side's signature verifies.
TEST(TEC25519Ed25519, AgainstOpenssl) {
  if (!sectest::HaveTool("openssl")) KVOR_PEER_MISSING() << "openssl not installed";
  sectest::TempDir dir;
  const std::string key = (dir / "key.pem").string();
  const std::string pubPem = (dir / "pub.pem").string();
  sectest::Run("openssl genpkey -algorithm ed25519 -out " + key);
  sectest::Run("openssl pkey -pubout -in " + key + " -out " + pubPem);
  const std::string priv = sectest::Run("openssl pkey -outform DER -in " + key);
  const std::string pubDer = sectest::Run("openssl pkey -pubout -outform DER -in " + key);
  // The lengths are asserted first because the last 32 bytes are taken by subtracting from the
  // size, which would wrap around for shorter output.
  ASSERT_GE(priv.size(), 32u);
  ASSERT_GE(pubDer.size(), 32u);
  // The private DER form ends with the seed and the public one with the encoded point, so the tail
  // of each is the raw key.
  const TQsBytes32 seed = Bytes32(ToHex(reinterpret_cast<const uint8_t*>(priv.data()) + priv.size() - 32, 32));
  const TQsBytes32 expectedPub = Bytes32(ToHex(reinterpret_cast<const uint8_t*>(pubDer.data()) + pubDer.size() - 32, 32));
  TQsBytes32 pub;
  Ed25519PublicKey(seed, pub);
  EXPECT_EQ(ToHex(pub), ToHex(expectedPub));
  // The largest message makes the hash run over several of SHA-512's 128-byte blocks, while a
  // single byte stays within one.
  for (size_t size : {1, 64, 1000}) {  // openssl 3.0 cannot sign an empty file
    TBytes message(size);
    // A repeatable pattern that starts 3, 10, 17 and wraps at 256: i = 36 gives 255 and i = 37
    // gives 262, stored as 6.
    for (size_t i = 0; i < size; ++i) message[i] = static_cast<uint8_t>(i * 7 + 3);
    sectest::WriteFile(dir / "msg", message);
    const std::string theirs =
        sectest::Run("openssl pkeyutl -sign -rawin -inkey " + key + " -in " + (dir / "msg").string());
    const TBytes ours = Ed25519Sign(message, seed, pub);
    EXPECT_EQ(ToHex(ours), ToHex(TBytes(theirs.begin(), theirs.end()))) << size;
    EXPECT_TRUE(Ed25519Verify(message, TBytes(theirs.begin(), theirs.end()), pub)) << size;
    sectest::WriteFile(dir / "sig", ours);
    // The start value is not 0, so the check below can't pass unless the command's status is
    // really stored.
    int status = -1;
    sectest::Run("openssl pkeyutl -verify -rawin -pubin -inkey " + pubPem + " -in " + (dir / "msg").string() +
                     " -sigfile " + (dir / "sig").string() + " >/dev/null",
                 &status);
    EXPECT_EQ(status, 0) << size;
  }
}

// The first use builds the shared base-point table; threads that race for it
// all see it complete.
TEST(TEC25519Threads, ConcurrentFirstUse) {
  std::vector<std::thread> threads;
  // Each thread counts in its own element and the vector keeps its size while they run, so no lock
  // is needed.
  std::vector<int> failures(4);
  for (size_t t = 0; t < failures.size(); ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. failures
    // is shared by reference and outlives the threads, which are joined before the function ends.
    threads.emplace_back([t, &failures] {
      // Four threads and four vectors give each thread a different case, so a result mixed up
      // between threads would not match.
      const SignCase& c = kRfc8032[t % std::size(kRfc8032)];
      TQsBytes32 pub;
      Ed25519PublicKey(Bytes32(c.seed), pub);
      const TBytes message = FromHex(c.message);
      const TBytes signature = Ed25519Sign(message, Bytes32(c.seed), pub);
      // Failures are only counted here and reported from the main thread after the join.
      if (ToHex(pub) != c.publicKey || ToHex(signature) != c.signature || !Ed25519Verify(message, signature, pub))
        ++failures[t];
    });
  }
  // The counters may be read only after all threads are joined, which also makes their writes
  // visible here.
  for (auto& thread : threads) thread.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace

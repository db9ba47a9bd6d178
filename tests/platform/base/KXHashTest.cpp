#include "base/KXHash.h"

#include <gtest/gtest.h>

#include <functional>

#include "CryptoTestUtil.h"

using namespace crypto_test;

namespace {
using THashFactory = std::function<std::unique_ptr<THashAlgorithm>()>;

template <class T>
THashFactory Make() {
  return [] { return std::make_unique<T>(); };
}

struct THashCase {
  const char* name;    // hashlib name
  THashFactory make;
  int size, block;
};

const THashCase kHashes[] = {
    {"sha1", Make<THash_SHA1>(), 20, 64},         {"sha224", Make<THash_SHA2_224>(), 28, 64},
    {"sha256", Make<THash_SHA2_256>(), 32, 64},   {"sha384", Make<THash_SHA2_384>(), 48, 128},
    {"sha512", Make<THash_SHA2_512>(), 64, 128},  {"md5", Make<THash_MD5>(), 16, 64},
};

const char* kSuiteInputs[] = {
    "", "a", "abc", "message digest", "abcdefghijklmnopqrstuvwxyz",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890"};
}  // namespace

// The test suites printed in RFC 1319 (MD2), RFC 1320 (MD4) and RFC 1321 (MD5).
TEST(THashAlgorithm, RfcTestSuitesOfMD2MD4MD5) {
  struct TSuite {
    THashFactory make;
    const char* digests[7];
  } suites[] = {
      {Make<THash_MD2>(),
       {"8350e5a3e24c153df2275c9f80692773", "32ec01ec4a6dac72c0ab96fb34c0b5d1", "da853b0d3f88d99b30283a69e6ded6bb",
        "ab4f496bfb2a530b219ff33031fe06b0", "4e8ddff3650292ab5a4108c3aa47940b", "da33def2a42df13975352846c30338cd",
        "d5976f79d83d3a0dc9806c3c66f3efd8"}},
      {Make<THash_MD4>(),
       {"31d6cfe0d16ae931b73c59d7e0c089c0", "bde52cb31de33e46245e05fbdbd6fb24", "a448017aaf21d8525fc10ae87aa6729d",
        "d9130a8164549fe818874806e1c7014b", "d79e1c308aa5bbcdeea8ed63df412da9", "043f8582f241db351ce627e153e7f0e4",
        "e33b4ddc9c38f2199c3e7b164fcc0536"}},
      {Make<THash_MD5>(),
       {"d41d8cd98f00b204e9800998ecf8427e", "0cc175b9c0f1b6a831c399e269772661", "900150983cd24fb0d6963f7d28e17f72",
        "f96b697d7cb7938d525a2f31aaf161d0", "c3fcd3d76192e4007dfb496cca67e13b", "d174ab98d277d9f5a5611c2c9f419d9f",
        "57edf4a22be3c955ac49da2e2107b67a"}},
  };
  for (auto& suite : suites) {
    auto hash = suite.make();
    EXPECT_EQ(hash->HashSize(), 16);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(Hex(hash->ComputeHash(Bytes(kSuiteInputs[i]))), suite.digests[i]) << i;
  }
  EXPECT_EQ(THash_MD2().BlockSize(), 16);
}

// Digests of random messages against python3 hashlib, computed in one piece, over
// an offset range, and fed in uneven pieces across block boundaries; the object
// is ready for a new message after each.
TEST(THashAlgorithm, AgreesWithHashlib) {
  const std::string script = R"(
import hashlib, random
random.seed(7)
for name in ['sha1', 'sha224', 'sha256', 'sha384', 'sha512', 'md5']:
    for n in [0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 1000]:
        m = bytes(random.getrandbits(8) for _ in range(n))
        print(name, m.hex() or '-', hashlib.new(name, m).hexdigest())
)";
  for (auto& line : RunPython(script)) {
    auto f = Split(line);
    ASSERT_EQ(f.size(), 3u);
    const THashCase* c = nullptr;
    for (auto& h : kHashes)
      if (f[0] == h.name) c = &h;
    ASSERT_TRUE(c);
    auto hash = c->make();
    EXPECT_EQ(hash->HashSize(), c->size);
    EXPECT_EQ(hash->BlockSize(), c->block);
    TBytes msg = Unhex(f[1]);
    EXPECT_EQ(Hex(hash->ComputeHash(msg)), f[2]) << line;
    TBytes framed(msg.size() + 3, 'x');  // the message between foreign bytes
    std::copy(msg.begin(), msg.end(), framed.begin() + 2);
    EXPECT_EQ(Hex(hash->ComputeHash(framed, 2, msg.size())), f[2]) << line;
    for (size_t piece : {1u, 7u, 64u}) {
      for (size_t pos = 0; pos < msg.size(); pos += piece)
        hash->TransformBlock(msg, pos, std::min(piece, msg.size() - pos));
      EXPECT_EQ(hash->TransformFinalBlock(msg, 0, 0), TBytes());
      EXPECT_EQ(Hex(hash->Hash()), f[2]) << line << " in pieces of " << piece;
    }
  }
  THash_SHA1 sha;
  TBytes three(3);
  EXPECT_THROW(sha.ComputeHash(three, 2, 2), EArgumentException);
  EXPECT_THROW(sha.TransformBlock(three, 4, 0), EArgumentException);
}

// Wycheproof HMAC vectors: a valid tag is the (possibly truncated) HMAC, an
// invalid one differs from it. The HMAC works in one piece and fed bytewise.
TEST(THMAC, Wycheproof) {
  struct TFile {
    const char* name;
    THashFactory make;
  } files[] = {{"hmac_sha1_test.json", Make<THash_SHA1>()},     {"hmac_sha224_test.json", Make<THash_SHA2_224>()},
               {"hmac_sha256_test.json", Make<THash_SHA2_256>()}, {"hmac_sha384_test.json", Make<THash_SHA2_384>()},
               {"hmac_sha512_test.json", Make<THash_SHA2_512>()}};
  for (auto& file : files) {
    for (auto& t : WycheproofTests(file.name, "key,msg,tag")) {
      THMAC hmac(file.make(), Unhex(t[0]));
      EXPECT_EQ(hmac.HashSize(), hmac.HashAlgorithm().HashSize());
      TBytes msg = Unhex(t[1]), tag = Unhex(t[2]);
      TBytes mac = hmac.ComputeHash(msg);
      mac.resize(tag.size());
      EXPECT_EQ(mac == tag, t[3] == "valid") << file.name << " " << t[0];
      for (uint8_t b : msg) hmac.TransformBlock(&b, 1);
      hmac.TransformFinalBlock(nullptr, 0);
      EXPECT_EQ(hmac.Hash(), hmac.ComputeHash(msg));
    }
  }
}

// HMAC over MD5 and over a rekeyed object against python3 hmac.
TEST(THMAC, MD5AndRekeying) {
  auto lines = RunPython(R"(
import hmac
print(hmac.new(b'k' * 100, b'data', 'md5').hexdigest())
print(hmac.new(b'', b'', 'md5').hexdigest())
)");
  ASSERT_EQ(lines.size(), 2u);
  THMAC hmac(std::make_unique<THash_MD5>(), TBytes(100, 'k'));
  EXPECT_EQ(Hex(hmac.ComputeHash(Bytes("data"))), lines[0]);
  hmac.SetKey({});
  EXPECT_EQ(hmac.Key(), TBytes());
  EXPECT_EQ(Hex(hmac.ComputeHash({})), lines[1]);
  EXPECT_THROW(THMAC(nullptr, {}), EArgumentException);
}

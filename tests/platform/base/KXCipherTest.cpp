#include "base/KXCipher.h"

#include <gtest/gtest.h>

#include <functional>
#include <nettle/blowfish.h>

#include "CryptoTestUtil.h"
#include "base/KXRandom.h"

using namespace crypto_test;

namespace {
using TCipherFactory = std::function<std::unique_ptr<TSymmetricAlgorithm>()>;

template <class T>
TCipherFactory Make() {
  return [] { return std::make_unique<T>(); };
}

TBytes RandomBytes(size_t n) {
  TBytes b(n);
  OSRandom().RandomBytes(b);
  return b;
}

std::unique_ptr<TSymmetricAlgorithm> Keyed(const TCipherFactory& make, TCipherMode mode, const TBytes& key,
                                           const TBytes& iv) {
  auto cipher = make();
  cipher->SetMode(mode);
  cipher->SetKey(key);
  cipher->Set_IV(iv);
  return cipher;
}

// openssl enc over data, without padding.
TBytes OpenSsl(const std::string& name, const TBytes& key, const TBytes& iv, const TBytes& data) {
  TTempFile in(data);
  std::string out = Run("openssl enc -provider legacy -provider default -" + name + " -nopad -K " + Hex(key) +
                        (iv.empty() ? "" : " -iv " + Hex(iv)) + " -in " + in.Path());
  return TBytes(out.begin(), out.end());
}

// The transform run over data in pieces of the given lengths (cycled).
TBytes InPieces(TCipherTransform& transform, TBytes data, const std::vector<size_t>& pieces) {
  for (size_t pos = 0, i = 0; pos < data.size(); ++i) {
    size_t n = std::min(pieces[i % pieces.size()], data.size() - pos);
    transform.TransformBlock(data, pos, n);
    pos += n;
  }
  return data;
}

struct TOpenSslCase {
  const char* name;  // openssl cipher name
  TCipherFactory make;
  TCipherMode mode;
  size_t keyLength;
};

const TOpenSslCase kOpenSslCases[] = {
    {"des-cbc", Make<TCipher_1DES>(), cmCBC, 8},          {"des-ecb", Make<TCipher_1DES>(), cmECB, 8},
    {"des-ede3-cbc", Make<TCipher_3DES>(), cmCBC, 24},    {"des-ede-cbc", Make<TCipher_3DES>(), cmCBC, 16},
    {"des-ede3-ecb", Make<TCipher_3DES>(), cmECB, 24},    {"bf-cbc", Make<TCipher_Blowfish>(), cmCBC, 16},
    {"bf-ecb", Make<TCipher_Blowfish>(), cmECB, 16},      {"cast5-cbc", Make<TCipher_Cast128>(), cmCBC, 16},
    {"cast5-ecb", Make<TCipher_Cast128>(), cmECB, 16},    {"rc2-cbc", Make<TCipher_RC2>(), cmCBC, 16},
    {"rc2-40-cbc", Make<TCipher_RC2>(), cmCBC, 5},        {"rc2-ecb", Make<TCipher_RC2>(), cmECB, 16},
    {"rc4", Make<TCipher_RC4>(), cmECB, 16},              {"rc4-40", Make<TCipher_RC4>(), cmECB, 5},
    {"aes-128-cbc", Make<TCipher_Rijndael>(), cmCBC, 16}, {"aes-192-cbc", Make<TCipher_Rijndael>(), cmCBC, 24},
    {"aes-256-cbc", Make<TCipher_Rijndael>(), cmCBC, 32}, {"aes-128-ecb", Make<TCipher_Rijndael>(), cmECB, 16},
    {"aes-128-ctr", Make<TCipher_Rijndael>(), cmCTR, 16}, {"aes-192-ctr", Make<TCipher_Rijndael>(), cmCTR, 24},
    {"aes-256-ctr", Make<TCipher_Rijndael>(), cmCTR, 32},
};
}  // namespace

// Every cipher and mode against openssl on random data, run in uneven pieces
// (whole blocks where the mode needs them), so chaining carries across calls;
// decryption gives the data back; the length never changes.
TEST(TSymmetricAlgorithm, AgreesWithOpenSsl) {
  for (auto& c : kOpenSslCases) {
    SCOPED_TRACE(c.name);
    auto probe = c.make();
    size_t block = probe->BlockSize();
    TBytes key = RandomBytes(c.keyLength), iv = RandomBytes(c.mode == cmECB ? 0 : block);
    TBytes data = RandomBytes(block * 67);
    TBytes expected = OpenSsl(c.name, key, iv, data);
    ASSERT_EQ(expected.size(), data.size());
    bool whole = c.mode == cmECB || c.mode == cmCBC;
    std::vector<size_t> pieces = whole ? std::vector<size_t>{block, 3 * block, 0, 16 * block}
                                       : std::vector<size_t>{1, 5, 0, 17, 3, 64};
    auto enc = Keyed(c.make, c.mode, key, iv);
    EXPECT_EQ(InPieces(enc->Encryptor(), data, pieces), expected);
    auto dec = Keyed(c.make, c.mode, key, iv);
    EXPECT_EQ(InPieces(dec->Decryptor(), expected, pieces), data);
    // Setting the IV again restarts the chaining; EncodeBuffer is the encryptor.
    enc->SetKey(key);
    enc->Set_IV(iv);
    TBytes out(data.size());
    enc->EncodeBuffer(data.data(), out.data(), data.size());
    EXPECT_EQ(out, expected);
    dec->Set_IV(iv);
    if (c.mode != cmECB || block > 1) {
      dec->DecodeBuffer(out.data(), out.data(), out.size());
      EXPECT_EQ(out, data);
    }
  }
}

// CTR for the 8-byte ciphers (the SSH counter modes) against openssl ECB over the
// counter blocks: the key stream is E(IV), E(IV + 1), ... (big-endian increment).
TEST(TSymmetricAlgorithm, CounterModeOf64BitCiphers) {
  struct TCase {
    const char* ecb;
    TCipherFactory make;
    size_t keyLength;
  } cases[] = {{"des-ede3-ecb", Make<TCipher_3DES>(), 24},
               {"bf-ecb", Make<TCipher_Blowfish>(), 16},
               {"cast5-ecb", Make<TCipher_Cast128>(), 16}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.ecb);
    TBytes key = RandomBytes(c.keyLength), iv = RandomBytes(8), data = RandomBytes(8 * 40 + 3);
    iv[7] = 0xFD;  // carries into the higher bytes early on
    iv[6] = 0xFF;
    TBytes counters, counter = iv;
    for (size_t i = 0; i < 41; ++i) {
      counters.insert(counters.end(), counter.begin(), counter.end());
      for (int k = 7; k >= 0 && ++counter[k] == 0; --k) {
      }
    }
    TBytes stream = OpenSsl(c.ecb, key, {}, counters);
    TBytes expected = data;
    for (size_t i = 0; i < data.size(); ++i) expected[i] ^= stream[i];
    auto enc = Keyed(c.make, cmCTR, key, iv);
    EXPECT_EQ(InPieces(enc->Encryptor(), data, {3, 8, 13}), expected);
  }
}

// Wycheproof AES-GCM: valid vectors encrypt to the given ciphertext and tag and
// decrypt back; for invalid ones the IV is refused or the tag check fails, and
// the buffer keeps the ciphertext.
TEST(TSymmetricAlgorithm, GcmWycheproof) {
  for (auto& t : WycheproofTests("aes_gcm_test.json", "key,iv,aad,msg,ct,tag")) {
    SCOPED_TRACE(t[0] + " " + t[1]);
    TBytes key = Unhex(t[0]), iv = Unhex(t[1]), aad = Unhex(t[2]), msg = Unhex(t[3]), ct = Unhex(t[4]),
           tag = Unhex(t[5]);
    bool valid = t[6] == "valid";
    TCipher_Rijndael aes;
    aes.SetMode(cmGCM);
    aes.SetKey(key);
    if (iv.empty()) {
      EXPECT_FALSE(valid);
      EXPECT_THROW(aes.Set_IV(iv), ECipherError);
      continue;
    }
    aes.Set_IV(iv);
    aes.SetAdditionalData(aad);
    TBytes buf = msg;
    aes.Encryptor().TransformBlock(buf.data(), buf.size());
    EXPECT_EQ(buf == ct && aes.GetTag() == tag, valid);
    aes.Set_IV(iv);
    aes.SetAdditionalData(aad);
    aes.SetReceivedTag(tag);
    buf = ct;
    if (valid) {
      aes.Decryptor().TransformBlock(buf.data(), buf.size());
      EXPECT_EQ(buf, msg);
    } else {
      EXPECT_THROW(aes.Decryptor().TransformBlock(buf.data(), buf.size()), ECipherTagMismatch);
      EXPECT_EQ(buf, ct);
    }
  }
}

// Misuse of GCM: a message without a fresh IV, decryption without a tag, a tag of
// the wrong length; the additional data and tag belong to one message only.
TEST(TSymmetricAlgorithm, GcmNeedsFreshInputsPerMessage) {
  TCipher_Rijndael aes;
  aes.SetMode(cmGCM);
  aes.SetKey(TBytes(16, 1));
  TBytes buf(20, 7);
  EXPECT_THROW(aes.EncodeBuffer(buf.data(), buf.data(), buf.size()), ECipherError);
  aes.Set_IV(TBytes(12, 2));
  aes.SetAdditionalData(Bytes("header"));
  aes.EncodeBuffer(buf.data(), buf.data(), buf.size());
  TBytes tag = aes.GetTag();
  EXPECT_THROW(aes.EncodeBuffer(buf.data(), buf.data(), buf.size()), ECipherError);
  aes.Set_IV(TBytes(12, 2));
  EXPECT_THROW(aes.DecodeBuffer(buf.data(), buf.data(), buf.size()), ECipherError);
  EXPECT_THROW(aes.SetReceivedTag(TBytes(15)), ECipherError);
  aes.SetReceivedTag(tag);
  TBytes copy = buf;
  EXPECT_THROW(aes.DecodeBuffer(copy.data(), copy.data(), copy.size()), ECipherTagMismatch);  // no header
  EXPECT_EQ(copy, buf);
  aes.Set_IV(TBytes(12, 2));
  aes.SetAdditionalData(Bytes("header"));
  aes.SetReceivedTag(tag);
  aes.DecodeBuffer(buf.data(), buf.data(), buf.size());
  EXPECT_EQ(buf, TBytes(20, 7));
}

// Wycheproof AES-CBC with PKCS#5 padding, added and checked by the test: the
// cipher itself neither adds nor strips anything.
TEST(TSymmetricAlgorithm, CbcPkcs5Wycheproof) {
  for (auto& t : WycheproofTests("aes_cbc_pkcs5_test.json", "key,iv,msg,ct")) {
    SCOPED_TRACE(t[0] + " " + t[3]);
    TBytes key = Unhex(t[0]), iv = Unhex(t[1]), msg = Unhex(t[2]), ct = Unhex(t[3]);
    bool valid = t[4] == "valid";
    if (valid) {
      TBytes padded = msg;
      padded.insert(padded.end(), 16 - msg.size() % 16, uint8_t(16 - msg.size() % 16));
      EXPECT_EQ(Keyed(Make<TCipher_Rijndael>(), cmCBC, key, iv)->Encryptor().TransformFinalBlock(padded, 0,
                                                                                                 padded.size()),
                ct);
    }
    auto dec = Keyed(Make<TCipher_Rijndael>(), cmCBC, key, iv);
    if (ct.size() % 16) {
      EXPECT_FALSE(valid);
      EXPECT_THROW(dec->Decryptor().TransformBlock(ct, 0, ct.size()), ECipherError);
      continue;
    }
    TBytes plain = dec->Decryptor().TransformFinalBlock(ct, 0, ct.size());
    ASSERT_EQ(plain.size(), ct.size());
    uint8_t pad = plain.empty() ? 0 : plain.back();
    bool padOk = pad >= 1 && pad <= 16 && pad <= plain.size() &&
                 std::all_of(plain.end() - pad, plain.end(), [&](uint8_t b) { return b == pad; });
    EXPECT_EQ(padOk, valid);
    if (padOk) {
      EXPECT_EQ(TBytes(plain.begin(), plain.end() - pad), msg);
    }
  }
}

// Clear errors for bad keys, IVs, lengths, modes and a missing key.
TEST(TSymmetricAlgorithm, MisuseRaises) {
  struct TKeyCase {
    TCipherFactory make;
    std::vector<size_t> bad;
  } keys[] = {{Make<TCipher_1DES>(), {0, 7, 9, 16}},       {Make<TCipher_3DES>(), {8, 15, 23, 32}},
              {Make<TCipher_RC2>(), {0, 129}},             {Make<TCipher_RC4>(), {0, 257}},
              {Make<TCipher_Rijndael>(), {0, 8, 15, 20, 33}}, {Make<TCipher_Blowfish>(), {0, 3, 57}},
              {Make<TCipher_Cast128>(), {0, 4, 17}}};
  for (auto& k : keys)
    for (size_t n : k.bad) EXPECT_THROW(k.make()->SetKey(TBytes(n, 1)), ECipherError) << n;

  TCipher_Rijndael aes;
  aes.SetMode(cmCBC);
  TBytes buf(32);
  EXPECT_THROW(aes.EncodeBuffer(buf.data(), buf.data(), 16), ECipherError);  // no key
  aes.SetKey(TBytes(16, 3));
  for (size_t n : {0u, 8u, 15u, 17u}) EXPECT_THROW(aes.Set_IV(TBytes(n)), ECipherError) << n;
  EXPECT_THROW(aes.Encryptor().TransformBlock(buf, 0, 15), ECipherError);
  EXPECT_THROW(aes.Encryptor().TransformBlock(buf, 20, 16), EArgumentException);
  aes.SetMode(cmECB);
  EXPECT_THROW(aes.Decryptor().TransformBlock(buf, 0, 17), ECipherError);
  EXPECT_THROW(aes.Set_IV(TBytes(16)), ECipherError);
  EXPECT_THROW(aes.SetAdditionalData(TBytes(1)), ECipherError);

  TCipher_RC4 rc4;
  EXPECT_THROW(rc4.SetMode(cmCBC), ECipherError);
  EXPECT_THROW(rc4.SetMode(TCipherMode(4)), ECipherError);
  EXPECT_THROW(TCipher_3DES().SetMode(cmGCM), ECipherError);
  // Without an IV, CBC starts from the all-zero block.
  TCipher_Rijndael zero;
  zero.SetMode(cmCBC);
  zero.SetKey(TBytes(16, 3));
  EXPECT_EQ(zero.Encryptor().TransformFinalBlock(buf, 0, 32),
            Keyed(Make<TCipher_Rijndael>(), cmCBC, TBytes(16, 3), TBytes(16))->Encryptor().TransformFinalBlock(buf, 0, 32));
}

namespace {
// bcrypt's Base64 alphabet, for reading nettle's bcrypt hashes.
TBytes BcryptBase64(std::string_view text, size_t bytes) {
  static const std::string alphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  TBytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    acc = acc << 6 | uint32_t(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  out.resize(bytes);
  return out;
}

void SwapWords(TBytes& b) {
  for (size_t i = 0; i + 4 <= b.size(); i += 4) std::swap(b[i], b[i + 3]), std::swap(b[i + 1], b[i + 2]);
}
}  // namespace

// Little-endian Blowfish: with the ordinary key schedule it is Blowfish with each
// 32-bit word byte-swapped (checked against openssl bf-ecb).
TEST(TCipher_BlowfishLE, SwappedWordsOfBlowfish) {
  TBytes key = RandomBytes(16), data = RandomBytes(64);
  TBytes swapped = data;
  SwapWords(swapped);
  TBytes expected = OpenSsl("bf-ecb", key, {}, swapped);
  SwapWords(expected);
  TCipher_BlowfishLE bf;
  bf.SetKey(key);
  EXPECT_EQ(bf.Encryptor().TransformFinalBlock(data, 0, data.size()), expected);
  EXPECT_EQ(bf.Decryptor().TransformFinalBlock(expected, 0, expected.size()), data);
}

// The bcrypt key schedule (InitEx, then ExpandKey with key and salt 2^cost times)
// followed by the 64 encryptions of "OrpheanBeholderScryDoubt" gives the hash of
// Nettle's own bcrypt.
TEST(TCipher_BlowfishLE, BcryptScheduleAgreesWithNettleBcrypt) {
  struct TCase {
    const char* password;
    int cost;
  } cases[] = {{"", 4}, {"U*U", 5}, {"a fairly long password of more than fifty-six bytes, cut at 72 for bcrypt!!", 4}};
  for (auto& c : cases) {
    TBytes salt = RandomBytes(16);
    uint8_t hash[BLOWFISH_BCRYPT_HASH_SIZE];
    std::string scheme = "$2b$0" + std::to_string(c.cost) + "$";
    ASSERT_TRUE(blowfish_bcrypt_hash(hash, strlen(c.password), reinterpret_cast<const uint8_t*>(c.password),
                                     scheme.size(), reinterpret_cast<const uint8_t*>(scheme.data()), c.cost,
                                     salt.data()));
    TBytes key = Bytes(c.password);
    key.push_back(0);
    if (key.size() > 72) key.resize(72);
    TCipher_BlowfishLE bf;
    bf.InitEx(salt, key);
    for (int i = 0; i < 1 << c.cost; ++i) {
      bf.ExpandKey(key);
      bf.ExpandKey(salt);
    }
    TBytes text = Bytes("OrpheanBeholderScryDoubt");
    SwapWords(text);  // the words are big-endian in bcrypt
    for (int i = 0; i < 64; ++i) bf.Encryptor().TransformBlock(text, 0, text.size());
    SwapWords(text);
    text.resize(23);  // bcrypt keeps 23 of the 24 bytes
    EXPECT_EQ(Hex(text), Hex(BcryptBase64(std::string_view(reinterpret_cast<const char*>(hash)).substr(29), 23))) << c.password;
  }
  TCipher_BlowfishLE bf;
  EXPECT_THROW(bf.InitEx({}, Bytes("key")), ECipherError);
  EXPECT_THROW(bf.ExpandKey({}), ECipherError);
}

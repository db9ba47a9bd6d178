/*
 * Checks the algorithm support class by running its ciphers, digests and HMACs beside the openssl
 * and python3 command lines and comparing lower-case hex text. The small helpers build fixed input
 * patterns, run one openssl encryption and turn octets into comparable text, so each test is
 * mostly a table and a loop over it. The name and OID tests convert a value to text and back, then
 * feed values just past the enumeration and unknown strings to see the expected error code. Many
 * tables lean on enumeration order, because a loop index is cast to the enumeration, so reordering
 * an enumeration means reordering these tables as well.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "QsErrorTestUtil.h"
#include "SecurityTestUtil.h"
#include "security/TdsAlgorithmSupport.h"
#include "security/TdsUtils.h"

using sectest::RaisesQsError;
using A = TQsAlgorithmSupport;

namespace {

std::string Narrow(const String& s) { return StringToUtf8(s); }
// Lower case matters: openssl and python print their digests in lower-case hex, and the tests
// compare whole strings.
std::string Hex(const TBytes& b) { return Narrow(LowerCase(BytesToHex(b))); }
// Strips newlines and spaces from the end alone, so the line end that a command prints does not
// spoil an exact comparison.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}
// Octet i is start + 7 * i modulo 256, so Pattern(4, 0xF0) gives F0 F7 FE 05. As 7 is odd, no
// value repeats within 256 octets, and swapped or misplaced blocks change the result.
TBytes Pattern(size_t n, uint8_t start) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + 7 * i);
  return b;
}

// openssl's output of one cipher run over the data (no padding).
std::string OpenSslEncrypt(const std::string& name, const TBytes& key, const TBytes& iv, const TBytes& data) {
  // Input goes through a file in a temporary directory of this call, because the data may hold
  // zero octets and cannot be passed on a command line.
  sectest::TempDir dir;
  sectest::WriteFile(dir / "in", data);
  // The legacy provider supplies Blowfish, CAST-128, RC2, RC4 and single DES. Once a provider is
  // named, openssl no longer loads the default one by itself, so both are listed. With -nopad the
  // output is as long as the input, which must then be whole blocks for the block modes.
  std::string command = "openssl enc -provider legacy -provider default -e -nopad -" + name + " -K " + Hex(key);
  // An empty IV leaves the option out, as ECB and RC4 take none.
  if (!iv.empty()) command += " -iv " + Hex(iv);
  // The errors of openssl are discarded, so a failed run comes back as missing output and shows up
  // as a mismatch in the caller.
  const std::string out = sectest::Run(command + " -in " + (dir / "in").string() + " 2>/dev/null");
  return Hex(TBytes(out.begin(), out.end()));
}

}  // namespace

// Each SSH cipher made by the factory encrypts as openssl does. openssl has no
// counter mode for 3DES, Blowfish and CAST-128: there the key stream is
// openssl's ECB of the big-endian counter blocks.
TEST(TQsAlgorithmSupport, CiphersEncryptAsOpenSsl) {
  struct TCase {
    TQsSymmetricAlgorithm algorithm;
    const char* openssl;  // CBC or CTR name, or the ECB name for counter mode
    // True where the expected text has to be built by hand from ECB output instead of being read
    // from one openssl run.
    bool counterByEcb;
  };
  const TCase cases[] = {
      {sa3DES_CBC, "des-ede3-cbc", false},   {saBlowfish_CBC, "bf-cbc", false},
      {saAES128_CBC, "aes-128-cbc", false},  {saAES192_CBC, "aes-192-cbc", false},
      {saAES256_CBC, "aes-256-cbc", false},  {saCast128_CBC, "cast5-cbc", false},
      {sa3DES_CTR, "des-ede3", true},        {saAES128_CTR, "aes-128-ctr", false},
      {saAES192_CTR, "aes-192-ctr", false},  {saAES256_CTR, "aes-256-ctr", false},
      {saCast128_CTR, "cast5-ecb", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.openssl);
    // Key, IV and data lengths all follow from the size methods, so a wrong size there also breaks
    // the comparison with openssl.
    const int block = A::GetCipherBlockSize(c.algorithm);
    const TBytes key = Pattern(A::GetCipherKeySize(c.algorithm), 1);
    TBytes iv = Pattern(block, 0xF0);
    // With an 8-octet block the IV is F0 F7 FE 05 0C 13 1A FF, and the second counter block ends
    // in 1B 00. A counter that failed to carry would differ from the second block on.
    iv.back() = 0xFF;  // the counter carries into the next octet
    // Four blocks let CBC chain three times and let the counter step three times.
    const TBytes plain = Pattern(static_cast<size_t>(block) * 4, 0x30);
    auto cipher = A::CreateCipher(c.algorithm, key, iv);
    // Relies on the enumeration holding the CBC values first and the CTR values from sa3DES_CTR
    // on.
    EXPECT_EQ(cipher->Mode(), c.algorithm >= sa3DES_CTR ? cmCTR : cmCBC);
    // Source and destination are the same buffer below, so encoding in place is covered too.
    TBytes out = plain;
    cipher->EncodeBuffer(out.data(), out.data(), out.size());
    std::string expected;
    if (!c.counterByEcb) {
      expected = OpenSslEncrypt(c.openssl, key, iv, plain);
    } else {
      // The first counter block is the IV itself; the increment comes after the copy, so four
      // copies take only the values IV to IV + 3.
      TBytes counters, counter = iv;
      for (int i = 0; i < 4; ++i) {
        counters.insert(counters.end(), counter.begin(), counter.end());
        // Adds one to a big-endian number inside the loop condition: it starts at the last octet
        // and moves left only while an octet wraps to zero. The last octets of the four blocks are
        // thus FF, 00, 01, 02.
        for (size_t k = counter.size(); k-- > 0 && ++counter[k] == 0;) {
        }
      }
      // Encrypting the counter blocks under ECB gives the CTR key stream; the empty IV keeps -iv
      // off the command.
      TBytes stream = HexToBytes(Utf8ToString(OpenSslEncrypt(c.openssl, key, {}, counters)));
      // Stops here when openssl gave too little output, since the loop below reads plain by the
      // length of stream.
      ASSERT_EQ(stream.size(), plain.size());
      for (size_t i = 0; i < stream.size(); ++i) stream[i] ^= plain[i];
      expected = Hex(stream);
    }
    EXPECT_EQ(Hex(out), expected);
  }
  // Blowfish in counter mode takes a 32-octet key, more than openssl's command takes:
  // it must run as CTR over the factory's own Blowfish.
  const TBytes key = Pattern(32, 9), iv = Pattern(8, 0x11), plain = Pattern(24, 0x40);
  auto ctr = A::CreateCipher(saBlowfish_CTR, key, iv);
  // The mode is chosen apart from the key here, so the cipher comes without a key and SetKey must
  // follow.
  auto ecb = A::CreateCipherForMode(caBlowfish, cmECB);
  ecb->SetKey(key);
  // stream starts with the IV as its first counter block, and the loop adds two more: 3 * 8 = 24
  // octets, the length of plain.
  TBytes stream = iv, counter = iv, out = plain;
  for (int i = 1; i < 3; ++i) {
    for (size_t k = counter.size(); k-- > 0 && ++counter[k] == 0;) {
    }
    stream.insert(stream.end(), counter.begin(), counter.end());
  }
  // Turns the counter blocks into the key stream in place; before this line stream holds plain
  // counters.
  ecb->EncodeBuffer(stream.data(), stream.data(), stream.size());
  ctr->EncodeBuffer(out.data(), out.data(), out.size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], plain[i] ^ stream[i]);

  // The twelve algorithms have values 0 to 11, so 12 is the first one outside.
  EXPECT_TRUE(RaisesQsError([] { A::CreateCipher(static_cast<TQsSymmetricAlgorithm>(12), {}, {}); }, seInvalidCipherAlgorithm));
  // A key one octet short of the 32 that AES-256 needs is refused by the cipher layer with its own
  // exception type, not with a library error code.
  EXPECT_THROW(A::CreateCipher(saAES256_CTR, Pattern(31, 0), Pattern(16, 0)), ECipherError);
}

TEST(TQsAlgorithmSupport, CipherForModeAndSizes) {
  struct TCase {
    TQsCipherAlgorithm algorithm;
    TCipherMode mode;
    // An empty name means there is no openssl comparison, and for that row only the creation and
    // the mode are checked.
    const char* openssl;
    size_t keySize;
  };
  const TCase cases[] = {
      {caDES, cmCBC, "des-cbc", 8},        {ca3DES, cmCBC, "des-ede3-cbc", 24}, {caBlowfish, cmCBC, "bf-cbc", 16},
      {caAES128, cmCBC, "aes-128-cbc", 16}, {caAES192, cmCTR, "aes-192-ctr", 24}, {caAES256, cmGCM, "", 32},
      {caCast128, cmCBC, "cast5-cbc", 16}, {caRC2, cmCBC, "rc2-cbc", 16},       {caRC4, cmECB, "rc4", 16},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.algorithm);
    auto cipher = A::CreateCipherForMode(c.algorithm, c.mode);
    EXPECT_EQ(cipher->Mode(), c.mode);
    if (!*c.openssl) continue;
    const TBytes key = Pattern(c.keySize, 3);
    // RC4 is listed under cmECB and has no IV. The same empty value makes OpenSslEncrypt drop its
    // -iv option, so both sides agree.
    const TBytes iv = c.mode == cmECB ? TBytes() : Pattern(cipher->BlockSize(), 0x55);
    // 32 octets are whole blocks for both the 8-octet and the 16-octet ciphers, so no padding is
    // involved.
    const TBytes plain = Pattern(32, 0x61);
    cipher->SetKey(key);
    cipher->Set_IV(iv);
    TBytes out = plain;
    cipher->EncodeBuffer(out.data(), out.data(), out.size());
    EXPECT_EQ(Hex(out), OpenSslEncrypt(c.openssl, key, iv, plain));
  }
  EXPECT_TRUE(RaisesQsError([] { A::CreateCipherForMode(static_cast<TQsCipherAlgorithm>(9), cmCBC); }, seInvalidCipherAlgorithm));

  // Indexed by enumeration value, in the order that the NamesBothWays table shows. Blowfish has 16
  // octets in CBC (index 1) but 32 in counter mode (index 7), while the other ciphers keep their
  // size in both modes.
  const int keySizes[] = {24, 16, 16, 24, 32, 16, 24, 32, 16, 24, 32, 16};
  // AES has 16-octet blocks; 3DES, Blowfish and CAST-128 have 8, whatever the mode.
  const int blockSizes[] = {8, 8, 16, 16, 16, 8, 8, 8, 16, 16, 16, 8};
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(A::GetCipherKeySize(static_cast<TQsSymmetricAlgorithm>(i)), keySizes[i]) << i;
    EXPECT_EQ(A::GetCipherBlockSize(static_cast<TQsSymmetricAlgorithm>(i)), blockSizes[i]) << i;
  }
  EXPECT_TRUE(RaisesQsError([] { A::GetCipherKeySize(static_cast<TQsSymmetricAlgorithm>(12)); }, seInvalidCipherAlgorithm));
  EXPECT_TRUE(RaisesQsError([] { A::GetCipherBlockSize(static_cast<TQsSymmetricAlgorithm>(12)); }, seInvalidCipherAlgorithm));
}

// Digests of "abc" against openssl (MD2, which openssl dropped, against RFC 1319),
// HMACs against python's hmac (RFC 2104) with a key longer than one block.
TEST(TQsAlgorithmSupport, HashesAndHMACsOnKnownVectors) {
  struct THashCase {
    TQsHashAlgorithm algorithm;
    const char* openssl;
    int size;
  };
  const THashCase hashes[] = {{haSHA1, "sha1", 20},     {haSHA256, "sha256", 32}, {haSHA512, "sha512", 64},
                              {haSHA224, "sha224", 28}, {haSHA384, "sha384", 48}, {haMD5, "md5", 16},
                              {haMD4, "md4", 16},       {haMD2, "", 16}};
  const TBytes abc{'a', 'b', 'c'};
  for (const THashCase& h : hashes) {
    SCOPED_TRACE(h.size);
    // printf sends the three letters without a newline, which would change the digest. The -r form
    // prints the digest first and then the source name, so cut keeps the first field.
    const std::string expected =
        *h.openssl ? Trim(sectest::Run(std::string("printf abc | openssl dgst -provider legacy -provider default -") +
                                       h.openssl + " -r | cut -d' ' -f1"))
                   : "da853b0d3f88d99b30283a69e6ded6bb";
    EXPECT_EQ(Hex(A::CreateHash(h.algorithm)->ComputeHash(abc)), expected);
    EXPECT_EQ(A::GetHashSize(h.algorithm), h.size);
  }
  // haNone has a size, zero, yet cannot be created: the next check expects an error for it.
  EXPECT_EQ(A::GetHashSize(haNone), 0);
  for (auto bad : {haNone, static_cast<TQsHashAlgorithm>(9)})
    EXPECT_TRUE(RaisesQsError([&] { A::CreateHash(bad); }, seInvalidHashAlgorithm));
  EXPECT_TRUE(RaisesQsError([] { A::GetHashSize(static_cast<TQsHashAlgorithm>(9)); }, seInvalidHashAlgorithm));

  // Position equals the enumeration value, as the loop casts i to the algorithm; hmacSizes runs in
  // the same order.
  const char* pythonNames[] = {"sha1", "sha256", "sha512", "sha224", "sha384", "md5"};
  const int hmacSizes[] = {20, 32, 64, 28, 48, 16};
  // 150 octets exceed the 128-octet block of SHA-512 and SHA-384 as well as the 64-octet block of
  // the others, so in each case HMAC must first hash the key down.
  const TBytes key = Pattern(150, 0x0B);
  const TBytes data = Pattern(40, 0x22);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(pythonNames[i]);
    const auto algorithm = static_cast<TQsHMACAlgorithm>(i);
    // The Python program stands in double quotes for the shell; key and data go in as hex, so
    // nothing in them needs escaping.
    const std::string expected = Trim(sectest::Run(
        "python3 -c \"import hmac,hashlib; print(hmac.new(bytes.fromhex('" + Hex(key) + "'), bytes.fromhex('" +
        Hex(data) + "'), hashlib." + pythonNames[i] + ").hexdigest())\""));
    EXPECT_EQ(Hex(A::CreateHMAC(algorithm, key)->ComputeHash(data)), expected);
    EXPECT_EQ(A::GetHMACSize(algorithm), hmacSizes[i]);
  }
  EXPECT_TRUE(RaisesQsError([] { A::CreateHMAC(static_cast<TQsHMACAlgorithm>(6), {}); }, seInvalidHashAlgorithm));
  EXPECT_TRUE(RaisesQsError([] { A::GetHMACSize(static_cast<TQsHMACAlgorithm>(6)); }, seInvalidHashAlgorithm));
}

// Every name converts back to its value; unknown names, other cases and values
// outside the enumeration raise the enumeration's error.
TEST(TQsAlgorithmSupport, NamesBothWays) {
  // Hides the different enumerations behind int, so that one loop can test all the name tables.
  // The lambdas do the casts in both directions.
  struct TVocabulary {
    std::vector<std::u16string_view> names;
    TQsErrorCode error;
    std::function<String(int)> toName;
    std::function<int(std::u16string_view)> fromName;
  };
  // Within a row, the position of a name is its enumeration value. A new algorithm must be added
  // at the matching place, and the length of the list then moves the out-of-range check along.
  const TVocabulary vocabularies[] = {
      {{u"3des-cbc", u"blowfish-cbc", u"aes128-cbc", u"aes192-cbc", u"aes256-cbc", u"cast128-cbc", u"3des-ctr",
        u"blowfish-ctr", u"aes128-ctr", u"aes192-ctr", u"aes256-ctr", u"cast128-ctr"},
       seInvalidCipherAlgorithm,
       [](int v) { return A::SymmetricAlgorithmToName(static_cast<TQsSymmetricAlgorithm>(v)); },
       [](std::u16string_view s) { return static_cast<int>(A::SymmetricAlgorithmFromName(s)); }},
      {{u"NONE", u"SHA1", u"SHA256", u"SHA512", u"SHA224", u"SHA384", u"MD5", u"MD4", u"MD2"},
       seInvalidHashAlgorithm,
       [](int v) { return A::HashAlgorithmToName(static_cast<TQsHashAlgorithm>(v)); },
       [](std::u16string_view s) { return static_cast<int>(A::HashAlgorithmFromName(s)); }},
      {{u"hmac-sha1", u"hmac-sha2-256", u"hmac-sha2-512", u"hmac-sha2-224", u"hmac-sha2-384", u"hmac-md5"},
       seInvalidHashAlgorithm,
       [](int v) { return A::HMACAlgorithmToName(static_cast<TQsHMACAlgorithm>(v)); },
       [](std::u16string_view s) { return static_cast<int>(A::HMACAlgorithmFromName(s)); }},
      {{u"DSA", u"RSA", u"EC"},
       seInvalidPublicKeyAlgorithm,
       [](int v) { return A::AsymmetricAlgorithmToText(static_cast<TQsAsymmetricAlgorithm>(v)); },
       [](std::u16string_view s) { return static_cast<int>(A::AsymmetricAlgorithmFromText(s)); }},
      {{u"none", u"zlib", u"zlib@openssh.com"},
       seInvalidCompressionAlgorithm,
       [](int v) { return A::CompressionAlgorithmToName(static_cast<TQsCompressionAlgorithm>(v)); },
       [](std::u16string_view s) { return static_cast<int>(A::CompressionAlgorithmFromName(s)); }},
      {{u"diffie-hellman-group1-sha1", u"diffie-hellman-group14-sha1", u"diffie-hellman-group-exchange-sha1",
        u"diffie-hellman-group-exchange-sha256", u"ecdh-sha2-nistp256", u"ecdh-sha2-nistp384",
        u"ecdh-sha2-nistp521", u"curve25519-sha256"},
       seInvalidKeyExchangeAlgorithm,
       [](int v) { return A::KeyExchangeAlgorithmToName(static_cast<TQsKeyExchangeAlgorithm>(v)); },
       [](std::u16string_view s) { return static_cast<int>(A::KeyExchangeAlgorithmFromName(s)); }},
  };
  for (const TVocabulary& v : vocabularies) {
    for (size_t i = 0; i < v.names.size(); ++i) {
      EXPECT_EQ(v.toName(static_cast<int>(i)), v.names[i]);
      EXPECT_EQ(v.fromName(v.names[i]), static_cast<int>(i));
      const String upper = UpperCase(v.names[i]), lower = LowerCase(v.names[i]);
      for (const String& other : {upper, lower})
        if (other != v.names[i]) {
          EXPECT_TRUE(RaisesQsError([&] { v.fromName(other); }, v.error)) << Narrow(other);
        }
    }
    // The number of names is the first value past the end, for example 3 for compression, where
    // the names cover 0 to 2.
    EXPECT_TRUE(RaisesQsError([&] { v.toName(static_cast<int>(v.names.size())); }, v.error));
    EXPECT_TRUE(RaisesQsError([&] { v.fromName(u""); }, v.error));
  }
}

TEST(TQsAlgorithmSupport, SshKeyNames) {
  EXPECT_EQ(A::PublicKeyAlgorithmToSSHName(aaDSA), u"ssh-dss");
  EXPECT_EQ(A::PublicKeyAlgorithmToSSHName(aaRSA), u"ssh-rsa");
  EXPECT_EQ(A::PublicKeyAlgorithmToSSHName(aaEC), u"ecdsa");
  // For RSA the curve argument has no influence; the same curve with an EC key is refused a few
  // lines below.
  EXPECT_EQ(A::SSHKeyTypeName(aaRSA, secp256k1), u"ssh-rsa");
  EXPECT_EQ(A::SSHKeyTypeName(aaEC, secp256r1), u"ecdsa-sha2-nistp256");
  EXPECT_EQ(A::SSHKeyTypeName(aaEC, sect571k1), u"ecdsa-sha2-nistt571");
  EXPECT_EQ(A::SSHKeyTypeName(aaEC, curve25519), u"ssh-ed25519");
  EXPECT_TRUE(RaisesQsError([] { A::SSHKeyTypeName(aaEC, secp256k1); }, seUnknownEllipticCurveId));
  // The lists are compared as whole strings, so the order of the names is part of what is checked.
  EXPECT_EQ(A::SignatureAlgorithmNames(aaRSA), u"rsa-sha2-256,rsa-sha2-512,ssh-rsa");
  EXPECT_EQ(A::SignatureAlgorithmNames(aaEC), u"ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256");
  EXPECT_EQ(A::SignatureAlgorithmNames(aaDSA), u"ssh-dss");
  const auto bad = static_cast<TQsAsymmetricAlgorithm>(3);
  EXPECT_TRUE(RaisesQsError([&] { A::PublicKeyAlgorithmToSSHName(bad); }, seInvalidPublicKeyAlgorithm));
  EXPECT_TRUE(RaisesQsError([&] { A::SSHKeyTypeName(bad, secp256r1); }, seInvalidPublicKeyAlgorithm));
  EXPECT_TRUE(RaisesQsError([&] { A::SignatureAlgorithmNames(bad); }, seInvalidPublicKeyAlgorithm));
  EXPECT_TRUE(RaisesQsError([&] { A::HashForKey(bad, secp256r1); }, seInvalidPublicKeyAlgorithm));

  // Several names lead to one algorithm, so this direction is not the inverse of
  // PublicKeyAlgorithmToSSHName. The two RSA names with SHA-2 are signature names, yet they give
  // aaRSA.
  const std::pair<std::u16string_view, TQsAsymmetricAlgorithm> keys[] = {
      {u"ssh-dss", aaDSA}, {u"ssh-rsa", aaRSA}, {u"rsa-sha2-256", aaRSA}, {u"rsa-sha2-512", aaRSA},
      {u"ssh-ed25519", aaEC}, {u"curve25519-sha256", aaEC}, {u"ecdsa-sha2-nistp384", aaEC}, {u"ecdsa", aaEC}};
  for (const auto& [name, algorithm] : keys) EXPECT_EQ(A::PublicKeyAlgorithmFromSSHName(name), algorithm);
  // Matching heeds case, and "xecdsa" shows that "ecdsa" somewhere inside a name is not enough.
  for (std::u16string_view name : {u"", u"SSH-RSA", u"ssh-ed448", u"xecdsa"})
    EXPECT_TRUE(RaisesQsError([&] { A::PublicKeyAlgorithmFromSSHName(name); }, seInvalidPublicKeyAlgorithm));

  // The digest grows with the curve: up to 256 bits SHA-256, up to 384 bits SHA-384, above that
  // SHA-512. So sect283k1 takes SHA-384 and sect409k1 SHA-512. curve25519 gives haNone, as Ed25519
  // hashes inside the signature scheme.
  const std::pair<TQsECName, TQsHashAlgorithm> curves[] = {
      {secp256r1, haSHA256}, {secp384r1, haSHA384}, {secp521r1, haSHA512}, {sect283k1, haSHA384},
      {secp160r1, haSHA256}, {sect409k1, haSHA512}, {curve25519, haNone}};
  for (const auto& [curve, hash] : curves) EXPECT_EQ(A::HashForKey(aaEC, curve), hash) << int(curve);
  // For RSA and DSA the curve is ignored and the result is SHA-1.
  EXPECT_EQ(A::HashForKey(aaRSA, curve25519), haSHA1);
  EXPECT_EQ(A::HashForKey(aaDSA, secp521r1), haSHA1);

  // A name without a SHA-2 digest in it, here "ssh-rsa" and the empty one, gives SHA-1.
  const std::pair<std::u16string_view, TQsHashAlgorithm> signatures[] = {
      {u"rsa-sha2-256", haSHA256}, {u"ecdsa-sha2-nistp256", haSHA256}, {u"ecdsa-sha2-nistp384", haSHA384},
      {u"rsa-sha2-512", haSHA512}, {u"ecdsa-sha2-nistp521", haSHA512}, {u"ssh-rsa", haSHA1}, {u"", haSHA1}};
  for (const auto& [name, hash] : signatures) EXPECT_EQ(A::HashFromSignatureName(name), hash);
}

// OIDs both ways; openssl names each OID, so a wrong arc shows as a wrong name.
TEST(TQsAlgorithmSupport, ObjectIdentifiersBothWays) {
  auto openSslName = [](const String& oid) {
    const std::string out = Trim(sectest::Run("openssl asn1parse -genstr OID:" + Narrow(oid) + " 2>&1"));
    // asn1parse ends its line with "OBJECT", spaces and ":sha1", so the text after the last colon
    // is the name. Without a colon rfind gives npos, npos + 1 is 0, and the whole output is
    // returned and appears in the failure message.
    return out.substr(out.rfind(':') + 1);
  };
  const std::pair<TQsHashAlgorithm, const char*> hashes[] = {
      {haSHA1, "sha1"},     {haSHA256, "sha256"}, {haSHA512, "sha512"}, {haSHA224, "sha224"},
      {haSHA384, "sha384"}, {haMD5, "md5"},       {haMD4, "md4"},       {haMD2, "md2"}};
  for (const auto& [hash, name] : hashes) {
    const String oid = A::HashAlgorithmToOID(hash);
    EXPECT_EQ(openSslName(oid), name);
    EXPECT_EQ(A::HashAlgorithmFromOID(oid), hash);
  }
  // An absent OID reads as haNone, but the reverse is refused: haNone has no OID to give.
  EXPECT_EQ(A::HashAlgorithmFromOID(u""), haNone);
  EXPECT_TRUE(RaisesQsError([] { A::HashAlgorithmToOID(haNone); }, seUnknownHashAlgorithm));
  // This is the SHA-1 identifier with one more arc, so a match on the beginning alone is not
  // accepted.
  EXPECT_TRUE(RaisesQsError([] { A::HashAlgorithmFromOID(u"1.3.14.3.2.26.1"); }, seUnknownHashAlgorithm));

  struct TSignatureCase {
    TQsSignatureAlgorithm algorithm;
    const char* openssl;
    TQsHashAlgorithm hash;
  };
  // The bare key identifiers and PSS carry haNone, because their OID alone names no digest.
  const TSignatureCase signatures[] = {
      {sgRSAEncryption, "rsaEncryption", haNone},        {sgRSAPSS, "rsassaPss", haNone},
      {sgSHA1RSA, "sha1WithRSAEncryption", haSHA1},      {sgSHA256RSA, "sha256WithRSAEncryption", haSHA256},
      {sgSHA224RSA, "sha224WithRSAEncryption", haSHA224}, {sgSHA512RSA, "sha512WithRSAEncryption", haSHA512},
      {sgSHA384RSA, "sha384WithRSAEncryption", haSHA384}, {sgMD5RSA, "md5WithRSAEncryption", haMD5},
      {sgMD4RSA, "md4WithRSAEncryption", haMD4},         {sgMD2RSA, "md2WithRSAEncryption", haMD2},
      {sgDSA, "dsaEncryption", haNone},                  {sgSHA1DSA, "dsaWithSHA1", haSHA1},
      {sgSHA256DSA, "dsa_with_SHA256", haSHA256},        {sgSHA224DSA, "dsa_with_SHA224", haSHA224},
  };
  for (const TSignatureCase& s : signatures) {
    const String oid = A::SignatureAlgorithmToOID(s.algorithm);
    EXPECT_EQ(openSslName(oid), s.openssl);
    EXPECT_EQ(A::SignatureAlgorithmFromOID(oid), s.algorithm);
    EXPECT_EQ(A::HashOfSignatureAlgorithm(s.algorithm), s.hash);
  }
  // The ECDSA identifiers are tested in the reading direction: each OID gives its algorithm, while
  // writing it back raises an error and the digest is reported as haNone.
  const std::pair<const char*, TQsSignatureAlgorithm> ecdsa[] = {
      {"1.2.840.10045.4.1", sgSHA1ECDSA},     {"1.2.840.10045.4.3.1", sgSHA224ECDSA},
      {"1.2.840.10045.4.3.2", sgSHA256ECDSA}, {"1.2.840.10045.4.3.3", sgSHA384ECDSA},
      {"1.2.840.10045.4.3.4", sgSHA512ECDSA}};
  for (const auto& [oid, algorithm] : ecdsa) {
    EXPECT_EQ(A::SignatureAlgorithmFromOID(Utf8ToString(oid)), algorithm);
    EXPECT_EQ(A::HashOfSignatureAlgorithm(algorithm), haNone);
    EXPECT_TRUE(RaisesQsError([&] { A::SignatureAlgorithmToOID(algorithm); }, seUnknownSignatureAlgorithm));
  }
  EXPECT_EQ(openSslName(u"1.2.840.10045.4.3.2"), "ecdsa-with-SHA256");
  EXPECT_EQ(A::SignatureAlgorithmFromOID(u""), sgNone);
  EXPECT_TRUE(RaisesQsError([] { A::SignatureAlgorithmToOID(sgNone); }, seUnknownSignatureAlgorithm));
  EXPECT_TRUE(RaisesQsError([] { A::SignatureAlgorithmFromOID(u"1.2.840.113549.1.1.99"); }, seUnknownSignatureAlgorithm));
  // Here an unknown value gives haNone instead of raising, unlike the OID conversions.
  EXPECT_EQ(A::HashOfSignatureAlgorithm(static_cast<TQsSignatureAlgorithm>(20)), haNone);

  const std::pair<TQsSymmetricAlgorithm, const char*> ciphers[] = {
      {saAES256_CBC, "aes-256-cbc"}, {saAES192_CBC, "aes-192-cbc"}, {saAES128_CBC, "aes-128-cbc"},
      {sa3DES_CBC, "des-ede3-cbc"}};
  for (const auto& [cipher, name] : ciphers) {
    const String oid = A::CipherToOID(cipher);
    EXPECT_EQ(openSslName(oid), name);
    EXPECT_EQ(A::CipherFromOID(oid), cipher);
  }
  // Ciphers that have a name but no OID in the table raise the same error as a value outside the
  // enumeration.
  for (auto other : {saBlowfish_CBC, saAES128_CTR, static_cast<TQsSymmetricAlgorithm>(12)})
    EXPECT_TRUE(RaisesQsError([&] { A::CipherToOID(other); }, seCipherNotSupported));
  // The second identifier differs from AES-128-CBC, which ends in .2, in its last arc alone.
  for (std::u16string_view other : {u"", u"2.16.840.1.101.3.4.1.6"})
    EXPECT_TRUE(RaisesQsError([&] { A::CipherFromOID(other); }, seCipherNotSupported));
}

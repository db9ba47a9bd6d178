#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "TlsTestUtil.h"

using namespace tlstest;
using sectest::RaisesQsError;

namespace {

// SSL 3.0's record MAC: H(secret, pad2, H(secret, pad1, data)).
class TTestSSL3MAC final : public TKeyedHashAlgorithm {
 public:
  TTestSSL3MAC(std::unique_ptr<THashAlgorithm> hash, const TBytes& secret)
      : inner_(std::move(hash)), secret_(secret), padLength_(inner_->HashSize() == 16 ? 48 : 40) {
    Initialize();
  }
  void Initialize() override {
    inner_->Initialize();
    started_ = false;
  }

 protected:
  void HashCore(const uint8_t* data, size_t count) override {
    if (!started_) Feed(0x36);
    started_ = true;
    inner_->TransformBlock(data, count);
  }
  TBytes HashFinal() override {
    if (!started_) Feed(0x36);
    inner_->TransformFinalBlock(nullptr, 0);
    TBytes innerHash = inner_->Hash();
    Feed(0x5c);
    inner_->TransformFinalBlock(innerHash.data(), innerHash.size());
    started_ = false;
    return inner_->Hash();
  }
  int Get_HashSize() const override { return inner_->HashSize(); }

 private:
  void Feed(uint8_t pad) {
    inner_->TransformBlock(secret_.data(), secret_.size());
    TBytes pads(static_cast<size_t>(padLength_), pad);
    inner_->TransformBlock(pads.data(), pads.size());
  }
  std::unique_ptr<THashAlgorithm> inner_;
  TBytes secret_;
  int padLength_;
  bool started_ = false;
};

struct TRecordCase {
  const char* Name;
  TQsSSLProtocol Protocol;
  const char* ProtocolName;
  uint16_t Version;
  const char* Mode;    // stream, cbc, gcm
  const char* Cipher;  // openssl name
  int KeyLength;
  const char* Hash;  // MAC hash, empty for GCM
  int NonceLength;   // GCM: bytes the key schedule gives
};

const TRecordCase kRecordCases[] = {
    {"Ssl3Rc4Md5", spSsl3, "ssl3", 0x0003, "stream", "rc4", 16, "md5", 0},
    {"Ssl3TripleDesSha1", spSsl3, "ssl3", 0x0003, "cbc", "des-ede3-cbc", 24, "sha1", 0},
    {"Ssl3Aes128Sha1", spSsl3, "ssl3", 0x0003, "cbc", "aes-128-cbc", 16, "sha1", 0},
    {"Tls10Rc4Sha1", spTls1, "tls10", 0x0103, "stream", "rc4", 16, "sha1", 0},
    {"Tls10Aes128Sha1", spTls1, "tls10", 0x0103, "cbc", "aes-128-cbc", 16, "sha1", 0},
    {"Tls11Aes256Sha1", spTls11, "tls11", 0x0203, "cbc", "aes-256-cbc", 32, "sha1", 0},
    {"Tls11TripleDesSha1", spTls11, "tls11", 0x0203, "cbc", "des-ede3-cbc", 24, "sha1", 0},
    {"Tls12Aes128Sha256", spTls12, "tls12", 0x0303, "cbc", "aes-128-cbc", 16, "sha256", 0},
    {"Tls12Aes256Sha384", spTls12, "tls12", 0x0303, "cbc", "aes-256-cbc", 32, "sha384", 0},
    {"Tls12Aes128Gcm", spTls12, "tls12", 0x0303, "gcm", "", 16, "", 4},
    {"Tls12Aes256Gcm", spTls12, "tls12", 0x0303, "gcm", "", 32, "", 4},
    {"Tls13Aes128Gcm", spTls13, "tls13", 0x0303, "gcm", "", 16, "", 12},
    {"Tls13Aes256Gcm", spTls13, "tls13", 0x0303, "gcm", "", 32, "", 12},
};

TBytes Pattern(size_t length, uint8_t seed) {
  TBytes out(length);
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

std::unique_ptr<THashAlgorithm> HashOf(const std::string& name) {
  if (name == "md5") return std::make_unique<THash_MD5>();
  if (name == "sha1") return std::make_unique<THash_SHA1>();
  if (name == "sha256") return std::make_unique<THash_SHA2_256>();
  return std::make_unique<THash_SHA2_384>();
}

// Keys, IV, MAC secret and nonce of one direction, and the objects made of them.
struct TKeys {
  const TRecordCase& Case;
  TBytes Key, IV, MacKey, Nonce;

  explicit TKeys(const TRecordCase& c)
      : Case(c),
        Key(Pattern(static_cast<size_t>(c.KeyLength), 0x11)),
        IV(Pattern(std::string(c.Cipher).rfind("des", 0) == 0 ? 8 : 16, 0x51)),
        MacKey(Pattern(*c.Hash ? 20 : 0, 0x77)),
        Nonce(Pattern(static_cast<size_t>(c.NonceLength), 0x33)) {}

  std::unique_ptr<TSymmetricAlgorithm> Cipher() const {
    std::string cipher = Case.Cipher, mode = Case.Mode;
    std::unique_ptr<TSymmetricAlgorithm> c;
    if (cipher == "rc4")
      c = std::make_unique<TCipher_RC4>();
    else if (cipher.rfind("des", 0) == 0)
      c = std::make_unique<TCipher_3DES>();
    else
      c = std::make_unique<TCipher_Rijndael>();
    c->SetMode(mode == "stream" ? cmECB : mode == "cbc" ? cmCBC : cmGCM);
    c->SetKey(Key);
    if (mode == "cbc") c->Set_IV(IV);
    return c;
  }
  std::unique_ptr<TKeyedHashAlgorithm> MAC() const {
    if (!*Case.Hash) return nullptr;
    if (Case.Protocol == spSsl3) return std::make_unique<TTestSSL3MAC>(HashOf(Case.Hash), MacKey);
    return std::make_unique<THMAC>(HashOf(Case.Hash), MacKey);
  }
  // JSON for tls_record.py; Extra adds fields.
  std::string Json(int type, uint64_t seq, const TBytes& content, const TBytes& iv, const std::string& extra) const {
    std::ostringstream s;
    char version[5];
    snprintf(version, sizeof version, "%02x%02x", Case.Version & 0xFF, Case.Version >> 8);
    s << "{\"protocol\":\"" << Case.ProtocolName << "\",\"mode\":\"" << Case.Mode << "\",\"cipher\":\"" << Case.Cipher
      << "\",\"version\":\"" << version << "\",\"type\":" << type << ",\"seq\":" << seq << ",\"content\":\""
      << ToHex(content) << "\",\"key\":\"" << ToHex(Key) << "\",\"iv\":\"" << ToHex(iv) << "\",\"hash\":\""
      << Case.Hash << "\",\"mackey\":\"" << ToHex(MacKey) << "\",\"nonce\":\"" << ToHex(Nonce12()) << "\""
      << extra << "}";
    return s.str();
  }
  // The 12-byte nonce base; a writer fills the part beyond the key schedule's
  // bytes at random, which a reader takes from the record (TLS 1.2).
  TBytes Nonce12() const {
    TBytes n = Nonce;
    n.resize(12, 0);
    return n;
  }
};

// The IV python needs for the k-th record of an implicit-IV CBC direction:
// the keys' IV, then the last cipher block of the previous record.
TBytes NextIV(const TKeys& keys, const TBytes& previous) {
  if (previous.empty()) return keys.IV;
  return TBytes(previous.end() - static_cast<long>(keys.IV.size()), previous.end());
}

class TRecordProtection : public ::testing::TestWithParam<TRecordCase> {};

// Protected records of every version and cipher kind, byte for byte as
// python builds them with the same keys (random IVs, nonces and SSL 3.0
// padding taken from our record).
TEST_P(TRecordProtection, ProtectMatchesPython) {
  const TRecordCase& c = GetParam();
  TKeys keys(c);
  TLayerFixture f(c.Protocol, c.Version);
  f.Layer->SetWriteKeys(keys.Cipher(), keys.Nonce, keys.MAC());
  const size_t lengths[] = {37, 0, 300};
  TBytes previous;
  int records = std::string(c.Mode) == "stream" ? 1 : 3;  // the RC4 stream is checked from its start
  for (int k = 0; k < records; ++k) {
    TBytes content = Pattern(lengths[k], static_cast<uint8_t>(k));
    f.Layer->SendRecords(nullptr, 0, content.data(), static_cast<int32_t>(content.size()), kContentApplicationData);
    TBytes ours = f.Output();
    TBytes expected = PythonRecord(keys.Json(23, static_cast<uint64_t>(k), content, NextIV(keys, previous),
                                             ",\"record\":\"" + ToHex(ours) + "\""));
    EXPECT_EQ(ToHex(ours), ToHex(expected)) << "record " << k;
    previous = ours;
  }
  EXPECT_EQ(f.Layer->WriteSequence(), static_cast<uint64_t>(records));
}

// Python's records unprotect to their content, record by record.
TEST_P(TRecordProtection, UnprotectsPythonRecords) {
  const TRecordCase& c = GetParam();
  TKeys keys(c);
  TLayerFixture f(c.Protocol, c.Version);
  f.Layer->SetReadKeys(keys.Cipher(), keys.Nonce12(), keys.MAC());
  const size_t lengths[] = {1, 16384, 55};
  TBytes previous;
  int records = std::string(c.Mode) == "stream" ? 1 : 3;
  for (int k = 0; k < records; ++k) {
    TBytes content = Pattern(lengths[k], static_cast<uint8_t>(0x40 + k));
    TBytes record = PythonRecord(keys.Json(23, static_cast<uint64_t>(k), content, NextIV(keys, previous),
                                           ",\"explicit\":\"" + ToHex(Pattern(16, static_cast<uint8_t>(0x90 + k))) + "\""));
    EXPECT_EQ(f.Parse(record), kRecordStateData);
    EXPECT_EQ(ToHex(f.ReadAll()), ToHex(content)) << "record " << k;
    previous = record;
  }
  EXPECT_EQ(f.Layer->ReadSequence(), static_cast<uint64_t>(records));
}

INSTANTIATE_TEST_SUITE_P(Versions, TRecordProtection, ::testing::ValuesIn(kRecordCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Damaged records from python, each refused with its code.
TEST(TRecordLayer, RefusesDamagedRecords) {
  struct TNegative {
    int CaseIndex;
    const char* Extra;
    const char* Content;
    TQsErrorCode Code;
  };
  const TNegative negatives[] = {
      {7, ",\"badmac\":true", "0102030405", seCorruptMessage},
      {7, ",\"badpad\":true", "0102030405", seCorruptMessage},
      {4, ",\"badmac\":true", "0102030405", seCorruptMessage},
      {1, ",\"badmac\":true", "0102030405", seCorruptMessage},
      {0, ",\"badmac\":true", "0102030405", seCorruptMessage},
      {9, ",\"badtag\":true", "0102030405", seCorruptMessage},
      {11, ",\"badtag\":true", "0102030405", seCorruptMessage},
      // A TLS 1.3 inner plaintext of zeros only: no content type.
      {11, ",\"inner_type\":false,\"zeros\":3", "", seCorruptMessage},
      {11, ",\"inner_type\":false", "", seCorruptMessage},
  };
  for (const TNegative& n : negatives) {
    const TRecordCase& c = kRecordCases[n.CaseIndex];
    TKeys keys(c);
    TLayerFixture f(c.Protocol, c.Version);
    f.Layer->SetReadKeys(keys.Cipher(), keys.Nonce12(), keys.MAC());
    TBytes record = PythonRecord(keys.Json(23, 0, Hex(n.Content), keys.IV,
                                           std::string(",\"explicit\":\"") + ToHex(Pattern(16, 9)) + "\"" + n.Extra));
    EXPECT_TRUE(RaisesQsError([&] { f.Parse(record); }, n.Code)) << c.Name << n.Extra;
    EXPECT_EQ(f.Received.DataLength(), 0);
  }
}

namespace {

// SHA-256 that counts the bytes it is fed: the work a MAC check does.
class TCountingSHA256 final : public THashAlgorithm {
 public:
  explicit TCountingSHA256(size_t& count) : count_(count) {}
  void Initialize() override { inner_.Initialize(); }

 protected:
  void HashCore(const uint8_t* data, size_t count) override {
    count_ += count;
    inner_.TransformBlock(data, count);
  }
  TBytes HashFinal() override {
    inner_.TransformFinalBlock(nullptr, 0);
    return inner_.Hash();
  }
  int Get_HashSize() const override { return inner_.HashSize(); }
  int Get_BlockSize() const override { return inner_.BlockSize(); }

 private:
  size_t& count_;
  THash_SHA2_256 inner_;
};

}  // namespace

// Lucky13: two CBC records of one length, one with the shortest padding and one
// with 256 bytes of it, cost the MAC check the same hashing, valid or not.
TEST(TRecordLayer, CbcMacWorkDoesNotDependOnThePadding) {
  const TRecordCase& c = kRecordCases[7];  // TLS 1.2, AES-128-CBC, HMAC-SHA256
  auto hashed = [&](size_t contentLength, int padBlocks, bool damaged) {
    TKeys keys(c);
    TLayerFixture f(c.Protocol, c.Version);
    size_t count = 0;
    f.Layer->SetReadKeys(keys.Cipher(), keys.Nonce12(),
                         std::make_unique<THMAC>(std::make_unique<TCountingSHA256>(count), keys.MacKey));
    const std::string extra = ",\"explicit\":\"" + ToHex(Pattern(16, 9)) + "\",\"padblocks\":" +
                              std::to_string(padBlocks) + (damaged ? ",\"badmac\":true" : "");
    const TBytes record = PythonRecord(keys.Json(23, 0, Pattern(contentLength, 1), keys.IV, extra));
    EXPECT_EQ(record.size(), 5u + 16 + 304);
    const size_t before = count;
    if (damaged)
      EXPECT_TRUE(RaisesQsError([&] { f.Parse(record); }, seCorruptMessage));
    else
      f.Parse(record);
    EXPECT_EQ(f.Received.DataLength(), damaged ? 0 : static_cast<int32_t>(contentLength));
    return count - before;
  };
  const size_t shortPad = hashed(256, 0, false);
  EXPECT_EQ(hashed(16, 15, false), shortPad);
  EXPECT_EQ(hashed(16, 15, true), shortPad);
  EXPECT_EQ(hashed(256, 0, true), shortPad);
}

TEST(TRecordLayer, RefusesBadLengths) {
  // A header announcing 18433 bytes fails before the body is read.
  {
    TLayerFixture f;
    EXPECT_TRUE(RaisesQsError([&] { f.Parse({23, 3, 3, 0x48, 0x01}); }, seInvalidMessageLength));
  }
  // Protected records too short for their MAC, block or tag.
  struct TShort {
    int CaseIndex;
    TBytes Fragment;
  };
  const TShort shorts[] = {
      {7, TBytes(20)},  // not above the MAC size
      {7, TBytes(33)},  // not whole blocks
      {7, TBytes(32)},  // after the explicit IV, less than MAC + 1
      {9, TBytes(23)},  // GCM 1.2: below tag + explicit nonce
      {11, TBytes(15)},  // GCM 1.3: below the tag
      {4, TBytes()},     // length 0 under a MAC
  };
  for (const TShort& s : shorts) {
    const TRecordCase& c = kRecordCases[s.CaseIndex];
    TKeys keys(c);
    TLayerFixture f(c.Protocol, c.Version);
    f.Layer->SetReadKeys(keys.Cipher(), keys.Nonce12(), keys.MAC());
    TBytes record = {23, 3, 3, static_cast<uint8_t>(s.Fragment.size() >> 8), static_cast<uint8_t>(s.Fragment.size())};
    record.insert(record.end(), s.Fragment.begin(), s.Fragment.end());
    EXPECT_TRUE(RaisesQsError([&] { f.Parse(record); }, seInvalidMessageLength)) << c.Name << " " << s.Fragment.size();
  }
}

// Plaintext cut into records of at most 16384 bytes, the prefix in the first.
TEST(TRecordLayer, FragmentsPlaintext) {
  struct TSplit {
    int32_t Prefix;
    int32_t Body;
    std::vector<int32_t> Records;
  };
  const TSplit splits[] = {{0, 40000, {16384, 16384, 7232}}, {4, 20000, {16384, 3620}}, {0, 0, {0}}, {4, 0, {4}}};
  for (const TSplit& s : splits) {
    TLayerFixture f;
    TBytes prefix = Pattern(static_cast<size_t>(s.Prefix), 1), body = Pattern(static_cast<size_t>(s.Body), 2);
    f.Layer->SendRecords(prefix.data(), s.Prefix, body.data(), s.Body, kContentHandshake);
    TBytes out = f.Output();
    size_t pos = 0;
    TBytes joined;
    for (int32_t expected : s.Records) {
      ASSERT_LE(pos + 5, out.size());
      EXPECT_EQ(out[pos], kContentHandshake);
      int32_t length = (out[pos + 3] << 8) | out[pos + 4];
      EXPECT_EQ(length, expected);
      joined.insert(joined.end(), out.begin() + static_cast<long>(pos) + 5,
                    out.begin() + static_cast<long>(pos) + 5 + length);
      pos += 5 + static_cast<size_t>(length);
    }
    EXPECT_EQ(pos, out.size());
    prefix.insert(prefix.end(), body.begin(), body.end());
    EXPECT_EQ(joined, prefix);
  }
}

TEST(TRecordLayer, HandshakeMessageSendsItsRange) {
  TLayerFixture f;
  TBytes data = Pattern(10, 0);
  f.Layer->SendHandshakeMessage(TQsTLSHandshakeMessage(1, data, 2, 5));
  EXPECT_EQ(ToHex(f.Output()), "160303000901000005" + ToHex(TBytes(data.begin() + 2, data.begin() + 7)));
  EXPECT_TRUE(RaisesQsError([&] { TQsTLSHandshakeMessage(1, data, 6, 5); }, seInvalidInputArgs));
}

TEST(TRecordLayer, Tls12GcmExplicitNoncesCount) {
  TKeys keys(kRecordCases[9]);
  TLayerFixture f;
  f.Layer->SetWriteKeys(keys.Cipher(), keys.Nonce, nullptr);
  TBytes data = Pattern(3, 0);
  f.Layer->SendRecords(nullptr, 0, data.data(), 3, kContentApplicationData);
  TBytes a = f.Output();
  f.Layer->SendRecords(nullptr, 0, data.data(), 3, kContentApplicationData);
  TBytes b = f.Output();
  uint64_t na = 0, nb = 0;
  for (int i = 0; i < 8; ++i) {
    na = na << 8 | a[5 + static_cast<size_t>(i)];
    nb = nb << 8 | b[5 + static_cast<size_t>(i)];
  }
  EXPECT_EQ(nb, na + 1);
}

TEST(TRecordLayer, InstallingKeysChecksArguments) {
  TLayerFixture f;
  EXPECT_TRUE(RaisesQsError([&] { f.Layer->SetReadKeys(nullptr, {}, nullptr); }, seInvalidInputArgs));
  TKeys keys(kRecordCases[9]);
  EXPECT_TRUE(RaisesQsError([&] { f.Layer->SetReadKeys(keys.Cipher(), TBytes(3), nullptr); }, seInvalidInputArgs));
  EXPECT_TRUE(RaisesQsError([&] { f.Layer->SetWriteKeys(keys.Cipher(), TBytes(13), nullptr); }, seInvalidInputArgs));
  EXPECT_FALSE(f.Layer->HasReadCipher());
}

// During the first handshake there is no read key: application data then is
// refused rather than handed on as if it had been protected.
TEST(TRecordLayer, ApplicationDataDuringFirstHandshakeIsRefused) {
  TLayerFixture f;
  EXPECT_TRUE(RaisesQsError([&] { f.Parse({23, 3, 3, 0, 2, 'h', 'i'}); }, seErrorHandshakeProcedure));
  EXPECT_EQ(f.Received.DataLength(), 0);
}

// Renegotiation: a read cipher is set, so data between handshake messages passes.
TEST(TRecordLayer, ApplicationDataDuringRenegotiationPasses) {
  TKeys keys(kRecordCases[9]);
  TLayerFixture writer, reader;
  writer.Layer->SetWriteKeys(keys.Cipher(), keys.Nonce, nullptr);
  reader.Layer->SetReadKeys(keys.Cipher(), keys.Nonce, nullptr);
  TBytes data = Pattern(9, 1);
  writer.Layer->SendRecords(nullptr, 0, data.data(), 9, kContentApplicationData);
  EXPECT_EQ(reader.Parse(writer.Output()), kRecordStateData);
  EXPECT_EQ(reader.ReadAll(), data);
}

TEST(TRecordLayer, ParsesRecordsByState) {
  TLayerFixture f;
  // An incomplete record stays: missing counts what it lacks.
  int32_t missing = 0;
  EXPECT_EQ(f.Parse({22, 3, 3, 0, 4, 1}, &missing), kRecordStateNone);
  EXPECT_EQ(missing, 3);
  EXPECT_EQ(f.Parse({0, 0, 0, 21, 3}, &missing), kRecordStateData);
  EXPECT_EQ(missing, 3);
  // A zero-length record is consumed like any other, so a read loop progresses.
  EXPECT_EQ(f.Parse({3, 0, 2, 1, 10, 20, 3, 3, 0, 0}, &missing), kRecordStateNone);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(f.Buffer.Available(), 0);
  ASSERT_EQ(f.Handshake->Received.size(), 3u);
  EXPECT_EQ(f.Handshake->Received[0].second, TBytes({1, 0, 0, 0}));
  EXPECT_EQ(f.Handshake->Received[2].first, kContentChangeCipherSpec);
  EXPECT_TRUE(f.Handshake->Received[2].second.empty());
  // close_notify stops the parse; the next record waits.
  EXPECT_EQ(f.Parse({21, 3, 3, 0, 2, 1, 0, 22, 3, 3, 0, 1, 9}), kRecordStateCloseNotify);
  EXPECT_EQ(f.Buffer.Available(), 6);
  // An unknown content type.
  TLayerFixture g;
  EXPECT_TRUE(RaisesQsError([&] { g.Parse({24, 3, 3, 0, 1, 0}); }, seUnknownMessageType));
}

// Under TLS 1.3 a ChangeCipherSpec during the handshake comes in the clear,
// and neither it nor an outgoing one advances the sequence numbers.
TEST(TRecordLayer, Tls13ChangeCipherSpecInTheClear) {
  TKeys keys(kRecordCases[11]);
  TLayerFixture f(spTls13);
  f.Layer->SetReadKeys(keys.Cipher(), keys.Nonce, nullptr);
  f.Layer->SetWriteKeys(keys.Cipher(), keys.Nonce, nullptr);
  EXPECT_EQ(f.Parse({20, 3, 3, 0, 1, 1}), kRecordStateNone);
  EXPECT_EQ(f.Layer->ReadSequence(), 0u);
  uint8_t one = 1;
  f.Layer->SendRecords(nullptr, 0, &one, 1, kContentChangeCipherSpec);
  EXPECT_EQ(ToHex(f.Output()), "140303000101");
  EXPECT_EQ(f.Layer->WriteSequence(), 0u);
}

// Negotiated deflate: records shrink and come back whole (zlib is linked).
TEST(TRecordLayer, CompressedRecordsRoundTrip) {
  TKeys keys(kRecordCases[9]);
  TLayerFixture writer, reader;
  writer.Handshake->Compression = reader.Handshake->Compression = coZLibDelayed;
  writer.Layer->SetWriteKeys(keys.Cipher(), keys.Nonce, nullptr);
  reader.Layer->SetReadKeys(keys.Cipher(), keys.Nonce, nullptr);
  TBytes data(12000, 'a');
  for (int i = 0; i < 2; ++i) {
    writer.Layer->SendRecords(nullptr, 0, data.data(), static_cast<int32_t>(data.size()), kContentApplicationData);
    TBytes record = writer.Output();
    EXPECT_LT(record.size(), 1000u);
    reader.Parse(record);
    EXPECT_EQ(reader.ReadAll(), data);
  }
}

// Reset drops keys and sequence numbers and makes a new handshake.
TEST(TRecordLayer, ResetStartsAfresh) {
  TKeys keys(kRecordCases[9]);
  TLayerFixture f;
  f.Layer->SetWriteKeys(keys.Cipher(), keys.Nonce, nullptr);
  uint8_t b = 0;
  f.Layer->SendRecords(nullptr, 0, &b, 1, kContentApplicationData);
  // Marked, so that the handshake after the reset shows whether it is a new one.
  f.Handshake->Version = 0x0301;
  f.Layer->Reset();
  EXPECT_EQ(f.HandshakesMade, 2);
  EXPECT_EQ(f.Layer->Handshake().VersionWord(), 0x0303);
  EXPECT_FALSE(f.Layer->HasWriteCipher());
  EXPECT_EQ(f.Layer->WriteSequence(), 0u);
  f.Layer->SetHandshaking(false);
  EXPECT_EQ(f.Layer->HandshakeDoneEvent().WaitFor(0), wrSignaled);
}

// ---------------------------------------------------------------------------
// Wycheproof vectors through the record ciphers

std::vector<std::vector<std::string>> WycheproofRows(const std::string& file, const std::string& fields,
                                                     const std::string& filter) {
  std::string script = "import json\nd=json.load(open('" KVOR_SHARED_DIR "/vectors/wycheproof/" + file +
                       "'))\nfor g in d['testGroups']:\n for t in g['tests']:\n  if " + filter +
                       ": print(' '.join((t[k] or '-') for k in " + fields + "))\n";
  sectest::TempDir dir;
  auto path = dir / "rows.py";
  sectest::WriteFile(path, TBytes(script.begin(), script.end()));
  std::istringstream out(sectest::Run("python3 " + path.string()));
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(out, line);) {
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string w; words >> w;) row.push_back(w == "-" ? "" : w);
    rows.push_back(row);
  }
  return rows;
}

TEST(TRecordCipherWycheproof, AesGcm) {
  auto rows = WycheproofRows("aes_gcm_test.json", "['key','iv','aad','msg','ct','tag','result']",
                             "g['ivSize']==96 and g['tagSize']==128");
  ASSERT_FALSE(rows.empty());
  for (const auto& r : rows) {
    TCipher_Rijndael cipher;
    cipher.SetMode(cmGCM);
    cipher.SetKey(Hex(r[0]));
    TBytes iv = Hex(r[1]), aad = Hex(r[2]), msg = Hex(r[3]), ct = Hex(r[4]), tag = Hex(r[5]);
    bool valid = r[6] != "invalid";
    TBytes data = ct;
    if (valid) {
      TBytes sealed = msg, ownTag(16);
      TQsRecordCipher::SealGCM(cipher, iv.data(), aad.data(), aad.size(), sealed.data(), static_cast<int32_t>(sealed.size()),
                               ownTag.data());
      EXPECT_EQ(ToHex(sealed) + ToHex(ownTag), r[4] + r[5]);
      TQsRecordCipher::OpenGCM(cipher, iv.data(), aad.data(), aad.size(), data.data(), static_cast<int32_t>(data.size()),
                               tag.data());
      EXPECT_EQ(data, msg);
    } else {
      EXPECT_TRUE(RaisesQsError(
          [&] {
            TQsRecordCipher::OpenGCM(cipher, iv.data(), aad.data(), aad.size(), data.data(),
                                     static_cast<int32_t>(data.size()), tag.data());
          },
          seCorruptMessage))
          << r[4];
      EXPECT_EQ(data, ct);
    }
  }
}

// CBC as the record layer runs it: in place over whole blocks, the chain
// carried from the IV.
TEST(TRecordCipherWycheproof, AesCbc) {
  auto rows = WycheproofRows("aes_cbc_pkcs5_test.json", "['key','iv','msg','ct']", "t['result']=='valid'");
  ASSERT_FALSE(rows.empty());
  for (const auto& r : rows) {
    TCipher_Rijndael cipher;
    cipher.SetMode(cmCBC);
    cipher.SetKey(Hex(r[0]));
    cipher.Set_IV(Hex(r[1]));
    TBytes data = Hex(r[2]);
    size_t pad = 16 - data.size() % 16;
    data.insert(data.end(), pad, static_cast<uint8_t>(pad));
    cipher.EncodeBuffer(data.data(), data.data(), data.size());
    EXPECT_EQ(ToHex(data), r[3]);
    cipher.Set_IV(Hex(r[1]));
    cipher.DecodeBuffer(data.data(), data.data(), data.size());
    EXPECT_EQ(ToHex(TBytes(data.begin(), data.end() - static_cast<long>(pad))), r[2]);
  }
}

}  // namespace

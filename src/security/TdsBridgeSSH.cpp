// SSH key formats: the wire-format public blob, OpenSSH public lines and
// "openssh-key-v1" private keys, PuTTY key files (version 2, MAC verified)
// and the SSH2 (ssh.com) private and public bodies.
#include <algorithm>
#include <cstdint>

#include "base/KXBase64.h"
#include "base/KXHash.h"
#include "security/TdsAlgorithmSupport.h"
#include "security/TdsBridge.h"
#include "security/TdsPasswordCipher.h"
#include "security/TdsReaderWriter.h"
#include "security/TdsSSLConsts.h"
#include "security/TdsUtils.h"

namespace {

constexpr uint32_t kSSH2Magic = 0x3F6FF9EB;
// ImportSSH2Private compares these two names with ==, so letter case counts, and EncodeSSH2Private
// writes them back; both directions depend on the exact spelling.
constexpr std::u16string_view kSSH2RSAType = u"if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1v2-oaep}}";
constexpr std::u16string_view kSSH2DSAType = u"dl-modp{sign{dsa-nist-sha1},dh{plain}}";
// The prefix stops before the version digit, so ImportPuTTY recognises a header of another version
// and can report it by name instead of skipping it as an unknown line.
constexpr std::u16string_view kPuTTYHeader = u"PuTTY-User-Key-File-";
constexpr std::u16string_view kPuTTYMACKey = u"putty-private-key-file-mac-key";
// bcrypt rounds beyond this would keep the import busy for minutes
// (ssh-keygen writes 16 unless told otherwise).
constexpr uint32_t kMaxBcryptRounds = 2048;

String Text(const TBytes& bytes) {
  return Utf8ToString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

TBytes Utf8Bytes(std::u16string_view text) {
  const std::string utf8 = StringToUtf8(text);
  return TBytes(utf8.begin(), utf8.end());
}

// An mpint that must not be negative (keys hold none).
TBigInteger MPInt(TQsBinaryReader& reader) {
  // Two's complement puts the sign in the top bit of the first byte, so 128 has to be sent as 00
  // 80, while a bare 80 means -128 and is refused. An empty array, SSH's form of zero, skips the
  // test, which also keeps bytes[0] in range.
  const TBytes bytes = reader.ReadMPIntBytes();
  if (!bytes.empty() && (bytes[0] & 0x80)) throw EQsError(seBrokenKey);
  return TBigInteger(bytes);
}

TBigInteger BitLengthInt(TQsBitLengthReader& reader) { return TBigInteger(reader.ReadBitLengthIntegerBytes()); }

// Decrypts in place; a block cipher needs whole blocks (a damaged file).
void DecryptInPlace(TSymmetricAlgorithm& cipher, TBytes& data, int blockSize) {
  // With 16-byte blocks, 40 bytes leave a remainder of 8 and are refused; an empty buffer passes.
  if (data.size() % static_cast<size_t>(blockSize) != 0) throw EQsError(seBrokenKey);
  cipher.DecodeBuffer(data.data(), data.data(), data.size());
}

// Wipes a buffer of key material when the scope ends.
class TWipeGuard {
 public:
  // Holds a reference, not a copy, so the guard must be declared after its buffer: locals die in
  // reverse order, and the buffer has to be alive when the destructor wipes it. Later changes to
  // the buffer are covered, since the wipe acts on what it holds at scope end.
  explicit TWipeGuard(TBytes& bytes) : bytes_(bytes) {}
  ~TWipeGuard() { WipeBytes(bytes_); }
  TWipeGuard(const TWipeGuard&) = delete;
  TWipeGuard& operator=(const TWipeGuard&) = delete;

 private:
  TBytes& bytes_;
};

// The SSH2 format's 3DES key: MD5(P) || MD5(P || MD5(P)), 24 bytes; IV zero.
std::unique_ptr<TSymmetricAlgorithm> SSH2Cipher(std::u16string_view password) {
  // An MD5 digest has 16 bytes, so two of them make 32 and the last 8 are cut to reach the 24
  // bytes of a three-key 3DES key.
  TBytes key = TQsPasswordCipher::BytesToKey(haMD5, password, TBytes(), 24, 1, true);
  TWipeGuard wipe(key);
  return TQsAlgorithmSupport::CreateCipher(sa3DES_CBC, key, TBytes(8, 0));
}

// The values of a PuTTY file that the MAC covers.
struct TPuTTYFile {
  String Algorithm, Encryption, Comment, PublicText, PrivateText, MAC;
};

// Recomputes the Private-MAC. The private blob must already be decrypted, padding included,
// because the MAC covers the plain bytes.
TBytes PuTTYMAC(const TPuTTYFile& file, const TBytes& publicBlob, const TBytes& privateBlob,
                std::u16string_view password) {
  TBytes macKey = Utf8Bytes(kPuTTYMACKey);
  // An unencrypted file has its MAC keyed without a password, so one that the caller passes anyway
  // is ignored here and cannot spoil the comparison.
  const TBytes passwordBytes = Utf8Bytes(SameText(file.Encryption, u"none") ? u"" : password);
  macKey.insert(macKey.end(), passwordBytes.begin(), passwordBytes.end());
  TBytes key = TQsAlgorithmSupport::CreateHash(haSHA1)->ComputeHash(macKey);
  WipeBytes(macKey);
  TWipeGuard wipe(key);
  TQsBinaryWriter data;
  // The order of these five values is fixed by the format. The texts go in as the file spells
  // them, apart from the trimming in ImportPuTTY; normalising the letter case of a cipher name,
  // for example, would change the MAC.
  data.WriteString(file.Algorithm);
  data.WriteString(file.Encryption);
  data.WriteString(file.Comment);
  data.WriteByteString(publicBlob);
  data.WriteByteString(privateBlob);
  TBytes covered = data.ToBytes();
  TWipeGuard wipeData(covered);
  return TQsAlgorithmSupport::CreateHMAC(hmSHA1, key)->ComputeHash(covered);
}

// PuTTY's cipher key: SHA-1(00000000 || P) || SHA-1(00000001 || P), cut to
// the cipher's key size; the IV is zero.
std::unique_ptr<TSymmetricAlgorithm> PuTTYCipher(TQsSymmetricAlgorithm algorithm, std::u16string_view password) {
  const TBytes passwordBytes = Utf8Bytes(password);
  TBytes key;
  // Two SHA-1 digests of 20 bytes give 40; a cipher with a 32-byte key takes the first 32 and the
  // resize below drops the other 8.
  for (uint8_t counter : {0, 1}) {
    TBytes input{0, 0, 0, counter};
    input.insert(input.end(), passwordBytes.begin(), passwordBytes.end());
    const TBytes digest = TQsAlgorithmSupport::CreateHash(haSHA1)->ComputeHash(input);
    WipeBytes(input);
    key.insert(key.end(), digest.begin(), digest.end());
  }
  TWipeGuard wipe(key);
  key.resize(static_cast<size_t>(TQsAlgorithmSupport::GetCipherKeySize(algorithm)));
  return TQsAlgorithmSupport::CreateCipher(algorithm, key,
                                           TBytes(TQsAlgorithmSupport::GetCipherBlockSize(algorithm), 0));
}

}  // namespace

// ---------------------------------------------------------------------------
// Checks of imported values

void TQsAsymmetricKey::CheckPublicValues() const {
  switch (algorithm_) {
    case aaRSA:
      // The presence tests stand first because || stops at the first true operand; the
      // dereferences after them would otherwise touch empty values.
      if (!rsa_.PubMod || !rsa_.PubExp || *rsa_.PubMod <= 1 || rsa_.PubExp->Sign() <= 0) RaiseBrokenKey();
      return;
    case aaDSA:
      if (!dsa_.P || !dsa_.Q || !dsa_.G || *dsa_.P <= 1 || *dsa_.Q <= 1 || dsa_.G->Sign() <= 0) RaiseBrokenKey();
      return;
    case aaEC: return;
  }
}

// Proves that the private half belongs to the public half by recomputing the public one. RSA
// multiplies the primes (3 * 11 must equal a modulus of 33); DSA raises G to X modulo P (4^3 mod
// 23 = 18 must equal Y); EC derives the point again. The private importers here call it before
// they mark the key ready.
void TQsAsymmetricKey::CheckKeyPair() const {
  CheckPublicValues();
  bool match = false;
  switch (algorithm_) {
    case aaRSA: match = rsa_.P && rsa_.Q && rsa_.P->Mul(*rsa_.Q) == *rsa_.PubMod; break;
    case aaDSA: match = dsa_.X && dsa_.Y && dsa_.G->ModPow(*dsa_.X, *dsa_.P) == *dsa_.Y; break;
    case aaEC:
      if (ec_.PrivateValue && ec_.PublicPoint) {
        std::unique_ptr<TQsECPointBase> derived;
        // Curve 25519 keeps its private value as a 32-byte field and the Weierstrass curves as a
        // number, so the curve's class decides which alternative is read. Storing the other
        // alternative would make std::get throw.
        if (auto* curve = dynamic_cast<const TQs25519Curve*>(ec_.Curve.get()))
          derived = curve->DerivePublicPoint(std::get<T32BytesField>(*ec_.PrivateValue));
        else
          derived = ec_.Curve->ScalarMultiply(&static_cast<const TQsWeierstrassCurve&>(*ec_.Curve).G,
                                              *ec_.PrivateValue);
        match = derived->Equals(ec_.PublicPoint.get());
      }
      break;
  }
  // match is still false when a private part is absent, so a key with public values alone is
  // refused as well.
  if (!match) RaiseBrokenKey();
}

// ---------------------------------------------------------------------------
// Public blob and OpenSSH public line

void TQsAsymmetricKey::ReadSSHPublicBlob(const TBytes& blob) {
  // Everything is parsed into locals first, so a blob that cannot be read throws before the key's
  // present data is touched. The lock, the clearing and the moves come after the last read.
  TQsBinaryReader reader(blob);
  const String type = Text(reader.ReadString());
  const TQsAsymmetricAlgorithm algorithm = TQsAlgorithmSupport::PublicKeyAlgorithmFromSSHName(type);
  TQsDSAKeyData dsa;
  TQsRSAKeyData rsa;
  TQsECKeyData ec;
  switch (algorithm) {
    case aaDSA:
      for (auto* v : {&dsa.P, &dsa.Q, &dsa.G, &dsa.Y}) *v = MPInt(reader);
      break;
    case aaRSA:
      // The public blob has the exponent before the modulus; the OpenSSH private section has them
      // the other way round.
      rsa.PubExp = MPInt(reader);
      rsa.PubMod = MPInt(reader);
      break;
    case aaEC: {
      // An ed25519 blob goes straight from the type to the point, whereas an ECDSA blob repeats
      // the curve name in between, which has to be read to reach the point.
      if (SameText(type, u"ssh-ed25519")) {
        auto curve = std::make_unique<TQs25519Curve>();
        curve->SetKind(ckEd25519);
        ec.CurveName = curve25519;
        ec.Curve = std::move(curve);
      } else {
        ec.CurveName = TQsCipherSuites::CurveFromSSHName(Text(reader.ReadString()));
        ec.Curve = TQsCurve::CreateNamed(ec.CurveName);
      }
      const TBytes point = reader.ReadString();
      ec.PublicPoint = ec.Curve->DecodePoint(point, 0, point.size());
      break;
    }
  }
  // Bytes after the last field mean that the blob is not what its type claims.
  if (reader.Remaining() != 0) RaiseBrokenKey();
  // ImportSSHPublicBlob already holds a lock on the same key when it calls this method, so the
  // item lock has to be re-entrant.
  TQsItemLock guard(*this);
  ClearData();
  algorithm_ = algorithm;
  dsa_ = std::move(dsa);
  rsa_ = std::move(rsa);
  ec_ = std::move(ec);
  // The values are checked once they are in the key, since CheckPublicValues reads the members; a
  // failure empties the key again so that no refused values stay behind.
  try {
    CheckPublicValues();
  } catch (...) {
    ClearData();
    throw;
  }
  MarkReady(true);
}

// Splits "type base64 comment" at the first two spaces. In "ssh-rsa AAAA my key" they are at 7 and
// 12, so the blob is the 4 characters from 8 and the comment is "my key", inner spaces kept. The
// type word is skipped, and a line without a space is refused.
TBytes TQsAsymmetricKey::ParseOpenSSHPublicLine(std::u16string_view line, String& comment) {
  comment.clear();
  const size_t first = line.find(u' ');
  if (first == std::u16string_view::npos) throw EQsError(seBrokenKey);
  const size_t second = line.find(u' ', first + 1);
  if (second != std::u16string_view::npos) comment = String(line.substr(second + 1));
  return DecodeKeyBase64(
      line.substr(first + 1, second == std::u16string_view::npos ? std::u16string_view::npos : second - first - 1));
}

// An empty comment still leaves the space after the base64 text; ParseOpenSSHPublicLine reads such
// a line back with an empty comment.
void TQsAsymmetricKey::WriteOpenSSHPublicLine(TStream& stream, const TBytes& blob, std::u16string_view comment) const {
  RTL_ASSERT(!blob.empty(), u"TdsBridgeSSH");
  WriteStreamLine(stream, TQsAlgorithmSupport::SSHKeyTypeName(algorithm_, ec_.CurveName) + u" " +
                              TBase64::EncodeToString(blob) + u" " + String(comment));
}

void TQsKeyAccess::ImportSSHPublicBlob(TQsAsymmetricKey& key, const TBytes& data) {
  {
    // The braces release this lock before SaveChanges runs. The ready mark is taken away first, so
    // a blob that throws leaves the key not ready and nothing is saved.
    TQsItemLock guard(key);
    key.SetReady(false);
    key.ReadSSHPublicBlob(data);
  }
  key.SaveChanges();
}

// ---------------------------------------------------------------------------
// OpenSSH private key

void TQsAsymmetricKey::ImportOpenSSHPrivate(const TBytes& bytes, std::u16string_view password) {
  TQsBinaryReader reader(bytes);
  // The magic is 14 characters and a zero byte, 15 in all; the text is compared without the last
  // byte, which is tested separately.
  const TBytes magic = reader.ReadBytes(15);
  if (!SameText(Text(TBytes(magic.begin(), magic.end() - 1)), u"openssh-key-v1") || magic.back() != 0)
    throw EQsError(seWrongDataFormat);
  const String cipherName = Text(reader.ReadString());
  const String kdf = Text(reader.ReadString());
  const TBytes options = reader.ReadString();
  // This is the number of keys in the file, and the code below reads a single one.
  if (reader.ReadUInt32() != 1) throw EQsError(seWrongDataFormat);
  reader.ReadString();  // the public key: the private section repeats it
  TBytes section = reader.ReadString();
  TWipeGuard wipeSection(section);
  if (SameText(kdf, u"bcrypt")) {
    if (password.empty()) throw EQsError(String(u"Password not specified"));
    TQsBinaryReader kdfOptions(options);
    const TBytes salt = kdfOptions.ReadString();
    const uint32_t rounds = kdfOptions.ReadUInt32();
    // Tested before the derivation, whose running time grows with the rounds; it also keeps the
    // cast to int below from overflowing.
    if (rounds > kMaxBcryptRounds) throw EQsError(seWrongDataFormat);
    const TQsSymmetricAlgorithm algorithm = TQsAlgorithmSupport::SymmetricAlgorithmFromName(cipherName);
    const int keySize = TQsAlgorithmSupport::GetCipherKeySize(algorithm);
    const int blockSize = TQsAlgorithmSupport::GetCipherBlockSize(algorithm);
    // One derivation supplies both key and IV. For AES-256 that is 32 + 16 = 48 bytes: the first
    // 32 become the key and the last 16 the IV.
    TBytes derived = TQsPasswordCipher::BcryptPBKDF(password, salt, keySize + blockSize, static_cast<int>(rounds));
    TWipeGuard wipeDerived(derived);
    TBytes key(derived.begin(), derived.begin() + keySize);
    TWipeGuard wipeKey(key);
    auto cipher = TQsAlgorithmSupport::CreateCipher(algorithm, key, TBytes(derived.begin() + keySize, derived.end()));
    DecryptInPlace(*cipher, section, blockSize);
  } else if (!SameText(kdf, u"none")) {
    throw EQsError(String(u"Unsupported key encryption"));
  }
  TQsBinaryReader plain(section);
  // The writer puts the same random number here twice. Decrypting with another password gives two
  // values that almost certainly differ, so this is where a mistyped password shows.
  if (plain.ReadUInt32() != plain.ReadUInt32()) throw EQsError(seWrongDataFormat);
  const String type = Text(plain.ReadString());
  if (SameText(type, u"ssh-ed25519")) {
    algorithm_ = aaEC;
    const TBytes publicKey = plain.ReadString();
    TBytes privateKey = plain.ReadString();
    TWipeGuard wipePrivate(privateKey);
    // The private field is the 32-byte seed followed by the public key again, hence 64 bytes.
    if (publicKey.size() != 32 || privateKey.size() != 64) throw EQsError(seWrongDataFormat);
    auto curve = std::make_unique<TQs25519Curve>();
    curve->SetKind(ckEd25519);
    ec_.CurveName = curve25519;
    ec_.PublicPoint = curve->DecodePoint(publicKey, 0, publicKey.size());
    ec_.PrivateValue = T32BytesField(privateKey);
    // Moved last because DecodePoint above still needs the local pointer, which is null after the
    // move.
    ec_.Curve = std::move(curve);
  } else if (SameText(type, u"ssh-rsa")) {
    algorithm_ = aaRSA;
    // The order of the list is the order in the file; CompleteRSAKeyData follows once the six
    // numbers are in place.
    for (auto* v : {&rsa_.PubMod, &rsa_.PubExp, &rsa_.D, &rsa_.U, &rsa_.P, &rsa_.Q}) *v = MPInt(plain);
    CompleteRSAKeyData();
  } else {
    // Another key type ends the import without an exception and without the ready mark, so callers
    // have to look at Ready() as well.
    return;
  }
  CheckKeyPair();
  MarkReady(true);
}

// ---------------------------------------------------------------------------
// PuTTY

void TQsAsymmetricKey::ImportPuTTY(const TQsKeyLines& lines, std::u16string_view password, String& comment) {
  // Collects the header values and base64 texts first, then loads the public blob, decrypts the
  // private one, checks the MAC and finally the key pair. The comment is handed out at the very
  // end, so a failed import leaves it empty.
  comment.clear();
  TPuTTYFile file;
  bool versionSeen = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const String line = Trim(lines[i]);
    const size_t colon = line.find(u':');
    if (colon == String::npos) continue;
    const String key = Trim(std::u16string_view(line).substr(0, colon));
    const String value = Trim(std::u16string_view(line).substr(colon + 1));
    if (StartsText(kPuTTYHeader, key)) {
      // Version 3 derives its keys with Argon2, which this library lacks.
      if (!SameText(key, u"PuTTY-User-Key-File-2"))
        throw EQsError(u"PuTTY key file format %s is not supported; save the key in format 2", {key},
                       seWrongDataFormat);
      if (SameText(value, u"ssh-dss"))
        algorithm_ = aaDSA;
      else if (SameText(value, u"ssh-rsa"))
        algorithm_ = aaRSA;
      else if (SameText(value, u"ssh-ed25519") || StartsText(u"ecdsa", value))
        algorithm_ = aaEC;
      else
        throw EQsError(seUnknownAlgorithm, {value});
      file.Algorithm = value;
      versionSeen = true;
    } else if (SameText(key, u"Encryption")) {
      file.Encryption = value;
    } else if (SameText(key, u"Comment")) {
      file.Comment = value;
    } else if (SameText(key, u"Private-MAC")) {
      file.MAC = value;
    } else if (SameText(key, u"Public-Lines") || SameText(key, u"Private-Lines")) {
      const int count = StrToIntDef(value, -1);
      // lines.size() - 1 - i is the number of lines after this one: at index 6 of 10 lines, a
      // count of 3 passes and 4 is refused. Text that is no number becomes -1 and fails the first
      // test.
      if (count < 1 || static_cast<size_t>(count) > lines.size() - 1 - i) RaiseBrokenKey();
      String& text = SameText(key, u"Public-Lines") ? file.PublicText : file.PrivateText;
      // Advancing the outer index consumes the base64 lines, so the loop goes on with the header
      // after them.
      for (int k = 0; k < count; ++k) text += lines[++i];
    }
  }
  if (!versionSeen || file.PublicText.empty() || file.PrivateText.empty()) RaiseBrokenKey();
  const TBytes publicBlob = DecodeKeyBase64(file.PublicText);
  ReadSSHPublicBlob(publicBlob);
  // ReadSSHPublicBlob has replaced algorithm_ with the blob's own type, which must agree with the
  // one the header line named.
  if (!Ready() || algorithm_ != TQsAlgorithmSupport::PublicKeyAlgorithmFromSSHName(file.Algorithm)) RaiseBrokenKey();
  // The public blob alone made the key ready; the mark is withdrawn until the private part has
  // been verified, so an exception below leaves the key not ready.
  MarkReady(false);
  TBytes privateBlob = DecodeKeyBase64(file.PrivateText);
  TWipeGuard wipe(privateBlob);
  if (!SameText(file.Encryption, u"none")) {
    if (password.empty()) throw EQsError(String(u"Password not specified"));
    const TQsSymmetricAlgorithm algorithm = TQsAlgorithmSupport::SymmetricAlgorithmFromName(file.Encryption);
    DecryptInPlace(*PuTTYCipher(algorithm, password), privateBlob, TQsAlgorithmSupport::GetCipherBlockSize(algorithm));
  }
  // The MAC tells a wrong password (or a changed file) from a key.
  if (!SameText(BytesToHex(PuTTYMAC(file, publicBlob, privateBlob, password)), file.MAC)) RaiseBrokenKey();
  // Bytes left over after the numbers are not an error here, because an encrypted private part is
  // padded to whole cipher blocks.
  TQsBinaryReader reader(privateBlob);
  switch (algorithm_) {
    case aaDSA: dsa_.X = MPInt(reader); break;
    case aaRSA:
      // The modulus and public exponent came with the public blob; this part adds the private
      // numbers.
      for (auto* v : {&rsa_.D, &rsa_.P, &rsa_.Q, &rsa_.U}) *v = MPInt(reader);
      CompleteRSAKeyData();
      break;
    case aaEC:
      if (ec_.CurveName == curve25519) {
        // The seed as PuTTY writes it: a little-endian number without its
        // high zero bytes.
        TBytes seed = reader.ReadString();
        TWipeGuard wipeSeed(seed);
        if (seed.size() > 32) RaiseBrokenKey();
        // Zeros added at the end are the high bytes of a little-endian number, so a 31-byte seed
        // gets its missing byte back at index 31 with the value unchanged.
        seed.resize(32, 0);
        ec_.PrivateValue = T32BytesField(seed);
      } else {
        ec_.PrivateValue = MPInt(reader);
      }
      break;
  }
  CheckKeyPair();
  comment = file.Comment;
  MarkReady(true);
}

// ---------------------------------------------------------------------------
// SSH2 (ssh.com) private key

void TQsAsymmetricKey::ImportSSH2Private(const TBytes& bytes, std::u16string_view password) {
  TQsBinaryReader reader(bytes);
  // An unknown magic, type or cipher returns quietly with the key not marked ready, whereas a
  // recognised file with unusable contents throws.
  if (reader.ReadUInt32() != kSSH2Magic) return;
  reader.ReadUInt32();  // total length
  const String type = Text(reader.ReadString());
  if (type == kSSH2RSAType)
    algorithm_ = aaRSA;
  else if (type == kSSH2DSAType)
    algorithm_ = aaDSA;
  else
    return;
  const String cipherName = Text(reader.ReadString());
  TBytes keyData;
  if (cipherName == u"3des-cbc") {
    auto cipher = SSH2Cipher(password);
    keyData = reader.ReadString();
    DecryptInPlace(*cipher, keyData, 8);
  } else if (cipherName == u"none") {
    keyData = reader.ReadString();
  } else {
    return;
  }
  TWipeGuard wipe(keyData);
  TQsBitLengthReader data(keyData);
  // The stored length is not needed: the integers carry their own lengths, and padding after the
  // last one is simply left unread.
  data.ReadUInt32();  // payload length
  if (algorithm_ == aaDSA) {
    data.ReadUInt32();
    // G comes before Q here, unlike in the SSH public blob. Both lists must stay in step with
    // those in EncodeSSH2Private.
    for (auto* v : {&dsa_.P, &dsa_.G, &dsa_.Q, &dsa_.Y, &dsa_.X}) *v = BitLengthInt(data);
  } else {
    for (auto* v : {&rsa_.PubExp, &rsa_.D, &rsa_.PubMod, &rsa_.U, &rsa_.Q, &rsa_.P}) *v = BitLengthInt(data);
    CompleteRSAKeyData();
  }
  // No MAC is read for this format, so another password shows up as a read failure above or as a
  // mismatch here.
  CheckKeyPair();
  MarkReady(true);
}

// Builds the body inside out: the key numbers with a length in front, padding and encryption if
// there is a password, then the outer header. The lengths are written as zeros and patched once
// the sizes are known. The key must be private, as the loops dereference its private values.
TBytes TQsAsymmetricKey::EncodeSSH2Private(std::u16string_view password) const {
  RTL_ASSERT(IsPrivate(), u"TdsBridgeSSH");
  if (algorithm_ == aaEC) throw EQsError(seNotCompatibleFormatWithECKey);
  TQsBitLengthWriter data;
  data.WriteUInt32(0);
  if (algorithm_ == aaDSA) {
    data.WriteUInt32(0);
    for (auto* v : {&dsa_.P, &dsa_.G, &dsa_.Q, &dsa_.Y, &dsa_.X}) data.WriteBitLengthInteger((*v)->GetBytes());
  } else {
    for (auto* v : {&rsa_.PubExp, &rsa_.D, &rsa_.PubMod, &rsa_.U, &rsa_.Q, &rsa_.P})
      data.WriteBitLengthInteger((*v)->GetBytes());
  }
  TBytes keyData = data.ToBytes();
  TWipeGuard wipe(keyData);
  // Taken before padding, so the length counts neither its own 4 bytes nor the filler.
  const size_t payload = keyData.size() - 4;
  if (!password.empty() && keyData.size() % 8 != 0) {
    // 45 bytes leave 5 over, so three bytes of value 3 bring the total to 48. Whole blocks get no
    // padding.
    const uint8_t n = static_cast<uint8_t>(8 - keyData.size() % 8);
    keyData.insert(keyData.end(), n, n);
  }
  // Big-endian, highest byte first: 300 becomes 00 00 01 2C. It has to precede the encryption,
  // because the length lies inside the encrypted part.
  for (int k = 0; k < 4; ++k) keyData[k] = static_cast<uint8_t>(payload >> (24 - 8 * k));
  if (!password.empty()) SSH2Cipher(password)->EncodeBuffer(keyData.data(), keyData.data(), keyData.size());
  TQsBinaryWriter body;
  body.WriteUInt32(kSSH2Magic);
  body.WriteUInt32(0);
  body.WriteString(algorithm_ == aaRSA ? kSSH2RSAType : kSSH2DSAType);
  body.WriteString(password.empty() ? u"none" : u"3des-cbc");
  body.WriteByteString(keyData);
  TBytes result = body.ToBytes();
  // The total length sits right after the 4-byte magic and counts the whole body, magic included.
  for (int k = 0; k < 4; ++k) result[4 + k] = static_cast<uint8_t>(result.size() >> (24 - 8 * k));
  return result;
}

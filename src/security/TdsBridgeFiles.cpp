// Key files: the format of an input recognised and imported, the PEM and
// RFC 4716 envelopes read and written, traditional OpenSSL PEM encryption
// ("Proc-Type: 4,ENCRYPTED", "DEK-Info: ").
#include <algorithm>
#include <functional>

#include "base/KXBase64.h"
#include "base/KXHash.h"
#include "security/TdsAlgorithmSupport.h"
#include "security/TdsBridge.h"
#include "security/TdsPasswordCipher.h"
#include "security/TdsSSLConsts.h"
#include "security/TdsUtils.h"

namespace {

// Reads key files into an asymmetric key object and writes them back. Import drops anything ahead
// of the first BEGIN marker, picks a reader by the first line, and falls back to binary DER when
// no text form leaves the key Ready. Export first checks that format, password, comment and key
// kind fit together, then builds the body with its label, and only then writes the frame around
// it. Both directions share the label constants and the cipher table, so what is written under a
// name is found again under the same name.
constexpr int64_t kMaxImportBytes = 1048576;
constexpr int kLineWidth = 64;
// Applies to private SSH2 blocks alone; ExportTo wraps the other text bodies at kLineWidth.
constexpr int kSSH2PrivateLineWidth = 70;
constexpr std::u16string_view kProcType = u"Proc-Type: 4,ENCRYPTED";
// The trailing space belongs to the prefix: the cipher name starts right after these 10 characters
// and runs up to the comma.
constexpr std::u16string_view kDEKInfo = u"DEK-Info: ";

// The block labels of key files.
constexpr std::u16string_view kRSAPrivate = u"RSA PRIVATE KEY";
constexpr std::u16string_view kDSAPrivate = u"DSA PRIVATE KEY";
constexpr std::u16string_view kECPrivate = u"EC PRIVATE KEY";
constexpr std::u16string_view kRSAPublic = u"RSA PUBLIC KEY";
constexpr std::u16string_view kDSAPublic = u"DSA PUBLIC KEY";
constexpr std::u16string_view kPublic = u"PUBLIC KEY";
constexpr std::u16string_view kPKCS8 = u"PRIVATE KEY";
constexpr std::u16string_view kPKCS8Encrypted = u"ENCRYPTED PRIVATE KEY";
constexpr std::u16string_view kECParameters = u"EC PARAMETERS";
constexpr std::u16string_view kOpenSSHPrivate = u"OPENSSH PRIVATE KEY";
constexpr std::u16string_view kSSH2Public = u"SSH2 PUBLIC KEY";
constexpr std::u16string_view kSSH2Private = u"SSH2 ENCRYPTED PRIVATE KEY";

// PEM framing (RFC 7468) or RFC 4716 framing.
String Marker(std::u16string_view word, std::u16string_view label, bool rfc4716) {
  // With the label "PUBLIC KEY" and the word END this gives "-----END PUBLIC KEY-----"; the RFC
  // 4716 form has four dashes and a space on both sides, as in "---- END SSH2 PUBLIC KEY ----".
  return rfc4716 ? u"---- " + String(word) + u" " + String(label) + u" ----"
                 : u"-----" + String(word) + u" " + String(label) + u"-----";
}
String BeginLine(std::u16string_view label, bool rfc4716 = false) { return Marker(u"BEGIN", label, rfc4716); }
String EndLine(std::u16string_view label, bool rfc4716 = false) { return Marker(u"END", label, rfc4716); }

// The DEK-Info names of the traditional PEM ciphers.
constexpr struct {
  // Each row serves both lookups below, so a cipher added here can be read and written at once.
  TQsSymmetricAlgorithm Cipher;
  std::u16string_view Name;
} kPEMCiphers[] = {
    {sa3DES_CBC, u"DES-EDE3-CBC"},   {saAES128_CBC, u"AES-128-CBC"}, {saAES192_CBC, u"AES-192-CBC"},
    {saAES256_CBC, u"AES-256-CBC"}, {saAES128_CTR, u"AES-128-CTR"}, {saAES192_CTR, u"AES-192-CTR"},
    {saAES256_CTR, u"AES-256-CTR"},
};

// The comparison is exact, case included. An empty name, which is what a missing DEK-Info line
// leaves behind, matches no row and ends in seCipherNotSupported.
TQsSymmetricAlgorithm PEMCipherFromName(std::u16string_view name) {
  for (const auto& row : kPEMCiphers)
    if (row.Name == name) return row.Cipher;
  throw EQsError(seCipherNotSupported);
}

std::u16string_view PEMCipherName(TQsSymmetricAlgorithm cipher) {
  for (const auto& row : kPEMCiphers)
    if (row.Cipher == cipher) return row.Name;
  throw EQsError(seCipherNotSupported);
}

// Relies on the order of the enumeration: a CBC cipher declared after saCast128_CBC would be taken
// for a stream mode, and its body length would go unchecked on import.
bool IsCBC(TQsSymmetricAlgorithm cipher) { return cipher <= saCast128_CBC; }

// Hex digits in pairs only; anything else is a damaged header.
TBytes StrictHex(std::u16string_view text) {
  // Odd length or a foreign character is refused before HexToBytes sees the text. Empty text
  // passes here and is caught later by the IV length check.
  const auto isHex = [](char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); };
  if (text.size() % 2 != 0 || !std::all_of(text.begin(), text.end(), isHex)) throw EQsError(seBrokenKey);
  return HexToBytes(text);
}

// The derived key of traditional PEM encryption and its cipher.
std::unique_ptr<TSymmetricAlgorithm> PEMCipher(TQsSymmetricAlgorithm cipher, std::u16string_view password,
                                               const TBytes& iv) {
  // The IV goes into the key derivation as well as into the cipher, so the same password yields
  // another key for every new IV.
  TBytes key = TQsPasswordCipher::BytesToKey(haMD5, password, iv,
                                             TQsAlgorithmSupport::GetCipherKeySize(cipher), 1, false);
  std::unique_ptr<TSymmetricAlgorithm> result;
  try {
    result = TQsAlgorithmSupport::CreateCipher(cipher, key, iv);
  } catch (...) {
    // CreateCipher may throw, and the derived key must not stay in memory on that way out either.
    WipeBytes(key);
    throw;
  }
  WipeBytes(key);
  return result;
}

// Lines split at CR, LF or CR LF.
TQsKeyLines SplitLines(std::u16string_view text) {
  TQsKeyLines lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'\r' && text[i] != u'\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    // Skips the LF of a CR LF pair; without this each such line end would add an empty line.
    // "a\r\nb" gives two lines, "a\n\nb" gives three with an empty one in the middle.
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    start = i + 1;
  }
  // Text after the last line end is still a line, while a final line end adds no empty one.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

void WriteText(TStream& stream, std::u16string_view text) {
  const std::string bytes = StringToUtf8(text);
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// Goes by the dynamic type of the curve object; with no curve set the cast yields null and the
// answer is false.
bool Is25519(const TQsECKeyData& ec) { return dynamic_cast<const TQs25519Curve*>(ec.Curve.get()) != nullptr; }

}  // namespace

// ---------------------------------------------------------------------------
// Line helpers

void WriteStreamLine(TStream& stream, std::u16string_view text) { WriteText(stream, String(text) + u"\n"); }

// Writes the bytes in lines of at most width bytes. With continuation, each line that is not the
// last gives up its final place to a backslash, the form ReadPEMBlock joins again. The width must
// exceed 1, since a continued line of width 1 would carry no data and the loop would not advance.
void WriteWrappedLines(TStream& stream, const TBytes& bytes, int width, bool continuation) {
  RTL_ASSERT(width > 1, u"TdsBridgeFiles");
  const size_t w = static_cast<size_t>(width);
  for (size_t i = 0; i < bytes.size(); i += w) {
    size_t count = std::min(w, bytes.size() - i);
    bool cut = false;
    // A rest of exactly w bytes still fits on one line and is not cut. With width 64 and 100
    // bytes, the first line holds 63 bytes and the backslash, the second the remaining 37.
    if (bytes.size() - i > w && continuation) {
      count = w - 1;
      cut = true;
    }
    stream.WriteBuffer(bytes.data() + i, static_cast<int64_t>(count));
    if (cut) {
      stream.WriteBuffer("\\", 1);
      // Only w - 1 bytes were taken, so the step of w in the loop is corrected by one. At i = 0
      // the unsigned value wraps, and adding w brings it back to w - 1.
      --i;
    }
    stream.WriteBuffer("\n", 1);
  }
}

// Turns the conversion error into seBrokenKey, so damaged base64 reaches callers as the same error
// as other damage to a key file.
TBytes DecodeKeyBase64(std::u16string_view text) {
  try {
    return TBase64::Decode(text);
  } catch (const EConvertError&) {
    throw EQsError(seBrokenKey);
  }
}

// ---------------------------------------------------------------------------
// Blocks

TBytes TQsAsymmetricKey::ReadPEMBlock(const TQsKeyLines& lines, std::u16string_view endMarker, String& comment) {
  comment.clear();
  String body;
  for (size_t i = 1; i < lines.size(); ++i) {
    String line = Trim(lines[i]);
    if (StartsText(endMarker, line)) return DecodeKeyBase64(body);
    // A colon is not in the base64 alphabet, so a line that has one is a header and stays out of
    // the body. Blank lines add nothing once trimmed.
    if (line.find(u':') == String::npos) {
      body += line;
      continue;
    }
    // Joins a header spread over several lines: "Comment: ab\" followed by "cd" becomes "Comment:
    // abcd". The bound on i stops at a backslash on the very last line.
    while (!line.empty() && line.back() == u'\\' && i + 1 < lines.size()) {
      line.pop_back();
      line += lines[++i];
    }
    // Of all headers only the comment is kept; if there are several, the last one wins.
    if (line.size() >= 8 && SameText(std::u16string_view(line).substr(0, 8), u"Comment:"))
      comment = Trim(std::u16string_view(line).substr(8));
  }
  throw EQsError(seBrokenKey);
}

TBytes TQsAsymmetricKey::ReadTraditionalPEMBlock(const TQsKeyLines& lines, std::u16string_view password,
                                                 std::u16string_view endMarker, String& comment) {
  // An encrypted block needs at least four lines: BEGIN, Proc-Type, DEK-Info and something after
  // them. Anything else is read as a plain block, and the password is not used.
  if (lines.size() < 4 || !std::u16string_view(lines[1]).starts_with(kProcType))
    return ReadPEMBlock(lines, endMarker, comment);
  std::u16string_view name;
  TBytes iv;
  // A view into lines[2]; name points into it too, so both are valid only as long as the caller's
  // lines.
  const std::u16string_view info = lines[2];
  if (info.starts_with(kDEKInfo)) {
    const size_t comma = info.find(u',');
    if (comma == std::u16string_view::npos) throw EQsError(seBrokenKey);
    name = info.substr(kDEKInfo.size(), comma - kDEKInfo.size());
    iv = StrictHex(Trim(info.substr(comma + 1)));
  }
  const TQsSymmetricAlgorithm cipher = PEMCipherFromName(name);
  const int blockSize = TQsAlgorithmSupport::GetCipherBlockSize(cipher);
  // The IV is one block; a shorter one would leave the cipher's IV zero.
  if (iv.size() != static_cast<size_t>(blockSize)) throw EQsError(seBrokenKey);
  auto decryptor = PEMCipher(cipher, password, iv);
  TBytes body = ReadPEMBlock(lines, endMarker, comment);
  // CBC works on whole blocks, so a body of another length is damaged and is refused before
  // deciphering. Counter mode takes any length.
  if (IsCBC(cipher) && body.size() % static_cast<size_t>(blockSize) != 0) throw EQsError(seBrokenKey);
  // Deciphers in place and leaves the size alone: padding added by the writer is still at the end
  // of the returned body.
  decryptor->DecodeBuffer(body.data(), body.data(), body.size());
  return body;
}

void TQsAsymmetricKey::WriteTraditionalPEMEncryption(TStream& stream, std::u16string_view password,
                                                     TQsSymmetricAlgorithm cipher, TBytes& body) {
  // Looked up before the first write, so an unsupported cipher throws with no header line written.
  const std::u16string_view name = PEMCipherName(cipher);
  WriteStreamLine(stream, kProcType);
  WriteText(stream, String(kDEKInfo) + String(name) + u",");
  const size_t blockSize = static_cast<size_t>(TQsAlgorithmSupport::GetCipherBlockSize(cipher));
  // The padding is 1 to blockSize bytes, each holding the padding length: with 16-byte blocks a
  // 20-byte body gets 12 bytes of value 12, and a 32-byte body a full block of 16. It is added for
  // the counter modes as well.
  const uint8_t n = static_cast<uint8_t>(blockSize - body.size() % blockSize);
  body.insert(body.end(), n, n);
  TBytes iv(blockSize);
  RandomSource(nullptr).RandomBytes(iv);
  WriteStreamLine(stream, BytesToHex(iv));
  // The empty line separates the headers from the base64 that ExportTo writes next.
  WriteStreamLine(stream, u"");
  // Replaces the caller's plain body with the ciphered one, so the base64 step after this call
  // must use the same buffer.
  PEMCipher(cipher, password, iv)->EncodeBuffer(body.data(), body.data(), body.size());
}

// ---------------------------------------------------------------------------
// Import

void TQsAsymmetricKey::ImportFrom(TStream& stream, std::u16string_view password, String& comment) {
  comment.clear();
  {
    // The lock covers parsing and the cleanup after a failure; it is released before SaveChanges.
    TQsItemLock guard(*this);
    try {
      // Ready is used below to tell whether a reader succeeded, so the state of an earlier key
      // must not show through.
      SetReady(false);
      const int64_t position = stream.Position(), size = stream.Size();
      if (position >= size)
        throw EQsError(u"%s: Stream.Position = Stream.Size", {String(QsErrorMessages[seBrokenKey])}, seBrokenKey);
      // Caps the read: with 3 MiB left in the stream only the first 1048576 bytes are taken and
      // the rest stays unread.
      TBytes bytes(static_cast<size_t>(std::min(size - position, kMaxImportBytes)));
      stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
      String text = Utf8ToString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      // Lets a file start with free text before its block. PuTTY files and OpenSSH public lines
      // have no such marker and keep their text from the first character.
      size_t begin = text.find(u"-----BEGIN ");
      if (begin == String::npos) begin = text.find(u"---- BEGIN ");
      if (begin != String::npos && begin > 0) text.erase(0, begin);
      const TQsKeyLines lines = SplitLines(text);
      ImportTextKey(lines, password, comment);
      // Works on the original bytes, because DER does not survive the conversion to text. It runs
      // when no text form matched the first line, or when one matched without making the key
      // Ready.
      if (!Ready()) ImportBinaryKey(bytes);
      WipeBytes(bytes);
      if (!Ready()) RaiseBrokenKey();
    } catch (...) {
      // A failed import leaves an empty key that is not ready, not the one held before.
      ClearData();
      MarkReady(false);
      throw;
    }
  }
  // Reached only after a successful import, since the handler above rethrows.
  SaveChanges();
}

// Chooses the reader by the first line alone. If nothing matches it returns without an error and
// the key stays not ready, which sends ImportFrom on to ImportBinaryKey.
void TQsAsymmetricKey::ImportTextKey(const TQsKeyLines& lines, std::u16string_view password, String& comment) {
  const String first = lines.empty() ? String() : lines[0];
  if (StartsText(u"PuTTY-User-Key-File-", first)) return ImportPuTTY(lines, password, comment);
  // These are prefixes: "ecdsa" also covers longer names such as "ecdsa-sha2-nistp256".
  for (std::u16string_view type : {u"ssh-rsa", u"ssh-dss", u"ecdsa", u"ssh-ed25519", u"curve25519-sha256"})
    if (StartsText(type, first)) return ReadSSHPublicBlob(ParseOpenSSHPublicLine(first, comment));

  const auto traditional = [&](std::u16string_view label) {
    return ReadTraditionalPEMBlock(lines, password, EndLine(label), comment);
  };
  const auto plain = [&](std::u16string_view label, bool rfc4716 = false) {
    return ReadPEMBlock(lines, EndLine(label, rfc4716), comment);
  };
  // Built anew on each call because the functions capture the arguments by reference. Row order
  // does not matter, as a BEGIN line must equal its label's marker in full.
  const struct {
    std::u16string_view Label;
    bool RFC4716;
    std::function<void()> Import;
  } kBlocks[] = {
      {kRSAPrivate, false, [&] { ImportAlgorithmDER(traditional(kRSAPrivate), aaRSA, false); }},
      {kRSAPublic, false, [&] { ImportAlgorithmDER(plain(kRSAPublic), aaRSA, true); }},
      {kDSAPrivate, false, [&] { ImportAlgorithmDER(traditional(kDSAPrivate), aaDSA, false); }},
      {kDSAPublic, false, [&] { ImportAlgorithmDER(plain(kDSAPublic), aaDSA, true); }},
      {kECPrivate, false, [&] { ImportAlgorithmDER(traditional(kECPrivate), aaEC, false); }},
      {kOpenSSHPrivate, false, [&] { ImportOpenSSHPrivate(traditional(kOpenSSHPrivate), password); }},
      {kECParameters, false,
       [&] {
         const TBytes parameters = plain(kECParameters);
         const String end = EndLine(kECParameters);
         // The private key must start on the line straight after the end of the parameters; even a
         // blank line between them raises seBrokenKey.
         auto after = std::find_if(lines.begin(), lines.end(), [&](const String& l) { return SameText(l, end); });
         if (after == lines.end() || ++after == lines.end() || *after != BeginLine(kECPrivate))
           throw EQsError(seBrokenKey);
         // The copy begins at the second BEGIN line, because the block readers count their header
         // lines from index 0.
         const TQsKeyLines rest(after, lines.end());
         ImportECPrivateKey(ReadTraditionalPEMBlock(rest, password, EndLine(kECPrivate), comment), parameters);
       }},
      {kPublic, false,
       [&] {
         const TBytes body = plain(kPublic);
         // The wrapped form, which names its algorithm, goes first; after it the body is tried as
         // a bare public key of each algorithm until one leaves the key Ready. ClearData keeps
         // remains of one attempt out of the next.
         ImportWrappedDER(body, true);
         for (TQsAsymmetricAlgorithm algorithm : {aaRSA, aaDSA, aaEC}) {
           if (Ready()) break;
           ClearData();
           ImportAlgorithmDER(body, algorithm, true);
         }
       }},
      {kPKCS8, false, [&] { ImportPKCS8(plain(kPKCS8)); }},
      {kPKCS8Encrypted, false, [&] { ImportEncryptedPKCS8(plain(kPKCS8Encrypted), password); }},
      {kSSH2Private, true, [&] { ImportSSH2Private(plain(kSSH2Private, true), password); }},
      {kSSH2Public, true, [&] { ReadSSHPublicBlob(plain(kSSH2Public, true)); }},
  };
  for (const auto& block : kBlocks)
    if (first == BeginLine(block.Label, block.RFC4716)) return block.Import();
}

void TQsAsymmetricKey::ImportBinaryKey(const TBytes& bytes) {
  TQsAsymmetricAlgorithm algorithm = aaRSA;
  bool isPublic = false;
  // Errors of the attempts mean only that the bytes are not that structure.
  const auto attempt = [this](const std::function<void()>& import) {
    try {
      ClearData();
      import();
    } catch (const Exception&) {
      MarkReady(false);
    }
  };
  // The detected structure is tried first and PKCS#8 second. If both fail the key is just not
  // ready, and ImportFrom raises the error.
  if (DetectDER(bytes, algorithm, isPublic)) attempt([&] { ImportAlgorithmDER(bytes, algorithm, isPublic); });
  if (!Ready()) attempt([&] { ImportPKCS8(bytes); });
}

void TQsAsymmetricKey::ImportFrom(TStream& stream, std::u16string_view password) {
  String comment;
  ImportFrom(stream, password, comment);
}

void TQsAsymmetricKey::ImportFrom(const String& fileName, std::u16string_view password, String& comment) {
  TFileStream stream(fileName, fmOpenRead);
  ImportFrom(stream, password, comment);
}

void TQsAsymmetricKey::ImportFrom(const String& fileName, std::u16string_view password) {
  String comment;
  ImportFrom(fileName, password, comment);
}

// ---------------------------------------------------------------------------
// Export

TBytes TQsAsymmetricKey::ExportBody(bool publicOnly, std::u16string_view password, TQsSymmetricAlgorithm cipher,
                                    TQsKeyExportFormat format, String& label, bool& traditional) const {
  // Becomes true only for a body that is still plain and needs WriteTraditionalPEMEncryption. The
  // PKCS#8 and SSH2 encoders get the password themselves.
  traditional = false;
  switch (format) {
    case kefOpenSSH:
    case kefTraditionalPEM:
      if (publicOnly) {
        // An EC public key has no label of its own here and goes out as "PUBLIC KEY".
        label = algorithm_ == aaDSA ? kDSAPublic : algorithm_ == aaRSA ? kRSAPublic : kPublic;
        return EncodeAlgorithmDER(true);
      }
      if (algorithm_ == aaEC && Is25519(ec_)) {
        // The bare 25519 OCTET STRING would not say whether the key is X25519
        // or Ed25519: PKCS#8 names the kind.
        label = password.empty() ? kPKCS8 : kPKCS8Encrypted;
        return password.empty() ? EncodePKCS8() : EncodeEncryptedPKCS8(password, cipher);
      }
      label = algorithm_ == aaDSA ? kDSAPrivate : algorithm_ == aaRSA ? kRSAPrivate : kECPrivate;
      traditional = !password.empty();
      if (traditional) PEMCipherName(cipher);  // seCipherNotSupported before a byte is written
      return EncodeAlgorithmDER(false);
    case kefPKCS8DER:
    case kefPKCS8PEM:
      label = kPKCS8;
      return EncodePKCS8();
    case kefPKCS8EncryptedPEM:
      label = kPKCS8Encrypted;
      return EncodeEncryptedPKCS8(password, cipher);
    case kefSSH2:
      if (publicOnly) {
        label = kSSH2Public;
        return const_cast<TQsAsymmetricKey*>(this)->EncodeSSH2Public();
      }
      if (algorithm_ == aaEC) throw EQsError(seNotCompatibleFormatWithECKey);
      // EncodeSSH2Private is given no cipher, so any choice other than 3DES is refused instead of
      // being silently ignored. Without a password the cipher does not matter.
      if (!password.empty() && cipher != sa3DES_CBC) throw EQsError(seCipherNotSupported);
      label = kSSH2Private;
      return EncodeSSH2Private(password);
  }
  throw EQsError(seInvalidInputArg);
}

void TQsAsymmetricKey::ExportTo(TStream& stream, bool publicOnly, std::u16string_view password,
                                TQsSymmetricAlgorithm cipher, TQsKeyExportFormat format, std::u16string_view comment) {
  // All checks of arguments and key state come before the first write, so a refused combination
  // leaves the stream untouched.
  if (!Ready()) throw EQsError(seKeyNotReady);
  if (publicOnly) {
    if (format != kefOpenSSH && format != kefSSH2 && format != kefTraditionalPEM)
      throw EQsError(seNotCompatibleFormatWithPublicKeyOnly);
    if (!password.empty()) throw EQsError(seNotCompatibleFormatWithPassphrase);
  } else if (!IsPrivate()) {
    throw EQsError(seKeyNotPrivate);
  }
  // These two formats are written unencrypted; accepting a password would make the caller believe
  // the key is protected.
  if (!password.empty() && (format == kefPKCS8DER || format == kefPKCS8PEM))
    throw EQsError(seNotCompatibleFormatWithPassphrase);
  // Comments go only where the format has a place for them: the SSH2 header and the
  // OpenSSH public line. PEM key blocks (RFC 7468) carry no headers that openssl reads.
  if (!comment.empty() && format != kefSSH2 && !(publicOnly && format == kefOpenSSH))
    throw EQsError(seNotCompatibleFormatWithComment);

  // This form is a single line with no BEGIN and END frame, so it skips everything below.
  if (publicOnly && format == kefOpenSSH) return WriteOpenSSHPublicLine(stream, WriteSSHPublicBlob(), comment);
  String label;
  bool traditional = false;
  TBytes body = ExportBody(publicOnly, password, cipher, format, label, traditional);
  RTL_ASSERT(!body.empty(), u"TdsBridgeFiles");
  try {
    if (format == kefPKCS8DER) {
      stream.WriteBuffer(body.data(), static_cast<int64_t>(body.size()));
    } else {
      const bool rfc4716 = format == kefSSH2;
      WriteStreamLine(stream, BeginLine(label, rfc4716));
      // Must come after the BEGIN line and before the base64, as it writes the header lines and
      // ciphers body in place.
      if (traditional) WriteTraditionalPEMEncryption(stream, password, cipher, body);
      const int width = format == kefSSH2 && !publicOnly ? kSSH2PrivateLineWidth : kLineWidth;
      if (!comment.empty()) {
        const std::string header = StringToUtf8(u"Comment: " + String(comment));
        // Only SSH2 reaches this with a comment. Long comments are cut with a backslash, while the
        // base64 below is wrapped without one.
        WriteWrappedLines(stream, TBytes(header.begin(), header.end()), width, true);
      }
      WriteWrappedLines(stream, TBase64::Encode(body), width, false);
      WriteStreamLine(stream, EndLine(label, rfc4716));
    }
  } catch (...) {
    WipeBytes(body);
    throw;
  }
  WipeBytes(body);
}

void TQsAsymmetricKey::ExportTo(const String& fileName, bool publicOnly, std::u16string_view password,
                                TQsSymmetricAlgorithm cipher, TQsKeyExportFormat format, std::u16string_view comment) {
  // Made in memory first: a refused export leaves an existing file alone.
  TBytesStream buffer;
  ExportTo(buffer, publicOnly, password, cipher, format, comment);
  try {
    TFileStream stream(fileName, fmCreate);
    stream.WriteBuffer(buffer.Memory(), buffer.Size());
  } catch (...) {
    // The buffer holds the finished key text, so it is zeroed whether or not the file could be
    // written.
    std::fill_n(buffer.Memory(), buffer.Size(), 0);
    throw;
  }
  std::fill_n(buffer.Memory(), buffer.Size(), 0);
}

// PKCS#12 files and their import into a key store.
#include "security/TdsBridgePfx.h"

#include <sstream>

#include "base/KXBase64.h"
#include "base/KXHash.h"
#include "security/TdsASN1.h"
#include "security/TdsAlgorithmSupport.h"
#include "security/TdsPasswordCipher.h"

namespace {

// Reads a PKCS#12 container into lists of bags and moves their items into a key store.
// LoadFromStream parses the outer structure, compares the MAC, then hands each content, decrypted
// first where needed, to ParseSafeContents. That walks the bags through ParseBag, which sorts them
// into the reader's lists and calls back for nested contents. LinkKeys runs once everything is
// collected, since a key and its certificate can sit in different contents. The ImportPKCS12
// overloads all end in the one taking a reader, which empties the bags of the items it hands over.
constexpr std::u16string_view kOidData = u"1.2.840.113549.1.7.1";
constexpr std::u16string_view kOidEncryptedData = u"1.2.840.113549.1.7.6";
constexpr std::u16string_view kOidKeyBag = u"1.2.840.113549.1.12.10.1.1";
constexpr std::u16string_view kOidShroudedKeyBag = u"1.2.840.113549.1.12.10.1.2";
constexpr std::u16string_view kOidCertBag = u"1.2.840.113549.1.12.10.1.3";
constexpr std::u16string_view kOidCRLBag = u"1.2.840.113549.1.12.10.1.4";
constexpr std::u16string_view kOidSecretBag = u"1.2.840.113549.1.12.10.1.5";
constexpr std::u16string_view kOidSafeContentsBag = u"1.2.840.113549.1.12.10.1.6";
constexpr std::u16string_view kOidFriendlyName = u"1.2.840.113549.1.9.20";
constexpr std::u16string_view kOidLocalKeyId = u"1.2.840.113549.1.9.21";
constexpr std::u16string_view kOidX509Certificate = u"1.2.840.113549.1.9.22.1";
constexpr std::u16string_view kOidSDSICertificate = u"1.2.840.113549.1.9.22.2";
constexpr std::u16string_view kOidX509CRL = u"1.2.840.113549.1.9.23.1";
// Safe contents bags inside safe contents bags: real files nest a level or
// two; a deeper file is refused before it can exhaust the stack.
constexpr int kMaxSafeContentsNesting = 8;

// Turns a structural fault into seWrongPKCS12Context. A MAC mismatch or an iteration count out of
// range raises sePKCS12DataBroken instead, so callers can tell the two apart.
void Require(bool condition) {
  if (!condition) throw EQsError(seWrongPKCS12Context);
}

// The selected alternative of a bare-or-wrapped CHOICE, and its array.
TQsASN1Node* Array(TQsASN1Compiler& asn, std::u16string_view name) {
  // When the selected alternative already carries the name it is the array itself; otherwise the
  // array is looked up inside the wrapper.
  TQsASN1Node* actual = asn.Root()->GetActual();
  return actual->Name() == name ? actual : actual->FindNode(name);
}

// The element inside an explicit [0] ANY.
TBytes Explicit(TQsASN1Node* node) {
  const TBytes encoded = node->GetActual()->GetEncodedBytes();
  const auto header = static_cast<size_t>(node->GetActual()->HeaderLength());
  // Bytes that don't start with the [0] tag 0xA0 are returned whole, so callers can pass a node
  // whether or not the engine kept the wrapper.
  if (encoded.empty() || encoded[0] != 0xA0 || header > encoded.size()) return encoded;
  return TBytes(encoded.begin() + static_cast<ptrdiff_t>(header), encoded.end());
}

// The tag and content octets of one DER element at the start of bytes.
uint8_t ReadElement(const TBytes& bytes, TBytes& content) {
  Require(bytes.size() >= 2);
  size_t length = bytes[1], offset = 2;
  // A set top bit means the long form: the low seven bits count the length octets that follow. For
  // 30 82 01 00 the count is 2, the length 256 and the content starts at offset 4. The indefinite
  // form 0x80 has count 0 and is refused, as are more than four octets.
  if (length & 0x80) {
    const size_t count = length & 0x7F;
    Require(count >= 1 && count <= 4 && bytes.size() >= 2 + count);
    length = 0;
    for (size_t i = 0; i < count; ++i) length = length << 8 | bytes[2 + i];
    offset += count;
  }
  // Compared by subtraction, so a huge declared length can't overflow the sum; offset is already
  // known to lie within bytes.
  Require(length <= bytes.size() - offset);
  content.assign(bytes.begin() + static_cast<ptrdiff_t>(offset),
                 bytes.begin() + static_cast<ptrdiff_t>(offset + length));
  return bytes[0];
}

// The tag and content of an attribute value (the engine may hand back the
// SET that holds it: then its first element).
uint8_t Content(TQsASN1Node* node, TBytes& content) {
  uint8_t tag = ReadElement(node->GetEncodedBytes(), content);
  // The copy is needed because ReadElement writes its output while its input must stay intact;
  // passing content for both would have it assign from itself.
  if (tag == 0x31) tag = ReadElement(TBytes(content), content);
  return tag;
}

// A friendlyName: BMPString as RFC 7292 has it; UTF-8 text is read too.
String AttributeText(TQsASN1Node* node) {
  TBytes content;
  const uint8_t tag = Content(node, content);
  // 0x0C is the UTF8String tag. Other than this, only 0x1E, BMPString, with an even number of
  // bytes passes the check below.
  if (tag == 0x0C) return Utf8ToString(std::string(content.begin(), content.end()));
  Require(tag == 0x1E && content.size() % 2 == 0);
  String text;
  // Two bytes make one UTF-16 unit, high byte first: 00 41 becomes 'A'.
  for (size_t i = 0; i < content.size(); i += 2) text += static_cast<char16_t>(content[i] << 8 | content[i + 1]);
  return text;
}

// Absent algorithm parameters become an empty array.
TBytes Encoded(TQsASN1Node* node) { return node->IsEmpty() ? TBytes() : node->GetEncodedBytes(); }

// The type OID and the value node of a certificate, CRL or secret bag value.
TQsASN1Node* BagValue(TQsASN1Compiler& asn, const TBytes& bytes, String& type) {
  // The node returned here belongs to asn, so the caller supplies the compiler and keeps it alive
  // while it uses the value.
  Require(asn.Parse(atBag, bytes));
  type = asn.FindNode(u"TypeID")->AsOID();
  return asn.FindNode(u"Value")->GetActual();
}

// Compares the certificate's key with a candidate; LinkKeys relies on a false result, not an
// exception, to go on to the next key.
bool SamePublicKey(TQsCertificate& certificate, TQsAsymmetricKey& key) {
  try {
    return certificate.Key()->Equals(&key);
  } catch (const EQsError&) {
    return false;  // a key kind the certificate cannot build links nothing
  }
}

}  // namespace

void TQsPfxReader::Clear() {
  for (TQsPfxBagList* list : {&Keys, &Certificates, &CRLs, &Secrets})
    while (!list->empty()) list->pop_back();
}

void TQsPfxReader::LoadFromFile(const String& fileName, const String& password) {
  const TBytes bytes = TQsSignedItem::ReadWholeFile(fileName);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  LoadFromStream(in, password);
}

// Replaces whatever the reader held. The MAC is compared before any content is decrypted or any
// bag parsed, so a wrong password shows up there when the file carries a MAC.
void TQsPfxReader::LoadFromStream(std::istream& stream, const String& password) {
  Clear();
  // Peeking at the end sets the stream's eof state, which has to be cleared before the rewind and
  // the read can work.
  if (stream.peek() == std::char_traits<char>::eof()) {
    stream.clear();
    stream.seekg(0);
  }
  TQsASN1Compiler pfx;
  Require(pfx.Parse(atPFX, TQsSignedItem::ReadRest(stream)));
  // Only version 3 with plain data as the outer content type is accepted; a container whose outer
  // content is signed is refused.
  Require(pfx.FindNode(u"Version")->AsInt64() == 3 && pfx.FindNode(u"ContentType")->AsOID() == kOidData);
  TQsASN1Compiler safe;
  Require(safe.Parse(atAuthenticatedSafe, Explicit(pfx.FindNode(u"Content"))));
  TQsASN1Node* safes = Array(safe, u"AuthSafes");
  if (TQsASN1Node* mac = pfx.FindNode(u"MacData"); !mac->IsEmpty()) {
    const TQsHashAlgorithm hash =
        TQsAlgorithmSupport::HashAlgorithmFromOID(mac->FindNode(u"DigestAlgorithm")->FindNode(u"Algorithm")->AsOID());
    TQsASN1Node* iters = mac->FindNode(u"Iters");
    // The iteration count is optional in the format and defaults to 1.
    const int64_t count = iters->IsEmpty() ? 1 : iters->AsInt64();
    // The upper bound keeps a file from demanding an endless key derivation, and makes the cast to
    // int below lossless.
    if (count < 1 || count > 10000000) throw EQsError(sePKCS12DataBroken);
    // The MAC key is as long as the hash output, and kpMAC derives it separately from the
    // encryption keys.
    TBytes key = TQsPasswordCipher::PKCS12KDF(hash, password, mac->FindNode(u"MacSalt")->AsBytes(), kpMAC,
                                              static_cast<int>(count), TQsAlgorithmSupport::GetHashSize(hash));
    THMAC hmac(TQsAlgorithmSupport::CreateHash(hash), key);
    // The derived key is wiped as soon as the HMAC object has been built from it.
    WipeBytes(key);
    // The MAC covers the full encoding of the authenticated safe, header included, not the decoded
    // items.
    if (hmac.ComputeHash(safes->GetEncodedBytes()) != mac->FindNode(u"Digest")->AsBytes())
      throw EQsError(sePKCS12DataBroken);
  }
  for (int i = 0; i < safes->GetItemCount(); ++i) {
    TQsASN1Node* info = safes->GetItem(i);
    const String type = info->FindNode(u"ContentType")->AsOID();
    const TBytes content = Explicit(info->FindNode(u"Content"));
    if (type == kOidData) {
      ParseSafeContents(content, password);
      continue;
    }
    Require(type == kOidEncryptedData);
    TQsASN1Compiler encrypted;
    Require(encrypted.Parse(atEncryptedData, content));
    TQsASN1Node* algorithm = encrypted.FindNode(u"ContentEncryptionAlgorithm");
    std::unique_ptr<TSymmetricAlgorithm> cipher = TQsPasswordCipher::DecryptPKCS8(
        algorithm->FindNode(u"Algorithm")->AsOID(), Encoded(algorithm->FindNode(u"Parameters")), password);
    Require(cipher != nullptr);
    TBytes data = encrypted.FindNode(u"EncryptedContent")->AsBytes();
    // A block cipher can only take whole blocks: with 8-byte blocks, 20 bytes are refused. A block
    // size of 1 or less skips the check.
    Require(cipher->BlockSize() <= 1 || data.size() % cipher->BlockSize() == 0);
    // Decrypts in place, so data holds plain key material from here on and must be wiped on both
    // ways out.
    cipher->Decryptor().TransformBlock(data, 0, data.size());
    try {
      ParseSafeContents(data, password);
    } catch (...) {
      // Parsing can throw at any bag; the plain bytes are wiped before the exception travels on.
      WipeBytes(data);
      throw;
    }
    WipeBytes(data);
  }
  LinkKeys();
}

void TQsPfxReader::ParseSafeContents(const TBytes& bytes, const String& password) {
  ParseSafeContents(bytes, password, 0);
}

// The public overload starts at nesting 0 and ParseBag adds one per enclosing bag, so depths 0 to
// 8 are read and depth 9 is refused.
void TQsPfxReader::ParseSafeContents(const TBytes& bytes, const String& password, int nesting) {
  Require(nesting <= kMaxSafeContentsNesting);
  TQsASN1Compiler asn;
  Require(asn.Parse(atSafeContents, bytes));
  TQsASN1Node* bags = Array(asn, u"SafeBags");
  for (int i = 0; i < bags->GetItemCount(); ++i) ParseBag(bags->GetItem(i), password, nesting);
}

// Builds one bag and files it by type. The bag joins a list only after its item has been read, so
// LinkKeys can rely on an Item in every key and certificate bag. Unknown bag types are skipped
// without an error.
void TQsPfxReader::ParseBag(TQsASN1Node* node, const String& password, int nesting) {
  auto bag = std::make_unique<TQsPfxBag>();
  TQsASN1Node* attributes = node->FindNode(u"BagAttributes");
  for (int i = 0; !attributes->IsEmpty() && i < attributes->GetItemCount(); ++i) {
    TQsASN1Node* attribute = attributes->GetItem(i);
    TQsASN1Node* values = attribute->FindNode(u"AttrValues");
    // An attribute with an empty value set is ignored; otherwise only its first value counts.
    if (values->GetItemCount() < 1) continue;
    const String id = attribute->FindNode(u"AttrId")->AsOID();
    TQsASN1Node* value = values->GetItem(0);
    // The first non-empty name or id wins; repeated attributes don't replace it.
    if (id == kOidFriendlyName && bag->FriendlyName.empty()) bag->FriendlyName = AttributeText(value);
    if (id == kOidLocalKeyId && bag->LocalKeyId.empty()) Content(value, bag->LocalKeyId);
  }
  const String type = node->FindNode(u"BagID")->AsOID();
  const TBytes value = Explicit(node->FindNode(u"BagValue"));
  if (type == kOidKeyBag || type == kOidShroudedKeyBag) {
    auto key = std::make_unique<TQsAsymmetricKey>();
    if (type == kOidKeyBag)
      key->ImportPKCS8(value);
    else
      key->ImportEncryptedPKCS8(value, password);
    // Checked before filing, so a broken key raises here instead of failing later in LinkKeys.
    key->CheckNotBroken();
    bag->Item = std::move(key);
    Keys.push_back(std::move(bag));
  } else if (type == kOidCertBag || type == kOidCRLBag || type == kOidSecretBag) {
    TQsASN1Compiler asn;
    String valueType;
    TQsASN1Node* inner = BagValue(asn, value, valueType);
    if (type == kOidSecretBag) {
      bag->SecretTypeId = valueType;
      // A secret keeps its whole encoding, tag and length included, because its type is open; CRLs
      // and certificates below take the decoded content.
      bag->SecretValue = inner->GetEncodedBytes();
      Secrets.push_back(std::move(bag));
    } else if (type == kOidCRLBag) {
      Require(valueType == kOidX509CRL);
      auto crl = std::make_unique<TQsRevocationList>();
      crl->SetRawData(inner->AsBytes());
      bag->Item = std::move(crl);
      CRLs.push_back(std::move(bag));
    } else {
      Require(valueType == kOidX509Certificate || valueType == kOidSDSICertificate);
      auto certificate = std::make_unique<TQsCertificate>();
      // An X.509 certificate arrives as raw bytes, an SDSI one as Base64 text that has to be
      // decoded first.
      certificate->SetRawData(nullptr, nullptr,
                              valueType == kOidX509Certificate
                                  ? inner->AsBytes()
                                  : TBase64::Decode(std::u16string_view(inner->AsString())));
      bag->Item = std::move(certificate);
      Certificates.push_back(std::move(bag));
    }
  } else if (type == kOidSafeContentsBag) {
    // Attributes of the enclosing bag are dropped; the inner bags carry their own.
    ParseSafeContents(value, password, nesting + 1);
  }
}

void TQsPfxReader::LinkKeys() {
  for (auto& certificateBag : Certificates) {
    auto& certificate = static_cast<TQsCertificate&>(*certificateBag->Item);
    TQsAsymmetricKey* match = nullptr;
    // The first pass demands equal local key ids, the second any key with the same public part.
    // Ids alone never link: both passes also compare the keys.
    for (int pass = 0; pass < 2 && !match; ++pass)
      for (auto& keyBag : Keys) {
        auto& key = static_cast<TQsAsymmetricKey&>(*keyBag->Item);
        const bool idsMatch = !certificateBag->LocalKeyId.empty() && keyBag->LocalKeyId == certificateBag->LocalKeyId;
        if ((pass == 1 || idsMatch) && SamePublicKey(certificate, key)) {
          match = &key;
          break;
        }
      }
    if (match) certificate.Key()->Assign(match);
  }
}

// ---------------------------------------------------------------------------
// Store import

void TQsKeyStore::ImportPKCS12(const String& fileName, const String& password) {
  TQsPfxReader reader;
  reader.LoadFromFile(fileName, password);
  ImportPKCS12(reader);
}

void TQsKeyStore::ImportPKCS12(std::istream& stream, const String& password) {
  TQsPfxReader reader;
  reader.LoadFromStream(stream, password);
  ImportPKCS12(reader);
}

void TQsKeyStore::ImportPKCS12(TQsPfxReader& reader) {
  // Secrets are left out: they have no Item and no store list here.
  const std::pair<TQsStoreItemList*, TQsPfxBagList*> kinds[] = {
      {Keys(), &reader.Keys}, {Certificates(), &reader.Certificates}, {CRLs(), &reader.CRLs}};
  for (const auto& [list, bags] : kinds)
    for (auto& bag : *bags) {
      // Skips items the store already holds, and bags emptied by an earlier import from the same
      // reader.
      if (!bag->Item || list->ContainsEqual(bag->Item.get())) continue;
      String name = bag->FriendlyName.empty() ? list->Kind() + u"0" : bag->FriendlyName;
      // A taken name, even a friendly one, is replaced by the list's kind plus a number, counting
      // up from 1 until one is free.
      for (int counter = 1; list->FindItem(name); ++counter) name = list->Kind() + IntToStr(counter);
      bag->Item->SetName(Trim(name));
      list->Add(bag->Item.get());
      // Released only after Add returns, so if Add throws the bag still owns the item.
      bag->Item.release();
    }
}

// DER key structures: PKCS#1, the DSA sequences, SubjectPublicKeyInfo, the
// wrapped RSA and DSA forms, PKCS#8 (plain and PBES2-encrypted), SEC 1 and
// EC domain parameters (named or explicit), and the 25519 forms of RFC 8410
// (the older 1.3.101.100 form with an ENUMERATED kind is still read).
#include <algorithm>
#include <cstdint>

#include "security/TdsASN1.h"
#include "security/TdsAlgorithmSupport.h"
#include "security/TdsBridge.h"
#include "security/TdsPasswordCipher.h"
#include "security/TdsSSLConsts.h"

namespace {

// These are compared as dotted text with what AsOID returns and written back through SetAsOID, so
// an entry must match that spelling exactly. The export code writes kOidX25519 or kOidEd25519 for
// 25519 keys; kOid25519Old and kOidECDomain are recognised only when a public key is read.
constexpr std::u16string_view kOidRSA = u"1.2.840.113549.1.1.1";
constexpr std::u16string_view kOidDSA = u"1.2.840.10040.4.1";
constexpr std::u16string_view kOidEC = u"1.2.840.10045.2.1";
constexpr std::u16string_view kOidECDomain = u"1.2.840.10045.2.2";
constexpr std::u16string_view kOid25519Old = u"1.3.101.100";
constexpr std::u16string_view kOidX25519 = u"1.3.101.110";
constexpr std::u16string_view kOidEd25519 = u"1.3.101.112";
constexpr std::u16string_view kOidPrimeField = u"1.2.840.10045.1.1";
constexpr std::u16string_view kOidBinaryField = u"1.2.840.10045.1.2";
constexpr std::u16string_view kOidTrinomial = u"1.2.840.10045.1.2.3.2";
constexpr std::u16string_view kOidPentanomial = u"1.2.840.10045.1.2.3.3";
// Explicit curves beyond this field size are refused: the largest standard
// curve has 571 bits, and a huge field would make every operation crawl.
constexpr int kMaxFieldBits = 1024;

// Takes the number as it stands, with no range check. Curve values that size the arithmetic go
// through FieldInt instead.
TBigInteger Int(TQsASN1Node* node) { return TBigInteger(node->AsBigInteger()); }
TBigInteger Int(TQsASN1Compiler& asn, std::u16string_view name) { return Int(asn.FindNode(name)); }
// The optional is dereferenced unchecked, so the key part must be present. The exporters assert
// Ready or IsPrivate before they get here.
void SetInt(TQsASN1Compiler& asn, std::u16string_view name, const std::optional<TBigInteger>& value) {
  asn.FindNode(name)->SetAsBigInteger(value->GetBytes());
}
// The field's bit length that Int reads, checked before any arithmetic.
TBigInteger FieldInt(TQsASN1Node* node) {
  // The limit is one bit above kMaxFieldBits because the curve order passes through here too, and
  // by Hasse's bound an order can be one bit longer than its field. A 1025-bit value passes; 1026
  // bits, zero or a negative number raises.
  TBigInteger value = Int(node);
  if (value.Sign() <= 0 || value.BitCount() > kMaxFieldBits + 1) throw EQsError(seUnknownECParametersFormat);
  return value;
}

// The INTEGER nodes that several key forms share, by their names.
void ReadDSADomain(TQsASN1Compiler& asn, TQsDSAKeyData& dsa) {
  // Y and X stay with the caller, because some forms carry only one of them and the other is then
  // computed.
  dsa.P = Int(asn, u"P");
  dsa.Q = Int(asn, u"Q");
  dsa.G = Int(asn, u"G");
}
void WriteDSADomain(TQsASN1Compiler& asn, const TQsDSAKeyData& dsa) {
  SetInt(asn, u"P", dsa.P);
  SetInt(asn, u"Q", dsa.Q);
  SetInt(asn, u"G", dsa.G);
}
void ReadRSAPublic(TQsASN1Compiler& asn, TQsRSAKeyData& rsa) {
  rsa.PubMod = Int(asn, u"PubMod");
  rsa.PubExp = Int(asn, u"PubExp");
}
void WriteRSAPublic(TQsASN1Compiler& asn, const TQsRSAKeyData& rsa) {
  SetInt(asn, u"PubMod", rsa.PubMod);
  SetInt(asn, u"PubExp", rsa.PubExp);
}
// D, P, Q and U of a private key; the caller completes the rest.
void ReadRSAPrivate(TQsASN1Compiler& asn, TQsRSAKeyData& rsa) {
  // DP and DQ are not read even where the structure has them. CompleteRSAKeyData has to follow,
  // and it needs the public part read first.
  rsa.D = Int(asn, u"D");
  rsa.P = Int(asn, u"P");
  rsa.Q = Int(asn, u"Q");
  rsa.U = Int(asn, u"U");
}

// Null for a Weierstrass curve and also when no curve is set, so the result doubles as the test
// that picks the 25519 branch in the exporters.
TQs25519Curve* As25519(const TQsECKeyData& ec) { return dynamic_cast<TQs25519Curve*>(ec.Curve.get()); }

TBytes OctetString(const TBytes& content) {
  // For a 32-byte value the result is 34 bytes: tag 04, length 20 hex, then the content. In PKCS#8
  // this whole encoding becomes the content of the outer PrivateKey field, so the value is wrapped
  // twice there.
  TQsASN1Compiler asn;
  asn.Build(atOctetString);
  asn.Root()->SetAsBytes(content);
  return asn.Encode();
}

// The private bytes of a 25519 key as an OCTET STRING.
TBytes Private25519(const TQsECKeyData& ec) { return OctetString(std::get<T32BytesField>(*ec.PrivateValue).GetBytes()); }

// SEC 1 ECPrivateKey; the curve's parameters inside unless none are given
// (PKCS#8 carries them beside it).
TBytes ECPrivateKey(const TQsECKeyData& ec, const TBytes& parameters) {
  TQsASN1Compiler asn;
  asn.Build(atECPrivateKey);
  asn.FindNode(u"Version")->SetAsInt64(1);
  // Left-padding keeps the field at a fixed width: with a Size of 32, a scalar that needs 31 bytes
  // gets one leading zero. std::get throws if the private value is the 32-byte 25519 kind, so
  // callers test As25519 first.
  asn.FindNode(u"PrivateKey")->SetAsBytes(ec.Curve->FieldElementBytes(std::get<TBigInteger>(*ec.PrivateValue)));
  if (!parameters.empty()) asn.FindNode(u"Params")->SetEncodedBytes(parameters);
  asn.FindNode(u"PublicKey")->SetAsBytes(ec.Curve->EncodePoint(ec.PublicPoint.get()));
  return asn.Encode();
}

// Algorithm OID of a 25519 key as RFC 8410 names it.
std::u16string_view OID25519(TQs25519Kind kind) { return kind == ckEd25519 ? kOidEd25519 : kOidX25519; }

}  // namespace

// ---------------------------------------------------------------------------
// Import

bool TQsAsymmetricKey::DetectDER(const TBytes& bytes, TQsAsymmetricAlgorithm& algorithm, bool& isPublic) {
  // The first template that parses wins, so the order matters. The last row reports aaEC for any
  // SubjectPublicKeyInfo, even one holding an RSA or DSA key; ImportECPublicKeyInfo sorts that out
  // by OID. PKCS#8 and a bare 25519 OCTET STRING have no row here.
  static constexpr struct {
    TQsASN1Template Template;
    TQsAsymmetricAlgorithm Algorithm;
    bool Public;
  } kOrder[] = {{atRSAPrivateKey, aaRSA, false}, {atDSAPrivateKey, aaDSA, false}, {atDSAPublicKey, aaDSA, true},
                {atRSAPublicKey, aaRSA, true},   {atECPrivateKey, aaEC, false},   {atSubjectPublicKeyInfo, aaEC, true}};
  for (const auto& row : kOrder) {
    TQsASN1Compiler asn;
    if (asn.Parse(row.Template, bytes)) {
      algorithm = row.Algorithm;
      isPublic = row.Public;
      return true;
    }
  }
  // Both output arguments are left as the caller had them.
  return false;
}

void TQsAsymmetricKey::ImportAlgorithmDER(const TBytes& bytes, TQsAsymmetricAlgorithm algorithm, bool isPublic) {
  // Set before parsing, so it does not show that the import worked. Bytes that do not match the
  // template return early without MarkReady, and callers must test Ready.
  algorithm_ = algorithm;
  TQsASN1Compiler asn;
  switch (algorithm) {
    case aaDSA:
      if (!asn.Parse(isPublic ? atDSAPublicKey : atDSAPrivateKey, bytes)) return;
      ReadDSADomain(asn, dsa_);
      dsa_.Y = Int(asn, u"Y");
      if (!isPublic) dsa_.X = Int(asn, u"X");
      break;
    case aaRSA:
      if (!asn.Parse(isPublic ? atRSAPublicKey : atRSAPrivateKey, bytes)) return;
      ReadRSAPublic(asn, rsa_);
      if (!isPublic) {
        ReadRSAPrivate(asn, rsa_);
        // Runs after the public and private numbers are both in place, since it derives the
        // remaining ones from them.
        CompleteRSAKeyData();
      }
      break;
    case aaEC:
      if (isPublic) {
        ImportECPublicKeyInfo(bytes);
      } else {
        // The empty parameters mean the structure must name its own curve; one without parameters
        // raises seUnknownECParametersFormat. Bytes that are no ECPrivateKey just leave the key
        // not ready, which lets the next line try them as a bare OCTET STRING.
        ImportECPrivateKey(bytes, TBytes());
        // That form says nothing about its kind, so X25519 is assumed. PKCS#8 gives the kind
        // through its OID.
        if (!Ready()) Import25519Private(bytes, ckX25519);
      }
      // The EC importers call MarkReady themselves. Breaking out to the shared call below would
      // mark a failed import as ready.
      return;
  }
  MarkReady(true);
}

void TQsAsymmetricKey::ImportECPublicKeyInfo(const TBytes& bytes) {
  TQsASN1Compiler asn;
  if (!asn.Parse(atSubjectPublicKeyInfo, bytes)) return;
  // The outer Algorithm node contains an inner one of the same name, hence the two lookups.
  const String oid = asn.FindNode(u"Algorithm")->FindNode(u"Algorithm")->AsOID();
  TQsASN1Node* parameters = asn.FindNode(u"Parameters");
  // Absent parameters become an empty array, which each branch below treats in its own way: an
  // error for EC keys, the default kind for 25519.
  const TBytes encodedParameters = parameters->IsEmpty() ? TBytes() : parameters->GetEncodedBytes();
  if (oid == kOidRSA || oid == kOidDSA) {
    // A binary RSA or DSA SubjectPublicKeyInfo parses as this structure too.
    ImportWrappedDER(bytes, true);
    // Leaves before algorithm_ is set to aaEC, which would overwrite the value ImportWrappedDER
    // has just chosen.
    return;
  }
  algorithm_ = aaEC;
  if (oid == kOidEC) {
    ImportECParameters(encodedParameters);
  } else if (oid == kOidECDomain) {
    TQsASN1Compiler domain;
    if (encodedParameters.empty() || !domain.Parse(atECDomainParameters, encodedParameters))
      throw EQsError(seUnknownECParametersFormat);
    // This form wraps the curve one level deeper, so the inner node's encoding is taken out and
    // parsed again as ordinary EC parameters.
    ImportECParameters(domain.FindNode(u"EcDomain")->GetEncodedBytes());
  } else if (oid == kOid25519Old || oid == kOidX25519) {
    // The kind passed here is only a default: an ENUMERATED in the parameters replaces it.
    Import25519Parameters(encodedParameters, ckX25519);
  } else if (oid == kOidEd25519) {
    Import25519Parameters(encodedParameters, ckEd25519);
  } else {
    throw EQsError(seUnknownECParametersFormat);
  }
  // Each branch that gets this far has set ec_.Curve, which decoding the point depends on.
  SetECPublicPoint(asn.FindNode(u"SubjectPublicKey")->AsBytes());
}

void TQsAsymmetricKey::SetECPublicPoint(const TBytes& point) {
  // The curve decides how the bytes are read, so it must be loaded first. An exception from
  // DecodePoint skips MarkReady.
  ec_.PublicPoint = ec_.Curve->DecodePoint(point, 0, point.size());
  MarkReady(true);
}

void TQsAsymmetricKey::ImportWrappedDER(const TBytes& bytes, bool isPublic) {
  TQsASN1Compiler asn;
  if (isPublic) {
    // The condition stops at the first form that parses, so asn holds that form when the shared
    // reader fetches its nodes by name.
    if (asn.Parse(atRSAPublicBlob, bytes) || asn.Parse(atRSAPublicKeyInfo, bytes)) {
      algorithm_ = aaRSA;
      ReadRSAPublic(asn, rsa_);
    } else if (asn.Parse(atDSAPublicKeyInfo, bytes)) {
      algorithm_ = aaDSA;
      ReadDSADomain(asn, dsa_);
      dsa_.Y = Int(asn, u"Y");
    } else {
      return;
    }
  } else if (asn.Parse(atRSAPrivateBlob, bytes)) {
    algorithm_ = aaRSA;
    ReadRSAPublic(asn, rsa_);
    ReadRSAPrivate(asn, rsa_);
    CompleteRSAKeyData();
  } else if (asn.Parse(atDSAPrivateBlob, bytes)) {
    algorithm_ = aaDSA;
    ReadDSADomain(asn, dsa_);
    dsa_.X = Int(asn, u"X");
    // The wrapped private form is read for X only, so the public value is computed from it and the
    // domain numbers, which must already be loaded.
    ComputeDSAPublicValue();
  } else {
    // Nothing matched: the key stays not ready and no exception is raised.
    return;
  }
  MarkReady(true);
}

void TQsAsymmetricKey::ImportPKCS8(const TBytes& bytes) {
  TQsASN1Compiler asn;
  if (!asn.Parse(atPrivateKeyInfo, bytes)) return;
  // An OID that matches none of the branches below falls through quietly and leaves the key not
  // ready.
  const String oid = asn.FindNode(u"Algorithm")->AsOID();
  TQsASN1Node* parameters = asn.FindNode(u"Parameters");
  const TBytes encodedParameters = parameters->IsEmpty() ? TBytes() : parameters->GetEncodedBytes();
  const TBytes privateKey = asn.FindNode(u"PrivateKey")->AsBytes();
  if (oid == kOidRSA) {
    algorithm_ = aaRSA;
    // The inner bytes are a complete PKCS#1 RSAPrivateKey, so the plain DER import does the work
    // and marks the key ready.
    ImportAlgorithmDER(privateKey, aaRSA, false);
  } else if (oid == kOidDSA) {
    algorithm_ = aaDSA;
    TQsASN1Compiler params, x;
    // Here P, Q and G sit in the algorithm parameters and the private key is a lone INTEGER. Both
    // are parsed before dsa_ is touched, so a failure in either changes none of its numbers.
    if (!params.Parse(atDSAParameters, encodedParameters) || !x.Parse(atDSAPrivateValue, privateKey)) return;
    ReadDSADomain(params, dsa_);
    dsa_.X = Int(x, u"X");
    ComputeDSAPublicValue();
    MarkReady(true);
  } else if (oid == kOidEC) {
    // The outer parameters are a fallback; parameters inside the ECPrivateKey take precedence.
    ImportECPrivateKey(privateKey, encodedParameters);
  } else if (oid == kOidX25519) {
    Import25519Private(privateKey, ckX25519);
  } else if (oid == kOidEd25519) {
    Import25519Private(privateKey, ckEd25519);
  }
}

void TQsAsymmetricKey::ImportEncryptedPKCS8(const TBytes& bytes, std::u16string_view password) {
  TBytes plain = TQsPasswordCipher::DecryptPrivateKeyInfo(bytes, password);
  // An empty result means decryption gave nothing usable, and the key is left not ready.
  if (plain.empty()) return;
  // Holds a reference, so its destructor clears the decrypted key on every way out, including an
  // exception from the import.
  struct TWipe {
    TBytes& Bytes;
    ~TWipe() { WipeBytes(Bytes); }
  } wipe{plain};
  // A wrong password still ends in valid padding now and then (about one
  // time in 256), and the bytes are then noise. Noise that does not decode
  // leaves the key not ready, as every other wrong password does.
  try {
    ImportPKCS8(plain);
  } catch (const EQsError& e) {
    // Other error codes still reach the caller, for example seUnknownECParametersFormat from a
    // structure that parsed but names an unusable curve.
    if (e.ErrorCode() != seWrongDataFormat) throw;
  }
}

void TQsAsymmetricKey::ImportECPrivateKey(const TBytes& bytes, const TBytes& parameters) {
  algorithm_ = aaEC;
  TQsASN1Compiler asn;
  if (!asn.Parse(atECPrivateKey, bytes)) return;
  TQsASN1Node* params = asn.FindNode(u"Params");
  if (!params->IsEmpty())
    ReadECParameters(*params);
  else if (parameters.empty())
    throw EQsError(seUnknownECParametersFormat);
  else
    ImportECParameters(parameters);
  // A named curve can turn out to be of another class. The scalar and the cast to reach G below
  // are valid only for a Weierstrass curve.
  if (!dynamic_cast<TQsWeierstrassCurve*>(ec_.Curve.get())) throw EQsError(seUnknownECParametersFormat);
  const TBigInteger d(asn.FindNode(u"PrivateKey")->AsBytes());
  ec_.PrivateValue = d;
  // The public point is recomputed as d * G. A PublicKey field in the structure is not read, so
  // the two halves of the key agree by construction.
  ec_.PublicPoint = ec_.Curve->ScalarMultiply(&static_cast<TQsWeierstrassCurve&>(*ec_.Curve).G, *ec_.PrivateValue);
  MarkReady(true);
}

void TQsAsymmetricKey::Import25519Private(const TBytes& bytes, TQs25519Kind kind) {
  algorithm_ = aaEC;
  TQsASN1Compiler asn;
  if (!asn.Parse(atOctetString, bytes)) return;
  const TBytes value = asn.Root()->AsBytes();
  // T32BytesField would turn a 31-byte value into zero and cut a 33-byte one, so any other length
  // is refused before it gets there.
  if (value.size() != 32) return;
  auto curve = std::make_unique<TQs25519Curve>();
  curve->SetKind(kind);
  const T32BytesField privateValue(value);
  ec_.CurveName = curve25519;
  ec_.PublicPoint = curve->DerivePublicPoint(privateValue);
  ec_.PrivateValue = privateValue;
  ec_.Curve = std::move(curve);
  MarkReady(true);
}

void TQsAsymmetricKey::ImportECParameters(const TBytes& bytes) {
  TQsASN1Compiler asn;
  // Unlike the key structures, which return quietly, missing or malformed parameters raise: by now
  // the input is known to be an EC key.
  if (bytes.empty() || !asn.Parse(atECParameters, bytes)) throw EQsError(seUnknownECParametersFormat);
  ReadECParameters(*asn.Root());
}

void TQsAsymmetricKey::ReadECParameters(TQsASN1Node& node) {
  // One key object loads its curve once; a second import of EC parameters into it trips this
  // assertion.
  RTL_ASSERT(!ec_.Curve, u"TdsBridgeDER");
  // The parameters are an ASN.1 CHOICE, and the name of the alternative found in the data tells a
  // named curve from an explicit one.
  TQsASN1Node* choice = node.GetActual();
  const String& alternative = choice->Name();
  if (alternative == u"Named") {
    ec_.CurveName = TQsCipherSuites::CurveFromOID(choice->AsOID());
    ec_.Curve = TQsCurve::CreateNamed(ec_.CurveName);
    return;
  }
  if (alternative != u"Specified") throw EQsError(seUnknownECParametersFormat);
  const String fieldType = choice->FindNode(u"FieldType")->AsOID();
  TQsASN1Node* fieldParams = choice->FindNode(u"FieldID")->FindNode(u"Params")->GetActual();
  std::unique_ptr<TQsWeierstrassCurve> curve;
  int bits = 0;
  // The OID and the alternative actually parsed must agree; a mismatch ends in the final else and
  // raises.
  if (fieldType == kOidPrimeField && fieldParams->Name() == u"PrimeP") {
    curve = std::make_unique<TQsPrimeFieldCurve>();
    curve->P = FieldInt(fieldParams);
    bits = curve->P->BitCount();
  } else if (fieldType == kOidBinaryField && fieldParams->Name() == u"CharacteristicTwo") {
    const int64_t m = fieldParams->FindNode(u"M")->AsInt64();
    TQsASN1Node* basis = fieldParams->FindNode(u"Params")->GetActual();
    // The reduction polynomial always has the terms x^m and 1; the basis adds one or three between
    // them. For m = 163 with k = 3, 6, 7 the bits set are 163, 7, 6, 3 and 0.
    std::vector<int64_t> terms{m, 0};
    if (basis->Name() == u"Trinomial") {
      terms.push_back(basis->AsInt64());
    } else if (basis->Name() == u"Pentanomial") {
      for (const char16_t* k : {u"k1", u"k2", u"k3"}) terms.push_back(basis->FindNode(k)->AsInt64());
    } else {
      throw EQsError(seUnknownECParametersFormat);
    }
    TBigInteger polynomial;
    for (int64_t t : terms) {
      // Checked for each term before SetBit, so neither the narrowing to int nor the size of the
      // polynomial can get out of hand. A negative m fails as the first term.
      if (t < 0 || t > m || m > kMaxFieldBits) throw EQsError(seUnknownECParametersFormat);
      polynomial.SetBit(static_cast<int>(t));
    }
    curve = std::make_unique<TQsBinaryFieldCurve>();
    curve->P = polynomial;
    // Taken from m and not from the polynomial's bit count, which is one higher.
    bits = static_cast<int>(m);
  } else {
    throw EQsError(seUnknownECParametersFormat);
  }
  // Rounds up to whole octets: 521 bits give 66, 163 bits give 21. Encoding pads field elements to
  // this width.
  curve->SetSize((bits + 7) / 8);
  curve->A = TBigInteger(choice->FindNode(u"A")->AsBytes());
  curve->B = TBigInteger(choice->FindNode(u"B")->AsBytes());
  TQsASN1Node* seed = choice->FindNode(u"Seed");
  if (!seed->IsEmpty()) curve->Seed = seed->AsBytes();
  curve->N = FieldInt(choice->FindNode(u"Order"));
  TQsASN1Node* cofactor = choice->FindNode(u"Cofactor");
  if (!cofactor->IsEmpty()) {
    const int64_t h = cofactor->AsInt64();
    // Cofactor is an int, so a larger value is refused instead of being truncated. An absent one
    // stays 0, and the export then omits the field.
    if (h < 0 || h > INT32_MAX) throw EQsError(seUnknownECParametersFormat);
    curve->Cofactor = static_cast<int>(h);
  }
  // Needs P, A, B and N in place, and must come before the base point is decoded, because it sets
  // up the field for the curve's arithmetic.
  curve->Prepare();
  const TBytes base = choice->FindNode(u"Base")->AsBytes();
  auto g = curve->DecodePoint(base, 0, base.size());
  curve->G = static_cast<TQsProjectivePoint&>(*g);
  // Makes the export write the full parameters. CurveName is not set on this path and must not be
  // relied on while IsNamed is false.
  curve->SetIsNamed(false);
  // Handed over last, so an exception anywhere above leaves the key without a half-built curve.
  ec_.Curve = std::move(curve);
}

void TQsAsymmetricKey::Import25519Parameters(const TBytes& bytes, TQs25519Kind kind) {
  auto curve = std::make_unique<TQs25519Curve>();
  curve->SetKind(kind);
  if (!bytes.empty()) {
    TQsASN1Compiler asn;
    if (!asn.Parse(atParametersEnum, bytes)) throw EQsError(seUnknownECParametersFormat);
    const int64_t value = asn.Root()->AsInt64();
    if (value != 1 && value != 2) throw EQsError(seUnknownECParametersFormat);
    // The ENUMERATED outranks the kind the OID suggested: 1 selects X25519 and 2 selects Ed25519,
    // the same numbers Encode25519Parameters writes.
    curve->SetKind(value == 1 ? ckX25519 : ckEd25519);
  }
  ec_.CurveName = curve25519;
  ec_.Curve = std::move(curve);
}

void TQsAsymmetricKey::ImportDSAPublicParts(const TBytes& y, const TBytes& parameters) {
  algorithm_ = aaDSA;
  TQsASN1Compiler value, params;
  // The caller states outright that these are DSA parts, so a failed parse raises seBrokenKey
  // instead of leaving the key not ready. Nothing is stored until both have parsed.
  if (!value.Parse(atDSAPublicValue, y) || !params.Parse(atDSAParameters, parameters)) throw EQsError(seBrokenKey);
  dsa_.Y = Int(value, u"Y");
  ReadDSADomain(params, dsa_);
  MarkReady(true);
}

void TQsAsymmetricKey::ImportECPublicParts(const TBytes& point, const TBytes& parameters) {
  algorithm_ = aaEC;
  // Must precede SetECPublicPoint, which decodes with the curve loaded here.
  ImportECParameters(parameters);
  SetECPublicPoint(point);
}

void TQsAsymmetricKey::Import25519PublicParts(const TBytes& point, TQs25519Kind kind) {
  algorithm_ = aaEC;
  // With empty parameters the kind given by the caller stands.
  Import25519Parameters(TBytes(), kind);
  SetECPublicPoint(point);
}

// ---------------------------------------------------------------------------
// Export

TBytes TQsAsymmetricKey::EncodeAlgorithmDER(bool isPublic) const {
  // A private export needs the private part; a public one works from either kind of key.
  RTL_ASSERT(Ready() && (isPublic || IsPrivate()), u"TdsBridgeDER");
  TQsASN1Compiler asn;
  switch (algorithm_) {
    case aaDSA:
      asn.Build(isPublic ? atDSAPublicKey : atDSAPrivateKey);
      WriteDSADomain(asn, dsa_);
      SetInt(asn, u"Y", dsa_.Y);
      if (!isPublic) {
        asn.FindNode(u"Version")->SetAsInt64(0);
        SetInt(asn, u"X", dsa_.X);
      }
      return asn.Encode();
    case aaRSA:
      asn.Build(isPublic ? atRSAPublicKey : atRSAPrivateKey);
      WriteRSAPublic(asn, rsa_);
      if (!isPublic) {
        // Version 0 is the PKCS#1 form with two primes.
        asn.FindNode(u"Version")->SetAsInt64(0);
        SetInt(asn, u"D", rsa_.D);
        SetInt(asn, u"P", rsa_.P);
        SetInt(asn, u"Q", rsa_.Q);
        SetInt(asn, u"DP", rsa_.DP);
        SetInt(asn, u"DQ", rsa_.DQ);
        SetInt(asn, u"U", rsa_.U);
      }
      return asn.Encode();
    case aaEC:
      // EC keys are handled after the switch, since their layout depends on the class of the
      // curve.
      break;
  }
  if (isPublic) return EncodeSubjectPublicKeyInfo();
  if (As25519(ec_)) return Private25519(ec_);
  // Standing alone, the structure has to carry its curve, or ImportAlgorithmDER could not read it
  // back.
  return ECPrivateKey(ec_, EncodeECParameters());
}

TBytes TQsAsymmetricKey::EncodeSubjectPublicKeyInfo() const {
  RTL_ASSERT(Ready(), u"TdsBridgeDER");
  TQsASN1Compiler asn;
  switch (algorithm_) {
    case aaRSA:
      asn.Build(atRSAPublicKeyInfo);
      WriteRSAPublic(asn, rsa_);
      return asn.Encode();
    case aaDSA:
      asn.Build(atDSAPublicKeyInfo);
      WriteDSADomain(asn, dsa_);
      SetInt(asn, u"Y", dsa_.Y);
      return asn.Encode();
    case aaEC:
      break;
  }
  asn.Build(atSubjectPublicKeyInfo);
  TQsASN1Node* algorithm = asn.FindNode(u"Algorithm");
  if (const TQs25519Curve* curve = As25519(ec_)) {
    // RFC 8410: the OID names the kind, no parameters.
    algorithm->FindNode(u"Algorithm")->SetAsOID(OID25519(curve->Kind()));
  } else {
    // Weierstrass keys share one OID, so the curve itself has to go into the parameters.
    algorithm->FindNode(u"Algorithm")->SetAsOID(kOidEC);
    asn.FindNode(u"Parameters")->SetEncodedBytes(EncodeECParameters());
  }
  asn.FindNode(u"SubjectPublicKey")->SetAsBytes(ec_.Curve->EncodePoint(ec_.PublicPoint.get()));
  return asn.Encode();
}

TBytes TQsAsymmetricKey::EncodePKCS8() const {
  RTL_ASSERT(IsPrivate(), u"TdsBridgeDER");
  TQsASN1Compiler asn;
  switch (algorithm_) {
    case aaDSA:
      asn.Build(atPKCS8DSAPrivateKey);
      asn.FindNode(u"Version")->SetAsInt64(0);
      WriteDSADomain(asn, dsa_);
      // The form has no place for Y; ImportPKCS8 computes it again from X and the domain numbers.
      SetInt(asn, u"X", dsa_.X);
      return asn.Encode();
    case aaRSA: {
      asn.Build(atPrivateKeyInfo);
      asn.FindNode(u"Version")->SetAsInt64(0);
      asn.FindNode(u"Algorithm")->SetAsOID(kOidRSA);
      // These two bytes are the DER encoding of NULL, which RSA algorithm identifiers carry as
      // their parameters.
      asn.FindNode(u"Parameters")->SetEncodedBytes(TBytes{0x05, 0x00});
      TBytes inner = EncodeAlgorithmDER(false);
      asn.FindNode(u"PrivateKey")->SetAsBytes(inner);
      // The buffer holds the private key in clear, so it is cleared as soon as the node has been
      // given its value.
      WipeBytes(inner);
      return asn.Encode();
    }
    case aaEC:
      break;
  }
  asn.Build(atPrivateKeyInfo);
  asn.FindNode(u"Version")->SetAsInt64(0);
  TBytes inner;
  if (const TQs25519Curve* curve = As25519(ec_)) {
    asn.FindNode(u"Algorithm")->SetAsOID(OID25519(curve->Kind()));
    inner = Private25519(ec_);
  } else {
    asn.FindNode(u"Algorithm")->SetAsOID(kOidEC);
    asn.FindNode(u"Parameters")->SetEncodedBytes(EncodeECParameters());
    // No parameters inside, because the algorithm identifier already holds them; ImportPKCS8
    // passes those on when it reads the key back.
    inner = ECPrivateKey(ec_, TBytes());
  }
  asn.FindNode(u"PrivateKey")->SetAsBytes(inner);
  WipeBytes(inner);
  return asn.Encode();
}

TBytes TQsAsymmetricKey::EncodeEncryptedPKCS8(std::u16string_view password, TQsSymmetricAlgorithm cipher) const {
  TQsAlgorithmSupport::CipherToOID(cipher);  // seCipherNotSupported before any work
  TBytes plain = EncodePKCS8();
  TBytes encrypted;
  try {
    // RandomSource is called inside the try, so the plain key is wiped even when no default source
    // is set and it raises "Internal Error".
    encrypted = TQsPasswordCipher::EncryptPrivateKeyInfo(plain, password, cipher, RandomSource(nullptr));
  } catch (...) {
    WipeBytes(plain);
    throw;
  }
  WipeBytes(plain);
  return encrypted;
}

TBytes TQsAsymmetricKey::EncodeECParameters() const {
  RTL_ASSERT(ec_.Curve != nullptr, u"TdsBridgeDER");
  TQsASN1Compiler asn;
  asn.Build(atECParameters);
  TQsASN1Node* root = asn.Root();
  // A named curve is written as the OID of CurveName alone; its numbers are not looked at, so
  // CurveName and Curve must be kept in step.
  if (ec_.Curve->IsNamed()) {
    root->SelectChoice(u"Named");
    root->GetActual()->SetAsOID(TQsCipherSuites::CurveToOID(ec_.CurveName));
    return asn.Encode();
  }
  auto* curve = dynamic_cast<const TQsWeierstrassCurve*>(ec_.Curve.get());
  // Reached by a 25519 curve, which counts as not named. The key exporters branch on As25519
  // before they call this method.
  if (!curve) throw EQsError(seUnsupportedECParameters);
  root->SelectChoice(u"Specified");
  TQsASN1Node* specified = root->GetActual();
  specified->FindNode(u"Version")->SetAsInt64(1);
  TQsASN1Node* params = specified->FindNode(u"FieldID")->FindNode(u"Params");
  if (dynamic_cast<const TQsPrimeFieldCurve*>(curve)) {
    specified->FindNode(u"FieldType")->SetAsOID(kOidPrimeField);
    params->SelectChoice(u"PrimeP");
    params->GetActual()->SetAsBigInteger(curve->P->GetBytes());
  } else {
    specified->FindNode(u"FieldType")->SetAsOID(kOidBinaryField);
    params->SelectChoice(u"CharacteristicTwo");
    TQsASN1Node* two = params->GetActual();
    std::vector<int> terms = curve->P->GetSetBitsArray();  // highest first
    // Only polynomials with three or five terms have a standard basis to name.
    if (terms.size() != 3 && terms.size() != 5) throw EQsError(seUnsupportedECParameters);
    two->FindNode(u"M")->SetAsInt64(terms.front());
    TQsASN1Node* basis = two->FindNode(u"Params");
    // Drops x^m and the constant term, then sorts upwards as k1 < k2 < k3 requires. Terms 163, 7,
    // 6, 3, 0 give M = 163 and k1 = 3, k2 = 6, k3 = 7.
    std::vector<int> middle(terms.begin() + 1, terms.end() - 1);
    std::sort(middle.begin(), middle.end());
    if (terms.size() == 3) {
      two->FindNode(u"Basis")->SetAsOID(kOidTrinomial);
      basis->SelectChoice(u"Trinomial");
      basis->GetActual()->SetAsInt64(middle[0]);
    } else {
      two->FindNode(u"Basis")->SetAsOID(kOidPentanomial);
      basis->SelectChoice(u"Pentanomial");
      basis->GetActual()->FindNode(u"k1")->SetAsInt64(middle[0]);
      basis->GetActual()->FindNode(u"k2")->SetAsInt64(middle[1]);
      basis->GetActual()->FindNode(u"k3")->SetAsInt64(middle[2]);
    }
  }
  // SEC 1 field elements: the field's size in octets.
  specified->FindNode(u"A")->SetAsBytes(curve->FieldElementBytes(*curve->A));
  specified->FindNode(u"B")->SetAsBytes(curve->FieldElementBytes(*curve->B));
  if (!curve->Seed.empty()) specified->FindNode(u"Seed")->SetAsBytes(curve->Seed);
  specified->FindNode(u"Base")->SetAsBytes(curve->EncodePoint(&curve->G));
  specified->FindNode(u"Order")->SetAsBigInteger(curve->N->GetBytes());
  // Zero stands for a cofactor that was never given, so the optional field is left out.
  if (curve->Cofactor > 0) specified->FindNode(u"Cofactor")->SetAsInt64(curve->Cofactor);
  return asn.Encode();
}

TBytes TQsAsymmetricKey::Encode25519Parameters() const {
  const TQs25519Curve* curve = As25519(ec_);
  if (!curve) throw EQsError(seUnsupportedECParameters);
  TQsASN1Compiler asn;
  asn.Build(atParametersEnum);
  // The counterpart of the ENUMERATED branch in Import25519Parameters. EncodeSubjectPublicKeyInfo
  // does not use it, as the OID alone gives the kind there.
  asn.Root()->SetAsInt64(curve->Kind() == ckX25519 ? 1 : 2);
  return asn.Encode();
}

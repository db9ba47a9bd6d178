// The built-in ASN.1 templates, the template compiler and the shared cache of
// compiled templates.
#include <algorithm>
#include <array>
#include <mutex>

#include "security/TdsASN1.h"

// ---------------------------------------------------------------------------
// Template texts. Pieces that several templates share verbatim.

#define T_GENERAL_NAME "CHOICE {\"OtherName\" [0] IMPLICIT SEQ {\"TypeId\" OID, \"Value\" [0] ANY},\"Rfc822Name\" [1] IMPLICIT IA5STR,\"DNSName\" [2] IMPLICIT IA5STR,\"X400Address\" [3] IMPLICIT SEQ {ANY},\"DirectoryName\" [4] " T_NAME ",\"EdiPartyName\" [5] IMPLICIT SEQ {\"NameAssigner\" OPTIONAL [0] ANY, \"PartyName\" [1] ANY},\"URL\" [6] IMPLICIT IA5STR,\"IPAddress\" [7] IMPLICIT OCTSTR,\"RegisteredID\" [8] IMPLICIT OID}"
// T_ALGID is defined further down, which works because the preprocessor expands it only where the
// table uses this text. The comma before the closing brace of Curve adds no element, since Compile
// skips commas as it skips blanks.
#define T_EC_PARAMETERS "CHOICE {\"Named\" OID,\"Specified\" SEQ {\"Version\" INT,\"FieldID\" SEQ {\"FieldType\" OID,\"Params\" CHOICE {\"PrimeP\" INT, \"CharacteristicTwo\" SEQ {\"M\" INT,\"Basis\" OID,\"Params\" CHOICE {\"NULL\" NULL,\"Trinomial\" INT,\"Pentanomial\" SEQ {\"k1\" INT,\"k2\" INT,\"k3\" INT},\"Other\" ANY}}}},\"Curve\" SEQ {\"A\" OCTSTR,\"B\" OCTSTR,\"Seed\" OPTIONAL BIT,},\"Base\" OCTSTR,\"Order\" INT,\"Cofactor\" OPTIONAL INT,\"Hash\" OPTIONAL " T_ALGID "},\"ImplicitCA\" NULL}"
#define T_EC_PRIVATE_KEY "SEQ {\"Version\" INT,\"PrivateKey\" OCTSTR,\"Params\" OPTIONAL [0] " T_EC_PARAMETERS ",\"PublicKey\" OPTIONAL [1] BIT}"
#define T_RSA_PRIVATE_KEY "SEQ {\"Version\" INT, \"PubMod\" INT, \"PubExp\" INT, \"D\" INT, \"P\" INT, \"Q\" INT, \"DP\" INT, \"DQ\" INT, \"U\" INT}"
// Two repetitions nest here: a repeated SEQ whose element is the repeated SET of T_RDN.
// T_GENERAL_NAME embeds this text too, so an edit reaches the templates built on either macro.
#define T_NAME "SEQ[] {\"Attrs\" " T_RDN "}"
#define T_RDN "SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}"
#define T_EXTENSIONS "SEQ[] {SEQ {\"ExtnID\" OID, \"Critical\" OPTIONAL BOOL, \"ExtnValue\" OCTSTR}}"
#define T_ATTRIBUTES "SET[] {SEQ {\"Type\" OID, \"Values\" SET[] {\"Value\" ANY}}}"
#define T_ALGID "SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY}"
// Both alternatives are plain time types, so CompileElement folds this CHOICE into one node
// without children that accepts either type.
#define T_TIME "CHOICE {UTCTIME, GENTIME}"
#define T_DSA_PARAMETERS "SEQ {\"P\" INT, \"Q\" INT, \"G\" INT}"
// The element name is part of the macro, so template 76 can place the same text both inside the
// braces of an OCTSTR and as a bare alternative of the CHOICE. No blank is needed between a name
// and its type, because the name ends at its closing quote.
#define T_AUTH_SAFES "\"AuthSafes\" SEQ[] {\"AuthSafei\"SEQ {\"ContentType\" OID,\"Content\" [0] ANY}}"
#define T_SAFE_BAGS "\"SafeBags\" SEQ[] { SEQ {\"BagID\" OID,\"BagValue\" [0] ANY,\"BagAttributes\" OPTIONAL SET[] { SEQ {\"AttrId\" OID,\"AttrValues\" SET[] {\"AttrValue\" ANY}}}}}"

namespace {

// The position in this table is the template id, so entries must keep the order of
// TQsASN1Template; the numbers in the margin are there to check that. Some texts occur twice, such
// as 9 and 66 or 47 and 48, because each id has its own cache slot. A list shorter than
// kASN1TemplateCount would still build but leave null pointers at its end.
const char* const kTemplateTexts[kASN1TemplateCount] = {
    /*  0 */ "SEQ {\"TBSCertificate\" SEQ {\"Version\" OPTIONAL [0] INT,\"SerialNumber\" INT,\"Signature\" " T_ALGID ",\"Issuer\" " T_NAME ",\"Validity\" SEQ {\"NotBefore\" " T_TIME ", \"NotAfter\" " T_TIME "},\"Subject\" " T_NAME ",\"SubjectPublicKeyInfo\" SEQ {\"Algorithm\" " T_ALGID ", \"SubjectPublicKey\" BIT},\"IssuerUniqueID\" OPTIONAL [1] IMPLICIT BIT,\"SubjectUniqueID\" OPTIONAL [2] IMPLICIT BIT,\"Extensions\" OPTIONAL [3] " T_EXTENSIONS "},\"SignatureAlgorithm\" " T_ALGID ",\"SignatureValue\" BIT}",
    /*  1 */ "SEQ {\"R\" INT, \"S\" INT}",
    /*  2 */ "\"Parameters\" ENUM",
    /*  3 */ T_EC_PARAMETERS,
    /*  4 */ "SEQ {\"PubMod\" INT, \"PubExp\" INT}",
    /*  5 */ T_RSA_PRIVATE_KEY,
    /*  6 */ "SEQ {\"P\" INT, \"Q\" INT, \"G\" INT, \"Y\" INT}",
    /*  7 */ "SEQ {\"Version\" INT, \"P\" INT, \"Q\" INT, \"G\" INT, \"Y\" INT, \"X\" INT}",
    /*  8 */ "SEQ {\"Algorithm\" " T_ALGID ",\"SubjectPublicKey\" BIT}",
    /*  9 */ "OCTSTR",
    /* 10 */ "SEQ {\"Version\" INT,\"PrivateKey\" OCTSTR,\"Params\" OPTIONAL [0] " T_EC_PARAMETERS ",\"PublicKey\" OPTIONAL [1] BIT}",
    /* 11 */ "SEQ {\"Version\" INT,\"PrivateKeyAlgorithm\" SEQ {\"Algorithm\" OID(1.2.840.113549.1.1.1), \"Parameters\" NULL},\"PrivateKey\" OCTSTR {" T_RSA_PRIVATE_KEY "}}",
    /* 12 */ "SEQ {\"Version\" INT,\"PrivateKeyAlgorithm\" SEQ {\"Algorithm\" OID(1.2.840.10040.4.1), \"Parameters\" " T_DSA_PARAMETERS "},\"PrivateKey\" OCTSTR {\"X\" INT}}",
    /* 13 */ "SEQ {\"Version\" INT,\"PrivateKeyAlgorithm\" SEQ {\"Algorithm\" OID(1.3.101.112), \"Parameters\" OPTIONAL ANY},\"PrivateKey\" OCTSTR {\"PrivateKeyPoint\" OCTSTR}}",
    /* 14 */ "SEQ {\"Version\" INT,\"PrivateKeyAlgorithm\" SEQ {\"Algorithm\" OID(1.2.840.10045.2.1), \"Parameters\" ANY},\"PrivateKey\" OCTSTR {SEQ {\"Version\" INT,\"PrivateKey\" OCTSTR,\"Params\" OPTIONAL [0] " T_EC_PARAMETERS ",\"PublicKey\" OPTIONAL [1] BIT}}}",
    /* 15 */ "SEQ {\"EncryptionAlgorithm\" SEQ {\"Algorithm\" OID(1.2.840.113549.1.5.13),\"Parameters\" SEQ {\"KeyDerivationFunc\"  SEQ {OID(1.2.840.113549.1.5.12), SEQ {\"Salt\" OCTSTR, \"Iters\" INT, \"KeyLength\" OPTIONAL INT, \"Prf\" OPTIONAL " T_ALGID "}},\"EncryptionScheme\" SEQ {\"Algo\" OID, \"IV\" OCTSTR}}},\"EncryptedData\" OCTSTR}",
    /* 16 */ "SEQ {\"HashAlgorithm\" OPTIONAL [0] " T_ALGID ",\"MaskGenAlgorithm\" OPTIONAL [1] SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL " T_ALGID "},\"PSourceAlgorithm\" OPTIONAL [2] ANY}",
    /* 17 */ "SEQ {\"HashAlgorithm\" OPTIONAL [0] " T_ALGID ",\"MaskGenAlgorithm\" OPTIONAL [1] SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL " T_ALGID "},\"SaltLength\" OPTIONAL [2] INT,\"TrailerField\" OPTIONAL [3] INT}",
    /* 18 */ "\"AttrType\" OID, \"AttrValue\" ANY",
    /* 19 */ "SEQ {\"Type\" OID, \"Values\" SET[] {\"Value\" ANY}}",
    /* 20 */ T_RDN,
    /* 21 */ T_NAME,
    /* 22 */ "SEQ {\"Issuer\" " T_NAME ",\"SerialNumber\" INT}",
    /* 23 */ "[0] IMPLICIT OCTSTR",
    /* 24 */ "[0] IMPLICIT SEQ {\"SubjectKeyIdentifier\" OCTSTR,\"Date\" OPTIONAL GENTIME,\"OtherKeyAttribute\" OPTIONAL SEQ {\"KeyAttrId\" OID,\"KeyAttr\" OPTIONAL ANY}}",
    /* 25 */ "[1] SEQ {\"Algorithm\" " T_ALGID ",\"PublicKey\" BIT}",
    /* 26 */ "\"Attributes\" ARRAY[] {SEQ {\"Type\" OID, \"Values\" SET[] {\"Value\" ANY}}}",
    /* 27 */ "SEQ {\"Version\" INT,\"Sid\" CHOICE {\"IssuerAndSerialNumber\" SEQ {\"Issuer\" " T_NAME ",\"SerialNumber\" INT},\"SubjectKeyIdentifier\" [0] IMPLICIT OCTSTR},\"DigestAlgorithm\" " T_ALGID ",\"SignedAttrs\" OPTIONAL [0] IMPLICIT " T_ATTRIBUTES ",\"SignatureAlgorithm\" " T_ALGID ",\"Signature\" OCTSTR,\"UnsignedAttrs\" OPTIONAL [1] IMPLICIT " T_ATTRIBUTES "}",
    /* 28 */ "SEQ {\"ContentType\" OID(1.2.840.113549.1.7.2),\"Content\" [0] SEQ {\"Version\" INT,\"DigestAlgorithms\" SET[] {" T_ALGID "},\"EncapContentInfo\" SEQ {\"EContentType\" OID,\"EContent\" OPTIONAL [0] OCTSTR},\"Certificates\" OPTIONAL [0] IMPLICIT SET[] {\"Certificate\" ANY},\"Crls\" OPTIONAL [1] IMPLICIT SET[] {\"Crl\" ANY},\"SignerInfos\" SET[] {\"SignerInfo\" ANY}}}",
    /* 29 */ "SEQ {\"Version\" INT,\"Rid\" CHOICE {\"IssuerAndSerialNumber\" SEQ {\"Issuer\" " T_NAME ",\"SerialNumber\" INT},\"SubjectKeyIdentifier\" [0] IMPLICIT OCTSTR},\"KeyEncryptionAlgorithm\" " T_ALGID ",\"EncryptedKey\" OCTSTR}",
    /* 30 */ "[1] IMPLICIT SEQ {\"Version\" INT,\"Originator\" [0] CHOICE {\"IssuerAndSerialNumber\" SEQ {\"Issuer\" " T_NAME ",\"SerialNumber\" INT},\"SubjectKeyIdentifier\" [0] IMPLICIT OCTSTR,\"OriginatorKey\" [1] IMPLICIT SEQ {\"Algorithm\" " T_ALGID ",\"PublicKey\" BIT}},\"UKM\" OPTIONAL [1] OCTSTR,\"KeyEncryptionAlgorithm\" " T_ALGID ",\"RecipientEncryptedKeys\" SEQ[] {SEQ {\"Rid\" CHOICE {\"IssuerAndSerialNumber\" SEQ {\"Issuer\" " T_NAME ",\"SerialNumber\" INT},\"RKeyId\" [0] IMPLICIT SEQ {\"SubjectKeyIdentifier\" OCTSTR,\"Date\" OPTIONAL GENTIME,\"OtherKeyAttribute\" OPTIONAL SEQ {\"KeyAttrId\" OID,\"KeyAttr\" OPTIONAL ANY}}},\"EncryptedKey\" OCTSTR}}}",
    /* 31 */ "[2] IMPLICIT SEQ {\"Version\" INT,\"KEKId\" SEQ {\"KeyIdentifier\" OCTSTR,\"Date\" OPTIONAL GENTIME,\"OtherKeyAttribute\" OPTIONAL SEQ {\"KeyAttrId\" OID,\"KeyAttr\" OPTIONAL ANY}},\"KeyEncryptionAlgorithm\" " T_ALGID ",\"EncryptedKey\" OCTSTR}",
    /* 32 */ "[3] IMPLICIT SEQ {\"Version\" INT,\"KeyDerivationAlgorithm\" OPTIONAL [0] IMPLICIT " T_ALGID ",\"KeyEncryptionAlgorithm\" " T_ALGID ",\"EncryptedKey\" OCTSTR}",
    /* 33 */ "SEQ {\"ContentType\" OID(1.2.840.113549.1.7.3),\"Content\" [0] SEQ {\"Version\" INT,\"OriginatorInfo\" OPTIONAL [0] IMPLICIT SEQ {\"Certs\" OPTIONAL [0] IMPLICIT SET[] {ANY},\"Crls\" OPTIONAL [1] IMPLICIT SET[] {ANY}},\"RecipientInfos\" SET[] {\"RecipientInfo\" ANY},\"EncryptedContentInfo\" SEQ {\"ContentType\" OID,\"ContentEncryptionAlgorithm\" " T_ALGID ",\"EncryptedContent\" OPTIONAL [0] IMPLICIT OCTSTR},\"UnprotectedAttrs\" OPTIONAL [1] IMPLICIT " T_ATTRIBUTES "}}",
    /* 34 */ "\"Names\" " T_NAME,
    /* 35 */ "SEQ {\"EcDomain\" " T_EC_PARAMETERS ",\"EccAlgorithms\" SEQ[] {" T_ALGID "}}",
    /* 36 */ "SEQ {SEQ {OID(1.2.840.113549.1.1.1), NULL},OCTSTR {SEQ {\"Version\" INT, \"PubMod\" INT, \"PubExp\" INT}}}",
    /* 37 */ "SEQ {SEQ {OID(1.2.840.113549.1.1.1), NULL},BIT {SEQ {\"PubMod\" INT, \"PubExp\" INT}}}",
    /* 38 */ "SEQ {SEQ {OID(1.2.840.10040.4.1), " T_DSA_PARAMETERS "}BIT {\"Y\" INT}}",
    /* 39 */ "SEQ {SEQ {OID(1.2.840.113549.1.1.1), NULL},OCTSTR {" T_RSA_PRIVATE_KEY "}}",
    /* 40 */ "SEQ {SEQ {OID(1.2.840.10040.4.1), " T_DSA_PARAMETERS "},OCTSTR {\"X\" INT}}",
    /* 41 */ "\"Y\" INT",
    /* 42 */ T_DSA_PARAMETERS,
    /* 43 */ "SEQ {\"Version\" INT,\"PrivateKeyAlgorithm\" " T_ALGID ",\"PrivateKey\" OCTSTR }",
    /* 44 */ "\"X\" INT",
    /* 45 */ "SEQ {\"EncryptionAlgorithm\" " T_ALGID ",\"EncryptedData\" OCTSTR}",
    /* 46 */ "SEQ {\"KeyDerivationFunc\"  SEQ {OID(1.2.840.113549.1.5.12), SEQ {\"Salt\" OCTSTR, \"Iters\" INT, \"KeyLength\" OPTIONAL INT, \"Prf\" OPTIONAL " T_ALGID "}},\"EncryptionScheme\" SEQ {\"Algo\" OID, \"IV\" OCTSTR}}",
    /* 47 */ "SEQ {\"Salt\" OCTSTR,\"Iters\" INT}",
    /* 48 */ "SEQ {\"Salt\" OCTSTR,\"Iters\" INT}",
    /* 49 */ "\"Info\" SEQ {\"SubjectType\" OPTIONAL BIT, \"Len\" OPTIONAL INT}",
    /* 50 */ "\"Info\" SEQ {\"CA\" OPTIONAL BOOL, \"Len\" OPTIONAL INT}",
    /* 51 */ "\"Data\" BIT",
    /* 52 */ "\"Usage\" SEQ[] {\"ID\" OID}",
    /* 53 */ "\"Data\" OCTSTR",
    /* 54 */ "\"Policies\" SEQ[] {SEQ {\"Identifier\" OID,\"Qualifiers\" OPTIONAL SEQ[] {SEQ {\"QualifierId\" OID, \"Qualifier\" CHOICE {\"CPSuri\" IA5STR,\"UserNotice\" SEQ {\"NoticeRef\" OPTIONAL SEQ {\"Organization\" CHOICE {IA5STR, VISIBLESTR, BMPSTR, UTF8STR},\"NoticeNumbers\" SEQ[] {INT}}, \"ExplicitText\" OPTIONAL CHOICE {IA5STR, VISIBLESTR, BMPSTR, UTF8STR}}}}}}}",
    /* 55 */ "\"PolicyMappings\" SEQ[] {SEQ {\"IssuerDomainPolicy\" OID,\"SubjectDomainPolicy\" OID}}",
    /* 56 */ "\"GeneralNames\" SEQ[] {\"Name\" " T_GENERAL_NAME "}",
    /* 57 */ "\"Attributes\" " T_ATTRIBUTES,
    /* 58 */ "\"CRLDistributionPoints\" SEQ[] {SEQ {\"DistributionPoint\" OPTIONAL [0] CHOICE {\"FullName\" [0] IMPLICIT SEQ[] {\"Name\" " T_GENERAL_NAME "},\"NameRelativeToCRLIssuer\" [1] IMPLICIT " T_RDN "},\"Reasons\" OPTIONAL [1] IMPLICIT BIT,\"CRLIssuer\" OPTIONAL [2] IMPLICIT SEQ[] {\"Name\" " T_GENERAL_NAME "}}}",
    /* 59 */ "\"AuthorityInfoAccess\" SEQ[] { \"AccessDescription\" SEQ {\"AccessMethod\" OID,\"AccessLocation\" " T_GENERAL_NAME "}}",
    /* 60 */ "\"SubjectInfoAccess\" SEQ[] { \"AccessDescription\" SEQ {\"AccessMethod\" OID,\"AccessLocation\" " T_GENERAL_NAME "}}",
    /* 61 */ "\"CRLNumber\" INT",
    /* 62 */ "\"IssuingDistributionPoint\" SEQ {\"DistributionPoint\" OPTIONAL [0] CHOICE {\"FullName\" [0] IMPLICIT SEQ[] {\"Name\" " T_GENERAL_NAME "},\"NameRelativeToCRLIssuer\" [1] IMPLICIT " T_RDN "},\"OnlyContainsUserCerts\" OPTIONAL [1] IMPLICIT BOOL,\"OnlyContainsCACerts\" OPTIONAL [2] IMPLICIT BOOL,\"OnlySomeReasons\" OPTIONAL [3] IMPLICIT BIT,\"IndirectCRL\" OPTIONAL [4] IMPLICIT BOOL,\"OnlyContainsAttributeCerts\" OPTIONAL [5] IMPLICIT BOOL,}",
    /* 63 */ "\"CRLReason\" ENUM",
    /* 64 */ "\"InvalidityDate\" " T_TIME,
    /* 65 */ "\"CertificateIssuer\" SEQ[] {\"Name\" " T_GENERAL_NAME "}",
    /* 66 */ "OCTSTR",
    /* 67 */ "SEQ {\"TBSCertList\" SEQ {\"Version\" OPTIONAL INT,\"Signature\" " T_ALGID ",\"Issuer\" " T_NAME ",\"ThisUpdate\" " T_TIME ",\"NextUpdate\" OPTIONAL " T_TIME ",\"RevokedCertificates\" OPTIONAL SEQ[] {SEQ {\"UserCertificate\" INT,\"RevocationDate\" " T_TIME ",\"CrlEntryExtensions\" OPTIONAL ANY}},\"CrlExtensions\" OPTIONAL [0] " T_EXTENSIONS "},\"SignatureAlgorithm\" " T_ALGID ",\"SignatureValue\" BIT}",
    /* 68 */ "SEQ {\"TBSCertList\" SEQ {\"Version\" OPTIONAL INT,\"Signature\" " T_ALGID ",\"Issuer\" " T_NAME ",\"ThisUpdate\" " T_TIME ",\"NextUpdate\" OPTIONAL " T_TIME ",\"RevokedCertificates\" OPTIONAL SEQ[] {ANY},\"CrlExtensions\" OPTIONAL [0] " T_EXTENSIONS "},\"SignatureAlgorithm\" " T_ALGID ",\"SignatureValue\" BIT}",
    /* 69 */ T_EXTENSIONS,
    /* 70 */ "SEQ {\"KeyID\" OPTIONAL [0] IMPLICIT OCTSTR,\"Issuer\" OPTIONAL [1] IMPLICIT SEQ[] {\"Name\" " T_GENERAL_NAME "},\"SerialNumber\" OPTIONAL [2] IMPLICIT INT}",
    /* 71 */ "SEQ {\"KeyID\" OPTIONAL [0] IMPLICIT OCTSTR,\"Issuer\" OPTIONAL [1] IMPLICIT SEQ[] {\"DirectoryName\" " T_NAME "},\"SerialNumber\" OPTIONAL [2] IMPLICIT INT}",
    /* 72 */ T_ATTRIBUTES,
    /* 73 */ "[0] IMPLICIT " T_ATTRIBUTES,
    /* 74 */ "[1] IMPLICIT " T_ATTRIBUTES,
    /* 75 */ "SEQ {\"Version\" INT,\"AuthSafe\" SEQ {\"ContentType\" OID,\"Content\" [0] ANY},\"MacData\" OPTIONAL SEQ {\"Mac\" SEQ {\"DigestAlgorithm\" " T_ALGID ",\"Digest\" OCTSTR},\"MacSalt\" OCTSTR,\"Iters\" OPTIONAL INT}}",
    /* 76 */ "CHOICE {OCTSTR {" T_AUTH_SAFES "}, " T_AUTH_SAFES "}",
    /* 77 */ "SEQ {\"Version\" INT,\"EncryptedContentInfo\" SEQ {\"ContentType\" OID,\"ContentEncryptionAlgorithm\" " T_ALGID ",\"EncryptedContent\" OPTIONAL [0] IMPLICIT OCTSTR}}",
    /* 78 */ "CHOICE {OCTSTR {" T_SAFE_BAGS "}, " T_SAFE_BAGS "}",
    /* 79 */ "SEQ {\"TypeID\" OID,\"Value\" [0] CHOICE{OCTSTR, IA5STR, ANY}}",
};

}  // namespace

// The view points at a string literal, so it stays valid for the life of the program and nobody
// has to free it.
std::string_view ASN1TemplateText(TQsASN1Template id) {
  RTL_ASSERT(id < kASN1TemplateCount, u"TdsASN1");
  return kTemplateTexts[id];
}

// ---------------------------------------------------------------------------
// Compiler

struct TQsTemplateCompiler {
  // Only a view: the caller's characters must outlive the compiler object. The finished tree does
  // not depend on them, because names and fixed values are copied into strings.
  std::string_view text;
  // One cursor serves all nesting levels. The methods take the end of the current level as an
  // argument and rely on pos never being beyond it; Word, for one, computes end - pos in unsigned
  // arithmetic.
  size_t pos = 0;

  // Being noreturn lets Find, MatchingBrace and Keyword end with this call instead of a return
  // value.
  [[noreturn]] static void Malformed() { throw EQsError(seWrongDataFormat); }

  // The bound is tested first, so asking at the end of a level gives false and does not touch the
  // closing brace that follows.
  bool At(size_t end, char c) const { return pos < end && text[pos] == c; }
  // Consumes the word and the blanks after it, or leaves pos unchanged. Only the prefix is
  // compared, with no check for a word boundary, so "OPTIONAL[0]" is taken just like "OPTIONAL
  // [0]". At the end of the level the compared piece is empty and the answer is false.
  bool Word(size_t end, std::string_view word) {
    if (text.substr(pos, std::min(word.size(), end - pos)) != word) return false;
    pos += word.size();
    SkipBlanks(end);
    return true;
  }
  // Commas are deliberately not blanks here: they separate elements and are consumed by Compile
  // alone, not in the middle of an element.
  void SkipBlanks(size_t end) {
    while (pos < end && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n')) ++pos;
  }
  // Position of the closing character after pos, within end.
  size_t Find(size_t end, char c) const {
    // The view is cut at end but still starts at 0, so a match beyond the level is not found while
    // the position returned remains valid for the whole text.
    const size_t at = text.substr(0, end).find(c, pos);
    if (at == std::string_view::npos) Malformed();
    return at;
  }
  // Expects pos to be on the opening brace, because that brace raises the depth to 1. For "{SEQ
  // {INT} OID}" the depth goes 1, 2, 1, 0 and the last brace is returned. Quotes get no special
  // treatment, so element names must not contain braces.
  size_t MatchingBrace(size_t end) const {
    int depth = 0;
    for (size_t i = pos; i < end; ++i) {
      if (text[i] == '{') ++depth;
      if (text[i] == '}' && --depth == 0) return i;
    }
    Malformed();
  }

  // The index of the matching entry is the enum value itself, which requires ASN1TypeInfos to be
  // in the order of TQsASN1DataType. The match is exact, unlike the prefix test in Word.
  static TQsASN1DataType Keyword(std::string_view word) {
    for (int t = 0; t < kASN1DataTypeCount; ++t)
      if (ASN1TypeInfos[t].Keyword == word) return static_cast<TQsASN1DataType>(t);
    Malformed();
  }

  // Tells whether an alternative can be represented by its data type alone, since folding a CHOICE
  // keeps nothing else of it.
  static bool Collapsible(const TQsASN1Node& alternative) {
    const TQsASN1DataType t = alternative.DataType();
    // An implicit tag replaces the type's own identifier octet, so such an alternative could not
    // be recognised by its type and has to stay a node.
    return !alternative.Status().Contains(lsImplicit) &&
           (t == dtBool || t == dtInt || t == dtNull || t == dtEnum || IsASN1StringType(t) || IsASN1TimeType(t));
  }

  // The elements of text[pos, end) become children of parent.
  void Compile(size_t end, TQsASN1Node* parent) {
    // Calls itself through CompileElement for braces, with the position of the closing brace as
    // the new end. Several elements may stand side by side at the top level: template 18 gives its
    // parent two children, AttrType and AttrValue.
    while (true) {
      // Commas are optional and may be repeated or trailing. Template 38 has none between "}" and
      // "BIT", and the list in template 62 ends with one; both compile.
      while (pos < end && (text[pos] == ',' || text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' ||
                           text[pos] == '\n'))
        ++pos;
      if (pos >= end) return;
      CompileElement(end, parent);
    }
  }

  // Parses one element in a fixed order: quoted name, OPTIONAL, [tag], IMPLICIT, type keyword, [],
  // then a fixed value in parentheses or children in braces. All but the keyword can be left out,
  // yet those present must keep this order, since each is looked for once. For example, "Version"
  // OPTIONAL [0] INT gives an optional INT node with explicit tag 0.
  void CompileElement(size_t end, TQsASN1Node* parent) {
    String name;
    if (At(end, '"')) {
      ++pos;
      // A name runs to the next quote; there is no escape character, so a name cannot contain one.
      const size_t close = Find(end, '"');
      name = AsciiToString(text.substr(pos, close - pos));
      pos = close + 1;
      SkipBlanks(end);
    }
    const bool optional = Word(end, "OPTIONAL");
    // Tag 0 is a regular tag number, so a negative value has to stand for an untagged element.
    int tag = -1;
    // Brackets before the type hold a tag number, while brackets after it must be empty and mean
    // repetition. Only the position tells the two apart.
    if (At(end, '[')) {
      ++pos;
      const size_t close = Find(end, ']');
      // The upper limit is 30 because a tag field of 31 sets all five low bits, which in BER
      // announces a tag number continued in further octets.
      tag = StrToInt(AsciiToString(text.substr(pos, close - pos)));
      // The tag number shares the identifier octet with the class bits.
      if (tag < 0 || tag > 30) Malformed();
      pos = close + 1;
      SkipBlanks(end);
    }
    const bool implicit = Word(end, "IMPLICIT");
    const size_t start = pos;
    while (pos < end && ((text[pos] >= '0' && text[pos] <= '9') || (text[pos] >= 'A' && text[pos] <= 'Z'))) ++pos;
    const TQsASN1DataType type = Keyword(text.substr(start, pos - start));
    SkipBlanks(end);
    bool repeated = false;
    // The two brackets must be adjacent. The length test comes first so that text[pos + 1] is not
    // read beyond the level.
    if (At(end, '[')) {
      if (pos + 1 >= end || text[pos + 1] != ']') Malformed();
      repeated = true;
      pos += 2;
      SkipBlanks(end);
    }
    // IMPLICIT needs a tag to put in place of the type's own identifier, and ANY, ARRAY and CHOICE
    // have no single identifier that could be replaced.
    if (implicit && (tag < 0 || type == dtAny || type == dtArray || type == dtChoice)) Malformed();

    // The node is added only after the prefix, type and tag rules have been checked; from here on,
    // the rest of the element fills it in.
    TQsASN1Node* node = parent->AddChild(type);
    node->name_ = std::move(name);
    // An untagged type takes its identifier from the table, and ANY takes 0xFF, which no tag can
    // produce as the highest is 0xA0 | 30 = 0xBE. Explicit tags wrap a complete element and are
    // therefore constructed: "[3] SEQ" gives A3. Implicit tags stay constructed only for SEQ and
    // SET, so "[1] IMPLICIT BIT" gives 81 but "[1] IMPLICIT SET[]" gives A1.
    if (tag < 0)
      node->identifier_ = type == dtAny ? 0xFF : ASN1TypeInfos[type].Identifier;
    else
      node->identifier_ = static_cast<uint8_t>((implicit && type != dtSeq && type != dtSet ? 0x80 : 0xA0) | tag);
    if (implicit) node->status_.Include(lsImplicit);
    if (optional) node->status_.Include(lsOptional);
    // The braces after SEQ[] are compiled once, exactly like those of a plain SEQ; this flag is
    // the only difference between the two nodes.
    if (repeated) node->status_.Include(lsArray);

    switch (type) {
      // NULL has no content that could fill it later, so it must not count as empty from the
      // start.
      case dtNull: node->status_.Exclude(lsEmpty); break;
      case dtOID:
        if (At(end, '(')) {
          ++pos;
          const size_t close = Find(end, ')');
          node->fixedValue_ = AsciiToString(text.substr(pos, close - pos));
          // The result is discarded, as the node keeps the text form. A bad number is thus
          // reported while compiling, with seCannotConvert and not the seWrongDataFormat of
          // Malformed.
          TQsASN1ValueWriter::TextToOID(node->fixedValue_);  // refuses a malformed fixed value
          // A fixed value already is the content of the node, so it must not be treated as still
          // to be filled.
          node->MarkNotEmpty();
          pos = close + 1;
          SkipBlanks(end);
        }
        break;
      case dtArray:
      case dtChoice:
      case dtBit:
      case dtOctStr:
      case dtSeq:
      case dtSet:
        // Braces after BIT or OCTSTR describe ASN.1 data nested in the octets, as in template 37,
        // where the BIT holds a SEQ of two INTs. Without braces these types are plain content,
        // whereas CHOICE, SEQ and SET must have them.
        if (At(end, '{')) {
          // MatchingBrace has to run before pos moves past the opening brace, because it counts
          // that brace. The inner Compile then stops exactly at close, and pos continues behind
          // it.
          const size_t close = MatchingBrace(end);
          ++pos;
          Compile(close, node);
          pos = close + 1;
        } else if (type == dtChoice || type == dtSeq || type == dtSet) {
          Malformed();
        }
        break;
      default: RTL_ASSERT(type < kASN1DataTypeCount, u"TdsASN1"); break;
    }
    // The test for children is needed because all_of is true for an empty range. A single
    // alternative that is not collapsible, such as a SEQ, keeps the whole CHOICE as a node with
    // children and names.
    if (type == dtChoice && !node->children_.empty() &&
        std::all_of(node->children_.begin(), node->children_.end(), [](const auto& c) { return Collapsible(*c); })) {
      // The types must be collected before the alternatives are cleared. For "CHOICE {UTCTIME,
      // GENTIME}" the node ends with two accepted types and no children; names given to folded
      // alternatives are lost.
      for (const auto& alternative : node->children_) node->acceptedTypes_.Include(alternative->DataType());
      node->children_.clear();
    }
  }
};

// The root is only a container: a text with one outer SEQ gives it one child, and an empty text
// gives it none. If compiling throws, the unique_ptr releases the partial tree and the caller gets
// the exception.
std::unique_ptr<TQsASN1Node> CompileASN1Template(std::string_view text) {
  auto root = std::make_unique<TQsASN1Node>();
  TQsTemplateCompiler compiler{text};
  compiler.Compile(text.size(), root.get());
  return root;
}

// ---------------------------------------------------------------------------
// Cache: each slot is compiled once, on first use; a failed compilation
// leaves the slot to be tried again.

namespace {
struct TTemplateCache {
  // Roots and Once are parallel, so slot i of one belongs to slot i of the other. A once_flag
  // cannot be reset, which means a compiled tree is never replaced and references to it stay valid
  // while the cache exists.
  std::array<std::unique_ptr<TQsASN1Node>, kASN1TemplateCount> Roots;
  std::array<std::once_flag, kASN1TemplateCount> Once;
};
// A static inside a function is built on the first call, under the language's own locking. Code
// that runs during static initialization elsewhere can therefore ask for templates already.
TTemplateCache& TemplateCache() {
  static TTemplateCache cache;
  return cache;
}
}  // namespace

// Hands out a reference to the shared tree, not a copy. The cache keeps ownership, and since
// several threads may read the same tree at once, callers must leave it unchanged.
const TQsASN1Node& GetASN1Template(TQsASN1Template id) {
  RTL_ASSERT(id < kASN1TemplateCount, u"TdsASN1");
  TTemplateCache& cache = TemplateCache();
  // Threads that ask for the same id wait until the first one has finished, while other ids
  // compile independently. An exception passes through call_once to the caller without setting the
  // flag. Once the call returns, the slot can be read without a lock.
  std::call_once(cache.Once[id], [&] { cache.Roots[id] = CompileASN1Template(ASN1TemplateText(id)); });
  return *cache.Roots[id];
}

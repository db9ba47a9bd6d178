// X.509 certificates and revocation lists as key-store items, and the checks
// of a certificate against its issuer, its CRLs and a chain. The checks never
// raise for a failed test: they add reasons to a status set.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <vector>

#include "rtl/RtlDateTime.h"
#include "security/TdsBridge.h"
#include "security/TdsCertificateExtTypes.h"

class TQsASN1Compiler;
class TQsCertificate;
class TQsRevocationList;

enum TQsEncoding : uint8_t { encDER, encPEM };

enum TQsCertificateStatus : uint8_t {
  csValid, csOtherError, csExpired, csInsecureSignature, csInvalidPolicies, csUnknownCriticalExtension,
  csCRLNotFound, csCRLIsNotValid, csCertificateIsRevoked, csInvalidBasicConstraints, csInvalidKeyUsage,
  csIssuerNotEqualSubject, csInvalidSubjectName, csUntrustedRoot, csInvalidSignature,
};

// Empty: the certificate passed. Bit n stands for status n.
struct TQsCertificateStatusSet : TQsSet<TQsCertificateStatus> {
  using TQsSet::TQsSet;
  TQsCertificateStatusSet(TQsSet<TQsCertificateStatus> set) : TQsSet(set) {}
};

// Asks the application for the CRL of a distribution point (Update: the one
// handed back first is stale). The handler keeps owning the CRL it returns.
using TQsGetCRLEvent =
    std::function<void(TObject* sender, const TQsGeneralNames& distributionPoint, bool update, TQsRevocationList*& crl)>;

// No reason found by the last revocation check.
inline constexpr uint8_t kNoRevocationReason = 255;

class TQsCertificate;
inline constexpr char16_t kCertificateListKind[] = u"crt";
class TQsStoredCertificateList : public TQsTypedStoreItemList<TQsCertificate, kCertificateListKind> {
 public:
  using TQsTypedStoreItemList::TQsTypedStoreItemList;
  // The first certificate (loaded in list order) whose subject equals Subject.
  TQsCertificate* FindBySubject(const TQsDistinguishedName* subject);
  // Every one of them, in list order (several roots may share a subject).
  std::vector<TQsCertificate*> FindAllBySubject(const TQsDistinguishedName* subject);
};

inline constexpr char16_t kCRLListKind[] = u"crl";
class TQsRevocationListCollection : public TQsTypedStoreItemList<TQsRevocationList, kCRLListKind> {
 public:
  using TQsTypedStoreItemList::TQsTypedStoreItemList;
  // Lowercase hex of the SHA-1 of the URL's UTF-8 bytes.
  static String NameFromURL(const String& url);
};

// Common part of certificates and CRLs: DER, the parse tree and PEM framing.
class TQsSignedItem {
 public:
  // The text between the BEGIN and END lines of the label, trimmed; empty
  // when either line is missing.
  static String ExtractPEMBody(std::u16string_view text, std::u16string_view label);
  // PEM body of the first label that has one, Base64-decoded; else the bytes.
  static TBytes DecodePEMOrDER(const TBytes& bytes, std::initializer_list<std::u16string_view> labels);
  static void WritePEM(std::ostream& stream, std::u16string_view label, const TBytes& der);
  // The bytes from the stream's position to its end; a whole file (RTL file
  // errors); a file created or truncated and written.
  static TBytes ReadRest(std::istream& stream);
  static TBytes ReadWholeFile(const String& fileName);
  static void WriteWholeFile(const String& fileName, const std::string& bytes);
};

class TQsCertificate : public TQsStoreItem, public IQsKeyUser {
 public:
  using TContextFree = std::function<void(void* context)>;
  static constexpr std::u16string_view StaticClassName() { return u"TQsCertificate"; }
  explicit TQsCertificate(TQsStoredCertificateList* list = nullptr);
  ~TQsCertificate() override;

  TQsStoreItemClass ItemClass() const override { return TQsStoreItemClass::Of<TQsCertificate>(); }
  // Same DER and both keys private or both public.
  bool Equals(const TQsStoreItem* other) const override;

  // Replaces the whole certificate (seWrongCertContext); the context is
  // released through its callback when replaced or cleared.
  void SetRawData(void* context, TContextFree freeContext, const TBytes& der);
  const TBytes& GetRawData() const { return der_; }
  void* Context() const { return context_; }
  // PEM ("CERTIFICATE", "X509 CERTIFICATE", "TRUSTED CERTIFICATE") or DER;
  // the password is not used.
  void ImportFrom(std::istream& stream, const String& password = String());
  void ImportFrom(const String& fileName, const String& password = String());
  // seCertificateNotReady when not ready.
  void ExportTo(std::ostream& stream, TQsEncoding encoding);
  void ExportTo(const String& fileName, TQsEncoding encoding);
  TBytes GetFingerprint(TQsHashAlgorithm hash);
  String GetFingerprintText(TQsHashAlgorithm hash);

  TQsDistinguishedName* Issuer();
  TQsDistinguishedName* Subject();
  String IssuerName();
  String SubjectName();
  TDateTime NotBefore();
  TDateTime NotAfter();
  String SerialNumber();
  int Version();
  // The algorithm inside TBSCertificate.
  TQsSignatureAlgorithmIdentifier* SignatureAlgorithm();
  TBytes SignatureValue();
  TQsCertificateExtensions* Extensions();
  String SubjectKeyIdentifierText();
  // Built from SubjectPublicKeyInfo on first use; may later take the
  // matching private key only (seCertKeyCannotBeChanged).
  TQsAsymmetricKey* Key();
  bool IsSelfSigned();
  // This certificate's signature under the issuer's key. The signature
  // algorithm inside TBSCertificate must equal the outer one.
  bool VerifySignedBy(TQsCertificate* issuer);
  static bool CheckPolicies(const TQsExtCertificatePolicies* subject, const TQsExtCertificatePolicies* issuer);

  TBytes Sign(const TBytes& data, TQsHashAlgorithm hash, TQsPaddingMode padding);
  TBytes SignHash(const TBytes& digest, TQsHashAlgorithm hash, TQsPaddingMode padding);
  bool VerifySign(const TBytes& data, const TBytes& signature, TQsHashAlgorithm hash, TQsPaddingMode padding);
  bool VerifyHashSign(const TBytes& digest, const TBytes& signature, TQsHashAlgorithm hash, TQsPaddingMode padding);
  TBytes Encrypt(const TBytes& data);
  TBytes Decrypt(const TBytes& data);

  TQsStoredCertificateList* CertificateList() const { return static_cast<TQsStoredCertificateList*>(List()); }
  // The CRL reason found by the last revocation check, kNoRevocationReason when none.
  uint8_t RevocationReason() const { return revocationReason_; }

  // Checks this certificate against its issuer (nil: as a root): adds flags,
  // removes only csUntrustedRoot (for a self-signed root).
  void VerifyCertificateChain(const TQsGetCRLEvent& onGetCRL, TQsCertificate* ca, TQsCertificateStatusSet& status);
  // Through the CRL distribution points; an unassigned handler: seInvalidInputArgs.
  void VerifyCRLRevocation(const TQsGetCRLEvent& onGetCRL, TQsCertificate* ca, TQsCertificateStatusSet& status);

  static String NameToText(const TQsDistinguishedName* name);
  static void GetSignatureHashAndPadding(const TQsSignatureAlgorithmIdentifier& algorithm, TQsHashAlgorithm& hash,
                                         TQsPaddingMode& padding);
  // Verifies the signature of signed bytes under key with the identifier's
  // hash, padding and PSS parameters (on a copy of the key, so a key shared
  // between threads is never changed).
  static bool VerifySignature(TQsAsymmetricKey& key, const TQsSignatureAlgorithmIdentifier& algorithm,
                              const TBytes& signed_, const TBytes& signature);

  // IQsKeyUser: the key may change only into the matching private key.
  void KeyChanged(TQsAsymmetricKey& key) override;
  bool PinsKeyStorage() const override { return true; }

 protected:
  friend class TQsCertificateAccess;
  void AssignItem(const TQsStoreItem* source) override;
  void ClearData() override;
  void SetContext(void* context, TContextFree freeContext);
  void VerifyDeltaCRL(const TQsGetCRLEvent& onGetCRL, const TQsGeneralNames& names, TQsRevocationList* base,
                      TQsCertificate* ca, TQsCertificateStatusSet& status);

 private:
  TQsASN1Node* Node(std::u16string_view name);
  void BuildKey();
  std::unique_ptr<TQsASN1Compiler> tree_;
  TBytes der_;
  void* context_ = nullptr;
  TContextFree freeContext_;
  std::unique_ptr<TQsDistinguishedName> issuer_, subject_;
  std::unique_ptr<TQsCertificateExtensions> extensions_;
  std::unique_ptr<TQsAsymmetricKey> key_, keySnapshot_;
  std::unique_ptr<TQsSignatureAlgorithmIdentifier> signatureAlgorithm_;
  uint8_t revocationReason_ = kNoRevocationReason;
  int selfSigned_ = -1;
  bool restoringKey_ = false;
};

// Lets the keychain store attach its reference to a certificate.
class TQsCertificateAccess {
 public:
  static void SetCertificateContext(TQsCertificate& certificate, void* context, TQsCertificate::TContextFree free) {
    certificate.SetContext(context, std::move(free));
  }
};

class TQsRevokedEntry : public TQsCloneableObject {
 public:
  QS_CLASS_NAME(TQsRevokedEntry)
  std::unique_ptr<TQsCloneableObject> Clone() const override;
  void Assign(const TQsCloneableObject* source) override;
  // Decoded on first use (seWrongDataFormat).
  TQsCertificateExtensions* Extensions();
  String SerialNumber;
  TDateTime RevocationDate = 0;
  TBytes EncodedExtensions;  // whole CrlEntryExtensions element, emptied once decoded

 private:
  TQsCertificateExtensions extensions_;
};

class TQsRevokedEntryList : public TQsX509List<TQsRevokedEntry> {};

class TQsRevocationList : public TQsStoreItem {
 public:
  static constexpr std::u16string_view StaticClassName() { return u"TQsRevocationList"; }
  explicit TQsRevocationList(TQsRevocationListCollection* list = nullptr);
  ~TQsRevocationList() override;

  TQsStoreItemClass ItemClass() const override { return TQsStoreItemClass::Of<TQsRevocationList>(); }
  // Equal DER.
  bool Equals(const TQsStoreItem* other) const override;

  // seWrongCRLContext for empty bytes or no CRL.
  void SetRawData(const TBytes& der);
  const TBytes& GetRawData() const { return der_; }
  // PEM ("X509 CRL", "CRL") or DER; the password is not used.
  void ImportFrom(std::istream& stream, const String& password = String());
  void ImportFrom(const String& fileName, const String& password = String());
  // seCRLNotReady when not ready.
  void ExportTo(std::ostream& stream, TQsEncoding encoding);
  void ExportTo(const String& fileName, TQsEncoding encoding);
  // An HTTP download, named by NameFromURL; the caller owns the result.
  static std::unique_ptr<TQsRevocationList> CreateFromURL(const String& url);

  int Version();
  TQsDistinguishedName* Issuer();
  String IssuerName();
  TDateTime ThisUpdate();
  // The zero date when absent: such a CRL is always past its next update.
  TDateTime NextUpdate();
  TQsSignatureAlgorithmIdentifier* SignatureAlgorithm();
  TBytes SignatureValue();
  TQsCertificateExtensions* CrlExtensions();
  TQsRevokedEntryList* RevokedCertificates();
  TQsRevocationListCollection* CRLList() const { return static_cast<TQsRevocationListCollection*>(List()); }

  bool MatchesDistributionPoint(TQsCertificate* certificate, const TQsDistributionPoint* point);
  bool MatchesDeltaCRL(TQsRevocationList* delta);
  // The entries are always decoded: reasons and certificate issuers count.
  bool IsRevoked(TQsCertificate* certificate, TQsCRLReason& reason);
  void VerifyIssuer(TQsCertificate* ca, TQsCertificateStatusSet& status);
  bool VerifySignedBy(TQsCertificate* certificate);

 protected:
  void AssignItem(const TQsStoreItem* source) override;
  void ClearData() override;

 private:
  TQsASN1Node* Node(std::u16string_view name);
  // Switches the tree to the template with decoded entries (seWrongCRLContext).
  void ParseEntries();
  void Parse(TQsASN1Template id);
  std::unique_ptr<TQsASN1Compiler> tree_;
  TBytes der_;
  bool entriesPending_ = true;
  std::unique_ptr<TQsSignatureAlgorithmIdentifier> signatureAlgorithm_;
  std::unique_ptr<TQsDistinguishedName> issuer_;
  std::unique_ptr<TQsCertificateExtensions> extensions_;
  std::unique_ptr<TQsRevokedEntryList> entries_;
};

class TQsCertificateChain {
 public:
  TQsCertificateChain() = delete;
  // Leaf first. Starts from exactly [csUntrustedRoot]; a self-signed last
  // certificate removes it. Path-length constraints of the CAs are checked.
  static void VerifyChain(const TQsGetCRLEvent& onGetCRL, const std::vector<TQsCertificate*>& chain,
                          TQsCertificateStatusSet& status);
};

// Certificate, CRL and CRL-entry extensions: the extension base class, the
// extension list with the factory that turns a decoded Extensions node into
// one typed object per extension, the CRL reason vocabulary, and the loader
// class through which other units reach the protected node loaders of the
// X.509 objects. Extensions are decode-only: the raw value is the one
// encoded form.
#pragma once

#include <memory>
#include <string_view>

#include "rtl/RtlString.h"
#include "security/TdsASN1.h"
#include "security/TdsAlgorithms.h"
#include "security/TdsX509Base.h"
#include "security/TdsX509Names.h"

class TQsAlgorithmIdentifier;

class TQsCertificateExtension : public TQsCloneableObject {
 public:
  QS_CLASS_NAME(TQsCertificateExtension)
  // Keeps a copy of the value; a subclass decodes it in its own constructor,
  // so a value it cannot read leaves no object.
  TQsCertificateExtension(std::u16string_view oid, bool critical, const TBytes& value);

  // The same class made from OID, flag and raw value, so decoded anew.
  std::unique_ptr<TQsCloneableObject> Clone() const override;
  // Copies OID, flag and raw value from any extension, then decodes them by
  // this object's own rules.
  void Assign(const TQsCloneableObject* source) override;
  // The base keeps the raw value only.
  virtual void Decode(const TBytes&) {}
  // Base: the raw value in lower-case hex.
  virtual String ToString() const;

  const TQsOid& ExtnID() const { return *extnID_; }
  bool Critical() const { return critical_; }
  const TBytes& ExtnValue() const { return extnValue_; }

 private:
  std::unique_ptr<TQsOid> extnID_;
  bool critical_;
  TBytes extnValue_;
};

// Clone for a typed extension: an object of Self from OID, flag and value.
template <class Self, class Base = TQsCertificateExtension>
class TQsTypedExtension : public Base {
 public:
  using Base::Base;
  std::unique_ptr<TQsCloneableObject> Clone() const override {
    return std::make_unique<Self>(this->ExtnID().Value(), this->Critical(), this->ExtnValue());
  }
};

class TQsCertificateExtensions : public TQsX509List<TQsCertificateExtension> {
 public:
  // The first item of exactly that class (a subclass does not match); nil when none.
  TQsCertificateExtension* FindByClass(const TQsClassRef& extensionClass) const;
  template <class T>
  T* Find() const {
    return static_cast<T*>(FindByClass(TQsClassRef::Of<T>()));
  }

 protected:
  friend class TQsASN1ObjectLoader;
  // The factory over a SEQ OF Extension node: clears, then one typed object
  // per extension, chosen by OID. An extension that does not decode, or one
  // whose OID comes twice (RFC 5280 4.2), fails the whole call.
  void LoadFromNode(TQsASN1Node* node);
};

// Reasons of revocation, as CRL reason codes and ReasonFlags name them.
enum TQsCRLReason : uint8_t {
  keyCompromise, cACompromise, affiliationChanged, superseded, cessationOfOperation,
  certificateHold, privilegeWithdrawn, aACompromise, removeFromCRL, unspecified,
};
using TQsCRLReasons = TQsSet<TQsCRLReason>;
String CRLReasonToText(TQsCRLReason reason);

// One Signed Certificate Timestamp of RFC 6962.
class TQsSignedCertificateTimestamp : public TQsCloneableObject {
 public:
  QS_CLASS_NAME(TQsSignedCertificateTimestamp)
  std::unique_ptr<TQsCloneableObject> Clone() const override;
  void Assign(const TQsCloneableObject* source) override;
  // The TLS-encoded SCT at bytes[position, end); only version 1 (0) is read
  // past its version octet. Anything reaching past end: seWrongExtensionData.
  void Parse(const TBytes& bytes, size_t position, size_t end);
  String ToString() const;

  int32_t Version = 0;
  TBytes LogID;
  TDateTime Timestamp = 0;  // local time
  TQsHashAlgorithm HashAlgorithm = haNone;
  TQsAsymmetricAlgorithm SignatureAlgorithm = aaRSA;
  TBytes Signature;
};

class TQsSignedCertificateTimestampList : public TQsX509List<TQsSignedCertificateTimestamp> {
 public:
  // The TLS-encoded SignedCertificateTimestampList; clears first.
  void Parse(const TBytes& bytes);
  // Each item's text followed by CR LF.
  String ToString() const;
};

// Class operations only: the protected loaders and setters of the X.509
// objects for the certificate, CRL and key code.
class TQsASN1ObjectLoader {
 public:
  TQsASN1ObjectLoader() = delete;
  static void LoadFromNode(TQsAlgorithmIdentifier* identifier, TQsASN1Node* node);
  static void LoadFromNode(TQsDistinguishedName* name, TQsASN1Node* node);
  static void LoadFromNode(TQsAttributeList* list, TQsASN1Node* node);
  static void LoadFromNode(TQsCertificateExtensions* list, TQsASN1Node* node);
  static void SetOnChanging(TQsOid* oid, TQsOid::TNotifyEvent event) { oid->OnChanging = std::move(event); }
  static void SetOnChange(TQsOid* oid, TQsOid::TNotifyEvent event) { oid->OnChange = std::move(event); }
  static void SetReadOnly(TQsOid* oid, bool value) { oid->SetReadOnly(value); }
  static void SetReadOnly(TQsAlgorithmIdentifier* identifier, bool value);
};

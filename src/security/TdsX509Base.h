// The smallest X.509 building blocks: the object identifier holder every X.509
// object keeps its OIDs in, the typed owning list the X.509 classes use,
// AlgorithmIdentifier with its signature subclass, and the RSASSA-PSS and
// RSAES-OAEP parameters of RFC 4055 / RFC 8017.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "rtl/RtlString.h"
#include "security/TdsASN1.h"
#include "security/TdsAlgorithms.h"
#include "security/TdsUtils.h"

class TQsASN1ObjectLoader;

// The parts with the separator between them.
String JoinTexts(const std::vector<String>& parts, std::u16string_view separator);

// An owning list of T whose GetItem answers T and whose SetItem refuses nil
// (seInvalidInputArgs) and items of another class.
template <class T>
class TQsX509List : public TQsTypedObjectList<T> {
 public:
  T* GetItem(int index) const { return this->Items(index); }
  void SetItem(int index, std::unique_ptr<T> item) {
    if (!item) throw EQsError(seInvalidInputArgs);
    TQsObjectList::SetItem(index, std::move(item));
  }
};

// A dotted OID with its display name. Names come from the OID table unless set.
class TQsOid : public TQsCloneableObject {
 public:
  using TNotifyEvent = std::function<void(TQsOid* sender)>;

  QS_CLASS_NAME(TQsOid)
  TQsOid() = default;
  explicit TQsOid(std::u16string_view oid);

  std::unique_ptr<TQsCloneableObject> Clone() const override;
  // Copies value and stored name; events and the read-only flag stay.
  void Assign(const TQsCloneableObject* source) override;

  const String& Value() const { return value_; }
  // Changes the value; the stored name becomes the table's name (empty when unknown).
  void SetValue(std::u16string_view oid);
  // The stored name, else the dotted value.
  String Name() const { return name_.empty() ? value_ : name_; }
  // Stores the name; a name the table knows also sets the value.
  void SetName(std::u16string_view name);
  bool ReadOnly() const { return readOnly_; }
  // seChangingReadOnlyObject while read-only.
  void CheckReadOnly() const;

 protected:
  friend class TQsASN1ObjectLoader;
  friend class TQsAlgorithmIdentifier;
  void SetReadOnly(bool value) { readOnly_ = value; }
  TNotifyEvent OnChanging;
  TNotifyEvent OnChange;

 private:
  template <class F>
  void Change(F&& apply);
  String value_;
  String name_;
  bool readOnly_ = false;
};

using TQsOidList = TQsX509List<TQsOid>;

// ---------------------------------------------------------------------------
// Algorithm identifiers

// RSASSA-PSS-params. Fields at their defaults are left out of the encoding.
class TQsRSAPSSParameters {
 public:
  void SetDefaults() { *this = TQsRSAPSSParameters(); }
  // nil: seInvalidInputArgs.
  void Assign(const TQsRSAPSSParameters* source);
  TBytes Encode() const;
  // Empty input: seInvalidInputArgs; not the structure: seWrongDataFormat;
  // a mask generation other than MGF1: seUnknownMGFId; an unknown digest:
  // seUnknownHashAlgorithm.
  void Decode(const TBytes& bytes);

  TQsHashAlgorithm HashAlgorithm = haSHA1;
  String MGFAlgorithm = u"1.2.840.113549.1.1.8";
  TQsHashAlgorithm MGFHashAlgorithm = haSHA1;
  int32_t SaltLength = 20;
  int32_t TrailerField = 0;  // 0: absent
};

// RSAES-OAEP-params; the label is always empty.
class TQsRSAOAEPParameters {
 public:
  void Assign(const TQsRSAOAEPParameters* source);
  TQsHashAlgorithm HashAlgorithm() const { return hashAlgorithm_; }
  void SetHashAlgorithm(TQsHashAlgorithm value);
  TBytes Encode() const;
  void Decode(const TBytes& bytes);
  // The digest of the empty label under HashAlgorithm.
  TBytes LabelHash();

  String MGFAlgorithm = u"1.2.840.113549.1.1.8";
  TQsHashAlgorithm MGFHashAlgorithm = haSHA1;

 private:
  TQsHashAlgorithm hashAlgorithm_ = haSHA1;
  TBytes labelHash_;
};

class TQsAlgorithmIdentifier : public TQsCloneableObject {
 public:
  QS_CLASS_NAME(TQsAlgorithmIdentifier)
  TQsAlgorithmIdentifier();
  // Always this base class, also for a subclass.
  std::unique_ptr<TQsCloneableObject> Clone() const override;
  void Assign(const TQsCloneableObject* source) override;

  const TQsOid& Algorithm() const { return *algorithm_; }
  // The whole DER element of the parameters (05 00 for NULL); empty when absent.
  const TBytes& Parameters() const { return parameters_; }
  bool ReadOnly() const { return readOnly_; }
  void SetAlgorithm(const TQsOid& oid);
  void SetParameters(const TBytes& parameters);
  // rsaEncryption with NULL parameters.
  void SetRSAEncryption();
  void Clear();
  // seChangingReadOnlyObject while read-only.
  void CheckReadOnly() const;

 protected:
  friend class TQsASN1ObjectLoader;
  // After any change of algorithm or parameters.
  virtual void AlgorithmChanged() {}
  void SetReadOnly(bool value);
  // A SEQ {"Algorithm", "Parameters"} node; lifts the read-only flag meanwhile.
  void LoadFromNode(TQsASN1Node* node);

 private:
  template <class F>
  void Change(F&& apply);
  std::unique_ptr<TQsOid> algorithm_;
  TBytes parameters_;
  bool readOnly_ = false;
};

// Derives digest and padding of a signature from its OID. An OID that names
// no known signature raises seUnknownHashAlgorithm (after storing it) and
// keeps the previous digest and padding.
class TQsSignatureAlgorithmIdentifier : public TQsAlgorithmIdentifier {
 public:
  QS_CLASS_NAME(TQsSignatureAlgorithmIdentifier)
  TQsHashAlgorithm HashAlgorithm() const { return hashAlgorithm_; }
  TQsPaddingMode PaddingMode() const { return paddingMode_; }
  // RSASSA-PSS: the parameters' digests; else the defaults.
  const TQsRSAPSSParameters& PSSParameters() const { return pss_; }

 protected:
  void AlgorithmChanged() override;

 private:
  TQsHashAlgorithm hashAlgorithm_ = haNone;
  TQsPaddingMode paddingMode_ = pmPKCS1Signature;
  TQsRSAPSSParameters pss_;
};

using TQsAlgorithmIdentifierList = TQsX509List<TQsAlgorithmIdentifier>;

// Parameters of the RSA padding schemes that carry choices: PSS signatures and
// OAEP encryption. Keys hold one object of each and read the hashes and the
// salt length from them.
#pragma once

#include "rtl/RtlString.h"
#include "security/TdsAlgorithms.h"
#include "security/TdsUtils.h"

// The mask generation function the library knows (MGF1).
inline constexpr std::u16string_view kMGF1OID = u"1.2.840.113549.1.1.8";

class TQsRSAPSSParameters : public TQsCloneableObject {
 public:
  QS_CLASS_NAME(TQsRSAPSSParameters)
  std::unique_ptr<TQsCloneableObject> Clone() const override;
  // Copies every field; nil or another class: seInvalidInputArgs.
  void Assign(const TQsCloneableObject* source) override;

  TQsHashAlgorithm Hash() const { return hash_; }
  void SetHash(TQsHashAlgorithm value) { hash_ = value; }
  const String& MGF() const { return mgf_; }
  void SetMGF(const String& value) { mgf_ = value; }
  TQsHashAlgorithm MGFHash() const { return mgfHash_; }
  void SetMGFHash(TQsHashAlgorithm value) { mgfHash_ = value; }
  int SaltLength() const { return saltLength_; }
  void SetSaltLength(int value) { saltLength_ = value; }
  int TrailerField() const { return trailerField_; }
  void SetTrailerField(int value) { trailerField_ = value; }

 private:
  TQsHashAlgorithm hash_ = haSHA1;
  String mgf_{kMGF1OID};
  TQsHashAlgorithm mgfHash_ = haSHA1;
  int saltLength_ = 20;
  int trailerField_ = 0;
};

class TQsRSAOAEPParameters : public TQsCloneableObject {
 public:
  QS_CLASS_NAME(TQsRSAOAEPParameters)
  std::unique_ptr<TQsCloneableObject> Clone() const override;
  // Copies the hashes and the MGF; nil or another class: seInvalidInputArgs.
  void Assign(const TQsCloneableObject* source) override;

  TQsHashAlgorithm Hash() const { return hash_; }
  void SetHash(TQsHashAlgorithm value);
  const String& MGF() const { return mgf_; }
  void SetMGF(const String& value) { mgf_ = value; }
  TQsHashAlgorithm MGFHash() const { return mgfHash_; }
  void SetMGFHash(TQsHashAlgorithm value) { mgfHash_ = value; }
  // The hash of the empty label under Hash, computed on first use and kept.
  const TBytes& LabelHash();

 private:
  TQsHashAlgorithm hash_ = haSHA1;
  String mgf_{kMGF1OID};
  TQsHashAlgorithm mgfHash_ = haSHA1;
  TBytes labelHash_;
};

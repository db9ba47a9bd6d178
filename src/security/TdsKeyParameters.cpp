/*
 * Copies the RSA padding parameters through their common base class and keeps the OAEP hash of the
 * empty label cached until the hash algorithm changes.
 */
#include "security/TdsKeyParameters.h"

#include "security/TdsAlgorithmSupport.h"
#include "security/TdsSSLConsts.h"

namespace {

template <class T>
const T& SourceOf(const TQsCloneableObject* source) {
  // dynamic_cast turns a null pointer into null, so nil and an object of another class end in the
  // same exception.
  auto* typed = dynamic_cast<const T*>(source);
  if (!typed) throw EQsError(seInvalidInputArgs);
  return *typed;
}

}  // namespace

std::unique_ptr<TQsCloneableObject> TQsRSAPSSParameters::Clone() const {
  return std::make_unique<TQsRSAPSSParameters>(*this);
}

void TQsRSAPSSParameters::Assign(const TQsCloneableObject* source) {
  *this = SourceOf<TQsRSAPSSParameters>(source);
}

std::unique_ptr<TQsCloneableObject> TQsRSAOAEPParameters::Clone() const {
  return std::make_unique<TQsRSAOAEPParameters>(*this);
}

void TQsRSAOAEPParameters::Assign(const TQsCloneableObject* source) {
  const auto& s = SourceOf<TQsRSAOAEPParameters>(source);
  // Goes through SetHash so that a label hash cached under another algorithm is dropped.
  SetHash(s.hash_);
  mgf_ = s.mgf_;
  mgfHash_ = s.mgfHash_;
}

void TQsRSAOAEPParameters::SetHash(TQsHashAlgorithm value) {
  if (value != hash_) labelHash_.clear();
  hash_ = value;
}

const TBytes& TQsRSAOAEPParameters::LabelHash() {
  if (labelHash_.empty()) labelHash_ = TQsAlgorithmSupport::CreateHash(hash_)->ComputeHash(TBytes());
  return labelHash_;
}

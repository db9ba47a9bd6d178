// Elliptic curves of EC keys: short-Weierstrass curves over GF(p) and GF(2^m)
// and the 25519 curve (X25519 agreement, Ed25519 signatures), their points,
// key-pair generation, signatures, scalar multiplication and point encoding.
//
// A curve object keeps no scratch state: every call works on its own
// temporaries, so one object may serve several threads that only read it.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "base/KXBigInteger.h"
#include "base/KXRandom.h"
#include "rtl/RtlString.h"
#include "security/TdsCipherSuites.h"
#include "security/TdsEC25519.h"

// The 32-byte private value of a 25519 key (an X25519 scalar or an Ed25519 seed).
class T32BytesField {
 public:
  T32BytesField() { value_.fill(0); }
  // The first 32 bytes; a shorter array leaves the value zero.
  explicit T32BytesField(const TBytes& bytes);
  bool Equal(const T32BytesField& other) const { return value_ == other.value_; }
  bool operator==(const T32BytesField& other) const { return Equal(other); }
  TBytes GetBytes() const { return TBytes(value_.begin(), value_.end()); }
  const TQsBytes32& Value() const { return value_; }
  ~T32BytesField() { value_.fill(0); }

 private:
  TQsBytes32 value_;
};

// The private value of an EC key: a scalar on Weierstrass curves, 32 bytes on 25519.
using TQsECPrivateValue = std::variant<TBigInteger, T32BytesField>;

class TQsECPointBase {
 public:
  virtual ~TQsECPointBase() = default;
  virtual String ClassName() const = 0;
  virtual std::unique_ptr<TQsECPointBase> Clone() const = 0;
  // A point of another class raises EConvertError "Cannot assign a %s to a %s".
  virtual void Assign(const TQsECPointBase* source) = 0;
  virtual bool Equals(const TQsECPointBase* other) const = 0;
};

// Jacobian (prime curves) or López-Dahab (binary curves) coordinates; Z = 1 is
// affine, Z = 0 the point at infinity.
class TQsProjectivePoint : public TQsECPointBase {
 public:
  TQsProjectivePoint() = default;
  TQsProjectivePoint(TBigInteger x, TBigInteger y, TBigInteger z) : X(std::move(x)), Y(std::move(y)), Z(std::move(z)) {}
  String ClassName() const override { return u"TQsProjectivePoint"; }
  std::unique_ptr<TQsECPointBase> Clone() const override { return std::make_unique<TQsProjectivePoint>(*this); }
  void Assign(const TQsECPointBase* source) override;
  // Coordinates compared as stored (affine points compare as points).
  bool Equals(const TQsECPointBase* other) const override;
  bool IsInfinity() const { return !Z || Z->IsZero(); }

  std::optional<TBigInteger> X, Y, Z;
};

// The 32-byte public value of a 25519 key.
class TQsEdPoint : public TQsECPointBase {
 public:
  TQsEdPoint() { value_.fill(0); }
  explicit TQsEdPoint(const TQsBytes32& value) : value_(value) {}
  String ClassName() const override { return u"TQsEdPoint"; }
  std::unique_ptr<TQsECPointBase> Clone() const override { return std::make_unique<TQsEdPoint>(*this); }
  void Assign(const TQsECPointBase* source) override;
  bool Equals(const TQsECPointBase* other) const override;
  const TQsBytes32& Value() const { return value_; }

 private:
  TQsBytes32 value_;
};

class TQsCurve;

// The EC part of a key; the key owns the objects.
struct TQsECKeyData {
  TQsECName CurveName = secp256r1;
  std::unique_ptr<TQsCurve> Curve;
  std::unique_ptr<TQsECPointBase> PublicPoint;
  std::optional<TQsECPrivateValue> PrivateValue;
};

class TQsCurve {
 public:
  virtual ~TQsCurve() = default;
  virtual String ClassName() const = 0;
  // A new object of the same class with the same parameters.
  virtual std::unique_ptr<TQsCurve> Clone() const = 0;
  // A curve of another class raises EConvertError "Cannot assign a %s to a %s".
  virtual void Assign(const TQsCurve* source);
  virtual bool Equals(const TQsCurve* other) const = 0;

  // Fills Data's PublicPoint and PrivateValue (random nil: the default source).
  virtual void GenerateKeyPair(TQsECKeyData& data, IQsRandom* random) const = 0;
  // Key size in bits: the field's bit length (m for GF(2^m)).
  virtual int BitSize() const = 0;
  virtual std::unique_ptr<TQsECPointBase> NewPoint() const = 0;
  // Private value * point; the result is affine.
  virtual std::unique_ptr<TQsECPointBase> ScalarMultiply(const TQsECPointBase* point,
                                                         const TQsECPrivateValue& scalar) const = 0;
  virtual std::unique_ptr<TQsECPointBase> DecodePoint(const TBytes& data, size_t offset, size_t length) const = 0;
  virtual TBytes EncodePoint(const TQsECPointBase* point) const = 0;
  virtual TBytes Sign(const TBytes& digest, const TQsECPrivateValue& privateValue,
                      const TQsECPointBase* publicPoint) const = 0;
  virtual bool Verify(const TBytes& digest, const TBytes& signature, const TQsECPointBase* publicPoint) const = 0;

  bool IsNamed() const { return isNamed_; }
  void SetIsNamed(bool value) { isNamed_ = value; }
  int Size() const { return size_; }
  void SetSize(int value) { size_ = value; }
  // The value's big-endian bytes left-padded to Size (a longer value is not cut).
  TBytes FieldElementBytes(const TBigInteger& value) const;

  // The object for a row of the named-curve table.
  static std::unique_ptr<TQsCurve> CreateNamed(TQsECName name);

 protected:
  TQsCurve() = default;
  explicit TQsCurve(const TQsECParameters& row) : isNamed_(true), size_(row.Size) {}
  TQsCurve(const TQsCurve&) = default;
  [[noreturn]] void AssignError(const TQsCurve* source) const;

 private:
  bool isNamed_ = false;
  int size_ = 0;
};

// y^2 = x^3 + ax + b over GF(p), or y^2 + xy = x^3 + ax^2 + b over GF(2^m).
class TQsWeierstrassCurve : public TQsCurve {
 public:
  void Assign(const TQsCurve* source) override;
  // Same class and Size, equal P, A, B, N and G.
  bool Equals(const TQsCurve* other) const override;
  void GenerateKeyPair(TQsECKeyData& data, IQsRandom* random) const override;
  std::unique_ptr<TQsECPointBase> NewPoint() const override { return std::make_unique<TQsProjectivePoint>(); }
  std::unique_ptr<TQsECPointBase> ScalarMultiply(const TQsECPointBase* point,
                                                 const TQsECPrivateValue& scalar) const override;
  std::unique_ptr<TQsECPointBase> DecodePoint(const TBytes& data, size_t offset, size_t length) const override;
  TBytes EncodePoint(const TQsECPointBase* point) const override;
  // ECDSA (SEC 1): DER SEQUENCE { r, s }; the nonce is drawn uniformly from [1, N-1].
  TBytes Sign(const TBytes& digest, const TQsECPrivateValue& privateValue,
              const TQsECPointBase* publicPoint) const override;
  // False for any signature that does not verify, including r or s outside
  // [1, N-1], a sum at infinity and a signature that is BER but not DER;
  // bytes that are no SEQUENCE of two INTEGERs raise seWrongDataFormat.
  bool Verify(const TBytes& digest, const TBytes& signature, const TQsECPointBase* publicPoint) const override;

  // Checks the parameters and sets up the field (seECCryptographyNotInitialized).
  virtual void Prepare() = 0;
  virtual bool IsOnCurve(const TQsProjectivePoint& point) const = 0;
  // k * point, or infinity; point must be affine (seInvalidInputArgs).
  TQsProjectivePoint Multiply(const TQsProjectivePoint& point, const TBigInteger& k) const;
  // In place; the point at infinity raises sePointInfinitive.
  virtual void ToAffine(TQsProjectivePoint& point) const = 0;
  virtual void Negate(TQsProjectivePoint& point) const = 0;
  virtual TQsProjectivePoint Add(const TQsProjectivePoint& p1, const TQsProjectivePoint& p2) const = 0;
  virtual TQsProjectivePoint Double(const TQsProjectivePoint& p) const = 0;
  // A uniform scalar in [1, N-1] (rejection sampling).
  TBigInteger RandomScalar(IQsRandom* random) const;
  // The leftmost bitlen(N) bits of a digest as a number (SEC 1 4.1.3 step 5).
  TBigInteger DigestToInteger(const TBytes& digest) const;

  std::optional<TBigInteger> P, A, B, N;
  TQsProjectivePoint G;
  TBytes Seed;
  int Cofactor = 0;

 protected:
  TQsWeierstrassCurve() = default;
  explicit TQsWeierstrassCurve(const TQsECParameters& row);
  TQsWeierstrassCurve(const TQsWeierstrassCurve&) = default;
  const TQsProjectivePoint& CheckAffine(const TQsECPointBase* point) const;
  // Affine table points make additions cheaper where the formulas allow it.
  virtual bool AffinePrecomputation() const = 0;
};

class TQsPrimeFieldCurve final : public TQsWeierstrassCurve {
 public:
  TQsPrimeFieldCurve() = default;
  explicit TQsPrimeFieldCurve(const TQsECParameters& row) : TQsWeierstrassCurve(row) { Prepare(); }
  String ClassName() const override { return u"TQsPrimeFieldCurve"; }
  std::unique_ptr<TQsCurve> Clone() const override { return std::make_unique<TQsPrimeFieldCurve>(*this); }
  int BitSize() const override { return P ? P->BitCount() : 0; }
  void Prepare() override;
  bool IsOnCurve(const TQsProjectivePoint& point) const override;
  void ToAffine(TQsProjectivePoint& point) const override;
  void Negate(TQsProjectivePoint& point) const override;
  TQsProjectivePoint Add(const TQsProjectivePoint& p1, const TQsProjectivePoint& p2) const override;
  TQsProjectivePoint Double(const TQsProjectivePoint& p) const override;

 protected:
  bool AffinePrecomputation() const override { return false; }
};

class TQsBinaryFieldCurve final : public TQsWeierstrassCurve {
 public:
  TQsBinaryFieldCurve() = default;
  explicit TQsBinaryFieldCurve(const TQsECParameters& row) : TQsWeierstrassCurve(row) { Prepare(); }
  String ClassName() const override { return u"TQsBinaryFieldCurve"; }
  std::unique_ptr<TQsCurve> Clone() const override { return std::make_unique<TQsBinaryFieldCurve>(*this); }
  // m, the degree of the reduction polynomial (163 for sect163k1).
  int BitSize() const override { return P ? P->BitCount() - 1 : 0; }
  void Prepare() override;
  bool IsOnCurve(const TQsProjectivePoint& point) const override;
  void ToAffine(TQsProjectivePoint& point) const override;
  void Negate(TQsProjectivePoint& point) const override;
  // Mixed López-Dahab addition: p2 must be affine (seInvalidInputArgs).
  TQsProjectivePoint Add(const TQsProjectivePoint& p1, const TQsProjectivePoint& p2) const override;
  TQsProjectivePoint Double(const TQsProjectivePoint& p) const override;
  int ABitCount() const { return aBitCount_; }

 protected:
  bool AffinePrecomputation() const override { return true; }

 private:
  int aBitCount_ = 0;
};

enum TQs25519Kind : uint8_t { ckX25519, ckEd25519 };

class TQs25519Curve final : public TQsCurve {
 public:
  TQs25519Curve() { SetSize(32); }
  // The row's values are not read: the curve counts as not named.
  explicit TQs25519Curve(const TQsECParameters&) : TQs25519Curve() {}
  String ClassName() const override { return u"TQs25519Curve"; }
  std::unique_ptr<TQsCurve> Clone() const override { return std::make_unique<TQs25519Curve>(*this); }
  void Assign(const TQsCurve* source) override;
  // Same class and Size; Kind is not compared.
  bool Equals(const TQsCurve* other) const override;
  void GenerateKeyPair(TQsECKeyData& data, IQsRandom* random) const override;
  int BitSize() const override { return 8 * Size(); }
  std::unique_ptr<TQsECPointBase> NewPoint() const override { return std::make_unique<TQsEdPoint>(); }
  // X25519 whatever the Kind; an all-zero result is returned as it is.
  std::unique_ptr<TQsECPointBase> ScalarMultiply(const TQsECPointBase* point,
                                                 const TQsECPrivateValue& scalar) const override;
  std::unique_ptr<TQsECPointBase> DecodePoint(const TBytes& data, size_t offset, size_t length) const override;
  TBytes EncodePoint(const TQsECPointBase* point) const override;
  // Ed25519 of the whole message whatever the Kind.
  TBytes Sign(const TBytes& message, const TQsECPrivateValue& privateValue,
              const TQsECPointBase* publicPoint) const override;
  bool Verify(const TBytes& message, const TBytes& signature, const TQsECPointBase* publicPoint) const override;
  std::unique_ptr<TQsEdPoint> DerivePublicPoint(const T32BytesField& privateValue) const;

  TQs25519Kind Kind() const { return kind_; }
  void SetKind(TQs25519Kind value) { kind_ = value; }

 private:
  TQs25519Kind kind_ = ckX25519;
};

// The process's random source for keys (the OS source unless replaced); nil
// after ClearDefaultRandom, and then every draw without an explicit source
// raises "Internal Error".
IQsRandom* DefaultRandom();
void SetDefaultRandom(IQsRandom* random);
// Random, else DefaultRandom, else "Internal Error".
IQsRandom& RandomSource(IQsRandom* random);

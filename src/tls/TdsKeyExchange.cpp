/*
 * Computes Diffie-Hellman shared secrets over named curves and prime fields. A curve key pair is
 * generated on construction; the peer's share is decoded on that same curve, then multiplied by
 * the private value. The provider at the end offers these steps through the key share interface
 * once installed.
 */
#include "tls/TdsKeyExchange.h"


#include "security/TdsSSLConsts.h"

TQsECDHEKeyPair::TQsECDHEKeyPair(TQsECName curve) {
  data_.CurveName = curve;
  data_.Curve = TQsCurve::CreateNamed(curve);
  data_.Curve->GenerateKeyPair(data_, nullptr);
}

TBytes TQsECDHEKeyPair::PublicShare() const { return data_.Curve->EncodePoint(data_.PublicPoint.get()); }

std::unique_ptr<IQsKeySharePeerPoint> TQsECDHEKeyPair::Decode(const uint8_t* data, size_t count) const {
  const TBytes bytes(data, data + count);
  return std::make_unique<TQsECDHEPeerPoint>(data_.Curve->DecodePoint(bytes, 0, bytes.size()));
}

TBytes TQsECDHEKeyPair::SharedSecret(const IQsKeySharePeerPoint& peer) const {
  const auto& point = dynamic_cast<const TQsECDHEPeerPoint&>(peer);
  auto product = data_.Curve->ScalarMultiply(point.Point.get(), *data_.PrivateValue);
  if (auto* ed = dynamic_cast<TQsEdPoint*>(product.get())) {
    TBytes secret(ed->Value().begin(), ed->Value().end());
    uint8_t any = 0;
    // ORs every byte together, so the result is zero only for an all-zero secret, which a
    // low-order peer point would force whatever the private value.
    for (uint8_t b : secret) any |= b;
    if (!any) throw EQsError(seIllegalKeyShareParameters);
    return secret;
  }
  auto& affine = dynamic_cast<TQsProjectivePoint&>(*product);
  if (affine.IsInfinity()) throw EQsError(seIllegalKeyShareParameters);
  // Only the X coordinate becomes the secret; infinity has no affine X, hence the check before.
  return data_.Curve->FieldElementBytes(*affine.X);
}

namespace {

class TQsKeyShareCurveProvider final : public IQsKeyShareCurves {
 public:
  std::unique_ptr<IQsKeyShareKeyPair> GenerateKeyPair(TQsECName curve) override {
    return std::make_unique<TQsECDHEKeyPair>(curve);
  }
  std::unique_ptr<IQsKeySharePeerPoint> DecodePoint(const IQsKeyShareKeyPair& key, const uint8_t* data,
                                                    size_t count) override {
    return dynamic_cast<const TQsECDHEKeyPair&>(key).Decode(data, count);
  }
};

}  // namespace

void InstallKeyShareCurves() {
  // Asked at every handshake, so that a provider set and later cleared (a test's own) does not
  // leave the process without one.
  static TQsKeyShareCurveProvider provider;
  // A provider already set stays in place.
  if (!KeyShareCurves()) SetKeyShareCurves(&provider);
}

// Bounds are inclusive: for p = 23 it accepts 2 to 21, refusing 0, 1 and 22, whose powers are
// trivial.
bool InOpenGroupRange(const TBigInteger& value, const TBigInteger& p) {
  const TBigInteger two(2);
  return value.Compare(two) >= 0 && value.Compare(p.Minus(two)) <= 0;
}

TBytes FiniteFieldSharedSecret(const TBigInteger& y, const TBigInteger& x, const TBigInteger& p,
                               TQsErrorCode errorCode) {
  if (!InOpenGroupRange(y, p)) throw EQsError(errorCode);
  // The length is the prime's, rounded up to whole bytes: 1023 bits give 128.
  return y.ModPow(x, p).GetBytes(static_cast<size_t>((p.BitCount() + 7) / 8));
}

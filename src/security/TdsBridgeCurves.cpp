/*
 * Elliptic-curve arithmetic for key generation, signing, verifying, scalar multiplication and
 * point coding. CreateNamed picks the curve class from a parameter row. The Weierstrass class
 * holds the scalar multiplication, the coding and ECDSA once, and calls field-specific Add,
 * Double, Negate, ToAffine and IsOnCurve in the prime and binary classes; the 25519 class hands
 * 32-byte values to the X25519 and Ed25519 functions. Points enter and leave the Weierstrass
 * operations in affine form (Z = 1), while other Z values stay inside a calculation. Prepare
 * derives reduction data from the parameters, so it has to run again whenever they are replaced,
 * as Assign does. Random bytes come from the caller's source or from one process-wide default.
 */
#include "security/TdsBridgeCurves.h"

#include <atomic>
#include <typeinfo>

#include "security/TdsASN1.h"
#include "security/TdsSSLConsts.h"

namespace {

// Atomic so that one thread may swap the source while others load it. Only the pointer is
// exchanged: the source is not owned here and has to outlive its users.
std::atomic<IQsRandom*> defaultRandom{&OSRandom()};

[[noreturn]] void RaiseAssign(const String& source, const String& target) {
  throw EConvertError(Format(u"Cannot assign a %s to a %s", {source, target}));
}

// The curve parameters are optional values; this turns the use of an unset one into an error
// instead of an undefined dereference.
const TBigInteger& Need(const std::optional<TBigInteger>& value) {
  if (!value) throw EQsError(seECCryptographyNotInitialized);
  return *value;
}

TQsProjectivePoint Infinity() { return TQsProjectivePoint(0, 0, 0); }

const TBigInteger& ScalarOf(const TQsECPrivateValue& value) {
  auto* k = std::get_if<TBigInteger>(&value);
  if (!k) throw EQsError(seInvalidInputArgs);
  return *k;
}

// A null point fails the cast too, so it raises the same error as a point of the wrong class.
const TQsEdPoint& EdPointOf(const TQsECPointBase* point) {
  auto* p = dynamic_cast<const TQsEdPoint*>(point);
  if (!p) throw EQsError(seInvalidInputArgs);
  return *p;
}

const T32BytesField& BytesOf(const TQsECPrivateValue& value) {
  auto* v = std::get_if<T32BytesField>(&value);
  if (!v) throw EQsError(seInvalidInputArgs);
  return *v;
}

// Width-5 non-adjacent form, least significant digit first: every non-zero
// digit is odd and within -15..15, and any two non-zero digits are at least
// five places apart.
std::vector<int> ComputeWNAF(TBigInteger k) {
  std::vector<int> digits;
  while (k.Sign() > 0) {
    int d = 0;
    if (k.GetBit(0)) {
      // For k = 23 the remainder 23 becomes -9, k grows to 32, and the digits come out as -9, 0,
      // 0, 0, 0, 1, which is 32 - 9. A zero or negative k gives no digits at all.
      d = static_cast<int>(k.Mod_(32).ToInt64());
      if (d >= 16) d -= 32;
      // Makes k a multiple of 32, so after the shift below the next four digits are zero; that
      // keeps the additions in Multiply rare.
      k = k.Minus(d);
    }
    digits.push_back(d);
    k = k.Shr_(1);
  }
  return digits;
}

}  // namespace

IQsRandom* DefaultRandom() { return defaultRandom.load(); }
void SetDefaultRandom(IQsRandom* random) { defaultRandom.store(random); }

// Falls back to the default source when the caller gives none, and raises if the default has been
// set to null as well.
IQsRandom& RandomSource(IQsRandom* random) {
  if (!random) random = DefaultRandom();
  if (!random) throw Exception(u"Internal Error");
  return *random;
}

// ---------------------------------------------------------------------------
// Points and private values

T32BytesField::T32BytesField(const TBytes& bytes) {
  value_.fill(0);
  // Input shorter than the field is not copied in part: the value stays all zero. Bytes beyond the
  // field's size are ignored.
  if (bytes.size() >= value_.size()) std::copy_n(bytes.begin(), value_.size(), value_.begin());
}

void TQsProjectivePoint::Assign(const TQsECPointBase* source) {
  if (!source) return;
  auto* p = dynamic_cast<const TQsProjectivePoint*>(source);
  if (!p) RaiseAssign(source->ClassName(), ClassName());
  *this = *p;
}

// Compares stored coordinates, so one point written with two different Z values counts as unequal.
// A coordinate unset on this side matches anything on the other, which makes the test one-sided;
// callers that need a true equality ask in both directions, as the curve's Equals does for G.
bool TQsProjectivePoint::Equals(const TQsECPointBase* other) const {
  auto* p = dynamic_cast<const TQsProjectivePoint*>(other);
  if (!p) return false;
  auto same = [](const std::optional<TBigInteger>& a, const std::optional<TBigInteger>& b) {
    return !a || (b && *a == *b);
  };
  return same(X, p->X) && same(Y, p->Y) && same(Z, p->Z);
}

void TQsEdPoint::Assign(const TQsECPointBase* source) {
  if (!source) return;
  auto* p = dynamic_cast<const TQsEdPoint*>(source);
  if (!p) RaiseAssign(source->ClassName(), ClassName());
  value_ = p->value_;
}

bool TQsEdPoint::Equals(const TQsECPointBase* other) const {
  auto* p = dynamic_cast<const TQsEdPoint*>(other);
  return p && p->value_ == value_;
}

// ---------------------------------------------------------------------------
// TQsCurve

void TQsCurve::AssignError(const TQsCurve* source) const { RaiseAssign(source->ClassName(), ClassName()); }

void TQsCurve::Assign(const TQsCurve* source) {
  if (!source) return;
  // Demands exactly the same class, not just a common base. The derived Assign methods call this
  // first and rely on it for their static_cast of the source.
  if (typeid(*source) != typeid(*this)) AssignError(source);
  isNamed_ = source->isNamed_;
  size_ = source->size_;
}

TBytes TQsCurve::FieldElementBytes(const TBigInteger& value) const {
  TBytes bytes = value.GetBytes();
  // Zeros go in front because the bytes are big-endian: a 30-byte value on a 32-byte field gets
  // two of them. A longer value is returned uncut.
  if (bytes.size() < static_cast<size_t>(size_)) bytes.insert(bytes.begin(), size_ - bytes.size(), 0);
  return bytes;
}

std::unique_ptr<TQsCurve> TQsCurve::CreateNamed(TQsECName name) {
  const TQsECParameters& row = TQsCipherSuites::Curve(name);
  switch (row.CryptographyClass) {
    case ccPrimeCurve: return std::make_unique<TQsPrimeFieldCurve>(row);
    case ccBinaryCurve: return std::make_unique<TQsBinaryFieldCurve>(row);
    case cc25519Curve: return std::make_unique<TQs25519Curve>(row);
  }
  // Reached only when the row's class matches none of the cases above.
  throw EQsError(seInvalidEllipticCurveName);
}

// ---------------------------------------------------------------------------
// TQsWeierstrassCurve

TQsWeierstrassCurve::TQsWeierstrassCurve(const TQsECParameters& row)
    : TQsCurve(row),
      P(TBigInteger(row.p, 16)),
      A(TBigInteger(row.a, 16)),
      B(TBigInteger(row.b, 16)),
      N(TBigInteger(row.n, 16)),
      G(TBigInteger(row.Gx, 16), TBigInteger(row.Gy, 16), 1) {}

void TQsWeierstrassCurve::Assign(const TQsCurve* source) {
  if (!source) return;
  TQsCurve::Assign(source);
  auto& s = static_cast<const TQsWeierstrassCurve&>(*source);
  P = s.P;
  A = s.A;
  B = s.B;
  N = s.N;
  G = s.G;
  Seed = s.Seed;
  Cofactor = s.Cofactor;
  // The reduction data, and the cached size of A on binary curves, still belong to the old
  // parameters until this call.
  Prepare();
}

bool TQsWeierstrassCurve::Equals(const TQsCurve* other) const {
  if (!other || typeid(*other) != typeid(*this) || other->Size() != Size()) return false;
  auto& o = static_cast<const TQsWeierstrassCurve&>(*other);
  // G is compared both ways because a point's Equals ignores coordinates unset on its own side.
  // Seed and Cofactor take no part in the comparison.
  return P == o.P && A == o.A && B == o.B && N == o.N && G.Equals(&o.G) && o.G.Equals(&G);
}

// Accepts only a complete projective point with Z = 1, so infinity is refused as well. Whether the
// point satisfies the curve equation is a separate question, answered by IsOnCurve.
const TQsProjectivePoint& TQsWeierstrassCurve::CheckAffine(const TQsECPointBase* point) const {
  auto* p = dynamic_cast<const TQsProjectivePoint*>(point);
  if (!p || !p->X || !p->Y || !p->Z || *p->Z != 1) throw EQsError(seInvalidInputArgs);
  return *p;
}

// Walks the signed digits of k from the top, doubling at each and adding a table entry at each
// non-zero one. For k = 23 the result starts at P, doubles five times to 32P and then adds -9P.
// Returns infinity when k is zero or a multiple of the point's order; otherwise the result is
// affine, so callers may read X directly.
TQsProjectivePoint TQsWeierstrassCurve::Multiply(const TQsProjectivePoint& point, const TBigInteger& k) const {
  CheckAffine(&point);
  // Odd multiples 1P, 3P, ..., 15P and their negatives.
  std::vector<TQsProjectivePoint> table{point};
  const TQsProjectivePoint twice = Double(point);
  for (int j = 1; j < 8; ++j) {
    TQsProjectivePoint next = Add(twice, table.back());
    // Table entries are passed to Add as the second operand, and the binary-field Add raises
    // unless that operand has Z = 1. The next round of this loop already depends on it.
    if (AffinePrecomputation() && !next.IsInfinity()) ToAffine(next);
    table.push_back(std::move(next));
  }
  std::vector<TQsProjectivePoint> negated = table;
  for (auto& t : negated) Negate(t);
  const std::vector<int> digits = ComputeWNAF(k);
  TQsProjectivePoint r = Infinity();
  for (size_t i = digits.size(); i-- > 0;) {
    r = Double(r);
    // Halving an odd digit gives its table index: 7 maps to entry 3, which is 7P, and -9 maps to
    // negated entry 4, which is -9P. The running result has to stay the first operand, since its Z
    // is arbitrary.
    if (int d = digits[i]) r = Add(r, d > 0 ? table[d / 2] : negated[-d / 2]);
  }
  // ToAffine raises for infinity, which is a valid result here and is left to the caller.
  if (!r.IsInfinity()) ToAffine(r);
  return r;
}

std::unique_ptr<TQsECPointBase> TQsWeierstrassCurve::ScalarMultiply(const TQsECPointBase* point,
                                                                    const TQsECPrivateValue& scalar) const {
  const TQsProjectivePoint& p = CheckAffine(point);
  auto r = std::make_unique<TQsProjectivePoint>(Multiply(p, ScalarOf(scalar)));
  // Multiply reports infinity as a value; this entry point treats it as a failure, so a returned
  // point is always finite.
  if (r->IsInfinity()) throw EQsError(sePointInfinitive);
  return r;
}

// Writes the uncompressed form: the byte 4, then X and Y at the full field width, or a single zero
// byte for infinity. Z is not divided out, so a finite point has to be affine already.
TBytes TQsWeierstrassCurve::EncodePoint(const TQsECPointBase* point) const {
  auto* p = dynamic_cast<const TQsProjectivePoint*>(point);
  if (!p) throw EQsError(seInvalidInputArgs);
  if (p->IsInfinity()) return TBytes{0};
  if (!p->X || !p->Y) throw EQsError(seInvalidInputArgs);
  TBytes out{4};
  for (const TBigInteger* c : {&*p->X, &*p->Y}) {
    TBytes b = c->GetBytes(static_cast<size_t>(Size()));
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

std::unique_ptr<TQsECPointBase> TQsWeierstrassCurve::DecodePoint(const TBytes& data, size_t offset,
                                                                 size_t length) const {
  // Written as a subtraction after the first test because offset + length could wrap around and
  // pass.
  if (offset > data.size() || length > data.size() - offset) throw EQsError(seWrongECPointFormat);
  if (length == 1 && data[offset] == 0) return std::make_unique<TQsProjectivePoint>(Infinity());
  const size_t size = static_cast<size_t>(Size());
  // With a 32-byte field only 65 bytes starting with 4 are accepted. The length is tested first,
  // so an empty range never reads data[offset].
  if (length != 2 * size + 1 || data[offset] != 4) throw EQsError(seWrongECPointFormat);
  auto p = std::make_unique<TQsProjectivePoint>(TBigInteger(data, offset + 1, size),
                                                TBigInteger(data, offset + 1 + size, size), 1);
  // Rejects points that miss the curve equation and also coordinates outside the field's range, so
  // each accepted point has one encoding.
  if (!IsOnCurve(*p)) throw EQsError(seWrongECPointFormat);
  return p;
}

TBigInteger TQsWeierstrassCurve::RandomScalar(IQsRandom* random) const {
  IQsRandom& source = RandomSource(random);
  const TBigInteger& n = Need(N);
  for (;;) {
    // Draws again instead of reducing modulo n, because a reduction would favour small values. As
    // n fills its top bit, at least about half of the draws are usable. The result lies in 1..n-1.
    TBigInteger k = TBigInteger::GenRandomBits(n.BitCount(), &source);
    if (k.Sign() > 0 && k < n) return k;
  }
}

TBigInteger TQsWeierstrassCurve::DigestToInteger(const TBytes& digest) const {
  TBigInteger e(digest);
  // ECDSA uses the leftmost bits of the digest. The excess is counted from the digest's byte
  // length, so leading zero bits count too: a 64-byte digest under a 256-bit n is shifted right by
  // 256, a 32-byte one not at all. The result may still be n or more; the modular steps in Sign
  // and Verify reduce it.
  const int excess = static_cast<int>(8 * digest.size()) - Need(N).BitCount();
  return excess > 0 ? e.Shr_(excess) : e;
}

void TQsWeierstrassCurve::GenerateKeyPair(TQsECKeyData& data, IQsRandom* random) const {
  TBigInteger d = RandomScalar(random);
  TQsProjectivePoint q = Multiply(G, d);
  // A scalar in 1..n-1 cannot give infinity when n is the order of G, so a failure here means that
  // the parameters do not fit together. The key data is untouched until this test has passed.
  if (q.IsInfinity() || !IsOnCurve(q)) throw EQsError(seWrongEllipticCurvesParameters);
  data.PrivateValue = std::move(d);
  data.PublicPoint = std::make_unique<TQsProjectivePoint>(std::move(q));
}

TBytes TQsWeierstrassCurve::Sign(const TBytes& digest, const TQsECPrivateValue& privateValue,
                                 const TQsECPointBase*) const {
  const TBigInteger& d = ScalarOf(privateValue);
  const TBigInteger& n = Need(N);
  const TBigInteger e = DigestToInteger(digest);
  for (;;) {
    // A new k for each attempt and each signature: two different digests signed with the same k
    // would reveal the private key.
    const TBigInteger k = RandomScalar(nullptr);
    const TBigInteger r = Multiply(G, k).X->Mod_(n);
    if (r.IsZero()) continue;
    // s = (e + d*r) / k modulo n. Verify undoes this to recover k*G without knowing d or k. A zero
    // r or s cannot be verified, so either one restarts the loop.
    const TBigInteger s = k.ModInverse(n).ModMul(e.Add(d.ModMul(r, n)), n);
    if (s.IsZero()) continue;
    TQsASN1Compiler der;
    der.Build(atSignatureRS);
    der.FindNode(u"R")->SetAsBigInteger(r.GetBytes());
    der.FindNode(u"S")->SetAsBigInteger(s.GetBytes());
    return der.Encode();
  }
}

bool TQsWeierstrassCurve::Verify(const TBytes& digest, const TBytes& signature,
                                 const TQsECPointBase* publicPoint) const {
  const TQsProjectivePoint& q = CheckAffine(publicPoint);
  const TBigInteger& n = Need(N);
  TQsASN1Compiler der;
  // Bytes that do not parse raise an error, while a signature that parses but does not match gives
  // false; callers have to handle both.
  if (!der.Parse(atSignatureRS, signature)) throw EQsError(seWrongDataFormat);
  const TBytes rBytes = der.FindNode(u"R")->AsBigInteger(), sBytes = der.FindNode(u"S")->AsBigInteger();
  const TBigInteger r(rBytes), s(sBytes);
  // Only the one DER form counts: BER variants and trailing bytes re-encode differently.
  TQsASN1Compiler canonical;
  canonical.Build(atSignatureRS);
  canonical.FindNode(u"R")->SetAsBigInteger(r.GetBytes());
  canonical.FindNode(u"S")->SetAsBigInteger(s.GetBytes());
  if (canonical.Encode() != signature) return false;
  // This range test has to come before ModInverse, since zero has no inverse modulo n.
  if (r.Sign() <= 0 || r >= n || s.Sign() <= 0 || s >= n) return false;
  const TBigInteger w = s.ModInverse(n);
  const TBigInteger u1 = DigestToInteger(digest).ModMul(w, n), u2 = r.ModMul(w, n);
  // For a genuine signature u1 + u2*d equals k modulo n, so the sum is the point k*G that Sign
  // used. Multiply returns affine points, which gives the binary-field Add the Z = 1 it needs in
  // its second operand.
  TQsProjectivePoint sum = Add(Multiply(G, u1), Multiply(q, u2));
  if (sum.IsInfinity()) return false;
  ToAffine(sum);
  // X is a field element and may exceed n; Sign stored it reduced modulo n, so the same reduction
  // is needed before comparing.
  return sum.X->Mod_(n) == r;
}

// ---------------------------------------------------------------------------
// TQsPrimeFieldCurve: Jacobian coordinates, x = X/Z^2, y = Y/Z^3.

void TQsPrimeFieldCurve::Prepare() { Need(P).PrepareForBarrettReduction(); }

bool TQsPrimeFieldCurve::IsOnCurve(const TQsProjectivePoint& pt) const {
  RTL_ASSERT(P && A && B && pt.X && pt.Y, u"TdsBridgeCurves");
  const TBigInteger &p = *P, &x = *pt.X, &y = *pt.Y;
  if (x.Sign() < 0 || x >= p || y.Sign() < 0 || y >= p) return false;
  // Evaluates x^3 + ax + b as (x^2 + a)x + b. Z is not read, so the point has to be affine.
  const TBigInteger rhs = x.ModMul(x, p).Add(*A).ModMul(x, p).Add(*B).Mod_(p);
  return rhs == y.ModMul(y, p);
}

void TQsPrimeFieldCurve::ToAffine(TQsProjectivePoint& pt) const {
  if (pt.IsInfinity()) throw EQsError(sePointInfinitive);
  if (*pt.Z == 1) return;
  const TBigInteger& p = *P;
  // The single inversion is the costly part; the powers 1/Z^2 and 1/Z^3 are then built by
  // multiplication.
  const TBigInteger zi = pt.Z->ModInverse(p), zi2 = zi.ModMul(zi, p);
  pt.X = pt.X->ModMul(zi2, p);
  pt.Y = pt.Y->ModMul(zi2.ModMul(zi, p), p);
  pt.Z = 1;
}

void TQsPrimeFieldCurve::Negate(TQsProjectivePoint& pt) const {
  // With Y = 0 the point is its own negative, and P - 0 would leave the range 0..P-1.
  if (!pt.IsInfinity() && !pt.Y->IsZero()) pt.Y = P->Minus(*pt.Y);
}

TQsProjectivePoint TQsPrimeFieldCurve::Double(const TQsProjectivePoint& pt) const {
  // A point with Y = 0 has order two: its tangent is vertical and its double is infinity.
  if (pt.IsInfinity() || pt.Y->IsZero()) return Infinity();
  const TBigInteger& p = *P;
  auto mul = [&](const TBigInteger& a, const TBigInteger& b) { return a.ModMul(b, p); };
  const TBigInteger &x = *pt.X, &y = *pt.Y, &z = *pt.Z;
  const TBigInteger z2 = mul(z, z);
  // m = 3x^2 + a*z^4 is the numerator of the tangent's slope. The denominator 2yz becomes the new
  // Z, which postpones the inversion to ToAffine.
  const TBigInteger m = mul(x, x).Mul(3).Add(mul(*A, mul(z2, z2))).Mod_(p);
  const TBigInteger y2 = mul(y, y);
  const TBigInteger s = mul(x, y2).Mul(4).Mod_(p);
  const TBigInteger x3 = mul(m, m).Minus(s.Mul(2)).Mod_(p);
  const TBigInteger t = mul(y2, y2).Mul(8).Mod_(p);
  const TBigInteger y3 = mul(m, s.Minus(x3)).Minus(t).Mod_(p);
  return TQsProjectivePoint(x3, y3, mul(y, z).Mul(2).Mod_(p));
}

TQsProjectivePoint TQsPrimeFieldCurve::Add(const TQsProjectivePoint& p1, const TQsProjectivePoint& p2) const {
  if (p1.IsInfinity()) return p2;
  if (p2.IsInfinity()) return p1;
  const TBigInteger& p = *P;
  auto mul = [&](const TBigInteger& a, const TBigInteger& b) { return a.ModMul(b, p); };
  const TBigInteger z1s = mul(*p1.Z, *p1.Z), z2s = mul(*p2.Z, *p2.Z);
  // Scales both points to a common denominator, so that u1 = u2 means equal x and s1 = s2 means
  // equal y even when the Z values differ.
  const TBigInteger u1 = mul(*p1.X, z2s), u2 = mul(*p2.X, z1s);
  const TBigInteger s1 = mul(*p1.Y, mul(z2s, *p2.Z)), s2 = mul(*p2.Y, mul(z1s, *p1.Z));
  const TBigInteger w = u1.Minus(u2).Mod_(p), rr = s1.Minus(s2).Mod_(p);
  // Equal x leaves two cases: the same point, which needs the tangent formula in Double, or a
  // point and its negative, whose sum is infinity. The general formula below would give Z = 0 for
  // both.
  if (w.IsZero()) return rr.IsZero() ? Double(p1) : Infinity();
  const TBigInteger t = u1.Add(u2).Mod_(p), m = s1.Add(s2).Mod_(p);
  const TBigInteger w2 = mul(w, w), w3 = mul(w2, w);
  const TBigInteger x3 = mul(rr, rr).Minus(mul(t, w2)).Mod_(p);
  const TBigInteger v = mul(t, w2).Minus(x3.Mul(2)).Mod_(p);
  TBigInteger m2 = mul(v, rr).Minus(mul(m, w3)).Mod_(p);
  // The formula yields 2*Y, so m2 must be halved modulo p. As p is odd, adding it makes an odd m2
  // even without changing its residue: for p = 23 and m2 = 7 the sum 30 halves to 15, and 2 * 15
  // is again 7 modulo 23.
  if (m2.GetBit(0)) m2 = m2.Add(p);
  return TQsProjectivePoint(x3, m2.Shr_(1), mul(mul(*p1.Z, *p2.Z), w));
}

// ---------------------------------------------------------------------------
// TQsBinaryFieldCurve: López-Dahab coordinates, x = X/Z, y = Y/Z^2.

void TQsBinaryFieldCurve::Prepare() {
  Need(P).PrepareForGF2mCalc();
  // Lets Double and Add avoid a field multiplication: zero bits means that the term with A drops
  // out, and one bit means that A is 1, so the term is just the other factor.
  aBitCount_ = Need(A).BitCount();
}

bool TQsBinaryFieldCurve::IsOnCurve(const TQsProjectivePoint& pt) const {
  RTL_ASSERT(P && A && B && pt.X && pt.Y, u"TdsBridgeCurves");
  const TBigInteger &f = *P, &x = *pt.X, &y = *pt.Y;
  // m is the degree of the reduction polynomial, and a reduced element has at most m bits. For the
  // polynomial 1011 in binary, BitCount is 4 and elements have up to 3 bits. Addition in this
  // field is XOR, so bit counts replace the comparison with P.
  const int m = f.BitCount() - 1;
  if (x.Sign() < 0 || x.BitCount() > m || y.Sign() < 0 || y.BitCount() > m) return false;
  // ((x + a)x + y)x + b + y^2 = 0
  const TBigInteger lhs = x.Xor_(*A).ModMul_GF2m(x, f).Xor_(y).ModMul_GF2m(x, f).Xor_(*B).Xor_(y.ModSqr_GF2m(f));
  return lhs.IsZero();
}

void TQsBinaryFieldCurve::ToAffine(TQsProjectivePoint& pt) const {
  if (pt.IsInfinity()) throw EQsError(sePointInfinitive);
  if (*pt.Z == 1) return;
  const TBigInteger& f = *P;
  const TBigInteger zi = pt.Z->ModInv_GF2m(f);
  pt.X = pt.X->ModMul_GF2m(zi, f);
  pt.Y = pt.Y->ModMul_GF2m(zi.ModSqr_GF2m(f), f);
  pt.Z = 1;
}

void TQsBinaryFieldCurve::Negate(TQsProjectivePoint& pt) const {
  // -(x, y) = (x, x + y); in López-Dahab form Y becomes X*Z + Y.
  if (!pt.IsInfinity()) pt.Y = pt.X->ModMul_GF2m(*pt.Z, *P).Xor_(*pt.Y);
}

TQsProjectivePoint TQsBinaryFieldCurve::Double(const TQsProjectivePoint& pt) const {
  if (pt.IsInfinity()) return Infinity();
  const TBigInteger& f = *P;
  const TBigInteger x2 = pt.X->ModSqr_GF2m(f), z2 = pt.Z->ModSqr_GF2m(f);
  const TBigInteger z3 = x2.ModMul_GF2m(z2, f);
  // z3 is X^2 * Z^2, so it vanishes for a finite point only when X = 0. Such a point equals its
  // own negative and doubles to infinity.
  if (z3.IsZero()) return Infinity();
  const TBigInteger bz4 = B->ModMul_GF2m(z2.ModSqr_GF2m(f), f);
  const TBigInteger x3 = x2.ModSqr_GF2m(f).Xor_(bz4);
  TBigInteger inner = pt.Y->ModSqr_GF2m(f).Xor_(bz4);
  if (aBitCount_ > 0) inner.XorSelf(aBitCount_ == 1 ? z3 : A->ModMul_GF2m(z3, f));
  const TBigInteger y3 = bz4.ModMul_GF2m(z3, f).Xor_(x3.ModMul_GF2m(inner, f));
  return TQsProjectivePoint(x3, y3, z3);
}

// Mixed addition: p1 may have any Z, but p2 must be affine or infinity. The operands are therefore
// not interchangeable, although the sum is.
TQsProjectivePoint TQsBinaryFieldCurve::Add(const TQsProjectivePoint& p1, const TQsProjectivePoint& p2) const {
  if (p2.IsInfinity()) return p1;
  if (!p2.Z || *p2.Z != 1) throw EQsError(seInvalidInputArgs);
  if (p1.IsInfinity()) return p2;
  const TBigInteger& f = *P;
  const TBigInteger &x2 = *p2.X, &y2 = *p2.Y, &z1 = *p1.Z;
  const TBigInteger z1s = z1.ModSqr_GF2m(f);
  // a and b are the differences of y and x over p1's denominators, XOR serving as subtraction;
  // each is zero exactly when that coordinate agrees.
  const TBigInteger a = y2.ModMul_GF2m(z1s, f).Xor_(*p1.Y);
  const TBigInteger b = x2.ModMul_GF2m(z1, f).Xor_(*p1.X);
  // With equal x, equal y means the same point and calls for doubling; otherwise the points are
  // negatives of each other.
  if (b.IsZero()) return a.IsZero() ? Double(p2) : Infinity();
  const TBigInteger c = z1.ModMul_GF2m(b, f);
  TBigInteger cz = c;
  if (aBitCount_ > 0) cz.XorSelf(aBitCount_ == 1 ? z1s : A->ModMul_GF2m(z1s, f));
  const TBigInteger d = b.ModSqr_GF2m(f).ModMul_GF2m(cz, f);
  const TBigInteger z3 = c.ModSqr_GF2m(f);
  const TBigInteger e = a.ModMul_GF2m(c, f);
  const TBigInteger x3 = a.ModSqr_GF2m(f).Xor_(d).Xor_(e);
  const TBigInteger y3 = e.Xor_(z3)
                             .ModMul_GF2m(x3.Xor_(x2.ModMul_GF2m(z3, f)), f)
                             .Xor_(x2.Xor_(y2).ModMul_GF2m(z3.ModSqr_GF2m(f), f));
  return TQsProjectivePoint(x3, y3, z3);
}

// ---------------------------------------------------------------------------
// TQs25519Curve

void TQs25519Curve::Assign(const TQsCurve* source) {
  if (!source) return;
  TQsCurve::Assign(source);
  kind_ = static_cast<const TQs25519Curve&>(*source).kind_;
}

bool TQs25519Curve::Equals(const TQsCurve* other) const {
  return other && typeid(*other) == typeid(*this) && other->Size() == Size();
}

void TQs25519Curve::GenerateKeyPair(TQsECKeyData& data, IQsRandom* random) const {
  TBytes bytes(32);
  RandomSource(random).RandomBytes(bytes);
  T32BytesField value(bytes);
  // value now holds its own copy, so the temporary buffer with the private bytes is cleared before
  // anything below can raise.
  WipeBytes(bytes);
  // Derived before the private value is stored, so an unsupported kind raises without changing the
  // key data.
  data.PublicPoint = DerivePublicPoint(value);
  data.PrivateValue = value;
}

std::unique_ptr<TQsEdPoint> TQs25519Curve::DerivePublicPoint(const T32BytesField& privateValue) const {
  TQsBytes32 out{};
  switch (kind_) {
    case ckX25519: {
      TQsBytes32 base{};
      // The X25519 base point is u = 9 in little-endian order, so only the first byte is set.
      base[0] = 9;
      X25519ScalarMult(out, privateValue.Value(), base);
      break;
    }
    case ckEd25519: Ed25519PublicKey(privateValue.Value(), out); break;
    default: throw EQsError(u"This PreHash type is not supported");
  }
  return std::make_unique<TQsEdPoint>(out);
}

// The point goes in as a 32-byte u-coordinate. A big-integer scalar, as the Weierstrass curves
// use, raises seInvalidInputArgs.
std::unique_ptr<TQsECPointBase> TQs25519Curve::ScalarMultiply(const TQsECPointBase* point,
                                                              const TQsECPrivateValue& scalar) const {
  const TQsEdPoint& p = EdPointOf(point);
  TQsBytes32 out{};
  X25519ScalarMult(out, BytesOf(scalar).Value(), p.Value());
  return std::make_unique<TQsEdPoint>(out);
}

std::unique_ptr<TQsECPointBase> TQs25519Curve::DecodePoint(const TBytes& data, size_t offset, size_t length) const {
  // The length must match Size() exactly, and the copy below takes a fixed 32 bytes, so the two
  // have to stay equal.
  if (length != static_cast<size_t>(Size()) || offset > data.size() || length > data.size() - offset)
    throw EQsError(seWrongECPointFormat);
  TQsBytes32 value;
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), 32, value.begin());
  return std::make_unique<TQsEdPoint>(value);
}

TBytes TQs25519Curve::EncodePoint(const TQsECPointBase* point) const {
  const TQsBytes32& v = EdPointOf(point).Value();
  return TBytes(v.begin(), v.end());
}

// Takes the whole message, not a digest as the Weierstrass Sign does, because Ed25519 hashes it
// internally. The public point enters that hash, so it is required here, and a null one raises
// seInvalidInputArgs.
TBytes TQs25519Curve::Sign(const TBytes& message, const TQsECPrivateValue& privateValue,
                           const TQsECPointBase* publicPoint) const {
  const TQsEdPoint& p = EdPointOf(publicPoint);
  return Ed25519Sign(message, BytesOf(privateValue).Value(), p.Value());
}

bool TQs25519Curve::Verify(const TBytes& message, const TBytes& signature, const TQsECPointBase* publicPoint) const {
  return Ed25519Verify(message, signature, EdPointOf(publicPoint).Value());
}

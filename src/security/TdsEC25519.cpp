// Curve25519 arithmetic, written from the curve definitions of RFC 7748 and
// RFC 8032.
//
// Field elements modulo p = 2^255 - 19 are five unsigned 51-bit limbs; products
// go through 128-bit intermediates. Products, squares and differences leave
// their limbs below 2^52 and accept limbs below 2^56 (2^55 for the subtrahend),
// so the sum of two or three of their results may enter any operation but
// another sum.
// Points of the twisted Edwards curve -x^2 + y^2 = 1 + d x^2 y^2 are kept in
// extended coordinates (X:Y:Z:T) with x = X/Z, y = Y/Z, x y = T/Z; the addend
// of an addition is in the cached form (Y+X, Y-X, 2Z, 2dT). Scalars modulo the
// group order L are 256-bit numbers in four 64-bit words.
//
// Secret data never selects a branch or a memory address: swaps and table
// look-ups go through masks.
#include "security/TdsEC25519.h"

#include <cstring>
#include <span>

#include "base/KXHash.h"
#include "rtl/RtlException.h"
#include "security/TdsAlgorithmSupport.h"

namespace {

// ---------------------------------------------------------------------------
// Field arithmetic

using u128 = unsigned __int128;
constexpr uint64_t kMask51 = (uint64_t(1) << 51) - 1;

struct Fe {
  uint64_t v[5];
};

// n little-endian 64-bit words from / to 8 n bytes.
void LoadWords(const uint8_t* s, uint64_t* w, int n) {
  for (int i = 0; i < n; ++i) {
    w[i] = 0;
    for (int j = 7; j >= 0; --j) w[i] = (w[i] << 8) | s[8 * i + j];
  }
}

void StoreWords(const uint64_t* w, uint8_t* s, int n) {
  for (int i = 0; i < 8 * n; ++i) s[i] = static_cast<uint8_t>(w[i / 8] >> (8 * (i % 8)));
}

constexpr Fe FeFromInt(uint64_t n) { return Fe{{n, 0, 0, 0, 0}}; }

// Brings every limb below 2^51 (limb 0 below 2^51 + 2^18); the overflow of the
// top limb is worth 19 times as much at limb 0, since 2^255 = 19 (mod p).
Fe Carry(Fe a) {
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= kMask51;
  }
  a.v[0] += 19 * (a.v[4] >> 51);
  a.v[4] &= kMask51;
  return a;
}

// Sums are not carried: a sum of a few reduced values stays far below the
// 2^56 that products, squares and differences accept.
Fe operator+(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return r;
}

// a - b + 16p: every limb of 16p (at least 2^55 - 304) is above any limb of b.
Fe operator-(const Fe& a, const Fe& b) {
  constexpr uint64_t kBias0 = 16 * ((uint64_t(1) << 51) - 19);
  constexpr uint64_t kBiasI = 16 * kMask51;
  Fe r;
  r.v[0] = a.v[0] + kBias0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + kBiasI - b.v[i];
  return Carry(r);
}

Fe operator-(const Fe& a) { return FeFromInt(0) - a; }

// Carries the 128-bit column sums of a product into limbs below 2^52. With
// input limbs below 2^56 every column stays below 2^119.
inline Fe CarryWide(u128 c0, u128 c1, u128 c2, u128 c3, u128 c4) {
  c1 += c0 >> 51;
  c2 += c1 >> 51;
  c3 += c2 >> 51;
  c4 += c3 >> 51;
  const u128 r0 = (static_cast<uint64_t>(c0) & kMask51) + 19 * (c4 >> 51);
  return Fe{{static_cast<uint64_t>(r0) & kMask51, (static_cast<uint64_t>(c1) & kMask51) + static_cast<uint64_t>(r0 >> 51),
             static_cast<uint64_t>(c2) & kMask51, static_cast<uint64_t>(c3) & kMask51,
             static_cast<uint64_t>(c4) & kMask51}};
}

Fe operator*(const Fe& a, const Fe& b) {
  // Column k collects a_i b_j with i + j = k, and 19 a_i b_j with i + j = k + 5.
  const uint64_t b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
  auto m = [](uint64_t x, uint64_t y) { return static_cast<u128>(x) * y; };
  return CarryWide(
      m(a.v[0], b.v[0]) + m(a.v[1], b4) + m(a.v[2], b3) + m(a.v[3], b2) + m(a.v[4], b1),
      m(a.v[0], b.v[1]) + m(a.v[1], b.v[0]) + m(a.v[2], b4) + m(a.v[3], b3) + m(a.v[4], b2),
      m(a.v[0], b.v[2]) + m(a.v[1], b.v[1]) + m(a.v[2], b.v[0]) + m(a.v[3], b4) + m(a.v[4], b3),
      m(a.v[0], b.v[3]) + m(a.v[1], b.v[2]) + m(a.v[2], b.v[1]) + m(a.v[3], b.v[0]) + m(a.v[4], b4),
      m(a.v[0], b.v[4]) + m(a.v[1], b.v[3]) + m(a.v[2], b.v[2]) + m(a.v[3], b.v[1]) + m(a.v[4], b.v[0]));
}

Fe MulSmall(const Fe& a, uint32_t n) {
  auto m = [n](uint64_t x) { return static_cast<u128>(x) * n; };
  return CarryWide(m(a.v[0]), m(a.v[1]), m(a.v[2]), m(a.v[3]), m(a.v[4]));
}

// The product's columns with each cross term a_i a_j (i < j) taken twice.
Fe Square(const Fe& a) {
  auto m = [](uint64_t x, uint64_t y) { return static_cast<u128>(x) * y; };
  const uint64_t d0 = 2 * a.v[0], d1 = 2 * a.v[1], d2 = 2 * a.v[2];
  const uint64_t t3 = 19 * a.v[3], t4 = 19 * a.v[4];
  return CarryWide(m(a.v[0], a.v[0]) + m(d1, t4) + m(d2, t3),
                   m(d0, a.v[1]) + m(d2, t4) + m(a.v[3], t3),
                   m(d0, a.v[2]) + m(a.v[1], a.v[1]) + m(2 * a.v[3], t4),
                   m(d0, a.v[3]) + m(d1, a.v[2]) + m(a.v[4], t4),
                   m(d0, a.v[4]) + m(d1, a.v[3]) + m(a.v[2], a.v[2]));
}

Fe SquareTimes(Fe a, int n) {
  while (n-- > 0) a = Square(a);
  return a;
}

// z^(2^250 - 1), the common trunk of the power chains below; z11 receives z^11.
Fe PowTwo250Minus1(const Fe& z, Fe& z11) {
  const Fe z2 = Square(z);
  const Fe z9 = SquareTimes(z2, 2) * z;
  z11 = z9 * z2;
  const Fe t5 = Square(z11) * z9;                  // 2^5 - 1
  const Fe t10 = SquareTimes(t5, 5) * t5;          // 2^10 - 1
  const Fe t20 = SquareTimes(t10, 10) * t10;       // 2^20 - 1
  const Fe t40 = SquareTimes(t20, 20) * t20;       // 2^40 - 1
  const Fe t50 = SquareTimes(t40, 10) * t10;       // 2^50 - 1
  const Fe t100 = SquareTimes(t50, 50) * t50;      // 2^100 - 1
  const Fe t200 = SquareTimes(t100, 100) * t100;   // 2^200 - 1
  return SquareTimes(t200, 50) * t50;              // 2^250 - 1
}

// z^(p-2) = z^(2^255 - 21) = 1/z (0 for 0).
Fe Invert(const Fe& z) {
  Fe z11;
  return SquareTimes(PowTwo250Minus1(z, z11), 5) * z11;
}

// z^((p-5)/8) = z^(2^252 - 3), the core of the square root.
Fe PowP58(const Fe& z) {
  Fe z11;
  return SquareTimes(PowTwo250Minus1(z, z11), 2) * z;
}

// Bits 0..254 of the little-endian bytes; bit 255 is dropped. The value may be
// up to 2^255 - 1, that is not reduced modulo p.
Fe FeFromBytes(const uint8_t* s) {
  uint64_t w[4];
  LoadWords(s, w, 4);
  return Fe{{w[0] & kMask51, ((w[0] >> 51) | (w[1] << 13)) & kMask51,
             ((w[1] >> 38) | (w[2] << 26)) & kMask51, ((w[2] >> 25) | (w[3] << 39)) & kMask51,
             (w[3] >> 12) & kMask51}};
}

// The canonical encoding: the value fully reduced below p, 32 bytes.
TQsBytes32 FeToBytes(const Fe& a) {
  Fe t = Carry(Carry(a));  // now below 2^255 + 2^18: at most p subtracted below
  // q = 1 exactly when t >= p, i.e. when t + 19 reaches 2^255.
  uint64_t q = (t.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (t.v[i] + q) >> 51;
  t.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    t.v[i + 1] += t.v[i] >> 51;
    t.v[i] &= kMask51;
  }
  t.v[4] &= kMask51;  // drops q * 2^255
  const uint64_t w[4] = {t.v[0] | (t.v[1] << 51), (t.v[1] >> 13) | (t.v[2] << 38),
                         (t.v[2] >> 26) | (t.v[3] << 25), (t.v[3] >> 39) | (t.v[4] << 12)};
  TQsBytes32 s;
  StoreWords(w, s.data(), 4);
  return s;
}

bool FeIsZero(const Fe& a) {
  const TQsBytes32 s = FeToBytes(a);
  uint8_t acc = 0;
  for (uint8_t b : s) acc |= b;
  return acc == 0;
}

bool FeEquals(const Fe& a, const Fe& b) { return FeIsZero(a - b); }

int FeParity(const Fe& a) { return FeToBytes(a)[0] & 1; }

// Swaps a and b when bit is 1, leaves them when it is 0, without a branch.
void FeCSwap(Fe& a, Fe& b, uint64_t bit) {
  const uint64_t mask = 0 - bit;
  for (int i = 0; i < 5; ++i) {
    const uint64_t t = mask & (a.v[i] ^ b.v[i]);
    a.v[i] ^= t;
    b.v[i] ^= t;
  }
}

// a := b when bit is 1.
void FeCMov(Fe& a, const Fe& b, uint64_t bit) {
  const uint64_t mask = 0 - bit;
  for (int i = 0; i < 5; ++i) a.v[i] ^= mask & (a.v[i] ^ b.v[i]);
}

// ---------------------------------------------------------------------------
// Scalars modulo L = 2^252 + 27742317777372353535851937790883648493

constexpr uint64_t kOrderL[4] = {0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0, 0x1000000000000000ULL};

// The little-endian number in bytes, reduced modulo L in constant time: one bit
// at a time, r := 2r + bit, minus L when that does not go below zero.
TQsBytes32 ScalarReduce(std::span<const uint8_t> bytes) {
  uint64_t r[4] = {}, t[4];
  for (size_t bit = bytes.size() * 8; bit-- > 0;) {
    const uint64_t in = (bytes[bit / 8] >> (bit % 8)) & 1;
    for (int i = 3; i > 0; --i) r[i] = (r[i] << 1) | (r[i - 1] >> 63);
    r[0] = (r[0] << 1) | in;
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
      const u128 d = static_cast<u128>(r[i]) - kOrderL[i] - borrow;
      t[i] = static_cast<uint64_t>(d);
      borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    const uint64_t keep = 0 - borrow;  // all ones: r < L, keep r
    for (int i = 0; i < 4; ++i) r[i] = (r[i] & keep) | (t[i] & ~keep);
  }
  TQsBytes32 s;
  StoreWords(r, s.data(), 4);
  explicit_bzero(r, sizeof r);
  explicit_bzero(t, sizeof t);
  return s;
}

// (a b + c) mod L.
TQsBytes32 ScalarMulAdd(const TQsBytes32& a, const TQsBytes32& b, const TQsBytes32& c) {
  uint64_t x[4], y[4], z[4], prod[8] = {};
  LoadWords(a.data(), x, 4);
  LoadWords(b.data(), y, 4);
  LoadWords(c.data(), z, 4);
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      const u128 t = static_cast<u128>(x[i]) * y[j] + prod[i + j] + carry;
      prod[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    prod[i + 4] = carry;
  }
  uint64_t carry = 0;  // a b < 2^512 - 2^257, so adding c cannot overflow 512 bits
  for (int i = 0; i < 8; ++i) {
    const u128 t = static_cast<u128>(prod[i]) + (i < 4 ? z[i] : 0) + carry;
    prod[i] = static_cast<uint64_t>(t);
    carry = static_cast<uint64_t>(t >> 64);
  }
  uint8_t bytes[64];
  StoreWords(prod, bytes, 8);
  const TQsBytes32 r = ScalarReduce(bytes);
  explicit_bzero(y, sizeof y);
  explicit_bzero(z, sizeof z);
  explicit_bzero(prod, sizeof prod);
  explicit_bzero(bytes, sizeof bytes);
  return r;
}

// s < L, compared as little-endian numbers (public data only).
bool ScalarIsCanonical(const uint8_t* s) {
  uint64_t w[4];
  LoadWords(s, w, 4);
  for (int i = 3; i >= 0; --i)
    if (w[i] != kOrderL[i]) return w[i] < kOrderL[i];
  return false;
}

// The 64 signed radix-16 digits of a scalar below 2^255: s = sum e[i] 16^i
// with every e[i] in [-8, 8).  (The top digit may reach 8.)
void SignedDigits(const TQsBytes32& s, int8_t e[64]) {
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = static_cast<int8_t>(s[i] & 15);
    e[2 * i + 1] = static_cast<int8_t>(s[i] >> 4);
  }
  int8_t carry = 0;
  for (int i = 0; i < 63; ++i) {
    e[i] = static_cast<int8_t>(e[i] + carry);
    carry = static_cast<int8_t>((e[i] + 8) >> 4);
    e[i] = static_cast<int8_t>(e[i] - carry * 16);
  }
  e[63] = static_cast<int8_t>(e[63] + carry);
}

// ---------------------------------------------------------------------------
// Edwards points

struct Point {
  Fe X, Y, Z, T;
};

// An addend: (Y+X, Y-X, 2Z, 2dT).
struct Cached {
  Fe YpX, YmX, Z2, T2d;
};

struct Curve {
  Fe d, d2, sqrtm1;
  Cached baseTable[64][8];  // baseTable[i][j] = (j+1) 16^i B, with Z = 1
  Curve();
};

const Curve& Constants() {
  static const Curve curve;
  return curve;
}

const Point kIdentity = {FeFromInt(0), FeFromInt(1), FeFromInt(1), FeFromInt(0)};
const Cached kCachedIdentity = {FeFromInt(1), FeFromInt(1), FeFromInt(2), FeFromInt(0)};

Cached ToCached(const Point& p, const Fe& d2) {
  return Cached{p.Y + p.X, p.Y - p.X, p.Z + p.Z, p.T * d2};
}

// The unified addition of extended coordinates (complete on this curve, so it
// also doubles and handles the identity).
Point Add(const Point& p, const Cached& q) {
  const Fe a = (p.Y - p.X) * q.YmX;
  const Fe b = (p.Y + p.X) * q.YpX;
  const Fe c = p.T * q.T2d;
  const Fe d = p.Z * q.Z2;
  const Fe e = b - a, f = d - c, g = d + c, h = b + a;
  return Point{e * f, g * h, f * g, e * h};
}

Point Double(const Point& p) {
  const Fe a = Square(p.X);
  const Fe b = Square(p.Y);
  const Fe c = Square(p.Z) + Square(p.Z);
  const Fe h = a + b;
  const Fe e = h - Square(p.X + p.Y);
  const Fe g = a - b;
  const Fe f = c + g;
  return Point{e * f, g * h, f * g, e * h};
}

TQsBytes32 Encode(const Point& p) {
  const Fe zi = Invert(p.Z);
  TQsBytes32 s = FeToBytes(p.Y * zi);
  s[31] = static_cast<uint8_t>(s[31] | (FeParity(p.X * zi) << 7));
  return s;
}

// RFC 8032 section 5.1.3: false for a y not below p, for a y with no x on the
// curve, and for x = 0 with the sign bit set. Public data only.
bool Decode(const uint8_t* s, const Curve& c, Point& p) {
  const Fe y = FeFromBytes(s);
  const TQsBytes32 canonical = FeToBytes(y);
  if (std::memcmp(canonical.data(), s, 31) != 0 || canonical[31] != (s[31] & 0x7f)) return false;
  const int sign = s[31] >> 7;
  const Fe yy = Square(y);
  const Fe u = yy - FeFromInt(1);
  const Fe v = c.d * yy + FeFromInt(1);
  // x = u v^3 (u v^7)^((p-5)/8) is a square root of u/v, or of -u/v.
  const Fe v3 = Square(v) * v;
  Fe x = u * v3 * PowP58(u * Square(v3) * v);
  const Fe vxx = v * Square(x);
  if (!FeEquals(vxx, u)) {
    if (!FeEquals(vxx, -u)) return false;
    x = x * c.sqrtm1;
  }
  if (FeIsZero(x) && sign) return false;
  if (FeParity(x) != sign) x = -x;
  p = Point{x, y, FeFromInt(1), x * y};
  return true;
}

// t := table[|digit| - 1], negated for a negative digit, the identity for 0,
// reading every entry whatever the digit.
Cached Select(const Cached table[8], int8_t digit) {
  const uint64_t negative = static_cast<uint8_t>(digit) >> 7;
  const uint32_t magnitude = static_cast<uint32_t>(digit - ((0 - static_cast<int>(negative)) & digit) * 2);
  Cached t = kCachedIdentity;
  for (uint32_t j = 0; j < 8; ++j) {
    const uint64_t hit = ((magnitude ^ (j + 1)) - 1) >> 31;
    FeCMov(t.YpX, table[j].YpX, hit);
    FeCMov(t.YmX, table[j].YmX, hit);
    FeCMov(t.Z2, table[j].Z2, hit);
    FeCMov(t.T2d, table[j].T2d, hit);
  }
  // The negation of (x, y) is (-x, y): Y+X and Y-X trade places, T changes sign.
  FeCSwap(t.YpX, t.YmX, negative);
  FeCMov(t.T2d, -t.T2d, negative);
  return t;
}

// s B for a scalar below 2^255, by the fixed-base table.
Point ScalarMultBase(const TQsBytes32& s) {
  const Curve& c = Constants();
  int8_t e[64];
  SignedDigits(s, e);
  Point p = kIdentity;
  for (int i = 0; i < 64; ++i) p = Add(p, Select(c.baseTable[i], e[i]));
  explicit_bzero(e, sizeof e);
  return p;
}

// s P for a scalar below 2^255: four doublings and one addition per digit.
Point ScalarMult(const TQsBytes32& s, const Point& point) {
  const Curve& c = Constants();
  Cached table[8];
  Point multiple = point;
  for (int j = 0; j < 8; ++j) {
    table[j] = ToCached(multiple, c.d2);
    multiple = Add(multiple, table[0]);
  }
  int8_t e[64];
  SignedDigits(s, e);
  Point p = kIdentity;
  for (int i = 63; i >= 0; --i) {
    for (int k = 0; k < 4; ++k) p = Double(p);
    p = Add(p, Select(table, e[i]));
  }
  return p;
}

Curve::Curve() {
  const Fe one = FeFromInt(1);
  d = -(MulSmall(Invert(FeFromInt(121666)), 121665));  // d = -121665/121666
  d2 = d + d;
  Fe two11;
  const Fe two = FeFromInt(2);
  sqrtm1 = SquareTimes(PowTwo250Minus1(two, two11), 3) * Square(two) * two;  // 2^((p-1)/4)
  // The base point: y = 4/5, x the even root.
  const TQsBytes32 by = FeToBytes(MulSmall(Invert(FeFromInt(5)), 4));
  Point row;
  RTL_ASSERT(Decode(by.data(), *this, row), u"TdsEC25519");
  for (auto& entries : baseTable) {
    Point multiple = row;
    const Cached step = ToCached(row, d2);
    for (auto& entry : entries) {
      const Fe zi = Invert(multiple.Z);
      const Fe x = multiple.X * zi, y = multiple.Y * zi;
      entry = Cached{y + x, y - x, one + one, x * y * d2};
      multiple = Add(multiple, step);
    }
    for (int k = 0; k < 4; ++k) row = Double(row);
  }
}

// ---------------------------------------------------------------------------
// Hashing

TBytes Concat(std::initializer_list<std::span<const uint8_t>> parts) {
  size_t size = 0;
  for (const auto& part : parts) size += part.size();
  TBytes buffer;
  buffer.reserve(size);
  for (const auto& part : parts) buffer.insert(buffer.end(), part.begin(), part.end());
  return buffer;
}

// SHA-512 of the parts joined; the joined copy, which may hold secrets, is wiped.
TBytes HashParts(std::initializer_list<std::span<const uint8_t>> parts) {
  TBytes buffer = Concat(parts);
  TBytes digest = TQsAlgorithmSupport::CreateHash(haSHA512)->ComputeHash(buffer);
  WipeBytes(buffer);
  RTL_ASSERT(digest.size() == 64, u"TdsEC25519");
  return digest;
}

// SHA-512 of the parts, reduced modulo L.
TQsBytes32 HashToScalar(std::initializer_list<std::span<const uint8_t>> parts) {
  TBytes digest = HashParts(parts);
  const TQsBytes32 k = ScalarReduce(digest);
  WipeBytes(digest);
  return k;
}

// The secret scalar a (the clamped first half) and the prefix (the second
// half) of SHA-512(seed); both are wiped with the object.
struct ExpandedSeed {
  TQsBytes32 a, prefix;
  explicit ExpandedSeed(const TQsBytes32& seed) {
    TBytes h = HashParts({seed});
    std::memcpy(a.data(), h.data(), 32);
    std::memcpy(prefix.data(), h.data() + 32, 32);
    WipeBytes(h);
    a[0] &= 248;
    a[31] = static_cast<uint8_t>((a[31] & 63) | 64);
  }
  ~ExpandedSeed() {
    explicit_bzero(a.data(), a.size());
    explicit_bzero(prefix.data(), prefix.size());
  }
  ExpandedSeed(const ExpandedSeed&) = delete;
  ExpandedSeed& operator=(const ExpandedSeed&) = delete;
};

}  // namespace

// ---------------------------------------------------------------------------

void X25519ScalarMult(TQsBytes32& Result, const TQsBytes32& Scalar, const TQsBytes32& U) {
  TQsBytes32 k = Scalar;
  k[0] &= 248;
  k[31] = static_cast<uint8_t>((k[31] & 127) | 64);
  const Fe x1 = FeFromBytes(U.data());
  Fe x2 = FeFromInt(1), z2 = FeFromInt(0), x3 = x1, z3 = FeFromInt(1);
  uint64_t swap = 0;
  for (int t = 254; t >= 0; --t) {
    const uint64_t bit = (k[t / 8] >> (t % 8)) & 1;
    swap ^= bit;
    FeCSwap(x2, x3, swap);
    FeCSwap(z2, z3, swap);
    swap = bit;
    const Fe a = x2 + z2, aa = Square(a);
    const Fe b = x2 - z2, bb = Square(b);
    const Fe e = aa - bb;
    const Fe c = x3 + z3, d = x3 - z3;
    const Fe da = d * a, cb = c * b;
    x3 = Square(da + cb);
    z3 = x1 * Square(da - cb);
    x2 = aa * bb;
    z2 = e * (aa + MulSmall(e, 121665));  // a24 = (486662 - 2) / 4
  }
  FeCSwap(x2, x3, swap);
  FeCSwap(z2, z3, swap);
  Result = FeToBytes(x2 * Invert(z2));
  explicit_bzero(k.data(), k.size());
}

void Ed25519PublicKey(const TQsBytes32& Seed, TQsBytes32& PublicKey) {
  const ExpandedSeed expanded(Seed);
  PublicKey = Encode(ScalarMultBase(expanded.a));
}

TBytes Ed25519Sign(const TBytes& Message, const TQsBytes32& Seed, const TQsBytes32& PublicKey) {
  const ExpandedSeed expanded(Seed);
  TQsBytes32 r = HashToScalar({expanded.prefix, Message});
  const TQsBytes32 R = Encode(ScalarMultBase(r));
  const TQsBytes32 k = HashToScalar({R, PublicKey, Message});
  const TQsBytes32 S = ScalarMulAdd(k, expanded.a, r);
  explicit_bzero(r.data(), r.size());
  return Concat({R, S});
}

bool Ed25519Verify(const TBytes& Message, const TBytes& Signature, const TQsBytes32& PublicKey) {
  if (Signature.size() != 64 || !ScalarIsCanonical(Signature.data() + 32)) return false;
  const Curve& c = Constants();
  Point a;
  if (!Decode(PublicKey.data(), c, a)) return false;
  const std::span<const uint8_t> R(Signature.data(), 32);
  const TQsBytes32 k = HashToScalar({R, PublicKey, Message});
  TQsBytes32 S;
  std::memcpy(S.data(), Signature.data() + 32, 32);
  // R' = S B - k A
  const Point minusA = {-a.X, a.Y, a.Z, -a.T};
  const Point rCheck = Add(ScalarMult(k, minusA), ToCached(ScalarMultBase(S), c.d2));
  const TQsBytes32 encoded = Encode(rCheck);
  uint8_t diff = 0;
  for (int i = 0; i < 32; ++i) diff |= static_cast<uint8_t>(encoded[i] ^ R[i]);
  return diff == 0;
}

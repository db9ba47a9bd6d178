// Arbitrary-precision signed integers of the base data-access framework's
// cryptography layer, over GMP. Stands in for the framework's big-integer unit.
//
// A value type: every operation answers a new value and leaves its operands
// alone (XorSelf and SetBit are the only ones that change the object). Byte
// constructors read an unsigned magnitude. Division by zero, a missing inverse
// and malformed text raise exceptions; nothing aborts.
//
// Polynomials over GF(2) are bit masks (bit i is the coefficient of x^i); the
// _GF2m operations reduce modulo the polynomial given as f.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gmp.h>

#include "rtl/RtlException.h"
#include "rtl/RtlString.h"

class IQsRandom;

class TBigInteger {
 public:
  TBigInteger();
  TBigInteger(int64_t value);  // NOLINT: numbers convert implicitly
  // Unsigned big-endian magnitude.
  explicit TBigInteger(const TBytes& bigEndian);
  TBigInteger(const TBytes& bigEndian, size_t offset, size_t count);
  TBigInteger(const uint8_t* bigEndian, size_t count);
  // Text in the radix (2 to 36), with an optional leading "-"; anything else
  // raises EConvertError.
  TBigInteger(std::u16string_view text, int radix);
  TBigInteger(const TBigInteger& other);
  TBigInteger(TBigInteger&& other) noexcept;
  TBigInteger& operator=(const TBigInteger& other);
  TBigInteger& operator=(TBigInteger&& other) noexcept;
  ~TBigInteger();

  // Unsigned little-endian magnitude.
  static TBigInteger GetBigIntegerLE(const TBytes& littleEndian);

  // Minimal big-endian magnitude (one zero byte for 0). A negative value raises
  // EConvertError.
  TBytes GetBytes() const;
  // Left-padded with zeros to length; a value that needs more bytes raises
  // EConvertError (it is never cut).
  TBytes GetBytes(size_t length) const;
  // Digits in the radix, upper-case letters, "-" for negatives.
  String ToString(int radix = 10) const;
  // The value when it fits in 64 bits, else EConvertError.
  int64_t ToInt64() const;

  int Sign() const { return mpz_sgn(v_); }
  bool IsZero() const { return Sign() == 0; }
  // Bit length of the magnitude (0 for 0).
  int BitCount() const;
  // Bits in two's complement, as for shifts and masks.
  bool GetBit(int index) const;
  void SetBit(int index);
  // Indices of the set bits, highest first (for polynomial masks).
  std::vector<int> GetSetBitsArray() const;

  int Compare(const TBigInteger& other) const { return mpz_cmp(v_, other.v_); }
  bool operator==(const TBigInteger& other) const { return Compare(other) == 0; }
  std::strong_ordering operator<=>(const TBigInteger& other) const { return Compare(other) <=> 0; }

  TBigInteger Add(const TBigInteger& other) const;
  TBigInteger Minus(const TBigInteger& other) const;
  TBigInteger Mul(const TBigInteger& other) const;
  // Floor division: the quotient rounds toward minus infinity and the remainder
  // takes the divisor's sign (so it lies in [0, m) for a positive m).
  TBigInteger Div_(const TBigInteger& divisor) const;
  TBigInteger Mod_(const TBigInteger& divisor) const;
  TBigInteger Shl_(int count) const;
  TBigInteger Shr_(int count) const;  // floor, as an arithmetic shift
  // this^exponent mod modulus (modulus > 0; a negative exponent uses the
  // inverse). Runs in constant time for a positive exponent and an odd modulus.
  TBigInteger ModPow(const TBigInteger& exponent, const TBigInteger& modulus) const;
  // The inverse in [0, modulus); EArgumentException when there is none.
  TBigInteger ModInverse(const TBigInteger& modulus) const;
  TBigInteger gcd(const TBigInteger& other) const;

  // Reduction modulo this value (the modulus), as Barrett reduction would give.
  void PrepareForBarrettReduction() const {}
  TBigInteger BarrettReduction(const TBigInteger& value) const { return value.Mod_(*this); }
  // this * other mod modulus.
  TBigInteger ModMul(const TBigInteger& other, const TBigInteger& modulus) const;

  // GF(2^m): f is the reduction polynomial; operands are non-negative masks.
  void PrepareForGF2mCalc() const {}
  TBigInteger ModMul_GF2m(const TBigInteger& other, const TBigInteger& f) const;
  TBigInteger ModSqr_GF2m(const TBigInteger& f) const;
  // EArgumentException when this is 0 modulo f or shares a factor with f.
  TBigInteger ModInv_GF2m(const TBigInteger& f) const;
  // this / divisor modulo f.
  TBigInteger ModDiv_GF2m(const TBigInteger& divisor, const TBigInteger& f) const;
  TBigInteger Xor_(const TBigInteger& other) const;
  void XorSelf(const TBigInteger& other);

  // A random value in [0, 2^bits) from random (the OS source when null).
  static TBigInteger GenRandomBits(int bits, IQsRandom* random);
  // A probable prime of exactly bits bits (bits >= 2).
  static TBigInteger GenPseudoPrime(int bits, int certainty, IQsRandom* random);
  // Composite with probability below 2^-certainty (at least 25 rounds).
  bool IsProbablePrime(int certainty) const;

 private:
  using TMpzBinary = void (*)(mpz_ptr, mpz_srcptr, mpz_srcptr);
  static TBigInteger Apply(TMpzBinary op, const TBigInteger& a, const TBigInteger& b);
  TBigInteger PolyMod(const TBigInteger& f) const;
  mpz_t v_;
};

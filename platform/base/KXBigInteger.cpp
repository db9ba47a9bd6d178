/*
 * Implements signed big integers and GF(2) polynomial arithmetic on GMP's mpz_t. Each object owns
 * one initialised number, and most operations compute into a fresh one, many of them through
 * Apply. Zero divisors and bad arguments are checked before GMP is called, because GMP itself
 * would end the process on a division by zero. The polynomial operations treat the same number as
 * a bit mask, with XOR as addition, and bring their results below the degree of f through PolyMod.
 * GMP's memory hooks are replaced at start-up, so the digits of freed numbers are overwritten.
 */
#include "base/KXBigInteger.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "base/KXHash.h"
#include "base/KXRandom.h"

namespace {
[[noreturn]] void ZeroDivide() { throw EZeroDivide(u"Division by zero"); }

void CheckMask(const TBigInteger& v) {
  if (v.Sign() < 0) throw EArgumentException(u"A GF(2^m) polynomial cannot be negative");
}

// The zero polynomial gets degree -1, below that of any constant, so the reduction loops end on
// it; mpz_sizeinbase alone would report one bit for 0. The mask 11 (x^3 + x + 1) has degree 3.
int Degree(const mpz_t v) { return mpz_sgn(v) ? int(mpz_sizeinbase(v, 2)) - 1 : -1; }
}  // namespace

TBigInteger TBigInteger::Apply(TMpzBinary op, const TBigInteger& a, const TBigInteger& b) {
  TBigInteger r;
  op(r.v_, a.v_, b.v_);
  return r;
}

namespace {

// GMP's memory is overwritten before it goes back to the system, whichever
// number it held: private exponents and shared secrets leave nothing behind,
// also in the blocks a growing number moved out of.
void* WipingRealloc(void* block, size_t oldSize, size_t newSize) {
  // A new block is taken each time because realloc may move the data and free the old block before
  // it can be wiped.
  void* moved = malloc(newSize);
  if (!moved) abort();  // GMP has no way to report it
  memcpy(moved, block, std::min(oldSize, newSize));
  explicit_bzero(block, oldSize);
  free(block);
  return moved;
}

void WipingFree(void* block, size_t size) {
  if (block) explicit_bzero(block, size);
  free(block);
}

// Installed before main; blocks made before with malloc are freed alike.
[[maybe_unused]] const bool gWipingMemory = [] {
  // The null keeps GMP's default allocator, which uses malloc and so matches the free in the two
  // functions above.
  mp_set_memory_functions(nullptr, WipingRealloc, WipingFree);
  return true;
}();

}  // namespace

TBigInteger::TBigInteger() { mpz_init(v_); }
TBigInteger::TBigInteger(int64_t value) {
  mpz_init(v_);
  // Negated as unsigned, since the smallest int64_t has no positive counterpart: it yields 2^63
  // here without signed overflow.
  uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
  mpz_import(v_, 1, 1, sizeof magnitude, 0, 0, &magnitude);
  if (value < 0) mpz_neg(v_, v_);
}
TBigInteger::TBigInteger(const TBytes& bigEndian) : TBigInteger(bigEndian.data(), bigEndian.size()) {}
TBigInteger::TBigInteger(const TBytes& bigEndian, size_t offset, size_t count) : TBigInteger() {
  // Compared by subtraction, because offset + count could wrap around and pass.
  if (offset > bigEndian.size() || count > bigEndian.size() - offset)
    throw EArgumentException(u"Offset and count leave the byte array");
  mpz_import(v_, count, 1, 1, 0, 0, bigEndian.data() + offset);
}
TBigInteger::TBigInteger(const uint8_t* bigEndian, size_t count) : TBigInteger() {
  mpz_import(v_, count, 1, 1, 0, 0, bigEndian);
}
TBigInteger::TBigInteger(std::u16string_view text, int radix) : TBigInteger() {
  if (radix < 2 || radix > 36) throw EArgumentException(u"Invalid radix " + IntToStr(radix));
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    int d = c >= u'0' && c <= u'9'   ? c - u'0'
            : c >= u'a' && c <= u'z' ? c - u'a' + 10
            : c >= u'A' && c <= u'Z' ? c - u'A' + 10
                                     : 99;
    // The minus sign counts as a digit value of 99 except in first place. Blanks are refused here
    // as well, which mpz_set_str would skip silently.
    if (!(i == 0 && c == u'-') && d >= radix)
      throw EConvertError(u"'" + String(text) + u"' is not a valid integer in radix " + IntToStr(radix));
    digits.push_back(char(c));
  }
  if (digits.empty() || digits == "-")
    throw EConvertError(u"'" + String(text) + u"' is not a valid integer in radix " + IntToStr(radix));
  mpz_set_str(v_, digits.c_str(), radix);
}
TBigInteger::TBigInteger(const TBigInteger& other) { mpz_init_set(v_, other.v_); }
TBigInteger::TBigInteger(TBigInteger&& other) noexcept {
  // The source is left holding a valid zero, which its destructor can clear.
  mpz_init(v_);
  mpz_swap(v_, other.v_);
}
TBigInteger& TBigInteger::operator=(const TBigInteger& other) {
  mpz_set(v_, other.v_);
  return *this;
}
TBigInteger& TBigInteger::operator=(TBigInteger&& other) noexcept {
  // The old value moves into other and is released with it.
  mpz_swap(v_, other.v_);
  return *this;
}
TBigInteger::~TBigInteger() { mpz_clear(v_); }

TBigInteger TBigInteger::GetBigIntegerLE(const TBytes& littleEndian) {
  TBigInteger r;
  mpz_import(r.v_, littleEndian.size(), -1, 1, 0, 0, littleEndian.data());
  return r;
}

TBytes TBigInteger::GetBytes() const { return GetBytes(0); }

TBytes TBigInteger::GetBytes(size_t length) const {
  if (Sign() < 0) throw EConvertError(u"A negative big integer has no unsigned bytes");
  // Zero still takes one byte. 256 has 9 bits, so (9 + 7) / 8 gives 2 bytes.
  size_t needed = std::max<size_t>(1, (mpz_sizeinbase(v_, 2) + 7) / 8);
  if (length && needed > length)
    throw EConvertError(u"The big integer needs " + IntToStr(int64_t(needed)) + u" bytes, not " +
                        IntToStr(int64_t(length)));
  TBytes out(std::max(length, needed), 0);
  size_t written = 0;
  // The number is right-aligned: 2 needed bytes in a length of 4 start at offset 2. mpz_export
  // writes nothing for zero, so the buffer's own zeros are the result then.
  if (Sign()) mpz_export(out.data() + out.size() - needed, &written, 1, 1, 0, 0, v_);
  return out;
}

String TBigInteger::ToString(int radix) const {
  if (radix < 2 || radix > 36) throw EArgumentException(u"Invalid radix " + IntToStr(radix));
  // Two extra characters hold the sign and the terminator. The size estimate can be one digit too
  // high when the radix is not a power of two, hence the cut to the real length afterwards.
  std::string text(mpz_sizeinbase(v_, radix) + 2, '\0');
  // A negative base makes GMP use upper-case letters.
  mpz_get_str(text.data(), -radix, v_);
  text.resize(strlen(text.c_str()));
  return AsciiToString(text);
}

int64_t TBigInteger::ToInt64() const {
  // A 64-bit magnitude fits only for -2^63, the one such negative number whose lowest set bit is
  // bit 63.
  if (BitCount() > 63 && !(Sign() < 0 && BitCount() == 64 && mpz_scan1(v_, 0) == 63))
    throw EConvertError(u"The big integer does not fit in 64 bits");
  uint64_t magnitude = 0;
  // For zero nothing is exported and the initial 0 stands.
  mpz_export(&magnitude, nullptr, -1, sizeof magnitude, 0, 0, v_);
  return Sign() < 0 ? int64_t(0 - magnitude) : int64_t(magnitude);
}

int TBigInteger::BitCount() const { return Sign() ? int(mpz_sizeinbase(v_, 2)) : 0; }

bool TBigInteger::GetBit(int index) const {
  if (index < 0) throw EArgumentException(u"Negative bit index");
  return mpz_tstbit(v_, mp_bitcnt_t(index));
}

void TBigInteger::SetBit(int index) {
  if (index < 0) throw EArgumentException(u"Negative bit index");
  mpz_setbit(v_, mp_bitcnt_t(index));
}

std::vector<int> TBigInteger::GetSetBitsArray() const {
  CheckMask(*this);
  std::vector<int> bits;
  for (int i = BitCount() - 1; i >= 0; --i)
    if (mpz_tstbit(v_, mp_bitcnt_t(i))) bits.push_back(i);
  return bits;
}

TBigInteger TBigInteger::Add(const TBigInteger& other) const { return Apply(mpz_add, *this, other); }

TBigInteger TBigInteger::Minus(const TBigInteger& other) const { return Apply(mpz_sub, *this, other); }

TBigInteger TBigInteger::Mul(const TBigInteger& other) const { return Apply(mpz_mul, *this, other); }

TBigInteger TBigInteger::Div_(const TBigInteger& divisor) const {
  if (divisor.IsZero()) ZeroDivide();
  // Rounds down: -7 divided by 2 gives -4, and Mod_ gives the matching remainder 1.
  return Apply(mpz_fdiv_q, *this, divisor);
}

TBigInteger TBigInteger::Mod_(const TBigInteger& divisor) const {
  if (divisor.IsZero()) ZeroDivide();
  return Apply(mpz_fdiv_r, *this, divisor);
}

TBigInteger TBigInteger::Shl_(int count) const {
  // A negative count shifts the other way, so Shl_(-3) is Shr_(3).
  if (count < 0) return Shr_(-count);
  TBigInteger r;
  mpz_mul_2exp(r.v_, v_, mp_bitcnt_t(count));
  return r;
}

TBigInteger TBigInteger::Shr_(int count) const {
  if (count < 0) return Shl_(-count);
  TBigInteger r;
  mpz_fdiv_q_2exp(r.v_, v_, mp_bitcnt_t(count));
  return r;
}

TBigInteger TBigInteger::ModPow(const TBigInteger& exponent, const TBigInteger& modulus) const {
  if (modulus.Sign() <= 0) {
    if (modulus.IsZero()) ZeroDivide();
    throw EArgumentException(u"ModPow needs a positive modulus");
  }
  // a^-e is computed as (a^-1)^e. ModInverse raises when the value shares a factor with the
  // modulus.
  if (exponent.Sign() < 0) {
    TBigInteger inverse = ModInverse(modulus);
    TBigInteger positive;
    mpz_neg(positive.v_, exponent.v_);
    return inverse.ModPow(positive, modulus);
  }
  TBigInteger r;
  // mpz_powm_sec, the constant-time variant, demands an exponent above zero and an odd modulus;
  // the remaining cases go to mpz_powm. Mod_ first brings a negative or oversized base into [0,
  // modulus).
  if (exponent.Sign() > 0 && mpz_odd_p(modulus.v_)) {
    TBigInteger base = Mod_(modulus);
    mpz_powm_sec(r.v_, base.v_, exponent.v_, modulus.v_);
  } else {
    mpz_powm(r.v_, v_, exponent.v_, modulus.v_);
  }
  return r;
}

TBigInteger TBigInteger::ModInverse(const TBigInteger& modulus) const {
  if (modulus.IsZero()) ZeroDivide();
  TBigInteger r;
  if (!mpz_invert(r.v_, v_, modulus.v_)) throw EArgumentException(u"The value has no inverse for this modulus");
  mpz_mod(r.v_, r.v_, modulus.v_);
  return r;
}

TBigInteger TBigInteger::gcd(const TBigInteger& other) const { return Apply(mpz_gcd, *this, other); }

TBigInteger TBigInteger::ModMul(const TBigInteger& other, const TBigInteger& modulus) const {
  return Mul(other).Mod_(modulus);
}

// ---- GF(2)[x] ----

TBigInteger TBigInteger::Xor_(const TBigInteger& other) const { return Apply(mpz_xor, *this, other); }

void TBigInteger::XorSelf(const TBigInteger& other) { mpz_xor(v_, v_, other.v_); }

// Polynomial long division that keeps only the remainder: each pass lines f up with the leading
// term of r and cancels it by XOR, so the degree falls every time. For f = 1011 and r = 10000
// (binary), f shifted by one is 10110 and leaves 00110, whose degree 2 is below 3.
TBigInteger TBigInteger::PolyMod(const TBigInteger& f) const {
  CheckMask(*this);
  CheckMask(f);
  if (f.IsZero()) ZeroDivide();
  TBigInteger r(*this), shifted;
  int df = Degree(f.v_);
  for (int d = Degree(r.v_); d >= df; d = Degree(r.v_)) {
    mpz_mul_2exp(shifted.v_, f.v_, mp_bitcnt_t(d - df));
    mpz_xor(r.v_, r.v_, shifted.v_);
  }
  return r;
}

TBigInteger TBigInteger::ModMul_GF2m(const TBigInteger& other, const TBigInteger& f) const {
  TBigInteger a = PolyMod(f), b = other.PolyMod(f), r, shifted;
  // Shift-and-add without carries: one shifted copy of a for each set bit of b. The product can
  // reach almost twice the degree of f, so it is reduced once more at the end.
  for (int i : b.GetSetBitsArray()) {
    mpz_mul_2exp(shifted.v_, a.v_, mp_bitcnt_t(i));
    mpz_xor(r.v_, r.v_, shifted.v_);
  }
  return r.PolyMod(f);
}

TBigInteger TBigInteger::ModSqr_GF2m(const TBigInteger& f) const {
  // Squaring spreads the bits: bit i goes to bit 2i.
  TBigInteger a = PolyMod(f), r;
  // The cross terms cancel in pairs, so binary 11 squares to 101.
  for (int i : a.GetSetBitsArray()) mpz_setbit(r.v_, mp_bitcnt_t(2 * i));
  return r.PolyMod(f);
}

TBigInteger TBigInteger::ModInv_GF2m(const TBigInteger& f) const {
  // Extended Euclid over GF(2)[x]: keeps g1 * this = u and g2 * this = v (mod f).
  TBigInteger u = PolyMod(f), v(f), g1(1), g2(0), shifted;
  if (u.IsZero()) throw EArgumentException(u"Zero has no inverse in GF(2^m)");
  // Each pass cancels the leading term of the higher-degree side; the swap keeps that side in u.
  // For this = 2 and f = 11, the first pass swaps and leaves u = 3, g1 = 4, the second leaves u =
  // 1, g1 = 5. So 5 is the inverse of 2. Ending at u = 0 instead means a factor shared with f.
  while (Degree(u.v_) > 0) {
    int j = Degree(u.v_) - Degree(v.v_);
    if (j < 0) {
      std::swap(u, v);
      std::swap(g1, g2);
      j = -j;
    }
    mpz_mul_2exp(shifted.v_, v.v_, mp_bitcnt_t(j));
    mpz_xor(u.v_, u.v_, shifted.v_);
    mpz_mul_2exp(shifted.v_, g2.v_, mp_bitcnt_t(j));
    mpz_xor(g1.v_, g1.v_, shifted.v_);
  }
  if (u.IsZero()) throw EArgumentException(u"The polynomial has no inverse modulo f");
  return g1.PolyMod(f);
}

TBigInteger TBigInteger::ModDiv_GF2m(const TBigInteger& divisor, const TBigInteger& f) const {
  return ModMul_GF2m(divisor.ModInv_GF2m(f), f);
}

// ---- random values and primes ----

TBigInteger TBigInteger::GenRandomBits(int bits, IQsRandom* random) {
  if (bits < 0) throw EArgumentException(u"Negative bit count");
  TBytes bytes((size_t(bits) + 7) / 8);
  (random ? *random : OSRandom()).RandomBytes(bytes);
  // The bytes are read big-endian, so the surplus bits are the top ones of bytes[0]: 12 bits take
  // 2 bytes and the mask 0x0F.
  if (bits % 8) bytes[0] &= uint8_t((1u << (bits % 8)) - 1);
  TBigInteger r(bytes);
  // The buffer holds the same random value as r, so it is wiped once the number is built.
  WipeBytes(bytes);
  return r;
}

TBigInteger TBigInteger::GenPseudoPrime(int bits, int certainty, IQsRandom* random) {
  if (bits < 2) throw EArgumentException(u"A prime needs at least 2 bits");
  for (;;) {
    TBigInteger candidate = GenRandomBits(bits, random);
    // The top bit fixes the length from below. mpz_nextprime may still step past 2^bits, as from 3
    // to 5 for 2 bits, and then a new candidate is drawn.
    candidate.SetBit(bits - 1);
    mpz_nextprime(candidate.v_, candidate.v_);
    if (candidate.BitCount() == bits && candidate.IsProbablePrime(certainty)) return candidate;
  }
}

bool TBigInteger::IsProbablePrime(int certainty) const {
  // A Miller-Rabin round lets a composite pass with probability at most 1/4 and so counts for two
  // bits of certainty: 100 asks for 50 rounds. Both "probably" and "certainly prime" answers are
  // above 0.
  return mpz_probab_prime_p(v_, std::max(25, (certainty + 1) / 2)) > 0;
}

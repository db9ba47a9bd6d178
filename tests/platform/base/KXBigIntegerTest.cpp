/*
 * Checks TBigInteger mainly against python3 as an independent reference. A script prints one case
 * per line, RunPython hands the lines back, and the test parses the operands, runs the matching
 * method and compares the hexadecimal text. Fixed seeds keep the arithmetic operands repeatable.
 * Conversions and error cases use literal values, while generated primes go the other way and are
 * judged by a script.
 */
#include "base/KXBigInteger.h"

#include <gtest/gtest.h>

#include <map>

#include "CryptoTestUtil.h"
#include "base/KXRandom.h"

using namespace crypto_test;

void PrintTo(const TBigInteger& v, std::ostream* os) { *os << StringToUtf8(v.ToString(16)); }

namespace {
TBigInteger Big(const std::string& hex) { return TBigInteger(AsciiToString(hex), 16); }
// ToString(16) gives upper-case digits and python's 'x' format lower-case ones, so without the
// lower-casing equal numbers would differ as text.
std::string Text(const TBigInteger& v) { return StringToUtf8(LowerCase(v.ToString(16))); }

// A random source that replays fixed bytes (counting up), for reproducible draws.
class TCountingRandom : public IQsRandom {
 public:
  // The counter carries on from call to call and wraps from 255 to 0, so a draw depends on what
  // the object gave out before.
  void Random(uint8_t* data, size_t count) override {
    for (size_t i = 0; i < count; ++i) data[i] = next_++;
  }

 private:
  uint8_t next_ = 1;
};
}  // namespace

// Arithmetic on random signed operands against python3 integers: one line per
// case, "op operands... expected" in hexadecimal, "raise" where python finds no
// result (no inverse, division by zero).
TEST(TBigInteger, AgreesWithPythonIntegers) {
  // Python rounds quotients down and gives remainders the sign of the divisor, so Div_ and Mod_
  // are held to -7 / 2 = -4 and -7 mod 2 = 1, unlike C++ integers. In the random cases `or 3`
  // rules out a zero divisor and `| 2` a modulus below 2; the explicit lines at the end cover
  // those.
  const std::string script = R"(
import random
random.seed(12)
h = lambda v: format(v, 'x')
def r(bits, signed=True):
    v = random.getrandbits(random.randint(1, bits))
    return -v if signed and random.random() < 0.5 else v
def out(op, *vals):
    print(op, ' '.join(v if isinstance(v, str) else h(v) for v in vals))
for _ in range(150):
    a, b = r(600), r(300) or 3
    out('add', a, b, a + b); out('sub', a, b, a - b); out('mul', a, b, a * b)
    out('div', a, b, a // b); out('mod', a, b, a % b)
    n = random.randint(0, 200)
    out('shl', a, n, a << n); out('shr', a, n, a >> n)
    out('gcd', a, b, __import__('math').gcd(a, b))
    m = r(520, False) | 2
    if random.random() < 0.5: m |= 1
    e = r(520, False)
    out('powm', a, e, m, pow(a, e, m))
    try: out('inv', a, m, pow(a, -1, m))
    except ValueError: out('inv', a, m, 'raise')
    p = 2**255 - 19
    out('powm', a, -e, p, pow(a, -e, p))
    u = r(300, False)
    out('bits', u, u.bit_length(), int(''.join('1' if u >> i & 1 else '0' for i in (0, 1, 5, 64)), 2))
out('div', 5, 0, 'raise'); out('mod', 5, 0, 'raise'); out('inv', 2, 4, 'raise'); out('inv', 3, 0, 'raise')
out('powm', 2, 3, 0, 'raise'); out('powm', 7, 0, 1, 0); out('powm', 7, 0, 10, 1); out('powm', 2, -1, 4, 'raise')
)";
  using TOp = std::function<TBigInteger(const std::vector<TBigInteger>&)>;
  std::map<std::string, TOp> ops = {
      {"add", [](auto& v) { return v[0].Add(v[1]); }},
      {"sub", [](auto& v) { return v[0].Minus(v[1]); }},
      {"mul", [](auto& v) { return v[0].Mul(v[1]); }},
      {"div", [](auto& v) { return v[0].Div_(v[1]); }},
      {"mod", [](auto& v) { return v[0].Mod_(v[1]); }},
      {"shl", [](auto& v) { return v[0].Shl_(int(v[1].ToInt64())); }},
      {"shr", [](auto& v) { return v[0].Shr_(int(v[1].ToInt64())); }},
      {"gcd", [](auto& v) { return v[0].gcd(v[1]); }},
      {"powm", [](auto& v) { return v[0].ModPow(v[1], v[2]); }},
      {"inv", [](auto& v) { return v[0].ModInverse(v[1]); }},
      {"bits", [](auto& v) {
         // Bit 0 is the script's first binary digit and so the highest one here: 0x21 has bits 0
         // and 5 set, the script makes '1010', and this gives 8 + 2 = 10.
         int mask = v[0].GetBit(0) << 3 | v[0].GetBit(1) << 2 | v[0].GetBit(5) << 1 | int(v[0].GetBit(64));
         EXPECT_EQ(v[0].BitCount(), v[1].ToInt64());
         return TBigInteger(mask);
       }}};
  for (auto& line : RunPython(script)) {
    auto f = Split(line);
    ASSERT_TRUE(ops.count(f[0])) << line;
    std::vector<TBigInteger> operands;
    for (size_t i = 1; i + 1 < f.size(); ++i) operands.push_back(Big(f[i]));
    if (f.back() == "raise")
      EXPECT_ANY_THROW(ops[f[0]](operands)) << line;
    else
      EXPECT_EQ(Text(ops[f[0]](operands)), f.back()) << line;
  }
}

// GF(2^m) arithmetic on random polynomials against a python reference (schoolbook
// carry-less products, inverses as a^(2^m - 2)), for the AES field and two
// binary-curve fields.
TEST(TBigInteger, GF2mAgreesWithPythonReference) {
  // Bit i of a number is the coefficient of x^i, so adding is xor. The operand a may be longer
  // than f, which makes the methods reduce it; b is shorter than f and odd, hence never zero, and
  // can be divided by.
  const std::string script = R"(
import random
random.seed(3)
def mul(a, b):
    r = 0
    while b:
        if b & 1: r ^= a
        a <<= 1; b >>= 1
    return r
def mod(a, f):
    while a.bit_length() >= f.bit_length(): a ^= f << (a.bit_length() - f.bit_length())
    return a
def mulmod(a, b, f): return mod(mul(a, b), f)
def inv(a, f):
    r, e, m = 1, (1 << (f.bit_length() - 1)) - 2, a
    while e:
        if e & 1: r = mulmod(r, m, f)
        m = mulmod(m, m, f); e >>= 1
    return r
for f in [0x11b, (1 << 163) | 0xc9, (1 << 233) | (1 << 74) | 1]:
    for _ in range(20):
        a, b = random.getrandbits(f.bit_length() + 8), random.getrandbits(f.bit_length() - 1) | 1
        print(' '.join(format(v, 'x') for v in
              [f, a, b, mulmod(a, b, f), mulmod(a, a, f), inv(mod(a, f), f), mulmod(a, inv(b, f), f), a ^ b]))
)";
  for (auto& line : RunPython(script)) {
    auto f = Split(line);
    ASSERT_EQ(f.size(), 8u);
    TBigInteger poly = Big(f[0]), a = Big(f[1]), b = Big(f[2]);
    poly.PrepareForGF2mCalc();
    EXPECT_EQ(Text(a.ModMul_GF2m(b, poly)), f[3]) << line;
    EXPECT_EQ(Text(a.ModSqr_GF2m(poly)), f[4]) << line;
    // The reference gives 0 as the inverse of 0, whereas ModInv_GF2m throws, so multiples of f are
    // left out here.
    if (!a.Mod_(poly).IsZero()) {
      EXPECT_EQ(Text(a.ModInv_GF2m(poly)), f[5]) << line;
    }
    EXPECT_EQ(Text(a.ModDiv_GF2m(b, poly)), f[6]) << line;
    EXPECT_EQ(Text(a.Xor_(b)), f[7]);
    a.XorSelf(b);
    EXPECT_EQ(Text(a), f[7]);
  }
  TBigInteger poly = Big("11b");
  EXPECT_EQ(poly.GetSetBitsArray(), (std::vector<int>{8, 4, 3, 1, 0}));
  EXPECT_THROW(Big("11b").ModInv_GF2m(poly), EArgumentException);  // 0 modulo f
  EXPECT_THROW(Big("3").ModInv_GF2m(Big("5")), EArgumentException);  // x+1 divides x^2+1
  EXPECT_THROW(Big("3").ModMul_GF2m(Big("1"), Big("0")), EZeroDivide);
  EXPECT_THROW(Big("-3").ModSqr_GF2m(poly), EArgumentException);
}

// Conversions: bytes both ways, padding, text, 64-bit values; bad input raises.
TEST(TBigInteger, Conversions) {
  TBytes be = {0x00, 0x01, 0x02, 0x03};
  TBigInteger v(be);
  EXPECT_EQ(Text(v), "10203");
  EXPECT_EQ(v.GetBytes(), (TBytes{1, 2, 3}));
  // Padding goes in front because the array is big-endian; a length too short for the value throws
  // instead of cutting bytes off.
  EXPECT_EQ(v.GetBytes(6), (TBytes{0, 0, 0, 1, 2, 3}));
  EXPECT_THROW(v.GetBytes(2), EConvertError);
  EXPECT_EQ(TBigInteger(be, 2, 2), TBigInteger(0x0203));
  EXPECT_THROW(TBigInteger(be, 3, 2), EArgumentException);
  EXPECT_EQ(TBigInteger::GetBigIntegerLE({1, 2, 3, 0}), TBigInteger(0x030201));
  // Zero takes one byte, yet an empty array also reads as zero, so {} would come back as {0}.
  EXPECT_EQ(TBigInteger().GetBytes(), TBytes{0});
  EXPECT_EQ(TBigInteger(TBytes{}), TBigInteger(0));
  EXPECT_THROW(TBigInteger(-1).GetBytes(), EConvertError);
  // INT64_MIN is the hard case: its magnitude, 2^63, does not fit a positive int64_t. Plus 2^63
  // has to throw below.
  for (int64_t x : {int64_t(0), int64_t(-1), INT64_MIN, INT64_MAX, int64_t(1) << 40})
    EXPECT_EQ(TBigInteger(x).ToInt64(), x);
  EXPECT_THROW(TBigInteger(INT64_MAX).Add(1).ToInt64(), EConvertError);
  EXPECT_EQ(TBigInteger(u"-FFfe", 16), TBigInteger(-0xFFFE));
  EXPECT_EQ(TBigInteger(-0xFFFE).ToString(16), u"-FFFE");
  EXPECT_EQ(TBigInteger(255).ToString(), u"255");
  for (const char16_t* bad : {u"", u"-", u"12 34", u"0x10", u"1g", u"--1", u"1-"})
    EXPECT_THROW(TBigInteger(bad, 16), EConvertError) << StringToUtf8(bad);
  EXPECT_LT(TBigInteger(-5), TBigInteger(3));
  TBigInteger bits;
  bits.SetBit(70);
  bits.SetBit(2);
  EXPECT_EQ(bits.GetSetBitsArray(), (std::vector<int>{70, 2}));
  // The object is the modulus and the argument the value to reduce: (n + 9) mod n = 9.
  EXPECT_EQ(bits.BarrettReduction(bits.Add(9)), TBigInteger(9));
  EXPECT_EQ(TBigInteger(7).ModMul(TBigInteger(8), TBigInteger(10)), TBigInteger(6));
}

// Random values stay below 2^bits; primes have the bit length asked for and
// pass python's own Miller-Rabin test; known composites (Carmichael numbers, a
// prime square) are refused.
TEST(TBigInteger, RandomValuesAndPrimes) {
  TCountingRandom counting;
  for (int bits : {0, 1, 7, 8, 9, 130}) {
    TBigInteger r = TBigInteger::GenRandomBits(bits, &counting);
    EXPECT_LE(r.BitCount(), bits);
  }
  TCountingRandom fresh;
  // The bytes 01 and 02 are read as big-endian. This needs a new source, as `counting` is already
  // past them.
  EXPECT_EQ(TBigInteger::GenRandomBits(12, &fresh), TBigInteger(0x0102));  // top 4 bits of 12 cleared
  std::string primes;
  for (int bits : {2, 3, 64, 256, 512}) {
    TBigInteger p = TBigInteger::GenPseudoPrime(bits, 80, nullptr);
    // Unlike a random draw, a prime must have its top bit set; with 2 bits that leaves 2 and 3.
    EXPECT_EQ(p.BitCount(), bits);
    primes += " " + Text(p);
  }
  // n - 1 is split into d * 2^s with d odd, so n = 5 gives d = 1 and s = 2. The inner loop's else
  // runs when no squaring reached n - 1, which proves n composite. Values below 4 are settled
  // first because randrange(2, 2) is empty.
  auto verdict = RunPython(R"(
import sys, random
def mr(n):
    if n < 4: return n in (2, 3)
    d, s = n - 1, 0
    while d % 2 == 0: d, s = d // 2, s + 1
    for _ in range(40):
        x = pow(random.randrange(2, n - 1), d, n)
        if x in (1, n - 1): continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1: break
        else: return False
    return True
print(all(mr(int(v, 16)) for v in sys.argv[1:]))
)", primes);
  EXPECT_EQ(verdict, std::vector<std::string>{"True"}) << primes;
  // 561 = 3 * 11 * 17 passes Fermat's test for every base coprime to it, so that test alone would
  // not be enough to refuse it.
  for (int64_t composite : {int64_t(1), int64_t(561), int64_t(41041), int64_t(825265), int64_t(1000003) * 1000003})
    EXPECT_FALSE(TBigInteger(composite).IsProbablePrime(80)) << composite;
  EXPECT_TRUE(Big("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed").IsProbablePrime(80));
  // The smallest prime, 2, already takes two bits.
  EXPECT_THROW(TBigInteger::GenPseudoPrime(1, 80, nullptr), EArgumentException);
}

/*
 * Checks packed decimal and Currency arithmetic against python's decimal module. A script prints
 * rows of an operation, its operands and the expected answer; the test picks the function by the
 * first field and compares results, mostly as text. An overflow becomes the word OVERFLOW on both
 * sides, so a thrown exception is compared like an ordinary answer. Fixed cases then cover the
 * record layout, malformed text, damaged records and the ends of the ranges.
 */
#include "rtl/RtlNumeric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "RtlPythonOracle.h"

namespace {

String W(const std::string& s) { return AsciiToString(s); }
std::string N(const String& s) { return StringToUtf8(s); }

// Cases and the answers of python's decimal module. Results are exact values reduced
// to at most 64 digits and 63 places, rounded half away from zero; text is plain
// notation without trailing zeros of the fraction.
const char* kBcdOracle = R"PY(
import random
from decimal import Decimal, getcontext, ROUND_HALF_UP, ROUND_HALF_EVEN, ROUND_DOWN
getcontext().prec = 500
random.seed(20240611)

def intdigits(d):
    i = abs(d).to_integral_value(ROUND_DOWN)
    return 0 if i == 0 else len(str(i))

def fit(d):
    if intdigits(d) > 64: return None
    places = max(0, -d.as_tuple().exponent)
    maxp = min(63, 64 - intdigits(d))
    if places > maxp:
        d = d.quantize(Decimal(1).scaleb(-maxp), ROUND_HALF_UP)
    return None if intdigits(d) > 64 else d

def text(d):
    if d is None: return 'OVERFLOW'
    if d == 0: return '0'
    s = format(d, 'f')
    if '.' in s: s = s.rstrip('0').rstrip('.')
    return s

def rnd():
    i, f = random.choice([(0, 0), (1, 0), (0, 3), (5, 5), (18, 4), (19, 0), (30, 30), (34, 30), (0, 40), (60, 4), (1, 63), (64, 0)])
    i, f = random.randint(0, i), random.randint(0, f)
    s = ''.join(random.choice('0123456789') for _ in range(i)) or '0'
    if f: s += '.' + ''.join(random.choice('0123456789') for _ in range(f))
    return random.choice(['', '-']) + s

edges = ['0', '-0', '1', '-1', '0.5', '-0.5', '2.5', '9' * 64, '-' + '9' * 64, '0.' + '9' * 63, '0.' + '0' * 62 + '1',
         '9.' + '9' * 63, '922337203685477.5807', '-922337203685477.5808', '922337203685477.58075', '1' + '0' * 63]
vals = edges + [rnd() for _ in range(400)]
for k in range(600):
    a = vals[k] if k < len(vals) else random.choice(vals)
    b = random.choice(vals)
    da, db = fit(Decimal(a)), fit(Decimal(b))
    print('text', a, text(da), sep='|')
    print('add', a, b, text(fit(da + db)), sep='|')
    print('sub', a, b, text(fit(da - db)), sep='|')
    print('mul', a, b, text(fit(da * db)), sep='|')
    if db != 0:
        q = da / db
        if intdigits(q) > 64: r = None
        else:
            p = min(63, 64 - intdigits(q))
            r = fit(q.quantize(Decimal(1).scaleb(-p), ROUND_HALF_UP))
        print('div', a, b, text(r), sep='|')
    print('cmp', a, b, (da > db) - (da < db), sep='|')
    print('dbl', a, repr(float(da)), sep='|')
    c = da.quantize(Decimal('0.0001'), ROUND_HALF_EVEN)
    raw = int(c.scaleb(4))
    print('curr', a, raw if -2**63 <= raw < 2**63 else 'OVERFLOW', sep='|')
    n = da.quantize(Decimal(1), ROUND_HALF_UP)
    print('int', a, int(n) if -2**63 <= n < 2**63 else 'OVERFLOW', sep='|')
    prec = random.randint(1, 64); places = random.randint(0, min(prec, 63))
    r = da.quantize(Decimal(1).scaleb(-places), ROUND_HALF_UP)
    if intdigits(r) > prec - places:
        print('norm', a, prec, places, 'OVERFLOW', sep='|')
    else:
        t = r.as_tuple()
        digits = ''.join(map(str, t.digits)).lstrip('0')
        digits = digits.rjust(prec, '0') if digits else '0' * prec
        raw = bytes([prec, (0x80 if t.sign and r != 0 else 0) | places]) + bytes.fromhex(digits.ljust(64, '0'))
        print('norm', a, prec, places, raw.hex(), int(r == da), sep='|')
)PY";

// Dumps the record as it lies in memory, unused digits included. The script builds the same 34
// bytes: precision, sign with places, then 64 digits in 32 bytes, so stray digits after the last
// used one would show as a mismatch.
std::string Hex(const TBcd& b) {
  std::string s;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&b);
  for (size_t i = 0; i < sizeof b; ++i) s += "0123456789abcdef"[p[i] >> 4], s += "0123456789abcdef"[p[i] & 15];
  return s;
}

// Only the overflow exception turns into text; another exception leaves the helper and fails the
// test.
template <class F>
std::string OrOverflow(F f) {
  try {
    return f();
  } catch (const EBcdOverflowException&) {
    return "OVERFLOW";
  }
}

}  // namespace

TEST(RtlNumeric, BcdAgainstPythonDecimal) {
  for (const auto& r : RunPythonTable(kBcdOracle)) {
    SCOPED_TRACE(r[0] + " " + r[1] + (r.size() > 3 ? " " + r[2] : ""));
    const std::string& op = r[0];
    // Parsed outside OrOverflow, so the first operand must fit by itself. The script keeps to
    // that: its operands have at most 64 digits and 63 places.
    TBcd a = StrToBcd(W(r[1]));
    if (op == "text") {
      EXPECT_EQ(N(BcdToStr(a)), r[2]);
      // Compared by value and not byte by byte, because the text has dropped trailing zeros of the
      // fraction.
      EXPECT_EQ(BcdCompare(StrToBcd(BcdToStr(a)), a), 0);
    } else if (op == "add" || op == "sub" || op == "mul" || op == "div") {
      TBcd b = StrToBcd(W(r[2]));
      // The script prints div rows only for a nonzero divisor, so overflow is the one exception
      // expected here. For example, 64 nines plus 1 needs 65 digits and must give OVERFLOW.
      auto fn = op == "add" ? BcdAdd : op == "sub" ? BcdSubtract : op == "mul" ? BcdMultiply : BcdDivide;
      EXPECT_EQ(OrOverflow([&] { return N(BcdToStr(fn(a, b))); }), r[3]);
    } else if (op == "cmp") {
      EXPECT_EQ(BcdCompare(a, StrToBcd(W(r[2]))), std::stoi(r[3]));
    } else if (op == "dbl") {
      // Equality without tolerance is right: python's repr prints enough digits for strtod to get
      // the very same double back.
      EXPECT_EQ(BcdToDouble(a), std::strtod(r[2].c_str(), nullptr));
    } else if (op == "curr") {
      // Ties go to the even digit here, unlike in the other BCD rows. 922337203685477.58075 rounds
      // to .5808, which is raw 9223372036854775808, one above the largest int64, so the row
      // expects OVERFLOW.
      EXPECT_EQ(OrOverflow([&] { return std::to_string(BcdToCurr(a).Raw()); }), r[2]);
    } else if (op == "int") {
      EXPECT_EQ(OrOverflow([&] { return std::to_string(BcdToInt64(a)); }), r[2]);
    } else if (op == "norm") {
      TBcd out;
      bool exact = false;
      std::string got = OrOverflow([&] {
        // Takes the total digits, then the places; the result says whether the value survived
        // unrounded. 2.5 at 5 digits and 0 places becomes 3, stored as 00003 with leading zeros
        // (bytes 05 00, then 00 00 30), and the flag is false.
        exact = NormalizeBcd(a, out, std::stoi(r[2]), std::stoi(r[3]));
        return Hex(out);
      });
      EXPECT_EQ(got, r[4]);
      // Overflow rows end after five fields and carry no exactness flag.
      if (r.size() > 5) {
        EXPECT_EQ(exact, r[5] == "1");
      }
    }
  }
}

TEST(RtlNumeric, BcdLayoutTextAndBadInput) {
  // 123.45: five digits packed from the first nibble, places 2, sign bit for negatives.
  TBcd b = StrToBcd(u"-123.45");
  EXPECT_EQ(b.Precision, 5);
  EXPECT_EQ(b.SignSpecialPlaces, 0x82);
  EXPECT_EQ(b.Fraction[0], 0x12);
  EXPECT_EQ(b.Fraction[1], 0x34);
  // Five digits fill two and a half bytes; the spare low nibble stays zero.
  EXPECT_EQ(b.Fraction[2], 0x50);
  EXPECT_EQ(BcdPrecision(b), 5);
  EXPECT_EQ(BcdScale(b), 2);
  EXPECT_EQ(BcdToStr(TBcd{}), u"0");  // the all-zero record is zero
  EXPECT_EQ(BcdToStr(StrToBcd(u" +1.5e3 ")), u"1500");
  // The double nearest 0.1 is not exactly 0.1; the conversion must give the short decimal, not the
  // long binary expansion.
  EXPECT_EQ(BcdToStr(DoubleToBcd(0.1)), u"0.1");
  // The magnitude of INT64_MIN does not fit in int64_t, so plain negation would overflow on the
  // way.
  EXPECT_EQ(BcdToStr(IntegerToBcd(INT64_MIN)), u"-9223372036854775808");
  EXPECT_EQ(BcdToInt64(StrToBcd(u"-2.5")), -3);
  // The second argument asks for truncation toward zero; without it, -2.5 above rounds away from
  // zero to -3.
  EXPECT_EQ(BcdToInt64(StrToBcd(u"-2.9"), true), -2);
  EXPECT_THROW(BcdToInteger(StrToBcd(u"2147483648")), EBcdOverflowException);
  EXPECT_EQ(BcdToStr(CurrToBcd(Currency::FromRaw(-12345))), u"-1.2345");
  for (const char16_t* bad : {u"", u"-", u"1.2.3", u"1e", u"12a", u"0x10", u". "}) {
    TBcd out;
    EXPECT_FALSE(TryStrToBcd(bad, out)) << N(bad);
    EXPECT_THROW(StrToBcd(bad), EConvertError);
  }
  // Well-formed but one digit too long, hence an overflow and not a conversion error.
  EXPECT_THROW(StrToBcd(String(65, u'9')), EBcdOverflowException);
  EXPECT_THROW(BcdDivide(b, StrToBcd(u"0.000")), EZeroDivide);
  // Records from outside are checked before use.
  TBcd broken = b;
  // Each damaged copy starts from the good record, so one fault is tested at a time: here a nibble
  // of A, which is no decimal digit.
  broken.Fraction[0] = 0xA1;
  EXPECT_THROW(BcdToStr(broken), EBcdException);
  broken = b;
  broken.Precision = 65;
  EXPECT_THROW(BcdAdd(broken, b), EBcdException);
  broken = b;
  // Six places in a record of five digits: the places may not exceed the precision.
  broken.SignSpecialPlaces = 6;
  EXPECT_THROW(BcdToDouble(broken), EBcdException);
}

namespace {
// Raw values count ten-thousandths and round half to even: raw 5000 times raw 1 is half a unit and
// gives 0, raw 15000 times raw 1 is one and a half and gives 2. The check against 10**16 comes
// before the rounding because quantize raises an error when a huge double needs more than the 100
// digits of precision.
const char* kCurrencyOracle = R"PY(
import random, struct
from decimal import Decimal, ROUND_HALF_EVEN, getcontext
getcontext().prec = 100
random.seed(99)
LIM = 2**63
def craw(d):
    if abs(d) >= 10**16: return "OVERFLOW"
    r = int((d * 10000).quantize(Decimal(1), ROUND_HALF_EVEN))
    return str(r) if -LIM <= r < LIM else 'OVERFLOW'
def text(raw):
    d = Decimal(raw).scaleb(-4)
    if d == 0: return '0'
    s = format(d, 'f')
    return s.rstrip('0').rstrip('.') if '.' in s else s
def rraw():
    return random.choice([0, 1, -1, 5000, 15000, -25000, LIM - 1, -LIM, random.randint(-10**8, 10**8), random.randint(-LIM, LIM - 1), random.randint(-10**12, 10**12)])
for _ in range(800):
    a, b = rraw(), rraw()
    print('text', a, text(a), repr(float(Decimal(a).scaleb(-4))), sep='|')
    print('mul', a, b, craw(Decimal(a) * Decimal(b) / Decimal(10**8)), sep='|')
    if b: print('div', a, b, craw(Decimal(a) / Decimal(b)), sep='|')
    s = random.choice(['', '-']) + str(random.randint(0, 10**random.randint(0, 16))) + random.choice(['', '.' + str(random.randint(0, 10**random.randint(1, 8)))])
    print('str', s, craw(Decimal(s)), sep='|')
    f = struct.unpack('<d', struct.pack('<Q', random.getrandbits(64)))[0]
    if f == f and abs(f) != float('inf'):
        print('dbl', repr(f), craw(Decimal(f)), sep='|')
    f = random.randint(-10**9, 10**9) / random.choice([1, 2, 4, 8, 10, 16, 20000, 40000, 3, 7])
    print('dbl', repr(f), craw(Decimal(f)), sep='|')
)PY";

// The Currency counterpart of OrOverflow: it catches EOverflow and returns the raw integer, so no
// text formatting can hide a wrong last digit.
template <class F>
std::string CurrOrOverflow(F f) {
  try {
    return std::to_string(f().Raw());
  } catch (const EOverflow&) {
    return "OVERFLOW";
  }
}
}  // namespace

TEST(RtlNumeric, CurrencyAgainstPythonDecimal) {
  for (const auto& r : RunPythonTable(kCurrencyOracle)) {
    SCOPED_TRACE(r[0] + " " + r[1] + (r.size() > 3 ? " " + r[2] : ""));
    if (r[0] == "text") {
      Currency c = Currency::FromRaw(std::stoll(r[1]));
      EXPECT_EQ(N(CurrToStr(c)), r[2]);
      EXPECT_EQ(StrToCurr(CurrToStr(c)), c);
      EXPECT_EQ(CurrToDouble(c), std::strtod(r[3].c_str(), nullptr));
    } else if (r[0] == "mul" || r[0] == "div") {
      Currency a = Currency::FromRaw(std::stoll(r[1])), b = Currency::FromRaw(std::stoll(r[2]));
      EXPECT_EQ(CurrOrOverflow([&] { return r[0] == "mul" ? a * b : a / b; }), r[3]);
    } else if (r[0] == "str") {
      Currency c;
      bool ok = TryStrToCurr(W(r[1]), c);
      // The script writes only well-formed numbers in these rows, so a refusal can be read as out
      // of range.
      EXPECT_EQ(ok ? std::to_string(c.Raw()) : "OVERFLOW", r[2]);
    } else if (r[0] == "dbl") {
      // The script rounds the exact binary value of the double. A quotient such as 1/20000 looks
      // like a tie in decimal but lies slightly off it, and must round to the side it lies on.
      EXPECT_EQ(CurrOrOverflow([&] { return DoubleToCurr(std::strtod(r[1].c_str(), nullptr)); }), r[2]);
    }
  }
}

TEST(RtlNumeric, CurrencyRangeAndErrors) {
  Currency max = Currency::FromRaw(INT64_MAX), one = Currency::FromInt(1);
  EXPECT_EQ(one.Raw(), 10000);
  EXPECT_THROW(max + Currency::FromRaw(1), EOverflow);
  // The int64 minimum has no positive counterpart.
  EXPECT_THROW(-Currency::FromRaw(INT64_MIN), EOverflow);
  // Times 10000 this is 9223372036854780000, past the int64 maximum of 9223372036854775807.
  EXPECT_THROW(Currency::FromInt(922337203685478), EOverflow);
  EXPECT_THROW(one / Currency(), EZeroDivide);
  EXPECT_THROW(StrToCurr(u"1,5"), EConvertError);
  EXPECT_THROW(DoubleToCurr(std::nan("")), EConvertError);
  EXPECT_LT(Currency::FromRaw(-1), Currency());
}

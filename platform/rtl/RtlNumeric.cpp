/*
 * Computes exactly in decimal by turning each operand into a Dec, working on its digit vector and
 * packing the result again. For TBcd the path is Decode, an operation on Dec, then Fit and Encode;
 * text enters through Parse and leaves through ToText. Currency arithmetic stays on its 64-bit
 * units with 128-bit intermediates and uses Dec for text and BCD conversion. Rounding is chosen by
 * the caller: half to even for Currency, half away from zero or truncation for TBcd. The digit
 * helpers rely on magnitudes without leading zeros, and a zero Dec carries no sign.
 */
#include "rtl/RtlNumeric.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

// An exact decimal: (-1)^neg * mag * 10^-places, mag held as decimal digits,
// least significant first, without leading zeros (zero is the empty vector).
struct Dec {
  bool neg = false;
  std::vector<uint8_t> mag;
  // May exceed the number of digits held: 0.001 is mag {1} with places 3, which is why IntDigits
  // clamps at 0.
  int places = 0;

  bool IsZero() const { return mag.empty(); }
  int IntDigits() const { return std::max(0, static_cast<int>(mag.size()) - places); }
};

enum class Rounding { HalfUp, HalfEven, Down };

// Restores the rule that the top digit is not zero. CompareMag decides by length first and IsZero
// by emptiness, so both go wrong on an untrimmed vector.
void Trim(std::vector<uint8_t>& m) {
  while (!m.empty() && m.back() == 0) m.pop_back();
}

int CompareMag(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = a.size(); i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

std::vector<uint8_t> AddMag(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // One digit more than the longer operand takes the last carry, as in 99 + 1; Trim removes it
  // when unused.
  std::vector<uint8_t> r(std::max(a.size(), b.size()) + 1);
  int carry = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    int s = carry + (i < a.size() ? a[i] : 0) + (i < b.size() ? b[i] : 0);
    r[i] = static_cast<uint8_t>(s % 10);
    carry = s / 10;
  }
  Trim(r);
  return r;
}

// a - b for a >= b.
std::vector<uint8_t> SubMag(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> r(a.size());
  int borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int s = a[i] - borrow - (i < b.size() ? b[i] : 0);
    // With a >= b the last borrow is 0. For a smaller a it would be lost and the digits would be
    // wrong, so callers compare first.
    borrow = s < 0;
    r[i] = static_cast<uint8_t>(s + (borrow ? 10 : 0));
  }
  Trim(r);
  return r;
}

std::vector<uint8_t> MulMag(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.empty() || b.empty()) return {};
  // Columns are summed as int before any carry is taken. Decoded operands have at most 64 digits,
  // so a column stays at or below 64 * 81 = 5184.
  std::vector<int> acc(a.size() + b.size());
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < b.size(); ++j) acc[i + j] += a[i] * b[j];
  std::vector<uint8_t> r(acc.size());
  int carry = 0;
  for (size_t i = 0; i < acc.size(); ++i) {
    int s = acc[i] + carry;
    r[i] = static_cast<uint8_t>(s % 10);
    carry = s / 10;
  }
  Trim(r);
  return r;
}

// Schoolbook long division of a by a non-zero b; remainder into rem.
std::vector<uint8_t> DivMag(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                            std::vector<uint8_t>& rem) {
  std::vector<uint8_t> q(a.size());
  rem.clear();
  for (size_t i = a.size(); i-- > 0;) {
    // Inserting at the front multiplies the remainder by ten and adds the next digit of a. Trim
    // turns a remainder of {0} back into the empty vector.
    rem.insert(rem.begin(), a[i]);
    Trim(rem);
    uint8_t digit = 0;
    // The remainder was below b before this digit came down, so at most nine subtractions follow
    // and digit stays decimal. A zero b would loop forever.
    while (CompareMag(rem, b) >= 0) {
      rem = SubMag(rem, b);
      ++digit;
    }
    q[i] = digit;
  }
  Trim(q);
  return q;
}

void ShiftUp(std::vector<uint8_t>& m, int k) {
  // Zero is left empty, since padding it would create leading zeros.
  if (!m.empty() && k > 0) m.insert(m.begin(), static_cast<size_t>(k), 0);
}

// Rounds a quotient up by one unit when the dropped part calls for it. cmpHalf compares
// the dropped part with half a unit (-1 below, 0 exactly, 1 above); sticky means a
// non-zero part was dropped.
void RoundQuotient(std::vector<uint8_t>& q, int cmpHalf, bool sticky, Rounding mode) {
  bool up = false;
  if (sticky && mode == Rounding::HalfUp) up = cmpHalf >= 0;
  // On an exact tie an odd last digit goes up and an even one stays; an empty quotient is zero and
  // counts as even. Down matches neither test, so it truncates.
  if (sticky && mode == Rounding::HalfEven) up = cmpHalf > 0 || (cmpHalf == 0 && !q.empty() && q[0] % 2);
  if (up) q = AddMag(q, {1});
}

// d with exactly `places` places; reports in *lost whether non-zero digits were dropped.
Dec Rescale(Dec d, int places, Rounding mode, bool* lost = nullptr) {
  if (lost) *lost = false;
  if (places >= d.places) {
    ShiftUp(d.mag, places - d.places);
  } else {
    // The k lowest digits go. For 1.2345 at two places k is 2 and the dropped part is 45, below
    // the half of 50, so the result is 1.23. The min covers values with fewer than k digits, such
    // as 0.001 at zero places.
    size_t k = static_cast<size_t>(d.places - places);
    std::vector<uint8_t> dropped(d.mag.begin(), d.mag.begin() + std::min(k, d.mag.size()));
    d.mag.erase(d.mag.begin(), d.mag.begin() + std::min(k, d.mag.size()));
    Trim(dropped);
    int cmpHalf = -1;
    // A dropped part shorter than k after trimming has a zero as its top digit, so it is below
    // half and cmpHalf keeps -1.
    if (dropped.size() == k && !dropped.empty()) {
      std::vector<uint8_t> half(k, 0);
      half[k - 1] = 5;
      cmpHalf = CompareMag(dropped, half);
    }
    if (lost) *lost = !dropped.empty();
    RoundQuotient(d.mag, cmpHalf, !dropped.empty(), mode);
  }
  d.places = places;
  // Rounding can leave nothing: -0.004 at two places becomes plain 0.
  if (d.IsZero()) d.neg = false;
  return d;
}

// Fits d into a TBcd's 64 digits and 63 places.
Dec Fit(Dec d) {
  if (d.IntDigits() > MaxFMTBcdDigits) throw EBcdOverflowException(u"BCD overflow");
  // Integer digits have priority and the fraction gets the room left: 10 integer digits leave 54
  // places.
  int maxPlaces = std::min(MaxFMTBcdPlaces, MaxFMTBcdDigits - d.IntDigits());
  if (d.places > maxPlaces) d = Rescale(d, maxPlaces, Rounding::HalfUp);
  // Rounding up to a power of ten adds an integer digit and leaves zeros behind it.
  while (d.IntDigits() + d.places > MaxFMTBcdDigits && d.places > 0) d = Rescale(d, d.places - 1, Rounding::Down);
  // Checked again because rounding can carry into a new integer digit: 64 nines followed by .5
  // become a 65-digit number.
  if (d.IntDigits() > MaxFMTBcdDigits) throw EBcdOverflowException(u"BCD overflow");
  return d;
}

Dec Decode(const TBcd& b) {
  Dec d;
  int prec = b.Precision;
  if (prec == 0) return d;
  // The precision limit also keeps the index below inside the 32 bytes of Fraction.
  if (prec > MaxFMTBcdDigits || b.Places() > prec) throw EBcdException(u"Invalid BCD value");
  for (int i = prec - 1; i >= 0; --i) {
    // Digit 0 is the high nibble of byte 0 and digit 1 its low nibble. Walking from the last digit
    // back yields the least significant first order of mag.
    int nibble = (b.Fraction[i / 2] >> (i % 2 ? 0 : 4)) & 0x0F;
    if (nibble > 9) throw EBcdException(u"Invalid BCD value");
    d.mag.push_back(static_cast<uint8_t>(nibble));
  }
  Trim(d.mag);
  d.places = b.Places();
  // A record with the sign bit set but all digits zero is read as plain zero.
  d.neg = b.IsNegative() && !d.IsZero();
  return d;
}

// d must already fit: precision >= its integer digits + places.
TBcd Encode(const Dec& d, int precision) {
  TBcd b;
  b.Precision = static_cast<uint8_t>(precision);
  b.SignSpecialPlaces = static_cast<uint8_t>((d.neg ? 0x80 : 0) | d.places);
  for (size_t k = 0; k < d.mag.size(); ++k) {
    // Digits are aligned to the right end of the precision and the unused leading ones stay 0.
    // 12.5 with precision 3 gives the bytes 0x12 0x50 and places 1; with precision 4 it gives 0x01
    // 0x25.
    int i = precision - 1 - static_cast<int>(k);
    b.Fraction[i / 2] |= static_cast<uint8_t>(d.mag[k] << (i % 2 ? 0 : 4));
  }
  return b;
}

TBcd EncodeFitted(const Dec& value) {
  Dec d = Fit(value);
  // Zero without places would have precision 0, so at least one digit is stored.
  return Encode(d, std::max(1, d.IntDigits() + d.places));
}

// [blanks][sign]digits[.digits][e[sign]digits][blanks]
bool Parse(std::u16string_view s, Dec& out) {
  size_t i = 0, n = s.size();
  auto blank = [&](size_t k) { return k < n && (s[k] == u' ' || s[k] == u'\t'); };
  auto digit = [&](size_t k) { return k < n && s[k] >= u'0' && s[k] <= u'9'; };
  while (blank(i)) ++i;
  Dec d;
  if (i < n && (s[i] == u'-' || s[i] == u'+')) d.neg = s[i++] == u'-';
  std::vector<uint8_t> msd;  // most significant first
  bool any = false;
  for (; digit(i); ++i, any = true) msd.push_back(static_cast<uint8_t>(s[i] - u'0'));
  if (i < n && s[i] == u'.') {
    // Digits on either side of the point are enough, so ".5" and "5." both pass while "." alone
    // fails the test on any.
    for (++i; digit(i); ++i, any = true, ++d.places) msd.push_back(static_cast<uint8_t>(s[i] - u'0'));
  }
  if (!any) return false;
  if (i < n && (s[i] == u'e' || s[i] == u'E')) {
    ++i;
    bool eneg = false;
    if (i < n && (s[i] == u'-' || s[i] == u'+')) eneg = s[i++] == u'-';
    if (!digit(i)) return false;
    int e = 0;
    for (; digit(i); ++i) {
      e = e * 10 + (s[i] - u'0');
      // Bounds the zeros that ShiftUp may have to add below and keeps e from overflowing, however
      // many digits follow.
      if (e > 10000) return false;
    }
    // The exponent just moves the point. "1.5e3" has digits 15 and places 1 - 3 = -2, which the
    // block below turns into 1500 with places 0.
    d.places -= eneg ? -e : e;
  }
  while (blank(i)) ++i;
  if (i != n) return false;
  d.mag.assign(msd.rbegin(), msd.rend());
  Trim(d.mag);
  if (d.places < 0) {
    ShiftUp(d.mag, -d.places);
    d.places = 0;
  }
  if (d.IsZero()) d.neg = false;
  out = std::move(d);
  return true;
}

std::string ToText(const Dec& value) {
  Dec d = value;
  while (d.places > 0 && !d.mag.empty() && d.mag[0] == 0) {
    d.mag.erase(d.mag.begin());
    --d.places;
  }
  if (d.IsZero()) return "0";
  std::string text = d.neg ? "-" : "";
  // Starts at least one digit above the point so that a fraction gets its leading zero: mag {1}
  // with places 3 prints 0, the point, then 001. With places 0 the point test does not match.
  for (int i = static_cast<int>(std::max(d.mag.size(), static_cast<size_t>(d.places + 1))); i-- > 0;) {
    if (i == d.places - 1) text += '.';
    text += static_cast<char>('0' + (i < static_cast<int>(d.mag.size()) ? d.mag[i] : 0));
  }
  return text;
}

Dec FromInt(int64_t v) {
  Dec d;
  d.neg = v < 0;
  // Negates in unsigned arithmetic, since the smallest int64_t has no positive counterpart.
  uint64_t u = d.neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  for (; u; u /= 10) d.mag.push_back(static_cast<uint8_t>(u % 10));
  return d;
}

// The integer value of a Dec with places 0, or false beyond the 64-bit range.
bool ToInt(const Dec& d, int64_t& out) {
  // 19 decimal digits fit uint64_t, so u cannot wrap before the range check.
  if (d.mag.size() > 19) return false;
  uint64_t u = 0;
  for (size_t i = d.mag.size(); i-- > 0;) u = u * 10 + d.mag[i];
  // The negative side reaches one further, to 2^63.
  uint64_t limit = d.neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  if (u > limit) return false;
  out = d.neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

Dec AddDec(Dec a, Dec b) {
  int places = std::max(a.places, b.places);
  // Both go to the larger number of places, which just appends zeros; nothing is dropped and the
  // rounding mode has no effect.
  a = Rescale(a, places, Rounding::Down);
  b = Rescale(b, places, Rounding::Down);
  Dec r;
  r.places = places;
  if (a.neg == b.neg) {
    r.mag = AddMag(a.mag, b.mag);
    // Unlike signs subtract the smaller magnitude from the larger, as SubMag requires, and the
    // larger one gives the sign.
    r.neg = a.neg;
  } else if (CompareMag(a.mag, b.mag) >= 0) {
    r.mag = SubMag(a.mag, b.mag);
    r.neg = a.neg;
  } else {
    r.mag = SubMag(b.mag, a.mag);
    r.neg = b.neg;
  }
  if (r.IsZero()) r.neg = false;
  return r;
}

int CompareDec(const Dec& a, const Dec& b) {
  Dec diff = b;
  // Compares through the sign of a - b, so 1.5 and 1.50 are equal.
  diff.neg = !diff.neg && !diff.IsZero();
  Dec r = AddDec(a, diff);
  return r.IsZero() ? 0 : r.neg ? -1 : 1;
}

Dec CurrencyDec(Currency c) {
  Dec d = FromInt(c.Raw());
  d.places = 4;
  return d;
}

// A Dec rounded to four places as a Currency; false beyond the range.
bool DecToCurrency(const Dec& d, Currency& out) {
  int64_t raw = 0;
  if (!ToInt(Rescale(d, 4, Rounding::HalfEven), raw)) return false;
  out = Currency::FromRaw(raw);
  return true;
}

[[noreturn]] void CurrencyOverflow() { throw EOverflow(u"Floating point overflow"); }

int64_t CheckedRaw(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min()) CurrencyOverflow();
  return static_cast<int64_t>(v);
}

// n / d rounded half to even.
__int128 DivHalfEven(__int128 n, __int128 d) {
  __int128 q = n / d, r = n % d;
  __int128 twice = 2 * (r < 0 ? -r : r), ad = d < 0 ? -d : d;
  // Division truncates toward zero, so rounding moves q away from zero. The direction comes from
  // the operands because q may be 0. 15 / 10 leaves a tie on the odd 1 and gives 2; 25 / 10 stays
  // at 2.
  if (twice > ad || (twice == ad && (q % 2 != 0))) q += ((n < 0) != (d < 0)) ? -1 : 1;
  return q;
}

}  // namespace

Currency Currency::FromInt(int64_t value) { return Currency(CheckedRaw(__int128(value) * Scale)); }
Currency operator+(Currency a, Currency b) { return Currency(CheckedRaw(__int128(a.units_) + b.units_)); }
Currency operator-(Currency a, Currency b) { return Currency(CheckedRaw(__int128(a.units_) - b.units_)); }
// Widened first, so negating the smallest raw value raises EOverflow instead of overflowing
// int64_t.
Currency Currency::operator-() const { return Currency(CheckedRaw(-__int128(units_))); }
Currency operator*(Currency a, Currency b) {
  // The raw product carries the scale twice and one is divided out: 1.5 * 0.0001 is 15000 * 1 /
  // 10000, a tie on 1, hence 0.0002.
  return Currency(CheckedRaw(DivHalfEven(__int128(a.units_) * b.units_, Currency::Scale)));
}
Currency operator/(Currency a, Currency b) {
  if (b.units_ == 0) throw EZeroDivide(u"Division by zero");
  // The scale cancels in a division, so the dividend is scaled up first: 1 / 3 is 100000000 /
  // 30000 = 3333, or 0.3333.
  return Currency(CheckedRaw(DivHalfEven(__int128(a.units_) * Currency::Scale, b.units_)));
}

String CurrToStr(Currency c) { return AsciiToString(ToText(CurrencyDec(c))); }

bool TryStrToCurr(std::u16string_view s, Currency& out) {
  Dec d;
  // Values with more than 20 integer digits are far outside the range and are refused before any
  // rescaling.
  return Parse(s, d) && d.IntDigits() <= 20 && DecToCurrency(d, out);
}

Currency StrToCurr(std::u16string_view s) {
  Currency c;
  if (!TryStrToCurr(s, c)) throw EConvertError(u"'" + String(s) + u"' is not a valid floating point value");
  return c;
}

double CurrToDouble(Currency c) { return std::strtod(ToText(CurrencyDec(c)).c_str(), nullptr); }

Currency DoubleToCurr(double d) {
  if (!std::isfinite(d)) throw EConvertError(u"Invalid floating point operation");
  // Keeps the "%.4f" text well within buf. The exact range is settled by TryStrToCurr below, whose
  // false can then mean just an overflow.
  if (std::fabs(d) >= 1e16) CurrencyOverflow();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", d);  // exact, ties to even
  Currency c;
  if (!TryStrToCurr(AsciiToString(buf), c)) CurrencyOverflow();
  return c;
}

bool TryStrToBcd(std::u16string_view s, TBcd& out) {
  Dec d;
  if (!Parse(s, d)) return false;
  // Text that parses but has more than 64 integer digits leaves by EBcdOverflowException, not by
  // false.
  out = EncodeFitted(d);
  return true;
}

TBcd StrToBcd(std::u16string_view s) {
  TBcd b;
  if (!TryStrToBcd(s, b)) throw EConvertError(u"'" + String(s) + u"' is not a valid BCD value");
  return b;
}

String BcdToStr(const TBcd& bcd) { return AsciiToString(ToText(Decode(bcd))); }

double BcdToDouble(const TBcd& bcd) { return std::strtod(ToText(Decode(bcd)).c_str(), nullptr); }

TBcd DoubleToBcd(double d) {
  if (!std::isfinite(d)) throw EBcdException(u"Invalid BCD value");
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", d);
  return StrToBcd(AsciiToString(buf));
}

TBcd IntegerToBcd(int64_t v) { return EncodeFitted(FromInt(v)); }

int64_t BcdToInt64(const TBcd& bcd, bool truncate) {
  int64_t v = 0;
  // Rounds to zero places before the range check: 2.5 gives 3, or 2 when truncating, and -2.5
  // gives -3 or -2.
  if (!ToInt(Rescale(Decode(bcd), 0, truncate ? Rounding::Down : Rounding::HalfUp), v))
    throw EBcdOverflowException(u"BCD overflow");
  return v;
}

int32_t BcdToInteger(const TBcd& bcd, bool truncate) {
  int64_t v = BcdToInt64(bcd, truncate);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw EBcdOverflowException(u"BCD overflow");
  return static_cast<int32_t>(v);
}

TBcd CurrToBcd(Currency c, int precision, int places) {
  TBcd b;
  // A Currency has at most 19 digits, so 24 hold it exactly; NormalizeBcd then applies the
  // requested shape and its checks.
  NormalizeBcd(Encode(CurrencyDec(c), 24), b, precision, places);
  return b;
}

Currency BcdToCurr(const TBcd& bcd) {
  Currency c;
  if (!DecToCurrency(Decode(bcd), c)) throw EBcdOverflowException(u"BCD overflow");
  return c;
}

TBcd BcdAdd(const TBcd& a, const TBcd& b) { return EncodeFitted(AddDec(Decode(a), Decode(b))); }

TBcd BcdSubtract(const TBcd& a, const TBcd& b) {
  Dec nb = Decode(b);
  nb.neg = !nb.neg && !nb.IsZero();
  return EncodeFitted(AddDec(Decode(a), nb));
}

TBcd BcdMultiply(const TBcd& a, const TBcd& b) {
  Dec x = Decode(a), y = Decode(b), r;
  r.mag = MulMag(x.mag, y.mag);
  // Places add up, to as many as 126, and EncodeFitted brings them back to the limit. 0.5 * 0.5 is
  // 25 with places 2.
  r.places = x.places + y.places;
  r.neg = (x.neg != y.neg) && !r.IsZero();
  return EncodeFitted(r);
}

TBcd BcdDivide(const TBcd& a, const TBcd& b) {
  Dec x = Decode(a), y = Decode(b);
  if (y.IsZero()) throw EZeroDivide(u"Division by zero");
  // x / y = (x.mag * 10^y.places) / (y.mag * 10^x.places); first the integer part.
  std::vector<uint8_t> num = x.mag, den = y.mag, rem;
  ShiftUp(num, y.places);
  ShiftUp(den, x.places);
  // This first division just counts the integer digits, which decide how many places remain: 100 /
  // 7 has two, leaving 62.
  int intDigits = static_cast<int>(DivMag(num, den, rem).size());
  if (intDigits > MaxFMTBcdDigits) throw EBcdOverflowException(u"BCD overflow");
  Dec q;
  q.places = std::min(MaxFMTBcdPlaces, MaxFMTBcdDigits - intDigits);
  ShiftUp(num, q.places);
  q.mag = DivMag(num, den, rem);
  // Doubling the remainder and comparing it with the divisor tells whether the rest is below, at
  // or above half a unit, without computing another digit.
  std::vector<uint8_t> twice = AddMag(rem, rem);
  RoundQuotient(q.mag, CompareMag(twice, den), !rem.empty(), Rounding::HalfUp);
  q.neg = (x.neg != y.neg) && !q.IsZero();
  return EncodeFitted(q);
}

int BcdCompare(const TBcd& a, const TBcd& b) { return CompareDec(Decode(a), Decode(b)); }

int BcdPrecision(const TBcd& bcd) {
  Dec d = Decode(bcd);
  // Zeros at the end of the fraction count, leading integer zeros do not: 0.50 stored with two
  // places gives 2.
  return std::max(1, d.IntDigits() + d.places);
}

int BcdScale(const TBcd& bcd) {
  // Called for its checks alone, so that an invalid record raises here too.
  Decode(bcd);
  return bcd.Places();
}

bool NormalizeBcd(const TBcd& in, TBcd& out, int precision, int places) {
  if (precision < 1 || precision > MaxFMTBcdDigits || places < 0 || places > std::min(precision, MaxFMTBcdPlaces))
    throw EBcdException(u"Invalid BCD precision or scale");
  bool lost = false;
  Dec d = Rescale(Decode(in), places, Rounding::HalfUp, &lost);
  // Tested after rounding, which can add a digit: 99.96 at precision 3 and one place becomes 100.0
  // and overflows. out is written after this and in has been read by then, so both may be the same
  // record.
  if (d.IntDigits() > precision - places) throw EBcdOverflowException(u"BCD overflow");
  out = Encode(d, precision);
  return !lost;
}

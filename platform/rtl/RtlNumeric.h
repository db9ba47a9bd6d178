// Exact numeric types of the host RTL: Currency (a 64-bit count of ten-thousandths)
// and TBcd with the FMTBcd operations. Stands in for the host's system unit
// (Currency) and its FMTBcd unit. The decimal separator is always ".".
#pragma once

#include <compare>
#include <cstdint>

#include "rtl/RtlException.h"
#include "rtl/RtlString.h"

RTL_EXCEPTION(EBcdException, Exception);
RTL_EXCEPTION(EBcdOverflowException, EBcdException);

// A fixed-point value of 1/10000 units. Arithmetic is exact; products and
// quotients round half to even at the fourth place, as the host's FPU does.
// A result outside the 64-bit range raises EOverflow, a division by zero EZeroDivide.
class Currency {
 public:
  static constexpr int64_t Scale = 10000;

  constexpr Currency() = default;
  static constexpr Currency FromRaw(int64_t units) { return Currency(units); }
  static Currency FromInt(int64_t value);  // EOverflow beyond +-922337203685477
  constexpr int64_t Raw() const { return units_; }

  friend Currency operator+(Currency a, Currency b);
  friend Currency operator-(Currency a, Currency b);
  friend Currency operator*(Currency a, Currency b);
  friend Currency operator/(Currency a, Currency b);
  Currency operator-() const;
  friend constexpr auto operator<=>(Currency, Currency) = default;

 private:
  constexpr explicit Currency(int64_t units) : units_(units) {}
  int64_t units_ = 0;
};

// Shortest text: "12.5", "-0.0001", "100".
String CurrToStr(Currency c);
// Decimal text (optional sign, blanks around, optional exponent); more than four places
// round half to even. EConvertError when not a number or out of range.
Currency StrToCurr(std::u16string_view s);
bool TryStrToCurr(std::u16string_view s, Currency& out);
// The double nearest to the exact value.
double CurrToDouble(Currency c);
// The exact value of the double rounded half to even at four places; EOverflow outside
// the range, EConvertError for NaN and infinities.
Currency DoubleToCurr(double d);

// The host's 34-byte BCD record. Digits are packed two to a byte, most significant
// first, Precision digits in all; the last Places of them follow the decimal point.
struct TBcd {
  uint8_t Precision = 0;          // 1..64 digits; 0 reads as zero
  uint8_t SignSpecialPlaces = 0;  // bit 7 sign, bit 6 special, bits 0-5 places
  uint8_t Fraction[32] = {};

  bool IsNegative() const { return (SignSpecialPlaces & 0x80) != 0; }
  int Places() const { return SignSpecialPlaces & 0x3F; }
};
static_assert(sizeof(TBcd) == 34, "TBcd keeps the host's layout");

constexpr int MaxFMTBcdDigits = 64;  // digits a TBcd holds
constexpr int MaxFMTBcdPlaces = 63;  // places a TBcd holds

// Values that do not fit 64 digits keep their integer digits and round the fraction
// half away from zero; more than 64 integer digits raise EBcdOverflowException.
// A record whose digits are not decimal or whose Places exceed its Precision raises
// EBcdException wherever it is read.
TBcd StrToBcd(std::u16string_view s);  // EConvertError when not a number
bool TryStrToBcd(std::u16string_view s, TBcd& out);
String BcdToStr(const TBcd& bcd);  // "-12.5", "0.001", "0": no trailing zeros of the fraction
double BcdToDouble(const TBcd& bcd);  // the nearest double
TBcd DoubleToBcd(double d);  // the double's 15-digit text, as the host converts it
TBcd IntegerToBcd(int64_t v);
// Round half away from zero unless truncate; EBcdOverflowException when out of range.
int64_t BcdToInt64(const TBcd& bcd, bool truncate = false);
int32_t BcdToInteger(const TBcd& bcd, bool truncate = false);
// Exact; with precision/places the result is normalised to them.
TBcd CurrToBcd(Currency c, int precision = 32, int places = 4);
Currency BcdToCurr(const TBcd& bcd);  // half to even at four places; EBcdOverflowException
TBcd BcdAdd(const TBcd& a, const TBcd& b);
TBcd BcdSubtract(const TBcd& a, const TBcd& b);
TBcd BcdMultiply(const TBcd& a, const TBcd& b);
// The quotient at as many places as 64 digits allow, rounded; EZeroDivide for b = 0.
TBcd BcdDivide(const TBcd& a, const TBcd& b);
int BcdCompare(const TBcd& a, const TBcd& b);  // -1, 0, 1
int BcdPrecision(const TBcd& bcd);  // significant integer digits plus places, at least 1
int BcdScale(const TBcd& bcd);      // places
// out := in with exactly `places` places (rounded half away from zero) and Precision
// `precision`. Returns false when rounding dropped non-zero digits; raises
// EBcdOverflowException when the integer digits do not fit precision - places.
bool NormalizeBcd(const TBcd& in, TBcd& out, int precision, int places);

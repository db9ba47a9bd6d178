/*
 * Converts between UTF-8, UTF-16 and numbers, maps and compares case, trims, replaces and quotes
 * strings, and builds text from a format and typed arguments. Malformed UTF-8 or UTF-16 becomes
 * U+FFFD instead of raising; bad numbers and format directives raise EConvertError, except that
 * TryStrToInt64 and StrToIntDef report failure through their result. UpCase underlies the caseless
 * comparisons, so its mapping decides which strings count as equal. Format reads a directive,
 * picks an argument, renders numbers through Digits or FloatText, and leaves the field width to
 * Pad. The functions share no state.
 */
#include "rtl/RtlString.h"

#include <cmath>
#include <cstdio>

#include "rtl/RtlException.h"

String Utf8ToString(std::string_view in) {
  String out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size(), i = 0;
  while (i < n) {
    unsigned c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char16_t>(c));
      ++i;
      continue;
    }
    // The lead byte gives the sequence length. C0 and C1 could only start overlong forms and F5
    // upwards would pass U+10FFFF, so they get 0, as does a stray continuation byte.
    int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? (c <= 0xEF ? 3 : 0) : c >= 0xC2 ? 2 : 0;
    char32_t cp = len == 4 ? (c & 0x07) : len == 3 ? (c & 0x0F) : (c & 0x1F);
    bool ok = len != 0 && i + len <= n;
    for (int k = 1; ok && k < len; ++k) {
      unsigned cc = p[i + k];
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // Overlong forms, surrogates and values above U+10FFFF are malformed.
      if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        ok = false;
    }
    if (!ok) {
      // One U+FFFD replaces the whole broken sequence: E2 82 41 gives U+FFFD and then A, because
      // only bytes of the form 10xxxxxx are skipped, at most len - 1 of them.
      out.push_back(u'\uFFFD');
      ++i;
      while (i < n && (p[i] & 0xC0) == 0x80 && len > 1) {  // skip the rest of a broken sequence
        ++i;
        --len;
      }
      continue;
    }
    if (cp >= 0x10000) {
      // A surrogate pair carries the 20 bits left after subtracting 0x10000: U+1F600 leaves
      // 0xF600, giving D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string StringToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // A high surrogate is joined only with a low one right after it; the extra ++i consumes that
    // second unit. An unpaired half falls to the next branch, since encoding it as it stands would
    // give invalid UTF-8.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

String AsciiToString(std::string_view ascii) {
  String out(ascii.size(), u'\0');
  for (size_t i = 0; i < ascii.size(); ++i) out[i] = static_cast<unsigned char>(ascii[i]);
  return out;
}

String IntToStr(int64_t v) { return AsciiToString(std::to_string(v)); }
String UIntToStr(uint64_t v) { return AsciiToString(std::to_string(v)); }

String IntToHex(uint64_t v, int digits) {
  // Written from the right: at least digits digits (at most 32), more when v needs them.
  char16_t buf[32];
  const int width = digits < 1 ? 1 : (digits > 32 ? 32 : digits);
  int at = 32;
  // A do loop, so that 0 still yields one digit. With v = 0x1F and digits = 4 it writes F and 1,
  // and the padding below makes 001F.
  do {
    buf[--at] = u"0123456789ABCDEF"[v & 0xF];
    v >>= 4;
  } while (v != 0 && at > 0);
  while (32 - at < width) buf[--at] = u'0';
  return String(buf + at, buf + 32);
}

bool TryStrToInt64(std::u16string_view s, int64_t& out) {
  size_t i = 0, n = s.size();
  while (i < n && (s[i] == u' ' || s[i] == u'\t')) ++i;
  while (n > i && (s[n - 1] == u' ' || s[n - 1] == u'\t')) --n;
  bool neg = false;
  if (i < n && (s[i] == u'+' || s[i] == u'-')) neg = s[i++] == u'-';
  if (i >= n) return false;
  uint64_t acc = 0;
  // The negative range reaches one further, so the limit is 2^63 with a minus sign and 2^63 - 1
  // without.
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (; i < n; ++i) {
    if (s[i] < u'0' || s[i] > u'9') return false;
    unsigned d = s[i] - u'0';
    // Tests before multiplying, so acc cannot wrap. For a positive number at acc =
    // 922337203685477580, a next digit 7 passes and 8 is refused.
    if (acc > (limit - d) / 10) return false;
    acc = acc * 10 + d;
  }
  // Negating in unsigned arithmetic lets acc = 2^63 become INT64_MIN without signed overflow. The
  // output is written only on success.
  out = neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
  return true;
}

int64_t StrToInt64(std::u16string_view s) {
  int64_t v;
  if (!TryStrToInt64(s, v)) throw EConvertError(u"'" + String(s) + u"' is not a valid integer value");
  return v;
}

int StrToInt(std::u16string_view s) {
  int64_t v;
  // v is unset when parsing fails, so the range tests must stay behind the short-circuiting ||.
  if (!TryStrToInt64(s, v) || v < INT32_MIN || v > INT32_MAX)
    throw EConvertError(u"'" + String(s) + u"' is not a valid integer value");
  return static_cast<int>(v);
}

int StrToIntDef(std::u16string_view s, int def) {
  int64_t v;
  return TryStrToInt64(s, v) && v >= INT32_MIN && v <= INT32_MAX ? static_cast<int>(v) : def;
}

String FloatToStr(double v) {
  if (std::isnan(v)) return u"NAN";
  if (std::isinf(v)) return v > 0 ? u"INF" : u"-INF";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return AsciiToString(buf);
}

WideChar UpCase(WideChar c) {
  if (c < 0x80) return c >= u'a' && c <= u'z' ? c - 32 : c;
  // Capital and small letters lie 32 apart in these ranges. The exceptions are the division sign
  // 0xF7 and final sigma 0x3C2, which has no capital at 0x3A2.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) ||
      (c >= 0x430 && c <= 0x44F))
    return c - 32;
  if (c == 0xFF) return 0x178;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  if (c >= 0x100 && c <= 0x17F && c != 0x131 && c != 0x138 && c != 0x149)  // Latin Extended-A pairs
    return ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) ? (c % 2 == 0 ? c - 1 : c)
                                                                      : (c % 2 == 1 ? c - 1 : c);
  return c;
}

WideChar LoCase(WideChar c) {
  if (c < 0x80) return c >= u'A' && c <= u'Z' ? c + 32 : c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F))
    return c + 32;
  if (c == 0x178) return 0xFF;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  // Capitals here are even and their small letters follow, as 0x100 and 0x101, except in 0x139 to
  // 0x148 and 0x179 to 0x17E, where capitals are odd, as 0x139 and 0x13A.
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149)
    return ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) ? (c % 2 == 1 ? c + 1 : c)
                                                                      : (c % 2 == 0 ? c + 1 : c);
  return c;
}

String UpperCase(std::u16string_view s) {
  String r(s);
  for (auto& c : r) c = UpCase(c);
  return r;
}

String LowerCase(std::u16string_view s) {
  String r(s);
  for (auto& c : r) c = LoCase(c);
  return r;
}

int CompareStr(std::u16string_view a, std::u16string_view b) {
  int r = a.compare(b);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int CompareText(std::u16string_view a, std::u16string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    WideChar x = UpCase(a[i]), y = UpCase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool SameText(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && CompareText(a, b) == 0;
}

static bool IsBlank(WideChar c) { return c <= u' '; }

// TrimLeft views the temporary that TrimRight returned; this works because the temporary lives
// until the end of the full expression and TrimLeft returns its own copy.
String Trim(std::u16string_view s) { return TrimLeft(TrimRight(s)); }

String TrimLeft(std::u16string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return String(s.substr(i));
}

String TrimRight(std::u16string_view s) {
  size_t n = s.size();
  while (n > 0 && IsBlank(s[n - 1])) --n;
  return String(s.substr(0, n));
}

String StringReplaceAll(std::u16string_view s, std::u16string_view from, std::u16string_view to) {
  // An empty pattern would match without moving pos, so the loop would not end.
  if (from.empty()) return String(s);
  String out;
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::u16string_view::npos) break;
    out.append(s.substr(pos, hit - pos)).append(to);
    // The search goes on behind the match in the source, so inserted text is not searched again:
    // replacing aa by b in aaa gives ba.
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

bool StartsText(std::u16string_view prefix, std::u16string_view s) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

bool EndsText(std::u16string_view suffix, std::u16string_view s) {
  return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}

String QuotedStr(std::u16string_view s, WideChar quote) {
  String out(1, quote);
  for (WideChar c : s) {
    out.push_back(c);
    if (c == quote) out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

namespace {

[[noreturn]] void BadFormat(std::u16string_view fmt) {
  throw EConvertError(u"Format '" + String(fmt) + u"' invalid or incompatible with argument");
}

void Pad(String& out, const String& text, int width, bool left) {
  int fill = width - static_cast<int>(text.size());
  if (fill > 0 && !left) out.append(fill, u' ');
  out += text;
  if (fill > 0 && left) out.append(fill, u' ');
}

// v is the magnitude and neg its sign. The sign goes in after the zeros and is not counted in
// prec, so -7 with prec 4 gives -0007.
String Digits(uint64_t v, bool hex, bool upper, int prec, bool neg) {
  char buf[32];
  std::snprintf(buf, sizeof buf, hex ? (upper ? "%llX" : "%llx") : "%llu", static_cast<unsigned long long>(v));
  std::string d(buf);
  if (prec > 0 && static_cast<int>(d.size()) < prec) d.insert(0, prec - d.size(), '0');
  if (neg) d.insert(0, 1, '-');
  return AsciiToString(d);
}

String FloatText(double v, char type, int prec) {
  // The largest double has 309 digits before the point; with a sign, the point and at most 18
  // decimals it fits the buffer.
  char buf[512];
  if (std::isnan(v)) return u"NAN";
  if (std::isinf(v)) return v > 0 ? u"INF" : u"-INF";
  switch (type) {
    case 'e':
    {  // precision counts all significant digits, as the host's does
      int digits = prec < 1 ? 15 : (prec > 18 ? 18 : prec);
      // %E counts digits after the point, so one is taken off for the digit before it: 3
      // significant digits of 1234.5 give 1.23E+03.
      std::snprintf(buf, sizeof buf, "%.*E", digits - 1, v);
      break;
    }
    case 'g':
      std::snprintf(buf, sizeof buf, "%.*G", prec < 0 ? 15 : (prec > 18 ? 18 : prec), v);
      break;
    case 'n': {
      std::snprintf(buf, sizeof buf, "%.*f", prec < 0 ? 2 : (prec > 18 ? 18 : prec), v);
      std::string t(buf), frac;
      size_t dot = t.find('.');
      if (dot != std::string::npos) frac = t.substr(dot), t.resize(dot);
      bool neg = !t.empty() && t[0] == '-';
      // Removed before grouping, or -123 would become -,123. Commas go in from the right, so
      // earlier positions stay valid: 1234567 gets them at 4 and then at 1, giving 1,234,567.
      if (neg) t.erase(0, 1);
      for (int i = static_cast<int>(t.size()) - 3; i > 0; i -= 3) t.insert(i, 1, ',');
      return AsciiToString((neg ? "-" : "") + t + frac);
    }
    default:
      std::snprintf(buf, sizeof buf, "%.*f", prec < 0 ? 2 : (prec > 18 ? 18 : prec), v);
  }
  return AsciiToString(buf);
}

}  // namespace

String Format(std::u16string_view fmt, std::initializer_list<TVarRec> args) {
  String out;
  out.reserve(fmt.size() + 16);
  size_t argIndex = 0;
  const TVarRec* argv = args.begin();
  size_t argc = args.size();
  for (size_t i = 0; i < fmt.size(); ++i) {
    WideChar c = fmt[i];
    if (c != u'%') {
      out.push_back(c);
      continue;
    }
    if (++i >= fmt.size()) BadFormat(fmt);
    if (fmt[i] == u'%') {
      out.push_back(u'%');
      continue;
    }
    auto readNum = [&](int& v) -> bool {
      if (i < fmt.size() && fmt[i] == u'*') {
        if (argIndex >= argc || argv[argIndex].kind() != TVarRec::Kind::Int) BadFormat(fmt);
        v = static_cast<int>(argv[argIndex++].AsInt());
        ++i;
        return true;
      }
      bool any = false;
      v = 0;
      while (i < fmt.size() && fmt[i] >= u'0' && fmt[i] <= u'9') {
        v = v * 10 + (fmt[i++] - u'0');
        if (v > 100000) BadFormat(fmt);
        any = true;
      }
      return any;
    };
    // Optional "index:".
    size_t save = i;
    int n = 0;
    if (readNum(n) && i < fmt.size() && fmt[i] == u':') {
      // Indexes count from 0, and the running position moves too: after %1:s the next directive
      // without an index takes argument 2.
      argIndex = static_cast<size_t>(n);
      ++i;
    } else {
      i = save;
    }
    bool left = false;
    if (i < fmt.size() && fmt[i] == u'-') left = true, ++i;
    int width = 0, prec = -1;
    readNum(width);
    if (i < fmt.size() && fmt[i] == u'.') {
      ++i;
      // A point without digits means precision 0, so %.s gives an empty text; -1 stays for a
      // missing precision and lets the type pick its default.
      if (!readNum(prec)) prec = 0;
    }
    if (i >= fmt.size() || argIndex >= argc) BadFormat(fmt);
    const TVarRec& a = argv[argIndex++];
    WideChar t = LoCase(fmt[i]);
    String text;
    switch (t) {
      case u'd':
      case u'u':
        if (a.kind() != TVarRec::Kind::Int && a.kind() != TVarRec::Kind::UInt) BadFormat(fmt);
        // Negating as unsigned also yields the magnitude of INT64_MIN, which int64_t cannot hold.
        if (a.kind() == TVarRec::Kind::Int && a.AsInt() < 0)
          text = Digits(0 - static_cast<uint64_t>(a.AsInt()), false, false, prec, true);
        else
          text = Digits(a.AsUInt(), false, false, prec, false);
        break;
      case u'x':
        if (a.kind() != TVarRec::Kind::Int && a.kind() != TVarRec::Kind::UInt) BadFormat(fmt);
        text = Digits(a.AsUInt(), true, true, prec, false);
        break;
      case u'p':
        if (a.kind() != TVarRec::Kind::Ptr) BadFormat(fmt);
        text = Digits(a.AsUInt(), true, true, 16, false);
        break;
      case u's':
        if (a.kind() != TVarRec::Kind::Str) BadFormat(fmt);
        text = prec >= 0 && static_cast<size_t>(prec) < a.AsStr().size() ? a.AsStr().substr(0, prec) : a.AsStr();
        break;
      case u'f':
      case u'e':
      case u'g':
      case u'n':
      case u'm': {
        double v;
        if (a.kind() == TVarRec::Kind::Float) v = a.AsFloat();
        else if (a.kind() == TVarRec::Kind::Int) v = static_cast<double>(a.AsInt());
        else if (a.kind() == TVarRec::Kind::UInt) v = static_cast<double>(a.AsUInt());
        else BadFormat(fmt);
        text = FloatText(v, t == u'm' ? 'n' : static_cast<char>(t), prec);
        break;
      }
      default:
        BadFormat(fmt);
    }
    Pad(out, text, width, left);
  }
  return out;
}

// Conversions between ASN.1 content octets and values: integers, object
// identifiers, times, strings and hex text.
#include <algorithm>
#include <istream>

#include "base/KXEncoding.h"
#include "security/TdsASN1.h"

namespace {

[[noreturn]] void CannotConvert() { throw EQsError(seCannotConvert); }

// Callers run this before they read content or change data, so a node of the wrong type is refused
// with nothing altered.
void CheckType(const TQsASN1NodeData& data, std::initializer_list<TQsASN1DataType> types) {
  if (std::find(types.begin(), types.end(), data.DataType) == types.end()) CannotConvert();
}

// Keeps the last octet when all are zero: 00 00 05 becomes 05 and 00 00 becomes 00. Empty input
// stays empty, a case callers have to handle.
TBytes StripLeadingZeros(TBytes bytes) {
  const auto first = std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
  const auto keep = first == bytes.end() && !bytes.empty() ? bytes.end() - 1 : first;
  bytes.erase(bytes.begin(), keep);
  return bytes;
}

// The 00 octet that keeps a magnitude with its top bit set positive.
TBytes PositiveInteger(TBytes magnitude) {
  // For example 200 is C8 and becomes 00 C8, while 7F stays as it is. The empty test must come
  // first, since magnitude[0] needs an element.
  if (magnitude.empty() || magnitude[0] & 0x80) magnitude.insert(magnitude.begin(), 0);
  return magnitude;
}

// Splits off groups of 7 bits, lowest first, and writes them in reverse with the top bit set on
// all but the last. 113549 splits into 0D, 77, 06 and is written 86 F7 0D. Ten groups suffice for
// 64 bits, and the do loop gives zero its one octet.
void AppendBase128(TBytes& out, uint64_t value) {
  uint8_t groups[10];
  int n = 0;
  do {
    groups[n++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value);
  while (n > 1) out.push_back(groups[--n] | 0x80);
  out.push_back(groups[0]);
}

// Walks the subidentifiers; false when the content ends inside one or one
// does not fit 64 bits.
template <class F>
bool ForEachSubidentifier(const uint8_t* content, size_t count, F&& arc) {
  uint64_t value = 0;
  bool inArc = false;
  for (size_t i = 0; i < count; ++i) {
    // The next step shifts by 7, so a bit at position 57 or above would be lost.
    if (value >> 57) return false;
    value = value << 7 | (content[i] & 0x7F);
    inArc = content[i] & 0x80;
    if (!inArc) {
      arc(value);
      value = 0;
    }
  }
  // Empty content counts as valid. When the result is false, arc may already have been called for
  // earlier subidentifiers, so callers must not use what it collected.
  return !inArc;
}

// Decimal digits of the UTC time text, checked.
int Digits(const TBytes& text, size_t at, size_t count) {
  // Does not check the length: the caller guarantees that at + count lies within text, as
  // AsDateTime does by insisting on an exact size.
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') throw EQsError(seWrongDataFormat);
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

void AppendDigits(TBytes& out, int value, int count) {
  // Made for counts of 4 and 2 and pads with zeros: 7 with count 2 gives "07". Starting at the
  // highest place writes the digits in reading order.
  for (int div = count == 4 ? 1000 : 10; div; div /= 10) out.push_back(static_cast<uint8_t>('0' + value / div % 10));
}

int HexValue(WideChar c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return 0;
}

// Pairs of hex digits, each optionally followed by one blank or ":".
TBytes HexPairsToBytes(std::u16string_view text) {
  TBytes out;
  // The separator is optional after each pair, so "0A:1B2C" gives 0A 1B 2C, and packed and spaced
  // text can be mixed.
  for (size_t i = 0; i + 1 < text.size();) {
    out.push_back(static_cast<uint8_t>(HexValue(text[i]) << 4 | HexValue(text[i + 1])));
    i += 2;
    if (i < text.size() && (text[i] == u' ' || text[i] == u':')) ++i;
  }
  return out;
}

// UniversalString: UCS-4 big-endian.
String Ucs4ToString(const TBytes& bytes) {
  // The loop reads four octets per step, so an incomplete last character has to be refused
  // beforehand.
  if (bytes.size() % 4) throw EQsError(seWrongDataFormat);
  String out;
  for (size_t i = 0; i < bytes.size(); i += 4) {
    uint32_t cp = uint32_t(bytes[i]) << 24 | uint32_t(bytes[i + 1]) << 16 | uint32_t(bytes[i + 2]) << 8 | bytes[i + 3];
    // Values beyond Unicode and lone surrogates have no valid character, so they become the
    // replacement character U+FFFD.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp >= 0x10000) {
      // Characters above FFFF need a surrogate pair. For 1F600 the rest is F600: its upper bits 3D
      // give D83D and its lower ten bits 200 give DE00.
      out += static_cast<WideChar>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<WideChar>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<WideChar>(cp);
    }
  }
  return out;
}

TBytes StringToUcs4(std::u16string_view text) {
  TBytes out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    // A high surrogate is joined only with a low one right behind it, and the ++i in the sum
    // consumes that second half. A surrogate without its partner is written as U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    else if (cp >= 0xD800 && cp <= 0xDFFF)
      cp = 0xFFFD;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(cp >> shift));
  }
  return out;
}

// Relies on the order of the enum, so a type added between these two is included. AsString and
// SetAsString deal with types that have their own encoding in earlier cases, before they ask this.
bool IsSingleByteString(TQsASN1DataType t) { return t >= dtNumericStr && t <= dtGeneralStr; }

bool StrToBool(std::u16string_view text) {
  if (SameText(text, u"True")) return true;
  if (SameText(text, u"False")) return false;
  int64_t number = 0;
  // Besides the two words any integer is accepted, and nonzero means true, so "2" is true. Other
  // text raises EConvertError and not EQsError.
  if (TryStrToInt64(text, number)) return number != 0;
  throw EConvertError(Format(u"'%s' is not a valid boolean value", {String(text)}));
}

}  // namespace

TBytes ReadASN1Source(std::istream* source, int64_t offset, int64_t count) {
  TBytes out(static_cast<size_t>(std::max<int64_t>(count, 0)));
  if (out.empty()) return out;
  // A previous read that failed leaves its state in the stream, and seekg would then do nothing.
  // The position is moved and not restored, so readers of one stream must not overlap.
  source->clear();
  source->seekg(offset);
  source->read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  // A short read is an error, not a shorter result. The state is cleared again before throwing so
  // that the stream remains usable.
  if (!*source || source->gcount() != static_cast<std::streamsize>(out.size())) {
    source->clear();
    throw EQsError(seWrongDataFormat);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reader

TBytes TQsASN1ValueReader::Content(const TQsASN1NodeData& data) {
  // Content lives either in the source stream, behind the header at Offset, or in Value. In both
  // cases the caller gets a copy without the header octets; the clamping below keeps skip within
  // Value.
  if (data.Source) return ReadASN1Source(data.Source, data.Offset + data.HeaderLength, data.ContentLength);
  const size_t skip = std::min(data.Value.size(), static_cast<size_t>(std::max<int64_t>(data.HeaderLength, 0)));
  return TBytes(data.Value.begin() + static_cast<std::ptrdiff_t>(skip), data.Value.end());
}

TBytes TQsASN1ValueReader::AsBytes(const TQsASN1NodeData& data) {
  TBytes content = Content(data);
  if (data.DataType != dtBit) return content;
  // The first content octet of a BIT STRING is its count of unused bits. It is dropped without
  // being applied, so padding bits stay in the last octet; with no octet after it the result is
  // empty.
  if (content.size() < 2) return {};
  return TBytes(content.begin() + 1, content.end());
}

bool TQsASN1ValueReader::AsBoolean(const TQsASN1NodeData& data) {
  CheckType(data, {dtBool});
  const TBytes content = Content(data);
  return !content.empty() && content[0] != 0;
}

int64_t TQsASN1ValueReader::AsInt64(const TQsASN1NodeData& data) {
  CheckType(data, {dtInt, dtEnum});
  // Leading zeros go first so that nine octets starting with 00 still fit. The octets are taken as
  // unsigned, so FF reads as 255 and not as -1.
  const TBytes content = StripLeadingZeros(Content(data));
  if (content.size() > 8) CannotConvert();
  uint64_t value = 0;
  for (uint8_t b : content) value = value << 8 | b;
  return static_cast<int64_t>(value);
}

TBytes TQsASN1ValueReader::AsBigInteger(const TQsASN1NodeData& data) {
  CheckType(data, {dtInt});
  return StripLeadingZeros(Content(data));
}

bool TQsASN1ValueReader::IsValidOID(const uint8_t* content, size_t count) {
  // Uses the same walk as OIDToText with a callback that does nothing, so exactly the content that
  // passes here can be converted to text.
  return ForEachSubidentifier(content, count, [](uint64_t) {});
}

String TQsASN1ValueReader::OIDToText(const uint8_t* content, size_t count) {
  String text;
  const bool valid = ForEachSubidentifier(content, count, [&](uint64_t arc) {
    // The first subidentifier holds two arcs as 40 * first + second, and an empty text marks that
    // it is still to come. 42 gives 1.2; from 80 upwards the first arc is 2, so 1079 gives 2.999.
    if (!text.empty()) {
      text += u'.';
      text += UIntToStr(arc);
    } else if (arc < 80) {
      text = UIntToStr(arc / 40) + u"." + UIntToStr(arc % 40);
    } else {
      text = u"2." + UIntToStr(arc - 80);
    }
  });
  if (!valid) throw EQsError(seWrongDataFormat);
  return text;
}

String TQsASN1ValueReader::AsOID(const TQsASN1NodeData& data) {
  CheckType(data, {dtOID});
  const TBytes content = Content(data);
  return OIDToText(content.data(), content.size());
}

TDateTime TQsASN1ValueReader::AsDateTime(const TQsASN1NodeData& data) {
  CheckType(data, {dtUTCTime, dtGenTime});
  const TBytes text = Content(data);
  if (text.empty()) return 0;
  const bool utc = data.DataType == dtUTCTime;
  // Only the full forms with seconds and a final Z are accepted, YYMMDDHHMMSSZ or YYYYMMDDHHMMSSZ.
  // The exact length also keeps Digits within the text.
  if (text.size() != (utc ? 13u : 15u)) CannotConvert();
  if (text.back() != 'Z') throw EQsError(seWrongDataFormat);
  int year;
  size_t at;
  if (utc) {
    year = Digits(text, 0, 2);
    // Two-digit years turn at 50: 49 is read as 2049 and 50 as 1950, the range that SetAsDateTime
    // enforces.
    year += year > 49 ? 1900 : 2000;
    at = 2;
  } else {
    year = Digits(text, 0, 4);
    at = 4;
  }
  const TDateTime value = EncodeDateTime(year, Digits(text, at, 2), Digits(text, at + 2, 2), Digits(text, at + 4, 2),
                                         Digits(text, at + 6, 2), Digits(text, at + 8, 2), 0);
  return UniversalToLocalTime(value);
}

String TQsASN1ValueReader::AsString(const TQsASN1NodeData& data) {
  const TQsASN1DataType type = data.DataType;
  switch (type) {
    case dtBool: return AsBoolean(data) ? u"True" : u"False";
    case dtInt:
    // Integers appear as the hex of their content octets, including a leading 00, and not as
    // decimal numbers.
    case dtEnum: return UpperCase(BytesToHex(Content(data)));
    case dtBit: return UpperCase(BytesToHex(AsBytes(data)));
    case dtNull: return String();
    case dtOID: return AsOID(data);
    case dtUTF8Str: {
      const TBytes content = Content(data);
      return Utf8ToString(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
    }
    case dtUniversalStr: return Ucs4ToString(Content(data));
    case dtBMPStr: return Encoding::BigEndianUnicode().GetString(Content(data));
    case dtUTCTime:
    case dtGenTime: return DateTimeToStr(AsDateTime(data));
    default:
      if (IsSingleByteString(type)) return Encoding::Default().GetString(Content(data));
      return BytesToHex(Content(data), u" ");
  }
}

// ---------------------------------------------------------------------------
// Writer

void TQsASN1ValueWriter::SetAsBytes(TQsASN1NodeData& data, const TBytes& value) {
  data.Value = value;
  // The inserted octet says that no bits are unused, so only whole octets can be written. AsBytes
  // removes it again.
  if (data.DataType == dtBit) data.Value.insert(data.Value.begin(), 0);
}

void TQsASN1ValueWriter::SetAsBoolean(TQsASN1NodeData& data, bool value) {
  CheckType(data, {dtBool});
  data.Value = {static_cast<uint8_t>(value ? 0xFF : 0x00)};  // DER: TRUE is FF
}

void TQsASN1ValueWriter::SetAsInt64(TQsASN1NodeData& data, int64_t value) {
  CheckType(data, {dtInt, dtEnum});
  // Readers take the octets as unsigned: a negative number has no encoding here.
  if (value < 0) CannotConvert();
  TBytes magnitude;
  // Octets are put in front one by one, which yields big-endian order: 300 gives 2C, then 01 2C.
  // Zero never enters the loop and is written as a single 00 below.
  for (uint64_t v = static_cast<uint64_t>(value); v; v >>= 8) magnitude.insert(magnitude.begin(), static_cast<uint8_t>(v));
  data.Value = magnitude.empty() ? TBytes{0} : PositiveInteger(std::move(magnitude));
}

void TQsASN1ValueWriter::SetAsBigInteger(TQsASN1NodeData& data, const TBytes& value) {
  CheckType(data, {dtInt});
  // Stripping before padding gives the same result whether or not the caller already added a 00:
  // both 80 and 00 80 end as 00 80.
  const TBytes magnitude = StripLeadingZeros(value);
  data.Value = magnitude.empty() ? TBytes{0} : PositiveInteger(magnitude);
}

TBytes TQsASN1ValueWriter::TextToOID(std::u16string_view oid) {
  if (oid.empty()) return {};
  std::vector<uint64_t> arcs{0};
  for (WideChar c : oid) {
    if (c == u'.') {
      arcs.push_back(0);
    } else if (c >= u'0' && c <= u'9') {
      uint64_t& arc = arcs.back();
      // Tested before multiplying, because an unsigned overflow would wrap silently into a
      // different identifier.
      if (arc > (UINT64_MAX - (c - u'0')) / 10) CannotConvert();
      arc = arc * 10 + (c - u'0');
    } else {
      CannotConvert();
    }
  }
  // The first two arcs share one subidentifier, so a lone arc is completed with 0: "2" is encoded
  // as 2.0.
  arcs.resize(std::max<size_t>(arcs.size(), 2), 0);
  // A second arc of 40 or more is allowed only under 2, as 1.40 would encode as 80, the same as
  // 2.0. The last test keeps the sum in AppendBase128 below from overflowing. With these limits
  // 1.2.840 becomes 2A 86 48.
  if (arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) || arcs[1] > UINT64_MAX - 80) CannotConvert();
  TBytes out;
  AppendBase128(out, arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) AppendBase128(out, arcs[i]);
  return out;
}

void TQsASN1ValueWriter::SetAsOID(TQsASN1NodeData& data, std::u16string_view oid) {
  CheckType(data, {dtOID});
  data.Value = TextToOID(oid);
}

void TQsASN1ValueWriter::SetAsDateTime(TQsASN1NodeData& data, TDateTime value) {
  CheckType(data, {dtUTCTime, dtGenTime});
  // Conversion to UTC comes first, so the year check below applies to the UTC year, which around
  // New Year can differ from the local one.
  const TDateTimeParts t = DecodeDateTime(LocalToUniversalTime(value));
  const bool utc = data.DataType == dtUTCTime;
  // UTCTime holds 1950 to 2049 only; other years would read back a century off.
  if (utc && (t.Year < 1950 || t.Year > 2049)) CannotConvert();
  TBytes text;
  AppendDigits(text, utc ? t.Year % 100 : t.Year, utc ? 2 : 4);
  for (int part : {t.Month, t.Day, t.Hour, t.Minute, t.Second}) AppendDigits(text, part, 2);
  text.push_back('Z');
  data.Value = std::move(text);
}

void TQsASN1ValueWriter::SetAsString(TQsASN1NodeData& data, std::u16string_view value) {
  const TQsASN1DataType type = data.DataType;
  switch (type) {
    case dtBool: return SetAsBoolean(data, StrToBool(value));
    case dtOID: return SetAsOID(data, value);
    case dtNull: data.Value.clear(); return;
    case dtUTF8Str: {
      const std::string utf8 = StringToUtf8(value);
      data.Value.assign(utf8.begin(), utf8.end());
      return;
    }
    case dtUniversalStr: data.Value = StringToUcs4(value); return;
    case dtBMPStr: data.Value = Encoding::BigEndianUnicode().GetBytes(value); return;
    case dtUTCTime:
    case dtGenTime: return SetAsDateTime(data, StrToDateTime(value));
    case dtBit: return SetAsBytes(data, HexPairsToBytes(value));
    // The remaining types take the hex form that AsString produces. For an INT the text is
    // therefore content octets: "10" stores the octet 10 hex, which is sixteen.
    default:
      if (IsSingleByteString(type)) {
        data.Value = Encoding::Default().GetBytes(value);
      } else {
        data.Value = HexPairsToBytes(value);
      }
  }
}

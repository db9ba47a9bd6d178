/*
 * Converts between connection string text and typed settings. ParseConnectionString splits the
 * text into key and value pairs, and the builder matches each key to a registered parameter,
 * converts the value by the parameter's type and passes it to the setter callback. In the other
 * direction ConnectionString reads values through the getter callback and writes those that differ
 * from their defaults, quoted where the parser would need it. Parameters must be registered with
 * AddParam before either direction can handle them.
 */
#include "base/KXConnectionString.h"

#include <algorithm>
#include <limits>
#include <optional>

const String SConnectStringMalformed = u"Connection string is malformed at position %d";
const String SUnknownConnectParam = u"Unknown connection string parameter \"%s\"";
const String SInvalidConnectParamValue = u"Invalid value of the connection string parameter %s: %s";
const String SConnectParamInvalidChar = u"Invalid character '%s' in a connection string parameter value";

// Accepts True and False in any case and whole numbers, where nonzero means true: "2" gives true,
// "0" false. Other text returns false and leaves value untouched.
bool TryStrToBool(std::u16string_view text, bool& value) {
  int64_t number = 0;
  if (SameText(text, u"True") || SameText(text, u"False")) {
    value = SameText(text, u"True");
  } else if (TryStrToInt64(text, number)) {
    value = number != 0;
  } else {
    return false;
  }
  return true;
}

namespace {

bool IsBlank(WideChar c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

[[noreturn]] void Malformed(size_t position) {
  // Positions are counted from zero in the code and from one in the message.
  throw EConnectionStringError(Format(SConnectStringMalformed, {static_cast<int64_t>(position + 1)}));
}

// Reads a value delimited by open/close at text[pos] (pos on the opening character);
// a doubled close character stands for one. pos ends after the closing character.
String ReadDelimited(std::u16string_view text, size_t& pos, WideChar close) {
  const size_t start = pos++;
  String value;
  for (;;) {
    // An unterminated value is reported at its opening character, since the end of the text would
    // not show where the mistake began.
    if (pos >= text.size()) Malformed(start);
    if (text[pos] == close) {
      // Only the closing character is doubled. Between braces, {a}}b} reads as a}b, and a further
      // opening brace is ordinary text.
      if (pos + 1 < text.size() && text[pos + 1] == close) {
        value += close;
        pos += 2;
        continue;
      }
      ++pos;
      return value;
    }
    value += text[pos++];
  }
}

// Characters with a meaning in the syntax, such as the semicolon, equals sign, quotes and braces,
// are left out, as is everything beyond ASCII; a value containing one gets quoted.
bool IsPlain(WideChar c) {
  static constexpr std::u16string_view kPunctuation = u" !#$%&()*+,-./:@\\_|";
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
         kPunctuation.find(c) != std::u16string_view::npos;
}

// The identifier without its lower-case prefix: "ivIPv6" -> "IPv6".
std::u16string_view WithoutPrefix(std::u16string_view name) {
  size_t i = 0;
  while (i < name.size() && name[i] >= u'a' && name[i] <= u'z') ++i;
  // A name made up only of lower-case letters has no prefix to strip and is returned whole, never
  // empty.
  return i < name.size() ? name.substr(i) : name;
}

}  // namespace

std::vector<TConnectionStringPair> ParseConnectionString(std::u16string_view text) {
  std::vector<TConnectionStringPair> pairs;
  size_t pos = 0;
  for (;;) {
    while (pos < text.size() && (IsBlank(text[pos]) || text[pos] == u';')) ++pos;
    if (pos >= text.size()) return pairs;
    const size_t keyStart = pos;
    TConnectionStringPair pair;
    for (;; ++pos) {
      // A key without an equals sign is an error at its first character: "Pooling;Server=x" fails
      // at position 1.
      if (pos >= text.size() || text[pos] == u';') Malformed(keyStart);
      if (text[pos] != u'=') {
        pair.Key += text[pos];
      } else if (pos + 1 < text.size() && text[pos + 1] == u'=') {
        pair.Key += u'=';
        ++pos;
      } else {
        break;
      }
    }
    pair.Key = Trim(pair.Key);
    if (pair.Key.empty()) Malformed(keyStart);
    ++pos;  // the "="
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    // Zero stands for the end of the text, so "Server=" at the very end falls to the unquoted
    // branch and gives an empty value.
    const WideChar first = pos < text.size() ? text[pos] : 0;
    if (first == u'"' || first == u'\'' || first == u'{') {
      pair.Value = ReadDelimited(text, pos, first == u'{' ? u'}' : first);
      pair.Quoted = true;
      while (pos < text.size() && IsBlank(text[pos])) ++pos;
      // Only blanks may stand between a closing delimiter and the next semicolon: K="a"b fails at
      // position 6, the b.
      if (pos < text.size() && text[pos] != u';') Malformed(pos);
    } else {
      // Without a further semicolon, find returns npos and min cuts it to the end of the text.
      // Quotes inside an unquoted value are kept as they are, since only its first character is
      // examined.
      const size_t end = std::min(text.find(u';', pos), text.size());
      pair.Value = TrimRight(text.substr(pos, end - pos));
      pos = end;
    }
    pairs.push_back(std::move(pair));
  }
}

String QuoteConnectionStringValue(std::u16string_view value, bool always) {
  // Blanks inside a value are plain, but at its edges they force quotes, because the parser trims
  // unquoted values. An empty value also fails this test and is written as two quote characters.
  const bool plain = !value.empty() && !IsBlank(value.front()) && !IsBlank(value.back()) &&
                     std::all_of(value.begin(), value.end(), IsPlain);
  if (plain && !always) return String(value);
  return u"\"" + StringReplaceAll(value, u"\"", u"\"\"") + u"\"";
}

TKXConnectionStringBuilder::TKXConnectionStringBuilder(TGetConnectionStringParam getParam,
                                                       TSetConnectionStringParam setParam)
    : getParam_(std::move(getParam)), setParam_(std::move(setParam)) {
  RTL_ASSERT(getParam_ && setParam_, u"KXConnectionString");
  // The shared parameters take codes -1 to -7. To give one another default, DeleteParam has to
  // come first, since AddParam asserts that name, synonyms and code are new.
  AddParam(2, u"Login Prompt", {u"LoginPrompt"}, -1, cptBoolean, false);
  AddParam(2, u"Pooling", {}, -2, cptBoolean, false);
  AddParam(2, u"Connection Lifetime", {u"ConnectionLifetime"}, -3, cptInteger, 0);
  AddParam(2, u"Max Pool Size", {u"MaxPoolSize"}, -4, cptInteger, 100);
  AddParam(2, u"Min Pool Size", {u"MinPoolSize"}, -5, cptInteger, 0);
  AddParam(2, u"Validate Connection", {u"ValidateConnection"}, -6, cptBoolean, false);
  AddParam(2, u"Connection Timeout", {u"Connect Timeout"}, -7, cptInteger, 15);
}

void TKXConnectionStringBuilder::AddParam(int priority, String name, std::vector<String> synonyms, int code,
                                          TConnectionStringParamType dataType, Variant defaultValue,
                                          const TEnumTypeInfo* typeInfo, std::vector<Variant> notWrittenValues) {
  RTL_ASSERT(!FindParam(name) && !FindParamByCode(code), u"KXConnectionString");
  RTL_ASSERT(dataType != cptEnum || typeInfo, u"KXConnectionString");
  for (const String& s : synonyms) RTL_ASSERT(!FindParam(s), u"KXConnectionString");
  // Growing the list may move its elements, so a pointer from FindParam must not be kept across
  // AddParam or DeleteParam.
  params_.push_back({priority, std::move(name), std::move(synonyms), code, dataType, typeInfo,
                     std::move(defaultValue), std::move(notWrittenValues)});
}

void TKXConnectionStringBuilder::DeleteParam(int code) {
  std::erase_if(params_, [code](const TConnectionStringParam& p) { return p.Code == code; });
}

const TConnectionStringParam* TKXConnectionStringBuilder::FindParam(std::u16string_view key) const {
  for (const TConnectionStringParam& p : params_) {
    if (SameText(p.Name, key) ||
        std::any_of(p.Synonyms.begin(), p.Synonyms.end(), [key](const String& s) { return SameText(s, key); }))
      return &p;
  }
  return nullptr;
}

const TConnectionStringParam* TKXConnectionStringBuilder::FindParamByCode(int code) const {
  for (const TConnectionStringParam& p : params_)
    if (p.Code == code) return &p;
  return nullptr;
}

// Sorts positions instead of the parameters, so params_ keeps its order. Higher priorities come
// first, and the stable sort leaves equal ones in the order they were added.
std::vector<size_t> TKXConnectionStringBuilder::ByPriority() const {
  std::vector<size_t> order(params_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [this](size_t a, size_t b) { return params_[a].Priority > params_[b].Priority; });
  return order;
}

String TKXConnectionStringBuilder::ConnectionString() {
  String text;
  for (size_t i : ByPriority()) {
    const TConnectionStringParam& p = params_[i];
    const Variant value = GetParamValue(p);
    if (value.IsNull() || value.IsEmpty()) continue;
    const String written = ConvertVarToStr(p, value);
    // Compares the written forms, so a value matches its default even if the two variants hold
    // different types. With the default of 100, Max Pool Size is left out at 100 and written as
    // "Max Pool Size=50" at 50.
    auto sameAs = [&](const Variant& v) { return !v.IsNull() && ConvertVarToStr(p, v) == written; };
    if (written.empty() || sameAs(p.DefaultValue) ||
        std::any_of(p.NotWrittenValues.begin(), p.NotWrittenValues.end(), sameAs))
      continue;
    if (!text.empty()) text += u';';
    // Equals signs in the name are doubled, as the parser would otherwise end the key at the first
    // one.
    text += StringReplaceAll(p.Name, u"=", u"==") + u'=' + written;
  }
  return text;
}

void TKXConnectionStringBuilder::SetConnectionString(std::u16string_view text) {
  // All pairs are parsed, checked and converted into this list before a setter runs, so an error
  // in the text leaves the settings as they were.
  std::vector<std::optional<Variant>> values(params_.size());
  for (const TConnectionStringPair& pair : ParseConnectionString(text)) {
    const TConnectionStringParam* p = FindParam(pair.Key);
    if (!p) throw EConnectionStringError(Format(SUnknownConnectParam, {pair.Key}));
    CheckParamValue(pair.Key, pair.Value, pair.Quoted);
    // The slot is the parameter's position in params_, so a repeated key or a synonym overwrites
    // the earlier value: "Connect Timeout=5;Connection Timeout=9" ends with 9.
    values[static_cast<size_t>(p - params_.data())] = ConvertStrToVar(*p, pair.Value);
  }
  // Parameters missing from the text are set to their defaults, so the new string replaces the
  // previous settings instead of adding to them.
  for (size_t i : ByPriority()) SetParamValue(params_[i], values[i] ? *values[i] : params_[i].DefaultValue);
}

Variant TKXConnectionStringBuilder::GetParamValue(const TConnectionStringParam& param) {
  return GetParam(param.Code);
}

void TKXConnectionStringBuilder::SetParamValue(const TConnectionStringParam& param, const Variant& value) {
  SetParam(param.Code, value);
}

String TKXConnectionStringBuilder::ConvertVarToStr(const TConnectionStringParam& param, const Variant& value) {
  switch (param.DataType) {
    case cptBoolean:
      return value.AsBoolean() ? u"True" : u"False";
    case cptEnum: {
      const int ordinal = value.AsInteger();
      RTL_ASSERT(ordinal >= 0 && static_cast<size_t>(ordinal) < param.TypeInfo->Names.size(), u"KXConnectionString");
      // Written without its prefix, a form that ConvertStrToVar accepts beside the full name.
      return String(WithoutPrefix(param.TypeInfo->Names[static_cast<size_t>(ordinal)]));
    }
    case cptInteger:
      return IntToStr(value.AsInt64());
    case cptString:
      break;
  }
  return QuoteConnectionStringValue(VarToStr(value));
}

Variant TKXConnectionStringBuilder::ConvertStrToVar(const TConnectionStringParam& param, const String& text) {
  switch (param.DataType) {
    case cptString:
      return text;
    case cptInteger: {
      int64_t number = 0;
      // Parsed as 64 bits and then checked, so 2147483648 is refused rather than wrapped to a
      // negative number by the cast below.
      if (!TryStrToInt64(text, number) || number < std::numeric_limits<int32_t>::min() ||
          number > std::numeric_limits<int32_t>::max())
        InvalidValue(param, text);
      return static_cast<int>(number);
    }
    case cptBoolean: {
      bool b = false;
      if (TryStrToBool(text, b)) return b;
      // Yes and No are accepted here only; TryStrToBool does not know them.
      if (SameText(text, u"Yes") || SameText(text, u"No")) return SameText(text, u"Yes");
      InvalidValue(param, text);
    }
    case cptEnum: {
      const std::vector<String>& names = param.TypeInfo->Names;
      // Names are tried before numbers, with or without prefix and in any case. A number counts
      // only as an ordinal within the list: with three names, "2" is the last and "3" is refused.
      for (size_t i = 0; i < names.size(); ++i)
        if (SameText(text, names[i]) || SameText(text, WithoutPrefix(names[i]))) return static_cast<int>(i);
      int64_t ordinal = -1;
      if (TryStrToInt64(text, ordinal) && ordinal >= 0 && static_cast<uint64_t>(ordinal) < names.size())
        return static_cast<int>(ordinal);
      InvalidValue(param, text);
    }
  }
  InvalidValue(param, text);
}

// Accepts everything. SetConnectionString calls it before conversion with the key as typed, which
// may be a synonym, and with whether the value was quoted.
void TKXConnectionStringBuilder::CheckParamValue(const String&, const String&, bool) {}

// Always throws, so ConvertStrToVar needs no return after calling it. The message gives the
// parameter's main name even if a synonym was used.
void TKXConnectionStringBuilder::InvalidValue(const TConnectionStringParam& param, const String& text) {
  throw EConnectionStringError(Format(SInvalidConnectParamValue, {param.Name, text}));
}

/*
 * Splits, quotes and unquotes SQL identifiers according to the quote pair a dialect supplies
 * through its virtual methods. Splitting leaves the quotes on the parts, so a delimiter inside a
 * quoted name survives until the caller unquotes that part. Normalising then runs split, trim,
 * unquote and requote in that order, so the need for quotes is judged on the plain name. No state
 * is kept between calls.
 */
#include "base/KXSQLInfo.h"

namespace {

// Every UTF-16 unit from 0x80 up counts as a letter, surrogate halves included, so non-ASCII names
// pass unquoted.
bool IsIdentStart(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c >= 0x80; }
bool IsIdentChar(char16_t c) { return IsIdentStart(c) || (c >= u'0' && c <= u'9'); }

String Undouble(const String& inner, char16_t quote) {
  const char16_t pair[] = {quote, quote, 0};
  const char16_t single[] = {quote, 0};
  return StringReplaceAll(inner, pair, single);
}

}  // namespace

bool TSQLInfo::IsQuoted(const String& value) const {
  return value.size() >= 2 && value.front() == LeftQuote() && value.back() == RightQuote();
}

bool TSQLInfo::WellQuoted(const String& value, char16_t left, char16_t right) {
  if (value.size() < 2 || value.front() != left || value.back() != right) return false;
  const size_t last = value.size() - 1;
  for (size_t i = 1; i < last; ++i) {
    if (value[i] != right) continue;
    // A right quote next to the closing one has no partner: in "a"" the quote at index 2 fails
    // because index 3 is the closing quote.
    if (i + 1 >= last || value[i + 1] != right) return false;
    ++i;
  }
  return true;
}

char16_t TSQLInfo::ClosingQuote(char16_t c) const {
  if (c == LeftQuote()) return RightQuote();
  return c == u'"' ? u'"' : 0;
}

String TSQLInfo::Quote(const String& value) const {
  return WellQuoted(value, LeftQuote(), RightQuote()) ? value : QuoteText(value);
}

String TSQLInfo::QuoteText(const String& value) const {
  const char16_t right[] = {RightQuote(), 0};
  const char16_t doubled[] = {RightQuote(), RightQuote(), 0};
  return String(1, LeftQuote()) + StringReplaceAll(value, right, doubled) + RightQuote();
}

String TSQLInfo::UnQuote(const String& value) const {
  if (value.empty()) return value;
  const char16_t close = ClosingQuote(value.front());
  // The base IsQuoted accepts only the dialect's own pair, so double-quoted text in a bracket
  // dialect comes back unchanged unless an override accepts it.
  if (close == 0 || !IsQuoted(value) || !WellQuoted(value, value.front(), close)) return value;
  return Undouble(value.substr(1, value.size() - 2), close);
}

bool TSQLInfo::QuotesNeeded(const String& value) const {
  if (value.empty() || !IsIdentStart(value[0])) return true;
  for (char16_t c : value)
    if (!IsIdentChar(c)) return true;
  return false;
}

String TSQLInfo::QuoteIfNeed(const String& plain, bool quoteNames) const {
  // QuoteText, not Quote: a plain name that happens to look quoted must have its quote characters
  // doubled, not be taken as already quoted.
  return quoteNames || QuotesNeeded(plain) ? QuoteText(plain) : plain;
}

std::vector<String> TSQLInfo::SplitOutsideQuotes(const String& text, char16_t delimiter) const {
  std::vector<String> parts;
  String part;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == delimiter) {
      parts.push_back(std::move(part));
      part.clear();
      continue;
    }
    part += c;
    const char16_t close = ClosingQuote(c);
    if (close == 0) continue;
    // Up to the closing quote; a doubled one stands for itself.
    for (++i; i < text.size(); ++i) {
      part += text[i];
      if (text[i] != close) continue;
      if (i + 1 < text.size() && text[i + 1] == close) {
        part += text[++i];
        continue;
      }
      break;
    }
  }
  // Added even when empty, so the result has at least one part; SplitObjectName relies on this
  // when it calls back().
  parts.push_back(std::move(part));
  return parts;
}

std::vector<String> TSQLInfo::SplitNameParts(const String& name) const { return SplitOutsideQuotes(name, u'.'); }

String TSQLInfo::NormalizeName(const String& value, bool quoteNames) const {
  String result;
  bool first = true;
  for (const String& part : SplitNameParts(value)) {
    const String plain = UnQuote(Trim(part));
    if (!first) result += u'.';
    first = false;
    result += QuoteIfNeed(plain, quoteNames);
  }
  return result;
}

void TSQLInfo::SplitObjectName(const String& name, TSQLObjectName& info) const {
  std::vector<String> parts = SplitNameParts(name);
  info = TSQLObjectName();
  info.Name = parts.back();
  parts.pop_back();
  if (parts.empty()) return;
  info.Schema = parts.back();
  parts.pop_back();
  // With a.b.c.d, d is the name, c the schema and a.b the catalog.
  for (size_t i = 0; i < parts.size(); ++i) info.Catalog += (i > 0 ? u"." : u"") + parts[i];
}

void TSQLInfo::NamesFromList(const String& list, TStrings& names, bool normalizedName, char16_t delimiter) const {
  names.Clear();
  for (const String& item : SplitOutsideQuotes(list, delimiter)) {
    const String name = Trim(item);
    if (!name.empty()) names.Add(normalizedName ? NormalizeName(name) : name);
  }
}

String TSQLInfo::NamesToList(const TStrings& names, const String& delimiter, bool quoteNames) const {
  String result;
  for (int i = 0; i < names.Count(); ++i) {
    if (i > 0) result += delimiter;
    const String& name = names[i];
    // Quote keeps a name that is already well quoted, so it isn't quoted twice.
    result += quoteNames || QuotesNeeded(name) ? Quote(name) : name;
  }
  return result;
}

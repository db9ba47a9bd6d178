/*
 * Supplies the Pascal rules that the base lexer asks for while it splits a text: its lexeme
 * tables, character tests and the extent of strings, comments and numbers. InitParser points the
 * parser at shared tables that are built once. The length methods only measure from a given
 * position, while ToRightQuote sets the end of the lexeme itself.
 */
#include "migwizard/PasParser.h"

namespace {

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsHexDigit(char16_t c) { return IsDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }
bool IsLineBreak(char16_t c) { return c == u'\r' || c == u'\n'; }

TLexemList MakeSymbolLexems() {
  static constexpr char16_t kSymbols[] = u"!\"#%&'()*+,-./:;<=>?@[\\]^_`";
  TLexemList list;
  // The code comes from the position in kSymbols, so that order must follow TPasLexemCode: "#" at
  // index 2 gets 3, and "%" at index 3 gets 4 because "$" is left out.
  for (int i = 0; kSymbols[i]; ++i) list.Add(String(1, kSymbols[i]), pasExclamation + i);
  list.Sort();
  return list;
}

TLexemList MakeKeywordLexems() {
  TLexemList list;
  list.Add(u"END", pasEND);
  list.Add(u"INHERITED", pasINHERITED);
  list.Add(u"INLINE", pasINLINE);
  list.Add(u"ITEM", pasITEM);
  list.Add(u"OBJECT", pasOBJECT);
  list.Add(u"USES", pasUSES);
  list.Sort();
  return list;
}

}  // namespace

const TLexemList& PasSymbolLexems() {
  // Built on the first call and kept until the program ends, so InitParser may store its address.
  static const TLexemList list = MakeSymbolLexems();
  return list;
}

const TLexemList& PasKeywordLexems() {
  static const TLexemList list = MakeKeywordLexems();
  return list;
}

TPasParser::TPasParser(const String& text) : TParser(text) {
  SetOmitBlank(false);
  SetOmitComment(false);
}

void TPasParser::InitParser() {
  FSymbolLexems = &PasSymbolLexems();
  FKeywordLexems = &PasKeywordLexems();
  FCommentBegin = u"{";
  FCommentEnd = u"}";
}

bool TPasParser::IsSymbol(char16_t c) const {
  return (c >= u'!' && c <= u'/' && c != u'$') || (c >= u':' && c <= u'@') || (c >= u'[' && c <= u'^') ||
         c == u'`' || (c >= u'{' && c <= u'~');
}

bool TPasParser::IsNumber(char16_t c) const { return c == u'$' || IsDigit(c); }

void TPasParser::ToRightQuote(char16_t quote) {
  const String& s = Text();
  size_t i = CurrPos() + 1;
  while (i < s.size() && !IsLineBreak(s[i])) {
    if (s[i] == quote) {
      // A doubled quote stands for one quote inside the string: 'it''s' is a single lexeme.
      if (i + 1 < s.size() && s[i + 1] == quote) {
        i += 2;
        continue;
      }
      ++i;
      break;
    }
    ++i;
  }
  SetLexemEnd(i);
}

size_t TPasParser::CommentLength(size_t pos) const {
  const String& s = Text();
  // Near the end of the text compare sees fewer than two characters and simply differs. An
  // unclosed comment runs to the end.
  if (s.compare(pos, 2, u"(*") == 0) {
    size_t close = s.find(u"*)", pos + 2);
    return (close == String::npos ? s.size() : close + 2) - pos;
  }
  if (s.compare(pos, 2, u"//") == 0) {
    size_t end = pos;
    while (end < s.size() && !IsLineBreak(s[end])) ++end;
    // The line break stays outside the comment and is left for the next lexeme.
    return end - pos;
  }
  return TParser::CommentLength(pos);
}

size_t TPasParser::NumberLength(size_t start) const {
  const String& s = Text();
  size_t pos = start;
  if (s[pos] == u'$') {
    for (++pos; pos < s.size() && IsHexDigit(s[pos]);) ++pos;
    return pos - start;
  }
  while (pos < s.size() && IsDigit(s[pos])) ++pos;
  // A fraction needs a digit after the point: "1..9" is a range.
  if (pos + 1 < s.size() && s[pos] == u'.' && IsDigit(s[pos + 1])) {
    for (pos += 2; pos < s.size() && IsDigit(s[pos]);) ++pos;
  }
  // The exponent counts only if a digit follows it: "1e5" has length 3, but "1else" has length 1.
  if (pos < s.size() && (s[pos] == u'e' || s[pos] == u'E')) {
    size_t digits = pos + 1;
    if (digits < s.size() && (s[digits] == u'+' || s[digits] == u'-')) ++digits;
    if (digits < s.size() && IsDigit(s[digits]))
      for (pos = digits; pos < s.size() && IsDigit(s[pos]);) ++pos;
  }
  return pos - start;
}
